/*
 * Times steps by name: setting a mark stores a start time in a map under a mutex, and ending it
 * takes the mark out and answers the difference. Times stay text until cal_dis() parses and
 * subtracts them.
 */
#include "app/playback/jp_cat_time.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"

namespace {

std::string stopwatchNowText() {
  char text[64];
  std::snprintf(text, sizeof text, "%f", platform::RunLoop::main().now());
  return text;
}

}  // namespace

int32_t a_timer::cal_dis() const {
  if (!start_time_ || !stop_time_) return 0;
  const double ms = (platform::doubleValueOfText(*stop_time_) - platform::doubleValueOfText(*start_time_)) * 1000;
  // Converting a double that int32_t cannot hold is undefined, so NaN and infinity give 0 and
  // large values stop at the limits. "100.000000" to "101.500000" gives 1500.
  if (!std::isfinite(ms)) return 0;
  if (ms >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (ms <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(ms);
}

JPCatTime& JPCatTime::sharedInstance() {
  static auto* instance = new JPCatTime();
  return *instance;
}

std::string JPCatTime::set_cal_time(const std::optional<std::string>& name) {
  const std::string now = stopwatchNowText();
  const std::string key = name ? *name : now;
  auto timer = std::make_shared<a_timer>();
  timer->setStart_time(now);
  std::lock_guard<std::mutex> lock(mutex_);
  timer_cap_[key] = std::move(timer);
  return key;
}

int32_t JPCatTime::end_cal_time(const std::string& name) {
  std::shared_ptr<a_timer> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timer_cap_.find(name);
    if (it == timer_cap_.end()) return -1;
    // Taken out under the lock, so of two threads ending the same name only one gets the timer and
    // the other gets -1.
    timer = std::move(it->second);
    timer_cap_.erase(it);
  }
  timer->setStop_time(stopwatchNowText());
  return timer->cal_dis();
}

JPCatTime::TimerMap JPCatTime::timer_cap() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_cap_;
}

void JPCatTime::setTimer_cap(TimerMap timers) {
  std::lock_guard<std::mutex> lock(mutex_);
  timer_cap_ = std::move(timers);
}
