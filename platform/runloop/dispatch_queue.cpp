#include "platform/runloop/dispatch_queue.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

DispatchQueue::DispatchQueue(std::string label, RunLoop& loop)
    : label_(std::move(label)),
      loop_(loop),
      state_(std::make_shared<State>()),
      thread_([state = state_, &loop] { work(state, loop); }) {}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed by its own last item: let the thread end by itself
  } else {
    thread_.join();
  }
}

void DispatchQueue::async(std::function<void()> fn) {
  if (!fn) return;
  loop_.beginOutsideWork();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->items.push_back(std::move(fn));
  }
  state_->changed.notify_all();
}

void DispatchQueue::barrierAsync(std::function<void()> fn) { async(std::move(fn)); }

void DispatchQueue::sync(const std::function<void()>& fn) {
  if (!fn) return;
  if (isCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&fn, &done] {
    fn();
    done.set_value();
  });
  finished.wait();
}

bool DispatchQueue::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

void DispatchQueue::work(const std::shared_ptr<State>& state, RunLoop& loop) {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->changed.wait(lock, [&state] { return state->stopping || !state->items.empty(); });
      if (state->items.empty()) return;  // stopping and drained
      fn = std::move(state->items.front());
      state->items.pop_front();
    }
    fn();
    // Released before the loop sees it done; it may hold the queue's last
    // owner, so nothing of the queue itself is used from here on.
    fn = nullptr;
    loop.endOutsideWork();
  }
}

}  // namespace platform
