// On-demand playback through the engine against nginx, in one run. nginx
// (one worker, sendfile on, a port picked here) serves an HLS stream of five
// 2 s segments of --segment-kib KiB each; the engine runs in this process
// with its server time from a small local time service, and plays the
// stream's playlist URL on nginx.
//
//   FirstByte/engine   "/play" of a new channel, then its first segment,
//                      until the first byte of that segment arrives
//   FirstByte/nginx    the same playlist and first segment from nginx
//   Cached/engine      a stored segment from the engine ("/play/slices/...")
//   Cached/nginx       the same segment file from nginx
//
// Every request uses a new connection on both sides (the engine's local
// server closes each one). After the table it prints the time added to the
// first segment byte and the cached-segment throughput as a ratio of nginx's.
//
//   vod_play_bench [--nginx=PATH] [--segment-kib=N] [--engine-log=PATH] [--pin]
//                  [--serve-seconds=N] [benchmark options]
//
// --pin puts both servers (the engine's event-loop thread, nginx) on the
// last processors and the clients on the others. --serve-seconds=N runs no
// benchmark: it prints the stored segment's URL on both servers and serves
// them for N seconds to an outside load generator.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/entrance/api/modules.h"
#include "engine/core/entrance/main_service.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSegments = 5;

struct Environment {
  // Processors of the servers (engine thread, nginx) and of the clients;
  // empty: no pinning.
  std::vector<int> serverCpus;
  std::vector<int> clientCpus;
  std::string nginxBase;   // "http://localhost:<port>"
  std::string engineBase;  // "http://127.0.0.1:<port>"
  std::string cachedSlice; // "/play/slices/..." of the stored channel
  std::atomic<int> playRun{0};
};
Environment env;

// Pins the calling thread to these processors (nothing when empty).
void pinThread(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// "0,1,2" for taskset.
std::string cpuList(const std::vector<int>& cpus) {
  std::string out;
  for (int cpu : cpus) {
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
  }
  return out;
}

// One transfer on a new connection. The body goes to `body` when keepBody
// (else only its length is counted); firstByteOnly stops the transfer at the
// first body byte and notes when it came.
struct Transfer {
  std::string body;
  int64_t bytes = 0;
  bool keepBody = true;
  bool firstByteOnly = false;
  Clock::time_point firstByte;
  bool gotByte = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (bytes > 0 && !transfer->gotByte) {
    transfer->gotByte = true;
    transfer->firstByte = Clock::now();
  }
  if (transfer->firstByteOnly) return 0;  // stop here
  transfer->bytes += static_cast<int64_t>(bytes);
  if (transfer->keepBody) transfer->body.append(data, bytes);
  return bytes;
}

// False on a failed transfer (a transfer stopped at its first byte counts
// as done).
bool get(const std::string& url, Transfer& transfer) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  const bool stopped = transfer.firstByteOnly && code == CURLE_WRITE_ERROR && transfer.gotByte;
  return (code == CURLE_OK || stopped) && status >= 200 && status < 300;
}

// The first line of a playlist that names a segment.
std::string firstSegment(const std::string& playlist) {
  size_t at = 0;
  while (at < playlist.size()) {
    size_t end = playlist.find('\n', at);
    if (end == std::string::npos) end = playlist.size();
    std::string line = playlist.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') return line;
    at = end + 1;
  }
  return "";
}

std::string playUrl(const std::string& streamUrl) {
  return env.engineBase + "/play?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(streamUrl));
}

// Time from the playlist request to the first byte of the first segment.
bool timeFirstByte(benchmark::State& state, const std::string& playlistUrl, const std::string& segmentBase) {
  const Clock::time_point start = Clock::now();
  Transfer playlist;
  if (!get(playlistUrl, playlist)) return false;
  const std::string segment = firstSegment(playlist.body);
  if (segment.empty()) return false;
  Transfer first;
  first.firstByteOnly = true;
  if (!get(segmentBase + segment, first)) return false;
  state.SetIterationTime(std::chrono::duration<double>(first.firstByte - start).count());
  return true;
}

void firstByteEngine(benchmark::State& state) {
  pinThread(env.clientCpus);
  for (auto _ : state) {
    // A new channel each time: the stream URL differs in a query item
    // nginx does not read.
    const std::string stream = env.nginxBase + "/index.m3u8?run=" + std::to_string(++env.playRun);
    if (!timeFirstByte(state, playUrl(stream), env.engineBase)) {
      state.SkipWithError("the engine did not serve the first segment");
      return;
    }
  }
}

void firstByteNginx(benchmark::State& state) {
  pinThread(env.clientCpus);
  for (auto _ : state) {
    if (!timeFirstByte(state, env.nginxBase + "/index.m3u8", env.nginxBase + "/")) {
      state.SkipWithError("nginx did not serve the first segment");
      return;
    }
  }
}

void cachedSegment(benchmark::State& state, const std::string& url) {
  pinThread(env.clientCpus);
  int64_t bytes = 0;
  for (auto _ : state) {
    Transfer transfer;
    transfer.keepBody = false;
    if (!get(url, transfer)) {
      state.SkipWithError("transfer failed");
      return;
    }
    bytes += transfer.bytes;
  }
  state.SetBytesProcessed(bytes);
}

void cachedEngine(benchmark::State& state) { cachedSegment(state, env.engineBase + env.cachedSlice); }
void cachedNginx(benchmark::State& state) { cachedSegment(state, env.nginxBase + "/seg0.ts"); }

// Keeps the table and remembers each run's mean time and throughput.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") medians_.insert(name);
      const bool take = run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : medians_.count(name) == 0;
      if (!take) continue;
      seconds_[name] = run.GetAdjustedRealTime() / 1e6;  // the table's unit is µs
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates_[name] = rate->second;
    }
  }

  void printRatios() const {
    std::printf("\n");
    const double engine = find(seconds_, "FirstByte/engine/manual_time");
    const double nginx = find(seconds_, "FirstByte/nginx/manual_time");
    if (engine > 0 && nginx > 0)
      std::printf("first segment byte: engine %.2f ms, nginx %.2f ms, added %.2f ms, ratio %.2fx (goal: <= 3 ms added)\n",
                  engine * 1e3, nginx * 1e3, (engine - nginx) * 1e3, engine / nginx);
    for (const char* threads : {"1", "8"}) {
      const double engineRate = find(rates_, std::string("Cached/engine/real_time/threads:") + threads);
      const double nginxRate = find(rates_, std::string("Cached/nginx/real_time/threads:") + threads);
      if (engineRate > 0 && nginxRate > 0)
        std::printf("cached segment, %s connection(s): engine %.0f MiB/s, nginx %.0f MiB/s, ratio %.2fx (goal: >= 1.00x)\n",
                    threads, engineRate / 1048576.0, nginxRate / 1048576.0, engineRate / nginxRate);
    }
  }

 private:
  static double find(const std::map<std::string, double>& values, const std::string& name) {
    const auto it = values.find(name);
    return it == values.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> seconds_;
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

std::string randomBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

// A free port on 127.0.0.1, as the system picks it.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool waitFor(const std::string& url) {
  for (int i = 0; i < 500; ++i) {
    Transfer probe;
    if (get(url, probe)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string takeOption(int& argc, char** argv, const char* prefix, const std::string& fallback) {
  std::string value = fallback;
  const size_t length = std::strlen(prefix);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, length) != 0) continue;
    value = argv[i] + length;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string nginxProgram = takeOption(argc, argv, "--nginx=", "");
  const std::string engineLog = takeOption(argc, argv, "--engine-log=", "");
  const int serveSeconds = std::atoi(takeOption(argc, argv, "--serve-seconds=", "0").c_str());
  const bool pin = takeOption(argc, argv, "--pin", "no") != "no";
  const size_t segmentBytes =
      static_cast<size_t>(std::max(1, std::atoi(takeOption(argc, argv, "--segment-kib=", "2048").c_str()))) * 1024;
  if (nginxProgram.empty()) nginxProgram = testing_support::findProgram("nginx");
  if (nginxProgram.empty() && ::access("/usr/sbin/nginx", X_OK) == 0) nginxProgram = "/usr/sbin/nginx";
  if (nginxProgram.empty()) {
    std::fprintf(stderr, "vod_play_bench: nginx not found (--nginx=PATH)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);

  // The stream: five segments of random bytes.
  testing_support::TempDir www;
  testing_support::TempDir work;
  testing_support::TempDir data;
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (int s = 0; s < kSegments; ++s) {
    const std::string name = "seg" + std::to_string(s) + ".ts";
    testing_support::writeFile(www.file(name), randomBytes(segmentBytes, static_cast<uint32_t>(s + 1)));
    playlist += "#EXTINF:2.000,\n" + name + "\n";
  }
  testing_support::writeFile(www.file("index.m3u8"), playlist + "#EXT-X-ENDLIST\n");
  ::chmod(www.path().c_str(), 0755);

  const int nginxPort = freePort();
  const std::string conf = work.file("nginx.conf");
  testing_support::writeFile(
      conf, std::string(::geteuid() == 0 ? "user root;\n" : "") +
                "worker_processes 1;\ndaemon off;\nmaster_process on;\npid " + work.file("nginx.pid") +
                ";\nerror_log " + work.file("error.log") +
                " warn;\nevents { worker_connections 1024; }\n"
                "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
                "  keepalive_timeout 0;\n  default_type application/octet-stream;\n"
                "  client_body_temp_path " + work.file("body") + ";\n  proxy_temp_path " + work.file("proxy") +
                ";\n  fastcgi_temp_path " + work.file("fastcgi") + ";\n  uwsgi_temp_path " + work.file("uwsgi") +
                ";\n  scgi_temp_path " + work.file("scgi") + ";\n  server { listen 127.0.0.1:" +
                std::to_string(nginxPort) + "; root " + www.path() + "; }\n}\n");
  // With --pin the servers share the last two processors (the last one on
  // fewer than six) and the clients take the others, so neither side takes
  // the other's processors.
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::string taskset = testing_support::findProgram("taskset");
  if (pin && processors >= 4 && !taskset.empty()) {
    const int servers = processors >= 6 ? 2 : 1;
    for (int cpu = 0; cpu < processors; ++cpu)
      (cpu >= processors - servers ? env.serverCpus : env.clientCpus).push_back(cpu);
  }
  std::vector<std::string> nginxCommand = {nginxProgram, "-e", work.file("error.log"), "-p", work.path(), "-c", conf};
  if (!env.serverCpus.empty())
    nginxCommand.insert(nginxCommand.begin(), {taskset, "-c", cpuList(env.serverCpus)});
  testing_support::ChildProcess nginx(nginxCommand, work.file("nginx.out"));
  // By name: a stream URL on "127.0.0.1" stands for the engine's own data
  // cache.
  env.nginxBase = "http://localhost:" + std::to_string(nginxPort);
  if (!waitFor(env.nginxBase + "/index.m3u8")) {
    std::fprintf(stderr, "vod_play_bench: nginx did not start:\n%s\n",
                 testing_support::readFile(work.file("error.log")).c_str());
    return 1;
  }

  testing_support::TimeFixture time(static_cast<int64_t>(std::time(nullptr)));
  core::entrance::installModules();
  const std::string settings = R"({"core.envoriment.serviceHost.api":")" + time.host() +
                               R"(","core.envoriment.serviceHost.report":"127.0.0.1:1",)"
                               // The default load-balancing host does not resolve; a slow
                               // failing lookup of it would hold up the engine's other
                               // lookups. A closed local port fails at once.
                               R"("core.envoriment.serviceHost.gslb":"127.0.0.1:1",)"
                               R"("logic.auth.timeSiteHost":"127.0.0.1:1","logic.auth.timeServerAddress":"127.0.0.1:1"})";
  core::entrance::MainService engine;
  const std::string logging = engineLog.empty() ? "log_type=0" : "log_type=4&log_level=255&log_file=" + engineLog;
  if (!engine.initialize("port=0&app_id=3003&" + logging + "&data_dir=" + data.path() +
                         "&settings=" + core::common::urlEncode(settings))) {
    std::fprintf(stderr, "vod_play_bench: the engine did not start\n");
    return 1;
  }
  env.engineBase = "http://127.0.0.1:" + std::to_string(engine.port());
  if (!env.serverCpus.empty()) {
    std::promise<void> pinned;
    boost::asio::post(*engine.ioContext(), [&pinned] {
      pinThread(env.serverCpus);
      pinned.set_value();
    });
    pinned.get_future().wait();
  }
  const std::string loadavg = testing_support::readFile("/proc/loadavg");
  size_t fields = 0;
  for (int i = 0; i < 3 && fields != std::string::npos; ++i) fields = loadavg.find(' ', fields == 0 ? 0 : fields + 1);
  std::printf("load average at start %s; %s\n", loadavg.substr(0, fields).c_str(),
              env.serverCpus.empty() ? "not pinned"
                                     : ("servers on processors " + cpuList(env.serverCpus) + ", clients on " +
                                        cpuList(env.clientCpus))
                                           .c_str());

  // The stored channel: every segment fetched once (this also waits for the
  // engine's server time).
  const std::string storedStream = env.nginxBase + "/index.m3u8?stored=1";
  Transfer stored;
  for (int i = 0; i < 100 && !get(playUrl(storedStream), stored); ++i) {
    stored = Transfer();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  env.cachedSlice = firstSegment(stored.body);
  if (env.cachedSlice.empty()) {
    std::fprintf(stderr, "vod_play_bench: no playlist from the engine\n");
    return 1;
  }
  Transfer whole;
  if (!get(env.engineBase + env.cachedSlice, whole) || whole.body.size() != segmentBytes) {
    std::fprintf(stderr, "vod_play_bench: the engine did not serve the segment\n");
    return 1;
  }

  if (serveSeconds > 0) {
    // For an outside load generator: the stored segment on both servers.
    std::printf("engine %s%s\nnginx %s/seg0.ts\n", env.engineBase.c_str(), env.cachedSlice.c_str(),
                env.nginxBase.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serveSeconds));
    engine.exit();
    nginx.stop();
    curl_global_cleanup();
    return 0;
  }

  using benchmark::RegisterBenchmark;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Two passes, so that runs interleaved at random stay apart: the stored
  // channel's first, as the new channels of the first-byte runs replace it.
  for (int threads : {1, 8}) {
    RegisterBenchmark("Cached/engine", cachedEngine)->Threads(threads)->UseRealTime()->Unit(benchmark::kMicrosecond);
    RegisterBenchmark("Cached/nginx", cachedNginx)->Threads(threads)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  RegisterBenchmark("FirstByte/engine", firstByteEngine)->UseManualTime()->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("FirstByte/nginx", firstByteNginx)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  engine.exit();
  nginx.stop();
  curl_global_cleanup();
  return 0;
}
