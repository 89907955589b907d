#pragma once
// The handlers of the stack core's pipeline. Each handler class names its
// inputs, its outputs (in order) and the collections it works on, and has one
// handle() per input, run by its handler core (handler_core.h); the core's
// wiring (stack_core_v1) binds every output to the queue of the next handler.
//
//   inbound:   NetIO receive -> IORecv -> Decrypt -> Datadispatcher -> Session_Handler,
//              Handshake_Initiator / Handshake_Responder, Flow_RecvHandler (data),
//              Flow_SendHandler (acknowledgements)
//   outbound:  Merge (session control and handshake chunks), SendFlow_Merge (data),
//              RecvFlow_Merge (acknowledgements) -> Encrypt -> NetIO send
//              -> NetIO_Default_Terminal
//   operations: StackOPDispatcher (tasks of the stack interface), StackOPException
//   time:      Handshake_Manage, Session_Manage, Flows_Timeout_Manage and
//              Flow_Linger_Manage behind their hosting handlers, HSInit_Exception
//              for handshakes that fail to start
//   upwards:   SessionControl, StackOPException, RecvFlowNotify and SendFlowNotify
//              fill the interface's notification queue
//
// Single-threaded: everything runs on the thread that polls the core.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "engine/core/common/asio.h"
#include "rtmfplib/source/rtmfpstack/include/cookie_manager.h"
#include "rtmfplib/source/rtmfpstack/include/core_collections.h"
#include "rtmfplib/source/rtmfpstack/include/handler_core.h"
#include "rtmfplib/source/rtmfpstack/include/hosting.h"
#include "rtmfplib/source/rtmfpstack/include/interface_tasks.h"
#include "rtmfplib/source/rtmfpstack/include/recvflow.h"
#include "rtmfplib/source/rtmfpstack/include/sendflow.h"
#include "rtmfplib/source/rtmfpstack/include/tasks.h"

namespace rtmfplib::impl {

using handler_t::markedtask;
using handler_t::type_list;

template <typename List>
struct adapters_of;
template <typename... T>
struct adapters_of<type_list<T...>> {
  using type = std::tuple<handler_t::queue_adapter<handler_t::task_of_t<T>>...>;
};
template <typename List>
struct pointers_of;
template <typename... T>
struct pointers_of<type_list<T...>> {
  using type = std::tuple<T*...>;
};

// The handler core of a handler class.
template <typename H, typename Policy = handler_t::policies::standard>
using core_for = handler_t::handler_core<Policy, H, typename H::inputs, typename H::outputs, typename H::collections>;

// Pushes a task and runs its consumer at once, so that a handler producing
// several tasks for one consumer hands them over in order.
template <typename T>
void emit(const handler_t::queue_adapter<T>& output, T* task) {
  output.push(task);
  output.trigger();
}

// A codec failure while reading a chunk, as the handler failure that drops
// the rest of the packet.
template <typename Read>
void parse_or_fail(Read&& read) {
  try {
    read();
  } catch (const reader_overbound& e) {
    throw data_parse_fail(e.what());
  } catch (const bit7var_overflow& e) {
    throw data_parse_fail(e.what());
  } catch (const parser::data_error& e) {
    throw data_parse_fail(e.what());
  }
}

// A delay in ms for a hosting request, from a time left that may be far off.
inline int32_t hosting_delay(int64_t ms) {
  return static_cast<int32_t>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
}

// Asks the hosting handler behind the output to hand the session back after
// delay_ms.
inline void host_session(const handler_t::queue_adapter<task::delay_hosting>& output, const session_ref& session,
                         int32_t delay_ms) {
  task::delay_hosting* request = output.alloc();
  request->delay = delay_ms;
  request->session = session;
  output.push(request);
}

inline void send_session_close(const handler_t::queue_adapter<task::session_close>& output, Session& session) {
  task::session_close* close = output.alloc();
  close->session = session_ref(&session);
  output.push(close);
}

// The handshake message the session's state calls for: an RIKeying in
// S_OPENLINGER, an IIKeying in S_KEYING_SENT, an IHello in S_IHELLO_SENT,
// then the retransmission timer is started (first) or moved on. False, and
// nothing touched, in any other state.
bool make_handshake_message(Session& session, task::handshake_out& out, bool first);

// Installs the keys the handshake derived and opens the session: S_OPEN when
// this side initiated it, S_OPENLINGER when it accepted it; a server
// session's arena learns its identity and starts answering hellos addressed
// to its peer id.
void open_session(Session& session);

// Lets the handshake objects of an opened session go (the key-agreement
// context goes with the session).
void release_handshake(Session& session);

// ---------------------------------------------------------------------------
// Inbound

// Takes completed receives: a datagram goes on to decryption and a fresh
// buffer is posted in its place; a failed receive is posted again after
// 5000 ms unless its arena is closing.
class IORecv_Handler {
 public:
  static constexpr int32_t retry_delay_ms = 5000;

  using inputs = type_list<task::datagram_in, recv_retry>;
  using outputs = type_list<recv_retry, markedtask<task::datagram_in, 0>, markedtask<task::datagram_in, 1>>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  bool handle(task::datagram_in& datagram, out_t& out, col_t& col);
  bool handle(recv_retry& retry, out_t& out, col_t& col);
};

// Finds the packet's session and removes the packet protection: a session
// holding its keys uses its own cipher, anything else the default key.
class Decrypt_Handler {
 public:
  using inputs = type_list<task::datagram_in>;
  using outputs = type_list<task::workdata_in>;
  using collections = type_list<session_index, default_decryption>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::datagram_in& datagram, out_t& out, col_t& col);
};

// Reads the packet header (mode check and timestamps for a session holding
// its keys) and hands each chunk to the handler of its kind; user data, next
// user data and buffer probes take the whole packet to the flow handler,
// which hands it back for the chunks after them.
class Datadispatcher_Handler {
 public:
  using inputs = type_list<task::workdata_in>;
  using outputs =
      type_list<task::session, task::handshake_init, task::handshake_resp, task::flowctrl, task::workdata_in>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  bool handle(task::workdata_in& work, out_t& out, col_t& col);
};

// Feeds the User Data, Next User Data and Buffer Probe chunks of a packet to
// the receiving flows they name (a flow is made on its first fragment), and
// decides whether the acknowledgement leaves at once, with the next packet,
// or after half the session's RTO; reports flows with messages ready and
// flows that finished. The packet goes back to the dispatcher at the first
// chunk of another kind.
class Flow_RecvHandler {
 public:
  using inputs = type_list<task::workdata_in>;
  using outputs = type_list<markedtask<task::delay_hosting, 0>, markedtask<task::delay_hosting, 1>, task::workdata_in,
                            task::flowctrl_out, task::flow_outret>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  bool handle(task::workdata_in& work, out_t& out, col_t& col);

 private:
  // After a run of chunks for the flow: linger, acknowledgement, delivery.
  void finish(RecvFlow& flow, int32_t state_before, Session& session, out_t& out);
  // Answers a flow the session cannot take with a flow exception report.
  void refuse(uint64_t flow_id, uint64_t sequence, Session& session, out_t& out);
};

// Applies acknowledgements and flow exception reports to the sending flows
// and wakes the sending side and the interface.
class Flow_SendHandler {
 public:
  using inputs = type_list<task::flowctrl>;
  using outputs = type_list<task::delay_hosting, task::flow_out, task::flow_outret>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::flowctrl& control, out_t& out, col_t& col);
};

// Serves a session's sending flows in turn within the congestion window and
// fills packets with their fragments; a packet with room left goes by the
// acknowledgement merge.
class SendFlow_Merge_Handler {
 public:
  // A packet with more room left than this carries pending acknowledgements.
  static constexpr uint32_t ack_room = 50;

  using inputs = type_list<task::flow_out>;
  using outputs =
      type_list<task::delay_hosting, markedtask<task::workdata_out, 0>, markedtask<task::workdata_out, 1>>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::flow_out& flow, out_t& out, col_t& col);

 private:
  // One flow's turn; false when the round ends at this flow.
  bool serve(SendFlow& flow, Session& session, uint32_t allowance, uint32_t& used, out_t& out);
  // Fills one packet with the flow's fragments; done when the flow has
  // nothing more for this round. room_left is the space there was when the
  // last fragment was asked for.
  void fill(SendFlow& flow, Session& session, task::workdata_out& packet, bool& done, uint32_t& room_left);
};

// Writes acknowledgements and flow exception reports of receiving flows:
// into data packets that have room (workdata_out) or into packets of their
// own (flowctrl_out).
class RecvFlow_Merge_Handler {
 public:
  using inputs = type_list<task::workdata_out, task::flowctrl_out>;
  using outputs = type_list<task::workdata_out>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  // The data packet goes on to encryption (false: passed on).
  bool handle(task::workdata_out& packet, out_t& out, col_t& col);
  void handle(task::flowctrl_out& control, out_t& out, col_t& col);
};

// Appends the pending acknowledgements of the receiving flows, in turn from
// the collection's start index, while more than 3 bytes are left; forced: at
// least one must be written (else chunk_out_fail).
void merge_acknowledgements(task::workdata_out& packet, RecvFlows& flows, uint32_t limit, bool forced);

// The two per-session flow timers: retransmission of the sending flows and
// the delayed acknowledgement of the receiving flows.
class Flows_Timeout_Manage_Handler {
 public:
  using inputs = type_list<task::delay_hosting>;
  using outputs = type_list<task::delay_hosting, task::flow_out, task::flowctrl_out>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  bool handle(task::delay_hosting& due, out_t& out, col_t& col);
};

// Removes a finished flow once its linger time is over.
class Flow_Linger_Manage_Handler {
 public:
  using inputs = type_list<task::delay_hosting>;
  using outputs = type_list<task::delay_hosting>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  bool handle(task::delay_hosting& due, out_t& out, col_t& col);
};

// Hands the complete messages of a receiving flow to the interface.
class RecvFlowNotify_Handler {
 public:
  using inputs = type_list<task::flow_outret>;
  using outputs = type_list<stack_if::stacknotify_firstreadmsg, stack_if::stacknotify_readmsg>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void set_msg_alloc(Interface_Msg_Alloc* messages) { messages_ = messages; }
  void handle(task::flow_outret& ret, out_t& out, col_t& col);

 private:
  Interface_Msg_Alloc* messages_ = nullptr;
};

// Reports the messages a sending flow is done with, and its exception once.
class SendFlowNotify_Handler {
 public:
  using inputs = type_list<task::flow_outret>;
  using outputs = type_list<stack_if::stacknotify_writemsg, stack_if::stacknotify_flowexc>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::flow_outret& ret, out_t& out, col_t& col);
};

// ---------------------------------------------------------------------------
// Sessions

// Answers pings and carries out the close handshake the far side starts.
class Session_Handler {
 public:
  using inputs = type_list<task::session>;
  using outputs = type_list<task::session, task::session_close>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::session& control, out_t& out, col_t& col);
};

// Reports opened sessions to the interface; on a close, asks the far side to
// close (a session the user closed) or reports the close once.
class SessionControl_Handler {
 public:
  using inputs = type_list<task::session_open, task::session_close>;
  using outputs = type_list<stack_if::stacknotify_sessconn, stack_if::stacknotify_sessclose, task::session>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::session_open& open, out_t& out, col_t& col);
  void handle(task::session_close& close, out_t& out, col_t& col);
};

// The timer-driven supervisor of every session once its handshake is over:
// keep-alive pings (sessions this side initiated), repeated close requests,
// the idle end, retirement and, once no task refers to it, freeing.
class Session_Manage_Handler {
 public:
  static constexpr int32_t free_check_ms = 2000;

  using inputs = type_list<task::delay_hosting>;
  using outputs = type_list<task::delay_hosting, task::session, task::session_close>;
  using collections = type_list<session_set, session_index, handshake_index>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  bool handle(task::delay_hosting& due, out_t& out, col_t& col);
};

// Run once by the core's shutdown: one Close Acknowledgement per open
// session, then the sessions' arenas are released and the sessions freed.
class Session_Exit_Handler {
 public:
  using inputs = type_list<exit_notify>;
  using outputs = type_list<task::workdata_out>;
  using collections = type_list<session_index>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(exit_notify& exit, out_t& out, col_t& col);
  // Releases each listed session's count on its arena and closes the arena.
  void release_arenas();
  // Frees every listed session.
  void free_sessions(session_set& sessions);
  size_t listed() const { return sessions_.size(); }

 private:
  std::vector<Session*> sessions_;
};

// ---------------------------------------------------------------------------
// Handshakes

// Starts the sessions this side opens (name resolution for a server, IHello
// for a peer, the RIKeying of an accepted peer), follows RHello and Redirect
// and opens a session on its RIKeying.
class Handshake_Initiator_Handler {
 public:
  static constexpr int32_t supervision_start_ms = 100;

  using inputs = type_list<task::nameresolve, task::handshake_begin, task::handshake_init>;
  using outputs =
      type_list<task::nameresolve, task::datagram_in, task::handshake_out, task::delay_hosting, task::session_open>;
  using collections = type_list<handshake_index>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::nameresolve& resolved, out_t& out, col_t& col);
  void handle(task::handshake_begin& begin, out_t& out, col_t& col);
  void handle(task::handshake_init& init, out_t& out, col_t& col);
};

// Answers peers that open a session to this stack: RHello with a cookie for
// an IHello addressed to the arena's peer id, a responder session for an
// IIKeying with a good cookie (reported to the interface; its RIKeying waits
// for the interface's bindpeer). An IIKeying from a peer this stack is
// opening a session to at the same time is settled by the peer ids: the
// greater id keeps its own handshake, the other gives its own up (106) and
// answers.
class Handshake_Responder_Handler {
 public:
  using inputs = type_list<task::handshake_resp>;
  using outputs = type_list<task::handshake_out, task::handshake_nosess_out, task::delay_hosting, task::session_open>;
  using collections = type_list<session_set, session_index, handshake_index>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::handshake_resp& resp, out_t& out, col_t& col);

  // RHellos sent for Forwarded IHellos.
  uint64_t forwarded_answered() const { return forwarded_answered_; }

 private:
  void on_hello(task::handshake_resp& resp, const IHelloChunk& hello, out_t& out);
  void on_iikeying(task::handshake_resp& resp, const IIKeyingChunk& iikeying, out_t& out, col_t& col);

  CookieManager cookies_;
  uint64_t forwarded_answered_ = 0;
};

// Repeats the last handshake message when its retransmission deadline
// passes, ends a handshake whose lifetime is over (110) or that failed (14),
// and hands every session to session supervision when its handshake ends.
class Handshake_Manage_Handler {
 public:
  static constexpr int32_t hand_over_ms = 100;

  using inputs = type_list<task::delay_hosting>;
  using outputs = type_list<markedtask<task::delay_hosting, 0>, markedtask<task::delay_hosting, 1>,
                            task::handshake_out, task::session_close>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  bool handle(task::delay_hosting& due, out_t& out, col_t& col);
};

// A session whose handshake failed to start is closed (14 unless it has a
// reason) and handed to session supervision.
class HSInit_Exception_Handler {
 public:
  using inputs = type_list<task::nameresolve, task::handshake_begin>;
  using outputs = type_list<task::delay_hosting>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::nameresolve& failed, out_t& out, col_t& col);
  void handle(task::handshake_begin& failed, out_t& out, col_t& col);

 private:
  void take_over(const session_ref& session, out_t& out);
};

// ---------------------------------------------------------------------------
// Outbound

// Turns session-control and handshake chunks into plain packets.
class Merge_Handler {
 public:
  using inputs = type_list<task::session, task::handshake_out, task::handshake_nosess_out>;
  using outputs = type_list<task::workdata_out>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::session& control, out_t& out, col_t& col);
  void handle(task::handshake_out& hs, out_t& out, col_t& col);
  void handle(task::handshake_nosess_out& hs, out_t& out, col_t& col);
};

// Seals and encrypts every plain packet into a datagram: a session's packet
// with the session's key, anything else with the default key.
class Encrypt_Handler {
 public:
  using inputs = type_list<task::workdata_out>;
  using outputs = type_list<task::datagram_out>;
  using collections = type_list<default_encryption>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::workdata_out& plain, out_t& out, col_t& col);
};

// Takes each datagram back after its send and logs a failed one.
class NetIO_Default_Terminal_Handler {
 public:
  using inputs = type_list<task::datagram_out>;
  using outputs = type_list<>;
  using collections = type_list<>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(task::datagram_out& sent, out_t& out, col_t& col);
};

// The pipeline's only contact with sockets and the resolver. Each of its
// three ports starts an operation when a task is pushed into it; when the
// operation completes the task goes to the port's completion output (an
// entry queue of the core) without a trigger.
//
// Receive buffers pushed for a socket wait with it; once the socket is
// readable one system call fills as many of them as there are datagrams.
// Datagrams pushed for sending wait until flush_sends(), which hands the
// waiting datagrams of a socket to the system in one call; a socket whose
// send buffer is full takes the rest one by one, in order, as it drains.
class NetIO_Handler {
 public:
  // The most datagrams one system call sends.
  static constexpr size_t send_batch = 64;

  template <typename T>
  class port {
   public:
    using task_type = T;
    explicit port(std::function<void(T*)> start) : start_(std::move(start)) {}
    T* alloc() { return completion.alloc(); }
    void push(T* task) { start_(task); }
    void free(T* task) { completion.free(task); }
    handler_t::queue_adapter<T> completion;

   private:
    std::function<void(T*)> start_;
  };

  explicit NetIO_Handler(boost::asio::io_context& io);
  NetIO_Handler(const NetIO_Handler&) = delete;
  NetIO_Handler& operator=(const NetIO_Handler&) = delete;

  port<task::datagram_in>& receive() { return receive_; }
  port<task::nameresolve>& resolve() { return resolve_; }
  port<task::datagram_out>& send() { return send_; }

  // Sends the datagrams pushed since the last flush. The core calls it after
  // each run of the pipeline.
  void flush_sends();

  // Sends started and not completed yet (waiting ones included).
  uint32_t sends_in_flight() const { return sends_in_flight_; }
  // Name resolutions started whose completion has not been queued yet (the
  // resolver works on a thread of its own).
  uint32_t resolves_in_flight() const { return resolves_in_flight_; }

  // The result of a receive in the task: error and length (0 on an error);
  // a reset or refused port (the far end went away) reads as an empty
  // datagram.
  static void complete_receive(task::datagram_in& datagram, const boost::system::error_code& error, size_t n);

 private:
  // The receive buffers posted on one socket. A slot without buffers is free
  // for any socket.
  struct receiver {
    AsioNetImpl* socket = nullptr;
    std::vector<task::datagram_in*> buffers;
  };

  void start_receive(task::datagram_in* datagram);
  // Fills the receiver's buffers with what the socket holds, or waits for it
  // to become readable when it holds nothing.
  void read(receiver& slot);
  // Every buffer of the slot completes with the error.
  void fail_receives(receiver& slot, const boost::system::error_code& error);
  void start_resolve(task::nameresolve* request);
  void start_send(task::datagram_out* datagram);
  // Sends a run of datagrams for one socket; returns how many it took.
  size_t send_run(AsioNetImpl& socket, task::datagram_out** datagrams, size_t count);
  // One datagram through the socket's queue (it waits for room).
  void send_queued(AsioNetImpl& socket, task::datagram_out* datagram);
  // A datagram the system took (or refused): its completion goes out with
  // the others of the flush.
  void sent(task::datagram_out* datagram, int32_t result);
  void complete_send(task::datagram_out* datagram, int32_t result);
  // A datagram that cannot be sent completes with the error at once.
  void fail_send(task::datagram_out* datagram, const boost::system::error_code& error);

  boost::asio::io_context& io_;
  port<task::datagram_in> receive_;
  port<task::nameresolve> resolve_;
  port<task::datagram_out> send_;
  std::vector<std::unique_ptr<receiver>> receivers_;
  std::vector<task::datagram_out*> unsent_;
  std::vector<task::datagram_out*> sent_;
  uint32_t sends_in_flight_ = 0;
  uint32_t resolves_in_flight_ = 0;
  // Datagrams in the sockets' own queues, which later ones must not pass.
  uint32_t queued_sends_ = 0;
};

// ---------------------------------------------------------------------------
// Operations of the stack interface

// Turns the interface's tasks into the core's objects and tasks: sessions to
// servers and peers, closes, bindings of accepted peers, messages queued on
// sending flows and flow closes.
class StackOPDispatcher_Handler {
 public:
  using inputs = type_list<stack_if::stack_async_op_task>;
  using outputs = type_list<task::handshake_begin, task::session_close, task::flow_out, task::flowctrl_out>;
  using collections = type_list<session_set, session_index, arena_set>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(stack_if::stack_async_op_task& task, out_t& out, col_t& col);

 private:
  void conn(stack_if::stacktask_conn& task, out_t& out, col_t& col);
  void connpeer(stack_if::stacktask_connpeer& task, out_t& out, col_t& col);
  void closesess(stack_if::stacktask_closesess& task, out_t& out, col_t& col);
  void bindpeer(stack_if::stacktask_bindpeer& task, out_t& out, col_t& col);
  void flow_step(stack_if::stacktask_flowbase& task, out_t& out, col_t& col);
};

// Tells the interface that an operation failed: a failed connect as a close
// with error 1, a failed write as a written notification with error 1.
class StackOPException_Handler {
 public:
  using inputs = type_list<stack_if::stack_async_op_task>;
  using outputs = type_list<stack_if::stacknotify_sessclose, stack_if::stacknotify_writemsg>;
  using collections = type_list<session_index>;
  using out_t = adapters_of<outputs>::type;
  using col_t = pointers_of<collections>::type;

  void handle(stack_if::stack_async_op_task& task, out_t& out, col_t& col);
};

// A task of a kind the exception handler does not know.
class op_unexpected_exception : public std::exception {
 public:
  const char* what() const noexcept override { return "Unexpected operation"; }
};

}  // namespace rtmfplib::impl
