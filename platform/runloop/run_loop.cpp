#include "platform/runloop/run_loop.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "platform/runloop/timer.h"

namespace platform {
namespace {

double systemSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Seconds since the machine started, a suspend included: a delay is the
// time that passed for the user, so a refresh or a retry whose time came
// while the lid was closed runs at the wake.
double bootSeconds() {
  timespec time{};
  if (::clock_gettime(CLOCK_BOOTTIME, &time) != 0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The CPU time the calling thread has used, in seconds.
double threadCpuSeconds() {
  timespec time{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time) != 0) return 0.0;
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Upper bound on how long runUntilIdle waits for serial-queue work, so a
// stuck queue shows up as a test failure instead of a hung test run.
constexpr double kIdleWaitLimitSeconds = 60.0;
constexpr double kMinimumTimerInterval = 0.0001;
// The wall clock moved against uptime by this much or more between two
// looks is a clock that was set (a time service's slewing moves it by less
// than a millisecond a second).
constexpr double kWallClockSetSeconds = 1.0;
// The loop looks at its clocks at least this often while it waits.
constexpr double kLongestWaitSeconds = 1.0;
// A loop that runs this much later than it meant to wake was stopped.
constexpr double kStoppedSeconds = 5.0;

}  // namespace

// ---------------------------------------------------------------- DelayedCall

void DelayedCall::cancel() {
  std::function<void()> drop;
  RunLoop::Entry dropEntry;
  {
    std::lock_guard<std::mutex> lock(loop_->mutex_);
    cancelled_ = true;
    if (scheduled_) {
      auto it = loop_->scheduled_.find(key_);
      if (it != loop_->scheduled_.end()) {
        dropEntry = std::move(it->second);
        loop_->scheduled_.erase(it);
      }
      scheduled_ = false;
    }
    drop = std::move(fn_);
  }
}

bool DelayedCall::isCancelled() const {
  std::lock_guard<std::mutex> lock(loop_->mutex_);
  return cancelled_;
}

// ------------------------------------------------------------------- RunLoop

RunLoop::RunLoop() : thread_(std::this_thread::get_id()) { placedWallOffset_ = nowLocked() - uptimeLocked(); }

RunLoop::~RunLoop() { reset(); }

RunLoop& RunLoop::main() {
  // Never destroyed: threads that finish late may still post to it while the
  // process exits.
  static RunLoop* const instance = new RunLoop();
  return *instance;
}

double RunLoop::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nowLocked();
}

double RunLoop::uptime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uptimeLocked();
}

double RunLoop::nowLocked() const {
  return (simulated_ ? simulatedUptime_ + simulatedWallOffset_ : systemSeconds()) + wallShift_;
}

double RunLoop::uptimeLocked() const { return simulated_ ? simulatedUptime_ : bootSeconds(); }

void RunLoop::checkClocksLocked() {
  const double offset = nowLocked() - uptimeLocked();
  // Measured from where the calls for dates were placed, not from the last
  // look: steps each below a second (a time service that steps the clock
  // by a fraction now and then) add up until they count as a set.
  const double moved = offset - placedWallOffset_;
  if (!(std::fabs(moved) >= kWallClockSetSeconds)) return;
  placedWallOffset_ = offset;
  // Calls made for a date go to their dates on the loop's clock.
  std::vector<Entry> dated;
  for (auto it = scheduled_.begin(); it != scheduled_.end();) {
    auto* call = std::get_if<std::shared_ptr<DelayedCall>>(&it->second);
    if (call && !std::isnan((*call)->date_)) {
      dated.push_back(std::move(it->second));
      it = scheduled_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& entry : dated) {
    const auto call = std::get<std::shared_ptr<DelayedCall>>(entry);
    call->key_ = scheduleLocked(call->date_ - offset, std::move(entry));
  }
  tellObserversLocked(ClockChange{ClockChange::Kind::kWallClockSet, moved});
}

void RunLoop::tellObserversLocked(const ClockChange& change) {
  if (clockObservers_.empty()) return;
  posted_.push_back([this, change] {
    std::vector<std::function<void(const ClockChange&)>> observers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [id, observer] : clockObservers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer(change);
  });
  changed_.notify_all();
}

uint64_t RunLoop::addClockObserver(std::function<void(const ClockChange&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = ++nextObserver_;
  clockObservers_.emplace(id, std::move(observer));
  return id;
}

void RunLoop::removeClockObserver(uint64_t id) {
  std::function<void(const ClockChange&)> drop;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clockObservers_.find(id);
  if (it == clockObservers_.end()) return;
  drop = std::move(it->second);
  clockObservers_.erase(it);
}

void RunLoop::moveWallClock(double seconds) {
  if (!std::isfinite(seconds)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wallShift_ += seconds;
  }
  changed_.notify_all();
}

void RunLoop::passWhileStopped(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!simulated_) {
    std::fprintf(stderr, "platform::RunLoop::passWhileStopped: the loop runs on the real clock\n");
    return;
  }
  if (!(seconds > 0.0)) return;
  simulatedUptime_ += seconds;
  tellObserversLocked(ClockChange{ClockChange::Kind::kWoke, seconds});
}

std::chrono::steady_clock::time_point RunLoop::wakeAtLocked(std::chrono::steady_clock::time_point latest,
                                                            double* plannedUptime) {
  const auto now = std::chrono::steady_clock::now();
  double wait = kLongestWaitSeconds;
  if (!simulated_ && !scheduled_.empty()) {
    wait = std::min(wait, std::max(0.0, scheduled_.begin()->first.first - uptimeLocked()));
  }
  auto wakeAt =
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait));
  if (latest < wakeAt) {
    wakeAt = latest;
    wait = std::max(0.0, std::chrono::duration<double>(latest - now).count());
  }
  *plannedUptime = uptimeLocked() + wait;
  return wakeAt;
}

void RunLoop::noteWakeLocked(double plannedUptime) {
  if (simulated_) return;
  const double late = uptimeLocked() - plannedUptime;
  if (late >= kStoppedSeconds) tellObserversLocked(ClockChange{ClockChange::Kind::kWoke, late});
}

void RunLoop::clearLocked(std::deque<std::function<void()>>& posted, std::map<Key, Entry>& scheduled) {
  posted.swap(posted_);
  scheduled.swap(scheduled_);
  for (auto& [key, entry] : scheduled) {
    if (auto* call = std::get_if<std::shared_ptr<DelayedCall>>(&entry)) {
      (*call)->scheduled_ = false;
      (*call)->cancelled_ = true;
    } else if (auto* timer = std::get_if<std::shared_ptr<Timer>>(&entry)) {
      (*timer)->scheduled_ = false;
      (*timer)->valid_ = false;
    }
  }
}

void RunLoop::reset() {
  std::deque<std::function<void()>> posted;
  std::map<Key, Entry> scheduled;
  std::vector<std::function<void()>> calls;
  std::vector<Timer::Block> blocks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLocked(posted, scheduled);
    ++generation_;
    // Release what the dropped calls and timers hold outside the lock.
    for (auto& [key, entry] : scheduled) {
      if (auto* call = std::get_if<std::shared_ptr<DelayedCall>>(&entry)) {
        calls.push_back(std::move((*call)->fn_));
      } else if (auto* timer = std::get_if<std::shared_ptr<Timer>>(&entry)) {
        blocks.push_back(std::move((*timer)->block_));
      }
    }
    stopRequested_ = false;
  }
}

void RunLoop::useSimulatedTime(double startSeconds) {
  reset();
  std::lock_guard<std::mutex> lock(mutex_);
  simulated_ = true;
  // Both clocks start at the same reading: a wall clock set is the only
  // thing that makes them differ.
  simulatedUptime_ = startSeconds;
  simulatedWallOffset_ = 0.0;
  wallShift_ = 0.0;
  placedWallOffset_ = nowLocked() - uptimeLocked();
  thread_ = std::this_thread::get_id();
}

void RunLoop::useRealTime() {
  reset();
  std::lock_guard<std::mutex> lock(mutex_);
  simulated_ = false;
  wallShift_ = 0.0;
  placedWallOffset_ = nowLocked() - uptimeLocked();
}

uint64_t RunLoop::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

bool RunLoop::isSimulated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return simulated_;
}

void RunLoop::async(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  changed_.notify_all();
}

RunLoop::Key RunLoop::scheduleLocked(double due, Entry entry) {
  Key key{due, ++sequence_};
  scheduled_.emplace(key, std::move(entry));
  changed_.notify_all();
  return key;
}

std::shared_ptr<DelayedCall> RunLoop::after(double delay, std::function<void()> fn) {
  return performAfter(nullptr, std::string(), delay, std::move(fn));
}

std::shared_ptr<DelayedCall> RunLoop::atDate(double date, std::function<void()> fn) {
  return performAtDate(nullptr, std::string(), date, std::move(fn));
}

std::shared_ptr<DelayedCall> RunLoop::performAfter(const void* target, const std::string& selector, double delay,
                                                   std::function<void()> fn) {
  return schedule(target, selector, delay, std::numeric_limits<double>::quiet_NaN(), std::move(fn));
}

std::shared_ptr<DelayedCall> RunLoop::performAtDate(const void* target, const std::string& selector, double date,
                                                    std::function<void()> fn) {
  // A date that is no number is now.
  if (std::isnan(date)) return performAfter(target, selector, 0.0, std::move(fn));
  return schedule(target, selector, 0.0, date, std::move(fn));
}

std::shared_ptr<DelayedCall> RunLoop::schedule(const void* target, const std::string& selector, double delay,
                                               double date, std::function<void()> fn) {
  std::shared_ptr<DelayedCall> call(new DelayedCall(this, std::move(fn), target, selector, date));
  std::lock_guard<std::mutex> lock(mutex_);
  if (!std::isnan(date)) delay = date - nowLocked();
  if (!(delay > 0.0)) delay = 0.0;  // also catches NaN
  call->key_ = scheduleLocked(uptimeLocked() + delay, call);
  call->scheduled_ = true;
  return call;
}

void RunLoop::cancelPreviousPerformRequests(const void* target, const std::string& selector) {
  std::vector<Entry> dropEntries;
  std::vector<std::function<void()>> dropCalls;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = scheduled_.begin(); it != scheduled_.end();) {
    auto* call = std::get_if<std::shared_ptr<DelayedCall>>(&it->second);
    if (call && (*call)->target_ == target && target != nullptr && (selector.empty() || (*call)->selector_ == selector)) {
      (*call)->cancelled_ = true;
      (*call)->scheduled_ = false;
      dropCalls.push_back(std::move((*call)->fn_));
      dropEntries.push_back(std::move(it->second));
      it = scheduled_.erase(it);
    } else {
      ++it;
    }
  }
  // The dropped work is destroyed here, after the lock: declared before it.
}

void RunLoop::cancelPreviousPerformRequests(const void* target) { cancelPreviousPerformRequests(target, std::string()); }

bool RunLoop::drainPosted() {
  bool ran = false;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (posted_.empty()) return ran;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    runTurn([&] {
      fn();
      fn = nullptr;  // what the item held goes in its turn
    });
    ran = true;
  }
}

bool RunLoop::runOneDue(double limit, bool moveClock) {
  Entry entry;
  double due = 0.0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    checkClocksLocked();
    if (std::isnan(limit)) limit = uptimeLocked();
    if (scheduled_.empty() || scheduled_.begin()->first.first > limit) return false;
    auto it = scheduled_.begin();
    due = it->first.first;
    entry = std::move(it->second);
    scheduled_.erase(it);
    if (auto* timer = std::get_if<std::shared_ptr<Timer>>(&entry)) (*timer)->scheduled_ = false;
    if (moveClock && simulated_ && due > simulatedUptime_) simulatedUptime_ = due;
  }
  if (auto* call = std::get_if<std::shared_ptr<DelayedCall>>(&entry)) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (*call)->scheduled_ = false;
      if ((*call)->cancelled_) return true;
      fn = std::move((*call)->fn_);
    }
    if (fn) {
      runTurn([&] {
        fn();
        fn = nullptr;
      });
    }
  } else if (auto* timer = std::get_if<std::shared_ptr<Timer>>(&entry)) {
    runTurn([&] { (*timer)->fireFromLoop(due); });
  }
  return true;
}

void RunLoop::runTurn(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = threadCpuSeconds();
  fn();
  const double cpuSeconds = threadCpuSeconds() - cpuStart;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> lock(mutex_);
  if (seconds > longestTurn_) longestTurn_ = seconds;
  if (cpuSeconds > longestTurnCpu_) longestTurnCpu_ = cpuSeconds;
}

double RunLoop::takeLongestTurn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(longestTurn_, 0.0);
}

double RunLoop::takeLongestTurnCpuTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(longestTurnCpu_, 0.0);
}

void RunLoop::markCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  thread_ = std::this_thread::get_id();
}

bool RunLoop::isCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_ == std::this_thread::get_id();
}

void RunLoop::beginOutsideWork() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++outsideWork_;
}

void RunLoop::endOutsideWork() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --outsideWork_;
  }
  changed_.notify_all();
}

void RunLoop::lookAtClocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  checkClocksLocked();
}

void RunLoop::runUntilIdle() {
  markCurrentThread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kIdleWaitLimitSeconds);
  for (;;) {
    lookAtClocks();
    drainPosted();
    while (runOneDue(NAN, false)) drainPosted();
    std::unique_lock<std::mutex> lock(mutex_);
    checkClocksLocked();
    if (!posted_.empty()) continue;
    const bool dueNow = !scheduled_.empty() && scheduled_.begin()->first.first <= uptimeLocked();
    if (dueNow) continue;
    if (outsideWork_ == 0) return;
    if (!changed_.wait_until(lock, deadline, [&] { return !posted_.empty() || outsideWork_ == 0; })) {
      std::fprintf(stderr, "platform::RunLoop::runUntilIdle: serial-queue work still running after %.0f s\n",
                   kIdleWaitLimitSeconds);
      return;
    }
  }
}

void RunLoop::advance(double seconds) {
  double target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!simulated_) {
      std::fprintf(stderr, "platform::RunLoop::advance: the loop runs on the real clock\n");
      return;
    }
    target = simulatedUptime_ + (seconds > 0.0 ? seconds : 0.0);
  }
  for (;;) {
    runUntilIdle();
    if (!runOneDue(target, true)) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (simulatedUptime_ < target) simulatedUptime_ = target;
  }
  runUntilIdle();
}

bool RunLoop::runUntil(const std::function<bool()>& pred, double wallSeconds) {
  markCurrentThread();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wallSeconds));
  for (;;) {
    lookAtClocks();
    drainPosted();
    while (runOneDue(NAN, false)) drainPosted();
    if (pred()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    checkClocksLocked();
    if (!posted_.empty()) continue;
    double planned = 0.0;
    const auto wakeAt = wakeAtLocked(deadline, &planned);
    changed_.wait_until(lock, wakeAt, [&] { return !posted_.empty(); });
    noteWakeLocked(planned);
    if (std::chrono::steady_clock::now() >= deadline && posted_.empty()) {
      lock.unlock();
      return pred();
    }
  }
}

void RunLoop::run() {
  markCurrentThread();
  for (;;) {
    lookAtClocks();
    drainPosted();
    while (runOneDue(NAN, false)) drainPosted();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopRequested_) {
      stopRequested_ = false;
      return;
    }
    checkClocksLocked();
    if (!posted_.empty()) continue;
    double planned = 0.0;
    const auto wakeAt = wakeAtLocked(std::chrono::steady_clock::time_point::max(), &planned);
    changed_.wait_until(lock, wakeAt, [&] { return !posted_.empty() || stopRequested_; });
    noteWakeLocked(planned);
  }
}

void RunLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  changed_.notify_all();
}

// --------------------------------------------------------------------- Timer

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block, RunLoop& loop) {
  if (!(interval >= kMinimumTimerInterval)) interval = kMinimumTimerInterval;
  std::shared_ptr<Timer> timer(new Timer(loop, interval, repeats, std::move(block)));
  std::lock_guard<std::mutex> lock(loop.mutex_);
  timer->key_ = loop.scheduleLocked(loop.uptimeLocked() + interval, timer);
  timer->scheduled_ = true;
  return timer;
}

void Timer::fireFromLoop(double due) {
  auto self = shared_from_this();
  Block block;
  {
    std::lock_guard<std::mutex> lock(loop_.mutex_);
    if (!valid_) return;
    block = block_;
  }
  if (block) block(*this);
  Block drop;
  std::lock_guard<std::mutex> lock(loop_.mutex_);
  if (!valid_ || scheduled_) return;
  if (repeats_) {
    double next = due + interval_;
    const double now = loop_.uptimeLocked();
    if (next <= now) next = due + interval_ * (std::floor((now - due) / interval_) + 1.0);  // skip missed fires
    key_ = loop_.scheduleLocked(next, self);
    scheduled_ = true;
  } else {
    valid_ = false;
    drop = std::move(block_);
  }
}

void Timer::fire() {
  auto self = shared_from_this();
  Block block;
  {
    std::lock_guard<std::mutex> lock(loop_.mutex_);
    if (!valid_) return;
    block = block_;
  }
  if (block) block(*this);
  if (!repeats_) invalidate();
}

void Timer::invalidate() {
  auto self = shared_from_this();
  Block drop;
  RunLoop::Entry dropEntry;
  std::lock_guard<std::mutex> lock(loop_.mutex_);
  valid_ = false;
  if (scheduled_) {
    auto it = loop_.scheduled_.find(key_);
    if (it != loop_.scheduled_.end()) {
      dropEntry = std::move(it->second);
      loop_.scheduled_.erase(it);
    }
    scheduled_ = false;
  }
  drop = std::move(block_);
}

bool Timer::isValid() const {
  std::lock_guard<std::mutex> lock(loop_.mutex_);
  return valid_;
}

double Timer::fireDate() const {
  std::lock_guard<std::mutex> lock(loop_.mutex_);
  return scheduled_ ? key_.first + (loop_.nowLocked() - loop_.uptimeLocked()) : 0.0;
}

// -------------------------------------------------------- ScopedSimulatedTime

ScopedSimulatedTime::ScopedSimulatedTime(double startSeconds) { RunLoop::main().useSimulatedTime(startSeconds); }

ScopedSimulatedTime::~ScopedSimulatedTime() { RunLoop::main().useRealTime(); }

}  // namespace platform
