// The engine program meets playlists far larger than real ones. A playlist of
// 1,000,000 segments and one whose single line is 60 MB are refused while
// they arrive: "/play" answers 502 with the cause within seconds, the engine's
// memory stays near its idle size and its event loop keeps answering
// "/state/ok" throughout. A 43,000-segment playlist (a day of 2 s segments)
// and one of 100,000 segments (the default bound) play, and their open,
// their segments, their schedule and their stop keep the loop free; after
// the stop the engine gives most of the memory back. The figures (answer
// times, the slowest "/state/ok", the memory) are printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

// Named apart: the test files of this folder are compiled together.
namespace playlist_bounds_e2e {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident memory of a process in KiB (0 when it cannot be read).
long residentKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One "GET /state/ok" on a new connection; true when "200" came back within
// the socket's 10 s time-outs.
bool stateOk(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /state/ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t got = 0;
      while (reply.find("\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return reply.rfind("HTTP/1.1 200", 0) == 0;
}

// Asks "/state/ok" over and over and reads the engine's memory while a play
// goes on, until stopped: the slowest answer and the most memory.
class LoopWatch {
 public:
  LoopWatch(int port, int pid) : port_(port), pid_(pid), thread_([this]() { run(); }) {}
  ~LoopWatch() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double slowestMillis() const { return slowest_ * 1000.0; }
  long mostKib() const { return most_; }
  int samples() const { return samples_; }
  int failures() const { return failures_; }

 private:
  void run() {
    // At least a few samples, however quick the play.
    while (!stopping_ || samples_ < 3) {
      const auto start = Clock::now();
      if (!stateOk(port_)) ++failures_;
      slowest_ = std::max(slowest_, secondsSince(start));
      most_ = std::max(most_, residentKib(pid_));
      ++samples_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const int port_;
  const int pid_;
  std::atomic<bool> stopping_{false};
  double slowest_ = 0;
  long most_ = 0;
  int samples_ = 0;
  int failures_ = 0;
  std::thread thread_;
};

// The last lines of a log, leaving out those of "/state/ok".
std::string logTail(const std::string& log, size_t lines) {
  std::vector<std::string> kept;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("/state/ok") == std::string::npos) kept.push_back(line);
  }
  std::string tail;
  for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) tail += kept[i] + "\n";
  return tail;
}

struct Answer {
  int status = 0;
  std::string body;
  double seconds = 0;
};

Answer ask(const std::string& curl, const std::string& url, const std::string& saveTo = "") {
  const auto start = Clock::now();
  std::vector<std::string> command = {curl, "-s", "--max-time", "290", "-w", "\n%{http_code}"};
  if (!saveTo.empty()) command.insert(command.end(), {"-o", saveTo});
  command.push_back(url);
  const auto result = testing_support::runProgram(command, 300);
  Answer answer;
  answer.seconds = secondsSince(start);
  const size_t last = result.output.rfind('\n');
  if (last == std::string::npos) return answer;
  answer.body = result.output.substr(0, last);
  answer.status = std::atoi(result.output.substr(last + 1).c_str());
  return answer;
}

// The origin by name: a URL of 127.0.0.1 names the engine's own data cache.
std::string originUrl(const testing_support::CdnFixture& origin, const std::string& path) {
  return "http://localhost:" + std::to_string(origin.port()) + path;
}

std::string playQuery(const std::string& streamUrl) {
  return "enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(streamUrl)) + "&multi=1";
}

// A media playlist of that many 2 s segments, "seg0000000.ts" and on.
std::string playlistOf(int segments) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
  text.reserve(text.size() + static_cast<size_t>(segments) * 29 + 16);
  char line[40];
  for (int i = 0; i < segments; ++i) {
    const int written = std::snprintf(line, sizeof line, "#EXTINF:2.000,\nseg%07d.ts\n", i);
    text.append(line, static_cast<size_t>(written));
  }
  return text + "#EXT-X-ENDLIST\n";
}

// What the engine may take beyond its idle memory for one refused playlist
// (before the bounds, the 1,000,000-segment playlist took it to 1.8 GB).
constexpr long kMostGrowthKib = 100 * 1024;
// How long its loop may keep "/state/ok" waiting, and how long a refusal may
// take (before the bounds, seconds of a held loop, and the answer came when
// the whole playlist had been read). The tight figures hold for an optimised
// build. A build with the sanitizers (or without optimisation) does
// everything several times slower, and many times more on a busy machine (a
// refusal took 1-2 s with 80 busy processes on 8 cores and three more copies
// of this test beside it): there the figures are printed and held only far
// enough to tell a refusal from the play answer time-out, and a held loop
// from one that answers.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr double kSlowestStateOkMillis = 3000.0;
constexpr double kAnswerSeconds = 200.0;
#else
constexpr double kSlowestStateOkMillis = 100.0;
constexpr double kAnswerSeconds = 15.0;
#endif
// What the engine may keep after a long play's stop, over a quarter of what
// the play took. Measured: after the 43,000 and 100,000-segment plays an
// optimised build kept 1 and 6 MB of 39 and 94 (21 and 52 MB without giving
// its free pages back), the sanitizer build 16 and 31 MB of 111 and 233
// (all of it without).
constexpr long kKeptSlackKib = 4 * 1024;
// How long a long play goes on between its second "/play" and its stop.
constexpr int kPlayingMillis = 2500;
// The play answer time-out set here: far beyond a refusal's bound.
constexpr int kPlayAnswerTimeout = 300;

class PlaylistBoundsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    curl = testing_support::findProgram("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  }

  std::string curl;
  testing_support::TempDir dir;
  testing_support::TimeFixture time{static_cast<int64_t>(std::time(nullptr))};
  testing_support::CdnFixture origin;
};

TEST_F(PlaylistBoundsE2E, OversizedPlaylistsAreRefusedWhileTheyArriveAndLongOnesPlay) {
  origin.setFile("/huge/index.m3u8", playlistOf(1000000));
  origin.setFile("/line/index.m3u8", "#EXTM3U\n#EXTINF:2.000,\n" + std::string(60 * 1024 * 1024, 'a') + ".ts\n");
  origin.setFile("/day/index.m3u8", playlistOf(43000));
  origin.setFile("/bound/index.m3u8", playlistOf(100000));
  std::string segment(188 * 500, '\0');
  for (size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>(i % 188 == 0 ? 0x47 : i % 251);
  origin.setFile("/day/seg0000000.ts", segment, "video/mp2t");
  origin.setFile("/bound/seg0000000.ts", segment, "video/mp2t");

  testing_support::EngineProcess engine(
      "engine",
      testing_support::EngineSettings()
          .set("core.envoriment.serviceHost.api", time.host())
          .set("core.entrance.hlsServer.playAnswerTimeout", kPlayAnswerTimeout)
          .set("logic.channel.channelCapacity", 10)
          .json(),
      dir);
  ASSERT_GT(engine.port(), 0) << engine.log();
  ASSERT_TRUE(stateOk(engine.port()));
  const long idleKib = residentKib(engine.pid());
  ASSERT_GT(idleKib, 0);
  std::printf("  engine idle: %ld MB resident\n", idleKib / 1024);

  struct Row {
    const char* what;
    const char* path;
    const char* body;
  };
  const Row rows[] = {
      {"1,000,000 segments (27 MB)", "/huge/index.m3u8",
       "502 - Stream not opened: playlist too large: more than 100000 segments"},
      {"one line of 60 MB", "/line/index.m3u8",
       "502 - Stream not opened: playlist too large: a line longer than 65536 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LoopWatch watch(engine.port(), engine.pid());
    const Answer answer = ask(curl, engine.base() + "/play?" + playQuery(originUrl(origin, row.path)));
    watch.stop();
    // More than one request to the origin means a try timed out before the
    // refusal and the channel asked again.
    const size_t originAsked = origin.requestsFor(row.path).size();
    std::printf("  %-28s %d in %5.2f s (origin asked %zu time(s)): \"%s\"; slowest /state/ok %.1f ms (%d asked, %d "
                "failed), most memory %ld MB (+%ld MB)\n",
                row.what, answer.status, answer.seconds, originAsked, answer.body.c_str(), watch.slowestMillis(),
                watch.samples(), watch.failures(), watch.mostKib() / 1024, (watch.mostKib() - idleKib) / 1024);
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_EQ(answer.body, row.body);
    EXPECT_LT(answer.seconds, kAnswerSeconds);
    if (answer.status != 502) {
      // What the engine did meanwhile: its last log lines but those of
      // "/state/ok".
      std::printf("  the engine's log:\n%s\n", logTail(engine.log(), 60).c_str());
    }
    EXPECT_LT(watch.mostKib() - idleKib, kMostGrowthKib);
    EXPECT_LT(watch.slowestMillis(), kSlowestStateOkMillis);
    EXPECT_EQ(watch.failures(), 0);
  }

  // Long playlists within the bounds play: a day of 2 s segments, and one of
  // 100,000 segments, exactly at the default bound. The local playlist lists
  // them all, the first segment is served, a player that asks "/play" again
  // gets the same playlist, the channel runs its schedule for a while and
  // stops; "/state/ok" is asked throughout.
  struct Play {
    const char* what;
    const char* path;
    int segments;
  };
  const Play plays[] = {
      {"43,000 segments (1.2 MB)", "/day/index.m3u8", 43000},
      {"100,000 segments (2.9 MB)", "/bound/index.m3u8", 100000},
  };
  for (const Play& play : plays) {
    SCOPED_TRACE(play.what);
    const std::string query = playQuery(originUrl(origin, play.path));
    LoopWatch watch(engine.port(), engine.pid());
    const Answer playlist = ask(curl, engine.base() + "/play?" + query);
    const std::vector<std::string> segments = testing_support::segmentLines(playlist.body);
    const Answer first =
        ask(curl, engine.base() + (segments.empty() ? "/play/slices/0.ts" : segments[0]), dir.file("first.ts"));
    const Answer again = ask(curl, engine.base() + "/play?" + query);
    // The schedule's ticks (one a second) and the first report come and go.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPlayingMillis));
    const double playingMillis = watch.slowestMillis();
    const Answer stopped = ask(curl, engine.base() + "/play/stop?" + query);
    watch.stop();
    std::printf("  %-28s %d in %5.2f s, %zu segments, first segment %d in %5.2f s, again %d in %5.2f s, stop in "
                "%5.2f s; slowest /state/ok %.1f ms (%.1f ms before the stop, %d asked), most memory %ld MB (+%ld "
                "MB)\n",
                play.what, playlist.status, playlist.seconds, segments.size(), first.status, first.seconds,
                again.status, again.seconds, stopped.seconds, watch.slowestMillis(), playingMillis, watch.samples(),
                watch.mostKib() / 1024, (watch.mostKib() - idleKib) / 1024);
    ASSERT_EQ(playlist.status, 200) << playlist.body.substr(0, 200);
    EXPECT_EQ(segments.size(), static_cast<size_t>(play.segments));
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(testing_support::readFile(dir.file("first.ts")) == segment);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == playlist.body);
    EXPECT_EQ(stopped.body, "Stop OK");
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_LT(watch.slowestMillis(), kSlowestStateOkMillis);

    // The memory goes back on the engine's own thread after the close: what
    // stays over idle is at most a quarter of what the play took.
    const long tookKib = watch.mostKib() - idleKib;
    const long mayKeepKib = tookKib / 4 + kKeptSlackKib;
    long afterKib = residentKib(engine.pid());
    const auto giveBackBound = Clock::now() + std::chrono::seconds(30);
    while (afterKib - idleKib > mayKeepKib && Clock::now() < giveBackBound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      afterKib = std::min(afterKib, residentKib(engine.pid()));
    }
    std::printf("  after /play/stop: %ld MB resident (+%ld MB over idle, of +%ld MB)\n", afterKib / 1024,
                (afterKib - idleKib) / 1024, tookKib / 1024);
    EXPECT_LE(afterKib - idleKib, mayKeepKib) << "the play took " << tookKib << " KiB";
  }
}

}  // namespace playlist_bounds_e2e
