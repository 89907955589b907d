#pragma once
// A serial queue with a label: work items run one at a time, in the order
// they were queued, on the queue's own thread. Work still queued or running
// counts as outside work of the run loop the queue belongs to, so the loop's
// runUntilIdle() waits for it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runloop/run_loop.h"

namespace platform {

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label, RunLoop& loop = RunLoop::main());
  // Runs what is still queued, then stops the thread.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(std::function<void()> fn);
  // On a serial queue a barrier item is an ordinary item: everything queued
  // before it has finished when it starts, nothing after it starts before it
  // ends.
  void barrierAsync(std::function<void()> fn);
  // Runs fn on the queue and waits for it; runs it at once when called from
  // the queue itself.
  void sync(const std::function<void()>& fn);
  // True on the queue's own thread.
  bool isCurrent() const;

 private:
  void work();

  std::string label_;
  RunLoop& loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform
