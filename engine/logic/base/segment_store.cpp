/*
 * Keeps a channel's media as entries of a storage bucket, with a record of what is stored in
 * meta_, and holds the two in step. A received piece passes through takePiece, which checks and
 * writes it, and then settleSegment, which decides whether its segment is now complete. Player
 * reads and peer requests go the other way, from the meta to the byte range in the entry. The
 * bucket may drop an entry by itself, so reads and writes compare its presence with the segment's
 * count of stored pieces and reset the completion on a mismatch. Waits pin entries against that,
 * and the urgent index tells the window and buffer calculations where to start.
 */
#include "engine/logic/base/segment_store.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "engine/core/common/log.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/cache_bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/saturating.h"
#include "engine/protocol/base/message.h"

namespace logic::base {
namespace {

using core::common::PieceKind;
using core::supernode::MetaPiece;
using core::supernode::MetaSegment;

// Reads [offset, offset + size) of a stored entry; false when the entry
// does not hold all of it.
bool readStoredRange(core::storage::Bucket& store, const std::string& name, int64_t offset, int64_t size, char* out) {
  // Checked while the values are still signed: cast to uint64_t, a negative offset would turn into
  // a huge position.
  if (offset < 0 || size <= 0) return false;
  // A short read counts as a failure, so 700 bytes returned for a range of 1000 gives false. The
  // caller must have room for size bytes at out.
  return store.read(name, static_cast<uint64_t>(offset), out, static_cast<uint64_t>(size)) == size;
}

}  // namespace

SegmentStore::SegmentStore(core::common::ChannelKind kind, const std::string& channelUrl, const std::string& channelId,
                           BucketSource bucket)
    : kind_(kind), bucket_(std::move(bucket)) {
  // Entry names are built from meta_, so the channel id has to be set here, before the first call
  // that names an entry.
  meta_.type = kind;
  meta_.sourceUrl = channelUrl;
  meta_.channelId = channelId;
}

// The store does not own the bucket, which may outlive it; pins left behind would keep entries
// from eviction with nobody to release them.
SegmentStore::~SegmentStore() { endAllWaits(); }

// Null when there is no source or the source has no bucket to give, so callers test the result.
// Each operation asks once and keeps that pointer to its end, because a second call may answer
// with another bucket.
std::shared_ptr<core::storage::Bucket> SegmentStore::bucket() const { return bucket_ ? bucket_() : nullptr; }

uint64_t SegmentStore::beginWait(int64_t segmentId) {
  Wait& wait = waits_[segmentId];
  // Only the first wait takes the pin and a place in the order; later ones just raise the count.
  // If there is no bucket at that moment, the wait is still recorded, but without a pin.
  if (wait.count++ == 0) {
    wait.order = ++waitOrder_;
    if (const std::shared_ptr<core::storage::Bucket> store = bucket()) {
      store->pin(entryName(segmentId));
      // Remembered so that the pin is released on the bucket that took it, even if bucket()
      // answers with a different one by then.
      wait.bucket = store;
    }
  }
  return waitRound_;
}

void SegmentStore::endWait(int64_t segmentId, uint64_t round) {
  const auto found = waits_.find(segmentId);
  // The order of the tests matters: the count is lowered only for a wait of the current round. Say
  // a wait began in round 0, endAllWaits moved to round 1 and another player began to wait for the
  // same segment: the late endWait with round 0 stops here and leaves the new player's pin alone.
  if (round != waitRound_ || found == waits_.end() || --found->second.count > 0) return;
  // If the bucket is already gone, its pins went with it and there is nothing to release.
  if (const std::shared_ptr<core::storage::Bucket> store = found->second.bucket.lock())
    store->unpin(entryName(segmentId));
  waits_.erase(found);
}

void SegmentStore::endAllWaits() {
  for (const auto& [segmentId, wait] : waits_) {
    if (const std::shared_ptr<core::storage::Bucket> store = wait.bucket.lock()) store->unpin(entryName(segmentId));
  }
  waits_.clear();
  // Advanced even when nothing was waiting, so round numbers handed out earlier stop matching.
  ++waitRound_;
}

std::vector<int64_t> SegmentStore::waitedSegments() const {
  std::vector<std::pair<uint64_t, int64_t>> byOrder;
  byOrder.reserve(waits_.size());
  // The map is sorted by segment id, so the order numbers go first in the pairs to sort by age.
  // They are unique, which means the id never decides.
  for (const auto& [segmentId, wait] : waits_) byOrder.emplace_back(wait.order, segmentId);
  std::sort(byOrder.begin(), byOrder.end());
  std::vector<int64_t> segments;
  segments.reserve(byOrder.size());
  for (const auto& entry : byOrder) segments.push_back(entry.second);
  return segments;
}

void SegmentStore::removeEntry(int64_t segmentId) {
  if (const std::shared_ptr<core::storage::Bucket> store = bucket()) store->remove(entryName(segmentId));
}

// The window's index and end id stay as they were. With the urgent id at -1, inUrgentWindow
// accepts any segment until a new one is set.
void SegmentStore::forgetUrgentSegment() {
  urgentSegmentId_ = -1;
  urgentIncompleteCount_ = 0;
}

void SegmentStore::placeUrgentWindow(int64_t urgentIndex, int64_t endSegmentId) {
  urgentIndex_ = urgentIndex;
  urgentSegmentEndId_ = endSegmentId;
}

// The pointer leads into the meta's segment list and must not be kept across a change of that
// list, such as dropFront or clear.
const MetaSegment* SegmentStore::urgentSegment() const {
  if (urgentIndex_ < 0 || static_cast<size_t>(urgentIndex_) >= meta_.segments.size()) return nullptr;
  return &meta_.segments[static_cast<size_t>(urgentIndex_)];
}

bool SegmentStore::inUrgentWindow(int64_t segmentId) const {
  // Both ends belong to the window: with 10 as the urgent id and 12 as the end id, segments 10, 11
  // and 12 are inside.
  return urgentSegmentId_ < 0 || urgentSegmentEndId_ < 0 ||
         (segmentId >= urgentSegmentId_ && segmentId <= urgentSegmentEndId_);
}

int32_t SegmentStore::countUrgentPending(int32_t urgentSize) {
  urgentIncompleteCount_ = 0;
  if (urgentIndex_ < 0) return 0;
  // Widened before the multiplication, so a large number of seconds cannot overflow 32 bits.
  const int64_t limit = static_cast<int64_t>(urgentSize) * 1000;
  int64_t sum = 0;
  int32_t walked = 0;
  for (size_t i = static_cast<size_t>(urgentIndex_); i < meta_.segments.size(); ++i) {
    const MetaSegment& segment = meta_.segments[i];
    if (segment.completedTime <= 0) ++urgentIncompleteCount_;
    sum += segment.duration;
    ++walked;
    // With an urgentSize of 15 the limit is 15000 ms, and segments of 10000 ms stop the walk after
    // two, at 20000. With an urgentSize of 5 the first segment already passes the limit, but the
    // second is still looked at.
    if (walked >= 2 && sum >= limit) break;
  }
  return urgentIncompleteCount_;
}

int64_t SegmentStore::urgentWindow(int32_t urgentSize, int64_t factor) const {
  const int64_t window = static_cast<int64_t>(urgentSize) * factor;
  // Without a following segment there is no pair to add up, so the plain product is the answer.
  if (urgentIndex_ < 0 || static_cast<size_t>(urgentIndex_) + 1 >= meta_.segments.size()) return window;
  const MetaSegment& urgent = meta_.segments[static_cast<size_t>(urgentIndex_)];
  const MetaSegment& next = meta_.segments[static_cast<size_t>(urgentIndex_) + 1];
  // For an urgentSize of 10 and a factor of 1000 the window is 10000 ms. An urgent segment of 6000
  // keeps it at 10000; one of 12000 followed by one of 8000 widens it to 20000, so that the window
  // reaches past the urgent segment.
  if (urgent.duration < window) return window;
  return std::max<int64_t>(urgent.duration, 0) + std::max<int64_t>(next.duration, 0);
}

int64_t SegmentStore::bufferedTime() const {
  if (meta_.segments.empty()) return 0;
  const bool live = kind_ == core::common::ChannelKind::kLive;
  // An index that is unset or past the end falls back to the first segment.
  size_t index =
      urgentIndex_ >= 0 && static_cast<size_t>(urgentIndex_) < meta_.segments.size() ? static_cast<size_t>(urgentIndex_) : 0;
  const MetaSegment& start = meta_.segments[index];
  // The start of the first segment is the answer when that segment itself is incomplete, meaning
  // nothing is buffered beyond it.
  int64_t buffered = live ? start.startTime : start.startTimeActual;
  for (; index < meta_.segments.size(); ++index) {
    const MetaSegment& segment = meta_.segments[index];
    // The first incomplete segment ends the buffer, whatever is stored after it. From a start at
    // 20000 with two complete segments of 10000 each and then an incomplete one, the result is
    // 40000.
    if (segment.completedTime <= 0) break;
    buffered = (live ? segment.startTime : segment.startTimeActual) + segment.duration;
  }
  return buffered;
}

void SegmentStore::findSkipRange() {
  // Without a position to skip to, the ids found earlier are left untouched.
  if (skip_.position <= 0) return;
  // Cleared first, so that an end the meta does not reach yet reads as -1 and not as the result of
  // an earlier search.
  skip_.beginSegmentId = skip_.endSegmentId = -1;
  const int64_t skipLength = skip_.duration > 0 ? skip_.duration : meta_.directDuration;
  // The player chooses these numbers; the saturating sum keeps very large ones from overflowing.
  const int64_t skipEnd = core::supernode::addSaturating(skip_.position, skipLength);
  for (const MetaSegment& segment : meta_.segments) {
    const int64_t end = core::supernode::addSaturating(segment.startTimeActual, segment.duration);
    if (skip_.beginSegmentId < 0 && end >= skipLength)
      skip_.beginSegmentId = core::supernode::addSaturating<int64_t>(segment.id, 1);
    if (end >= skipEnd) {
      skip_.endSegmentId = segment.id;
      break;
    }
  }
}

// The caller must have checked pieceIndex against the segment's pieces, as it is used here without
// a test. The duration is counted with the last piece alone, so reading a segment of three pieces
// in turn adds its duration once.
void SegmentStore::countPlayedPiece(Read& result, MetaSegment& segment, int32_t pieceIndex, int64_t bytes,
                                    int64_t now) {
  segment.pieces[static_cast<size_t>(pieceIndex)].playedTime = now;
  ++result.playedPieces;
  result.playedBytes += bytes;
  if (pieceIndex == static_cast<int32_t>(segment.pieces.size()) - 1) {
    result.playedDuration += segment.duration;
    result.schedule = true;
  }
}

SegmentStore::Read SegmentStore::readPieceRegion(int64_t segmentId, int32_t pieceIndex,
                                                 core::storage::FileRegion& region, int64_t now) {
  Read result;
  // Reset at the start, so that an early return cannot leave the caller holding a region from a
  // previous read.
  region.reset();
  MetaSegment* segment = meta_.findSegment(segmentId);
  if (segment == nullptr) {
    // An empty meta says nothing about the id, so the segment is reported unknown only when there
    // are other segments to compare with.
    result.known = meta_.segments.empty();
    return result;
  }
  result.totalSize = segment->size;
  if (pieceIndex < 0 || static_cast<size_t>(pieceIndex) >= segment->pieces.size()) return result;
  const MetaPiece& piece = segment->pieces[static_cast<size_t>(pieceIndex)];
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  const std::string name = entryName(segment->id);
  if (piece.completedTime <= 0 || !store || !store->exists(name) || !store->openRegion(name, region)) {
    region.reset();
    return result;
  }
  // A piece of known size is cut out of the entry's region; one of unknown size takes the whole
  // region, which must then hold at least one byte.
  const bool placed = piece.size > 0 ? piece.offset >= 0 && region.narrow(static_cast<uint64_t>(piece.offset),
                                                                          static_cast<uint64_t>(piece.size))
                                     : region.length() > 0;
  if (!placed) {
    region.reset();
    return result;
  }
  // Reached only with a usable region, so a caller that falls back to read after an invalid one
  // does not count the piece twice.
  countPlayedPiece(result, *segment, pieceIndex, static_cast<int64_t>(region.length()), now);
  return result;
}

SegmentStore::Read SegmentStore::read(int64_t segmentId, int32_t& pieceIndex, std::string& data,
                                      core::storage::FileRegion* region, int64_t now) {
  Read result;
  data.clear();
  if (region != nullptr) region->reset();
  // Before the meta has segments, the result keeps its defaults: known is true and no schedule
  // round is asked for.
  if (meta_.segments.empty()) return result;
  MetaSegment* segment = meta_.findSegment(segmentId);
  if (segment == nullptr) {
    result.known = false;
    return result;
  }

  result.totalSize = segment->size;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  const std::string name = entryName(segment->id);
  const bool stored = store && store->exists(name);
  const int64_t pieceCount = static_cast<int64_t>(segment->pieces.size());

  // The whole stored entry, counted as played: its file region when the
  // caller takes one and the bucket keeps the entry in a file, else its
  // bytes.
  const auto readWhole = [&](core::storage::FileRegion* file) {
    data.clear();
    // A region that fails to open or has no length is reset before the bytes are read, so the
    // caller gets the region or the data, not both.
    if (file == nullptr || !store->openRegion(name, *file) || file->length() == 0) {
      if (file != nullptr) file->reset();
      if (store->readAll(name, 0, data) < 0) data.clear();
    }
    result.playedDuration += segment->duration;
    for (MetaPiece& piece : segment->pieces) {
      piece.playedTime = now;
      if (piece.size > 0) result.playedBytes += piece.size;
    }
    // A segment with an empty piece list still counts as one piece played.
    result.playedPieces += std::max<int64_t>(pieceCount, 1);
    result.schedule = true;
  };

  if (pieceIndex < 0 && stored && segment->completedTime > 0) {
    readWhole(region);
    return result;
  }
  if (pieceIndex >= 0 && stored) {
    if (pieceIndex >= pieceCount) {
      // No region is passed on here: a caller that asked by index gets its answer in data.
      readWhole(nullptr);
      return result;
    }
    MetaPiece& piece = segment->pieces[static_cast<size_t>(pieceIndex)];
    // The entry can exist while this piece is still missing, since other pieces created it; the
    // bytes in its range cannot be used yet.
    if (piece.completedTime <= 0) return result;
    if (piece.size <= 0) {
      if (store->readAll(name, 0, data) < 0) data.clear();
    } else {
      data.resize(static_cast<size_t>(piece.size));
      if (!readStoredRange(*store, name, piece.offset, piece.size, data.data())) data.clear();
    }
    // A failed read leaves the played counters and the piece's stamp unchanged.
    if (data.empty()) return result;
    countPlayedPiece(result, *segment, pieceIndex, static_cast<int64_t>(data.size()), now);
    return result;
  }

  // What arrives here is a segment with no entry, or a request for a whole segment that is not
  // complete. Both need more fetching, hence the schedule round.
  result.schedule = true;
  if (!stored && segment->completedPieceCount > 0) {
    // The store let the segment go: fetch it again.
    segment->resetCompletion();
    result.dropped = true;
  } else if (pieceIndex < 0 && stored) {
    // The stored head of the segment: its pieces from the first on, while
    // each is complete and of known size.
    int64_t headBytes = 0;
    int32_t last = -1;
    for (const MetaPiece& piece : segment->pieces) {
      if (piece.completedTime <= 0 || piece.size <= 0) break;
      headBytes += piece.size;
      ++last;
    }
    // The head is built in memory, so it is held to the same bound as a single piece. Longer heads
    // are not returned, and pieceIndex stays -1 with empty data.
    if (last >= 0 && headBytes <= kMaxPieceBytes) {
      data.resize(static_cast<size_t>(headBytes));
      bool whole = true;
      for (int32_t i = 0; i <= last && whole; ++i) {
        MetaPiece& piece = segment->pieces[static_cast<size_t>(i)];
        // Each piece goes to its own offset in the buffer, so it has to end within the head.
        // Pieces of 1000, 1000 and 500 bytes give 2500; the third, at offset 2000, ends exactly
        // there and fits.
        whole = piece.offset >= 0 && piece.offset + static_cast<int64_t>(piece.size) <= headBytes &&
                readStoredRange(*store, name, piece.offset, piece.size, data.data() + piece.offset);
        if (whole) piece.playedTime = now;
      }
      if (whole) {
        // Set only after all the pieces were read, because an index here tells the caller that
        // data holds the head up to that piece.
        pieceIndex = last;
      } else {
        data.clear();
      }
    }
  }
  return result;
}

// The steps run from finding the piece, through checking its bytes, to writing them; the
// completion stamp comes last, so a piece is not marked complete before its bytes are in the
// bucket. An early return leaves in taken what was known by then.
SegmentStore::Taken SegmentStore::takePiece(int64_t now, const protocol::base::PieceResponse& response,
                                            core::common::ProtocolType protocol, bool trusted) {
  Taken taken;
  // A response without a segment id is placed by the kind and id of its piece.
  taken.segmentIndex = response.segmentId >= 0 ? meta_.findSegmentIndex(response.segmentId)
                                               : meta_.findSegmentIndexByPiece(response.pieceKind, response.pieceId);
  if (taken.segmentIndex < 0) return taken;
  MetaSegment& segment = meta_.segments[static_cast<size_t>(taken.segmentIndex)];
  taken.segmentId = segment.id;
  taken.pieceIndex = segment.findPiece(response.pieceKind, response.pieceId);
  if (taken.pieceIndex < 0) {
    taken.result = Taken::kNoPiece;
    return taken;
  }
  MetaPiece& piece = segment.pieces[static_cast<size_t>(taken.pieceIndex)];
  // Cleared before the bytes are looked at, so an empty or rejected response also ends the
  // receiving state of the piece.
  piece.receiveByStable = false;
  piece.receiveStartTime = 0;

  const std::string& bytes = response.data;
  taken.length = static_cast<int64_t>(bytes.size());
  if (bytes.empty()) {
    taken.result = Taken::kEmpty;
    return taken;
  }

  // A piece without size or checksum cannot be checked: only a trusted
  // source may send it. Nothing may exceed the bound of a piece.
  const bool unverifiable = piece.cdnOnly() && !trusted;
  taken.sizeWrong = (piece.size > 0 && piece.size != taken.length) || taken.length > kMaxPieceBytes;
  // The checksum comes last, so it is not computed over data already refused for its source or
  // length.
  if (unverifiable || taken.sizeWrong || !meta_.verifyPiece(piece, bytes.data(), bytes.size())) {
    taken.result = Taken::kRejected;
    return taken;
  }

  const std::shared_ptr<core::storage::Bucket> store = bucket();
  const std::string name = entryName(segment.id);
  // The entry went away with the earlier pieces. Their completion must be reset before the write,
  // since the write creates the entry anew with this piece alone, and the old pieces would then
  // seem to be stored in it.
  if (store && !store->exists(name) && segment.completedPieceCount > 0) {
    segment.resetCompletion();
    taken.reset = true;
  }
  bool written = false;
  if (store && piece.offset >= 0) {
    if (segment.size > 0) store->reserve(name, static_cast<uint64_t>(segment.size));
    written = store->write(name, static_cast<uint64_t>(piece.offset), bytes.data(), taken.length);
  }
  // Also the way out when there is no bucket or the piece has no valid offset. A failed write may
  // leave the entry partly changed, so the entry goes and the whole segment counts as missing.
  if (!written) {
    if (store) store->remove(name);
    segment.resetCompletion();
    taken.result = Taken::kWriteFailed;
    return taken;
  }

  taken.result = Taken::kStored;
  piece.receiveMark = 0;
  // A piece that arrives a second time is written again but keeps its first completion time and
  // protocol, and fresh stays false so that the caller can tell it from a new one.
  if (piece.completedTime <= 0) {
    taken.fresh = true;
    taken.urgent = inUrgentWindow(segment.id);
    piece.completedTime = now;
    piece.receiveProtocol = protocol;
  }
  return taken;
}

// Meant to follow a takePiece that answered kStored. completedDuration is written only when the
// result is true.
bool SegmentStore::settleSegment(int64_t segmentId, int64_t length, int64_t now, int64_t& completedDuration) {
  // Found again: whoever heard of the piece may have read the segment.
  MetaSegment* segment = meta_.findSegment(segmentId);
  if (segment == nullptr) return false;
  segment->lastActiveTime = now;
  // Only a segment of one piece takes its size from the data: the pieces of
  // a longer one are not the whole of it.
  if (segment->size <= 0 && segment->pieces.size() == 1)
    segment->size = static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
  // Taken before the completion is updated, so that true is returned at the step from incomplete
  // to complete and not again for a repeated piece.
  const bool wasComplete = segment->completedTime > 0;
  segment->updateCompletion();
  if (segment->completedTime <= 0 || wasComplete) return false;

  if (firstSegmentLoadTime_ == 0) firstSegmentLoadTime_ = now;
  // Segments may complete out of order; the maximum keeps an older one from moving this back.
  completedSegmentId_ = std::max(completedSegmentId_, segmentId);
  completedDuration = segment->duration;
  core::storage::Pool* storage = core::storage::Pool::instance();
  const auto cache = storage != nullptr ? storage->cacheBucket() : nullptr;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  if (cache && segment->cacheFlag && !segment->cacheKey.empty() && store) {
    std::string whole;
    // An empty or failed read is not copied, and the segment still counts as completed.
    if (store->readAll(entryName(segmentId), 0, whole) > 0)
      cache->write(segment->cacheKey, whole.data(), static_cast<int64_t>(whole.size()));
  }
  return true;
}

// Unlike read, this stamps nothing as played, since a peer's request says nothing about the
// player.
SegmentStore::Served SegmentStore::servePiece(const protocol::base::PieceRequest& request) {
  Served served;
  const int64_t segmentIndex = request.segmentId >= 0 ? meta_.findSegmentIndex(request.segmentId)
                                                      : meta_.findSegmentIndexByPiece(request.pieceKind, request.pieceId);
  MetaSegment* segment = segmentIndex >= 0 ? &meta_.segments[static_cast<size_t>(segmentIndex)] : nullptr;
  // A segment marked unindexed is treated as if the piece were not there, just as buildShareRanges
  // leaves it out of the announcement.
  const int64_t pieceIndex =
      segment != nullptr && !segment->unindexed ? segment->findPiece(request.pieceKind, request.pieceId) : -1;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  if (pieceIndex < 0 || !store) return served;
  served.found = true;
  const MetaPiece& piece = segment->pieces[static_cast<size_t>(pieceIndex)];
  const std::string name = entryName(segment->id);
  if (!store->exists(name)) {
    if (segment->completedPieceCount > 0) {
      // The store let the segment go.
      segment->resetCompletion();
      served.dropped = true;
    }
    return served;
  }
  // The piece is known but not stored: found is true, while the data stays empty and the segment
  // id stays -1.
  if (piece.completedTime <= 0) return served;
  if (piece.size <= 0) {
    if (store->readAll(name, 0, served.data) < 0) served.data.clear();
  } else if (piece.offset >= 0) {
    served.data.resize(static_cast<size_t>(piece.size));
    // A short read empties the data, so a peer is not handed a buffer that is partly filler.
    if (store->read(name, static_cast<uint64_t>(piece.offset), served.data.data(), static_cast<uint64_t>(piece.size)) !=
        piece.size)
      served.data.clear();
  }
  served.segmentId = segment->id;
  served.key = piece.key;
  return served;
}

std::vector<SegmentStore::Preloaded> SegmentStore::preloadCached(int64_t now, int64_t& tried) {
  std::vector<Preloaded> preloaded;
  tried = 0;
  core::storage::Pool* storage = core::storage::Pool::instance();
  const std::shared_ptr<core::storage::CacheBucket> cache = storage != nullptr ? storage->cacheBucket() : nullptr;
  if (!cache) return preloaded;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  for (MetaSegment& segment : meta_.segments) {
    if (!segment.cacheFlag || segment.cacheKey.empty()) continue;
    // Counted before the cache is read, so the caller can compare the segments marked with those
    // actually copied.
    ++tried;
    std::string data;
    if (cache->readAll(segment.cacheKey, data) < 0 || data.empty()) continue;
    const std::string name = entryName(segment.id);
    // The write comes before any stamp, so a segment the bucket refuses stays incomplete and can
    // still be fetched.
    if (!store || !store->write(name, 0, data.data(), static_cast<int64_t>(data.size()))) {
      ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Write cache to storage(%s) failedsegment(%ld), size(%d)",
                 __LINE__, core::common::channelTypeName(kind_), store ? store->name().c_str() : "",
                 static_cast<long>(segment.id), static_cast<int>(data.size()));
      continue;
    }
    const int64_t bytes = static_cast<int64_t>(data.size());
    for (MetaPiece& piece : segment.pieces) {
      // The entry was written in one go from its start, so its pieces are stamped together and not
      // one by one as in takePiece.
      piece.completedTime = now;
      piece.receiveProtocol = core::common::kProtocolLocalCache;
    }
    segment.lastActiveTime = now;
    if (segment.size <= 0) segment.size = static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
    segment.updateCompletion();
    if (firstSegmentLoadTime_ == 0) firstSegmentLoadTime_ = now;
    completedSegmentId_ = std::max(completedSegmentId_, segment.id);
    preloaded.push_back({static_cast<int64_t>(segment.pieces.size()), bytes, segment.duration});
  }
  return preloaded;
}

void SegmentStore::buildShareRanges(protocol::base::Message& message, bool uploading) const {
  message.ranges.clear();
  if (!uploading) {
    message.ranges.push_back({PieceKind::kTn, 1, 0});
    return;
  }
  struct Run {
    int64_t first = -1;
    uint32_t count = 0;
  };
  // One open run per kind, so tn and pn pieces that alternate within a segment do not break each
  // other's runs. A run may go on from one segment into the next.
  Run runs[core::common::kPieceKindCount];
  const auto closeRun = [&](PieceKind kind) {
    Run& run = runs[core::common::pieceKindIndex(kind)];
    // A run that was never opened adds nothing, so several missing pieces in a row are harmless.
    if (run.first >= 0) message.ranges.push_back({kind, run.count, run.first});
    run = Run();
  };
  for (const MetaSegment& segment : meta_.segments) {
    if (segment.unindexed) continue;
    for (const MetaPiece& piece : segment.pieces) {
      // Any kind other than tn is announced as pn.
      const PieceKind kind = piece.type == PieceKind::kTn ? PieceKind::kTn : PieceKind::kPn;
      Run& run = runs[core::common::pieceKindIndex(kind)];
      if (piece.completedTime > 0) {
        if (run.first < 0) run.first = piece.id;
        // Taken from the ids: a run that began at 5 and has reached 7 counts 3. If pn pieces 5 to
        // 7 are stored, 8 is missing and 9 is stored, the ranges are 3 from 5 and 1 from 9.
        run.count = static_cast<uint32_t>(std::max<int64_t>(piece.id - run.first + 1, 1));
      } else {
        closeRun(kind);
      }
    }
  }
  // Runs that last to the end of the list meet no missing piece to close them, so they are closed
  // here.
  closeRun(PieceKind::kTn);
  closeRun(PieceKind::kPn);
}

void SegmentStore::dropFront(size_t count) {
  count = std::min(count, meta_.segments.size());
  if (count == 0) return;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  for (size_t i = 0; i < count; ++i) {
    const MetaSegment& segment = meta_.segments[i];
    if (store) store->remove(entryName(segment.id));
    // An unknown size may be zero or negative and then takes nothing off; the total itself does
    // not fall below zero.
    meta_.totalSize = std::max<int64_t>(meta_.totalSize - std::max<int32_t>(segment.size, 0), 0);
  }
  meta_.segments.erase(meta_.segments.begin(), meta_.segments.begin() + static_cast<std::ptrdiff_t>(count));
  // The remaining segments have moved forward, so lookups by position must be rebuilt.
  // urgentIndex_ is not moved along here; it belongs to whoever places the window.
  meta_.reindex();
}

// The entries are removed first because the check below looks the ids up in the segment list,
// which takeSegments then hands over.
core::supernode::MetaData SegmentStore::clear(bool keepEntries) {
  if (!keepEntries) {
    if (const std::shared_ptr<core::storage::Bucket> store = bucket()) {
      // The bucket holds a few hundred blocks, the list may hold a hundred
      // thousand segments: the channel's blocks are found in the bucket, and
      // those of its segments removed.
      const std::string prefix = core::supernode::MetaData::channelUrlPrefix(meta_.channelId);
      for (const std::string& key : store->keysBeginningWith(prefix)) {
        int64_t segmentId = 0;
        const char* first = key.data() + prefix.size();
        const char* last = key.data() + key.size();
        const auto [end, error] = std::from_chars(first, last, segmentId);
        // The rest of the key must be a number to its last character, name a segment of the list
        // and give the same key when built again. A key ending in 007 parses as 7 but differs from
        // the entry name of segment 7, so it is left alone.
        if (error != std::errc() || end != last || meta_.findSegment(segmentId) == nullptr ||
            key != entryName(segmentId))
          continue;
        store->remove(key);
      }
    }
  }
  // A large playlist's records are hundreds of bytes each: the caller frees
  // them, the list's room with them.
  return meta_.takeSegments();
}

}  // namespace logic::base
