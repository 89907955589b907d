#include "engine/core/common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/common/random.h"
#include "engine/core/common/timer.h"

namespace core::common {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(ClockTest, TimeTexts) {
  EXPECT_EQ(formatHttpDate(0, true), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(1430730300, false), "Mon, 04 May 2015 09:05:00");
  EXPECT_EQ(formatDateTime(1430730300, true), "2015-05-04 09:05:00");
  EXPECT_EQ(formatLocalDateTime(1430730302), "2015-05-04 09:05:02");
  EXPECT_EQ(formatMicroTime(1430730300'500000, true), "2015-05-04 09:05:00.500");
  EXPECT_EQ(formatMicroTime(1430730300'500000, false), "2015-05-04 09:05:00.500000");
  EXPECT_EQ(formatTimeTemplate("{Y}-{m}-{d}T{H}.{i}.{s}", 1430730300, true), "2015-05-04T09.05.00");
  EXPECT_EQ(formatTimeTemplate("{Y}/{Y}", 1430730300, true), "2015/2015");
  // Without braces every bare letter is a field, wherever it stands.
  EXPECT_EQ(formatTimeTemplate("Y-m-d", 1430730300, false), "2015-05-04");
}

TEST_F(ClockTest, SystemClockIsWallAlignedAndNeverGoesBack) {
  int64_t a = getTimeMicros();
  int64_t b = getTimeMicros();
  EXPECT_LE(a, b);
  EXPECT_LT(std::llabs(getTimeMicros() - getSystemTimeMicros()), 2'000'000);
  EXPECT_GT(getUptimeMicros(), 0);
}

TEST_F(ClockTest, ManualClockDrivesEveryReading) {
  {
    ScopedManualClock clock(1'000'000);
    EXPECT_TRUE(manualClockInstalled());
    EXPECT_EQ(getTimeMicros(), 1'000'000);
    clock->advanceSeconds(2.5);
    EXPECT_EQ(getTimeMicros(), 3'500'000);
    EXPECT_EQ(getSystemTimeMicros(), 3'500'000);
  }
  EXPECT_FALSE(manualClockInstalled());
  EXPECT_GT(getTimeMicros(), 1'000'000'000'000'000);
}

// A 300 s timer on a real io_context fires as soon as the manual clock has
// moved 300 s, and not a moment before.
TEST_F(ClockTest, EngineTimerFollowsManualClock) {
  ScopedManualClock clock;
  boost::asio::io_context io;
  EngineTimer timer(io);
  bool fired = false;
  timer.expires_after(std::chrono::seconds(300));
  timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });

  clock->advanceSeconds(299);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fired);

  clock->advanceSeconds(1);
  EXPECT_TRUE(runUntil(io, [&] { return fired; }, std::chrono::seconds(2)));
}

TEST_F(ClockTest, RepeatingTimerTicksOncePerInterval) {
  ScopedManualClock clock;
  boost::asio::io_context io;
  EngineTimer timer(io);
  int ticks = 0;
  std::function<void()> arm = [&] {
    timer.expires_after(std::chrono::seconds(5));
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      ++ticks;
      arm();
    });
  };
  arm();
  for (int i = 1; i <= 3; ++i) {
    clock->advanceSeconds(5);
    ASSERT_TRUE(runUntil(io, [&] { return ticks == i; }, std::chrono::seconds(2)));
  }
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ticks, 3);
}

TEST(RandomTest, SeededGeneratorRepeatsAndSecureBytesVary) {
  seedRandom(42);
  uint32_t first[4];
  for (auto& v : first) v = randomU32();
  seedRandom(42);
  for (auto v : first) EXPECT_EQ(randomU32(), v);

  for (int i = 0; i < 100; ++i) {
    int64_t v = randomInRange(3, 7);
    EXPECT_GE(v, 3);
    EXPECT_LE(v, 7);
  }
  EXPECT_EQ(randomInRange(5, 5), 5);
  EXPECT_NE(secureRandomString(16), secureRandomString(16));
}

}  // namespace
}  // namespace core::common
