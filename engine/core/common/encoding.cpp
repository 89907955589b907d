#include "engine/core/common/encoding.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/core/common/text.h"

namespace core::common {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Value of a base64 character, or -1 for anything outside the alphabet
// (padding included).
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendEscape(std::string& out, uint8_t byte) {
  out.push_back('%');
  out.push_back(kHexUpper[byte >> 4]);
  out.push_back(kHexUpper[byte & 0x0F]);
}

// Finds pattern in text[from, end); npos when it does not fit before end.
size_t findBefore(const std::string& text, std::string_view pattern, size_t from, size_t end) {
  if (from > end || end - from < pattern.size()) return std::string::npos;
  const size_t pos = std::string_view(text.data(), end).find(pattern, from);
  return pos;
}

const char* const kSecretNames[] = {"key", "tm", "sig", "token", "uuid", "username", "password", "access_token"};

// Length of the secret parameter name (with its '=') that starts at pos, or 0.
size_t secretNameAt(const std::string& text, size_t pos) {
  for (const char* name : kSecretNames) {
    const size_t length = std::strlen(name);
    if (pos + length >= text.size() || text[pos + length] != '=') continue;
    bool match = true;
    for (size_t i = 0; i < length && match; ++i) {
      char c = text[pos + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == name[i];
    }
    if (match) return length + 1;
  }
  return 0;
}

bool endsSecretValue(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F || c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

}  // namespace

bool base64EncodeBuffer(const void* data, size_t length, char* buffer, size_t& bufferLength) {
  const size_t need = (length + 2) / 3 * 4;
  if (bufferLength < need) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t o = 0;
  size_t i = 0;
  for (; i + 2 < length; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    buffer[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
    buffer[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
    buffer[o++] = kBase64Alphabet[(v >> 6) & 0x3F];
    buffer[o++] = kBase64Alphabet[v & 0x3F];
  }
  if (i < length) {
    const bool two = i + 1 < length;
    const uint32_t v = (uint32_t{p[i]} << 16) | (two ? uint32_t{p[i + 1]} << 8 : 0);
    buffer[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
    buffer[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
    buffer[o++] = two ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    buffer[o++] = '=';
  }
  if (bufferLength > need) buffer[need] = '\0';
  bufferLength = need;
  return true;
}

// The text is read in groups of four characters. A character outside the
// alphabet ('=' included) ends the text where it stands, so a short final
// group yields the whole bytes its characters carry (two characters one
// byte, three characters two) and nothing beyond the input is ever read.
bool base64DecodeBuffer(const char* text, size_t length, uint8_t* buffer, size_t& bufferLength) {
  if (text == nullptr) length = 0;
  else if (length == 0) length = std::strlen(text);
  const size_t capacity = bufferLength;
  size_t produced = 0;
  size_t pos = 0;
  while (pos < length && produced < capacity) {
    int v[4];
    size_t count = 0;
    while (count < 4 && pos + count < length) {
      v[count] = base64Value(text[pos + count]);
      if (v[count] < 0) break;
      ++count;
    }
    if (count < 2) break;
    buffer[produced++] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
    if (count >= 3) {
      if (produced >= capacity) return false;
      buffer[produced++] = static_cast<uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
    }
    if (count == 4) {
      if (produced >= capacity) return false;
      buffer[produced++] = static_cast<uint8_t>(((v[2] & 0x03) << 6) | v[3]);
    }
    if (count < 4) break;
    pos += 4;
  }
  if (produced < capacity) buffer[produced] = 0;
  bufferLength = produced;
  return true;
}

std::string base64Encode(const std::string& data) {
  size_t length = (data.size() + 2) / 3 * 4 + 1;
  std::string out(length, '\0');
  if (!base64EncodeBuffer(data.data(), data.size(), out.data(), length)) return std::string();
  out.resize(length);
  return out;
}

std::string base64Decode(const std::string& text) {
  if (text.empty()) return std::string();
  size_t length = (text.size() + 3) / 4 * 3 + 1;
  std::vector<uint8_t> buffer(length);
  if (!base64DecodeBuffer(text.data(), text.size(), buffer.data(), length)) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data()), length);
}

std::string base64DecodeQueryValue(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '+');
  return base64Decode(text);
}

std::string urlEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (isAsciiAlnum(c)) {
      out.push_back(c);
    } else {
      appendEscape(out, static_cast<uint8_t>(c));
    }
  }
  return out;
}

std::string urlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '&' || c == '=') {
      appendEscape(out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string urlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) break;  // fewer than two characters follow
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) break;
      out.push_back(static_cast<char>((high << 4) | low));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool parseUrlFull(const std::string& url, std::string& scheme, std::string& host, uint16_t& port,
                  std::string& directory, std::string& path, std::string& fragment,
                  std::map<std::string, std::string>& query, bool pathWithQuery) {
  scheme.clear();
  host.clear();
  directory.clear();
  path.clear();
  port = 0;

  // Scheme: a non-empty run of letters and digits before the first ':'.
  size_t pos = 0;
  const size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0) {
    bool word = true;
    for (size_t i = 0; i < colon && word; ++i) word = isAsciiAlnum(url[i]);
    if (word) {
      scheme = toLowerCopy(url.substr(0, colon));
      pos = colon + 1;
      while (pos < url.size() && url[pos] == '/') ++pos;
    }
  }

  // Host and port. A host in brackets, as an IPv6 address is written, runs
  // to its ']' and keeps them: its own ':' end nothing.
  bool hostSet = false;
  size_t afterHost = pos;
  if (pos < url.size() && url[pos] == '[') {
    const size_t close = url.find(']', pos);
    if (close != std::string::npos && close < url.find('/', pos)) afterHost = close + 1;
  }
  const size_t portColon = url.find(':', afterHost);
  const size_t slash = url.find('/', afterHost);
  if (portColon != std::string::npos && (slash == std::string::npos || portColon < slash)) {
    host = url.substr(pos, portColon - pos);
    port = static_cast<uint16_t>(toInt(url.substr(portColon + 1), 0));
    hostSet = true;
  }

  std::string rest;
  if (slash == std::string::npos) {
    rest = "/";
    if (!hostSet) host = url.substr(pos);
  } else {
    rest = url.substr(slash);
    if (!hostSet) host = url.substr(pos, slash - pos);
  }

  const size_t question = rest.find('?');
  const size_t hash = rest.find('#');
  path = rest.substr(0, std::min(question, hash));

  if (question != std::string::npos && question + 1 != rest.size() &&
      (hash == std::string::npos || question < hash)) {
    const size_t queryEnd = hash == std::string::npos ? rest.size() : hash;
    const std::string queryText = rest.substr(question + 1, queryEnd - question - 1);
    std::vector<std::string> pieces;
    splitToVector(queryText, pieces, '&');
    for (const std::string& piece : pieces) {
      if (piece.empty()) continue;
      const size_t eq = piece.find('=');
      const std::string key = piece.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
      query[urlDecode(key)] = urlDecode(value);
    }
  }
  if (hash != std::string::npos) fragment = rest.substr(hash + 1);

  const size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string::npos || lastSlash == 0) {
    directory.assign(1, '/');
  } else {
    directory = path.substr(0, lastSlash + 1);
  }
  if (pathWithQuery) path = rest;

  normalizeUrlPath(directory);
  normalizeUrlPath(path);
  return true;
}

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, uint16_t& port,
              std::string& directory, std::string& path, bool pathWithQuery) {
  std::string fragment;
  std::map<std::string, std::string> query;
  return parseUrlFull(url, scheme, host, port, directory, path, fragment, query, pathWithQuery);
}

size_t normalizeUrlPath(std::string& text) {
  size_t end = std::min(text.find('?'), text.find('#'));
  if (end == std::string::npos) end = text.size();

  size_t start = 0;
  const size_t marker = findBefore(text, "://", 0, end);
  if (marker != std::string::npos) {
    if (marker != 0) {
      start = text.find('/', marker + 3);
      if (start == std::string::npos || start >= end) return 0;
    }
  } else if (end >= 3 && text[0] == '/' && text[1] == '/' && text[2] != '/') {
    // "//host/..." names a host: only the path after it is normalised.
    start = text.find('/', 2);
    if (start == std::string::npos || start >= end) return 0;
  }

  size_t changes = 0;
  // Each pass resumes just before the last change: a new match must overlap
  // the changed place, and nothing earlier matched before.
  for (size_t pos = start; (pos = findBefore(text, "/./", pos, end)) != std::string::npos;) {
    text.erase(pos, 2);
    end -= 2;
    ++changes;
    pos = pos >= start + 2 ? pos - 2 : start;
  }
  for (size_t pos = start; (pos = findBefore(text, "//", pos, end)) != std::string::npos;) {
    text.erase(pos, 1);
    end -= 1;
    ++changes;
    pos = pos >= start + 1 ? pos - 1 : start;
  }
  for (size_t pos = start; (pos = findBefore(text, "/../", pos, end)) != std::string::npos;) {
    size_t from = pos;
    if (pos > start) {
      const size_t previous = std::string_view(text.data(), pos).rfind('/');
      from = previous == std::string::npos || previous < start ? start : previous;
    }
    text.erase(from, pos + 3 - from);
    end -= pos + 3 - from;
    ++changes;
    pos = from >= start + 3 ? from - 3 : start;
  }
  return changes;
}

std::string resolveUrl(const std::string& reference, const std::string& base) {
  if (reference.find("://") != std::string::npos) return reference;
  std::string scheme, host, directory, path;
  uint16_t port = 0;
  parseUrl(base, scheme, host, port, directory, path, false);
  if (reference.size() >= 2 && reference[0] == '/' && reference[1] == '/') {
    return scheme + ":" + reference;
  }
  if (!reference.empty() && reference[0] == '/') {
    return port != 0 ? format("%s://%s:%u%s", scheme.c_str(), host.c_str(), unsigned{port}, reference.c_str())
                     : format("%s://%s%s", scheme.c_str(), host.c_str(), reference.c_str());
  }
  return port != 0 ? format("%s://%s:%u%s%s", scheme.c_str(), host.c_str(), unsigned{port},
                            directory.c_str(), reference.c_str())
                   : format("%s://%s%s%s", scheme.c_str(), host.c_str(), directory.c_str(),
                            reference.c_str());
}

namespace {

// The password of every "scheme://user:password@host" in text becomes "***".
void redactUserInfoPasswords(std::string& text) {
  for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && std::strchr("/?#\"' \t\r\n()<>", text[end]) == nullptr) ++end;
    const size_t at = std::string_view(text).substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = std::string_view(text).substr(start, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;
    text.replace(start + colon + 1, at - colon - 1, "***");
  }
}

}  // namespace

std::string redactSecrets(const std::string& input) {
  const std::string* source = &input;
  std::string withoutPasswords;
  if (input.find("://") != std::string::npos && input.find('@') != std::string::npos) {
    withoutPasswords = input;
    redactUserInfoPasswords(withoutPasswords);
    source = &withoutPasswords;
  }
  const std::string& text = *source;
  // Most log lines carry no query string at all.
  if (text.find('=') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool boundary = i == 0 || text[i - 1] == '?' || text[i - 1] == '&';
    const size_t nameLength = boundary ? secretNameAt(text, i) : 0;
    if (nameLength == 0) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(text, i, nameLength);
    i += nameLength;
    const size_t valueStart = i;
    while (i < text.size() && !endsSecretValue(text[i])) ++i;
    if (i > valueStart) out += "***";
  }
  return out;
}

}  // namespace core::common
