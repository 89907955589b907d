#pragma once
// What crosses between the stack's interface layer and its core. Going
// down, a session operation allocates a task (optypes 1 to 9, no 4), fills it
// and posts it to the core; going up, a core handler allocates a
// notification (101 to 106) and pushes it into the interface's notification
// queue, and the notification handler turns it into a call on the interface
// session. Tasks and notifications reach their session only through a
// visitor: a weak reference that is locked while the session is called, so a
// session released on another thread is skipped, never used after its end.
//
// The interface session, the core's task queue and the message allocator are
// supplied by the interface and the core; here they are small interfaces.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"
#include "rtmfplib/source/rtmfpstack/include/handler_core.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"

namespace rtmfplib {

namespace stack_if {

class stack_async_op_task {
 public:
  static constexpr uint32_t NOTIFY_BEGIN = 100;

  virtual ~stack_async_op_task() = default;
  // 0 in the abstract classes.
  virtual uint32_t optype() const { return 0; }
};

class stacknotify_sessconn;
class stacknotify_sessclose;
class stacknotify_writemsg;
class stacknotify_readmsg;
class stacknotify_firstreadmsg;
class stacknotify_flowexc;

// What the notification handler calls on an interface session.
class interface_session {
 public:
  virtual ~interface_session() = default;
  virtual void on_sessconn(stacknotify_sessconn& notify) = 0;
  virtual void on_sessclose(stacknotify_sessclose& notify) = 0;
  virtual void on_writemsg(stacknotify_writemsg& notify) = 0;
  virtual void on_readmsg(stacknotify_readmsg& notify) = 0;
  virtual void on_firstreadmsg(stacknotify_firstreadmsg& notify) = 0;
  virtual void on_flowexc(stacknotify_flowexc& notify) = 0;
  // On a server session: a peer opened the new session through it.
  virtual void on_bind_peer(interface_session* new_session) = 0;
  // Drops the owner's reference.
  virtual void release() = 0;
};

}  // namespace stack_if

// A weak reference to an interface session; lock() gives the session (or
// null when it is gone) and keeps it alive until unlock().
class Interface_Sess_Visitor {
 public:
  virtual ~Interface_Sess_Visitor() = default;
  // Deletes a heap copy; does nothing for a copy embedded in a task.
  virtual void free() = 0;
  // A new heap copy with the same reference.
  virtual Interface_Sess_Visitor* clone() const = 0;
  // Takes the other visitor's reference; null clears it.
  virtual void assign(const Interface_Sess_Visitor* other) = 0;
  // Refers to the session; throws std::bad_weak_ptr when it is gone already.
  virtual void bind(const std::weak_ptr<stack_if::interface_session>& session) = 0;
  virtual stack_if::interface_session* lock() = 0;
  virtual void unlock() = 0;
};

namespace stack_if::st {

class if_sess_visitor_v1 : public Interface_Sess_Visitor {
 public:
  Interface_Sess_Visitor* clone() const override;
  void assign(const Interface_Sess_Visitor* other) override;
  void bind(const std::weak_ptr<stack_if::interface_session>& session) override;
  stack_if::interface_session* lock() override;
  void unlock() override { locked_.reset(); }

 private:
  std::weak_ptr<stack_if::interface_session> session_;
  std::shared_ptr<stack_if::interface_session> locked_;
};

}  // namespace stack_if::st

namespace stack_if_prototype {

// A heap visitor: free deletes it.
template <typename Visitor>
class inf_object_impl final : public Visitor {
 public:
  void free() override { delete this; }
};

// A visitor embedded in a task or notification: free does nothing.
template <typename Visitor>
class stack_inf_object_impl final : public Visitor {
 public:
  void free() override {}
};

}  // namespace stack_if_prototype

namespace stack_if {

using embedded_visitor = stack_if_prototype::stack_inf_object_impl<st::if_sess_visitor_v1>;
using heap_visitor = stack_if_prototype::inf_object_impl<st::if_sess_visitor_v1>;

// Tasks (down).

class stacktask_conn final : public stack_async_op_task {
 public:
  uint32_t optype() const override { return 1; }
  int32_t session_id = 0;
  Interface_Sess_Visitor* visitor = &embedded;  // assigned the session's visitor
  std::string url;
  embedded_visitor embedded;
};

class stacktask_connpeer final : public stack_async_op_task {
 public:
  uint32_t optype() const override { return 2; }
  int32_t session_id = 0;
  std::string far_peer_id;  // 32 bytes
  int32_t server_session_id = 0;
  Interface_Sess_Visitor* visitor = &embedded;
  embedded_visitor embedded;
};

class stacktask_closesess final : public stack_async_op_task {
 public:
  enum : int32_t { REASON_CLOSE = 0, REASON_RELEASE = 1 };
  uint32_t optype() const override { return 3; }
  int32_t session_id = 0;
  int32_t reason = REASON_CLOSE;
};

class stacktask_flowbase : public stack_async_op_task {
 public:
  int32_t session_id = 0;
  uint64_t flow_id = 0;  // the interface flow id
};

// Owns its message: deleting the task releases it.
class stacktask_writemsg : public stacktask_flowbase {
 public:
  ~stacktask_writemsg() override;
  uint32_t optype() const override { return 5; }
  rtmfpstack::Message* message = nullptr;
};

class stacktask_firstwritemsg final : public stacktask_writemsg {
 public:
  uint32_t optype() const override { return 6; }
  int32_t metadata = 0;
  int64_t associated = 0;  // the paired stack flow id, -1 for none
};

class stacktask_dropmsg final : public stacktask_flowbase {
 public:
  uint32_t optype() const override { return 7; }
};

class stacktask_closeflow final : public stacktask_flowbase {
 public:
  uint32_t optype() const override { return 8; }
  int64_t associated = 0;  // the paired stack flow id, -1 for none
};

class stacktask_bindpeer final : public stack_async_op_task {
 public:
  ~stacktask_bindpeer() override;
  uint32_t optype() const override { return 9; }
  int32_t session_id = 0;
  Interface_Sess_Visitor* visitor = nullptr;  // a heap clone, freed with the task
};

// Notifications (up).

class stacknotify_sessbasic : public stack_async_op_task {
 public:
  int32_t errcode = 0;
  Interface_Sess_Visitor* visitor = nullptr;
};

class stacknotify_sessconn final : public stacknotify_sessbasic {
 public:
  stacknotify_sessconn() { visitor = &embedded; }
  uint32_t optype() const override { return 101; }
  rtmfp_address address;
  int32_t session_id = 0;  // even when this side initiated, odd when the far side did
  std::string near_peer_id;
  std::string near_nonce;
  std::string far_peer_id;
  std::string far_nonce;
  embedded_visitor embedded;
};

class stacknotify_sessclose final : public stacknotify_sessbasic {
 public:
  stacknotify_sessclose() { visitor = &embedded; }
  uint32_t optype() const override { return 102; }
  embedded_visitor embedded;
};

// 103 to 106 carry a heap clone of the visitor, freed with the notification.
class stacknotify_cloned : public stacknotify_sessbasic {
 public:
  ~stacknotify_cloned() override;
};

class stacknotify_writemsg final : public stacknotify_cloned {
 public:
  uint32_t optype() const override { return 103; }
  uint32_t message_id = 0;
  uint64_t flow_id = 0;
  uint64_t bytes = 0;  // the message's size: what the flow holds no more
};

// Owns its message until it is taken; deleting the notification releases a
// message nobody took.
class stacknotify_readmsg : public stacknotify_cloned {
 public:
  ~stacknotify_readmsg() override;
  uint32_t optype() const override { return 104; }
  rtmfpstack::Message* take_message() { return std::exchange(message, nullptr); }
  rtmfpstack::Message* message = nullptr;
  uint64_t flow_id = 0;  // the stack flow id
};

class stacknotify_firstreadmsg final : public stacknotify_readmsg {
 public:
  uint32_t optype() const override { return 105; }
  int32_t metadata = 0;
  int64_t interface_flow_id = 0;  // -1 lets the interface assign one
};

class stacknotify_flowexc final : public stacknotify_cloned {
 public:
  uint32_t optype() const override { return 106; }
  uint64_t flow_id = 0;
};

}  // namespace stack_if

// The interface's allocators: plain heap objects, zero-filled, or null.
class Interface_Task_Alloc {
 public:
  virtual ~Interface_Task_Alloc() = default;
  virtual stack_if::stacktask_conn* alloc_conn();
  virtual stack_if::stacktask_connpeer* alloc_connpeer();
  virtual stack_if::stacktask_closesess* alloc_closesess();
  virtual stack_if::stacktask_firstwritemsg* alloc_firstwritemsg();
  virtual stack_if::stacktask_bindpeer* alloc_bindpeer();
  virtual stack_if::stacktask_writemsg* alloc_writemsg();
  virtual stack_if::stacktask_dropmsg* alloc_dropmsg();
  virtual stack_if::stacktask_closeflow* alloc_closeflow();
  virtual void free(stack_if::stack_async_op_task* task);
};

class Interface_Notify_Alloc {
 public:
  virtual ~Interface_Notify_Alloc() = default;
  virtual stack_if::stacknotify_sessconn* alloc_sessconn();
  virtual stack_if::stacknotify_sessclose* alloc_sessclose();
  virtual stack_if::stacknotify_writemsg* alloc_writemsg();
  virtual stack_if::stacknotify_readmsg* alloc_readmsg();
  virtual stack_if::stacknotify_firstreadmsg* alloc_firstreadmsg();
  virtual stack_if::stacknotify_flowexc* alloc_flowexc();
  virtual void free(stack_if::stack_async_op_task* notify);
};

// The core's entry for interface tasks: post may be called from any thread.
class Interface_Task_Queue {
 public:
  virtual ~Interface_Task_Queue() = default;
  virtual Interface_Task_Alloc& get_alloc() = 0;
  virtual void post(stack_if::stack_async_op_task* task) = 0;
};

// Builds the message objects of received data.
class Interface_Msg_Alloc {
 public:
  virtual ~Interface_Msg_Alloc() = default;
  virtual rtmfpstack::Message* create_message() = 0;
};

// The interface's notification queue: a single-threaded first-in first-out
// queue, filled by the core's handlers and emptied by the notification
// handler. Notifications still queued when it goes are deleted undelivered.
class Interface_Notify_Queue {
 public:
  Interface_Notify_Queue() = default;
  Interface_Notify_Queue(const Interface_Notify_Queue&) = delete;
  Interface_Notify_Queue& operator=(const Interface_Notify_Queue&) = delete;
  ~Interface_Notify_Queue();

  Interface_Notify_Alloc& get_alloc() { return alloc_; }
  void push(stack_if::stack_async_op_task* notify) { items_.push(notify); }
  stack_if::stack_async_op_task* pop() { return items_.pop(); }
  void free(stack_if::stack_async_op_task* notify) { alloc_.free(notify); }
  size_t size() const { return items_.size(); }

 private:
  Interface_Notify_Alloc alloc_;
  impl::pointer_fifo<stack_if::stack_async_op_task> items_;
};

namespace impl {

// Turns each notification into a call on its interface session. Runs as an
// out-terminal handler over the notification queue.
class Stack_Interface_Notify_Handler {
 public:
  // Builds the interface session of a session the far side opened, with the
  // given odd id.
  using open_responder_session_t = std::function<stack_if::interface_session*(int32_t session_id)>;

  void set_open_responder_session(open_responder_session_t open) { open_responder_ = std::move(open); }

  template <typename Outputs, typename Collections>
  void handle(stack_if::stack_async_op_task& notify, Outputs&, Collections&) {
    handle_notification(notify);
  }

 private:
  void handle_notification(stack_if::stack_async_op_task& notify);

  open_responder_session_t open_responder_;
};

using Stack_Interface_Notify_Core =
    handler_t::handler_core<handler_t::policies::out_terminal, Stack_Interface_Notify_Handler,
                            handler_t::type_list<stack_if::stack_async_op_task>, handler_t::type_list<>,
                            handler_t::type_list<>>;

}  // namespace impl
}  // namespace rtmfplib
