// The channel's peers: every session of its transport pool is filed as a
// peer when it opens (content-delivery sessions as stable peers, the others
// as other peers) and dropped when it closes; messages from sessions are
// taken apart here, the requests of silent peers are taken back, and what
// other peers announce and ask for is read and answered. Other peers are
// not trusted: what one message of theirs can make the channel do is
// bounded (see the limits in channel.h).
#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session.h"
#include "engine/tools/collector/report_client.h"

namespace logic::base {
namespace {

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;
using PeerList = std::list<std::shared_ptr<Peer>>;

int32_t countOfProtocol(const PeerList& peers, core::common::ProtocolType protocolType) {
  return static_cast<int32_t>(std::count_if(peers.begin(), peers.end(), [&](const std::shared_ptr<Peer>& peer) {
    return peer->session && peer->session->protocolType() == protocolType;
  }));
}

void splitAddress(const std::string& host, std::string& ip, uint32_t& port) {
  core::common::Ipv4Address address;
  address.parse(host, false);
  ip = address.ipString();
  port = address.port();
}

}  // namespace

void Channel::onSelectorOpen(int32_t code) {
  if (!pool_ || !pool_->opened) return;
  ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Protocol selector(%s) open, channel(%s), code(%d), %s", __LINE__,
             typeName(), context.selectorServerHost.c_str(), id.c_str(), code, opened && code != 0 ? "FAILED" : "OK");
  if (code != 0 || context.selectorConnectedTime <= 0 || !firstStage(2)) return;
  reportClient_->reportStage(2, 0, context.selectorServerHost, context.selectorConnectedTime);
  splitAddress(context.trackerServerHost, traffic.gip, traffic.gport);
  splitAddress(context.rtmfpServerHost, traffic.rip, traffic.rport);
}

void Channel::onProtocolManagerOpen(const std::shared_ptr<protocol::base::Manager>& manager, int32_t code) {
  if (!pool_ || !pool_->opened || !manager) return;
  const core::common::ProtocolType protocolType = manager->protocolType();
  ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Protocol manager(%s://%s) open, channel(%s), code(%d), %s", __LINE__,
             typeName(), protocol::base::protocolTypeName(protocolType), manager->peerId.c_str(), id.c_str(), code,
             code == 0 || !opened ? "OK" : "try open after 10 seconds...");
  if (code != 0) {
    if (opened) armProtocolTimer(manager, kProtocolRetryMillis);
    return;
  }
  if (protocolType == protocol::base::kProtocolRtmfp) {
    if (!manager->peerId.empty()) {
      context.p2pPeerId = manager->peerId;
      context.p2pRtmfpPeerId = manager->peerId;
    }
    if (context.rtmfpServerConnectedTime > 0 && firstStage(3))
      reportClient_->reportStage(3, 0, context.rtmfpServerHost, context.rtmfpServerConnectedTime);
  } else if (protocolType == protocol::base::kProtocolWebsocket) {
    if (context.trackerServerConnectedTime > 0 && firstStage(8))
      reportClient_->reportStage(8, 0, context.trackerServerHost, context.trackerServerConnectedTime);
  }
}

void Channel::onProtocolManagerClose(const std::shared_ptr<protocol::base::Manager>& manager) {
  if (!pool_ || !pool_->opened || !manager) return;
  const bool stable = manager->isStable();
  const core::common::ProtocolType protocolType = manager->protocolType();
  PeerList& peers = stable ? stablePeers : otherPeers;
  int32_t removed = 0;
  for (auto it = peers.begin(); it != peers.end();) {
    const std::shared_ptr<Peer> peer = *it;
    if (!peer->session || peer->session->protocolType() != protocolType) {
      ++it;
      continue;
    }
    releasePeerRequests(peer->serialNumber);
    it = peers.erase(it);
    ++removed;
  }
  if (removed > 0) {
    countPieceOwners(true);
    if (!stable) traffic.updatePeerCount(*reportClient_, protocolType, countOfProtocol(peers, protocolType), true);
  }
  ENGINE_LOG(info,
             "logic::base::Channel(%d)::[%s]Protocol manager(%s://%s) close, remove %d session(s), channel(%s), %s",
             __LINE__, typeName(), protocol::base::protocolTypeName(protocolType), manager->peerId.c_str(), removed,
             id.c_str(), opened ? "try open after 10 seconds..." : "exit");
  if (opened) armProtocolTimer(manager, kProtocolRetryMillis);
}

void Channel::onProtocolSessionOpen(const std::shared_ptr<protocol::base::Session>& session) {
  if (!pool_ || !pool_->opened || !session) return;
  const int64_t now = core::common::getTimeMicros();
  const core::common::ProtocolType protocolType = session->protocolType();
  if (protocolType == protocol::base::kProtocolRtmfp && context.gatherServerConnectedTime > 0 && firstStage(4))
    reportClient_->reportStage(4, 0, context.gatherServerHost, context.gatherServerConnectedTime);

  const bool stable = session->isStable();
  session->updateClientType();
  PeerList& peers = stable ? stablePeers : otherPeers;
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
  if (!stable) traffic.updatePeerCount(*reportClient_, protocolType, countOfProtocol(peers, protocolType), true);

  const protocol::base::Message& share = *shareMessage;
  if ((!share.ranges.empty() || !share.requests.empty() || !share.responses.empty()) && environment_.p2pEnabled) {
    peer->countSent(share);
    session->send(*shareMessage);
  }
  postSchedule(!stable);
}

void Channel::onProtocolSessionClose(const std::shared_ptr<protocol::base::Session>& session) {
  if (!pool_ || !pool_->opened || !session) return;
  const bool stable = session->isStable();
  PeerList& peers = stable ? stablePeers : otherPeers;
  bool removed = false;
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    if ((*it)->session != session) continue;
    const std::shared_ptr<Peer> peer = *it;
    releasePeerRequests(peer->serialNumber);
    peers.erase(it);
    removed = true;
    break;
  }
  if (!removed) return;
  countPieceOwners(true);
  const core::common::ProtocolType protocolType = session->protocolType();
  if (!stable) traffic.updatePeerCount(*reportClient_, protocolType, countOfProtocol(peers, protocolType), true);
}

void Channel::onProtocolSessionMessage(const std::shared_ptr<protocol::base::Session>& session,
                                       protocol::base::Message& message) {
  if (!pool_ || !pool_->opened || !session) return;
  ENGINE_LOG(trace,
             "logic::base::Channel(%d)::[%s]onProtocolSessionMessage for from(%s://%s/%s) channel(%s), %d range(s), "
             "%d request(s), %d response(s)",
             __LINE__, typeName(), session->protocolName(), session->address.c_str(), session->id.c_str(), id.c_str(),
             static_cast<int>(message.ranges.size()), static_cast<int>(message.requests.size()),
             static_cast<int>(message.responses.size()));
  session->updateClientType();
  const bool stable = session->isStable();
  PeerList& peers = stable ? stablePeers : otherPeers;
  std::shared_ptr<Peer> peer;
  for (const std::shared_ptr<Peer>& known : peers) {
    if (known->session == session) {
      peer = known;
      break;
    }
  }
  if (!peer) return;

  const int64_t now = core::common::getTimeMicros();
  peer->lastRequestTime = now;
  peer->countReceived(message);
  int32_t newRanges = 0;
  if (!message.ranges.empty()) newRanges = onPeerRanges(now, peer, message);
  if (!message.requests.empty() && environment_.p2pEnabled &&
      !(urgentIncompleteCount >= 1 && !context.p2pUrgentUploadEnabled))
    onPeerRequest(now, peer, message.requests);
  const bool responses = !message.responses.empty();
  if (responses && onPieceResponse(now, peer, message) > 0) buildShareRanges(*shareMessage);
  if ((newRanges > 0 && now - lastRangeScheduleTime > kRangeScheduleInterval) || responses) {
    lastRangeScheduleTime = now;
    postSchedule(!stable);
  }
}

void Channel::onProtocolSessionStreamStatus(const std::shared_ptr<protocol::base::Session>& session, int32_t status) {
  (void)session;
  (void)status;
  ENGINE_LOG(error, "logic::base::Channel(%d)::Unimplied onProtocolSessionStreamStatus is called", __LINE__);
}

std::shared_ptr<Peer> Channel::findIdleStablePeer() {
  for (const std::shared_ptr<Peer>& peer : stablePeers) {
    if (peer->pendingRequestCount <= 0) return peer;
  }
  return nullptr;
}

void Channel::checkPeerTimeouts(int64_t now) {
  // A meta of our own flavour gives its nodes the whole receive time-out.
  const int64_t stableLimit = meta.m3u8Type.empty() ? peerReceiveTimeout / 2 : peerReceiveTimeout;
  // A copy: cancelling may change the list.
  const PeerList stable = stablePeers;
  for (const std::shared_ptr<Peer>& peer : stable) {
    if (peer->pendingRequestCount <= 0) continue;
    const bool silent = now - peer->lastRequestTime > stableLimit;
    const bool behind = peer->firstPendingSegment != -1 && peer->firstPendingSegment < urgentSegmentId;
    if (!silent && !behind) continue;
    ++peer->timeoutCount;
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Peer stable blocked %d times, peer id(%s), address(%s)", __LINE__,
               typeName(), peer->timeoutCount, peer->session ? peer->session->id.c_str() : "",
               peer->session ? peer->session->address.c_str() : "");
    releasePeerRequests(peer->serialNumber);
    cancelPeerRequests(now, false, peer);
  }

  for (const std::shared_ptr<Peer>& peer : otherPeers) {
    MetaPiece& outstanding = peer->outstandingPiece;
    if (outstanding.receiveStartTime <= 0 || now - outstanding.receiveStartTime < peerReceiveTimeout) continue;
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
               __LINE__, typeName(), peer->timeoutCount, peer->session ? peer->session->protocolName() : "unknown",
               peer->session ? peer->session->id.c_str() : "", peer->session ? peer->session->address.c_str() : "",
               static_cast<long>(segmentId), outstanding.typeName(), static_cast<long>(outstanding.id), index + 1,
               count);
  }
}

void Channel::checkPieceStableTimeout(int64_t now) {
  for (MetaSegment& segment : meta.segments) {
    if (segment.unindexed || segment.completedTime > 0 || segment.id < urgentSegmentId) continue;
    const int count = static_cast<int>(segment.pieces.size());
    for (MetaPiece& piece : segment.pieces) {
      if (piece.completedTime > 0 || !piece.receiveByStable || piece.receiveStartTime <= 0 ||
          now - piece.receiveStartTime < peerReceiveTimeout)
        continue;
      ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Piece stable timeout, channel://%s/%ld/%s/%ld, %d/%d, release",
                 __LINE__, typeName(), id.c_str(), static_cast<long>(segment.id), piece.typeName(),
                 static_cast<long>(piece.id), static_cast<int>(piece.index) + 1, count);
      piece.receiveByStable = false;
      piece.receiveMark = 0;
      piece.receiveStartTime = 0;
    }
  }
}

void Channel::releasePeerRequests(int64_t peerSerial) {
  for (MetaSegment& segment : meta.segments) {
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

void Channel::cancelPeerRequests(int64_t now, bool resetSpeed, const std::shared_ptr<Peer>& peer) {
  if (!peer) return;
  if (peer->session) {
    protocol::base::Message cancel;
    protocol::base::PieceRequest everything;
    everything.pieceId = -1;
    cancel.requests.push_back(everything);
    peer->session->send(cancel);
  }
  peer->firstPendingSegment = -1;
  peer->pendingRequestCount = 0;
  peer->totalSendRequests = peer->totalReceiveResponses;
  peer->lastRequestTime = now;
  peer->lastTimeoutTime = now;
  if (resetSpeed) peer->lastReceiveSpeed = 0;
}

std::shared_ptr<Peer> Channel::findPeerForPiece(core::common::PieceKind kind, int64_t pieceId) {
  for (const std::shared_ptr<Peer>& peer : otherPeers) {
    if (peer->timeoutCount > kMaxPeerTimeouts || peer->outstandingPiece.receiveStartTime > 0) continue;
    if (peer->canServe(kind, pieceId)) return peer;
  }
  return nullptr;
}

int32_t Channel::countBusyPeers() {
  return static_cast<int32_t>(std::count_if(otherPeers.begin(), otherPeers.end(), [](const std::shared_ptr<Peer>& peer) {
    return peer->outstandingPiece.receiveStartTime > 0;
  }));
}

bool Channel::isStableSlow() {
  if (urgentSegmentIndex < 0 || static_cast<size_t>(urgentSegmentIndex) >= meta.segments.size()) return false;
  const MetaSegment& urgent = meta.segments[static_cast<size_t>(urgentSegmentIndex)];
  if (urgent.size <= 0 || urgent.duration <= 0) return false;
  const double need = static_cast<double>(urgent.size) * 1000.0 / static_cast<double>(urgent.duration) *
                      context.cdnSlowThresholdRate;
  int64_t speed = 0;
  for (const std::shared_ptr<Peer>& peer : stablePeers) {
    if (peer->pendingRequestCount > 0) {
      speed = peer->lastReceiveSpeed;
      break;
    }
  }
  return speed >= 0 && static_cast<double>(speed) < need;
}

void Channel::refreshPeers(int64_t now, std::list<std::shared_ptr<Peer>>& peers) {
  for (const std::shared_ptr<Peer>& peer : peers) peer->measureSpeed(now);
}

void Channel::tendPeers(int64_t now) {
  checkPieceStableTimeout(now);
  checkPeerTimeouts(now);
  announceRanges(now);
  lastCheckTime = now;
  const auto faster = [](const std::shared_ptr<Peer>& a, const std::shared_ptr<Peer>& b) {
    return Peer::faster(*a, *b);
  };
  stablePeers.sort(faster);
  otherPeers.sort(faster);
  stat.addReceived(true, protocol::base::kProtocolCdn, 0, 0);
  updateTraffic();
}

protocol::base::PieceRequest Channel::pieceRequest(int32_t kind, const MetaSegment& segment, const MetaPiece& piece) {
  protocol::base::PieceRequest request;
  request.requestKind = kind;
  request.segmentId = segment.id;
  request.pieceId = piece.id;
  request.pieceKind = piece.type;
  request.checksum = piece.checksum;
  return request;
}

void Channel::sendStableRequests(const std::shared_ptr<Peer>& peer, protocol::base::Message& message,
                                 int64_t firstSegment, int64_t now) {
  if (peer->pendingRequestCount <= 0 || peer->firstPendingSegment == -1) peer->firstPendingSegment = firstSegment;
  peer->pendingRequestCount += static_cast<int32_t>(message.requests.size());
  peer->lastRequestTime = now;
  peer->countSent(message);
  peer->session->send(message);
}

namespace {

// The longest a piece's expected delay may grow (µs).
constexpr double kMostDelay = 1e15;

// The time a piece adds to what is asked of a stable peer: its share of the
// segment's duration, or the whole duration when its size is unknown (µs).
int64_t pieceDelay(const MetaSegment& segment, const MetaPiece& piece) {
  const double duration = static_cast<double>(std::max<int64_t>(segment.duration, 0)) * 1000.0;
  if (segment.size <= 0 || piece.size <= 0) return static_cast<int64_t>(std::min(duration, kMostDelay));
  return static_cast<int64_t>(std::min(duration * piece.size / segment.size, kMostDelay));
}

}  // namespace

int32_t Channel::requestUrgentWindow(const std::shared_ptr<Peer>& peer, int64_t urgentIndex, int64_t window,
                                     int64_t now) {
  if (!peer || !peer->session || urgentIndex < 0) return 0;
  const int64_t urgentSize = static_cast<int64_t>(context.p2pUrgentSize) * 1'000'000;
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
      const int64_t deadline = piece.receiveStartTime + (piece.size > 0 ? urgentSize / 2 : urgentSize);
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

void Channel::requestFromPeer(const std::shared_ptr<Peer>& peer, MetaSegment& segment, MetaPiece& piece, int64_t now) {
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

void Channel::announceRanges(int64_t now) {
  if (shareMessage->ranges.empty()) return;
  const int64_t interval = static_cast<int64_t>(context.p2pShareRangeInterval) * 1'000'000;
  for (const std::shared_ptr<Peer>& peer : otherPeers) {
    if (now - peer->lastShareTime < interval || !peer->session) continue;
    peer->lastShareTime = now;
    peer->countSent(*shareMessage);
    peer->session->send(*shareMessage);
  }
}

int32_t Channel::onPeerRanges(int64_t now, const std::shared_ptr<Peer>& peer, protocol::base::Message& message) {
  if (!peer) return 0;
  for (core::supernode::Bitmap& bitmap : peer->haveBitmaps) bitmap.clear(false);

  int32_t newBits = 0;
  int64_t budget = kMaxAnnouncedBits;
  if (message.ranges.size() > kMaxAnnouncedRanges) {
    ENGINE_LOG(warning,
               "logic::base::Channel(%d)::[%s]Peer(%s) announced %d range(s), only the first %d are read, channel(%s)",
               __LINE__, typeName(), peer->session ? peer->session->address.c_str() : "",
               static_cast<int>(std::min<size_t>(message.ranges.size(), INT32_MAX)),
               static_cast<int>(kMaxAnnouncedRanges), id.c_str());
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

  const protocol::base::Message& share = *shareMessage;
  const bool shareHasContent = !share.ranges.empty() || !share.requests.empty() || !share.responses.empty();
  const int64_t interval = static_cast<int64_t>(context.p2pShareRangeInterval) * 1'000'000;
  if (environment_.p2pEnabled && !message.ranges.empty() && now - peer->lastShareTime > interval &&
      shareHasContent && peer->session) {
    peer->lastShareTime = now;
    peer->countSent(share);
    peer->session->send(*shareMessage);
  }

  if (newBits > 0 && now - lastOwnerCountTime > kOwnerCountInterval) {
    lastOwnerCountTime = now;
    countPieceOwners(true);
  }
  return newBits;
}

void Channel::onPeerRequest(int64_t now, const std::shared_ptr<Peer>& peer,
                            const std::vector<protocol::base::PieceRequest>& requests) {
  if (!peer || !peer->session) return;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  auto answer = std::make_shared<protocol::base::Message>();
  int64_t bytes = 0;
  bool shareChanged = false;

  if (requests.size() > kMaxServedRequests) {
    ENGINE_LOG(warning,
               "logic::base::Channel(%d)::[%s]Peer(%s) asked for %d piece(s), only the first %d are answered, "
               "channel(%s)",
               __LINE__, typeName(), peer->session->address.c_str(),
               static_cast<int>(std::min<size_t>(requests.size(), INT32_MAX)), static_cast<int>(kMaxServedRequests),
               id.c_str());
  }
  const size_t requestCount = std::min(requests.size(), kMaxServedRequests);
  for (size_t r = 0; r < requestCount; ++r) {
    const protocol::base::PieceRequest& request = requests[r];
    protocol::base::PieceResponse response;
    response.pieceId = request.pieceId;
    response.pieceKind = request.pieceKind;

    const int64_t segmentIndex = request.segmentId >= 0
                                     ? meta.findSegmentIndex(request.segmentId)
                                     : meta.findSegmentIndexByPiece(request.pieceKind, request.pieceId);
    MetaSegment* segment = segmentIndex >= 0 ? &meta.segments[static_cast<size_t>(segmentIndex)] : nullptr;
    const int64_t pieceIndex =
        segment != nullptr && !segment->unindexed ? segment->findPiece(request.pieceKind, request.pieceId) : -1;
    if (pieceIndex >= 0 && store && bytes < kMaxServedBytes) {
      const MetaPiece& piece = segment->pieces[static_cast<size_t>(pieceIndex)];
      const std::string name = meta.channelUrl(segment->id);
      if (store->exists(name)) {
        if (piece.completedTime > 0) {
          std::string data;
          if (piece.size <= 0) {
            if (store->readAll(name, 0, data) < 0) data.clear();
          } else if (piece.offset >= 0) {
            data.resize(static_cast<size_t>(piece.size));
            if (store->read(name, static_cast<uint64_t>(piece.offset), data.data(),
                            static_cast<uint64_t>(piece.size)) != piece.size)
              data.clear();
          }
          const int64_t length = static_cast<int64_t>(data.size());
          if (!data.empty() && bytes + length <= kMaxServedBytes) {
            response.segmentId = segment->id;
            response.key = piece.key;
            response.data = std::move(data);
            bytes += length;
          }
        }
      } else if (segment->completedPieceCount > 0) {
        // The store let the segment go.
        segment->resetCompletion();
        shareChanged = true;
      }
    }
    answer->responses.push_back(std::move(response));
  }
  if (shareChanged) buildShareRanges(*shareMessage);
  if (answer->responses.empty()) return;

  if (context.p2pUploadLimit && uploadSchedule_ && uploadSchedule_->schedule(now, peer, answer, bytes)) return;

  const std::shared_ptr<protocol::base::Session>& session = peer->session;
  const core::common::ProtocolType protocolType = session->protocolType();
  const auto count = static_cast<int64_t>(answer->responses.size());
  stat.addSent(protocolType, count, bytes);
  traffic.addUploadBytes(*reportClient_, protocolType, session->clientType, bytes, true);
  peer->addSent(count, bytes);
  peer->countSent(*answer);
  session->send(*answer);
}

void Channel::countPieceOwners(bool fromUrgent) {
  size_t first = 0;
  if (fromUrgent && urgentSegmentIndex > 0) first = static_cast<size_t>(urgentSegmentIndex);
  for (size_t s = first; s < meta.segments.size(); ++s) {
    MetaSegment& segment = meta.segments[s];
    if (segment.unindexed) continue;
    for (MetaPiece& piece : segment.pieces) {
      int32_t owners = 0;
      for (const std::shared_ptr<Peer>& peer : otherPeers) owners += peer->canServe(piece.type, piece.id) ? 1 : 0;
      piece.shareInRanges = owners;
    }
  }
}

}  // namespace logic::base
