#pragma once
// One Handshake per session carries it through the RTMFP four-way handshake
// (IHello, RHello, IIKeying, RIKeying) from either end. It keeps the tag, the
// endpoint discriminator, the candidate addresses, the cookie, both
// certificates and key components, the session keys and the handshake's two
// timers, and moves the session's state as messages arrive. The handlers feed
// it decoded chunks and send what it builds; every on_* operation returns
// false for a message that does not fit the state or fails a check.
//
// Certificates and key components are option lists (length, type, value):
//   0x1d  group id (2) and, in a certificate, the 128-byte public number
//   0x0d  group id and a public number (accepted from far ends)
//   0x0e  64 random bytes
//   0x1a  0x02 0x0a from the initiator, 0x00 0x00 from the responder
//   0x1e  0x02 from the initiator, 0x00 from the responder
//   0x63  asks for the XOR packet scheme; honoured only with the legacy setting
// Both signatures are the single byte 0x58.
//
// A Redirect is taken only from an address an IHello went to, and addresses
// no peer may send this stack to are dropped from it. Timers read the engine
// clock.
#include <cstdint>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/packet.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"

namespace rtmfplib {

class Session;

constexpr uint32_t handshake_lifetime_ms = 95000;
constexpr uint32_t first_retransmit_ms = 1500;

class Handshake {
 public:
  // Initiator (the session's initiator flag set): draws the tag and sets the
  // discriminator; a server session waits for its name (S_NAMERESOLVE), a
  // peer session starts at S_IHELLO_SENT with the server's address as its one
  // candidate and lives for the peer connect time-out (stack settings)
  // instead of the handshake lifetime. Responder: the far id is the session's identity value.
  explicit Handshake(Session& session);
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Exactly 32 bytes; anything else is logged and ignored.
  void set_near_id(const bytes& id);

  // The IHello for S_IHELLO_SENT (discriminator type and value, tag).
  IHelloChunk make_ihello();
  IIKeyingChunk make_iikeying();
  // The RIKeying for S_OPENLINGER.
  RIKeyingChunk make_rikeying();

  bool on_name_resolved(const std::vector<rtmfp_address>& addresses);
  // source: the address the Redirect came from.
  bool on_redirect(const RedirectChunk& redirect, const rtmfp_address& source);
  bool on_rhello(const RHelloChunk& rhello, const rtmfp_address& source);
  bool on_iikeying(const IIKeyingChunk& iikeying, const rtmfp_address& source);
  bool on_rikeying(const RIKeyingChunk& rikeying);

  void start_retransmit();
  // The next candidate address at the same interval, or a doubled interval.
  void on_retransmit();
  // Milliseconds until the retransmission and lifetime deadlines (negative
  // once passed).
  int64_t retransmit_remaining_ms() const;
  int64_t lifetime_remaining_ms() const;
  uint32_t retransmit_interval_ms() const { return retransmit_.interval_ms; }

  // This side's key component by the session's role.
  const bytes& key_component() const;

  const bytes& far_id() const { return far_id_; }
  const bytes& near_id() const { return near_id_; }
  const bytes& tag() const { return tag_; }
  const bytes& certificate() const { return certificate_; }
  const bytes& far_key_component() const { return far_key_component_; }
  const std::vector<rtmfp_address>& candidates() const { return candidates_; }
  uint32_t address_index() const { return address_index_; }
  const SessionKeys& keys() const { return keys_; }

 private:
  struct timer {
    int64_t start_us = 0;
    int64_t deadline_us = 0;  // from start
    uint32_t interval_ms = 0;
  };

  void set_deadline(timer& t, uint32_t ms);
  int64_t remaining_ms(const timer& t) const;
  void update_address();
  bool find_public_number(const bytes& options);
  void build_certificate();

  Session& session_;
  bytes far_id_;
  bytes near_id_;
  bytes far_key_component_;
  std::vector<rtmfp_address> candidates_;
  std::vector<bool> hello_sent_;  // per candidate: an IHello went there
  uint32_t address_index_ = 0;    // 1-based
  uint8_t discriminator_type_ = DISCRIMINATOR_URL;
  bytes discriminator_;
  bytes tag_;
  uint32_t initiator_session_id_ = 0;
  bytes cookie_;
  bytes certificate_;
  bytes initiator_key_component_;
  bytes iikeying_signature_;
  uint32_t responder_session_id_ = 0;
  bytes responder_key_component_;
  bytes rikeying_signature_;
  SessionKeys keys_;
  timer retransmit_;
  timer lifetime_;
};

}  // namespace rtmfplib
