#pragma once
// Test support for the application shell: a launch of AppDelegate the way
// the platform launches it, on simulated time (2015-06-01 20:00 in GMT+8)
// and a 320 x 568 screen, in a fresh home directory with a fresh object
// store, the sports service on a fixture on 127.0.0.1, a Wi-Fi connection,
// and the streaming engine started in this process on a port the system
// picks, its time service a fixture. The platform's log lines are kept.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/analytics/or_analytics.h"
#include "app/data/current_data_repository.h"
#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service_settings.h"
#include "app/playback/ozm_service.h"
#include "app/shell/app_delegate.h"
#include "app/shell/app_shell_settings.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_match_screens.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "platform/app/application.h"
#include "platform/app/push_client.h"
#include "platform/app/social_service.h"
#include "platform/app/statistics_clients.h"
#include "platform/foundation/date.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/reachability.h"
#include "platform/net/system_proxy.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image.h"
#include "testing/engine_settings.h"
#include "testing/service_fixtures.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace shell_test {

inline std::string envelope(const std::string& data) {
  return R"({"result": 1, "msgs": ["ok"], "data": )" + data + "}";
}

inline std::string matchJson(const std::string& id) {
  return R"({"id": ")" + id + R"(", "isVs": 1, "name": "比赛)" + id +
         R"(", "matchState": 0, "matchTime": "2015-06-01 21:00:00", "gameSType": "中超"})";
}

class ShellTest : public ::testing::Test {
 protected:
  static inline const char* const kBundleIdentifier = "com.example.sportscast";
  static inline const char* const kMatchPath = "/sis-web/app/match/get";

  ShellTest() {
    SportsServiceSettings settings;
    settings.resourceHost = service_.baseUrl();
    settings.userHost = service_.baseUrl();
    settings.stagingHost = service_.baseUrl();
    SportsServiceSettings::install(settings);
    SportsNetworkingDataManager::shareManager()->setUseDebugNetworkingInterface(false);
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
    platform::Reachability::setStatusOverride(platform::ReachableViaWiFi);
    platform::ReachabilityReference::setFlagsOverride(platform::kReachabilityFlagsReachable);
    platform::SystemProxy::setOverride(std::vector<platform::ProxyEntry>{});
    VXGlobleVariate::sharedInstance().setNetworkStatus(VXGlobleVariate::kNetworkWiFi);
    platform::setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      logLines_.push_back(line);
    });
    for (const char* name : {"Tabbar_icon_match", "Tabbar_icon_match_focus", "Tabbar_icon_news",
                             "Tabbar_icon_news_focus", "Tabbar_icon_me", "Tabbar_icon_me_focus"}) {
      platform::Image::registerNamedImage(name, platform::Size{25, 25});
    }
    setBundleInfo(platform::Value::object());
    resetServices();
    application().resetForTesting();
  }

  ~ShellTest() override {
    platform::RunLoop::main().runUntilIdle();
    application().resetForTesting();
    delegate_.reset();
    platform::RunLoop::main().runUntilIdle();
    JPOzmService::sharedPlayerOzmService().resetForTesting();
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    resetServices();
    VXMatchScreens::install(nullptr);
    auto& global = VXGlobleVariate::sharedInstance();
    global.setMatchMenus({});
    global.setMatchCollectionStatus({});
    global.setNetworkStatus(VXGlobleVariate::kNetworkNone);
    global.setLocationRefreshTime(0);
    AppShellSettings::install(std::nullopt);
    platform::SocialServiceSettings::install(std::nullopt);
    platform::Bundle::mainBundle().setInfoDictionary(platform::Value::object());
    platform::setLogSink(nullptr);
    platform::SystemProxy::setOverride(std::nullopt);
    platform::ReachabilityReference::setFlagsOverride(std::nullopt);
    platform::Reachability::setStatusOverride(std::nullopt);
    platform::TimeZone::setDefaultTimeZone(std::nullopt);
    SportsServiceSettings::install(std::nullopt);
  }

  static platform::Application& application() { return platform::Application::sharedApplication(); }

  // The bundle's settings: the identifier, the engine on a port the system
  // picks with the test's engine settings, and the test's own keys.
  void setBundleInfo(platform::Value info) {
    testing_support::EngineSettings settings;
    settings.set("core.envoriment.serviceHost.api", timeService_.host());
    info.set("CFBundleIdentifier", kBundleIdentifier);
    info.set(OzmService::kEnginePortKey, 0);
    info.set(OzmService::kEngineSettingsKey, *platform::Value::parseJson(settings.json()));
    platform::Bundle::mainBundle().setInfoDictionary(info);
  }

  // A new delegate (the one given, else an AppDelegate), launched with the
  // options.
  std::shared_ptr<AppDelegate> launch(const platform::LaunchOptions& options = {},
                                      std::shared_ptr<AppDelegate> delegate = nullptr) {
    delegate_ = delegate ? std::move(delegate) : std::make_shared<AppDelegate>();
    application().setDelegate(delegate_);
    application().launch(options);
    platform::RunLoop::main().runUntilIdle();
    return delegate_;
  }
  // As a new process would: the delegate and the engine gone.
  void relaunchProcess() {
    application().resetForTesting();
    delegate_.reset();
    JPOzmService::sharedPlayerOzmService().resetForTesting();
    ORAnalytics::resetForTesting();
    platform::UserDefaults::forgetAllForTesting();
  }

  // Runs the main loop until pred holds (replies come from the fixture's
  // thread), then until nothing is left to do.
  static void runUntil(const std::function<bool()>& pred) {
    ASSERT_TRUE(platform::RunLoop::main().runUntil(pred, 20.0));
    platform::RunLoop::main().runUntilIdle();
  }

  // The platform's log lines so far.
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return logLines_;
  }

  size_t logLinesContaining(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    size_t count = 0;
    for (const auto& line : logLines_) count += line.find(text) != std::string::npos;
    return count;
  }

  // Counts the posts of a notification name from now on.
  std::shared_ptr<int> countPosts(const std::string& name) {
    auto count = std::make_shared<int>(0);
    platform::NotificationCenter::defaultCenter().addObserver(this, name, nullptr,
                                                              [count](const platform::Notification&) { ++*count; });
    return count;
  }

  platform::Value reminderInfo(const std::string& matchId, const std::string& matchTime = "2015-06-01 21:00:00") {
    platform::Value info = platform::Value::object();
    info.set("kLocalNotifyMatchID", matchId);
    info.set("kLocalNotifyMatchTime", matchTime);
    info.set("kLocalNotifyMatchName", "比赛" + matchId);
    info.set("notifyType", "LocalNotifyType");
    return info;
  }

  views_test::PhoneScreen screen_;
  testing_support::TempDir home_;
  platform::ScopedHomeDirectory scopedHome_{home_.path()};
  ScopedDataRepository scopedStore_{std::make_shared<DataRepository>()};
  testing_support::SportsFixture service_;
  testing_support::TimeFixture timeService_{1433160000};
  std::shared_ptr<AppDelegate> delegate_;

 private:
  static void resetServices() {
    ORAnalytics::resetForTesting();
    platform::TencentStatisticsClient::shared().reset();
    platform::PushClient::shared().reset();
    platform::SocialService::shared().reset();
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
  }

  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

}  // namespace shell_test
