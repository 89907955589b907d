#include "engine/core/supernode/enviroment.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/url.h"

namespace core::supernode {
namespace {

using core::common::Log;

class EnviromentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Log::createInstance());
    Log::instance()->setTypes(0);
    Log::instance()->setOutputCallback(&EnviromentTest::collect, &lines_);
  }
  void TearDown() override { Log::destroyInstance(); }

  static void collect(void* userData, uint32_t level, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    static_cast<std::vector<std::string>*>(userData)->push_back(std::string(core::common::logLevelName(level)) +
                                                                 " " + text);
  }
  std::string allLines() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  std::vector<std::string> lines_;
};

TEST_F(EnviromentTest, StartsWithTheDocumentedValues) {
  core::common::ScopedManualClock clock;
  Enviroment env;
  EXPECT_EQ(env.moduleVersion, "OZM-0.9.76");
  EXPECT_EQ(Enviroment::versionText(), "0.9.76");
  ASSERT_EQ(env.moduleId.size(), 32u);
  EXPECT_EQ(env.moduleId.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The last group is the time in seconds.
  EXPECT_EQ(env.moduleId.substr(24), core::common::format("%08x", 1'500'000'000u));
  EXPECT_NE(Enviroment().moduleId.substr(0, 24), env.moduleId.substr(0, 24));
  EXPECT_EQ(env.networkType.load(), 1);
  EXPECT_TRUE(env.p2pEnabled);
  EXPECT_EQ(env.appId, 1);
  EXPECT_EQ(env.externalAppId, "1");
  EXPECT_EQ(env.livePlayOffset, 120);
  EXPECT_EQ(env.downloadSpeedRatio, -1.0);
  EXPECT_EQ(env.defaultGslbTss, "tvts");
  EXPECT_TRUE(env.customContextParams.isObject());
  for (int i = 0; i < Enviroment::kChannelSlotCount; ++i) EXPECT_EQ(env.channelSlot(i)->inUse, 0);

  // One per process, made and destroyed by the main service.
  ASSERT_TRUE(Enviroment::createInstance());
  EXPECT_FALSE(Enviroment::createInstance());
  ASSERT_NE(Enviroment::instance(), nullptr);
  EXPECT_EQ(Enviroment::instance()->moduleVersion, "OZM-0.9.76");
  Enviroment::destroyInstance();
  EXPECT_EQ(Enviroment::instance(), nullptr);
}

TEST_F(EnviromentTest, AppIdDecidesTheStorageDefaults) {
  struct Case {
    const char* appIdSetting;  // null: key absent
    const char* externalAppId;
    int appId;
    bool liveMemoryOnly;
    bool vodMemoryOnly;
  };
  const Case cases[] = {
      {nullptr, "1", 1, true, true},  {"", "1", 1, true, true},          {"0", "1", 1, true, true},
      {"2", "2", 2, true, true},      {"1000", "1000", 1000, true, false}, {"2500", "2500", 2500, true, true},
      {"3003", "3003", 3003, false, false}, {"abc", "abc", 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appIdSetting ? c.appIdSetting : "(absent)");
    json::Value config(json::objectValue);
    if (c.appIdSetting) config["core.envoriment.externalAppId"] = c.appIdSetting;
    Enviroment env;
    env.load(config);
    EXPECT_EQ(env.externalAppId, c.externalAppId);
    EXPECT_EQ(env.appId, c.appId);
    EXPECT_EQ(env.liveStorageMemoryOnly, c.liveMemoryOnly);
    EXPECT_EQ(env.vodStorageMemoryOnly, c.vodMemoryOnly);

    // Present keys win over the defaults.
    config["core.envoriment.liveStorageMemoryOnly"] = "0";
    config["core.envoriment.vodStorageMemoryOnly"] = true;
    env.load(config);
    EXPECT_FALSE(env.liveStorageMemoryOnly);
    EXPECT_TRUE(env.vodStorageMemoryOnly);
  }
}

TEST_F(EnviromentTest, LoadReadsEveryKey) {
  json::Value config(json::objectValue);
  config["core.envoriment.externalAppPackageName"] = "com.example.app";
  config["core.envoriment.rtlStreamEnabled"] = "1";
  config["core.envoriment.deviceType"] = "iPhone";
  config["core.envoriment.osType"] = "ios";
  config["core.envoriment.rootDomain"] = "family-a.invalid";
  config["core.envoriment.externalAppId"] = "3003";
  config["core.envoriment.externalAppVersion"] = "2.1";
  config["core.envoriment.externalAppChannel"] = "store";
  config["core.envoriment.specialPlayerTimeOffset"] = "7";
  config["core.envoriment.specialPlayerTimeLimit"] = 9;
  config["core.envoriment.globalProxyUrl"] = "http://10.0.0.2:3128";
  config["core.envoriment.defaultGslbTss"] = "m3u8";
  config["core.envoriment.defaultGslbM3v"] = "2";
  config["core.envoriment.defaultGslbExpect"] = "4";
  config["core.envoriment.protocolRtmfpDisabled"] = true;
  config["core.envoriment.protocolWebsocketDisabled"] = "1";
  config["core.envoriment.protocolWebrtcDisabled"] = "0";
  config["core.data.directory"] = "/data/ozm";
  Enviroment env;
  env.allocChannelSlot("open before load");
  env.load(config);
  EXPECT_EQ(env.externalAppPackageName, "com.example.app");
  EXPECT_TRUE(env.rtlStreamEnabled);
  EXPECT_EQ(env.deviceType, "iPhone");
  EXPECT_EQ(env.osType, "ios");
  EXPECT_EQ(env.rootDomain, "family-a.invalid");
  EXPECT_EQ(env.appId, 3003);
  EXPECT_EQ(env.externalAppVersion, "2.1");
  EXPECT_EQ(env.externalAppChannel, "store");
  EXPECT_EQ(env.specialPlayerTimeOffset, 7);
  EXPECT_EQ(env.specialPlayerTimeLimit, 9);
  EXPECT_EQ(env.globalProxyUrl(), "http://10.0.0.2:3128");
  EXPECT_EQ(env.defaultGslbTss, "m3u8");
  EXPECT_EQ(env.defaultGslbM3v, "2");
  EXPECT_EQ(env.defaultGslbExpect, "4");
  EXPECT_TRUE(env.protocolRtmfpDisabled);
  EXPECT_TRUE(env.protocolWebsocketDisabled);
  EXPECT_FALSE(env.protocolWebrtcDisabled);
  EXPECT_EQ(env.dataDirectory, "/data/ozm");
  EXPECT_EQ(env.channelSlot(0)->inUse, 0) << "load frees every slot";
  EXPECT_EQ(env.serviceHost(Enviroment::kSelectorRole), "selector.family-a.invalid");

  // The data directory is always assigned; the package name falls back to
  // the process name, which is empty on this platform.
  env.load(json::Value(json::objectValue));
  EXPECT_EQ(env.dataDirectory, "");
  EXPECT_EQ(env.externalAppPackageName, "");
  EXPECT_EQ(env.deviceType, "iPhone") << "absent keys leave fields alone";
}

TEST_F(EnviromentTest, NetworkTypeDrivesThePeerToPeerSwitch) {
  struct Case {
    int type;
    int storedType;
    bool p2pEnabled;
    bool mobile;
  };
  // Each row starts from the previous row's state.
  const Case cases[] = {
      {3, 3, true, false}, {4, 4, false, true}, {8, 4, false, true},  {-1, 4, false, true},
      {1, 1, true, false}, {2, 2, false, true}, {7, 7, true, false},  {5, 5, false, true},
      {0, 0, true, false}, {6, 6, false, true}, {100, 6, false, true},
  };
  Enviroment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    env.setNetworkType(c.type);
    EXPECT_EQ(env.networkType.load(), c.storedType);
    EXPECT_EQ(env.p2pEnabled, c.p2pEnabled);
    EXPECT_EQ(env.isMobileNetwork(), c.mobile);
  }
}

TEST_F(EnviromentTest, GlobalProxyIsCheckedAndNeverShowsCredentials) {
  struct Case {
    const char* url;
    bool accepted;
    const char* host;
    uint16_t port;
    const char* shown;
  };
  const Case cases[] = {
      {"http://10.0.0.2:3128", true, "10.0.0.2", 3128, "http://10.0.0.2:3128"},
      {"http://proxy.example", true, "proxy.example", 0, "http://proxy.example"},
      {"http://LOCALHOST:3128", true, "LOCALHOST", 3128, "http://LOCALHOST:3128"},
      {"http://user:s3cr3t@10.0.0.2:3128/", true, "10.0.0.2", 3128, "http://***@10.0.0.2:3128/"},
      {"http://localhost:3128", false, "", 0, ""},
      {"http://10.0.0.2:65535", false, "", 0, ""},
      {"http://user:s3cr3t@localhost:8080", false, "", 0, ""},  // logged as "http://***@localhost:8080"
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Enviroment env;
    env.setGlobalProxy("http://10.9.9.9:80");
    lines_.clear();
    env.setGlobalProxy(c.url);
    EXPECT_EQ(env.globalProxyUrl(), c.accepted ? c.url : "");
    EXPECT_EQ(env.globalProxyHost(), c.host);
    EXPECT_EQ(env.globalProxyPort(), c.port);
    EXPECT_EQ(env.globalProxyUrlForDisplay(), c.shown);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("INF core::supernode::Enviroment(", 0), 0u) << lines_[0];
    const std::string message =
        c.accepted ? core::common::format(")::Set global proxy to url(%s), host(%s), port(%u)", c.shown, c.host,
                                          static_cast<unsigned>(c.port))
                   : std::string(")::Set global proxy url but invalid(");
    EXPECT_NE(lines_[0].find(message), std::string::npos) << lines_[0];
    EXPECT_EQ(allLines().find("s3cr3t"), std::string::npos);
  }
}

TEST_F(EnviromentTest, StateJsonHasEveryMemberAndRedactsTheProxy) {
  core::common::ScopedManualClock clock;
  Enviroment env;
  env.setGlobalProxy("http://alice:s3cr3t@10.0.0.2:3128");
  env.hlsServerPort = 6990;
  env.customContextParams["k"] = "v";
  env.cacheData("a", "1");
  env.cacheData("b", "2");
  json::Value state(json::objectValue);
  env.toJson(state);

  const std::set<std::string> expected = {
      "debug", "p2pEnabled", "p2pUploadEnabled", "rtlStreamEnabled", "liveStorageMemoryOnly",
      "vodStorageMemoryOnly", "networkType", "externalAppId", "externalAppVersion", "externalAppChannel",
      "externalAppPackageName", "moduleVersion", "moduleId", "clientGeo", "clientGeoName", "clientIp",
      "deviceType", "osType", "rootDomain", "globalProxyUrl", "defaultGslbTss", "defaultGslbM3v",
      "defaultGslbExpect", "hlsServerPort", "livePlayOffset", "specialPlayerTimeOffset",
      "specialPlayerTimeLimit", "downloadSpeedRatio", "customContextParams", "customMediaParams",
      "keyDataCacheCount", "protocolCdnDisabled", "protocolRtmfpDisabled", "protocolWebsocketDisabled",
      "protocolWebrtcDisabled"};
  const std::vector<std::string> names = state.getMemberNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(state.get("globalProxyUrl").asString(), "http://***@10.0.0.2:3128");
  EXPECT_EQ(state.toFastString().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(state.get("hlsServerPort").asInt(), 6990);
  EXPECT_EQ(state.get("networkType").type(), json::intValue);
  EXPECT_EQ(state.get("downloadSpeedRatio").type(), json::realValue);
  EXPECT_EQ(state.get("keyDataCacheCount").asInt(), 2);
  EXPECT_EQ(state.get("customContextParams").get("k").asString(), "v");
  EXPECT_EQ(state.get("p2pEnabled").type(), json::booleanValue);
  EXPECT_EQ(state.get("moduleVersion").asString(), "OZM-0.9.76");

  // The application's form carries the credentials as query items.
  env.setGlobalProxy("http://10.0.0.2:8080/proxy?enc=base64&username=YWxpY2U=&password=czNjcjN0");
  env.toJson(state);
  EXPECT_EQ(state.get("globalProxyUrl").asString(), "http://10.0.0.2:8080/proxy?enc=base64&username=***&password=***");
  EXPECT_EQ(env.globalProxyHost(), "10.0.0.2");
  EXPECT_EQ(allLines().find("czNjcjN0"), std::string::npos);
}

TEST_F(EnviromentTest, RewriteHostFollowsTheRootDomainTable) {
  json::Value config(json::objectValue);
  config["core.envoriment.serviceHost.tracker"] = "tracker.example.net";
  config["core.envoriment.hostTable.alt.example.com.tracker"] = "tracker.alt.example.com:8080";
  config["core.envoriment.hostTable.alt.example.com.nosuchrole"] = "ignored";
  Enviroment env;
  env.load(config);
  EXPECT_NE(allLines().find("Ignore host table setting(core.envoriment.hostTable.alt.example.com.nosuchrole)"),
            std::string::npos);

  const std::string trackerHost = env.defaultHost(Enviroment::kTrackerRole);
  EXPECT_EQ(trackerHost, "tracker.example.net");
  EXPECT_EQ(env.defaultHost(Enviroment::kSelectorRole), "selector.service.invalid");
  // No root domain: every host stays.
  EXPECT_EQ(env.rewriteHost(trackerHost), trackerHost);
  env.rootDomain = "unknown.example";
  EXPECT_EQ(env.rewriteHost(trackerHost), trackerHost);
  env.rootDomain = "alt.example.com";
  EXPECT_EQ(env.rewriteHost(trackerHost), "tracker.alt.example.com:8080");
  EXPECT_EQ(env.serviceHost(Enviroment::kTrackerRole), "tracker.alt.example.com:8080");
  EXPECT_EQ(env.rewriteHost("other.example.net"), "other.example.net");
  EXPECT_EQ(env.rewriteHost("TRACKER.example.net"), "TRACKER.example.net") << "matching is exact";
  // A family only holds the roles it names.
  EXPECT_EQ(env.serviceHost(Enviroment::kSelectorRole), "selector.service.invalid");
  env.rootDomain = "family-b.invalid";
  EXPECT_EQ(env.serviceHost(Enviroment::kSpeedTestGslbRole), "speedtestgslb.family-b.invalid");
  EXPECT_EQ(env.serviceHost(Enviroment::kTrackerRole), "tracker.family-b.invalid");

  env.cleanup();
  EXPECT_EQ(env.rewriteHost(trackerHost), trackerHost);
}

TEST_F(EnviromentTest, RolesLeftAtTheirPlaceholdersAreNotConfigured) {
  const struct {
    const char* host;
    bool placeholder;
  } hosts[] = {
      {"api.service.invalid", true},   {"tracker.family-b.invalid:8080", true}, {"X.INVALID.", true},
      {"invalid", true},               {"127.0.0.1:8080", false},               {"time.example.com", false},
      {"invalid.example.com", false},  {"example.invalidity", false},
  };
  for (const auto& row : hosts) EXPECT_EQ(Enviroment::isPlaceholderHost(row.host), row.placeholder) << row.host;

  json::Value config(json::objectValue);
  config["core.envoriment.serviceHost.api"] = "127.0.0.1:8080";
  config["core.envoriment.serviceHost.gslb"] = "gslb.example.com";
  Enviroment env;
  env.load(config);
  EXPECT_TRUE(env.isConfigured(Enviroment::kApiRole));
  EXPECT_FALSE(env.isConfigured(Enviroment::kSelectorRole));
  EXPECT_EQ(env.unconfiguredRoles(), "support, selector, report, tracker, playLog, platformApi, liveGslb, speedTestGslb");
  // The built-in root-domain families hold placeholders only.
  env.rootDomain = "family-a.invalid";
  EXPECT_EQ(env.serviceHost(Enviroment::kApiRole), "api.family-a.invalid");
  EXPECT_FALSE(env.isConfigured(Enviroment::kApiRole));
}

// Points every service role at one loopback fixture through a test root
// domain, and reaches the fixture at each rewritten host.
TEST_F(EnviromentTest, EveryDefaultHostCanBeRewrittenToALoopbackFixture) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned port = acceptor.local_endpoint().port();

  std::vector<std::string> requests;
  std::function<void()> acceptNext = [&] {
    auto socket = std::make_shared<tcp::socket>(io);
    acceptor.async_accept(*socket, [&, socket](const boost::system::error_code& ec) {
      if (ec) return;
      auto buffer = std::make_shared<boost::asio::streambuf>();
      boost::asio::async_read_until(*socket, *buffer, "\r\n",
                                    [&, socket, buffer](const boost::system::error_code& readError, size_t) {
                                      if (readError) return;
                                      std::istream in(buffer.get());
                                      std::string line;
                                      std::getline(in, line);
                                      requests.push_back(line);
                                    });
      acceptNext();
    });
  };
  acceptNext();

  json::Value config(json::objectValue);
  config["core.envoriment.rootDomain"] = "test.local";
  for (int role = 0; role < Enviroment::kServiceRoleCount; ++role)
    config[std::string(Enviroment::kHostTableKeyPrefix) + "test.local." +
           Enviroment::serviceRoleName(static_cast<Enviroment::ServiceRole>(role))] =
        core::common::format("127.0.0.1:%u", port);
  Enviroment env;
  env.load(config);

  std::vector<std::unique_ptr<tcp::socket>> clients;
  std::set<std::string> expected;
  for (int role = 0; role < Enviroment::kServiceRoleCount; ++role) {
    const auto serviceRole = static_cast<Enviroment::ServiceRole>(role);
    const std::string host = env.rewriteHost(env.defaultHost(serviceRole));
    ASSERT_EQ(host, core::common::format("127.0.0.1:%u", port));
    Url url;
    url.parse("http://" + host + "/" + Enviroment::serviceRoleName(serviceRole));
    const core::common::Ipv4Address target(url.host, url.port);
    ASSERT_FALSE(target.isNone());
    auto client = std::make_unique<tcp::socket>(io);
    client->connect(tcp::endpoint(boost::asio::ip::make_address_v4(target.hostOrderAddress()), target.port()));
    const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    boost::asio::write(*client, boost::asio::buffer(request));
    clients.push_back(std::move(client));
    expected.insert("GET " + url.path + " HTTP/1.1\r");
  }
  ASSERT_TRUE(core::common::runUntil(io, [&] { return requests.size() == expected.size(); }));
  EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()), expected);
}

TEST_F(EnviromentTest, FallbackServerAddressIsAList) {
  Enviroment env;
  EXPECT_EQ(env.fallbackServerAddress("gslb.service.invalid"), "");
  json::Value config(json::objectValue);
  config[Enviroment::kFallbackServerAddressKey] = " 10.0.0.1, 10.0.0.2,,";
  env.load(config);
  EXPECT_EQ(env.fallbackServerAddress("gslb.service.invalid"), "10.0.0.1,10.0.0.2");
  config[Enviroment::kFallbackServerAddressKey] = json::Value(json::arrayValue);
  config[Enviroment::kFallbackServerAddressKey].append("10.0.0.3");
  config[Enviroment::kFallbackServerAddressKey].append("10.0.0.4,10.0.0.5");
  env.load(config);
  EXPECT_EQ(env.fallbackServerAddress(), "10.0.0.3,10.0.0.4,10.0.0.5");
}

TEST_F(EnviromentTest, MacAddressListSkipsMissingAddresses) {
  core::common::FixedNetworkFacts facts;
  core::common::ScopedNetworkFacts installed(facts);
  Enviroment env;
  EXPECT_EQ(env.macAddressList(), "");
  for (const char* mac : {"", "00-00-00-00-00-00", "AA-BB-CC-DD-EE-01", "02-00-00-00-00-02"}) {
    core::common::NetworkInterface record;
    record.physicalAddress = mac;
    facts.interfaces.push_back(record);
  }
  EXPECT_EQ(env.macAddressList(), "AA-BB-CC-DD-EE-01,02-00-00-00-00-02");
  facts.failListing = true;
  EXPECT_EQ(env.macAddressList(), "");
}

TEST_F(EnviromentTest, DataCacheEvictsTheNewestEntry) {
  core::common::ScopedManualClock clock;
  Enviroment env;
  const auto keys = [&env] {
    std::string text;
    for (const auto& [key, entry] : env.dataCache()) text += key + "=" + entry.data + ";";
    return text;
  };
  for (const char* key : {"first", "second", "third"}) {
    clock->advanceSeconds(1);
    env.cacheData(key, std::string("data-") + key);
  }
  EXPECT_EQ(keys(), "first=data-first;second=data-second;third=data-third;");
  clock->advanceSeconds(1);
  env.cacheData("fourth", "data-fourth");
  EXPECT_EQ(keys(), "first=data-first;fourth=data-fourth;second=data-second;");
  clock->advanceSeconds(1);
  env.cacheData("fifth", "data-fifth");
  EXPECT_EQ(keys(), "fifth=data-fifth;first=data-first;second=data-second;");
  ASSERT_NE(env.findCachedData("fifth"), nullptr);
  EXPECT_EQ(env.findCachedData("fifth")->time, clock->nowMicros());

  // Putting an existing key when full still evicts the newest first.
  clock->advanceSeconds(1);
  env.cacheData("first", "again");
  EXPECT_EQ(keys(), "first=again;second=data-second;");

  // On equal times the first in key order goes.
  Enviroment tie;
  for (const char* key : {"c", "a", "b"}) tie.cacheData(key, key);
  tie.cacheData("d", "d");
  EXPECT_EQ(tie.findCachedData("a"), nullptr);
  EXPECT_EQ(tie.dataCache().size(), 3u);

  EXPECT_TRUE(env.eraseCachedData("second"));
  EXPECT_FALSE(env.eraseCachedData("second"));
  env.cleanup();
  EXPECT_TRUE(env.dataCache().empty());
}

TEST_F(EnviromentTest, ChannelSlots) {
  Enviroment env;
  for (int i = 0; i < Enviroment::kChannelSlotCount; ++i) {
    EXPECT_EQ(env.allocChannelSlot("channel-" + std::to_string(i)), i);
  }
  env.channelSlot(0)->totalDuration = 99;
  // The twenty-first channel takes slot 0 over, zeroed.
  EXPECT_EQ(env.allocChannelSlot("late"), 0);
  EXPECT_EQ(std::string(env.channelSlot(0)->channelId), "late");
  EXPECT_EQ(env.channelSlot(0)->totalDuration, 0);
  EXPECT_EQ(env.releaseChannelSlot("channel-0"), 0);
  EXPECT_EQ(env.releaseChannelSlot("channel-1"), 1);
  EXPECT_EQ(env.channelSlot(1)->inUse, 0);
  EXPECT_EQ(env.releaseChannelSlot("channel-1"), 0);
  EXPECT_EQ(env.releaseChannelSlot("channel"), 0) << "a prefix is not the id";
  EXPECT_EQ(env.allocChannelSlot("reuse"), 1);

  // Ids of 32 bytes or more are kept and compared over their first 32.
  const std::string longId(40, 'x');
  env.releaseChannelSlot("channel-5");
  EXPECT_EQ(env.allocChannelSlot(longId), 5);
  EXPECT_EQ(std::string(env.channelSlot(5)->channelId, 32), longId.substr(0, 32));
  EXPECT_EQ(env.releaseChannelSlot(std::string(32, 'x') + "other"), 1);

  EXPECT_EQ(env.channelSlot(-1), nullptr);
  EXPECT_EQ(env.channelSlot(20), nullptr);
  EXPECT_NE(env.channelSlot(19), nullptr);
}

TEST_F(EnviromentTest, AppParamsAndClientGeo) {
  Enviroment env;
  env.loadAppParams({{"app_id", "3003"}, {"app_version", ""}, {"hwtype", "ipad"}, {"ostype", "ios"}});
  EXPECT_EQ(env.externalAppId, "3003");
  EXPECT_EQ(env.appId, 1) << "the number keeps its value";
  EXPECT_EQ(env.externalAppVersion, "");
  EXPECT_EQ(env.deviceType, "ipad");
  env.loadAppParams({{"app_version", "2.0"}, {"app_channel", "beta"}, {"hwtype", "iphone"}, {"ostype", ""}});
  EXPECT_EQ(env.externalAppVersion, "2.0");
  EXPECT_EQ(env.externalAppChannel, "beta");
  EXPECT_EQ(env.deviceType, "ipad") << "filled only while empty";
  EXPECT_EQ(env.osType, "ios");

  Context context;
  context.geo = "CN.1.2.3";
  env.clientGeoName = "kept here";
  env.clientIp = "1.2.3.4";
  context.clientIp = "5.6.7.8";
  env.syncClientGeo(context);
  EXPECT_EQ(env.clientGeo, "CN.1.2.3");
  EXPECT_EQ(context.geoName, "kept here");
  EXPECT_EQ(env.clientGeoName, "kept here");
  EXPECT_EQ(env.clientIp, "5.6.7.8");
}

TEST_F(EnviromentTest, SpecialAppIdRange) {
  Enviroment env;
  for (const auto& [id, special] : std::vector<std::pair<int, bool>>{
           {0, false}, {1, true}, {2, true}, {3, false}, {1999, false}, {2000, true}, {2999, true}, {3000, false}}) {
    env.appId = id;
    EXPECT_EQ(env.isAppIdInSpecialRange(), special) << id;
  }
}

}  // namespace
}  // namespace core::supernode
