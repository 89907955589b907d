#pragma once
// The version-1 stack interface: the poll loop, the stack object that binds
// itself to its core, and the interface session.
//
// The interface never touches protocol state. Every session operation
// becomes a task posted to the core (from any thread); everything the core
// reports comes back as a notification, delivered at the start of the next
// poll and turned into an event call on the user's sink.
//
// Locks of a session: the state lock (a mutex) guards its transitions, flow
// map, flow id counter and stored strings; the event lock (recursive) is held
// during every event call and by release, so that once release returns no
// event runs on the session. An event call may take its session's state
// lock (an event that writes, closes or releases), never the reverse; a
// server session's event lock is taken before a new peer session's.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rtmfplib/source/rtmfpstack/include/core_interface.h"
#include "rtmfplib/source/rtmfpstack/include/interface_tasks.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"

namespace rtmfplib {

// Where a stack's sessions post their tasks. The stack detaches it when it
// goes, so a session the user still holds afterwards posts nothing.
class interface_task_link {
 public:
  explicit interface_task_link(Interface_Task_Queue& queue) : queue_(&queue) {}
  interface_task_link(const interface_task_link&) = delete;
  interface_task_link& operator=(const interface_task_link&) = delete;

  bool attached() const;
  // A task from the interface's allocator; null when none could be had or
  // the stack is gone.
  template <typename T>
  T* allocate(T* (Interface_Task_Alloc::*make)()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_ != nullptr ? (queue_->get_alloc().*make)() : nullptr;
  }
  // Hands the task to the core (any thread); once the stack is gone the
  // task is deleted instead.
  void post(stack_if::stack_async_op_task* task);
  void detach();

 private:
  mutable std::mutex mutex_;
  Interface_Task_Queue* queue_;
};

class stack_interface_session : public rtmfpstack::Session, public stack_if::interface_session {
 public:
  enum state_t : int32_t { JUST_CREATE = 0, READY = 1, CONNECTING = 2, CONNECTED = 3, CLOSED = 4 };

  // Session.
  void release() override;
  int32_t set_events(rtmfpstack_events* events) override;
  int32_t connect(const std::string& url) override;
  int32_t connect_peer(rtmfpstack::Session* server, const uint8_t* peer_id) override;
  void close() override;
  uint64_t new_flow_id() override;
  int32_t write(uint64_t flow, rtmfpstack::Message* message, const int32_t* metadata) override;
  int32_t write_meta(uint64_t flow, rtmfpstack::Message* message, int32_t metadata) override;
  int32_t reserved_op1(void* argument) override;
  int32_t reserved_op2(void* argument) override;
  void close_flow(uint64_t flow) override;
  uint64_t queued_bytes() const override { return queued_bytes_.load(); }
  bool send_queue_full() const override;
  bool is_connected() const override { return inner_state_.load() == CONNECTED; }
  const uint8_t* far_peer_id() const override { return far_peer_id_ptr_.load(); }
  const std::string* far_nonce() const override { return far_nonce_ptr_.load(); }
  const uint8_t* near_peer_id() const override { return near_peer_id_ptr_.load(); }
  const std::string* near_nonce() const override { return near_nonce_ptr_.load(); }
  const rtmfp_address* address() const override { return address_ptr_.load(); }
  const std::string* url() const override { return url_ptr_.load(); }

  // What the notification handler calls.
  void on_sessconn(stack_if::stacknotify_sessconn& notify) override;
  void on_sessclose(stack_if::stacknotify_sessclose& notify) override;
  void on_writemsg(stack_if::stacknotify_writemsg& notify) override;
  void on_readmsg(stack_if::stacknotify_readmsg& notify) override;
  void on_firstreadmsg(stack_if::stacknotify_firstreadmsg& notify) override;
  void on_flowexc(stack_if::stacknotify_flowexc& notify) override;
  void on_bind_peer(stack_if::interface_session* new_session) override;

  // The stack flow id the flow is paired with, or -1.
  int64_t far_flow_of(uint64_t flow);
  // Allocates and posts a write task (with the metadata block when given);
  // 11 when the message does not fit the flow's or the session's send queue.
  int32_t post_write(uint64_t flow, rtmfpstack::Message* message, const int32_t* metadata, int64_t associated);

  int32_t session_id() const { return id_; }
  bool is_initiator() const { return (id_ & 1) == 0; }
  int32_t state() const { return inner_state_.load(); }

 protected:
  stack_interface_session(int32_t id, std::shared_ptr<interface_task_link> link);
  ~stack_interface_session() override;
  // Refers the session's own visitor to it; the object is owned by then.
  void bind(const std::weak_ptr<stack_if::interface_session>& self);
  // Drops the user's reference: the object may be gone when it returns.
  virtual void drop_owner() = 0;

 private:
  // Closes with the reason (0 close, 1 release) when connecting or connected.
  void close_with(int32_t reason);
  // The sink to call, under the event lock; null once released.
  rtmfpstack_events* sink() const { return events_.load(); }
  // Copies what the connection report says (under the state lock).
  void take_connection(const stack_if::stacknotify_sessconn& notify);
  // The stack holds the bytes of a message of the flow no more.
  void unqueue(uint64_t flow, uint64_t bytes);

  std::mutex state_lock_;
  std::recursive_mutex event_lock_;
  std::atomic<rtmfpstack_events*> events_{nullptr};
  std::shared_ptr<interface_task_link> link_;
  stack_if::embedded_visitor visitor_;
  const int32_t id_;
  std::atomic<bool> is_server_session_{false};
  std::string far_peer_id_;
  std::string far_nonce_;
  std::string near_peer_id_;
  std::string near_nonce_;
  std::string url_;
  rtmfp_address address_;
  // The flow map: interface flow id to stack flow id, and back.
  std::map<uint64_t, uint64_t> by_interface_;
  std::map<uint64_t, uint64_t> by_stack_;
  uint64_t next_flow_id_ = 2;
  // Bytes of written messages the stack holds, per flow and in all, until
  // their reports come back; the limits are the settings at creation.
  std::map<uint64_t, uint64_t> queued_by_flow_;
  std::atomic<uint64_t> queued_bytes_{0};
  const uint64_t flow_queue_limit_;
  const uint64_t session_queue_limit_;
  const uint64_t largest_message_;
  bool queue_full_logged_ = false;
  std::atomic<int32_t> inner_state_{JUST_CREATE};
  std::atomic<const uint8_t*> far_peer_id_ptr_{nullptr};
  std::atomic<const std::string*> far_nonce_ptr_{nullptr};
  std::atomic<const uint8_t*> near_peer_id_ptr_{nullptr};
  std::atomic<const std::string*> near_nonce_ptr_{nullptr};
  std::atomic<const rtmfp_address*> address_ptr_{nullptr};
  std::atomic<const std::string*> url_ptr_{nullptr};
};

namespace stack_if::st {

class stack_if_session_st_v1 final : public stack_interface_session,
                                     public stack_interface_object<stack_if_session_st_v1> {
 public:
  // A session this side makes: the next even id of the process (2, 4, ...).
  static stack_if_session_st_v1* create_initiator(std::shared_ptr<interface_task_link> link);
  // The session of one the far side opened, with its odd id.
  static stack_if_session_st_v1* open_responder(int32_t id, std::shared_ptr<interface_task_link> link);

 private:
  friend class stack_interface_object<stack_if_session_st_v1>;
  stack_if_session_st_v1(int32_t id, std::shared_ptr<interface_task_link> link)
      : stack_interface_session(id, std::move(link)) {}
  ~stack_if_session_st_v1() override = default;
  void drop_owner() override { release_self(); }
};

}  // namespace stack_if::st

namespace impl {

// The poll loop of a stack: a pass delivers the waiting events and then
// polls the core; run repeats passes, sleeping while idle.
class stack_poll_impl : public rtmfpstack {
 public:
  // Milliseconds run waits after the 1st, 2nd, ... idle pass in a row; from
  // the ninth on the last entry.
  static constexpr uint32_t idle_sleep_ms[9] = {0, 1, 1, 1, 5, 5, 5, 5, 50};
  using sleeper = std::function<void(uint32_t ms)>;

  int run(int* reason) override;
  int poll(int* reason) override;
  void request_stop() override { stop_.store(1); }
  void clear_stop() override { stop_.store(0); }
  bool stop_requested() const override { return stop_.load() != 0; }

  // run waits through the sleeper, which is called for every idle pass
  // (also with 0); by default the calling thread sleeps.
  void set_sleeper(sleeper sleep) { sleep_ = std::move(sleep); }

 protected:
  stack_poll_impl();
  // The core a pass polls after the events; null for none.
  virtual Core_Interface* poll_core() = 0;

 private:
  std::atomic<int32_t> stop_{0};
  sleeper sleep_;
};

}  // namespace impl

namespace stack_if::st {

// The stack of this build: owns its core and binds itself to it.
class v1 final : public impl::stack_poll_impl {
 public:
  explicit v1(std::unique_ptr<Core_Interface> core);
  ~v1() override;
  v1(const v1&) = delete;
  v1& operator=(const v1&) = delete;

  rtmfpstack::Session* create_session() override;
  rtmfpstack::Message* create_message() override;
  int run_tasks(int* reason) override;
  rtmfpstack::Session* open_responder_session(int32_t session_id) override;

  Core_Interface& core() { return *core_; }

 protected:
  Core_Interface* poll_core() override { return core_.get(); }

 private:
  class message_alloc final : public Interface_Msg_Alloc {
   public:
    explicit message_alloc(v1& stack) : stack_(stack) {}
    rtmfpstack::Message* create_message() override { return stack_.create_message(); }

   private:
    v1& stack_;
  };

  stack_if_session_st_v1* open_responder(int32_t session_id);

  std::unique_ptr<Core_Interface> core_;
  Interface_Notify_Queue notifications_;
  Interface_Task_Alloc tasks_;
  message_alloc messages_{*this};
  std::shared_ptr<interface_task_link> link_;
  std::unique_ptr<impl::Stack_Interface_Notify_Core> notify_;
};

}  // namespace stack_if::st
}  // namespace rtmfplib
