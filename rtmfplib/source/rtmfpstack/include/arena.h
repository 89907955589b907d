#pragma once
// An arena is one local RTMFP endpoint: a pair of UDP sockets (IPv4 and IPv6
// on one port) with the endpoint's identity and its cookie keys. The first
// session that acquires it opens and binds the sockets; the sessions that use
// it count on it, and the last release closes it. The identity (certificate
// and peer id) is learnt when the arena's server session opens, and from then
// on the arena answers hellos addressed to its peer id.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/common/asio.h"
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/include/cookie_manager.h"
#include "rtmfplib/source/rtmfpstack/include/packet.h"

namespace rtmfplib {

// Arena states.
constexpr int32_t ARENA_NO_IDENTITY = 0;
constexpr int32_t ARENA_URL = 1;       // answers hellos addressed by URL
constexpr int32_t ARENA_PEER_ID = 2;   // answers hellos addressed to its peer id

class Arena {
 public:
  explicit Arena(boost::asio::io_context& io);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  bytes certificate;             // set when its server session opens
  bytes peer_id;                 // SHA-256 of the certificate
  rtmfp_address server_address;  // far address of its server session
  std::atomic<int32_t> state{ARENA_NO_IDENTITY};

  // A session starts to use the arena; the first opens and binds the
  // sockets (IPv4 on a port the system picks, IPv6 on the same port).
  void acquire();
  // A session stops using it; the last one closes it.
  void release();
  // Once: shuts the bound sockets down and cancels pending resolutions.
  void close();

  uint32_t session_count() const { return session_cnt_; }
  bool closing() const { return closing_; }
  AsioNetImpl& ipv4_socket() { return *p_netio_; }
  AsioNetImpl& ipv6_socket() { return *p_netio6_; }
  NetManager& net_manager() { return *p_netmanager_; }
  CookieKeyList& cookie_keys() { return cookie_keys_; }

 private:
  std::unique_ptr<AsioNetImpl> p_netio_;
  std::unique_ptr<AsioNetImpl> p_netio6_;
  std::unique_ptr<NetManager> p_netmanager_;
  CookieKeyList cookie_keys_;
  bool closing_ = false;
  uint32_t session_cnt_ = 0;
};

}  // namespace rtmfplib
