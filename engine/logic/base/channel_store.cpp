// The channel's use of its segment store: the player's reads, the pieces
// sessions deliver (checked and stored by the store, counted and announced
// here), and the progress and traffic values it publishes.
#include <algorithm>
#include <utility>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"
#include "engine/tools/collector/report_client.h"

namespace logic::base {
namespace {

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;

// For log lines: a peer may have lost its session or not have one yet, and the message still needs
// a name.
const char* peerProtocolName(const Peer& peer) { return peer.session ? peer.session->protocolName() : "unknown"; }

std::string peerAddress(const Peer& peer) { return peer.session ? peer.session->address : std::string(); }

// The "host:port" a stage report names: the session's address without the
// "* " the main node's address carries in log lines.
std::string reportedAddress(const Peer& peer) {
  // A search from the end that may only match at position 0 is a test for the prefix: "* host:80"
  // becomes "host:80", and an address without the mark stays as it is. The copy is changed, not
  // the session's address.
  std::string address = peerAddress(peer);
  if (address.rfind("* ", 0) == 0) address.erase(0, 2);
  return address;
}

}  // namespace

// Reads one segment's data from a piece index on. An urgent id of 0 or more marks a read by the
// player, which also moves the play position and may send the segment's report; a negative id only
// reads. False means the segment is not in the playlist. True with no data means there is nothing
// to give yet.
bool Channel::readSegmentData(int64_t now, int64_t segmentId, int64_t urgentId, int32_t& pieceIndex,
                              int64_t& totalSize, std::string& data, core::storage::FileRegion* region) {
  // Cleared before anything else, because the early returns below leave the outputs as they are
  // and the caller must not see data of its previous read. The total size is not set on those
  // paths.
  data.clear();
  if (region != nullptr) region->reset();
  activate(now, urgentId >= 0);
  if (urgentId >= 0) {
    SegmentStore::PlayerSkip& skip = store_.skip();
    // A negative value means not set, so only the player's first segment is kept here.
    if (skip.initSegmentId < 0) skip.initSegmentId = segmentId;
    // Asked before the position moves: when the hook takes the read over, the call ends with empty
    // data and the old position stands.
    if (onPlayerRead(segmentId)) return true;
    setUrgentSegment(now, true, urgentId);
  }

  // Before the first playlist a missing segment is no error, so the player is told to wait. Once
  // segments are known, an id not among them is refused.
  if (meta().segments.empty()) return true;
  MetaSegment* segment = meta().findSegment(segmentId);
  if (segment == nullptr) return false;
  // Sent at most once for a segment: the flag is set after the report, and further reads of the
  // same segment skip it. Reads that are not the player's do not trigger it.
  if (urgentId >= 0 && !segment->adMonitorUrl.empty() && !segment->channelFlag) {
    tools::collector::SegmentReport report;
    report.url = segment->adMonitorUrl;
    report.cuid = params_.get("cuid").asString();
    report.uuid = params_.get("uuid").asString();
    reportClient_->sendSegmentReport(report);
    segment->channelFlag = true;
  }

  const SegmentStore::Read read = store_.read(segmentId, pieceIndex, data, region, now);
  totalSize = read.totalSize;
  countRead(read);
  return read.known;
}

// Reads a single piece as a file region, without touching the play position. Success is judged by
// the region and not by whether the segment is known, since a known piece may still have no data
// on disk.
bool Channel::readPieceRegion(int64_t now, int64_t segmentId, int32_t pieceIndex, core::storage::FileRegion& region) {
  activate(now, false);
  const SegmentStore::Read read = store_.readPieceRegion(segmentId, pieceIndex, region, now);
  countRead(read);
  return region.valid();
}

// The common end of both ways of reading. It adds what was handed out to the played totals and
// passes on the store's two signals: dropped data changes what can be shared, and a wish for more
// data asks for a new scheduling round.
void Channel::countRead(const SegmentStore::Read& read) {
  stat_.totalPlayedPieces += read.playedPieces;
  stat_.totalPlayedBytes += read.playedBytes;
  stat_.totalPlayedDuration += read.playedDuration;
  if (read.dropped) rebuildShareMessage();
  if (read.schedule) postSchedule(false);
}

// Lets readSegmentData carry on with the normal read; an answer of true would end it there.
bool Channel::onPlayerRead(int64_t segmentId) {
  (void)segmentId;
  return false;
}

void Channel::setUrgentSegment(int64_t now, bool apply, int64_t segmentId) {
  (void)now;
  // The player's segment and the urgent segment move together or not at all.
  if (!apply) return;
  store_.setPlayerSegment(segmentId);
  store_.setUrgentSegment(segmentId);
}

int32_t Channel::countUrgentPending() { return store_.countUrgentPending(context_.p2pUrgentSize); }

int64_t Channel::urgentWindow(int64_t factor) const { return store_.urgentWindow(context_.p2pUrgentSize, factor); }

int64_t Channel::bufferedTime() const { return store_.bufferedTime(); }

// Takes a message's pieces one by one: the store checks and writes each, and the result decides
// which counters of the peer, the channel and the traffic report change. Returns the number of
// changes, that is fresh pieces plus resets, so 0 means that nothing new was stored.
int32_t Channel::onPieceResponse(int64_t now, const std::shared_ptr<Peer>& peer, protocol::base::Message& message) {
  if (!peer) return 0;
  const std::shared_ptr<protocol::base::Session>& session = peer->session;
  const bool stable = session && session->isStable();
  const core::common::ProtocolType protocolType = session ? session->protocolType() : core::common::kProtocolReserved;
  // Held for the listener and for the error handler posted below, which may run after the caller
  // has let go of the channel.
  const std::shared_ptr<Channel> self = shared_from_this();
  int32_t changes = 0;

  for (const protocol::base::PieceResponse& response : message.responses) {
    // A negative id ends the whole message, not just this entry. The responses after it are not
    // stored, but they still count as answered at the end.
    if (response.pieceId < 0) break;
    const SegmentStore::Taken taken = store_.takePiece(now, response, protocolType, stable);
    if (taken.result == SegmentStore::Taken::kNoSegment) {
      ENGINE_LOG(error,
                 "logic::base::Channel(%d)::[%s]Response piece from session(%s://%s) segment not found for "
                 "channel(%s), segment idx(%d), piece type(%s), id(%ld), drop it!",
                 __LINE__, typeName(), peerProtocolName(*peer), peerAddress(*peer).c_str(), id_.c_str(),
                 static_cast<int>(taken.segmentIndex), core::common::pieceTypeName(response.pieceKind),
                 static_cast<long>(response.pieceId));
      ++peer->totalInvalidErrors;
      continue;
    }
    if (taken.result == SegmentStore::Taken::kNoPiece) {
      ENGINE_LOG(error,
                 "logic::base::Channel(%d)::[%s]Response piece from session(%s://%s) piece not found for "
                 "channel(%s), segment idx(%d), piece type(%s), id(%ld), idx(%d), drop it!",
                 __LINE__, typeName(), peerProtocolName(*peer), peerAddress(*peer).c_str(), id_.c_str(),
                 static_cast<int>(taken.segmentIndex), core::common::pieceTypeName(response.pieceKind),
                 static_cast<long>(response.pieceId), static_cast<int>(taken.pieceIndex));
      ++peer->totalInvalidErrors;
      continue;
    }
    // The peer answered without data. Its mark for this piece is cleared, so that it no longer
    // counts as having it, and a stable node also loses its measured speed.
    if (taken.result == SegmentStore::Taken::kEmpty) {
      ++peer->totalInvalidErrors;
      peer->setHave(response.pieceKind, response.pieceId, false);
      if (stable) peer->lastReceiveSpeed = 0;
      continue;
    }

    // Only valid from here on: the results handled above may come without a usable segment or
    // piece index.
    const MetaSegment& segment = meta().segments[static_cast<size_t>(taken.segmentIndex)];
    const MetaPiece& piece = segment.pieces[static_cast<size_t>(taken.pieceIndex)];
    if (taken.result == SegmentStore::Taken::kRejected) {
      ENGINE_LOG(error,
                 "logic::base::Channel(%d)::[%s]Verify piece size/checksum failed from session(%s://%s), peer "
                 "id(%s), segment(%ld), piece type(%s), id(%ld), size(%d/%d)",
                 __LINE__, typeName(), peerProtocolName(*peer), peerAddress(*peer).c_str(),
                 session ? session->id.c_str() : "", static_cast<long>(segment.id), piece.typeName(),
                 static_cast<long>(piece.id), static_cast<int>(std::min<int64_t>(taken.length, INT32_MAX)),
                 piece.size);
      peer->lastReceiveSpeed = 0;
      ++peer->totalInvalidErrors;
      // Never asked of this peer again.
      peer->setBad(piece.type, piece.id, true);
      // A wrong size counts only as an invalid answer; a piece of the right size that fails its
      // checksum counts as both.
      if (!taken.sizeWrong) ++peer->totalChecksumErrors;
      traffic_.addChecksumResults(*reportClient_, protocolType, 0, 1, false);
      continue;
    }

    traffic_.addChecksumResults(*reportClient_, protocolType, 1, 0, false);
    ENGINE_LOG(trace, "logic::base::Channel(%d)::[%s]Received piece from %s://%s, %s/%ld/%s/%ld, %d/%d, peer id(%s)",
               __LINE__, typeName(), peerProtocolName(*peer), peerAddress(*peer).c_str(), id_.c_str(),
               static_cast<long>(segment.id), piece.typeName(), static_cast<long>(piece.id),
               static_cast<int>(taken.pieceIndex) + 1, static_cast<int>(segment.pieces.size()),
               session ? session->id.c_str() : "");
    // Counted before the write result is looked at, so a reset is reported as a change even when
    // the write then fails.
    if (taken.reset) ++changes;
    if (taken.result == SegmentStore::Taken::kWriteFailed) {
      const std::shared_ptr<core::storage::Bucket> written = store_.bucket();
      ENGINE_LOG(error,
                 "logic::base::Channel(%d)::[%s]Write piece to storage(%s) failed from session(%s://%s), peer id(%s), "
                 "segment(%ld), piece type(%s), id(%ld), size(%d/%d)",
                 __LINE__, typeName(), written ? written->name().c_str() : "", peerProtocolName(*peer),
                 peerAddress(*peer).c_str(), session ? session->id.c_str() : "", static_cast<long>(segment.id),
                 piece.typeName(), static_cast<long>(piece.id), static_cast<int>(taken.length), piece.size);
      // Posted so that the error handling does not run in the middle of this loop, where it could
      // change the state still in use. The channel may be closed by the time the handler runs,
      // hence the second look at it.
      boost::asio::post(io_, [self]() {
        if (self->opened_) self->onChannelError(3, "Write data to storage failed");
      });
      continue;
    }

    peer->firstPendingSegment = std::max(peer->firstPendingSegment, taken.segmentId);
    // Zero means not set: the first piece that passes the checks and is written fixes the start
    // time.
    if (mediaStartTime_ == 0) mediaStartTime_ = now;
    // A piece that was already there skips this block, so duplicates do not raise the byte counts,
    // the traffic or the number of changes, and the listener is not told twice.
    if (taken.fresh) {
      ++changes;
      peer->addReceived(1, taken.length);
      stat_.addReceived(taken.urgent, protocolType, 1, taken.length);
      traffic_.addDownloadBytes(*reportClient_, protocolType, session ? session->clientType : 0, taken.length, true);
      updateTraffic();
      // Counted from the playlist's load, or from the opening when no playlist time is known.
      const int64_t elapsed = now - (pipeline_.metaLoadTime() > 0 ? pipeline_.metaLoadTime() : openTime_);
      if (firstStage(12)) reportClient_->reportStage(12, 0, reportedAddress(*peer), elapsed);
      // Stage 12 takes a piece from any source, stage 5 only one from a peer that is not stable.
      // One piece can therefore report both.
      if (!stable && firstStage(5)) reportClient_->reportStage(5, 0, reportedAddress(*peer), elapsed);
      if (listener_ != nullptr)
        listener_->onChannelData(self, taken.segmentId, static_cast<int32_t>(taken.pieceIndex));
    }
    // Starts at zero and is added only when the store says the segment is settled, so a segment's
    // receiving time enters the total as a whole and not piece by piece.
    int64_t completedDuration = 0;
    if (store_.settleSegment(taken.segmentId, taken.length, now, completedDuration))
      stat_.totalReceiveDuration += completedDuration;
  }

  if (!message.responses.empty()) {
    peer->timeoutCount = 0;
    // Rejected and empty answers count as well, since the request behind them is over. The floor
    // matters when more pieces arrive than were asked for: 3 pending and 5 responses give 0, not
    // -2.
    peer->pendingRequestCount =
        std::max<int32_t>(0, peer->pendingRequestCount - static_cast<int32_t>(message.responses.size()));
    peer->outstandingPiece.receiveStartTime = 0;
    peer->measureSpeed(now);
  }
  return changes;
}

void Channel::buildShareRanges(protocol::base::Message& message) {
  // Both switches must be on, the channel's own and the one of the whole environment; either can
  // stop the sharing.
  store_.buildShareRanges(message, context_.p2pUploadEnabled && environment_.p2pUploadEnabled);
}

// Rebuilt only when someone asks and the stale flag is set, so many changes between two calls cost
// one rebuild. The reference is to the channel's own message, which a later rebuild changes in
// place.
protocol::base::Message& Channel::shareMessage() {
  if (shareStale_) {
    shareStale_ = false;
    buildShareRanges(*shareMessage_);
  }
  return *shareMessage_;
}

void Channel::updateProgress() {
  stat_.downloadedDuration = bufferedTime();
  // Without a total duration the percentage is 0 and nothing is divided. Otherwise 100'000 ms
  // buffered of 400'000 ms gives 25.0.
  stat_.downloadedPercent = meta().totalDuration < 1
                                ? 0.0
                                : static_cast<double>(stat_.downloadedDuration) * 100.0 / meta().totalDuration;
  // The slot may be missing; the channel's own statistics are updated in either case, and only the
  // published copy is left out.
  if (core::supernode::ChannelSlot* slot = environment_.channelSlot(progressSlot_)) {
    slot->downloadedDuration = stat_.downloadedDuration;
    slot->totalDuration = meta().totalDuration;
    slot->downloadedPercent = stat_.downloadedPercent;
  }
}

// Publishes the two speeds as they stand and measures nothing itself. Called for each fresh piece,
// while the progress values have their own update above.
void Channel::updateTraffic() {
  if (core::supernode::ChannelSlot* slot = environment_.channelSlot(progressSlot_)) {
    slot->currentDownloadRate = stat_.urgentReceiveSpeed;
    slot->previousDownloadRate = stat_.lastReceiveSpeed;
  }
}

}  // namespace logic::base
