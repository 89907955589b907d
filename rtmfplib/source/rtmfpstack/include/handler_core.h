#pragma once
// The pipeline framework every handler of the stack runs in. Work travels as
// tasks: plain records passed by pointer, each with exactly one holder at a
// time (a queue slot, the handler handling it, a hosting list or an
// asynchronous operation). Tasks come from pools and go back to them when done
// ("recycled": reset to their default contents, every reference released).
//
// A handler writes into a queue through an adapter (trigger, alloc, push,
// free). The trigger runs the consumer's loop for that queue, so the pipeline
// is processed depth-first. A handler core holds one handler object, a run
// loop per input (with a running flag that makes a re-entrant trigger return
// 0 and an optional exception adapter), one adapter per output and references
// to the collections the handler works on. A handler gives up one task by
// raising a handler_failure; other exceptions leave the loop.
//
// Single-threaded: nothing here is locked.
#include <glog/logging.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib {

namespace handler_t {

// Raised by a handler to give up the task it is handling.
class handler_failure : public std::exception {
 public:
  explicit handler_failure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace handler_t

namespace impl {

// A packet-building error (encoder or chunk failure) carried on as a handler
// failure with the replaced error's text.
class data_generate_fail : public handler_t::handler_failure {
 public:
  using handler_failure::handler_failure;
};

struct Merge_Pub {
  class chunk_out_fail : public handler_t::handler_failure {
   public:
    chunk_out_fail() : handler_failure("chunk out failure") {}
  };
};

class handshake_create_fail : public handler_t::handler_failure {
 public:
  handshake_create_fail() : handler_failure("Handshake create failure") {}
};

class data_parse_fail : public handler_t::handler_failure {
 public:
  using handler_failure::handler_failure;
};

class flow_invalid_fail : public handler_t::handler_failure {
 public:
  flow_invalid_fail() : handler_failure("Session could not handle flows") {}
};

class session_create_fail : public handler_t::handler_failure {
 public:
  session_create_fail() : handler_failure("Session create failure") {}
};

class flow_notexist_fail : public handler_t::handler_failure {
 public:
  flow_notexist_fail() : handler_failure("Flow not exist") {}
};

class no_session_fail : public handler_t::handler_failure {
 public:
  no_session_fail() : handler_failure("Session is not exist anymore") {}
};

class packet_crc_fail : public handler_t::handler_failure {
 public:
  packet_crc_fail() : handler_failure("RAW packet decode failure") {}
};

}  // namespace impl

namespace queue {

// Who owns a queue's pool: the queue itself, or another queue whose pool it
// shares so that a task is recycled into the pool it came from.
struct Alloc_contain_scheme {};
struct Alloc_aggre_scheme {};

// A push into an occupied one-slot queue. Not a handler failure: it leaves
// the run loop.
class queue_overflow : public std::exception {
 public:
  const char* what() const noexcept override { return "The queue is overflow"; }
};

}  // namespace queue

namespace collect {

class collection_fail : public std::exception {
 public:
  const char* what() const noexcept override { return "Collection failure"; }
};

}  // namespace collect

namespace impl {

// Resets a task to its default contents. Task types with something cheaper
// to do than assigning a default object overload this.
template <typename T>
void reset_task(T& task) {
  task = T();
}

// An array of task pointers and a read index: the storage of the pooled queue
// and of its pool's free list. Pushing compacts the array once it holds 10241
// entries or more and some have been read; nothing bounds it otherwise.
template <typename T>
class pointer_fifo {
 public:
  static constexpr size_t compact_at = 10241;

  void push(T* task) {
    items_.push_back(task);
    if (items_.size() >= compact_at && read_ != 0) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(read_));
      read_ = 0;
    }
  }
  // Null when empty.
  T* pop() {
    if (read_ == items_.size()) return nullptr;
    T* task = items_[read_++];
    if (read_ == items_.size()) {
      items_.clear();
      read_ = 0;
    }
    return task;
  }
  // Waiting tasks: array length minus read index.
  size_t size() const { return items_.size() - read_; }
  bool empty() const { return size() == 0; }
  size_t array_length() const { return items_.size(); }
  size_t read_index() const { return read_; }

 private:
  std::vector<T*> items_;
  size_t read_ = 0;
};

// The reusable task objects of one task type. Elements, once created, stay
// until the pool goes.
template <typename T>
class task_pool {
 public:
  task_pool() = default;
  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;

  T* alloc() {
    if (T* task = free_.pop()) return task;
    elements_.push_back(std::make_unique<T>());
    return elements_.back().get();
  }
  void free(T* task) {
    reset_task(*task);
    free_.push(task);
  }
  size_t created() const { return elements_.size(); }
  size_t available() const { return free_.size(); }

 private:
  std::vector<std::unique_ptr<T>> elements_;
  pointer_fifo<T> free_;
};

// One slot and exactly one preallocated element.
template <typename T>
class single_element_queue_t {
 public:
  single_element_queue_t() = default;
  single_element_queue_t(const single_element_queue_t&) = delete;
  single_element_queue_t& operator=(const single_element_queue_t&) = delete;

  T* alloc() {
    RTMFP_ASSERT(!b_alloced, "!b_alloced\nTry to request a object has been alloced");
    b_alloced = true;
    return &obj_;
  }
  void push(T* task) {
    if (slot_ != nullptr) throw queue::queue_overflow();
    slot_ = task;
  }
  T* pop() { return std::exchange(slot_, nullptr); }
  void free(T* task) {
    RTMFP_ASSERT(b_alloced, "b_alloced\nRecycle an element not assigned by me");
    RTMFP_ASSERT(task == &obj_, "p == &obj");
    reset_task(obj_);
    b_alloced = false;
  }
  size_t size() const { return slot_ != nullptr ? 1 : 0; }

 private:
  T obj_;
  bool b_alloced = false;
  T* slot_ = nullptr;
};

// The pool a queue allocates from: its own, or the one of another queue.
template <typename T, typename Scheme>
class pool_holder {
 public:
  pool_holder()
    requires std::is_same_v<Scheme, queue::Alloc_contain_scheme>
      : own_(std::make_unique<task_pool<T>>()), pool_(own_.get()) {}
  explicit pool_holder(task_pool<T>& shared)
    requires std::is_same_v<Scheme, queue::Alloc_aggre_scheme>
      : pool_(&shared) {}

  task_pool<T>& pool() { return *pool_; }

 private:
  std::unique_ptr<task_pool<T>> own_;
  task_pool<T>* pool_;
};

// One slot; its elements come from a pool, so any number may exist.
template <typename T, typename Scheme = queue::Alloc_contain_scheme>
class cache_single_element_queue_t : public pool_holder<T, Scheme> {
 public:
  using pool_holder<T, Scheme>::pool_holder;
  cache_single_element_queue_t(const cache_single_element_queue_t&) = delete;
  cache_single_element_queue_t& operator=(const cache_single_element_queue_t&) = delete;

  T* alloc() { return this->pool().alloc(); }
  void push(T* task) {
    if (slot_ != nullptr) throw queue::queue_overflow();
    slot_ = task;
  }
  T* pop() { return std::exchange(slot_, nullptr); }
  void free(T* task) { this->pool().free(task); }
  size_t size() const { return slot_ != nullptr ? 1 : 0; }

 private:
  T* slot_ = nullptr;
};

// An unbounded first-in first-out queue with a pool.
template <typename T, typename Scheme = queue::Alloc_contain_scheme>
class cache_queue_singlethread_t : public pool_holder<T, Scheme> {
 public:
  using pool_holder<T, Scheme>::pool_holder;
  cache_queue_singlethread_t(const cache_queue_singlethread_t&) = delete;
  cache_queue_singlethread_t& operator=(const cache_queue_singlethread_t&) = delete;

  T* alloc() { return this->pool().alloc(); }
  void push(T* task) { items_.push(task); }
  T* pop() { return items_.pop(); }
  void free(T* task) { this->pool().free(task); }
  size_t size() const { return items_.size(); }
  size_t array_length() const { return items_.array_length(); }
  size_t read_index() const { return items_.read_index(); }

 private:
  pointer_fifo<T> items_;
};

}  // namespace impl

namespace handler_t {

// How a handler writes into a queue. Until it is bound, the trigger does
// nothing and returns 0 and alloc, push and free are unset.
template <typename T>
class queue_adapter {
 public:
  using task_type = T;

  template <typename Queue>
  void bind_as_outqueue(Queue& queue) {
    alloc_ = [&queue] { return queue.alloc(); };
    push_ = [&queue](T* task) { queue.push(task); };
    free_ = [&queue](T* task) { queue.free(task); };
  }
  // The consumer's run-all entry for the bound queue.
  void bind_trigger(std::function<int()> trigger) { trigger_ = std::move(trigger); }

  int trigger() const { return trigger_ ? trigger_() : 0; }
  T* alloc() const { return alloc_(); }
  // Ownership passes to the queue.
  void push(T* task) const { push_(task); }
  void free(T* task) const { free_(task); }
  bool bound() const { return static_cast<bool>(push_); }

 private:
  std::function<int()> trigger_;
  std::function<T*()> alloc_;
  std::function<void(T*)> push_;
  std::function<void(T*)> free_;
};

// A task type with a mark, so that one handler can have two outputs of one
// type bound to different consumers.
template <typename T, int Mark>
struct markedtask {
  using task_type = T;
  static constexpr int mark = Mark;
};

template <typename T>
struct task_of {
  using type = T;
};
template <typename T, int Mark>
struct task_of<markedtask<T, Mark>> {
  using type = T;
};
template <typename T>
using task_of_t = typename task_of<T>::type;

template <typename... T>
struct type_list {};

namespace policies {
// Fires the trigger of every output after each task.
struct standard {};
// For handlers without outputs: fires nothing.
struct out_terminal {};
}  // namespace policies

// An asynchronous operation of a component, bound like a queue: pushing a
// task starts the operation, which later pushes the task (or its result) into
// an ordinary queue through its output, without firing a trigger. Tasks come
// from and go back to the pool behind that output.
template <typename Component>
class async_handler {
 public:
  using task_type = typename Component::task_type;

  template <typename... Args>
  explicit async_handler(Args&&... args) : component_(std::forward<Args>(args)...) {}

  Component& component() { return component_; }
  queue_adapter<task_type>& output() { return output_; }

  task_type* alloc() { return output_.alloc(); }
  void push(task_type* task) { component_.handle(task, output_); }
  void free(task_type* task) { output_.free(task); }

 private:
  Component component_;
  queue_adapter<task_type> output_;
};

template <typename Policy, typename Handler, typename Inputs, typename Outputs, typename Collections>
class handler_core;

// Policy: standard or out_terminal. Handler: a class with one handle(task,
// outputs, collections) per input type, returning void (the task is recycled)
// or bool (true recycled, false kept or passed on). Collections: the types the
// handler works on, held by pointer in list order.
template <typename Policy, typename Handler, typename... In, typename... Out, typename... Col>
class handler_core<Policy, Handler, type_list<In...>, type_list<Out...>, type_list<Col...>> {
 public:
  static constexpr int run_all_count = 2147483647;
  using handler_type = Handler;
  using inputs_t = std::tuple<In...>;
  using outputs_t = std::tuple<queue_adapter<task_of_t<Out>>...>;
  using collections_t = std::tuple<Col*...>;

  template <typename... Args>
  explicit handler_core(Args&&... args) : handler_(std::forward<Args>(args)...) {}
  handler_core(const handler_core&) = delete;
  handler_core& operator=(const handler_core&) = delete;

  Handler& handler() { return handler_; }
  outputs_t& outputs() { return outputs_; }
  template <size_t N>
  auto& output() {
    return std::get<N>(outputs_);
  }
  collections_t& collections() { return collections_; }
  template <size_t I>
  queue_adapter<std::tuple_element_t<I, inputs_t>>& exception_adapter() {
    return std::get<I>(exceptions_);
  }
  template <size_t I>
  bool running() const {
    return running_[I];
  }

  // Run entries of input I over its queue; they share the input's running
  // flag and return the number of tasks taken.
  template <size_t I, typename Queue>
  int run_one(Queue& queue) {
    return run<I>(queue, 1);
  }
  template <size_t I, typename Queue>
  int run_all(Queue& queue) {
    return run<I>(queue, run_all_count);
  }

 private:
  template <size_t I, typename Queue>
  int run(Queue& queue, int max_count) {
    if (running_[I]) return 0;
    struct running_guard {
      bool& flag;
      ~running_guard() { flag = false; }
    } guard{running_[I]};
    running_[I] = true;

    int count = 0;
    while (count < max_count) {
      auto* task = queue.pop();
      if (task == nullptr) break;
      ++count;
      try {
        using result_t = decltype(handler_.handle(*task, outputs_, collections_));
        if constexpr (std::is_void_v<result_t>) {
          handler_.handle(*task, outputs_, collections_);
          queue.free(task);
        } else {
          if (handler_.handle(*task, outputs_, collections_)) queue.free(task);
        }
      } catch (const handler_t::handler_failure& failure) {
        on_failure<I>(queue, task, failure);
      }
      fire_outputs();
    }
    return count;
  }

  template <size_t I, typename Queue, typename Task>
  void on_failure(Queue& queue, Task* task, const handler_t::handler_failure& failure) {
    auto& exception = std::get<I>(exceptions_);
    if (!exception.bound()) {
      LOG(INFO) << "Catch handler error, reason: " << failure.what();
      queue.free(task);
      return;
    }
    // The exception handler's queue holds the task from here on.
    exception.push(task);
    try {
      exception.trigger();
    } catch (const handler_t::handler_failure& again) {
      LOG(ERROR) << "Catch handler error in exception handler! reason: " << again.what();
    }
  }

  void fire_outputs() {
    if constexpr (std::is_same_v<Policy, policies::standard>) {
      std::apply([](auto&... adapter) { (adapter.trigger(), ...); }, outputs_);
    }
  }

  Handler handler_;
  std::array<bool, sizeof...(In)> running_{};
  std::tuple<queue_adapter<In>...> exceptions_;
  outputs_t outputs_;
  collections_t collections_{};
};

}  // namespace handler_t
}  // namespace rtmfplib
