#pragma once
// The application's main loop: a queue of work items, delayed calls that can
// be cancelled, and repeating timers, all run on the thread that drives the
// loop. The loop reads two clocks: the wall clock (now(): seconds since 1970,
// which a user, a time service or a suspend may move either way) for dates,
// and a clock no one sets (uptime(): seconds since the machine started,
// counting a suspend) for intervals. Every delay, repeating timer and
// time-out is measured on uptime(), so a wall clock set back or forward
// changes none of them; a call made for a date (atDate, performAtDate) keeps
// its date: when the wall clock has moved against uptime() by a second or
// more since they were placed (smaller steps add up), such calls move with
// it, and the loop tells its clock observers, as it
// does when it runs again after its process was stopped (SIGSTOP, a
// suspend) past the time it meant to wake.
// Tests put the loop on simulated time: advance(seconds) moves both clocks,
// runUntilIdle() drains pending work, moveWallClock() sets the wall clock
// alone and passWhileStopped() lets time pass with nothing run. Other threads
// hand work to the loop with async(); it is the only thread-safe entry
// besides the clocks.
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
  DelayedCall(RunLoop* loop, std::function<void()> fn, const void* target, std::string selector, double date)
      : loop_(loop), fn_(std::move(fn)), target_(target), selector_(std::move(selector)), date_(date) {}

  RunLoop* loop_;
  std::function<void()> fn_;
  const void* target_;
  std::string selector_;
  bool cancelled_ = false;  // guarded by the loop's mutex
  bool scheduled_ = false;  // guarded by the loop's mutex
  std::pair<double, uint64_t> key_{0.0, 0};
  // The wall-clock date of a call made for a date; NaN for a delay.
  double date_;
};

// What a clock observer hears.
struct ClockChange {
  enum class Kind {
    // The wall clock moved against uptime() by seconds (ahead when
    // positive, back when negative).
    kWallClockSet,
    // The loop ran again seconds later than it meant to wake: its process
    // was stopped or the machine suspended (uptime() counts a suspend).
    kWoke,
  };
  Kind kind;
  double seconds;
};

class RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The application's main loop.
  static RunLoop& main();

  // The wall clock: seconds since 1970, for dates. Thread-safe.
  double now() const;
  // The clock no one sets: seconds, for intervals (only differences mean
  // anything). Thread-safe.
  // Decisions 261 and 262.
  double uptime() const;

  // Switches to simulated clocks, the wall clock standing at startSeconds
  // (seconds since 1970); useRealTime() returns to the system's clocks. Both
  // drop every pending work item, delayed call and timer.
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

  // Runs fn once, delay seconds from now (on uptime()).
  std::shared_ptr<DelayedCall> after(double delay, std::function<void()> fn);
  // Runs fn once when the wall clock reaches date (seconds since 1970), at
  // once when it has: a wall clock set meanwhile moves the call to its date.
  // Decision 261.
  std::shared_ptr<DelayedCall> atDate(double date, std::function<void()> fn);

  // Delayed calls tied to a target and a name, cancelled as a group by
  // cancelPreviousPerformRequests (all names of a target when the name is
  // left out).
  std::shared_ptr<DelayedCall> performAfter(const void* target, const std::string& selector, double delay,
                                            std::function<void()> fn);
  std::shared_ptr<DelayedCall> performAtDate(const void* target, const std::string& selector, double date,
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
  // Sets the wall clock seconds ahead (back when negative) and leaves
  // uptime() as it is, as a user or a time service does; the loop notices on
  // its next turn. On the real clock it shifts what this loop reads of the
  // system's wall clock (tests).
  void moveWallClock(double seconds);
  // Simulated clock only: the process is stopped for seconds (SIGSTOP, a
  // suspend): both clocks move on and nothing runs; the next turn tells the
  // clock observers and runs what came due meanwhile, at once.
  void passWhileStopped(double seconds);

  // Observers of the clocks, called on the loop's thread in a turn of their
  // own (see ClockChange). They stay through reset().
  // Decision 261.
  uint64_t addClockObserver(std::function<void(const ClockChange&)> observer);
  void removeClockObserver(uint64_t id);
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
  // Decision 108.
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
  double uptimeLocked() const;
  std::shared_ptr<DelayedCall> schedule(const void* target, const std::string& selector, double delay, double date,
                                        std::function<void()> fn);
  // Notices a wall clock set since the last look: calls made for a date are
  // moved to their dates and the observers told.
  void checkClocksLocked();
  void lookAtClocks();
  void tellObserversLocked(const ClockChange& change);
  // The condition-variable deadline of a wait for the first due entry, at
  // most kLongestWait away, and the uptime the wait means to end at.
  std::chrono::steady_clock::time_point wakeAtLocked(std::chrono::steady_clock::time_point latest,
                                                     double* plannedUptime);
  void noteWakeLocked(double plannedUptime);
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
  // Simulated: uptime() is simulatedUptime_; the wall clock stands
  // simulatedWallOffset_ ahead of it.
  double simulatedUptime_ = 0.0;
  double simulatedWallOffset_ = 0.0;
  // Added to the wall clock read (moveWallClock).
  double wallShift_ = 0.0;
  // The wall clock less uptime() when the calls for dates were last placed
  // (at the last set noticed).
  double placedWallOffset_ = 0.0;
  std::map<uint64_t, std::function<void(const ClockChange&)>> clockObservers_;
  uint64_t nextObserver_ = 0;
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
