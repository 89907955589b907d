// A live stream played through the local server on simulated time, against
// a content-delivery node on 127.0.0.1 whose playlist slides on by one
// segment per refresh. The playlists checked here carry no program id, so
// the channel has no peer-to-peer group and numbers the segments itself
// where the playlist does not: every segment the player is offered must be
// fetchable, a number must always name the same segment, and the numbers
// and the media sequence must run on without a jump.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/live/channel.h"
#include "engine/logic/live/live_test_util.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "testing/cdn_fixture.h"
#include "testing/service_fixtures.h"

namespace logic::live {
namespace {

using core::supernode::testing_http::RawClient;
using core::supernode::testing_http::headerValue;
using core::supernode::testing_http::payloadOf;
using core::supernode::testing_http::responseComplete;
using logic::base::testing::EngineServices;
using testing::LiveGslbAnswer;
using testing::LiveSegment;

constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kFirstServiceId = 500;
constexpr int kWindowSegments = 11;
constexpr int64_t kSegmentSeconds = 10;
constexpr const char* kPlaylistPath = "/live/match/index.m3u8";

// The live channel with its segments in the test's bucket.
using TestChannel = testing::BucketChannel;

// The bytes of source segment k: different for every segment.
std::string sourceBytes(int k) {
  return logic::base::testing::sourceBytes(1500 + static_cast<size_t>(k) * 7, static_cast<uint32_t>(k + 1));
}

struct ListedSegment {
  std::string line;
  int64_t pathId = -1;     // "/play/slices/<id>.ts"
  int64_t segmentId = -1;  // "&segment=<id>"
};

struct LocalPlaylist {
  int64_t mediaSequence = -1;
  std::vector<ListedSegment> segments;
};

LocalPlaylist readLocalPlaylist(const std::string& text) {
  LocalPlaylist out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) out.mediaSequence = core::common::toInt64(line.substr(22), -1);
    if (line.empty() || line[0] == '#') continue;
    ListedSegment segment;
    segment.line = line;
    const std::string prefix = "/play/slices/";
    if (line.rfind(prefix, 0) == 0)
      segment.pathId = core::common::toInt64(line.substr(prefix.size(), line.find(".ts") - prefix.size()), -1);
    const size_t named = line.rfind("&segment=");
    if (named != std::string::npos) segment.segmentId = core::common::toInt64(line.substr(named + 9), -1);
    out.segments.push_back(segment);
  }
  return out;
}

// Which playlist tags the source writes besides "#EXT-VEXA-M3U8-TYPE".
struct PlaylistForm {
  const char* name;
  bool segmentIds;
  bool startTimes;
};

class LivePlayTest : public ::testing::TestWithParam<PlaylistForm> {
 protected:
  LivePlayTest() : time(kNow), services(time.host(), settings()) {
    protocol::cdn::Manager::registerTransport();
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
    server = std::make_shared<core::entrance::HlsServer>(1, io, nullptr);
    server->idleTimeout = 3'600'000'000;
    front = std::make_shared<core::entrance::ChannelFront>(*server, *services.environment);
    server->setChannelManager(front);
    uint32_t port = 0;
    EXPECT_TRUE(server->startService("127.0.0.1", port, false, true));
    EXPECT_TRUE(runUntil([&] { return front->manager()->authorization()->remoteServerTime() > 0; }));
    for (int k = 0; k < 40; ++k) cdn.setFile(core::common::format("/live/match/seg%d.ts", k), sourceBytes(k));
  }
  ~LivePlayTest() override {
    server->shutdown();
    server.reset();
    front.reset();
    io.restart();
    io.poll();
    logic::base::Manager::registerKind(logic::base::Channel::kLive, nullptr);
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  static json::Value settings() {
    json::Value extra(json::objectValue);
    extra["core.keystore.defaultSecret"] = "live-play-test-secret-0000000001";
    return extra;
  }

  bool runUntil(const std::function<bool()>& predicate) { return core::common::runUntil(io, predicate); }

  // The source's playlist lists segments first .. first + 10: segment k is
  // "seg<k>.ts", its service id 500 + k, and it starts at kNow - 100 + 10 k.
  void serveWindow(int first) {
    std::vector<LiveSegment> window;
    for (int k = first; k < first + kWindowSegments; ++k) {
      LiveSegment segment;
      segment.id = kFirstServiceId + k;
      segment.start = kNow - 100 + k * kSegmentSeconds;
      segment.durationMillis = kSegmentSeconds * 1000;
      segment.uri = core::common::format("seg%d.ts", k);
      window.push_back(segment);
    }
    newestServed = first + kWindowSegments - 1;
    cdn.setFile(kPlaylistPath, testing::livePlaylist(window, GetParam().segmentIds, GetParam().startTimes),
                "application/vnd.apple.mpegurl");
  }

  std::string streamUrl() const { return gslb.url("/gslb/live/match?stream_id=match&splatid=1031"); }

  // "/play" of the stream: the local playlist.
  std::string play() {
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET /play?enc=base64&url=" + core::common::base64Encode(streamUrl()) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string& response = client.readResponses(1);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 200 OK") << response;
    return payloadOf(response);
  }

  // A segment line fetched like a player does; the engine clock moves a
  // second at a time while the channel fetches it (at most 20 s).
  std::string fetch(const std::string& line, std::string& status) {
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET " + line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (int second = 0; second <= 20; ++second) {
      client.readUntil(responseComplete, std::chrono::milliseconds(30));
      if (responseComplete(client.received()) || client.closedByPeer()) break;
      clock->advanceSeconds(1);
    }
    const std::string& response = client.received();
    status = response.substr(0, response.find("\r\n"));
    return responseComplete(response) ? payloadOf(response) : std::string();
  }

  std::shared_ptr<TestChannel> channel() const {
    return std::dynamic_pointer_cast<TestChannel>(front->manager()->findByUrl(streamUrl()));
  }

  // The source segment whose bytes these are, or -1.
  static int sourceOf(const std::string& bytes) {
    for (int k = 0; k < 40; ++k) {
      if (bytes == sourceBytes(k)) return k;
    }
    return -1;
  }

  // The source segment the window should end with at the channel's pseudo
  // play time: the first one starting at it, else the newest served. Without
  // start times in the playlist, always the newest.
  int expectedEnd(const std::shared_ptr<TestChannel>& live) const {
    if (!GetParam().startTimes) return newestServed;
    const int64_t playTime = live->pseudoPlayTime(core::common::getTimeMicros());
    for (int k = 0; k <= newestServed; ++k) {
      if (kNow - 100 + k * kSegmentSeconds >= playTime) return k;
    }
    return newestServed;
  }

  // Fetches every segment of the playlist and checks that each line names
  // one segment, that consecutive lines are consecutive source segments
  // with consecutive numbers starting at the media sequence, and that a
  // number keeps naming the same source segment from playlist to playlist.
  void checkPlaylist(const std::string& text, int endSource, const std::string& step) {
    SCOPED_TRACE(step);
    const LocalPlaylist playlist = readLocalPlaylist(text);
    ASSERT_GE(playlist.segments.size(), 6u) << text;
    int previousSource = -1;
    for (size_t i = 0; i < playlist.segments.size(); ++i) {
      const ListedSegment& listed = playlist.segments[i];
      SCOPED_TRACE(listed.line);
      EXPECT_EQ(listed.pathId, listed.segmentId);
      EXPECT_EQ(listed.segmentId, playlist.mediaSequence + static_cast<int64_t>(i)) << text;
      std::string status;
      const int source = sourceOf(fetch(listed.line, status));
      EXPECT_EQ(status, "HTTP/1.1 200 OK");
      ASSERT_GE(source, 0);
      if (previousSource >= 0) {
        EXPECT_EQ(source, previousSource + 1);
      }
      previousSource = source;

      const auto known = sourceOfNumber.emplace(listed.segmentId, source);
      EXPECT_EQ(known.first->second, source) << "number " << listed.segmentId << " named another segment before";
      const auto numbered = numberOfSource.emplace(source, listed.segmentId);
      EXPECT_EQ(numbered.first->second, listed.segmentId) << "segment " << source << " had another number before";
    }
    EXPECT_EQ(previousSource, endSource) << text;
  }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  testing_support::TimeFixture time;
  EngineServices services;
  testing_support::GslbFixture gslb;
  testing_support::CdnFixture cdn;
  std::shared_ptr<core::storage::MemoryBucket> store;
  std::shared_ptr<core::entrance::HlsServer> server;
  std::shared_ptr<core::entrance::ChannelFront> front;
  int newestServed = -1;
  std::map<int64_t, int> sourceOfNumber;
  std::map<int, int64_t> numberOfSource;
};

TEST_P(LivePlayTest, EverySegmentOfferedIsFetchableAndNumberedWithoutJumps) {
  LiveGslbAnswer answer;
  answer.location = logic::base::testing::viaLocalhost(cdn.url(kPlaylistPath));
  answer.curtime = kNow;
  answer.starttime = kNow - 3600;
  // The answer expires on the way: the meta is read anew and the segments
  // held before come back into it.
  answer.forcegslb = 121;
  gslb.setBody("/gslb/live/match", 200, answer.toJson(), "application/json");
  serveWindow(0);

  std::string text = play();
  auto live = channel();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->meta().p2pGroupId.empty());
  checkPlaylist(text, expectedEnd(live), "first playlist");

  // A new segment every 10 s; the channel refreshes every 5 s.
  for (int refresh = 1; refresh <= 14; ++refresh) {
    serveWindow(refresh);
    for (int tick = 0; tick < 2; ++tick) {
      const size_t asked = cdn.requestsFor(kPlaylistPath).size();
      clock->advanceSeconds(5);
      ASSERT_TRUE(runUntil([&] { return cdn.requestsFor(kPlaylistPath).size() > asked && !live->downloader(); }));
    }
    text = play();
    checkPlaylist(text, expectedEnd(live),
                  core::common::format("refresh %d, load-balancing reloads %d", refresh, live->pipeline().gslbReloadTimes()));
  }
  EXPECT_EQ(live->pipeline().gslbReloadTimes(), 1);
  EXPECT_EQ(gslb.requestsFor("/gslb/live/match").size(), 2u);
  // The player got to segments that only the refreshes brought.
  EXPECT_GT(numberOfSource.rbegin()->first, kWindowSegments + 10);
}

INSTANTIATE_TEST_SUITE_P(PlaylistForms, LivePlayTest,
                         ::testing::Values(PlaylistForm{"SegmentIdsAndStartTimes", true, true},
                                           PlaylistForm{"SegmentIdsOnly", true, false},
                                           PlaylistForm{"StartTimesOnly", false, true},
                                           PlaylistForm{"NeitherIdsNorStartTimes", false, false}),
                         [](const ::testing::TestParamInfo<PlaylistForm>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logic::live
