// Who serves each sub-stream of a real-time stream channel: the trials of
// peers (PeerDetector), applying and dropping serving peers, the stable
// peers' rotation, the periodic round, and what peers say of sub-streams.
// Every order to a peer is a stream-control order on its session; a session
// that refuses one is logged and the bookkeeping goes on, so that a peer
// that does not deliver is found lagging and dropped later.
#include <algorithm>
#include <limits>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/rtlstream/channel.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session.h"
#include "engine/tools/collector/report_client.h"

namespace logic::rtlstream {
namespace {

using PeerPtr = Channel::PeerPtr;
using protocol::base::SubStreamStatus;

constexpr int64_t kMicrosPerMilli = 1000;
// A peer that passed a trial is applied while its sub-stream lagged fewer
// check intervals than this.
constexpr uint32_t kApplyLagLimit = 3;

const char* nameOf(const PeerPtr& peer) { return peer && peer->session ? peer->session->id.c_str() : ""; }

// The 32-bit millisecond timestamp a peer is asked to start from.
int32_t markOf(uint64_t playTime) { return static_cast<int32_t>(static_cast<uint32_t>(playTime)); }

}  // namespace

// The trial.

Channel::PeerDetector::PeerDetector(Channel& owner) : owner_(owner) {}

Channel::PeerDetector::~PeerDetector() = default;

bool Channel::PeerDetector::supportSubStream() { return owner_.sink().supportSubStream(); }

bool Channel::PeerDetector::isThreadSafe() { return owner_.sink().isThreadSafe(); }

bool Channel::PeerDetector::acceptSharedPayload() { return owner_.sink().acceptSharedPayload(); }

void Channel::PeerDetector::pushPayload(const logic::base::PayloadBufferPtr& payload, uint32_t channel,
                                        uint32_t timestamp, uint32_t subStream) {
  if (!peer_ || !payload) return;
  peer_->addReceivedBytes(static_cast<int64_t>(payload->size()));
  // The channel notes how far the peer got before it checks the trials.
  // The check may end this trial, and the channel may close from within
  // its outputs: either destroys this detector, so nothing of it is
  // touched once the payload has been handed on.
  owner_.takePayload(payload, channel, timestamp, subStream, this);
}

void Channel::PeerDetector::notePlayTime(uint64_t playTime) {
  if (playTime > lastPlayTime_) lastPlayTime_ = playTime;
}

void Channel::PeerDetector::close() { stop(); }

bool Channel::PeerDetector::start(const PeerPtr& peer, uint64_t mark) {
  if (!peer) return false;
  ENGINE_LOG(info, "logic::rtlstream::Channel::PeerFilter(%d)::Start detect heading peer %ld for substream, mark %d",
             __LINE__, static_cast<long>(peer->serialNumber), static_cast<int>(peer->subStream));
  mark_ = mark;
  subStream_ = peer->subStream;
  if (!owner_.sendOrder(peer, kRequest, markOf(mark), peer->subStream, this, true)) return false;
  peer_ = peer;
  startTime_ = core::common::getTimeMicros();
  peer_->startSpeedMeasure();
  ++peer_->totalSendRequests;
  return true;
}

void Channel::PeerDetector::handOver() {
  if (!peer_) return;
  const PeerPtr peer = std::move(peer_);
  owner_.sendOrder(peer, kSetSink, 0, subStream_, &owner_.sink(), true);
  peer->addReceivedBytes(0);
  peer->startSpeedMeasure();
}

void Channel::PeerDetector::stop() {
  if (!peer_) return;
  const PeerPtr peer = std::move(peer_);
  owner_.sendOrder(peer, kDrop, 0, subStream_, &owner_.sink(), false);
  peer->addReceivedBytes(0);
  ++peer->totalSendRequests;
}

// Orders.

bool Channel::sendOrder(const PeerPtr& peer, int32_t operation, int32_t mark, int64_t subStream,
                        logic::base::Media* sink, bool oneSubStream) {
  if (!peer || !peer->session) return false;
  protocol::base::StreamControl control;
  control.operation = operation;
  control.value = mark;
  control.subStreamIndex = subStream;
  control.media = sink;
  control.oneSubStream = oneSubStream;
  return peer->session->sendStreamControl(control) != 0;
}

bool Channel::sendHello(const PeerPtr& peer, bool available) {
  return sendOrder(peer, kHello, 0, uploadSubStream_, &sink(), available);
}

// Trials and serving peers.

void Channel::addPeerDetector(const PeerPtr& peer) {
  if (!peer || !validSubStream(peer->subStream)) return;
  if (peer->streamPassed) ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "addPeerDetector", __LINE__);
  StreamStatus& status = subStreams_[static_cast<size_t>(peer->subStream)];
  status.detecting = true;
  auto detector = std::make_unique<PeerDetector>(*this);
  std::vector<uint32_t> types;
  for (const Track& track : tracks_) types.push_back(track.type);
  detector->setChannels(static_cast<uint32_t>(types.size()), types.data());
  if (!detector->start(peer, newestPlayTime_)) {
    // A trial that cannot start would hold the only trial place for good.
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Peer [%s] could not request for substream %d", __LINE__,
               nameOf(peer), static_cast<int>(peer->subStream));
    status.detecting = false;
    return;
  }
  detectors_.push_back(std::move(detector));
}

void Channel::investigate(uint64_t playTime, bool byTimeout) {
  const int64_t now = core::common::getTimeMicros();
  bool changed = false;

  // Trials that ran for the hold time end. They leave the list before any
  // order goes out, so that nothing said on the way can change the list
  // being walked.
  std::vector<std::unique_ptr<PeerDetector>> ended;
  for (auto it = detectors_.begin(); it != detectors_.end();) {
    if ((*it)->peer() && now - (*it)->startTime() < static_cast<int64_t>(holdTime_) * kMicrosPerMilli) {
      ++it;
      continue;
    }
    ended.push_back(std::move(*it));
    it = detectors_.erase(it);
  }
  for (const std::unique_ptr<PeerDetector>& detector : ended) {
    changed = true;
    const int32_t sub = detector->subStream();
    if (validSubStream(sub)) subStreams_[static_cast<size_t>(sub)].detecting = false;
    const PeerPtr peer = detector->peer();
    if (!peer) continue;
    if (detector->lastPlayTime() + checkInterval_ < playTime) {
      ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::An detected peer [%s] is timeout", __LINE__, nameOf(peer));
      if (peer->streamAvailable) {
        ++peer->timeoutCount;
        peer->lastTimeoutTime = now;
      }
      detector->stop();
      continue;
    }
    ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::An detected peer [%s] is passed", __LINE__, nameOf(peer));
    peer->streamPassed = true;
    // A peer that now names another sub-stream passed a trial of the old one.
    if (validSubStream(sub) && peer->subStream == sub && !subStreams_[static_cast<size_t>(sub)].peer &&
        applyPeer(peer))
      detector->handOver();
    else
      detector->stop();
  }

  // Serving peers that fell further behind are dropped; a sub-stream the
  // source serves that lags is the source's lag.
  bool sourceLags = false;
  for (size_t i = 0; i < subStreams_.size(); ++i) {
    StreamStatus& status = subStreams_[i];
    const uint64_t newest = status.newestPlayTime;
    if (newest == 0 && !byTimeout) continue;
    const uint64_t intervals = newest < playTime ? (playTime - newest) / checkInterval_ : 0;
    const uint32_t lag = static_cast<uint32_t>(std::min<uint64_t>(intervals, std::numeric_limits<uint32_t>::max()));
    if (status.peer) {
      if (lag > status.missed) {
        const PeerPtr peer = status.peer;
        ++peer->timeoutCount;
        peer->lastTimeoutTime = now;
        peer->streamPassed = false;
        dropPeer(static_cast<uint32_t>(i));
        changed = true;
      }
    } else if (lag > 0) {
      sourceLags = true;
    }
    status.missed = lag;
  }

  if (!byTimeout) markPlayerRequest(now);

  if (sourceLags) {
    changed = true;
    if (const PeerPtr front = frontStablePeer()) {
      ++front->timeoutCount;
      front->lastTimeoutTime = now;
      rotateStablePeer();
    }
  }
  if (changed) postSchedule(false);
}

bool Channel::applyPeer(const PeerPtr& peer) {
  if (!peer || !validSubStream(peer->subStream)) return false;
  const uint32_t sub = static_cast<uint32_t>(peer->subStream);
  StreamStatus& status = subStreams_[sub];
  if (status.peer) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "applyPeer", __LINE__);
    return false;
  }
  if (!sendOrder(peer, kRequest, markOf(status.newestPlayTime), sub, &sink(), false))
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Peer [%s] could not request for substream %d", __LINE__,
               nameOf(peer), static_cast<int>(sub));
  peer->startSpeedMeasure();
  ++peer->totalSendRequests;
  ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Substream %d has applied a peer [%s]", __LINE__,
             static_cast<int>(sub), nameOf(peer));
  status.peer = peer;
  if (const PeerPtr front = frontStablePeer()) {
    sendOrder(front, kStop, 0, sub, &sink(), true);
    ++front->totalSendRequests;
  }
  return true;
}

void Channel::dropPeer(uint32_t subStream) {
  if (subStream >= subStreams_.size() || !subStreams_[subStream].peer) {
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Substream %d have no peer", __LINE__,
               static_cast<int>(subStream));
    return;
  }
  StreamStatus& status = subStreams_[subStream];
  const PeerPtr dropped = std::move(status.peer);
  status.peer.reset();
  sendOrder(dropped, kDrop, 0, subStream, &sink(), false);
  dropped->addReceivedBytes(0);
  ++dropped->totalSendRequests;
  ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Substream %d has dropped a peer [%s]", __LINE__,
             static_cast<int>(subStream), nameOf(dropped));

  if (status.missed < lagDivisor_) {
    for (const PeerPtr& peer : peers().others()) {
      if (peer == dropped || peer->subStream != static_cast<int32_t>(subStream) || !peer->streamAvailable ||
          !peer->streamPassed)
        continue;
      if (!sendOrder(peer, kRequest, markOf(status.newestPlayTime), subStream, &sink(), false)) {
        ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Peer [%s] could not request for substream %d", __LINE__,
                   nameOf(peer), static_cast<int>(subStream));
        break;
      }
      peer->startSpeedMeasure();
      ++peer->totalSendRequests;
      ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Substream %d has switch to a peer [%s]", __LINE__,
                 static_cast<int>(subStream), nameOf(peer));
      return;
    }
  }
  if (const PeerPtr front = frontStablePeer()) {
    sendOrder(front, kRequest, markOf(status.newestPlayTime), subStream, &sink(), true);
    ++front->totalSendRequests;
  }
}

// Stable peers.

void Channel::requestFromStablePeer() {
  const PeerPtr front = frontStablePeer();
  if (!front || !front->session) {
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Stablepeer has no valid entries!", __LINE__);
    return;
  }
  if (!sendOrder(front, kRequest, 0, -1, &sink(), false))
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Stable peer [%s] could not request the stream", __LINE__,
               nameOf(front));
  ++front->totalSendRequests;
  for (size_t i = 0; i < subStreams_.size(); ++i) {
    if (subStreams_[i].peer)
      sendOrder(front, kStop, markOf(subStreams_[i].newestPlayTime), static_cast<int64_t>(i), &sink(), true);
  }
  front->startSpeedMeasure();
}

void Channel::rotateStablePeer() {
  const PeerPtr taken = frontStablePeer();
  if (!taken) {
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Stablepeer has no enough valid entries!", __LINE__);
    return;
  }
  if (peers().stable().size() > 1) {
    peers().rotateStable();
    ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Push stable peer [%s] as last candicator! ", __LINE__,
               nameOf(taken));
    sendOrder(taken, kStop, 0, -1, &sink(), false);
    taken->addReceivedBytes(0);
    ++taken->totalSendRequests;
    requestFromStablePeer();
  } else {
    ENGINE_LOG(warning, "logic::rtlstream::Channel(%d)::The only stable peer [%s] has timeout for %d times! ",
               __LINE__, nameOf(taken), static_cast<int>(taken->timeoutCount));
  }
}

// The round.

void Channel::schedule(bool shareOnly) {
  const int64_t now = core::common::getTimeMicros();
  if (outputCount() > 0) activate(now, false);

  const uint32_t trackMask = tracks_.size() >= 32 ? 0xFFFFFFFFu : (1u << tracks_.size()) - 1;
  uint32_t notices = readyBits_ == trackMask && uploadPeers_.size() < uploadLimit_
                         ? uploadLimit_ - static_cast<uint32_t>(uploadPeers_.size())
                         : 0;
  uint32_t trials = detectorLimit_ > detectors_.size() ? detectorLimit_ - static_cast<uint32_t>(detectors_.size()) : 0;
  std::vector<PeerPtr> candidates;

  // Peers may be closed, applied and dropped on the way.
  const std::vector<PeerPtr> others(peers().others().begin(), peers().others().end());
  for (const PeerPtr& peer : others) {
    if (peer->timeoutCount > kTimeoutLimit) {
      closeOtherPeer(peer);
      continue;
    }
    if (validSubStream(peer->subStream) && subStreams_[static_cast<size_t>(peer->subStream)].peer != peer) {
      StreamStatus& status = subStreams_[static_cast<size_t>(peer->subStream)];
      if (peer->streamPassed && now - peer->lastReceiveTime > kPassedExpiryMillis * kMicrosPerMilli)
        peer->streamPassed = false;
      if (!status.detecting && peer->streamAvailable) {
        if (peer->streamPassed) {
          if (!status.peer && status.missed < kApplyLagLimit) applyPeer(peer);
        } else if (trials > 0 && (peer->lastTimeoutTime == 0 ||
                                  now - peer->lastTimeoutTime > kCoolDownMillis * kMicrosPerMilli)) {
          if (!status.peer) {
            addPeerDetector(peer);
            --trials;
          } else {
            candidates.push_back(peer);
          }
        }
      }
    }
    if (notices > 0 && peer->subStream != static_cast<int32_t>(uploadSubStream_) && !peer->uploadingTo &&
        now - peer->lastAvailabilityNotice > kNoticeIntervalMillis * kMicrosPerMilli) {
      sendHello(peer, true);
      peer->lastAvailabilityNotice = now;
      ++peer->totalSendRanges;
      --notices;
    }
  }
  for (const PeerPtr& peer : candidates) {
    if (trials == 0) break;
    if (peer->timeoutCount > kTimeoutLimit || !peers().find(peer->session)) continue;
    addPeerDetector(peer);
    --trials;
  }
  if (shareOnly) return;

  // The stream stalled: the sub-streams are checked against the play time
  // it should have reached.
  if (now - lastInvestigation_ > 2 * static_cast<int64_t>(checkInterval_) * kMicrosPerMilli) {
    if (expectedPlayTime_ > newestPlayTime_) {
      ENGINE_LOG(warning, "logic::rtlstream::Channel(%d)::investation is driven by timeout at state %lld ", __LINE__,
                 static_cast<long long>(expectedPlayTime_));
      investigate(expectedPlayTime_, true);
    } else {
      expectedPlayTime_ = newestPlayTime_ + checkInterval_;
    }
    lastInvestigation_ = now;
  }

  if (now - lastRefresh_ >= static_cast<int64_t>(holdTime_) * kMicrosPerMilli) {
    lastRefresh_ = now;
    stat().addReceived(false, core::common::kProtocolCdn, 0, 0);
    if (const PeerPtr front = frontStablePeer()) {
      front->addReceivedBytes(0);
      front->startSpeedMeasure();
      if (now - front->lastTimeoutTime > kCoolDownMillis * kMicrosPerMilli) front->timeoutCount = 0;
    }
    if (!peers().stable().empty() && peers().stable().back()->timeoutCount > kTimeoutLimit) {
      const PeerPtr last = peers().stable().back();
      ENGINE_LOG(warning, "logic::rtlstream::Channel(%d)::A stable peer [%s] has been removed for many timeouts! ",
                 __LINE__, nameOf(last));
      sendOrder(last, kDrop, 0, 0, nullptr, false);
      ++last->totalSendRequests;
      if (last->session) peers().close(last->session);
    }
    if (peers().stable().empty() && now - lastCdnRefresh_ > kCdnRefreshInterval) {
      ENGINE_LOG(warning, "logic::rtlstream::Channel(%d)::Refresh CDN peers at %ld", __LINE__,
                 static_cast<long>(now));
      lastCdnRefresh_ = now;
      if (debugLink_)
        requestMeta();
      else
        requestGslb();
    }
    for (const StreamStatus& status : subStreams_) {
      if (!status.peer) continue;
      status.peer->addReceivedBytes(0);
      status.peer->startSpeedMeasure();
    }
    for (const PeerPtr& peer : uploadPeers_) peer->addSentBytes(0);
    // A track is ready to share once it holds three hold times of the
    // upload sub-stream.
    readyBits_ = 0;
    for (size_t i = 0; i < tracks_.size() && i < 32; ++i) {
      const Track& track = tracks_[i];
      if (!track.uploadHistory.empty() && track.uploadHistory.front().first + 3ull * holdTime_ < newestPlayTime_)
        readyBits_ |= 1u << i;
    }
  }
  startTimer(kScheduleTimer, scheduleTimer_, holdTime_);
}

// Sessions.

void Channel::onProtocolSessionOpen(const std::shared_ptr<protocol::base::Session>& session) {
  if (!pool() || !pool()->opened || !session) return;
  const int64_t now = core::common::getTimeMicros();
  session->updateClientType();
  if (!session->isStable()) {
    const PeerPtr peer = peers().open(session, now);
    traffic().updatePeerCount(*reportClient(), session->protocolType(),
                              peers().countOfProtocol(false, session->protocolType()), true);
    if (subStreamCount_ == 0 || peers().others().empty() || peers().others().back() != peer) return;
    const uint32_t trackMask = tracks_.size() >= 32 ? 0xFFFFFFFFu : (1u << tracks_.size()) - 1;
    const bool available = uploadPeers_.size() < uploadLimit_ && readyBits_ == trackMask;
    sendHello(peer, available);
    if (available) peer->lastAvailabilityNotice = peer->lastRequestTime;
    return;
  }
  const bool first = peers().stable().empty();
  peers().open(session, now);
  if (!first) return;
  if (peers().stable().size() != 1) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "onProtocolSessionOpen", __LINE__);
    if (peers().stable().empty()) return;
  }
  requestFromStablePeer();
}

void Channel::onProtocolSessionClose(const std::shared_ptr<protocol::base::Session>& session) {
  if (!pool() || !pool()->opened || !session) return;
  if (session->isStable()) {
    const bool wasFront = frontStablePeer() && frontStablePeer()->session == session;
    if (!peers().close(session)) return;
    // The next stable peer takes over the stream.
    if (wasFront && frontStablePeer()) requestFromStablePeer();
    if (answer().answered || initialized_) return;
    // Before the answer nothing asks for another source: without one the
    // open has failed, and the opener hears why at once.
    std::string problem = session->problem();
    if (problem.empty()) problem = "connection to " + sourceText() + " closed before the stream began";
    pipeline().recordFailure(0, problem, false);
    if (peers().stable().empty()) failOpen(502, problem);
    return;
  }
  const PeerPtr peer = peers().find(session);
  if (!peer) return;
  forgetPeer(peer);
  peers().close(session);
  traffic().updatePeerCount(*reportClient(), session->protocolType(),
                            peers().countOfProtocol(false, session->protocolType()), true);
}

void Channel::onProtocolManagerClose(const std::shared_ptr<protocol::base::Manager>& manager) {
  if (pool() && pool()->opened && manager && !manager->isStable()) {
    const std::vector<PeerPtr> others(peers().others().begin(), peers().others().end());
    for (const PeerPtr& peer : others) {
      if (peer->session && peer->session->protocolType() == manager->protocolType()) forgetPeer(peer);
    }
  }
  logic::base::Channel::onProtocolManagerClose(manager);
}

void Channel::forgetPeer(const PeerPtr& peer) {
  for (auto it = detectors_.begin(); it != detectors_.end();) {
    if ((*it)->peer() != peer) {
      ++it;
      continue;
    }
    if (validSubStream((*it)->subStream())) subStreams_[static_cast<size_t>((*it)->subStream())].detecting = false;
    it = detectors_.erase(it);
  }
  if (peer->uploadingTo) {
    uploadPeers_.remove(peer);
    peer->uploadingTo = false;
  }
  if (!validSubStream(peer->subStream)) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "onProtocolSessionClose", __LINE__);
    return;
  }
  if (subStreams_[static_cast<size_t>(peer->subStream)].peer == peer)
    dropPeer(static_cast<uint32_t>(peer->subStream));
}

void Channel::closeOtherPeer(const PeerPtr& peer) {
  const std::shared_ptr<protocol::base::Session> session = peer->session;
  forgetPeer(peer);
  if (!session) return;
  session->close();
  peers().close(session);
  traffic().updatePeerCount(*reportClient(), session->protocolType(),
                            peers().countOfProtocol(false, session->protocolType()), true);
}

// What peers say.

void Channel::onProtocolSessionStreamStatus(const std::shared_ptr<protocol::base::Session>& session,
                                            const SubStreamStatus& status) {
  if (!session || session->isStable()) return;
  const PeerPtr peer = peers().find(session);
  if (!peer) return;
  peer->totalSendPieces = uploadSubStream_;
  const int32_t own = static_cast<int32_t>(uploadSubStream_);
  if (peer->subStream == own) return;
  const int64_t now = core::common::getTimeMicros();

  switch (status.kind) {
    case SubStreamStatus::kAvailable:
    case SubStreamStatus::kPending: {
      if (!validSubStream(status.subStream)) return;
      // A peer that serves one sub-stream and now names another stops
      // serving the first: its media would carry the new one's index.
      if (validSubStream(peer->subStream) && peer->subStream != status.subStream &&
          subStreams_[static_cast<size_t>(peer->subStream)].peer == peer)
        dropPeer(static_cast<uint32_t>(peer->subStream));
      peer->subStream = status.subStream;
      peer->totalReceivePieces = status.subStream;
      // A peer that shares this engine's sub-stream has nothing to give it.
      if (status.subStream == own) return;
      ++peer->totalReceiveRanges;
      StreamStatus& record = subStreams_[static_cast<size_t>(status.subStream)];
      if (status.kind == SubStreamStatus::kAvailable) {
        peer->streamAvailable = true;
        ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Peer [%s] is avaiable", __LINE__, nameOf(peer));
        if (record.peer) return;
        const bool detecting = std::any_of(detectors_.begin(), detectors_.end(),
                                           [&](const std::unique_ptr<PeerDetector>& d) { return d->peer() == peer; });
        if (peer->streamPassed)
          applyPeer(peer);
        else if (!detecting && detectors_.size() < detectorLimit_)
          addPeerDetector(peer);
      } else {
        peer->streamAvailable = false;
        ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Peer [%s] is pending", __LINE__, nameOf(peer));
        if (record.peer == peer) dropPeer(static_cast<uint32_t>(status.subStream));
      }
      return;
    }
    case SubStreamStatus::kRequest: {
      if (peer->subStream < 0 || peer->uploadingTo) return;
      ++peer->totalReceiveRequests;
      ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Peer [%s] is requesting stream", __LINE__, nameOf(peer));
      if (uploadPeers_.size() >= uploadLimit_) {
        sendHello(peer, false);
        ++peer->totalSendRanges;
        return;
      }
      ++peer->totalSendResponses;
      peer->uploadingTo = true;
      uploadPeers_.push_back(peer);
      if (uploadPeers_.size() < uploadLimit_) return;
      ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Upload peers has reach limit: %d", __LINE__,
                 static_cast<int>(uploadLimit_));
      const std::vector<PeerPtr> others(peers().others().begin(), peers().others().end());
      for (const PeerPtr& other : others) {
        if (other->uploadingTo || other->lastAvailabilityNotice <= lastLimitNotice_) continue;
        sendHello(other, false);
        other->lastAvailabilityNotice = now;
        ++other->totalSendRanges;
      }
      lastLimitNotice_ = now;
      return;
    }
    case SubStreamStatus::kStop:
      if (peer->subStream < 0) return;
      ++peer->totalReceiveRequests;
      ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Peer [%s] has given up the stream", __LINE__, nameOf(peer));
      uploadPeers_.remove(peer);
      peer->uploadingTo = false;
      return;
    case SubStreamStatus::kThumb:
      if (peer->subStream >= 0) ++peer->thumbCount;
      return;
    default:
      return;
  }
}

}  // namespace logic::rtlstream
