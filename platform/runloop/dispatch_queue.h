#pragma once
// A serial queue with a label: work items run one at a time, in the order
// they were queued, on the queue's own thread. Work still queued or running
// counts as outside work of the run loop the queue belongs to, so the loop's
// runUntilIdle() waits for it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runloop/run_loop.h"

namespace platform {

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label, RunLoop& loop = RunLoop::main());
  // Runs what is still queued, then stops the thread. Destroyed by one of
  // its own items (which held the last owner of the queue), the thread runs
  // what is still queued and ends by itself.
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
  // What the thread shares with the queue: it outlives a queue destroyed
  // by its own item.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> items;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state, RunLoop& loop);

  std::string label_;
  RunLoop& loop_;
  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform
