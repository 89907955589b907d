// Peer streams: the play exchange, data messages and raw media messages.
#include <glog/logging.h>

#include <cstring>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/client/source/client_impl.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"

namespace rtmfplib_client {

using rtmfplib::amf_message::amf_msg_type15;
using rtmfplib::amf_message::amf_msg_type17;
namespace amf = rtmfplib::amf;

namespace {

// Metadata word of a stream's flow (the signature 54 43 04 FA 89 and the
// flow's number).
constexpr int32_t stream_metadata = 129;

// What an incoming stream sends between its two answers: type 4, timestamp
// 0, then 00 00 00 1E 84 80.
constexpr uint8_t play_raw_answer[11] = {0x04, 0, 0, 0, 0, 0, 0, 0, 0x1E, 0x84, 0x80};

amf::amf0_string stream_text(const std::string& text) {
  return amf::amf0_string(text.data(), static_cast<uint32_t>(text.size()));
}

// A stack message holding the bytes.
rtmfplib::rtmfpstack::Message* raw_message(rtmfplib::rtmfpstack& stack, const uint8_t* data, uint32_t size) {
  rtmfplib::rtmfpstack::Message* message = stack.create_message();
  message->resize(size);
  if (size != 0) std::memcpy(message->buffer(), data, size);
  return message;
}

}  // namespace

peer_stream_impl::peer_stream_impl() : incoming_(false), created_us_(core::common::getTimeMicros()) {}

peer_stream_impl::peer_stream_impl(lock_object* lock, std::shared_ptr<peer_session> session, uint64_t flow,
                                   std::string name)
    : session_(std::move(session)),
      name_(std::move(name)),
      flow_(static_cast<int64_t>(flow)),
      incoming_(true),
      created_us_(core::common::getTimeMicros()) {
  use_lock(lock);
}

peer_stream_impl::~peer_stream_impl() { close(false); }

uint32_t peer_stream_impl::clock_ms() const {
  return static_cast<uint32_t>((core::common::getTimeMicros() - created_us_) / 1000);
}

peer_statistics* peer_stream_impl::statistics() { return session_ ? session_->statistics() : nullptr; }

void peer_stream_impl::play(const uint8_t* far_peer_id, const std::string& name, server_connection* connection) {
  auto* impl = dynamic_cast<server_connection_impl*>(connection);
  if (impl == nullptr || far_peer_id == nullptr || session_ || incoming_) {
    LOG(ERROR) << "A stream plays once, through a connection";
    return;
  }
  std::memcpy(far_peer_id_, far_peer_id, sizeof far_peer_id_);
  name_ = name;
  session_ = impl->find_session(far_peer_id);
  use_lock(impl->lock());
  bool connected;
  {
    const scoped_client_lock locked(lock());
    if (!session_) {
      session_ = peer_session::open_outgoing(impl->shared_from_this());
      const int32_t result = session_->stack_session()->connect_peer(impl->server_session(), far_peer_id);
      if (result != 0) LOG(ERROR) << "The stack refused the session to a peer: " << result;
    }
    connected = session_->connected();
    const auto [flow, duplicate] = session_->open_stream_flow(name_, this);
    flow_ = static_cast<int64_t>(flow);
    duplicate_ = duplicate;
    if (connected) send_play_locked();
  }
}

void peer_stream_impl::send_play_locked() {
  state_ |= PLAY_SENT;
  rtmfplib::rtmfpstack::Message* message =
      build_message(session_->connection().stack(), [&](std::streambuf& sink) {
        amf_msg_type17 header;
        header.name = "play";
        header.timestamp = clock_ms();
        header.set_transaction(0);
        header.write(sink);
        amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
        amf::write_amf0_value(sink, false, stream_text(name_));
      });
  write_locked(message, stream_metadata);
}

bool peer_stream_impl::write_locked(rtmfplib::rtmfpstack::Message* message, int32_t metadata) {
  if (flow_ < 0 || !session_ || session_->stack_session()->write_meta(static_cast<uint64_t>(flow_), message, metadata) != 0) {
    message->release();
    return false;
  }
  return true;
}

void peer_stream_impl::close_locally() {
  flow_ = -1;
  clear_handlers();
  raw_handler_ = nullptr;
  set_handler(nullptr);
  state_ = CLOSED;
}

void peer_stream_impl::close(bool) {
  int64_t flow;
  {
    const scoped_client_lock locked(lock());
    flow = flow_;
    close_locally();
    if (flow >= 0 && session_) {
      if (incoming_) {
        session_->unregister_flow(static_cast<uint64_t>(flow));
      } else {
        session_->close_stream_flow(name_, static_cast<uint64_t>(flow));
      }
    }
  }
  if (flow >= 0 && session_) session_->stack_session()->close_flow(static_cast<uint64_t>(flow));
}

void peer_stream_impl::set_object_encoding(int32_t encoding) {
  const scoped_client_lock locked(lock());
  object_encoding_ = encoding;
}

void peer_stream_impl::add_invoke_handler(const std::string& method, farpeer_invoke_handler* handler) {
  const scoped_client_lock locked(lock());
  insert_handler(method, handler);
}

void peer_stream_impl::invoke(const std::string& method, uint32_t argc, const amf::amf_type_base* const* argv) {
  const scoped_client_lock locked(lock());
  if (!playing()) return;
  rtmfplib::rtmfpstack::Message* message;
  try {
    message = build_message(session_->connection().stack(), [&](std::streambuf& sink) {
      amf_msg_type15 header;
      header.name = method;
      header.timestamp = clock_ms();
      header.version = static_cast<uint32_t>(object_encoding_);
      header.write(sink);
      write_call_values(sink, argc, argv);
    });
  } catch (const amf::amf_fail_base& e) {
    LOG(INFO) << "netstream encode message fail " << e.what();
    return;
  }
  write_locked(message, 0);
}

void peer_stream_impl::reserved_op(int32_t value) {
  if (value != 0) throw rtmfplib::still_not_implied();
}

bool peer_stream_impl::send_busy() {
  const scoped_client_lock locked(lock());
  return session_ && session_->stack_session() != nullptr && session_->stack_session()->send_queue_full();
}

void peer_stream_impl::send_raw(uint32_t timestamp, uint8_t type, uint32_t length, const uint8_t* data) {
  if (!session_) {
    LOG(ERROR) << "A raw message needs a stream with a session";
    return;
  }
  rtmfplib::rtmfpstack::Message* message = raw_message(session_->connection().stack(), nullptr, 0);
  message->resize(length + 5);
  uint8_t* out = message->buffer();
  out[0] = type;
  out[1] = static_cast<uint8_t>(timestamp >> 24);
  out[2] = static_cast<uint8_t>(timestamp >> 16);
  out[3] = static_cast<uint8_t>(timestamp >> 8);
  out[4] = static_cast<uint8_t>(timestamp);
  if (length != 0) std::memcpy(out + 5, data, length);
  write_locked(message, 0);
}

void peer_stream_impl::on_session_result_locked(int32_t code) {
  if (code == 0) {
    send_play_locked();
    return;
  }
  net_status_event* events = handler();
  if (events == nullptr) return;
  const std::shared_ptr<peer_stream_impl> keep = shared_from_this();
  close_locally();
  const scoped_client_unlock unlocked(lock());
  events->on_peer_stream(this, code);
}

void peer_stream_impl::on_close_notice_locked(int32_t code) {
  if (state_ == CLOSED) return;
  const std::shared_ptr<peer_stream_impl> keep = shared_from_this();
  const bool was_playing = playing();
  net_status_event* events = handler();
  close_locally();
  if (events == nullptr) return;
  const scoped_client_unlock unlocked(lock());
  if (was_playing) {
    events->on_disconnected(this, code);
  } else {
    events->on_peer_stream(this, code == 0 ? 14 : code);
  }
}

void peer_stream_impl::on_play_started_locked() {
  if (state_ != PLAY_SENT) return;
  state_ = PLAYING;
  net_status_event* events = handler();
  if (events == nullptr) return;
  const std::shared_ptr<peer_stream_impl> keep = shared_from_this();
  const scoped_client_unlock unlocked(lock());
  events->on_peer_stream(this, duplicate_ ? 1 : 0);
}

void peer_stream_impl::on_raw_message_locked(rtmfplib::rtmfpstack::Message& message) {
  rawmessage_handler* raw = raw_handler_;
  if (raw == nullptr) return;
  const uint32_t size = message.size();
  if (size <= 4) {
    LOG(WARNING) << "Obtain small raw message with byte " << size;
    return;
  }
  const uint8_t* bytes = message.buffer();
  const uint32_t timestamp = uint32_t{bytes[1]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 8 | bytes[4];
  const std::shared_ptr<peer_stream_impl> keep = shared_from_this();
  const scoped_client_unlock unlocked(lock());
  raw->on_raw_message(timestamp, bytes[0], size - 5, bytes + 5);
}

void peer_stream_impl::answer_play() {
  if (const uint8_t* id = session_->stack_session()->far_peer_id()) std::memcpy(far_peer_id_, id, sizeof far_peer_id_);
  const scoped_client_lock locked(lock());
  state_ = PLAYING;
  const uint64_t flow = static_cast<uint64_t>(flow_);
  session_->register_flow(flow, this);
  rtmfplib::rtmfpstack& stack = session_->connection().stack();
  write_locked(build_message(stack,
                             [&](std::streambuf& sink) {
                               amf_msg_type15 header;
                               header.name = "|RtmpSampleAccess";
                               header.timestamp = clock_ms();
                               header.write(sink);
                               amf::write_amf0_value(sink, false, amf::amf_bool(false));
                               amf::write_amf0_value(sink, false, amf::amf_bool(false));
                             }),
               stream_metadata);
  write_locked(raw_message(stack, play_raw_answer, sizeof play_raw_answer), 0);
  write_locked(build_message(stack,
                             [&](std::streambuf& sink) {
                               amf_msg_type17 header;
                               header.name = "onStatus";
                               header.timestamp = clock_ms();
                               header.set_transaction(0);
                               header.write(sink);
                               amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
                               amf::amf0_object_serializer status(&sink);
                               status.begin_object();
                               status.property("level").value(stream_text("status"));
                               status.property("code").value(stream_text("NetStream.Play.Start"));
                               status.property("description").value(stream_text("Started playing media"));
                               status.end_object();
                             }),
               0);
}

}  // namespace rtmfplib_client
