#include "platform/app/application.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/app/local_notification.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

class RecordingDelegate : public ApplicationDelegate {
 public:
  std::vector<std::string> events;
  std::vector<LocalNotification> received;
  std::vector<ApplicationState> receivedStates;
  std::vector<std::string> tokens;

  bool applicationDidFinishLaunchingWithOptions(Application&, const LaunchOptions& options) override {
    events.push_back(options.localNotification ? "launch:" + options.localNotification->alertBody.value_or("")
                     : options.remoteNotification.isObject() ? "launch:" + options.remoteNotification["id"].textForm()
                                                             : "launch");
    return true;
  }
  void applicationDidReceiveRemoteNotification(Application& app, const Value& payload) override {
    events.push_back("remote:" + payload["id"].textForm() + ":" +
                     (app.applicationState() == ApplicationState::Active ? "active" : "inactive"));
  }
  void applicationDidRegisterForRemoteNotificationsWithDeviceToken(Application&, const std::string& token) override {
    tokens.push_back(token);
  }
  void applicationDidFailToRegisterForRemoteNotificationsWithError(Application&, const Error& error) override {
    events.push_back("registrationFailed:" + std::to_string(error.code));
  }
  void applicationWillResignActive(Application&) override { events.push_back("resign"); }
  void applicationDidEnterBackground(Application&) override { events.push_back("background"); }
  void applicationWillEnterForeground(Application&) override { events.push_back("foreground"); }
  void applicationDidBecomeActive(Application&) override { events.push_back("active"); }
  void applicationWillTerminate(Application&) override { events.push_back("terminate"); }
  void applicationDidReceiveLocalNotification(Application& app, const LocalNotification& n) override {
    received.push_back(n);
    receivedStates.push_back(app.applicationState());
  }
  void applicationHandleActionWithIdentifier(Application& app, const std::string& identifier,
                                             const LocalNotification& n, std::function<void()> done) override {
    events.push_back("action:" + identifier + ":" + n.alertBody.value_or("") + ":" +
                     (app.applicationState() == ApplicationState::Background ? "bg" : "fg"));
    done();
  }
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app().resetForTesting();
    app().setDelegate(delegate_);
  }
  void TearDown() override { app().resetForTesting(); }

  static Application& app() { return Application::sharedApplication(); }
  LocalNotification reminder(const std::string& body, double secondsAhead) {
    LocalNotification n;
    n.fireDate = Date{time_->now() + secondsAhead};
    n.timeZone = TimeZone::systemTimeZone();
    n.alertBody = body;
    n.category = "kUINotificationForSubscribeMatch";
    n.userInfo = Value::object();
    n.userInfo.set("kLocalNotifyMatchID", body);
    return n;
  }

  testing_support::TempDir dir_;
  ScopedHomeDirectory home_{dir_.path()};
  ScopedSimulatedTime time_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(ApplicationTest, LifeCycleCallbacksComeInTheSystemsOrder) {
  // The notifications follow the delegate's callback of their step.
  auto& center = NotificationCenter::defaultCenter();
  for (const char* name : {Application::kWillEnterForegroundNotification, Application::kDidEnterBackgroundNotification,
                           Application::kDidBecomeActiveNotification}) {
    center.addObserver(this, name, nullptr, [this](const Notification& n) {
      delegate_->events.push_back("posted:" + n.name.substr(n.name.rfind('.') + 1));
    });
  }
  EXPECT_TRUE(app().launch());
  EXPECT_EQ(app().applicationState(), ApplicationState::Active);
  app().enterBackground();
  EXPECT_EQ(app().applicationState(), ApplicationState::Background);
  app().enterForeground();
  app().resignActive();
  app().enterForeground();
  app().terminate();
  center.removeObserver(this);
  EXPECT_EQ(delegate_->events,
            (std::vector<std::string>{"launch", "active", "posted:didBecomeActive", "resign", "background",
                                      "posted:didEnterBackground", "foreground", "posted:willEnterForeground",
                                      "active", "posted:didBecomeActive", "resign", "active",
                                      "posted:didBecomeActive", "terminate"}));
  app().setIdleTimerDisabled(true);
  EXPECT_TRUE(app().isIdleTimerDisabled());
  app().resetForTesting();
  EXPECT_FALSE(app().isIdleTimerDisabled());
  EXPECT_TRUE(app().openURL("http://store.invalid/app/id1"));
  EXPECT_EQ(app().openedURLs(), (std::vector<std::string>{"http://store.invalid/app/id1"}));
}

TEST_F(ApplicationTest, ScheduledNotificationsFireOnTheClockAndCancelByCopy) {
  app().launch();
  app().scheduleLocalNotification(reminder("b", 20));
  app().scheduleLocalNotification(reminder("a", 10));
  app().scheduleLocalNotification(reminder("c", 30));
  auto list = app().scheduledLocalNotifications();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].alertBody, "b");  // the schedule keeps the order of scheduling
  app().cancelLocalNotification(list[2]);
  EXPECT_EQ(app().scheduledLocalNotifications().size(), 2u);

  time_->advance(9.9);
  EXPECT_TRUE(delegate_->received.empty());
  time_->advance(0.1);
  ASSERT_EQ(delegate_->received.size(), 1u);  // active: straight to the delegate
  EXPECT_EQ(delegate_->received[0].alertBody, "a");
  EXPECT_EQ(delegate_->received[0].userInfo["kLocalNotifyMatchID"].textForm(), "a");
  EXPECT_EQ(app().scheduledLocalNotifications().size(), 1u);

  // In the background the system shows it; opening it brings the app back.
  app().enterBackground();
  time_->advance(10);
  EXPECT_EQ(delegate_->received.size(), 1u);
  ASSERT_EQ(app().deliveredLocalNotifications().size(), 1u);
  EXPECT_TRUE(app().openDeliveredLocalNotification(app().deliveredLocalNotifications()[0]));
  ASSERT_EQ(delegate_->received.size(), 2u);
  EXPECT_EQ(delegate_->receivedStates[1], ApplicationState::Inactive);
  EXPECT_EQ(app().applicationState(), ApplicationState::Active);
  EXPECT_FALSE(app().openDeliveredLocalNotification(delegate_->received[1]));  // no longer shown

  // A fire date in the past delivers on the next turn; cancelAll empties.
  app().scheduleLocalNotification(reminder("late", -5));
  app().scheduleLocalNotification(reminder("never", 50));
  time_->runUntilIdle();
  EXPECT_EQ(delegate_->received.back().alertBody, "late");
  app().cancelAllLocalNotifications();
  time_->advance(100);
  EXPECT_EQ(delegate_->received.back().alertBody, "late");
  EXPECT_TRUE(app().scheduledLocalNotifications().empty());
}

TEST_F(ApplicationTest, TheScheduleSurvivesTheProcess) {
  LocalNotification n = reminder("kept", 60);
  n.timeZone = TimeZone::timeZoneWithName("GMT+08:00");
  app().scheduleLocalNotification(n);
  app().scheduleLocalNotification(reminder("other", 120));

  app().resetForTesting();  // a new process
  app().setDelegate(delegate_);
  auto list = app().scheduledLocalNotifications();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].sameContent(n));
  EXPECT_EQ(list[0].timeZone->secondsFromGMTForDate(Date{}), 8 * 3600);

  // Launched from the system's banner of a reminder that fired meanwhile.
  time_->advance(60);
  ASSERT_EQ(app().deliveredLocalNotifications().size(), 1u);
  EXPECT_TRUE(app().openDeliveredLocalNotification(app().deliveredLocalNotifications()[0]));
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"launch:kept", "active"}));
  EXPECT_TRUE(delegate_->received.empty());  // handed over in the launch options instead

  // A damaged file means nothing scheduled, never a crash.
  app().resetForTesting();
  ASSERT_TRUE(writeFileAtomically(homeDirectory() + "/Library/LocalNotifications/scheduled.json",
                                  R"({"notifications": [{"fireDate": "soon"}, 7, {"fireDate": 1e300}]})"));
  EXPECT_EQ(app().scheduledLocalNotifications().size(), 1u);
  app().resetForTesting();
  ASSERT_TRUE(writeFileAtomically(homeDirectory() + "/Library/LocalNotifications/scheduled.json", "[1,"));
  EXPECT_TRUE(app().scheduledLocalNotifications().empty());
}

// Notifications fire at their dates whatever the wall clock does: set
// forward past one, it fires at once; set back, it waits for its date; a
// stop across one delivers it at the wake; each set and stop is said once.
// The application's check takes out what no longer means anything, unfired,
// and hears of each set and stop. What was delivered is kept among the
// fired for a day, in the schedule's file, so a new process knows it too.
TEST_F(ApplicationTest, NotificationsFireAtTheirDatesWhateverTheClockDoes) {
  std::vector<std::string> lines;
  setLogSink([&lines](const std::string& line) { lines.push_back(line); });
  std::vector<std::string> changes;
  NotificationCenter::defaultCenter().addObserver(
      this, Application::kSignificantTimeChangeNotification, nullptr, [&changes](const Notification& n) {
        changes.push_back((n.userInfo["woke"].boolValue() ? "woke " : "set ") + n.userInfo["seconds"].textForm());
      });
  const auto bodies = [this] {
    std::vector<std::string> out;
    for (const auto& n : delegate_->received) out.push_back(n.alertBody.value_or(""));
    return out;
  };
  app().launch();
  app().setDueLocalNotificationsCheck([](std::vector<LocalNotification>& due, std::vector<LocalNotification>&) {
    std::erase_if(due, [](const LocalNotification& n) { return n.alertBody->rfind("stale", 0) == 0; });
  });
  app().scheduleLocalNotification(reminder("a", 100));
  app().scheduleLocalNotification(reminder("b", 200));
  time_->advance(10);
  time_->moveWallClock(140);  // 150: past a
  time_->runUntilIdle();
  EXPECT_EQ(bodies(), std::vector<std::string>{"a"});
  time_->moveWallClock(-3600);  // -3450
  time_->advance(3649);
  EXPECT_EQ(bodies(), std::vector<std::string>{"a"});
  time_->advance(1);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a", "b"}));
  app().scheduleLocalNotification(reminder("stale", 10));
  app().scheduleLocalNotification(reminder("c", 15));
  time_->passWhileStopped(20);
  time_->runUntilIdle();
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(app().scheduledLocalNotifications().empty());
  setLogSink(nullptr);
  NotificationCenter::defaultCenter().removeObserver(this);
  EXPECT_EQ(changes, (std::vector<std::string>{"set 140", "set -3600", "woke 20"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Application: the clock was set forward 140 s: the scheduled local notifications are looked "
                       "at again",
                       "Application: the clock was set back 3600 s: the scheduled local notifications are looked at "
                       "again",
                       "Application: the process ran again after 20 s stopped: the scheduled local notifications "
                       "are looked at again"}));

  app().resetForTesting();  // a new process
  std::vector<std::string> fired;
  for (const auto& n : app().firedLocalNotifications()) fired.push_back(*n.alertBody);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
  // A day on, the older ones are left behind (read at d's delivery).
  app().scheduleLocalNotification(reminder("d", 86400 - 10));
  time_->advance(86400 - 10);
  fired.clear();
  for (const auto& n : app().firedLocalNotifications()) fired.push_back(*n.alertBody);
  EXPECT_EQ(fired, (std::vector<std::string>{"c", "d"}));
  // A process started a day later knows none of them, delivery or not.
  time_->advance(86400 + 10);
  app().resetForTesting();
  EXPECT_TRUE(app().firedLocalNotifications().empty());
}

// With the application's check of the fired ones set, it alone decides what
// is kept, past the day and the bound: across a process, and whatever the
// clock. A schedule file that cannot be read whole has lost its fired ones,
// until a change of them makes up for it (the file says so meanwhile), and
// so has one of an older version that lists as many as it kept.
TEST_F(ApplicationTest, TheApplicationsCheckAloneDecidesWhichFiredAreKept) {
  const auto keepAllButDropped = [](const std::vector<LocalNotification>&, std::vector<LocalNotification>& fired) {
    std::erase_if(fired, [](const LocalNotification& n) { return n.alertBody == "dropped"; });
  };
  app().setFiredLocalNotificationsCheck(keepAllButDropped);
  ASSERT_TRUE(app().changeScheduledLocalNotifications([this](std::vector<LocalNotification>& list) {
    for (int i = 0; i < 200; ++i) list.push_back(reminder(i == 7 ? "dropped" : "given", 10));
  }));
  app().scheduleLocalNotification(reminder("later", 3 * 86400));
  time_->advance(10);
  EXPECT_EQ(app().firedLocalNotifications().size(), 199u);
  time_->moveWallClock(2 * 86400);
  time_->runUntilIdle();
  app().resetForTesting();  // a new process
  app().setFiredLocalNotificationsCheck(keepAllButDropped);
  EXPECT_EQ(app().firedLocalNotifications().size(), 199u);
  EXPECT_FALSE(app().firedLocalNotificationsLost());

  // Cut in half in a home without the record beside it (of an older
  // version): nothing else tells what was delivered.
  const std::string path = homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  const std::string record = homeDirectory() + "/Library/LocalNotifications/delivered.json";
  const auto whole = readFile(path);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(writeFileAtomically(path, whole->substr(0, whole->size() / 2)));
  ASSERT_EQ(::unlink(record.c_str()), 0);
  app().resetForTesting();
  EXPECT_TRUE(app().firedLocalNotificationsLost());
  EXPECT_TRUE(app().firedLocalNotifications().empty());
  // A write before they are made up for says so: the next process knows.
  app().scheduleLocalNotification(reminder("ahead", 600));
  app().resetForTesting();
  EXPECT_TRUE(app().firedLocalNotificationsLost());
  EXPECT_TRUE(app().changeScheduledLocalNotificationsInRun([](std::vector<LocalNotification>&) {}, nullptr,
                                                           [this](std::vector<LocalNotification>& fired) {
                                                             fired.push_back(reminder("taken for given", -60));
                                                           }));
  EXPECT_FALSE(app().firedLocalNotificationsLost());
  app().resetForTesting();
  EXPECT_FALSE(app().firedLocalNotificationsLost());
  ASSERT_EQ(app().firedLocalNotifications().size(), 1u);
  EXPECT_EQ(app().firedLocalNotifications()[0].alertBody, "taken for given");

  // The version before kept the last kFiredKept alone and said nothing of
  // it: a file of it that lists as many may have lost the older ones.
  for (const size_t listed : {Application::kFiredKept - 1, Application::kFiredKept}) {
    SCOPED_TRACE(listed);
    std::vector<LocalNotification> given;
    for (size_t i = 0; i < listed; ++i) given.push_back(reminder("given", -60));
    ASSERT_TRUE(writeFileAtomically(path, scheduledNotificationsToJson({}, given)));
    ::unlink(record.c_str());
    app().resetForTesting();
    EXPECT_EQ(app().firedLocalNotificationsLost(), listed == Application::kFiredKept);
  }
  // Made up for with nothing to add and nothing else changed, the file is
  // written to say so.
  app().setFiredLocalNotificationsCheck(keepAllButDropped);
  EXPECT_TRUE(app().changeScheduledLocalNotificationsInRun([](std::vector<LocalNotification>&) {}, nullptr,
                                                           [](std::vector<LocalNotification>&) {}));
  app().resetForTesting();
  EXPECT_FALSE(app().firedLocalNotificationsLost());
}

// What left the schedule (delivered, or withheld by the application's
// check) is written in the schedule file and after it in the record beside
// it, and a new process takes what either says: with the schedule file cut
// in half or brought back from before the delivery, or the record cut or
// brought back from before it, nothing delivered is delivered again and
// nothing withheld is forgotten; the fired ones are lost only when neither
// file reads whole. A record that is not whole is kept aside and written
// anew.
TEST_F(ApplicationTest, WhatLeftTheScheduleIsKnownFromEitherFile) {
  const std::string schedule = homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  const std::string record = homeDirectory() + "/Library/LocalNotifications/delivered.json";
  const auto checks = [] {
    // Every fired one kept; those of "withheld" withheld.
    app().setFiredLocalNotificationsCheck([](const std::vector<LocalNotification>&, std::vector<LocalNotification>&) {
    });
    app().setDueLocalNotificationsCheck([](std::vector<LocalNotification>& due, std::vector<LocalNotification>& out) {
      for (const auto& n : due) {
        if (n.alertBody == "withheld") out.push_back(n);
      }
      std::erase_if(due, [](const LocalNotification& n) { return n.alertBody == "withheld"; });
    });
  };
  const auto bodies = [](const std::vector<LocalNotification>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.alertBody.value_or(""));
    return out;
  };
  checks();
  app().launch();
  app().scheduleLocalNotification(reminder("given", 10));
  app().scheduleLocalNotification(reminder("withheld", 10));
  app().scheduleLocalNotification(reminder("ahead", 3600));
  const std::string scheduleBefore = *readFile(schedule);
  const std::string recordBefore = *readFile(record);
  time_->advance(10);
  ASSERT_EQ(bodies(delegate_->received), std::vector<std::string>{"given"});
  const std::string scheduleAfter = *readFile(schedule);
  const std::string recordAfter = *readFile(record);
  const auto half = [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); };

  struct Row {
    const char* name;
    std::string scheduleFile;
    std::string recordFile;
    bool recordCut;
    bool lost;
  };
  const Row rows[] = {
      {"as written", scheduleAfter, recordAfter, false, false},
      {"the schedule file cut in half", half(scheduleAfter), recordAfter, false, false},
      {"the schedule file from before the delivery", scheduleBefore, recordAfter, false, false},
      {"the record cut in half", scheduleAfter, half(recordAfter), true, false},
      {"the record from before the delivery", scheduleAfter, recordBefore, false, false},
      {"both cut in half", half(scheduleAfter), half(recordAfter), true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> lines;
    setLogSink([&lines](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(writeFileAtomically(schedule, row.scheduleFile));
    ASSERT_TRUE(writeFileAtomically(record, row.recordFile));
    app().resetForTesting();  // a new process
    app().setDelegate(delegate_);
    checks();
    EXPECT_EQ(app().firedLocalNotificationsLost(), row.lost);
    EXPECT_EQ(bodies(app().firedLocalNotifications()), row.lost ? std::vector<std::string>{}
                                                                : std::vector<std::string>{"given"});
    EXPECT_EQ(bodies(app().withheldLocalNotifications()), row.lost ? std::vector<std::string>{}
                                                                   : std::vector<std::string>{"withheld"});
    delegate_->received.clear();
    app().launch();
    time_->runUntilIdle();
    EXPECT_EQ(bodies(delegate_->received), std::vector<std::string>{});
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.rfind("error: Application: the record of delivered local notifications (" +
                                                    record + ") is not a whole record: kept as ",
                                                0) == 0;
                            }),
              row.recordCut ? 1 : 0)
        << ::testing::PrintToString(lines);
    // The next write makes the record whole again, from what the run holds.
    app().scheduleLocalNotification(reminder("next", 7200));
    const auto written = readFile(record);
    ASSERT_TRUE(written);
    const auto read = deliveryRecordFromJson(*written);
    ASSERT_TRUE(read);
    EXPECT_EQ(bodies(read->fired), row.lost ? std::vector<std::string>{} : std::vector<std::string>{"given"});
    EXPECT_EQ(read->firedWhole, !row.lost);
    setLogSink(nullptr);
  }

  // The record not read at the start for a passing cause (descriptors ran
  // out) beside a schedule file from before the delivery: it is read at the
  // next look at the schedule, and what it says was delivered is not
  // delivered again.
  ASSERT_TRUE(writeFileAtomically(schedule, scheduleBefore));
  ASSERT_TRUE(writeFileAtomically(record, recordAfter));
  setFileFaultForTesting([&record](const std::string& path, FileOperation operation) {
    return path == record && operation == FileOperation::kRead ? EMFILE : 0;
  });
  app().resetForTesting();
  app().setDelegate(delegate_);
  checks();
  EXPECT_EQ(bodies(app().scheduledLocalNotifications()), (std::vector<std::string>{"given", "withheld", "ahead"}));
  setFileFaultForTesting(nullptr);
  delegate_->received.clear();
  app().launch();
  time_->runUntilIdle();
  EXPECT_EQ(bodies(delegate_->received), std::vector<std::string>{});
  EXPECT_EQ(bodies(app().firedLocalNotifications()), std::vector<std::string>{"given"});
  EXPECT_EQ(bodies(deliveryRecordFromJson(*readFile(record))->fired), std::vector<std::string>{"given"});
}

// A schedule file with a record overwritten lists the records around it and
// not a value from inside the broken one; it is kept aside first, and while
// it cannot be, nothing is written over it. A failed write says why.
TEST_F(ApplicationTest, ADamagedScheduleListsItsWholeRecordsAndIsNotWrittenOver) {
  std::vector<std::string> lines;
  setLogSink([&lines](const std::string& line) { lines.push_back(line); });
  const std::string path = homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  for (const char* body : {"a", "b", "c"}) app().scheduleLocalNotification(reminder(body, 60));
  std::string damaged = *readFile(path);
  const size_t second = damaged.find(R"({"alertBody":"b")");
  ASSERT_NE(second, std::string::npos);
  damaged[second] = 'x';
  ASSERT_TRUE(writeFileAtomically(path, damaged));

  struct Round {
    int keepAsideFault;
    std::string fate;
  };
  for (const Round& round : {Round{EBUSY, "not kept aside"}, Round{0, "kept as"}}) {
    SCOPED_TRACE(round.fate);
    lines.clear();
    setFileFaultForTesting([&round](const std::string&, FileOperation operation) {
      return operation == FileOperation::kKeepAside ? round.keepAsideFault : 0;
    });
    app().resetForTesting();
    std::vector<std::string> listed;
    for (const auto& n : app().scheduledLocalNotifications()) listed.push_back(n.alertBody.value_or(""));
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "c"}));
    app().scheduleLocalNotification(reminder("d", 60));
    setFileFaultForTesting(nullptr);
    ASSERT_GE(lines.size(), 1u);
    const std::string head = "error: Application: the scheduled local notifications file (" + path +
                             ") is not a whole schedule: " + round.fate;
    EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
    if (round.keepAsideFault != 0) {
      EXPECT_EQ(*readFile(path), damaged);
      EXPECT_EQ(lines.back(), "error: Application: the scheduled local notifications file (" + path +
                                  ") is not written: the damaged file at its name could not be kept aside");
    } else {
      const std::string aside = lines[0].substr(head.size() + 1, lines[0].find(';') - head.size() - 1);
      EXPECT_EQ(*readFile(aside), damaged);
      EXPECT_EQ(lines[0], head + " " + aside + "; 2 whole notifications listed");
    }
  }
  app().resetForTesting();
  EXPECT_EQ(app().scheduledLocalNotifications().size(), 3u);

  // A full disk: the schedule on the disk stays as it was.
  const std::string before = *readFile(path);
  setFileFaultForTesting([](const std::string&, FileOperation operation) {
    return operation == FileOperation::kWrite ? ENOSPC : 0;
  });
  lines.clear();
  app().scheduleLocalNotification(reminder("e", 60));
  setFileFaultForTesting(nullptr);
  EXPECT_EQ(*readFile(path), before);
  EXPECT_EQ(lines, (std::vector<std::string>{"error: Application: could not write the scheduled local notifications "
                                             "file (" + path + "): " + std::strerror(ENOSPC)}));
  setLogSink(nullptr);
}

// A change of the schedule in one step is kept whole or not at all: on a
// full disk, and while a file that could not be read is at its name, the
// schedule stays as it was in this run too, even for a change of nothing;
// a change of nothing writes nothing.
TEST_F(ApplicationTest, AChangeOfTheScheduleIsKeptWholeOrNotAtAll) {
  const std::string path = homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  app().scheduleLocalNotification(reminder("a", 60));
  const auto bodies = [] {
    std::vector<std::string> listed;
    for (const auto& n : app().scheduledLocalNotifications()) listed.push_back(n.alertBody.value_or(""));
    return listed;
  };
  const auto swap = [this](std::vector<LocalNotification>& list) {
    list.clear();
    list.push_back(reminder("b", 60));
    list.push_back(reminder("c", 120));
  };
  const std::string before = *readFile(path);
  for (const int fault : {ENOSPC, EACCES}) {
    SCOPED_TRACE(fault);
    // EACCES: the file not read at the start (a refusal its mode does not
    // explain), so not written in this run.
    setFileFaultForTesting([fault](const std::string&, FileOperation operation) {
      return operation == (fault == ENOSPC ? FileOperation::kWrite : FileOperation::kRead) ? fault : 0;
    });
    if (fault == EACCES) app().resetForTesting();
    std::string failure;
    EXPECT_FALSE(app().changeScheduledLocalNotifications(swap, &failure));
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(bodies(), fault == ENOSPC ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    EXPECT_EQ(app().changeScheduledLocalNotifications([](std::vector<LocalNotification>&) {}), fault == ENOSPC);
    setFileFaultForTesting(nullptr);
    EXPECT_EQ(*readFile(path), before);
  }
  app().resetForTesting();
  EXPECT_TRUE(app().changeScheduledLocalNotifications(swap));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"b", "c"}));
  struct stat written {};
  ASSERT_EQ(::stat(path.c_str(), &written), 0);
  EXPECT_TRUE(app().changeScheduledLocalNotifications([](std::vector<LocalNotification>&) {}));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, written.st_ino);
  // What it scheduled fires on its clock, and a new process finds it.
  time_->advance(60);
  ASSERT_EQ(app().deliveredLocalNotifications().size(), 1u);
  EXPECT_EQ(app().deliveredLocalNotifications()[0].alertBody, "b");
  app().resetForTesting();
  EXPECT_EQ(bodies(), (std::vector<std::string>{"c"}));
}

// A change the run must follow whatever the disk says: on a full disk it
// is the run's schedule at once (what it took out never fires) and goes
// into the file with the next write that succeeds, a change of nothing
// included.
TEST_F(ApplicationTest, AChangeInTheRunIsFollowedThereAndWrittenAtTheNextChance) {
  const std::string path = homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  app().scheduleLocalNotification(reminder("a", 60));
  const std::string before = *readFile(path);
  setFileFaultForTesting([](const std::string&, FileOperation operation) {
    return operation == FileOperation::kWrite ? ENOSPC : 0;
  });
  std::string failure;
  EXPECT_FALSE(app().changeScheduledLocalNotificationsInRun(
      [this](std::vector<LocalNotification>& list) {
        list.clear();
        list.push_back(reminder("d", 30));
      },
      &failure));
  EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
  EXPECT_EQ(*readFile(path), before);
  app().launch();
  app().enterBackground();
  time_->advance(60);
  ASSERT_EQ(app().deliveredLocalNotifications().size(), 1u);
  EXPECT_EQ(app().deliveredLocalNotifications()[0].alertBody, "d");
  setFileFaultForTesting(nullptr);
  EXPECT_TRUE(app().changeScheduledLocalNotifications([](std::vector<LocalNotification>&) {}));
  app().resetForTesting();
  EXPECT_TRUE(app().scheduledLocalNotifications().empty());
}

TEST_F(ApplicationTest, CategoryActionsRunInTheirActivationMode) {
  UserNotificationSettings settings;
  settings.types = UserNotificationTypeAlert | UserNotificationTypeBadge | UserNotificationTypeSound;
  settings.categories.push_back(
      {"kUINotificationForSubscribeMatch",
       {{"laterRemindAction", "稍后提醒", UserNotificationActivationMode::Background},
        {"playAction", "立即观看", UserNotificationActivationMode::Foreground}}});
  app().registerUserNotificationSettings(settings);
  app().launch();
  app().enterBackground();
  app().scheduleLocalNotification(reminder("m1", 5));
  app().scheduleLocalNotification(reminder("m2", 6));
  time_->advance(6);
  auto shown = app().deliveredLocalNotifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(app().performActionForDeliveredLocalNotification("unknownAction", shown[0]));
  EXPECT_TRUE(app().performActionForDeliveredLocalNotification("laterRemindAction", shown[0]));
  EXPECT_EQ(delegate_->events.back(), "action:laterRemindAction:m1:bg");
  EXPECT_TRUE(app().performActionForDeliveredLocalNotification("playAction", shown[1]));
  EXPECT_EQ(delegate_->events.back(), "action:playAction:m2:fg");
  EXPECT_EQ(app().applicationState(), ApplicationState::Active);
  EXPECT_TRUE(app().deliveredLocalNotifications().empty());
}

TEST_F(ApplicationTest, RemotePayloadsReachTheDelegateTheWayTheUserOpensThem) {
  Value payload = Value::object();
  payload.set("id", "p1");
  // Not running: the payload launches the application.
  app().openRemoteNotification(payload);
  // Running in the background: it comes forward, hears it while inactive,
  // then becomes active.
  app().enterBackground();
  payload.set("id", "p2");
  app().openRemoteNotification(payload);
  // Active: it arrives at once.
  payload.set("id", "p3");
  app().receiveRemoteNotification(payload);
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"launch:p1", "active", "resign", "background", "foreground",
                                                         "remote:p2:inactive", "active", "remote:p3:active"}));
}

TEST_F(ApplicationTest, TheDeviceTokenStaysTheSameAndRegistrationErrorsReachTheDelegate) {
  app().launch();
  app().registerForRemoteNotifications();
  EXPECT_TRUE(delegate_->tokens.empty());  // on a later turn of the loop
  time_->runUntilIdle();
  app().registerForRemoteNotificationTypes(UserNotificationTypeBadge | UserNotificationTypeAlert);
  time_->runUntilIdle();
  EXPECT_TRUE(app().isRegisteredForRemoteNotifications());
  EXPECT_EQ(app().remoteNotificationTypes(), 5u);
  ASSERT_EQ(delegate_->tokens.size(), 2u);
  EXPECT_EQ(delegate_->tokens[0].size(), 32u);
  EXPECT_EQ(delegate_->tokens[1], delegate_->tokens[0]);
  EXPECT_EQ(Application::deviceToken(), delegate_->tokens[0]);

  app().setRemoteNotificationRegistrationErrorForTesting(Error("platform.push", 3010, Value::object()));
  app().registerForRemoteNotifications();
  time_->runUntilIdle();
  EXPECT_EQ(delegate_->tokens.size(), 2u);
  EXPECT_EQ(delegate_->events.back(), "registrationFailed:3010");
}

}  // namespace
}  // namespace platform
