// The engine program meets playlists far larger than real ones. A playlist of
// 1,000,000 segments and one whose single line is 60 MB are refused while
// they arrive: "/play" answers 502 with the cause within seconds, the engine's
// memory stays near its idle size and its event loop keeps answering
// "/state/ok" throughout. A 43,000-segment playlist (a day of 2 s segments)
// and one of 100,000 segments (the default bound) play, and their open,
// their segments, their schedule and their stop keep the loop free; after
// the stop the engine gives most of the memory back. The figures (answer
// times, the slowest "/state/ok", the memory) are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/core/entrance/api/loop_watch_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

// Named apart: the test files of this folder are compiled together.
namespace playlist_bounds_e2e {

using testing_support::Answer;
using testing_support::ask;
using testing_support::Clock;
using testing_support::kAnswerSeconds;
using testing_support::kSlowestStateOkMillis;
using testing_support::LoopWatch;
using testing_support::logTail;
using testing_support::playQuery;
using testing_support::residentKib;
using testing_support::stateOk;

// The origin by name: a URL of 127.0.0.1 names the engine's own data cache.
std::string originUrl(const testing_support::CdnFixture& origin, const std::string& path) {
  return "http://localhost:" + std::to_string(origin.port()) + path;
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
// What the engine may keep after a long play's stop, over a quarter of what
// the play took. Measured: after the 43,000 and 100,000-segment plays an
// optimised build kept 1 and 6 MB of 39 and 94 (21 and 52 MB without giving
// its free pages back), the sanitizer build 16 and 31 MB of 111 and 233
// (all of it without).
constexpr long kKeptSlackKib = 4 * 1024;
// How long a long play goes on between its second "/play" and its stop.
constexpr int kPlayingMillis = 2500;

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

  testing_support::EngineProcess engine("engine", testing_support::attackedEngineSettings(time.host()), dir);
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
