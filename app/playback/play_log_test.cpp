/*
 * Runs the log, counters, stream keys, stopwatches and time texts on simulated time in a temporary
 * home directory, so whole entries can be compared letter by letter. File writes are queued, so a
 * test writes, calls flush and then looks at the file, while console output and counters are
 * checked straight after the call. Some tests replace the log sink or inject a file fault; these
 * are shared by the process and are taken back within the same test.
 */
#include "app/playback/play_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/playback/jp_cat_time.h"
#include "app/playback/playback_test_support.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"

namespace {

using platform::Value;

// Repeats the separator that ends an entry. Entries in files have one more line break after it,
// which the tests add themselves.
const std::string kSeparator = "\n" + std::string(120, '_') + "\n";

class PlayLogTest : public playback_test::PlaybackTest {
 protected:
  static std::string fileAt(const std::string& path) { return testing_support::readFile(path); }
  static std::shared_ptr<platform::UserDefaults> defaults() { return platform::UserDefaults::standardUserDefaults(); }
  // Queued appends are finished once the main loop is idle; checking a file without this could
  // find it missing or incomplete.
  static void flush() { platform::RunLoop::main().runUntilIdle(); }
};

TEST_F(PlayLogTest, UnescapeTurnsEscapesIntoText) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\u4e2d", "中"},
      {"a\\nb", "a\nb"},
      {"\\U0041", "A"},
      {"\\ud83d\\ude00", "😀"},
      {"\\ud800", "ud800"},
      {"\\ud800\\u0041", "ud800A"},
      {"\\ude00x", "ude00x"},
      {"\\u00e9\\u005C", "é"},
      {"{\\n    name = \\\"\\U5f20\\U4e09\\\";\\n}", "{\n    name = \"张三\";\n}"},
      {"\\u12", "u12"},
      {"\\uZZZZ", "uZZZZ"},
      {"a\\b\\\\c\\", "abc"},
      {"plain text, 中文 and 100%", "plain text, 中文 and 100%"},
      {"", ""},
      {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(unescape_log_text(input), expected) << input;
}

TEST_F(PlayLogTest, EntryTextAtAFixedInstant) {
  time_->advance(7);  // 2015-06-01 20:00:07 in GMT+08:00
  // The "%@" and "%20" inside the value must come out as they are, while the escape in the format
  // is decoded and "%d%%" becomes "3%".
  play_log_file("播放地址:%@ \\u4e2d %d%%", "http://h/a%20b?c=%@", 3);
  flush();
  const std::string entry = "播放地址:http://h/a%20b?c=%@ 中 3%\n时间戳:1433160007\n系统时间:2015-06-01 20:00:07.007\n" +
                            kSeparator + "\n";
  EXPECT_EQ(fileAt(caches_path("play_day.log_2015-06-01")), entry);
  EXPECT_EQ(play_day_log_path(), caches_path("play_day.log_2015-06-01"));
  EXPECT_EQ(fileAt(play_default_log_path()), entry);
  EXPECT_EQ(play_default_log_path(), platform::cachesDirectory() + "/vx_play_default.log");
  struct stat st {};
  ASSERT_EQ(::stat(play_default_log_path().c_str(), &st), 0);
  // Nobody but the owner may read or write a new log file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testing::internal::CaptureStdout();
  play_log_console("OZM: Cache path:%@", "/tmp/c");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "OZM: Cache path:/tmp/c\n时间戳:1433160007\n系统时间:2015-06-01 20:00:07.007\n" + kSeparator);
}

TEST_F(PlayLogTest, DayFileChangesNameAtSixteenUtc) {
  // This is 23:59:59 in the log's zone, so one second later the day there is already 2 June. The
  // flush comes after the clock has moved, so the first entry's file must be the one chosen when
  // it was logged.
  time_->useSimulatedTime(1433174399.0);  // 2015-06-01 15:59:59 UTC
  play_log_file("before");
  time_->advance(1);
  play_log_file("after");
  flush();
  // rfind with position 0 tests for a prefix without searching the rest of the text.
  EXPECT_EQ(fileAt(caches_path("play_day.log_2015-06-01")).rfind("before\n", 0), 0u);
  EXPECT_EQ(fileAt(caches_path("play_day.log_2015-06-02")).rfind("after\n", 0), 0u);
  const std::string all = fileAt(play_default_log_path());
  EXPECT_LT(all.find("before\n"), all.find("after\n"));
  EXPECT_EQ(read_today_play_log(), fileAt(caches_path("play_day.log_2015-06-02")));
}

TEST_F(PlayLogTest, FileAtTheSizeLimitStartsAgain) {
  const std::string path = caches_path("limit.log");
  // One byte under the limit the entry is added, giving 5242879 + 6 = 5242885 bytes; at the limit
  // the file is emptied first and holds just the 6 new bytes.
  for (uint64_t size : {Log::kMaxFileSize - 1, Log::kMaxFileSize}) {
    testing_support::writeFile(path, "");
    // Growing the file this way fills it with zero bytes without writing them out.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    Log::write_log_file(path, "entry\n");
    flush();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string tail(6, '\0');
    std::ifstream in(path, std::ios::binary);
    // Reads the last six bytes alone, as the rest of the larger file is filler.
    in.seekg(-6, std::ios::end);
    in.read(tail.data(), 6);
    EXPECT_EQ(tail, "entry\n");
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size < Log::kMaxFileSize ? size + 6 : 6);
  }
}

TEST_F(PlayLogTest, FailedAppendSaysSoAndDropsTheEntry) {
  testing::internal::CaptureStdout();
  // The open creates a missing file but not a missing folder, so the append fails.
  Log::write_log_file(dir_.file("missing-folder/x.log"), "entry");
  flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "write_log_file exception.\n");
  EXPECT_FALSE(platform::fileExists(dir_.file("missing-folder/x.log")));
}

// A log left by a run under another user is that user's: not written, and
// said once with its owner and mode. (The tests run as root: the refusal
// another user meets comes from the file faults.)
TEST_F(PlayLogTest, AnotherUsersLogIsLeftToItsOwnerAndSaidOnce) {
  // Giving a file to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no file of another user can be made here";
  const std::string path = caches_path("theirs.log");
  testing_support::writeFile(path, "theirs\n");
  ASSERT_EQ(::chown(path.c_str(), testing_support::kOtherUid, testing_support::kOtherUid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::vector<std::string> lines;
  platform::setLogSink([&lines](const std::string& line) { lines.push_back(line); });
  // Root is not stopped by the file's mode, so the fault returns the EACCES that another user
  // would get, for this path and for opening to write alone.
  platform::setFileFaultForTesting([path](const std::string& at, platform::FileOperation operation) {
    return at == path && operation == platform::FileOperation::kOpenToWrite ? EACCES : 0;
  });
  // Both failed appends print their own line to the console; the capture drops them, since the
  // single line in the application log is what counts here.
  testing::internal::CaptureStdout();
  for (int entry = 0; entry < 2; ++entry) Log::write_log_file(path, "entry\n");
  flush();
  testing::internal::GetCapturedStdout();
  platform::setFileFaultForTesting(nullptr);
  // The sink holds a reference to the local list, so it must be removed before the test ends.
  platform::setLogSink(nullptr);
  EXPECT_EQ(fileAt(path), "theirs\n");
  EXPECT_EQ(lines, std::vector<std::string>{"error: Log: the play log (" + path + ") is owned by uid " +
                                            std::to_string(testing_support::kOtherUid) +
                                            ", mode 0644: not read in this run and nothing is written over it; "
                                            "give it back with chown 0 " + path});
}

TEST_F(PlayLogTest, EntriesFromTwoThreadsArriveWholeAndInOrder) {
  constexpr int kEach = 40;
  auto writer = [](const char* name) {
    // Each thread numbers its entries, so lost, torn or reordered ones show up in the checks
    // below.
    for (int i = 0; i < kEach; ++i) play_log_file("%@ %d", name, i);
  };
  std::thread a(writer, "A");
  std::thread b(writer, "B");
  a.join();
  b.join();
  flush();
  const std::regex whole("^([AB]) (\\d+)\n时间戳:\\d+\n系统时间:[-0-9 :.]+\n\n_{120}\n\n$");
  for (const std::string& path : {play_day_log_path(), play_default_log_path()}) {
    const std::string text = fileAt(path);
    int next[2] = {0, 0};
    size_t start = 0, count = 0;
    while (start < text.size()) {
      // Stops here when the separator is missing, because the end position is used in the
      // arithmetic that follows.
      const size_t end = text.find(kSeparator, start);
      ASSERT_NE(end, std::string::npos) << path;
      // The extra 1 takes in the blank line's break that files have after the separator.
      const std::string entry = text.substr(start, end + kSeparator.size() + 1 - start);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(entry, m, whole)) << entry;
      // The comparison picks the counter, 0 for "A" and 1 for "B". Numbers must rise by one within
      // a thread, but the two threads may alternate in whatever way they ran.
      EXPECT_EQ(std::stoi(m[2]), next[m[1] == "B"]++) << path;
      start = end + kSeparator.size() + 1;
      ++count;
    }
    // Two threads with 40 entries each make 80 in either file.
    EXPECT_EQ(count, 2u * kEach) << path;
  }
}

TEST_F(PlayLogTest, TodaysLogReadsOnlyAsUtf8) {
  EXPECT_EQ(read_today_play_log(), std::nullopt);
  testing_support::writeFile(play_day_log_path(), "中文 ok");
  EXPECT_EQ(read_today_play_log(), "中文 ok");
  // These are the first two bytes of a three-byte character, as a file cut in the middle would
  // end; the whole text is then refused.
  testing_support::writeFile(play_day_log_path(), "half \xe4\xb8");
  EXPECT_EQ(read_today_play_log(), std::nullopt);
}

TEST_F(PlayLogTest, CountersCountOnlyWhileTheSwitchIsOn) {
  struct Case {
    Value flag;
    Value stored;
    void (*count)();
    const char* key;
    Value expected;
  };
  // The table holds plain functions without parameters, so this lambda supplies the seconds; it
  // captures nothing and therefore converts to one.
  auto addTime = [] { add_play_time(12.5); };
  // The rows cover a switch that is absent, a text or false, where the stored value must stay as
  // it was. With the switch on, an absent or text value starts again from the amount, and a number
  // is added to: 100 + 12.5 = 112.5.
  const Case cases[] = {
      {Value(), Value(3.0), count_play, "record_play__count", Value(3.0)},
      {Value("1"), Value(3.0), count_play, "record_play__count", Value(3.0)},
      {Value(false), Value(), count_play_stall, "record_play_kabob_count", Value()},
      {Value(true), Value(), count_play, "record_play__count", Value(1.0)},
      {Value(1), Value(2.0), count_play_stall, "record_play_kabob_count", Value(3.0)},
      {Value(true), Value(100), addTime, "record_play_time", Value(112.5)},
      {Value(true), Value("100"), addTime, "record_play_time", Value(12.5)},
  };
  for (const auto& c : cases) {
    defaults()->setObject(c.flag, "write_play_log");
    defaults()->setObject(c.stored, c.key);
    EXPECT_EQ(play_log_enabled(), c.flag.isNumber() || c.flag.isBool() ? c.flag.boolValue() : false);
    c.count();
    EXPECT_EQ(defaults()->objectForKey(c.key), c.expected) << c.key << " " << c.flag.textForm();
  }
  // The log itself does not look at the switch.
  defaults()->removeObjectForKey("write_play_log");
  play_log_file("written");
  flush();
  EXPECT_NE(fileAt(play_default_log_path()).find("written"), std::string::npos);
}

// stream_keys_of_items is a template that just calls bitStreamType through a pointer, so this
// stand-alone type is enough to exercise it.
struct FakePlayItem {
  std::string key;
  std::string bitStreamType() const { return key; }
};

TEST_F(PlayLogTest, PreferredStreamKeysAreTextsPerKind) {
  save_preferred_stream_key(Value("mp4_800"), 0);
  save_preferred_stream_key(Value("flv_1000"), 1);
  // A number is ignored, so the text saved just before must survive.
  save_preferred_stream_key(Value(1300), 1);
  EXPECT_EQ(defaults()->objectForKey("current_User_Stream0"), Value("mp4_800"));
  EXPECT_EQ(preferred_stream_key(1), Value("flv_1000"));
  EXPECT_TRUE(preferred_stream_key(2).isAbsent());

  const std::vector<std::shared_ptr<FakePlayItem>> items = {std::make_shared<FakePlayItem>(FakePlayItem{"mp4_350"}),
                                                            std::make_shared<FakePlayItem>(FakePlayItem{"mp4_800"})};
  EXPECT_EQ(stream_keys_of_items(&items), (std::vector<std::string>{"mp4_350", "mp4_800"}));
  // The type is spelled out because a bare nullptr gives the compiler nothing to deduce it from.
  EXPECT_EQ(stream_keys_of_items<decltype(items)>(nullptr), std::nullopt);
}

TEST_F(PlayLogTest, StopwatchesAnswerMilliseconds) {
  JPCatTime& watches = JPCatTime::sharedInstance();
  EXPECT_EQ(watches.set_cal_time(std::string("load")), "load");
  time_->advance(1.5);
  EXPECT_EQ(watches.end_cal_time("load"), 1500);
  // Ending a stopwatch removes it, so a second end answers -1, the same as for a name that was not
  // started.
  EXPECT_EQ(watches.end_cal_time("load"), -1);
  EXPECT_EQ(watches.end_cal_time("never"), -1);

  const std::string key = watches.set_cal_time(std::nullopt);
  // Without a name the start time itself becomes the key, in seconds with six decimals: 1433160000
  // plus the 1.5 advanced above.
  EXPECT_EQ(key, "1433160001.500000");
  EXPECT_EQ(watches.timer_cap().at(key)->start_time(), key);
  time_->advance(0.25);
  EXPECT_EQ(watches.end_cal_time(key), 250);
  EXPECT_TRUE(watches.timer_cap().empty());

  a_timer unset;
  unset.setStart_time("1.0");
  // With a start time but no end set, the distance is 0.
  EXPECT_EQ(unset.cal_dis(), 0);
}

TEST_F(PlayLogTest, TimeTexts) {
  // The width of two digits is a minimum, so 360000 seconds print as 100 hours. Fractions are cut,
  // not rounded: 59.99 stays at 59 seconds.
  const std::pair<double, const char*> cases[] = {
      {3725.9, "01:02:05"}, {0, "00:00:00"}, {59.99, "00:00:59"}, {360000, "100:00:00"}, {-61, "00:-1:-1"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(hms_text(seconds), text) << seconds;

  EXPECT_EQ(strftime_now("%s"), "1433160000");
  // The instant lies in the middle of the year, so the answer does not depend on the machine's
  // time zone.
  EXPECT_EQ(strftime_now("%Y"), "2015");
  std::vector<std::string> lines;
  platform::setLogSink([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(strftime_now(""), "");
  // 300 characters do not fit the 200-byte buffer, which strftime reports with the same 0 as for
  // the empty format, hence two equal lines.
  EXPECT_EQ(strftime_now(std::string(300, 'x')), "");
  platform::setLogSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"strftime returned 0", "strftime returned 0"}));
}

}  // namespace
