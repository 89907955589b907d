#pragma once
// The RTMFP stack as its users see it: everything the client layer and the
// engine's stack holder call, and nothing else of the stack.
//
// create_stack builds a stack: a poll loop its owner drives (poll or run) on
// one thread. Through it the owner creates sessions (to a rendezvous server,
// or through a connected server session to a peer) and message buffers.
// Everything that happens on a session reaches the user through the event
// sink it installs on that session, on the thread that polls, during poll.
// Session operations may be called from any thread; they post their work to
// the stack and return at once. log_init forwards the stack's log lines to
// the owner.
//
// Results of session operations: 0 done (posted), 1 the session is not in the
// state the operation needs, 11 the flow's or the session's send queue is
// full (settings send_flow_queue_bytes and send_session_queue_bytes), 12 no
// task memory, 14 the given server session is not connected. Stop reasons of poll and run: 0 nothing to report, 4 a
// stop was requested, 14 a handler failure escaped, or the code of a system
// error of the stack's I/O service.
#include <cstdint>
#include <string>

#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"
#include "rtmfplib/source/rtmfpcomm/source/rtmfp_message.h"

namespace rtmfplib {

class rtmfpstack_events;

class rtmfpstack {
 public:
  // A growable byte buffer with a 32-bit id, created empty with 10240 bytes
  // reserved. Its holder gives it up with release(), or hands it to write.
  class Message : public rtmfp_message {
   public:
    // The same value as id().
    virtual uint32_t get_id() const = 0;
    virtual void set_id(uint32_t id) = 0;

   protected:
    ~Message() override = default;
  };

  // One RTMFP session: to a rendezvous server (connect), to a peer through a
  // server session (connect_peer), or opened by a peer (handed over by the
  // server session's on_new_session). Flow ids are this session's own: the
  // user picks them for the flows it opens (new_flow_id), and the session
  // names each flow the far side opens with one of its ids.
  class Session {
   public:
    // Closes the session if it is connecting or connected and gives up the
    // caller's reference. Once it returns no event runs on the session.
    virtual void release() = 0;
    // 0, or 1 when a session made by create_session has been used already.
    virtual int32_t set_events(rtmfpstack_events* events) = 0;
    // To a rendezvous server, "rtmfp://host[:port]/app": 0, 1, 12.
    virtual int32_t connect(const std::string& url) = 0;
    // To the peer with the 32-byte id, through a connected server session of
    // the same stack: 0, 1, 14, 12.
    virtual int32_t connect_peer(Session* server, const uint8_t* peer_id) = 0;
    // Closes the session if it is connecting or connected.
    virtual void close() = 0;
    // The next free flow id (2, 3, ...).
    virtual uint64_t new_flow_id() = 0;
    // Sends the message on the flow; the stack owns it when 0 comes back. The
    // first write of a flow gives its metadata word (a pointer to it; null
    // for none). The stack holds written messages until the far end has
    // acknowledged them or they are given up (on_written): a write that would
    // make the flow or the session hold more than its send queue allows is
    // refused with 11 and the message stays the caller's.
    virtual int32_t write(uint64_t flow, Message* message, const int32_t* metadata) = 0;
    // The same with a metadata word: a word of at most 62 is marked for this
    // session's kind (| 64 on a server session, | 128 on a peer session);
    // 0 writes without metadata.
    virtual int32_t write_meta(uint64_t flow, Message* message, int32_t metadata) = 0;
    // Not provided: 1 when not connected, else rtmfplib::still_not_implied.
    virtual int32_t reserved_op1(void* argument) = 0;
    virtual int32_t reserved_op2(void* argument) = 0;
    // Closes the sending flow (and refuses the far flow it answers).
    virtual void close_flow(uint64_t flow) = 0;
    // Bytes of written messages the stack holds for the session.
    virtual uint64_t queued_bytes() const = 0;
    // The session's send queue has less room left than the largest message
    // (or half the queue, when that is less): the far end does not keep up.
    // Decision 34.
    virtual bool send_queue_full() const = 0;
    virtual bool is_connected() const = 0;
    // Null until known; valid while the session exists. Peer ids are 32
    // bytes.
    virtual const uint8_t* far_peer_id() const = 0;
    virtual const std::string* far_nonce() const = 0;
    virtual const uint8_t* near_peer_id() const = 0;
    virtual const std::string* near_nonce() const = 0;
    // The far address the session connected to.
    virtual const rtmfp_address* address() const = 0;
    // The URL given to connect.
    virtual const std::string* url() const = 0;

   protected:
    virtual ~Session() = default;
  };

  virtual ~rtmfpstack() = default;

  // A new session made by this side; the caller holds it until release().
  virtual Session* create_session() = 0;
  // A new empty message; the caller holds it until write or release().
  virtual Message* create_message() = 0;
  // Polls until a pass leaves a non-zero stop reason, sleeping between idle
  // passes; returns the sum of the work counts.
  virtual int run(int* reason) = 0;
  // One pass: delivers the waiting events, then runs what the stack has
  // ready. Returns the work done (0 when idle) and leaves a stop reason.
  virtual int poll(int* reason) = 0;
  // Makes poll and run report reason 4 until clear_stop.
  virtual void request_stop() = 0;
  virtual void clear_stop() = 0;
  virtual bool stop_requested() const = 0;
  // Delivers every waiting event; returns how many. 0 at once when called
  // from inside an event.
  virtual int run_tasks(int* reason) = 0;
  // The session object of a session the far side opened (odd id); used by
  // the stack itself when such a session is reported.
  virtual Session* open_responder_session(int32_t session_id) = 0;
};

// What happens on a session, called on the polling thread with the session's
// event lock held. An event may call operations of its own session,
// release() included.
class rtmfpstack_events {
 public:
  // A peer opened the session through the server session whose sink this
  // is. True keeps it (the receiver now holds it); false rejects it.
  virtual bool on_new_session(const rtmfp_address* address, const uint8_t* far_peer_id, rtmfpstack::Session* session);
  // The result of connect or connect_peer: 0 connected, else the session
  // failed while connecting.
  virtual void on_connected(int32_t /*error*/) {}
  // A connected session has closed.
  virtual void on_disconnected(int32_t /*error*/) {}
  // A sending flow was closed by an exception or by the far side.
  virtual void on_flow_closed(int32_t /*error*/, uint64_t /*flow*/) {}
  // The far side opened a new flow; metadata points to its metadata word.
  virtual void on_flow_opened(uint64_t /*flow*/, const int32_t* /*metadata*/) {}
  // A message arrived; the receiver owns it and must release it.
  virtual void on_message(uint64_t flow, rtmfpstack::Message* message, int32_t error);
  // The stack is done with a message written on the flow: 0 sent, else it
  // could not be written.
  virtual void on_written(uint64_t /*flow*/, int32_t /*error*/) {}

 protected:
  virtual ~rtmfpstack_events() = default;
};

// The owner's end of the log bridge: level 1 INFO, 2 WARNING, 3 ERROR,
// 4 FATAL, 0 anything else; text is length bytes, not terminated.
class simple_sink {
 public:
  virtual void log(int level, const char* text, int length) = 0;

 protected:
  virtual ~simple_sink() = default;
};

// A stack of the version nearest to the one asked for (the three values are
// read and rewritten to what was chosen), or null. The engine asks for
// version 1, variant 1, kind 0.
rtmfpstack* create_stack(uint32_t* version, uint32_t* variant, uint32_t* kind);
void destroy_stack(rtmfpstack* stack);

// The stack's log lines go to the owner's sink from log_init until
// log_shutdown by the same owner. Call both from one thread, outside the
// stack's lifetime.
void log_init(simple_sink* owner);
void log_shutdown(simple_sink* owner);

}  // namespace rtmfplib
