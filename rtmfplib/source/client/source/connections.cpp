// The server connection, the dispatch of calls from far ends, and the
// client's settings.
#include <glog/logging.h>

#include <boost/variant/get.hpp>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/client/source/client_impl.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib_client {

using rtmfplib::amf_message::amf_msg_type15;
using rtmfplib::amf_message::amf_msg_type17;
using rtmfplib::amf_message::amf_msg_type20;
namespace amf = rtmfplib::amf;

namespace {

std::mutex client_settings_mutex;
client_settings client_settings_now;

// The flow every connection's commands go on, and its metadata word (the
// signature 54 43 04 00).
constexpr uint64_t connection_flow = 1;
constexpr int32_t connection_metadata = 66;

struct store_deleter {
  void operator()(amf::amf_serialize_runtime* store) const { amf::amf_serialize_runtime::destroy(store); }
};
using store_ptr = std::unique_ptr<amf::amf_serialize_runtime, store_deleter>;

amf::amf0_string amf_text(const std::string& text) {
  return amf::amf0_string(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

client_settings current_client_settings() {
  std::lock_guard<std::mutex> lock(client_settings_mutex);
  return client_settings_now;
}

void apply_client_settings(const client_settings& settings) {
  std::lock_guard<std::mutex> lock(client_settings_mutex);
  client_settings_now = settings;
}

void write_call_values(std::streambuf& sink, uint32_t argc, const amf::amf_type_base* const* argv) {
  for (uint32_t i = 0; i < argc; ++i) amf::write_amf0_value(sink, false, *argv[i]);
}

// ---------------------------------------------------------------------------
// invoke_handler_impl

void invoke_handler_impl::dispatch_locked(rtmfplib::rtmfpstack::Message& message, lock_object* lock,
                                          message_form form) {
  rtmfplib::buffer_reader reader(message.buffer(), message.size());
  std::string name;
  try {
    if (form == message_form::command) {
      amf_msg_type17 header;
      header.read(reader);
      name = header.name;
    } else {
      amf_msg_type15 header;
      header.read(reader);
      name = header.name;
    }
  } catch (const std::exception& e) {
    LOG(INFO) << "netstream decode message header fail " << e.what();
    return;
  }
  const auto found = handlers_.find(name);
  if (found == handlers_.end()) {
    LOG(INFO) << "could not find handler " << name << " in this netstream ";
    return;
  }
  farpeer_invoke_handler* handler = found->second;
  const store_ptr store(amf::amf_serialize_runtime::create());
  const scoped_client_unlock unlocked(lock);
  try {
    if (form == message_form::command) {
      // The command object, or a null in its place.
      const uint32_t before = reader.position();
      amf::amf_object command_object(store.get(), false);
      amf::read_mixed_value(reader, false, command_object);
      if (reader.position() == before) {
        amf::amf_null_type<1> null;
        amf::read_mixed_value(reader, false, null);
      }
    }
    uint32_t count = handler->param_count();
    if (count > max_params) {
      LOG(WARNING) << "Message invoking require more than 32 parameters ";
      count = max_params;
    }
    amf::amf_type_base* params[max_params] = {};
    for (uint32_t i = 0; i < count; ++i) {
      params[i] = handler->assign_param(i, store.get());
      if (params[i] != nullptr) amf::read_mixed_value(reader, false, *params[i]);
    }
    handler->f(count, params);
  } catch (const amf::amf_fail_base& e) {
    LOG(INFO) << "netstream decode message fail " << e.what();
  } catch (const rtmfplib::reader_overbound& e) {
    LOG(INFO) << "netstream decode message fail " << e.what();
  } catch (const rtmfplib::bit7var_overflow& e) {
    LOG(INFO) << "netstream decode message fail " << e.what();
  } catch (const rtmfplib::still_not_implied& e) {
    LOG(INFO) << "netstream decode message fail " << e.what();
  } catch (const boost::bad_get& e) {
    LOG(INFO) << "netstream decode message fail " << e.what();
  }
}

// ---------------------------------------------------------------------------
// server_connection_impl

server_connection* create_server_connection(rtmfplib::rtmfpstack* stack) {
  RTMFP_ASSERT(stack != nullptr, "p_stack != nullptr");
  auto connection = std::make_shared<server_connection_impl>(stack);
  connection->keep_self();
  return connection.get();
}

void server_connection_impl::release() {
  std::vector<std::shared_ptr<peer_session>> waiting;
  for (peer_session* session : sessions_) {
    if (session->waiting_since() < 0) continue;
    if (std::shared_ptr<peer_session> alive = session->weak_from_this().lock()) waiting.push_back(alive);
  }
  for (const std::shared_ptr<peer_session>& session : waiting) session->let_go();
  waiting.clear();
  client_object_impl::release();
}

server_connection_impl::~server_connection_impl() {
  if (session_ != nullptr) session_->release();
}

void server_connection_impl::add_local_address(const char* address) {
  if (address == nullptr) return;
  if (std::find(local_addresses_.begin(), local_addresses_.end(), address) == local_addresses_.end()) {
    local_addresses_.emplace_back(address);
  }
}

void server_connection_impl::connect(const std::string& url) {
  if (session_ != nullptr) {
    LOG(ERROR) << "Duplicate calling for server connection ";
    return;
  }
  url_ = url;
  session_ = stack_->create_session();
  session_->set_events(this);
  const int32_t result = session_->connect(url);
  if (result != 0) LOG(ERROR) << "The stack refused the connect to " << url << ": " << result;
}

const uint8_t* server_connection_impl::peer_id() {
  const scoped_client_lock locked(lock());
  return session_ != nullptr && session_->is_connected() && connected_ ? session_->near_peer_id() : nullptr;
}

bool server_connection_impl::is_connected() {
  const scoped_client_lock locked(lock());
  return connected_;
}

peer_listener* server_connection_impl::create_listener() {
  if (!connected_) return nullptr;
  auto listener = std::make_shared<peer_listener_impl>();
  listener->keep_self();
  return listener.get();
}

peer_stream2* server_connection_impl::create_stream() {
  if (!connected_) return nullptr;
  expire_waiting_sessions();
  auto stream = std::make_shared<peer_stream_impl>();
  stream->keep_self();
  return stream.get();
}

void server_connection_impl::add_invoke_handler(const std::string& method, farpeer_invoke_handler* handler) {
  const scoped_client_lock locked(lock());
  insert_handler(method, handler);
}

void server_connection_impl::invoke(const std::string& method, uint32_t argc, const amf::amf_type_base* const* argv) {
  {
    const scoped_client_lock locked(lock());
    if (!connected_) return;
  }
  rtmfplib::rtmfpstack::Message* message;
  try {
    message = build_message(*stack_, [&](std::streambuf& sink) {
      amf_msg_type17 header;
      header.name = method;
      header.set_transaction(0);
      header.write(sink);
      amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
      write_call_values(sink, argc, argv);
    });
  } catch (const amf::amf_fail_base& e) {
    LOG(INFO) << "netconnection encode message fail " << e.what();
    return;
  }
  if (session_->write_meta(connection_flow, message, 0) != 0) message->release();
}

void server_connection_impl::send_connect() {
  rtmfplib::rtmfpstack::Message* message = build_message(*stack_, [&](std::streambuf& sink) {
    amf_msg_type20 header;
    header.name = "connect";
    header.set_transaction(1);
    header.write(sink);
    amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
    amf::amf0_object_serializer info(&sink);
    info.begin_object();
    info.property("app").value(amf_text(""));
    info.property("flashVer").value(amf_text("WIN 11,5,502,135"));
    info.property("swfUrl").value(amf::amf_null_type<0>());
    info.property("tcUrl").value(amf_text(url_));
    info.property("fpad").value(amf::amf_bool(false));
    info.property("capabilities").value(amf::amf_int64_indouble(235));
    info.property("videoFunction").value(amf::amf_int64_indouble(1));
    info.property("pageUrl").value(amf::amf_null_type<0>());
    info.property("objectEncoding").value(amf::amf_int64_indouble(3));
    info.end_object();
  });
  if (session_->write_meta(connection_flow, message, connection_metadata) != 0) message->release();
}

void server_connection_impl::send_peer_info() {
  const rtmfplib::rtmfp_address* address = session_->address();
  const std::string port = std::to_string(address != nullptr ? address->port : 0);
  rtmfplib::rtmfpstack::Message* message = build_message(*stack_, [&](std::streambuf& sink) {
    amf_msg_type17 header;
    header.name = "setPeerInfo";
    header.set_transaction(0);
    header.write(sink);
    amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
    for (const std::string& local : local_addresses_) amf::write_amf0_value(sink, false, amf_text(local + ":" + port));
  });
  if (session_->write_meta(connection_flow, message, 0) != 0) message->release();
}

std::shared_ptr<peer_session> server_connection_impl::find_session(const uint8_t* far_peer_id) {
  const scoped_client_lock locked(lock());
  for (peer_session* session : sessions_) {
    const uint8_t* id = session->stack_session()->far_peer_id();
    if (id == nullptr) {
      LOG(ERROR) << " Visit an uninited peer ";
      continue;
    }
    // A session that failed or closed carries no new stream.
    if (session->gone() || std::memcmp(id, far_peer_id, 32) != 0) continue;
    if (std::shared_ptr<peer_session> alive = session->weak_from_this().lock()) return alive;
  }
  return nullptr;
}

void server_connection_impl::remove_session(peer_session* session) {
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

bool server_connection_impl::add_listener(const std::string& name, peer_listener_impl* listener) {
  return listeners_.emplace(name, listener).second;
}

void server_connection_impl::remove_listener(const std::string& name, peer_listener_impl* listener) {
  const auto it = listeners_.find(name);
  if (it != listeners_.end() && it->second == listener) listeners_.erase(it);
}

peer_listener_impl* server_connection_impl::listener_for(const std::string& name) {
  const auto it = listeners_.find(name);
  return it != listeners_.end() ? it->second : nullptr;
}

void server_connection_impl::expire_waiting_sessions() {
  const int64_t limit_us = int64_t{current_client_settings().play_wait_ms} * 1000;
  const int64_t now = core::common::getTimeMicros();
  std::vector<std::shared_ptr<peer_session>> expired;
  for (peer_session* session : sessions_) {
    const int64_t since = session->waiting_since();
    if (since < 0 || now - since < limit_us) continue;
    if (std::shared_ptr<peer_session> alive = session->weak_from_this().lock()) expired.push_back(alive);
  }
  for (const std::shared_ptr<peer_session>& session : expired) {
    LOG(INFO) << "Give up a peer session that asked for no stream in " << limit_us / 1000 << " ms";
    session->let_go();
  }
  // The last references go here: each session leaves the list as it goes.
}

bool server_connection_impl::on_new_session(const rtmfplib::rtmfp_address*, const uint8_t*,
                                            rtmfplib::rtmfpstack::Session* session) {
  expire_waiting_sessions();
  const uint32_t limit = current_client_settings().max_incoming_sessions;
  const scoped_client_lock locked(lock());
  const auto incoming = std::count_if(sessions_.begin(), sessions_.end(), [](peer_session* s) { return s->incoming(); });
  if (static_cast<uint32_t>(incoming) >= limit) {
    LOG(WARNING) << "Refuse a peer session: " << incoming << " incoming peer sessions are open already";
    return false;
  }
  peer_session::accept_incoming(shared_from_this(), session);
  return true;
}

void server_connection_impl::on_connected(int32_t code) {
  const std::shared_ptr<server_connection_impl> keep = shared_from_this();
  LOG(INFO) << "connect to server " << code;
  if (code != 0) {
    if (net_status_event* events = handler()) events->on_server_connection(code);
    return;
  }
  send_connect();
}

void server_connection_impl::on_disconnected(int32_t code) {
  const std::shared_ptr<server_connection_impl> keep = shared_from_this();
  LOG(INFO) << "disconnect from server " << code;
  net_status_event* events = handler();
  if (events == nullptr) return;
  if (connected_) {
    events->on_disconnected(nullptr, code);
  } else {
    events->on_server_connection(code == 0 ? 111 : code);
  }
}

void server_connection_impl::on_flow_closed(int32_t code, uint64_t flow) {
  LOG(INFO) << "Flow " << flow << " is closed: " << code;
}

void server_connection_impl::on_flow_opened(uint64_t flow, const int32_t*) { LOG(INFO) << "Flow " << flow << " open "; }

void server_connection_impl::on_written(uint64_t, int32_t) {
  LOG(INFO) << "Server message has been written";
  expire_waiting_sessions();
}

void server_connection_impl::on_message(uint64_t flow, rtmfplib::rtmfpstack::Message* message, int32_t code) {
  if (code != 0) {
    message->release();
    return;
  }
  if (flow != connection_flow) {
    LOG(WARNING) << "Server send data in unexpected flow " << flow;
    message->release();
    return;
  }
  const std::shared_ptr<server_connection_impl> keep = shared_from_this();
  expire_waiting_sessions();
  {
    const scoped_client_lock locked(lock());
    take_message_locked(*message);
  }
  message->release();
}

void server_connection_impl::take_message_locked(rtmfplib::rtmfpstack::Message& message) {
  if (message.size() == 0) return;
  const uint8_t type = message.buffer()[0];
  try {
    if (connected_) {
      if (type == amf_msg_type17::type) dispatch_locked(message, lock(), message_form::command);
      return;
    }
    if (type != amf_msg_type20::type) return;
    rtmfplib::buffer_reader reader(message.buffer(), message.size());
    amf_msg_type20 header;
    header.read(reader);
    if (header.name != "_result") return;
    const store_ptr store(amf::amf_serialize_runtime::create());
    amf::amf_null_type<1> null;
    amf::read_mixed_value(reader, false, null);
    amf::amf_object info(store.get(), false);
    info.amf0_deserialize(reader);
    std::string result;
    info.get_string("code", result);
    net_status_event* events = handler();
    if (result == "NetConnection.Connect.Success") {
      connected_ = true;
      if (events != nullptr) {
        if (!local_addresses_.empty()) send_peer_info();
        const scoped_client_unlock unlocked(lock());
        events->on_server_connection(0);
      }
    } else {
      LOG(INFO) << "Connect fail : " << result;
      if (events != nullptr) {
        const scoped_client_unlock unlocked(lock());
        events->on_server_connection(-1);
      }
    }
  } catch (const amf::amf_fail_base& e) {
    LOG(INFO) << " Response message deserailize fail :" << e.what();
  } catch (const rtmfplib::reader_overbound& e) {
    LOG(INFO) << "Response message deserailize fail :" << e.what();
  } catch (const rtmfplib::bit7var_overflow& e) {
    LOG(INFO) << "Response message deserailize fail :" << e.what();
  } catch (const rtmfplib::still_not_implied& e) {
    LOG(INFO) << "Response message deserailize fail :" << e.what();
  } catch (const boost::bad_get& e) {
    LOG(INFO) << "Response message deserailize fail :" << e.what();
  }
}

}  // namespace rtmfplib_client
