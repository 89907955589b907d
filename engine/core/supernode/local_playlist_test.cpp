#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/meta_test_util.h"

namespace core::supernode {
namespace {

using test::makeSegment;

// Live segments of 10 s named by their ids, start time = id x 10 s.
MetaData liveMeta(const std::vector<int64_t>& ids) {
  MetaData meta;
  meta.type = core::common::ChannelKind::kLive;
  meta.channelId = "live1";
  meta.targetDuration = 10;
  for (int64_t id : ids) {
    MetaSegment segment = makeSegment(id, id * 10000, 10000);
    segment.localUrl = segment.localSliceUrl(meta.channelId);
    meta.segments.push_back(segment);
  }
  meta.reindex();
  return meta;
}

std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> ids;
  for (int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// The ids the playlist lists (idNames form) and its header numbers.
struct Listed {
  std::vector<int64_t> ids;
  int64_t sequence = -1;
  int64_t target = -1;
};

Listed listed(const std::string& playlist) {
  Listed out;
  std::vector<std::string> lines;
  core::common::splitToVector(playlist, lines, "\r\n", -1, true);
  for (const std::string& line : lines) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) out.sequence = core::common::toInt64(line.substr(22));
    if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) out.target = core::common::toInt64(line.substr(22));
    if (!line.empty() && line[0] != '#') out.ids.push_back(core::common::toInt64(line));
  }
  return out;
}

TEST(LocalPlaylistTest, OnDemandListsEverySegmentAndEnds) {
  MetaData meta;
  meta.channelId = "c1";
  meta.targetDuration = 10;
  for (auto [id, duration] : {std::pair<int64_t, int64_t>{0, 10000}, {1, 4500}}) {
    MetaSegment segment = makeSegment(id, 0, duration);
    segment.localUrl = segment.localSliceUrl("c1");
    meta.segments.push_back(segment);
  }
  meta.buildLocalPlaylist(-1, true, false);
  EXPECT_EQ(meta.localPlaylist,
            "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-ALLOW-CACHE:YES\r\n#EXT-X-TARGETDURATION:10\r\n"
            "#EXT-X-MEDIA-SEQUENCE:0\r\n"
            "#EXTINF:10.000,\r\n/play/slices/0.ts?id=c1&segment=0\r\n"
            "#EXTINF:4.500,\r\n/play/slices/1.ts?id=c1&segment=1\r\n"
            "#EXT-X-ENDLIST\r\n");

  meta.version = "6";
  meta.allowCache = "NO";
  meta.mediaSequence = 17;
  meta.segments[1].discontinuity = true;
  meta.segments[1].duration = 0;
  meta.buildLocalPlaylist(0, false, true);
  EXPECT_EQ(meta.localPlaylist,
            "#EXTM3U\r\n#EXT-X-VERSION:6\r\n#EXT-X-ALLOW-CACHE:NO\r\n#EXT-X-TARGETDURATION:10\r\n"
            "#EXT-X-MEDIA-SEQUENCE:17\r\n"
            "#EXTINF:10.000,\r\n0.ts\r\n"
            "#EXT-X-DISCONTINUITY\r\n#EXTINF:0.000,\r\n1.ts\r\n");
}

TEST(LocalPlaylistTest, EmptyMetaWritesTheHeaderOnly) {
  MetaData meta;
  meta.mediaSequence = 4;
  meta.buildLocalPlaylist(0, false, false);
  EXPECT_EQ(meta.localPlaylist,
            "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-ALLOW-CACHE:YES\r\n#EXT-X-TARGETDURATION:5\r\n"
            "#EXT-X-MEDIA-SEQUENCE:4\r\n");
  meta.buildLocalPlaylist(1000, true, false);  // a start time without segments: the same header
  EXPECT_NE(meta.localPlaylist.find("#EXT-X-TARGETDURATION:5\r\n#EXT-X-MEDIA-SEQUENCE:4\r\n#EXT-X-ENDLIST\r\n"),
            std::string::npos);
}

TEST(LocalPlaylistTest, LiveWindowsEndAtThePlayingSegment) {
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    int64_t startSeconds;
    int64_t first;
    int64_t last;
  };
  std::vector<int64_t> gap = range(100, 121);
  for (int64_t id : range(123, 130)) gap.push_back(id);
  const Case cases[] = {
      {"a minute before the segment at the start time", range(100, 130), 1250, 119, 125},
      {"a jump in ids ends the window up to 60 s early", gap, 1280, 116, 123},
      {"start time beyond the last segment", range(100, 130), 9999, 124, 130},
      {"start time before the first segment", range(100, 130), 5, 100, 100},
      {"short history starts at the first segment", range(100, 104), 1030, 100, 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaData meta = liveMeta(c.ids);
    meta.buildLocalPlaylist(c.startSeconds, false, true);
    const Listed out = listed(meta.localPlaylist);
    ASSERT_FALSE(out.ids.empty());
    EXPECT_EQ(out.ids.front(), c.first);
    EXPECT_EQ(out.ids.back(), c.last);
    EXPECT_EQ(out.sequence, c.first);
    EXPECT_EQ(out.target, 10);
    EXPECT_EQ(meta.localPlaylist.find("#EXT-X-ENDLIST"), std::string::npos);
  }

  MetaData named = liveMeta(range(100, 130));
  named.buildLocalPlaylist(1250, false, false);
  EXPECT_NE(named.localPlaylist.find("#EXT-X-MEDIA-SEQUENCE:119\r\n#EXTINF:10.000,\r\n"
                                     "/play/slices/119.ts?id=live1&segment=119\r\n"),
            std::string::npos);
}

TEST(LocalPlaylistTest, TargetDurationRoundsUpTheLongestSegment) {
  MetaData meta = liveMeta(range(1, 8));
  meta.segments[5].duration = 10001;
  meta.buildLocalPlaylist(60, false, true);
  EXPECT_EQ(listed(meta.localPlaylist).target, 11);

  for (MetaSegment& segment : meta.segments) segment.duration = 0;
  meta.targetDuration = 0;
  meta.buildLocalPlaylist(60, false, true);
  EXPECT_EQ(listed(meta.localPlaylist).target, 5);
}

TEST(LocalPlaylistTest, HeaderValuesThatWouldBreakALineAreReplaced) {
  MetaData meta;
  meta.version = "3\rhttp://elsewhere.example/x.ts";
  meta.allowCache = "YES\x0b";
  meta.buildLocalPlaylist(0, false, false);
  EXPECT_EQ(meta.localPlaylist,
            "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-ALLOW-CACHE:YES\r\n#EXT-X-TARGETDURATION:5\r\n"
            "#EXT-X-MEDIA-SEQUENCE:0\r\n");
}

}  // namespace
}  // namespace core::supernode
