#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/meta_test_util.h"
#include "engine/json/value.h"

namespace core::supernode {
namespace {

using test::makeSegment;

constexpr int64_t kWindowStart = 1'700'000'000;  // s

// A live window of 10 s segments as the service writes it: ids and start
// times of its own, two checked pieces per segment.
std::string liveWindow(int64_t firstId, int count, bool withProgram) {
  std::string text = core::common::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-VEXA-M3U8-TYPE:vexa\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:%ld\n",
      firstId);
  if (withProgram) text += "#EXT-VEXA-PROGRAM-ID:match42\n";
  for (int64_t id = firstId; id < firstId + count; ++id) {
    core::common::appendFormat(text,
                               "#EXT-VEXA-SEGMENT-ID:%ld\n#EXT-VEXA-START-TIME:%ld.5\n"
                               "#EXT-VEXA-CKS:PN=%ld,SZ=1000,CKS=11\n#EXT-VEXA-CKS:PN=%ld,SZ=500,CKS=12\n"
                               "#EXTINF:10.000,\nlive/%ld.ts\n",
                               id, kWindowStart + (id - 100) * 10, id * 2, id * 2 + 1, id);
  }
  return text;
}

MetaData liveMeta(const std::string& text) {
  MetaData meta;
  meta.type = core::common::ChannelKind::kLive;
  meta.channelId = "L";
  meta.baseUrl = "http://cdn.example/ch/index.m3u8";
  meta.parseM3u8(text, 0, true);
  return meta;
}

TEST(MetaMergeTest, SlidingLiveWindowKeepsIdsStableAndAddsOnlyNewSegments) {
  for (const bool withProgram : {true, false}) {
    SCOPED_TRACE(withProgram ? "with a group id" : "without a group id");
    MetaData held = liveMeta(liveWindow(100, 6, withProgram));
    EXPECT_EQ(held.p2pGroupId.empty(), !withProgram);
    std::map<std::string, int64_t> idOfUrl;
    for (const MetaSegment& s : held.segments) idOfUrl[s.url] = s.id;

    for (int64_t reload = 1; reload <= 8; ++reload) {
      const MetaData next = liveMeta(liveWindow(100 + reload, 6, withProgram));
      ASSERT_EQ(held.mergeSegments(next, false, true), 1) << reload;
      ASSERT_EQ(held.segments.size(), static_cast<size_t>(6 + reload));
      EXPECT_EQ(held.mediaSequence, 100 + reload);

      const MetaSegment& added = held.segments.back();
      EXPECT_EQ(added.url, core::common::format("live/%ld.ts", 105 + reload));
      EXPECT_EQ(added.cdnUrl, core::common::format("http://cdn.example/ch/live/%ld.ts", 105 + reload));
      // The playlist's ids stay, with a group id or without one.
      EXPECT_EQ(added.id, 105 + reload);
      EXPECT_EQ(added.localUrl, core::common::format("/play/slices/%ld.ts?id=L&segment=%ld", added.id, added.id));
      idOfUrl.emplace(added.url, added.id);

      std::set<int64_t> ids;
      for (size_t i = 0; i < held.segments.size(); ++i) {
        const MetaSegment& s = held.segments[i];
        EXPECT_EQ(idOfUrl[s.url], s.id) << s.url;
        EXPECT_EQ(s.index, static_cast<int64_t>(i));
        ids.insert(s.id);
        for (const MetaPiece& piece : s.pieces) EXPECT_EQ(held.findSegmentIndexByPiece(core::common::PieceKind::kPn, piece.id), s.index);
      }
      EXPECT_EQ(ids.size(), held.segments.size());
      EXPECT_EQ(held.pieceTotal, static_cast<int32_t>(2 * held.segments.size()));
      EXPECT_EQ(held.totalDuration, static_cast<int64_t>(10000 * held.segments.size()));
    }
    // The same window again adds nothing.
    EXPECT_EQ(held.mergeSegments(liveMeta(liveWindow(108, 6, withProgram)), false, true), 0);
  }
}

// Without "#EXT-VEXA-SEGMENT-ID" the reader numbers a reload's segments by
// their position in it. Without a group id the held meta numbers them
// itself: recognised by URL, new ones counted on from the highest id, so
// the numbers stay consecutive and every local URL names its segment.
TEST(MetaMergeTest, UnnumberedSlidingWindowIsNumberedOnWithoutAGroup) {
  const auto window = [](int first, bool startTimes) {
    std::string text = "#EXTM3U\n#EXT-VEXA-M3U8-TYPE:vexa\n#EXT-X-TARGETDURATION:10\n";
    for (int k = first; k < first + 5; ++k) {
      if (startTimes) core::common::appendFormat(text, "#EXT-VEXA-START-TIME:%ld\n", kWindowStart + k * 10L);
      core::common::appendFormat(text, "#EXTINF:10.0,\nlive/%d.ts\n", k);
    }
    return text;
  };
  for (const bool startTimes : {true, false}) {
    SCOPED_TRACE(startTimes ? "with start times" : "without start times");
    MetaData held = liveMeta(window(0, startTimes));
    ASSERT_EQ(held.segments.size(), 5u);
    EXPECT_FALSE(held.segments[0].idGiven);
    for (int reload = 1; reload <= 4; ++reload) {
      const MetaData next = liveMeta(window(reload, startTimes));
      ASSERT_EQ(held.mergeSegments(next, false, true), 1) << reload;
    }
    MetaData again = liveMeta(window(4, startTimes));
    EXPECT_EQ(held.mergeSegments(again, false, true), 0);
    // A refresh of a segment matched by URL keeps the number it has here.
    again.segments[0].duration = 9000;
    EXPECT_EQ(held.mergeSegments(again, true, false), 0);
    EXPECT_EQ(held.findSegment(4)->duration, 9000);

    ASSERT_EQ(held.segments.size(), 9u);
    for (size_t i = 0; i < held.segments.size(); ++i) {
      const MetaSegment& s = held.segments[i];
      EXPECT_EQ(s.url, core::common::format("live/%zu.ts", i));
      EXPECT_EQ(s.id, static_cast<int64_t>(i));
      EXPECT_EQ(s.localUrl, core::common::format("/play/slices/%zu.ts?id=L&segment=%zu", i, i));
      ASSERT_EQ(s.pieces.size(), 1u);
      EXPECT_EQ(s.pieces[0].id, static_cast<int64_t>(i));
    }

    // Read anew from another node (after a load-balancing reload), the
    // window is numbered by position again; the kept segments come back
    // with their numbers and what they hold, and the new ones count on.
    held.findSegment(7)->completedTime = 77;
    MetaData reread;
    reread.type = core::common::ChannelKind::kLive;
    reread.channelId = "L";
    reread.baseUrl = "http://other.example/ch/index.m3u8";
    reread.parseM3u8(window(6, startTimes), 0, true);
    ASSERT_EQ(reread.segments.front().id, 0);
    EXPECT_EQ(reread.mergeKeptSegments(held), 6);
    ASSERT_EQ(reread.segments.size(), 11u);
    for (size_t i = 0; i < reread.segments.size(); ++i) {
      const MetaSegment& s = reread.segments[i];
      EXPECT_EQ(s.url, core::common::format("live/%zu.ts", i));
      EXPECT_EQ(s.id, static_cast<int64_t>(i));
      EXPECT_EQ(s.index, static_cast<int64_t>(i));
      EXPECT_EQ(s.localUrl, core::common::format("/play/slices/%zu.ts?id=L&segment=%zu", i, i));
      EXPECT_EQ(s.pieces[0].id, static_cast<int64_t>(i));
      EXPECT_EQ(s.cdnUrl.rfind(i >= 6 ? "http://other.example/" : "http://cdn.example/", 0), 0u) << s.cdnUrl;
    }
    EXPECT_EQ(reread.findSegment(7)->completedTime, 77);
  }
}

TEST(MetaMergeTest, SegmentsWithoutStartTimeMatchByUrl) {
  MetaData held;
  held.segments = {makeSegment(0, 0, 10000, "a.ts"), makeSegment(1, 0, 10000, "b.ts")};
  held.reindex();
  MetaData reload;
  reload.segments = {makeSegment(0, 0, 10000, "b.ts"), makeSegment(1, 0, 10000, "c.ts"),
                     makeSegment(2, 0, 10000, "d.ts")};

  EXPECT_EQ(held.mergeSegments(reload, false, false), 2);
  ASSERT_EQ(held.segments.size(), 4u);
  const char* urls[] = {"a.ts", "b.ts", "c.ts", "d.ts"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(held.segments[i].url, urls[i]);
    EXPECT_EQ(held.segments[i].id, static_cast<int64_t>(i));
    EXPECT_EQ(held.segments[i].pieces[0].id, static_cast<int64_t>(i));
  }
  EXPECT_EQ(held.findSegmentIndexByPiece(core::common::PieceKind::kPn, 3), 3);
}

TEST(MetaMergeTest, TheFirstHeldMatchWinsAndSegmentsAddedInTheSameMergeMatchToo) {
  // A reloaded segment whose id names one held segment (with a start time)
  // and whose URL names a later one (without): the first in the list is it.
  MetaData held;
  held.p2pGroupId = "g";
  held.segments = {makeSegment(7, 70000, 10000, "y.ts"), makeSegment(9, 0, 10000, "x.ts")};
  held.reindex();
  MetaData reload;
  reload.segments = {makeSegment(7, 70000, 4000, "x.ts")};
  reload.segments[0].idGiven = true;
  EXPECT_EQ(held.mergeSegments(reload, true, false), 0);
  ASSERT_EQ(held.segments.size(), 2u);
  EXPECT_EQ(held.segments[0].url, "y.ts");
  EXPECT_EQ(held.segments[0].duration, 4000);
  EXPECT_EQ(held.segments[1].duration, 10000);

  // A reload that lists a new URL twice adds it once.
  MetaData unnumbered;
  unnumbered.segments = {makeSegment(0, 0, 10000, "a.ts")};
  unnumbered.reindex();
  MetaData twice;
  twice.segments = {makeSegment(0, 0, 10000, "n.ts"), makeSegment(1, 0, 10000, "n.ts")};
  EXPECT_EQ(unnumbered.mergeSegments(twice, false, false), 1);
  ASSERT_EQ(unnumbered.segments.size(), 2u);
  EXPECT_EQ(unnumbered.segments[1].url, "n.ts");
}

TEST(MetaMergeTest, CopiesKeepTheirIdsInAGroup) {
  MetaData held;
  held.p2pGroupId = "g";
  held.segments = {makeSegment(50, 0, 10000, "a.ts")};
  held.reindex();
  MetaData reload;
  reload.segments = {makeSegment(7, 0, 10000, "n.ts"), makeSegment(9, 90000, 10000, "m.ts")};
  EXPECT_EQ(held.mergeSegments(reload, false, false), 2);
  ASSERT_EQ(held.segments.size(), 3u);
  EXPECT_EQ(held.segments[0].id, 7);
  EXPECT_EQ(held.segments[1].id, 9);
  EXPECT_EQ(held.segments[2].id, 50);
}

TEST(MetaMergeTest, UnchangedReloadLeavesTheModelUntouched) {
  MetaData held = liveMeta(liveWindow(100, 4, true));
  const MetaData same = liveMeta(liveWindow(100, 4, true));
  held.segments[0].index = 99;  // a reindex would rewrite this
  held.pieceTotal = 1234;
  EXPECT_EQ(held.mergeSegments(same, false, false), 0);
  EXPECT_EQ(held.segments[0].index, 99);
  EXPECT_EQ(held.pieceTotal, 1234);

  EXPECT_EQ(held.mergeSegments(same, true, false), 0);  // a refresh reindexes
  EXPECT_EQ(held.segments[0].index, 0);
  EXPECT_EQ(held.pieceTotal, 8);
}

TEST(MetaMergeTest, RefreshTakesReloadedValuesButKeepsAddressesAndMarks) {
  MetaData held;
  MetaSegment mine = makeSegment(5, 50000, 10000, "x.ts");
  mine.cdnUrl = "http://held/x.ts";
  mine.localUrl = "/play/slices/5.ts?id=L&segment=5";
  mine.adMonitorUrl = "http://report/held";
  mine.pathDigest = "digest";
  mine.backupUrls = {"http://b1/x.ts", ""};
  mine.channelFlag = true;
  mine.cacheFlag = true;
  mine.cacheKey = "key5";
  mine.completedTime = 77;
  held.segments = {mine};
  held.version = "3";
  held.mediaSequence = 1;
  held.m3u8Type = "vexa";
  held.reindex();

  MetaData reload;
  MetaSegment theirs = makeSegment(5, 50000, 9000, "x.ts?v=2");
  theirs.idGiven = true;  // the playlist numbers it: matched by id
  theirs.cdnUrl = "http://new/x.ts";
  theirs.adMonitorUrl = "http://report/new";
  theirs.discontinuity = true;
  reload.segments = {theirs};
  reload.version = "6";
  reload.mediaSequence = 44;
  reload.picWidth = 640;
  reload.picHeight = 360;
  reload.m3u8Type = "other";

  EXPECT_EQ(held.mergeSegments(reload, true, true), 0);
  const MetaSegment& s = held.segments[0];
  EXPECT_EQ(s.duration, 9000);
  EXPECT_TRUE(s.discontinuity);
  EXPECT_EQ(s.completedTime, 0);
  EXPECT_EQ(s.url, "x.ts");
  EXPECT_EQ(s.cdnUrl, "http://held/x.ts");
  EXPECT_EQ(s.localUrl, "/play/slices/5.ts?id=L&segment=5");
  EXPECT_EQ(s.adMonitorUrl, "http://report/held");
  EXPECT_EQ(s.pathDigest, "digest");
  EXPECT_EQ(s.backupUrls, mine.backupUrls);
  EXPECT_TRUE(s.channelFlag);
  EXPECT_TRUE(s.cacheFlag);
  EXPECT_EQ(s.cacheKey, "key5");
  EXPECT_EQ(held.totalDuration, 9000);
  EXPECT_EQ(held.version, "6");
  EXPECT_EQ(held.mediaSequence, 44);
  EXPECT_DOUBLE_EQ(held.picWidth, 640);
  EXPECT_DOUBLE_EQ(held.picHeight, 360);
  EXPECT_EQ(held.m3u8Type, "vexa");
}

TEST(MetaMergeTest, RefreshUnderAnotherIdMovesTheLocalUrlWithIt) {
  // A segment without start time is matched by URL; the reloaded id wins and
  // the player's URL names it.
  MetaData held;
  held.p2pGroupId = "g";
  held.channelId = "L";
  MetaSegment mine = makeSegment(3, 0, 10000, "a.ts");
  mine.localUrl = mine.localSliceUrl("L");
  held.segments = {mine};
  held.reindex();
  MetaData reload;
  MetaSegment theirs = makeSegment(9, 0, 10000, "a.ts");
  theirs.idGiven = true;
  reload.segments = {theirs};
  EXPECT_EQ(held.mergeSegments(reload, true, false), 0);
  ASSERT_EQ(held.segments.size(), 1u);
  EXPECT_EQ(held.segments[0].id, 9);
  EXPECT_EQ(held.segments[0].localUrl, "/play/slices/9.ts?id=L&segment=9");
}

TEST(MetaMergeTest, AppendNewSegmentsTakesThoseBeforeTheLastProgramStart) {
  const auto program = [](int64_t id) {
    MetaSegment segment = makeSegment(id, id * 10000, 10000);
    segment.beginOfMeta = true;
    return segment;
  };
  MetaData held;
  held.p2pGroupId = "old";
  held.segments = {makeSegment(9, 90000, 10000), makeSegment(10, 100000, 10000)};
  held.reindex();

  MetaData reload;
  reload.segments = {program(10), makeSegment(11, 110000, 10000), program(12), makeSegment(13, 130000, 10000)};
  EXPECT_EQ(held.appendNewSegments(reload), 1);
  ASSERT_EQ(held.segments.size(), 3u);
  EXPECT_EQ(held.segments.back().id, 11);

  MetaData firstOnly;
  firstOnly.segments = {program(20), makeSegment(21, 210000, 10000)};
  EXPECT_EQ(held.appendNewSegments(firstOnly), 0);
  MetaData none;
  none.segments = {makeSegment(30, 300000, 10000)};
  EXPECT_EQ(held.appendNewSegments(none), 0);
  EXPECT_EQ(held.appendNewSegments(MetaData()), 0);
  EXPECT_EQ(held.segments.size(), 3u);
}

TEST(MetaMergeTest, GapSumCountsEachSegmentOnce) {
  MetaData meta;
  meta.segments = {makeSegment(0, 0, 10000), makeSegment(1, 10000, 10000), makeSegment(2, 25000, 10000)};
  meta.accumulateGaps();
  EXPECT_EQ(meta.totalGapDuration, 5000);
  meta.accumulateGaps();
  EXPECT_EQ(meta.totalGapDuration, 5000);

  meta.segments.push_back(makeSegment(3, 26000, 10000));   // 9 s overlap
  meta.segments.push_back(makeSegment(4, 300000, 10000));  // 264 s gap
  meta.segments.push_back(makeSegment(5, 100000, 10000));  // 210 s behind: counted as -100 s
  meta.accumulateGaps();
  EXPECT_EQ(meta.totalGapDuration, 5000 - 9000 + 264000 - 100000);
}

TEST(MetaMergeTest, StateJsonListsAWindowOfSegments) {
  MetaData meta;
  meta.p2pGroupId = "grp";
  meta.verifyMethod = 1;
  for (int64_t id = 0; id <= 20; ++id) {
    MetaSegment segment = makeSegment(id, id * 10000, 10000);
    MetaPiece tn;
    tn.type = core::common::PieceKind::kTn;
    tn.id = id;
    tn.size = 100;
    tn.checksum = 9;
    segment.pieces.push_back(tn);
    meta.segments.push_back(segment);
  }
  meta.reindex();
  meta.segments[10].completedTime = 5;
  meta.segments[11].completedPieceCount = 1;
  meta.segments[11].pieces[1].receiveStartTime = 3;

  json::Value out;
  meta.toJson(10, 30000, json::Value(), out);
  EXPECT_EQ(out["segmentCount"].asInt(), 21);
  EXPECT_EQ(out["pieceCount"].asInt(), 42);
  EXPECT_EQ(out["tnPieceCount"].asInt(), 21);
  EXPECT_EQ(out["pnPieceCount"].asInt(), 21);
  EXPECT_EQ(out["p2pGroupId"].asString(), "grp");
  EXPECT_EQ(out["segmentFirstId"].asInt(), 0);
  EXPECT_EQ(out["segmentLastId"].asInt(), 20);
  EXPECT_EQ(out["verifyMethod"].asInt(), 1);
  EXPECT_TRUE(out["rangeParamsSupported"].asBool());
  ASSERT_EQ(out["segments"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out["segments"][i]["id"].asInt(), 10 + i);
  EXPECT_EQ(out["segmentDisplayCount"].asInt(), 3);
  EXPECT_EQ(out["segmentDisplayDuration"].asInt(), 30000);
  EXPECT_EQ(out["segmentCompletedCount"].asInt(), 1);
  EXPECT_EQ(out["segmentCompletingCount"].asInt(), 1);

  const json::Value& segment = out["segments"][1];
  const std::vector<std::string> segmentKeys = {
      "beginOfMeta", "completedPieceCount", "completedSize", "completedTime", "discontinuity", "duration", "id",
      "index", "lastActiveTime", "lastReceiveTime", "pendingPieceCount", "pieceCount", "piecePnCount",
      "pieceTnCount", "pieces", "receiveSpeed", "size", "startReceiveTime", "startTime", "startTimeActual", "url"};
  EXPECT_EQ(segment.getMemberNames(), segmentKeys);
  EXPECT_EQ(segment.get("pieceCount").asInt(), 2);
  EXPECT_EQ(segment.get("pendingPieceCount").asInt(), 1);
  EXPECT_EQ(segment.get("url").asString(), "s11.ts");
  const json::Value& piece = segment.get("pieces")[1];
  const std::vector<std::string> pieceKeys = {
      "checksum", "completedTime", "id", "index", "offset", "playedTime", "receiveByStable", "receiveProtocol",
      "receiveStartTime", "shareInRanges", "size", "transferDepth", "type", "wild"};
  EXPECT_EQ(piece.getMemberNames(), pieceKeys);
  EXPECT_EQ(piece.get("type").asInt(), 0);
  EXPECT_EQ(piece.get("checksum").asInt(), 9);
  EXPECT_FALSE(piece.get("wild").asBool());

  json::Value options;
  options["incompleteOnly"] = json::Value(true);
  json::Value incomplete;
  meta.toJson(-1, 0, options, incomplete);
  EXPECT_EQ(incomplete["segmentDisplayCount"].asInt(), 20);
  EXPECT_EQ(incomplete["segments"][10]["id"].asInt(), 11);

  json::Value empty;
  MetaData().toJson(-1, 0, json::Value(), empty);
  EXPECT_EQ(empty["segmentFirstId"].asInt(), 0);
  EXPECT_EQ(empty["segments"].size(), 0u);
  EXPECT_TRUE(empty["segments"].isArray());
}

}  // namespace
}  // namespace core::supernode
