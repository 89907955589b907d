#pragma once
// Test support for the match screens: the sports service on a fixture on
// 127.0.0.1, a fresh object store, a 320 x 568 screen on simulated time
// (2015-06-01 20:00 in GMT+8), a Wi-Fi connection, and the image loader and
// the picture resources the screens name.
#include <gtest/gtest.h>

#include <string>

#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service_settings.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_globle_variate.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/net/reachability.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image_loader.h"
#include "testing/sports_fixture.h"

namespace match_test {

inline std::string envelope(const std::string& data) { return R"({"result": 1, "msgs": ["ok"], "data": )" + data + "}"; }

class MatchScreensTest : public ::testing::Test {
 protected:
  MatchScreensTest() {
    SportsServiceSettings settings;
    settings.resourceHost = service_.baseUrl();
    settings.userHost = service_.baseUrl();
    settings.stagingHost = service_.baseUrl();
    SportsServiceSettings::install(settings);
    SportsNetworkingDataManager::shareManager()->setUseDebugNetworkingInterface(false);
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
    setOnline(true);
    platform::ImageLoader::shared().reset();
    for (const char* name : {"News_icon_image_loading", "match_event_blank", "match_live_default",
                             "match_section_tables_tab", "match_live_status_selected"}) {
      platform::Image::registerNamedImage(name, platform::Size{20, 20});
    }
  }
  ~MatchScreensTest() override {
    platform::RunLoop::main().runUntilIdle();
    auto& global = VXGlobleVariate::sharedInstance();
    global.setMatchMenus({});
    global.setMatchCollectionStatus({});
    global.setNetworkStatus(VXGlobleVariate::kNetworkNone);
    platform::Reachability::setStatusOverride(std::nullopt);
    platform::TimeZone::setDefaultTimeZone(std::nullopt);
    SportsServiceSettings::install(std::nullopt);
  }

  static void setOnline(bool online) {
    platform::Reachability::setStatusOverride(online ? platform::ReachableViaWiFi : platform::NotReachable);
    VXGlobleVariate::sharedInstance().setNetworkStatus(online ? VXGlobleVariate::kNetworkWiFi
                                                              : VXGlobleVariate::kNetworkNone);
  }
  // Runs the main loop until pred holds (replies come from the fixture's
  // thread), then until nothing is left to do.
  static void runUntil(const std::function<bool()>& pred) {
    ASSERT_TRUE(platform::RunLoop::main().runUntil(pred, 20.0));
    platform::RunLoop::main().runUntilIdle();
  }
  size_t requestsTo(const std::string& path) const { return service_.requestsFor(path).size(); }

  views_test::PhoneScreen screen_;
  testing_support::TempDir home_;
  platform::ScopedHomeDirectory scopedHome_{home_.path()};
  testing_support::SportsFixture service_;
  views_test::MatchStore store_;
  views_test::MenuFactory menus_;
};

}  // namespace match_test
