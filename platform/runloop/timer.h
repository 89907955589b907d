#pragma once
// A timer on a run loop: it runs its block after its interval, and again every
// interval while it repeats. The loop keeps the timer (and whatever its block
// holds) until it is invalidated, or until a one-shot timer has fired.
// fire() runs the block at once without moving the timer's rhythm.
#include <functional>
#include <memory>

#include "platform/runloop/run_loop.h"

namespace platform {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Block = std::function<void(Timer&)>;

  // Creates the timer and schedules it on loop: the first fire is interval
  // seconds from now. Intervals below 0.1 ms are raised to 0.1 ms.
  static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, Block block,
                                               RunLoop& loop = RunLoop::main());

  // Runs the block now. A repeating timer keeps its schedule; a one-shot
  // timer is invalidated afterwards. Does nothing once invalidated.
  void fire();
  // Stops the timer for good and releases its block.
  void invalidate();
  bool isValid() const;
  double timeInterval() const { return interval_; }
  bool repeats() const { return repeats_; }
  // Seconds since 1970 of the next scheduled fire.
  double fireDate() const;

 private:
  friend class RunLoop;
  Timer(RunLoop& loop, double interval, bool repeats, Block block)
      : loop_(loop), interval_(interval), repeats_(repeats), block_(std::move(block)) {}
  void fireFromLoop(double due);

  RunLoop& loop_;
  double interval_;
  bool repeats_;
  Block block_;              // guarded by the loop's mutex
  bool valid_ = true;        // guarded by the loop's mutex
  bool scheduled_ = false;   // guarded by the loop's mutex
  std::pair<double, uint64_t> key_{0.0, 0};
};

}  // namespace platform
