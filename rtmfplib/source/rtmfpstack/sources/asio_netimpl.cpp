/*
 * Wraps a UDP socket and converts between rtmfp_address, asio endpoints, text and a flat byte
 * record. An IPv4 address sits in the first four address bytes as a host-order integer, an IPv6
 * address as sixteen bytes in network order, and every conversion and comparison here relies on
 * that split. A socket is opened first, which settles its family, then bound, and its failures are
 * logged and returned as false. NetManager only points at the sockets given to it.
 */
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"

#include <glog/logging.h>

#include <cstring>
#include <sstream>

namespace rtmfplib {
namespace {

using boost::asio::ip::udp;

// Copying avoids reading the byte array through an integer pointer, which could break alignment
// and aliasing rules.
uint32_t ipv4_value(const rtmfp_address& address) {
  uint32_t value;
  std::memcpy(&value, address.address, sizeof value);
  return value;
}

bool is_refused_ipv4(uint32_t value, bool allow_loopback) {
  const uint32_t first = value >> 24;
  if (first == 0) return true;                           // 0.0.0.0/8
  if (first == 127) return !allow_loopback;              // loopback
  // The mask takes first bytes 224 to 239: 239 is 0xEF and gives 0xE0, but 255 gives 0xF0, so
  // broadcast needs its own test below.
  if ((first & 0xF0u) == 0xE0u) return true;             // 224.0.0.0/4 multicast
  return value == 0xFFFFFFFFu;                           // broadcast
}

}  // namespace

void store_address_record(const rtmfp_address& address, uint8_t out[address_record_size]) {
  // Clearing first gives the bytes not written below a known value. The origin goes to 4, the
  // address to 8, the port to 24 with its low byte first, and the family flag to 26; port 1935
  // (0x078F) is stored as 8F 07.
  std::memset(out, 0, address_record_size);
  const uint32_t origin = address.origin;
  std::memcpy(out + 4, &origin, sizeof origin);
  std::memcpy(out + 8, address.address, sizeof address.address);
  out[24] = static_cast<uint8_t>(address.port);
  out[25] = static_cast<uint8_t>(address.port >> 8);
  out[26] = address.is_ipv6;
}

udp::endpoint to_endpoint(const rtmfp_address& address) {
  if (address.is_ipv6) {
    boost::asio::ip::address_v6::bytes_type raw;
    std::memcpy(raw.data(), address.address, raw.size());
    return udp::endpoint(boost::asio::ip::address_v6(raw), address.port);
  }
  return udp::endpoint(boost::asio::ip::address_v4(ipv4_value(address)), address.port);
}

rtmfp_address from_endpoint(const udp::endpoint& endpoint) {
  rtmfp_address address;
  address.port = endpoint.port();
  if (endpoint.address().is_v6()) {
    const auto raw = endpoint.address().to_v6().to_bytes();
    std::memcpy(address.address, raw.data(), raw.size());
    address.is_ipv6 = 1;
  } else {
    // to_uint gives host order, the form ipv4_value reads back.
    const uint32_t value = endpoint.address().to_v4().to_uint();
    std::memcpy(address.address, &value, sizeof value);
  }
  return address;
}

std::string to_string(const rtmfp_address& address) {
  std::ostringstream out;
  out << to_endpoint(address);
  return out.str();
}

rtmfp_address make_address(const std::string& ip, uint16_t port) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(ip, ec);
  // Text that is no IP address gives a default address, not an error, and the port is dropped as
  // well.
  if (ec) return rtmfp_address{};
  return from_endpoint(udp::endpoint(parsed, port));
}

bool same_address(const rtmfp_address& a, const rtmfp_address& b) {
  if (a.is_ipv6 != b.is_ipv6 || a.port != b.port) return false;
  // For IPv4 only the first four bytes count, so whatever lies in the other twelve cannot make
  // equal addresses differ. The origin is not compared.
  return std::memcmp(a.address, b.address, a.is_ipv6 ? 16 : 4) == 0;
}

bool is_refused_peer_address(const rtmfp_address& address, bool allow_loopback) {
  if (!address.is_ipv6) return is_refused_ipv4(ipv4_value(address), allow_loopback);
  const uint8_t* raw = address.address;
  static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(raw, mapped_prefix, sizeof mapped_prefix) == 0) {
    const uint32_t value = (static_cast<uint32_t>(raw[12]) << 24) | (static_cast<uint32_t>(raw[13]) << 16) |
                           (static_cast<uint32_t>(raw[14]) << 8) | raw[15];
    return is_refused_ipv4(value, allow_loopback);
  }
  if (raw[0] == 0xFF) return true;  // multicast
  static const uint8_t zeros[15] = {};
  // With fifteen leading zero bytes the last byte decides: 0 is the address ::, 1 is ::1, and
  // others fall through as accepted.
  if (std::memcmp(raw, zeros, sizeof zeros) == 0) {
    if (raw[15] == 0) return true;                // unspecified
    if (raw[15] == 1) return !allow_loopback;     // loopback
  }
  return false;
}

// ---------------------------------------------------------------------------
// AsioNetImpl

AsioNetImpl::AsioNetImpl(boost::asio::io_context& io) : socket_(io) {}

AsioNetImpl::~AsioNetImpl() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

bool AsioNetImpl::open(bool ipv4) {
  // Kept for bind_any, which picks the address family from it, so open has to come before any
  // bind.
  ipv4_ = ipv4;
  boost::system::error_code ec;
  socket_.open(ipv4 ? udp::v4() : udp::v6(), ec);
  if (ec) {
    LOG(ERROR) << "Could not open " << (ipv4 ? "IPv4" : "IPv6") << " socket: " << ec.message();
    return false;
  }
  if (!ipv4) {
    // A dual-stack IPv6 socket would also claim the IPv4 side of its port and could clash with the
    // IPv4 socket bound to the same number.
    socket_.set_option(boost::asio::ip::v6_only(true), ec);
    if (ec) LOG(WARNING) << "Could not make the IPv6 socket IPv6-only: " << ec.message();
  }
  boost::asio::socket_base::receive_buffer_size size;
  socket_.get_option(size, ec);
  // The buffer is only ever enlarged, and a failure here does not fail the open, since the socket
  // works with the smaller one.
  if (!ec && size.value() >= 0 && static_cast<uint32_t>(size.value()) < receive_buffer_size) {
    LOG(INFO) << "default receive size is " << size.value() << ", enlarge it to " << receive_buffer_size;
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(static_cast<int>(receive_buffer_size)), ec);
    if (ec) LOG(INFO) << "Could not enlarge the receive buffer: " << ec.message();
  }
  return true;
}

bool AsioNetImpl::bind(const udp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket_.bind(endpoint, ec);
  if (ec) {
    LOG(ERROR) << "Could not bind socket to <" << endpoint << ">: " << ec.message();
    boost::system::error_code ignored;
    // A socket that failed to bind is closed, so open must be called again before another try.
    socket_.close(ignored);
    return false;
  }
  return true;
}

bool AsioNetImpl::bind_any(uint16_t port) {
  return bind(udp::endpoint(ipv4_ ? udp::v4() : udp::v6(), port));
}

bool AsioNetImpl::bind_like(const AsioNetImpl& reference) {
  if (!reference.socket_.is_open()) {
    LOG(ERROR) << "The reference socket is not opened";
    return false;
  }
  boost::system::error_code ec;
  // Only the port is taken from the reference; the address is the any-address of this socket's own
  // family.
  const udp::endpoint local = reference.socket_.local_endpoint(ec);
  if (ec) {
    LOG(ERROR) << "The reference socket is not binded: " << ec.message();
    return false;
  }
  return bind_any(local.port());
}

void AsioNetImpl::shutdown() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.shutdown(udp::socket::shutdown_receive, ec);
  // An unconnected UDP socket may report an error on shutdown, so it is only noted and the close
  // follows regardless.
  if (ec) LOG(INFO) << "Socket shutdown: " << ec.message();
  socket_.close(ec);
}

rtmfp_address AsioNetImpl::local_address() const {
  if (!socket_.is_open()) return rtmfp_address{};
  boost::system::error_code ec;
  const udp::endpoint local = socket_.local_endpoint(ec);
  if (ec) return rtmfp_address{};
  return from_endpoint(local);
}

// ---------------------------------------------------------------------------
// NetManager

void NetManager::take_slot(AsioNetImpl& socket) {
  // The slot keeps a bare pointer, so the socket must outlive its use through the manager.
  if (socket.is_ipv4()) {
    ipv4 = &socket;
  } else {
    ipv6 = &socket;
  }
}

rtmfp_address NetManager::local_address() const {
  // IPv4 wins when both slots are filled.
  if (ipv4 != nullptr) return ipv4->local_address();
  if (ipv6 != nullptr) return ipv6->local_address();
  return rtmfp_address{};
}

}  // namespace rtmfplib
