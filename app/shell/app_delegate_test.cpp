// The application delegate's launch and life cycle, on simulated time, with
// the engine started in this process and the sports service on a fixture.
#include <gtest/gtest.h>

#include <thread>

#include "app/match/vx_match_detail_controller.h"
#include "app/shell/app_shell_test_support.h"
#include "app/shell/vx_tabbar_controller.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/http_session.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/toast.h"

namespace {

using shell_test::envelope;
using shell_test::matchJson;

// Launches the delegate through the simulated application and checks what the launch and later
// life cycle events leave behind in shared state: defaults, scheduled reminders, the notification
// centre, the engine's log and recorded service calls. A test prepares its inputs first (bundle
// info, launch options, fixture replies, network status), then launches, because the launch reads
// them. After that it moves time by advancing the main run loop, or runs the loop until a
// condition holds when the result arrives later. Tests that launch more than once call
// relaunchProcess() in between, so that the next launch starts as a new process.
class AppLaunchTest : public shell_test::ShellTest {
 protected:
  platform::LocalNotification reminder(const std::string& matchId, double inSeconds) {
    platform::LocalNotification n;
    // The fire date is relative to the current time, so 0 makes a reminder that is due now and 600
    // one that is still pending ten minutes ahead.
    n.fireDate = platform::Date::now().addingTimeInterval(inSeconds);
    n.userInfo = reminderInfo(matchId);
    return n;
  }
  bool launchedAppFlag() const {
    // The flag is read from the app group's suite, since the standard defaults are a different
    // store.
    return platform::UserDefaults::suite(std::string("group.") + kBundleIdentifier)->boolForKey("launchedApp");
  }
  // The match detail screen presented over the tab bar, if any.
  std::shared_ptr<VXMatchDetailController> presentedDetail() const {
    // The detail screen is presented inside a navigation controller, so the lookup unwraps that
    // first. A failed cast or an empty stack gives null, which lets callers poll this method while
    // the screen is still on its way.
    auto navigation = std::dynamic_pointer_cast<VXNavigationController>(delegate_->tabbarC()->presentedViewController());
    if (!navigation || navigation->viewControllers().empty()) return nullptr;
    return std::dynamic_pointer_cast<VXMatchDetailController>(navigation->viewControllers().front());
  }
  std::vector<std::string> tencentOperations() const {
    std::vector<std::string> out;
    for (const auto& call : platform::TencentStatisticsClient::shared().calls()) {
      std::string name = call.operation;
      // A call with a string "event" argument becomes "operation event", for example
      // "trackCustomKeyValueEvent orvantapalyer.ozm_start". Other calls keep the bare operation
      // name, so a single list shows the order of both kinds.
      if (auto event = call.arguments["event"].stringValue()) name += " " + *event;
      out.push_back(name);
    }
    return out;
  }
};

TEST_F(AppLaunchTest, FirstLaunchBringsEveryPartUpAndCleansRemindersOnce) {
  // Two reminders are pending before the launch, so the count of zero afterwards shows that the
  // first launch cancelled them.
  application().scheduleLocalNotification(reminder("1", 600));
  application().scheduleLocalNotification(reminder("2", 900));
  AppShellSettings settings;
  // The host has to be installed before the launch, which creates the reachability monitor from
  // it.
  settings.reachabilityHost = "reachability.test.invalid";
  AppShellSettings::install(settings);

  auto delegate = launch();

  EXPECT_EQ(application().scheduledLocalNotifications().size(), 0u);
  EXPECT_TRUE(launchedAppFlag());
  // Exact equality is possible because simulated time does not move between the stamp and this
  // read.
  EXPECT_DOUBLE_EQ(VXGlobleVariate::sharedInstance().locationRefreshTime(), platform::Date::now().timeIntervalSince1970);
  ASSERT_TRUE(delegate->currentReachability());
  EXPECT_EQ(delegate->currentReachability()->hostName(), "reachability.test.invalid");
  EXPECT_TRUE(platform::fileExists(platform::documentsDirectory() + "/database.sqlite"));
  ASSERT_TRUE(delegate->window());
  EXPECT_TRUE(delegate->window()->isKeyWindow());
  EXPECT_EQ(delegate->window()->rootViewController(), delegate->tabbarC());
  EXPECT_EQ(delegate->tabbarC()->selectedIndex(), 0);
  EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->stringForKey("LaunchTime").has_value());
  auto engine = JPOzmService::sharedPlayerOzmService().ozmservice();
  ASSERT_TRUE(engine);
  EXPECT_GT(engine->port(), 0);
  EXPECT_TRUE(platform::fileExists(platform::cachesDirectory() + "/ozm.log"));
  // The provider is up before the engine starts, so the engine's start
  // event reaches it; the session starts last.
  const auto operations = tencentOperations();
  // Gives the index of the first match, or the list's size when the name is absent. Both names are
  // therefore asserted to be below the size first; otherwise a missing start event would still
  // satisfy the order check.
  const auto at = [&](const std::string& name) {
    return std::find(operations.begin(), operations.end(), name) - operations.begin();
  };
  ASSERT_LT(at("startWithAppKey"), static_cast<long>(operations.size()));
  ASSERT_LT(at("trackCustomKeyValueEvent orvantapalyer.ozm_start"), static_cast<long>(operations.size()));
  EXPECT_LT(at("startWithAppKey"), at("trackCustomKeyValueEvent orvantapalyer.ozm_start"));
  EXPECT_EQ(operations.back(), "startNewSession");
  EXPECT_TRUE(application().applicationState() == platform::ApplicationState::Active);
  EXPECT_TRUE(delegate->isActive());

  // A notification scheduled after the first launch survives the next one
  // (one that is no match reminder: those follow the store's subscriptions).
  platform::LocalNotification other;
  other.fireDate = platform::Date::now().addingTimeInterval(600);
  other.alertBody = "another kind";
  application().scheduleLocalNotification(other);
  // The flag set by the first launch outlives the process, so the second launch must skip the
  // cancelling and leave this notification in place.
  relaunchProcess();
  launch();
  ASSERT_EQ(application().scheduledLocalNotifications().size(), 1u);
  EXPECT_EQ(application().scheduledLocalNotifications()[0].alertBody, "another kind");
}

TEST_F(AppLaunchTest, OnlyTheInHouseChannelTakesTheDebugPreset) {
  struct Row {
    std::optional<std::string> channel;
    bool debug;
  };
  // The last two rows differ: an empty channel is a key that is present with no text, while
  // nullopt leaves the key out of the bundle info.
  const Row rows[] = {{"InHouse", true}, {"AppStore", false}, {"", false}, {std::nullopt, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channel.value_or("(none)"));
    platform::Value info = platform::Value::object();
    if (row.channel) info.set("AXPublishChannelKey", *row.channel);
    setBundleInfo(info);
    launch();
    auto configuration = ORAnalytics::configuration();
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->debugEnabled(), row.debug);
    // Compares two booleans, so a period of 30 is required with the debug preset and ruled out
    // without it.
    EXPECT_EQ(configuration->reportingPeriod() == 30, row.debug);
    relaunchProcess();
  }
}

TEST_F(AppLaunchTest, LaunchFromAReminderOpensItsMatchAndCancelsIt) {
  // The reply must be in place before the launch, because opening the reminder requests the match.
  service_.setJson(kMatchPath, envelope(matchJson("18215")));
  platform::LocalNotification n = reminder("18215", 0);
  application().scheduleLocalNotification(n);
  platform::LaunchOptions options;
  // Takes the reminder back from the application's schedule, so the launch carries the one that is
  // registered there.
  options.localNotification = application().scheduledLocalNotifications().at(0);

  launch(options);
  runUntil([&] { return presentedDetail() != nullptr; });

  EXPECT_TRUE(application().scheduledLocalNotifications().empty());
  // 2 is the delegate's kMatchFromNotification, which marks a screen opened from outside the
  // application.
  EXPECT_EQ(presentedDetail()->fromType(), 2);
  ASSERT_GE(service_.requestsFor(kMatchPath).size(), 1u);
  EXPECT_EQ(service_.requestsFor(kMatchPath)[0].queryParameters.at("id"), "18215");
}

TEST_F(AppLaunchTest, LaunchFromAMatchPayloadShowsTheOverlayThenTheMatch) {
  service_.setJson(kMatchPath, envelope(matchJson("42")));
  platform::Value payload = platform::Value::object();
  payload.set("type", "3");
  payload.set("pushid", "42");
  platform::LaunchOptions options;
  options.remoteNotification = payload;

  // The launch is done by hand here and the loop is not run yet, so the match request is still
  // open and the overlay can be seen.
  delegate_ = std::make_shared<AppDelegate>();
  application().setDelegate(delegate_);
  application().launch(options);
  // The overlay covers the tab's screen while the match is asked for.
  auto host = delegate_->firstViewController()->view();
  EXPECT_TRUE(platform::ProgressOverlay::overlayForView(*host));
  runUntil([&] { return presentedDetail() != nullptr; });
  EXPECT_FALSE(platform::ProgressOverlay::overlayForView(*host));
  EXPECT_EQ(presentedDetail()->fromType(), 2);
  EXPECT_EQ(platform::PushClient::shared().callsNamed("handleReceiveNotification").size(), 1u);
}

TEST_F(AppLaunchTest, LaunchOpensNothingForAReminderWithoutMarkerOrMatch) {
  const char* const keys[] = {"notifyType", "kLocalNotifyMatchID"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    platform::LocalNotification n;
    platform::Value info = reminderInfo("18215");
    // Each pass blanks one key and leaves the other valid, so either one missing is enough to open
    // nothing.
    info.set(key, "");
    n.userInfo = info;
    platform::LaunchOptions options;
    options.localNotification = n;
    launch(options);
    // Gives a delayed request or presentation time to happen before its absence is checked.
    platform::RunLoop::main().advance(1);
    EXPECT_EQ(service_.requestsFor(kMatchPath).size(), 0u);
    EXPECT_FALSE(delegate_->tabbarC()->presentedViewController());
    relaunchProcess();
  }
}

// ------------------------------------------------------------- life cycle

TEST_F(AppLaunchTest, ForegroundReactivatesTheEngineAndRefreshesAfterAnHour) {
  auto delegate = launch();
  auto refreshes = countPosts("refreshLiveRoomFromZero");
  const double stamp = VXGlobleVariate::sharedInstance().locationRefreshTime();
  const size_t proxyLines = logLinesContaining("OZM: Detect system proxy");

  application().enterBackground();
  // Exactly 3600 s is not enough, as the refresh needs more than the interval. The extra second
  // below makes 3601 and triggers it.
  platform::RunLoop::main().advance(3600);
  application().enterForeground();
  EXPECT_EQ(*refreshes, 0);
  EXPECT_EQ(VXGlobleVariate::sharedInstance().locationRefreshTime(), stamp);
  // The engine re-applied the proxy settings and was re-activated.
  EXPECT_EQ(logLinesContaining("OZM: Detect system proxy"), proxyLines + 1);

  application().enterBackground();
  platform::RunLoop::main().advance(1);
  application().enterForeground();
  EXPECT_EQ(*refreshes, 1);
  EXPECT_DOUBLE_EQ(VXGlobleVariate::sharedInstance().locationRefreshTime(), stamp + 3601);

  application().enterBackground();
  platform::RunLoop::main().advance(60);
  application().enterForeground();
  EXPECT_EQ(*refreshes, 1);
  EXPECT_TRUE(delegate->isActive());

  // The hour is the time that passed, whatever the wall clock was set to:
  // set forward two hours, a minute is a minute; set back, an hour still
  // refreshes.
  application().enterBackground();
  // By the wall clock 60 + 7200 + 60 = 7320 s have gone by since the stamp, which would refresh;
  // the time that really passed is 120 s.
  platform::RunLoop::main().moveWallClock(7200);
  platform::RunLoop::main().advance(60);
  application().enterForeground();
  EXPECT_EQ(*refreshes, 1);
  application().enterBackground();
  platform::RunLoop::main().moveWallClock(-7200 - 3600);
  // With the two minutes already passed this makes 3601 s, so a refresh is due. The wall clock,
  // now a net hour back, would show just 1 s since the stamp.
  platform::RunLoop::main().advance(3601 - 120);
  application().enterForeground();
  EXPECT_EQ(*refreshes, 2);
}

TEST_F(AppLaunchTest, ResigningMakesOneCallCentreWhoseCallsPauseOnTheMainLoop) {
  auto delegate = launch();
  auto resigns = countPosts("appWillResignInactive");
  // The counters are shared and captured by value, so they stay valid for as long as the observer
  // is registered.
  auto calls = std::make_shared<int>(0);
  auto offMain = std::make_shared<int>(0);
  platform::NotificationCenter::defaultCenter().addObserver(
      this, "kUINotificationCallertoEnter", nullptr, [calls, offMain](const platform::Notification&) {
        ++*calls;
        if (!platform::RunLoop::main().isCurrent()) ++*offMain;
      });

  EXPECT_FALSE(delegate->callCenter());
  application().resignActive();
  EXPECT_FALSE(delegate->isActive());
  auto center = delegate->callCenter();
  ASSERT_TRUE(center);
  application().enterForeground();
  application().resignActive();
  // The second resign must reuse the centre made by the first, while the resign notification is
  // posted both times.
  EXPECT_EQ(delegate->callCenter(), center);
  EXPECT_EQ(*resigns, 2);

  for (auto state : {platform::CallState::Incoming, platform::CallState::Disconnected}) {
    platform::CallCenter::raiseCallEventForTesting(state);
  }
  // Call events may be raised away from the main loop and are posted on it later, so the loop has
  // to run before both are counted.
  runUntil([&] { return *calls == 2; });
  EXPECT_EQ(*offMain, 0);
}

TEST_F(AppLaunchTest, ReachabilityChangesAreStoredAndNoNetworkIsToldEveryTime) {
  const std::string toast = "网络似乎不给力，请稍后重试";
  const auto toastsShown = [&] {
    auto shown = platform::Toast::shownMessages();
    return std::count(shown.begin(), shown.end(), toast);
  };
  // The launch starts from the monitor's status, without a toast.
  platform::Reachability::setStatusOverride(platform::NotReachable);
  // Starts from a status that differs from the monitor's, so the check after the launch proves
  // that the status was taken over.
  VXGlobleVariate::sharedInstance().setNetworkStatus(VXGlobleVariate::kNetworkWiFi);
  auto delegate = launch();
  platform::RunLoop::main().advance(platform::Toast::kSeconds + 0.5);
  EXPECT_EQ(VXGlobleVariate::sharedInstance().networkStatus(), platform::NotReachable);
  EXPECT_EQ(toastsShown(), 0);

  struct Step {
    platform::NetworkStatus status;
    long toasts;
  };
  // The toast numbers are running totals: both changes to no network add one, and the change to
  // WiFi between them leaves the total at 1.
  const Step steps[] = {{platform::ReachableViaWWAN, 0}, {platform::NotReachable, 1},
                        {platform::ReachableViaWiFi, 1}, {platform::NotReachable, 2}};
  for (const Step& step : steps) {
    platform::Reachability::setStatusOverride(step.status);
    // Waits half a second longer than a toast lasts, so one message is over before the next
    // change.
    platform::RunLoop::main().advance(platform::Toast::kSeconds + 0.5);
    EXPECT_EQ(VXGlobleVariate::sharedInstance().networkStatus(), step.status);
    EXPECT_EQ(toastsShown(), step.toasts);
  }
  // A change notification without its monitor changes nothing.
  platform::NotificationCenter::defaultCenter().postNotificationName(
      platform::Reachability::kReachabilityChangedNotification);
  EXPECT_EQ(VXGlobleVariate::sharedInstance().networkStatus(), platform::NotReachable);
}

}  // namespace
