#pragma once
// The application's main loop: a queue of work items, delayed calls that can
// be cancelled, and repeating timers, all run on the thread that drives the
// loop. Time is read from the loop: the system clock while the application
// runs, or a simulated clock in tests, which move it with advance(seconds) and
// drain pending work with runUntilIdle(). Other threads hand work to the loop
// with async(); it is the only thread-safe entry besides now().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <deque>

namespace platform {

class RunLoop;
class Timer;

// A call scheduled on a run loop for later. cancel() keeps it from running;
// cancelling a call that already ran does nothing.
class DelayedCall {
 public:
  void cancel();
  bool isCancelled() const;

 private:
  friend class RunLoop;
  DelayedCall(RunLoop* loop, std::function<void()> fn, const void* target, std::string selector)
      : loop_(loop), fn_(std::move(fn)), target_(target), selector_(std::move(selector)) {}

  RunLoop* loop_;
  std::function<void()> fn_;
  const void* target_;
  std::string selector_;
  bool cancelled_ = false;  // guarded by the loop's mutex
  bool scheduled_ = false;  // guarded by the loop's mutex
  std::pair<double, uint64_t> key_{0.0, 0};
};

class RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The application's main loop.
  static RunLoop& main();

  // Seconds since 1970 on this loop's clock. Thread-safe.
  double now() const;

  // Switches to a simulated clock standing at startSeconds (seconds since
  // 1970); useRealTime() returns to the system clock. Both drop every pending
  // work item, delayed call and timer.
  void useSimulatedTime(double startSeconds);
  void useRealTime();
  bool isSimulated() const;
  // Drops every pending work item, delayed call and timer.
  void reset();
  // Counts resets, so work started before one can tell it is stale.
  uint64_t generation() const;

  // Queues fn to run on the loop's thread after the work queued before it.
  // Thread-safe; also re-queues when called on the loop's own thread.
  void async(std::function<void()> fn);

  // Runs fn once, delay seconds from now.
  std::shared_ptr<DelayedCall> after(double delay, std::function<void()> fn);

  // Delayed calls tied to a target and a name, cancelled as a group by
  // cancelPreviousPerformRequests (all names of a target when the name is
  // left out).
  std::shared_ptr<DelayedCall> performAfter(const void* target, const std::string& selector, double delay,
                                            std::function<void()> fn);
  void cancelPreviousPerformRequests(const void* target, const std::string& selector);
  void cancelPreviousPerformRequests(const void* target);

  // Driving the loop. The thread that drives it becomes the loop's thread.
  // runUntilIdle: runs queued work and due timers until nothing is left to do
  // now, also waiting for work that serial queues tied to this loop still run.
  void runUntilIdle();
  // advance: simulated clock only; moves time forward in steps, running every
  // timer and delayed call at its own due time, in order.
  void advance(double seconds);
  // runUntil: runs the loop until pred() holds or wallSeconds of real time
  // pass (for replies that come from other threads). Simulated time stands
  // still while it waits.
  bool runUntil(const std::function<bool()>& pred, double wallSeconds = 10.0);
  // run: the application's loop on the real clock, until stop().
  void run();
  void stop();

  // True on the thread that drives the loop.
  bool isCurrent() const;

  // The longest the loop was held by one work item, timer or delayed call
  // (real seconds) since the last call, which starts the count again: what
  // a user would have waited for the screen to answer.
  double takeLongestTurn();
  // The most CPU time the loop's thread spent in one turn (seconds) since
  // the last call, which starts the count again: the work a turn did on the
  // loop, whatever else the machine ran meanwhile. A turn that waits for
  // another thread counts only its own work.
  double takeLongestTurnCpuTime();

  // Work running outside the loop on its behalf (serial queues); runUntilIdle
  // waits for it to finish. Thread-safe.
  void beginOutsideWork();
  void endOutsideWork();

 private:
  friend class Timer;
  friend class DelayedCall;
  using Key = std::pair<double, uint64_t>;
  using Entry = std::variant<std::shared_ptr<DelayedCall>, std::shared_ptr<Timer>>;

  double nowLocked() const;
  void clearLocked(std::deque<std::function<void()>>& posted, std::map<Key, Entry>& scheduled);
  Key scheduleLocked(double due, Entry entry);
  void unscheduleLocked(const Key& key);
  bool drainPosted();
  bool runOneDue(double limit, bool moveClock);
  // Runs fn as one turn, keeping the longest.
  void runTurn(const std::function<void()>& fn);
  void runEntry(Entry entry);
  void markCurrentThread();
  void waitForOutsideWork(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  std::map<Key, Entry> scheduled_;
  uint64_t sequence_ = 0;
  uint64_t generation_ = 0;
  bool simulated_ = false;
  double simulatedNow_ = 0.0;
  int outsideWork_ = 0;
  bool stopRequested_ = false;
  std::thread::id thread_;
  double longestTurn_ = 0.0;     // guarded by mutex_
  double longestTurnCpu_ = 0.0;  // guarded by mutex_
};

// Test helper: the main loop on simulated time for one scope. The default
// start is 2015-06-01 12:00:00 UTC.
class ScopedSimulatedTime {
 public:
  explicit ScopedSimulatedTime(double startSeconds = 1433160000.0);
  ~ScopedSimulatedTime();
  ScopedSimulatedTime(const ScopedSimulatedTime&) = delete;
  ScopedSimulatedTime& operator=(const ScopedSimulatedTime&) = delete;
  RunLoop* operator->() { return &RunLoop::main(); }
};

}  // namespace platform
