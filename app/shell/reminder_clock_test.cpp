// A subscribed match's reminders in the running application while the
// clock is set either way, the process is stopped across their instants,
// the time zone changes or the match's start moves: a reminder is delivered
// only while its match has not begun, once, whatever the clock does, and
// none is lost to a clock that was wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/data/current_data_repository.h"
#include "app/data/data_repository.h"
#include "app/data/match.h"
#include "app/shell/app_shell_test_support.h"
#include "app/views/vx_date.h"
#include "app/views/vx_match_subscription.h"
#include "platform/app/local_notification.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/runloop/run_loop.h"
#include "testing/time_zone.h"

namespace {

// The match of a reminder received, its lead (600 or 0) and the seconds
// from the wall clock to its match's start when it was received.
using Received = std::tuple<std::string, int64_t, int64_t>;
// The match of a reminder received, its fire date and the wall clock when
// it was received (seconds since 1970), whatever the time zone.
using ReceivedAt = std::tuple<std::string, int64_t, int64_t>;

class ReminderRecorder : public AppDelegate {
 public:
  ReminderRecorder(std::shared_ptr<std::vector<Received>> received, std::shared_ptr<std::vector<ReceivedAt>> at)
      : received_(std::move(received)), at_(std::move(at)) {}
  void applicationDidReceiveLocalNotification(platform::Application& application,
                                              const platform::LocalNotification& notification) override {
    const auto time = notification.userInfo["kLocalNotifyMatchTime"].stringValue();
    const auto start = time ? VXDate::getNotificationMatchDate(*time, 0) : std::nullopt;
    const std::string id = notification.userInfo["kLocalNotifyMatchID"].stringValue().value_or("");
    const double now = platform::Date::now().timeIntervalSince1970;
    if (start && notification.fireDate) {
      const double at = start->timeIntervalSince1970;
      received_->emplace_back(id, std::llround(at - notification.fireDate->timeIntervalSince1970),
                              std::llround(at - now));
    }
    if (notification.fireDate) {
      at_->emplace_back(id, std::llround(notification.fireDate->timeIntervalSince1970), std::llround(now));
    }
    AppDelegate::applicationDidReceiveLocalNotification(application, notification);
  }

 private:
  std::shared_ptr<std::vector<Received>> received_;
  std::shared_ptr<std::vector<ReceivedAt>> at_;
};

class ReminderClockTest : public shell_test::ShellTest {
 protected:
  static inline const char* const kTakenOut =
      "VXMatchSubscription: 2 match reminders came due after their matches had begun and are taken out unfired";

  // Launched as a new process (the same home and store), recording what it
  // receives.
  void start() {
    relaunchProcess();
    launch({}, std::make_shared<ReminderRecorder>(received_, receivedAt_));
  }
  // The match saved as a list reply saves it, starting at the time given
  // ("yyyy-MM-dd HH:mm:ss" in GMT+8; each row starts at 20:00).
  std::shared_ptr<Match> storedMatch(const std::string& id, const std::string& time) {
    auto repository = currentDataRepository();
    auto context = repository->backroundManagedObjectContext();
    const auto json = platform::Value::parseJson(R"({"id": ")" + id + R"(", "isVs": 1, "name": "比赛)" + id +
                                                 R"(", "matchState": 0, "matchTime": ")" + time +
                                                 R"(", "gameSType": "中超"})");
    context->performBlockAndWait([&] { Match::managedObjectWithMetadata(*json, context); });
    bool saved = false;
    repository->saveContext(context, [&saved](const std::optional<platform::Error>&) { saved = true; });
    runUntil([&] { return saved; });
    return Match::findObjectWithID(id, repository->mainObjectContext(), nullptr);
  }
  void toggle(const std::string& id) {
    std::optional<bool> answer;
    VXMatchSubscription::toggle(Match::findObjectWithID(id, currentDataRepository()->mainObjectContext(), nullptr),
                                "test", [&answer](bool succeeded, bool) { answer = succeeded; });
    runUntil([&] { return answer.has_value(); });
    ASSERT_EQ(answer, true);
  }
  // A row of its own at 20:00: a new process, and a match of the row's own
  // (nothing of the rows before is about it) 15 minutes ahead, subscribed
  // from its button with its two reminders.
  void subscribe(const std::string& id) {
    platform::RunLoop::main().useSimulatedTime(1433160000.0);
    start();
    storedMatch(id, "2015-06-01 20:15:00");
    ASSERT_NO_FATAL_FAILURE(toggle(id));
    ASSERT_EQ(matchReminders(id), 2u);
  }
  // A new process at 20:00 with two matches subscribed from their buttons:
  // the first at 20:10:40 (both reminders ahead), the second at 20:01:40
  // (the one at its start alone).
  void subscribePair(const std::string& first, const std::string& second) {
    platform::RunLoop::main().useSimulatedTime(1433160000.0);
    start();
    storedMatch(first, "2015-06-01 20:10:40");
    storedMatch(second, "2015-06-01 20:01:40");
    ASSERT_NO_FATAL_FAILURE(toggle(first));
    ASSERT_NO_FATAL_FAILURE(toggle(second));
  }
  // Matches stored as one list reply stores them, starting at the time
  // given; subscribed, as a store of an earlier run holds them (their
  // reminders follow the store).
  void storedMatches(const std::vector<std::string>& ids, const std::string& time, bool subscribed = false) {
    auto repository = currentDataRepository();
    auto context = repository->backroundManagedObjectContext();
    context->performBlockAndWait([&] {
      for (const auto& id : ids) {
        const auto json = platform::Value::parseJson(R"({"id": ")" + id + R"(", "isVs": 1, "name": "比赛)" + id +
                                                     R"(", "matchState": 0, "matchTime": ")" + time +
                                                     R"(", "gameSType": "中超"})");
        auto match = Match::managedObjectWithMetadata(*json, context);
        if (subscribed) match->setIsSubscribeValue(true);
      }
    });
    bool saved = false;
    repository->saveContext(context, [&saved](const std::optional<platform::Error>&) { saved = true; });
    runUntil([&] { return saved; });
  }
  size_t matchReminders(const std::string& id) {
    size_t count = 0;
    for (const auto& n : application().scheduledLocalNotifications()) {
      count += n.userInfo["kLocalNotifyMatchID"].stringValue() == id;
    }
    return count;
  }
  static std::string schedulePath() {
    return platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  }
  // The record of what was delivered, kept beside the schedule's file.
  static std::string deliveryRecordPath() {
    return platform::homeDirectory() + "/Library/LocalNotifications/delivered.json";
  }
  static void cutInHalf(const std::string& path) {
    const auto bytes = platform::readFile(path);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(platform::writeFileAtomically(path, bytes->substr(0, bytes->size() / 2)));
  }
  // The schedule's file as the version before wrote it: its reminders
  // without the instant beside the start's text, the last 128 fired alone,
  // nothing said of whether they are all, and no record beside it.
  void scheduleAsAnOlderVersionWroteIt() {
    const std::string schedule = schedulePath();
    ::unlink(deliveryRecordPath().c_str());
    const auto bytes = platform::readFile(schedule);
    ASSERT_TRUE(bytes);
    auto root = platform::Value::parseJson(*bytes);
    ASSERT_TRUE(root);
    const auto older = [](const platform::Value& list, size_t kept) {
      platform::Value out = platform::Value::array();
      const auto records = list.elements();
      for (size_t i = records.size() > kept ? records.size() - kept : 0; i < records.size(); ++i) {
        platform::Value record = records[i];
        platform::Value info = record["userInfo"];
        info.remove("kLocalNotifyMatchStart");
        record.set("userInfo", info);
        out.append(record);
      }
      return out;
    };
    root->set("notifications", older((*root)["notifications"], std::numeric_limits<size_t>::max()));
    if ((*root)["fired"].isArray()) root->set("fired", older((*root)["fired"], 128));
    root->remove("firedWhole");
    ASSERT_TRUE(platform::writeFileAtomically(schedule, root->toJson()));
  }
  static std::vector<Received> expected(const std::string& id, const std::vector<std::pair<int64_t, int64_t>>& rows) {
    std::vector<Received> out;
    for (const auto& [lead, toStart] : rows) out.emplace_back(id, lead, toStart);
    return out;
  }

  std::shared_ptr<std::vector<Received>> received_ = std::make_shared<std::vector<Received>>();
  std::shared_ptr<std::vector<ReceivedAt>> receivedAt_ = std::make_shared<std::vector<ReceivedAt>>();
};

// The clock set forward past both reminders' instants (a time service
// correcting a clock that ran behind) or the process stopped across them (a
// laptop's lid closed): the match has begun, nothing is delivered, said
// once. Set forward or stopped across the ten-minute one alone, it is
// delivered once, at once, and the other at the start; set back an hour,
// each at its instant.
TEST_F(ReminderClockTest, AReminderIsDeliveredAtItsInstantOnlyWhileItsMatchHasNotBegun) {
  struct Row {
    const char* name;
    double before;   // seconds from the subscription to the set or stop
    double set;      // the wall clock set by this much, or
    double stopped;  // the process stopped this long
    std::vector<std::pair<int64_t, int64_t>> received;
  };
  const Row rows[] = {
      {"set forward 7,200 s", 10, 7200, 0, {}},
      {"set forward 1,200 s", 10, 1200, 0, {}},
      {"stopped 678 s across both", 290, 0, 678, {}},
      {"set forward 700 s", 10, 700, 0, {{600, 190}, {0, 0}}},
      {"stopped 600 s across the first", 10, 0, 600, {{600, 290}, {0, 0}}},
      {"set back an hour", 10, -3600, 0, {{600, 600}, {0, 0}}},
  };
  int next = 2001;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::to_string(next++);
    ASSERT_NO_FATAL_FAILURE(subscribe(id));
    received_->clear();
    const size_t takenOut = logLinesContaining(kTakenOut);
    auto& loop = platform::RunLoop::main();
    loop.advance(row.before);
    if (row.set != 0) loop.moveWallClock(row.set);
    if (row.stopped != 0) loop.passWhileStopped(row.stopped);
    loop.advance(3 * 3600);
    EXPECT_EQ(*received_, expected(id, row.received));
    EXPECT_EQ(logLinesContaining(kTakenOut) - takenOut, row.received.empty() ? 1u : 0u);
    EXPECT_EQ(matchReminders(id), 0u);
    ASSERT_NO_FATAL_FAILURE(toggle(id));  // unsubscribed: the next rows' starts make nothing for it
  }
}

// A refresh moves the match's start after a reminder was delivered: by a
// minute, the reminder given is not given again (in the same run or after a
// start between); by 30 minutes, a fresh pair comes.
TEST_F(ReminderClockTest, AReminderGivenIsNotGivenAgainForAStartMovedByLessThanItsLead) {
  struct Row {
    const char* name;
    double before;  // seconds from the subscription to the move
    bool startedBetween;
    const char* movedTo;
    std::vector<std::pair<int64_t, int64_t>> received;
  };
  const Row rows[] = {
      {"a minute after the ten-minute reminder", 300, false, "2015-06-01 20:16:00", {{600, 600}, {0, 0}}},
      {"a minute, started again between", 300, true, "2015-06-01 20:16:00", {{600, 600}, {0, 0}}},
      {"a minute after the start", 905, false, "2015-06-01 20:16:00", {{600, 600}, {0, 0}}},
      {"30 minutes after the ten-minute reminder", 300, false, "2015-06-01 20:45:00",
       {{600, 600}, {600, 600}, {0, 0}}},
  };
  int next = 3001;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::to_string(next++);
    ASSERT_NO_FATAL_FAILURE(subscribe(id));
    received_->clear();
    platform::RunLoop::main().advance(row.before);
    if (row.startedBetween) start();
    storedMatch(id, row.movedTo);
    platform::RunLoop::main().advance(3 * 3600);
    EXPECT_EQ(*received_, expected(id, row.received));
    ASSERT_NO_FATAL_FAILURE(toggle(id));
  }
}

// A clock that ran ahead is set right 10 s later, while the application
// runs (a user fixing a wrong date, a time service stepping back a clock
// that came back ahead after a resume), or the application started while it
// was ahead (a hardware clock keeping local time): the reminders taken out
// because their matches seemed begun come back once the clock says they have
// not, and each is given once, at its instant, whether or not a refresh
// saved the matches while the clock was ahead. One whose instant passed
// while the clock was wrong comes back at once, before its match begins,
// also when a refresh moved its match's start meanwhile (for the new
// start). Said in one line.
TEST_F(ReminderClockTest, RemindersTakenOutForAClockThatWasWrongComeBackWhenItIsRight) {
  struct Row {
    const char* name;
    double ahead;
    bool savedWhileAhead;
    bool startedWhileAhead;
    double aheadFor = 10;
    int64_t firstGivenBefore = 600;  // the ten-minute reminder, seconds before its start
    size_t firstLeft = 2;            // the first match's reminders scheduled once the clock is right
    const char* firstMovedTo = nullptr;  // the first match's start as a refresh saved it while ahead
  };
  const Row rows[] = {
      {"700 s", 700, false, false},
      {"an hour", 3600, false, false},
      {"a day", 86400, false, false},
      {"700 s, saved", 700, true, false},
      {"an hour, saved", 3600, true, false},
      {"a day, saved", 86400, true, false},
      {"a day, started while ahead", 86400, false, true},
      {"a day for a minute, past the ten-minute reminder", 86400, false, false, 60, 570, 1},
      {"a day for a minute, the start moved 20 s later meanwhile", 86400, false, false, 60, 590, 1,
       "2015-06-01 20:11:00"},
      {"a day for a minute, the start moved 20 s earlier meanwhile", 86400, false, false, 60, 550, 1,
       "2015-06-01 20:10:20"},
  };
  int next = 4001;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string first = std::to_string(next++);
    const std::string second = std::to_string(next++);
    auto& loop = platform::RunLoop::main();
    ASSERT_NO_FATAL_FAILURE(subscribePair(first, second));
    received_->clear();
    const size_t cameBack = logLinesContaining(
        "the clock was set back " + std::to_string(static_cast<int64_t>(row.ahead)) +
        " s: the scheduled reminders are brought in line with the subscribed matches: 0 taken out, 3 added; 3 of "
        "them taken out unfired before, when the clock said their matches had begun, came back");
    loop.advance(10);
    loop.moveWallClock(row.ahead);
    if (row.startedWhileAhead) {
      start();
    } else {
      loop.runUntilIdle();
    }
    EXPECT_EQ(matchReminders(first) + matchReminders(second), 0u);
    if (row.savedWhileAhead) {
      storedMatch(first, "2015-06-01 20:10:40");
      storedMatch(second, "2015-06-01 20:01:40");
    }
    if (row.firstMovedTo) storedMatch(first, row.firstMovedTo);
    loop.advance(row.aheadFor);
    loop.moveWallClock(-row.ahead);
    loop.runUntilIdle();
    // What the store and the rule say at the clock's new time.
    EXPECT_EQ(matchReminders(first), row.firstLeft);
    EXPECT_EQ(matchReminders(second), 1u);
    EXPECT_EQ(logLinesContaining(
                  "the clock was set back " + std::to_string(static_cast<int64_t>(row.ahead)) +
                  " s: the scheduled reminders are brought in line with the subscribed matches: 0 taken out, 3 "
                  "added; 3 of them taken out unfired before, when the clock said their matches had begun, came back") -
                  cameBack,
              1u);
    loop.advance(3 * 3600);
    const std::vector<Received> each{{first, 600, row.firstGivenBefore}, {second, 0, 0}, {first, 0, 0}};
    EXPECT_EQ(*received_, each);
    ASSERT_NO_FATAL_FAILURE(toggle(first));
    ASSERT_NO_FATAL_FAILURE(toggle(second));
  }
}

// 150 subscribed matches kick off at one instant (the last round of
// several leagues) and their ten-minute reminders are given together; the
// service then moves every kick-off by two minutes, in the same run, after
// a restart, after a restart on a schedule file cut in half (what was
// given is known from the record beside it), after one on the file as the
// version before wrote it (which kept the last 128 given alone), and after
// one on both files cut in half (what was given is lost with them):
// "starts in 10 minutes" is never given again, and the reminder at the
// start comes once, at the last start.
TEST_F(ReminderClockTest, AReminderGivenIsRememberedHoweverManyMatchesShareItsStart) {
  constexpr int kMatches = 150;
  platform::RunLoop::main().useSimulatedTime(1433160000.0);
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < kMatches; ++i) ids.push_back(std::to_string(5001 + i));
  storedMatches(ids, "2015-06-01 20:15:00", true);
  ASSERT_EQ(application().scheduledLocalNotifications().size(), 2u * kMatches);
  received_->clear();
  auto& loop = platform::RunLoop::main();
  loop.advance(301);
  ASSERT_EQ(received_->size(), static_cast<size_t>(kMatches));
  const std::string schedule = platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  struct Step {
    const char* name;
    bool restart;
    bool cut;
    const char* movedTo;
    bool older = false;
    bool cutRecord = false;
  };
  for (const Step& step : {Step{"in the run", false, false, "2015-06-01 20:17:00"},
                           Step{"after a restart", true, false, "2015-06-01 20:19:00"},
                           Step{"on a schedule file cut in half", true, true, "2015-06-01 20:21:00"},
                           Step{"on the file of an older version", true, false, "2015-06-01 20:23:00", true},
                           Step{"on both files cut in half", true, true, "2015-06-01 20:25:00", false, true}}) {
    SCOPED_TRACE(step.name);
    if (step.cut) { ASSERT_NO_FATAL_FAILURE(cutInHalf(schedule)); }
    if (step.cutRecord) { ASSERT_NO_FATAL_FAILURE(cutInHalf(deliveryRecordPath())); }
    if (step.older) { ASSERT_NO_FATAL_FAILURE(scheduleAsAnOlderVersionWroteIt()); }
    if (step.restart) start();
    storedMatches(ids, step.movedTo);
    // The reminders at the starts alone.
    EXPECT_EQ(application().scheduledLocalNotifications().size(), static_cast<size_t>(kMatches));
    loop.advance(20);
  }
  loop.advance(3600);
  std::vector<Received> each;
  for (const auto& id : ids) each.emplace_back(id, 600, 600);
  for (const auto& id : ids) each.emplace_back(id, 0, 0);
  std::sort(received_->begin() + kMatches, received_->end());
  EXPECT_EQ(*received_, each);
}

// The device's time zone changes while the application runs (a flight from
// Shanghai): a match's start is one instant, read in the zone of the
// moment it was first read, and a refresh of the service after the change
// (another match saved, the subscribed one's start text as it was) moves
// no reminder: each is given once, at its instant, whether the change came
// before the ten-minute reminder or after it, and also for reminders an
// older version scheduled (with the start's text alone).
TEST_F(ReminderClockTest, AZoneChangedWhileRunningMovesNoReminder) {
  struct Row {
    const char* name;
    const char* zone;
    double changedAt;  // seconds after 20:00 Shanghai time
    bool olderFile = false;  // started on the file of the version before, with the start's text alone
  };
  const Row rows[] = {
      {"to London before the ten-minute reminder", "GMT0BST,M3.5.0/1,M10.5.0", 100},
      {"to Tokyo before the ten-minute reminder", "JST-9", 100},
      {"to London after the ten-minute reminder", "GMT0BST,M3.5.0/1,M10.5.0", 400},
      {"to Tokyo after the ten-minute reminder", "JST-9", 400},
      {"to London, the schedule of an older version", "GMT0BST,M3.5.0/1,M10.5.0", 100, true},
      {"to Tokyo, the schedule of an older version", "JST-9", 100, true},
  };
  platform::TimeZone::setDefaultTimeZone(std::nullopt);
  const testing_support::ScopedTimeZoneVariable shanghai("CST-8");
  int next = 6001;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::to_string(next++);
    ASSERT_NO_FATAL_FAILURE(subscribe(id));  // 20:15 in Shanghai: 12:15 UTC
    if (row.olderFile) {
      ASSERT_NO_FATAL_FAILURE(scheduleAsAnOlderVersionWroteIt());
      start();
    }
    receivedAt_->clear();
    auto& loop = platform::RunLoop::main();
    loop.advance(row.changedAt);
    {
      const testing_support::ScopedTimeZoneVariable moved(row.zone);
      storedMatch(id + "0", "2015-06-01 22:00:00");
      loop.advance(9 * 3600);
    }
    const std::vector<ReceivedAt> each{{id, 1433160300, 1433160300}, {id, 1433160900, 1433160900}};
    EXPECT_EQ(*receivedAt_, each);
    ASSERT_NO_FATAL_FAILURE(toggle(id));
  }
}

// The schedule's file cannot be read at a start for a passing cause
// (descriptors ran out): the run schedules what the store says and gives
// it, and the file, read again at a later look at the schedule (a delivery,
// a refresh's save), takes what the run gave. A start after that gives
// nothing again.
TEST_F(ReminderClockTest, AScheduleFileReadLateGivesNothingTwice) {
  struct Row {
    const char* name;
    double readableAt;  // seconds after 20:00 the file can be read again
  };
  const Row rows[] = {
      {"read again at the ten-minute reminder", 100},
      {"read again after the ten-minute reminder, at a refresh", 800},
  };
  const std::string schedule = platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  int next = 7001;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::to_string(next++);
    auto& loop = platform::RunLoop::main();
    loop.useSimulatedTime(1433160000.0);
    start();
    storedMatch(id, "2015-06-01 20:21:40");  // reminders at 20:11:40 and 20:21:40
    ASSERT_NO_FATAL_FAILURE(toggle(id));
    received_->clear();
    loop.advance(10);
    platform::setFileFaultForTesting([&schedule](const std::string& path, platform::FileOperation operation) {
      return path == schedule && operation == platform::FileOperation::kRead ? EMFILE : 0;
    });
    start();
    EXPECT_EQ(matchReminders(id), 2u);
    loop.advance(row.readableAt - 10);
    platform::setFileFaultForTesting(nullptr);
    loop.advance(800 - row.readableAt);
    storedMatch(id + "0", "2015-06-01 22:00:00");
    start();
    loop.advance(3600);
    EXPECT_EQ(*received_, expected(id, {{600, 600}, {0, 0}}));
    ASSERT_NO_FATAL_FAILURE(toggle(id));
  }
}

// The clock set an hour ahead (a hardware clock kept in local time, before
// the time service corrects it) takes out the reminders whose matches then
// seem begun, and the process is killed while it is ahead; the next start,
// with the clock right, gives each reminder of a match not begun once: at
// once when its instant passed meanwhile, else at its instant. One whose
// match has begun by then stays out.
TEST_F(ReminderClockTest, WhatAWrongClockTookOutSurvivesAKill) {
  // A reminder received: of the first match (20:10:40) or the second
  // (20:01:40), its lead and the seconds to its start when received.
  using Of = std::tuple<bool, int64_t, int64_t>;
  struct Row {
    const char* name;
    double startedAt;  // seconds after 20:00 the next process starts, the clock right
    std::vector<Of> received;
  };
  const Row rows[] = {
      {"started again before the second match's start", 95, {{true, 600, 545}, {false, 0, 0}, {true, 0, 0}}},
      {"started again after the second match's start", 125, {{true, 600, 515}, {true, 0, 0}}},
  };
  int next = 8001;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string first = std::to_string(next++);
    const std::string second = std::to_string(next++);
    auto& loop = platform::RunLoop::main();
    ASSERT_NO_FATAL_FAILURE(subscribePair(first, second));
    loop.advance(4);
    loop.moveWallClock(3600);
    loop.runUntilIdle();
    ASSERT_EQ(matchReminders(first) + matchReminders(second), 0u);
    loop.advance(16);
    // Killed 20 s in; the next process starts with the clock right.
    received_->clear();
    loop.useSimulatedTime(1433160000.0 + row.startedAt);
    start();
    loop.advance(3600);
    std::vector<Received> each;
    for (const auto& [ofFirst, lead, toStart] : row.received) {
      each.emplace_back(ofFirst ? first : second, lead, toStart);
    }
    EXPECT_EQ(*received_, each);
    ASSERT_NO_FATAL_FAILURE(toggle(first));
    ASSERT_NO_FATAL_FAILURE(toggle(second));
  }
}

// The home takes no writes (a read-only mount, a full disk) while the
// ten-minute reminder is delivered, and the process is killed 65 s in: the
// next start does not give it again when either file of the schedule took
// it, in time or once the home took writes again in that run (tried every
// kRewriteSeconds). Where neither could, the delivery says so, and the next
// start gives it again.
TEST_F(ReminderClockTest, AReminderGivenWhileTheScheduleCannotBeWrittenIsGivenOnce) {
  static constexpr const char* kNotWritten = "delivered now cannot be written in the scheduled local notifications";
  static constexpr const char* kWrittenAgain = "and the record beside it are written again";
  struct Row {
    const char* name;
    bool recordRefused;    // the record beside the schedule's file takes no writes either
    double writableAt;     // seconds after 20:00 the home takes writes again; 0: not in that run
    size_t tenMinuteGiven;
    size_t notWrittenSaid;
    size_t writtenAgainSaid;
  };
  const Row rows[] = {
      {"both read-only from 10 s to 60 s", true, 60, 1, 1, 1},
      {"the schedule's file alone refused to the end", false, 0, 1, 0, 0},
      {"both read-only to the end", true, 0, 2, 1, 0},
  };
  int next = 8101;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::to_string(next++);
    auto& loop = platform::RunLoop::main();
    loop.useSimulatedTime(1433160000.0);
    start();
    storedMatch(id, "2015-06-01 20:10:40");  // reminders at 20:00:40 and 20:10:40
    ASSERT_NO_FATAL_FAILURE(toggle(id));
    received_->clear();
    const size_t notWritten = logLinesContaining(kNotWritten);
    const size_t writtenAgain = logLinesContaining(kWrittenAgain);
    loop.advance(10);
    const std::string schedule = schedulePath();
    const std::string record = deliveryRecordPath();
    platform::setFileFaultForTesting([&](const std::string& path, platform::FileOperation operation) {
      if (operation != platform::FileOperation::kWrite) return 0;
      return path == schedule || (row.recordRefused && path == record) ? EROFS : 0;
    });
    if (row.writableAt > 0) {
      loop.advance(row.writableAt - 10);
      platform::setFileFaultForTesting(nullptr);
      loop.advance(65 - row.writableAt);
    } else {
      loop.advance(55);
      platform::setFileFaultForTesting(nullptr);
    }
    ASSERT_EQ(*received_, expected(id, {{600, 600}}));
    EXPECT_EQ(logLinesContaining(kNotWritten) - notWritten, row.notWrittenSaid);
    EXPECT_EQ(logLinesContaining(kWrittenAgain) - writtenAgain, row.writtenAgainSaid);
    // Killed 65 s in.
    loop.useSimulatedTime(1433160065.0);
    start();
    loop.advance(3600);
    std::vector<std::pair<int64_t, int64_t>> each(row.tenMinuteGiven, {600, 600});
    if (row.tenMinuteGiven > 1) each.back() = {600, 575};  // again, at the start
    each.emplace_back(0, 0);
    EXPECT_EQ(*received_, expected(id, each));
    ASSERT_NO_FATAL_FAILURE(toggle(id));
  }
}

// Twenty ten-minute reminders due within ten minutes, none given yet, and
// the schedule's file cut in half (what was whole of it listed, the rest
// lost): the record of what was given beside it says none of them was, so
// the start gives each once, at its instant. The record cut instead: the
// schedule's file says the same.
TEST_F(ReminderClockTest, AScheduleFileCutInHalfLosesNoReminderNeverGiven) {
  constexpr int kMatches = 20;
  int next = 8201;
  for (const bool cutTheRecord : {false, true}) {
    SCOPED_TRACE(cutTheRecord ? "the record beside it cut in half" : "the schedule's file cut in half");
    auto& loop = platform::RunLoop::main();
    loop.useSimulatedTime(1433160000.0);
    start();
    std::vector<std::string> ids;
    for (int i = 0; i < kMatches; ++i) ids.push_back(std::to_string(next++));
    storedMatches(ids, "2015-06-01 20:12:00", true);  // ten-minute reminders at 20:02:00
    ASSERT_EQ(application().scheduledLocalNotifications().size(), 2u * kMatches);
    loop.advance(10);
    received_->clear();
    ASSERT_NO_FATAL_FAILURE(cutInHalf(cutTheRecord ? deliveryRecordPath() : schedulePath()));
    start();
    loop.advance(3600);
    std::vector<Received> each;
    for (const auto& id : ids) each.emplace_back(id, 600, 600);
    for (const auto& id : ids) each.emplace_back(id, 0, 0);
    std::sort(received_->begin(), received_->begin() + std::min<long>(kMatches, received_->size()));
    std::sort(received_->begin() + std::min<long>(kMatches, received_->size()), received_->end());
    EXPECT_EQ(*received_, each);
    for (const auto& id : ids) ASSERT_NO_FATAL_FAILURE(toggle(id));
  }
}

}  // namespace
