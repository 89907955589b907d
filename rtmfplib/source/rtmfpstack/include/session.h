#pragma once
// A session of the stack: its identity and options, its state, the far end's
// ids and address, its Diffie-Hellman context, its handshake, its cipher pair,
// its flows, its arena and, once the handshake has completed, its established
// part (EstablishedSession), which keeps the session's clock, round-trip
// estimate, packet size and keep-alive and idle timers and fills the header of
// every packet the session sends.
//
// Everything runs on the thread that polls the stack; state, flags, close
// reason, RTO and packet size are atomics nonetheless, as the stack interface
// reads them from other threads. Times come from the engine clock.
#include <atomic>
#include <cstdint>
#include <memory>

#include "rtmfplib/source/rtmfpstack/include/packet.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_collection.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"

namespace rtmfplib {

class Arena;
class Handshake;
class EstablishedSession;

// The stack interface's object for a session, plugged in by the interface
// layer.
class session_interface {
 public:
  virtual ~session_interface() = default;
  // Takes over what another interface object refers to.
  virtual void assign(const std::shared_ptr<session_interface>& other) = 0;
};

// A session's sending or receiving flows, filled in by the flow layer.
class flow_collection {
 public:
  virtual ~flow_collection() = default;
};

struct session_options {
  uint32_t keepalive_ms = 10000;
  uint32_t idle_ms = 120000;
};

constexpr uint32_t close_request_interval_ms = 5000;  // after a user close
constexpr uint32_t close_give_up_ms = 90000;          // after a user close
constexpr uint32_t far_close_linger_ms = 19000;       // after a far close

// Close reasons given as literal numbers.
constexpr uint32_t CLOSE_BY_USER = 4;
constexpr uint32_t CLOSE_FAILED = 14;
constexpr uint32_t CLOSE_FAR = 104;
constexpr uint32_t CLOSE_DUPLICATE = 106;
constexpr uint32_t CLOSE_TIMEOUT = 110;

class SessionBase {
 public:
  enum state_t : int32_t {
    S_UNKNOWN = 0,
    S_NAMERESOLVE = 1,
    S_IHELLO_SENT = 2,
    S_KEYING_SENT = 4,
    S_FAILED = 5,
    S_OPEN = 6,
    S_OPENLINGER = 7,
    S_NEARCLOSE = 8,
    S_FARCLOSE = 9,
    S_CLOSED = 10,
  };
};

class Session : public SessionBase, public rtmfp_object {
 public:
  // id 0 takes the next odd id of the process (1, 3, 5 ...: responder
  // sessions); any other id must be even.
  explicit Session(uint32_t id, const session_options& options = session_options());
  ~Session() override;

  uint8_t server_session = 0;  // opened to a server by URL
  uint8_t initiator = 0;       // opened by this stack
  bytes identity;              // server: URL and a zero byte; peer: the 32-byte peer id
  bytes host;                  // server: host name and a zero byte
  uint16_t port = 0;           // server: the URL's port
  session_options options;
  uint32_t far_session_id = 0;
  rtmfp_address far_address;
  DHContext dh;
  std::atomic<int32_t> state{S_UNKNOWN};
  std::unique_ptr<EstablishedSession> established;
  std::unique_ptr<Handshake> handshake;
  std::atomic<uint32_t> close_reason{0};
  std::shared_ptr<Arena> arena;
  std::unique_ptr<Encryption> encryption;
  std::unique_ptr<Decryption> decryption;
  std::unique_ptr<flow_collection> send_flows;
  std::unique_ptr<flow_collection> recv_flows;

  uint32_t id() const { return sid_; }
  // State 6 or 7.
  bool is_open() const;
  // Holding its keys: 6, 7, 8 or 9.
  bool is_established() const;

  // The key of the session in the handshake index; never empty once set.
  const bytes& handshake_key() const;
  bool has_handshake_key() const { return !hs_tag_.empty(); }
  void set_handshake_key(const bytes& key) { hs_tag_ = key; }
  const bytes& host_name() const { return host; }
  // The handshake key becomes the 32-byte identity from the handshake: the
  // near id for a server session, the far id for a peer session.
  void rekey();
  // Puts "FAIL_" and a zero byte in front of the handshake key.
  void mark_duplicate();
  // S_OPENLINGER becomes S_OPEN.
  void end_linger();

  void set_interface(const std::shared_ptr<session_interface>& object);
  const std::shared_ptr<session_interface>& interface_object() const { return interface_; }

  void set_notified() { flags_.fetch_or(1u); }
  bool notified() const { return (flags_.load() & 1u) != 0; }
  void set_torn_down() { flags_.fetch_or(2u); }
  bool torn_down() const { return (flags_.load() & 2u) != 0; }

  // Stores the reason; an open established session closed by the user (4)
  // starts its close requests, another established one is closed, one
  // without its established part fails.
  void close(uint32_t reason);

 private:
  uint32_t sid_;
  bytes hs_tag_;
  std::atomic<uint32_t> flags_{0};
  std::shared_ptr<session_interface> interface_;
};

// The order of the handshake index: a shorter key first; of two keys of equal
// length, the one with the greater bytes first.
struct handshake_key_order {
  bool operator()(const bytes& a, const bytes& b) const;
};

class EstablishedSession {
 public:
  // The session must be S_OPEN or S_OPENLINGER.
  explicit EstablishedSession(Session& session);
  ~EstablishedSession();
  EstablishedSession(const EstablishedSession&) = delete;
  EstablishedSession& operator=(const EstablishedSession&) = delete;

  // Only when open: S_NEARCLOSE, close requests every 5 s, give up after 90 s.
  void close_by_user();
  // Only when open: S_FARCLOSE and a linger of 19 s; false otherwise.
  bool close_by_notify();
  void closed();
  void restart_keepalive();
  bool accept_ping();
  bool accept_pong();

  // For every packet received for the session: idle timer, far timestamp and
  // the round-trip estimate.
  void on_header(const PacketHeader& header);
  // Header of a session packet without an echo.
  void fill_header(PacketHeader& header, bool tc);
  // Header with the timestamp echo rules.
  void fill_header_with_echo(PacketHeader& header, bool tc);

  uint32_t rto() const { return rto_.load(); }
  uint32_t packet_size() const { return packet_size_.load(); }
  uint32_t rtt_sample() const { return rtt_sample_; }
  uint32_t smoothed_rtt() const { return smoothed_rtt_; }  // all ones until the first sample
  uint32_t rtt_variation() const { return rtt_variation_; }

  // Milliseconds until the keep-alive (ping or close request) and idle
  // deadlines; negative once passed.
  int64_t keepalive_remaining_ms() const;
  int64_t idle_remaining_ms() const;
  uint32_t keepalive_interval_ms() const { return keepalive_interval_ms_; }
  uint32_t idle_interval_ms() const { return idle_interval_ms_; }

 private:
  uint16_t ticks_now() const;

  Session& session_;
  uint32_t keepalive_interval_ms_;
  int64_t keepalive_deadline_us_;
  uint32_t idle_interval_ms_;
  int64_t idle_deadline_us_;
  std::atomic<uint32_t> rto_{450};
  std::atomic<uint32_t> packet_size_{default_packet_size};
  int64_t clock_base_us_;
  int64_t far_timestamp_time_us_;
  uint8_t echo_off_ = 1;
  uint16_t far_timestamp_ = 0;
  uint8_t timestamp_reset_ = 1;
  uint16_t last_timestamp_sent_ = 0;
  uint16_t last_echo_sent_ = 0;
  uint16_t last_echo_received_ = 0;
  uint32_t rtt_sample_ = 250;
  uint32_t smoothed_rtt_ = 0xFFFFFFFFu;
  uint32_t rtt_variation_ = 0;
  uint32_t sample_count_ = 0;
  uint32_t invalid_count_ = 0;
};

// Header of a packet outside a session: mode 3 and a timestamp from the
// stack's clock.
void fill_startup_header(PacketHeader& header);

}  // namespace rtmfplib
