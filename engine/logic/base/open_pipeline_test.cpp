// The open pipeline on its own: load-balancing and meta answers handed in as
// text, the node rotation, the try counts and the player's answer.
#include "engine/logic/base/open_pipeline.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"

namespace logic::base {
namespace {

class OpenPipelineTest : public ::testing::Test {
 protected:
  OpenPipelineTest() : pipeline(context, meta, environment, kChannelUrl) {
    meta.type = core::common::ChannelKind::kVod;
    meta.channelId = "c0ffee";
  }

  static json::Value nodes(const std::vector<std::string>& locations) {
    json::Value list(json::arrayValue);
    for (const std::string& location : locations) {
      json::Value node(json::objectValue);
      node["location"] = location;
      list.append(node);
    }
    return list;
  }

  static constexpr const char* kChannelUrl = "http://h.example/vod/index.m3u8?vid=1";
  core::supernode::Context context;
  core::supernode::MetaData meta;
  core::supernode::Enviroment environment;
  OpenPipeline pipeline;
};

TEST_F(OpenPipelineTest, LoadBalancingAnswersNameTheMeta) {
  struct Case {
    const char* answer;
    bool direct;
    bool named;
    int32_t errorCode;
    int64_t reload;
    std::string metaUrl;
    bool serverTime;
  };
  const std::string location = "http://n1/x.m3u8";
  const Case cases[] = {
      {R"({"location":"http://n1/x.m3u8","forcegslb":60})", false, true, 0, 120'000'000, location, false},
      {R"({"location":"http://n1/x.m3u8","forcegslb":121})", false, true, 0, 121'000'000, location, false},
      {R"({"location":"http://n1/x.m3u8","forcegslb":9223372036854775807})", false, true, 0,
       std::numeric_limits<int64_t>::max(), location, false},
      {R"({"nodelist":[{"location":"http://n2/y.m3u8"}]})", false, true, 0, 120'000'000, "http://n2/y.m3u8", false},
      {R"({"ercode":424,"location":"http://n1/x.m3u8"})", false, true, 424, 120'000'000, location, true},
      {R"({"ercode":7,"errinfo":"no such stream"})", false, false, 7, 120'000'000, "", false},
      {R"({"geo":"CN"})", false, false, OpenPipeline::kGslbErrorNoMetaUrl, 120'000'000, "", false},
      {"[1,2]", false, false, OpenPipeline::kGslbErrorNotJson, 0, "", false},
      {"<html>", false, false, OpenPipeline::kGslbErrorNotJson, 0, "", false},
      // Direct meta mode: any object names the channel URL, without error.
      {R"({"ercode":9})", true, true, 0, 120'000'000, "http://h.example/vod/index.m3u8?m3v=1&vid=1", false},
  };
  for (const Case& c : cases) {
    OpenPipeline fresh(context, meta, environment, kChannelUrl);
    json::Value params(json::objectValue);
    params["direct"] = c.direct;
    fresh.detectMetaMode(params, core::common::ChannelKind::kVod, "/vod/index.m3u8");
    fresh.begin();
    meta.metaUrl.clear();
    EXPECT_EQ(fresh.readGslbAnswer(c.answer, "http://lb/gslb", 5), c.named) << c.answer;
    EXPECT_EQ(fresh.gslbServerErrorCode(), c.errorCode) << c.answer;
    EXPECT_EQ(fresh.gslbReloadInterval(), c.reload) << c.answer;
    EXPECT_EQ(meta.metaUrl, c.metaUrl) << c.answer;
    EXPECT_EQ(fresh.needsServerTime(), c.serverTime) << c.answer;
  }
  // The direct node list holds the one node, under the key peers read.
  EXPECT_EQ(context.gslbData["nodelist"].size(), 1u);
  EXPECT_EQ(context.gslbData["nodelist"][0]["localtion"].asString(), meta.metaUrl);
}

TEST_F(OpenPipelineTest, MetaTriesRotateOverTheNodesAndFallBackAddressesTakeTurns) {
  // From position `tries` on, the first node that is set and is not the
  // current one.
  const json::Value list = nodes({"http://a", "", "http://b", "http://a"});
  struct Case {
    int32_t tries;
    const char* current;
    const char* next;
  };
  for (const Case& c : {Case{0, "http://a", "http://b"}, Case{1, "http://b", "http://a"}, Case{3, "http://x", "http://a"},
                        Case{2, "http://b", "http://a"}, Case{5, "http://a", "http://b"}}) {
    EXPECT_EQ(OpenPipeline::nextNode(list, c.tries, c.current), c.next) << c.tries << " " << c.current;
  }
  EXPECT_EQ(OpenPipeline::nextNode(nodes({"http://a"}), 4, "http://a"), "");
  EXPECT_EQ(OpenPipeline::nextNode(json::Value(), 1, ""), "");

  context.gslbData = json::Value(json::objectValue);
  context.gslbData["nodelist"] = nodes({"http://a", "http://b", "http://c"});
  meta.metaUrl = "http://a";
  EXPECT_EQ(pipeline.countMetaTimeout(), 1);
  pipeline.rotateMetaNode();
  EXPECT_EQ(meta.metaUrl, "http://b");
  EXPECT_EQ(pipeline.countMetaTimeout(), 2);
  pipeline.rotateMetaNode();
  EXPECT_EQ(meta.metaUrl, "http://c");

  // The load balancer's own address on two tries of four, a fallback
  // address on the others.
  json::Value settings(json::objectValue);
  settings["core.envoriment.fallbackServerAddress"] = "10.1.1.1,10.1.1.2";
  environment.load(settings);
  for (int32_t tries = 0; tries <= 8; ++tries) {
    if (tries > 0) {
      EXPECT_EQ(pipeline.countGslbTimeout(), tries);
    }
    pipeline.chooseServerAddress("lb.example");
    const bool fallback = tries % 4 == 1 || tries % 4 == 2;
    EXPECT_EQ(pipeline.serverAddressOverride().rfind("10.1.1.", 0) == 0, fallback) << tries;
  }
  pipeline.begin();
  EXPECT_EQ(pipeline.gslbTryTimes(), 0);
  EXPECT_EQ(pipeline.metaTryTimes(), 0);
}

TEST_F(OpenPipelineTest, MetaAnswersAndTheDirectModesSlaveNodes) {
  EXPECT_FALSE(pipeline.readMeta("<html>busy</html>", 0, "http://m/x.m3u8", 7));
  EXPECT_EQ(pipeline.metaLoadTime(), 0);

  json::Value params(json::objectValue);
  params["direct"] = "1";
  pipeline.detectMetaMode(params, core::common::ChannelKind::kVod, "/vod");
  pipeline.buildDirectNodeList();
  meta.baseUrl = "http://m/vod/index.m3u8";
  ASSERT_TRUE(pipeline.readMeta(
      "\xEF\xBB\xBF  #EXTM3U\n#EXT-VEXA-PATH1:http://s1/a/x.ts\n#EXT-VEXA-PATH2:http://s2/b/x.ts\n#EXTINF:4,\nx.ts\n", 0,
      "http://m/vod/index.m3u8", 7));
  EXPECT_EQ(pipeline.metaLoadTime(), 7);
  EXPECT_EQ(pipeline.metaLastLoadTime(), 7);
  const json::Value& list = context.gslbData["nodelist"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].get("name").asString(), "SLAVE-1");
  EXPECT_EQ(list[1].get("location").asString(), "http://s1/slave.m3u8?__ozm_attach__=0");
  EXPECT_EQ(list[2].get("location").asString(), "http://s2/slave.m3u8?__ozm_attach__=1");
  // No rotation in direct meta mode.
  const std::string metaUrl = meta.metaUrl;
  pipeline.rotateMetaNode();
  EXPECT_EQ(meta.metaUrl, metaUrl);
}

TEST_F(OpenPipelineTest, TheAnswerAndItsContentType) {
  struct Case {
    int32_t status;
    const char* text;
    const char* body;
    bool debug;
    const char* type;
    const char* kept;
  };
  const Case cases[] = {
      {200, "OK", "#EXTM3U", false, "application/x-mpegURL", "#EXTM3U"},
      {200, "OK", "#EXTM3U", true, "text/plain", "#EXTM3U"},
      {302, "Moved", "http://m/x.m3u8", false, "text/plain", "http://m/x.m3u8"},
      {500, "Meta Request Failed", "", false, "text/plain", "Meta Request Failed"},
  };
  for (const Case& c : cases) {
    context.debug = c.debug;
    pipeline.begin();
    EXPECT_FALSE(pipeline.answer().answered);
    pipeline.recordAnswer(c.status, c.text, c.body);
    EXPECT_TRUE(pipeline.answer().answered);
    EXPECT_EQ(pipeline.answer().code, c.status);
    EXPECT_EQ(pipeline.answer().details, c.text);
    EXPECT_EQ(pipeline.answer().type, c.type) << c.status;
    EXPECT_EQ(pipeline.answer().body(), c.kept);
  }
  // A playlist answer follows the debug switch when it is sent again.
  context.debug = false;
  pipeline.recordAnswer(200, "OK", "#EXTM3U");
  context.debug = true;
  pipeline.fillContentType();
  EXPECT_EQ(pipeline.answer().type, "text/plain");
}

}  // namespace
}  // namespace logic::base
