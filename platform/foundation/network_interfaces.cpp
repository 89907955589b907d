/*
 * Builds the interface list afresh whenever it is needed, from an installed list or else from
 * getifaddrs. Either source then passes through the same two steps: entries without an index are
 * numbered, and one interface may be renamed to the Wi-Fi name. The lookups by name and by index
 * search that finished list, so they agree with what addresses() returns. The only shared state is
 * the installed list, guarded by a mutex.
 */
#include "platform/foundation/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/foundation/environment.h"

namespace platform {
namespace {

std::mutex interfacesMutex;
std::optional<std::vector<InterfaceAddress>>& interfacesOverride() {
  static auto* list = new std::optional<std::vector<InterfaceAddress>>();
  return *list;
}

std::vector<InterfaceAddress> machineAddresses() {
  std::vector<InterfaceAddress> list;
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return list;
  for (struct ifaddrs* it = head; it; it = it->ifa_next) {
    // getifaddrs may report an interface without an address, so the pointer is checked before the
    // family is read through it.
    if (!it->ifa_addr || !it->ifa_name) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name;
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
      if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
      entry.family = InterfaceAddress::Family::IPv4;
      entry.ipv4 = text;
      entry.index = ::if_nametoindex(it->ifa_name);
    } else if (it->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
      entry.family = InterfaceAddress::Family::Link;
      // The reported length is clamped to the size of sll_addr, so a longer one cannot read past
      // the array.
      const size_t length = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      entry.hardware.assign(ll->sll_addr, ll->sll_addr + length);
      entry.index = static_cast<unsigned>(ll->sll_ifindex);
    } else {
      continue;
    }
    list.push_back(std::move(entry));
  }
  ::freeifaddrs(head);
  return list;
}

// Index 0 means not numbered yet. New numbers start above the highest index in use, and entries
// that share a name share a number: a:0, b:2, a:0, c:0 becomes a:3, b:2, a:3, c:4.
void numberUnindexedInterfaces(std::vector<InterfaceAddress>& list) {
  std::map<std::string, unsigned> given;
  unsigned highest = 0;
  for (const auto& entry : list) {
    highest = std::max(highest, entry.index);
    if (entry.index != 0) given.emplace(entry.name, entry.index);
  }
  for (auto& entry : list) {
    if (entry.index != 0) continue;
    auto [it, added] = given.emplace(entry.name, highest + 1);
    if (added) ++highest;
    entry.index = it->second;
  }
}

void nameWiFiInterface(std::vector<InterfaceAddress>& list) {
  const std::string wifi = NetworkInterfaces::kWiFiName;
  for (const auto& entry : list) {
    if (entry.name == wifi) return;
  }
  std::string chosen;
  // A text setting decides alone: when it is empty or names no listed interface, nothing is
  // renamed and the default search is not tried.
  if (auto setting = Bundle::mainBundle().objectForInfoDictionaryKey(NetworkInterfaces::kWiFiSettingKey).stringValue()) {
    chosen = *setting;
  } else {
    for (const auto& entry : list) {
      if (entry.family == InterfaceAddress::Family::IPv4 && entry.up && !entry.loopback) {
        chosen = entry.name;
        break;
      }
    }
  }
  if (chosen.empty()) return;
  for (auto& entry : list) {
    // The loop does not stop at the first match, so the interface's IPv4 and link entries stay
    // together under one name.
    if (entry.name == chosen) entry.name = wifi;
  }
}

}  // namespace

std::vector<InterfaceAddress> NetworkInterfaces::addresses() {
  std::optional<std::vector<InterfaceAddress>> installed;
  {
    std::lock_guard<std::mutex> lock(interfacesMutex);
    // The list is copied under the lock, so the system query and the later steps run without
    // holding it.
    installed = interfacesOverride();
  }
  std::vector<InterfaceAddress> list = installed ? std::move(*installed) : machineAddresses();
  numberUnindexedInterfaces(list);
  nameWiFiInterface(list);
  return list;
}

unsigned NetworkInterfaces::indexOfName(const std::string& name) {
  for (const auto& entry : addresses()) {
    if (entry.name == name) return entry.index;
  }
  return 0;
}

std::optional<std::vector<uint8_t>> NetworkInterfaces::hardwareAddressOfIndex(unsigned index) {
  if (index == 0) return std::nullopt;
  for (const auto& entry : addresses()) {
    if (entry.index == index && entry.family == InterfaceAddress::Family::Link) return entry.hardware;
  }
  return std::nullopt;
}

void NetworkInterfaces::setAddresses(std::optional<std::vector<InterfaceAddress>> list) {
  std::lock_guard<std::mutex> lock(interfacesMutex);
  interfacesOverride() = std::move(list);
}

}  // namespace platform
