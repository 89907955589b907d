// The interface session: the user's operations become tasks for the core,
// the core's notifications become calls on the user's event sink.
#include <glog/logging.h>

#include <algorithm>

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_v1.h"

namespace rtmfplib {
namespace {

// Sessions made on this side take 2 × the counter: 2, 4, 6, ...
std::atomic<int32_t> next_initiator_number{1};

constexpr size_t peer_id_size = 32;

}  // namespace

stack_interface_session::stack_interface_session(int32_t id, std::shared_ptr<interface_task_link> link)
    : link_(std::move(link)),
      id_(id),
      flow_queue_limit_(current_settings().send_flow_queue_bytes),
      session_queue_limit_(current_settings().send_session_queue_bytes),
      largest_message_(current_settings().max_message_bytes) {}

stack_interface_session::~stack_interface_session() { LOG(INFO) << "interface session " << id_ << " is released"; }

void stack_interface_session::bind(const std::weak_ptr<stack_if::interface_session>& self) { visitor_.bind(self); }

void stack_interface_session::release() {
  close_with(stack_if::stacktask_closesess::REASON_RELEASE);
  {
    // Waits for an event call in progress on another thread; none starts
    // after this.
    std::lock_guard<std::recursive_mutex> events(event_lock_);
    events_.store(nullptr);
  }
  drop_owner();
}

int32_t stack_interface_session::set_events(rtmfpstack_events* events) {
  if (!is_initiator()) {
    events_.store(events);
    return 0;
  }
  std::lock_guard<std::mutex> lock(state_lock_);
  if (inner_state_.load() != JUST_CREATE) return 1;
  events_.store(events);
  inner_state_.store(READY);
  return 0;
}

int32_t stack_interface_session::connect(const std::string& url) {
  std::unique_lock<std::mutex> lock(state_lock_);
  if (inner_state_.load() != READY || !link_->attached()) return 1;
  stack_if::stacktask_conn* task = link_->allocate(&Interface_Task_Alloc::alloc_conn);
  if (task == nullptr) return 12;
  url_ = url;
  url_ptr_.store(&url_);
  is_server_session_.store(true);
  inner_state_.store(CONNECTING);
  lock.unlock();

  task->session_id = id_;
  task->url = url;
  task->embedded.assign(&visitor_);
  link_->post(task);
  return 0;
}

int32_t stack_interface_session::connect_peer(rtmfpstack::Session* server, const uint8_t* peer_id) {
  auto* server_session = dynamic_cast<stack_interface_session*>(server);
  std::unique_lock<std::mutex> lock(state_lock_);
  if (inner_state_.load() != READY || peer_id == nullptr || !link_->attached()) return 1;
  if (server_session == nullptr || server_session->link_ != link_ || server_session->state() != CONNECTED) {
    return 14;
  }
  stack_if::stacktask_connpeer* task = link_->allocate(&Interface_Task_Alloc::alloc_connpeer);
  if (task == nullptr) return 12;
  inner_state_.store(CONNECTING);
  next_flow_id_ = std::max<uint64_t>(next_flow_id_, 2);
  far_peer_id_.assign(reinterpret_cast<const char*>(peer_id), peer_id_size);
  far_peer_id_ptr_.store(reinterpret_cast<const uint8_t*>(far_peer_id_.data()));
  lock.unlock();

  task->session_id = id_;
  task->far_peer_id.assign(reinterpret_cast<const char*>(peer_id), peer_id_size);
  task->server_session_id = server_session->id_;
  task->embedded.assign(&visitor_);
  link_->post(task);
  return 0;
}

void stack_interface_session::close() { close_with(stack_if::stacktask_closesess::REASON_CLOSE); }

void stack_interface_session::close_with(int32_t reason) {
  std::unique_lock<std::mutex> lock(state_lock_);
  const int32_t state = inner_state_.load();
  if (state != CONNECTING && state != CONNECTED) return;
  if (!link_->attached()) {
    // The stack is gone: nothing is left to tell.
    inner_state_.store(CLOSED);
    return;
  }
  stack_if::stacktask_closesess* task = link_->allocate(&Interface_Task_Alloc::alloc_closesess);
  if (task == nullptr) {
    LOG(ERROR) << "No memory for close core session";
    return;
  }
  inner_state_.store(CLOSED);
  lock.unlock();

  task->session_id = id_;
  task->reason = reason;
  link_->post(task);
}

uint64_t stack_interface_session::new_flow_id() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return next_flow_id_++;
}

int32_t stack_interface_session::write(uint64_t flow, rtmfpstack::Message* message, const int32_t* metadata) {
  return post_write(flow, message, metadata, metadata != nullptr ? far_flow_of(flow) : -1);
}

int32_t stack_interface_session::write_meta(uint64_t flow, rtmfpstack::Message* message, int32_t metadata) {
  if (metadata == 0) return write(flow, message, nullptr);
  if (metadata <= 62) metadata |= is_server_session_.load() ? 64 : 128;
  return write(flow, message, &metadata);
}

bool stack_interface_session::send_queue_full() const {
  const uint64_t room = std::min(largest_message_, session_queue_limit_ / 2);
  return queued_bytes_.load() + room > session_queue_limit_;
}

int32_t stack_interface_session::post_write(uint64_t flow, rtmfpstack::Message* message, const int32_t* metadata,
                                            int64_t associated) {
  if (inner_state_.load() != CONNECTED || !link_->attached()) return 1;
  const uint64_t size = message != nullptr ? message->size() : 0;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    const auto held = queued_by_flow_.find(flow);
    const uint64_t flow_held = held != queued_by_flow_.end() ? held->second : 0;
    if (flow_held + size > flow_queue_limit_ || queued_bytes_.load() + size > session_queue_limit_) {
      // One line until the queue has drained to half.
      if (!queue_full_logged_) {
        LOG(WARNING) << "interface session " << id_ << " holds " << queued_bytes_.load() << " bytes ("
                     << flow_held << " on flow " << flow << "), its send queue is full: writes are refused";
        queue_full_logged_ = true;
      }
      return 11;
    }
    queued_by_flow_[flow] = flow_held + size;
    queued_bytes_.fetch_add(size);
  }
  stack_if::stacktask_writemsg* task;
  if (metadata != nullptr) {
    stack_if::stacktask_firstwritemsg* first = link_->allocate(&Interface_Task_Alloc::alloc_firstwritemsg);
    if (first != nullptr) {
      first->metadata = *metadata;
      first->associated = associated;
    }
    task = first;
  } else {
    task = link_->allocate(&Interface_Task_Alloc::alloc_writemsg);
  }
  if (task == nullptr) {
    unqueue(flow, size);
    return 12;
  }
  task->session_id = id_;
  task->flow_id = flow;
  task->message = message;
  link_->post(task);
  return 0;
}

void stack_interface_session::unqueue(uint64_t flow, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(state_lock_);
  const auto held = queued_by_flow_.find(flow);
  if (held == queued_by_flow_.end()) return;
  const uint64_t done = std::min(held->second, bytes);
  held->second -= done;
  if (held->second == 0) queued_by_flow_.erase(held);
  queued_bytes_.fetch_sub(done);
  if (queued_bytes_.load() <= session_queue_limit_ / 2) queue_full_logged_ = false;
}

int32_t stack_interface_session::reserved_op1(void*) {
  if (!is_connected()) return 1;
  throw still_not_implied();
}

int32_t stack_interface_session::reserved_op2(void*) {
  if (!is_connected()) return 1;
  throw still_not_implied();
}

void stack_interface_session::close_flow(uint64_t flow) {
  if (inner_state_.load() != CONNECTED) return;
  stack_if::stacktask_closeflow* task = link_->allocate(&Interface_Task_Alloc::alloc_closeflow);
  if (task == nullptr) return;
  task->session_id = id_;
  task->flow_id = flow;
  task->associated = far_flow_of(flow);
  link_->post(task);
}

int64_t stack_interface_session::far_flow_of(uint64_t flow) {
  std::lock_guard<std::mutex> lock(state_lock_);
  const auto it = by_interface_.find(flow);
  return it != by_interface_.end() ? static_cast<int64_t>(it->second) : -1;
}

void stack_interface_session::take_connection(const stack_if::stacknotify_sessconn& notify) {
  // Published values never change: a peer session keeps the far peer id it
  // was asked to reach.
  if (far_peer_id_ptr_.load() == nullptr && notify.far_peer_id.size() == peer_id_size) {
    far_peer_id_ = notify.far_peer_id;
    far_peer_id_ptr_.store(reinterpret_cast<const uint8_t*>(far_peer_id_.data()));
  }
  if (near_peer_id_ptr_.load() == nullptr && notify.near_peer_id.size() == peer_id_size) {
    near_peer_id_ = notify.near_peer_id;
    near_peer_id_ptr_.store(reinterpret_cast<const uint8_t*>(near_peer_id_.data()));
  }
  if (far_nonce_ptr_.load() == nullptr) {
    far_nonce_ = notify.far_nonce;
    far_nonce_ptr_.store(&far_nonce_);
  }
  if (near_nonce_ptr_.load() == nullptr) {
    near_nonce_ = notify.near_nonce;
    near_nonce_ptr_.store(&near_nonce_);
  }
  if (address_ptr_.load() == nullptr) {
    address_ = notify.address;
    address_ptr_.store(&address_);
  }
}

void stack_interface_session::on_sessconn(stack_if::stacknotify_sessconn& notify) {
  RTMFP_ASSERT(notify.errcode == 0, "p->errcode == 0");
  if (!is_initiator()) {
    // Announced by the server session it arrived through (on_bind_peer).
    RTMFP_ASSERT(inner_state_.load() == JUST_CREATE, "inner_state.load() == JUST_CREATE");
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      take_connection(notify);
    }
    inner_state_.store(CONNECTED);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    take_connection(notify);
  }
  std::lock_guard<std::recursive_mutex> events(event_lock_);
  // A session closed meanwhile stays closed: nothing leaves CLOSED.
  int32_t expected = CONNECTING;
  if (!inner_state_.compare_exchange_strong(expected, CONNECTED)) return;
  if (rtmfpstack_events* sink = this->sink()) sink->on_connected(0);
}

void stack_interface_session::on_sessclose(stack_if::stacknotify_sessclose& notify) {
  std::lock_guard<std::recursive_mutex> events(event_lock_);
  const int32_t previous = inner_state_.exchange(CLOSED);
  rtmfpstack_events* sink = this->sink();
  if (sink == nullptr) return;
  if (previous == CONNECTING) {
    sink->on_connected(notify.errcode);
  } else if (previous == CONNECTED) {
    sink->on_disconnected(notify.errcode);
  }
}

void stack_interface_session::on_writemsg(stack_if::stacknotify_writemsg& notify) {
  unqueue(notify.flow_id, notify.bytes);
  std::lock_guard<std::recursive_mutex> events(event_lock_);
  rtmfpstack_events* sink = this->sink();
  if (sink != nullptr && inner_state_.load() == CONNECTED) sink->on_written(notify.flow_id, notify.errcode);
}

void stack_interface_session::on_readmsg(stack_if::stacknotify_readmsg& notify) {
  uint64_t flow;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    const auto it = by_stack_.find(notify.flow_id);
    if (it == by_stack_.end()) {
      LOG(ERROR) << "Receive a message from unknonwn flow " << notify.flow_id;
      return;
    }
    flow = it->second;
  }
  std::lock_guard<std::recursive_mutex> events(event_lock_);
  rtmfpstack_events* sink = this->sink();
  if (sink != nullptr && inner_state_.load() == CONNECTED) sink->on_message(flow, notify.take_message(), notify.errcode);
}

void stack_interface_session::on_firstreadmsg(stack_if::stacknotify_firstreadmsg& notify) {
  uint64_t flow;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (notify.interface_flow_id == -1) {
      flow = next_flow_id_++;
      fresh = true;
    } else {
      flow = static_cast<uint64_t>(notify.interface_flow_id);
    }
    // Each side of the map stays unique: older pairs of either id go.
    if (const auto it = by_stack_.find(notify.flow_id); it != by_stack_.end()) {
      by_interface_.erase(it->second);
      by_stack_.erase(it);
    }
    if (const auto it = by_interface_.find(flow); it != by_interface_.end()) {
      by_stack_.erase(it->second);
      by_interface_.erase(it);
    }
    const bool inserted = by_interface_.emplace(flow, notify.flow_id).second;
    RTMFP_ASSERT(inserted, "ret.second");
    by_stack_.emplace(notify.flow_id, flow);
  }
  std::lock_guard<std::recursive_mutex> events(event_lock_);
  if (fresh) {
    rtmfpstack_events* sink = this->sink();
    if (sink == nullptr || inner_state_.load() != CONNECTED) return;
    sink->on_flow_opened(flow, &notify.metadata);
  }
  // The opening event may have closed or released the session.
  rtmfpstack_events* sink = this->sink();
  if (sink == nullptr || inner_state_.load() != CONNECTED || notify.message == nullptr) return;
  sink->on_message(flow, notify.take_message(), notify.errcode);
}

void stack_interface_session::on_flowexc(stack_if::stacknotify_flowexc& notify) {
  std::lock_guard<std::recursive_mutex> events(event_lock_);
  rtmfpstack_events* sink = this->sink();
  if (sink != nullptr && inner_state_.load() == CONNECTED) sink->on_flow_closed(notify.errcode, notify.flow_id);
}

void stack_interface_session::on_bind_peer(stack_if::interface_session* new_session) {
  auto* fresh = static_cast<stack_interface_session*>(new_session);
  RTMFP_ASSERT(is_server_session_.load(), "server_sess");
  stack_if::stacktask_bindpeer* task;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    task = link_->allocate(&Interface_Task_Alloc::alloc_bindpeer);
  }
  if (task == nullptr) {
    LOG(ERROR) << "No memory for binding peer, this session will be abandoned";
    fresh->release();
    return;
  }
  std::lock_guard<std::recursive_mutex> events(event_lock_);
  rtmfpstack_events* sink = this->sink();
  if (sink == nullptr || inner_state_.load() != CONNECTED) {
    delete task;  // the interface's tasks are plain heap objects
    fresh->release();
    return;
  }
  bool keep;
  {
    std::lock_guard<std::recursive_mutex> fresh_events(fresh->event_lock_);
    task->session_id = fresh->id_;
    task->visitor = fresh->visitor_.clone();
    fresh->link_->post(task);
    keep = sink->on_new_session(fresh->address(), fresh->far_peer_id(), fresh);
  }
  if (!keep) fresh->release();
}

namespace stack_if::st {

stack_if_session_st_v1* stack_if_session_st_v1::create_initiator(std::shared_ptr<interface_task_link> link) {
  const int32_t id = next_initiator_number.fetch_add(1) * 2;
  stack_if_session_st_v1* session = stack_interface_object<stack_if_session_st_v1>::create(id, std::move(link));
  LOG(INFO) << "interface session " << id << " is created as initiator";
  session->bind(session->shared());
  return session;
}

stack_if_session_st_v1* stack_if_session_st_v1::open_responder(int32_t id, std::shared_ptr<interface_task_link> link) {
  RTMFP_ASSERT((id & 1) != 0, "!is_initiator()");
  stack_if_session_st_v1* session = stack_interface_object<stack_if_session_st_v1>::create(id, std::move(link));
  LOG(INFO) << "interface session " << id << " is opened as responder";
  session->bind(session->shared());
  return session;
}

}  // namespace stack_if::st
}  // namespace rtmfplib
