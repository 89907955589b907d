// The live channel on simulated time against in-process fixtures on
// 127.0.0.1: the signed load-balancing request, the first meta request from
// the play point, the 5 s refreshes and their merges, segments leaving the
// window from the meta and the bucket, the playlist window at the pseudo
// play time, node switches on meta errors, load-balancing reloads with the
// backup meta, and a change of the peer-to-peer group.
#include "engine/logic/live/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/json/reader.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/live/live_test_util.h"
#include "testing/service_fixtures.h"

namespace logic::live {
namespace {

using logic::base::testing::EngineServices;
using logic::base::testing::RecordingListener;
using testing::LiveGslbAnswer;
using testing::LiveSegment;
using testing::livePlaylist;
using testing::liveRun;

// The service's clock when the engine syncs, and the stream's current time.
constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kPlatformSecret = "platform-secret-for-tests-0000001";
constexpr const char* kDefaultSecret = "default-secret-for-tests-00000001";
constexpr const char* kMetaPath = "/live/cctv5.m3u8";

// The live channel with its segments in the test's bucket.
using TestChannel = testing::BucketChannel;

// The id of the last segment a playlist lists ("...&segment=<id>"), -1 when
// none.
int64_t lastListed(const std::string& playlist) {
  const size_t at = playlist.rfind("&segment=");
  if (at == std::string::npos) return -1;
  return core::common::toInt64(playlist.substr(at + 9, playlist.find('\r', at) - at - 9), -1);
}

class LiveChannelTest : public ::testing::Test {
 protected:
  LiveChannelTest() : time(kNow), services(time.host(), settings()) {
    store = std::make_shared<core::storage::MemoryBucket>();
    store->open();
    logic::base::Manager::registerKind(
        logic::base::Channel::kLive,
        [store = store](const std::string& text, const core::supernode::Url& parsed, logic::base::Manager& owner,
                        boost::asio::io_context& io, logic::base::EventListener* listener) {
          auto channel = std::make_shared<TestChannel>(text, parsed, owner, io, listener);
          channel->storage = store;
          return channel;
        });
    manager = std::make_shared<logic::base::Manager>(io, *services.environment);
    manager->start();
    EXPECT_TRUE(runUntil([&] { return manager->authorization()->remoteServerTime() > 0; }));
  }
  ~LiveChannelTest() override {
    manager->stop();
    manager.reset();
    io.restart();
    io.poll();
    logic::base::Manager::registerKind(logic::base::Channel::kLive, nullptr);
  }

  static json::Value settings() {
    json::Value extra(json::objectValue);
    extra["core.keystore.defaultSecret"] = kDefaultSecret;
    extra["core.keystore.secret.1031"] = kPlatformSecret;
    return extra;
  }

  bool runUntil(const std::function<bool()>& predicate) { return core::common::runUntil(io, predicate); }
  // Turns the loop for a short real time without moving the clock.
  void spin() {
    io.restart();
    io.run_for(std::chrono::milliseconds(30));
  }

  std::string streamUrl(const std::string& extra = std::string()) const {
    return gslb.url("/gslb/live/cctv5?stream_id=cctv5&splatid=1031&tss=m3u8&m3v=0" + extra);
  }
  LiveGslbAnswer answer() const {
    LiveGslbAnswer out;
    out.location = metaServer.url(kMetaPath);
    out.curtime = kNow;
    out.starttime = kNow - 3600;
    return out;
  }
  void serve(const std::vector<LiveSegment>& segments, const std::string& path = kMetaPath) {
    metaServer.setBody(path, 200, livePlaylist(segments), "application/vnd.apple.mpegurl");
  }

  // Opens the stream and waits for the answer; the meta starts with eleven
  // 10 s segments, 100 to 110, the newest starting at kNow.
  std::shared_ptr<TestChannel> openStream(const LiveGslbAnswer& gslbAnswer, const std::string& extra = std::string()) {
    gslb.setBody("/gslb/live/cctv5", 200, gslbAnswer.toJson(), "application/json");
    if (metaServer.requestsFor(kMetaPath).empty()) serve(liveRun(100, kNow - 100, 11));
    json::Value params(json::objectValue);
    params["multi"] = "1";
    auto channel = std::dynamic_pointer_cast<TestChannel>(manager->open(streamUrl(extra), params, {}, &listener, false));
    EXPECT_TRUE(channel);
    if (channel) {
      EXPECT_TRUE(runUntil([&] { return channel->answer().answered; }));
    }
    return channel;
  }

  size_t metaRequests(const std::string& path = kMetaPath) const { return metaServer.requestsFor(path).size(); }

  // One live timer period: the next refresh has been asked and answered.
  bool tick(const std::shared_ptr<TestChannel>& channel, const std::string& path = kMetaPath) {
    const size_t before = metaRequests(path);
    clock->advanceSeconds(5);
    return runUntil([&] { return metaRequests(path) > before && !channel->downloader(); });
  }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  testing_support::TimeFixture time;
  EngineServices services;
  testing_support::GslbFixture gslb;
  testing_support::GslbFixture metaServer;
  RecordingListener listener;
  std::shared_ptr<core::storage::MemoryBucket> store;
  std::shared_ptr<logic::base::Manager> manager;
};

TEST_F(LiveChannelTest, OpenSignsTheRequestAndAsksTheMetaFromThePlayPoint) {
  const int64_t openedAt = core::common::getTimeMicros();
  auto channel = openStream(answer());
  ASSERT_TRUE(channel);

  const auto requests = gslb.requestsFor("/gslb/live/cctv5");
  ASSERT_EQ(requests.size(), 1u);
  const auto& query = requests[0].queryParameters;
  const std::string tm = std::to_string(kNow + 300);
  EXPECT_EQ(query.at("tm"), tm);
  EXPECT_EQ(query.at("key"), core::common::md5Hex("cctv5," + tm + "," + kPlatformSecret));
  EXPECT_EQ(query.at("stream_id"), "cctv5");
  EXPECT_EQ(query.at("tss"), services.environment->defaultGslbTss);
  EXPECT_EQ(query.at("m3v"), services.environment->defaultGslbM3v);
  EXPECT_EQ(query.at("expect"), services.environment->defaultGslbExpect);
  EXPECT_EQ(query.at("format"), "1");
  EXPECT_EQ(query.at("mslice"), "5");
  EXPECT_EQ(query.at("utp"), "701");
  // The secret never reaches the log.
  for (const std::string& line : services.logs.lines()) EXPECT_EQ(line.find(kPlatformSecret), std::string::npos);

  // livesftime 30: the player sits 30 s behind, 120 s are kept, and the
  // meta is asked from 10 s before the play point.
  EXPECT_EQ(channel->livePlayOffset, 30);
  EXPECT_EQ(channel->livePlayMaxTimeLength, 120);
  EXPECT_EQ(channel->liveCurrentTime, kNow);
  EXPECT_EQ(channel->liveStartTime, kNow - 3600);
  EXPECT_EQ(channel->playerHistoryKey(), "live:cctv5");
  EXPECT_EQ(channel->maxSleepTime(), logic::base::Channel::kLiveMaxSleepTime);
  const auto metaAsked = metaServer.requestsFor(kMetaPath);
  ASSERT_EQ(metaAsked.size(), 1u);
  EXPECT_EQ(metaAsked[0].queryParameters.at("abtimeshift"), std::to_string(kNow - 40));
  EXPECT_EQ(metaAsked[0].queryParameters.at("ozmrnd"), std::to_string(openedAt / 1000));
  EXPECT_TRUE(services.logs.contains("logic::live::Channel"));
  EXPECT_TRUE(services.logs.contains("::Detect channel(" + channel->id() + "), time shift(30 sec), gslb reload(600 sec)"));

  // The answer is the window ending at the pseudo play time kNow - 30.
  EXPECT_EQ(channel->answer().code, 200);
  EXPECT_EQ(channel->pseudoPlayTime(core::common::getTimeMicros()), kNow - 30);
  EXPECT_EQ(lastListed(channel->answer().body()), 107);
  EXPECT_EQ(channel->answer().body().find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_EQ(channel->redirectedMetaUrl.rfind(metaServer.url(kMetaPath), 0), 0u);
}

TEST_F(LiveChannelTest, PlaylistWindowFollowsThePseudoPlayTime) {
  auto channel = openStream(answer());
  ASSERT_TRUE(channel);
  // 18 s later the play point is kNow - 12: the window ends at 109 (kNow - 10).
  clock->advanceSeconds(18);
  channel->fillContentType();
  EXPECT_EQ(lastListed(channel->answer().body()), 109);
  json::Value state(json::objectValue);
  channel->stateJson(json::Value(json::objectValue), state);
  EXPECT_EQ(state.get("livePseudoPlayTime").asInt64(), kNow - 12);
  // The base's members come first.
  EXPECT_EQ(state.get("id").asString(), channel->id());
  EXPECT_EQ(state.get("type").asString(), "live");
  EXPECT_EQ(state.get("livePlayOffset").asInt(), 30);
  EXPECT_EQ(state.get("liveMetaRefreshInterval").asInt(), 5000);

  // The player's first segment puts the media before it into the play time
  // (at most 60 s of it); later requests change nothing.
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 103);
  EXPECT_EQ(channel->liveSkipSegmentTime, 30000);
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 108);
  EXPECT_EQ(channel->liveSkipSegmentTime, 30000);
  EXPECT_EQ(channel->pseudoPlayTime(core::common::getTimeMicros()), kNow + 18);
  channel->liveSkipSegmentTime = 100000;
  EXPECT_EQ(channel->pseudoPlayTime(core::common::getTimeMicros()), kNow + 48);
  channel->context().specialPlayerTimeOffset = -60;
  EXPECT_EQ(channel->pseudoPlayTime(core::common::getTimeMicros()), kNow - 12);

  // An error answer keeps its body: only a playlist answer is rebuilt.
  channel->pipeline().recordAnswer(302, "Moved", "http://elsewhere.example/live.m3u8");
  channel->fillContentType();
  EXPECT_EQ(channel->answer().body(), "http://elsewhere.example/live.m3u8");
}

TEST_F(LiveChannelTest, RefreshesEveryFiveSecondsFromTheNewestSegment) {
  auto channel = openStream(answer());
  ASSERT_TRUE(channel);
  ASSERT_EQ(metaRequests(), 1u);

  serve(liveRun(101, kNow - 90, 11));
  clock->advanceMillis(4999);
  spin();
  EXPECT_EQ(metaRequests(), 1u);
  clock->advanceMillis(1);
  ASSERT_TRUE(runUntil([&] { return metaRequests() == 2 && !channel->downloader(); }));
  auto asked = metaServer.requestsFor(kMetaPath).back();
  EXPECT_EQ(asked.queryParameters.at("abtimeshift"), std::to_string(kNow));
  EXPECT_EQ(asked.queryParameters.at("ozmrnd"), std::to_string(core::common::getTimeMicros() / 1000));
  // One time each, however the meta URL came back from the first request.
  EXPECT_EQ(asked.target.find("abtimeshift"), asked.target.rfind("abtimeshift"));
  EXPECT_EQ(channel->meta().segments.size(), 12u);
  EXPECT_EQ(channel->meta().segments.back().id, 111);
  EXPECT_EQ(channel->newestSegmentTime, (kNow + 10) * 1000);
  EXPECT_EQ(channel->pipeline().metaLoadCount(), 2);
  EXPECT_TRUE(services.logs.contains("Add 1 new meta segment(s) to channel(" + channel->id() + "), total 12"));

  // Nothing new: the meta stays as it is, and the next request asks from
  // the same newest segment.
  ASSERT_TRUE(tick(channel));
  EXPECT_EQ(channel->meta().segments.size(), 12u);
  ASSERT_TRUE(tick(channel));
  EXPECT_EQ(metaServer.requestsFor(kMetaPath).back().queryParameters.at("abtimeshift"), std::to_string(kNow + 10));
  EXPECT_EQ(metaRequests(), 4u);
  EXPECT_EQ(channel->pipeline().metaLoadCount(), 4);

  // Closing stops the refreshes.
  channel->close();
  clock->advanceSeconds(10);
  spin();
  EXPECT_EQ(metaRequests(), 4u);
}

TEST_F(LiveChannelTest, SegmentsLeavingTheWindowLeaveTheMetaAndTheBucket) {
  auto channel = openStream(answer());
  ASSERT_TRUE(channel);
  for (int64_t id = 100; id <= 110; ++id) {
    const std::string data(100, static_cast<char>(id));
    ASSERT_TRUE(store->write(channel->meta().channelUrl(id), 0, data.data(), 100));
  }
  // 14 segments of 10 s: the newest 12 make the 120 s kept.
  serve(liveRun(100, kNow - 100, 14));
  ASSERT_TRUE(tick(channel));
  ASSERT_EQ(channel->meta().segments.size(), 12u);
  EXPECT_EQ(channel->meta().segments.front().id, 102);
  EXPECT_EQ(channel->meta().segments.front().index, 0);
  EXPECT_FALSE(store->exists(channel->meta().channelUrl(100)));
  EXPECT_FALSE(store->exists(channel->meta().channelUrl(101)));
  for (int64_t id = 102; id <= 110; ++id) EXPECT_TRUE(store->exists(channel->meta().channelUrl(id))) << id;
  EXPECT_TRUE(services.logs.contains("Remove 2 expired meta segment(s) from channel(" + channel->id() + "), total 12"));
  // The answer follows the refresh.
  EXPECT_EQ(channel->answer().body(), channel->meta().localPlaylist);
  EXPECT_EQ(channel->answer().body().find("segment=101\r\n"), std::string::npos);
}

TEST_F(LiveChannelTest, ExpiryKeepsTheNewestSegmentsThatFillTheWindow) {
  core::supernode::Url parsed;
  parsed.parse(streamUrl());
  auto channel = std::make_shared<TestChannel>(streamUrl(), parsed, *manager, io, &listener);
  channel->storage = store;
  channel->meta().baseUrl = "http://node.invalid/live/cctv5.m3u8";
  ASSERT_TRUE(channel->meta().parseM3u8(livePlaylist(liveRun(1, kNow - 400, 40)), 0, true));
  for (const auto& segment : channel->meta().segments) ASSERT_TRUE(store->write(channel->meta().channelUrl(segment.id), 0, "x", 1));
  channel->livePlayMaxTimeLength = 210;
  channel->expireSegments();
  ASSERT_EQ(channel->meta().segments.size(), 21u);
  EXPECT_EQ(channel->meta().segments.front().id, 20);
  for (int64_t id = 1; id <= 40; ++id) EXPECT_EQ(store->exists(channel->meta().channelUrl(id)), id >= 20) << id;
  // Shorter than the window: nothing goes.
  channel->livePlayMaxTimeLength = 1000;
  channel->expireSegments();
  EXPECT_EQ(channel->meta().segments.size(), 21u);
}

TEST_F(LiveChannelTest, PlayOffsetAndKeptLengthFollowTheTimeShiftLimit) {
  struct Row {
    const char* answer;
    int32_t offset;
    int64_t length;
  };
  const Row rows[] = {
      {R"({"livesftime":300})", 180, 270},
      {R"({"livesftime":20})", 20, 120},
      {R"({})", 0, 120},
      {R"({"livesftime":-5})", 120, 210},
  };
  core::supernode::Url parsed;
  parsed.parse(streamUrl());
  for (const Row& row : rows) {
    auto channel = std::make_shared<TestChannel>(streamUrl(), parsed, *manager, io, &listener);
    json::Reader reader;
    ASSERT_TRUE(reader.parse(row.answer, channel->context().gslbData));
    // A retried first request reads the same.
    for (int attempt = 0; attempt < 2; ++attempt) {
      channel->readStreamTimes(core::common::getTimeMicros());
      EXPECT_EQ(channel->livePlayOffset, row.offset) << row.answer;
      EXPECT_EQ(channel->livePlayMaxTimeLength, row.length) << row.answer;
    }
  }
}

TEST_F(LiveChannelTest, SignatureAndQueryRules) {
  struct Row {
    const char* name;
    std::string query;
    const char* splatid;
    bool force;
    bool keptPair;
    const char* secret;
    const char* tss;
  };
  const Row rows[] = {
      {"a fresh request", "", "1031", false, false, kPlatformSecret, "tvts"},
      {"a held pair is kept", "&tm=1234&key=abc", "1031", false, true, kPlatformSecret, "tvts"},
      {"a reload signs anew", "&tm=1234&key=abc", "1031", true, false, kPlatformSecret, "tvts"},
      {"a time of 0 is no pair", "&tm=0&key=abc", "1031", false, false, kPlatformSecret, "tvts"},
      {"a platform without a secret takes the default", "", "77", false, false, kDefaultSecret, "tvts"},
      {"ios stays", "&tss=ios", "1031", false, false, kPlatformSecret, "ios"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = gslb.url("/gslb/live/x?stream_id=s9" + row.query);
    core::supernode::Url parsed;
    parsed.parse(text);
    auto channel = std::make_shared<TestChannel>(text, parsed, *manager, io, &listener);
    channel->liveStreamId = "s9";
    channel->context().splatid = row.splatid;
    clock->advanceSeconds(1);
    channel->buildGslbQuery(row.force);
    const auto& query = channel->url().query;
    EXPECT_EQ(query.at("tss"), row.tss);
    EXPECT_EQ(query.at("m3v"), "1");
    if (row.keptPair) {
      EXPECT_EQ(query.at("tm"), "1234");
      EXPECT_EQ(query.at("key"), "abc");
    } else {
      const int64_t expiry = manager->authorization()->serverTime() + 300;
      EXPECT_EQ(query.at("tm"), std::to_string(expiry));
      EXPECT_EQ(query.at("key"), core::common::md5Hex("s9," + std::to_string(expiry) + "," + row.secret));
    }
  }

  // A "timeshift" of 0 leaves the query; any other value stays.
  for (const char* shift : {"0", "-60"}) {
    gslb.setBody("/gslb/live/cctv5", 200, answer().toJson(), "application/json");
    serve(liveRun(100, kNow - 100, 11));
    json::Value params(json::objectValue);
    params["multi"] = "1";
    auto channel = std::dynamic_pointer_cast<TestChannel>(
        manager->open(streamUrl(std::string("&timeshift=") + shift), params, {}, &listener, false));
    ASSERT_TRUE(channel);
    ASSERT_TRUE(runUntil([&] { return channel->answer().answered; }));
    const auto sent = gslb.requestsFor("/gslb/live/cctv5").back().queryParameters;
    EXPECT_EQ(sent.count("timeshift"), shift == std::string("0") ? 0u : 1u) << shift;
    EXPECT_EQ(channel->livePlayerShift, core::common::toInt64(shift));
    // The meta is asked from an absolute time, or with the player's shift.
    const auto asked = metaServer.requestsFor(kMetaPath).back().queryParameters;
    if (shift == std::string("0")) {
      EXPECT_EQ(asked.at("abtimeshift"), std::to_string(kNow - 40));
      EXPECT_EQ(asked.count("timeshift"), 0u);
    } else {
      EXPECT_EQ(asked.at("timeshift"), "-60");
      EXPECT_EQ(asked.count("abtimeshift"), 0u);
    }
    EXPECT_EQ(asked.count("ozmrnd"), 1u);
    manager->close(channel->urlText());
  }
}

TEST_F(LiveChannelTest, WithoutAnySecretTheRequestGoesUnsigned) {
  json::Value withoutSecrets(json::objectValue);
  for (const std::string& name : services.settings.getMemberNames()) {
    if (name.rfind("core.keystore.", 0) != 0) withoutSecrets[name] = services.settings.get(name);
  }
  core::common::GlobalConfigure::instance()->configuration = withoutSecrets;
  auto bare = std::make_shared<logic::base::Manager>(io, *services.environment);
  ASSERT_TRUE(bare->start());
  const std::string text = streamUrl();
  core::supernode::Url parsed;
  parsed.parse(text);
  auto channel = std::make_shared<TestChannel>(text, parsed, *bare, io, &listener);
  channel->context().splatid = "1031";
  channel->buildGslbQuery(true);
  EXPECT_EQ(channel->url().query.count("tm"), 0u);
  EXPECT_EQ(channel->url().query.count("key"), 0u);
  EXPECT_TRUE(services.logs.contains("No signing secret for platform(1031)"));
  bare->stop();
}

TEST_F(LiveChannelTest, TimeShiftQueryItems) {
  core::supernode::Url parsed;
  parsed.parse(streamUrl());
  auto channel = std::make_shared<TestChannel>(streamUrl(), parsed, *manager, io, &listener);
  channel->liveAbTimeShift = 1234;
  const int64_t now = 5'000'000'000;  // µs: ozmrnd 5000000
  struct Row {
    int64_t shift;
    const char* metaUrl;
    const char* redirected;
    const char* expected;
  };
  const Row rows[] = {
      {0, "http://n/live.m3u8", "", "http://n/live.m3u8?abtimeshift=1234&ozmrnd=5000000"},
      {0, "http://n/live.m3u8?a=1", "", "http://n/live.m3u8?a=1&abtimeshift=1234&ozmrnd=5000000"},
      {0, "http://n/live.m3u8", "http://r/live.m3u8?abtimeshift=9&ozmrnd=8&a=1",
       "http://r/live.m3u8?a=1&abtimeshift=1234&ozmrnd=5000000"},
      {-60, "http://n/live.m3u8", "", "http://n/live.m3u8?timeshift=-60&ozmrnd=5000000"},
      {-60, "http://n/live.m3u8?timeshift=-60", "", "http://n/live.m3u8?timeshift=-60&ozmrnd=5000000"},
      {-60, "http://n/live.m3u8", "http://r/x.m3u8?timeshift=-60&ozmrnd=7", "http://r/x.m3u8?timeshift=-60&ozmrnd=5000000"},
  };
  for (const Row& row : rows) {
    channel->livePlayerShift = row.shift;
    channel->meta().metaUrl = row.metaUrl;
    channel->redirectedMetaUrl = row.redirected;
    EXPECT_EQ(channel->timeShiftQuery(now), row.expected);
  }
}

// A refresh larger than what is read on the loop goes to the playlist
// worker. When the next refresh is read first (here the worker's thread is
// held), the older reading is dropped as it comes back: the newest wins. So
// is one that comes back after the channel opened again.
TEST_F(LiveChannelTest, ARefreshReadOffTheLoopNeverLandsAfterANewerOne) {
  auto channel = openStream(answer());
  ASSERT_TRUE(channel);
  const auto holdWorker = [this]() {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    manager->playlistWorker().run([released]() { released.wait(); }, []() {});
    return release;
  };
  // 3000 segments up to 3099: far more than the loop reads itself.
  const std::string large = livePlaylist(liveRun(100, kNow - 100, 3000));
  ASSERT_GT(large.size(), core::supernode::PlaylistWorker::kInlineBytes);

  auto release = holdWorker();
  metaServer.setBody(kMetaPath, 200, large, "application/vnd.apple.mpegurl");
  ASSERT_TRUE(tick(channel));
  EXPECT_EQ(channel->meta().segments.back().id, 110);
  serve(liveRun(101, kNow - 90, 11));
  ASSERT_TRUE(tick(channel));
  EXPECT_EQ(channel->meta().segments.back().id, 111);
  const int32_t loads = channel->pipeline().metaLoadCount();
  release->set_value();
  ASSERT_TRUE(runUntil([&] { return manager->playlistWorker().pending() == 0; }));
  spin();
  EXPECT_EQ(channel->meta().segments.back().id, 111);
  EXPECT_EQ(channel->pipeline().metaLoadCount(), loads);
  EXPECT_FALSE(services.logs.contains("total 3"));

  // Under way while the channel closes and opens again.
  release = holdWorker();
  metaServer.setBody(kMetaPath, 200, large, "application/vnd.apple.mpegurl");
  ASSERT_TRUE(tick(channel));
  channel->close();
  serve(liveRun(100, kNow - 100, 11));
  ASSERT_TRUE(channel->open());
  ASSERT_TRUE(runUntil([&] { return channel->answer().answered; }));
  release->set_value();
  ASSERT_TRUE(runUntil([&] { return manager->playlistWorker().pending() == 0; }));
  spin();
  EXPECT_EQ(channel->meta().segments.back().id, 110);
}

// However short its segments, the live window holds no more segments than a
// playlist may (maxSegments): the oldest leave the meta and the bucket.
TEST_F(LiveChannelTest, TheWindowHoldsNoMoreThanMaxSegments) {
  auto channel = openStream(answer());
  ASSERT_TRUE(channel);
  services.environment->playlistLimits.maxSegments = 20;
  // Refreshes of 20 new segments of 1 ms each, all well inside the kept time.
  int64_t next = 111;
  for (int refresh = 0; refresh < 3; ++refresh) {
    serve(liveRun(next, kNow + 10 + refresh, 20, 1));
    ASSERT_TRUE(tick(channel)) << refresh;
    for (const auto& segment : channel->meta().segments)
      ASSERT_TRUE(store->write(channel->meta().channelUrl(segment.id), 0, "x", 1));
    next += 20;
    EXPECT_EQ(channel->meta().segments.size(), 20u) << refresh;
    EXPECT_EQ(channel->meta().segments.back().id, next - 1);
    EXPECT_EQ(channel->meta().segments.front().id, next - 20);
  }
  EXPECT_FALSE(store->exists(channel->meta().channelUrl(next - 21)));
  EXPECT_TRUE(store->exists(channel->meta().channelUrl(next - 20)));
  EXPECT_EQ(channel->meta().segments.front().index, 0);
}

TEST_F(LiveChannelTest, MetaErrorsMoveTheRefreshToTheNextNode) {
  const std::string pathA = "/live/a.m3u8";
  const std::string pathB = "/live/b.m3u8";
  serve(liveRun(100, kNow - 100, 11), pathA);
  serve(liveRun(100, kNow - 100, 11), pathB);
  LiveGslbAnswer withNodes = answer();
  withNodes.location = metaServer.url(pathA);
  withNodes.nodes = {metaServer.url(pathA), metaServer.url(pathB)};
  auto channel = openStream(withNodes);
  ASSERT_TRUE(channel);
  ASSERT_EQ(metaRequests(pathA), 1u);

  // A failed refresh: the next one goes to the other node.
  metaServer.setBody(pathA, 500, "busy");
  ASSERT_TRUE(tick(channel, pathA));
  EXPECT_EQ(channel->pipeline().metaServerResponseCode(), 500);
  EXPECT_EQ(channel->metaErrorCount, 1);
  EXPECT_EQ(channel->redirectedMetaUrl, metaServer.url(pathB));
  EXPECT_EQ(channel->context().metaServerIp, "127.0.0.1:" + std::to_string(metaServer.server().port()));
  EXPECT_TRUE(services.logs.contains("[live]Meta timeout/error for url(" + metaServer.url(pathB) + "), channel(" +
                                     channel->id() + "), 1 try times"));
  serve(liveRun(100, kNow - 100, 11), pathA);
  ASSERT_TRUE(tick(channel, pathB));
  EXPECT_EQ(channel->pipeline().metaServerResponseCode(), 200);

  // A refresh still running at the next tick is given up: back to the first
  // node.
  metaServer.setSilent(pathB);
  const size_t beforeA = metaRequests(pathA);
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] { return metaRequests(pathB) == 2; }));
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] { return metaRequests(pathA) == beforeA + 1 && !channel->downloader(); }));
  EXPECT_EQ(channel->metaErrorCount, 2);
  EXPECT_EQ(channel->redirectedMetaUrl, metaServer.url(pathA));
  EXPECT_EQ(channel->pipeline().metaServerResponseCode(), 200);

  // A body that is no playlist counts as an error too.
  metaServer.setBody(pathA, 200, "<html>maintenance</html>", "text/html");
  ASSERT_TRUE(tick(channel, pathA));
  EXPECT_EQ(channel->pipeline().gslbServerResponseCode(), 701);
  EXPECT_TRUE(services.logs.contains("Parse meta response failed, url(" + metaServer.url(pathA)));
  EXPECT_EQ(channel->metaErrorCount, 3);
  EXPECT_EQ(channel->redirectedMetaUrl, metaServer.url(pathB));
}

TEST_F(LiveChannelTest, ExpiredLoadBalancingAnswerIsAskedAgainAndTheSegmentsKept) {
  LiveGslbAnswer shortLived = answer();
  shortLived.forcegslb = 121;
  auto channel = openStream(shortLived);
  ASSERT_TRUE(channel);
  ASSERT_EQ(channel->pipeline().gslbReloadInterval(), 121'000'000);
  const int64_t loadedAt = channel->pipeline().gslbLoadTime();
  // Segment 110 is stored.
  auto* stored = channel->meta().findSegment(110);
  ASSERT_NE(stored, nullptr);
  for (auto& piece : stored->pieces) piece.completedTime = core::common::getTimeMicros();
  stored->updateCompletion();

  int ticks = 0;
  while (core::common::getTimeMicros() + 5'000'000 < loadedAt + 121'000'000) {
    ASSERT_TRUE(tick(channel)) << ticks;
    ++ticks;
  }
  EXPECT_EQ(gslb.requestsFor("/gslb/live/cctv5").size(), 1u);
  // The answer now serves only the newest segments.
  serve(liveRun(109, kNow - 10, 3));
  const size_t before = metaRequests();
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] {
    return gslb.requestsFor("/gslb/live/cctv5").size() == 2 && metaRequests() > before && !channel->downloader();
  }));
  EXPECT_EQ(channel->pipeline().gslbReloadTimes(), 1);
  EXPECT_TRUE(services.logs.contains("gslb reload(121 sec) expired"));
  const auto query = gslb.requestsFor("/gslb/live/cctv5").back().queryParameters;
  const int64_t expiry = kNow + 300 + (core::common::getTimeMicros() - loadedAt) / 1'000'000;
  EXPECT_EQ(query.at("tm"), std::to_string(expiry));
  EXPECT_EQ(query.at("key"), core::common::md5Hex("cctv5," + std::to_string(expiry) + "," + kPlatformSecret));

  // The segments from before the reload are back, with what they held.
  EXPECT_EQ(channel->meta().segments.front().id, 100);
  EXPECT_EQ(channel->meta().segments.back().id, 111);
  ASSERT_NE(channel->meta().findSegment(110), nullptr);
  EXPECT_GT(channel->meta().findSegment(110)->completedTime, 0);
  EXPECT_TRUE(channel->backupMeta.segments.empty());
  EXPECT_TRUE(services.logs.contains("backup meta segment(s) to reloaded channel(" + channel->id() + ")"));
  // Refreshes go on.
  ASSERT_TRUE(tick(channel));
}

TEST_F(LiveChannelTest, GroupChangeWaitsForTheUrgentSegments) {
  // Segments with a piece each, so that they are in the piece index.
  const auto withPieces = [](std::vector<LiveSegment> segments) {
    for (LiveSegment& segment : segments) segment.pieceLines = {"PN=" + std::to_string(segment.id) + ",SZ=1000,CKS=1"};
    return segments;
  };
  serve(withPieces(liveRun(100, kNow - 100, 11)));
  auto channel = openStream(answer());
  ASSERT_TRUE(channel);
  const std::string oldGroup = channel->meta().p2pGroupId;
  ASSERT_FALSE(oldGroup.empty());

  // The match ends after 111; the studio program starts at 112.
  std::vector<LiveSegment> next = withPieces(liveRun(110, kNow, 2));
  for (LiveSegment& segment : withPieces(liveRun(112, kNow + 20, 2, 10000, "studio"))) next.push_back(segment);
  serve(next);
  ASSERT_TRUE(tick(channel));
  const int64_t changeSeen = core::common::getTimeMicros();
  EXPECT_TRUE(services.logs.contains("Meta p2p group id change from(" + oldGroup + ")"));
  // The rest of the match joins the current group; the studio waits.
  EXPECT_EQ(channel->meta().p2pGroupId, oldGroup);
  EXPECT_EQ(channel->meta().segments.back().id, 111);

  // Nothing is stored: the switch waits up to 120 s.
  while (core::common::getTimeMicros() + 5'000'000 < changeSeen + 120'000'000) {
    ASSERT_TRUE(tick(channel));
    ASSERT_EQ(channel->meta().p2pGroupId, oldGroup);
  }
  ASSERT_TRUE(tick(channel));
  EXPECT_NE(channel->meta().p2pGroupId, oldGroup);
  EXPECT_EQ(channel->meta().segments.back().id, 113);
  EXPECT_TRUE(channel->meta().findSegment(111)->unindexed);
  EXPECT_FALSE(channel->meta().findSegment(113)->unindexed);
  EXPECT_EQ(channel->meta().findSegmentIndexByPiece(core::common::PieceKind::kPn, 111), -1);
  EXPECT_GE(channel->meta().findSegmentIndexByPiece(core::common::PieceKind::kPn, 113), 0);

  // With everything from the urgent segment on stored, the next change is
  // taken at once.
  const std::string studio = channel->meta().p2pGroupId;
  for (auto& segment : channel->meta().segments) {
    for (auto& piece : segment.pieces) piece.completedTime = core::common::getTimeMicros();
    segment.updateCompletion();
  }
  next = withPieces(liveRun(113, kNow + 30, 1, 10000, "studio"));
  next.push_back(withPieces(liveRun(114, kNow + 40, 1, 10000, "news")).front());
  serve(next);
  ASSERT_TRUE(tick(channel));
  EXPECT_NE(channel->meta().p2pGroupId, studio);
  EXPECT_EQ(channel->meta().segments.back().id, 114);
  EXPECT_EQ(channel->groupChangeTime, 0);
}

}  // namespace
}  // namespace logic::live
