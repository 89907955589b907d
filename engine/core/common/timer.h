#pragma once
// Event-loop timers on the engine clock. A timer's expiry is compared with
// getTimeMicros(), so a test that advances its manual clock by 300 s sees a
// 300 s timer fire on the next turn of a real io_context. Real waits are cut
// into short slices (1 ms under a manual clock, 250 ms otherwise) so the loop
// looks at the clock source again after each slice.
#include <chrono>
#include <cstdint>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"

namespace core::common {

struct EngineClock {
  using rep = int64_t;
  using period = std::micro;
  using duration = std::chrono::microseconds;
  using time_point = std::chrono::time_point<EngineClock, duration>;
  static constexpr bool is_steady = false;
  static time_point now() noexcept { return time_point(duration(getTimeMicros())); }
};

struct EngineWaitTraits {
  static EngineClock::duration to_wait_duration(const EngineClock::duration& d) {
    const EngineClock::duration slice = manualClockInstalled() ? std::chrono::milliseconds(1)
                                                               : std::chrono::milliseconds(250);
    if (d <= EngineClock::duration::zero()) return EngineClock::duration::zero();
    return d < slice ? d : slice;
  }
  static EngineClock::duration to_wait_duration(const EngineClock::time_point& t) {
    return to_wait_duration(t - EngineClock::now());
  }
};

using EngineTimer = boost::asio::basic_waitable_timer<EngineClock, EngineWaitTraits>;

// Runs the io_context until pred() holds or the wall-time budget runs out
// (tests only need this with a manual clock; it never sleeps on its own).
// The default budget is one a busy machine stays well within: it only ends
// waits that failed.
template <typename Pred>
bool runUntil(boost::asio::io_context& io, Pred pred, std::chrono::milliseconds budget = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace core::common
