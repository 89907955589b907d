#pragma once
// What the engine knows of the device's network: the IPv4 interfaces that are
// up (index, name, MAC address, address), the traffic counters of one
// interface, and an IPv4 socket-address value with parsing, name resolution
// and text forms. The main service logs the interfaces at start, the
// environment builds the device's MAC list from them, the transports offer
// the local addresses to peers and the upload scheduler reads the counters.
//
// The interface facts come from a NetworkFacts source: the system's by
// default; tests install their own with ScopedNetworkFacts.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace core::common {

// An IPv4 socket address in the system's layout (16 bytes, address and port
// in network order). A default value is 0.0.0.0 port 0.
class Ipv4Address {
 public:
  Ipv4Address();
  // "host:port", numeric only (no name resolution).
  explicit Ipv4Address(const std::string& hostPort);
  // A dotted address and a port, numeric only.
  Ipv4Address(const std::string& dotted, uint16_t port);
  explicit Ipv4Address(const sockaddr_in& raw);

  // Splits "host:port" at ':'; an empty host means 0.0.0.0 and a missing port
  // 0. A host that is not a dotted number leaves 255.255.255.255 unless
  // resolve is set, when the system's name lookup runs. False when no
  // address results.
  bool parse(const std::string& text, bool resolve);
  // A dotted number is taken as it is, anything else is looked up. A name
  // that has no IPv4 address fails with the last error ENODATA; a failure
  // leaves the address as it was.
  bool resolve(const std::string& host);

  const struct sockaddr* sockaddr() const { return reinterpret_cast<const struct sockaddr*>(&address_); }
  static constexpr socklen_t sockaddrLength() { return sizeof(sockaddr_in); }
  // The dotted text of the address.
  std::string ipString() const;
  // "a.b.c.d:port".
  std::string toString() const;
  uint16_t port() const;
  void setPort(uint16_t port);
  // The address in host byte order.
  uint32_t hostOrderAddress() const;

  bool isNone() const;      // 255.255.255.255, what a failed numeric parse leaves
  bool isAny() const;       // 0.0.0.0
  bool isLoopback() const;  // 127.0.0.1
  static Ipv4Address loopback();

  bool operator==(const Ipv4Address& other) const;

 private:
  sockaddr_in address_;
};

// "%u.%u.%u.%u" of an address in host byte order.
std::string ipv4ToString(uint32_t hostOrderAddress);

// "localhost" and the names below it ("a.localhost"), in any case, with or
// without the final dot: names of this machine's loopback. Lookups of these
// must not ask for configured address families only (AI_ADDRCONFIG), which
// counts no loopback address and so finds nothing on a machine whose only
// interface is loopback.
// Decision 50.
bool isLoopbackName(const std::string& host);

// One listed interface. The field names are those of the local server's
// system report.
struct NetworkInterface {
  bool enabled = false;
  int32_t index = 0;
  int32_t family = 0;  // address family of the link-level address
  int32_t operationStatus = 0;
  std::string name;
  std::string displayName;
  std::string description;
  std::string physicalAddress;  // "%02X-%02X-%02X-%02X-%02X-%02X", empty when unknown
  std::vector<Ipv4Address> address;
  std::vector<Ipv4Address> netmask;
  std::vector<Ipv4Address> gateway;
  std::vector<Ipv4Address> dnsAddress;
  std::array<uint8_t, 6> macAddress{};
  bool operational = false;
  uint64_t physicalSpeed = 0;
  uint64_t sentPackets = 0;
  uint64_t sentErrors = 0;
  uint64_t sentDiscards = 0;
  uint64_t sentBytes = 0;
  uint64_t recvPackets = 0;
  uint64_t recvErrors = 0;
  uint64_t recvDiscards = 0;
  uint64_t recvBytes = 0;
};

// The system's per-interface counters (32-bit on this platform, so they wrap
// at 4 GiB).
struct InterfaceCounters {
  uint64_t sentPackets = 0;
  uint64_t sentErrors = 0;
  uint64_t sentBytes = 0;
  uint64_t recvPackets = 0;
  uint64_t recvErrors = 0;
  uint64_t recvDiscards = 0;
  uint64_t recvBytes = 0;
};

// Where interface facts come from.
class NetworkFacts {
 public:
  virtual ~NetworkFacts() = default;
  // Appends one record per IPv4 address of every interface that is up;
  // false when the system cannot be asked.
  virtual bool listInterfaces(std::vector<NetworkInterface>& out) = 0;
  // The counters of the first interface with exactly that name; false when
  // there is none.
  virtual bool interfaceCounters(const std::string& name, InterfaceCounters& out) = 0;
  // The IPv4 address of the default gateway (port 0); false when there is no
  // default route through a gateway.
  virtual bool defaultGateway(Ipv4Address& out) = 0;
  // Whether an interface that is up and running (it has a carrier) has an
  // address (IPv4 or IPv6) other than loopback and IPv6's link-local one,
  // which every interface has with or without a network behind it: without
  // one the device cannot reach a name server. True when the system cannot
  // be asked.
  // Decisions 172 and 203.
  virtual bool hasNetworkAddress() = 0;
};

// The system's facts (getifaddrs, SIOCGIFCONF and friends; the default
// gateway from /proc/net/route).
NetworkFacts& systemNetworkFacts();
// The gateway of the default route with the lowest metric in the text of
// /proc/net/route (a route that is up, leads to 0.0.0.0/0 and has the
// gateway flag); false when there is none.
bool defaultGatewayFromRouteTable(const std::string& table, Ipv4Address& out);
// Installs a source for the whole process; null restores the system's. The
// caller keeps ownership.
void setNetworkFacts(NetworkFacts* facts);
NetworkFacts& networkFacts();

class ScopedNetworkFacts {
 public:
  explicit ScopedNetworkFacts(NetworkFacts& facts) { setNetworkFacts(&facts); }
  ~ScopedNetworkFacts() { setNetworkFacts(nullptr); }
  ScopedNetworkFacts(const ScopedNetworkFacts&) = delete;
  ScopedNetworkFacts& operator=(const ScopedNetworkFacts&) = delete;
};

// Interface facts that a test sets up itself.
class FixedNetworkFacts : public NetworkFacts {
 public:
  bool listInterfaces(std::vector<NetworkInterface>& out) override {
    if (failListing) return false;
    out.insert(out.end(), interfaces.begin(), interfaces.end());
    return true;
  }
  bool interfaceCounters(const std::string& name, InterfaceCounters& out) override {
    auto it = counters.find(name);
    if (it == counters.end()) return false;
    out = it->second;
    return true;
  }
  bool defaultGateway(Ipv4Address& out) override {
    if (gateway.empty()) return false;
    out = Ipv4Address(gateway, 0);
    return !out.isNone();
  }
  bool hasNetworkAddress() override { return networkAddress; }

  std::vector<NetworkInterface> interfaces;
  std::map<std::string, InterfaceCounters> counters;
  bool failListing = false;
  std::string gateway;  // dotted; empty: no default gateway
  bool networkAddress = true;  // false: the device has no address but loopback
};

namespace NetworkHelper {

// Appends the IPv4 interfaces that are up (see NetworkFacts); false, with
// the list as it was, when they cannot be listed.
bool listInterfaces(std::vector<NetworkInterface>& list);
// Fills the record's status and counters from the interface of the same name
// (exact match). A name that no longer exists leaves the record unchanged.
// Always true.
bool getInterfaceStatistics(NetworkInterface& record);

}  // namespace NetworkHelper

}  // namespace core::common
