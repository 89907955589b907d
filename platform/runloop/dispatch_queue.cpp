#include "platform/runloop/dispatch_queue.h"

#include <future>

namespace platform {

DispatchQueue::DispatchQueue(std::string label, RunLoop& loop)
    : label_(std::move(label)), loop_(loop), thread_([this] { work(); }) {}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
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
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(fn));
  }
  changed_.notify_all();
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

void DispatchQueue::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !items_.empty(); });
      if (items_.empty()) return;  // stopping and drained
      fn = std::move(items_.front());
      items_.pop_front();
    }
    fn();
    fn = nullptr;  // release what the item held before the loop sees it done
    loop_.endOutsideWork();
  }
}

}  // namespace platform
