// The live channel's piece schedule: which pieces each round asks of which
// peers. The urgent window goes to one idle stable peer (a content-delivery
// session) in batched messages, the pieces beyond it one at a time to other
// peers, and a random share of the pieces no other peer has to the stable
// peer, so that the channel has pieces to share.
#include <algorithm>
#include <list>
#include <optional>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/live/channel.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace logic::live {
namespace {

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;
using logic::base::Peer;

// The furthest a schedule walks into segments of unknown size.
constexpr int64_t kMostUnsizedSegments = 10;
// Segments ahead take at most this share of the bucket (numerator,
// denominator), and leave this many of its blocks free.
constexpr int64_t kBucketShareNumerator = 2;
constexpr int64_t kBucketShareDenominator = 3;
constexpr int64_t kSpareBlocks = 6;
}  // namespace

void Channel::schedule(bool shareOnly) {
  if (paused()) return;
  ENGINE_LOG(trace, "logic::live::Channel(%d)::Schedule %s for channel(%s) ...", __LINE__,
             shareOnly ? "share only" : "multi mode", id().c_str());
  const int64_t now = core::common::getTimeMicros();
  lastScheduleTime = now;
  peers().refreshStable(now);

  core::supernode::MetaData& meta = this->meta();
  const int64_t urgentId = store().urgentSegmentId();
  int64_t urgentIndex = -1;
  int64_t urgentEnd = store().urgentSegmentEndId();
  if (urgentId >= 0) {
    const int64_t found = meta.findSegmentIndex(urgentId);
    if (found >= 0) {
      urgentIndex = found;
      const MetaSegment& urgent = meta.segments[static_cast<size_t>(found)];
      context().playingPosition =
          static_cast<int32_t>(std::clamp<int64_t>(urgent.startTime / 1000, INT32_MIN, INT32_MAX));
      const int64_t limit = static_cast<int64_t>(context().p2pUrgentSize) * 1000;
      int64_t sum = 0;
      for (size_t i = static_cast<size_t>(found); i < meta.segments.size() && sum < limit; ++i) {
        urgentEnd = meta.segments[i].id;
        sum += std::max<int64_t>(meta.segments[i].duration, 0);
      }
    }
  }
  if (urgentIndex < 0 && !meta.segments.empty()) urgentIndex = 0;
  store().placeUrgentWindow(urgentIndex, urgentEnd);
  countUrgentPending();

  if (!shareOnly) {
    tendPeers(now);
  }
  meta.lowestWantedSegment = urgentId;

  int32_t stableRequests = 0;
  int32_t randomRequests = 0;
  if (urgentIndex >= 0) {
    int32_t busy = 0;
    if (shareOnly) {
      busy = scheduleOtherPeers(urgentIndex, now);
    } else {
      if (!peers().stable().empty()) stableRequests = scheduleStablePeers(urgentIndex, now);
      busy = scheduleOtherPeers(urgentIndex, now);
      if (environment().p2pEnabled && store().urgentIncompleteCount() == 0 && !peers().others().empty())
        randomRequests = randomFetch(urgentIndex, now);
    }
    setOtherPeerRequestCount(busy);
  }

  updateProgress();
  const int urgentPieces =
      urgentIndex >= 0 ? static_cast<int>(meta.segments[static_cast<size_t>(urgentIndex)].pieces.size()) : 0;
  ENGINE_LOG(trace,
             "logic::live::Channel(%d)::Schedule %d/%d piece request(s) to %d stable peer(s), %d to %d other peer(s), "
             "channel(%s), urgent(%d/%d), fetch rate(%0.2lf%%)",
             __LINE__, stableRequests, randomRequests, static_cast<int>(peers().stable().size()),
             otherPeerRequestCount(), static_cast<int>(peers().others().size()), id().c_str(),
             static_cast<int>(urgentIndex), urgentPieces, context().p2pFetchRate * 100.0);
}

int32_t Channel::scheduleStablePeers(int64_t urgentIndex, int64_t now) {
  if (urgentIndex < 0 || static_cast<size_t>(urgentIndex) >= meta().segments.size()) return 0;
  return requestUrgentWindow(peers().findIdleStable(), urgentIndex, stableWindow(), now);
}

int32_t Channel::scheduleOtherPeers(int64_t urgentIndex, int64_t now) {
  core::supernode::MetaData& meta = this->meta();
  if (peers().others().empty() || meta.segments.empty()) return 0;
  int32_t busy = peers().countBusy();
  const int32_t limit = otherPeerLimit();
  const int64_t last = static_cast<int64_t>(meta.segments.size()) - 1;
  int64_t backwardFrom = last;
  bool stableSlow = false;

  if (urgentIndex >= 0 && urgentIndex <= last) {
    const std::shared_ptr<core::storage::Bucket> bucketNow = bucket();
    const int64_t capacity = bucketNow ? bucketNow->capacity() : core::storage::Bucket::kDefaultCapacity;
    const auto maxBlocks =
        static_cast<int64_t>(bucketNow ? bucketNow->maxBlocks() : core::storage::Bucket::kDefaultMaxBlocks);
    const int64_t window = otherWindow();
    stableSlow = isStableSlow();
    int64_t total = 0;
    int64_t bytes = 0;
    int64_t walked = 0;
    int64_t remembered = -1;
    for (int64_t i = urgentIndex; i <= last && busy < limit; ++i) {
      MetaSegment& segment = meta.segments[static_cast<size_t>(i)];
      ++walked;
      total += std::max<int64_t>(segment.duration, 0);
      if (segment.size <= 0) {
        if (walked > kMostUnsizedSegments) break;
      } else {
        bytes += segment.size;
        if (bytes > capacity * kBucketShareNumerator / kBucketShareDenominator || maxBlocks < walked + kSpareBlocks)
          break;
      }
      if (!segment.unindexed && (total > window || stableSlow)) {
        busy = requestFromOtherPeers(stableSlow, busy, limit, segment, now);
        if (remembered < 0) remembered = i;
      }
      if (store().urgentIncompleteCount() > 0 && segment.id == store().urgentSegmentEndId()) break;
    }
    if (remembered >= 0) backwardFrom = remembered;
  }

  // Back towards the player, what is still missing.
  const int64_t lowest = std::max<int64_t>(urgentIndex, 0);
  for (int64_t i = backwardFrom; i >= lowest && busy < limit; --i) {
    MetaSegment& segment = meta.segments[static_cast<size_t>(i)];
    if (segment.unindexed || segment.completedTime > 0) continue;
    busy = requestFromOtherPeers(stableSlow, busy, limit, segment, now);
  }
  return busy;
}

int32_t Channel::randomFetch(int64_t urgentIndex, int64_t now) {
  core::supernode::MetaData& meta = this->meta();
  if (peers().stable().empty() || meta.segments.empty() || urgentIndex < 0 ||
      static_cast<size_t>(urgentIndex) >= meta.segments.size())
    return 0;
  const double rate = context().p2pFetchRate * 100.0;
  const std::shared_ptr<core::storage::Bucket> bucketNow = bucket();
  const int64_t capacity = bucketNow ? bucketNow->capacity() : core::storage::Bucket::kDefaultCapacity;
  const int64_t startMark = lastRandomFetchSegment;
  std::shared_ptr<Peer> peer = peers().findIdleStable();

  // Not complete, not asked for, announced by no other peer, of known size.
  const auto idle = [](const MetaPiece& piece) {
    return piece.completedTime <= 0 && piece.receiveStartTime == 0 && piece.shareInRanges == 0 && piece.size > 0;
  };
  int32_t fetched = 0;
  int64_t bytes = 0;
  int64_t walked = 1;
  for (size_t i = static_cast<size_t>(urgentIndex); i < meta.segments.size() && peer && peer->session;
       ++i, ++walked) {
    MetaSegment& segment = meta.segments[i];
    if (store().urgentIncompleteCount() > 0 && segment.id == store().urgentSegmentEndId()) break;
    if (segment.size <= 0) {
      if (walked > kMostUnsizedSegments) break;
    } else {
      bytes += segment.size;
      if (bytes > capacity * kBucketShareNumerator / kBucketShareDenominator) break;
    }
    lastRandomFetchSegment = segment.id;
    if (segment.completedTime > 0 || segment.id <= startMark) continue;

    protocol::base::Message message;
    // The kind of the piece asked for last in this segment, if any.
    std::optional<core::common::PieceKind> lastType;
    bool gap = false;       // a piece that does not qualify came since
    for (size_t k = 0; k < segment.pieces.size(); ++k) {
      MetaPiece& piece = segment.pieces[k];
      if (!idle(piece)) {
        gap = true;
        continue;
      }
      bool take = piece.random < rate;
      // A "tn" piece goes with the "pn" piece after it.
      if (!take && piece.type == core::common::PieceKind::kTn && k + 1 < segment.pieces.size()) {
        const MetaPiece& next = segment.pieces[k + 1];
        take = idle(next) && next.random < rate;
      }
      if (!take && piece.type == core::common::PieceKind::kPn) take = lastType == core::common::PieceKind::kTn && !gap;
      if (!take) continue;
      message.requests.push_back(logic::base::PeerSet::pieceRequest(0, segment, piece));
      piece.receiveByStable = true;
      piece.receiveStartTime = now;
      piece.receiveMark = peer->serialNumber;
      if (segment.startReceiveTime == 0) segment.startReceiveTime = now;
      lastType = piece.type;
      gap = false;
    }
    if (message.requests.empty()) continue;
    fetched += static_cast<int32_t>(message.requests.size());
    peers().sendStableRequests(peer, message, segment.id, now);
    peer = peers().findIdleStable();
  }
  ENGINE_LOG(trace,
             "logic::live::Channel(%d)::Random fetch, start index (%ld), total %d idle pieces, fetched %d fetch "
             "rate(%0.2lf%%)",
             __LINE__, static_cast<long>(startMark), 0, fetched, rate);
  return fetched;
}

}  // namespace logic::live
