#pragma once
// The task records of the stack's pipeline. Each is a plain payload in
// rtmfplib::task (the stack core wraps them); the hosting requests and
// notifications of the timers live in rtmfplib::impl. A task that concerns a
// session holds a counted reference to it: taken when the task is filled,
// given back when the task is recycled.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/common/asio.h"
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"
#include "rtmfplib/source/rtmfpstack/include/packet.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace rtmfplib {

class Arena;

// A counted reference to an object with add_ref/release (a session).
template <typename T>
class counted_ref {
 public:
  counted_ref() = default;
  explicit counted_ref(T* object) : object_(object) {
    if (object_ != nullptr) object_->add_ref();
  }
  counted_ref(const counted_ref& other) : counted_ref(other.object_) {}
  counted_ref(counted_ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  counted_ref& operator=(counted_ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~counted_ref() { reset(); }

  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

using session_ref = counted_ref<Session>;

namespace task {

// A decrypted packet being dispatched; [chunk_begin, chunk_end) is the part of
// packet.data not read yet.
struct workdata_in {
  packet_buffer packet;
  uint32_t chunk_begin = 0;
  uint32_t chunk_end = 0;
  std::shared_ptr<Arena> arena;
  session_ref session;
  rtmfp_address source;
};

// Records the unread rest of a reader over the task's packet as its chunk
// range, so that a later handler resumes reading there.
void record_unread(workdata_in& work, const buffer_reader& reader);

// A plain packet under construction (packet.address is the destination,
// packet.far_session_id the id scrambled into the datagram).
struct workdata_out {
  packet_buffer packet;
  std::shared_ptr<Arena> arena;
  session_ref session;
};

struct datagram_out {
  packet_buffer packet;
  uint8_t ipv6 = 0;
  int32_t result = 0;
  std::shared_ptr<Arena> arena;
};

struct datagram_in {
  packet_buffer packet;  // packet.address is the source, packet.length the bytes received
  uint8_t ipv6 = 0;
  int32_t error = 0;
  std::shared_ptr<Arena> arena;
  boost::asio::ip::udp::endpoint sender;  // filled by the socket while a receive is posted
};

struct nameresolve {
  std::string host;
  int32_t error = 0;
  std::vector<rtmfp_address> endpoints;
  session_ref session;
};

struct handshake_begin {
  session_ref session;
};

// A received RHello, Redirect or RIKeying.
struct handshake_init {
  std::variant<RHelloChunk, RedirectChunk, RIKeyingChunk> chunk;
  std::shared_ptr<Arena> arena;
  session_ref session;
  rtmfp_address source;
};

// A received IHello, Forwarded IHello (forwarded set) or IIKeying.
struct handshake_resp {
  std::variant<IHelloChunk, IIKeyingChunk> chunk;
  bool forwarded = false;
  std::shared_ptr<Arena> arena;
  rtmfp_address source;
};

// One handshake chunk to send in a session.
struct handshake_out {
  std::variant<IHelloChunk, IIKeyingChunk, RIKeyingChunk> chunk;
  session_ref session;
};

// One handshake chunk to send outside a session: Forwarded IHello, RHello or
// Redirect.
struct handshake_nosess_out {
  std::variant<IHelloChunk, RHelloChunk, RedirectChunk> chunk;
  rtmfp_address destination;
  rtmfp_address local;
  std::shared_ptr<Arena> arena;
};

// One session-control chunk.
struct session_ping {
  bytes payload;
};
struct session_ping_reply {
  bytes payload;
};
struct session_close_request {};
struct session_close_ack {};

struct session {
  std::variant<session_ping, session_ping_reply, session_close_request, session_close_ack> kind;
  session_ref session;
};

struct session_open {
  session_ref session;
  uint8_t initiator = 0;
};

struct session_close {
  session_ref session;
};

struct flow_out {
  session_ref session;
};

// A received acknowledgement or flow exception report for a sending flow.
struct flowctrl {
  bool exception = false;
  bool bitmap = false;
  AckInfo ack;
  FlowExceptionChunk report;
  session_ref session;
};

// An acknowledgement or exception report to send for a receiving flow. An
// encoded size of 0 names no flow. The exception word is 0 or 0x10000 plus
// the 16-bit code.
struct flowctrl_out {
  AckInfo ack;
  uint32_t ack_size = 0;
  uint8_t bitmap = 0;
  uint32_t exception = 0;
  session_ref session;
};

// A flow of the session has results for the owner.
struct flow_outret {
  uint32_t slot = 0;
  session_ref session;
};

// The packet tasks go back to their pools without clearing their 2048-byte
// buffers: the length says what holds data.
void reset_task(workdata_in& work);
void reset_task(workdata_out& work);
void reset_task(datagram_in& datagram);
void reset_task(datagram_out& datagram);

// A timer request: the key means what the requester wants it to, delay is
// the remaining delay in ms, due the due time on the hosting clock in ms.
struct delay_hosting {
  uint32_t key = 0;
  int32_t delay = 0;
  int64_t due = 0;
  session_ref session;
};

}  // namespace task

namespace impl {

using task::delay_hosting;

// To a timeout handler: arm for delay ms, or cancel when the flag is set.
// Back from it: the flag tells that the wait ended with an error (cancelled
// or superseded).
struct timeout_notify {
  uint32_t delay = 0;
  uint8_t cancelled = 0;
};

struct exit_notify {};

// A receive buffer to hand back to its socket later.
struct recv_retry {
  int32_t delay = 0;
  int64_t due = 0;
  task::datagram_in datagram;
};

}  // namespace impl
}  // namespace rtmfplib
