#include "engine/core/supernode/playlist_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/json/value.h"
#include "testing/log_capture.h"

namespace core::supernode {
namespace {

// Small bounds, so that each is reached by a few lines.
PlaylistLimits smallLimits() {
  PlaylistLimits limits;
  limits.maxBytes = 4096;
  limits.maxLineLength = 1024;
  limits.maxSegments = 3;
  return limits;
}

std::string segments(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "#EXTINF:2.0,\ns" + std::to_string(i) + ".ts\n";
  return text;
}

// "#EXTM3U", one segment and tag lines of at most 1000 bytes, so that the
// whole text has `size` bytes.
std::string playlistOfSize(size_t size) {
  std::string text = "#EXTM3U\n" + segments(1);
  while (text.size() < size) {
    const size_t line = std::min<size_t>(size - text.size(), 1000);
    text += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'p') + "\n";
  }
  return text;
}

struct BoundCase {
  const char* what;
  std::string text;
  bool read;
  std::string refusal;  // empty when read
};

std::vector<BoundCase> boundCases() {
  const std::string uri1024 = std::string(1021, 'u') + ".ts";
  return {
      {"3 segment lines", "#EXTM3U\n" + segments(3), true, ""},
      {"4 segment lines", "#EXTM3U\n" + segments(4), false, "more than 3 segments"},
      // Tags, blank lines and blank space do not count; an indented URI does.
      {"tags and blanks around 3 segments",
       "#EXTM3U\n\n   \n#EXT-X-VERSION:3\r\n#EXTINF:2,\n   s0.ts\n#EXTINF:2,\ns1.ts\r\n\t\n#EXTINF:2,\ns2.ts", true, ""},
      {"a line of 1024 bytes", "#EXTM3U\n#EXTINF:2,\n" + uri1024 + "\n", true, ""},
      {"a line of 1025 bytes", "#EXTM3U\n#EXTINF:2,\n" + uri1024 + "x\n", false, "a line longer than 1024 bytes"},
      // The CR of a CRLF line is a byte of the line; its LF is not.
      {"a line of 1023 bytes and CR", "#EXTM3U\r\n#EXTINF:2,\r\n" + uri1024.substr(1) + "\r\n", true, ""},
      {"a tag line of 1025 bytes", "#EXTM3U\n#X-LONG:" + std::string(1017, 'v') + "\n" + segments(1), false,
       "a line longer than 1024 bytes"},
      {"a last line of 1025 bytes without LF", "#EXTM3U\n#EXTINF:2,\n" + uri1024 + "x", false,
       "a line longer than 1024 bytes"},
      {"4096 bytes", playlistOfSize(4096), true, ""},
      {"4097 bytes", playlistOfSize(4097), false, "more than 4096 bytes"},
  };
}

TEST(PlaylistBoundsTest, TheReaderTakesAPlaylistAtEachBoundAndRefusesOneOver) {
  testing_support::LogCapture log;
  for (const BoundCase& row : boundCases()) {
    SCOPED_TRACE(row.what);
    MetaData meta;
    meta.baseUrl = "http://origin.example/v/index.m3u8";
    // Something held before: a refused playlist leaves nothing of it.
    ASSERT_TRUE(meta.parseM3u8("#EXTM3U\n#EXTINF:2,\nold.ts\n", 0, true, smallLimits()));
    std::string refusal = "unchanged";
    const bool read = meta.parseM3u8(row.text, 0, true, smallLimits(), &refusal);
    EXPECT_EQ(read, row.read);
    if (row.read) {
      EXPECT_EQ(refusal, "unchanged");
      EXPECT_FALSE(meta.segments.empty());
      EXPECT_NE(meta.segments.front().url, "old.ts");
    } else {
      EXPECT_EQ(refusal, row.refusal);
      EXPECT_TRUE(meta.segments.empty());
      EXPECT_EQ(meta.totalDuration, 0);
      EXPECT_TRUE(log.contains("Playlist refused, " + row.refusal));
    }
  }
}

TEST(PlaylistBoundsTest, BytesSplitAnywhereGetTheVerdictOfTheWhole) {
  for (const BoundCase& row : boundCases()) {
    SCOPED_TRACE(row.what);
    PlaylistScan whole(smallLimits());
    whole.add(row.text);
    EXPECT_EQ(whole.cause(), row.refusal);
    for (size_t split = 0; split <= row.text.size(); ++split) {
      PlaylistScan pieces(smallLimits());
      const bool first = pieces.add(std::string_view(row.text).substr(0, split));
      const bool second = pieces.add(std::string_view(row.text).substr(split));
      ASSERT_EQ(first && second, row.read) << "split at " << split;
      ASSERT_EQ(pieces.cause(), whole.cause()) << "split at " << split;
      if (row.read) {
        ASSERT_EQ(pieces.segments(), whole.segments()) << "split at " << split;
      }
    }
    // Once a bound is passed, nothing more is taken.
    if (!row.read) {
      EXPECT_FALSE(whole.add("#EXTM3U\n"));
    }
  }
}

TEST(PlaylistBoundsTest, SettingsSetTheBoundsWithinTheirRanges) {
  struct Row {
    int64_t bytes, line, segments;
    size_t wantBytes, wantLine, wantSegments;
  };
  const Row rows[] = {
      {8192, 2048, 500, 8192, 2048, 500},
      {0, 0, 0, PlaylistLimits::kLeastBytes, PlaylistLimits::kLeastLineLength, 1},
      {-5, -5, -5, PlaylistLimits::kLeastBytes, PlaylistLimits::kLeastLineLength, 1},
      {int64_t{1} << 40, int64_t{1} << 40, int64_t{1} << 40, PlaylistLimits::kMostBytes, PlaylistLimits::kMostBytes,
       PlaylistLimits::kMostSegments},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    Enviroment environment;
    json::Value settings(json::objectValue);
    settings[PlaylistLimits::kMaxBytesKey] = json::Value(row.bytes);
    settings[PlaylistLimits::kMaxLineLengthKey] = json::Value(row.line);
    settings[PlaylistLimits::kMaxSegmentsKey] = json::Value(row.segments);
    environment.load(settings);
    EXPECT_EQ(environment.playlistLimits.maxBytes, row.wantBytes);
    EXPECT_EQ(environment.playlistLimits.maxLineLength, row.wantLine);
    EXPECT_EQ(environment.playlistLimits.maxSegments, row.wantSegments);
  }
  // Without the settings: the defaults, far above real playlists.
  Enviroment environment;
  environment.load(json::Value(json::objectValue));
  EXPECT_EQ(environment.playlistLimits.maxBytes, 16u * 1024 * 1024);
  EXPECT_EQ(environment.playlistLimits.maxLineLength, 65536u);
  EXPECT_EQ(environment.playlistLimits.maxSegments, 100000u);
}

// A playlist of that many segments, larger than what is read on the loop
// from about 2,500 segments on.
std::string largePlaylist(int count) { return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + segments(count); }

TEST(PlaylistWorkerTest, LargePlaylistsAreReadOnTheWorkersThreadAndComeBackOnTheLoop) {
  boost::asio::io_context io;
  PlaylistWorker worker(io);
  const std::thread::id loop = std::this_thread::get_id();

  // A small one is read at once, inside the call.
  bool smallDone = false;
  worker.parse(MetaData(), largePlaylist(3), 0, PlaylistLimits(), [&](MetaData& meta, bool read, const std::string&) {
    smallDone = read && meta.segments.size() == 3;
  });
  EXPECT_TRUE(smallDone);
  EXPECT_EQ(worker.pending(), 0u);

  const std::string body = largePlaylist(5000);
  ASSERT_GT(body.size(), PlaylistWorker::kInlineBytes);
  MetaData shell;
  shell.channelId = "c1";
  shell.baseUrl = "http://origin.example/v/index.m3u8";
  size_t read = 0;
  std::string localUrl;
  std::string localPlaylist;
  std::thread::id calledOn;
  std::thread::id preparedOn;
  worker.parse(
      std::move(shell), body, 7, PlaylistLimits(),
      [&](MetaData& meta, bool ok, const std::string&) {
        calledOn = std::this_thread::get_id();
        read = ok ? meta.segments.size() : 0;
        localUrl = meta.segments.empty() ? "" : meta.segments.back().localUrl;
        localPlaylist = meta.localPlaylist;
      },
      [&](MetaData& meta) {
        preparedOn = std::this_thread::get_id();
        meta.buildLocalPlaylist(-1, true, false);
      });
  EXPECT_EQ(read, 0u);  // not from inside the call
  ASSERT_TRUE(common::runUntil(io, [&] { return read != 0; }));
  EXPECT_EQ(read, 5000u);
  EXPECT_EQ(calledOn, loop);
  // What the caller's meta carried is kept; the preparation ran on the
  // thread, before the meta came back.
  EXPECT_EQ(localUrl, "/play/slices/4999.ts?id=c1&segment=4999");
  EXPECT_NE(preparedOn, loop);
  EXPECT_NE(localPlaylist.find(localUrl), std::string::npos);

  // Over a bound: refused on the thread too.
  PlaylistLimits tight;
  tight.maxSegments = 4000;
  std::string refusal;
  bool refused = false;
  worker.parse(MetaData(), body, 0, tight, [&](MetaData& meta, bool ok, const std::string& why) {
    refused = !ok && meta.segments.empty();
    refusal = why;
  });
  ASSERT_TRUE(common::runUntil(io, [&] { return refused; }));
  EXPECT_EQ(refusal, "more than 4000 segments");
}

TEST(PlaylistWorkerTest, AStoppedWorkerRunsNoCompletion) {
  boost::asio::io_context io;
  PlaylistWorker worker(io);
  int completions = 0;
  for (int i = 0; i < 3; ++i) {
    worker.parse(MetaData(), largePlaylist(5000), 0, PlaylistLimits(),
                 [&](MetaData&, bool, const std::string&) { ++completions; });
  }
  worker.stop();
  EXPECT_EQ(worker.pending(), 0u);
  io.restart();
  io.poll();
  EXPECT_EQ(completions, 0);

  // A job after the stop starts the thread again.
  worker.parse(MetaData(), largePlaylist(5000), 0, PlaylistLimits(),
               [&](MetaData&, bool, const std::string&) { ++completions; });
  ASSERT_TRUE(common::runUntil(io, [&] { return completions == 1; }));
}

// An owner's readings come back newest only: one read off the loop that
// comes back after a newer one read at once is dropped, and so is one begun
// before the owner dropped what it had under way.
TEST(PlaylistWorkerTest, AReadingOlderThanTheNewestDeliveredIsDropped) {
  boost::asio::io_context io;
  PlaylistWorker worker(io);
  PlaylistReadings readings;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The thread waits until the test lets it go.
  worker.run([released]() { released.wait(); }, []() {});

  std::vector<size_t> delivered;
  const auto record = [&](MetaData& meta, bool read, const std::string&) {
    delivered.push_back(read ? meta.segments.size() : 0);
  };
  const uint64_t older = readings.parse(&worker, MetaData(), largePlaylist(5000), 0, PlaylistLimits(), record);
  const uint64_t newer = readings.parse(&worker, MetaData(), largePlaylist(3), 0, PlaylistLimits(), record);
  EXPECT_LT(older, newer);
  EXPECT_EQ(delivered, std::vector<size_t>({3}));
  EXPECT_EQ(readings.newest(), newer);
  release.set_value();
  ASSERT_TRUE(common::runUntil(io, [&] { return worker.pending() == 0; }));
  io.restart();
  io.poll();
  EXPECT_EQ(delivered, std::vector<size_t>({3}));

  // Dropped while under way; one begun after the drop comes back, and so does
  // work run without a worker, at once.
  readings.parse(&worker, MetaData(), largePlaylist(5000), 0, PlaylistLimits(), record);
  readings.drop();
  readings.parse(&worker, MetaData(), largePlaylist(4000), 0, PlaylistLimits(), record);
  ASSERT_TRUE(common::runUntil(io, [&] { return delivered.size() == 2; }));
  EXPECT_EQ(delivered.back(), 4000u);
  bool ran = false;
  readings.run(nullptr, []() {}, [&]() { ran = true; });
  EXPECT_TRUE(ran);
  ASSERT_TRUE(common::runUntil(io, [&] { return worker.pending() == 0; }));
  io.restart();
  io.poll();
  EXPECT_EQ(delivered.size(), 2u);
}

}  // namespace
}  // namespace core::supernode
