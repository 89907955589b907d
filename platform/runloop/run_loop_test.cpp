#include "platform/runloop/run_loop.h"

#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop/dispatch_queue.h"
#include "platform/runloop/timer.h"

namespace platform {
namespace {

class RunLoopTest : public ::testing::Test {
 protected:
  ScopedSimulatedTime time_{1000.0};
  RunLoop& loop_ = RunLoop::main();
  double elapsed() const { return loop_.now() - 1000.0; }
};

TEST_F(RunLoopTest, RepeatingTimerKeepsItsRhythmWhenFiredEarly) {
  std::vector<double> fires;
  auto timer = Timer::scheduledTimer(60.0, true, [&](Timer&) { fires.push_back(elapsed()); });

  loop_.advance(30);
  timer->fire();  // out of turn, at 30 s
  loop_.advance(150);
  EXPECT_EQ(fires, (std::vector<double>{30, 60, 120, 180}));
  EXPECT_TRUE(timer->isValid());
  EXPECT_DOUBLE_EQ(timer->fireDate() - 1000.0, 240.0);

  timer->invalidate();
  loop_.advance(600);
  EXPECT_EQ(fires.size(), 4u);
  EXPECT_FALSE(timer->isValid());
  timer->fire();  // nothing once invalidated
  EXPECT_EQ(fires.size(), 4u);
}

TEST_F(RunLoopTest, TimerBlockIsReleasedWhenInvalidatedOrWhenAOneShotTimerHasFired) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  auto repeating = Timer::scheduledTimer(5.0, true, [owner](Timer&) {});
  int oneShotFires = 0;
  auto oneShot = Timer::scheduledTimer(5.0, false, [&oneShotFires, held = owner](Timer&) { ++oneShotFires; });
  owner.reset();

  loop_.advance(12);
  EXPECT_EQ(oneShotFires, 1);
  EXPECT_FALSE(oneShot->isValid());
  EXPECT_FALSE(watch.expired());  // the repeating timer still holds it
  repeating->invalidate();
  EXPECT_TRUE(watch.expired());
}

TEST_F(RunLoopTest, TimerCanInvalidateItselfFromItsBlock) {
  int fires = 0;
  std::weak_ptr<Timer> weak = Timer::scheduledTimer(1.0, true, [&](Timer& t) {
    if (++fires == 3) t.invalidate();
  });
  loop_.advance(10);
  EXPECT_EQ(fires, 3);
  EXPECT_TRUE(weak.expired());  // the loop let go of it
}

TEST_F(RunLoopTest, CancelledDelayedCallNeverRuns) {
  std::vector<std::string> ran;
  auto kept = loop_.after(2.0, [&] { ran.push_back("kept"); });
  auto cancelled = loop_.after(1.0, [&] { ran.push_back("cancelled"); });
  cancelled->cancel();
  EXPECT_TRUE(cancelled->isCancelled());
  loop_.advance(5);
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
  kept->cancel();  // after it ran: harmless
  loop_.advance(5);
  EXPECT_EQ(ran.size(), 1u);
}

TEST_F(RunLoopTest, PerformRequestsAreCancelledByTargetAndName) {
  int a = 0, b = 0;
  std::vector<std::string> ran;
  loop_.performAfter(&a, "check", 3.0, [&] { ran.push_back("a.check"); });
  loop_.performAfter(&a, "refresh", 3.0, [&] { ran.push_back("a.refresh"); });
  loop_.performAfter(&b, "check", 3.0, [&] { ran.push_back("b.check"); });
  loop_.cancelPreviousPerformRequests(&a, "check");
  loop_.advance(3);
  EXPECT_EQ(ran, (std::vector<std::string>{"a.refresh", "b.check"}));

  ran.clear();
  loop_.performAfter(&a, "check", 1.0, [&] { ran.push_back("a.check"); });
  loop_.performAfter(&a, "refresh", 1.0, [&] { ran.push_back("a.refresh"); });
  loop_.cancelPreviousPerformRequests(&a);
  loop_.advance(1);
  EXPECT_TRUE(ran.empty());
}

TEST_F(RunLoopTest, EventsRunAtTheirOwnTimesInOrder) {
  std::vector<std::pair<std::string, double>> ran;
  loop_.after(3.0, [&] { ran.push_back({"three", elapsed()}); });
  loop_.after(1.0, [&] {
    ran.push_back({"one", elapsed()});
    loop_.after(1.5, [&] { ran.push_back({"nested", elapsed()}); });
  });
  loop_.after(0.0, [&] { ran.push_back({"zero", elapsed()}); });
  loop_.advance(10);
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, double>>{{"zero", 0}, {"one", 1}, {"nested", 2.5}, {"three", 3}}));
  EXPECT_DOUBLE_EQ(elapsed(), 10.0);
}

TEST_F(RunLoopTest, AsyncWorkRunsAfterTheCurrentItemEvenOnTheLoopThread) {
  std::vector<int> order;
  loop_.async([&] {
    loop_.async([&] { order.push_back(3); });
    order.push_back(1);
  });
  loop_.async([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());  // nothing runs until the loop is driven
  loop_.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(elapsed(), 0.0);  // runUntilIdle does not move time
}

TEST_F(RunLoopTest, RunUntilWaitsForWorkFromAnotherThread) {
  std::atomic<bool> onLoopThread{false};
  bool done = false;
  std::thread other([&] {
    loop_.async([&] {
      onLoopThread = loop_.isCurrent();
      done = true;
    });
  });
  EXPECT_TRUE(loop_.runUntil([&] { return done; }, 5.0));
  other.join();
  EXPECT_TRUE(onLoopThread);
  EXPECT_FALSE(loop_.runUntil([] { return false; }, 0.05));
}

TEST_F(RunLoopTest, SerialQueueRunsInOrderAndIdleWaitsForIt) {
  DispatchQueue queue("com.example.serial");
  std::vector<int> seen;  // written on the queue only
  std::vector<int> delivered;
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] { seen.push_back(i); });
  }
  queue.barrierAsync([&] {
    auto copy = seen;
    loop_.async([&, copy] { delivered = copy; });
  });
  loop_.runUntilIdle();
  ASSERT_EQ(delivered.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(delivered[i], i);

  bool onQueue = false;
  queue.sync([&] { onQueue = queue.isCurrent(); });
  EXPECT_TRUE(onQueue);
  int nested = 0;
  queue.sync([&] { queue.sync([&] { nested = 1; }); });  // re-entrant sync runs inline
  EXPECT_EQ(nested, 1);
}

// A queue whose last owner is held by one of its own items (a context
// captured in a block of its own queue) is destroyed on its own thread as
// that item is released: what is still queued runs, and the thread ends
// without using the queue again.
TEST_F(RunLoopTest, AQueueDestroyedByItsOwnItemRunsWhatIsQueuedAndEnds) {
  auto queue = std::make_shared<DispatchQueue>("com.example.owned");
  std::promise<void> released;
  std::shared_future<void> ownerGone = released.get_future().share();
  std::atomic<bool> ran{false};
  queue->async([queue, ownerGone] { ownerGone.wait(); });
  queue->async([&ran] { ran = true; });
  const std::weak_ptr<DispatchQueue> watch = queue;
  queue.reset();
  released.set_value();
  loop_.runUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(watch.expired());
}

TEST_F(RunLoopTest, LongestTurnCpuTimeCountsTheTurnsOwnWorkNotItsWaits) {
  const auto threadCpuSeconds = [] {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
  };
  loop_.takeLongestTurn();
  loop_.takeLongestTurnCpuTime();
  // A turn that waits holds the loop on the clock, not in work.
  loop_.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  loop_.runUntilIdle();
  EXPECT_GE(loop_.takeLongestTurn(), 0.05);
  EXPECT_LT(loop_.takeLongestTurnCpuTime(), 0.025);
  // A turn that works counts its work.
  loop_.async([&] {
    const double start = threadCpuSeconds();
    while (threadCpuSeconds() - start < 0.03) {
    }
  });
  loop_.async([] {});
  loop_.runUntilIdle();
  EXPECT_GE(loop_.takeLongestTurnCpuTime(), 0.03);
  EXPECT_GE(loop_.takeLongestTurn(), 0.03);
  // Taken: the counts start again.
  EXPECT_EQ(loop_.takeLongestTurnCpuTime(), 0.0);
  EXPECT_EQ(loop_.takeLongestTurn(), 0.0);
}

// A wall clock set back or forward (by a user, a time service) changes no
// interval: a repeating 0.5 s timer ticks 54 times in 27 s and a delayed
// call runs after its delay, whichever way the clock was set 3 s in. now()
// follows the wall clock; uptime() does not.
TEST_F(RunLoopTest, IntervalsKeepTheirLengthsWhateverTheWallClockDoes) {
  for (const double set : {-3600.0, -120.0, 3600.0}) {
    SCOPED_TRACE(set);
    loop_.useSimulatedTime(1000.0);
    int ticks = 0;
    double delayedAt = -1;
    const double uptimeAtStart = loop_.uptime();
    auto timer = Timer::scheduledTimer(0.5, true, [&](Timer&) { ++ticks; });
    loop_.after(10.0, [&] { delayedAt = loop_.uptime() - uptimeAtStart; });
    loop_.advance(3);
    loop_.moveWallClock(set);
    loop_.advance(24);
    EXPECT_EQ(ticks, 54);
    EXPECT_DOUBLE_EQ(delayedAt, 10.0);
    EXPECT_DOUBLE_EQ(loop_.uptime() - uptimeAtStart, 27.0);
    EXPECT_DOUBLE_EQ(elapsed(), 27.0 + set);
    EXPECT_DOUBLE_EQ(timer->fireDate(), loop_.now() + 0.5);
    timer->invalidate();
  }
}

// A call made for a date keeps its date when the wall clock is set: set
// forward past it, it runs at once; set back, it waits for its date. The
// observers hear of each set once, with how far the clock moved; a step
// below a second is no set.
TEST_F(RunLoopTest, ACallForADateKeepsItsDateAndASetClockIsSaid) {
  std::vector<ClockChange> heard;
  const uint64_t observer = loop_.addClockObserver([&](const ClockChange& change) { heard.push_back(change); });
  std::vector<double> ran;  // the wall clock when each ran
  loop_.atDate(1600.0, [&] { ran.push_back(loop_.now()); });
  loop_.atDate(1900.0, [&] { ran.push_back(loop_.now()); });
  loop_.advance(100);
  loop_.moveWallClock(700);  // 1800: past the first
  loop_.runUntilIdle();
  EXPECT_EQ(ran, std::vector<double>{1800.0});
  loop_.moveWallClock(-3600);  // -1800
  loop_.advance(3699);
  EXPECT_EQ(ran, std::vector<double>{1800.0});
  loop_.advance(1);
  EXPECT_EQ(ran, (std::vector<double>{1800.0, 1900.0}));
  // A step below a second (slewing, a reading's jitter) moves nothing.
  loop_.atDate(2000.0, [&] { ran.push_back(loop_.now()); });
  loop_.moveWallClock(0.4);
  loop_.advance(100);
  EXPECT_EQ(ran, (std::vector<double>{1800.0, 1900.0, 2000.4}));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].kind, ClockChange::Kind::kWallClockSet);
  EXPECT_DOUBLE_EQ(heard[0].seconds, 700.0);
  EXPECT_EQ(heard[1].kind, ClockChange::Kind::kWallClockSet);
  EXPECT_DOUBLE_EQ(heard[1].seconds, -3600.0);
  loop_.removeClockObserver(observer);
  loop_.moveWallClock(60);
  loop_.runUntilIdle();
  EXPECT_EQ(heard.size(), 2u);
}

// A time service that steps the clock by a fraction of a second now and
// then: the steps add up, and a call for a date an hour ahead still runs
// within a second of its date, either way; the sets are said as they add up
// to a second.
TEST_F(RunLoopTest, StepsBelowASecondAddUpToASet) {
  for (const double step : {0.9, -0.9}) {
    SCOPED_TRACE(step);
    loop_.useSimulatedTime(1000.0);
    double heard = 0;
    const uint64_t observer = loop_.addClockObserver([&](const ClockChange& change) { heard += change.seconds; });
    double ranAt = 0;
    loop_.atDate(4600.0, [&] { ranAt = loop_.now(); });
    for (int i = 0; i < 20; ++i) {
      loop_.advance(60);
      loop_.moveWallClock(step);
    }
    loop_.advance(3600);
    EXPECT_NEAR(ranAt, 4600.0, 1.0);
    EXPECT_NEAR(heard, 20 * step, 1.0);
    loop_.removeClockObserver(observer);
  }
}

// A process stopped across due times (SIGSTOP, a suspend) runs nothing
// while stopped; at the next turn the observers hear how long it was, and
// what came due runs at once, a repeating timer once for all it missed.
TEST_F(RunLoopTest, AStopRunsWhatCameDueAtOnceAndIsSaid) {
  std::vector<std::string> order;
  loop_.addClockObserver([&](const ClockChange& change) {
    if (change.kind == ClockChange::Kind::kWoke) order.push_back("woke " + std::to_string(int(change.seconds)));
  });
  int ticks = 0;
  auto timer = Timer::scheduledTimer(60.0, true, [&](Timer&) { ++ticks; });
  loop_.after(300.0, [&] { order.push_back("delay"); });
  loop_.atDate(1600.0, [&] { order.push_back("date"); });
  loop_.passWhileStopped(678);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(ticks, 0);
  EXPECT_DOUBLE_EQ(elapsed(), 678.0);
  loop_.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"woke 678", "delay", "date"}));
  EXPECT_EQ(ticks, 1);
  loop_.advance(60);
  EXPECT_EQ(ticks, 2);
  timer->invalidate();
}

TEST(RunLoopRealTimeTest, TimersFollowTheSystemClock) {
  RunLoop loop;
  EXPECT_FALSE(loop.isSimulated());
  bool fired = false;
  auto timer = Timer::scheduledTimer(0.02, false, [&](Timer&) { fired = true; }, loop);
  EXPECT_TRUE(loop.runUntil([&] { return fired; }, 5.0));
  EXPECT_FALSE(timer->isValid());
}

// On the real clocks, a wall clock set back an hour leaves a short timer
// its interval, and one set forward runs a call made for a date an hour
// ahead; both sets are said.
TEST(RunLoopRealTimeTest, AWallClockSetOnTheRealClocksMovesNoIntervalAndKeepsDates) {
  RunLoop loop;
  std::vector<double> heard;
  loop.addClockObserver([&](const ClockChange& change) {
    if (change.kind == ClockChange::Kind::kWallClockSet) heard.push_back(change.seconds);
  });
  bool fired = false;
  auto timer = Timer::scheduledTimer(0.05, false, [&](Timer&) { fired = true; }, loop);
  loop.moveWallClock(-3600);
  EXPECT_TRUE(loop.runUntil([&] { return fired; }, 10.0));
  bool ran = false;
  loop.atDate(loop.now() + 3600, [&] { ran = true; });
  loop.moveWallClock(3600);
  EXPECT_TRUE(loop.runUntil([&] { return ran; }, 10.0));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_NEAR(heard[0], -3600, 0.5);
  EXPECT_NEAR(heard[1], 3600, 0.5);
}

}  // namespace
}  // namespace platform
