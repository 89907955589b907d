// Peer sessions, their statistics, and the listener that takes far peers'
// plays.
#include <glog/logging.h>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/variant/get.hpp>
#include <algorithm>
#include <cstring>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/client/source/client_impl.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"

namespace rtmfplib_client {

using rtmfplib::amf_message::amf_msg_type15;
using rtmfplib::amf_message::amf_msg_type17;
namespace amf = rtmfplib::amf;

namespace {

// Message types of raw media on a stream.
bool is_raw_type(uint8_t type) { return type == 8 || type == 9 || type == 16 || type == 19 || type == 22; }

std::string address_text_of(const rtmfplib::rtmfp_address* address) {
  if (address == nullptr) return std::string();
  if (address->is_ipv6 != 0) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(address->address), std::end(address->address), bytes.begin());
    return "[" + boost::asio::ip::address_v6(bytes).to_string() + "]:" + std::to_string(address->port);
  }
  uint32_t host;
  std::memcpy(&host, address->address, sizeof host);
  return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
         std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF) + ":" + std::to_string(address->port);
}

class peer_statistics_impl final : public peer_statistics {
 public:
  explicit peer_statistics_impl(const rtmfplib::rtmfp_address* address) : address_text_(address_text_of(address)) {}
  int32_t reserved() const override { return 0; }
  const std::string& address_text() const override { return address_text_; }
  uint64_t bytes_sent() const override { return 0; }
  uint64_t bytes_received() const override { return 0; }
  uint64_t messages_sent() const override { return 0; }
  uint64_t messages_received() const override { return 0; }
  uint64_t messages_lost() const override { return 0; }
  uint64_t round_trip_ms() const override { return 0; }

 private:
  const std::string address_text_;
};

}  // namespace

// ---------------------------------------------------------------------------
// peer_session

std::shared_ptr<peer_session> peer_session::accept_incoming(const std::shared_ptr<server_connection_impl>& connection,
                                                           rtmfplib::rtmfpstack::Session* session) {
  auto peer = std::make_shared<peer_session>(connection, session, true);
  peer->connected_ = true;
  peer->statistics_ = std::make_unique<peer_statistics_impl>(session->address());
  peer->opened_at_ = core::common::getTimeMicros();
  session->set_events(peer.get());
  connection->add_session(peer.get());
  peer->self_ = peer;
  return peer;
}

std::shared_ptr<peer_session> peer_session::open_outgoing(const std::shared_ptr<server_connection_impl>& connection) {
  auto peer = std::make_shared<peer_session>(connection, connection->stack().create_session(), false);
  peer->session_->set_events(peer.get());
  connection->add_session(peer.get());
  return peer;
}

peer_session::peer_session(std::shared_ptr<server_connection_impl> connection, rtmfplib::rtmfpstack::Session* session,
                           bool incoming)
    : connection_(std::move(connection)), session_(session), incoming_(incoming) {}

peer_session::~peer_session() {
  {
    const scoped_client_lock locked(lock());
    connection_->remove_session(this);
  }
  session_->release();
}

lock_object* peer_session::lock() const { return connection_->lock(); }

std::pair<uint64_t, bool> peer_session::open_stream_flow(const std::string& name, peer_stream_impl* stream) {
  const uint64_t flow = session_->new_flow_id();
  const bool duplicate = names_[name]++ > 0;
  register_flow(flow, stream);
  return {flow, duplicate};
}

void peer_session::close_stream_flow(const std::string& name, uint64_t flow) {
  const auto it = names_.find(name);
  if (it != names_.end() && --it->second <= 0) names_.erase(it);
  unregister_flow(flow);
}

void peer_session::register_flow(uint64_t flow, peer_stream_impl* stream) {
  if (flows_.count(flow) != 0) {
    LOG(WARNING) << "Flow " << flow << " has been registered";
    flows_.erase(flow);
  }
  flows_.emplace(flow, stream);
}

std::vector<std::pair<uint64_t, peer_stream_impl*>> peer_session::streams() const {
  return std::vector<std::pair<uint64_t, peer_stream_impl*>>(flows_.begin(), flows_.end());
}

bool peer_session::still_registered(uint64_t flow, peer_stream_impl* stream) const {
  const auto it = flows_.find(flow);
  return it != flows_.end() && it->second == stream;
}

bool peer_session::on_new_session(const rtmfplib::rtmfp_address*, const uint8_t*, rtmfplib::rtmfpstack::Session*) {
  return false;
}

void peer_session::on_connected(int32_t code) {
  const std::shared_ptr<peer_session> keep = shared_from_this();
  connection_->expire_waiting_sessions();
  const scoped_client_lock locked(lock());
  connected_ = code == 0;
  if (connected_) {
    statistics_ = std::make_unique<peer_statistics_impl>(session_->address());
  } else {
    gone_ = true;
  }
  for (const auto& [flow, stream] : streams()) {
    // An earlier stream's handler may have closed or released this one.
    if (still_registered(flow, stream)) stream->on_session_result_locked(code);
  }
  if (!connected_) flows_.clear();
}

void peer_session::on_disconnected(int32_t code) {
  const std::shared_ptr<peer_session> keep = shared_from_this();
  {
    const scoped_client_lock locked(lock());
    connected_ = false;
    gone_ = true;
    for (const auto& [flow, stream] : streams()) {
      if (still_registered(flow, stream)) stream->on_close_notice_locked(code);
    }
    flows_.clear();
  }
  // An incoming session that never played holds nothing else.
  let_go();
}

void peer_session::on_flow_closed(int32_t code, uint64_t flow) {
  const std::shared_ptr<peer_session> keep = shared_from_this();
  const scoped_client_lock locked(lock());
  const auto it = flows_.find(flow);
  if (it == flows_.end()) {
    LOG(INFO) << "An un-associated flow " << flow << " has closed ";
  } else {
    peer_stream_impl* stream = it->second;
    flows_.erase(it);
    stream->on_close_notice_locked(code);
  }
  if (flows_.empty()) let_go();
}

void peer_session::on_flow_opened(uint64_t flow, const int32_t*) {
  LOG(INFO) << "An stream flow " << flow << " has opened ";
}

void peer_session::on_message(uint64_t flow, rtmfplib::rtmfpstack::Message* message, int32_t code) {
  if (code != 0) {
    LOG(INFO) << "Flow " << flow << " read message fail: " << code;
    message->release();
    return;
  }
  const std::shared_ptr<peer_session> keep = shared_from_this();
  connection_->expire_waiting_sessions();
  {
    const scoped_client_lock locked(lock());
    if (message->size() != 0) {
      try {
        const auto it = flows_.find(flow);
        if (it == flows_.end()) {
          take_first_message_locked(flow, *message);
        } else {
          take_stream_message_locked(*it->second, *message);
        }
      } catch (const amf::amf_fail_base& e) {
        LOG(INFO) << "peersession decode message fail " << e.what();
      } catch (const rtmfplib::reader_overbound& e) {
        LOG(INFO) << "peersession decode message fail " << e.what();
      } catch (const rtmfplib::bit7var_overflow& e) {
        LOG(INFO) << "peersession decode message fail " << e.what();
      } catch (const rtmfplib::still_not_implied& e) {
        LOG(INFO) << "peersession decode message fail " << e.what();
      } catch (const boost::bad_get& e) {
        LOG(INFO) << "peersession decode message fail " << e.what();
      }
    }
  }
  message->release();
}

void peer_session::take_first_message_locked(uint64_t flow, rtmfplib::rtmfpstack::Message& message) {
  if (message.buffer()[0] != amf_msg_type17::type) return;
  std::string name;
  try {
    rtmfplib::buffer_reader reader(message.buffer(), message.size());
    amf_msg_type17 header;
    header.read(reader);
    if (header.name != "play") return;
    amf::amf_null_type<1> null;
    amf::read_mixed_value(reader, false, null);
    amf::amf0_string requested;
    requested.amf0_deserialize(reader);
    name = requested.str();
  } catch (const amf::amf_fail_base& e) {
    LOG(INFO) << " Response message deserailize fail :" << e.what();
    return;
  } catch (const rtmfplib::reader_overbound& e) {
    LOG(INFO) << " Response message deserailize fail :" << e.what();
    return;
  }
  peer_listener_impl* listener = connection_->listener_for(name);
  if (listener == nullptr) {
    LOG(INFO) << "Session request an un-assoced stream " << name;
    const scoped_client_unlock unlocked(lock());
    session_->close_flow(flow);
    return;
  }
  {
    const scoped_client_unlock unlocked(lock());
    listener->take_play(shared_from_this(), flow);
  }
  // From now on the incoming streams keep the session.
  let_go();
}

void peer_session::take_stream_message_locked(peer_stream_impl& stream, rtmfplib::rtmfpstack::Message& message) {
  const uint8_t type = message.buffer()[0];
  if (type == amf_msg_type15::type) {
    if (stream.playing()) {
      stream.dispatch_locked(message, lock(), invoke_handler_impl::message_form::data);
      return;
    }
    rtmfplib::buffer_reader reader(message.buffer(), message.size());
    amf_msg_type15 header;
    header.read(reader);
    if (header.name != "|RtmpSampleAccess") {
      LOG(INFO) << "Unknown response for play request: " << header.name;
      return;
    }
    amf::amf_bool first, second;
    first.amf0_deserialize(reader);
    second.amf0_deserialize(reader);
    LOG(INFO) << "RtmpSampleAccess param 1: " << (first.value ? "true" : "false");
    LOG(INFO) << "RtmpSampleAccess param 2: " << (second.value ? "true" : "false");
    stream.on_play_started_locked();
  } else if (type == amf_msg_type17::type) {
    stream.dispatch_locked(message, lock(), invoke_handler_impl::message_form::command);
  } else if (is_raw_type(type)) {
    stream.on_raw_message_locked(message);
  }
}

// ---------------------------------------------------------------------------
// peer_listener_impl

peer_listener_impl::~peer_listener_impl() {
  if (!connection_) return;
  std::vector<peer_stream_impl*> pending;
  {
    const scoped_client_lock locked(lock());
    pending.swap(pending_);
    connection_->remove_listener(name_, this);
  }
  for (peer_stream_impl* stream : pending) stream->release();
}

void peer_listener_impl::listen(const std::string& name, server_connection* connection) {
  auto* impl = dynamic_cast<server_connection_impl*>(connection);
  if (impl == nullptr || connection_) return;
  connection_ = impl->shared_from_this();
  use_lock(connection_->lock());
  name_ = name;
  const scoped_client_lock locked(lock());
  if (!connection_->add_listener(name_, this)) LOG(WARNING) << "Another listener listens under " << name_;
}

peer_stream2* peer_listener_impl::accept() {
  const scoped_client_lock locked(lock());
  if (pending_.empty()) return nullptr;
  peer_stream_impl* stream = pending_.back();
  pending_.pop_back();
  return stream;
}

void peer_listener_impl::take_play(const std::shared_ptr<peer_session>& session, uint64_t flow) {
  auto stream = std::make_shared<peer_stream_impl>(lock(), session, flow, name_);
  stream->keep_self();
  stream->answer_play();
  if (net_status_event* events = handler()) {
    events->on_peer_stream(stream.get(), 0);
    return;
  }
  const scoped_client_lock locked(lock());
  pending_.push_back(stream.get());
}

}  // namespace rtmfplib_client
