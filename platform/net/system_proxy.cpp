#include "platform/net/system_proxy.h"

#include <cstdlib>
#include <mutex>

#include "platform/net/url.h"

namespace platform {
namespace {

std::mutex proxyMutex;
std::optional<std::vector<ProxyEntry>>& proxyOverride() {
  static auto* entries = new std::optional<std::vector<ProxyEntry>>();
  return *entries;
}

std::string environmentValue(const char* lowerName, const char* upperName) {
  for (const char* name : {lowerName, upperName}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return "";
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "scheme://user:password@host:port" (scheme optional) as an entry of the
// type given, SOCKS for socks* schemes; nothing when no host is named.
std::optional<ProxyEntry> proxyEntryFromText(const std::string& text, ProxyEntry::Type type) {
  std::string rest = text;
  const size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string::npos) {
    if (lowerCase(rest.substr(0, schemeEnd)).rfind("socks", 0) == 0) type = ProxyEntry::Type::SOCKS;
    rest = rest.substr(schemeEnd + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyEntry entry;
  entry.type = type;
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    const size_t colon = userInfo.find(':');
    entry.user = percentDecode(userInfo.substr(0, colon));
    if (colon != std::string::npos) entry.password = percentDecode(userInfo.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  const size_t colon = rest.rfind(':');
  entry.port = 0;
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    entry.port = std::atoi(rest.substr(colon + 1).c_str());
    rest = rest.substr(0, colon);
  }
  if (entry.port <= 0 || entry.port > 65535) entry.port = type == ProxyEntry::Type::SOCKS ? 1080 : 8080;
  entry.host = rest;
  if (entry.host.empty()) return std::nullopt;
  return entry;
}

std::vector<ProxyEntry> environmentProxies() {
  std::vector<ProxyEntry> entries;
  const struct {
    const char* lowerName;
    const char* upperName;
    ProxyEntry::Type type;
  } variables[] = {{"http_proxy", "HTTP_PROXY", ProxyEntry::Type::HTTP},
                   {"https_proxy", "HTTPS_PROXY", ProxyEntry::Type::HTTPS},
                   {"all_proxy", "ALL_PROXY", ProxyEntry::Type::HTTP}};
  for (const auto& v : variables) {
    if (auto entry = proxyEntryFromText(environmentValue(v.lowerName, v.upperName), v.type)) entries.push_back(*entry);
  }
  return entries;
}

bool bypassesProxy(const std::string& host) {
  const std::string list = environmentValue("no_proxy", "NO_PROXY");
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    std::string item = lowerCase(list.substr(start, end - start));
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty() && item.front() == '.') item.erase(0, 1);
    if (item == "*") return true;
    if (!item.empty() && (host == item || (host.size() > item.size() &&
                                           host.compare(host.size() - item.size() - 1, item.size() + 1, "." + item) == 0)))
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::vector<ProxyEntry>> SystemProxy::settings() {
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    if (proxyOverride()) {
      if (proxyOverride()->empty()) return std::nullopt;
      return proxyOverride();
    }
  }
  auto entries = environmentProxies();
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::vector<ProxyEntry> SystemProxy::proxiesForURL(const std::string& url) {
  const std::vector<ProxyEntry> direct = {ProxyEntry{}};
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    if (proxyOverride()) return proxyOverride()->empty() ? direct : *proxyOverride();
  }
  auto parts = parseURL(url);
  if (!parts || bypassesProxy(parts->host)) return direct;
  std::vector<ProxyEntry> chosen;
  for (const ProxyEntry& entry : environmentProxies()) {
    const bool fits = entry.type == ProxyEntry::Type::SOCKS ||
                      (parts->scheme == "http" && entry.type == ProxyEntry::Type::HTTP) ||
                      (parts->scheme == "https" && entry.type == ProxyEntry::Type::HTTPS);
    if (fits) chosen.push_back(entry);
  }
  chosen.push_back(ProxyEntry{});
  return chosen;
}

void SystemProxy::setOverride(std::optional<std::vector<ProxyEntry>> entries) {
  std::lock_guard<std::mutex> lock(proxyMutex);
  proxyOverride() = std::move(entries);
}

}  // namespace platform
