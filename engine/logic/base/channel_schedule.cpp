// The schedule steps every channel kind shares: a round's care of the peers,
// the window factors, the urgent window asked of an idle stable peer, and
// the one routine that asks other peers for pieces. The kinds decide where
// the urgent window lies and how far their rounds walk.
#include "engine/core/common/clock.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/channel.h"

namespace logic::base {

void Channel::tendPeers(int64_t now) {
  checkPieceStableTimeout(now);
  checkPeerTimeouts(now);
  announceRanges(now);
  lastCheckTime_ = now;
  peers_.sortFastestFirst();
  stat_.addReceived(true, core::common::kProtocolCdn, 0, 0);
  updateTraffic();
}

void Channel::checkPeerTimeouts(int64_t now) { peers_.checkTimeouts(now, peerReceiveTimeout_); }

void Channel::checkPieceStableTimeout(int64_t now) { peers_.checkStableRequests(now, peerReceiveTimeout_); }

int64_t Channel::stableWindow() const {
  return urgentWindow(environment_.isMobileNetwork() ? kStableWindowFactorMobile : kStableWindowFactor);
}

int64_t Channel::otherWindow() const {
  return urgentWindow(environment_.isMobileNetwork() ? kOtherWindowFactorMobile : kOtherWindowFactor);
}

int32_t Channel::otherPeerLimit() const {
  return store_.urgentIncompleteCount() > 0 ? context_.p2pMaxUrgentRequestPieces
                                            : context_.p2pMaxParallelRequestPieces;
}

bool Channel::isStableSlow() const { return peers_.isStableSlow(context_.cdnSlowThresholdRate); }

int32_t Channel::requestUrgentWindow(const std::shared_ptr<Peer>& peer, int64_t urgentIndex, int64_t window,
                                     int64_t now) {
  return peers_.requestUrgentWindow(peer, urgentIndex, window, now, context_.p2pUrgentSize);
}

int32_t Channel::requestFromOtherPeers(bool stableSlow, int32_t busy, int32_t limit,
                                       core::supernode::MetaSegment& segment, int64_t now) {
  const int64_t retryAfter = static_cast<int64_t>(context_.p2pUrgentSize) * core::common::kMicrosPerSecond / 2;
  return peers_.requestFromOthers(segment, busy, limit, stableSlow, now, retryAfter);
}

}  // namespace logic::base
