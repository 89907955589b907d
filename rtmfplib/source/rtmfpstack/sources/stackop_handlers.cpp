// The operations of the stack interface: sessions to servers and peers,
// closes and the binding of accepted peers, and the reports of failed ones.
#include <glog/logging.h>

#include <utility>

#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"
#include "rtmfplib/source/rtmfpstack/include/handler_utils.h"
#include "rtmfplib/source/rtmfpstack/include/handshake.h"

namespace rtmfplib::impl {
namespace {

// Sessions this side opens carry even ids the interface hands out, each
// once: a connect with any other id fails like one that cannot be set up.
uint32_t initiator_id(int32_t id, const session_index& index) {
  if (id <= 0 || (id & 1) != 0) {
    LOG(WARNING) << "Session id " << id << " is not one of an initiator session";
    throw handshake_create_fail();
  }
  if (index.find(static_cast<uint32_t>(id)) != nullptr) {
    LOG(WARNING) << "Session id " << id << " is taken";
    throw handshake_create_fail();
  }
  return static_cast<uint32_t>(id);
}

void begin_handshake(const handler_t::queue_adapter<task::handshake_begin>& output, Session& session) {
  task::handshake_begin* begin = output.alloc();
  begin->session = session_ref(&session);
  output.push(begin);
}

}  // namespace

void StackOPDispatcher_Handler::handle(stack_if::stack_async_op_task& task, out_t& out, col_t& col) {
  switch (task.optype()) {
    case 1:
      conn(static_cast<stack_if::stacktask_conn&>(task), out, col);
      break;
    case 2:
      connpeer(static_cast<stack_if::stacktask_connpeer&>(task), out, col);
      break;
    case 3:
      closesess(static_cast<stack_if::stacktask_closesess&>(task), out, col);
      break;
    case 9:
      bindpeer(static_cast<stack_if::stacktask_bindpeer&>(task), out, col);
      break;
    case 5:
    case 6:
    case 8:
      flow_step(static_cast<stack_if::stacktask_flowbase&>(task), out, col);
      break;
    default:
      LOG(WARNING) << "Unknown stack operation " << task.optype();
      break;
  }
}

void StackOPDispatcher_Handler::conn(stack_if::stacktask_conn& task, out_t& out, col_t& col) {
  session_index& index = *std::get<session_index*>(col);
  const uint32_t id = initiator_id(task.session_id, index);
  std::string host;
  uint16_t port = 0;
  if (!parse_url(task.url, host, port)) throw handshake_create_fail();

  auto session = std::make_unique<Session>(id);
  session->server_session = 1;
  session->initiator = 1;
  session->identity.assign(task.url.begin(), task.url.end());
  session->identity.push_back(0);
  session->host.assign(host.begin(), host.end());
  session->host.push_back(0);
  session->port = port;
  bind_visitor(*session, task.visitor);
  if (!dh_init(dh_group2_prime, session->dh, DH_GROUP_2)) throw handshake_create_fail();
  session->arena = std::get<arena_set*>(col)->make();
  session->arena->acquire();
  session->handshake = std::make_unique<Handshake>(*session);
  Session& held = std::get<session_set*>(col)->adopt(std::move(session));
  index.insert(held);
  begin_handshake(std::get<0>(out), held);
}

void StackOPDispatcher_Handler::connpeer(stack_if::stacktask_connpeer& task, out_t& out, col_t& col) {
  session_index& index = *std::get<session_index*>(col);
  Session* server = index.find(static_cast<uint32_t>(task.server_session_id));
  if (server == nullptr || !server->server_session || !server->is_open()) throw session_create_fail();
  const uint32_t id = initiator_id(task.session_id, index);
  if (task.far_peer_id.size() != 32 || !server->arena || server->arena->peer_id.size() != 32) {
    throw handshake_create_fail();
  }

  auto session = std::make_unique<Session>(id);
  session->initiator = 1;
  session->identity.assign(task.far_peer_id.begin(), task.far_peer_id.end());
  session->far_address = server->far_address;
  bind_visitor(*session, task.visitor);
  if (!dh_generate(dh_group2_prime, session->dh, &server->dh)) throw handshake_create_fail();
  session->arena = server->arena;
  session->arena->acquire();
  session->handshake = std::make_unique<Handshake>(*session);
  session->handshake->set_near_id(session->arena->peer_id);
  Session& held = std::get<session_set*>(col)->adopt(std::move(session));
  index.insert(held);
  begin_handshake(std::get<0>(out), held);
}

void StackOPDispatcher_Handler::closesess(stack_if::stacktask_closesess& task, out_t& out, col_t& col) {
  Session* session = std::get<session_index*>(col)->find(static_cast<uint32_t>(task.session_id));
  if (session == nullptr) return;
  if (session->close_reason.load() == 0) session->close(CLOSE_BY_USER);
  send_session_close(std::get<1>(out), *session);
}

void StackOPDispatcher_Handler::bindpeer(stack_if::stacktask_bindpeer& task, out_t& out, col_t& col) {
  Session* session = std::get<session_index*>(col)->find(static_cast<uint32_t>(task.session_id));
  // Only a session the far side opened whose IIKeying was accepted, once.
  if (session == nullptr || session->initiator || session->handshake == nullptr ||
      session->state.load() != SessionBase::S_UNKNOWN || session->close_reason.load() != 0) {
    return;
  }
  bind_visitor(*session, task.visitor);
  open_session(*session);
  begin_handshake(std::get<0>(out), *session);
}

void StackOPDispatcher_Handler::flow_step(stack_if::stacktask_flowbase& task, out_t& out, col_t& col) {
  Session* session = std::get<session_index*>(col)->find(static_cast<uint32_t>(task.session_id));
  // Not open: the task goes with its message, and nothing is reported.
  if (session == nullptr || !session->is_open()) return;
  SendFlows& flows = ensure_send_flows(*session);
  SendFlow* flow = flows.find(task.flow_id);
  const uint32_t optype = task.optype();
  if (flow == nullptr) {
    if (optype == 5) throw flow_notexist_fail();
    if (optype == 6) {
      const auto& first = static_cast<stack_if::stacktask_firstwritemsg&>(task);
      flow = flows.create(task.flow_id, first.metadata != 0 ? first.metadata : METADATA_NONE,
                          first.associated < 0 ? FLOW_NONE : static_cast<uint64_t>(first.associated));
      if (flow == nullptr) throw flow_invalid_fail();
    }
  } else if (flow->state.load() != FlowBase::S_OPEN) {
    throw flow_invalid_fail();
  }

  if (optype == 5 || optype == 6) {
    auto& write = static_cast<stack_if::stacktask_writemsg&>(task);
    if (write.message != nullptr) flow->enqueue(std::exchange(write.message, nullptr));
  } else {
    const auto& close = static_cast<stack_if::stacktask_closeflow&>(task);
    RecvFlows* receiving = recv_flows_of(*session);
    RecvFlow* answered = receiving != nullptr && close.associated >= 0
                             ? receiving->find(static_cast<uint64_t>(close.associated))
                             : nullptr;
    if (answered != nullptr && answered->state.load() == FlowBase::S_OPEN) {
      // The far side learns that its flow was refused.
      answered->close_with(0);
      auto& output = std::get<3>(out);
      task::flowctrl_out* control = output.alloc();
      int32_t size = 0;
      bool bitmap = false;
      if (answered->take_ack(control->ack, size, bitmap)) {
        control->ack_size = static_cast<uint32_t>(size);
        control->bitmap = bitmap ? 1 : 0;
        control->exception = 0x10000u | answered->exception_code;
        control->session = session_ref(session);
        output.push(control);
      } else {
        output.free(control);
      }
    }
    if (flow != nullptr && flow->state.load() == FlowBase::S_OPEN) flow->close(false);
  }
  if (flow != nullptr && flows.can_send()) {
    task::flow_out* wake = std::get<2>(out).alloc();
    wake->session = session_ref(session);
    std::get<2>(out).push(wake);
  }
}

void StackOPException_Handler::handle(stack_if::stack_async_op_task& task, out_t& out, col_t& col) {
  switch (task.optype()) {
    case 1:
    case 2: {
      const Interface_Sess_Visitor* visitor = task.optype() == 1
                                                  ? static_cast<stack_if::stacktask_conn&>(task).visitor
                                                  : static_cast<stack_if::stacktask_connpeer&>(task).visitor;
      stack_if::stacknotify_sessclose* notify = std::get<0>(out).alloc();
      if (notify == nullptr) {
        LOG(ERROR) << "No memory for the report of a failed connect";
        return;
      }
      notify->errcode = 1;
      notify->embedded.assign(visitor);
      std::get<0>(out).push(notify);
      return;
    }
    case 5:
    case 6: {
      auto& write = static_cast<stack_if::stacktask_writemsg&>(task);
      Session* session = std::get<session_index*>(col)->find(static_cast<uint32_t>(write.session_id));
      if (session == nullptr) throw no_session_fail();
      stack_if::stacknotify_writemsg* notify = std::get<1>(out).alloc();
      if (notify == nullptr) {
        LOG(ERROR) << "No memory for the report of a failed write";
        return;
      }
      const Interface_Sess_Visitor* visitor = visitor_of(*session);
      notify->errcode = 1;
      notify->visitor = visitor != nullptr ? visitor->clone() : nullptr;
      notify->flow_id = write.flow_id;
      notify->message_id = 0;
      notify->bytes = write.message != nullptr ? write.message->size() : 0;
      std::get<1>(out).push(notify);
      return;
    }
    case 3:
    case 7:
    case 8:
    case 9:
      return;
    default:
      throw op_unexpected_exception();
  }
}

}  // namespace rtmfplib::impl
