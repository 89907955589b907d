#include "app/playback/ozm_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/analytics/recording_provider_test_support.h"
#include "app/playback/ozm_net_broadcast_receiver.h"
#include "app/playback/playback_test_support.h"
#include "engine/core/common/clock.h"
#include "engine/core/entrance/api/engine_api.h"
#include "platform/foundation/log.h"
#include "platform/net/http_session.h"
#include "platform/net/reachability.h"
#include "testing/service_fixtures.h"
#include "testing/sports_fixture.h"

namespace {

using playback_test::AppLogLines;
using platform::ProxyEntry;
using platform::Value;

constexpr uint32_t kReachable = platform::kReachabilityFlagsReachable;
constexpr uint32_t kWWAN = platform::kReachabilityFlagsIsWWAN;
constexpr uint32_t kConnectionRequired = platform::kReachabilityFlagsConnectionRequired;
constexpr uint32_t kOnTraffic = platform::kReachabilityFlagsConnectionOnTraffic;
constexpr uint32_t kOnDemand = platform::kReachabilityFlagsConnectionOnDemand;
constexpr uint32_t kIntervention = platform::kReachabilityFlagsInterventionRequired;
constexpr uint32_t kDirect = platform::kReachabilityFlagsIsDirect;

TEST(OzmBridgeTest, ProxyListGivesTheFirstHttpProxy) {
  const ProxyEntry none{};
  const ProxyEntry https{ProxyEntry::Type::HTTPS, "s", 443, "abc", "pw"};
  const ProxyEntry socks{ProxyEntry::Type::SOCKS, "k", 1080, std::nullopt, std::nullopt};
  const ProxyEntry http{ProxyEntry::Type::HTTP, "h", 8080, "abc", std::nullopt};
  const ProxyEntry second{ProxyEntry::Type::HTTP, "g", 3128, std::nullopt, std::nullopt};
  const std::pair<std::vector<ProxyEntry>, std::string> cases[] = {
      {{}, ""},
      {{none}, ""},
      {{https}, ""},
      {{socks}, ""},
      {{socks, http, second}, "http://h:8080/proxy?enc=base64&username=YWJj&password="},
      {{second}, "http://g:3128/proxy?enc=base64&username=&password="},
  };
  for (const auto& [list, text] : cases) EXPECT_EQ(OzmService::proxyTextForProxies(list), text);
}

TEST(OzmBridgeTest, StatusesMapToEngineNetworkTypes) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 2}, {2, 3}, {5, 0}, {-1, 0}};
  for (const auto& [status, type] : cases) EXPECT_EQ(OzmService::engineNetworkTypeForStatus(status), type) << status;
}

TEST(OzmBridgeTest, FlagsGiveStatuses) {
  AppLogLines log;
  auto host = OzmReachability::reachabilityWithHostName("reachability.service.invalid");
  auto wifi = OzmReachability::reachabilityForLocalWiFi();
  ASSERT_TRUE(host && wifi);
  EXPECT_EQ(OzmReachability::reachabilityWithHostName(""), nullptr);
  EXPECT_TRUE(wifi->alwaysReturnLocalWiFiStatus());
  struct Case {
    uint32_t flags;
    int32_t status;
    int32_t localWiFi;
  };
  const Case cases[] = {
      {0, 0, 0},
      {kWWAN, 0, 0},
      {kReachable, 2, 0},
      {kReachable | kConnectionRequired, 0, 0},
      {kReachable | kConnectionRequired | kOnTraffic, 2, 0},
      {kReachable | kConnectionRequired | kOnDemand, 2, 0},
      {kReachable | kConnectionRequired | kOnTraffic | kIntervention, 0, 0},
      {kReachable | kWWAN, 1, 0},
      {kReachable | kWWAN | kConnectionRequired | kIntervention | kDirect, 1, 2},
      {kReachable | kDirect, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host->networkStatusForFlags(c.flags), c.status) << c.flags;
    EXPECT_EQ(host->localWiFiStatusForFlags(c.flags), c.localWiFi) << c.flags;
  }
  EXPECT_EQ(log.count("OZM: Reachability Flag Status: -R -c----- networkStatusForFlags"), 1);
  EXPECT_EQ(log.count("OZM: Reachability Flag Status: WR -c-i--d localWiFiStatusForFlags"), 1);

  platform::ReachabilityReference::setFlagsOverride(kReachable | kConnectionRequired);
  EXPECT_EQ(host->currentReachabilityStatus(), 0);
  EXPECT_TRUE(host->connectionRequired());
  platform::ReachabilityReference::setFlagsOverride(kReachable | kDirect);
  EXPECT_EQ(wifi->currentReachabilityStatus(), 2);
  EXPECT_EQ(host->currentReachabilityStatus(), 2);
  platform::ReachabilityReference::setFlagsOverride(std::nullopt, false);
  EXPECT_EQ(host->currentReachabilityStatus(), 0);
  EXPECT_FALSE(host->connectionRequired());
  platform::ReachabilityReference::setFlagsOverride(std::nullopt);
}

class OzmStartTextTest : public playback_test::PlaybackTest {
 protected:
  ~OzmStartTextTest() override { platform::Bundle::mainBundle().setInfoDictionary(Value::object()); }
};

TEST_F(OzmStartTextTest, StartTextEncodesOnlyWhatWouldChangeItsMeaning) {
  // The application's own engine settings: port mapping on.
  EXPECT_EQ(OzmService::startParameterText("/C"),
            "port=6990&app_id=3003&auto_active=0&data_dir=/C&log_type=4&log_file=/C/ozm.log&settings={\"tools.upnp."
            "enabled\":true}");
  Value info = Value::object();
  info.set("OzmEnginePort", 0);
  Value settings = Value::object();
  settings.set("core.envoriment.serviceHost.api", "127.0.0.1:80");
  info.set("OzmEngineSettings", settings);
  platform::Bundle::mainBundle().setInfoDictionary(info);
  EXPECT_EQ(OzmService::startParameterText("/a b/c&d=e%f+g"),
            "port=0&app_id=3003&auto_active=0&data_dir=/a%20b/c%26d%3De%25f%2Bg&log_type=4&log_file=/a%20b/"
            "c%26d%3De%25f%2Bg/ozm.log&settings={\"core.envoriment.serviceHost.api\":\"127.0.0.1:80\",\"tools."
            "upnp.enabled\":true}");
  // The bundle's settings go over the application's.
  settings.set("tools.upnp.enabled", false);
  info.set("OzmEngineSettings", settings);
  platform::Bundle::mainBundle().setInfoDictionary(info);
  EXPECT_EQ(OzmService::startParameterText("/C"),
            "port=0&app_id=3003&auto_active=0&data_dir=/C&log_type=4&log_file=/C/ozm.log&settings={\"core.envoriment."
            "serviceHost.api\":\"127.0.0.1:80\",\"tools.upnp.enabled\":false}");
}

// The bridge with the engine in this process: a home of its own, the engine
// on a port the system picks, its time service a fixture, no proxy and the
// watched host reachable over Wi-Fi until a test says otherwise.
class OzmServiceE2E : public playback_test::PlaybackTest {
 protected:
  OzmServiceE2E() {
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    platform::SystemProxy::setOverride(std::vector<ProxyEntry>{});
    platform::ReachabilityReference::setFlagsOverride(kReachable);
  }
  ~OzmServiceE2E() override {
    JPOzmService::sharedPlayerOzmService().resetForTesting();
    ORAnalytics::resetForTesting();
    platform::SystemProxy::setOverride(std::nullopt);
    platform::ReachabilityReference::setFlagsOverride(std::nullopt);
    platform::Bundle::mainBundle().setInfoDictionary(Value::object());
  }

  // The test's engine settings, with port mapping off: nothing of a test
  // may reach the home router.
  void useEngineSettings(Value settings) {
    settings.set(OzmService::kPortMappingKey, false);
    Value info = Value::object();
    info.set("OzmEnginePort", 0);
    info.set("OzmEngineSettings", settings);
    platform::Bundle::mainBundle().setInfoDictionary(info);
  }
  void useTimeFixture() {
    Value settings = Value::object();
    settings.set("core.envoriment.serviceHost.api", timeService_.host());
    useEngineSettings(settings);
  }
  std::shared_ptr<OzmService> start() {
    JPOzmService::sharedPlayerOzmService().startOzm();
    return JPOzmService::sharedPlayerOzmService().ozmservice();
  }
  // The engine applies a pushed network type on its own thread; a probe with
  // a type it ignores reads the current one.
  static bool engineNetworkTypeBecomes(int type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (engine_set_network_type(-1) == type) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  static std::string get(const std::string& url) {
    platform::HttpRequest request;
    request.url = url;
    return platform::sendSynchronousRequest(request, 10.0).body;
  }

  testing_support::TimeFixture timeService_{1433160000};
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  AppLogLines log_;
};

TEST_F(OzmServiceE2E, StartsTheEngineInThisProcess) {
  useTimeFixture();
  testing::internal::CaptureStdout();
  auto service = start();
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(service);
  const std::string caches = platform::cachesDirectory();

  EXPECT_EQ(OzmService::handle(), 2);
  EXPECT_TRUE(service->ready());
  const int port = service->port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(service->syncHttpRequest("http://127.0.0.1:" + std::to_string(port) + "/state/ok"));
  EXPECT_EQ(service->versionString(), "0.9.76");
  EXPECT_EQ(service->versionNumber(), 976);
  EXPECT_EQ(OzmService::sdkVersion(), "0.9.66");
  EXPECT_EQ(service->tessaroUrl("http://cdn/a.m3u8"), "http://cdn/a.m3u8");

  EXPECT_NE(printed.find("OZM: Start service with config params: hwtype=iPhone&ostype=ios&osversion=8.4&port=0&"
                         "app_id=3003&auto_active=0&data_dir=" +
                         caches + "&log_type=4&log_file=" + caches + "/ozm.log&settings=***, identify: unknown\r\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("OZM: Cache path is: " + caches + "\n时间戳:"), std::string::npos);
  EXPECT_NE(printed.find("OZM: Module version is: 0.9.76\n"), std::string::npos);
  EXPECT_TRUE(platform::fileExists(caches + "/ozm.log"));
  EXPECT_TRUE(timeService_.server().waitForRequests(1));

  EXPECT_EQ(log_.count("OZM: Start service, handle: 2, port: " + std::to_string(port)), 1);
  EXPECT_EQ(log_.count("OZM: Detect system proxy url="), 1);
  EXPECT_EQ(log_.count("OZM: Init tessaro result: -1"), 1);
  EXPECT_EQ(analytics_->operations(), (std::vector<std::string>{"startup", "submitEvent"}));
  EXPECT_EQ(analytics_->calls.back().argument, "orvantapalyer.ozm_start");
  EXPECT_TRUE(analytics_->calls.back().parameters.isAbsent());

  // The loopback URLs carry the engine's port.
  const std::string loopback = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(service->playUrl("abc").rfind(loopback + "/play?enc=base64&url=YWJj&&params=", 0), 0u);
  EXPECT_EQ(service->supportUrl("me"), loopback + "/support/open?contact=me");
  EXPECT_TRUE(service->activate());

  service->stop();
  EXPECT_EQ(service->port(), -1);
  EXPECT_FALSE(service->ready());
  EXPECT_EQ(OzmService::handle(), 2);
}

TEST_F(OzmServiceE2E, WatcherPushesTheNetworkTypeUntilStopped) {
  useTimeFixture();
  auto service = start();
  ASSERT_TRUE(service->ready());
  struct Step {
    uint32_t flags;
    int type;
  };
  const Step steps[] = {{kReachable | kWWAN, 2}, {kReachable, 3}, {0, 0}, {kReachable | kConnectionRequired, 0}};
  for (const auto& step : steps) {
    engine_set_network_type(7);
    platform::ReachabilityReference::setFlagsOverride(step.flags);
    time_->runUntilIdle();
    EXPECT_TRUE(engineNetworkTypeBecomes(step.type)) << step.flags;
  }
  EXPECT_EQ(log_.count("OZM: Network Status Channged(0:no network; 1:ethernet; 2:mobile; 3:wifi) : "), 4);
  EXPECT_EQ(log_.count("OZM: Reachability Flag Status: -R -c----- networkStatusForFlags"), 1);

  // The bridge's own entry maps a status and refreshes the proxy.
  service->setNetworkType(1);
  EXPECT_TRUE(engineNetworkTypeBecomes(2));
  EXPECT_EQ(log_.count("OZM: setNetworkType(0:no network; 1:ethernet; 2:mobile; 3:wifi) : 2"), 1);
  EXPECT_EQ(log_.count("OZM: Detect system proxy url="), 2);

  service->stop();
  platform::ReachabilityReference::setFlagsOverride(kReachable | kWWAN);
  time_->runUntilIdle();
  EXPECT_EQ(log_.count("OZM: Network Status Channged"), 4);
}

TEST_F(OzmServiceE2E, CachedDataIsServedAtTheUrlItGets) {
  useTimeFixture();
  auto service = start();
  const std::string base = "http://127.0.0.1:" + std::to_string(service->port()) + "/play/caches/";
  time_->advance(0.25);
  const std::string url = service->cacheUrlWithData(std::string("<meta>1</meta>"), std::string("xml"),
                                                    std::string("http://lb.example/gslb?key=1&stream_id=2&a=3"),
                                                    std::nullopt);
  EXPECT_EQ(url, base + "1433160000000250000.xml?key=1433160000000250000&oldkey=1&oldstream_id=2&a=3");
  EXPECT_EQ(get(url), "<meta>1</meta>");

  time_->advance(1);
  EXPECT_EQ(service->cacheUrlWithData(std::nullopt, std::nullopt, std::nullopt, std::string("x=1")),
            base + "1433160001000250000.m3u8?key=1433160001000250000&&x=1");
  EXPECT_EQ(service->cacheUrlWithData(std::string("d"), std::string(""), std::string("not a url"), std::nullopt),
            base + "1433160001000250000.m3u8?key=1433160001000250000&");
}

TEST_F(OzmServiceE2E, SilentAnswerGivesUpAfterTwoSeconds) {
  useTimeFixture();
  auto service = start();
  testing_support::SportsFixture fixture;
  testing_support::FixtureReply silent;
  silent.noAnswer = true;
  fixture.setReply("/silent", silent);
  const std::string url = fixture.baseUrl() + "/silent";
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(service->syncHttpRequest(url));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
  EXPECT_EQ(log_.count("OZM: Error getting " + url + ", HTTP status code 0"), 1);
  EXPECT_EQ(OzmNetBroadcastReceiver::getDataFrom(fixture.baseUrl() + "/missing"), std::nullopt);
  EXPECT_EQ(log_.count("HTTP status code 404"), 1);
}

TEST_F(OzmServiceE2E, EngineTimeRequestsGoThroughTheSystemProxy) {
  core::common::ScopedManualClock engineClock;
  // The configured time service is silent: its try's 5 s leave the bridge
  // time to hand the engine the proxy, so the later tries never go direct
  // (a try that fails at once would take the next host at once).
  testing_support::SportsFixture direct;
  testing_support::FixtureReply silent;
  silent.noAnswer = true;
  direct.setReply("/time", silent);
  testing_support::SportsFixture proxy;
  Value settings = Value::object();
  settings.set("core.envoriment.serviceHost.api", "127.0.0.1:" + std::to_string(direct.port()));
  settings.set("logic.auth.timeSiteHost", "site.example");
  settings.set("logic.auth.timeServerAddress", "time.example");
  useEngineSettings(settings);
  platform::SystemProxy::setOverride(
      std::vector<ProxyEntry>{{ProxyEntry::Type::HTTP, "127.0.0.1", proxy.port(), "abc", std::nullopt}});

  auto service = start();
  ASSERT_TRUE(service->ready());
  ASSERT_TRUE(direct.waitForRequests(1));
  // The later tries go through the proxy, each failing there at once.
  engineClock->advanceSeconds(5);
  ASSERT_TRUE(proxy.waitForRequests(2));
  const auto requests = proxy.requests();
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target.rfind("http://site.example/?timestamp=", 0), 0u) << requests[0].target;
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target.rfind("http://time.example/time?timestamp=", 0), 0u) << requests[1].target;

  service->stop();
  EXPECT_EQ(log_.count("OZM: Detect system proxy url=http://127.0.0.1:" + std::to_string(proxy.port()) +
                       "/proxy?enc=base64&username=***&password=***"),
            1);
  EXPECT_EQ(log_.count("YWJj"), 0);
  const std::string engineLog = testing_support::readFile(platform::cachesDirectory() + "/ozm.log");
  EXPECT_NE(engineLog.find("username=***"), std::string::npos);
  EXPECT_EQ(engineLog.find("YWJj"), std::string::npos);
}

}  // namespace
