#include "platform/foundation/date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/runloop/run_loop.h"
#include "testing/temp_dir.h"
#include "testing/time_zone.h"

namespace platform {
namespace {

constexpr double kJune1st2015Utc = 1433116800.0;  // 2015-06-01 00:00:00 UTC

class DateTest : public ::testing::Test {
 protected:
  DateTest() { TimeZone::setDefaultTimeZone(*TimeZone::timeZoneWithName("GMT+08:00")); }
  ~DateTest() override { TimeZone::setDefaultTimeZone(std::nullopt); }
};

TEST_F(DateTest, StrictFormatterParsesWholeTextsOnly) {
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  auto parsed = formatter.dateFromString("2015-06-01 20:30:00");
  ASSERT_TRUE(parsed);
  EXPECT_DOUBLE_EQ(parsed->timeIntervalSince1970, kJune1st2015Utc + 12.5 * 3600);
  EXPECT_EQ(formatter.stringFromDate(*parsed), "2015-06-01 20:30:00");

  const char* rejected[] = {
      "2015-06-01 20:30",      // seconds missing
      "2015-06-01",            // time missing
      "2015-06-01 20:30:00 ",  // trailing text
      " 2015-06-01 20:30:00",  // leading text
      "2015/06/01 20:30:00",   // other separators
      "2015-13-01 20:30:00",   // month out of range
      "2015-02-29 00:00:00",   // not a leap year
      "2015-06-31 00:00:00",   // June has 30 days
      "2015-06-01 24:00:00",   // hour out of range
      "2015-06-01 20:60:00",   // minute out of range
      "2015-06-01 20:30:60",   // second out of range
      "2015-06-01 2x:30:00",
      "",
  };
  for (const char* text : rejected) EXPECT_FALSE(formatter.dateFromString(text)) << text;
  EXPECT_TRUE(formatter.dateFromString("2016-02-29 00:00:00"));
  EXPECT_TRUE(formatter.dateFromString("2015-6-1 8:05:09"));  // single digits where a separator follows
}

TEST_F(DateTest, PatternsOfTheApplication) {
  const Date date{kJune1st2015Utc + 12.5 * 3600 + 5.25};  // 2015-06-01 20:30:05.25 at +08:00
  struct Row {
    const char* pattern;
    const char* text;
  } rows[] = {
      {"yyyy-MM-dd HH:mm:ss", "2015-06-01 20:30:05"},
      {"yyyy-MM-dd", "2015-06-01"},
      {"yyyyMMdd", "20150601"},
      {"MM-dd", "06-01"},
      {"MM-dd HH:mm", "06-01 20:30"},
      {"HH:mm", "20:30"},
      {"yyy-MM-dd", "2015-06-01"},
      {"yyy", "2015"},
      {"yy", "15"},
      {"yyyy-MM-dd HH:mm:ss.sss", "2015-06-01 20:30:05.005"},
      {"HH:mm:ss.SSS", "20:30:05.250"},
      {"'at' HH'h'", "at 20h"},
  };
  for (const auto& row : rows) {
    DateFormatter formatter(row.pattern);
    EXPECT_EQ(formatter.stringFromDate(date), row.text) << row.pattern;
  }
  // Adjacent fields take their exact widths when parsing.
  DateFormatter compact("yyyyMMdd");
  auto day = compact.dateFromString("20150601");
  ASSERT_TRUE(day);
  EXPECT_DOUBLE_EQ(day->timeIntervalSince1970, kJune1st2015Utc - 8 * 3600);
  EXPECT_FALSE(compact.dateFromString("201506"));
  EXPECT_FALSE(compact.dateFromString("2015-0601"));
  // Unsupported letters give nothing rather than a wrong text.
  DateFormatter weekday("EEE yyyy");
  EXPECT_EQ(weekday.stringFromDate(date), "");
  EXPECT_FALSE(weekday.dateFromString("Mon 2015"));
}

TEST_F(DateTest, FormatterTimeZones) {
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  formatter.setTimeZone(*TimeZone::timeZoneWithName("GMT"));
  const Date date{kJune1st2015Utc + 30};
  EXPECT_EQ(formatter.stringFromDate(date), "2015-06-01 00:00:30");
  formatter.setTimeZone(*TimeZone::timeZoneWithName("GMT-05:30"));
  EXPECT_EQ(formatter.stringFromDate(date), "2015-05-31 18:30:30");
  EXPECT_DOUBLE_EQ(formatter.dateFromString("2015-05-31 18:30:30")->timeIntervalSince1970, date.timeIntervalSince1970);

  struct Row {
    const char* name;
    std::optional<int> offset;
  } rows[] = {{"GMT+08:00", 8 * 3600}, {"GMT+8", 8 * 3600},   {"GMT-0530", -(5 * 3600 + 1800)},
              {"UTC", 0},              {"GMT", 0},            {"UTC+1:30", 5400},
              {"GMT+19", std::nullopt}, {"GMT+08:60", std::nullopt}, {"Asia/Shanghai", std::nullopt},
              {"GMT08", std::nullopt},  {"GMT+", std::nullopt}};
  for (const auto& row : rows) {
    auto zone = TimeZone::timeZoneWithName(row.name);
    ASSERT_EQ(zone.has_value(), row.offset.has_value()) << row.name;
    if (zone) {
      EXPECT_EQ(zone->secondsFromGMTForDate(date), *row.offset) << row.name;
    }
  }
  EXPECT_EQ(TimeZone::timeZoneWithName("GMT+8")->name(), "GMT+08:00");
}

TEST_F(DateTest, SystemZoneRoundTrips) {
  TimeZone::setDefaultTimeZone(std::nullopt);
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  EXPECT_TRUE(formatter.timeZone().isSystem());
  const Date date{kJune1st2015Utc + 12345};
  auto back = formatter.dateFromString(formatter.stringFromDate(date));
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(back->timeIntervalSince1970, date.timeIntervalSince1970);
}

// A TZ the system does not know is read as UTC, said once with what to do;
// a zone file (by name below TZDIR, or by its path) and a POSIX rule are
// read as they are, without a word.
TEST_F(DateTest, AZoneTheSystemDoesNotKnowIsSaidOnceAndReadAsUTC) {
  // A zone file of one type, eight hours east of UTC, named Test/East.
  const testing_support::TempDir zones;
  std::string zone = std::string("TZif") + std::string(16, '\0');
  for (const int count : {0, 0, 0, 0, 1, 4}) zone += std::string{'\0', '\0', '\0', static_cast<char>(count)};
  zone += std::string{'\0', '\0', '\x70', '\x80', '\0', '\0'} + std::string("TST", 4);
  std::filesystem::create_directories(zones.file("Test"));
  testing_support::writeFile(zones.file("Test/East"), zone);
  const char* tzdir = std::getenv("TZDIR");
  const std::optional<std::string> tzdirBefore = tzdir ? std::optional<std::string>(tzdir) : std::nullopt;
  ::setenv("TZDIR", zones.path().c_str(), 1);
  std::vector<std::string> lines;
  setLogSink([&lines](const std::string& line) { lines.push_back(line); });
  TimeZone::setDefaultTimeZone(std::nullopt);
  struct Row {
    std::string tz;
    int offset;
    bool said;
  };
  const Row rows[] = {
      {"Test/Nowhere", 0, true},
      {"garbage", 0, true},
      {"EST5EDT,M3.2.0,M11.1.0", -14400, false},
      {"<+03>-3", 10800, false},
      {"Test/East", 28800, false},
      {":" + zones.file("Test/East"), 28800, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz);
    const testing_support::ScopedTimeZoneVariable variable(row.tz);
    lines.clear();
    for (int time = 0; time < 2; ++time) {
      EXPECT_EQ(TimeZone::defaultTimeZone().secondsFromGMTForDate(Date{kJune1st2015Utc}), row.offset);
    }
    const std::vector<std::string> said{
        "error: platform: the time zone TZ=\"" + row.tz +
        "\" is not one this system knows (no zone file of that name, nor a rule such as \"CST-8\"): times are "
        "read as UTC; set TZ to a zone name such as \"Asia/Shanghai\", or unset it for the system's zone"};
    EXPECT_EQ(lines, row.said ? said : std::vector<std::string>{});
  }
  setLogSink(nullptr);
  if (tzdirBefore) {
    ::setenv("TZDIR", tzdirBefore->c_str(), 1);
  } else {
    ::unsetenv("TZDIR");
  }
}

// The hour the change back to standard time repeats, and the one the
// change forward skips, are read one way in a zone with daylight-saving
// time, whatever times were read before: the repeated one as its first
// instant, the skipped one with the offset before the change.
TEST_F(DateTest, AZonesRepeatedAndSkippedHoursReadTheSameWhateverCameBefore) {
  const testing_support::ScopedTimeZoneVariable newYork("EST5EDT,M3.2.0,M11.1.0");
  TimeZone::setDefaultTimeZone(std::nullopt);
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  struct Row {
    const char* local;
    const char* utc;
  };
  DateFormatter utc("yyyy-MM-dd HH:mm:ss");
  utc.setTimeZone(TimeZone::timeZoneForSecondsFromGMT(0));
  for (const char* earlier : {"2015-07-01 12:00:00", "2015-12-01 12:00:00", "2015-11-01 01:30:00"}) {
    for (const Row& row : {Row{"2015-11-01 01:30:00", "2015-11-01 05:30:00"},
                           Row{"2015-03-08 02:30:00", "2015-03-08 07:30:00"},
                           Row{"2015-11-01 00:59:59", "2015-11-01 04:59:59"},
                           Row{"2015-11-01 02:00:00", "2015-11-01 07:00:00"}}) {
      SCOPED_TRACE(std::string(row.local) + " after " + earlier);
      ASSERT_TRUE(formatter.dateFromString(earlier));
      const auto date = formatter.dateFromString(row.local);
      ASSERT_TRUE(date);
      EXPECT_EQ(utc.stringFromDate(*date), row.utc);
    }
  }
}

TEST_F(DateTest, EveryYearFromOneToNineThousandNineHundredNinetyNineRoundTrips) {
  // The first and last second of every year, in zones east and west of GMT
  // and the system's: whatever parses formats back to the same text.
  DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  for (const char* zone : {"GMT+08:00", "GMT-05:30", ""}) {
    SCOPED_TRACE(zone);
    if (*zone == 0) {
      formatter.setTimeZone(TimeZone::systemTimeZone());
    } else {
      formatter.setTimeZone(*TimeZone::timeZoneWithName(zone));
    }
    for (int year = 1; year <= 9999; ++year) {
      for (const char* time : {"-01-01 00:00:00", "-12-31 23:59:59"}) {
        char year4[8];
        std::snprintf(year4, sizeof year4, "%04d", year);
        const std::string text = year4 + std::string(time);
        const auto date = formatter.dateFromString(text);
        ASSERT_TRUE(date) << text;
        ASSERT_EQ(formatter.stringFromDate(*date), text);
      }
    }
  }
  // The fuzzer's find: year 1 before 08:00 in GMT+08:00, digits unpadded.
  DateFormatter shortForm("yyyy-MM-dd");
  shortForm.setTimeZone(*TimeZone::timeZoneWithName("GMT+08:00"));
  const auto first = shortForm.dateFromString("1-1-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(shortForm.stringFromDate(*first), "0001-01-01");
  EXPECT_EQ(shortForm.dateFromString(shortForm.stringFromDate(*first))->timeIntervalSince1970,
            first->timeIntervalSince1970);
}

TEST_F(DateTest, CalendarComponentsAndDays) {
  Calendar calendar = Calendar::currentCalendar();
  const Date date{kJune1st2015Utc + 20 * 3600};  // 2015-06-02 04:00 at +08:00, a Tuesday
  DateComponents c = calendar.components(date);
  EXPECT_EQ(c.year, 2015);
  EXPECT_EQ(c.month, 6);
  EXPECT_EQ(c.day, 2);
  EXPECT_EQ(c.hour, 4);
  EXPECT_EQ(c.weekday, 3);
  EXPECT_EQ(calendar.components(Date{kJune1st2015Utc - 9 * 3600}).weekday, 1);  // Sunday 31 May, 23:00

  // Beginning and end of the day, and carrying over out-of-range fields.
  c.hour = 0, c.minute = 0, c.second = 0;
  EXPECT_DOUBLE_EQ(calendar.dateFromComponents(c)->timeIntervalSince1970, kJune1st2015Utc + 16 * 3600);
  c.hour = 23, c.minute = 59, c.second = 59;
  EXPECT_DOUBLE_EQ(calendar.dateFromComponents(c)->timeIntervalSince1970, kJune1st2015Utc + 16 * 3600 + 86399);
  DateComponents overflow;
  overflow.year = 2015, overflow.month = 13, overflow.day = 32;
  EXPECT_EQ(calendar.components(*calendar.dateFromComponents(overflow)).month, 2);  // 32 January 2016

  auto between = Calendar::hourMinuteSecondBetween(Date{0}, Date{2 * 86400 + 3 * 3600 + 4 * 60 + 5});
  EXPECT_EQ(between.hour, 51);
  EXPECT_EQ(between.minute, 4);
  EXPECT_EQ(between.second, 5);
  auto back = Calendar::hourMinuteSecondBetween(Date{90}, Date{0});
  EXPECT_EQ(back.hour, 0);
  EXPECT_EQ(back.minute, -1);
  EXPECT_EQ(back.second, -30);
}

TEST_F(DateTest, NowIsTheMainLoopsTime) {
  ScopedSimulatedTime time(kJune1st2015Utc);
  EXPECT_DOUBLE_EQ(Date::now().timeIntervalSince1970, kJune1st2015Utc);
  time->advance(90);
  EXPECT_DOUBLE_EQ(Date::now().timeIntervalSince1970, kJune1st2015Utc + 90);
  EXPECT_DOUBLE_EQ(Date{kJune1st2015Utc + 100}.timeIntervalSinceNow(), 10.0);
}

}  // namespace
}  // namespace platform
