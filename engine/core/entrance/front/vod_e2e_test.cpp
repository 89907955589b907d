// The engine as a player meets it, with real programs: ffmpeg makes a 10 s
// HLS stream, nginx serves it (with Range) on a port the test picks, the
// engine runs in this process with its server-time URL on a small fixture,
// and ffprobe and curl play the engine's loopback "/play" URL.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/upload_schedule.h"
#include "engine/logic/vod/channel.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::vod {
namespace {

using Nginx = testing_support::NginxFileServer;

using testing_support::segmentLines;

// Secrets no reply of the engine may show.
constexpr const char* kSigningSecret = "e2e-signing-secret";
constexpr const char* kProxyPassword = "cHJveHktcGFzcw";  // Base64 of the proxy's password

class VodChannelE2E : public ::testing::Test {
 protected:
  VodChannelE2E() : time(static_cast<int64_t>(std::time(nullptr))) {
    protocol::cdn::Manager::registerTransport();
    core::entrance::ChannelFront::install();
    logic::base::installUploadScheduling();
    registerChannelKind();
  }
  ~VodChannelE2E() override {
    core::entrance::MainService::clearHooks();
    logic::base::Channel::setUploadScheduleMaker(nullptr);
    logic::base::Manager::registerKind(logic::base::Channel::kVod, nullptr);
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  std::string startParams() const {
    const std::string settings = testing_support::EngineSettings()
                                     .set("core.envoriment.serviceHost.api", time.host())
                                     .set("core.envoriment.serviceHost.gslb", "127.0.0.1:1")
                                     .set("core.keystore.defaultSecret", kSigningSecret)
                                     .json();
    // The application's own id (3003), as the application starts the engine.
    return "port=0&app_id=3003&log_type=0&data_dir=" + engineDir.path() +
           "&settings=" + core::common::urlEncode(settings);
  }

  // The stream's files copied into the directory nginx serves.
  void serveMedia(const testing_support::HlsStream& media) {
    testing_support::writeFile(www.file("index.m3u8"), testing_support::readFile(media.playlistPath));
    for (const std::string& name : media.segmentNames)
      testing_support::writeFile(www.file(name), testing_support::readFile(media.directory + "/" + name));
  }

  // Plays the playlist at path through the engine: ffprobe's duration, and
  // every segment of the local playlist fetched with curl against its
  // source file.
  void playThroughTheEngine(const Nginx& nginx, const std::string& path,
                            const testing_support::HlsStream& media) {
    const std::string curl = testing_support::findProgram("curl");
    const std::string ffprobe = testing_support::findProgram("ffprobe");
    core::entrance::MainService service;
    ASSERT_TRUE(service.initialize(startParams()));
    const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
    const std::string play = base + "/play?enc=base64&url=" + core::common::base64Encode(nginx.url(path));

    const auto probe = testing_support::runProgram(
        {ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", play}, 90);
    ASSERT_EQ(probe.exitCode, 0) << probe.errors;
    EXPECT_NEAR(std::stod(probe.output), 10.0, 0.3) << probe.output;

    const auto playlist = testing_support::runProgram({curl, "-s", "--max-time", "30", play}, 40);
    ASSERT_EQ(playlist.exitCode, 0) << playlist.errors;
    const std::vector<std::string> slices = segmentLines(playlist.output);
    ASSERT_EQ(slices.size(), media.segmentNames.size()) << playlist.output;
    for (size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i].rfind("/play/slices/", 0), 0u) << slices[i];
      const std::string saved = engineDir.file("slice.ts");
      const auto fetched =
          testing_support::runProgram({curl, "-s", "--fail", "--max-time", "30", "-o", saved, base + slices[i]}, 40);
      ASSERT_EQ(fetched.exitCode, 0) << slices[i] << " " << fetched.errors;
      EXPECT_EQ(core::common::md5Hex(testing_support::readFile(saved)),
                core::common::md5Hex(testing_support::readFile(media.directory + "/" + media.segmentNames[i])))
          << slices[i];
    }
    service.exit();
  }

  // Skips (returns false) when a program is missing; otherwise makes the
  // stream and starts nginx on it.
  bool prepare(testing_support::HlsStream& media, std::unique_ptr<Nginx>& nginx) {
    const std::string nginxProgram = testing_support::nginxProgram();
    if (nginxProgram.empty() || testing_support::findProgram("curl").empty() ||
        testing_support::findProgram("ffprobe").empty()) {
      skipReason = "nginx, curl or ffprobe is not installed";
      return false;
    }
    std::string error;
    testing_support::HlsStreamSpec spec;
    spec.seconds = 10;
    spec.segmentSeconds = 2;
    if (!testing_support::makeHlsStream(spec, media, error)) {
      skipReason = error;
      return false;
    }
    serveMedia(media);
    nginx = std::make_unique<Nginx>(nginxProgram, www.path(), nginxDir.path());
    return true;
  }

  testing_support::TempDir engineDir;
  testing_support::TempDir www;
  testing_support::TempDir nginxDir;
  testing_support::TimeFixture time;
  std::string skipReason;
};

TEST_F(VodChannelE2E, FfprobeAndCurlPlayAStreamNginxServes) {
  testing_support::HlsStream media;
  std::unique_ptr<Nginx> nginx;
  if (!prepare(media, nginx)) GTEST_SKIP() << skipReason;
  ASSERT_NE(nginx->port(), 0) << testing_support::readFile(nginxDir.file("error.log"));
  playThroughTheEngine(*nginx, "/index.m3u8", media);
  // The engine asked nginx for the playlist and every segment.
  const std::string log = nginx->accessLog();
  EXPECT_NE(log.find("GET /index.m3u8?"), std::string::npos) << log;
  for (const std::string& name : media.segmentNames) EXPECT_NE(log.find("GET /" + name), std::string::npos) << name;
}

TEST_F(VodChannelE2E, CheckedPiecesComeFromNginxByRange) {
  testing_support::HlsStream media;
  std::unique_ptr<Nginx> nginx;
  if (!prepare(media, nginx)) GTEST_SKIP() << skipReason;
  ASSERT_NE(nginx->port(), 0) << testing_support::readFile(nginxDir.file("error.log"));
  // A piece line per 512 bytes of each segment: a segment has more pieces than
  // one request message to a node holds (50), so it comes in several runs,
  // each a Range request.
  testing_support::writeFile(www.file("checked.m3u8"), testing_support::checkedPlaylist(media, 512));
  playThroughTheEngine(*nginx, "/checked.m3u8", media);
  // Segments came in ranges (206 answers).
  const std::string log = nginx->accessLog();
  EXPECT_NE(log.find("\" 206 "), std::string::npos) << log;
}

TEST_F(VodChannelE2E, CurlReadsTheStateRoutesWithoutSecrets) {
  testing_support::HlsStream media;
  std::unique_ptr<Nginx> nginx;
  if (!prepare(media, nginx)) GTEST_SKIP() << skipReason;
  ASSERT_NE(nginx->port(), 0) << testing_support::readFile(nginxDir.file("error.log"));
  const std::string curl = testing_support::findProgram("curl");
  core::entrance::MainService service;
  ASSERT_TRUE(service.initialize(startParams()));
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  const std::string url = core::common::urlEncode(core::common::base64Encode(nginx->url("/index.m3u8")));
  const auto fetch = [&](const std::vector<std::string>& extra, const std::string& target) {
    std::vector<std::string> argv = {curl, "-s", "--max-time", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base + target);
    return testing_support::runProgram(argv, 40);
  };
  const auto played = fetch({"--fail"}, "/play?enc=base64&url=" + url);
  ASSERT_EQ(played.exitCode, 0) << played.errors;
  // The application hands the engine its system proxy, with credentials.
  service.setSystemProxy(std::string("http://127.0.0.1:1/proxy?enc=base64&username=dXNlcg==&password=") +
                         kProxyPassword + "==");

  std::string replies;
  const std::string headers = engineDir.file("headers.txt");
  const auto current = fetch({"--compressed", "-D", headers}, "/state/current");
  ASSERT_EQ(current.exitCode, 0) << current.errors;
  EXPECT_NE(testing_support::readFile(headers).find("Content-Encoding: "), std::string::npos);
  json::Value reply;
  ASSERT_TRUE(reply.parse(current.output)) << current.output;
  EXPECT_EQ(reply.get("state").get("resources").size(), 1u);
  replies += current.output;

  const auto report = fetch({"--compressed"}, "/state/current?ozm=1&needCurrentProcess=1");
  ASSERT_TRUE(reply.parse(report.output)) << report.output;
  EXPECT_EQ(reply.get("channels").size(), 1u);
  EXPECT_FALSE(reply.get("system").get("process").get("commandLine").asString().empty());
  replies += report.output;

  // The application's state URL.
  const auto state = fetch({}, "/state/play?enc=base64&url=" + url + "&ozm=1&simple=1&maxDuration=1000&gslb=1");
  ASSERT_TRUE(reply.parse(state.output)) << state.output;
  EXPECT_EQ(reply.get("errorCode").asInt(), 0);
  EXPECT_EQ(reply.get("data").get("gslbData").get("nodelist").type(), json::arrayValue);
  replies += state.output;
  replies += fetch({}, "/state/play?enc=base64&url=" + url).output;
  replies += fetch({}, "/show-player").output;

  const auto missing = fetch({"-o", "/dev/null", "-w", "%{http_code}"},
                             "/state/play?enc=base64&url=" + core::common::base64Encode("http://nothing.example/"));
  EXPECT_EQ(missing.output, "404");
  const auto foreign = fetch({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: a.invalid"}, "/state/current");
  EXPECT_EQ(foreign.output, "403");

  EXPECT_EQ(replies.find(kSigningSecret), std::string::npos);
  EXPECT_EQ(replies.find(kProxyPassword), std::string::npos);
  EXPECT_NE(replies.find("username=***"), std::string::npos);
  service.exit();
}

}  // namespace
}  // namespace logic::vod
