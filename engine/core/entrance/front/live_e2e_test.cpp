// A live stream end to end: the engine started through its main service,
// a load balancer and a live source on 127.0.0.1 whose playlist slides over
// ffmpeg-made segments in real time, and ffmpeg reading 20 s of the stream
// through the engine's loopback URL. The segments the engine serves equal
// their sources.
#include <gtest/gtest.h>

#include <ctime>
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
#include "engine/logic/live/live_source_test_util.h"
#include "engine/logic/live/live_test_util.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::live {
namespace {

constexpr const char* kSecret = "live-end-to-end-test-secret-0001";
using testing::LiveSource;
using testing_support::segmentLines;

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
  // way (every 5 s of real time: how many times depends on how fast the
  // machine played, so one refresh at least).
  const auto requests = gslb.requestsFor("/gslb/live/match");
  ASSERT_EQ(requests.size(), 1u);
  const std::string tm = requests[0].queryParameters.at("tm");
  EXPECT_EQ(requests[0].queryParameters.at("key"), core::common::md5Hex("match," + tm + "," + kSecret));
  EXPECT_GE(source.playlistRequests(), 2u);
}

}  // namespace
}  // namespace logic::live
