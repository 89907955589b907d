#include "platform/runloop/run_loop.h"

#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

TEST(RunLoopRealTimeTest, TimersFollowTheSystemClock) {
  RunLoop loop;
  EXPECT_FALSE(loop.isSimulated());
  bool fired = false;
  auto timer = Timer::scheduledTimer(0.02, false, [&](Timer&) { fired = true; }, loop);
  EXPECT_TRUE(loop.runUntil([&] { return fired; }, 5.0));
  EXPECT_FALSE(timer->isValid());
}

}  // namespace
}  // namespace platform
