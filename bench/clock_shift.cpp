// A wall clock that is set while a program runs, for measuring by hand what
// a clock set back or forward does to it without setting the machine's clock
// (which every other program on the machine would see). Loaded with
// LD_PRELOAD, it moves what the program reads of the wall clock
// (clock_gettime of CLOCK_REALTIME and its kin, gettimeofday, time) by the
// steps CLOCK_SHIFT lists, each "<after>:<seconds>" taking effect <after>
// seconds (on the monotonic clock) from the program's start:
//
//   CLOCK_SHIFT=3:-120 LD_PRELOAD=build/bench/libclock_shift.so program
//
// sets the clock back two minutes three seconds in. The monotonic and boot
// clocks, and every wait the kernel times, are left as they are. The
// program's own calls are moved; a library that asks the kernel directly
// (a raw system call) is not.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

struct Step {
  int64_t afterNanos;
  int64_t shiftNanos;
};

ClockGettime realClockGettime() {
  static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

int64_t nanosOf(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t monotonicNanos() {
  timespec t{};
  realClockGettime()(CLOCK_MONOTONIC, &t);
  return nanosOf(t);
}

// The steps of CLOCK_SHIFT, read once.
const std::vector<Step>& steps() {
  static const std::vector<Step> parsed = [] {
    std::vector<Step> out;
    const char* text = std::getenv("CLOCK_SHIFT");
    while (text != nullptr && *text != '\0') {
      char* end = nullptr;
      const double after = std::strtod(text, &end);
      if (end == text || *end != ':') break;
      const char* shift = end + 1;
      const double seconds = std::strtod(shift, &end);
      if (end == shift) break;
      out.push_back(Step{static_cast<int64_t>(after * 1e9), static_cast<int64_t>(seconds * 1e9)});
      text = *end == ',' ? end + 1 : end;
    }
    return out;
  }();
  return parsed;
}

const int64_t startNanos = monotonicNanos();

int64_t shiftNanos() {
  const int64_t elapsed = monotonicNanos() - startNanos;
  int64_t shift = 0;
  for (const Step& step : steps()) {
    if (elapsed >= step.afterNanos) shift += step.shiftNanos;
  }
  return shift;
}

bool isWallClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* t) {
  const int result = realClockGettime()(clock, t);
  if (result != 0 || t == nullptr || !isWallClock(clock)) return result;
  const int64_t nanos = nanosOf(*t) + shiftNanos();
  t->tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  t->tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return 0;
}

extern "C" int gettimeofday(timeval* tv, void* /* zone */) {
  timespec t{};
  if (clock_gettime(CLOCK_REALTIME, &t) != 0) return -1;
  if (tv != nullptr) {
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(t.tv_nsec / 1000);
  }
  return 0;
}

extern "C" time_t time(time_t* out) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  if (out != nullptr) *out = t.tv_sec;
  return t.tv_sec;
}
