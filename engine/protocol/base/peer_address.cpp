#include "engine/protocol/base/peer_address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/host_resolver.h"

namespace protocol::base {
namespace {

bool restrictedV4(uint32_t hostOrder) {
  return core::supernode::isRestrictedAddress(boost::asio::ip::address_v4(hostOrder));
}

}  // namespace

bool loopbackPeersAllowed() {
  const auto* configure = core::common::GlobalConfigure::instance();
  if (configure == nullptr) return false;
  const json::Value& value = configure->configuration.get(kAllowLoopbackPeersKey);
  return value.asBool();
}

bool isRestrictedHost(const std::string& hostText) {
  std::string host = hostText;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      uint32_t v4 = 0;
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      return restrictedV4(ntohl(v4));
    }
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6);
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  if (core::common::compare(host.c_str(), "localhost", true) == 0) return true;
  // inet_aton takes every numeric form the resolver takes ("127.1",
  // "0x7f000001", "2130706433").
  in_addr v4{};
  if (host.empty() || inet_aton(host.c_str(), &v4) == 0) return false;
  return restrictedV4(ntohl(v4.s_addr));
}

bool isHostAndPort(const std::string& text) {
  std::string host = text;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    for (const char c : host) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.';
      if (!allowed) return false;
    }
  }
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  uint32_t number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  return number >= 1 && number <= 65535;
}

bool refusesRemoteHost(const std::string& host, const std::string& originHost) {
  return isRestrictedHost(host) && refusesLocalAddresses(originHost);
}

bool refusesLocalAddresses(const std::string& originHost) {
  if (!originHost.empty() && isRestrictedHost(originHost)) return false;
  return !loopbackPeersAllowed();
}

std::string hostOfUrl(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t at = url.find_first_of("@/?#", start);
  if (at != std::string::npos && url[at] == '@') start = at + 1;
  if (start < url.size() && url[start] == '[') {
    const size_t close = url.find(']', start);
    return close == std::string::npos ? url.substr(start) : url.substr(start, close - start + 1);
  }
  const size_t end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace protocol::base
