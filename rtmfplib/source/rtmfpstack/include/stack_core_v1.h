#pragma once
// The single-threaded stack core: one I/O service, the sessions and their
// indexes, one task pool per task type, a queue per edge of the handler
// graph, the handler cores and the five delay hosting objects. init() wires
// every handler output to the queue of its consumer; poll() runs the I/O
// service's ready completions and then the ten entry queues in a fixed
// order, each consumer draining its queue depth-first; the datagrams each
// entry's run produced are sent before the next entry runs. The
// acknowledgements that received data calls for at once wait until every
// datagram the sockets gave in that poll is taken, so a burst is answered by
// one acknowledgement packet, not one per second data packet.
//
// Beside Core_Interface it offers a few read-only looks (sessions, timers,
// sends and name resolutions in flight) and one entry for tests and fuzzing
// that hands a datagram to decryption as if a socket had received it.
#include <cstdint>
#include <memory>

#include "engine/core/common/asio.h"
#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"
#include "rtmfplib/source/rtmfpstack/include/core_interface.h"

namespace rtmfplib {

namespace stack_core_impl {

// The interface's tasks on the core's thread: a first-in first-out queue
// whose elements belong to the interface's allocator. The core never
// allocates one.
class interface_task_fifo {
 public:
  using task_type = stack_if::stack_async_op_task;

  void set_alloc(Interface_Task_Alloc* alloc) { alloc_ = alloc; }
  task_type* alloc();
  void push(task_type* task) { items_.push(task); }
  task_type* pop() { return items_.pop(); }
  void free(task_type* task);
  size_t size() const { return items_.size(); }

 private:
  Interface_Task_Alloc* alloc_ = nullptr;
  impl::pointer_fifo<task_type> items_;
};

// Carries a posted task onto the core's thread: the task lands in the
// interface task queue when the core next polls its I/O service.
class StackOP_Async_Handler {
 public:
  explicit StackOP_Async_Handler(boost::asio::io_context& io) : io_(io) {}
  void push(stack_if::stack_async_op_task* task);
  handler_t::queue_adapter<stack_if::stack_async_op_task>& output() { return output_; }

 private:
  boost::asio::io_context& io_;
  handler_t::queue_adapter<stack_if::stack_async_op_task> output_;
};

class if_task_queue_impl final : public Interface_Task_Queue {
 public:
  explicit if_task_queue_impl(StackOP_Async_Handler& async) : async_(async) {}
  void set_alloc(Interface_Task_Alloc* alloc) { alloc_ = alloc; }
  Interface_Task_Alloc& get_alloc() override { return *alloc_; }
  // Thread-safe.
  void post(stack_if::stack_async_op_task* task) override { async_.push(task); }

 private:
  StackOP_Async_Handler& async_;
  Interface_Task_Alloc* alloc_ = nullptr;
};

// A notification output: allocated from and pushed into the interface's
// notification queue.
template <typename T>
class notify_port {
 public:
  using task_type = T;
  explicit notify_port(Interface_Notify_Queue& queue) : queue_(queue) {}
  T* alloc();
  void push(T* notify) { queue_.push(notify); }
  void free(T* notify) { queue_.free(notify); }

 private:
  Interface_Notify_Queue& queue_;
};

}  // namespace stack_core_impl

namespace stack_core::st {

class v1 final : public Core_Interface {
 public:
  // How long shutdown waits for its close packets to leave.
  static constexpr int shutdown_wait_ms = 1000;

  v1();
  ~v1() override;
  v1(const v1&) = delete;
  v1& operator=(const v1&) = delete;

  void init(Interface_Notify_Queue& notifications) override;
  Interface_Task_Queue& get_task_q(Interface_Task_Alloc& tasks) override;
  void set_msg_alloc(Interface_Msg_Alloc& messages) override;
  void shutdown() override;
  int poll(int* error) override;

  // Looks for tests and diagnostics.
  size_t session_count() const { return sessions_.size(); }
  Session* find_session(uint32_t id) const { return session_index_.find(id); }
  // The earliest armed deadline of the hosting timers on the engine clock
  // (microseconds), or -1 when none is armed.
  int64_t next_timer_due_us();
  uint32_t sends_in_flight() const { return netio_.sends_in_flight(); }
  uint32_t resolves_in_flight() const { return netio_.resolves_in_flight(); }
  uint64_t forwarded_hellos_answered() { return responder_.handler().forwarded_answered(); }
  boost::asio::io_context& io() { return io_; }

  // Hands a datagram to decryption as if the arena's socket had received it
  // from the source, and runs the pipeline behind it.
  void inject_datagram(const uint8_t* data, size_t size, const rtmfp_address& source,
                       const std::shared_ptr<Arena>& arena);

 private:
  template <typename T>
  using fifo = impl::cache_queue_singlethread_t<T, queue::Alloc_aggre_scheme>;
  template <typename T>
  using pool = impl::task_pool<T>;
  template <typename Core>
  using hosting = impl::hosting_object<Core>;

  void wire();
  // Recycles what waits in the queues and pools of the pipeline.
  void recycle_waiting();
  template <typename Fire>
  void fire_entry(Fire&& fire);

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> p_working;
  bool shut_down_ = false;

  // Collections (they outlive the task pools, so a task still holding a
  // session reference is reset before the session goes).
  impl::session_set sessions_;
  impl::session_index session_index_;
  impl::handshake_index handshake_index_;
  impl::arena_set arenas_{io_};
  impl::default_encryption default_encryption_;
  impl::default_decryption default_decryption_;

  // One pool per task type.
  pool<task::nameresolve> nameresolve_pool_;
  pool<task::datagram_in> datagram_in_pool_;
  pool<task::datagram_out> datagram_out_pool_;
  pool<task::workdata_in> workdata_in_pool_;
  pool<task::workdata_out> workdata_out_pool_;
  pool<task::handshake_begin> handshake_begin_pool_;
  pool<task::handshake_init> handshake_init_pool_;
  pool<task::handshake_resp> handshake_resp_pool_;
  pool<task::handshake_out> handshake_out_pool_;
  pool<task::handshake_nosess_out> handshake_nosess_out_pool_;
  pool<task::session> session_pool_;
  pool<task::session_open> session_open_pool_;
  pool<task::session_close> session_close_pool_;
  pool<task::flow_out> flow_out_pool_;
  pool<task::flowctrl> flowctrl_pool_;
  pool<task::flowctrl_out> flowctrl_out_pool_;
  pool<task::flow_outret> flow_outret_pool_;
  pool<task::delay_hosting> delay_hosting_pool_;
  pool<impl::recv_retry> recv_retry_pool_;
  pool<impl::exit_notify> exit_pool_;

  // The queues, named after what they carry to whom.
  fifo<task::nameresolve> resolved_{nameresolve_pool_};
  fifo<task::datagram_in> received_{datagram_in_pool_};
  fifo<task::datagram_out> sent_{datagram_out_pool_};
  stack_core_impl::interface_task_fifo interface_tasks_;
  stack_core_impl::interface_task_fifo failed_ops_;
  fifo<task::handshake_begin> begins_{handshake_begin_pool_};
  fifo<task::nameresolve> failed_resolves_{nameresolve_pool_};
  fifo<task::handshake_begin> failed_begins_{handshake_begin_pool_};
  fifo<task::session_open> opens_{session_open_pool_};
  fifo<task::session_close> closes_{session_close_pool_};
  fifo<task::flow_out> flow_outs_{flow_out_pool_};
  fifo<task::flowctrl_out> flowctrl_outs_{flowctrl_out_pool_};
  // Acknowledgements the received datagrams call for, written once the
  // datagrams the socket gave at once are all taken.
  fifo<task::flowctrl_out> acks_due_{flowctrl_out_pool_};
  fifo<impl::recv_retry> retry_requests_{recv_retry_pool_};
  fifo<impl::recv_retry> retries_due_{recv_retry_pool_};
  fifo<task::datagram_in> to_decrypt_{datagram_in_pool_};
  fifo<task::workdata_in> to_dispatch_{workdata_in_pool_};
  fifo<task::session> controls_in_{session_pool_};
  fifo<task::handshake_init> handshake_inits_{handshake_init_pool_};
  fifo<task::handshake_resp> handshake_resps_{handshake_resp_pool_};
  fifo<task::flowctrl> flowctrls_{flowctrl_pool_};
  fifo<task::workdata_in> flow_packets_{workdata_in_pool_};
  fifo<task::delay_hosting> hsmgr_requests_{delay_hosting_pool_};
  fifo<task::delay_hosting> sessmgr_requests_{delay_hosting_pool_};
  fifo<task::delay_hosting> flows_timeout_requests_{delay_hosting_pool_};
  fifo<task::delay_hosting> linger_requests_{delay_hosting_pool_};
  fifo<task::delay_hosting> hsmgr_due_{delay_hosting_pool_};
  fifo<task::delay_hosting> sessmgr_due_{delay_hosting_pool_};
  fifo<task::delay_hosting> flows_timeout_due_{delay_hosting_pool_};
  fifo<task::delay_hosting> linger_due_{delay_hosting_pool_};
  fifo<task::handshake_out> handshake_outs_{handshake_out_pool_};
  fifo<task::handshake_nosess_out> handshake_nosess_outs_{handshake_nosess_out_pool_};
  fifo<task::session> controls_out_{session_pool_};
  fifo<task::workdata_out> to_encrypt_{workdata_out_pool_};
  fifo<task::workdata_out> ack_merges_{workdata_out_pool_};
  fifo<task::flow_outret> recv_results_{flow_outret_pool_};
  fifo<task::flow_outret> send_results_{flow_outret_pool_};
  fifo<impl::exit_notify> exits_{exit_pool_};

  // The delay hosting objects, each with its timer.
  hosting<impl::IORecv_Hosting> iorecv_hosting_{io_};
  hosting<impl::HSMgr_Hosting> hsmgr_hosting_{io_};
  hosting<impl::SessMgr_Hosting> sessmgr_hosting_{io_};
  hosting<impl::Flows_Timeout_Hosting> flows_timeout_hosting_{io_};
  hosting<impl::Flow_Linger_Hosting> linger_hosting_{io_};

  // The handlers.
  impl::NetIO_Handler netio_{io_};
  impl::core_for<impl::NetIO_Default_Terminal_Handler, handler_t::policies::out_terminal> send_terminal_;
  stack_core_impl::StackOP_Async_Handler stackop_async_{io_};
  stack_core_impl::if_task_queue_impl task_queue_{stackop_async_};
  impl::core_for<impl::StackOPDispatcher_Handler> op_dispatcher_;
  impl::core_for<impl::StackOPException_Handler> op_exception_;
  impl::core_for<impl::SessionControl_Handler> session_control_;
  impl::core_for<impl::Session_Manage_Handler> session_manage_;
  impl::core_for<impl::IORecv_Handler> iorecv_;
  impl::core_for<impl::Decrypt_Handler> decrypt_;
  impl::core_for<impl::Encrypt_Handler> encrypt_;
  impl::core_for<impl::Datadispatcher_Handler> dispatcher_;
  impl::core_for<impl::Session_Handler> session_handler_;
  impl::core_for<impl::Flow_RecvHandler> flow_recv_;
  impl::core_for<impl::Flow_SendHandler> flow_send_;
  impl::core_for<impl::SendFlow_Merge_Handler> send_merge_;
  impl::core_for<impl::RecvFlow_Merge_Handler> recv_merge_;
  impl::core_for<impl::Flows_Timeout_Manage_Handler> flows_timeout_manage_;
  impl::core_for<impl::Flow_Linger_Manage_Handler> linger_manage_;
  impl::core_for<impl::RecvFlowNotify_Handler> recv_notify_;
  impl::core_for<impl::SendFlowNotify_Handler> send_notify_;
  impl::core_for<impl::Handshake_Initiator_Handler> initiator_;
  impl::core_for<impl::Handshake_Responder_Handler> responder_;
  impl::core_for<impl::HSInit_Exception_Handler> hsinit_exception_;
  impl::core_for<impl::Handshake_Manage_Handler> handshake_manage_;
  impl::core_for<impl::Merge_Handler> merge_;

  std::unique_ptr<stack_core_impl::notify_port<stack_if::stacknotify_sessconn>> sessconn_port_;
  std::unique_ptr<stack_core_impl::notify_port<stack_if::stacknotify_sessclose>> sessclose_port_;
  std::unique_ptr<stack_core_impl::notify_port<stack_if::stacknotify_writemsg>> writemsg_port_;
  std::unique_ptr<stack_core_impl::notify_port<stack_if::stacknotify_readmsg>> readmsg_port_;
  std::unique_ptr<stack_core_impl::notify_port<stack_if::stacknotify_firstreadmsg>> firstreadmsg_port_;
  std::unique_ptr<stack_core_impl::notify_port<stack_if::stacknotify_flowexc>> flowexc_port_;
};

}  // namespace stack_core::st
}  // namespace rtmfplib
