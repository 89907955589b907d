#include "engine/tools/collector/client_traffic.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/core/supernode/url.h"
#include "engine/json/value.h"
#include "engine/tools/collector/report_test_util.h"

namespace tools::collector {
namespace {

constexpr core::common::ProtocolType kCdn = core::common::kProtocolCdn;
constexpr core::common::ProtocolType kRtmfp = core::common::kProtocolRtmfp;
constexpr core::common::ProtocolType kWebsocket = core::common::kProtocolWebsocket;
constexpr core::common::ProtocolType kLocalCache = core::common::kProtocolLocalCache;

class ClientTrafficTest : public test::ReportTestBase {
 protected:
  ClientTrafficTest() { makeClient(); }

  std::map<std::string, std::string> query(ClientTraffic& traffic) {
    core::supernode::Url url;
    traffic.buildUrl(*client, url);
    EXPECT_EQ(url.path, "/ClientTrafficInfo");
    return url.query;
  }
};

TEST_F(ClientTrafficTest, FlushWaitsForTheIntervalUnlessForced) {
  ClientTraffic traffic;
  EXPECT_TRUE(traffic.playing);
  traffic.addDownloadBytes(*client, kCdn, 0, 1000, false);
  clock->advanceSeconds(10);
  traffic.flush(*client, false);
  settle();
  EXPECT_EQ(service.requestCount(), 0u);
  traffic.flush(*client, true);
  ASSERT_TRUE(awaitRequests(1));
  const auto request = service.requests()[0];
  EXPECT_EQ(request.path, "/ClientTrafficInfo");
  EXPECT_EQ(request.queryParameters.at("csize"), "1000");
  EXPECT_EQ(request.queryParameters.at("gID"), "group-9");

  // Counters start again, "updated" stays: the next timed flush reports
  // even without new traffic.
  EXPECT_EQ(traffic.downloadSizeFromCdn, 0);
  EXPECT_TRUE(traffic.updated);
  clock->advanceSeconds(59);
  traffic.flush(*client, false);
  settle();
  EXPECT_EQ(service.requestCount(), 1u);
  clock->advanceSeconds(1);
  traffic.flush(*client, false);
  ASSERT_TRUE(awaitRequests(2));
  EXPECT_EQ(service.requests()[1].queryParameters.at("csize"), "0");
}

TEST_F(ClientTrafficTest, UpdatesAskForATimedFlush) {
  context.statReportInterval = 5;
  ClientTraffic traffic;
  clock->advanceSeconds(5);
  traffic.addUploadBytes(*client, kRtmfp, 0, 10, true);
  ASSERT_TRUE(awaitRequests(1));
  EXPECT_EQ(service.requests()[0].queryParameters.at("up-rtmfp"), "10");
  // A huge interval never overflows into an early report.
  context.statReportInterval = INT32_MAX;
  clock->advanceSeconds(3600);
  traffic.addUploadBytes(*client, kWebsocket, 0, 10, true);
  settle();
  EXPECT_EQ(service.requestCount(), 1u);
}

TEST_F(ClientTrafficTest, AChecksumResultAloneIsNoUpdate) {
  ClientTraffic traffic;
  traffic.addChecksumResults(*client, kCdn, 1, 0, false);
  EXPECT_FALSE(traffic.updated);
  traffic.flush(*client, true);
  settle();
  EXPECT_EQ(service.requestCount(), 0u);
  traffic.addDownloadBytes(*client, kCdn, 0, 0, false);  // nothing received: no update either
  EXPECT_FALSE(traffic.updated);
}

TEST_F(ClientTrafficTest, AveragesPeerCountsWhileTheTransportIsConnected) {
  context.p2pRtmfpPeerId = "peer-1";
  context.rtmfpTotalNodeCount = 3;
  ClientTraffic traffic;
  traffic.updatePeerCount(*client, kRtmfp, 4, false);
  traffic.updatePeerCount(*client, kRtmfp, 6, false);
  EXPECT_DOUBLE_EQ(traffic.avgRtmfpSessions, 5.0);
  EXPECT_EQ(traffic.rtmfpSessionTimes, 2u);
  EXPECT_DOUBLE_EQ(traffic.avgRtmfpNodes, 3.0);
  auto keys = query(traffic);
  EXPECT_EQ(keys.at("dnode"), "5");
  EXPECT_EQ(keys.at("lnode"), "3");
  EXPECT_EQ(keys.at("dnode-ozm"), "0");

  context.p2pRtmfpPeerId.clear();
  traffic.updatePeerCount(*client, kRtmfp, 2, false);
  EXPECT_EQ(query(traffic).at("dnode"), "-1");

  context.trackerServerConnectedTime = 1;
  context.websocketTotalNodeCount = 5;
  traffic.updatePeerCount(*client, kWebsocket, 3, false);
  traffic.updatePeerCount(*client, kWebsocket, 4, false);
  keys = query(traffic);
  EXPECT_EQ(keys.at("dnode-ozm"), "3.5");
  EXPECT_EQ(keys.at("lnode-ozm"), "5");

  // After a reset the averages start again at the next peer count.
  traffic.reset();
  EXPECT_EQ(traffic.rtmfpSessionTimes, 3u);
  traffic.updatePeerCount(*client, kWebsocket, 1, false);
  EXPECT_EQ(traffic.rtmfpSessionTimes, 0u);
  EXPECT_DOUBLE_EQ(traffic.avgWebSocketSessions, 1.0);
}

TEST_F(ClientTrafficTest, CountsBytesByTransportAndPeerKind) {
  ClientTraffic traffic;
  const struct {
    core::common::ProtocolType type;
    int32_t peer;
    int64_t bytes;
  } received[] = {
      {kCdn, 0, 1},       {kRtmfp, 1, 2},      {kRtmfp, 2, 4},      {kRtmfp, 3, 8},   {kRtmfp, 4, 16},
      {kRtmfp, 7, 32},    {kWebsocket, 0, 64}, {kWebsocket, 2, 128}, {kWebsocket, 3, 256},
      {kWebsocket, 4, 512}, {kLocalCache, 0, 1024}, {static_cast<core::common::ProtocolType>(9), 0, 2048},
  };
  for (const auto& row : received) traffic.addDownloadBytes(*client, row.type, row.peer, row.bytes, false);
  traffic.addUploadBytes(*client, kRtmfp, 4, 3, false);
  traffic.addUploadBytes(*client, kWebsocket, 4, 5, false);
  traffic.addChecksumResults(*client, kCdn, 2, 1, false);
  traffic.addChecksumResults(*client, kRtmfp, 0, 2, false);
  traffic.addChecksumResults(*client, kWebsocket, 0, 3, false);
  traffic.addChecksumResults(*client, core::common::kProtocolReserved, 0, 4, false);
  context.upnpMapSuccess = true;
  traffic.gip = "10.0.0.1";
  traffic.gport = 80;
  traffic.rip = "10.0.0.2";
  traffic.rport = 1935;

  auto keys = query(traffic);
  const std::map<std::string, std::string> expected = {
      {"play", "1"},       {"csize", "1"},       {"dsize", "34"},      {"tsize", "4"},      {"bsize", "8"},
      {"msize", "16"},     {"dnode", "0"},       {"lnode", "0"},       {"dnode-ozm", "0"},  {"lnode-ozm", "0"},
      {"gip", "10.0.0.1"}, {"gport", "80"},      {"rip", "10.0.0.2"},  {"rport", "1935"},   {"upnp", "1"},
      {"up-rtmfp", "3"},   {"up-ozm", "5"},      {"dsize-ozm", "64"},  {"tsize-ozm", "128"}, {"bsize-ozm", "256"},
      {"msize-ozm", "512"}, {"lsize-ozm", "1024"}, {"chk0", "2"},      {"chk1", "4"},       {"chk2", "1"},
      {"chk3", "2"},       {"chk4", "0"},        {"chk5", "3"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(keys[key], value) << key;
  EXPECT_EQ(keys.at("ver"), "ozm.0.9.76");  // with the common keys
  EXPECT_EQ(traffic.downloadSizeByRtmfp, 62);
  EXPECT_EQ(traffic.downloadSizeByWebsocket, 960);

  context.upnpMapSuccess = false;
  EXPECT_EQ(query(traffic).at("upnp"), "2");
  context.protocolWebsocketDisabled = true;
  EXPECT_EQ(query(traffic).at("upnp"), "0");
  EXPECT_EQ(query(traffic).at("p-ozm"), "0");
}

TEST_F(ClientTrafficTest, StateJsonNamesItsFields) {
  ClientTraffic traffic;
  traffic.addDownloadBytes(*client, kRtmfp, 3, 7, false);
  traffic.updatePeerCount(*client, kWebsocket, 2, false);
  json::Value out(json::objectValue);
  traffic.toJson(out);
  EXPECT_EQ(out.size(), 35u);
  EXPECT_TRUE(out["playing"].asBool());
  EXPECT_EQ(out["downloadSizeByRtmfpFromBox"].type(), json::int64Value);
  EXPECT_EQ(out["downloadSizeByRtmfpFromBox"].asInt64(), 7);
  EXPECT_EQ(out["avgWebSocketSessions"].type(), json::realValue);
  EXPECT_DOUBLE_EQ(out["avgWebSocketSessions"].asDouble(), -1.0);  // tracker not connected
  EXPECT_EQ(out["webSocketSessionTimes"].type(), json::uint64Value);
  EXPECT_EQ(out["webSocketSessionTimes"].asUInt64(), 1u);
  EXPECT_TRUE(out["updated"].asBool());
  EXPECT_FALSE(out["nodesReset"].asBool());
  EXPECT_FALSE(out.isMember("gip"));
}

}  // namespace
}  // namespace tools::collector
