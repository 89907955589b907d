#pragma once
// The client's implementation classes. Not for callers: they use
// rtmfp_client.h.
//
// Ownership: every object handed out holds itself until release(). A peer
// session holds its connection; a stream holds its peer session; a listener
// holds its connection. An incoming peer session holds itself until a far
// peer's play is taken (then its streams hold it), or until it disconnects,
// or until it has waited too long for a play.
//
// Locking: methods named *_locked expect the lock (the connection's lock
// object, possibly none) to be held and release it only around calls into
// handlers; the others take it themselves.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtmfplib/source/client/source/rtmfp_client.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_message.h"

namespace rtmfplib_client {

// Holds the lock object (if any) for a scope.
class scoped_client_lock {
 public:
  explicit scoped_client_lock(lock_object* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->lock();
  }
  ~scoped_client_lock() {
    if (lock_ != nullptr) lock_->unlock();
  }
  scoped_client_lock(const scoped_client_lock&) = delete;
  scoped_client_lock& operator=(const scoped_client_lock&) = delete;

 private:
  lock_object* lock_;
};

// Releases a held lock object (if any) for a scope: around calls into
// handlers.
class scoped_client_unlock {
 public:
  explicit scoped_client_unlock(lock_object* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->unlock();
  }
  ~scoped_client_unlock() {
    if (lock_ != nullptr) lock_->lock();
  }
  scoped_client_unlock(const scoped_client_unlock&) = delete;
  scoped_client_unlock& operator=(const scoped_client_unlock&) = delete;

 private:
  lock_object* lock_;
};

// The state every client object shares: its reference to itself (kept from
// creation until release), its handler and its lock.
template <typename Impl, typename Interface>
class client_object_impl : public Interface, public std::enable_shared_from_this<Impl> {
 public:
  void release() override {
    handler_ = nullptr;
    std::shared_ptr<Impl> last = std::move(self_);
  }
  void set_handler(net_status_event* handler) override { handler_ = handler; }

  // Makes the object hold itself (its factory does, once it is owned).
  void keep_self() { self_ = this->shared_from_this(); }
  net_status_event* handler() const { return handler_; }
  lock_object* lock() const { return lock_; }
  void use_lock(lock_object* lock) { lock_ = lock; }

 private:
  std::shared_ptr<Impl> self_;
  net_status_event* handler_ = nullptr;
  lock_object* lock_ = nullptr;
};

// Calls from a far end by method name: the table, and the dispatch of one
// received command (type 17) or data message (type 15) to its handler.
class invoke_handler_impl {
 public:
  enum class message_form { command, data };

  // An existing entry of that name is kept.
  void insert_handler(const std::string& method, farpeer_invoke_handler* handler) {
    handlers_.emplace(method, handler);
  }
  void clear_handlers() { handlers_.clear(); }
  // Decodes the message and calls its handler, with the caller's lock (held
  // on entry) released around the decoding and the call. Failures are
  // logged and the message dropped.
  void dispatch_locked(rtmfplib::rtmfpstack::Message& message, lock_object* lock, message_form form);

  static constexpr uint32_t max_params = 32;

 private:
  std::map<std::string, farpeer_invoke_handler*> handlers_;
};

class peer_session;
class peer_listener_impl;
class peer_stream_impl;

class server_connection_impl final : public client_object_impl<server_connection_impl, server_connection>,
                                     public invoke_handler_impl,
                                     public rtmfplib::rtmfpstack_events {
 public:
  explicit server_connection_impl(rtmfplib::rtmfpstack* stack) : stack_(stack) {}
  ~server_connection_impl() override;

  // Also lets go the incoming sessions still waiting for a play: nobody is
  // left to give them a stream.
  void release() override;
  void add_local_address(const char* address) override;
  void set_lock(lock_object* lock) override { use_lock(lock); }
  void connect(const std::string& url) override;
  const uint8_t* peer_id() override;
  bool is_connected() override;
  peer_listener* create_listener() override;
  peer_stream2* create_stream() override;
  void add_invoke_handler(const std::string& method, farpeer_invoke_handler* handler) override;
  void invoke(const std::string& method, uint32_t argc, const rtmfplib::amf::amf_type_base* const* argv) override;

  bool on_new_session(const rtmfplib::rtmfp_address* address, const uint8_t* far_peer_id,
                      rtmfplib::rtmfpstack::Session* session) override;
  void on_connected(int32_t code) override;
  void on_disconnected(int32_t code) override;
  void on_flow_closed(int32_t code, uint64_t flow) override;
  void on_flow_opened(uint64_t flow, const int32_t* metadata) override;
  void on_message(uint64_t flow, rtmfplib::rtmfpstack::Message* message, int32_t code) override;
  void on_written(uint64_t flow, int32_t code) override;

  // For the sessions, listeners and streams built on the connection.
  rtmfplib::rtmfpstack& stack() { return *stack_; }
  rtmfplib::rtmfpstack::Session* server_session() { return session_; }
  // The live session to the far peer, if any.
  std::shared_ptr<peer_session> find_session(const uint8_t* far_peer_id);
  void add_session(peer_session* session) { sessions_.push_back(session); }
  void remove_session(peer_session* session);
  // False when another listener has the name already.
  bool add_listener(const std::string& name, peer_listener_impl* listener);
  void remove_listener(const std::string& name, peer_listener_impl* listener);
  peer_listener_impl* listener_for(const std::string& name);
  // Gives up the incoming sessions that have waited too long for a play.
  void expire_waiting_sessions();
  size_t session_count() const { return sessions_.size(); }

 private:
  void send_connect();
  void send_peer_info();
  // The message as the connection flow's next message, under the lock.
  void take_message_locked(rtmfplib::rtmfpstack::Message& message);

  rtmfplib::rtmfpstack* stack_;
  rtmfplib::rtmfpstack::Session* session_ = nullptr;
  std::map<std::string, peer_listener_impl*> listeners_;
  std::vector<peer_session*> sessions_;
  std::vector<std::string> local_addresses_;
  std::string url_;
  bool connected_ = false;
};

// One RTMFP session to another peer: routes the messages of each flow to its
// stream and turns a far peer's first "play" into an incoming stream.
class peer_session final : public rtmfplib::rtmfpstack_events, public std::enable_shared_from_this<peer_session> {
 public:
  // A session a far peer opened (connected; holds itself until a play).
  static std::shared_ptr<peer_session> accept_incoming(const std::shared_ptr<server_connection_impl>& connection,
                                                       rtmfplib::rtmfpstack::Session* session);
  // A new session of this side, not connected yet.
  static std::shared_ptr<peer_session> open_outgoing(const std::shared_ptr<server_connection_impl>& connection);

  peer_session(std::shared_ptr<server_connection_impl> connection, rtmfplib::rtmfpstack::Session* session,
               bool incoming);
  ~peer_session() override;

  // A new flow for a stream of the name; the flag tells whether the session
  // had a stream of that name already.
  std::pair<uint64_t, bool> open_stream_flow(const std::string& name, peer_stream_impl* stream);
  void close_stream_flow(const std::string& name, uint64_t flow);
  void register_flow(uint64_t flow, peer_stream_impl* stream);
  void unregister_flow(uint64_t flow) { flows_.erase(flow); }

  rtmfplib::rtmfpstack::Session* stack_session() { return session_; }
  server_connection_impl& connection() { return *connection_; }
  bool connected() const { return connected_; }
  // Failed to connect, or disconnected: no stream can play through it.
  bool gone() const { return gone_; }
  bool incoming() const { return incoming_; }
  peer_statistics* statistics() { return statistics_.get(); }
  // An incoming session still waiting for its first play since when (engine
  // clock, microseconds); -1 for any other.
  int64_t waiting_since() const { return self_ ? opened_at_ : -1; }
  // Drops the session's reference to itself.
  void let_go() { self_.reset(); }

  bool on_new_session(const rtmfplib::rtmfp_address* address, const uint8_t* far_peer_id,
                      rtmfplib::rtmfpstack::Session* session) override;
  void on_connected(int32_t code) override;
  void on_disconnected(int32_t code) override;
  void on_flow_closed(int32_t code, uint64_t flow) override;
  void on_flow_opened(uint64_t flow, const int32_t* metadata) override;
  void on_message(uint64_t flow, rtmfplib::rtmfpstack::Message* message, int32_t code) override;

 private:
  // The streams of the flow table as they stand (a handler may change it).
  std::vector<std::pair<uint64_t, peer_stream_impl*>> streams() const;
  bool still_registered(uint64_t flow, peer_stream_impl* stream) const;
  void take_first_message_locked(uint64_t flow, rtmfplib::rtmfpstack::Message& message);
  void take_stream_message_locked(peer_stream_impl& stream, rtmfplib::rtmfpstack::Message& message);
  lock_object* lock() const;

  std::shared_ptr<server_connection_impl> connection_;
  rtmfplib::rtmfpstack::Session* session_;
  std::map<uint64_t, peer_stream_impl*> flows_;
  std::map<std::string, int> names_;
  std::shared_ptr<peer_session> self_;
  std::unique_ptr<peer_statistics> statistics_;
  const bool incoming_;
  bool connected_ = false;
  bool gone_ = false;
  int64_t opened_at_ = 0;
};

class peer_listener_impl final : public client_object_impl<peer_listener_impl, peer_listener> {
 public:
  ~peer_listener_impl() override;
  void listen(const std::string& name, server_connection* connection) override;
  peer_stream2* accept() override;

  // A far peer's play under the listener's name on the session's flow
  // (called with the lock released).
  void take_play(const std::shared_ptr<peer_session>& session, uint64_t flow);

 private:
  std::shared_ptr<server_connection_impl> connection_;
  std::string name_;
  std::vector<peer_stream_impl*> pending_;
};

class peer_stream_impl final : public client_object_impl<peer_stream_impl, peer_stream2>, public invoke_handler_impl {
 public:
  // A stream of this side, to be played.
  peer_stream_impl();
  // A stream a far peer asked for on its flow of the session.
  peer_stream_impl(lock_object* lock, std::shared_ptr<peer_session> session, uint64_t flow, std::string name);
  ~peer_stream_impl() override;

  int32_t state() const override { return state_; }
  const uint8_t* far_peer_id() const override { return far_peer_id_; }
  peer_statistics* statistics() override;
  void play(const uint8_t* far_peer_id, const std::string& name, server_connection* connection) override;
  void close(bool unused) override;
  void set_object_encoding(int32_t encoding) override;
  void add_invoke_handler(const std::string& method, farpeer_invoke_handler* handler) override;
  void invoke(const std::string& method, uint32_t argc, const rtmfplib::amf::amf_type_base* const* argv) override;
  void reserved_op(int32_t value) override;
  void set_rawmessage_handler(rawmessage_handler* handler) override { raw_handler_ = handler; }
  bool send_busy() override;
  void send_raw(uint32_t timestamp, uint8_t type, uint32_t length, const uint8_t* data) override;

  // Notices from the peer session, with the lock held.
  void on_session_result_locked(int32_t code);
  void on_close_notice_locked(int32_t code);
  void on_play_started_locked();
  void on_raw_message_locked(rtmfplib::rtmfpstack::Message& message);
  // The incoming stream's three answers to the far peer's play.
  void answer_play();

  bool playing() const { return (state_ & 1) != 0; }
  int64_t flow() const { return flow_; }
  peer_session* session() const { return session_.get(); }
  // Milliseconds since the stream was made (engine clock), cut to 32 bits.
  uint32_t clock_ms() const;

 private:
  void send_play_locked();
  // Closed without telling the stack: no flow, no handlers, state CLOSED.
  void close_locally();
  // Writes the message on the stream's flow; false (message released) when
  // the stack did not take it.
  bool write_locked(rtmfplib::rtmfpstack::Message* message, int32_t metadata);

  std::shared_ptr<peer_session> session_;
  uint8_t far_peer_id_[32] = {'U', 'N', 'K', 'N', 'O', 'W', 'N'};
  std::string name_;
  int32_t state_ = NEW;
  int64_t flow_ = -1;
  int32_t object_encoding_ = 3;
  bool duplicate_ = false;
  const bool incoming_;
  const int64_t created_us_;
  rawmessage_handler* raw_handler_ = nullptr;
};

// Builds a message for the stack through the stream buffer; what write
// throws (AMF failures) leaves the message released.
template <typename Write>
rtmfplib::rtmfpstack::Message* build_message(rtmfplib::rtmfpstack& stack, Write&& write) {
  rtmfplib::rtmfpstack::Message* message = stack.create_message();
  try {
    rtmfplib::amf_message::rtmfp_message_stream_adapt sink(*message);
    write(sink);
    sink.commit();
  } catch (...) {
    message->release();
    throw;
  }
  return message;
}

// Writes the values after a header: objects and arrays switch to AMF3.
void write_call_values(std::streambuf& sink, uint32_t argc, const rtmfplib::amf::amf_type_base* const* argv);

}  // namespace rtmfplib_client
