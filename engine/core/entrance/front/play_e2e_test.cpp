// The engine as the player sees it: started through its main service, with
// fixtures for the server time, the load balancer and a content-delivery
// node, asked with curl and ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/network.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "testing/cdn_fixture.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::base {
namespace {

using core::entrance::ChannelFront;

const char* const kPlayedVodPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXTINF:4.000,\nseg-0.ts\n#EXTINF:4.000,\nseg-1.ts\n#EXTINF:2.500,\nseg-2.ts\n#EXT-X-ENDLIST\n";

class PlayE2E : public ::testing::Test {
 protected:
  PlayE2E() : time(static_cast<int64_t>(std::time(nullptr))) {
    testing::registerTestKinds();
    ChannelFront::install();
  }
  ~PlayE2E() override {
    core::entrance::MainService::clearHooks();
    testing::unregisterKinds();
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  std::string metaUrl(const std::string& path) const { return testing::viaLocalhost(cdn.url(path)); }

  std::string startParams() const {
    const std::string settings =
        testing_support::EngineSettings().set("core.envoriment.serviceHost.api", time.host()).json();
    return "port=0&log_type=0&data_dir=" + dir.path() + "&settings=" + core::common::urlEncode(settings);
  }

  testing_support::TempDir dir;
  testing_support::TimeFixture time;
  testing_support::GslbFixture gslb;
  testing_support::CdnFixture cdn;
};

TEST_F(PlayE2E, CurlGetsTheLocalPlaylistOfAVodStream) {
  const std::string curl = testing_support::findProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  cdn.setFile("/vod/match/index.m3u8", kPlayedVodPlaylist, "application/vnd.apple.mpegurl");
  gslb.setAnswer("/gslb/vod/match", testing_support::GslbAnswer::to(metaUrl("/vod/match/index.m3u8")));
  const std::string streamUrl = gslb.url("/gslb/vod/match?vid=42&tss=ios");

  core::entrance::MainService service;
  ASSERT_TRUE(service.initialize(startParams()));
  const std::string play = "http://127.0.0.1:" + std::to_string(service.port()) +
                           "/play?enc=base64&url=" + core::common::base64Encode(streamUrl);
  const auto result = testing_support::runProgram({curl, "-s", "-D", "-", "--max-time", "30", play}, 40);
  service.exit();

  ASSERT_EQ(result.exitCode, 0) << result.errors;
  const std::string& response = result.output;
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("Content-Type: application/x-mpegURL\r\n"), std::string::npos) << response;
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  const std::string id = core::common::md5Hex(streamUrl);
  EXPECT_EQ(testing_support::segmentLines(body),
            (std::vector<std::string>{"/play/slices/0.ts?id=" + id + "&segment=0",
                                      "/play/slices/1.ts?id=" + id + "&segment=1",
                                      "/play/slices/2.ts?id=" + id + "&segment=2"}))
      << body;
  EXPECT_EQ(body.substr(body.size() - 16), "#EXT-X-ENDLIST\r\n");
  EXPECT_GE(time.requestCount(), 1u);
  EXPECT_EQ(gslb.requestsFor("/gslb/vod/match").size(), 1u);
}

using testing_support::segmentLines;

TEST_F(PlayE2E, SegmentsThroughTheEngineEqualTheSourceFiles) {
  const std::string curl = testing_support::findProgram("curl");
  const std::string ffprobe = testing_support::findProgram("ffprobe");
  if (curl.empty() || ffprobe.empty()) GTEST_SKIP() << "curl or ffprobe is not installed";
  testing_support::HlsStream media;
  std::string error;
  if (!testing_support::makeHlsStream(testing_support::HlsStreamSpec(), media, error)) GTEST_SKIP() << error;
  ASSERT_GT(cdn.addDirectory(media.directory, "/vod/media/"), 1u);
  gslb.setAnswer("/gslb/vod/media", testing_support::GslbAnswer::to(metaUrl("/vod/media/index.m3u8")));
  // Channels that fetch their segments into the engine's storage.
  testing::registerFetchingKinds(nullptr);
  protocol::cdn::Manager::registerTransport();

  core::entrance::MainService service;
  ASSERT_TRUE(service.initialize(startParams()));
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  const std::string play = base + "/play?enc=base64&url=" + core::common::base64Encode(gslb.url("/gslb/vod/media"));
  const auto playlist = testing_support::runProgram({curl, "-s", "--max-time", "30", play}, 40);
  ASSERT_EQ(playlist.exitCode, 0) << playlist.errors;
  const std::vector<std::string> segments = segmentLines(playlist.output);
  ASSERT_EQ(segments.size(), media.segmentNames.size()) << playlist.output;

  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string source = testing_support::readFile(media.directory + "/" + media.segmentNames[i]);
    const std::string whole = dir.file("whole.ts");
    const auto plain =
        testing_support::runProgram({curl, "-s", "--max-time", "30", "-o", whole, base + segments[i]}, 40);
    ASSERT_EQ(plain.exitCode, 0) << plain.errors;
    EXPECT_TRUE(testing_support::readFile(whole) == source) << segments[i];
    // As a player asks, from the first byte on, and for the last 188.
    const auto ranged = testing_support::runProgram(
        {curl, "-s", "--max-time", "30", "-r", "0-", "-D", "-", "-o", dir.file("ranged.ts"), base + segments[i]}, 40);
    EXPECT_NE(ranged.output.find("206 Partial Content"), std::string::npos) << ranged.output;
    EXPECT_TRUE(testing_support::readFile(dir.file("ranged.ts")) == source) << segments[i];
    const auto tail = testing_support::runProgram(
        {curl, "-s", "--max-time", "30", "-r", "-188", "-o", dir.file("tail.ts"), base + segments[i]}, 40);
    EXPECT_TRUE(testing_support::readFile(dir.file("tail.ts")) == source.substr(source.size() - 188)) << segments[i];
  }

  // A real HLS client reads the whole stream through the engine.
  const auto probe = testing_support::runProgram(
      {ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", play}, 60);
  service.exit();
  ASSERT_EQ(probe.exitCode, 0) << probe.errors;
  EXPECT_NEAR(std::stod(probe.output), 6.0, 0.5) << probe.output;
}

// On a machine whose only interface is loopback (a container without a
// network) a stream server named "localhost" still plays. The test runs
// itself again inside a network namespace of its own that holds only lo.
TEST_F(PlayE2E, LocalhostPlaysWhereLoopbackIsTheOnlyInterface) {
  const std::string curl = testing_support::findProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  const char* const kInside = "SPORTSCAST_ONLY_LOOPBACK";
  if (std::getenv(kInside) == nullptr) {
    const auto probe = testing_support::runProgram({"unshare", "-rn", "ip", "link", "set", "lo", "up"}, 20);
    if (probe.exitCode != 0)
      GTEST_SKIP() << "no network namespace can be made here (unshare -rn, ip): " << probe.errors;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const auto inside = testing_support::runProgram(
        {"unshare", "-rn", "sh", "-c", std::string("ip link set lo up && ") + kInside + "=1 exec \"$0\" \"$1\"",
         testing_support::selfExecutable(), "--gtest_filter=PlayE2E." + name},
        240);
    EXPECT_EQ(inside.exitCode, 0) << inside.output << inside.errors;
    EXPECT_NE(inside.output.find("[       OK ] PlayE2E." + name), std::string::npos) << inside.output;
    const size_t played = inside.output.find("  played ");
    if (played != std::string::npos)
      std::printf("%s\n", inside.output.substr(played, inside.output.find('\n', played) - played).c_str());
    return;
  }

  // Inside: lo is the only interface.
  std::vector<core::common::NetworkInterface> interfaces;
  ASSERT_TRUE(core::common::NetworkHelper::listInterfaces(interfaces));
  for (const core::common::NetworkInterface& record : interfaces) ASSERT_EQ(record.name, "lo");
  testing_support::HlsStream media;
  std::string error;
  if (!testing_support::makeHlsStream(testing_support::HlsStreamSpec(), media, error)) GTEST_SKIP() << error;
  ASSERT_GT(cdn.addDirectory(media.directory, "/vod/lo/"), 1u);
  testing::registerFetchingKinds(nullptr);
  protocol::cdn::Manager::registerTransport();

  core::entrance::MainService service;
  ASSERT_TRUE(service.initialize(startParams()));
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  const std::string stream = "http://localhost:" + std::to_string(cdn.port()) + "/vod/lo/index.m3u8";
  const std::string play = base + "/play?enc=base64&url=" + core::common::base64Encode(stream);
  const auto playlist = testing_support::runProgram({curl, "-s", "--max-time", "30", play}, 40);
  const std::vector<std::string> segments = segmentLines(playlist.output);
  std::vector<std::string> received;
  for (const std::string& segment : segments) {
    const auto bytes = testing_support::runProgram({curl, "-s", "--max-time", "30", "-o", dir.file("s.ts"), base + segment}, 40);
    received.push_back(bytes.exitCode == 0 ? testing_support::readFile(dir.file("s.ts")) : std::string());
  }
  service.exit();
  ASSERT_EQ(segments.size(), media.segmentNames.size()) << playlist.output;
  for (size_t i = 0; i < segments.size(); ++i)
    EXPECT_TRUE(received[i] == testing_support::readFile(media.directory + "/" + media.segmentNames[i])) << i;
  std::printf("  played %s: %zu segments byte for byte, with lo the only interface\n", stream.c_str(),
              segments.size());
}

}  // namespace
}  // namespace logic::base
