#pragma once
// Engine time: signed 64-bit microseconds since the Unix epoch. Every engine
// time reading goes through one clock source: by default the system's
// monotonic clock aligned once to wall time; tests install a ManualClock and
// move time forward themselves. Beside it stand the time texts the engine
// writes (log stamps, local date-times, file-name stamps, HTTP dates).
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

namespace core::common {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual int64_t nowMicros() = 0;
};

// A clock that moves only when told to. Thread-safe.
class ManualClock : public ClockSource {
 public:
  explicit ManualClock(int64_t startMicros = 1'500'000'000'000'000);
  int64_t nowMicros() override { return now_.load(); }
  void set(int64_t micros) { now_.store(micros); }
  void advanceMicros(int64_t micros) { now_.fetch_add(micros); }
  void advanceMillis(int64_t millis) { advanceMicros(millis * 1000); }
  void advanceSeconds(double seconds) { advanceMicros(static_cast<int64_t>(seconds * 1e6)); }

 private:
  std::atomic<int64_t> now_;
};

// Installs a clock source for the whole process (null restores the system
// source). The caller keeps ownership.
void setClockSource(ClockSource* source);
bool manualClockInstalled();

// Installs a ManualClock for one scope (a test), restoring the system clock at
// its end.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(int64_t startMicros = 1'500'000'000'000'000);
  ~ScopedManualClock();
  ManualClock& clock() { return clock_; }
  ManualClock* operator->() { return &clock_; }

 private:
  ManualClock clock_;
};

inline constexpr int64_t kMicrosPerSecond = 1'000'000;

// The engine clock: microseconds since the epoch, never going backwards.
int64_t getTimeMicros();
// The time of day (the installed manual clock in tests).
int64_t getSystemTimeMicros();
// Microseconds since the system booted; 0 when unknown.
int64_t getUptimeMicros();

bool toUtcTime(time_t seconds, struct tm& out);
bool toLocalTime(time_t seconds, struct tm& out);

std::string formatDateTime(time_t seconds, bool utc);
std::string formatLocalDateTime(time_t seconds);
std::string formatMicroTime(int64_t micros, bool milliseconds);
std::string currentLogTime();
std::string formatTimeTemplate(const std::string& templ, time_t seconds, bool braces);
std::string formatHttpDate(time_t seconds, bool utc);

}  // namespace core::common
