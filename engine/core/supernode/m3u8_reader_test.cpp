#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "engine/core/common/clock.h"
#include "engine/core/common/hash.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/meta_test_util.h"

namespace core::supernode {
namespace {

MetaData parse(const std::string& text, core::common::ChannelKind type = core::common::ChannelKind::kVod, bool direct = false, int64_t tag = 0) {
  MetaData meta;
  meta.type = type;
  meta.direct = direct;
  meta.channelId = "c1";
  meta.baseUrl = "http://cdn.example:8080/vod/movie/index.m3u8?token=1";
  meta.parseM3u8(text, tag, true);
  return meta;
}

TEST(M3u8ReaderTest, ReadsHeaderTagsInAnyCase) {
  core::common::ScopedManualClock clock;
  const MetaData meta = parse(
      "#EXTM3U\n"
      "#EXT-X-VERSION:4\n"
      "#EXT-X-ALLOW-CACHE : NO\n"
      "#ext-x-targetduration:10\n"
      "#EXT-X-MEDIA-SEQUENCE:123456789012\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00Z\n"
      "#EXT-VEXA-M3U8-TYPE:vexa\n"
      "#EXT-VEXA-M3U8-VER:7\n"
      "#EXT-VEXA-PIC-WIDTH:1280.5\n"
      "#EXT-VEXA-PIC-HEIGHT:720\n"
      "#EXT-X-UNKNOWN-TAG:1\n"
      "#EXTINF:10,\n"
      "a.ts\n"
      "#EXT-X-ENDLIST\n");
  EXPECT_TRUE(meta.isPlaylist);
  EXPECT_EQ(meta.version, "4");
  EXPECT_EQ(meta.allowCache, "NO");
  EXPECT_EQ(meta.targetDuration, 10);
  EXPECT_EQ(meta.mediaSequence, 123456789012);
  EXPECT_EQ(meta.programDateTime, "2024-05-01T10:00:00Z");
  EXPECT_EQ(meta.m3u8Type, "vexa");
  EXPECT_EQ(meta.m3u8Version, "7");
  EXPECT_DOUBLE_EQ(meta.picWidth, 1280.5);
  EXPECT_DOUBLE_EQ(meta.picHeight, 720);
  EXPECT_EQ(meta.updateTime, core::common::getTimeMicros());
  EXPECT_TRUE(meta.p2pGroupId.empty());
  ASSERT_EQ(meta.segments.size(), 1u);
}

TEST(M3u8ReaderTest, NotesTheFirstTagTheLocalPlaylistCannotPassOn) {
  core::common::ScopedManualClock clock;
  const std::string segment = "#EXTINF:2,\na.ts\n";
  const struct {
    std::string tags;
    const char* noted;
  } cases[] = {
      {"", ""},
      {"#EXT-X-KEY:METHOD=NONE\n", ""},
      {"#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n", "#EXT-X-STREAM-INF"},
      {"#ext-x-i-frame-stream-inf:URI=\"i.m3u8\"\n", "#EXT-X-I-FRAME-STREAM-INF"},
      {"#EXT-X-MAP:URI=\"init.mp4\"\n", "#EXT-X-MAP"},
      {"#EXT-X-KEY:URI=\"k\",METHOD=AES-128\n#EXT-X-MAP:URI=\"i.mp4\"\n", "#EXT-X-KEY"},
      {"#EXT-X-KEY:method=sample-aes\n", "#EXT-X-KEY"},
      {"#EXT-X-BYTERANGE:100@0\n", "#EXT-X-BYTERANGE"},
  };
  for (const auto& c : cases) {
    MetaData meta = parse("#EXTM3U\n" + c.tags + segment);
    EXPECT_EQ(meta.unsupportedTag, c.noted) << c.tags;
    // A new parse starts afresh.
    meta.parseM3u8("#EXTM3U\n" + segment, 0, true);
    EXPECT_EQ(meta.unsupportedTag, "") << c.tags;
  }
}

TEST(M3u8ReaderTest, PlainOnDemandSegmentsGetPositionIdsAndWholePieces) {
  const MetaData meta = parse(
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n"
      "#EXTINF:9.75,first\nseg0.ts\n"
      "#EXTINF:10.0,\n/abs/seg1.ts\n"
      "#EXT-VEXA-PATH1:backup/seg2.ts\n"
      "#EXTINF:4.5,\nhttp://other.example/seg2.ts?x=1\n",
      core::common::ChannelKind::kVod, false, 777);
  ASSERT_EQ(meta.segments.size(), 3u);
  const int64_t starts[] = {0, 9750, 19750};
  const int64_t durations[] = {9750, 10000, 4500};
  const char* cdnUrls[] = {"http://cdn.example:8080/vod/movie/seg0.ts", "http://cdn.example:8080/abs/seg1.ts",
                           "http://other.example/seg2.ts?x=1"};
  const char* paths[] = {"/vod/movie/seg0.ts", "/abs/seg1.ts", "/seg2.ts"};
  for (size_t i = 0; i < 3; ++i) {
    const MetaSegment& s = meta.segments[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.id, static_cast<int64_t>(i));
    EXPECT_EQ(s.index, static_cast<int64_t>(i));
    EXPECT_EQ(s.duration, durations[i]);
    EXPECT_EQ(s.startTime, starts[i]);
    EXPECT_EQ(s.startTimeActual, starts[i]);
    EXPECT_EQ(s.cdnUrl, cdnUrls[i]);
    EXPECT_EQ(s.pathDigest, core::common::md5Hex(paths[i], false));
    EXPECT_EQ(s.localUrl, core::common::format("/play/slices/%zu.ts?id=c1&segment=%zu", i, i));
    EXPECT_EQ(s.parseTag, 777);
    EXPECT_TRUE(s.backupUrls.empty());  // no backup slots in a plain on-demand meta
    EXPECT_TRUE(s.unindexed);
    ASSERT_EQ(s.pieces.size(), 1u);
    EXPECT_EQ(s.pieces[0].type, core::common::PieceKind::kPn);
    EXPECT_EQ(s.pieces[0].id, static_cast<int64_t>(i));
    EXPECT_EQ(s.pieces[0].size, 0);
    EXPECT_TRUE(s.pieces[0].cdnOnly());
    EXPECT_EQ(s.piecePnCount, 1);
  }
  EXPECT_EQ(meta.segments[0].url, "seg0.ts");
  EXPECT_EQ(meta.totalDuration, 24250);
  EXPECT_EQ(meta.pieceTotal, 0);
  EXPECT_TRUE(meta.tnIndex.empty());
  EXPECT_TRUE(meta.pnIndex.empty());
  EXPECT_EQ(meta.backupPathCount, 0);
}

TEST(M3u8ReaderTest, PieceLinesCutSegmentsIntoCheckedPieces) {
  const MetaData meta = parse(
      "#EXTM3U\n"
      "#EXT-VEXA-SEGMENT-ID:40\n"
      "#EXT-VEXA-START-TIME:1800.750\n"
      "#EXT-VEXA-CKS:TN=5,SZ=100,CKS=41213,KEY=3\n"
      "#EXT-VEXA-CKS:PN=9,SZ=50\n"
      "#EXTINF:10,\n"
      "a.ts\n"
      "#EXT-VEXA-SEGMENT-ID:41\n"
      "#EXT-VEXA-CKS:tn=3,sz=10,cks=7\n"
      "#EXT-VEXA-CKS:TN= 12 ,KEY=  4x,SZ=65424,CKS=4294967295\n"
      "#EXT-VEXA-CKS:SZ=8\n"
      "#EXTINF:10,\n"
      "b.ts\n");
  ASSERT_EQ(meta.segments.size(), 2u);
  const MetaSegment& a = meta.segments[0];
  EXPECT_EQ(a.id, 40);
  EXPECT_EQ(a.startTime, 1800000);  // the fraction is dropped before the multiplication
  EXPECT_EQ(a.size, 150);
  EXPECT_EQ(a.pieceTnCount, 1);
  EXPECT_EQ(a.piecePnCount, 1);
  EXPECT_FALSE(a.unindexed);
  ASSERT_EQ(a.pieces.size(), 2u);
  EXPECT_EQ(a.pieces[0].type, core::common::PieceKind::kTn);
  EXPECT_EQ(a.pieces[0].id, 5);
  EXPECT_EQ(a.pieces[0].key, 3);
  EXPECT_EQ(a.pieces[0].checksum, 41213u);
  EXPECT_EQ(a.pieces[0].offset, 0);
  EXPECT_EQ(a.pieces[1].type, core::common::PieceKind::kPn);
  EXPECT_EQ(a.pieces[1].id, 9);
  EXPECT_EQ(a.pieces[1].offset, 100);
  EXPECT_EQ(a.pieces[1].index, 1);
  EXPECT_EQ(a.pieces[1].checksum, 0u);

  const MetaSegment& b = meta.segments[1];
  EXPECT_EQ(b.startTime, 10000);  // no start time: the running total
  ASSERT_EQ(b.pieces.size(), 3u);
  EXPECT_EQ(b.pieces[0].type, core::common::PieceKind::kTn);  // lower-case attributes
  EXPECT_EQ(b.pieces[0].id, 3);
  EXPECT_EQ(b.pieces[0].size, 10);
  EXPECT_EQ(b.pieces[0].checksum, 7u);
  EXPECT_EQ(b.pieces[1].id, 12);  // blanks before the number are skipped
  EXPECT_EQ(b.pieces[1].key, 4);
  EXPECT_EQ(b.pieces[1].checksum, 4294967295u);
  EXPECT_EQ(b.pieces[1].offset, 10);
  EXPECT_EQ(b.pieces[2].type, core::common::PieceKind::kPn);  // neither TN= nor PN=: pn piece 0
  EXPECT_EQ(b.pieces[2].id, 0);
  EXPECT_EQ(b.pieces[2].offset, 65434);
  EXPECT_EQ(b.size, 65442);
  EXPECT_EQ(b.pieceTnCount, 2);
  EXPECT_EQ(b.piecePnCount, 1);

  EXPECT_EQ(meta.pieceTotal, 5);
  EXPECT_EQ(meta.totalSize, 150 + 65442);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kTn, 5), 0);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kPn, 9), 0);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kTn, 12), 1);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kPn, 0), 1);
}

TEST(M3u8ReaderTest, LiveSegmentsKeepIdsStartTimesAndBackupPaths) {
  const MetaData meta = parse(
      "#EXTM3U\n#EXT-VEXA-M3U8-TYPE:vexa\n#EXT-VEXA-PROGRAM-ID:prog1\n#EXT-VEXA-M3U8-VER:2\n"
      "#EXT-VEXA-SEGMENT-ID:500\n#EXT-VEXA-START-TIME:1700000000\n"
      "#EXT-VEXA-PATH1:http://b1.example/l/500.ts\n#EXT-VEXA-PATH2:/b2/500.ts\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXT-VEXA-AD-MONITOR-URL:http://report.example/ad?id=1\n"
      "#EXTINF:10,\n500.ts\n"
      "#EXT-VEXA-SEGMENT-ID:501\n#EXT-VEXA-START-TIME:1700000010\n#EXTINF:10,\n501.ts\n",
      core::common::ChannelKind::kLive);
  ASSERT_EQ(meta.segments.size(), 2u);
  const MetaSegment& first = meta.segments[0];
  EXPECT_EQ(first.id, 500);
  EXPECT_EQ(first.startTime, 1700000000000);
  EXPECT_EQ(first.startTimeActual, 1700000000000);
  EXPECT_TRUE(first.beginOfMeta);
  EXPECT_EQ(first.programId, "prog1");
  EXPECT_TRUE(first.discontinuity);
  EXPECT_EQ(first.adMonitorUrl, "http://report.example/ad?id=1");
  ASSERT_EQ(first.backupUrls.size(), 2u);
  EXPECT_EQ(first.backupUrls[0], "http://b1.example/l/500.ts");
  EXPECT_EQ(first.backupUrls[1], "http://cdn.example:8080/b2/500.ts");
  EXPECT_TRUE(first.pathDigest.empty());  // only on-demand metas
  const MetaSegment& second = meta.segments[1];
  EXPECT_EQ(second.id, 501);
  EXPECT_FALSE(second.beginOfMeta);
  EXPECT_FALSE(second.discontinuity);
  ASSERT_EQ(second.backupUrls.size(), 2u);  // empty slots
  EXPECT_TRUE(second.backupUrls[0].empty());
  EXPECT_EQ(meta.backupPathCount, 2);
  EXPECT_EQ(meta.programId, "prog1");
  EXPECT_EQ(meta.p2pGroupId, "prog121.3m3u8_12272000");
}

TEST(M3u8ReaderTest, DirectMetaIgnoresSegmentIdsUnlessLive) {
  const std::string text =
      "#EXT-VEXA-SEGMENT-ID:70\n#EXTINF:10,\na.ts\n"
      "#EXT-VEXA-SEGMENT-ID:90\n#EXTINF:10,\nb.ts\n";
  const MetaData vod = parse(text, core::common::ChannelKind::kVod, true);
  ASSERT_EQ(vod.segments.size(), 2u);
  EXPECT_EQ(vod.segments[0].id, 0);
  EXPECT_EQ(vod.segments[1].id, 1);
  const MetaData live = parse(text, core::common::ChannelKind::kLive, true);
  ASSERT_EQ(live.segments.size(), 2u);
  EXPECT_EQ(live.segments[0].id, 70);
  EXPECT_EQ(live.segments[1].id, 90);
}

TEST(M3u8ReaderTest, DirectMetaTakesItsFirstUsableSegment) {
  test::LogCapture log;
  const MetaData meta = parse(
      "#EXTM3U\n"
      "#EXT-VEXA-DIRECT:1\n#EXTINF:5,\nad1.ts\n"
      "#EXT-VEXA-DIRECT:1\n#EXTINF:5,\nad2.ts\n"
      "#EXT-VEXA-PROGRAM-ID:prog7\n"
      "#EXT-VEXA-PATH1:http://b1.example/p/a.ts\n#EXT-VEXA-PATH2:/p2/a.ts\n"
      "#EXT-VEXA-CKS:PN=40,SZ=100,CKS=1\n#EXTINF:10,\na.ts\n"
      "#EXT-VEXA-DIRECT:1\n#EXTINF:5,\nad3.ts\n"
      "#EXTINF:10,\nb.ts\n",
      core::common::ChannelKind::kVod, true);
  ASSERT_EQ(meta.segments.size(), 5u);
  EXPECT_EQ(meta.directCount, 2u);  // only the leading direct segments
  EXPECT_EQ(meta.directDuration, 10000);
  EXPECT_EQ(meta.programId, "prog7");
  EXPECT_EQ(meta.p2pGroupId, "prog71.3m3u8_12272000");
  EXPECT_EQ(meta.firstCdnUrl, "http://cdn.example:8080/vod/movie/a.ts");
  ASSERT_EQ(meta.backupUrls.size(), 2u);
  EXPECT_EQ(meta.backupUrls[0], "http://b1.example/p/a.ts");
  EXPECT_EQ(meta.backupUrls[1], "http://cdn.example:8080/p2/a.ts");
  EXPECT_EQ(meta.backupPathCount, 2);

  // Unindexed segments' pieces are renumbered after the largest piece id.
  const int64_t pieceIds[] = {41, 42, 40, 43, 44};
  const bool unindexed[] = {true, true, false, true, true};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(meta.segments[i].id, static_cast<int64_t>(i));
    EXPECT_EQ(meta.segments[i].unindexed, unindexed[i]);
    ASSERT_EQ(meta.segments[i].pieces.size(), 1u);
    EXPECT_EQ(meta.segments[i].pieces[0].id, pieceIds[i]);
  }
  EXPECT_EQ(meta.pieceTotal, 1);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kPn, 40), 2);
  EXPECT_TRUE(log.contains("core::supernode::MetaData("));
  EXPECT_TRUE(log.contains(")::[vod]Meta cdn node(1), url(http://cdn.example:8080/vod/movie/ad1.ts)"));
  EXPECT_TRUE(log.contains(")::[vod]Meta cdn node(2), url()"));
}

TEST(M3u8ReaderTest, DirectMetaWithoutProgramFallsBackToItsFirstSegment) {
  const MetaData meta = parse("#EXT-VEXA-PATH1:x/b.ts\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n", core::common::ChannelKind::kVod, true);
  EXPECT_TRUE(meta.programId.empty());
  EXPECT_TRUE(meta.p2pGroupId.empty());
  EXPECT_EQ(meta.firstCdnUrl, "http://cdn.example:8080/vod/movie/a.ts");
  ASSERT_EQ(meta.backupUrls.size(), 2u);
  EXPECT_EQ(meta.backupUrls[0], "http://cdn.example:8080/vod/movie/x/b.ts");
  EXPECT_EQ(meta.backupPathCount, 1);
}

TEST(M3u8ReaderTest, LineEndsAndDroppedSegments) {
  const std::string lf =
      "#EXTM3U\n#EXTINF:10,\na.ts\n"
      "#EXT-VEXA-CKS:PN=3,SZ=10\n#EXT-VEXA-SEGMENT-ID:9\nno-duration.ts\n"
      "#EXTINF:0.0009,\ntoo-short.ts\n"
      "#EXTINF:-5,\nnegative.ts\n"
      "   \n\n#EXTINF:2,\n  b.ts  \n#EXTINF:3,\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& text : {lf, crlf, lf.substr(0, lf.size() - 1)}) {
    const MetaData meta = parse(text);
    ASSERT_EQ(meta.segments.size(), 2u);
    EXPECT_EQ(meta.segments[0].url, "a.ts");
    EXPECT_EQ(meta.segments[1].url, "b.ts");
    // The pieces and id of a dropped segment do not carry over.
    EXPECT_EQ(meta.segments[1].id, 1);
    ASSERT_EQ(meta.segments[1].pieces.size(), 1u);
    EXPECT_EQ(meta.segments[1].pieces[0].size, 0);
    EXPECT_EQ(meta.totalDuration, 12000);
  }
}

TEST(M3u8ReaderTest, RefusesUrlsWithControlBytes) {
  test::LogCapture log;
  const MetaData meta = parse(
      std::string("#EXTINF:10,\nseg0.ts\r\nX-Injected: 1\n"
                  "#EXTINF:10,\n#EXT-VEXA-CKS:PN=4,SZ=9\nbad\rGET /x HTTP/1.1\n"
                  "#EXTINF:10,\nnul") +
          std::string(1, '\0') + "byte.ts\n" +
          "#EXTINF:10,\ndel\x7f.ts\n"
          "#EXT-VEXA-PATH1:http://b.example/a\rb\n#EXT-VEXA-AD-MONITOR-URL:http://r\x01\n"
          "#EXTINF:10,\nok.ts\n",
      core::common::ChannelKind::kLive);
  ASSERT_EQ(meta.segments.size(), 2u);
  EXPECT_EQ(meta.segments[0].url, "seg0.ts");  // the trailing CR is trimmed
  EXPECT_EQ(meta.segments[1].url, "ok.ts");
  EXPECT_EQ(meta.segments[1].pieces.size(), 1u);
  EXPECT_TRUE(meta.segments[1].backupUrls[0].empty());
  EXPECT_TRUE(meta.segments[1].adMonitorUrl.empty());
  EXPECT_EQ(meta.backupPathCount, 0);
  EXPECT_TRUE(log.contains("Segment url refused, control byte at offset 3"));
  EXPECT_TRUE(log.contains("Refused backup path with a control byte"));
  EXPECT_TRUE(log.contains("Refused report url with a control byte"));
}

TEST(M3u8ReaderTest, HostileNumbersStayInRange) {
  const MetaData meta = parse(
      "#EXT-X-TARGETDURATION:99999999999999999999999\n"
      "#EXTINF:1e400,\nhuge.ts\n"
      "#EXTINF:nan,\nnan.ts\n"
      "#EXTINF:inf,\ninf.ts\n"
      "#EXT-VEXA-START-TIME:-1e300\n#EXTINF:1e17,\nbig.ts\n"
      "#EXT-VEXA-START-TIME:1e300\n#EXT-VEXA-SEGMENT-ID:-9223372036854775808\n"
      "#EXT-VEXA-CKS:PN=99999999999999999999999,SZ=99999999999999,CKS=99999999999\n"
      "#EXT-VEXA-CKS:TN=9223372036854775807,KEY=99999999999,SZ=2147483647\n"
      "#EXTINF:1e16,\nlast.ts\n",
      core::common::ChannelKind::kVod, true);
  // Durations that are not finite numbers read as 0: those segments drop.
  ASSERT_EQ(meta.segments.size(), 2u);
  const MetaSegment& big = meta.segments[0];
  EXPECT_EQ(big.url, "big.ts");
  EXPECT_EQ(big.duration, 1'000'000'000'000'000);
  EXPECT_EQ(big.startTime, 0);
  EXPECT_EQ(big.pieces[0].id, INT64_MAX);  // renumbered after the largest id, without wrapping
  const MetaSegment& last = meta.segments[1];
  EXPECT_EQ(last.startTime, 1'000'000'000'000'000);
  EXPECT_EQ(last.duration, 1'000'000'000'000'000);
  ASSERT_EQ(last.pieces.size(), 2u);
  EXPECT_EQ(last.pieces[0].id, INT64_MAX);
  EXPECT_EQ(last.pieces[0].size, INT32_MAX);
  EXPECT_EQ(last.pieces[0].checksum, UINT32_MAX);
  EXPECT_EQ(last.pieces[1].key, INT32_MAX);
  EXPECT_EQ(last.pieces[1].offset, INT32_MAX);
  EXPECT_EQ(last.size, INT32_MAX);
  EXPECT_EQ(meta.totalDuration, 2'000'000'000'000'000);
}

TEST(M3u8ReaderTest, ReparsingStartsFromAnEmptyModel) {
  MetaData meta;
  meta.type = core::common::ChannelKind::kLive;
  meta.parseM3u8("#EXT-VEXA-PROGRAM-ID:p\n#EXT-X-VERSION:5\n#EXTINF:10,\na.ts\n", 0, true);
  ASSERT_EQ(meta.segments.size(), 1u);
  meta.parseM3u8("#EXTINF:4,\nb.ts\n", 0, true);
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].url, "b.ts");
  EXPECT_TRUE(meta.version.empty());
  EXPECT_TRUE(meta.programId.empty());
  EXPECT_TRUE(meta.p2pGroupId.empty());
  EXPECT_EQ(meta.totalDuration, 4000);

  meta.parseM3u8("", 0, true);
  EXPECT_TRUE(meta.segments.empty());
}

}  // namespace
}  // namespace core::supernode
