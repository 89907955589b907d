#include "engine/core/supernode/context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/url.h"

namespace core::supernode {
namespace {

Url parsed(const std::string& text) {
  Url url;
  url.parse(text);
  return url;
}

TEST(ContextTest, PlayParamsFillMissingKeysWithEmptyEntries) {
  Enviroment env;
  Context context;
  context.loadPlayParams(parsed("http://cdn.example/live/1.m3u8?hwtype=iphone&p1=a b&stream_id=s1"), env);
  EXPECT_EQ(context.playUrl.host, "cdn.example");
  EXPECT_EQ(context.playUrl.path, "/live/1.m3u8");
  EXPECT_EQ(context.moduleVersion, "OZM-0.9.76");
  EXPECT_EQ(context.deviceType, "IPHONE");
  EXPECT_EQ(context.termid, 1);
  EXPECT_EQ(context.streamId, "s1");
  const auto& query = context.playUrl.query;
  for (const char* key : {"termid", "ostype", "platid", "splatid", "vtype"}) {
    ASSERT_EQ(query.count(key), 1u) << key;
    EXPECT_EQ(query.at(key), "") << key;
  }
  for (const char* key : {"uuid", "ch", "p2", "p3"}) EXPECT_EQ(query.count(key), 0u) << key;
  // p1 alone still gives all three, escaped.
  EXPECT_EQ(context.productParams, "p1=a%20b&p2=&p3=");
  EXPECT_EQ(context.p1, "a b");

  Context none;
  none.loadPlayParams(parsed("http://cdn.example/a.m3u8?termid=2&platid=10&uuid=u-1&ch=web"), env);
  EXPECT_EQ(none.termid, 2);
  EXPECT_EQ(none.platid, "10");
  EXPECT_EQ(none.uuid, "u-1");
  EXPECT_EQ(none.ch, "web");
  EXPECT_EQ(none.productParams, "");
}

TEST(ContextTest, EnvironmentValuesWinWhereSet) {
  Enviroment env;
  env.deviceType = "iPad";
  env.osType = "ios";
  env.liveStorageMemoryOnly = true;
  env.specialPlayerTimeOffset = 3;
  env.downloadSpeedRatio = 1.5;
  Context context;
  context.specialPlayerTimeLimit = 8;
  context.loadPlayParams(parsed("http://h/a?hwtype=iphone&ostype=android"), env);
  EXPECT_EQ(context.deviceType, "iPad");
  EXPECT_EQ(context.osType, "ios");
  EXPECT_TRUE(context.liveStorageMemoryOnly);
  EXPECT_FALSE(context.vodStorageMemoryOnly);
  EXPECT_EQ(context.specialPlayerTimeOffset, 3);
  EXPECT_EQ(context.specialPlayerTimeLimit, 8) << "an environment value of 0 is not copied";
  EXPECT_EQ(context.downloadSpeedRatio, 1.5);

  env.downloadSpeedRatio = -1;
  Context unset;
  unset.loadPlayParams(parsed("http://h/a"), env);
  EXPECT_EQ(unset.downloadSpeedRatio, -1.0);
}

TEST(ContextTest, CdnOptions) {
  struct Case {
    const char* params;
    const char* options;
    bool multiRequest;
    int maxHost;
    double ratio;
    bool debug;
  };
  const Case cases[] = {
      {"{}", "{}", true, 3, -1.0, false},
      {"{\"ccdn\":5}", "{}", true, 1, -1.0, false},
      {"{\"ccdn\":0}", "{}", true, 0, -1.0, false},
      {"{\"ccdn\":\"1\"}", "{}", true, 1, -1.0, false},
      {"{}", "{\"cdnMultiRequest\":false}", false, 3, -1.0, false},
      {"{\"mcdn\":1}", "{\"cdnMultiRequest\":false}", true, 3, -1.0, false},
      {"{\"dsratio\":\"0.5\",\"debug\":true}", "{}", true, 3, 0.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    json::Value params, options;
    ASSERT_TRUE(params.parse(c.params));
    ASSERT_TRUE(options.parse(c.options));
    Context context;
    context.loadCdnOptions(params, options, {});
    EXPECT_EQ(context.cdnMultiRequest, c.multiRequest);
    EXPECT_EQ(context.cdnMultiMaxHost, c.maxHost);
    EXPECT_EQ(context.downloadSpeedRatio, c.ratio);
    EXPECT_EQ(context.debug, c.debug);
  }

  Context context;
  context.loadCdnOptions(json::Value(), json::Value(), {{"user-agent", "Player/1"}, {"host", "x"}});
  EXPECT_EQ(context.userAgent, "Player/1");
  context.loadCdnOptions(json::Value(), json::Value(), {{"user-agent", "Other/2"}});
  EXPECT_EQ(context.userAgent, "Player/1") << "only taken while empty";
}

TEST(ContextTest, GslbAnswerGivesGeographyAndMayKeepTheNodeList) {
  json::Value first, second, third;
  ASSERT_TRUE(first.parse(R"({"geo":"CN.1.2.3","desc":"somewhere","remote":"1.2.3.4",
                              "nodelist":[{"name":"a","location":"http://a/x"}]})"));
  ASSERT_TRUE(second.parse(R"({"geo":" US.7","remote":"5.6.7.8"})"));
  ASSERT_TRUE(third.parse(R"({"geo":"X","nodelist":[{"name":"c"}]})"));

  Context context;
  context.loadGslbResponse(first, false);
  EXPECT_EQ(context.country, "CN");
  EXPECT_EQ(context.countryCode, 17230u);
  EXPECT_EQ(context.province, 1);
  EXPECT_EQ(context.city, 2);
  EXPECT_EQ(context.isp, 3);
  EXPECT_EQ(context.geoName, "somewhere");
  EXPECT_EQ(context.clientIp, "1.2.3.4");

  // Kept: the first node list survives an answer without one...
  context.loadGslbResponse(second, true);
  EXPECT_EQ(context.gslbData.get("remote").asString(), "5.6.7.8");
  EXPECT_EQ(context.gslbData.get("nodelist")[0].get("name").asString(), "a");
  EXPECT_EQ(context.country, "US");
  EXPECT_EQ(context.province, 7);
  EXPECT_EQ(context.city, 2) << "parts the answer lacks keep their values";
  EXPECT_EQ(context.geoName, "");
  // ...and replaces the node list of an answer that has one.
  context.loadGslbResponse(third, true);
  EXPECT_EQ(context.gslbData.get("nodelist")[0].get("name").asString(), "a");
  EXPECT_EQ(context.countryCode, static_cast<uint32_t>('X'));
  // Not kept: the answer's own.
  context.loadGslbResponse(third, false);
  EXPECT_EQ(context.gslbData.get("nodelist")[0].get("name").asString(), "c");

  // Odd answers never fail.
  json::Value odd;
  ASSERT_TRUE(odd.parse(R"(["not", "an", "object"])"));
  context.loadGslbResponse(odd, true);
  EXPECT_EQ(context.geo, "");
  EXPECT_EQ(context.gslbData.get("nodelist")[0].get("name").asString(), "c");
}

TEST(ContextTest, PlayerTypeCheck) {
  struct Case {
    const char* deviceType;
    int offset;
    int limit;
    bool ok;
  };
  const Case cases[] = {
      {"IPHONE", 0, 0, true},   {"ozmbox", 0, 0, false}, {"OZMTV", 0, 0, false},
      {"OZMBOX", 5, 10, true},  {"OZMBOX", 5, 0, false}, {"", 0, 0, true},
  };
  for (const Case& c : cases) {
    Context context;
    context.deviceType = c.deviceType;
    context.specialPlayerTimeOffset = c.offset;
    context.specialPlayerTimeLimit = c.limit;
    EXPECT_EQ(context.checkPlayerType(), c.ok) << c.deviceType << " " << c.offset << " " << c.limit;
  }
}

TEST(ContextTest, ResetServerStateClearsPeersAndServers) {
  Context context;
  context.p2pPeerId = context.p2pRtmfpPeerId = context.p2pWebsocketPeerId = context.p2pWebrtcPeerId = "id";
  context.selectorServerHost = context.gatherServerHost = context.rtmfpServerHost = context.trackerServerHost = "h";
  context.selectorConnectedTime = context.rtmfpServerConnectedTime = 1;
  context.gatherServerConnectedTime = context.trackerServerConnectedTime = 2;
  context.cdnTotalNodeCount = 4;
  context.resetServerState();
  json::Value state(json::objectValue);
  context.toJson(state);
  for (const char* name : {"p2pPeerId", "p2pRtmfpPeerId", "p2pWebsocketPeerId", "p2pWebrtcPeerId",
                           "selectorServerHost", "gatherServerHost", "rtmfpServerHost", "trackerServerHost"})
    EXPECT_EQ(state.get(name).asString(), "") << name;
  for (const char* name : {"selectorConnectedTime", "rtmfpServerConnectedTime", "gatherServerConnectedTime",
                           "trackerServerConnectedTime"})
    EXPECT_EQ(state.get(name).asInt64(), 0) << name;
  EXPECT_EQ(state.get("cdnTotalNodeCount").asInt(), 4);
}

TEST(ContextTest, FreshContextDumpsTheDefaults) {
  Context context;
  json::Value state(json::objectValue);
  context.toJson(state);
  EXPECT_EQ(state.size(), 57u);
  EXPECT_EQ(state.get("p2pMaxPeers").asInt(), 10);
  EXPECT_EQ(state.get("cdnMultiMaxHost").asInt(), 3);
  EXPECT_EQ(state.get("statReportInterval").asInt(), 60);
  EXPECT_EQ(state.get("downloadSpeedRatio").type(), json::realValue);
  EXPECT_EQ(state.get("downloadSpeedRatio").asDouble(), -1.0);
  EXPECT_EQ(state.get("p2pFetchRate").asDouble(), 0.1);
  EXPECT_EQ(state.get("p2pUploadThrottleAverage").asInt(), 120000);
  EXPECT_EQ(state.get("cdnMultiRequest").type(), json::booleanValue);
  EXPECT_EQ(state.get("selectorConnectedTime").type(), json::int64Value);
  EXPECT_EQ(state.get("upnpMappedAddress").type(), json::stringValue);
  EXPECT_FALSE(state.isMember("uuid"));
  EXPECT_EQ(context.metaType, "vm3u8");
  EXPECT_EQ(context.rtmfpManagerVersion, 1);
  EXPECT_EQ(context.heartbeatInterval, 30);
}

}  // namespace
}  // namespace core::supernode
