#pragma once
// The RTMFP client: a NetConnection to a rendezvous server and NetStreams
// between peers, over the RTMFP stack's public interface.
//
// server_connection opens one session to the server, runs the "connect"
// exchange on flow 1, tells the server the local addresses ("setPeerInfo")
// and carries AMF calls both ways. A peer_listener takes the streams far
// peers ask for under its name; a peer_stream plays a far peer's stream, and
// once playing both ends exchange AMF data messages (invoke, delivered to
// registered handlers) and raw media messages (send_raw).
//
// Every object belongs to the thread that polls the stack: its operations
// are called there and its events arrive there. An optional lock object
// guards the objects when another thread uses them; it is released around
// every call into a handler, so handlers may call back into the library.
//
// Objects are released with release(); they live on while the objects built
// on them (sessions, streams) still need them.
#include <cstdint>
#include <string>

#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"

namespace rtmfplib_client {

class peer_stream2;

// Outcomes of a connection and its streams.
class net_status_event {
 public:
  // The server connection is up (0) or failed (non-zero).
  virtual void on_server_connection(int32_t code) = 0;
  // A stream is playing (0, or 1 when its session already had a stream of
  // that name) or failed (other codes). Incoming streams come here too, from
  // a listener.
  virtual void on_peer_stream(peer_stream2* stream, int32_t code) = 0;
  // A stream that was playing has closed; a null stream: the server session
  // closed after it was up.
  virtual void on_disconnected(peer_stream2* stream, int32_t code) = 0;

 protected:
  virtual ~net_status_event() = default;
};

// A handler of calls of one method name. The dispatcher asks how many
// parameters to decode, takes for each the value object to decode into
// (bound to the given store; null skips it), and then calls f.
class farpeer_invoke_handler {
 public:
  virtual uint32_t param_count() = 0;
  virtual rtmfplib::amf::amf_type_base* assign_param(uint32_t index, rtmfplib::amf::amf_serialize_runtime* store) = 0;
  virtual void f(uint32_t count, rtmfplib::amf::amf_type_base** params) = 0;

 protected:
  virtual ~farpeer_invoke_handler() = default;
};

// Raw media messages of a stream: type, timestamp, length bytes of data.
class rawmessage_handler {
 public:
  virtual void on_raw_message(uint32_t timestamp, uint8_t type, uint32_t length, const uint8_t* data) = 0;

 protected:
  virtual ~rawmessage_handler() = default;
};

// Guards the client objects when more than one thread uses them.
class lock_object {
 public:
  virtual void lock() = 0;
  virtual void unlock() = 0;

 protected:
  virtual ~lock_object() = default;
};

class client_object_base {
 public:
  // Detaches the handler and gives up the caller's reference.
  virtual void release() = 0;
  virtual void set_handler(net_status_event* handler) = 0;

 protected:
  virtual ~client_object_base() = default;
};

// What is known of the peer session behind a stream. Only the address is
// collected; the counters read 0.
class peer_statistics {
 public:
  virtual ~peer_statistics() = default;
  virtual int32_t reserved() const = 0;
  // "a.b.c.d:port", or "[v6 address]:port".
  virtual const std::string& address_text() const = 0;
  virtual uint64_t bytes_sent() const = 0;
  virtual uint64_t bytes_received() const = 0;
  virtual uint64_t messages_sent() const = 0;
  virtual uint64_t messages_received() const = 0;
  virtual uint64_t messages_lost() const = 0;
  virtual uint64_t round_trip_ms() const = 0;
};

class server_connection;

class peer_stream : public client_object_base {
 public:
  enum stream_state : int32_t { NEW = 0, PLAY_SENT = 2, PLAYING = 3, CLOSED = 4 };

  virtual int32_t state() const = 0;
  // The 32-byte far peer id ("UNKNOWN" until known).
  virtual const uint8_t* far_peer_id() const = 0;
  // Null while the stream has no peer session.
  virtual peer_statistics* statistics() = 0;
  // Plays the stream of that name from the far peer (32-byte id), through
  // the connection.
  virtual void play(const uint8_t* far_peer_id, const std::string& name, server_connection* connection) = 0;
  virtual void close(bool unused) = 0;
  virtual void set_object_encoding(int32_t encoding) = 0;
  // Calls of the method from the far peer go to the handler (an existing
  // handler of that name is kept).
  virtual void add_invoke_handler(const std::string& method, farpeer_invoke_handler* handler) = 0;
  // An AMF data message to the far peer; nothing is sent before playing.
  virtual void invoke(const std::string& method, uint32_t argc,
                      const rtmfplib::amf::amf_type_base* const* argv) = 0;
  // 0 does nothing; other values throw rtmfplib::still_not_implied.
  virtual void reserved_op(int32_t value) = 0;
};

class peer_stream2 : public peer_stream {
 public:
  virtual void set_rawmessage_handler(rawmessage_handler* handler) = 0;
  // A raw message: type, big-endian timestamp, the data. Needs a session.
  virtual void send_raw(uint32_t timestamp, uint8_t type, uint32_t length, const uint8_t* data) = 0;
  // The stack's send queue towards the far peer is full: the far peer does
  // not keep up, and what is sent now waits or is refused.
  virtual bool send_busy() = 0;
};

class peer_listener : public client_object_base {
 public:
  // Takes the streams far peers ask for under the name on the connection.
  virtual void listen(const std::string& name, server_connection* connection) = 0;
  // The most recently queued incoming stream (when no handler takes them),
  // now the caller's; null when none waits.
  virtual peer_stream2* accept() = 0;
};

class server_connection : public client_object_base {
 public:
  // A dotted IPv4 address "setPeerInfo" tells the server (duplicates are
  // ignored).
  virtual void add_local_address(const char* address) = 0;
  virtual void set_lock(lock_object* lock) = 0;
  // Opens the session to "rtmfp://host:port/..."; once only.
  virtual void connect(const std::string& url) = 0;
  // The own 32-byte peer id once connected, else null.
  virtual const uint8_t* peer_id() = 0;
  virtual bool is_connected() = 0;
  // Null until connected.
  virtual peer_listener* create_listener() = 0;
  virtual peer_stream2* create_stream() = 0;
  // Calls of the method from the server go to the handler.
  virtual void add_invoke_handler(const std::string& method, farpeer_invoke_handler* handler) = 0;
  // An AMF command to the server; nothing is sent before connected.
  virtual void invoke(const std::string& method, uint32_t argc,
                      const rtmfplib::amf::amf_type_base* const* argv) = 0;
};

// A connection over the stack (which must outlive it).
server_connection* create_server_connection(rtmfplib::rtmfpstack* stack);

// Limits on what far peers may hold open. Written by the code that
// configures the client, read on the polling thread.
//
// play_wait_ms: an incoming peer session that has not asked for a stream
//   this long (engine clock) is given up; checked whenever an event reaches
//   the connection or one of its sessions.
// max_incoming_sessions: the most incoming peer sessions one connection
//   keeps; further ones are refused.
struct client_settings {
  uint32_t play_wait_ms = 60000;
  uint32_t max_incoming_sessions = 64;
};

client_settings current_client_settings();
void apply_client_settings(const client_settings& settings);

}  // namespace rtmfplib_client
