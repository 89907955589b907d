/*
 * Runs a channel from its open to the answer a player gets, against local servers that stand for
 * the load balancer, the content-delivery node and the time service. An open asks the load
 * balancer where the playlist is, fetches that playlist, and records an answer or tries again;
 * time-outs pass by moving a manual clock. The channels share one loop, which runs only while a
 * test pumps it, so a test waits for a request or a log line before it moves the clock. Single
 * steps are also called directly on channels made without the manager's open.
 */
#include "engine/logic/base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/timer.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/manager.h"
#include "testing/cdn_fixture.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::base {
namespace {

using testing::EngineServices;
using testing::RecordingListener;
using testing::TestChannel;
using testing_support::GslbAnswer;
using testing_support::GslbNode;

// Four segments of 2 s, ending at 2, 4, 6 and 8 s, with ids 0 to 3. Several tests count on these
// numbers: the skip range, the received duration and the removal of the segments on close.
const char* const kVodPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXTINF:2.000,\nseg0.ts\n#EXTINF:2.000,\nseg1.ts\n#EXTINF:2.000,\nseg2.ts\n#EXTINF:2.000,\nseg3.ts\n"
    "#EXT-X-ENDLIST\n";
// The type and segment id tags are all that sets this apart from the foreign playlist: with them a
// live channel answers 200 with the local playlist, without them it answers 302 with the original
// URL.
const char* const kLivePlaylistOfOurs =
    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-VEXA-M3U8-TYPE:live\n#EXT-VEXA-SEGMENT-ID:7\n#EXTINF:2.000,\nseg7.ts\n";
const char* const kLivePlaylistForeign = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.000,\nseg7.ts\n";

// The servers are real sockets on this machine, while the engine's time is the manual clock. A
// retry therefore takes two steps: pump the loop until the traffic has happened, then advance the
// clock. Advancing first could end a try that had not reached its server yet.
class ChannelPipelineTest : public ::testing::Test {
 protected:
  // The channel kinds are registered before the manager can open anything, so that it makes
  // TestChannels. The wait for the first server time gets that exchange over with, and
  // RejectedSignatureFetchesTheServerTimeAgain counts its requests from there.
  ChannelPipelineTest() : time(1'700'000'000), services(time.host()) {
    testing::registerTestKinds();
    manager = std::make_shared<Manager>(io, *services.environment);
    manager->start();
    EXPECT_TRUE(runUntil([&] { return manager->authorization()->remoteServerTime() > 0; }));
  }
  // Stops and drops the manager first, then runs what is left on the loop while the servers and
  // the services still exist. The kinds come off last, as they are registered with the Manager
  // class and not with this fixture's instance.
  ~ChannelPipelineTest() override {
    manager->stop();
    manager.reset();
    io.restart();
    io.poll();
    testing::unregisterKinds();
  }

  bool runUntil(const std::function<bool()>& predicate) { return core::common::runUntil(io, predicate); }
  std::string metaUrl(const std::string& path) const { return testing::viaLocalhost(cdn.url(path)); }

  // Returns as soon as the manager has started the channel; the answer comes later, through
  // answered(). The parameters are taken by value because multi is added to them. The cast gives
  // null when the kind registered for the channel does not make a TestChannel.
  std::shared_ptr<TestChannel> open(const std::string& url, json::Value params = json::Value(json::objectValue)) {
    params["multi"] = "1";
    return std::dynamic_pointer_cast<TestChannel>(manager->open(url, params, {}, &listener, false));
  }
  // True for an error answer as well, so a test still has to check the code.
  bool answered(const std::shared_ptr<TestChannel>& channel) {
    return runUntil([&] { return channel->answer().answered; });
  }
  // A channel made outside the manager, never opened.
  std::shared_ptr<TestChannel> loose(Channel::Type type, const std::string& url) {
    core::supernode::Url parsed;
    parsed.parse(url);
    return std::make_shared<TestChannel>(type, url, parsed, *manager, io, &listener);
  }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  // Must stay before services, which is built with this server's host: members are built in the
  // order of declaration, whatever the initialiser list says.
  testing_support::TimeFixture time;
  EngineServices services;
  testing_support::GslbFixture gslb;
  testing_support::CdnFixture cdn;
  RecordingListener listener;
  std::shared_ptr<Manager> manager;
};

TEST_F(ChannelPipelineTest, OpenAnswersWithTheLocalPlaylist) {
  cdn.setFile("/vod/a/index.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/vod/a", GslbAnswer::to(metaUrl("/vod/a/index.m3u8")));
  const std::string url = gslb.url("/gslb/vod/a?vid=1");
  auto channel = open(url);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->opened());
  ASSERT_TRUE(answered(channel));

  // The id is the hash of the whole play URL, the query included.
  const std::string id = core::common::md5Hex(url);
  EXPECT_EQ(channel->id(), id);
  EXPECT_EQ(channel->answer().code, 200);
  EXPECT_EQ(channel->answer().details, "OK");
  EXPECT_EQ(channel->answer().type, "application/x-mpegURL");
  const std::string& playlist = channel->answer().body();
  // The segment names are replaced by local paths that carry the segment and the channel id, and
  // the lines end in CRLF although the source uses LF.
  for (int n = 0; n < 4; ++n) {
    const std::string line = "/play/slices/" + std::to_string(n) + ".ts?id=" + id + "&segment=" + std::to_string(n);
    EXPECT_NE(playlist.find(line + "\r\n"), std::string::npos) << line;
  }
  EXPECT_EQ(playlist.substr(playlist.size() - 16), "#EXT-X-ENDLIST\r\n");
  ASSERT_EQ(listener.events.size(), 1u);
  EXPECT_EQ(listener.events[0].channelId, id);
  EXPECT_EQ(listener.events[0].segmentId, -1);
  EXPECT_EQ(listener.events[0].pieceIndex, -1);

  // The load-balancing request is the play URL with the engine's identity.
  const auto requests = gslb.requestsFor("/gslb/vod/a");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].queryParameters.at("vid"), "1");
  EXPECT_EQ(requests[0].queryParameters.at("ozm"), "976");
  EXPECT_EQ(requests[0].queryParameters.at("appid"), services.environment->externalAppId);
  EXPECT_EQ(requests[0].queryParameters.at("ozmid"), services.environment->moduleId);
  EXPECT_EQ(channel->pipeline().gslbServerResponseCode(), 200);
  EXPECT_EQ(channel->pipeline().gslbServerErrorCode(), 0);
  EXPECT_EQ(channel->pipeline().gslbReloadInterval(), 120'000'000);
  EXPECT_EQ(channel->pipeline().metaServerResponseCode(), 200);
  EXPECT_EQ(channel->metaUrl(), metaUrl("/vod/a/index.m3u8"));
  EXPECT_EQ(channel->context().metaType, "m3u8");
  EXPECT_EQ(channel->pipeline().metaLoadCount(), 1);
  EXPECT_GT(channel->channelOpenedTime(), 0);
  EXPECT_EQ(channel->openP2pCalls, 1);
  EXPECT_TRUE(services.logs.contains("open successfully, response 200, m3u8"));
}

TEST_F(ChannelPipelineTest, AnswersOfTheLoadBalancerAndTheMeta) {
  // One row is one open: what the load balancer says, what the node serves, and the answer the
  // player must get. The status picks the checks: 200 looks at the playlist, 302 at the URL, and
  // an error at the text.
  struct Case {
    const char* name;
    int stream;  // 1: live
    std::string gslbBody;
    std::string metaPath;  // served by the content-delivery node when body is set
    std::string metaBody;
    int status;
    std::string text;
    std::string type;
    std::string body;  // of an error answer; empty: the text
  };
  GslbAnswer empty;
  GslbAnswer serverError;
  serverError.ercode = 7;
  serverError.errinfo = "no such stream";
  GslbAnswer nodesOnly;
  // Only the path of n1 is served by its row, so an answer of 200 shows that the first node was
  // taken.
  nodesOnly.nodes = {{"n1", metaUrl("/m/nodes.m3u8")}, {"n2", metaUrl("/m/other.m3u8")}};
  const auto answerTo = [&](const char* path) { return GslbAnswer::to(metaUrl(path)).toJson(); };
  // Metas the local playlist would pass on broken.
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  const std::string segment = "#EXTINF:2.000,\nseg0.ts\n#EXT-X-ENDLIST\n";
  const std::vector<Case> cases = {
      {"no location and no nodes", 0, empty.toJson(), "", "", 500, "GSLB Response Failed 52002", "text/plain", ""},
      {"the server's own error code", 0, serverError.toJson(), "", "", 500, "GSLB Response Failed 7", "text/plain",
       ""},
      {"the first node when there is no location", 0, nodesOnly.toJson(), "/m/nodes.m3u8", kVodPlaylist, 200, "OK",
       "application/x-mpegURL", ""},
      {"a meta that is no playlist", 0, GslbAnswer::to(metaUrl("/m/html")).toJson(), "/m/html", "<html>busy</html>",
       500, "Meta Response Failed", "text/plain", ""},
      {"a live playlist of our own flavour", 1, GslbAnswer::to(metaUrl("/m/live.m3u8")).toJson(), "/m/live.m3u8",
       kLivePlaylistOfOurs, 200, "OK", "application/x-mpegURL", ""},
      {"a foreign live playlist", 1, GslbAnswer::to(metaUrl("/m/foreign.m3u8")).toJson(), "/m/foreign.m3u8",
       kLivePlaylistForeign, 302, "Moved", "text/plain", ""},
      {"a master playlist", 0, answerTo("/m/master.m3u8"), "/m/master.m3u8",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n", 500, "Master Playlist Not Supported",
       "text/plain",
       "Unsupported playlist: a master playlist (#EXT-X-STREAM-INF): play one of the media playlists it names"},
      {"fragmented MP4 with an initialisation section", 0, answerTo("/m/map.m3u8"), "/m/map.m3u8",
       head + "#EXT-X-MAP:URI=\"init.mp4\"\n" + segment, 500, "Playlist With EXT-X-MAP Not Supported",
       "text/plain",
       "Unsupported playlist: segments with an initialisation section (#EXT-X-MAP, fragmented MP4): only MPEG-TS "
       "segments play"},
      {"encrypted segments", 0, answerTo("/m/key.m3u8"), "/m/key.m3u8",
       head + "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n" + segment, 500, "Encrypted Playlist Not Supported",
       "text/plain", "Unsupported playlist: encrypted segments (#EXT-X-KEY)"},
      {"segments as byte ranges", 0, answerTo("/m/ranges.m3u8"), "/m/ranges.m3u8",
       head + "#EXT-X-BYTERANGE:1000@0\n" + segment, 500, "Playlist With EXT-X-BYTERANGE Not Supported", "text/plain",
       "Unsupported playlist: segments that are byte ranges of one file (#EXT-X-BYTERANGE)"},
      {"a key tag that encrypts nothing", 0, answerTo("/m/nokey.m3u8"), "/m/nokey.m3u8",
       head + "#EXT-X-KEY:METHOD=NONE\n" + segment, 200, "OK", "application/x-mpegURL", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/gslb/case" + std::to_string(++n);
    gslb.setBody(path, 200, c.gslbBody, "application/json");
    if (!c.metaPath.empty()) cdn.setFile(c.metaPath, c.metaBody);
    json::Value params(json::objectValue);
    params["stream"] = std::to_string(c.stream);
    auto channel = open(gslb.url(path), params);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(answered(channel));
    EXPECT_EQ(channel->type(), c.stream == 1 ? Channel::kLive : Channel::kVod);
    EXPECT_EQ(channel->answer().code, c.status);
    EXPECT_EQ(channel->answer().details, c.text);
    EXPECT_EQ(channel->answer().type, c.type);
    if (c.status == 302) {
      // The body of the redirect is the URL of the original playlist, and P2P stays closed, as it
      // does for the errors.
      EXPECT_EQ(channel->answer().body(), metaUrl(c.metaPath));
      EXPECT_EQ(channel->openP2pCalls, 0);
    } else if (c.status == 200) {
      // Both sides are booleans: a VOD answer must have the end tag, and a live one must not.
      EXPECT_EQ(channel->answer().body().find("#EXT-X-ENDLIST") != std::string::npos, c.stream == 0);
    } else {
      EXPECT_EQ(channel->answer().body(), c.body.empty() ? c.text : c.body);
      EXPECT_EQ(channel->openP2pCalls, 0);
    }
  }
}

TEST_F(ChannelPipelineTest, LoadBalancingAnswerThatIsNotJsonIsRetried) {
  gslb.setBody("/gslb/b", 200, "<html>gateway</html>", "text/html");
  auto channel = open(gslb.url("/gslb/b"));
  // Waits for the log line, as there is no answer to wait for: the failed try leaves the player
  // waiting.
  ASSERT_TRUE(runUntil([&] { return services.logs.contains("Gslb response failed, details("); }));
  EXPECT_FALSE(channel->answer().answered);
  // The next try comes with the time-out.
  cdn.setFile("/vod/b.m3u8", kVodPlaylist);
  // The good answer is in place before the clock moves, because the retry goes out once the
  // time-out is reached.
  gslb.setAnswer("/gslb/b", GslbAnswer::to(metaUrl("/vod/b.m3u8")));
  clock->advanceMillis(Channel::kGslbTimeoutMillis);
  ASSERT_TRUE(answered(channel));
  // The failed try is counted when its time-out passes, and the good second answer leaves the
  // error code at 0.
  EXPECT_EQ(channel->pipeline().gslbTryTimes(), 1);
  EXPECT_TRUE(services.logs.contains("Gslb answer that is neither a playlist nor a load-balancing answer (JSON), "
                                     "server("));
  EXPECT_EQ(gslb.requestsFor("/gslb/b").size(), 2u);
  EXPECT_EQ(channel->answer().code, 200);
  EXPECT_EQ(channel->pipeline().gslbServerErrorCode(), 0);
}

// An answer refused for its size (a load-balancing answer over its byte
// bound, a head over its bound) settles the try: it is recorded as definite,
// so the players waiting hear it at once, and the next try still waits for
// the time-out.
TEST_F(ChannelPipelineTest, AnswersOverTheirBoundsSettleTheTryAtOnce) {
  services.environment->gslbLimits.maxBytes = 4096;
  GslbAnswer large = GslbAnswer::to(metaUrl("/m/large.m3u8"));
  large.desc = std::string(5000, 'd');
  testing_support::FixtureReply bigHead;
  bigHead.headers = {{"X-Big", std::string(200000, 'h')}};
  bigHead.body = "{}";
  // The load balancer's server also serves the meta in the last case, so one text with its port
  // fits both refused heads.
  const std::string refusedHead =
      "answer from 127.0.0.1:" + std::to_string(gslb.server().port()) + " refused: a head longer than 102400 bytes";
  struct Case {
    const char* name;
    bool meta;  // the meta's answer is refused, else the load balancer's
    std::string cause;
  };
  const Case cases[] = {
      {"load-balancing answer over its byte bound", false, "load-balancing answer too large: more than 4096 bytes"},
      {"load-balancing answer with a head over its bound", false, refusedHead},
      {"meta with a head over its bound", true, refusedHead},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/bounds/" + std::to_string(++n);
    if (c.meta) {
      gslb.setAnswer(path, GslbAnswer::to(testing::viaLocalhost(gslb.url(path + ".m3u8"))));
      gslb.server().setReply(path + ".m3u8", bigHead);
    } else if (n == 1) {
      gslb.setBody(path, 200, large.toJson(), "application/json");
    } else {
      gslb.server().setReply(path, bigHead);
    }
    auto channel = open(gslb.url(path));
    ASSERT_TRUE(channel);
    // The clock is not advanced in this test, so a failure that shows up was recorded at once and
    // not by a time-out.
    ASSERT_TRUE(runUntil([&] { return !channel->pipeline().lastFailure().cause.empty(); }));
    const OpenPipeline::TryFailure& failure = channel->pipeline().lastFailure();
    EXPECT_EQ(failure.cause, c.cause);
    EXPECT_TRUE(failure.definite);
    EXPECT_FALSE(failure.timedOut);
    EXPECT_FALSE(channel->answer().answered);
    // The counters stay at 0 because a try is counted when its interval ends.
    EXPECT_EQ(c.meta ? channel->pipeline().metaTryTimes() : channel->pipeline().gslbTryTimes(), 0);
    // Closed so that its retry cannot run into the next case.
    manager->close(gslb.url(path));
  }
}

// A load-balancing answer of thousands of nodes is read off the loop: the
// open waits for the playlist worker. Only the first nodes are kept, and the
// log counts them in one line.
TEST_F(ChannelPipelineTest, ALongNodeListIsReadOffTheLoopAndOnlyItsFirstNodesKept) {
  services.environment->gslbLimits.maxNodes = 3;
  cdn.setFile("/vod/many/index.m3u8", kVodPlaylist);
  GslbAnswer many = GslbAnswer::to(metaUrl("/vod/many/index.m3u8"));
  // 2999 nodes are added to the one from GslbAnswer::to, 3000 in all. With three kept, index 2
  // holds node-3.
  for (int i = 2; i <= 3000; ++i) many.nodes.push_back({"node-" + std::to_string(i), metaUrl("/n" + std::to_string(i))});
  // A small answer is read on the loop itself, and then holding the worker below would prove
  // nothing.
  ASSERT_GT(many.toJson().size(), core::supernode::PlaylistWorker::kInlineBytes);
  gslb.setAnswer("/gslb/many", many);

  // The worker's thread is held until the answer has arrived.
  std::promise<void> release;
  // A shared future can be copied into the task. If an assertion ends the test early, the
  // destruction of the promise wakes the waiting thread too, so the worker is not stuck.
  std::shared_future<void> released = release.get_future().share();
  manager->playlistWorker().run([released]() { released.wait(); }, []() {});
  auto channel = open(gslb.url("/gslb/many"));
  ASSERT_TRUE(channel);
  // The answer has arrived when the request was seen and the downloader is gone; what remains is
  // the reading, which the held worker cannot start.
  ASSERT_TRUE(runUntil([&] { return gslb.requestsFor("/gslb/many").size() == 1 && !channel->downloader(); }));
  io.restart();
  // Gives the loop real time to answer too early, if it could. The restart is needed for it to run
  // again once it has stopped.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(channel->answer().answered);
  EXPECT_TRUE(channel->metaUrl().empty());
  release.set_value();
  ASSERT_TRUE(answered(channel));
  EXPECT_EQ(channel->answer().code, 200);

  const json::Value& kept = channel->context().gslbData.get("nodelist");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].get("name").asString(), "node-3");
  // One line for the whole list, and none for a single node.
  EXPECT_EQ(services.logs.count("Gslb cdn node(s) 3000, kept 3, channel(" + channel->id() + ")"), 1);
  EXPECT_FALSE(services.logs.contains("Gslb cdn node(1)"));
}

TEST_F(ChannelPipelineTest, LoadBalancerGivesUpAfterTheHundredthTimeOut) {
  gslb.setSilent("/gslb/slow");
  auto channel = open(gslb.url("/gslb/slow"));
  const auto tries = [&] { return gslb.requestsFor("/gslb/slow").size(); };
  // Each try reaches the load balancer and waits its 5 s.
  for (int i = 1; i <= 100; ++i) {
    // The request must have reached the server before the clock moves, and the count must have
    // changed before the next round; otherwise the clock could run ahead of the tries.
    ASSERT_TRUE(runUntil([&] { return tries() == static_cast<size_t>(i); })) << i;
    clock->advanceMillis(Channel::kGslbTimeoutMillis);
    ASSERT_TRUE(runUntil([&] { return channel->pipeline().gslbTryTimes() == i; })) << i;
  }
  EXPECT_FALSE(channel->answer().answered);  // the 100th still retries
  ASSERT_TRUE(runUntil([&] { return tries() == 101; }));
  // One millisecond short of the 101st time-out nothing may change; the last one brings the count
  // to 101, past the limit of 100, and with it the answer of 500.
  clock->advanceMillis(Channel::kGslbTimeoutMillis - 1);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(channel->pipeline().gslbTryTimes(), 100);
  clock->advanceMillis(1);
  ASSERT_TRUE(answered(channel));
  EXPECT_EQ(channel->pipeline().gslbTryTimes(), 101);
  EXPECT_EQ(channel->answer().code, 500);
  EXPECT_EQ(channel->answer().body(), "GSLB Request Failed");
  EXPECT_EQ(channel->pipeline().gslbServerResponseCode(), 0);
  EXPECT_TRUE(services.logs.contains("101 try times, gslb failed"));
}

TEST_F(ChannelPipelineTest, TriesThatFailEarlyWaitOutTheirInterval) {
  struct Case {
    const char* name;
    bool meta;       // the meta fails, else the load balancer
    int status;      // its answer; 0: the connection is refused
    const char* retried;  // the retry's log line
  };
  const Case cases[] = {
      {"load balancer answers 404", false, 404, "Gslb answer 404 Not Found, server(127.0.0.1:"},
      {"load balancer answers 500", false, 500, "Gslb answer 500 Internal Server Error, server(127.0.0.1:"},
      {"load balancer refuses the connection", false, 0, "Gslb connection refused by 127.0.0.1:1, server("},
      {"meta answers 404", true, 404, "Meta answer 404 Not Found for server(127.0.0.1:"},
      {"meta refuses the connection", true, 0, "Meta connection refused by 127.0.0.1:1 for server("},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.logs.clear();
    const std::string path = "/fails/" + std::to_string(++n);
    std::string url = gslb.url(path);
    if (!c.meta && c.status == 0) url = "http://127.0.0.1:1" + path;
    if (!c.meta && c.status != 0) gslb.setBody(path, c.status, "no", "text/plain");
    if (c.meta) {
      const std::string meta = c.status == 0 ? "http://localhost:1/m.m3u8" : metaUrl(path + ".m3u8");
      gslb.setAnswer(path, GslbAnswer::to(meta));
    }
    const int64_t interval = c.meta ? Channel::kMetaTimeoutMillis : Channel::kGslbTimeoutMillis;
    // Starts are counted in the log, since a refused connection leaves no request at any server.
    const std::string started = c.meta ? "[base::meta]Start download" : "[base::gslb]Start download";
    auto channel = open(url);
    ASSERT_TRUE(channel);
    const auto failedTries = [&] {
      return c.meta ? channel->pipeline().metaTryTimes() : channel->pipeline().gslbTryTimes();
    };
    // The try failed at once, and the next waits for the rest of its interval.
    ASSERT_TRUE(runUntil([&] { return services.logs.count(started) == 1 && channel->downloader() == nullptr; }));
    // An early failure does not bring the next try forward: with the load balancer's 5 s, there is
    // still one start and no counted try at 4999 ms, and the second start comes at 5000.
    clock->advanceMillis(interval - 1);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(services.logs.count(started), 1);
    EXPECT_EQ(failedTries(), 0);
    clock->advanceMillis(1);
    ASSERT_TRUE(runUntil([&] { return services.logs.count(started) == 2; }));
    EXPECT_EQ(failedTries(), 1);
    EXPECT_TRUE(services.logs.contains(c.retried)) << services.logs.all();
    // The end of the interval is logged as the retry of a failed try, with its cause, and not as a
    // time-out.
    EXPECT_FALSE(services.logs.contains(c.meta ? "Meta timeout" : "Gslb timeout"));
    if (c.status != 0) {
      // The fixture records a request on its own thread, a moment after the
      // engine has sent it.
      const auto asked = [&] { return c.meta ? cdn.requestCount() : gslb.requestsFor(path).size(); };
      EXPECT_TRUE(runUntil([&] { return asked() >= 2; }));
      EXPECT_EQ(asked(), 2u);
    }
    EXPECT_FALSE(channel->answer().answered);
    manager->close(url);
    // The node's request count covers all paths, so it has to start from 0 in each case; the load
    // balancer's is taken per path.
    cdn.clearRequests();
  }
}

TEST_F(ChannelPipelineTest, MetaGivesUpAfterTheHundredthTimeOut) {
  gslb.setSilent("/meta/slow.m3u8");
  gslb.setAnswer("/gslb/c", GslbAnswer::to(testing::viaLocalhost(gslb.url("/meta/slow.m3u8"))));
  auto channel = open(gslb.url("/gslb/c"));
  const auto tries = [&] { return gslb.requestsFor("/meta/slow.m3u8").size(); };
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(runUntil([&] { return tries() == static_cast<size_t>(i); })) << i;
    clock->advanceMillis(Channel::kMetaTimeoutMillis);
    ASSERT_TRUE(runUntil([&] { return channel->pipeline().metaTryTimes() == i; })) << i;
  }
  // As with the load balancer, the 100th time-out still leads to another try, and the 101st ends
  // in the answer.
  EXPECT_FALSE(channel->answer().answered);
  clock->advanceMillis(Channel::kMetaTimeoutMillis);
  ASSERT_TRUE(answered(channel));
  EXPECT_EQ(channel->answer().code, 500);
  EXPECT_EQ(channel->answer().body(), "Meta Request Failed");
  EXPECT_EQ(channel->pipeline().gslbTryTimes(), 0);
}

TEST_F(ChannelPipelineTest, FailedMetaRequestsTryTheNextNode) {
  struct Case {
    std::vector<std::string> nodes;  // paths on the content-delivery node, none served
    std::string location;
    std::vector<std::string> expected;  // the first meta requests, in order
  };
  // The rows fit a search that starts at the node numbered by the failures so far, modulo 3. In
  // the second row failure 1 passes over node 1, which is /a2 again, and takes /b2; failure 2
  // starts at /b2, the current one, and wraps to node 0; failure 3 passes over nodes 0 and 1 and
  // takes /b2.
  const std::vector<Case> cases = {
      // The second failure looks at the nodes 2, 0, 1 and takes 2.
      {{"/a1", "/b1", "/c1"}, "/a1", {"/a1", "/b1", "/c1", "/a1"}},
      // A node equal to the current meta URL is passed over.
      {{"/a2", "/a2", "/b2"}, "/a2", {"/a2", "/b2", "/a2", "/b2"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    GslbAnswer answer;
    answer.location = metaUrl(c.location);
    for (const std::string& node : c.nodes) answer.nodes.push_back({node, metaUrl(node)});
    const std::string path = "/gslb/rotate" + std::to_string(++n);
    gslb.setAnswer(path, answer);
    cdn.clearRequests();
    auto channel = open(gslb.url(path));
    // Each case has its own node paths: a request of the previous case's
    // channel still in flight when it closed is not counted here.
    auto seenPaths = [&] {
      std::vector<std::string> seen;
      for (const auto& request : cdn.requests())
        if (std::find(c.nodes.begin(), c.nodes.end(), request.path) != c.nodes.end()) seen.push_back(request.path);
      return seen;
    };
    // Each failed try waits out its time-out before the next node is asked.
    for (size_t i = 1; i <= c.expected.size(); ++i) {
      ASSERT_TRUE(runUntil([&] { return seenPaths().size() >= i; })) << i;
      // None of the paths is served, so the downloader goes away with the failure. The clock may
      // move only after that, or the step could end as a time-out instead.
      ASSERT_TRUE(runUntil([&] { return channel->downloader() == nullptr; })) << i;
      clock->advanceMillis(Channel::kMetaTimeoutMillis);
    }
    std::vector<std::string> seen = seenPaths();
    // The last advance may already have started one more request, which is cut off here.
    seen.resize(c.expected.size());
    EXPECT_EQ(seen, c.expected);
    manager->close(gslb.url(path));
  }
}

TEST_F(ChannelPipelineTest, MetaFromTheDataCacheNeedsNoRequest) {
  // The key in the query names the entry in the data cache. Nothing is fetched from this address;
  // it only ends up as the server address of the meta.
  const std::string cached = "http://127.0.0.1:6990/play/caches/x.m3u8?key=match-9";
  const std::string missing = "http://127.0.0.1:6990/play/caches/x.m3u8?key=none";
  services.environment->cacheData("match-9", kVodPlaylist);
  gslb.setAnswer("/gslb/cached", GslbAnswer::to(cached));
  gslb.setAnswer("/gslb/missing", GslbAnswer::to(missing));

  auto channel = open(gslb.url("/gslb/cached"));
  ASSERT_TRUE(answered(channel));
  EXPECT_EQ(channel->answer().code, 200);
  EXPECT_EQ(channel->meta().segments.size(), 4u);
  EXPECT_EQ(channel->context().metaServerIp, "127.0.0.1:6990");

  channel = open(gslb.url("/gslb/missing"));
  ASSERT_TRUE(answered(channel));
  // A missing entry is final: the answer comes without a retry and without the clock being moved.
  EXPECT_EQ(channel->answer().code, 500);
  EXPECT_EQ(channel->answer().body(), "Meta Cache Not Found");
  EXPECT_EQ(cdn.requestCount(), 0u);
}

TEST_F(ChannelPipelineTest, RejectedSignatureFetchesTheServerTimeAgain) {
  cdn.setFile("/vod/t.m3u8", kVodPlaylist);
  GslbAnswer answer = GslbAnswer::to(metaUrl("/vod/t.m3u8"));
  // The error code comes together with a usable location, so the open goes on; code 7 without a
  // location, in AnswersOfTheLoadBalancerAndTheMeta, ends in a 500.
  answer.ercode = 424;
  gslb.setAnswer("/gslb/t", answer);
  ASSERT_TRUE(manager->authorization()->synced());
  const size_t asked = time.requestCount();
  auto channel = open(gslb.url("/gslb/t"));
  ASSERT_TRUE(answered(channel));
  EXPECT_EQ(channel->answer().code, 200);  // the answer is still used
  EXPECT_EQ(channel->pipeline().gslbServerErrorCode(), 424);
  EXPECT_TRUE(services.logs.contains("update time again, previous success(yes)"));
  // The site and the fixed server of the test settings refuse at once, so
  // the turn comes back to the time service, which answers again.
  EXPECT_TRUE(runUntil([&] { return time.requestCount() == asked + 1 && manager->authorization()->synced(); }));
}

TEST_F(ChannelPipelineTest, ReloadIntervalFollowsForceGslb) {
  struct Case {
    std::string answer;
    int64_t interval;
  };
  // The interval is in microseconds. 60 s is raised to the least of 120 s, 121 s is kept, and the
  // largest value is held at the maximum of the type, since multiplying it by 1'000'000 would
  // overflow.
  const std::vector<Case> cases = {
      {R"({"location":"http://m/x.m3u8","forcegslb":60})", 120'000'000},
      {R"({"location":"http://m/x.m3u8","forcegslb":121})", 121'000'000},
      {R"({"location":"http://m/x.m3u8"})", 120'000'000},
      {R"({"location":"http://m/x.m3u8","forcegslb":9223372036854775807})", std::numeric_limits<int64_t>::max()},
  };
  auto channel = loose(Channel::kVod, "http://lb.example/vod");
  for (const Case& c : cases) {
    EXPECT_TRUE(channel->onGslbResponse(nullptr, c.answer)) << c.answer;
    EXPECT_EQ(channel->pipeline().gslbReloadInterval(), c.interval) << c.answer;
  }
  // Not an object: the code of an answer that is not JSON.
  channel->pipeline().begin();
  EXPECT_FALSE(channel->onGslbResponse(nullptr, "[1,2]"));
  EXPECT_EQ(channel->pipeline().gslbServerErrorCode(), Channel::kGslbErrorNotJson);
}

TEST_F(ChannelPipelineTest, FallbackAddressServesTheFirstTwoOfEveryFourTries) {
  json::Value settings = services.settings;
  settings["core.envoriment.fallbackServerAddress"] = "10.1.1.1,10.1.1.2";
  services.environment->load(settings);
  auto channel = loose(Channel::kVod, "http://lb.example/vod");
  for (int tries = 0; tries <= 10; ++tries) {
    if (tries > 0) {
      // The call itself adds the time-out, so it must run exactly once in a round; round 0 is the
      // first try, before any time-out.
      EXPECT_EQ(channel->pipeline().countGslbTimeout(), tries);
    }
    channel->chooseGslbServerAddress();
    // Over the counts 0 to 10 the fallback is used at 1, 2, 5, 6, 9 and 10, and the override is
    // empty at 0, 3, 4, 7 and 8.
    const bool fallback = tries % 4 == 1 || tries % 4 == 2;
    if (fallback) {
      EXPECT_TRUE(channel->pipeline().serverAddressOverride() == "10.1.1.1" || channel->pipeline().serverAddressOverride() == "10.1.1.2")
          << tries;
    } else {
      EXPECT_EQ(channel->pipeline().serverAddressOverride(), "") << tries;
    }
  }
}

TEST_F(ChannelPipelineTest, DirectMetaModeAndItsPipeline) {
  struct Case {
    Channel::Type type;
    std::string url;
    const char* direct;  // the "direct" parameter, null when absent
    bool expected;
  };
  // An explicit parameter decides whatever the path is: 0 turns the mode off for a playlist path,
  // 1 turns it on for another. Without it, VOD and stream channels go by the end of the path,
  // where .m3u8 needs its dot and the query is not looked at; live and download channels stay off.
  const std::vector<Case> cases = {
      {Channel::kVod, "http://h/p/index.m3u8", nullptr, true},
      {Channel::kVod, "http://h/p/index.m3u8", "0", false},
      {Channel::kVod, "http://h/.m3u8", nullptr, true},
      {Channel::kVod, "http://h/m3u8", nullptr, false},
      {Channel::kVod, "http://h/vod?x=.m3u8", nullptr, false},
      {Channel::kVod, "http://h/vod", "1", true},
      {Channel::kStream, "http://h/p/index.m3u8", nullptr, true},
      {Channel::kLive, "http://h/p/index.m3u8", nullptr, false},
      {Channel::kDownload, "http://h/p/index.m3u8", nullptr, false},
  };
  for (const Case& c : cases) {
    auto channel = loose(c.type, c.url);
    json::Value params(json::objectValue);
    if (c.direct != nullptr) params["direct"] = c.direct;
    channel->setParams(params, json::Value(json::objectValue), {});
    channel->detectMetaMode();
    EXPECT_EQ(channel->pipeline().directMetaMode(), c.expected) << static_cast<int>(c.type) << " " << c.url;
    EXPECT_EQ(channel->meta().direct, c.expected);
  }

  // The playlist URL itself is the meta: no load-balancing request, and the
  // default "m3v" is added.
  cdn.setFile("/direct/index.m3u8", kVodPlaylist);
  auto channel = open(metaUrl("/direct/index.m3u8"));
  ASSERT_TRUE(answered(channel));
  EXPECT_EQ(channel->answer().code, 200);
  const auto requests = cdn.requestsFor("/direct/index.m3u8");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query.at("m3v"), "1");
  // No load balancer has sent a node list, so the channel makes one with a single entry, its own
  // URL under the name PRIMARY.
  EXPECT_EQ(channel->context().gslbData["nodelist"][0]["localtion"].asString(), channel->metaUrl());
  EXPECT_EQ(channel->context().gslbData["nodelist"][0]["name"].asString(), "PRIMARY");
}

TEST_F(ChannelPipelineTest, CompletionOfAReplacedRequestIsIgnored) {
  // The silence keeps the real request open, so there is a current downloader for the stale one to
  // differ from.
  gslb.setSilent("/gslb/quiet");
  auto channel = open(gslb.url("/gslb/quiet"));
  ASSERT_TRUE(channel->downloader());
  // Never started, and filled in like a complete success with the right tag. What tells it from
  // the channel's downloader is its identity, so the check cannot rest on the tag or the result.
  core::supernode::HttpDownloader stale(io, channel.get());
  stale.tag = Channel::kGslbTag;
  stale.success = true;
  stale.response.statusCode = 200;
  stale.response.body = GslbAnswer::to("http://m/x.m3u8").toJson();
  channel->onHttpDownloadCompleted(&stale);
  EXPECT_TRUE(services.logs.contains("Expired http complete for tag(base::gslb)"));
  EXPECT_TRUE(channel->downloader());
  EXPECT_FALSE(channel->answer().answered);
  EXPECT_EQ(channel->metaUrl(), "");
}

TEST_F(ChannelPipelineTest, SkipRangeIsFoundInTheMeta) {
  cdn.setFile("/vod/skip.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/skip", GslbAnswer::to(metaUrl("/vod/skip.m3u8")));
  json::Value params(json::objectValue);
  // Seconds as text, fractions allowed; the channel keeps milliseconds, so 1.5 becomes 1500.
  params["playpos"] = "1.5";
  params["skippos"] = "3";
  params["skipduration"] = "2";
  auto channel = open(gslb.url("/gslb/skip"), params);
  ASSERT_TRUE(answered(channel));
  EXPECT_EQ(channel->playerInitialPosition(), 1500);
  // The range runs from 3 s, inside segment 1 (2 to 4 s), to 3 + 2 = 5 s, inside segment 2 (4 to 6
  // s).
  EXPECT_EQ(channel->store().skip().position, 3000);
  EXPECT_EQ(channel->store().skip().duration, 2000);
  // Segments end at 2, 4, 6 and 8 s: the first reaching 2 s is 0, the first
  // reaching 5 s is 2.
  EXPECT_EQ(channel->store().skip().beginSegmentId, 1);
  EXPECT_EQ(channel->store().skip().endSegmentId, 2);
}

TEST_F(ChannelPipelineTest, ContentTypeOfTheAnswer) {
  auto channel = loose(Channel::kVod, "http://lb.example/vod");
  channel->pipeline().recordAnswer(200, "OK", "#EXTM3U");
  channel->fillContentType();
  EXPECT_EQ(channel->answer().type, "application/x-mpegURL");
  channel->context().debug = true;
  channel->fillContentType();
  EXPECT_EQ(channel->answer().type, "text/plain");

  cdn.setFile("/vod/d.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/d", GslbAnswer::to(metaUrl("/vod/d.m3u8")));
  json::Value params(json::objectValue);
  params["debug"] = "1";
  auto debugged = open(gslb.url("/gslb/d"), params);
  ASSERT_TRUE(answered(debugged));
  EXPECT_EQ(debugged->answer().code, 200);
  EXPECT_EQ(debugged->answer().type, "text/plain");
}

TEST_F(ChannelPipelineTest, PauseAndResume) {
  cdn.setFile("/vod/p.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/p", GslbAnswer::to(metaUrl("/vod/p.m3u8")));
  auto channel = open(gslb.url("/gslb/p"));
  ASSERT_TRUE(answered(channel));
  EXPECT_TRUE(channel->pause());
  EXPECT_TRUE(channel->paused());
  EXPECT_TRUE(channel->resume());
  EXPECT_FALSE(channel->paused());
  EXPECT_EQ(channel->scheduleCalls, 0);  // posted, never run inside the caller
  // Resuming has only queued the run; it happens once the loop is pumped.
  ASSERT_TRUE(runUntil([&] { return channel->scheduleCalls == 1; }));
}

TEST_F(ChannelPipelineTest, CachedSegmentsArePreloadedAfterTheAnswer) {
  testing_support::TempDir dir;
  json::Value storage(json::objectValue);
  storage["core.data.cacheEnabled"] = "1";
  storage["core.data.cacheDirectory"] = dir.file("cache");
  storage["core.data.cacheDataCapacity"] = "10";
  storage["core.data.cacheMaxItemCount"] = "10";
  storage["core.data.cacheMaxReserveTime"] = "1";
  // The pool is one instance for the process: it is created here and must be destroyed at the end,
  // or it would remain for the next test.
  core::storage::Pool::createInstance();
  ASSERT_TRUE(core::storage::Pool::instance()->initialize(storage));
  const auto cache = core::storage::Pool::instance()->cacheBucket();
  ASSERT_TRUE(cache);
  ASSERT_TRUE(cache->write("seg-1", "cached bytes", 12));

  cdn.setFile("/vod/cached.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/cached", GslbAnswer::to(metaUrl("/vod/cached.m3u8")));
  testing::registerTestKinds();
  // Replaces the VOD kind, so that the channel already has its storage and cache keys when the
  // manager opens it. Segment 1 has an entry in the cache; the key of segment 2 leads to nothing.
  Manager::registerKind(Channel::kVod, [](const std::string& u, const core::supernode::Url& parsed, Manager& owner,
                                          boost::asio::io_context& context, EventListener* eventListener) {
    auto channel = std::make_shared<TestChannel>(Channel::kVod, u, parsed, owner, context, eventListener);
    channel->storage = std::make_shared<core::storage::MemoryBucket>();
    channel->storage->open();
    channel->cacheKeys = {{1, "seg-1"}, {2, "not-cached"}};
    return channel;
  });
  auto channel = open(gslb.url("/gslb/cached"));
  ASSERT_TRUE(answered(channel));
  ASSERT_EQ(channel->answer().code, 200);
  std::string stored;
  // Read from the channel's own storage: the bytes were copied there from the cache bucket.
  EXPECT_EQ(channel->storage->readAll(channel->meta().channelUrl(1), 0, stored), 12);
  EXPECT_EQ(stored, "cached bytes");
  const auto* segment = channel->meta().findSegment(1);
  ASSERT_NE(segment, nullptr);
  EXPECT_GT(segment->completedTime, 0);
  EXPECT_EQ(segment->size, 12);
  for (const auto& piece : segment->pieces) EXPECT_EQ(piece.receiveProtocol, 5);
  EXPECT_EQ(channel->meta().findSegment(2)->completedTime, 0);
  EXPECT_EQ(channel->store().completedSegmentId(), 1);
  EXPECT_EQ(channel->stat().totalReceiveDuration, 2000);
  EXPECT_GT(channel->store().firstSegmentLoadTime(), 0);
  EXPECT_EQ(channel->traffic().localCacheSize, 12);

  // The manager stops before the pool is destroyed, so that its channels are done with the bucket
  // by then. The destructor of the fixture calls stop a second time.
  manager->stop();
  core::storage::Pool::instance()->exit();
  core::storage::Pool::destroyInstance();
}

TEST_F(ChannelPipelineTest, CloseRemovesTheSegmentsExceptForDownloads) {
  for (Channel::Type type : {Channel::kVod, Channel::kLive, Channel::kDownload}) {
    auto store = std::make_shared<core::storage::MemoryBucket>();
    store->open();
    auto channel = loose(type, gslb.url("/gslb/close" + std::to_string(static_cast<int>(type))));
    channel->storage = store;
    // The meta and the entries are in place before the open, so the close has something to remove.
    ASSERT_TRUE(channel->meta().parseM3u8(kVodPlaylist, 0, true));
    for (const auto& segment : channel->meta().segments)
      ASSERT_TRUE(store->write(channel->meta().channelUrl(segment.id), 0, "data", 4));
    channel->open();
    // A progress slot is held only while the channel is open; -1 means none.
    EXPECT_GE(channel->progressSlot(), 0);
    EXPECT_TRUE(channel->close());
    EXPECT_FALSE(channel->opened());
    EXPECT_GT(channel->closeTime(), 0);
    EXPECT_EQ(channel->progressSlot(), -1);
    EXPECT_TRUE(channel->meta().segments.empty());
    // The close has emptied the segment list, so the ids are counted out here. The entries are
    // gone for VOD and live, and all four are kept for a download.
    for (int64_t segment = 0; segment < 4; ++segment)
      EXPECT_EQ(store->exists(channel->meta().channelUrl(segment)), type == Channel::kDownload) << static_cast<int>(type);
  }
}

}  // namespace
}  // namespace logic::base
