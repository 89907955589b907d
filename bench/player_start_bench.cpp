// Starting playback through the engine against the platform player opening
// the same playlist from nginx, in one run. nginx (one worker) serves
// ffmpeg's 10 s HLS stream (640x360, 2 s segments) by host name; the engine
// runs in this process as the application starts it, with its server time
// from a small local time service. Each iteration makes a new playback core
// (JPPlayer), hands it a URL with loadMovie and runs the main loop on the
// real clock until the video surface has shown its first frame.
//
//   StartFrame/engine_cold   the engine's loopback URL of a stream it has no
//                            channel for yet (a query item nginx ignores
//                            makes each one new)
//   StartFrame/engine_warm   the loopback URL of a stream whose channel is
//                            open and whose segments are stored
//   StartFrame/nginx         the playlist on nginx
//
// After the table it prints the time each engine case adds to nginx's and
// the ratios. Goal: under 10 ms added once the channel is open.
//
//   player_start_bench [--nginx=PATH] [benchmark options]
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "app/playback/jp_player.h"
#include "app/playback/ozm_service.h"
#include "bench/ratio_reporter.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/runloop/run_loop.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFrameWaitSeconds = 30.0;

struct Environment {
  std::string nginxPlaylist;  // "http://localhost:<port>/index.m3u8"
  std::string warmLoopback;   // the engine's URL of the stream with an open channel
  int coldRun = 0;
};
Environment env;

std::string loopbackOf(const std::string& streamUrl) {
  const auto bridge = JPOzmService::sharedPlayerOzmService().ozmservice();
  return bridge->playUrl(bridge->tessaroUrl(streamUrl));
}

// Seconds from loadMovie to the first frame shown, or a negative number when
// none came.
double timeFirstFrame(const std::string& url) {
  auto player = std::make_shared<JPPlayer>(platform::Rect(0, 0, 640, 360));
  const Clock::time_point start = Clock::now();
  player->loadMovie(url);
  const bool shown = platform::RunLoop::main().runUntil(
      [&] { return player->playbackView()->presentedFrameCount() > 0; }, kFrameWaitSeconds);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  player.reset();
  return shown ? seconds : -1.0;
}

void startEngineCold(benchmark::State& state) {
  for (auto _ : state) {
    const std::string stream = env.nginxPlaylist + "?run=" + std::to_string(++env.coldRun);
    const double seconds = timeFirstFrame(loopbackOf(stream));
    // The channel goes, so that every run opens a new one.
    JPOzmService::sharedPlayerOzmService().ozmservice()->stopPlay(stream);
    if (seconds < 0) {
      state.SkipWithError("no frame through the engine");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void startEngineWarm(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = timeFirstFrame(env.warmLoopback);
    if (seconds < 0) {
      state.SkipWithError("no frame through the engine");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void startNginx(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = timeFirstFrame(env.nginxPlaylist);
    if (seconds < 0) {
      state.SkipWithError("no frame from nginx");
      return;
    }
    state.SetIterationTime(seconds);
  }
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
  if (nginxProgram.empty()) nginxProgram = testing_support::nginxProgram();
  if (nginxProgram.empty()) {
    std::fprintf(stderr, "player_start_bench: nginx not found (--nginx=PATH)\n");
    return 1;
  }

  testing_support::HlsStreamSpec spec;
  spec.seconds = 10;
  spec.segmentSeconds = 2;
  spec.width = 640;
  spec.height = 360;
  testing_support::HlsStream stream;
  std::string error;
  if (!testing_support::makeHlsStream(spec, stream, error)) {
    std::fprintf(stderr, "player_start_bench: %s\n", error.c_str());
    return 1;
  }
  testing_support::TempDir work;
  testing_support::NginxFileServer nginx(nginxProgram, stream.directory, work.path());
  if (nginx.port() == 0) {
    std::fprintf(stderr, "player_start_bench: nginx did not start:\n%s\n",
                 testing_support::readFile(work.file("error.log")).c_str());
    return 1;
  }
  env.nginxPlaylist = nginx.url("/index.m3u8");

  // The player's console trace goes to standard output: the table and the
  // ratios go to the original one, the trace nowhere.
  std::fflush(stdout);
  const int tableFd = ::dup(STDOUT_FILENO);
  const int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(nullFd, STDOUT_FILENO);
  ::close(nullFd);
  __gnu_cxx::stdio_filebuf<char> tableBuffer(::dup(tableFd), std::ios::out);
  std::ostream table(&tableBuffer);

  // The application's engine in this process, its data under a home of its own.
  testing_support::TempDir home;
  platform::ScopedHomeDirectory scopedHome(home.path());
  testing_support::TimeFixture time(static_cast<int64_t>(std::time(nullptr)));
  testing_support::EngineSettings settings;
  settings.set("core.envoriment.serviceHost.api", time.host());
  settings.set("core.envoriment.serviceHost.gslb", "127.0.0.1:1");
  platform::Value info = platform::Value::object();
  info.set(OzmService::kEnginePortKey, 0);
  info.set(OzmService::kEngineSettingsKey, *platform::Value::parseJson(settings.json()));
  platform::Bundle::mainBundle().setInfoDictionary(info);
  JPOzmService::sharedPlayerOzmService().startOzm();
  if (!JPOzmService::sharedPlayerOzmService().ozmservice()->ready()) {
    std::fprintf(stderr, "player_start_bench: the engine did not start\n");
    return 1;
  }

  // The warm channel: opened, and every segment stored, by one play to the
  // end of its reading.
  const std::string warmStream = env.nginxPlaylist + "?warm=1";
  env.warmLoopback = loopbackOf(warmStream);
  {
    auto player = std::make_shared<JPPlayer>(platform::Rect(0, 0, 640, 360));
    player->loadMovie(env.warmLoopback);
    const bool read = platform::RunLoop::main().runUntil(
        [&] { return player->playerItem() && player->playerItem()->isReadingFinished(); }, kFrameWaitSeconds);
    if (!read) {
      std::fprintf(stderr, "player_start_bench: the engine did not serve the stream\n");
      return 1;
    }
  }

  using benchmark::RegisterBenchmark;
  RegisterBenchmark("StartFrame/nginx", startNginx)->UseManualTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("StartFrame/engine_warm", startEngineWarm)->UseManualTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("StartFrame/engine_cold", startEngineCold)->UseManualTime()->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter(::isatty(tableFd) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  table.flush();

  std::fflush(stdout);
  ::dup2(tableFd, STDOUT_FILENO);
  const double nginxMs = reporter.timeOf("StartFrame/nginx/manual_time");
  for (const char* kind : {"warm", "cold"}) {
    const double engineMs = reporter.timeOf(std::string("StartFrame/engine_") + kind + "/manual_time");
    if (engineMs > 0 && nginxMs > 0)
      std::printf("first frame, %s channel: engine %.2f ms, nginx %.2f ms, added %.2f ms%s\n", kind, engineMs,
                  nginxMs, engineMs - nginxMs, std::strcmp(kind, "warm") == 0 ? " (goal: < 10 ms)" : "");
  }
  static const bench::RatioPair kPairs[] = {
      {"engine warm / nginx", "StartFrame/engine_warm/manual_time", "StartFrame/nginx/manual_time"},
      {"engine cold / nginx", "StartFrame/engine_cold/manual_time", "StartFrame/nginx/manual_time"},
  };
  reporter.printRatios("time to the first frame (ratio to nginx):", kPairs);
  std::fflush(stdout);
  benchmark::Shutdown();
  JPOzmService::sharedPlayerOzmService().resetForTesting();
  return 0;
}
