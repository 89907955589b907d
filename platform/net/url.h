#pragma once
// URL texts for the HTTP sessions: percent-encoding of parameters, query
// strings, resolving a path against a base, the parts of a URL, and the
// redacted form every log line and error uses.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Percent-encodes everything but the unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~") and the characters of alsoAllowed.
std::string percentEncode(std::string_view text, std::string_view alsoAllowed = "");
// Decodes "%XX" escapes (and "+" as a space when plusAsSpace); a malformed
// escape stays as it is.
std::string percentDecode(std::string_view text, bool plusAsSpace = false);
// The file URL of a path: "file://" and the path with every byte but the
// unreserved ones and "/" percent-encoded ("%", spaces, "#", "?" and
// non-ASCII bytes alike), so pathOfFileURL gives back the path as it was.
std::string fileURLWithPath(std::string_view path);
// The path a file URL names ("file://<path>" or "file://localhost<path>"),
// its escapes decoded; a text that is no file URL is a path, given back as
// it is.
std::string pathOfFileURL(std::string_view url);
// "a=1&b=x%20y" from the parameters, in key order, keys and values encoded.
std::string queryString(const std::map<std::string, std::string>& parameters);
// The parameters of a query or form body, decoded ("+" is a space).
std::map<std::string, std::string> parseQueryString(std::string_view query);

// A path or URL resolved against a base: a full URL stays as it is, a path
// starting with "/" replaces the base's path, anything else is appended to
// the base's folder.
std::string resolveURL(const std::string& base, const std::string& path);

struct URLParts {
  std::string scheme;  // lower-case
  std::string host;    // lower-case
  int port = 0;        // the scheme's default when none is given
  std::string path;    // "/" when empty; not decoded
  std::string query;   // without "?"
  std::string origin() const;  // "scheme://host:port"
};
// Nothing for texts that are not absolute http or https URLs with a host.
std::optional<URLParts> parseURL(const std::string& url);

// The URL with user information removed and the values of query keys that
// carry secrets ("key", "tm", "sig", "token", "uuid", "password",
// "access_token", any letter case) replaced by "***".
std::string redactedURL(std::string_view url);
// The text with every http or https URL in it (up to the next space, quote
// or angle bracket) in its redacted form.
std::string redactedURLsInText(std::string_view text);

}  // namespace platform
