/*
 * Drives a LogPipe under a clock that the tests advance themselves, so times can be compared
 * exactly, and checks its capacity, bounds, filters, order and text form. The fixture's helpers
 * give the queries wide defaults, so a test names just what it varies. One test hooks a
 * LogPipeDefault to a real log instead, and the last one reads while four threads append.
 */
#include "engine/core/entrance/log_pipe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"

namespace core::entrance {
namespace {

using common::LOG_ERR;
using common::LOG_INF;
using common::LOG_TRC;
using common::LOG_WRN;

class LogPipeTest : public ::testing::Test {
 protected:
  // The default mask 254 is 255 without bit 1, so trace records stay out unless a test passes 255.
  json::Value query(int64_t minId = 0, int64_t minTime = 0, int32_t mask = 254, const std::string& tags = "",
                    const std::string& filter = "", int32_t limit = 10000) {
    json::Value out;
    int64_t latest = 0;
    pipe.queryJson(minId, minTime, mask, tags, filter, limit, latest, out);
    return out;
  }
  std::string text(int64_t minTime = 0, int32_t mask = 254, int32_t limit = 10000, const std::string& tags = "",
                   const std::string& filter = "") {
    // Starts with text in it, so a renderText that appended without clearing would fail the
    // comparisons.
    std::string out = "stale";
    pipe.renderText(minTime, mask, tags, filter, limit, out);
    return out;
  }

  common::ScopedManualClock clock;
  boost::asio::io_context io;
  LogPipe pipe{io};
};

TEST_F(LogPipeTest, KeepsTheNewestThousandRecords) {
  // One record more than the capacity: id 1 is dropped, ids 2 to 1001 remain, and the counter
  // still says 1001.
  for (int i = 1; i <= 1001; ++i) pipe.append(LOG_INF, "", "line " + std::to_string(i));
  EXPECT_EQ(pipe.size(), 1000u);
  EXPECT_EQ(pipe.counter(), 1001);
  json::Value all = query();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all[0]["id"].asInt64(), 1001);
  EXPECT_EQ(all[0]["content"].asString(), "line 1001");
  EXPECT_EQ(all[999]["id"].asInt64(), 2);
}

TEST_F(LogPipeTest, JsonListsNewestFirstWithEveryField) {
  const int64_t first = common::getTimeMicros();
  pipe.append(LOG_INF, "", "alpha");
  // 5 ms on the clock are 5000 µs in the records, the difference checked below.
  clock->advanceMillis(5);
  pipe.append(LOG_ERR, "", "beta");
  json::Value out;
  int64_t latest = 0;
  pipe.queryJson(0, 0, 254, "", "", 10, latest, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["content"].asString(), "beta");
  EXPECT_EQ(out[0]["level"].asInt(), 8);
  EXPECT_EQ(out[0]["id"].asInt64(), 2);
  EXPECT_EQ(out[0]["absTime"].asInt64(), first + 5000);
  EXPECT_EQ(out[0]["localTime"].asInt64(), common::getSystemTimeMicros());
  EXPECT_EQ(out[1]["content"].asString(), "alpha");
  EXPECT_EQ(latest, first + 5000);
}

TEST_F(LogPipeTest, QueriesStopAtTheirBoundsAndSkipWhatDoesNotMatch) {
  pipe.append(LOG_INF, "", "one");       // id 1, t0
  clock->advanceMillis(1);
  pipe.append(LOG_TRC, "", "two trace"); // id 2, t0 + 1 ms
  clock->advanceMillis(1);
  pipe.append(LOG_WRN, "", "three");     // id 3, t0 + 2 ms
  // The clock has moved 2 ms since the first append, so going back 2000 µs gives the time of
  // record 1.
  const int64_t t0 = common::getTimeMicros() - 2000;

  struct Case {
    const char* name;
    int64_t minId, minTime;
    int32_t mask;
    std::string tags, filter;
    int32_t limit;
    std::vector<std::string> contents;
  };
  // The bounds are exclusive. The time bound t0 + 1000 is exactly the time of record 2, so the
  // walk ends there and returns "three" alone. The two tag cases differ by one empty entry between
  // semicolons, which is what lets the untagged records through.
  const std::vector<Case> cases = {
      {"everything but trace", 0, 0, 254, "", "", 100, {"three", "one"}},
      {"trace included", 0, 0, 255, "", "", 100, {"three", "two trace", "one"}},
      {"mask 0", 0, 0, 0, "", "", 100, {}},
      {"id bound equals newest", 3, 0, 255, "", "", 100, {}},
      {"id bound", 1, 0, 255, "", "", 100, {"three", "two trace"}},
      {"time bound", 0, t0 + 1000, 255, "", "", 100, {"three"}},
      {"filter is case-sensitive", 0, 0, 255, "", "T", 100, {}},
      {"filter", 0, 0, 255, "", "trace", 100, {"two trace"}},
      {"limit 1", 0, 0, 255, "", "", 1, {"three"}},
      {"tags without the empty tag", 0, 0, 255, "net;disk", "", 100, {}},
      {"tags with the empty tag", 0, 0, 255, "net;;disk", "", 100, {"three", "two trace", "one"}},
  };
  for (const Case& c : cases) {
    json::Value out = query(c.minId, c.minTime, c.mask, c.tags, c.filter, c.limit);
    std::vector<std::string> contents;
    for (uint32_t i = 0; i < out.size(); ++i) contents.push_back(out[i]["content"].asString());
    EXPECT_EQ(contents, c.contents) << c.name;
  }
}

TEST_F(LogPipeTest, TextListsOldestFirstWithTimeAndLevel) {
  pipe.append(LOG_INF, "", "first");
  clock->advanceMillis(250);
  pipe.append(LOG_ERR, "", "second");
  const int64_t now = common::getSystemTimeMicros();
  const std::string expected = "[" + common::formatMicroTime(now - 250000, true) + " - INF] first\r\n[" +
                               common::formatMicroTime(now, true) + " - ERR] second\r\n";
  EXPECT_EQ(text(), expected);
  // A limit keeps the newest lines; the text still ends with the newest.
  EXPECT_EQ(text(0, 254, 1), "[" + common::formatMicroTime(now, true) + " - ERR] second\r\n");
  // The time bound compares the time of day.
  EXPECT_EQ(text(now - 250000), "[" + common::formatMicroTime(now, true) + " - ERR] second\r\n");
  // A mask of 0 must also wipe the "stale" text that the helper starts with.
  EXPECT_EQ(text(0, 0), "");
}

TEST_F(LogPipeTest, DefaultPipeTakesEveryEnabledLogLineUntilClosed) {
  common::Log::createInstance();
  common::Log* log = common::Log::instance();
  // No output is selected, yet the callback still receives the lines, as the checks below show.
  log->setTypes(0);
  log->setLevels(254);
  {
    LogPipeDefault hooked(io);
    EXPECT_TRUE(hooked.open());
    log->info("core::x::Y(%d)::hello %s", 12, "there");
    log->trace("not enabled");
    log->error("token=abc broke");
    json::Value out;
    int64_t latest = 0;
    hooked.queryJson(0, 0, 255, "", "", 10, latest, out);
    // The query mask 255 would let a trace record through, so its absence shows that the log's own
    // level mask stopped the line before the callback.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["content"].asString(), "core::x::Y(12)::hello there");
    EXPECT_EQ(out[1]["level"].asInt(), 2);
    // The secret is already masked when the line reaches the pipe.
    EXPECT_EQ(out[0]["content"].asString(), "token=*** broke");
    EXPECT_TRUE(hooked.close());
    log->info("after close");
    EXPECT_EQ(hooked.counter(), 2);
    // Hooked again and left open on purpose, so the destructor is what has to clear the callback
    // before the next line is logged.
    EXPECT_TRUE(hooked.open());
  }
  // The destroyed pipe unhooked itself.
  log->info("after the pipe is gone");
  common::Log::destroyInstance();
}

TEST_F(LogPipeTest, AppendsFromManyThreadsWhileReading) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t]() {
      for (int i = 0; i < 500; ++i) pipe.append(LOG_INF, "", "writer " + std::to_string(t));
    });
  // The results are not checked, since how far the writers are is unknown; the reads are there to
  // overlap with the appends.
  for (int i = 0; i < 50; ++i) {
    query(0, 0, 254, "", "", 10);
    text(0, 254, 10);
  }
  for (std::thread& writer : writers) writer.join();
  // 4 writers with 500 lines each make 2000; an increment lost between threads would show here.
  EXPECT_EQ(pipe.counter(), 2000);
  EXPECT_EQ(pipe.size(), 1000u);
}

}  // namespace
}  // namespace core::entrance
