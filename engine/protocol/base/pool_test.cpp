#include "engine/protocol/base/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/network.h"
#include "engine/core/common/system_stats.h"
#include "engine/core/common/timer.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/meta.h"
#include "engine/json/value.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/session_test_util.h"
#include "testing/sports_fixture.h"

namespace protocol::base {
namespace {

using core::common::runUntil;
using testing_support::FixtureReply;
using testing_support::SportsFixture;

constexpr const char* kSuccess =
    R"({"result":"success","value":{"rtmfpId":"rtmfp.example:1935","proxyId":"gather.example","maxPeers":7,)"
    R"("urgentSize":4,"hbInterval":9,"statReportInterval":30}})";

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (ProtocolType type : {kProtocolCdn, kProtocolRtmfp, kProtocolWebsocket}) {
      Pool::registerManagerFactory(type, [this, type](boost::asio::io_context& io, Pool& pool, EventListener* l) {
        return std::make_shared<test::FakeManager>(io, &pool, l, type, journal);
      });
    }
    core::common::NetworkInterface card;
    card.name = "eth0";
    card.physicalAddress = "AA-BB-CC-DD-EE-01";
    facts.interfaces.push_back(card);

    json::Value config(json::objectValue);
    config["core.envoriment.serviceHost.gslb"] = "127.0.0.1:" + std::to_string(services.port());
    config["core.envoriment.serviceHost.selector"] = "127.0.0.1:" + std::to_string(services.port());
    config["core.envoriment.externalAppId"] = "3003";
    config["core.envoriment.deviceType"] = "iPhone 6";
    configure(config);

    meta.type = core::common::ChannelKind::kLive;
    meta.channelId = "channel-1";
    meta.p2pGroupId = "group-1";
    context.selectorType = "liv";
    context.moduleVersion = "OZM-0.9.76";
    services.setJson("/query", kSuccess);
    listener.onSelector = [this](int32_t) { journal->push_back("selector open"); };
  }

  void TearDown() override {
    if (pool) pool->close();
    pool.reset();
    for (ProtocolType type : {kProtocolCdn, kProtocolRtmfp, kProtocolWebsocket}) Pool::registerManagerFactory(type, nullptr);
  }

  void configure(const json::Value& config) { environment.load(config); }

  void openPool() {
    pool = std::make_shared<Pool>(environment, context, meta, io, &listener);
    EXPECT_EQ(pool->open(), 1);
  }

  // Drives the loop until the services have seen count requests and the
  // engine has handled the last answer.
  bool awaitRequests(size_t count) {
    return runUntil(io, [&] { return services.requestCount() >= count; }) && settle();
  }
  bool settle() {
    io.run_for(std::chrono::milliseconds(50));
    return true;
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : services.requests()) out.push_back(request.path);
    return out;
  }

  core::common::ScopedManualClock clock;
  core::common::FixedNetworkFacts facts;
  core::common::ScopedNetworkFacts scopedFacts{facts};
  test::LogCapture log;
  SportsFixture services;
  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  core::supernode::Context context;
  core::supernode::MetaData meta;
  test::RecordingListener listener;
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Pool> pool;
};

TEST_F(PoolTest, AsksLoadBalancingThenSelectorAndFillsTheContext) {
  services.setJson("/recommend",
                   R"({"geo":"CN.11.22.3","desc":"Somewhere","remote":"203.0.113.9",)"
                   R"("nodelist":[{"name":"n1","location":"http://n1.example/a.m3u8"}]})");
  openPool();
  ASSERT_TRUE(runUntil(io, [&] { return pool->selectorAnswerTime > 0; }));

  ASSERT_EQ(paths(), (std::vector<std::string>{"/recommend", "/query"}));
  const auto requests = services.requests();
  EXPECT_EQ(requests[0].target, "/recommend?format=1");
  EXPECT_EQ(context.geo, "CN.11.22.3");
  EXPECT_EQ(context.province, 11);
  EXPECT_EQ(context.city, 22);
  EXPECT_EQ(context.isp, 3);
  EXPECT_EQ(context.clientIp, "203.0.113.9");
  EXPECT_EQ(context.gslbData["ercode"].asInt(), 0);
  EXPECT_EQ(context.gslbData["errinfo"].asString(), "Direct Meta");
  EXPECT_EQ(context.gslbData["nodelist"][0]["name"].asString(), "n1");
  EXPECT_EQ(context.gslbServerIp, "127.0.0.1:" + std::to_string(services.port()));
  EXPECT_EQ(environment.clientGeo, "CN.11.22.3");

  const auto& query = requests[1].queryParameters;
  const std::map<std::string, std::string> expected = {
      {"groupId", "group-1"}, {"type", "liv"},     {"module", "ozm"},     {"version", "OZM-0.9.76"},
      {"geo", "CN.11.22.3"},  {"isp", "3"},        {"country", "17230"},  {"province", "11"},
      {"city", "22"},         {"area", "0"},       {"appid", "3003"},     {"mac", "AA-BB-CC-DD-EE-01"},
      {"hwtype", "iPhone 6"},
  };
  EXPECT_EQ(query, expected);
  EXPECT_NE(requests[1].target.find("hwtype=iPhone%206"), std::string::npos) << requests[1].target;

  EXPECT_EQ(context.rtmfpServerHost, "rtmfp.example:1935");
  EXPECT_EQ(context.gatherServerHost, "gather.example");
  EXPECT_EQ(context.trackerServerHost, "gather.example");  // no "trackerId": the proxy
  EXPECT_EQ(context.p2pMaxPeers, 7);
  EXPECT_EQ(context.selectorServerHost, "127.0.0.1:" + std::to_string(services.port()));
  EXPECT_GE(context.selectorConnectedTime, 0);
  EXPECT_EQ(listener.count(test::ListenerEvent::kSelectorOpen), 1u);
  EXPECT_EQ(listener.events.back().code, 0);
  EXPECT_TRUE(pool->p2pOpened);
  EXPECT_EQ(*journal, (std::vector<std::string>{"open cdn", "selector open", "open rtmfp", "maxPeers rtmfp 7",
                                                "open websocket", "maxPeers websocket 7"}));
  ASSERT_EQ(pool->managers().size(), 3u);
  EXPECT_EQ(pool->managers().front()->protocolType(), kProtocolCdn);
  EXPECT_TRUE(log.contains("protocol::base::Pool("));
  EXPECT_TRUE(log.contains("::Intialize pool for type(live), p2p group id(group-1), channel(channel-1)"));
  EXPECT_TRUE(log.contains("::Query from selector successfully, gather(http://gather.example), "
                           "rtmfp(rtmfp://rtmfp.example:1935), tracker(http://gather.example), max peers(7)"));
}

TEST_F(PoolTest, KeepsTheNodeListTheContextAlreadyHolds) {
  context.gslbData["nodelist"][0]["name"] = "held";
  services.setJson("/recommend", R"({"geo":"CN.1.2.3","nodelist":[{"name":"new"}]})");
  openPool();
  ASSERT_TRUE(runUntil(io, [&] { return !context.geo.empty(); }));
  EXPECT_EQ(context.gslbData["nodelist"][0]["name"].asString(), "held");
}

TEST_F(PoolTest, AContextWithAGeoNeverAsksLoadBalancing) {
  context.geo = "CN.5.6.7";
  openPool();
  ASSERT_TRUE(runUntil(io, [&] { return pool->p2pOpened; }));
  EXPECT_EQ(paths(), std::vector<std::string>{"/query"});
  EXPECT_EQ(services.requests()[0].queryParameters.at("geo"), "CN.5.6.7");
}

TEST_F(PoolTest, WithoutGroupIdThereIsNoSelectorQueryAndNoPeers) {
  meta.p2pGroupId.clear();
  services.setJson("/recommend", R"({"geo":"CN.1.1.1"})");
  openPool();
  ASSERT_TRUE(awaitRequests(1));
  ASSERT_TRUE(runUntil(io, [&] { return !context.geo.empty(); }));
  clock->advanceSeconds(60);
  settle();
  EXPECT_EQ(paths(), std::vector<std::string>{"/recommend"});
  EXPECT_EQ(*journal, std::vector<std::string>{"open cdn"});
  EXPECT_FALSE(pool->p2pOpened);
  pool->activateP2p();
  EXPECT_FALSE(pool->p2pOpened);
}

TEST_F(PoolTest, ThreeLoadBalancingTimeoutsGiveTheDefaultAnswer) {
  json::Value config(json::objectValue);
  config["core.envoriment.serviceHost.gslb"] = "127.0.0.1:" + std::to_string(services.port());
  config["core.envoriment.serviceHost.selector"] = "127.0.0.1:" + std::to_string(services.port());
  config["core.envoriment.fallbackServerAddress"] = "127.0.0.1";
  configure(config);
  FixtureReply silent;
  silent.noAnswer = true;
  services.setReply("/recommend", silent);
  openPool();

  for (size_t tries = 1; tries <= 3; ++tries) {
    ASSERT_TRUE(awaitRequests(tries)) << tries;
    EXPECT_EQ(pool->gslbTries(), tries - 1);
    clock->advanceMillis(4999);
    settle();
    EXPECT_EQ(services.requestCount(), tries);
    clock->advanceMillis(1);
    ASSERT_TRUE(runUntil(io, [&] { return pool->gslbTries() == tries; }));
    // The second and third tries connect to the fall-back address.
    if (tries < 3) {
      EXPECT_EQ(pool->gslbAddress(), "127.0.0.1");
    }
  }
  ASSERT_TRUE(awaitRequests(4));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/recommend", "/recommend", "/recommend", "/query"}));
  EXPECT_EQ(context.geo, "CN.1.1.1");
  EXPECT_EQ(context.gslbData["forcegslb"].asInt(), 7200);
  EXPECT_EQ(context.gslbData["desc"].asString(), "Default GEO");
  EXPECT_EQ(context.gslbData["errinfo"].asString(), "Direct Meta");
  EXPECT_EQ(services.requests()[3].queryParameters.at("geo"), "CN.1.1.1");
  EXPECT_TRUE(log.contains("2 try times, retry again ..."));
  EXPECT_TRUE(log.contains("3 try times, gslb failed"));
}

TEST_F(PoolTest, FailedLoadBalancingAnswersWaitOutTheirTries) {
  FixtureReply broken;
  broken.status = 500;
  FixtureReply garbage;
  garbage.body = "<html>not json";
  for (const FixtureReply& reply : {broken, garbage}) {
    services.clearRequests();
    services.setReply("/recommend", reply);
    context.geo.clear();
    if (pool) pool->close();
    openPool();
    // Each answer fails its try at once; the next try comes with the 5 s
    // time-out, and after the third the default geo.
    for (size_t tries = 1; tries <= 3; ++tries) {
      ASSERT_TRUE(awaitRequests(tries)) << tries;
      clock->advanceMillis(4999);
      settle();
      EXPECT_EQ(services.requestCount(), tries) << reply.body;
      EXPECT_EQ(pool->gslbTries(), tries - 1);
      clock->advanceMillis(1);
    }
    ASSERT_TRUE(awaitRequests(4)) << reply.body;
    EXPECT_EQ(paths(), (std::vector<std::string>{"/recommend", "/recommend", "/recommend", "/query"}));
    EXPECT_EQ(context.geo, "CN.1.1.1");
  }
  EXPECT_TRUE(log.contains("::Gslb response failed, details("));
}

TEST_F(PoolTest, UnconfiguredLoadBalancerAndSelectorAreNeverAsked) {
  configure(json::Value(json::objectValue));
  openPool();
  for (int i = 0; i < 4; ++i) {
    clock->advanceSeconds(10);
    settle();
  }
  EXPECT_EQ(services.requestCount(), 0u);
  EXPECT_FALSE(log.contains("Start download"));
  // The default geo stands in, and no peer servers are known.
  EXPECT_EQ(context.geo, "CN.1.1.1");
  EXPECT_EQ(pool->selectorAnswerTime, 0);
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "selector open"), 0);
}

TEST_F(PoolTest, FollowsThreeSelectorRedirectsInARowThenFallsBackToTheTimer) {
  context.geo = "CN.1.1.1";
  services.setJson("/query", R"({"result":"redirect","value":{"mselectorId":"127.0.0.1:)" +
                                 std::to_string(services.port()) + R"("}})");
  openPool();
  ASSERT_TRUE(awaitRequests(4));
  settle();
  EXPECT_EQ(services.requestCount(), 4u);
  EXPECT_EQ(pool->redirectCount(), 0u);
  EXPECT_EQ(pool->selectorResult(), "redirect");
  EXPECT_TRUE(log.contains("::Selector redirect to(127.0.0.1:" + std::to_string(services.port()) +
                           "), total 3 redirect times ..."));
  EXPECT_TRUE(log.contains("total 4 redirect times ..."));
  clock->advanceSeconds(10);
  ASSERT_TRUE(awaitRequests(5));
}

TEST_F(PoolTest, FailedSelectorAnswersWaitForTheTimer) {
  context.geo = "CN.1.1.1";
  const char* bodies[] = {"{not json", R"({"result":"error"})"};
  for (const char* body : bodies) {
    services.setJson("/query", body);
    const size_t before = services.requestCount();
    if (!pool) {
      openPool();
    } else {
      clock->advanceSeconds(10);
    }
    ASSERT_TRUE(awaitRequests(before + 1));
    settle();
    EXPECT_EQ(services.requestCount(), before + 1) << body;
  }
  EXPECT_TRUE(log.contains("::Parse selector response data failed:"));
  EXPECT_TRUE(log.contains("::Selector response error:error, channel(channel-1)"));
  services.setJson("/query", kSuccess);
  clock->advanceSeconds(10);
  ASSERT_TRUE(runUntil(io, [&] { return pool->p2pOpened; }));
  EXPECT_EQ(pool->selectorTimeouts(), 2u);
}

TEST_F(PoolTest, OnAMobileNetworkPeersStayClosedButTheChannelHearsTheSelector) {
  environment.setNetworkType(core::supernode::Enviroment::kNetworkMobile);
  context.geo = "CN.1.1.1";
  openPool();
  ASSERT_TRUE(runUntil(io, [&] { return pool->selectorAnswerTime > 0; }));
  EXPECT_EQ(listener.count(test::ListenerEvent::kSelectorOpen), 1u);
  EXPECT_FALSE(pool->p2pOpened);
  EXPECT_EQ(*journal, (std::vector<std::string>{"open cdn", "selector open"}));
}

TEST_F(PoolTest, ProtocolSwitchesLeaveTheirManagersClosed) {
  context.geo = "CN.1.1.1";
  services.setJson("/query", R"({"result":"success","value":{"protocols":{"rtmfp":{"disabled":true}}}})");
  openPool();
  ASSERT_TRUE(runUntil(io, [&] { return pool->p2pOpened; }));
  EXPECT_EQ(*journal, (std::vector<std::string>{"open cdn", "selector open", "open websocket", "maxPeers websocket 1"}));

  environment.protocolWebsocketDisabled = true;
  journal->clear();
  pool->reopenP2p();
  ASSERT_TRUE(runUntil(io, [&] { return pool->p2pOpened; }));
  EXPECT_EQ(*journal, (std::vector<std::string>{"close websocket", "selector open"}));
  EXPECT_EQ(pool->managers().size(), 1u);
}

TEST_F(PoolTest, PeerTransportsWithoutAFactoryCountAsSwitchedOff) {
  Pool::registerManagerFactory(kProtocolRtmfp, nullptr);
  EXPECT_FALSE(Pool::hasManagerFactory(kProtocolRtmfp));
  context.geo = "CN.1.1.1";
  openPool();
  ASSERT_TRUE(runUntil(io, [&] { return pool->p2pOpened; }));
  EXPECT_EQ(*journal,
            (std::vector<std::string>{"open cdn", "selector open", "open websocket", "maxPeers websocket 7"}));
}

TEST_F(PoolTest, ReopeningAndDeactivatingKeepContentDeliveryFirst) {
  context.geo = "CN.1.1.1";
  openPool();
  ASSERT_TRUE(runUntil(io, [&] { return pool->p2pOpened; }));
  context.rtmfpServerConnectedTime = 5;
  context.trackerServerConnectedTime = 6;

  journal->clear();
  pool->reopenCdn();
  EXPECT_EQ(*journal, (std::vector<std::string>{"close cdn", "open cdn"}));
  ASSERT_EQ(pool->managers().size(), 3u);
  EXPECT_EQ(pool->managers().front()->protocolType(), kProtocolCdn);

  journal->clear();
  pool->deactivateP2p();
  EXPECT_EQ(*journal, (std::vector<std::string>{"close rtmfp", "close websocket"}));
  EXPECT_FALSE(pool->p2pOpened);
  EXPECT_GT(pool->selectorAnswerTime, 0);
  EXPECT_EQ(context.rtmfpServerConnectedTime, 0);
  EXPECT_EQ(context.trackerServerConnectedTime, 0);
  ASSERT_EQ(pool->managers().size(), 1u);

  journal->clear();
  pool->activateP2p();
  EXPECT_TRUE(pool->p2pOpened);
  EXPECT_EQ(journal->size(), 4u);
  pool->activateP2p();  // already open
  EXPECT_EQ(journal->size(), 4u);

  journal->clear();
  pool->close();
  EXPECT_EQ(*journal, (std::vector<std::string>{"close cdn", "close rtmfp", "close websocket"}));
  EXPECT_FALSE(pool->opened);
  EXPECT_EQ(pool->selectorAnswerTime, 0);
}

TEST_F(PoolTest, CloseDropsTheQueryAndItsTimer) {
  FixtureReply silent;
  silent.noAnswer = true;
  services.setReply("/recommend", silent);
  openPool();
  ASSERT_TRUE(awaitRequests(1));
  pool->close();
  clock->advanceSeconds(30);
  settle();
  EXPECT_EQ(services.requestCount(), 1u);
  EXPECT_EQ(pool->gslbTries(), 0u);
}

TEST_F(PoolTest, SelectorValuesAreReadWithTheirRules) {
  pool = std::make_shared<Pool>(environment, context, meta, io, &listener);
  context.downloadSpeedRatio = -1;
  environment.downloadSpeedRatio = -1;
  ASSERT_TRUE(pool->parseSelector(
      R"({"result":"success","value":{"rtmfpId":"r","proxyId":"p","trackerId":"t","maxPeers":0,"urgentSize":-5,)"
      R"("hbInterval":1,"statReportInterval":0,"livePlayOffset":90,"fetchRate":0.25,"cdnSlowThresholdRate":2.5,)"
      R"("p2pUploadEnabled":false,"p2pUploadLimit":true,"p2pUploadThrottleInit":1,"p2pUploadThrottleAverage":2,)"
      R"("p2pUploadMaxReserved":3,"p2pUrgentUploadEnabled":true,"p2pMaxParallelRequestPieces":8,)"
      R"("p2pMaxUrgentRequestPieces":2,"specialPlayerTimeOffset":11,"specialPlayerTimeLimit":12,)"
      R"("downloadSpeedRatio":1.5,"storageLiveMemory":true,"storageVodMemory":false,"p2pShareRangeInterval":1,)"
      R"("protocols":{"cdn":{"disabled":true},"websocket":{"disabled":true},"webrtc":{"disabled":false}}}})",
      "10.0.0.1:80"));
  EXPECT_EQ(pool->selectorResult(), "success");
  EXPECT_EQ(context.selectorValue["rtmfpId"].asString(), "r");
  EXPECT_EQ(context.trackerServerHost, "t");
  EXPECT_EQ(context.p2pMaxPeers, 1);
  EXPECT_EQ(context.p2pUrgentSize, 1);
  EXPECT_EQ(context.heartbeatInterval, 2);
  EXPECT_EQ(context.statReportInterval, 60);  // 0 is not taken
  EXPECT_EQ(environment.livePlayOffset, 90);
  EXPECT_DOUBLE_EQ(context.p2pFetchRate, 0.25);
  EXPECT_DOUBLE_EQ(context.cdnSlowThresholdRate, 2.5);
  EXPECT_FALSE(context.p2pUploadEnabled);
  EXPECT_TRUE(context.p2pUploadLimit);
  EXPECT_EQ(context.p2pUploadThrottleInit, 1);
  EXPECT_EQ(context.p2pUploadThrottleAverage, 2);
  EXPECT_EQ(context.p2pUploadMaxReserved, 3);
  EXPECT_TRUE(context.p2pUrgentUploadEnabled);
  EXPECT_EQ(context.p2pMaxParallelRequestPieces, 8);
  EXPECT_EQ(context.p2pMaxUrgentRequestPieces, 2);
  EXPECT_EQ(environment.specialPlayerTimeOffset, 11);
  EXPECT_EQ(context.specialPlayerTimeOffset, 11);
  EXPECT_EQ(context.specialPlayerTimeLimit, 12);
  EXPECT_DOUBLE_EQ(context.downloadSpeedRatio, 1.5);
  EXPECT_TRUE(environment.liveStorageMemoryOnly);
  EXPECT_FALSE(environment.vodStorageMemoryOnly);
  EXPECT_EQ(context.p2pShareRangeInterval, 2);
  EXPECT_TRUE(context.protocolCdnDisabled);
  EXPECT_FALSE(context.protocolRtmfpDisabled);
  EXPECT_TRUE(context.protocolWebsocketDisabled);
  EXPECT_FALSE(context.protocolWebrtcDisabled);
  EXPECT_TRUE(log.contains("::Set live storage memory from "));

  // Values the answer leaves out keep what they were; bounds hold.
  ASSERT_TRUE(pool->parseSelector(
      R"({"result":"success","value":{"maxPeers":100000,"hbInterval":7,"downloadSpeedRatio":3,)"
      R"("p2pShareRangeInterval_":9}})",
      "10.0.0.1:80"));
  EXPECT_EQ(context.p2pMaxPeers, Pool::kMaxPeerCount);
  EXPECT_EQ(context.heartbeatInterval, 7);
  EXPECT_DOUBLE_EQ(context.downloadSpeedRatio, 1.5);  // set already: kept
  EXPECT_TRUE(context.p2pUrgentUploadEnabled);
  EXPECT_TRUE(environment.liveStorageMemoryOnly);
  EXPECT_EQ(context.p2pShareRangeInterval, 9);
  EXPECT_EQ(context.trackerServerHost, "");  // neither "trackerId" nor "proxyId"
  EXPECT_FALSE(context.protocolCdnDisabled);
}

TEST_F(PoolTest, TheMemoryBucketCapacityFollowsTheSelectorWhenItNamesOne) {
  constexpr int64_t kMiB = 1048576;
  core::common::FixedSystemFacts host;
  host.memoryFigures.availableBytes = 1000 * kMiB;
  core::common::ScopedSystemFacts scopedHost(host);
  ASSERT_TRUE(core::storage::Pool::createInstance());
  ASSERT_TRUE(core::storage::Pool::instance()->initialize(json::Value(json::objectValue)));
  const auto bucket = core::storage::Pool::instance()->memoryBucket();
  pool = std::make_shared<Pool>(environment, context, meta, io, &listener);

  EXPECT_TRUE(pool->parseSelector(R"({"result":"success","value":{"storageMemoryCapacity":104857600}})", ""));
  EXPECT_EQ(bucket->capacity(), 100 * kMiB);
  EXPECT_TRUE(log.contains("::Set memory storage bucket data capacity( 104857600/0 bytes)..."));
  EXPECT_TRUE(pool->parseSelector(R"({"result":"success","value":{}})", ""));
  EXPECT_EQ(bucket->capacity(), 100 * kMiB);
  EXPECT_TRUE(pool->parseSelector(R"({"result":"success","value":{"storageMemoryCapacity":1}})", ""));
  EXPECT_EQ(bucket->capacity(), 30 * kMiB);  // the bucket's own floor

  core::storage::Pool::instance()->exit();
  core::storage::Pool::destroyInstance();
}

TEST_F(PoolTest, RefusesARedirectFromARemoteSelectorToThisDevice) {
  pool = std::make_shared<Pool>(environment, context, meta, io, &listener);
  EXPECT_FALSE(pool->parseSelector(R"({"result":"redirect","value":{"mselectorId":"127.0.0.1:80"}})", "10.0.0.1:80"));
  EXPECT_TRUE(log.contains("::Selector redirect to local address(127.0.0.1:80) refused"));
  EXPECT_TRUE(pool->parseSelector(R"({"result":"redirect","value":{"mselectorId":"10.0.0.2:80"}})", "10.0.0.1:80"));
  EXPECT_EQ(pool->redirectHost(), "10.0.0.2:80");
}

TEST_F(PoolTest, ServersARemoteSelectorNamesAtThisDeviceAreLeftEmpty) {
  const std::string answer =
      R"({"result":"success","value":{"rtmfpId":"127.0.0.1:1935","proxyId":"localhost:80","trackerId":"0.0.0.0:80"}})";
  for (const char* origin : {"10.0.0.1:80", "127.0.0.1:80"}) {
    SCOPED_TRACE(origin);
    const bool local = std::string(origin) == "127.0.0.1:80";
    const std::string refusal = "::Selector trackerId names local address(0.0.0.0:80), refused";
    const int refusals = log.count(refusal);
    pool = std::make_shared<Pool>(environment, context, meta, io, &listener);
    ASSERT_TRUE(pool->parseSelector(answer, origin));
    EXPECT_EQ(context.rtmfpServerHost, local ? "127.0.0.1:1935" : "");
    EXPECT_EQ(context.gatherServerHost, local ? "localhost:80" : "");
    EXPECT_EQ(context.trackerServerHost, local ? "0.0.0.0:80" : "");
    EXPECT_EQ(log.count(refusal) - refusals, local ? 0 : 1);
  }
  // Without "trackerId" the tracker is the gather host, checked the same way.
  ASSERT_TRUE(pool->parseSelector(R"({"result":"success","value":{"proxyId":"127.0.0.2:80"}})", "10.0.0.1:80"));
  EXPECT_EQ(context.trackerServerHost, "");
  ASSERT_TRUE(pool->parseSelector(R"({"result":"success","value":{"proxyId":"10.0.0.2:80"}})", "10.0.0.1:80"));
  EXPECT_EQ(context.trackerServerHost, "10.0.0.2:80");
}

TEST_F(PoolTest, ServiceAndRedirectHostNamesThatLeadHereAreNotAsked) {
  // Both names resolve to the fixture's 127.0.0.1, which no literal check
  // sees.
  const std::string port = std::to_string(services.port());
  const core::supernode::ScopedHostAddressOverrides hosts(
      core::supernode::HostAddressTable{{"gslb.test", {"127.0.0.1"}}, {"selector.test", {"127.0.0.1"}}});
  const auto refusal = [&](const char* tag, const char* host) {
    return std::string("[") + tag + "]Connect to local address(127.0.0.1:" + port + ") of host(" + host + ") refused";
  };
  json::Value config(json::objectValue);
  config["core.envoriment.serviceHost.gslb"] = "gslb.test:" + port;
  config["core.envoriment.serviceHost.selector"] = "selector.test:" + port;
  configure(config);
  openPool();
  // Three refused load-balancing tries, 5 s apart, give the default answer;
  // the selector is refused the same way.
  for (int tries = 1; tries <= 3; ++tries) {
    ASSERT_TRUE(runUntil(io, [&] { return log.count(refusal("pool::gslb", "gslb.test")) == tries; })) << tries;
    clock->advanceMillis(Pool::kGslbTimeoutMillis);
  }
  ASSERT_TRUE(runUntil(io, [&] { return log.contains(refusal("base::selector", "selector.test")); }));
  EXPECT_EQ(log.count(refusal("pool::gslb", "gslb.test")), 3);
  EXPECT_EQ(pool->gslbTries(), 3u);
  EXPECT_EQ(context.gslbServerIp, "");  // a refused address answered nothing
  EXPECT_EQ(services.requestCount(), 0u);

  // A redirect by name is followed only when the selector that named it is
  // itself local.
  config["core.envoriment.serviceHost.selector"] = "127.0.0.1:" + port;
  configure(config);
  context.geo = "CN.1.1.1";
  const std::string redirect = R"({"result":"redirect","value":{"mselectorId":"selector.test:)" + port + R"("}})";
  for (const char* origin : {"10.0.0.1:80", "127.0.0.1:80"}) {
    SCOPED_TRACE(origin);
    const bool local = std::string(origin) == "127.0.0.1:80";
    const int refusals = log.count(refusal("base::selector", "selector.test"));
    const size_t requests = services.requestCount();
    pool = std::make_shared<Pool>(environment, context, meta, io, &listener);
    ASSERT_TRUE(pool->parseSelector(redirect, origin));
    pool->open();
    if (local) {
      ASSERT_TRUE(awaitRequests(requests + 1));
      EXPECT_EQ(services.requests().back().path, "/query");
    } else {
      ASSERT_TRUE(runUntil(io, [&] { return log.count(refusal("base::selector", "selector.test")) > refusals; }));
      settle();
      EXPECT_EQ(services.requestCount(), requests);
    }
    pool->close();
  }
}

}  // namespace
}  // namespace protocol::base
