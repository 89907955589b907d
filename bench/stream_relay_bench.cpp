// The real-time stream relay against nginx's RTMP module, in one run. ffmpeg
// publishes a 720p FLV file (H.264 at 8 Mbit/s with noise, and AAC) into
// nginx in real time (the file lasts the whole run: a loop would start the
// timestamps again); the engine (in this process) plays it as a
// real-time stream channel ("?debuglink=1") and relays it to 1 and 4 curl
// clients of "/stream/live.flv"; nginx serves the same stream to 1 and 4
// `ffmpeg -i rtmp://... -c copy` clients (writing FLV to a pipe, which
// counts the bytes). Each window lasts the same time. Prints the CPU time per MiB delivered of both and the ratios
// (below 1: the engine is cheaper).
//
// The engine's figure is this process's CPU time in its window (pulling the
// stream from nginx and relaying it) over the bytes curl received; curl runs
// in its own processes. The nginx figure is its worker's CPU time above a
// window in which it serves only the publisher and the engine, over the
// bytes the ffmpeg clients received.
//
//   stream_relay_bench [--window=N]   (seconds per window, default 10)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/entrance/api/modules.h"
#include "engine/core/entrance/main_service.h"
#include "testing/media.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace {

double selfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// The nginx worker: the process whose parent is the master of the pid file.
int nginxWorker(const std::string& pidFile) {
  int master = 0;
  std::ifstream(pidFile) >> master;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int worker = 0;
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == master) worker = pid;
  }
  ::closedir(proc);
  return worker;
}

// CPU seconds (user + system) of a process so far.
double processCpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the name: state is field 3, utime 14 and stime 15 (1-based).
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

struct Window {
  double cpuSeconds = 0;
  double bytes = 0;
  double msPerMiB() const { return bytes > 0 ? cpuSeconds * 1000.0 / (bytes / 1048576.0) : 0; }
};

// Runs the clients to their end at once.
std::vector<testing_support::RunResult> runAll(const std::vector<std::vector<std::string>>& commands, double timeout) {
  std::vector<std::future<testing_support::RunResult>> running;
  for (const auto& argv : commands)
    running.push_back(std::async(std::launch::async, [argv, timeout] { return testing_support::runProgram(argv, timeout); }));
  std::vector<testing_support::RunResult> results;
  for (auto& result : running) results.push_back(result.get());
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  int window = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--window=", 9) == 0) window = std::max(2, std::atoi(argv[i] + 9));
  }
  const std::string nginx = testing_support::nginxProgram();
  const std::string module = testing_support::nginxRtmpModule();
  const std::string ffmpeg = testing_support::findProgram("ffmpeg");
  const std::string curl = testing_support::findProgram("curl");
  if (nginx.empty() || module.empty() || ffmpeg.empty() || curl.empty()) {
    std::fprintf(stderr, "needs nginx, libnginx-mod-rtmp, ffmpeg and curl\n");
    return 2;
  }
  testing_support::FlvFileSpec spec;
  // The warm-up, the idle window, two engine and two nginx windows, and room.
  spec.seconds = 5 * window + 20;
  spec.width = 1280;
  spec.height = 720;
  spec.videoBitrate = "8M";
  spec.noise = true;
  std::string file;
  std::string error;
  if (!testing_support::makeFlvFile(spec, file, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }

  testing_support::TempDir work;
  testing_support::NginxProcess source(
      nginx, work.path(),
      [](int port) {
        return "rtmp {\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
               ";\n    chunk_size 4096;\n    application live { live on; }\n  }\n}\n";
      },
      "load_module " + module + ";\n");
  if (source.port() == 0) {
    std::fprintf(stderr, "nginx did not start: %s\n", testing_support::readFile(work.file("error.log")).c_str());
    return 2;
  }
  const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(source.port()) + "/live/bench";
  testing_support::ChildProcess publisher({ffmpeg, "-hide_banner", "-nostdin", "-re", "-i", file, "-c", "copy", "-f",
                                           "flv", rtmp},
                                          work.file("publisher.log"));

  testing_support::TimeFixture time(static_cast<int64_t>(std::time(nullptr)));
  core::entrance::installModules();
  const std::string settings = R"({"core.envoriment.serviceHost.api":")" + time.host() + R"("})";
  core::entrance::MainService engine;
  if (!engine.initialize("port=0&log_type=0&enable_rtl_stream=1&data_dir=" + work.file("engine") +
                         "&settings=" + core::common::urlEncode(settings))) {
    std::fprintf(stderr, "the engine did not start\n");
    return 2;
  }
  const std::string flv = "http://127.0.0.1:" + std::to_string(engine.port()) + "/stream/live.flv?enc=base64&url=" +
                          core::common::urlEncode(core::common::base64Encode(rtmp + "?debuglink=1"));
  const std::string secondsText = std::to_string(window);
  // The channel opens and its stream flows before anything is measured.
  runAll({{curl, "-s", "-o", "/dev/null", "--max-time", "5", flv}}, 30);

  const int worker = nginxWorker(work.file("nginx.pid"));
  if (worker == 0) {
    std::fprintf(stderr, "no nginx worker found\n");
    return 2;
  }
  // nginx serving the publisher and the engine only.
  const double idleCpu = processCpuSeconds(worker);
  const double selfIdle = selfCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double nginxIdleCpu = processCpuSeconds(worker) - idleCpu;
  const double engineIdleCpu = selfCpuSeconds() - selfIdle;

  std::printf("%-28s %12s %12s %14s\n", "window", "CPU s", "MiB", "CPU ms/MiB");
  std::printf("%-28s %12.3f %12s %14s\n", "engine pulling, no client", engineIdleCpu, "-", "-");
  for (int clients : {1, 4}) {
    Window relay;
    {
      std::vector<std::vector<std::string>> commands(
          static_cast<size_t>(clients),
          {curl, "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", secondsText, flv});
      const double before = selfCpuSeconds();
      for (const testing_support::RunResult& result : runAll(commands, window + 30.0))
        relay.bytes += std::atof(result.output.c_str());
      relay.cpuSeconds = selfCpuSeconds() - before;
    }
    Window rtmpServe;
    {
      std::vector<std::vector<std::string>> commands(
          static_cast<size_t>(clients),
          {ffmpeg, "-nostdin", "-v", "error", "-i", rtmp, "-t", secondsText, "-c", "copy", "-f", "flv", "-"});
      const double cpu = processCpuSeconds(worker);
      for (const testing_support::RunResult& result : runAll(commands, window + 30.0))
        rtmpServe.bytes += static_cast<double>(result.output.size());
      rtmpServe.cpuSeconds = processCpuSeconds(worker) - cpu - nginxIdleCpu;
    }
    const std::string engineName = "engine FLV, " + std::to_string(clients) + " client(s)";
    const std::string nginxName = "nginx RTMP, " + std::to_string(clients) + " client(s)";
    std::printf("%-28s %12.3f %12.1f %14.3f\n", engineName.c_str(), relay.cpuSeconds, relay.bytes / 1048576.0,
                relay.msPerMiB());
    std::printf("%-28s %12.3f %12.1f %14.3f\n", nginxName.c_str(), rtmpServe.cpuSeconds,
                rtmpServe.bytes / 1048576.0, rtmpServe.msPerMiB());
    if (rtmpServe.msPerMiB() > 0)
      std::printf("ratio engine/nginx, %d client(s): %.2f\n", clients, relay.msPerMiB() / rtmpServe.msPerMiB());
  }
  engine.exit();
  return 0;
}
