// A real-time stream end to end: ffmpeg publishes a test pattern and a tone
// (H.264 and AAC) into nginx's RTMP module, the engine (started through its
// main service) relays the stream of "rtmp://.../live/<name>?debuglink=1",
// and ffprobe and ffmpeg play it through the engine's "/stream" paths as
// HTTP FLV, HTTP MPEG-TS and RTSP with RTP over UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/entrance/stream/rtsp_server.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/rtlstream/rtp_session.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "engine/protocol/cdn/rtl_session.h"
#include "testing/engine_settings.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::rtlstream {
namespace {

using core::entrance::MainService;

int countLines(const std::string& text, const std::string& line) {
  int count = 0;
  for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
    count += (at == 0 || text[at - 1] == '\n') ? 1 : 0;
  return count;
}

// ffmpeg's error lines without those a busy machine causes on RTP over UDP:
// datagrams lost or late on loopback leave gaps in the packet numbers and
// timestamps that do not rise. Anything else still counts.
std::string udpDecodeErrors(const std::string& errors) {
  std::string kept;
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("non monotonically increasing dts") != std::string::npos ||
        line.find("max delay reached") != std::string::npos || line.find("RTP: missed") != std::string::npos)
      continue;
    kept += line + "\n";
  }
  return kept;
}

class StreamChannelE2E : public ::testing::Test {
 protected:
  StreamChannelE2E() : time(static_cast<int64_t>(std::time(nullptr))) {
    core::entrance::ChannelFront::install();
    core::entrance::RTSPServer::install();
    protocol::cdn::Manager::registerTransport();
    protocol::cdn::RtlSession::registerTransport();
    registerChannelKind();
  }
  ~StreamChannelE2E() override {
    MainService::clearHooks();
    logic::base::Manager::registerKind(logic::base::Channel::kStream, nullptr);
    protocol::cdn::Manager::setStreamSessionFactory(nullptr);
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  void SetUp() override {
    const std::string nginx = testing_support::nginxProgram();
    const std::string module = testing_support::nginxRtmpModule();
    ffmpeg = testing_support::findProgram("ffmpeg");
    ffprobe = testing_support::findProgram("ffprobe");
    if (nginx.empty() || module.empty() || ffmpeg.empty() || ffprobe.empty())
      GTEST_SKIP() << "nginx, its RTMP module (libnginx-mod-rtmp), ffmpeg or ffprobe is not installed";
    source = std::make_unique<testing_support::NginxProcess>(
        nginx, work.path(),
        [](int port) {
          return "rtmp {\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                 ";\n    chunk_size 4096;\n    application live { live on; }\n  }\n}\n";
        },
        "load_module " + module + ";\n");
    ASSERT_NE(source->port(), 0) << testing_support::readFile(work.file("error.log"));
    publisher = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ffmpeg, "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-tune", "zerolatency", "-g", "25", "-c:a", "aac", "-t", "300", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(source->port()) + "/live/cam"},
        work.file("publisher.log"));
  }

  std::string startParams() const {
    const std::string settings = testing_support::EngineSettings()
                                     .set("core.envoriment.serviceHost.api", time.host())
                                     .set("core.envoriment.serviceHost.selector", "127.0.0.1:1")
                                     .set("core.envoriment.serviceHost.gslb", "127.0.0.1:1")
                                     .json();
    return "port=0&log_type=0&enable_rtl_stream=1&data_dir=" + work.file("engine") +
           "&settings=" + core::common::urlEncode(settings);
  }
  std::string query() const {
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(source->port()) + "/live/cam?debuglink=1";
    return "?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(url));
  }
  // Runs work on the engine's event loop and hands back its answer.
  template <typename T>
  T onEngine(MainService& service, const std::function<T()>& work) {
    std::promise<T> answer;
    std::future<T> ready = answer.get_future();
    boost::asio::post(*service.ioContext(), [&] { answer.set_value(work()); });
    return ready.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? ready.get() : T();
  }
  // Waits (in wall time, as long as the engine takes) until the engine
  // reports the state.
  bool engineReaches(MainService& service, const std::function<bool()>& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (onEngine<bool>(service, state)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::future<testing_support::RunResult> start(const std::vector<std::string>& argv) {
    return std::async(std::launch::async, [argv] { return testing_support::runProgram(argv, 120); });
  }

  testing_support::TempDir work;
  testing_support::TimeFixture time;
  std::string ffmpeg;
  std::string ffprobe;
  std::unique_ptr<testing_support::NginxProcess> source;
  std::unique_ptr<testing_support::ChildProcess> publisher;
};

TEST_F(StreamChannelE2E, FfprobeAndFfmpegPlayTheStreamAsFlvTsAndRtsp) {
  MainService service;
  ASSERT_TRUE(service.initialize(startParams()));
  const std::string base = "127.0.0.1:" + std::to_string(service.port());
  const std::string flv = "http://" + base + "/stream/live.flv" + query();
  const std::string ts = "http://" + base + "/stream/live.ts" + query();
  const std::vector<std::string> probe = {ffprobe, "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                          "-of", "csv=p=0"};
  auto probeOf = [&](const std::string& url) {
    std::vector<std::string> argv = probe;
    argv.push_back(url);
    return start(argv);
  };
  auto decodeOf = [&](const std::vector<std::string>& input) {
    std::vector<std::string> argv = {ffmpeg, "-nostdin", "-v", "error", "-t", "5"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-f", "null", "-"});
    return start(argv);
  };
  auto probeFlv = probeOf(flv);
  auto probeTs = probeOf(ts);
  auto decodeFlv = decodeOf({"-i", flv});
  auto decodeTs = decodeOf({"-i", ts});
  for (auto* run : {&probeFlv, &probeTs}) {
    const testing_support::RunResult result = run->get();
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    // (MPEG-TS streams are listed again under their program.)
    EXPECT_GE(countLines(result.output, "h264,320,240"), 1) << result.output;
    EXPECT_GE(countLines(result.output, "aac"), 1) << result.output;
  }
  for (auto* run : {&decodeFlv, &decodeTs}) {
    const testing_support::RunResult result = run->get();
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
  }

  // RTSP with RTP over UDP: the SDP names the parameter sets, and packets
  // of both streams arrive; a second client decodes cleanly.
  const std::string rtsp = "rtsp://" + base + "/stream/live" + query();
  const testing_support::RunResult described =
      testing_support::runProgram({ffprobe, "-v", "verbose", "-rtsp_transport", "udp", "-show_entries",
                                   "stream=codec_name,width,height:packet=codec_type", "-read_intervals", "%+3",
                                   "-of", "csv", rtsp},
                                  120);
  EXPECT_EQ(described.exitCode, 0) << described.errors;
  EXPECT_NE(described.errors.find("a=fmtp:96 packetization-mode=0; sprop-parameter-sets="), std::string::npos)
      << described.errors;
  EXPECT_NE(described.errors.find("mode=AAC-hbr;config="), std::string::npos);
  EXPECT_EQ(countLines(described.output, "stream,h264,320,240"), 1) << described.output;
  EXPECT_EQ(countLines(described.output, "stream,aac"), 1) << described.output;
  EXPECT_GT(countLines(described.output, "packet,video"), 10) << described.output;
  EXPECT_GT(countLines(described.output, "packet,audio"), 10) << described.output;
  const testing_support::RunResult decoded = decodeOf({"-rtsp_transport", "udp", "-i", rtsp}).get();
  EXPECT_EQ(decoded.exitCode, 0) << decoded.errors;
  EXPECT_EQ(udpDecodeErrors(decoded.errors), "") << decoded.errors;

  // The clients are gone: their outputs leave the channel, the RTSP
  // sessions end and their ports are free again.
  core::entrance::HlsServer* server = service.server().get();
  EXPECT_TRUE(engineReaches(service, [&] {
    const auto front = std::dynamic_pointer_cast<core::entrance::ChannelFront>(server->channelManager());
    const auto streams = std::dynamic_pointer_cast<core::entrance::RTSPServer>(server->streamFront());
    if (!front || !streams || front->manager()->channels().size() != 1) return false;
    const auto channel = std::dynamic_pointer_cast<Channel>(front->manager()->channels().begin()->second);
    return channel && channel->outputCount() == 0 && streams->sessionCount() == 0 &&
           core::entrance::rtl::RtpPortTable::instance().usedCount() == 0;
  }));
  service.exit();
}

}  // namespace
}  // namespace logic::rtlstream
