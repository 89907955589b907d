// Linked into a copy of the application program (app/shell/main.cpp, built
// as sportscast_app_turn): before main() runs, it queues one task on the
// main loop, the first thing the loop's first turn runs, which writes
// "first turn <seconds>" on standard error, the CLOCK_MONOTONIC seconds
// when the turn came. bench/store_start.py reads it; the program is
// otherwise the application program unchanged.
#include <time.h>

#include <cstdio>

#include "platform/runloop/run_loop.h"

namespace {

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct FirstTurn {
  FirstTurn() {
    platform::RunLoop::main().async([] {
      std::fprintf(stderr, "first turn %.6f\n", monotonicSeconds());
      std::fflush(stderr);
    });
  }
};

const FirstTurn firstTurn;

}  // namespace
