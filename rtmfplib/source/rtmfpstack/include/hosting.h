#pragma once
// Delay hosting: every time-driven activity of the stack is a task that asks
// to come back after a delay. A hosting handler holds such tasks, keeps one
// timer armed for the earliest of them (through its timeout handler) and
// hands each task back when it is due. Delays are served in steps of at most
// DELAY_MAX, and the instance's rule for a due task is applied at every step,
// so a task whose session has gone comes back early. A new request re-arms
// the timer only when the armed deadline lies more than the instance's slack
// after the request's due time.
//
// Times come from the engine clock; the timeout handler's timer is the
// engine's timer type, so tests drive all of this on simulated time.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"
#include "rtmfplib/source/rtmfpstack/include/handler_core.h"
#include "rtmfplib/source/rtmfpstack/include/tasks.h"

namespace rtmfplib::impl {

constexpr int32_t DELAY_MAX = 15000;
// Delays of 4 ms or less (negative ones included) become this.
constexpr int32_t DELAY_MIN = 5;

// Arms, re-arms and cancels one timer for a hosting handler. A notify with
// the cancelled flag clear arms the timer for its delay (ending any pending
// wait with an error); one with the flag set cancels the timer and goes back
// to its pool at once. When a wait completes the notify goes to the output
// queue without a trigger, its flag telling whether the wait ended with an
// error.
class Timeout_Handler {
 public:
  using task_type = timeout_notify;

  explicit Timeout_Handler(boost::asio::io_context& io) : timer_(io) {}
  Timeout_Handler(const Timeout_Handler&) = delete;
  Timeout_Handler& operator=(const Timeout_Handler&) = delete;

  void handle(timeout_notify* notify, handler_t::queue_adapter<timeout_notify>& output);

 private:
  core::common::EngineTimer timer_;
  // A wait that completes after this handler has gone touches nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The rules for a due task, one per hosting instance. Each may set the
// task's remaining delay.
struct HSMgr_Hosting_Prehandler {
  static constexpr int32_t slack_ms = 1000;
  // An initiator session whose handshake is over comes back at once.
  static void on_due(delay_hosting& task);
};

struct SessMgr_Hosting_Prehandler {
  static constexpr int32_t slack_ms = 25;
  // A failed, lingering or closed session comes back at once.
  static void on_due(delay_hosting& task);
};

struct Flows_Timeout_Hosting_Prehandler {
  static constexpr int32_t slack_ms = 10;
  // The send-flow side of an open session waits for its retransmission
  // deadline; anything else comes back at once.
  static void on_due(delay_hosting& task);
};

struct Flow_Linger_Hosting_Prehandler {
  static constexpr int32_t slack_ms = 3000;
  // A flow of a session that is no longer open comes back at once.
  static void on_due(delay_hosting& task);
};

struct IORecv_Hosting_Prehandler {
  static constexpr int32_t slack_ms = 1000;
  static void on_due(recv_retry& task) { task.delay = 0; }

  // All its requests have the same delay, so arrival order is due order.
  template <typename T>
  class list_adapter {
   public:
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    T* top() const { return items_.front(); }
    void pop() { items_.pop_front(); }
    void push(T* task) { items_.push_back(task); }

   private:
    std::deque<T*> items_;
  };
};

// Waiting tasks by due time, the earliest at the top.
template <typename T>
class due_heap {
 public:
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  T* top() const { return items_.top(); }
  void pop() { items_.pop(); }
  void push(T* task) { items_.push(task); }

 private:
  struct later {
    bool operator()(const T* a, const T* b) const { return a->due > b->due; }
  };
  std::priority_queue<T*, std::vector<T*>, later> items_;
};

// Inputs: timeout_notify (from its timeout handler), the requests,
// exit_notify. Outputs: timeout_notify (to its timeout handler), the due
// requests.
template <typename Prehandler, typename Container>
class hosting_handler_t {
 public:
  using request_type = std::remove_pointer_t<decltype(std::declval<Container&>().top())>;
  using inputs = handler_t::type_list<timeout_notify, request_type, exit_notify>;
  using outputs = handler_t::type_list<timeout_notify, request_type>;

  hosting_handler_t() : base_us_(core::common::getTimeMicros()) {}

  // Milliseconds on the hosting clock.
  int64_t now() const { return (core::common::getTimeMicros() - base_us_) / 1000; }
  size_t waiting() const { return waiting_.size(); }
  bool armed() const { return armed_; }
  int64_t armed_deadline() const { return deadline_; }
  // The armed deadline on the engine clock, in microseconds.
  int64_t armed_deadline_us() const { return base_us_ + deadline_ * 1000; }
  bool stopped() const { return stopped_; }

  template <typename Outputs, typename Collections>
  bool handle(timeout_notify& notify, Outputs& outputs, Collections&) {
    if (notify.cancelled) return true;
    armed_ = false;
    const int64_t current = now();
    while (!waiting_.empty()) {
      request_type* task = waiting_.top();
      if (current < task->due) {
        arm(static_cast<uint32_t>(task->due - current), std::get<0>(outputs));
        break;
      }
      waiting_.pop();
      Prehandler::on_due(*task);
      if (task->delay > DELAY_MIN) {
        const int32_t step = std::min(task->delay, DELAY_MAX);
        task->delay -= step;
        task->due = current + step;
        waiting_.push(task);
        continue;
      }
      std::get<1>(outputs).push(task);
    }
    return true;
  }

  template <typename Outputs, typename Collections>
  bool handle(request_type& task, Outputs& outputs, Collections&) {
    // After the exit nothing is held any more: the request is recycled.
    if (stopped_) return true;
    int32_t delay = task.delay;
    if (delay < 0) LOG(WARNING) << "hosting task request a delay time less than zero: " << delay;
    if (delay < DELAY_MIN) delay = DELAY_MIN;
    task.delay = delay;
    const int32_t step = std::min(delay, DELAY_MAX);
    const int64_t current = now();
    if (waiting_.empty() || !armed_ || deadline_ - current > int64_t{delay} + Prehandler::slack_ms) {
      arm(static_cast<uint32_t>(step), std::get<0>(outputs));
    }
    task.delay = delay - step;
    task.due = current + step;
    waiting_.push(&task);
    return false;
  }

  template <typename Outputs, typename Collections>
  void handle(exit_notify&, Outputs& outputs, Collections&) {
    stopped_ = true;
    while (!waiting_.empty()) {
      request_type* task = waiting_.top();
      waiting_.pop();
      std::get<1>(outputs).free(task);
    }
    auto& timer = std::get<0>(outputs);
    timeout_notify* cancel = timer.alloc();
    cancel->delay = 0;
    cancel->cancelled = 1;
    armed_ = false;
    timer.push(cancel);
  }

 private:
  void arm(uint32_t ms, handler_t::queue_adapter<timeout_notify>& timer) {
    RTMFP_ASSERT(ms <= static_cast<uint32_t>(DELAY_MAX), "timeout <= DELAY_MAX");
    timeout_notify* notify = timer.alloc();
    notify->delay = ms;
    notify->cancelled = 0;
    armed_ = true;
    armed_ms_ = ms;
    deadline_ = now() + ms;
    timer.push(notify);
  }

  Container waiting_;
  const int64_t base_us_;
  bool armed_ = false;
  bool stopped_ = false;
  uint32_t armed_ms_ = 0;
  int64_t deadline_ = 0;
};

// The handler cores of the five hosting instances; they use no collection.
template <typename Prehandler, typename Container>
using hosting_core = handler_t::handler_core<
    handler_t::policies::standard, hosting_handler_t<Prehandler, Container>,
    typename hosting_handler_t<Prehandler, Container>::inputs, typename hosting_handler_t<Prehandler, Container>::outputs,
    handler_t::type_list<>>;

using HSMgr_Hosting = hosting_core<HSMgr_Hosting_Prehandler, due_heap<delay_hosting>>;
using SessMgr_Hosting = hosting_core<SessMgr_Hosting_Prehandler, due_heap<delay_hosting>>;
using Flows_Timeout_Hosting = hosting_core<Flows_Timeout_Hosting_Prehandler, due_heap<delay_hosting>>;
using Flow_Linger_Hosting = hosting_core<Flow_Linger_Hosting_Prehandler, due_heap<delay_hosting>>;
using IORecv_Hosting =
    hosting_core<IORecv_Hosting_Prehandler, IORecv_Hosting_Prehandler::list_adapter<recv_retry>>;

// A delay hosting object: the hosting core with its own timeout handler and
// the queue the timer's notifications wait in until the stack's poll runs
// them (run_timeouts).
template <typename Core>
class hosting_object {
 public:
  explicit hosting_object(boost::asio::io_context& io) : timer_(io) {
    timer_.output().bind_as_outqueue(timeouts_);
    core_.template output<0>().bind_as_outqueue(timer_);
  }
  hosting_object(const hosting_object&) = delete;
  hosting_object& operator=(const hosting_object&) = delete;

  Core& core() { return core_; }
  cache_queue_singlethread_t<timeout_notify>& timeout_queue() { return timeouts_; }
  // The entry the stack's poll fires.
  int run_timeouts() { return core_.template run_all<0>(timeouts_); }

 private:
  Core core_;
  cache_queue_singlethread_t<timeout_notify> timeouts_;
  handler_t::async_handler<Timeout_Handler> timer_;
};

}  // namespace rtmfplib::impl
