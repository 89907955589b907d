/*
 * Collects IPv4 interface facts from the Linux kernel and implements the socket-address value that
 * carries them. Interface queries enter through the NetworkHelper functions, which ask whatever
 * source networkFacts() returns: the installed one, or a process-wide Linux source when none is
 * set. That installed pointer is the mutable state shared by callers. Addresses and ports stay in
 * network byte order inside Ipv4Address and are converted only on the way in or out. The
 * route-table parser takes plain text, so it works without touching the system.
 */
#include "engine/core/common/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "engine/core/common/log.h"
#include "engine/core/common/process.h"
#include "engine/core/common/text.h"

namespace core::common {

namespace {

// Bounds one listing: with the 40-byte ifreq of 64-bit Linux, 102 address entries fit.
constexpr size_t kInterfaceConfigBufferSize = 4096;

// Reads a dotted number the way inet_addr does (short forms included);
// false for anything else.
bool parseDotted(const std::string& text, in_addr& out) { return inet_aton(text.c_str(), &out) != 0; }

class LinuxNetworkFacts : public NetworkFacts {
 public:
  // Asks SIOCGIFCONF for the address entries, then queries the flags and hardware address of each
  // by name over the same socket, which must stay open until the loop ends.
  bool listInterfaces(std::vector<NetworkInterface>& out) override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      // Saved first, because the calls made while logging may change errno.
      const int err = errno;
      ENGINE_LOG(error, "core::common::NetworkHelper(%d)::Create socket failed (%u:%s)", __LINE__,
                 static_cast<unsigned>(err), getErrorString(err).c_str());
      return false;
    }
    alignas(struct ifreq) char buffer[kInterfaceConfigBufferSize];
    memset(buffer, 0, sizeof(buffer));
    struct ifconf config;
    memset(&config, 0, sizeof(config));
    // ifc_len works both ways: the buffer's capacity going in, the number of bytes filled coming
    // out.
    config.ifc_len = sizeof(buffer);
    config.ifc_buf = buffer;
    if (ioctl(fd, SIOCGIFCONF, &config) < 0) {
      const int err = errno;
      ENGINE_LOG(error, "core::common::NetworkHelper(%d)::ioctl SIOCGIFCONF failed (%u:%s)", __LINE__,
                 static_cast<unsigned>(err), getErrorString(err).c_str());
      ::close(fd);
      return false;
    }

    std::vector<NetworkInterface> found;
    const size_t used = config.ifc_len > 0 ? static_cast<size_t>(config.ifc_len) : 0;
    // The bound admits whole entries only. With 40-byte entries and 80 bytes used, offsets 0 and
    // 40 are read and 80 ends the loop.
    for (size_t offset = 0; offset + sizeof(struct ifreq) <= used; offset += sizeof(struct ifreq)) {
      struct ifreq entry;
      memcpy(&entry, buffer + offset, sizeof(entry));
      if (entry.ifr_addr.sa_family != AF_INET) continue;
      // A name may fill all IFNAMSIZ bytes with no terminator; the extra zero byte ends the string
      // in that case too.
      char name[IFNAMSIZ + 1] = {};
      memcpy(name, entry.ifr_name, IFNAMSIZ);

      struct ifreq query;
      memset(&query, 0, sizeof(query));
      memcpy(query.ifr_name, entry.ifr_name, IFNAMSIZ);
      // An interface that vanished after the listing fails this query and is skipped like one that
      // is down.
      if (ioctl(fd, SIOCGIFFLAGS, &query) < 0 || (query.ifr_flags & IFF_UP) == 0) continue;

      NetworkInterface record;
      record.enabled = true;
      record.index = static_cast<int32_t>(if_nametoindex(name));
      record.name = name;
      record.displayName = name;
      sockaddr_in inet;
      memcpy(&inet, &entry.ifr_addr, sizeof(inet));
      record.address.push_back(Ipv4Address(inet));

      // The flags and the hardware address share a union in ifreq, so the previous answer is
      // cleared and the name set again before the next request.
      memset(&query, 0, sizeof(query));
      memcpy(query.ifr_name, entry.ifr_name, IFNAMSIZ);
      // A failure here still keeps the record, with family 0, a zero MAC and an empty
      // physicalAddress.
      if (ioctl(fd, SIOCGIFHWADDR, &query) == 0) {
        record.family = AF_PACKET;
        memcpy(record.macAddress.data(), query.ifr_hwaddr.sa_data, record.macAddress.size());
        const auto& mac = record.macAddress;
        // Bytes 0, 26, 43, 60, 77, 94 give "00-1A-2B-3C-4D-5E".
        record.physicalAddress =
            format("%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      }
      found.push_back(std::move(record));
    }
    ::close(fd);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return true;
  }

  // Looks for the link-level (AF_PACKET) entry, since that is the one whose ifa_data holds the
  // link statistics; the IP entries of the same interface are passed over. When nothing matches,
  // out is not written.
  bool interfaceCounters(const std::string& name, InterfaceCounters& out) override {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_data == nullptr) continue;
      if (it->ifa_name == nullptr || name != it->ifa_name) continue;
      const auto* stats = static_cast<const struct rtnl_link_stats*>(it->ifa_data);
      out.sentPackets = stats->tx_packets;
      out.sentErrors = stats->tx_errors;
      out.sentBytes = stats->tx_bytes;
      out.recvPackets = stats->rx_packets;
      out.recvErrors = stats->rx_errors;
      out.recvDiscards = stats->rx_dropped;
      out.recvBytes = stats->rx_bytes;
      found = true;
    }
    freeifaddrs(list);
    return found;
  }

  bool defaultGateway(Ipv4Address& out) override {
    std::string table;
    // If the file cannot be opened, the table stays empty and the parser below reports no gateway.
    // The "e" flag closes the descriptor on exec.
    if (FILE* file = fopen("/proc/net/route", "re")) {
      char buffer[4096];
      size_t n = 0;
      while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) table.append(buffer, n);
      fclose(file);
    }
    return defaultGatewayFromRouteTable(table, out);
  }

  bool hasNetworkAddress() override {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;
    bool found = false;
    for (struct ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
      // Up without a carrier (a cable out, a bridge with no port, a Wi-Fi
      // not joined) reaches nobody.
      if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_RUNNING) == 0 ||
          (it->ifa_flags & IFF_LOOPBACK) != 0)
        continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        const auto* inet = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        found = (ntohl(inet->sin_addr.s_addr) >> 24) != 127;
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        const auto* inet6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        found = !IN6_IS_ADDR_LOOPBACK(&inet6->sin6_addr) && !IN6_IS_ADDR_LINKLOCAL(&inet6->sin6_addr);
      }
    }
    freeifaddrs(list);
    return found;
  }
};

// Null selects the system's source. The atomic covers the pointer only, not the object behind it,
// so an installed source must outlive every use of it.
std::atomic<NetworkFacts*> installedNetworkFacts{nullptr};

}  // namespace

std::string ipv4ToString(uint32_t a) {
  return format("%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Drops at most one final dot and lowers the case before comparing. "A.LocalHost." becomes
// "a.localhost", 11 characters against the suffix's 10, and matches; ".localhost" alone does not,
// as the size must be greater.
bool isLoopbackName(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::string kLocal = "localhost";
  static const std::string kBelow = ".localhost";
  return name == kLocal ||
         (name.size() > kBelow.size() && name.compare(name.size() - kBelow.size(), kBelow.size(), kBelow) == 0);
}

Ipv4Address::Ipv4Address() {
  memset(&address_, 0, sizeof(address_));
  address_.sin_family = AF_INET;
}

// The result of parse is dropped, so a caller detects a bad host through isNone().
Ipv4Address::Ipv4Address(const std::string& hostPort) : Ipv4Address() { parse(hostPort, false); }

Ipv4Address::Ipv4Address(const std::string& dotted, uint16_t port) : Ipv4Address() {
  in_addr value;
  address_.sin_addr.s_addr = parseDotted(dotted, value) ? value.s_addr : INADDR_NONE;
  address_.sin_port = htons(port);
}

Ipv4Address::Ipv4Address(const sockaddr_in& raw) : address_(raw) { address_.sin_family = AF_INET; }

bool Ipv4Address::parse(const std::string& text, bool resolveName) {
  std::vector<std::string> pieces;
  splitToVector(text, pieces, ':', 2);
  std::string host = pieces.empty() ? std::string() : pieces[0];
  if (host.empty()) host = "0.0.0.0";
  const uint16_t port = pieces.size() > 1 ? static_cast<uint16_t>(toInt(pieces[1], 0)) : 0;
  address_.sin_family = AF_INET;
  address_.sin_port = htons(port);
  in_addr value;
  if (parseDotted(host, value)) {
    address_.sin_addr.s_addr = value.s_addr;
    return true;
  }
  // Must come before resolve, which leaves the address alone on failure; this way every false
  // return leaves 255.255.255.255.
  address_.sin_addr.s_addr = INADDR_NONE;
  return resolveName && resolve(host);
}

bool Ipv4Address::resolve(const std::string& host) {
  in_addr value;
  if (parseDotted(host, value)) {
    address_.sin_addr.s_addr = value.s_addr;
    return true;
  }
  struct addrinfo hints;
  // Zeroed flags also mean that AI_ADDRCONFIG is not requested, so loopback names still resolve on
  // a machine with only loopback.
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    // Both codes say that the name has no IPv4 address. Other lookup failures do not set the last
    // error here.
    if (rc == EAI_ADDRFAMILY || rc == EAI_NODATA) setLastError(ENODATA);
    if (result != nullptr) freeaddrinfo(result);
    return false;
  }
  bool ok = false;
  if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in found;
    memcpy(&found, result->ai_addr, sizeof(found));
    // Only the address is copied, from the first result; the port set earlier is kept.
    address_.sin_addr = found.sin_addr;
    ok = true;
  } else {
    setLastError(ENODATA);
  }
  freeaddrinfo(result);
  return ok;
}

std::string Ipv4Address::ipString() const { return ipv4ToString(hostOrderAddress()); }

std::string Ipv4Address::toString() const { return ipString() + ":" + std::to_string(port()); }

uint16_t Ipv4Address::port() const { return ntohs(address_.sin_port); }

void Ipv4Address::setPort(uint16_t port) { address_.sin_port = htons(port); }

uint32_t Ipv4Address::hostOrderAddress() const { return ntohl(address_.sin_addr.s_addr); }

bool Ipv4Address::isNone() const { return address_.sin_addr.s_addr == INADDR_NONE; }

bool Ipv4Address::isAny() const { return address_.sin_addr.s_addr == htonl(INADDR_ANY); }

bool Ipv4Address::isLoopback() const { return address_.sin_addr.s_addr == htonl(INADDR_LOOPBACK); }

Ipv4Address Ipv4Address::loopback() { return Ipv4Address("127.0.0.1", 0); }

// Compares address and port only, ignoring the structure's padding bytes.
bool Ipv4Address::operator==(const Ipv4Address& other) const {
  return address_.sin_addr.s_addr == other.address_.sin_addr.s_addr && address_.sin_port == other.address_.sin_port;
}

NetworkFacts& systemNetworkFacts() {
  // Built on the first call, with thread-safe initialization guaranteed by the language.
  static LinuxNetworkFacts facts;
  return facts;
}

bool defaultGatewayFromRouteTable(const std::string& table, Ipv4Address& out) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
  // addresses are the network-order words printed as native hex numbers.
  constexpr unsigned long kRouteUp = 0x1;
  constexpr unsigned long kRouteGateway = 0x2;
  std::vector<std::string> lines;
  splitToVector(table, lines, '\n', -1, true);
  bool found = false;
  unsigned long bestMetric = 0;
  // Starts at 1 to skip the row of column titles; an empty table never enters the loop.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    splitToVector(lines[i], fields, '\t', -1, true);
    // The mask at index 7 is the last column read.
    if (fields.size() < 8) continue;
    for (std::string& field : fields) trim(field);
    char* end = nullptr;
    const unsigned long destination = strtoul(fields[1].c_str(), &end, 16);
    const unsigned long gateway = strtoul(fields[2].c_str(), &end, 16);
    const unsigned long flags = strtoul(fields[3].c_str(), &end, 16);
    const unsigned long metric = strtoul(fields[6].c_str(), &end, 10);
    const unsigned long mask = strtoul(fields[7].c_str(), &end, 16);
    if (destination != 0 || mask != 0 || gateway == 0 || (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
      continue;
    // On equal metrics the earlier row wins. With 600, 100, 100 the second row replaces the first
    // and the third is skipped. bestMetric means nothing until found is set.
    if (found && metric >= bestMetric) continue;
    sockaddr_in raw;
    memset(&raw, 0, sizeof(raw));
    raw.sin_family = AF_INET;
    // No byte swap, as the number already has the in-memory layout: on a little-endian machine
    // "0100A8C0" is stored as bytes C0 A8 00 01, which is 192.168.0.1.
    raw.sin_addr.s_addr = static_cast<in_addr_t>(gateway);
    out = Ipv4Address(raw);
    bestMetric = metric;
    found = true;
  }
  return found;
}

void setNetworkFacts(NetworkFacts* facts) { installedNetworkFacts.store(facts); }

NetworkFacts& networkFacts() {
  // Loaded once, so the null check and the dereference use the same pointer even if another thread
  // installs a source in between.
  NetworkFacts* facts = installedNetworkFacts.load();
  return facts != nullptr ? *facts : systemNetworkFacts();
}

namespace NetworkHelper {

bool listInterfaces(std::vector<NetworkInterface>& list) {
  // A separate list keeps the caller's intact even if a source appends records before it fails.
  std::vector<NetworkInterface> found;
  if (!networkFacts().listInterfaces(found)) return false;
  list.insert(list.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return true;
}

bool getInterfaceStatistics(NetworkInterface& record) {
  InterfaceCounters counters;
  if (!networkFacts().interfaceCounters(record.name, counters)) return true;
  record.operational = true;
  record.sentPackets = counters.sentPackets;
  record.sentErrors = counters.sentErrors;
  // The counters carry no figure for discarded sends, so any earlier value is reset to zero.
  record.sentDiscards = 0;
  record.sentBytes = counters.sentBytes;
  record.recvPackets = counters.recvPackets;
  record.recvErrors = counters.recvErrors;
  record.recvDiscards = counters.recvDiscards;
  record.recvBytes = counters.recvBytes;
  return true;
}

}  // namespace NetworkHelper

}  // namespace core::common
