#include "rtmfplib/source/rtmfpstack/include/stack_core_v1.h"

#include <glog/logging.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "rtmfplib/source/rtmfpstack/include/handler_utils.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib {

namespace stack_core_impl {

stack_if::stack_async_op_task* interface_task_fifo::alloc() {
  RTMFP_ASSERT(false, "0\n This method should not be called");
  return nullptr;
}

void interface_task_fifo::free(task_type* task) {
  if (alloc_ != nullptr) {
    alloc_->free(task);
  } else {
    delete task;
  }
}

void StackOP_Async_Handler::push(stack_if::stack_async_op_task* task) {
  boost::asio::post(io_, [this, task] { output_.push(task); });
}

template <typename T>
T* notify_port<T>::alloc() {
  Interface_Notify_Alloc& alloc = queue_.get_alloc();
  if constexpr (std::is_same_v<T, stack_if::stacknotify_sessconn>) {
    return alloc.alloc_sessconn();
  } else if constexpr (std::is_same_v<T, stack_if::stacknotify_sessclose>) {
    return alloc.alloc_sessclose();
  } else if constexpr (std::is_same_v<T, stack_if::stacknotify_writemsg>) {
    return alloc.alloc_writemsg();
  } else if constexpr (std::is_same_v<T, stack_if::stacknotify_readmsg>) {
    return alloc.alloc_readmsg();
  } else if constexpr (std::is_same_v<T, stack_if::stacknotify_firstreadmsg>) {
    return alloc.alloc_firstreadmsg();
  } else {
    static_assert(std::is_same_v<T, stack_if::stacknotify_flowexc>);
    return alloc.alloc_flowexc();
  }
}

}  // namespace stack_core_impl

namespace stack_core::st {
namespace {

// Binds a producer's output to a queue whose consumer's run-all entry for
// input I the trigger runs.
template <size_t I, typename T, typename Queue, typename Consumer>
void connect(handler_t::queue_adapter<T>& output, Queue& queue, Consumer& consumer) {
  output.bind_as_outqueue(queue);
  output.bind_trigger([&consumer, &queue] { return consumer.template run_all<I>(queue); });
}

template <typename Core, typename... Collections>
void give(Core& core, Collections*... collections) {
  core.collections() = typename Core::collections_t(collections...);
}

}  // namespace

v1::v1() = default;

v1::~v1() {
  if (p_working && !shut_down_) shutdown();
}

void v1::init(Interface_Notify_Queue& notifications) {
  sessconn_port_ = std::make_unique<stack_core_impl::notify_port<stack_if::stacknotify_sessconn>>(notifications);
  sessclose_port_ = std::make_unique<stack_core_impl::notify_port<stack_if::stacknotify_sessclose>>(notifications);
  writemsg_port_ = std::make_unique<stack_core_impl::notify_port<stack_if::stacknotify_writemsg>>(notifications);
  session_control_.output<0>().bind_as_outqueue(*sessconn_port_);
  session_control_.output<1>().bind_as_outqueue(*sessclose_port_);
  op_exception_.output<0>().bind_as_outqueue(*sessclose_port_);
  op_exception_.output<1>().bind_as_outqueue(*writemsg_port_);
  readmsg_port_ = std::make_unique<stack_core_impl::notify_port<stack_if::stacknotify_readmsg>>(notifications);
  firstreadmsg_port_ =
      std::make_unique<stack_core_impl::notify_port<stack_if::stacknotify_firstreadmsg>>(notifications);
  flowexc_port_ = std::make_unique<stack_core_impl::notify_port<stack_if::stacknotify_flowexc>>(notifications);
  recv_notify_.output<0>().bind_as_outqueue(*firstreadmsg_port_);
  recv_notify_.output<1>().bind_as_outqueue(*readmsg_port_);
  send_notify_.output<0>().bind_as_outqueue(*writemsg_port_);
  send_notify_.output<1>().bind_as_outqueue(*flowexc_port_);
  p_working = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  wire();
}

Interface_Task_Queue& v1::get_task_q(Interface_Task_Alloc& tasks) {
  RTMFP_ASSERT(p_working != nullptr, "p_working != nullptr\n Init must be called before get_task_q");
  interface_tasks_.set_alloc(&tasks);
  failed_ops_.set_alloc(&tasks);
  task_queue_.set_alloc(&tasks);
  return task_queue_;
}

void v1::set_msg_alloc(Interface_Msg_Alloc& messages) { recv_notify_.handler().set_msg_alloc(&messages); }

void v1::wire() {
  using namespace impl;

  // Collections.
  give(decrypt_, &session_index_, &default_decryption_);
  give(encrypt_, &default_encryption_);
  give(session_manage_, &sessions_, &session_index_, &handshake_index_);
  give(initiator_, &handshake_index_);
  give(responder_, &sessions_, &session_index_, &handshake_index_);
  give(op_dispatcher_, &sessions_, &session_index_, &arenas_);
  give(op_exception_, &session_index_);

  // Completions of the I/O service land in the entry queues without a
  // trigger; poll() runs them.
  netio_.receive().completion.bind_as_outqueue(received_);
  netio_.resolve().completion.bind_as_outqueue(resolved_);
  netio_.send().completion.bind_as_outqueue(sent_);
  stackop_async_.output().bind_as_outqueue(interface_tasks_);

  // The interface's operations.
  connect<1>(op_dispatcher_.output<0>(), begins_, initiator_);
  connect<1>(op_dispatcher_.output<1>(), closes_, session_control_);
  connect<0>(op_dispatcher_.output<2>(), flow_outs_, send_merge_);
  connect<1>(op_dispatcher_.output<3>(), flowctrl_outs_, recv_merge_);
  connect<0>(op_dispatcher_.exception_adapter<0>(), failed_ops_, op_exception_);

  // Receive path.
  connect<1>(iorecv_.output<0>(), retry_requests_, iorecv_hosting_.core());
  connect<1>(iorecv_hosting_.core().output<1>(), retries_due_, iorecv_);
  iorecv_.output<1>().bind_as_outqueue(netio_.receive());
  connect<0>(iorecv_.output<2>(), to_decrypt_, decrypt_);
  connect<0>(decrypt_.output<0>(), to_dispatch_, dispatcher_);
  connect<0>(dispatcher_.output<0>(), controls_in_, session_handler_);
  connect<2>(dispatcher_.output<1>(), handshake_inits_, initiator_);
  connect<0>(dispatcher_.output<2>(), handshake_resps_, responder_);
  connect<0>(dispatcher_.output<3>(), flowctrls_, flow_send_);
  connect<0>(dispatcher_.output<4>(), flow_packets_, flow_recv_);

  // Sessions.
  connect<0>(session_handler_.output<0>(), controls_out_, merge_);
  connect<1>(session_handler_.output<1>(), closes_, session_control_);
  connect<0>(session_control_.output<2>(), controls_out_, merge_);
  connect<1>(session_manage_.output<0>(), sessmgr_requests_, sessmgr_hosting_.core());
  connect<0>(session_manage_.output<1>(), controls_out_, merge_);
  connect<1>(session_manage_.output<2>(), closes_, session_control_);
  connect<0>(sessmgr_hosting_.core().output<1>(), sessmgr_due_, session_manage_);

  // Handshakes.
  initiator_.output<0>().bind_as_outqueue(netio_.resolve());
  initiator_.output<1>().bind_as_outqueue(netio_.receive());
  connect<1>(initiator_.output<2>(), handshake_outs_, merge_);
  connect<1>(initiator_.output<3>(), hsmgr_requests_, hsmgr_hosting_.core());
  connect<0>(initiator_.output<4>(), opens_, session_control_);
  connect<0>(initiator_.exception_adapter<0>(), failed_resolves_, hsinit_exception_);
  connect<1>(initiator_.exception_adapter<1>(), failed_begins_, hsinit_exception_);
  connect<1>(hsinit_exception_.output<0>(), sessmgr_requests_, sessmgr_hosting_.core());
  connect<1>(responder_.output<0>(), handshake_outs_, merge_);
  connect<2>(responder_.output<1>(), handshake_nosess_outs_, merge_);
  connect<1>(responder_.output<2>(), hsmgr_requests_, hsmgr_hosting_.core());
  connect<0>(responder_.output<3>(), opens_, session_control_);
  connect<1>(handshake_manage_.output<0>(), hsmgr_requests_, hsmgr_hosting_.core());
  connect<1>(handshake_manage_.output<1>(), sessmgr_requests_, sessmgr_hosting_.core());
  connect<1>(handshake_manage_.output<2>(), handshake_outs_, merge_);
  connect<1>(handshake_manage_.output<3>(), closes_, session_control_);
  connect<0>(hsmgr_hosting_.core().output<1>(), hsmgr_due_, handshake_manage_);

  // Flows.
  connect<1>(flow_recv_.output<0>(), flows_timeout_requests_, flows_timeout_hosting_.core());
  connect<1>(flow_recv_.output<1>(), linger_requests_, linger_hosting_.core());
  connect<0>(flow_recv_.output<2>(), to_dispatch_, dispatcher_);
  flow_recv_.output<3>().bind_as_outqueue(acks_due_);
  connect<0>(flow_recv_.output<4>(), recv_results_, recv_notify_);
  connect<1>(flow_send_.output<0>(), linger_requests_, linger_hosting_.core());
  connect<0>(flow_send_.output<1>(), flow_outs_, send_merge_);
  connect<0>(flow_send_.output<2>(), send_results_, send_notify_);
  connect<1>(send_merge_.output<0>(), flows_timeout_requests_, flows_timeout_hosting_.core());
  connect<0>(send_merge_.output<1>(), to_encrypt_, encrypt_);
  connect<0>(send_merge_.output<2>(), ack_merges_, recv_merge_);
  connect<0>(recv_merge_.output<0>(), to_encrypt_, encrypt_);
  connect<1>(flows_timeout_manage_.output<0>(), flows_timeout_requests_, flows_timeout_hosting_.core());
  connect<0>(flows_timeout_manage_.output<1>(), flow_outs_, send_merge_);
  connect<1>(flows_timeout_manage_.output<2>(), flowctrl_outs_, recv_merge_);
  connect<1>(linger_manage_.output<0>(), linger_requests_, linger_hosting_.core());
  connect<0>(flows_timeout_hosting_.core().output<1>(), flows_timeout_due_, flows_timeout_manage_);
  connect<0>(linger_hosting_.core().output<1>(), linger_due_, linger_manage_);

  // Outbound.
  connect<0>(merge_.output<0>(), to_encrypt_, encrypt_);
  encrypt_.output<0>().bind_as_outqueue(netio_.send());
}

template <typename Fire>
void v1::fire_entry(Fire&& fire) {
  // These leave a run loop without costing just one task; the poll goes on
  // with the next entry.
  try {
    fire();
  } catch (const collect::collection_fail& e) {
    LOG(ERROR) << "Stack core: " << e.what();
  } catch (const queue::queue_overflow& e) {
    LOG(ERROR) << "Stack core: " << e.what();
  } catch (const impl::op_unexpected_exception& e) {
    LOG(ERROR) << "Stack core: " << e.what();
  }
  // What the run produced leaves before anything later can close a socket.
  netio_.flush_sends();
}

int v1::poll(int* error) {
  size_t n = 0;
  try {
    n = io_.poll();
  } catch (const boost::system::system_error& e) {
    if (error != nullptr) *error = e.code().value();
    LOG(ERROR) << "Encounter an system error: " << e.what();
    return 0;
  }
  if (n == 0) return 0;
  fire_entry([&] { initiator_.run_all<0>(resolved_); });
  fire_entry([&] { iorecv_.run_all<0>(received_); });
  fire_entry([&] { recv_merge_.run_all<1>(acks_due_); });
  fire_entry([&] { send_terminal_.run_all<0>(sent_); });
  fire_entry([&] { sessmgr_hosting_.run_timeouts(); });
  fire_entry([&] { flows_timeout_hosting_.run_timeouts(); });
  fire_entry([&] { linger_hosting_.run_timeouts(); });
  fire_entry([&] { hsmgr_hosting_.run_timeouts(); });
  fire_entry([&] { iorecv_hosting_.run_timeouts(); });
  fire_entry([&] { op_dispatcher_.run_all<0>(interface_tasks_); });
  return static_cast<int>(std::min<size_t>(n, INT32_MAX));
}

namespace {

template <typename Hosting>
void exit_hosting(Hosting& hosting, impl::cache_queue_singlethread_t<impl::exit_notify, queue::Alloc_aggre_scheme>& exits,
                  std::function<void()> run_requests) {
  hosting.run_timeouts();
  run_requests();
  exits.push(exits.alloc());
  hosting.core().template run_all<2>(exits);
}

template <typename Queue>
void recycle_queue(Queue& queue) {
  while (auto* task = queue.pop()) queue.free(task);
}

}  // namespace

void v1::recycle_waiting() {
  recycle_queue(resolved_);
  recycle_queue(received_);
  recycle_queue(sent_);
  recycle_queue(interface_tasks_);
  recycle_queue(failed_ops_);
  recycle_queue(begins_);
  recycle_queue(failed_resolves_);
  recycle_queue(failed_begins_);
  recycle_queue(opens_);
  recycle_queue(closes_);
  recycle_queue(flow_outs_);
  recycle_queue(flowctrl_outs_);
  recycle_queue(acks_due_);
  recycle_queue(retry_requests_);
  recycle_queue(retries_due_);
  recycle_queue(to_decrypt_);
  recycle_queue(to_dispatch_);
  recycle_queue(controls_in_);
  recycle_queue(handshake_inits_);
  recycle_queue(handshake_resps_);
  recycle_queue(flowctrls_);
  recycle_queue(flow_packets_);
  recycle_queue(hsmgr_requests_);
  recycle_queue(sessmgr_requests_);
  recycle_queue(flows_timeout_requests_);
  recycle_queue(linger_requests_);
  recycle_queue(hsmgr_due_);
  recycle_queue(sessmgr_due_);
  recycle_queue(flows_timeout_due_);
  recycle_queue(linger_due_);
  recycle_queue(handshake_outs_);
  recycle_queue(handshake_nosess_outs_);
  recycle_queue(controls_out_);
  recycle_queue(to_encrypt_);
  recycle_queue(ack_merges_);
  recycle_queue(recv_results_);
  recycle_queue(send_results_);
}

void v1::shutdown() {
  if (shut_down_ || !p_working) return;
  shut_down_ = true;

  // 1. The timers stop; whatever they held is recycled.
  exit_hosting(sessmgr_hosting_, exits_, [&] { sessmgr_hosting_.core().run_all<1>(sessmgr_requests_); });
  exit_hosting(flows_timeout_hosting_, exits_,
               [&] { flows_timeout_hosting_.core().run_all<1>(flows_timeout_requests_); });
  exit_hosting(linger_hosting_, exits_, [&] { linger_hosting_.core().run_all<1>(linger_requests_); });
  exit_hosting(hsmgr_hosting_, exits_, [&] { hsmgr_hosting_.core().run_all<1>(hsmgr_requests_); });
  exit_hosting(iorecv_hosting_, exits_, [&] { iorecv_hosting_.core().run_all<1>(retry_requests_); });

  // 2. Nothing else waiting in the pipeline goes on.
  recycle_waiting();

  // 3. One Close Acknowledgement per open session, into the encrypt queue.
  impl::core_for<impl::Session_Exit_Handler> exit_handler;
  give(exit_handler, &session_index_);
  exit_handler.output<0>().bind_as_outqueue(to_encrypt_);
  exits_.push(exits_.alloc());
  exit_handler.run_all<0>(exits_);

  // 4. Those packets leave; a datagram that cannot be sent completes at once
  // with its error, and the wait is bounded.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(shutdown_wait_ms);
  for (;;) {
    encrypt_.run_all<0>(to_encrypt_);
    netio_.flush_sends();
    try {
      io_.poll();
    } catch (const boost::system::system_error& e) {
      LOG(ERROR) << "Encounter an system error: " << e.what();
      break;
    }
    if (to_encrypt_.size() == 0 && netio_.sends_in_flight() == 0) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      LOG(WARNING) << "Stack core shutdown: " << netio_.sends_in_flight() << " close packets not sent in time";
      break;
    }
    impl::pause_5ms();
  }

  // 5. The sockets close.
  exit_handler.handler().release_arenas();
  // 6, 7. Without work the I/O service runs dry: cancelled operations
  // complete.
  p_working.reset();
  io_.run();
  // 8. What arrived meanwhile is recycled, then the sessions go.
  recycle_waiting();
  exit_handler.handler().free_sessions(sessions_);
}

int64_t v1::next_timer_due_us() {
  int64_t due = -1;
  const auto consider = [&](auto& hosting) {
    const auto& handler = hosting.core().handler();
    if (!handler.armed()) return;
    const int64_t at = handler.armed_deadline_us();
    if (due < 0 || at < due) due = at;
  };
  consider(iorecv_hosting_);
  consider(hsmgr_hosting_);
  consider(sessmgr_hosting_);
  consider(flows_timeout_hosting_);
  consider(linger_hosting_);
  return due;
}

void v1::inject_datagram(const uint8_t* data, size_t size, const rtmfp_address& source,
                         const std::shared_ptr<Arena>& arena) {
  task::datagram_in* datagram = to_decrypt_.alloc();
  const size_t n = std::min<size_t>(size, packet_data_size);
  std::memcpy(datagram->packet.data, data, n);
  datagram->packet.length = static_cast<uint32_t>(n);
  datagram->packet.address = source;
  datagram->ipv6 = source.is_ipv6;
  datagram->arena = arena;
  to_decrypt_.push(datagram);
  fire_entry([&] { decrypt_.run_all<0>(to_decrypt_); });
  fire_entry([&] { recv_merge_.run_all<1>(acks_due_); });
}

}  // namespace stack_core::st

std::unique_ptr<Core_Interface> create_core_v1() { return std::make_unique<stack_core::st::v1>(); }

}  // namespace rtmfplib
