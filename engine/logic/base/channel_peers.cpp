// The channel's transports: every session of its pool is filed in the peer
// set when it opens and dropped when it closes; messages from sessions are
// taken apart here, and what other peers announce and ask for is read and
// answered. Other peers are not trusted: what one message of theirs can make
// the channel do is bounded (see the limits in channel.h and peer_set.h).
#include <algorithm>
#include <cstdint>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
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

// Breaks a host string into the two forms the traffic record keeps, IP text and numeric port; both
// outputs are overwritten on every call.
void splitAddress(const std::string& host, std::string& ip, uint32_t& port) {
  core::common::Ipv4Address address;
  address.parse(host, false);
  ip = address.ipString();
  port = address.port();
}

}  // namespace

// Reports the selector stage and notes the tracker and RTMFP server addresses in the traffic
// record. An open with a non-zero code changes nothing here beyond the log line.
void Channel::onSelectorOpen(int32_t code) {
  if (!pool_ || !pool_->opened) return;
  ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Protocol selector(%s) open, channel(%s), code(%d), %s", __LINE__,
             typeName(), context_.selectorServerHost.c_str(), id_.c_str(), code,
             opened_ && code != 0 ? "FAILED" : "OK");
  // firstStage comes last in the chain so that it is asked only once the code and the connect time
  // have passed; a failed open never gets as far as that call.
  if (code != 0 || context_.selectorConnectedTime <= 0 || !firstStage(2)) return;
  reportClient_->reportStage(2, 0, context_.selectorServerHost, context_.selectorConnectedTime);
  splitAddress(context_.trackerServerHost, traffic_.gip, traffic_.gport);
  splitAddress(context_.rtmfpServerHost, traffic_.rip, traffic_.rport);
}

// Handles both outcomes of an open attempt: a non-zero code leads at most to a retry, while
// success records the peer id and reports the stage that belongs to the protocol.
void Channel::onProtocolManagerOpen(const std::shared_ptr<protocol::base::Manager>& manager, int32_t code) {
  if (!pool_ || !pool_->opened || !manager) return;
  const core::common::ProtocolType protocolType = manager->protocolType();
  ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Protocol manager(%s://%s) open, channel(%s), code(%d), %s", __LINE__,
             typeName(), protocol::base::protocolTypeName(protocolType), manager->peerId.c_str(), id_.c_str(), code,
             code == 0 || !opened_ ? "OK" : "try open after 10 seconds...");
  if (code != 0) {
    // The retry is armed only while the channel is open, so a closing channel does not keep
    // bringing its managers back.
    if (opened_) armProtocolTimer(manager, kProtocolRetryMillis);
    return;
  }
  if (protocolType == core::common::kProtocolRtmfp) {
    // An empty id is skipped so that ids stored by an earlier open are not wiped.
    if (!manager->peerId.empty()) {
      context_.p2pPeerId = manager->peerId;
      context_.p2pRtmfpPeerId = manager->peerId;
    }
    if (context_.rtmfpServerConnectedTime > 0 && firstStage(3))
      reportClient_->reportStage(3, 0, context_.rtmfpServerHost, context_.rtmfpServerConnectedTime);
  } else if (protocolType == core::common::kProtocolWebsocket) {
    if (context_.trackerServerConnectedTime > 0 && firstStage(8))
      reportClient_->reportStage(8, 0, context_.trackerServerHost, context_.trackerServerConnectedTime);
  }
}

// Drops every session of one protocol and stability in a single call, then brings the figures
// derived from the peer set up to date.
void Channel::onProtocolManagerClose(const std::shared_ptr<protocol::base::Manager>& manager) {
  if (!pool_ || !pool_->opened || !manager) return;
  const bool stable = manager->isStable();
  const core::common::ProtocolType protocolType = manager->protocolType();
  const int32_t removed = peers_.closeProtocol(stable, protocolType);
  if (removed > 0) {
    // Piece owners are counted from the peers in the set, so the count has to follow the removal;
    // when nothing was removed it is left alone.
    countPieceOwners(true);
    if (!stable)
      traffic_.updatePeerCount(*reportClient_, protocolType, peers_.countOfProtocol(stable, protocolType), true);
  }
  ENGINE_LOG(info,
             "logic::base::Channel(%d)::[%s]Protocol manager(%s://%s) close, remove %d session(s), channel(%s), %s",
             __LINE__, typeName(), protocol::base::protocolTypeName(protocolType), manager->peerId.c_str(), removed,
             id_.c_str(), opened_ ? "try open after 10 seconds..." : "exit");
  if (opened_) armProtocolTimer(manager, kProtocolRetryMillis);
}

// Files the session as a peer, greets it with the current share message and asks for a schedule
// round, in that order.
void Channel::onProtocolSessionOpen(const std::shared_ptr<protocol::base::Session>& session) {
  if (!pool_ || !pool_->opened || !session) return;
  const int64_t now = core::common::getTimeMicros();
  const core::common::ProtocolType protocolType = session->protocolType();
  if (protocolType == core::common::kProtocolRtmfp && context_.gatherServerConnectedTime > 0 && firstStage(4))
    reportClient_->reportStage(4, 0, context_.gatherServerHost, context_.gatherServerConnectedTime);

  const bool stable = session->isStable();
  // The client type is refreshed before the session is filed, so the peer set receives a session
  // whose type is up to date.
  session->updateClientType();
  const std::shared_ptr<Peer> peer = peers_.open(session, now);
  if (!stable)
    traffic_.updatePeerCount(*reportClient_, protocolType, peers_.countOfProtocol(stable, protocolType), true);

  const protocol::base::Message& share = shareMessage();
  // A share message with no ranges, requests or responses is not worth sending, and with P2P
  // disabled none goes out at all.
  if ((!share.ranges.empty() || !share.requests.empty() || !share.responses.empty()) && environment_.p2pEnabled) {
    peer->countSent(share);
    session->send(shareMessage());
  }
  postSchedule(!stable);
}

void Channel::onProtocolSessionClose(const std::shared_ptr<protocol::base::Session>& session) {
  if (!pool_ || !pool_->opened || !session) return;
  const bool stable = session->isStable();
  // When the peer set reports that it closed nothing for this session, the owner and peer counts
  // still hold and are not touched.
  if (!peers_.close(session)) return;
  countPieceOwners(true);
  const core::common::ProtocolType protocolType = session->protocolType();
  if (!stable)
    traffic_.updatePeerCount(*reportClient_, protocolType, peers_.countOfProtocol(stable, protocolType), true);
}

// Takes the parts of a message in a fixed order: ranges, then requests, then responses. What they
// yield decides at the end whether a schedule round is posted.
void Channel::onProtocolSessionMessage(const std::shared_ptr<protocol::base::Session>& session,
                                       protocol::base::Message& message) {
  if (!pool_ || !pool_->opened || !session) return;
  ENGINE_LOG(trace,
             "logic::base::Channel(%d)::[%s]onProtocolSessionMessage for from(%s://%s/%s) channel(%s), %d range(s), "
             "%d request(s), %d response(s)",
             __LINE__, typeName(), session->protocolName(), session->address.c_str(), session->id.c_str(),
             id_.c_str(), static_cast<int>(message.ranges.size()), static_cast<int>(message.requests.size()),
             static_cast<int>(message.responses.size()));
  session->updateClientType();
  const bool stable = session->isStable();
  const std::shared_ptr<Peer> peer = peers_.find(session);
  // A message from a session with no filed peer is dropped whole, before any counter or time is
  // touched.
  if (!peer) return;

  const int64_t now = core::common::getTimeMicros();
  peer->lastRequestTime = now;
  peer->countReceived(message);
  int32_t newRanges = 0;
  if (!message.ranges.empty()) newRanges = onPeerRanges(now, peer, message);
  // Our own urgent pieces go first: with one urgent piece incomplete and p2pUrgentUploadEnabled
  // off, requests get no answer; with none incomplete they are served whatever that setting says.
  if (!message.requests.empty() && environment_.p2pEnabled &&
      !(store_.urgentIncompleteCount() >= 1 && !context_.p2pUrgentUploadEnabled))
    onPeerRequest(now, peer, message.requests);
  const bool responses = !message.responses.empty();
  if (responses && onPieceResponse(now, peer, message) > 0) rebuildShareMessage();
  // Responses post a round at once, while new ranges alone must wait out kRangeScheduleInterval.
  // Both restart the interval, so a response also delays the next round that ranges can cause.
  if ((newRanges > 0 && now - lastRangeScheduleTime_ > kRangeScheduleInterval) || responses) {
    lastRangeScheduleTime_ = now;
    postSchedule(!stable);
  }
}

void Channel::onProtocolSessionStreamStatus(const std::shared_ptr<protocol::base::Session>& session,
                                            const protocol::base::SubStreamStatus& status) {
  (void)session;
  (void)status;
  ENGINE_LOG(error, "logic::base::Channel(%d)::Unimplied onProtocolSessionStreamStatus is called", __LINE__);
}

// Merges a peer's announced ranges and returns how many bits were new. The share sent back and the
// owner count are throttled separately, and neither affects the returned value.
int32_t Channel::onPeerRanges(int64_t now, const std::shared_ptr<Peer>& peer, protocol::base::Message& message) {
  if (!peer) return 0;
  const int32_t newBits = peers_.takeRanges(peer, message);

  // The setting is in seconds and the clock in microseconds, so 10 becomes 10,000,000; widening
  // before the multiplication keeps the product in 64 bits.
  const int64_t interval = static_cast<int64_t>(context_.p2pShareRangeInterval) * core::common::kMicrosPerSecond;
  if (environment_.p2pEnabled && !message.ranges.empty() && now - peer->lastShareTime > interval && peer->session) {
    const protocol::base::Message& share = shareMessage();
    if (!share.ranges.empty() || !share.requests.empty() || !share.responses.empty()) {
      // The time moves only when a share is really sent, so an empty share message does not use up
      // the peer's interval.
      peer->lastShareTime = now;
      peer->countSent(share);
      peer->session->send(shareMessage());
    }
  }

  // Recounting is limited by time across all peers, not per peer; new bits that arrive within the
  // interval are left for a later count.
  if (newBits > 0 && now - lastOwnerCountTime_ > kOwnerCountInterval) {
    lastOwnerCountTime_ = now;
    countPieceOwners(true);
  }
  return newBits;
}

// Builds one answer for the whole batch, with an entry for each request considered, then hands it
// to the upload schedule or sends it directly.
void Channel::onPeerRequest(int64_t now, const std::shared_ptr<Peer>& peer,
                            const std::vector<protocol::base::PieceRequest>& requests) {
  if (!peer || !peer->session) return;
  // The answer is shared rather than local because the upload schedule receives it and this method
  // returns without sending it.
  auto answer = std::make_shared<protocol::base::Message>();
  int64_t bytes = 0;
  bool shareChanged = false;

  if (requests.size() > kMaxServedRequests) {
    ENGINE_LOG(warning,
               "logic::base::Channel(%d)::[%s]Peer(%s) asked for %d piece(s), only the first %d are answered, "
               "channel(%s)",
               __LINE__, typeName(), peer->session->address.c_str(),
               static_cast<int>(std::min<size_t>(requests.size(), INT32_MAX)), static_cast<int>(kMaxServedRequests),
               id_.c_str());
  }
  const size_t requestCount = std::min(requests.size(), kMaxServedRequests);
  for (size_t r = 0; r < requestCount; ++r) {
    const protocol::base::PieceRequest& request = requests[r];
    protocol::base::PieceResponse response;
    // Id and kind are filled in first, so a piece that cannot be served still gets an entry, only
    // without data.
    response.pieceId = request.pieceId;
    response.pieceKind = request.pieceKind;
    if (bytes < kMaxServedBytes) {
      SegmentStore::Served served = store_.servePiece(request);
      shareChanged = shareChanged || served.dropped;
      const int64_t length = static_cast<int64_t>(served.data.size());
      // A piece that would pass the cap is left out, yet a later, smaller one may fit. If the cap
      // were 100 with 80 used, a piece of 30 is skipped, one of 20 brings the total to exactly
      // 100, and from then on the store is not asked.
      if (!served.data.empty() && bytes + length <= kMaxServedBytes) {
        response.segmentId = served.segmentId;
        response.key = served.key;
        response.data = std::move(served.data);
        // Uses the length taken earlier, since the data has been moved into the response by now.
        bytes += length;
      }
    }
    answer->responses.push_back(std::move(response));
  }
  // Drops reported by the store are gathered over the loop, so the share message is rebuilt once
  // per batch instead of once per piece.
  if (shareChanged) rebuildShareMessage();
  if (answer->responses.empty()) return;

  // A true result from schedule means the answer was taken over, and sending it here as well would
  // deliver it twice. Without a limit or a schedule it goes out immediately.
  if (context_.p2pUploadLimit && uploadSchedule_ && uploadSchedule_->schedule(now, peer, answer, bytes)) return;
  sendPeerAnswer(*peer, *answer, bytes);
}

// Books an answer in the channel, traffic and peer counters and then sends it; a peer whose
// session is gone is neither counted nor sent to.
void Channel::sendPeerAnswer(Peer& peer, protocol::base::Message& answer, int64_t bytes) {
  const std::shared_ptr<protocol::base::Session>& session = peer.session;
  if (!session) return;
  const core::common::ProtocolType protocolType = session->protocolType();
  // Counts every entry, including those without data, whereas bytes covers piece data only.
  const auto count = static_cast<int64_t>(answer.responses.size());
  stat_.addSent(protocolType, count, bytes);
  traffic_.addUploadBytes(*reportClient_, protocolType, session->clientType, bytes, true);
  peer.addSent(count, bytes);
  peer.countSent(answer);
  session->send(answer);
}

void Channel::setRestrictedSendSpeed(uint32_t speed) { stat_.restrictedSendSpeed = speed; }

void Channel::announceRanges(int64_t now) {
  // Only other peers hear announcements: without them nothing is built.
  if (peers_.others().empty()) return;
  // Uses the same interval setting as the share sent in reply to a peer's ranges, again turned
  // from seconds into microseconds.
  peers_.announce(now, shareMessage(),
                  static_cast<int64_t>(context_.p2pShareRangeInterval) * core::common::kMicrosPerSecond);
}

void Channel::countPieceOwners(bool fromUrgent) { peers_.countOwners(fromUrgent); }

}  // namespace logic::base
