/*
 * Supplies the current time in microseconds and turns times into text. Readings come from one
 * process-wide source that can be swapped: while one is installed, both time getters return its
 * value. With none installed, getTimeMicros follows the steady clock and getSystemTimeMicros the
 * wall clock, so only the latter follows later changes to the system time. The formatters split
 * seconds into calendar fields in UTC or local time and print those.
 */
#include "engine/core/common/clock.h"

#include <sys/sysinfo.h>
#include <sys/time.h>

#include <chrono>

#include "engine/core/common/text.h"

namespace core::common {
namespace {

std::atomic<ClockSource*> g_source{nullptr};
std::atomic<bool> g_manual{false};

int64_t wallMicros() {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Monotonic readings aligned once to the time of day.
int64_t systemSourceMicros() {
  // Computed once, on the first call, so a later change of the wall clock does not make these
  // readings jump.
  static const int64_t offset = wallMicros() - steadyMicros();
  return steadyMicros() + offset;
}

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The search text must not be empty: it would match at every position and the loop would not end.
void replaceEvery(std::string& text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement is not searched again.
    pos += to.size();
  }
}

}  // namespace

ManualClock::ManualClock(int64_t startMicros) : now_(startMicros) {}

// Keeps only the pointer, so the source must outlive its installation; null returns to the system
// clocks.
void setClockSource(ClockSource* source) {
  g_source.store(source);
  g_manual.store(dynamic_cast<ManualClock*>(source) != nullptr);
}

bool manualClockInstalled() { return g_manual.load(); }

ScopedManualClock::ScopedManualClock(int64_t startMicros) : clock_(startMicros) { setClockSource(&clock_); }

// Runs before clock_ is destroyed, so the global pointer does not outlast it. An earlier source is
// not restored.
ScopedManualClock::~ScopedManualClock() { setClockSource(nullptr); }

int64_t getTimeMicros() {
  ClockSource* source = g_source.load();
  return source ? source->nowMicros() : systemSourceMicros();
}

int64_t getSystemTimeMicros() {
  ClockSource* source = g_source.load();
  return source ? source->nowMicros() : wallMicros();
}

// Boot time comes from the real wall clock, but the end point from the installed source. With the
// wall at 1000 s and 100 s of uptime, boot is at 900 s, and a source reading 950 s gives 50 s.
int64_t getUptimeMicros() {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return 0;
  const int64_t bootMicros = wallMicros() - static_cast<int64_t>(info.uptime) * 1'000'000;
  if (bootMicros <= 0) return 0;
  return getSystemTimeMicros() - bootMicros;
}

bool toUtcTime(time_t seconds, struct tm& out) { return ::gmtime_r(&seconds, &out) != nullptr; }

bool toLocalTime(time_t seconds, struct tm& out) { return ::localtime_r(&seconds, &out) != nullptr; }

std::string formatDateTime(time_t seconds, bool utc) {
  struct tm t {};
  if (utc)
    toUtcTime(seconds, t);
  else
    toLocalTime(seconds, t);
  return format("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
}

std::string formatLocalDateTime(time_t seconds) { return formatDateTime(seconds, false); }

std::string formatMicroTime(int64_t micros, bool milliseconds) {
  int64_t seconds = micros / 1'000'000;
  int64_t rest = micros % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes second -1 with
  // 999999 micros.
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  struct tm t {};
  toLocalTime(static_cast<time_t>(seconds), t);
  if (milliseconds)
    return format("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, static_cast<int>(rest / 1000));
  return format("%04d-%02d-%02d %02d:%02d:%02d.%06d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, static_cast<int>(rest));
}

std::string currentLogTime() { return formatMicroTime(getSystemTimeMicros(), true); }

// Without braces every matching letter is replaced, even inside words: "Ymd" may give "20240305",
// but the "d" of "mod" changes too. Inserted values are numbers, so later passes cannot match
// them.
std::string formatTimeTemplate(const std::string& templ, time_t seconds, bool braces) {
  struct tm t {};
  toLocalTime(seconds, t);
  std::string out = templ;
  const std::string open = braces ? "{" : "";
  const std::string close = braces ? "}" : "";
  replaceEvery(out, open + "Y" + close, format("%04d", t.tm_year + 1900));
  replaceEvery(out, open + "m" + close, format("%02d", t.tm_mon + 1));
  replaceEvery(out, open + "d" + close, format("%02d", t.tm_mday));
  replaceEvery(out, open + "H" + close, format("%02d", t.tm_hour));
  replaceEvery(out, open + "i" + close, format("%02d", t.tm_min));
  replaceEvery(out, open + "s" + close, format("%02d", t.tm_sec));
  return out;
}

std::string formatHttpDate(time_t seconds, bool utc) {
  struct tm t {};
  if (utc)
    toUtcTime(seconds, t);
  else
    toLocalTime(seconds, t);
  // Fixed English names keep the text independent of the locale; second 0 in UTC gives "Thu, 01
  // Jan 1970 00:00:00 GMT".
  const char* weekday = (t.tm_wday >= 0 && t.tm_wday < 7) ? kWeekdays[t.tm_wday] : kWeekdays[0];
  const char* month = (t.tm_mon >= 0 && t.tm_mon < 12) ? kMonths[t.tm_mon] : kMonths[0];
  return format("%s, %02d %s %04d %02d:%02d:%02d%s", weekday, t.tm_mday, month, t.tm_year + 1900, t.tm_hour,
                t.tm_min, t.tm_sec, utc ? " GMT" : "");
}

}  // namespace core::common
