#pragma once
// Where a connection the engine makes really goes. Hosts that other
// machines name (peers in a tracker's list, servers in a selector's answer)
// may be names that resolve to this device; the check of the address text
// cannot see that, so transports resolve through HostResolver and, where
// the origin of the name is remote, drop restricted addresses before they
// connect, handing on the address they checked (never the name again).
//
// Tests reach fixtures on 127.0.0.1 under host names of their own through a
// table of overrides that every resolution here and in HttpDownloader
// consults before the system's resolver.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/name_resolver.h"

namespace core::supernode {

// Loopback, "this network" (0.0.0.0/8), multicast and broadcast addresses.
// A redirect may lead to one only when the task's first request went to one
// too (a remote server cannot send the engine to its own local services).
// Decision 30.
bool isRestrictedAddress(const boost::asio::ip::address& address);

// Host names answered from this table (name -> IPv4 address texts, in
// order) instead of the system's resolver; empty unless set. Lets tests
// reach a fixture on 127.0.0.1 under a host name of their own. An empty
// table ends the replacement.
using HostAddressTable = std::map<std::string, std::vector<std::string>>;
void setHostAddressOverrides(HostAddressTable table);
// The overriding endpoints of a host name; false when the table has none.
bool overriddenEndpoints(const std::string& host, uint16_t port,
                         std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// Installs a table for its own lifetime.
class ScopedHostAddressOverrides {
 public:
  explicit ScopedHostAddressOverrides(HostAddressTable table) { setHostAddressOverrides(std::move(table)); }
  ~ScopedHostAddressOverrides() { setHostAddressOverrides({}); }
  ScopedHostAddressOverrides(const ScopedHostAddressOverrides&) = delete;
  ScopedHostAddressOverrides& operator=(const ScopedHostAddressOverrides&) = delete;
};

// One resolution at a time of "host" and a port: a numeric address as it
// is, a name from the override table or the system's resolver. With
// refuseRestricted, restricted addresses are left out of the answer; when
// nothing else is left the answer is empty and names the first refused
// address. The answer comes from the event loop, never from within
// resolve; cancel (or a new resolve, or destroying the resolver) means no
// answer.
class HostResolver {
 public:
  struct Answer {
    boost::system::error_code error;  // the resolver's failure, if any
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    std::string refusedAddress;  // "a.b.c.d:port" when every address was refused
  };
  using Done = std::function<void(const Answer&)>;

  explicit HostResolver(boost::asio::io_context& io);
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  void resolve(const std::string& host, uint16_t port, bool refuseRestricted, Done done);
  void cancel();

  // Look-ups for the engine's own services (NameResolver::Query).
  bool engineService = false;

  // The numeric IPv4 or IPv6 address a host text is, if it is one.
  static bool numericEndpoint(const std::string& host, uint16_t port, boost::asio::ip::tcp::endpoint& endpoint);
  // Leaves the restricted endpoints out when refuseRestricted is set.
  static Answer filter(std::vector<boost::asio::ip::tcp::endpoint> endpoints, bool refuseRestricted);

 private:
  boost::asio::io_context& io_;
  common::NameResolver resolver_;
  // Completions of earlier resolutions see a newer generation and stay
  // silent; they hold the resolver's life weakly.
  uint64_t generation_ = 0;
  std::shared_ptr<char> alive_;
};

}  // namespace core::supernode
