#pragma once
// The stack's UDP sockets over Boost.Asio and the conversions between the
// in-memory RTMFP address record and socket addresses.
//
// The address record (rtmfp_address, shared with the byte reader and writer)
// holds the origin bits, the address (IPv6 bytes, or IPv4 as a host-order
// 32-bit value in the first four bytes), the port in host order and the IPv6
// flag. Its 32-byte stored form is what a cookie embeds.
#include <cstdint>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/name_resolver.h"
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

namespace rtmfplib {

constexpr uint32_t receive_buffer_size = 4194304;
constexpr uint16_t default_rtmfp_port = 1935;
constexpr size_t address_record_size = 32;

// The 32-byte stored form: reserved u32 (0) and origin u32 at 0 and 4, the
// address at 8, the port (little-endian) at 24, the IPv6 flag at 26, zeros.
void store_address_record(const rtmfp_address& address, uint8_t out[address_record_size]);

boost::asio::ip::udp::endpoint to_endpoint(const rtmfp_address& address);
// Origin 0.
rtmfp_address from_endpoint(const boost::asio::ip::udp::endpoint& endpoint);
// As Boost.Asio prints an endpoint: "1.2.3.4:5", "[::1]:5".
std::string to_string(const rtmfp_address& address);
// An IPv4 record from dotted text (tests and configuration).
rtmfp_address make_address(const std::string& ip, uint16_t port);
// Same family, address bytes and port (the origin is not compared).
bool same_address(const rtmfp_address& a, const rtmfp_address& b);
// Addresses no peer may send this stack to: 0.0.0.0/8, 127.0.0.0/8 (allowed
// with allow_loopback), multicast (224.0.0.0/4, ff00::/8), 255.255.255.255,
// "::" and "::1" (allowed with allow_loopback); IPv4-mapped IPv6 addresses
// count as their IPv4 address.
bool is_refused_peer_address(const rtmfp_address& address, bool allow_loopback);

// One UDP socket of an arena. Destroying it closes the socket.
class AsioNetImpl {
 public:
  explicit AsioNetImpl(boost::asio::io_context& io);
  ~AsioNetImpl();
  AsioNetImpl(const AsioNetImpl&) = delete;
  AsioNetImpl& operator=(const AsioNetImpl&) = delete;

  // Opens a socket of the family (an IPv6 socket takes IPv6 traffic only, so
  // both families can bind one port) and raises its receive buffer to
  // receive_buffer_size when it is smaller.
  bool open(bool ipv4);
  bool bind(const boost::asio::ip::udp::endpoint& endpoint);
  bool bind_any(uint16_t port);
  // Binds to the port of a bound reference socket.
  bool bind_like(const AsioNetImpl& reference);
  // Shuts the receiving side down and closes the socket.
  void shutdown();
  // All zero when closed.
  rtmfp_address local_address() const;

  bool is_open() const { return socket_.is_open(); }
  bool is_ipv4() const { return ipv4_; }
  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
  bool ipv4_ = true;
};

// An arena's bound sockets (one slot per family, empty until bound) and its
// name resolver.
class NetManager {
 public:
  explicit NetManager(boost::asio::io_context& io) : resolver_(io) {}

  AsioNetImpl* ipv4 = nullptr;
  AsioNetImpl* ipv6 = nullptr;

  // A bound socket takes the slot of its family.
  void take_slot(AsioNetImpl& socket);
  // The IPv4 socket's, else the IPv6 socket's, else all zero.
  rtmfp_address local_address() const;
  core::common::NameResolver& resolver() { return resolver_; }

 private:
  core::common::NameResolver resolver_;
};

}  // namespace rtmfplib
