#include "engine/core/supernode/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/random.h"
#include "engine/core/supernode/meta_test_util.h"

namespace core::supernode {
namespace {

using test::makeSegment;

std::vector<uint8_t> bytesWithWords(size_t length, std::vector<std::pair<size_t, uint32_t>> words) {
  std::vector<uint8_t> data(length, 0);
  for (const auto& [offset, word] : words) {
    data[offset] = static_cast<uint8_t>(word >> 24);
    data[offset + 1] = static_cast<uint8_t>(word >> 16);
    data[offset + 2] = static_cast<uint8_t>(word >> 8);
    data[offset + 3] = static_cast<uint8_t>(word);
  }
  return data;
}

MetaPiece checkedPiece(uint32_t checksum) {
  MetaPiece piece;
  piece.size = 1000;
  piece.checksum = checksum;
  return piece;
}

// Expected folds worked out by hand: v = 0xFFFFFFFF ^ words; v += v >> 16;
// low 16 bits of ~v.
TEST(MetaPieceTest, FoldChecksumOfKnownBuffers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t fold;
  };
  const Case cases[] = {
      {"empty", {}, 1},
      {"187 bytes are too short to fold", bytesWithWords(187, {{4, 0x12345678}}), 1},
      {"188 zero bytes", bytesWithWords(188, {}), 1},
      {"word at 4", bytesWithWords(188, {{4, 0x12345678}}), 0x68AD},
      {"top bit at 4", bytesWithWords(188, {{4, 0x80000000}}), 0x8001},
      {"words at 4 and 51 cancel the start value", bytesWithWords(188, {{4, 0x0000FFFF}, {51, 0xFFFF0000}}), 0xFFFF},
      {"word at 98 is read at 188 bytes", bytesWithWords(188, {{98, 0xFFFFFFFF}}), 0xFFFF},
      {"word at 145 is not read at 188 bytes", bytesWithWords(188, {{145, 0x12345678}}), 1},
      {"word at 145 is not read at 192 bytes", bytesWithWords(192, {{145, 0x12345678}}), 1},
      {"word at 145 is read from 193 bytes", bytesWithWords(193, {{145, 0x12345678}}), 0x68AD},
      {"bytes between the words are not read", bytesWithWords(188, {{8, 0xFFFFFFFF}, {55, 0xFFFFFFFF}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(checkedPiece(c.fold).verifyFold(c.data.data(), c.data.size()));
    EXPECT_FALSE(checkedPiece(c.fold ^ 1).verifyFold(c.data.data(), c.data.size()));
  }
}

TEST(MetaPieceTest, FoldNeverMatchesChecksumsAbove16Bits) {
  const auto data = bytesWithWords(188, {{4, 0x12345678}});
  EXPECT_FALSE(checkedPiece(0x168AD).verifyFold(data.data(), data.size()));
  EXPECT_FALSE(checkedPiece(70000).verifyFold(data.data(), 10));
}

TEST(MetaPieceTest, CrcPieces) {
  const std::string check = "123456789";
  EXPECT_TRUE(checkedPiece(0xCBF43926).verifyCrc(check.data(), check.size()));
  EXPECT_FALSE(checkedPiece(0xCBF43927).verifyCrc(check.data(), check.size()));
  EXPECT_FALSE(checkedPiece(0xCBF43926).verifyCrc(check.data(), check.size() - 1));
  EXPECT_TRUE(checkedPiece(0).verifyCrc("", 0));

  MetaData meta;
  meta.verifyMethod = 1;
  EXPECT_TRUE(meta.verifyPiece(checkedPiece(0xCBF43926), check.data(), check.size()));
  meta.verifyMethod = 0;  // the fold of 9 bytes is 1
  EXPECT_FALSE(meta.verifyPiece(checkedPiece(0xCBF43926), check.data(), check.size()));
  EXPECT_TRUE(meta.verifyPiece(checkedPiece(1), check.data(), check.size()));
}

TEST(MetaPieceTest, UncheckablePiecesPassAndAreCdnOnly) {
  const std::string data(500, 'x');
  MetaPiece whole;  // whole-segment piece: no size, no checksum
  EXPECT_TRUE(whole.verifyFold(data.data(), data.size()));
  EXPECT_TRUE(whole.verifyCrc(data.data(), data.size()));
  EXPECT_TRUE(whole.cdnOnly());

  MetaPiece wild = checkedPiece(12345);
  wild.wild = true;
  EXPECT_TRUE(wild.verifyFold(data.data(), data.size()));
  EXPECT_TRUE(wild.verifyCrc(data.data(), data.size()));
  EXPECT_TRUE(wild.cdnOnly());

  MetaPiece checked = checkedPiece(12345);
  EXPECT_FALSE(checked.cdnOnly());
  EXPECT_FALSE(checked.verifyCrc(data.data(), data.size()));
}

TEST(MetaPieceTest, NamesAndRandomDraw) {
  MetaPiece piece;
  EXPECT_STREQ(piece.typeName(), "tn");
  piece.type = core::common::PieceKind::kPn;
  EXPECT_STREQ(piece.typeName(), "pn");
  piece.type = static_cast<core::common::PieceKind>(7);
  EXPECT_STREQ(piece.typeName(), "unknown");

  core::common::seedRandom(42);
  std::set<int32_t> draws;
  for (int i = 0; i < 300; ++i) {
    const MetaPiece drawn;
    ASSERT_GE(drawn.random, 0);
    ASSERT_LT(drawn.random, 100);
    draws.insert(drawn.random);
  }
  EXPECT_GT(draws.size(), 50u);
}

TEST(MetaDataTest, ReindexSortsAndIndexesOnlyIndexedSegments) {
  MetaData meta;
  MetaSegment late = makeSegment(9, 90000, 4000);
  late.pieces[0].type = core::common::PieceKind::kTn;
  late.pieces[0].id = 7;  // tn 7
  MetaSegment early = makeSegment(2, 20000, 5000);
  early.pieces[0].id = 7;  // pn 7
  MetaPiece second;
  second.type = core::common::PieceKind::kPn;
  second.id = 8;
  early.pieces.push_back(second);
  MetaSegment stale = makeSegment(5, 50000, 6000);
  stale.unindexed = true;
  meta.segments = {late, early, stale};
  meta.reindex();

  ASSERT_EQ(meta.segments.size(), 3u);
  EXPECT_EQ(meta.segments[0].id, 2);
  EXPECT_EQ(meta.segments[1].id, 5);
  EXPECT_EQ(meta.segments[2].id, 9);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(meta.segments[i].index, static_cast<int64_t>(i));
  EXPECT_EQ(meta.totalDuration, 15000);
  EXPECT_EQ(meta.pieceTotal, 3);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kTn, 7), 2);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kPn, 7), 0);
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kPn, 8), 0);
  EXPECT_EQ(meta.findSegmentIndexByPiece(static_cast<core::common::PieceKind>(2), 8), 0);  // any other kind reads the pn index
  EXPECT_EQ(meta.findSegmentIndexByPiece(core::common::PieceKind::kPn, 5), -1);  // the stale segment's piece
  EXPECT_EQ(meta.tnIndex.size() + meta.pnIndex.size(), 3u);

  EXPECT_EQ(meta.findSegmentIndex(5), 1);
  EXPECT_EQ(meta.findSegmentIndex(6), -1);
  ASSERT_NE(meta.findSegment(9), nullptr);
  EXPECT_EQ(meta.findSegment(9)->duration, 4000);
  EXPECT_EQ(meta.findSegment(3), nullptr);
  EXPECT_EQ(MetaData::findSegmentInList(meta.segments, 2), &meta.segments[0]);

  meta.markSegmentsStale();
  meta.reindex();
  EXPECT_EQ(meta.pieceTotal, 0);
  EXPECT_TRUE(meta.tnIndex.empty());
  EXPECT_TRUE(meta.pnIndex.empty());
}

TEST(MetaDataTest, ResetKeepsIdentityAndClearsParseResults) {
  core::common::ScopedManualClock clock;
  MetaData meta;
  meta.type = core::common::ChannelKind::kLive;
  meta.direct = true;
  meta.channelId = "c1";
  meta.baseUrl = "http://h/a.m3u8";
  meta.m3u8Type = "vexa";
  meta.allowCache = "NO";
  meta.verifyMethod = 1;
  meta.version = "4";
  meta.programId = "p";
  meta.p2pGroupId = "g";
  meta.localPlaylist = "#EXTM3U";
  meta.lowestWantedSegment = 30;
  meta.totalDuration = 5;
  meta.responseMark = 9;
  meta.segments.push_back(makeSegment(1, 0, 10));
  meta.reindex();
  clock->advanceSeconds(10);
  meta.reset();

  EXPECT_EQ(meta.type, core::common::ChannelKind::kLive);
  EXPECT_TRUE(meta.direct);
  EXPECT_EQ(meta.channelId, "c1");
  EXPECT_EQ(meta.baseUrl, "http://h/a.m3u8");
  EXPECT_EQ(meta.m3u8Type, "vexa");
  EXPECT_EQ(meta.allowCache, "NO");
  EXPECT_EQ(meta.verifyMethod, 1u);
  EXPECT_TRUE(meta.version.empty());
  EXPECT_TRUE(meta.programId.empty());
  EXPECT_TRUE(meta.p2pGroupId.empty());
  EXPECT_TRUE(meta.localPlaylist.empty());
  EXPECT_TRUE(meta.segments.empty());
  EXPECT_TRUE(meta.pnIndex.empty());
  EXPECT_EQ(meta.lowestWantedSegment, -1);
  EXPECT_EQ(meta.totalDuration, 0);
  EXPECT_EQ(meta.responseMark, 0);
  EXPECT_EQ(meta.resetTime, core::common::getTimeMicros());
}

TEST(MetaSegmentTest, CompletionCountsPiecesBytesAndSpeed) {
  core::common::ScopedManualClock clock;
  MetaSegment segment = makeSegment(3, 0, 10000);
  segment.pieces.clear();
  for (int32_t size : {100, 200, 300}) {
    MetaPiece piece;
    piece.size = size;
    segment.pieces.push_back(piece);
  }
  segment.size = 600;
  segment.startReceiveTime = core::common::getTimeMicros();
  clock->advanceSeconds(2);
  segment.pieces[0].completedTime = 1;
  segment.pieces[1].completedTime = 1;

  const int64_t stamp = segment.updateCompletion();
  EXPECT_EQ(stamp, core::common::getTimeMicros());
  EXPECT_EQ(segment.lastReceiveTime, stamp);
  EXPECT_EQ(segment.completedPieceCount, 2);
  EXPECT_EQ(segment.completedSize, 300);
  EXPECT_EQ(segment.completedTime, 0);
  EXPECT_EQ(segment.receiveSpeed, 150);

  segment.pieces[2].completedTime = 1;
  segment.updateCompletion();
  EXPECT_EQ(segment.completedTime, stamp);
  EXPECT_EQ(segment.completedSize, 600);

  segment.completionMark = 4;
  segment.pieces[1].playedTime = 7;
  segment.resetCompletion();
  EXPECT_EQ(segment.completedTime, 0);
  EXPECT_EQ(segment.completedSize, 0);
  EXPECT_EQ(segment.completedPieceCount, 0);
  EXPECT_EQ(segment.completionMark, 0);
  for (const MetaPiece& piece : segment.pieces) {
    EXPECT_EQ(piece.completedTime, 0);
    EXPECT_EQ(piece.playedTime, 0);
  }
}

TEST(MetaSegmentTest, SegmentsWithoutSizedPiecesCompleteWithTheirOwnSize) {
  core::common::ScopedManualClock clock;
  MetaSegment empty;
  empty.size = 777;
  empty.updateCompletion();
  EXPECT_EQ(empty.completedTime, core::common::getTimeMicros());
  EXPECT_EQ(empty.completedSize, 777);
  EXPECT_EQ(empty.receiveSpeed, 0);  // never started receiving

  MetaSegment whole = makeSegment(1, 0, 10000);
  whole.size = 5000;
  whole.updateCompletion();
  EXPECT_EQ(whole.completedTime, 0);
  whole.pieces[0].completedTime = 1;
  whole.updateCompletion();
  EXPECT_GT(whole.completedTime, 0);
  EXPECT_EQ(whole.completedSize, 5000);
}

TEST(MetaDataTest, FindsPiecesNamesAndClearsReceiveState) {
  MetaData meta;
  meta.channelId = "abc";
  EXPECT_EQ(meta.channelUrl(42), "channel://abc/42");
  EXPECT_EQ(MetaData::channelUrl("xyz", -1), "channel://xyz/-1");

  MetaSegment segment = makeSegment(12, 0, 1000);
  EXPECT_EQ(segment.localSliceUrl("abc"), "/play/slices/12.ts?id=abc&segment=12");
  MetaPiece tn;
  tn.type = core::common::PieceKind::kTn;
  tn.id = 12;
  segment.pieces.push_back(tn);
  EXPECT_EQ(segment.findPiece(core::common::PieceKind::kPn, 12), 0);
  EXPECT_EQ(segment.findPiece(core::common::PieceKind::kTn, 12), 1);
  EXPECT_EQ(segment.findPiece(core::common::PieceKind::kTn, 13), -1);

  segment.pieces[1].receiveByStable = true;
  segment.pieces[1].receiveFlag = true;
  segment.pieces[1].receiveMark = 5;
  segment.pieces[1].receiveStartTime = 6;
  segment.pieces[1].completedTime = 9;
  meta.segments.push_back(segment);
  meta.resetPieceReceiveState();
  const MetaPiece& cleared = meta.segments[0].pieces[1];
  EXPECT_FALSE(cleared.receiveByStable);
  EXPECT_FALSE(cleared.receiveFlag);
  EXPECT_EQ(cleared.receiveMark, 0);
  EXPECT_EQ(cleared.receiveStartTime, 0);
  EXPECT_EQ(cleared.completedTime, 9);

  std::vector<MetaPiece> byOffset(2);
  byOffset[0].offset = 50;
  byOffset[1].offset = 10;
  std::sort(byOffset.begin(), byOffset.end(), MetaPiece::lessByOffset);
  EXPECT_EQ(byOffset[0].offset, 10);
}

}  // namespace
}  // namespace core::supernode
