// Counts the ticks of a repeating platform timer on the main loop's real
// clocks: run by hand under bench/clock_shift (a wall clock set while it
// runs) to see whether a clock set back or forward changes the timer's
// rhythm.
//
//   timer_ticks [interval seconds, default 0.5] [run seconds, default 27]
//
// Prints the ticks counted and the run's length on the monotonic clock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/runloop/run_loop.h"
#include "platform/runloop/timer.h"

int main(int argc, char** argv) {
  const double interval = argc > 1 ? std::atof(argv[1]) : 0.5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 27.0;
  platform::RunLoop& loop = platform::RunLoop::main();
  int ticks = 0;
  auto timer = platform::Timer::scheduledTimer(interval, true, [&ticks](platform::Timer&) { ++ticks; });
  const auto begun = std::chrono::steady_clock::now();
  // Ends the loop after the run's length, whatever the loop's timers do.
  std::thread ender([&loop, seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    loop.stop();
  });
  loop.run();
  ender.join();
  timer->invalidate();
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  std::printf("ticks %d in %.1f s (interval %.3f s)\n", ticks, ran, interval);
  return 0;
}
