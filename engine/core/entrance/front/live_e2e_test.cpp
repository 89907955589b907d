// A live stream end to end: the engine started through its main service,
// a load balancer and a live source on 127.0.0.1 whose playlist slides over
// ffmpeg-made segments in real time, and ffmpeg reading 20 s of the stream
// through the engine's loopback URL. The segments the engine serves equal
// their sources.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/live/channel.h"
#include "engine/logic/live/live_test_util.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "testing/engine_settings.h"
#include "testing/http_fixture.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::live {
namespace {

constexpr const char* kSecret = "live-end-to-end-test-secret-0001";
constexpr int64_t kFirstId = 1000;

// The durations of a playlist's segments (ms), in order.
std::vector<int64_t> durationsOf(const std::string& playlist) {
  std::vector<int64_t> out;
  size_t at = 0;
  while ((at = playlist.find("#EXTINF:", at)) != std::string::npos) {
    at += 8;
    out.push_back(static_cast<int64_t>(std::stod(playlist.substr(at, playlist.find(',', at) - at)) * 1000.0));
  }
  return out;
}

using testing_support::segmentLines;

// A live source: segment k of the stream starts at `start` + the durations
// before it and is listed once it is complete (in wall time). A playlist
// request lists the complete segments from its "abtimeshift" on (the last
// ten without one); the segments are served whole.
class LiveSource {
 public:
  LiveSource(const testing_support::HlsStream& media, int64_t start)
      : server_([this](const testing_support::RecordedRequest& request, testing_support::HttpFixtureConnection& out) {
          answer(request, out);
        }) {
    const std::vector<int64_t> durations = durationsOf(testing_support::readFile(media.playlistPath));
    int64_t begin = start * 1000;
    for (size_t k = 0; k < media.segmentNames.size() && k < durations.size(); ++k) {
      testing::LiveSegment segment;
      segment.id = kFirstId + static_cast<int64_t>(k);
      segment.start = begin / 1000;
      segment.durationMillis = durations[k];
      segment.uri = media.segmentNames[k];
      if (k == 0) segment.programId = "match";
      segments_.push_back(segment);
      files_.push_back(testing_support::readFile(media.directory + "/" + media.segmentNames[k]));
      begin += durations[k];
    }
  }

  std::string playlistUrl() const {
    return logic::base::testing::viaLocalhost(server_.baseUrl() + "/live/match.m3u8");
  }
  size_t playlistRequests() const { return server_.requestsFor("/live/match.m3u8").size(); }
  // The source bytes of the segment with that id.
  const std::string* file(int64_t id) const {
    const int64_t k = id - kFirstId;
    return k >= 0 && k < static_cast<int64_t>(files_.size()) ? &files_[static_cast<size_t>(k)] : nullptr;
  }
  size_t segmentCount() const { return segments_.size(); }

 private:
  void answer(const testing_support::RecordedRequest& request, testing_support::HttpFixtureConnection& out) {
    if (request.path == "/live/match.m3u8") {
      const int64_t nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
      std::vector<testing::LiveSegment> complete;
      for (const testing::LiveSegment& segment : segments_) {
        if (segment.start * 1000 + segment.durationMillis <= nowMillis) complete.push_back(segment);
      }
      std::vector<testing::LiveSegment> window;
      const auto from = request.queryParameters.find("abtimeshift");
      if (from != request.queryParameters.end()) {
        const int64_t since = core::common::toInt64(from->second, 0);
        for (const testing::LiveSegment& segment : complete) {
          if (segment.start >= since) window.push_back(segment);
        }
      } else {
        window.assign(complete.size() > 10 ? complete.end() - 10 : complete.begin(), complete.end());
      }
      if (window.empty() && !complete.empty()) window.push_back(complete.back());
      if (!window.empty()) window.front().programId = "match";
      const std::string body = testing::livePlaylist(window);
      out.send(testing_support::answerHead(200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, body.size()) +
               body);
      return;
    }
    for (size_t k = 0; k < segments_.size(); ++k) {
      if (request.path != "/live/" + segments_[k].uri) continue;
      out.send(testing_support::answerHead(200, {{"Content-Type", "video/mp2t"}}, files_[k].size()) + files_[k]);
      return;
    }
    out.send(testing_support::answerHead(404, {}, 0));
  }

  std::vector<testing::LiveSegment> segments_;
  std::vector<std::string> files_;
  // Last, so that it stops before the segments go away.
  testing_support::HttpFixture server_;
};

class LiveE2E : public ::testing::Test {
 protected:
  LiveE2E() : time(static_cast<int64_t>(std::time(nullptr))) {
    core::entrance::ChannelFront::install();
    protocol::cdn::Manager::registerTransport();
    registerChannelKind();
  }
  ~LiveE2E() override {
    core::entrance::MainService::clearHooks();
    logic::base::Manager::registerKind(logic::base::Channel::kLive, nullptr);
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  std::string startParams() const {
    const std::string settings = testing_support::EngineSettings()
                                     .set("core.envoriment.serviceHost.api", time.host())
                                     .set("core.envoriment.serviceHost.selector", "127.0.0.1:1")
                                     .set("core.keystore.defaultSecret", kSecret)
                                     .json();
    return "port=0&log_type=0&data_dir=" + dir.path() + "&settings=" + core::common::urlEncode(settings);
  }

  testing_support::TempDir dir;
  testing_support::TimeFixture time;
  testing_support::GslbFixture gslb;
};

TEST_F(LiveE2E, FfmpegPlaysTwentySecondsAndSegmentsEqualTheirSources) {
  const std::string ffmpeg = testing_support::findProgram("ffmpeg");
  const std::string curl = testing_support::findProgram("curl");
  if (ffmpeg.empty() || curl.empty()) GTEST_SKIP() << "ffmpeg or curl is not installed";
  testing_support::HlsStream media;
  std::string error;
  testing_support::HlsStreamSpec spec;
  spec.seconds = 60;
  spec.segmentSeconds = 2;
  if (!testing_support::makeHlsStream(spec, media, error)) GTEST_SKIP() << error;

  // The stream began 12 s ago: six segments are complete.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  LiveSource source(media, now - 12);
  ASSERT_EQ(source.segmentCount(), 30u);
  testing::LiveGslbAnswer answer;
  answer.location = source.playlistUrl();
  answer.livesftime = 0;
  answer.curtime = now;
  answer.starttime = now - 12;
  gslb.setBody("/gslb/live/match", 200, answer.toJson(), "application/json");
  const std::string streamUrl = gslb.url("/gslb/live/match?stream_id=match&splatid=1031");

  core::entrance::MainService service;
  ASSERT_TRUE(service.initialize(startParams()));
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  const std::string play = base + "/play?enc=base64&url=" + core::common::base64Encode(streamUrl);

  const auto played = testing_support::runProgram({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-progress",
                                                   "pipe:1", "-t", "20", "-i", play, "-f", "null", "-"},
                                                  120);
  EXPECT_EQ(played.exitCode, 0) << played.errors;
  // Its last progress report: 20 s of media were read.
  const size_t reported = played.output.rfind("out_time_us=");
  ASSERT_NE(reported, std::string::npos) << played.output;
  EXPECT_GE(core::common::toInt64(played.output.substr(reported + 12, played.output.find('\n', reported) - reported - 12)),
            19'000'000)
      << played.output;

  // The segments the engine lists now, fetched through it.
  const auto playlist = testing_support::runProgram({curl, "-s", "--max-time", "30", play}, 40);
  ASSERT_EQ(playlist.exitCode, 0) << playlist.errors;
  const std::vector<std::string> lines = segmentLines(playlist.output);
  EXPECT_GE(lines.size(), 8u) << playlist.output;
  EXPECT_EQ(playlist.output.find("#EXT-X-ENDLIST"), std::string::npos);
  for (const std::string& line : lines) {
    const int64_t id = core::common::toInt64(line.substr(line.rfind("segment=") + 8), -1);
    const std::string* source_bytes = source.file(id);
    ASSERT_NE(source_bytes, nullptr) << line;
    const std::string out = dir.file("segment.ts");
    const auto fetched = testing_support::runProgram({curl, "-s", "--max-time", "30", "-o", out, base + line}, 40);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.errors;
    EXPECT_TRUE(testing_support::readFile(out) == *source_bytes) << line;
  }
  service.exit();

  // The load balancer got the signed request; the meta was refreshed on the
  // way.
  const auto requests = gslb.requestsFor("/gslb/live/match");
  ASSERT_EQ(requests.size(), 1u);
  const std::string tm = requests[0].queryParameters.at("tm");
  EXPECT_EQ(requests[0].queryParameters.at("key"), core::common::md5Hex("match," + tm + "," + kSecret));
  EXPECT_GE(source.playlistRequests(), 4u);
}

}  // namespace
}  // namespace logic::live
