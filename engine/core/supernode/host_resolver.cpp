#include "engine/core/supernode/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <utility>

#include "engine/core/common/text.h"

namespace core::supernode {
namespace {

using tcp = boost::asio::ip::tcp;

struct HostOverrides {
  std::mutex mutex;
  HostAddressTable table;
};

HostOverrides& hostOverrides() {
  static HostOverrides overrides;
  return overrides;
}

}  // namespace

bool isRestrictedAddress(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return isRestrictedAddress(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified() || v6.is_multicast();
  }
  const uint32_t bits = address.to_v4().to_uint();
  const uint32_t first = bits >> 24;
  return first == 127 || first == 0 || (first >= 224 && first <= 239) || bits == 0xFFFFFFFFu;
}

void setHostAddressOverrides(HostAddressTable table) {
  HostOverrides& overrides = hostOverrides();
  std::lock_guard<std::mutex> lock(overrides.mutex);
  overrides.table = std::move(table);
}

bool overriddenEndpoints(const std::string& host, uint16_t port, std::vector<tcp::endpoint>& endpoints) {
  HostOverrides& overrides = hostOverrides();
  std::lock_guard<std::mutex> lock(overrides.mutex);
  const auto found = overrides.table.find(host);
  if (found == overrides.table.end()) return false;
  for (const std::string& text : found->second) {
    boost::system::error_code error;
    const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(text, error);
    if (!error) endpoints.emplace_back(address, port);
  }
  return true;
}

HostResolver::HostResolver(boost::asio::io_context& io)
    : io_(io), resolver_(io), alive_(std::make_shared<char>(0)) {}

HostResolver::~HostResolver() {
  alive_.reset();
  resolver_.cancel();
}

void HostResolver::cancel() {
  ++generation_;
  resolver_.cancel();
}

bool HostResolver::numericEndpoint(const std::string& host, uint16_t port, tcp::endpoint& endpoint) {
  boost::system::error_code error;
  const boost::asio::ip::address address = common::literalAddress(host, error);
  if (error) return false;
  endpoint = tcp::endpoint(address, port);
  return true;
}

HostResolver::Answer HostResolver::filter(std::vector<tcp::endpoint> endpoints, bool refuseRestricted) {
  Answer answer;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (refuseRestricted && isRestrictedAddress(endpoint.address())) {
      if (answer.refusedAddress.empty())
        answer.refusedAddress =
            common::format("%s:%u", endpoint.address().to_string().c_str(), unsigned{endpoint.port()});
      continue;
    }
    answer.endpoints.push_back(endpoint);
  }
  if (!answer.endpoints.empty()) answer.refusedAddress.clear();
  return answer;
}

void HostResolver::resolve(const std::string& host, uint16_t port, bool refuseRestricted, Done done) {
  cancel();
  const uint64_t generation = generation_;
  const std::weak_ptr<char> life = alive_;
  std::vector<tcp::endpoint> known;
  tcp::endpoint numeric;
  if (numericEndpoint(host, port, numeric)) {
    known.push_back(numeric);
  } else if (!overriddenEndpoints(host, port, known)) {
    common::NameResolver::Query query{host, std::to_string(port), AF_UNSPEC, SOCK_STREAM, AI_NUMERICSERV};
    query.engineService = engineService;
    resolver_.resolve(std::move(query),
                      [this, life, generation, refuseRestricted, done = std::move(done)](
                          const boost::system::error_code& error, const std::vector<tcp::endpoint>& endpoints) {
                        if (life.expired() || generation != generation_) return;
                        Answer answer = filter(endpoints, refuseRestricted);
                        answer.error = error;
                        done(answer);
                      });
    return;
  }
  boost::asio::post(io_, [this, life, generation, refuseRestricted, done = std::move(done),
                          endpoints = std::move(known)]() mutable {
    if (life.expired() || generation != generation_) return;
    done(filter(std::move(endpoints), refuseRestricted));
  });
}

}  // namespace core::supernode
