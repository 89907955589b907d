#pragma once
// A channel's segment store: the stream's meta (segments, each split into
// pieces), where the pieces' bytes live, and where the player stands in it.
//
// A segment's bytes are one entry of the channel's storage bucket, named
// "channel://<channel id>/<segment id>"; a piece is the byte range [offset,
// offset + size) of its segment's entry. The bucket is asked for at every
// operation (a kind may choose a memory bucket by a setting that changes).
//
// The store checks a piece before it writes it: its size and checksum must
// match the meta, a piece that cannot be checked (unknown size or no
// checksum) is taken only from a trusted source (a content-delivery node),
// and nothing beyond the bound of a piece is written. It answers the
// player's reads (a whole segment, one piece, or the stored head of a
// segment), notices an entry the bucket let go and resets that segment's
// completion so that it is fetched again, and tells what is stored as the
// runs of pieces the channel announces to peers.
//
// It also keeps the player's place: the urgent segment (the one scheduling
// must fetch first), the urgent window the kinds place around it, the
// segment the player asked for last, and the range the player asked to skip.
//
// And it keeps the segments players wait for (their requests are pending at
// the local server; several players may read one channel, each elsewhere).
// Such a segment's entry is pinned in the bucket, so that making room for
// other writes never evicts it, and the schedules neither cancel its fetch
// nor leave it unfetched.
//
// A value of the channel; no I/O beyond the bucket and no clock: operations
// that stamp times take `now` (engine clock, µs). Event-loop thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/kinds.h"
#include "engine/core/supernode/meta.h"

namespace core::storage {
class Bucket;
class FileRegion;
}  // namespace core::storage
namespace protocol::base {
class Message;
struct PieceRequest;
struct PieceResponse;
}  // namespace protocol::base

namespace logic::base {

class SegmentStore {
 public:
  using BucketSource = std::function<std::shared_ptr<core::storage::Bucket>()>;

  // The most bytes a stored piece may hold (a piece of unknown size is a
  // whole segment); the content-delivery download stops at the same bound.
  static constexpr int64_t kMaxPieceBytes = 64 << 20;

  // The range of segments the player asked to skip (ms, and segment ids;
  // -1 when not known).
  struct PlayerSkip {
    int64_t position = -1;  // "skippos"
    int64_t duration = 0;   // "skipduration"
    int64_t beginSegmentId = -1;
    int64_t endSegmentId = -1;
    int64_t initSegmentId = -1;  // the first segment the player read
    bool done = false;           // the skip was applied
  };

  // What a player's read found (read).
  struct Read {
    // False only when the meta has segments and none with the id.
    bool known = true;
    int64_t totalSize = 0;  // the segment's size from the meta (0 unknown)
    // The entry was gone while the segment counted stored pieces: its
    // completion was reset, so that it is fetched again.
    bool dropped = false;
    // A schedule round should follow (every read but that of one piece
    // that is not the last of its segment).
    bool schedule = false;
    // What the read counted as played.
    int64_t playedPieces = 0;
    int64_t playedBytes = 0;
    int64_t playedDuration = 0;
  };

  // What became of a piece handed in (takePiece).
  struct Taken {
    enum Result {
      kNoSegment,    // no segment of the response
      kNoPiece,      // no such piece in it
      kEmpty,        // the response carried no bytes
      kRejected,     // wrong size, failed check, or untrusted for the piece
      kWriteFailed,  // the bucket did not take it: the entry was dropped
      kStored,
    };
    Result result = kNoSegment;
    int64_t segmentIndex = -1;
    int64_t pieceIndex = -1;
    int64_t segmentId = -1;
    int64_t length = 0;
    bool sizeWrong = false;  // kRejected for its length, not its check
    // kStored: the piece was not stored before, and whether it lies in the
    // urgent window.
    bool fresh = false;
    bool urgent = false;
    // The entry was found gone while the segment counted stored pieces: its
    // completion was reset before the write.
    bool reset = false;
  };

  // A piece read for a peer (servePiece).
  struct Served {
    bool found = false;     // the request names a piece of an indexed segment
    bool dropped = false;   // as in Read
    int64_t segmentId = -1;
    int32_t key = 0;
    std::string data;       // empty when the piece is not stored
  };

  // A segment copied from the storage pool's cache bucket (preloadCached).
  struct Preloaded {
    int64_t pieces = 0;
    int64_t bytes = 0;
    int64_t duration = 0;
  };

  // kind and channelId name the meta's kind and the entries; kindName and
  // the channel id appear in the store's log lines.
  SegmentStore(core::common::ChannelKind kind, const std::string& channelUrl, const std::string& channelId,
               BucketSource bucket);
  // Ends every wait.
  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  core::supernode::MetaData& meta() { return meta_; }
  const core::supernode::MetaData& meta() const { return meta_; }
  std::shared_ptr<core::storage::Bucket> bucket() const;
  // "channel://<channel id>/<segment id>".
  std::string entryName(int64_t segmentId) const { return meta_.channelUrl(segmentId); }
  // Removes a segment's entry from the bucket.
  void removeEntry(int64_t segmentId);

  // The player's place.
  int64_t urgentSegmentId() const { return urgentSegmentId_; }
  int64_t urgentSegmentEndId() const { return urgentSegmentEndId_; }
  // The urgent segment's position in the meta (the kinds place it).
  int64_t urgentIndex() const { return urgentIndex_; }
  int32_t urgentIncompleteCount() const { return urgentIncompleteCount_; }
  int64_t playerSegmentId() const { return playerSegmentId_; }
  int64_t completedSegmentId() const { return completedSegmentId_; }
  // When the first segment was complete (0 before).
  int64_t firstSegmentLoadTime() const { return firstSegmentLoadTime_; }
  const PlayerSkip& skip() const { return skip_; }
  PlayerSkip& skip() { return skip_; }

  void setUrgentSegment(int64_t segmentId) { urgentSegmentId_ = segmentId; }
  // A new open: no urgent segment, nothing counted incomplete.
  void forgetUrgentSegment();
  void setPlayerSegment(int64_t segmentId) { playerSegmentId_ = segmentId; }
  // The urgent window the kind's schedule found: the urgent segment's index
  // (-1 none) and the last segment of the window.
  void placeUrgentWindow(int64_t urgentIndex, int64_t endSegmentId);
  void setUrgentIndex(int64_t urgentIndex) { urgentIndex_ = urgentIndex; }
  // The urgent segment (at the urgent index), or null.
  const core::supernode::MetaSegment* urgentSegment() const;
  // Whether the segment lies in the urgent window (any segment while the
  // window is not placed).
  bool inUrgentWindow(int64_t segmentId) const;

  // Counts the incomplete segments of the urgent window, walking from the
  // urgent index at least two segments and until their durations reach
  // urgentSize seconds.
  int32_t countUrgentPending(int32_t urgentSize);
  // urgentSize × factor (ms), or the urgent segment and the next one when
  // the urgent segment alone is that long.
  int64_t urgentWindow(int32_t urgentSize, int64_t factor) const;
  // Where the complete segments from the urgent one on end (ms of media:
  // the segments' start time on live channels, their place in the media on
  // the others).
  int64_t bufferedTime() const;
  // Finds the skip range in the meta when the player asked to skip: the
  // segment after the first one whose end reaches the skip's length (the
  // meta's direct duration when the skip gives none) begins it, the first
  // whose end reaches the skip's end ends it.
  void findSkipRange();

  // A player's read of a segment. pieceIndex is in and out: -1 asks for the
  // whole segment and comes back -1 with the whole stored segment, or as
  // the index of the last piece of its stored head, or -1 with empty data;
  // n >= 0 asks for piece n (empty data while it is missing; n at the piece
  // count: the whole stored entry). A whole segment asked for with -1 may
  // come back as the open file region of its entry instead of bytes, when a
  // region is given and the bucket keeps the entry in a file. The pieces
  // read are stamped played at now.
  Read read(int64_t segmentId, int32_t& pieceIndex, std::string& data, core::storage::FileRegion* region,
            int64_t now);
  // A stored piece as the open file region of its bytes in the segment's
  // entry (the whole entry for a piece of unknown size), counted as read
  // counts it. An invalid region when the piece is not stored or the bucket
  // keeps no files; read then gives its bytes.
  Read readPieceRegion(int64_t segmentId, int32_t pieceIndex, core::storage::FileRegion& region, int64_t now);
  // Checks and stores a piece's bytes. trusted: it came from a
  // content-delivery node, which alone may send a piece that cannot be
  // checked. A fresh piece is stamped complete at now with the protocol.
  Taken takePiece(int64_t now, const protocol::base::PieceResponse& response, core::common::ProtocolType protocol,
                  bool trusted);
  // After a stored piece was announced: the segment's last activity, its
  // size from the data when it is one piece of unknown size, and its
  // completion. True when this completed the segment; its duration then
  // goes to completedDuration, and a segment marked for the cache bucket is
  // copied there.
  bool settleSegment(int64_t segmentId, int64_t length, int64_t now, int64_t& completedDuration);
  // A stored piece asked for by a peer: the whole entry for a piece of
  // unknown size, else its bytes.
  Served servePiece(const protocol::base::PieceRequest& request);
  // Copies the segments marked for the cache bucket into the bucket, stamping
  // their pieces complete by the local cache at now. tried counts the
  // marked segments.
  std::vector<Preloaded> preloadCached(int64_t now, int64_t& tried);
  // Rebuilds the message's ranges from what is stored: the runs of stored
  // pieces per kind, or, without uploading, one tn range of one piece at 0.
  void buildShareRanges(protocol::base::Message& message, bool uploading) const;
  // Players' waits.
  //
  // A player waits for the segment: the first wait pins its entry in the
  // bucket. Waits of one segment nest. Answers the current round of waits,
  // which endWait needs.
  uint64_t beginWait(int64_t segmentId);
  // One wait of the segment ended; the last one unpins its entry. Waits of
  // an earlier round (ended all at once by endAllWaits) are ignored.
  void endWait(int64_t segmentId, uint64_t round);
  // Ends every wait and unpins their entries; a new round begins.
  void endAllWaits();
  bool waitedFor(int64_t segmentId) const { return waits_.count(segmentId) != 0; }
  // The segments players wait for, the one waited for longest first.
  std::vector<int64_t> waitedSegments() const;
  // The lowest segment id players wait for, or -1.
  int64_t lowestWaitedSegment() const { return waits_.empty() ? -1 : waits_.begin()->first; }

  // Removes the first count segments and their entries.
  void dropFront(size_t count);
  // Empties the meta's segments, removing their entries unless keepEntries.
  // The segments, their piece indexes and the local playlist are handed
  // back in a meta of their own, for the caller to free where it may take
  // its time.
  core::supernode::MetaData clear(bool keepEntries);

 private:
  // Counts piece pieceIndex of the segment, of bytes bytes, as played at
  // now; the last piece of a segment also counts its duration.
  static void countPlayedPiece(Read& result, core::supernode::MetaSegment& segment, int32_t pieceIndex, int64_t bytes,
                               int64_t now);

  const core::common::ChannelKind kind_;
  BucketSource bucket_;
  core::supernode::MetaData meta_;
  PlayerSkip skip_;
  int64_t playerSegmentId_ = -1;
  int64_t urgentSegmentId_ = -1;
  int64_t urgentSegmentEndId_ = -1;
  int64_t urgentIndex_ = 0;
  int32_t urgentIncompleteCount_ = 0;
  int64_t completedSegmentId_ = -1;
  int64_t firstSegmentLoadTime_ = 0;

  struct Wait {
    int32_t count = 0;
    uint64_t order = 0;  // when the first of them began
    // The bucket that holds the pin.
    std::weak_ptr<core::storage::Bucket> bucket;
  };
  std::map<int64_t, Wait> waits_;
  uint64_t waitOrder_ = 0;
  uint64_t waitRound_ = 0;
};

}  // namespace logic::base
