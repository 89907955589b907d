#include "platform/net/url.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool secretKey(std::string_view key) {
  static const char* const kSecret[] = {"key", "tm", "sig", "token", "uuid", "password", "access_token"};
  const std::string k = lower(percentDecode(key, true));
  for (const char* s : kSecret) {
    if (k == s) return true;
  }
  return false;
}

}  // namespace

std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (c != 0 && alsoAllowed.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string fileURLWithPath(std::string_view path) { return "file://" + percentEncode(path, "/"); }

std::string pathOfFileURL(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::string(url);
  std::string_view rest = url.substr(kScheme.size());
  if (rest.substr(0, 10) == "localhost/") rest.remove_prefix(9);
  return percentDecode(rest);
}

std::string queryString(const std::map<std::string, std::string>& parameters) {
  std::string out;
  for (const auto& [key, value] : parameters) {
    if (!out.empty()) out.push_back('&');
    out += percentEncode(key);
    out.push_back('=');
    out += percentEncode(value);
  }
  return out;
}

std::map<std::string, std::string> parseQueryString(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const std::string key = percentDecode(pair.substr(0, eq), true);
      const std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
      out[key] = value;
    }
    start = end + 1;
  }
  return out;
}

std::string URLParts::origin() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::optional<URLParts> parseURL(const std::string& url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  URLParts parts;
  parts.scheme = lower(std::string_view(url).substr(0, schemeEnd));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  const size_t authorityStart = schemeEnd + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  std::string_view authority = std::string_view(url).substr(authorityStart, authorityEnd - authorityStart);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = lower(host);
  if (port.empty()) {
    parts.port = parts.scheme == "https" ? 443 : 80;
  } else {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    parts.port = std::stoi(std::string(port));
    if (parts.port < 1 || parts.port > 65535) return std::nullopt;
  }
  size_t fragment = url.find('#', authorityEnd);
  if (fragment == std::string::npos) fragment = url.size();
  const std::string_view rest = std::string_view(url).substr(authorityEnd, fragment - authorityEnd);
  const size_t question = rest.find('?');
  parts.path = std::string(rest.substr(0, question));
  if (parts.path.empty()) parts.path = "/";
  if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
  return parts;
}

std::string resolveURL(const std::string& base, const std::string& path) {
  if (path.find("://") != std::string::npos) return path;
  const size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return base + path;
  size_t authorityEnd = base.find_first_of("/?#", schemeEnd + 3);
  if (authorityEnd == std::string::npos) authorityEnd = base.size();
  const std::string root = base.substr(0, authorityEnd);
  if (path.empty()) return base;
  if (path.front() == '/') return root + path;
  // Relative: the base's folder, without its query.
  std::string basePath = base.substr(authorityEnd);
  basePath = basePath.substr(0, basePath.find_first_of("?#"));
  const size_t slash = basePath.rfind('/');
  basePath = slash == std::string::npos ? "/" : basePath.substr(0, slash + 1);
  return root + basePath + path;
}

std::string redactedURL(std::string_view url) {
  std::string out(url);
  // User information ("user:password@host").
  if (const size_t schemeEnd = out.find("://"); schemeEnd != std::string::npos) {
    const size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = out.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = out.size();
    const size_t at = out.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authorityStart) out.erase(authorityStart, at + 1 - authorityStart);
  }
  const size_t question = out.find('?');
  if (question == std::string::npos) return out;
  size_t fragment = out.find('#', question);
  if (fragment == std::string::npos) fragment = out.size();
  std::string query;
  size_t start = question + 1;
  while (start <= fragment) {
    size_t end = out.find('&', start);
    if (end == std::string::npos || end > fragment) end = fragment;
    const std::string pair = out.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (start > question + 1) query.push_back('&');
    if (eq != std::string::npos && secretKey(std::string_view(pair).substr(0, eq))) {
      query += pair.substr(0, eq + 1) + "***";
    } else {
      query += pair;
    }
    start = end + 1;
  }
  return out.substr(0, question + 1) + query + out.substr(fragment);
}

std::string redactedURLsInText(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = std::string_view::npos;
    for (const std::string_view scheme : {"http://", "https://"}) {
      const size_t found = text.find(scheme, at);
      if (found < start) start = found;
    }
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\r\n'\"<>", start);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(at, start - at));
    out += redactedURL(text.substr(start, end - start));
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace platform
