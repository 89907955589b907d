#pragma once
// Base64 (RFC 4648), percent-encodings, URL splitting, dot-segment
// normalisation, relative reference resolution, and redaction of secret
// query values for log lines.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace core::common {

bool base64EncodeBuffer(const void* data, size_t length, char* buffer, size_t& bufferLength);
// A character outside the alphabet ('=' included) ends the text where it
// stands; a short final group gives the whole bytes its characters carry.
bool base64DecodeBuffer(const char* text, size_t length, uint8_t* buffer, size_t& bufferLength);
std::string base64Encode(const std::string& data);
std::string base64Decode(const std::string& text);
// Base64 from a decoded query value: a "+" sent unescaped arrived as a
// space, so spaces count as "+".
std::string base64DecodeQueryValue(std::string text);

std::string urlEncode(const std::string& text);
std::string urlEscape(const std::string& text);
std::string urlDecode(const std::string& text);

bool parseUrlFull(const std::string& url, std::string& scheme, std::string& host, uint16_t& port,
                  std::string& directory, std::string& path, std::string& fragment,
                  std::map<std::string, std::string>& query, bool pathWithQuery);
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, uint16_t& port,
              std::string& directory, std::string& path, bool pathWithQuery);
size_t normalizeUrlPath(std::string& text);
std::string resolveUrl(const std::string& reference, const std::string& base);

// Replaces the values of secret query parameters ("key", "tm", "sig",
// "token", "uuid", "username", "password", "access_token", matched without
// regard to case) with "***", anywhere in a text that holds URLs or query
// strings; so is the password of a URL's user information
// ("http://user:***@host/").
std::string redactSecrets(const std::string& text);

}  // namespace core::common
