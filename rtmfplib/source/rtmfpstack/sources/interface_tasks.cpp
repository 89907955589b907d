/*
 * Carries the life of stack tasks and notifications: creating them, handing notifications to the
 * session they concern, and destroying them with whatever they still hold. An allocator gives out
 * an empty object, which is filled in and queued. The handler then locks the notification's
 * visitor, which turns a weak reference into a session pointer for the length of one call, and
 * picks the session method by the type number. A session that is already gone simply gets no call.
 * Messages and visitors still attached to a notification go when it is deleted, so delivery needs
 * no cleanup of its own.
 */
#include "rtmfplib/source/rtmfpstack/include/interface_tasks.h"

#include <glog/logging.h>

#include <new>

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib {
namespace stack_if {

// The task owns its message. Code that passes the message on must clear the pointer first, or it
// is released twice.
stacktask_writemsg::~stacktask_writemsg() {
  if (message != nullptr) message->release();
}

stacktask_bindpeer::~stacktask_bindpeer() {
  if (visitor != nullptr) visitor->free();
}

// The visitor belongs to this notification, so it must be one that free() may dispose of, such as
// the result of clone().
stacknotify_cloned::~stacknotify_cloned() {
  if (visitor != nullptr) visitor->free();
}

stacknotify_readmsg::~stacknotify_readmsg() {
  if (message != nullptr) message->release();
}

namespace st {

// Copies only the weak reference. A lock held on this visitor stays with it, and the copy starts
// unlocked.
Interface_Sess_Visitor* if_sess_visitor_v1::clone() const {
  auto* copy = new heap_visitor();
  copy->session_ = session_;
  return copy;
}

void if_sess_visitor_v1::assign(const Interface_Sess_Visitor* other) {
  // The cast gives null both for a null argument and for a visitor of another kind; either way
  // this visitor ends up referring to nothing.
  const auto* source = dynamic_cast<const if_sess_visitor_v1*>(other);
  if (source == nullptr) {
    session_.reset();
  } else {
    session_ = source->session_;
  }
}

void if_sess_visitor_v1::bind(const std::weak_ptr<interface_session>& session) {
  // The strong pointer is made before session_ changes, so when this throws the earlier reference
  // is still in place.
  const std::shared_ptr<interface_session> alive(session);  // std::bad_weak_ptr when gone
  session_ = alive;
}

interface_session* if_sess_visitor_v1::lock() {
  // Keeping the strong pointer in a member stops the session from being destroyed during the call.
  // The result is null if the session has already gone.
  locked_ = session_.lock();
  return locked_.get();
}

}  // namespace st
}  // namespace stack_if

namespace {

template <typename T>
T* zeroed() {
  // With nothrow, running out of memory yields null instead of an exception, so callers of the
  // alloc functions can get null.
  return new (std::nothrow) T();
}

// Locks a visitor for one call and unlocks it however the call ends.
class visitor_lock {
 public:
  explicit visitor_lock(Interface_Sess_Visitor* visitor)
      : visitor_(visitor), session_(visitor != nullptr ? visitor->lock() : nullptr) {}
  ~visitor_lock() {
    if (visitor_ != nullptr) visitor_->unlock();
  }
  // A copy would unlock the same visitor a second time.
  visitor_lock(const visitor_lock&) = delete;
  visitor_lock& operator=(const visitor_lock&) = delete;

  stack_if::interface_session* session() const { return session_; }

 private:
  Interface_Sess_Visitor* visitor_;
  stack_if::interface_session* session_;
};

}  // namespace

stack_if::stacktask_conn* Interface_Task_Alloc::alloc_conn() { return zeroed<stack_if::stacktask_conn>(); }
stack_if::stacktask_connpeer* Interface_Task_Alloc::alloc_connpeer() { return zeroed<stack_if::stacktask_connpeer>(); }
stack_if::stacktask_closesess* Interface_Task_Alloc::alloc_closesess() {
  return zeroed<stack_if::stacktask_closesess>();
}
stack_if::stacktask_firstwritemsg* Interface_Task_Alloc::alloc_firstwritemsg() {
  return zeroed<stack_if::stacktask_firstwritemsg>();
}
stack_if::stacktask_bindpeer* Interface_Task_Alloc::alloc_bindpeer() { return zeroed<stack_if::stacktask_bindpeer>(); }
stack_if::stacktask_writemsg* Interface_Task_Alloc::alloc_writemsg() { return zeroed<stack_if::stacktask_writemsg>(); }
stack_if::stacktask_dropmsg* Interface_Task_Alloc::alloc_dropmsg() { return zeroed<stack_if::stacktask_dropmsg>(); }
stack_if::stacktask_closeflow* Interface_Task_Alloc::alloc_closeflow() {
  return zeroed<stack_if::stacktask_closeflow>();
}
void Interface_Task_Alloc::free(stack_if::stack_async_op_task* task) { delete task; }

stack_if::stacknotify_sessconn* Interface_Notify_Alloc::alloc_sessconn() {
  return zeroed<stack_if::stacknotify_sessconn>();
}
stack_if::stacknotify_sessclose* Interface_Notify_Alloc::alloc_sessclose() {
  return zeroed<stack_if::stacknotify_sessclose>();
}
stack_if::stacknotify_writemsg* Interface_Notify_Alloc::alloc_writemsg() {
  return zeroed<stack_if::stacknotify_writemsg>();
}
stack_if::stacknotify_readmsg* Interface_Notify_Alloc::alloc_readmsg() {
  return zeroed<stack_if::stacknotify_readmsg>();
}
stack_if::stacknotify_firstreadmsg* Interface_Notify_Alloc::alloc_firstreadmsg() {
  return zeroed<stack_if::stacknotify_firstreadmsg>();
}
stack_if::stacknotify_flowexc* Interface_Notify_Alloc::alloc_flowexc() {
  return zeroed<stack_if::stacknotify_flowexc>();
}
void Interface_Notify_Alloc::free(stack_if::stack_async_op_task* notify) { delete notify; }

// Notifications still waiting are destroyed without being delivered, which also releases the
// messages they own.
Interface_Notify_Queue::~Interface_Notify_Queue() {
  while (stack_if::stack_async_op_task* notify = items_.pop()) alloc_.free(notify);
}

namespace impl {

void Stack_Interface_Notify_Handler::handle_notification(stack_if::stack_async_op_task& notify) {
  using namespace stack_if;
  const uint32_t optype = notify.optype();
  RTMFP_ASSERT(optype >= stack_async_op_task::NOTIFY_BEGIN, "optype >= stack_async_op_task::NOTIFY_BEGIN");
  // The casts below trust this number alone, so an object reporting 101 to 106 must really be of
  // the matching type.
  if (optype < 101 || optype > 106) {
    LOG(WARNING) << "Unknown notification type " << optype;
    return;
  }

  if (optype == 101) {
    auto& connected = static_cast<stacknotify_sessconn&>(notify);
    // The lowest bit of the id tells who opened the session: 3 is odd and takes this branch, while
    // 2 is even and goes on to the ordinary delivery below.
    if ((connected.session_id & 1) != 0) {
      // A session the far side opened: it gets its interface session, and the
      // server session it arrived through announces it.
      interface_session* fresh = open_responder_(connected.session_id);
      if (fresh == nullptr) return;
      // The new session learns of its connection before the server session hears about it, so
      // on_bind_peer gets a session that is already set up.
      fresh->on_sessconn(connected);
      const visitor_lock server(connected.visitor);
      if (server.session() != nullptr) {
        server.session()->on_bind_peer(fresh);
      } else {
        // With no server session left to take it over, the new session is released at once.
        fresh->release();
      }
      return;
    }
  }

  const visitor_lock target(static_cast<stacknotify_sessbasic&>(notify).visitor);
  interface_session* session = target.session();
  if (session == nullptr) return;
  switch (optype) {
    case 101:
      session->on_sessconn(static_cast<stacknotify_sessconn&>(notify));
      break;
    case 102:
      session->on_sessclose(static_cast<stacknotify_sessclose&>(notify));
      break;
    case 103:
      session->on_writemsg(static_cast<stacknotify_writemsg&>(notify));
      break;
    case 104:
      session->on_readmsg(static_cast<stacknotify_readmsg&>(notify));
      break;
    case 105:
      session->on_firstreadmsg(static_cast<stacknotify_firstreadmsg&>(notify));
      break;
    // Only 106 can arrive here, because the range check above has turned away the other numbers.
    default:
      session->on_flowexc(static_cast<stacknotify_flowexc&>(notify));
      break;
  }
}

}  // namespace impl
}  // namespace rtmfplib
