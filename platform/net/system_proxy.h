#pragma once
// The system's proxy settings and the proxies it would use for a URL, as the
// phone's network settings give them: each entry has a type, a host, a port
// and optional credentials.
//
// On this machine the settings come from the environment: "http_proxy"
// (an HTTP proxy), "https_proxy" (HTTPS) and "all_proxy" (SOCKS when its
// scheme is socks*, else HTTP), each "scheme://[user[:password]@]host[:port]",
// upper-case names too; "no_proxy" lists host names (and their subdomains)
// that go direct. Tests install their own list, which then is both the
// settings and the answer for every URL.
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProxyEntry {
  enum class Type { None, HTTP, HTTPS, SOCKS, AutoConfigurationURL };

  Type type = Type::None;
  std::string host;
  int port = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;

  friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

class SystemProxy {
 public:
  // The configured proxies; nothing when none is configured at all.
  static std::optional<std::vector<ProxyEntry>> settings();
  // The proxies for the URL in the order to try them; one entry of type None
  // when the URL goes direct.
  static std::vector<ProxyEntry> proxiesForURL(const std::string& url);
  // An empty list means no proxy settings.
  static void setOverride(std::optional<std::vector<ProxyEntry>> entries);
};

}  // namespace platform
