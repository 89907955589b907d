// The playlist model against real HLS made by ffmpeg: the reader builds the
// segments ffmpeg wrote, and the local playlist written from them plays in
// ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace core::supernode {
namespace {

const char* const kBaseUrl = "http://127.0.0.1:8080/vod/match/index.m3u8";

// Seconds of media ffprobe finds in a file or playlist; -1 on failure.
double probeDuration(const std::string& path) {
  const auto result = testing_support::runProgram(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, 60.0);
  if (result.exitCode != 0) return -1;
  return std::atof(result.output.c_str());
}

class HlsReaderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(testing_support::makeHlsStream(spec_, stream_, error)) << error;
    meta_.type = core::common::ChannelKind::kVod;
    meta_.channelId = "e2e";
    meta_.baseUrl = kBaseUrl;
    meta_.parseM3u8(testing_support::readFile(stream_.playlistPath), 1234, true);
  }

  testing_support::HlsStreamSpec spec_;  // 6 s in 2 s segments
  testing_support::HlsStream stream_;
  MetaData meta_;
};

TEST_F(HlsReaderE2E, ReadsTheSegmentsFfmpegWrote) {
  ASSERT_EQ(stream_.segmentNames.size(), 3u);
  ASSERT_EQ(meta_.segments.size(), stream_.segmentNames.size());
  EXPECT_EQ(meta_.targetDuration, 2);
  EXPECT_EQ(meta_.version, "3");
  EXPECT_TRUE(meta_.m3u8Type.empty());  // plain HLS
  EXPECT_TRUE(meta_.p2pGroupId.empty());

  int64_t start = 0;
  for (size_t i = 0; i < meta_.segments.size(); ++i) {
    SCOPED_TRACE(i);
    const MetaSegment& segment = meta_.segments[i];
    const std::string& name = stream_.segmentNames[i];
    EXPECT_EQ(segment.id, static_cast<int64_t>(i));
    EXPECT_EQ(segment.url, name);
    EXPECT_EQ(segment.cdnUrl, "http://127.0.0.1:8080/vod/match/" + name);
    EXPECT_EQ(segment.localUrl, core::common::format("/play/slices/%zu.ts?id=e2e&segment=%zu", i, i));
    EXPECT_EQ(segment.startTime, start);
    EXPECT_EQ(segment.parseTag, 1234);
    // Each segment lasts what ffprobe finds in its file.
    const double probed = probeDuration(stream_.directory + "/" + name);
    ASSERT_GT(probed, 0);
    EXPECT_NEAR(static_cast<double>(segment.duration), probed * 1000, 100);
    EXPECT_NEAR(static_cast<double>(segment.duration), spec_.segmentSeconds * 1000, 100);
    // Plain HLS declares no pieces: one whole-segment piece that only a
    // content-delivery node may serve.
    ASSERT_EQ(segment.pieces.size(), 1u);
    EXPECT_TRUE(segment.pieces[0].cdnOnly());
    EXPECT_TRUE(segment.unindexed);
    start += segment.duration;
  }
  EXPECT_EQ(meta_.totalDuration, start);
  EXPECT_NEAR(static_cast<double>(meta_.totalDuration), spec_.seconds * 1000, 150);
}

TEST_F(HlsReaderE2E, LocalPlaylistPlaysInFfprobe) {
  meta_.buildLocalPlaylist(0, true, true);
  testing_support::TempDir dir;
  for (const MetaSegment& segment : meta_.segments) {
    const std::string target = stream_.directory + "/" + segment.url;
    const std::string link = dir.file(core::common::format("%ld.ts", segment.id));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }
  const std::string playlist = dir.file("local.m3u8");
  testing_support::writeFile(playlist, meta_.localPlaylist);
  const double probed = probeDuration(playlist);
  EXPECT_NEAR(probed * 1000, static_cast<double>(meta_.totalDuration), 150) << meta_.localPlaylist;
}

}  // namespace
}  // namespace core::supernode
