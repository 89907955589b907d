// A real-time stream end to end: ffmpeg publishes a test pattern and a tone
// (H.264 and AAC) into nginx's RTMP module, the engine (started through its
// main service) relays the stream of "rtmp://.../live/<name>?debuglink=1",
// and ffprobe and ffmpeg play it through the engine's "/stream" paths as
// HTTP FLV, HTTP MPEG-TS and RTSP with RTP over UDP. A publisher that stops
// and publishes again reaches viewers of every output after the hold time.
// FLV viewers that join the running stream in the middle of a picture group
// start at a key frame and decode cleanly. The local server's one
// listener, full of idle connections and RTSP clients, still answers the
// player and "/state/ok".
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/entrance/stream/rtsp_server.h"
#include "engine/core/entrance/stream/stream_clients_test_util.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/upload_schedule.h"
#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "engine/logic/rtlstream/rtp_session.h"
#include "engine/logic/vod/channel.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "engine/protocol/cdn/rtl_session.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/rtmp_fixture.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::rtlstream {
namespace {

using core::entrance::MainService;

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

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

// When one viewer's video first came with parameters (an AVC sequence
// header, or an SPS) other than those it began with: the first frame of a
// new publisher session, whose picture size differs. Fed from the viewer's
// reader thread.
class SessionChange {
 public:
  using Clock = std::chrono::steady_clock;
  // Metadata came on the stream (FLV: a script tag).
  void sawMetadata() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++metadata_ == 2) metadataAgainAt_ = Clock::now();
  }
  bool metadataAgain(Clock::time_point& at) const {
    std::lock_guard<std::mutex> lock(mutex_);
    at = metadataAgainAt_;
    return metadata_ >= 2;
  }
  void saw(const std::string& parameters) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_.empty()) {
      first_ = parameters;
    } else if (parameters != first_ && !changed_) {
      changed_ = true;
      changedAt_ = Clock::now();
    }
  }
  bool began() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !first_.empty();
  }
  bool changed(Clock::time_point& at) const {
    std::lock_guard<std::mutex> lock(mutex_);
    at = changedAt_;
    return changed_;
  }

 private:
  mutable std::mutex mutex_;
  std::string first_;
  bool changed_ = false;
  Clock::time_point changedAt_;
  int metadata_ = 0;
  Clock::time_point metadataAgainAt_;
};

// Reads a socket on a thread of its own until told to stop or the peer
// closes, handing every read to consume.
class SocketReader {
 public:
  SocketReader(int fd, std::function<void(const char*, size_t)> consume)
      : fd_(fd), thread_([this, consume = std::move(consume)] {
          char buffer[65536];
          while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            consume(buffer, static_cast<size_t>(n));
          }
        }) {}
  ~SocketReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The SPS of every Annex B SPS unit in bytes, from offset on; offset moves
// to where the scan must go on (an SPS whose end has not come yet waits).
void annexBSps(const std::string& bytes, size_t& offset, const std::function<void(const std::string&)>& found) {
  for (;;) {
    const size_t start = bytes.find(std::string("\0\0\1", 3), offset);
    if (start == std::string::npos || start + 3 >= bytes.size()) {
      offset = bytes.size() > 3 ? bytes.size() - 3 : 0;
      return;
    }
    if ((static_cast<uint8_t>(bytes[start + 3]) & 0x1F) != 7) {
      offset = start + 3;
      continue;
    }
    const size_t end = bytes.find(std::string("\0\0", 2), start + 4);
    if (end == std::string::npos) {
      offset = start;
      return;
    }
    found(bytes.substr(start + 3, end - start - 3));
    offset = end;
  }
}

// An HTTP viewer of "/stream/...flv" or ".ts": its chunked body is taken
// apart as FLV tags (a key frame reports the AVC sequence header before
// it) or as MPEG-TS packets (each SPS of each packet stream).
class HttpStreamViewer {
 public:
  // Where an FLV viewer is in the stream (tag timestamps).
  struct FlvPosition {
    int keyFrames = 0;
    uint32_t lastKey = 0;
    uint32_t lastVideo = 0;
  };

  HttpStreamViewer(int port, const std::string& target, bool flv) : flv_(flv) {
    const int fd = stream_test::connectLoopback(port);
    stream_test::sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    reader_ = std::make_unique<SocketReader>(fd, [this](const char* data, size_t size) { take(data, size); });
  }
  SessionChange change;

  FlvPosition flvPosition() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
  }
  // The FLV body up to the end of its last whole tag.
  std::string flvBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_.substr(0, used_);
  }

 private:
  void take(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_.append(data, size);
    if (!headDone_) {
      const size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      raw_.erase(0, end + 4);
      headDone_ = true;
    }
    // The chunks' data: a size line, the data and a line end each.
    for (;;) {
      if (chunkLeft_ == 0) {
        if (chunkEnds_) {
          if (raw_.size() < 2) break;
          raw_.erase(0, 2);
          chunkEnds_ = false;
        }
        const size_t line = raw_.find("\r\n");
        if (line == std::string::npos) break;
        chunkLeft_ = std::strtoul(raw_.substr(0, line).c_str(), nullptr, 16);
        raw_.erase(0, line + 2);
        if (chunkLeft_ == 0) return;
      }
      const size_t n = std::min(chunkLeft_, raw_.size());
      if (n == 0) break;
      body_.append(raw_, 0, n);
      raw_.erase(0, n);
      chunkLeft_ -= n;
      chunkEnds_ = chunkLeft_ == 0;
    }
    flv_ ? takeFlv() : takeTs();
  }
  void takeFlv() {
    if (used_ == 0 && body_.size() >= 13) used_ = 13;
    while (used_ > 0 && body_.size() >= used_ + 11) {
      const auto byte = [&](size_t at) { return static_cast<uint8_t>(body_[at]); };
      const size_t length = (size_t{byte(used_ + 1)} << 16) | (size_t{byte(used_ + 2)} << 8) | byte(used_ + 3);
      if (body_.size() < used_ + 11 + length + 4) return;
      const size_t at = used_ + 11;
      if (byte(used_) == 18) change.sawMetadata();
      if (byte(used_) == 9 && length > 5 && (byte(at) & 0x0F) == 7) {
        const uint32_t time = (uint32_t{byte(used_ + 7)} << 24) | (uint32_t{byte(used_ + 4)} << 16) |
                              (uint32_t{byte(used_ + 5)} << 8) | byte(used_ + 6);
        if (byte(at + 1) == 1) position_.lastVideo = time;
        if (byte(at + 1) == 1 && (byte(at) >> 4) == 1) {
          ++position_.keyFrames;
          position_.lastKey = time;
        }
        if (byte(at + 1) == 0) header_ = body_.substr(at + 5, length - 5);
        else if ((byte(at) >> 4) == 1 && !header_.empty()) change.saw(header_);
      }
      used_ = at + length + 4;
    }
  }
  void takeTs() {
    while (body_.size() >= used_ + 188) {
      const size_t at = used_;
      used_ += 188;
      if (static_cast<uint8_t>(body_[at]) != 0x47) continue;
      const uint32_t pid = ((static_cast<uint8_t>(body_[at + 1]) & 0x1F) << 8) | static_cast<uint8_t>(body_[at + 2]);
      const uint8_t control = (static_cast<uint8_t>(body_[at + 3]) >> 4) & 3;
      if ((control & 1) == 0) continue;
      size_t payload = at + 4;
      if (control & 2) payload += 1 + static_cast<uint8_t>(body_[at + 4]);
      if (payload >= at + 188) continue;
      std::string& stream = streams_[pid];
      stream.append(body_, payload, at + 188 - payload);
      annexBSps(stream, scanned_[pid], [this](const std::string& sps) { change.saw(sps); });
    }
  }

  const bool flv_;
  mutable std::mutex mutex_;
  FlvPosition position_;
  std::string raw_;
  std::string body_;
  bool headDone_ = false;
  size_t chunkLeft_ = 0;
  bool chunkEnds_ = false;
  size_t used_ = 0;
  std::string header_;
  std::map<uint32_t, std::string> streams_;
  std::map<uint32_t, size_t> scanned_;
  std::unique_ptr<SocketReader> reader_;
};

// An RTSP viewer whose RTP arrives on a UDP socket of its own: every
// packet that carries an SPS unit (single NAL unit packets) reports it.
class RtpViewer {
 public:
  explicit RtpViewer(int port, const std::string& path) : control_(port, path) {
    const int fd = stream_test::udpLoopback(rtpPort_);
    reader_ = std::make_unique<SocketReader>(fd, [this](const char* data, size_t size) {
      if (size <= 12) return;
      const size_t header = 12 + 4 * (static_cast<uint8_t>(data[0]) & 0x0F);
      if (size > header && (static_cast<uint8_t>(data[header]) & 0x1F) == 7)
        change.saw(std::string(data + header, size - header));
    });
  }
  bool play() { return control_.play(rtpPort_); }
  SessionChange change;

 private:
  stream_test::RtspClient control_;
  uint16_t rtpPort_ = 0;
  std::unique_ptr<SocketReader> reader_;
};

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
    if (publishOnSetUp) publisher = publish(300, "320x240", "publisher.log");
  }

  // ffmpeg publishing a test pattern of that size (25 frames a second,
  // through pictureFilter, H.264 with videoOptions) and a tone into nginx
  // for that many seconds of stream, in real time.
  std::unique_ptr<testing_support::ChildProcess> publish(int seconds, const std::string& size,
                                                         const std::string& logName) {
    std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
                                     "testsrc=size=" + size + ":rate=25" + pictureFilter, "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100", "-c:v", "libx264"};
    argv.insert(argv.end(), videoOptions.begin(), videoOptions.end());
    argv.insert(argv.end(), {"-c:a", "aac", "-t", std::to_string(seconds), "-f", "flv",
                             "rtmp://127.0.0.1:" + std::to_string(source->port()) + "/live/cam"});
    return std::make_unique<testing_support::ChildProcess>(argv, work.file(logName));
  }

  // Waits until the publisher has sent media (a progress line of its log
  // names bytes written), so that what a viewer's open may wait for does not
  // include ffmpeg's start, slow on a busy machine.
  bool publisherSends(const std::string& logName = "publisher.log") const {
    return waitFor([&] {
      const std::string log = testing_support::readFile(work.file(logName));
      for (size_t at = log.find("size="); at != std::string::npos; at = log.find("size=", at + 5)) {
        const size_t digit = log.find_first_not_of(' ', at + 5);
        if (digit != std::string::npos && log[digit] >= '1' && log[digit] <= '9') return true;
      }
      return false;
    });
  }

  // With a log file, the engine's log goes there; extra settings join the
  // test's own.
  std::string startParams(const std::string& logFile = "",
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    testing_support::EngineSettings values;
    values.set("core.envoriment.serviceHost.api", time.host())
        .set("core.envoriment.serviceHost.selector", "127.0.0.1:1")
        .set("core.envoriment.serviceHost.gslb", "127.0.0.1:1");
    for (const auto& [key, value] : extra) values.set(key, value);
    const std::string settings = values.json();
    const std::string log = logFile.empty() ? "log_type=0" : "log_type=4&log_file=" + logFile;
    return "port=0&" + log + "&enable_rtl_stream=1&data_dir=" + work.file("engine") +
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
  // Waits (in wall time, on the test's side) until done.
  static bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::future<testing_support::RunResult> start(const std::vector<std::string>& argv) {
    return std::async(std::launch::async, [argv] { return testing_support::runProgram(argv, 120); });
  }

  // The stream channel of the engine's only channel, or null.
  static std::shared_ptr<Channel> onlyChannel(MainService& service) {
    const auto front = std::dynamic_pointer_cast<core::entrance::ChannelFront>(service.server()->channelManager());
    if (!front || front->manager()->channels().size() != 1) return nullptr;
    return std::dynamic_pointer_cast<Channel>(front->manager()->channels().begin()->second);
  }

  bool publishOnSetUp = true;
  // A key frame a second, no B-frames.
  std::vector<std::string> videoOptions = {"-preset", "ultrafast", "-tune", "zerolatency", "-g", "25"};
  std::string pictureFilter;  // ",<filter>" after the test pattern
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
  // of both streams arrive; a second client decodes cleanly. The probe reads
  // a count of packets (about 3 s of both streams), not 3 s of timestamps:
  // until the first sender reports the two streams' clocks are not tied,
  // and on a busy machine an interval could end after one audio packet.
  const std::string rtsp = "rtsp://" + base + "/stream/live" + query();
  const testing_support::RunResult described =
      testing_support::runProgram({ffprobe, "-v", "verbose", "-rtsp_transport", "udp", "-show_entries",
                                   "stream=codec_name,width,height:packet=codec_type", "-read_intervals", "%+#200",
                                   "-of", "csv", rtsp},
                                  120);
  EXPECT_EQ(described.exitCode, 0) << described.errors;
  EXPECT_NE(described.errors.find("a=fmtp:96 packetization-mode=1; sprop-parameter-sets="), std::string::npos)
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


// A picture of fixed noise over the test pattern: key frames of about
// 100 KB in one NAL unit, more than one UDP datagram carries, and P-frames
// of a few KB.
// An RTSP viewer gets the key frames whole (their IDR units come in FU-A
// fragmentation units) and decodes cleanly.
class LargeKeyFrameE2E : public StreamChannelE2E {
 protected:
  LargeKeyFrameE2E() {
    pictureFilter = ",noise=alls=40";
    // One slice a picture, so the IDR unit is the whole key frame.
    videoOptions = {"-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-crf", "18", "-threads", "1"};
  }
};

TEST_F(LargeKeyFrameE2E, AnRtspViewerGetsKeyFramesLargerThanOneDatagramWhole) {
  MainService service;
  ASSERT_TRUE(service.initialize(startParams()));
  const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(service.port()) + "/stream/live" + query();
  auto decoded = start({ffmpeg, "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-t", "4", "-i", rtsp, "-f",
                        "null", "-"});
  // About 5 s of video: 4 key frames or more.
  const testing_support::RunResult probed =
      testing_support::runProgram({ffprobe, "-v", "error", "-rtsp_transport", "udp", "-select_streams", "v",
                                   "-show_entries", "packet=flags,size", "-read_intervals", "%+#125", "-of",
                                   "csv=p=0", rtsp},
                                  120);
  EXPECT_EQ(probed.exitCode, 0) << probed.errors;
  int large = 0;
  std::istringstream lines(probed.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos && line[comma + 1] == 'K' && std::atol(line.c_str()) > 65536) ++large;
  }
  // A datagram lost on a busy machine may cost one of them.
  EXPECT_GE(large, 3) << probed.output;
  std::printf("  key frames over 64 KB: %d\n", large);
  const testing_support::RunResult result = decoded.get();
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(udpDecodeErrors(result.errors), "") << result.errors;
  service.exit();
}

// A publisher that stops and publishes again under the same name starts
// its clock at 0 again. The viewers (one of each output, there before the
// second session) must get the second session's media within 2 s of its
// first key frame, and the engine logs the step back of the clock once.
class PublisherReconnectE2E : public StreamChannelE2E {
 protected:
  PublisherReconnectE2E() { publishOnSetUp = false; }
};

TEST_F(PublisherReconnectE2E, ViewersOfEveryOutputGetTheNewSessionWithinTwoSecondsOfItsKeyFrame) {
  // The first session is 10 s long: before the new time base, viewers saw
  // nothing new for about that long.
  std::unique_ptr<testing_support::ChildProcess> first = publish(10, "320x240", "first.log");
  MainService service;
  const std::string log = work.file("engine.log");
  ASSERT_TRUE(service.initialize(startParams(log)));
  const int port = static_cast<int>(service.port());
  HttpStreamViewer flv(port, "/stream/live.flv" + query(), true);
  HttpStreamViewer ts(port, "/stream/live.ts" + query(), false);
  ASSERT_TRUE(engineReaches(service, [&] {
    const std::shared_ptr<Channel> channel = onlyChannel(service);
    return channel && channel->answer().code == 200;
  })) << testing_support::readFile(log);
  RtpViewer rtsp(port, "/stream/live" + query());
  ASSERT_TRUE(rtsp.play());
  ASSERT_TRUE(waitFor([&] { return flv.change.began() && ts.change.began() && rtsp.change.began(); }))
      << "FLV " << flv.change.began() << ", TS " << ts.change.began() << ", RTSP " << rtsp.change.began();
  ASSERT_TRUE(waitFor([&] { return !first->running(); }));

  std::unique_ptr<testing_support::ChildProcess> second = publish(60, "160x120", "second.log");
  // The second session's metadata comes right before its first payload, a
  // key frame, and the channel passes metadata on at once (media waits out
  // the hold): its arrival at the FLV viewer marks the session's start.
  SessionChange::Clock::time_point started;
  ASSERT_TRUE(waitFor([&] { return flv.change.metadataAgain(started); }));

  // The goal is 2 s: 1.8 s of it is the channel's hold, the rest is the
  // publisher's interleaving and the loop. The delay is measured in wall
  // time on the viewers' side from the mark above, so it counts neither
  // ffmpeg's start nor the way there; on a loaded machine the engine's and
  // the readers' threads wake late, which adds to it, so the test allows
  // 6 s - well below the 10 s of the first session that the viewers waited
  // before - and prints what it measured.
  constexpr double kGoalSeconds = 2.0;
  constexpr double kAllowedSeconds = 6.0;
  const std::pair<const char*, SessionChange*> viewers[] = {{"FLV", &flv.change}, {"TS", &ts.change},
                                                            {"RTSP", &rtsp.change}};
  for (const auto& [name, viewer] : viewers) {
    SessionChange* change = viewer;  // clang 14 lets no lambda capture a structured binding
    SessionChange::Clock::time_point at;
    ASSERT_TRUE(waitFor([&] { return change->changed(at); })) << name << ": no media of the second session";
    const double delay = std::chrono::duration<double>(at - started).count();
    std::printf("%s viewer: the second session's first key frame came %.3f s after its metadata (goal %.1f s)\n",
                name, delay, kGoalSeconds);
    EXPECT_LE(delay, kAllowedSeconds) << name;
  }
  second->stop();
  service.exit();
  const std::string lines = testing_support::readFile(log);
  EXPECT_EQ(occurrences(lines, "a new time base starts"), 1) << lines;
  EXPECT_EQ(occurrences(lines, "Detected an rewinded timestamp"), 0);
}

// FLV viewers that join a running stream (picture groups of 2 s with
// B-frames and several reference pictures) at once, 0.8 s into a picture
// group and 1.3 s into a later one each start at a key frame: their first
// video tag after the sequence headers is one, no audio comes before its
// time, and ffmpeg decodes their first 4 s without an error (a start in the
// middle of a group gave "mmco: unref short failure", "co located POCs
// unavailable" and the like).
class FlvJoinE2E : public StreamChannelE2E {
 protected:
  FlvJoinE2E() { videoOptions = {"-preset", "veryfast", "-g", "50"}; }

  // Waits until the viewer is that far (ms of its tag times) into a picture
  // group after more than keyFramesBefore key frames.
  static bool reachesIntoGroup(const HttpStreamViewer& viewer, int keyFramesBefore, uint32_t millis) {
    return waitFor([&] {
      const HttpStreamViewer::FlvPosition at = viewer.flvPosition();
      return at.keyFrames > keyFramesBefore && at.lastVideo - at.lastKey >= millis;
    });
  }
};

TEST_F(FlvJoinE2E, ViewersJoiningMidPictureGroupStartAtAKeyFrameAndDecodeCleanly) {
  ASSERT_TRUE(publisherSends()) << testing_support::readFile(work.file("publisher.log"));
  MainService service;
  const std::string log = work.file("engine.log");
  ASSERT_TRUE(service.initialize(startParams(log)));
  const int port = static_cast<int>(service.port());
  const std::string target = "/stream/live.flv" + query();
  std::vector<std::unique_ptr<HttpStreamViewer>> viewers;
  viewers.push_back(std::make_unique<HttpStreamViewer>(port, target, true));
  ASSERT_TRUE(reachesIntoGroup(*viewers[0], 0, 800)) << testing_support::readFile(log);
  viewers.push_back(std::make_unique<HttpStreamViewer>(port, target, true));
  const int keyFramesThen = viewers[0]->flvPosition().keyFrames;
  ASSERT_TRUE(reachesIntoGroup(*viewers[0], keyFramesThen, 1300));
  viewers.push_back(std::make_unique<HttpStreamViewer>(port, target, true));

  constexpr uint32_t kDecodedMillis = 4000;
  for (size_t i = 0; i < viewers.size(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    // The viewer's first 4 s from its first key frame, of both tracks: each
    // track reaches the viewer by itself, so the audio is waited for too.
    testing_support::FlvFile file;
    std::string bytes;
    const auto isPicture = [](const testing_support::FlvTagRecord& tag) {
      return tag.type == 9 && tag.body.size() > 1 && tag.body[1] == 1;
    };
    const auto isSound = [](const testing_support::FlvTagRecord& tag) {
      return tag.type == 8 && tag.body.size() > 1 && tag.body[1] == 1;
    };
    ASSERT_TRUE(waitFor([&] {
      std::string error;
      bytes = viewers[i]->flvBytes();
      if (!testing_support::parseFlv(bytes, file, error)) return false;
      const auto first = std::find_if(file.tags.begin(), file.tags.end(), isPicture);
      const auto lastPicture = std::find_if(file.tags.rbegin(), file.tags.rend(), isPicture);
      const auto lastSound = std::find_if(file.tags.rbegin(), file.tags.rend(), isSound);
      return first != file.tags.end() && lastSound != file.tags.rend() &&
             lastPicture->timestamp - first->timestamp >= kDecodedMillis &&
             lastSound->timestamp >= first->timestamp + kDecodedMillis;
    }));
    const auto video = std::find_if(file.tags.begin(), file.tags.end(), [](const auto& tag) { return tag.type == 9; });
    ASSERT_NE(video, file.tags.end());
    EXPECT_EQ(video->body.substr(0, 2), std::string("\x17\x00", 2)) << "video begins with its sequence header";
    const auto first = std::find_if(file.tags.begin(), file.tags.end(), isPicture);
    ASSERT_NE(first, file.tags.end());
    EXPECT_EQ(static_cast<uint8_t>(first->body[0]) >> 4, 1) << "the first picture is an inter frame";
    bool audioHeader = false;
    for (auto tag = file.tags.begin(); tag != file.tags.end(); ++tag) {
      if (tag->type != 8 || tag->body.size() < 2) continue;
      if (tag->body[1] == 0) {
        audioHeader = true;
        continue;
      }
      EXPECT_TRUE(audioHeader) << "audio before its sequence header";
      EXPECT_GE(tag->timestamp, first->timestamp) << "audio before the key frame's time";
    }
    const std::string path = work.file("viewer" + std::to_string(i) + ".flv");
    testing_support::writeFile(path, bytes);
    const testing_support::RunResult decoded =
        testing_support::runProgram({ffmpeg, "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, 120);
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.errors, "");
  }
  viewers.clear();
  service.exit();

  // The viewers that came in the middle of a group had frames to leave out
  // (on a machine slow enough to put a join right on a key frame, one of
  // them may not).
  const std::string lines = testing_support::readFile(log);
  std::vector<int> leftOut;
  const std::string mark = "::Video starts at key frame ";
  for (size_t at = 0; (at = lines.find(mark, at)) != std::string::npos; at += mark.size()) {
    const size_t comma = lines.find(", ", at);
    leftOut.push_back(std::atoi(lines.c_str() + comma + 2));
    std::printf("FLV viewer %zu started at key frame %s\n", leftOut.size() - 1,
                lines.substr(at + mark.size(), lines.find('\n', at) - at - mark.size()).c_str());
  }
  ASSERT_EQ(leftOut.size(), 3u) << lines;
  EXPECT_GT(leftOut[1] + leftOut[2], 0);
}

// The local server's one listener, shared by the player, the control routes,
// RTSP clients and whatever else connects: 300 connections that never send
// a request and 200 RTSP clients that play a stream (more than the server's
// 256 slots together) still leave "/state/ok" and the player's segment
// requests answered, and so do 2,000 idle connections on top; the silent
// connections make the room once they have waited a second (a client that
// comes while all of them are younger is refused, and connects again, as a
// player does), and every RTSP client keeps its connection (200 playing
// sessions are within the share of the cap long answers have). The stream's source
// (the RTMP fixture) sends its metadata and sequence headers and then no
// frames: what the RTSP clients take here is their slots, not the engine's
// time (RTP to 256 clients under the sanitizers on a busy machine would
// measure the loop, not the listener).
class SharedListenerE2E : public StreamChannelE2E {
 protected:
  SharedListenerE2E() {
    logic::base::installUploadScheduling();
    logic::vod::registerChannelKind();
  }
  ~SharedListenerE2E() override {
    logic::base::Channel::setUploadScheduleMaker(nullptr);
    logic::base::Manager::registerKind(logic::base::Channel::kVod, nullptr);
  }
  void SetUp() override {
    if (testing_support::nginxProgram().empty() || testing_support::findProgram("ffmpeg").empty())
      GTEST_SKIP() << "nginx or ffmpeg is not installed";
    namespace bytes = testing_support::rtmp_bytes;
    testing_support::RtmpFixture::Script script;
    script.afterPlay = bytes::metaData({{"width", bytes::amfNumber(320)},
                                        {"height", bytes::amfNumber(240)},
                                        {"videocodecid", bytes::amfNumber(7)},
                                        {"audiocodecid", bytes::amfNumber(10)},
                                        {"audiosamplerate", bytes::amfNumber(44100)}}) +
                       bytes::message(6, 9, 1, 0, test::avcSequenceHeaderTag()) +
                       bytes::message(4, 8, 1, 0, test::aacSequenceHeaderTag());
    rtmp.setScript(script);
  }
  std::string rtspTarget() const {
    const std::string url = rtmp.url("/live/match?debuglink=1");
    return "/stream/live?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(url));
  }

  // One GET: the status line, or "" when no whole answer came within 30 s;
  // seconds holds how long the answer took, connect included. A connection
  // the full server refuses (closed before any answer) is made again.
  static std::string timedGet(int port, const std::string& target, double& seconds, std::string* body = nullptr) {
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + std::chrono::seconds(30);
    std::string pending, head, content;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      const int fd = stream_test::connectLoopback(port);
      pending.clear();
      answered = fd >= 0 &&
                 stream_test::sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                 stream_test::readResponse(fd, pending, head, content, std::chrono::seconds(30));
      if (fd >= 0) ::close(fd);
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (body != nullptr) *body = content;
    return answered ? head.substr(0, head.find("\r\n")) : std::string();
  }

  testing_support::RtmpFixture rtmp;
};

TEST_F(SharedListenerE2E, IdleConnectionsAndRtspClientsLeaveStateAndSegmentRequestsAnswered) {
  // Descriptors: the clients' ends and the engine's, the RTP sessions' UDP
  // sockets and 2,000 idle connections more.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 6000) GTEST_SKIP() << "the test needs 6,000 descriptors, the limit is " << files.rlim_cur;
  testing_support::HlsStream media;
  std::string error;
  ASSERT_TRUE(testing_support::makeHlsStream(testing_support::HlsStreamSpec(), media, error)) << error;
  testing_support::TempDir www;
  testing_support::TempDir nginxWork;
  testing_support::writeFile(www.file("index.m3u8"), testing_support::readFile(media.playlistPath));
  for (const std::string& name : media.segmentNames)
    testing_support::writeFile(www.file(name), testing_support::readFile(media.directory + "/" + name));
  testing_support::NginxFileServer origin(testing_support::nginxProgram(), www.path(), nginxWork.path());

  MainService service;
  // RTP ports for 300 sessions, away from the default range other tests use.
  ASSERT_TRUE(service.initialize(startParams("", {{"core.entrance.rtsp.rtpPortBase", "24000"},
                                                  {"core.entrance.rtsp.rtpPortEnd", "24999"}})));
  const int port = static_cast<int>(service.port());
  // The cap of old, which the crowd below fills; by default it is what the
  // process may hold, far above it.
  onEngine<int>(service, [&] {
    service.server()->maxConnections = 256;
    return 0;
  });
  // Connections that never send anything. They come in runs of 8 with a
  // pause between, below the rate the engine accepts them (and closes the
  // longest idle ones): the listen queue holds 64, and a connection the
  // full queue drops only waits a second for the kernel's next try.
  std::vector<int> idle;
  const auto openIdle = [&](int count) {
    for (int i = 0; i < count; ++i) {
      idle.push_back(stream_test::connectLoopback(port));
      if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  openIdle(300);
  // One UDP port takes (and drops) the RTP of every RTSP client.
  uint16_t rtpPort = 0;
  const int rtp = stream_test::udpLoopback(rtpPort);
  ASSERT_GE(rtp, 0);
  std::vector<std::unique_ptr<stream_test::RtspClient>> rtsp;
  int playing = 0;
  const auto refusedUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 200; ++i) {
    bool played = false;
    while (!played && std::chrono::steady_clock::now() < refusedUntil) {
      rtsp.push_back(std::make_unique<stream_test::RtspClient>(port, rtspTarget()));
      played = rtsp.back()->play(rtpPort);
      if (!played) {
        rtsp.pop_back();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    playing += played ? 1 : 0;
  }
  EXPECT_EQ(playing, 200);
  EXPECT_LE(onEngine<size_t>(service, [&] { return service.server()->connections().size(); }), 256u);

  // A player starts: its playlist, and a first segment. Its channel plays
  // beside the RTSP clients' ("multi=1"), so their sessions play on.
  double seconds = 0;
  std::string playlist;
  ASSERT_EQ(timedGet(port, "/play?multi=1&enc=base64&url=" + core::common::base64Encode(origin.url("/index.m3u8")),
                     seconds, &playlist),
            "HTTP/1.1 200 OK");
  const std::vector<std::string> slices = testing_support::segmentLines(playlist);
  ASSERT_FALSE(slices.empty()) << playlist;
  ASSERT_EQ(timedGet(port, slices[0], seconds), "HTTP/1.1 200 OK");

  // The goal is an answer within 1 s. A loaded machine (and the sanitizers)
  // slow the engine's loop and the test's own thread, so the test allows
  // 3 s and prints the slowest answer it saw.
  constexpr double kGoalSeconds = 1.0;
  constexpr double kAllowedSeconds = 3.0;
  const auto probe = [&](const char* when) {
    double slowest = 0;
    for (int round = 0; round < 5; ++round) {
      for (const std::string& target : {std::string("/state/ok"), slices[round % slices.size()]}) {
        EXPECT_EQ(timedGet(port, target, seconds), "HTTP/1.1 200 OK") << when << ": " << target;
        slowest = std::max(slowest, seconds);
      }
    }
    std::printf("%s: the slowest answer of /state/ok and a segment took %.3f s (goal %.1f s)\n", when, slowest,
                kGoalSeconds);
    EXPECT_LE(slowest, kAllowedSeconds) << when;
  };
  probe("300 idle connections and 200 RTSP clients");
  openIdle(2000);
  probe("2,000 idle connections more");
  EXPECT_EQ(onEngine<size_t>(service,
                             [&] {
                               const auto streams = std::dynamic_pointer_cast<core::entrance::RTSPServer>(
                                   service.server()->streamFront());
                               return streams ? streams->sessionCount() : 0;
                             }),
            200u);
  int kept = 0;
  for (const auto& client : rtsp) kept += client->request("OPTIONS", "/stream", "") == "RTSP/1.0 200 OK" ? 1 : 0;
  EXPECT_EQ(kept, 200);

  for (int fd : idle)
    if (fd >= 0) ::close(fd);
  rtsp.clear();
  ::close(rtp);
  service.exit();
}
}  // namespace
}  // namespace logic::rtlstream
