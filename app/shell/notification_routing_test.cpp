// What reaches the launched application from outside its screens: remote
// payloads, reminders and their actions, open-URL callbacks, the watch's
// request, background-session events and push registration.
#include <gtest/gtest.h>

#include "app/data/vx_background_session_manager.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/shell/app_shell_test_support.h"
#include "app/shell/vx_tabbar_controller.h"
#include "app/social/vx_news_detail_view_controller.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_view_controller.h"
#include "platform/net/http_session.h"
#include "platform/ui/progress_overlay.h"

namespace {

using shell_test::envelope;
using shell_test::matchJson;

// Feeds the launched application one outside event at a time and checks where it ends up. The
// constructor prepares a match reply and launches, then a test sends its event through the
// application or straight to the delegate. It then looks at the screens presented over the tab
// bar, the requests the fixture service saw and the calls the push, statistics and sharing clients
// recorded. Those clients are shared objects, so a test that counts calls over several rounds has
// to clear them between rounds. Expected results are waited for with runUntil, while an expected
// absence is given a fixed stretch of run loop time.
class NotificationRoutingTest : public shell_test::ShellTest {
 protected:
  NotificationRoutingTest() {
    service_.setJson(kMatchPath, envelope(matchJson("42")));
    launch();
  }

  // The root screen of the navigation controller presented over from.
  static std::shared_ptr<platform::ViewController> presentedRoot(const std::shared_ptr<platform::ViewController>& from) {
    // The cast of a null pointer is null too, so a missing presenter, nothing presented and a
    // screen without a VXNavigationController all end in nullptr. Calls can therefore be nested
    // before the lower screens exist.
    auto navigation = std::dynamic_pointer_cast<VXNavigationController>(from ? from->presentedViewController() : nullptr);
    if (!navigation || navigation->viewControllers().empty()) return nullptr;
    return navigation->viewControllers().front();
  }
  // Sees the first level above the tab bar only; a screen stacked on another modal needs
  // presentedRoot on that one.
  std::shared_ptr<platform::ViewController> presented() const { return presentedRoot(delegate_->tabbarC()); }

  // "<event> <pushID>" and "<event> <news_id> <page_name>" of the push and
  // news events sent, without the application's "iosapp." prefix.
  static std::vector<std::string> events() {
    // Keeps the order in which the events were sent and drops other event names, so comparing the
    // whole list also catches an event that is doubled or out of order.
    std::vector<std::string> out;
    for (const auto& call : platform::TencentStatisticsClient::shared().callsNamed("trackCustomKeyValueEvent")) {
      const std::string event = call.arguments["event"].stringValue().value_or("");
      if (event == "iosapp.report_PushActive") {
        out.push_back("report_PushActive " + call.arguments["properties"]["pushID"].textForm());
      } else if (event == "iosapp.read_matchevent_news") {
        out.push_back("read_matchevent_news " + call.arguments["properties"]["news_id"].textForm() + " " +
                      call.arguments["properties"]["page_name"].textForm());
      }
    }
    return out;
  }

  // Without a type the key is left out altogether, which is a different case from an empty or
  // unknown type.
  static platform::Value payload(std::optional<std::string> type, const std::string& pushId) {
    platform::Value p = platform::Value::object();
    if (type) p.set("type", *type);
    p.set("pushid", pushId);
    p.set("msgid", "m-1");
    return p;
  }

  // The match's start in seconds from now, as a reminder carries it.
  platform::Value reminderStartingIn(double seconds) {
    // The text carries whole seconds only. With now at 1000.7 and 301 asked for, the start reads
    // 1301, not 1301.7, so checks on times derived from it need a tolerance of a second.
    const auto start = platform::Date::now().addingTimeInterval(seconds);
    return reminderInfo("42", platform::DateFormatter("yyyy-MM-dd HH:mm:ss").stringFromDate(start));
  }
};

TEST_F(NotificationRoutingTest, PayloadsOpenOnlyWellFormedNewsAndMatchesInTheBackground) {
  enum class Opens { Nothing, News, Match };
  struct Row {
    std::optional<std::string> type;
    std::string pushId;
    bool active;
    Opens opens;
    uint64_t newsType;
  };
  // The type and the form of the id are tried apart: "4" and a missing type come with a good id,
  // while "7a", an empty id and "../42" come with a type that otherwise opens a screen. newsType
  // is compared for News rows alone; elsewhere its 0 means nothing.
  const Row rows[] = {
      {"1", "77", false, Opens::News, 1},     {"2", "77", false, Opens::News, 2},
      {"3", "42", false, Opens::Match, 0},    {"2", "77", true, Opens::Nothing, 0},
      {"3", "42", true, Opens::Nothing, 0},   {"4", "77", false, Opens::Nothing, 0},
      {std::nullopt, "77", false, Opens::Nothing, 0}, {"1", "7a", false, Opens::Nothing, 0},
      {"3", "", false, Opens::Nothing, 0},    {"3", "../42", false, Opens::Nothing, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type.value_or("(none)") + " " + row.pushId + (row.active ? " active" : " background"));
    // Launching may have left events and requests behind; from here on the lists hold this
    // payload's alone.
    platform::TencentStatisticsClient::shared().clearCalls();
    service_.clearRequests();
    // A launched application is active, so only the background rows need a change of state.
    if (!row.active) application().enterBackground();
    application().receiveRemoteNotification(payload(row.type, row.pushId));
    // A match is requested from the service before its screen is shown, so its arrival is waited
    // for. News, and the absence of a screen, are judged after one second of run loop time.
    if (row.opens == Opens::Match) {
      runUntil([&] { return presented() != nullptr; });
    } else {
      platform::RunLoop::main().advance(1);
    }

    // The report of the message is expected in each row, also where the payload is malformed or
    // the application is active; only the screen depends on those.
    std::vector<std::string> expected = {"report_PushActive m-1"};
    switch (row.opens) {
      case Opens::News: {
        auto news = std::dynamic_pointer_cast<VXNewsDetailViewController>(presented());
        ASSERT_TRUE(news);
        EXPECT_EQ(news->vid(), row.pushId);
        EXPECT_EQ(news->type(), row.newsType);
        EXPECT_TRUE(news->isNotify());
        // The id is written out because both News rows use 77; a News row with another id needs
        // this line to follow it.
        expected.push_back("read_matchevent_news 77 通知");
        break;
      }
      case Opens::Match: {
        auto detail = std::dynamic_pointer_cast<VXMatchDetailController>(presented());
        ASSERT_TRUE(detail);
        EXPECT_EQ(detail->fromType(), 2);
        break;
      }
      case Opens::Nothing:
        EXPECT_FALSE(delegate_->tabbarC()->presentedViewController());
        // A refused payload must stop before the match is loaded, not merely before it is shown.
        EXPECT_EQ(service_.requestsFor(kMatchPath).size(), 0u);
        break;
    }
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(platform::PushClient::shared().callsNamed("handleReceiveNotification").size(), 1u);
    // The next row needs an active application with nothing presented, hence a new process. The
    // push client is emptied before the launch, which keeps the count of one above true for each
    // row.
    relaunchProcess();
    platform::PushClient::shared().reset();
    launch();
  }
}

TEST_F(NotificationRoutingTest, AMatchThatCannotBeLoadedOpensNothing) {
  // Two ways to fail: a well-formed reply whose content is null, and a server error whose body is
  // plain text.
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered);
    if (answered) {
      service_.setJson(kMatchPath, envelope("null"));
    } else {
      testing_support::FixtureReply reply;
      reply.status = 500;
      reply.contentType = "text/plain";
      reply.body = "down";
      service_.setReply(kMatchPath, reply);
    }
    application().enterBackground();
    application().receiveRemoteNotification(payload("3", "42"));
    auto host = delegate_->firstViewController()->view();
    // Waits for exactly one request, which works in the second round only because the first round
    // clears the list at its end.
    runUntil([&] { return service_.requestsFor(kMatchPath).size() == 1; });
    // The answer reaches the main loop a moment after the service saw the
    // request: the overlay goes once it has been handled.
    runUntil([&] { return !platform::ProgressOverlay::overlayForView(*host); });
    // Another second after the overlay has gone, so that a screen presented late would still be
    // noticed.
    platform::RunLoop::main().advance(1);
    EXPECT_FALSE(delegate_->tabbarC()->presentedViewController());
    service_.clearRequests();
    // Both rounds share one process, so the application has to be active again before the next
    // round sends it to the background.
    application().enterForeground();
  }
}

TEST_F(NotificationRoutingTest, RemindersOpenTheirMatchOnlyWhenTheUserOpensThem) {
  platform::LocalNotification n;
  n.fireDate = platform::Date::now().addingTimeInterval(10);
  n.userInfo = reminderInfo("42");

  // While active: taken off the schedule, nothing opens.
  application().scheduleLocalNotification(n);
  platform::RunLoop::main().advance(10);
  EXPECT_TRUE(application().scheduledLocalNotifications().empty());
  EXPECT_FALSE(delegate_->tabbarC()->presentedViewController());
  EXPECT_EQ(service_.requestsFor(kMatchPath).size(), 0u);

  // In the background the system shows it; opening it opens the match.
  application().enterBackground();
  // The notification keeps its first fire date, which the advance above has already reached, so it
  // is overdue when scheduled a second time and still has to be delivered.
  application().scheduleLocalNotification(n);
  platform::RunLoop::main().advance(10);
  // Stops the test here on an empty list, as the next line takes its first element.
  ASSERT_EQ(application().deliveredLocalNotifications().size(), 1u);
  ASSERT_TRUE(application().openDeliveredLocalNotification(application().deliveredLocalNotifications()[0]));
  runUntil([&] { return presented() != nullptr; });
  EXPECT_TRUE(std::dynamic_pointer_cast<VXMatchDetailController>(presented()));
}

TEST_F(NotificationRoutingTest, LaterRemindSchedulesOneReminderFiveMinutesAheadOfALaterStart) {
  // The two sides of the limit: a start 301 s away leaves a second until the reminder, one 300 s
  // away leaves none and schedules nothing.
  for (double startsIn : {301.0, 300.0}) {
    SCOPED_TRACE(startsIn);
    // Removes the reminder of the 301 s round, which would otherwise be found in the 300 s round.
    application().cancelAllLocalNotifications();
    // Records how many reminders were scheduled at each run of the completion, so one vector shows
    // both how often it ran and when.
    std::vector<size_t> scheduledAtCompletion;
    delegate_->handleActionWithIdentifierForNotification(
        "laterRemindAction", reminderStartingIn(startsIn),
        [&] { scheduledAtCompletion.push_back(application().scheduledLocalNotifications().size()); });
    // One entry of 0: the completion ran once, within the call, and before the new reminder was
    // put on the schedule.
    EXPECT_EQ(scheduledAtCompletion, std::vector<size_t>{0});
    const auto scheduled = application().scheduledLocalNotifications();
    if (startsIn > 300) {
      ASSERT_EQ(scheduled.size(), 1u);
      ASSERT_TRUE(scheduled[0].fireDate);
      // 301 s to the start less the 300 s lead is 1 s from now; the tolerance takes up the
      // fraction lost in the start's text.
      EXPECT_NEAR(scheduled[0].fireDate->timeIntervalSince1970, platform::Date::now().timeIntervalSince1970 + 1, 1);
      EXPECT_EQ(scheduled[0].userInfo["kLocalNotifyMatchID"].stringValue(), "42");
      EXPECT_EQ(scheduled[0].userInfo["notifyType"].stringValue(), "LocalNotifyType");
      // Marked as the action's, so that bringing the reminders in line
      // with the rule leaves it.
      EXPECT_TRUE(scheduled[0].userInfo["kLocalNotifyLater"].boolValue());
    } else {
      EXPECT_TRUE(scheduled.empty());
    }
  }
  // A start that does not parse, an unknown action and a user info without
  // the marker schedule and open nothing; the completion still runs.
  int completions = 0;
  platform::Value unparsable = reminderInfo("42", "tomorrow");
  // An hour ahead is late enough for a reminder, so the missing marker is the only thing that can
  // hold it back. The "snooze" call below uses the same start for the same reason.
  platform::Value unmarked = reminderStartingIn(3600);
  unmarked.set("notifyType", "Other");
  application().cancelAllLocalNotifications();
  delegate_->handleActionWithIdentifierForNotification("laterRemindAction", unparsable, [&] { ++completions; });
  delegate_->handleActionWithIdentifierForNotification("laterRemindAction", unmarked, [&] { ++completions; });
  delegate_->handleActionWithIdentifierForNotification("snooze", reminderStartingIn(3600), [&] { ++completions; });
  delegate_->handleActionWithIdentifierForNotification("playAction", unmarked, [&] { ++completions; });
  platform::RunLoop::main().advance(1);
  EXPECT_EQ(completions, 4);
  EXPECT_TRUE(application().scheduledLocalNotifications().empty());
  EXPECT_EQ(service_.requestsFor(kMatchPath).size(), 0u);
}

TEST_F(NotificationRoutingTest, PlayActionOpensTheMatchEvenWhileActive) {
  // Being active is the point of the test: a remote payload opens nothing in this state, but here
  // the user has chosen the action.
  ASSERT_TRUE(delegate_->isActive());
  bool completed = false;
  delegate_->handleActionWithIdentifierForNotification("playAction", reminderStartingIn(600),
                                                      [&] { completed = true; });
  // Checked before the run loop turns again, so the completion does not wait for the match to
  // load.
  EXPECT_TRUE(completed);
  runUntil([&] { return presented() != nullptr; });
  EXPECT_TRUE(std::dynamic_pointer_cast<VXMatchDetailController>(presented()));
}

TEST_F(NotificationRoutingTest, ReminderActionsComeThroughTheRegisteredCategory) {
  delegate_->registerPushForIOS8();
  // The answer to the registration, with the settings and the device token, is handled on the main
  // loop and has to be let through before the checks.
  platform::RunLoop::main().runUntilIdle();
  auto settings = application().currentUserNotificationSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->types, 7u);
  ASSERT_EQ(settings->categories.size(), 1u);
  const auto& category = settings->categories[0];
  EXPECT_EQ(category.identifier, "kUINotificationForSubscribeMatch");
  // The actions are compared by position, so their order is part of what is checked. Reminding
  // later works in the background, while watching has to bring the application forward to show the
  // match.
  ASSERT_EQ(category.actions.size(), 2u);
  EXPECT_EQ(category.actions[0].identifier, "laterRemindAction");
  EXPECT_EQ(category.actions[0].title, "稍后提醒");
  EXPECT_EQ(category.actions[0].activationMode, platform::UserNotificationActivationMode::Background);
  EXPECT_EQ(category.actions[1].identifier, "playAction");
  EXPECT_EQ(category.actions[1].title, "立即观看");
  EXPECT_EQ(category.actions[1].activationMode, platform::UserNotificationActivationMode::Foreground);
  for (const auto& action : category.actions) {
    EXPECT_FALSE(action.destructive);
    EXPECT_FALSE(action.authenticationRequired);
  }
  // The device token went to the push service.
  auto registrations = platform::PushClient::shared().callsNamed("registerDevice");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].arguments["token"].stringValue()->size(), 64u);

  // The user picks "立即观看" on a reminder shown in the background.
  platform::LocalNotification n;
  n.fireDate = platform::Date::now().addingTimeInterval(5);
  n.category = "kUINotificationForSubscribeMatch";
  n.userInfo = reminderStartingIn(600);
  application().enterBackground();
  application().scheduleLocalNotification(n);
  platform::RunLoop::main().advance(5);
  ASSERT_EQ(application().deliveredLocalNotifications().size(), 1u);
  ASSERT_TRUE(application().performActionForDeliveredLocalNotification(
      "playAction", application().deliveredLocalNotifications()[0]));
  runUntil([&] { return presented() != nullptr; });
  // Nothing in the test called enterForeground; the action's foreground mode made the application
  // active.
  EXPECT_TRUE(delegate_->isActive());

  // A payload's action goes through the same handler.
  platform::Value remote = reminderStartingIn(3600);
  platform::Value aps = platform::Value::object();
  aps.set("category", "kUINotificationForSubscribeMatch");
  remote.set("aps", aps);
  // Empties the schedule so that the one reminder counted below comes from the remote action.
  application().cancelAllLocalNotifications();
  ASSERT_TRUE(application().performActionForRemoteNotification("laterRemindAction", remote));
  EXPECT_EQ(application().scheduledLocalNotifications().size(), 1u);
}

TEST_F(NotificationRoutingTest, ANewScreenStacksOnTheModalScreenAlreadyShown) {
  auto first = std::make_shared<VXViewController>();
  delegate_->tabbarC()->presentViewController(VXNavigationController::create(first), false);
  // The delegate looks through the navigation controller to the screen inside it.
  EXPECT_EQ(delegate_->onScreenViewController(), first);

  application().enterBackground();
  application().receiveRemoteNotification(payload("1", "77"));
  // Both payloads arrive before the loop turns. The expected chain is tab bar, first, news, match:
  // each new screen goes on top of the one showing when it is presented, not on the tab bar again.
  application().receiveRemoteNotification(payload("3", "42"));
  runUntil([&] { return presentedRoot(presentedRoot(first)) != nullptr; });

  EXPECT_EQ(presentedRoot(delegate_->tabbarC()), first);
  auto news = std::dynamic_pointer_cast<VXNewsDetailViewController>(presentedRoot(first));
  ASSERT_TRUE(news);
  EXPECT_TRUE(std::dynamic_pointer_cast<VXMatchDetailController>(presentedRoot(news)));
  EXPECT_TRUE(std::dynamic_pointer_cast<VXMatchDetailController>(delegate_->onScreenViewController()));
}

TEST_F(NotificationRoutingTest, WatchLoadDataAnswersWithTheDownloadsOutcome) {
  testing_support::FixtureReply download;
  download.contentType = "audio/mpeg";
  download.body = "ID3 sample";
  service_.setReply("/watch-test.mp3", download);
  struct Row {
    std::string action;
    std::string url;
    std::optional<std::string> result;
  };
  // The second address points at port 1 of the local host, where no server is expected, so the
  // download fails and gives "2". The last row has a working address, so only its action can keep
  // it from being answered.
  const Row rows[] = {
      {"loadData", service_.baseUrl() + "/watch-test.mp3", "1"},
      {"loadData", "http://127.0.0.1:1/watch-test.mp3", "2"},
      {"order", service_.baseUrl() + "/watch-test.mp3", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action + " " + row.url);
    AppShellSettings settings;
    settings.watchTestDownloadUrl = row.url;
    // Installed after the launch and again in each row, so the address has to be read when the
    // request arrives, not kept from the start.
    AppShellSettings::install(settings);
    service_.clearRequests();
    std::vector<std::string> replies;
    platform::Value request = platform::Value::object();
    request.set("action", row.action);
    application().receiveWatchKitExtensionRequest(request, [&](const platform::Value& reply) {
      replies.push_back(reply["result"].textForm());
    });
    if (row.result) {
      runUntil([&] { return !replies.empty(); });
      EXPECT_EQ(replies, std::vector<std::string>{*row.result});
    } else {
      platform::RunLoop::main().advance(1);
      EXPECT_TRUE(replies.empty());
      // Counts requests to any path, so a download started without a reply would show up as well.
      EXPECT_EQ(service_.requestCount(), 0u);
    }
  }
}

TEST_F(NotificationRoutingTest, BackgroundSessionEventsCompleteWhenTheSessionIsDone) {
  int completions = 0;
  application().handleEventsForBackgroundURLSession(VXBackgroundSessionManager::kSessionIdentifier,
                                                    [&] { ++completions; });
  // The handler is kept, not run, until the session reports that its events are finished.
  EXPECT_EQ(completions, 0);
  VXBackgroundSessionManager::sharedManager()->session()->didFinishEventsForBackgroundURLSession();
  // Reported a second time on purpose: the handler must be given up after its first run, so the
  // count stays at one.
  VXBackgroundSessionManager::sharedManager()->session()->didFinishEventsForBackgroundURLSession();
  EXPECT_EQ(completions, 1);
}

TEST_F(NotificationRoutingTest, OnlyTheSharingServicesCallbackSchemesReachItsHandler) {
  platform::SocialServiceSettings settings;
  // Listed in lower case while the first URL below says "WX": schemes are compared without regard
  // to case, and the handler receives the lower-case form.
  settings.callbackSchemes = {"wx1234abcd"};
  platform::SocialServiceSettings::install(settings);

  EXPECT_TRUE(application().receiveOpenURL("WX1234abcd://oauth?code=secret", "com.example.wechat"));
  // The entry point without a source application, called on the delegate directly, has to lead to
  // the same handler.
  EXPECT_TRUE(delegate_->applicationHandleOpenURL(application(), "wx1234abcd://pay"));
  EXPECT_FALSE(application().receiveOpenURL("sportscast://match?id=42", "com.example.other"));
  EXPECT_FALSE(application().receiveOpenURL("not a url", ""));

  const auto calls = platform::SocialService::shared().callsNamed("handleOpenURL");
  // Only the two accepted URLs are recorded; the foreign scheme and the text that is no URL were
  // refused before the handler.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments["scheme"].stringValue(), "wx1234abcd");
  EXPECT_EQ(calls[0].arguments["sourceApplication"].stringValue(), "com.example.wechat");
  EXPECT_EQ(calls[0].arguments["responseDelegate"].boolValue(), true);
  EXPECT_FALSE(delegate_->tabbarC()->presentedViewController());
}

TEST_F(NotificationRoutingTest, PushSetUpRegistersAgainUnlessTheDeviceIsUnregistered) {
  for (bool unregistered : {false, true}) {
    SCOPED_TRACE(unregistered);
    // The fixture's constructor has already launched once, so each round starts a new process,
    // with the device's state set before its launch.
    relaunchProcess();
    platform::PushClient::shared().reset();
    platform::PushClient::shared().setUnRegisterForTesting(unregistered);
    launch();
    // A badge above zero, so that the 0 checked below can only come from the set-up clearing it.
    application().setApplicationIconBadgeNumber(3);
    delegate_->setupPush({});
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(application().applicationIconBadgeNumber(), 0);
    auto& push = platform::PushClient::shared();
    EXPECT_EQ(push.callsNamed("startApp").size(), 1u);
    EXPECT_EQ(push.callsNamed("handleLaunching").size(), 1u);
    // An unregistered device still starts the push client and hands over the launch, but asks the
    // system for no registration, and so no token is sent on.
    EXPECT_EQ(application().isRegisteredForRemoteNotifications(), !unregistered);
    EXPECT_EQ(push.callsNamed("registerDevice").size(), unregistered ? 0u : 1u);
  }
}

}  // namespace
