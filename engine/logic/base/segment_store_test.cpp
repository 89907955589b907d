// The segment store on its own: a meta, a memory bucket, and the pieces,
// reads and window questions a channel hands it.
#include "engine/logic/base/segment_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/storage/memory_bucket.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/protocol/base/message.h"

namespace logic::base {
namespace {

using core::common::PieceKind;
using protocol::base::PieceResponse;
using Taken = SegmentStore::Taken;

constexpr int kStorePieceSize = 1000;
constexpr int64_t kStoreFirstPiece = 100;

// Three segments of 3 s, each of three pn pieces of 1000 bytes (ids 100 +
// 3 x segment + index).
class SegmentStoreTest : public ::testing::Test {
 protected:
  SegmentStoreTest()
      : bucket(std::make_shared<core::storage::MemoryBucket>()),
        store(core::common::ChannelKind::kVod, "http://node.invalid/vod/index.m3u8", "c0ffee",
              [this] { return bucket; }) {
    bucket->open();
    store.meta().baseUrl = "http://node.invalid/vod/index.m3u8";
    EXPECT_TRUE(store.meta().parseM3u8(testing::checkedPlaylist(3, 3, kStorePieceSize, kStoreFirstPiece, 3), 0, true));
  }

  static PieceResponse response(int64_t segment, int64_t pieceId, std::string data) {
    PieceResponse out;
    out.segmentId = segment;
    out.pieceId = pieceId;
    out.pieceKind = PieceKind::kPn;
    out.data = std::move(data);
    return out;
  }
  static std::string bytesOf(int64_t pieceId) { return testing::pieceBytes(pieceId, kStorePieceSize); }
  // Takes and settles a good piece from a node.
  Taken put(int64_t segment, int64_t pieceId, int64_t now = 1000) {
    const Taken taken = store.takePiece(now, response(segment, pieceId, bytesOf(pieceId)), core::common::kProtocolCdn, true);
    int64_t duration = 0;
    if (taken.result == Taken::kStored) store.settleSegment(taken.segmentId, taken.length, now, duration);
    return taken;
  }

  std::shared_ptr<core::storage::MemoryBucket> bucket;
  SegmentStore store;
};

TEST_F(SegmentStoreTest, PiecesAreCheckedBeforeTheyAreStored) {
  std::string damaged = bytesOf(103);
  damaged[4] = static_cast<char>(damaged[4] ^ 0x01);
  struct Case {
    const char* what;
    PieceResponse response;
    bool trusted;
    Taken::Result result;
    bool sizeWrong;
  };
  const Case cases[] = {
      {"no such segment", response(9, 103, bytesOf(103)), true, Taken::kNoSegment, false},
      {"no such piece", response(1, 999, bytesOf(103)), true, Taken::kNoPiece, false},
      {"no bytes", response(1, 103, ""), true, Taken::kEmpty, false},
      {"short", response(1, 103, bytesOf(103).substr(0, 999)), true, Taken::kRejected, true},
      {"damaged, even from a node", response(1, 103, damaged), true, Taken::kRejected, false},
  };
  for (const Case& c : cases) {
    const Taken taken = store.takePiece(1000, c.response, core::common::kProtocolWebsocket, c.trusted);
    EXPECT_EQ(taken.result, c.result) << c.what;
    EXPECT_EQ(taken.sizeWrong, c.sizeWrong) << c.what;
    EXPECT_FALSE(bucket->exists(store.entryName(1))) << c.what;
  }

  // A good piece is stored, once: a second delivery is not fresh.
  const Taken first = store.takePiece(2000, response(1, 103, bytesOf(103)), core::common::kProtocolWebsocket, false);
  EXPECT_EQ(first.result, Taken::kStored);
  EXPECT_TRUE(first.fresh);
  EXPECT_TRUE(first.urgent);  // no window placed: every segment is urgent
  EXPECT_EQ(first.pieceIndex, 0);
  const core::supernode::MetaPiece& piece = store.meta().segments[1].pieces[0];
  EXPECT_EQ(piece.completedTime, 2000);
  EXPECT_EQ(piece.receiveProtocol, core::common::kProtocolWebsocket);
  EXPECT_FALSE(store.takePiece(3000, response(1, 103, bytesOf(103)), core::common::kProtocolCdn, true).fresh);
  EXPECT_EQ(piece.completedTime, 2000);

  // Without a bucket nothing can be written: the segment starts again.
  SegmentStore bare(core::common::ChannelKind::kVod, "u", "c", [] { return nullptr; });
  bare.meta() = store.meta();
  EXPECT_EQ(bare.takePiece(4000, response(1, 104, bytesOf(104)), core::common::kProtocolCdn, true).result,
            Taken::kWriteFailed);
  EXPECT_EQ(bare.meta().segments[1].pieces[0].completedTime, 0);
}

TEST_F(SegmentStoreTest, PiecesThatCannotBeCheckedComeOnlyFromTrustedSources) {
  store.meta().reset();
  ASSERT_TRUE(store.meta().parseM3u8("#EXTM3U\n#EXTINF:3.0,\na.ts\n#EXTINF:3.0,\nb.ts\n", 0, true));
  const int64_t pieceId = store.meta().segments[0].pieces[0].id;
  const std::string whole(12345, 'y');
  EXPECT_EQ(store.takePiece(1000, response(0, pieceId, whole), core::common::kProtocolRtmfp, false).result,
            Taken::kRejected);
  const Taken taken = store.takePiece(1000, response(0, pieceId, whole), core::common::kProtocolCdn, true);
  ASSERT_EQ(taken.result, Taken::kStored);
  // The one piece of a segment of unknown size gives the segment its size.
  int64_t duration = 0;
  EXPECT_TRUE(store.settleSegment(0, taken.length, 1000, duration));
  EXPECT_EQ(duration, 3000);
  EXPECT_EQ(store.meta().segments[0].size, 12345);
  EXPECT_EQ(store.completedSegmentId(), 0);
  EXPECT_EQ(store.firstSegmentLoadTime(), 1000);
  // Such a whole-segment piece is kept out of the piece index: it is never
  // served to a peer either.
  protocol::base::PieceRequest request;
  request.segmentId = 0;
  request.pieceId = pieceId;
  request.pieceKind = store.meta().segments[0].pieces[0].type;
  EXPECT_FALSE(store.servePiece(request).found);
}

TEST_F(SegmentStoreTest, ReadsGiveWholeSegmentsPiecesOrTheStoredHead) {
  put(0, 100);
  put(0, 101);
  struct Case {
    const char* what;
    int32_t pieceIndex;  // asked
    int32_t answered;
    std::string data;
    bool schedule;
    int64_t playedPieces;
  };
  const Case heads[] = {
      {"the stored head", -1, 1, bytesOf(100) + bytesOf(101), true, 0},
      {"a stored piece", 1, 1, bytesOf(101), false, 1},
      {"a missing piece", 2, 2, "", false, 0},
      {"the piece count: the whole entry", 3, 3, bytesOf(100) + bytesOf(101) + std::string(1000, '\0'), true, 3},
  };
  for (const Case& c : heads) {
    int32_t index = c.pieceIndex;
    std::string data;
    const SegmentStore::Read read = store.read(0, index, data, nullptr, 5000);
    EXPECT_TRUE(read.known) << c.what;
    EXPECT_EQ(read.totalSize, 3 * kStorePieceSize) << c.what;
    EXPECT_EQ(index, c.answered) << c.what;
    EXPECT_TRUE(data == c.data) << c.what;
    EXPECT_EQ(read.schedule, c.schedule) << c.what;
    EXPECT_EQ(read.playedPieces, c.playedPieces) << c.what;
  }
  EXPECT_EQ(store.meta().segments[0].pieces[1].playedTime, 5000);

  // The last piece completes the segment: a whole read, counted as played.
  put(0, 102);
  int32_t index = -1;
  std::string data;
  SegmentStore::Read read = store.read(0, index, data, nullptr, 6000);
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(data == bytesOf(100) + bytesOf(101) + bytesOf(102));
  EXPECT_EQ(read.playedDuration, 3000);
  EXPECT_EQ(read.playedBytes, 3 * kStorePieceSize);

  // An unknown segment; a meta without segments reads nothing.
  EXPECT_FALSE(store.read(7, index, data, nullptr, 6000).known);
  store.clear(false);
  EXPECT_TRUE(store.read(7, index, data, nullptr, 6000).known);
  EXPECT_FALSE(bucket->exists(store.entryName(0)));
}

TEST_F(SegmentStoreTest, SegmentTheBucketLetGoStartsAgain) {
  put(2, 106);
  put(2, 107);
  // A peer's request: found by its piece id, with its bytes and key.
  protocol::base::PieceRequest request;
  request.pieceId = 107;
  request.pieceKind = PieceKind::kPn;
  SegmentStore::Served served = store.servePiece(request);
  EXPECT_EQ(served.segmentId, 2);
  EXPECT_TRUE(served.data == bytesOf(107));
  request.pieceId = 108;
  EXPECT_TRUE(store.servePiece(request).found);
  EXPECT_TRUE(store.servePiece(request).data.empty());

  ASSERT_TRUE(bucket->remove(store.entryName(2)));
  EXPECT_TRUE(store.servePiece(request).dropped);
  put(2, 106);
  ASSERT_TRUE(bucket->remove(store.entryName(2)));
  int32_t index = -1;
  std::string data;
  const SegmentStore::Read read = store.read(2, index, data, nullptr, 5000);
  EXPECT_TRUE(read.dropped);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(store.meta().segments[2].completedPieceCount, 0);
  EXPECT_EQ(store.meta().segments[2].pieces[0].completedTime, 0);

  // A piece taken after the loss resets the segment before it is written.
  put(1, 103);
  ASSERT_TRUE(bucket->remove(store.entryName(1)));
  const Taken taken = put(1, 104);
  EXPECT_TRUE(taken.reset);
  EXPECT_EQ(store.meta().segments[1].pieces[0].completedTime, 0);
  EXPECT_GT(store.meta().segments[1].pieces[1].completedTime, 0);
}

TEST_F(SegmentStoreTest, UrgentWindowBufferAndShareRanges) {
  put(0, 100);
  put(0, 101);
  put(0, 102);
  put(1, 104);
  put(2, 106);
  put(2, 107);
  put(2, 108);
  // Runs of stored pieces; one tn piece at 0 without uploading.
  protocol::base::Message message;
  store.buildShareRanges(message, true);
  ASSERT_EQ(message.ranges.size(), 3u);
  EXPECT_EQ(message.ranges[0].start, 100);
  EXPECT_EQ(message.ranges[0].count, 3u);
  EXPECT_EQ(message.ranges[1].start, 104);
  EXPECT_EQ(message.ranges[1].count, 1u);
  EXPECT_EQ(message.ranges[2].start, 106);
  store.buildShareRanges(message, false);
  ASSERT_EQ(message.ranges.size(), 1u);
  EXPECT_EQ(message.ranges[0].kind, PieceKind::kTn);
  EXPECT_EQ(message.ranges[0].count, 1u);

  // From the urgent segment on: two segments are walked at least.
  store.setUrgentSegment(0);
  store.placeUrgentWindow(0, 1);
  EXPECT_EQ(store.countUrgentPending(5), 1);
  EXPECT_EQ(store.urgentIncompleteCount(), 1);
  EXPECT_EQ(store.countUrgentPending(7), 1);
  EXPECT_EQ(store.bufferedTime(), 3000);
  EXPECT_TRUE(store.inUrgentWindow(1));
  EXPECT_FALSE(store.inUrgentWindow(2));
  // The window: urgent size x factor, or two segments when one is that long.
  EXPECT_EQ(store.urgentWindow(5, 1000), 5000);
  EXPECT_EQ(store.urgentWindow(2, 1000), 6000);
  store.placeUrgentWindow(-1, -1);
  EXPECT_EQ(store.countUrgentPending(5), 0);
  EXPECT_EQ(store.urgentSegment(), nullptr);

  // The front of a live window goes, with its entries.
  store.dropFront(2);
  ASSERT_EQ(store.meta().segments.size(), 1u);
  EXPECT_FALSE(bucket->exists(store.entryName(0)));
  EXPECT_TRUE(bucket->exists(store.entryName(2)));
  store.clear(true);
  EXPECT_TRUE(bucket->exists(store.entryName(2)));
}

TEST_F(SegmentStoreTest, SkipRangeComesFromTheMeta) {
  struct Case {
    int64_t position;
    int64_t duration;
    int64_t begin;
    int64_t end;
  };
  // Segments end at 3, 6 and 9 s. The range begins after the first segment
  // that reaches the skip's length, and ends at the first that reaches its
  // end.
  for (const Case& c : {Case{3000, 3000, 1, 1}, Case{1000, 2000, 1, 0}, Case{3000, 4000, 2, 2}, Case{0, 3000, -1, -1}}) {
    store.skip() = SegmentStore::PlayerSkip();
    store.skip().position = c.position;
    store.skip().duration = c.duration;
    store.findSkipRange();
    EXPECT_EQ(store.skip().beginSegmentId, c.begin) << c.position;
    EXPECT_EQ(store.skip().endSegmentId, c.end) << c.position;
  }
}

}  // namespace
}  // namespace logic::base
