/*
 * Checks the state and task reports of channels and of their manager by key set and by value. Most
 * tests build a channel outside the manager's table, feed its pipeline, store or counters
 * directly, and then read the JSON back, so no network answer is needed. The last test opens two
 * channels through the manager instead and checks the table and the sums it reports. Time comes
 * from a manual clock, which keeps each time and span exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/manager.h"

namespace logic::base {
namespace {

using testing::EngineServices;
using testing::RecordingListener;
using testing::TestChannel;

// The members of a state object up to "firstSegmentConsumedTime".
const std::vector<std::string> kOpenStateKeys = {
    "id", "type", "opened", "paused", "groupType", "redirectMode", "directMetaMode", "playerHistoryKey", "icpCode",
    "channelUrl", "channelPlayUrl", "gslbRequestUrl", "gslbEncryptUrl", "createTime", "openTime", "activeTime",
    "urlTagTime", "gslbTryTimes", "metaTryTimes", "gslbServerResponseCode", "gslbServerErrorCode",
    "gslbServerErrorDetails", "checksumServerResponseCode", "metaServerResponseCode", "channelOpenedTime",
    "maxSleepTime", "playerFlushTime", "playerFlushInterval", "playerFlushMaxInterval", "playerInitialPosition",
    "playerSkipPosition", "playerSkipDuration", "playerSkipBeginSegmentId", "playerSkipEndSegmentId",
    "playerSkipInitSegmentId", "playerSegmentId", "urgentSegmentId", "urgentSegmentEndId", "urgentIncompleteCount",
    "otherPeerRequestCount", "completedSegmentId", "downloadedRate", "lastDownloadedRate", "downloadedDuration",
    "downloadedPercent", "totalDuration", "mediaStartTime", "metaResponseCode", "metaResponseDetails",
    "metaResponseType", "peerReceiveTimeout", "gslbReloadInterval", "gslbLoadTime", "gslbReloadTimes",
    "gslbConsumedTime", "checksumLoadTime", "metaLoadTime", "metaLastLoadTime", "metaConsumedTime", "metaReloadTimes",
    "firstSegmentLoadTime", "firstSegmentConsumedTime"};
// The members a report gains unless "simple" is set. "gslbData" is not among them, because it has
// an option of its own that works with and without "simple".
const std::vector<std::string> kDetailKeys = {"context", "statData", "metaData", "reportTraffic", "stablePeers",
                                              "otherPeers"};

// Sorting makes the comparison independent of the order in which an object returns its names.
std::vector<std::string> sortedNames(const json::Value& object) {
  std::vector<std::string> names = object.getMemberNames();
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the first list by value, so the shared constants stay as they are. Duplicates are kept: a
// key named in both lists would make a comparison fail. With an empty second list it simply sorts
// the first.
std::vector<std::string> sortedUnion(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// Report options as a state route passes them: query items as texts.
json::Value stateOptions(const std::string& query) {
  // The values stay texts, so "simple=1" becomes the member "simple" with the text "1", and the
  // reports have to convert it. An empty query gives an empty object, where each option counts as
  // off.
  json::Value options(json::objectValue);
  std::map<std::string, std::string> items;
  core::common::parsePairs(query, items, '&', '=');
  for (const auto& [name, value] : items) options[name] = value;
  return options;
}

// Owns what a channel needs to exist: clock, io context, services, listener and manager. Nothing
// runs the io context during a test, so posted work waits until the destructor polls it.
class ChannelStateTest : public ::testing::Test {
 protected:
  // No server time is asked for: channels the manager makes wait unopened.
  ChannelStateTest() : services("127.0.0.1:1") {
    // The kinds are registered here and removed in the destructor, so that one test leaves nothing
    // registered for the next.
    testing::registerTestKinds();
    manager = std::make_shared<Manager>(io, *services.environment);
  }
  ~ChannelStateTest() override {
    // The order matters: the manager is stopped and released first, then the handlers still queued
    // are run while the services and the listener they may use are alive. The restart is needed
    // because poll returns at once on a stopped io context.
    manager->stop();
    manager.reset();
    io.restart();
    io.poll();
    testing::unregisterKinds();
  }

  // Makes a channel that refers to the manager but is not entered in its table. It is not opened
  // either, so a test decides which steps it has gone through.
  std::shared_ptr<TestChannel> loose(Channel::Type type, const std::string& url) {
    core::supernode::Url parsed;
    parsed.parse(url);
    return std::make_shared<TestChannel>(type, url, parsed, *manager, io, &listener);
  }
  static json::Value stateOf(const Channel& channel, const std::string& query) {
    json::Value out(json::objectValue);
    channel.stateJson(stateOptions(query), out);
    return out;
  }
  // Forty 10 s segments of two 512-byte pieces each.
  static std::string fortySegments() { return testing::checkedPlaylist(40, 2, 512, 1, 10); }

  // Declared first, so it is in place before the other members are made and outlives them; times
  // taken while they are built or destroyed come from the manual clock too.
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  EngineServices services;
  RecordingListener listener;
  std::shared_ptr<Manager> manager;
};

TEST_F(ChannelStateTest, StateObjectGrowsWithItsOptions) {
  auto channel = loose(Channel::kVod, "http://lb.example/vod/a?vid=1");
  struct Case {
    const char* query;
    std::vector<std::string> extra;
  };
  const std::vector<std::string> detailsAndGslb = sortedUnion(kDetailKeys, {"gslbData"});
  // Covers both options on and off. Comparing the full sorted key lists catches a key that is
  // missing as well as one that is new, so a new report member has to be added to the lists above.
  const Case cases[] = {
      {"simple=1&gslb=0", {}},
      {"simple=1&gslb=1", {"gslbData"}},
      {"", kDetailKeys},
      {"gslb=1", detailsAndGslb},
  };
  for (const Case& c : cases) {
    const json::Value state = stateOf(*channel, c.query);
    EXPECT_EQ(sortedNames(state), sortedUnion(kOpenStateKeys, c.extra)) << c.query;
  }

  // Nothing answered yet: no consumed times.
  const json::Value state = stateOf(*channel, "simple=1");
  // The channel was never opened and no step has a load time, so each span has to be -1 and not a
  // difference of zeros.
  EXPECT_EQ(state.get("gslbConsumedTime").asInt64(), -1);
  EXPECT_EQ(state.get("metaConsumedTime").asInt64(), -1);
  EXPECT_EQ(state.get("firstSegmentConsumedTime").asInt64(), -1);
  EXPECT_EQ(state.get("type").asString(), "vod");
  EXPECT_EQ(state.get("channelPlayUrl").asString(),
            "/play?debug=0&mcdn=1&enc=base64&ext=m3u8&url=" +
                core::common::urlEncode(core::common::base64Encode("http://lb.example/vod/a?vid=1")));
}

TEST_F(ChannelStateTest, ConsumedTimesFollowTheOpenSteps) {
  auto channel = loose(Channel::kVod, "http://lb.example/vod/a");
  // The manual clock does not advance by itself, so the opening below records exactly this time.
  const int64_t opened = core::common::getTimeMicros();
  // The qualified name calls the base class's opening directly, past any override in the test
  // channel.
  channel->logic::base::Channel::open();
  // The later times are passed in as arguments and the clock stays where it is. The spans are
  // therefore known: 1 s to the answer and another 2.5 s to the playlist.
  const int64_t answered = opened + 1'000'000;
  const std::string answer =
      R"({"ercode":0,"location":"http://node.example/a.m3u8",)"
      R"("nodelist":[{"name":"n1","location":"http://node.example/a.m3u8?token=t0k3n"}]})";
  ASSERT_TRUE(channel->pipeline().readGslbAnswer(answer, "http://lb.example/vod/a", answered));
  const int64_t loaded = answered + 2'500'000;
  ASSERT_TRUE(channel->pipeline().readMeta(fortySegments(), 0, "http://node.example/a.m3u8", loaded));

  const json::Value state = stateOf(*channel, "simple=1&gslb=1");
  EXPECT_EQ(state.get("openTime").asInt64(), opened);
  EXPECT_EQ(state.get("gslbConsumedTime").asInt64(), 1'000'000);
  EXPECT_EQ(state.get("metaConsumedTime").asInt64(), 2'500'000);
  // The playlist is loaded but no piece was delivered, so the last span stays open.
  EXPECT_EQ(state.get("firstSegmentConsumedTime").asInt64(), -1);
  // Forty segments of 10'000 ms each.
  EXPECT_EQ(state.get("totalDuration").asInt64(), 400'000);
  // The stored answer, with node tokens hidden.
  const json::Value& nodes = state.get("gslbData").get("nodelist");
  ASSERT_EQ(nodes.type(), json::arrayValue);
  // The answer went in with its token in clear, so this shows that the redaction reaches texts
  // nested in an array within an object.
  EXPECT_EQ(nodes[0].get("location").asString(), "http://node.example/a.m3u8?token=***");
  channel->close();
}

TEST_F(ChannelStateTest, MetaListingStartsAtThePlayerWhenAsked) {
  auto channel = loose(Channel::kVod, "http://lb.example/vod/b");
  ASSERT_TRUE(channel->pipeline().readMeta(fortySegments(), 0, "http://node.example/b.m3u8", 1));
  // Stands in for a player that has read up to segment 5; the ids in the playlist run from 0 to
  // 39.
  channel->store().setUrgentSegment(5);
  struct Case {
    const char* query;
    int64_t first;
    int64_t count;
  };
  // The listing goes on until the listed durations reach the limit, so the segment that crosses it
  // is included: 25'000 ms takes three segments of 10'000 ms, while 100'000 ms is met exactly by
  // ten.
  const Case cases[] = {
      // No length from the player on: 300 s of segments.
      {"segmentStartWithPlayer=1&maxDuration=0", 5, 30},
      {"segmentStartWithPlayer=1&maxDuration=25000", 5, 3},
      {"maxDuration=0", 0, 40},
      {"maxDuration=100000", 0, 10},
  };
  for (const Case& c : cases) {
    const json::Value segments = stateOf(*channel, c.query).get("metaData").get("segments");
    ASSERT_EQ(static_cast<int64_t>(segments.size()), c.count) << c.query;
    EXPECT_EQ(segments[0].get("id").asInt64(), c.first) << c.query;
  }
}

TEST_F(ChannelStateTest, SignedUrlsAreShownWithoutTheirSecrets) {
  const std::string url = "http://lb.example/live?stream_id=s1&tm=1700000300&key=0123456789abcdef";
  auto channel = loose(Channel::kLive, url);
  // The two URLs differ only in the signature, so a mix-up of the request and the encrypted URL
  // would show in the texts expected below.
  channel->pipeline().setGslbUrls(url, url + "&sig=5ec7e7");
  const json::Value state = stateOf(*channel, "simple=1");
  // Names and harmless values such as the stream id stay readable; only the values of the secret
  // items become "***".
  EXPECT_EQ(state.get("gslbRequestUrl").asString(), "http://lb.example/live?stream_id=s1&tm=***&key=***");
  EXPECT_EQ(state.get("gslbEncryptUrl").asString(), "http://lb.example/live?stream_id=s1&tm=***&key=***&sig=***");
  EXPECT_EQ(state.get("channelUrl").asString(), "http://lb.example/live?stream_id=s1&tm=***&key=***");

  json::Value full(json::objectValue);
  channel->taskStateJsonFull(full);
  // Searching the whole serialized object covers each place where the long report repeats a URL,
  // without naming the keys one by one.
  EXPECT_EQ(full.toFastString().find("0123456789abcdef"), std::string::npos) << full.toFastString();
}

TEST_F(ChannelStateTest, TaskObjects) {
  auto vod = loose(Channel::kVod, "http://lb.example/vod/c");
  json::Value params(json::objectValue);
  params["taskid"] = "task-7";
  vod->setParams(params, json::Value(json::objectValue), {});
  ASSERT_TRUE(vod->pipeline().readMeta(fortySegments(), 0, "http://node.example/c.m3u8", 1));
  vod->store().setUrgentSegment(5);
  // Set by hand in place of deliveries: 3000 bytes in all and 1000 from the CDN leave the 2000
  // expected as the peer-to-peer size.
  vod->stat().totalReceiveBytes = 3000;
  vod->stat().protocols[core::common::kProtocolCdn].receiveBytes = 1000;

  json::Value task(json::objectValue);
  vod->taskStateJson(json::Value(json::objectValue), task);
  EXPECT_EQ(task.get("taskid").asString(), "task-7");
  EXPECT_EQ(task.get("url_id").asString(), vod->id());
  // Compared with the playlist's own total and then with zero, so that two empty totals could not
  // pass.
  EXPECT_EQ(task.get("total_size").asInt64(), vod->meta().totalSize);
  EXPECT_GT(task.get("total_size").asInt64(), 0);
  EXPECT_EQ(task.get("total_cdn_size").asInt64(), 1000);
  EXPECT_EQ(task.get("total_p2p_size").asInt64(), 2000);
  EXPECT_EQ(task.get("buffer_progress").asInt(), 90);
  EXPECT_EQ(task.get("connection_state").asString(), "stopped");
  EXPECT_TRUE(task.isMember("connecion_count"));

  auto live = loose(Channel::kLive, "http://lb.example/live?stream_id=s2");
  json::Value liveTask(json::objectValue);
  live->taskStateJson(json::Value(json::objectValue), liveTask);
  EXPECT_EQ(liveTask.get("total_size").asInt64(), 888888888);

  // Keys written twice keep their second value.
  json::Value full(json::objectValue);
  vod->taskStateJsonFull(full);
  EXPECT_EQ(full.get("taskid").asString(), vod->id());
  // Loading a playlist straight into the pipeline records no answer, and "playing" follows the
  // recorded answer in its second writing. The answer recorded next turns it true.
  EXPECT_FALSE(full.get("playing").asBool());
  vod->pipeline().recordAnswer(200, "OK", "#EXTM3U\n");
  // Written into the same object as before, which also shows that a repeated call replaces the old
  // values.
  vod->taskStateJsonFull(full);
  EXPECT_TRUE(full.get("playing").asBool());
  EXPECT_EQ(full.get("info").get("task_id").asString(), "task-7");
  EXPECT_TRUE(full.get("info").isMember("prelimiary_mirrors"));
  EXPECT_TRUE(full.isMember("destory_time"));
  const json::Value& slices = full.get("info").get("m3u").get("slices");
  // Segments 5, 6 and 7: the list starts at the urgent segment and is cut at three, although 35
  // segments are left.
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0].get("duration").asInt64(), 10);
  EXPECT_EQ(full.get("info").get("stats").get("total_payload_p2p_size").asInt64(), 2000);

  // An hour, two minutes and three seconds after the last activity.
  clock->advanceSeconds(3723);
  vod->taskStateJsonFull(full);
  // 3723 s is 3600 + 2 * 60 + 3. Each part is padded with a blank to two places, not with a zero.
  EXPECT_EQ(full.get("elapsed_active_time").asString(), " 1: 2: 3.0");
}

TEST_F(ChannelStateTest, ManagerReportsItsTableAndWhatWaitingChannelsMoved) {
  json::Value params(json::objectValue);
  params["multi"] = "1";
  const std::string first = "http://lb.example/vod/d";
  const std::string second = "http://lb.example/live?stream_id=s3";
  ASSERT_TRUE(manager->open(first, params, {}, &listener, false));
  ASSERT_TRUE(manager->open(second, params, {}, &listener, false));
  struct Moved {
    // A reference, which is fine here because both strings outlive the loop.
    const std::string& url;
    int64_t bytes, pieces, sent;
  };
  // Gives the two channels different counters, so that the sums below can only come from adding
  // both.
  for (const Moved& m : {Moved{first, 100, 3, 2}, Moved{second, 50, 1, 1}}) {
    StatData& stat = manager->findByUrl(m.url)->stat();
    stat.totalReceiveBytes = m.bytes;
    stat.totalReceivePieces = m.pieces;
    stat.totalSendPieces = m.sent;
  }

  json::Value state(json::objectValue);
  manager->stateJson(stateOptions("simple=1"), state);
  const json::Value& table = state.get("manager");
  EXPECT_FALSE(table.get("authSynced").asBool());
  EXPECT_EQ(table.get("authTimeDiff").asInt64(), -1);
  EXPECT_EQ(table.get("channelCapacity").asInt(), 3);
  EXPECT_EQ(table.get("downloadCapacity").asInt(), 1000);
  ASSERT_EQ(state.get("channels").size(), 2u);
  // With "simple" the manager's entries have the same keys as a channel's own simple report.
  EXPECT_EQ(sortedNames(state.get("channels")[0]), sortedUnion(kOpenStateKeys, {}));

  json::Value global(json::objectValue);
  manager->globalStateJson(global);
  EXPECT_EQ(global.get("resources").size(), 2u);
  EXPECT_EQ(global.get("global").get("range_limitation_detector").get("mode").asInt(), 2);
  const json::Value& history = global.get("history_tasks").get("stats");
  // The channels' received bytes, 100 + 50; no played bytes were set here. The slices add up in
  // the same way to 3 + 1 received and 2 + 1 sent.
  EXPECT_EQ(history.get("total_play_size").asInt64(), 150);
  EXPECT_EQ(history.get("download_slices").asInt64(), 4);
  EXPECT_EQ(history.get("payload_slices").asInt64(), 4);
  EXPECT_EQ(history.get("total_send_slices").asInt64(), 3);
  EXPECT_EQ(history.get("payload_duration").asInt64(), 0);
  // Each entry reports the size of the manager's table, so the first one already says 2.
  EXPECT_EQ(global.get("resources")[0].get("session_count").asUInt(), 2u);
}

}  // namespace
}  // namespace logic::base
