// The RTMP client's demultiplexer against ffmpeg reading the same stream.
// ffmpeg makes a 720p FLV file (H.264 at a high bitrate and AAC); nginx's
// RTMP module plays it; the engine's RTMP client plays it through a
// recording proxy, which keeps the bytes nginx sent (chunk size 4096).
// The same messages are also cut again at 128 bytes. The benchmarks decode
// both recordings (handed over in 8 KiB reads, as the socket delivers them)
// into a sink that counts payloads; then `ffmpeg -i rtmp://... -c copy -f
// null -` reads the stream from nginx and its CPU time is measured. Prints
// the CPU time per MiB of both and their ratios (below 1: the engine is
// cheaper).
//
//   rtmp_demux_bench [--seconds=N] [benchmark options]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/log.h"
#include "engine/core/common/timer.h"
#include "engine/core/media/media.h"
#include "engine/protocol/cdn/rtmp_chunk.h"
#include "engine/protocol/cdn/rtmp_source.h"
#include "bench/child_cpu.h"
#include "testing/log_capture.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

constexpr size_t kHandshakeBytes = 1 + 1536 + 1536;

// A sink that counts what it is given, and optionally keeps the messages.
class CountingMedia : public logic::base::Media {
 public:
  struct Kept {
    uint32_t channel;
    uint32_t timestamp;
    std::string bytes;
  };
  bool acceptSharedPayload() override { return true; }
  void updateMeta(const uint8_t* data, uint32_t length) override {
    metadata.assign(reinterpret_cast<const char*>(data), length);
  }
  using Media::updateMeta;
  void pushPayload(const logic::base::PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                   uint32_t) override {
    ++payloads;
    bytes += payload->size();
    if (keep) kept.push_back({channel, timestamp, std::string(payload->begin(), payload->end())});
  }
  using Media::pushPayload;

  bool keep = false;
  size_t payloads = 0;
  size_t bytes = 0;
  std::string metadata;
  std::vector<Kept> kept;
};

// Forwards one connection to nginx and keeps what nginx sends.
class RecordingProxy {
 public:
  explicit RecordingProxy(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  void pump(int from, int to, bool record) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(from, buffer, sizeof buffer);
      if (got <= 0) break;
      if (record) {
        std::lock_guard<std::mutex> lock(mutex_);
        recorded_.append(buffer, static_cast<size_t>(got));
      }
      if (::send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  void run() {
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::thread up([&] { pump(client, server, false); });
      pump(server, client, true);
      ::shutdown(client, SHUT_RDWR);
      up.join();
    }
    ::close(server);
    ::close(client);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string recorded_;
};

struct Recordings {
  std::string chunked4096;  // nginx's bytes after the handshake
  std::string chunked128;   // the same messages cut at 128 bytes
  size_t payloads = 0;
  double ffmpegCpuSeconds = -1;
  std::string problem;
};

Recordings& recordings() {
  static Recordings instance;
  return instance;
}

// Cuts the messages again at 128 bytes, each with a full header.
std::string rechunk(const std::string& metadata, const std::vector<CountingMedia::Kept>& messages) {
  std::vector<uint8_t> out;
  const auto add = [&](uint32_t chunkStream, uint8_t type, uint32_t timestamp, const std::string& payload) {
    protocol::cdn::rtmp::RTMPMessage message;
    message.timestamp = timestamp;
    message.streamId = 1;
    message.typeId = type;
    message.length = static_cast<uint32_t>(payload.size());
    message.payload = reinterpret_cast<const uint8_t*>(payload.data());
    protocol::cdn::rtmp::RTMPChunkWriter(128, chunkStream).encode(message, out, out.size());
  };
  static const char kOnMetaData[] = "\x02\x00\x0AonMetaData";
  add(5, 18, 0, std::string(kOnMetaData, sizeof kOnMetaData - 1) + metadata);
  for (const CountingMedia::Kept& kept : messages) add(kept.channel == 0 ? 6 : 4, kept.channel == 0 ? 9 : 8,
                                                       kept.timestamp, kept.bytes);
  return std::string(out.begin(), out.end());
}

void prepare(int seconds) {
  Recordings& out = recordings();
  const std::string nginx = testing_support::nginxProgram();
  const std::string module = testing_support::nginxRtmpModule();
  const std::string ffmpeg = testing_support::findProgram("ffmpeg");
  if (nginx.empty() || module.empty() || ffmpeg.empty()) {
    out.problem = "nginx, libnginx-mod-rtmp or ffmpeg is not installed";
    return;
  }
  static testing_support::TempDir work;
  const std::string flv = work.file("stream.flv");
  const testing_support::RunResult made = testing_support::runProgram(
      {ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
       "veryfast", "-b:v", "8M", "-g", "60", "-c:a", "aac", "-b:a", "128k", flv},
      600);
  if (made.exitCode != 0) {
    out.problem = "ffmpeg could not make the stream: " + made.errors;
    return;
  }
  testing_support::NginxProcess server(
      nginx, work.path(),
      [&](int port) {
        return "rtmp {\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
               ";\n    chunk_size 4096;\n    application vod { play " + work.path() + "; }\n  }\n}\n";
      },
      "load_module " + module + ";\n");
  if (server.port() == 0) {
    out.problem = "nginx did not start: " + testing_support::readFile(work.file("error.log"));
    return;
  }
  const std::string path = "/vod/stream.flv";

  // The engine plays the stream through the proxy until nginx says it ended.
  {
    testing_support::LogCapture log;
    RecordingProxy proxy(server.port());
    boost::asio::io_context io;
    CountingMedia media;
    media.keep = true;
    auto source = std::make_shared<protocol::cdn::RTMPSource>(io);
    source->init(&media, "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + path);
    core::common::runUntil(
        io,
        [&] {
          return log.contains("::Stream 1 is ended") || log.contains("::Stream session fail") ||
                 log.contains("::Stream host connect failed");
        },
        std::chrono::seconds(seconds * 3 + 30));
    source->close();
    io.run_for(std::chrono::milliseconds(100));
    const std::string recorded = proxy.recorded();
    if (recorded.size() <= kHandshakeBytes || media.payloads == 0) {
      out.problem = "nothing was recorded:\n" + log.all();
      return;
    }
    out.chunked4096 = recorded.substr(kHandshakeBytes);
    out.chunked128 = rechunk(media.metadata, media.kept);
    out.payloads = media.payloads;
  }

  // ffmpeg reads the same stream.
  out.ffmpegCpuSeconds = bench::childCpuSeconds({ffmpeg, "-v", "error", "-nostdin", "-i",
                                          "rtmp://127.0.0.1:" + std::to_string(server.port()) + path, "-c", "copy",
                                          "-f", "null", "-"});
}

double g_engineCpuPerMiB[2] = {0, 0};

void decodeRecording(benchmark::State& state, const std::string& bytes, int slot) {
  if (!recordings().problem.empty() || bytes.empty()) {
    state.SkipWithError(recordings().problem.c_str());
    return;
  }
  boost::asio::io_context io;
  size_t payloads = 0;
  const auto cpuStart = std::clock();
  int64_t rounds = 0;
  for (auto _ : state) {
    CountingMedia media;
    auto source = std::make_shared<protocol::cdn::RTMPSource>(io);
    source->startDetached(&media);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t at = 0; at < bytes.size(); at += 8192)
      source->receive(data + at, std::min<size_t>(8192, bytes.size() - at));
    payloads = media.payloads;
    ++rounds;
  }
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  g_engineCpuPerMiB[slot] = cpu / rounds / (bytes.size() / 1048576.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["payloads"] = static_cast<double>(payloads);
}

void BM_DecodeNginxStream4096(benchmark::State& state) { decodeRecording(state, recordings().chunked4096, 0); }
void BM_DecodeRechunked128(benchmark::State& state) { decodeRecording(state, recordings().chunked128, 1); }
BENCHMARK(BM_DecodeNginxStream4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRechunked128)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      seconds = std::max(1, std::atoi(argv[i] + 10));
    else
      rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  prepare(seconds);
  const Recordings& out = recordings();
  if (!out.problem.empty()) std::fprintf(stderr, "%s\n", out.problem.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!out.problem.empty()) return 1;
  const double mib = out.chunked4096.size() / 1048576.0;
  std::printf("\nstream: %.1f MiB from nginx (%zu payloads), %.1f MiB cut at 128 bytes\n", mib, out.payloads,
              out.chunked128.size() / 1048576.0);
  if (out.ffmpegCpuSeconds <= 0) {
    std::printf("ffmpeg did not read the stream\n");
    return 1;
  }
  const double ffmpegPerMiB = out.ffmpegCpuSeconds / mib;
  std::printf("CPU ms per MiB: engine %.3f (chunk size 4096), %.3f (128); ffmpeg -c copy %.3f\n",
              g_engineCpuPerMiB[0] * 1e3, g_engineCpuPerMiB[1] * 1e3, ffmpegPerMiB * 1e3);
  std::printf("ratio engine/ffmpeg: %.4f (4096), %.4f (128)\n", g_engineCpuPerMiB[0] / ffmpegPerMiB,
              g_engineCpuPerMiB[1] / ffmpegPerMiB);
  return 0;
}
