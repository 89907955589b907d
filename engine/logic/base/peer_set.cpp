#include "engine/logic/base/peer_set.h"

#include <algorithm>
#include <limits>

#include "engine/core/common/log.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/base/segment_store.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace logic::base {
namespace {

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;

// The longest a piece's expected delay may grow (µs).
constexpr double kMostDelay = 1e15;

// The time a piece adds to what is asked of a stable peer: its share of the
// segment's duration, or the whole duration when its size is unknown (µs).
int64_t pieceDelay(const MetaSegment& segment, const MetaPiece& piece) {
  const double duration = static_cast<double>(std::max<int64_t>(segment.duration, 0)) * 1000.0;
  if (segment.size <= 0 || piece.size <= 0) return static_cast<int64_t>(std::min(duration, kMostDelay));
  return static_cast<int64_t>(std::min(duration * piece.size / segment.size, kMostDelay));
}

const char* sessionId(const Peer& peer) { return peer.session ? peer.session->id.c_str() : ""; }
const char* sessionAddressText(const Peer& peer) { return peer.session ? peer.session->address.c_str() : ""; }

}  // namespace

PeerSet::PeerSet(SegmentStore& store) : store_(store) {}

const char* PeerSet::kindName() const { return core::common::channelTypeName(store_.meta().type); }

const char* PeerSet::channelId() const { return store_.meta().channelId.c_str(); }

std::shared_ptr<Peer> PeerSet::open(const std::shared_ptr<protocol::base::Session>& session, int64_t now) {
  List& peers = listOf(session->isStable());
  std::shared_ptr<Peer> peer;
  for (const std::shared_ptr<Peer>& known : peers) {
    if (known->session == session) {
      peer = known;
      break;
    }
  }
  if (peer) {
    peer->timeoutCount = 0;
  } else {
    peer = std::make_shared<Peer>(session);
    peers.push_back(peer);
  }
  peer->lastRequestTime = now;
  return peer;
}

std::shared_ptr<Peer> PeerSet::find(const std::shared_ptr<protocol::base::Session>& session) const {
  for (const std::shared_ptr<Peer>& known : listOf(session->isStable())) {
    if (known->session == session) return known;
  }
  return nullptr;
}

bool PeerSet::close(const std::shared_ptr<protocol::base::Session>& session) {
  List& peers = listOf(session->isStable());
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    if ((*it)->session != session) continue;
    const std::shared_ptr<Peer> peer = *it;
    release(peer->serialNumber);
    peers.erase(it);
    return true;
  }
  return false;
}

int32_t PeerSet::closeProtocol(bool stable, core::common::ProtocolType protocol) {
  List& peers = listOf(stable);
  int32_t removed = 0;
  for (auto it = peers.begin(); it != peers.end();) {
    const std::shared_ptr<Peer> peer = *it;
    if (!peer->session || peer->session->protocolType() != protocol) {
      ++it;
      continue;
    }
    release(peer->serialNumber);
    it = peers.erase(it);
    ++removed;
  }
  return removed;
}

int32_t PeerSet::countOfProtocol(bool stable, core::common::ProtocolType protocol) const {
  const List& peers = listOf(stable);
  return static_cast<int32_t>(std::count_if(peers.begin(), peers.end(), [&](const std::shared_ptr<Peer>& peer) {
    return peer->session && peer->session->protocolType() == protocol;
  }));
}

void PeerSet::rotateStable() {
  if (stable_.size() > 1) stable_.splice(stable_.end(), stable_, stable_.begin());
}

void PeerSet::clear() {
  stable_.clear();
  others_.clear();
}

void PeerSet::clearOthers() { others_.clear(); }

std::shared_ptr<Peer> PeerSet::findIdleStable() const {
  for (const std::shared_ptr<Peer>& peer : stable_) {
    if (peer->pendingRequestCount <= 0) return peer;
  }
  return nullptr;
}

std::shared_ptr<Peer> PeerSet::findForPiece(core::common::PieceKind kind, int64_t pieceId) const {
  for (const std::shared_ptr<Peer>& peer : others_) {
    if (peer->timeoutCount > kMaxPeerTimeouts || peer->outstandingPiece.receiveStartTime > 0) continue;
    if (peer->canServe(kind, pieceId)) return peer;
  }
  return nullptr;
}

int32_t PeerSet::countBusy() const {
  return static_cast<int32_t>(std::count_if(others_.begin(), others_.end(), [](const std::shared_ptr<Peer>& peer) {
    return peer->outstandingPiece.receiveStartTime > 0;
  }));
}

bool PeerSet::isStableSlow(double slowRate) const {
  const MetaSegment* urgent = store_.urgentSegment();
  if (urgent == nullptr || urgent->size <= 0 || urgent->duration <= 0) return false;
  const double need = static_cast<double>(urgent->size) * 1000.0 / static_cast<double>(urgent->duration) * slowRate;
  int64_t speed = 0;
  for (const std::shared_ptr<Peer>& peer : stable_) {
    if (peer->pendingRequestCount > 0) {
      speed = peer->lastReceiveSpeed;
      break;
    }
  }
  return speed >= 0 && static_cast<double>(speed) < need;
}

void PeerSet::countOwners(bool fromUrgent) {
  core::supernode::MetaData& meta = store_.meta();
  size_t first = 0;
  if (fromUrgent && store_.urgentIndex() > 0) first = static_cast<size_t>(store_.urgentIndex());
  for (size_t s = first; s < meta.segments.size(); ++s) {
    MetaSegment& segment = meta.segments[s];
    if (segment.unindexed) continue;
    for (MetaPiece& piece : segment.pieces) {
      int32_t owners = 0;
      for (const std::shared_ptr<Peer>& peer : others_) owners += peer->canServe(piece.type, piece.id) ? 1 : 0;
      piece.shareInRanges = owners;
    }
  }
}

void PeerSet::refreshStable(int64_t now) {
  for (const std::shared_ptr<Peer>& peer : stable_) peer->measureSpeed(now);
}

void PeerSet::sortFastestFirst() {
  const auto faster = [](const std::shared_ptr<Peer>& a, const std::shared_ptr<Peer>& b) {
    return Peer::faster(*a, *b);
  };
  stable_.sort(faster);
  others_.sort(faster);
}

protocol::base::PieceRequest PeerSet::pieceRequest(int32_t requestKind, const MetaSegment& segment,
                                                   const MetaPiece& piece) {
  protocol::base::PieceRequest request;
  request.requestKind = requestKind;
  request.segmentId = segment.id;
  request.pieceId = piece.id;
  request.pieceKind = piece.type;
  request.checksum = piece.checksum;
  return request;
}

void PeerSet::sendStableRequests(const std::shared_ptr<Peer>& peer, protocol::base::Message& message,
                                 int64_t firstSegment, int64_t now) {
  if (peer->pendingRequestCount <= 0 || peer->firstPendingSegment == -1) peer->firstPendingSegment = firstSegment;
  peer->pendingRequestCount += static_cast<int32_t>(message.requests.size());
  peer->lastRequestTime = now;
  peer->countSent(message);
  peer->session->send(message);
}

int32_t PeerSet::requestUrgentWindow(const std::shared_ptr<Peer>& peer, int64_t urgentIndex, int64_t window,
                                     int64_t now, int32_t urgentSize) {
  if (!peer || !peer->session || urgentIndex < 0) return 0;
  core::supernode::MetaData& meta = store_.meta();
  const int64_t onItsWay = static_cast<int64_t>(urgentSize) * 1'000'000;
  protocol::base::Message message;
  int64_t firstSegment = -1;
  int64_t delay = 0;  // µs: when the pieces asked so far are expected
  int64_t walked = 0;
  bool done = false;
  for (size_t i = static_cast<size_t>(urgentIndex); i < meta.segments.size() && !done && walked < window; ++i) {
    MetaSegment& segment = meta.segments[i];
    walked += std::max<int64_t>(segment.duration, 0);
    if (segment.completedTime > 0) continue;
    for (MetaPiece& piece : segment.pieces) {
      if (piece.completedTime > 0) continue;
      const int64_t deadline = piece.receiveStartTime + (piece.size > 0 ? onItsWay / 2 : onItsWay);
      if (piece.receiveStartTime > 0 && piece.receiveByStable && now < deadline) {
        // Still on its way: nothing more is asked this round.
        done = true;
        break;
      }
      delay = std::min<int64_t>(delay + pieceDelay(segment, piece), static_cast<int64_t>(kMostDelay));
      message.requests.push_back(pieceRequest(1, segment, piece));
      piece.receiveByStable = true;
      piece.receiveStartTime = now + delay;
      piece.receiveMark = peer->serialNumber;
      if (segment.startReceiveTime == 0) segment.startReceiveTime = now;
      if (firstSegment < 0) firstSegment = segment.id;
      if (message.requests.size() >= kMaxStableRequests) break;
    }
    // A full message, or the end of a segment with requests: the one message
    // of this round.
    if (!message.requests.empty()) done = true;
  }
  const auto count = static_cast<int32_t>(message.requests.size());
  if (count > 0) sendStableRequests(peer, message, firstSegment, now);
  return count;
}

int32_t PeerSet::requestFromOthers(MetaSegment& segment, int32_t busy, int32_t limit, bool stableSlow, int64_t now,
                                   int64_t retryAfter) {
  for (MetaPiece& piece : segment.pieces) {
    if (busy >= limit) break;
    // Only pieces that can be checked come from other peers.
    if (piece.completedTime > 0 || piece.cdnOnly()) continue;
    const bool qualifies = piece.receiveStartTime <= 0 || now >= piece.receiveStartTime + retryAfter ||
                           (stableSlow && piece.receiveByStable);
    if (!qualifies) continue;
    // A peer that delivered the piece wrongly is never asked for it again.
    const std::shared_ptr<Peer> peer = findForPiece(piece.type, piece.id);
    if (!peer || !peer->session) continue;
    requestFrom(peer, segment, piece, now);
    ++busy;
  }
  return busy;
}

void PeerSet::requestFrom(const std::shared_ptr<Peer>& peer, MetaSegment& segment, MetaPiece& piece, int64_t now) {
  protocol::base::Message message;
  message.requests.push_back(pieceRequest(0, segment, piece));
  piece.receiveFlag = true;
  piece.receiveMark = peer->serialNumber;
  piece.receiveStartTime = now;
  peer->outstandingPiece = piece;
  peer->lastRequestTime = now;
  peer->firstPendingSegment = segment.id;
  peer->countSent(message);
  peer->startSpeedMeasure();
  peer->session->send(message);
}

void PeerSet::release(int64_t peerSerial) {
  for (MetaSegment& segment : store_.meta().segments) {
    if (segment.completedTime > 0) continue;
    for (MetaPiece& piece : segment.pieces) {
      if (piece.receiveMark != peerSerial) continue;
      piece.receiveByStable = false;
      piece.receiveFlag = false;
      piece.receiveMark = 0;
      piece.receiveStartTime = 0;
    }
  }
}

void PeerSet::cancel(int64_t now, bool resetSpeed, const std::shared_ptr<Peer>& peer) {
  if (!peer) return;
  if (peer->session) {
    protocol::base::Message cancelAll;
    protocol::base::PieceRequest everything;
    everything.pieceId = -1;
    cancelAll.requests.push_back(everything);
    peer->session->send(cancelAll);
  }
  peer->firstPendingSegment = -1;
  peer->pendingRequestCount = 0;
  peer->totalSendRequests = peer->totalReceiveResponses;
  peer->lastRequestTime = now;
  peer->lastTimeoutTime = now;
  if (resetSpeed) peer->lastReceiveSpeed = 0;
}

void PeerSet::cancelStable(int64_t now) {
  // A copy: cancelling may change the list.
  const List peers = stable_;
  for (const std::shared_ptr<Peer>& peer : peers) {
    if (peer->pendingRequestCount <= 0) continue;
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Peer paused, peer id(%s), address(%s)", __LINE__, kindName(),
               sessionId(*peer), sessionAddressText(*peer));
    release(peer->serialNumber);
    cancel(now, false, peer);
  }
}

void PeerSet::checkTimeouts(int64_t now, int64_t receiveTimeout) {
  core::supernode::MetaData& meta = store_.meta();
  // A meta of our own flavour gives its nodes the whole receive time-out.
  const int64_t stableLimit = meta.m3u8Type.empty() ? receiveTimeout / 2 : receiveTimeout;
  // A copy: cancelling may change the list.
  const List stable = stable_;
  for (const std::shared_ptr<Peer>& peer : stable) {
    if (peer->pendingRequestCount <= 0) continue;
    const bool silent = now - peer->lastRequestTime > stableLimit;
    // Busy behind the player, unless another player waits there.
    const bool behind = peer->firstPendingSegment != -1 && peer->firstPendingSegment < store_.urgentSegmentId() &&
                        !store_.waitedFor(peer->firstPendingSegment);
    if (!silent && !behind) continue;
    ++peer->timeoutCount;
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Peer stable blocked %d times, peer id(%s), address(%s)", __LINE__,
               kindName(), peer->timeoutCount, sessionId(*peer), sessionAddressText(*peer));
    release(peer->serialNumber);
    cancel(now, false, peer);
  }

  for (const std::shared_ptr<Peer>& peer : others_) {
    MetaPiece& outstanding = peer->outstandingPiece;
    if (outstanding.receiveStartTime <= 0 || now - outstanding.receiveStartTime < receiveTimeout) continue;
    peer->lastReceiveSpeed = 0;
    ++peer->timeoutCount;
    peer->lastTimeoutTime = now;
    outstanding.receiveStartTime = 0;
    outstanding.receiveFlag = false;
    int64_t segmentId = -1;
    int32_t index = 0;
    int32_t count = 0;
    const int64_t segmentIndex = meta.findSegmentIndexByPiece(outstanding.type, outstanding.id);
    if (segmentIndex >= 0) {
      MetaSegment& segment = meta.segments[static_cast<size_t>(segmentIndex)];
      segmentId = segment.id;
      count = static_cast<int32_t>(segment.pieces.size());
      const int64_t pieceIndex = segment.findPiece(outstanding.type, outstanding.id);
      if (pieceIndex >= 0) {
        MetaPiece& piece = segment.pieces[static_cast<size_t>(pieceIndex)];
        piece.receiveFlag = false;
        piece.receiveMark = 0;
        piece.receiveStartTime = 0;
        index = static_cast<int32_t>(pieceIndex);
      }
    }
    ENGINE_LOG(info,
               "logic::base::Channel(%d)::[%s]Peer timeout %d times, peer(%s://%s), address(%s), segment id(%ld), "
               "piece type(%s), id(%ld), %d/%d",
               __LINE__, kindName(), peer->timeoutCount, peer->session ? peer->session->protocolName() : "unknown",
               sessionId(*peer), sessionAddressText(*peer), static_cast<long>(segmentId), outstanding.typeName(),
               static_cast<long>(outstanding.id), index + 1, count);
  }
}

void PeerSet::checkStableRequests(int64_t now, int64_t receiveTimeout) {
  for (MetaSegment& segment : store_.meta().segments) {
    if (segment.unindexed || segment.completedTime > 0 || segment.id < store_.urgentSegmentId()) continue;
    const int count = static_cast<int>(segment.pieces.size());
    for (MetaPiece& piece : segment.pieces) {
      if (piece.completedTime > 0 || !piece.receiveByStable || piece.receiveStartTime <= 0 ||
          now - piece.receiveStartTime < receiveTimeout)
        continue;
      ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Piece stable timeout, channel://%s/%ld/%s/%ld, %d/%d, release",
                 __LINE__, kindName(), channelId(), static_cast<long>(segment.id), piece.typeName(),
                 static_cast<long>(piece.id), static_cast<int>(piece.index) + 1, count);
      piece.receiveByStable = false;
      piece.receiveMark = 0;
      piece.receiveStartTime = 0;
    }
  }
}

int32_t PeerSet::takeRanges(const std::shared_ptr<Peer>& peer, const protocol::base::Message& message) {
  if (!peer) return 0;
  for (core::supernode::Bitmap& bitmap : peer->haveBitmaps) bitmap.clear(false);

  int32_t newBits = 0;
  int64_t budget = kMaxAnnouncedBits;
  if (message.ranges.size() > kMaxAnnouncedRanges) {
    ENGINE_LOG(warning,
               "logic::base::Channel(%d)::[%s]Peer(%s) announced %d range(s), only the first %d are read, channel(%s)",
               __LINE__, kindName(), sessionAddressText(*peer),
               static_cast<int>(std::min<size_t>(message.ranges.size(), INT32_MAX)),
               static_cast<int>(kMaxAnnouncedRanges), channelId());
  }
  const size_t rangeCount = std::min(message.ranges.size(), kMaxAnnouncedRanges);
  for (size_t r = 0; r < rangeCount && budget > 0; ++r) {
    const protocol::base::PieceRange& range = message.ranges[r];
    if (!core::common::isKnownPieceKind(range.kind) || range.start < 0) continue;
    int64_t count = std::min<int64_t>(range.count, kMaxRangeBits);
    // Piece ids past the largest one have no bit.
    count = std::min<int64_t>(count, std::numeric_limits<int64_t>::max() - range.start);
    count = std::min(count, budget);
    budget -= count;
    core::supernode::Bitmap& bitmap = peer->haveBitmaps[core::common::pieceKindIndex(range.kind)];
    for (int64_t k = 0; k < count; ++k) {
      if (!bitmap.set(range.start + k)) ++newBits;
    }
  }
  return newBits;
}

void PeerSet::announce(int64_t now, protocol::base::Message& share, int64_t interval) {
  if (share.ranges.empty()) return;
  for (const std::shared_ptr<Peer>& peer : others_) {
    if (now - peer->lastShareTime < interval || !peer->session) continue;
    peer->lastShareTime = now;
    peer->countSent(share);
    peer->session->send(share);
  }
}

}  // namespace logic::base
