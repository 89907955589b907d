#include "engine/logic/vod/channel.h"

#include <algorithm>
#include <list>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session.h"

namespace logic::vod {
namespace {

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;
using logic::base::Peer;

using core::common::kMicrosPerSecond;

// "vtype" values of plain media files, which the player fetches itself.
bool isRedirectedMediaType(int64_t vtype) {
  return (vtype >= 23 && vtype <= 26) || (vtype >= 29 && vtype <= 34) || vtype == 59 ||
         (vtype >= 92 && vtype <= 123);
}

}  // namespace

void registerChannelKind() {
  logic::base::Manager::registerKind(
      logic::base::Channel::kVod,
      [](const std::string& text, const core::supernode::Url& parsed, logic::base::Manager& manager,
         boost::asio::io_context& io, logic::base::EventListener* listener) -> std::shared_ptr<logic::base::Channel> {
        return std::make_shared<Channel>(text, parsed, manager, io, listener);
      });
}

Channel::Channel(const std::string& text, const core::supernode::Url& parsed, logic::base::Manager& owner,
                 boost::asio::io_context& io, logic::base::EventListener* eventListener)
    : logic::base::Channel(kVod, text, parsed, owner, io, eventListener) {
  context.selectorType = "vod";
}

Channel::~Channel() { Channel::close(); }

bool Channel::open() {
  if (!logic::base::Channel::open()) return false;
  detectMediaType();
  core::supernode::Enviroment& env = environment();
  url.query["format"] = "1";
  url.query["expect"] = env.defaultGslbExpect;
  if (!redirectMode) {
    std::string& tss = url.query["tss"];
    if (tss != "ios") tss = env.defaultGslbTss;
    std::string& m3v = url.query["m3v"];
    if (m3v.empty() || m3v == "0") m3v = env.defaultGslbM3v;
  }
  gslbRequestUrl = url.toString();
  if (directMetaMode) {
    gslbEncryptUrl =
        "http://" + env.serviceHost(core::supernode::Enviroment::kGslbRole) + "/recommend?format=1";
    gslbServerResponseCode = 200;
    gslbServerErrorCode = 0;
    buildDirectNodeList();
    requestMeta();
  } else {
    gslbEncryptUrl = manager().authorization()->encryptUrl(gslbRequestUrl);
    requestGslb();
  }
  return true;
}

bool Channel::close() {
  logic::base::Channel::close();
  return true;
}

void Channel::detectMediaType() {
  if (params.isMember("mediatype") && params.get("mediatype").asString() == "mp4") {
    url.query["tss"] = "no";
    redirectMode = true;
    return;
  }
  const auto vtype = url.query.find("vtype");
  const int64_t value = vtype != url.query.end() ? core::common::toInt64(vtype->second, 0) : 0;
  redirectMode = false;
  if (params.isMember("ext") && params.get("ext").asString() == "m3u8") return;
  redirectMode = isRedirectedMediaType(value);
}

std::shared_ptr<core::storage::Bucket> Channel::bucket() {
  if (context.vodStorageMemoryOnly) {
    core::storage::Pool* storage = core::storage::Pool::instance();
    if (storage != nullptr && storage->memoryBucket()) return storage->memoryBucket();
  }
  return logic::base::Channel::bucket();
}

bool Channel::openP2p() {
  stablePeers.clear();
  otherPeers.clear();
  if (pool() && pool()->open() != 1) return false;
  meta.buildLocalPlaylist(-1, true, false);
  startTimer(kScheduleTimer, openTimer_, kScheduleMillis);
  if (!openedBySegmentRequest && playerInitialPosition >= 0 && !meta.segments.empty()) {
    int64_t sum = 0;
    for (size_t i = 0; i < meta.segments.size(); ++i) {
      const MetaSegment& segment = meta.segments[i];
      sum += std::max<int64_t>(segment.duration, 0);
      if (sum < playerInitialPosition) continue;
      urgentSegmentId = segment.id;
      urgentSegmentIndex = static_cast<int64_t>(i);
      urgentSetTime = core::common::getTimeMicros();
      urgentStartOffset = segment.startTimeActual;
      break;
    }
  }
  return true;
}

void Channel::onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) {
  if (timerType != kScheduleTimer || timer != &openTimer_ || !opened) return;
  schedule(false);
  startTimer(kScheduleTimer, openTimer_, kScheduleMillis);
}

bool Channel::readSegmentData(int64_t segmentId, int64_t urgentId, int32_t& pieceIndex, int64_t& totalSize,
                              std::string& data, core::storage::FileRegion* region) {
  // The base read marks the skip done when the player's first reads land
  // inside the skipped range; the player then keeps steering by itself.
  if (urgentId >= 0 && playerSkipPosition > 0 && !playerSkipDone && meta.findSegment(segmentId) != nullptr &&
      playerSkipBeginSegmentId < segmentId && segmentId < playerSkipEndSegmentId)
    playerAskedInSkip = true;
  return logic::base::Channel::readSegmentData(segmentId, urgentId, pieceIndex, totalSize, data, region);
}

void Channel::setUrgentSegment(bool request, int64_t segmentId) {
  if (meta.segments.empty()) {
    logic::base::Channel::setUrgentSegment(request, segmentId);
    return;
  }
  const int64_t now = core::common::getTimeMicros();
  if (request && environment().isAppIdInSpecialRange()) {
    urgentSegmentId = playerSegmentId = lastPlayerSegment = segmentId;
    return;
  }
  const MetaSegment* target = meta.findSegment(segmentId);
  if (target == nullptr) return;
  if (playerSkipPosition > 0 && playerSkipDone && segmentId < playerSkipEndSegmentId && !playerAskedInSkip) return;
  const int64_t targetStart = target->startTimeActual;

  bool followed = false;
  if (urgentSegmentId >= 0 && segmentId >= urgentSegmentId) {
    if (request && segmentId > lastPlayerSegment + 1) {
      // A seek forward: fetch from there at once.
      playerSegmentId = lastPlayerSegment = urgentSegmentId = segmentId;
      urgentSetTime = now;
      urgentStartOffset = targetStart;
      return;
    }
    const int64_t index = meta.findSegmentIndex(urgentSegmentId);
    if (index >= 0) {
      followed = true;
      const int64_t since = urgentSetTime > 0 ? urgentSetTime : now;
      const int64_t reach = (now - since) / 1000 + static_cast<int64_t>(context.specialPlayerTimeLimit) * 1000 +
                            kPlayLeadMillis;
      for (size_t i = static_cast<size_t>(index); i < meta.segments.size(); ++i) {
        const MetaSegment& segment = meta.segments[i];
        if (segment.startTimeActual - urgentStartOffset > reach || segment.id > playerSegmentId) break;
        urgentSegmentId = segment.id;
        // A player that asks for the next segments before this one is in
        // (players fetch ahead in parallel) still waits for it.
        if (segment.completedTime <= 0) break;
      }
    }
  }
  if (request) playerSegmentId = lastPlayerSegment = segmentId;
  if (!followed) {
    urgentSegmentId = segmentId;
    urgentSetTime = now;
    urgentStartOffset = targetStart;
  }
}

void Channel::locateUrgentSegment() {
  urgentSegmentIndex = -1;
  if (urgentSegmentId < 0) return;
  const int64_t index = meta.findSegmentIndex(urgentSegmentId);
  if (index < 0) return;
  urgentSegmentIndex = index;
  const MetaSegment& urgent = meta.segments[static_cast<size_t>(index)];
  context.playingPosition = static_cast<int32_t>(urgent.startTimeActual / 1000);
  const int64_t limit = static_cast<int64_t>(context.p2pUrgentSize) * 1000;
  int64_t sum = 0;
  for (size_t i = static_cast<size_t>(index); i < meta.segments.size(); ++i) {
    if (sum >= limit) break;
    urgentSegmentEndId = meta.segments[i].id;
    sum += meta.segments[i].duration;
  }
}

void Channel::schedule(bool shareOnly) {
  if (paused) return;
  ENGINE_LOG(trace, "logic::vod::Channel(%d)::Schedule %s for channel(%s) ...", __LINE__,
             shareOnly ? "share only" : "multi mode", id.c_str());
  const int64_t now = core::common::getTimeMicros();
  lastScheduleTime = now;
  refreshPeers(now, stablePeers);

  if (playerSkipPosition > 0 && playerSkipBeginSegmentId >= 0 && !playerSkipDone) {
    for (const MetaSegment& segment : meta.segments) {
      if (segment.id >= playerSkipBeginSegmentId) {
        ENGINE_LOG(info, "logic::vod::Channel(%d)::Schedule to skip segment(%ld)", __LINE__,
                   static_cast<long>(playerSkipEndSegmentId));
        playerSkipDone = true;
        urgentSegmentId = std::max(urgentSegmentId, playerSkipEndSegmentId);
        break;
      }
      if (segment.completedTime <= 0 && !(playerSkipInitSegmentId >= 0 && segment.id < playerSkipInitSegmentId))
        break;
    }
  }

  if (!shareOnly) setUrgentSegment(false, urgentSegmentId);
  locateUrgentSegment();

  if (!shareOnly) {
    tendPeers(now);
  }

  meta.lowestWantedSegment = urgentSegmentId;
  countUrgentPending();

  int32_t stableRequests = 0;
  if (!shareOnly && urgentSegmentIndex >= 0 && !stablePeers.empty())
    stableRequests = cancelFarStablePeers(urgentSegmentIndex);
  otherPeerRequestCount = scheduleOtherPeers(std::max<int64_t>(urgentSegmentIndex, 0));

  updateProgress();
  const int urgentPieces = urgentSegmentIndex >= 0
                               ? static_cast<int>(meta.segments[static_cast<size_t>(urgentSegmentIndex)].pieces.size())
                               : 0;
  ENGINE_LOG(trace,
             "logic::vod::Channel(%d)::Schedule %d piece request(s) to %d stable peer(s), %d to %d other peer(s), "
             "channel(%s), urgent(%d/%d)",
             __LINE__, stableRequests, static_cast<int>(stablePeers.size()), otherPeerRequestCount,
             static_cast<int>(otherPeers.size()), id.c_str(), static_cast<int>(urgentSegmentIndex), urgentPieces);
}

int32_t Channel::cancelFarStablePeers(int64_t urgentIndex) {
  if (stablePeers.empty() || meta.segments.empty() || urgentIndex < 0 ||
      static_cast<size_t>(urgentIndex) >= meta.segments.size())
    return 0;
  const int64_t now = core::common::getTimeMicros();
  const bool mobile = environment().isMobileNetwork();
  const int64_t window = urgentWindow(mobile ? kStableFactorMobile : kStableFactor);

  const MetaSegment& urgent = meta.segments[static_cast<size_t>(urgentIndex)];
  if (urgent.completedTime <= 0) {
    // A copy: cancelling may change the list.
    const std::list<std::shared_ptr<Peer>> peers = stablePeers;
    for (const std::shared_ptr<Peer>& peer : peers) {
      if (peer->pendingRequestCount <= 0 || peer->firstPendingSegment == urgent.id) continue;
      ENGINE_LOG(info,
                 "logic::vod::Channel(%d)::[%s]Cancel far downloading stable peer, segment(%ld), pending(%d), id(%s), "
                 "address(%s)",
                 __LINE__, typeName(), static_cast<long>(peer->firstPendingSegment), peer->pendingRequestCount,
                 peer->session ? peer->session->id.c_str() : "", peer->session ? peer->session->address.c_str() : "");
      releasePeerRequests(peer->serialNumber);
      cancelPeerRequests(now, false, peer);
    }
  }

  return requestUrgentWindow(findIdleStablePeer(), urgentIndex, window, now);
}

int32_t Channel::scheduleOtherPeers(int64_t startIndex) {
  if (otherPeers.empty() || meta.segments.empty() || startIndex < 0) return 0;
  int32_t busy = countBusyPeers();
  const int32_t limit =
      urgentIncompleteCount > 0 ? context.p2pMaxUrgentRequestPieces : context.p2pMaxParallelRequestPieces;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  const int64_t capacity = store ? store->capacity() : core::storage::Bucket::kDefaultCapacity;
  const auto maxBlocks = static_cast<int64_t>(store ? store->maxBlocks() : core::storage::Bucket::kDefaultMaxBlocks);
  const bool mobile = environment().isMobileNetwork();
  const int64_t window = urgentWindow(mobile ? kOtherFactorMobile : kOtherFactor);
  const bool stableSlow = isStableSlow();
  if (busy >= limit) return busy;

  int64_t played = 0;
  int64_t bytes = 0;
  int64_t remembered = -1;
  int64_t walked = 0;
  for (size_t i = static_cast<size_t>(startIndex); i < meta.segments.size(); ++i, ++walked) {
    MetaSegment& segment = meta.segments[i];
    played += std::max<int64_t>(segment.duration, 0);
    if (segment.size <= 0) {
      if (walked + 1 > 10) break;
    } else {
      bytes += segment.size;
      if (bytes > capacity * 2 / 3 || maxBlocks < walked + 6) break;
    }
    if (!segment.unindexed && (stableSlow || played > window || urgentSegmentIndex < 0)) {
      busy = requestFromOtherPeers(stableSlow, busy, limit, segment);
      if (remembered < 0) remembered = static_cast<int64_t>(i);
    }
    if (urgentIncompleteCount > 0 && segment.id == urgentSegmentEndId) break;
    if (busy >= limit) break;
  }
  for (int64_t i = remembered; i >= startIndex && remembered >= 0 && busy < limit; --i) {
    MetaSegment& segment = meta.segments[static_cast<size_t>(i)];
    if (segment.unindexed || segment.completedTime > 0) continue;
    busy = requestFromOtherPeers(stableSlow, busy, limit, segment);
  }
  return busy;
}

bool Channel::rejectedByPeer(const MetaPiece& piece) const {
  if (!core::common::isKnownPieceKind(piece.type)) return false;
  return std::any_of(otherPeers.begin(), otherPeers.end(), [&](const std::shared_ptr<Peer>& peer) {
    return peer->badBitmaps[core::common::pieceKindIndex(piece.type)].test(piece.id);
  });
}

int32_t Channel::requestFromOtherPeers(bool stableSlow, int32_t busy, int32_t limit, MetaSegment& segment) {
  const int64_t now = core::common::getTimeMicros();
  const int64_t retryAfter = static_cast<int64_t>(context.p2pUrgentSize) * kMicrosPerSecond / 2;
  for (MetaPiece& piece : segment.pieces) {
    if (busy >= limit) break;
    // Only pieces that can be checked come from peers.
    if (piece.completedTime > 0 || piece.cdnOnly()) continue;
    const bool qualifies = piece.receiveStartTime <= 0 || now >= piece.receiveStartTime + retryAfter ||
                           (stableSlow && piece.receiveByStable);
    // A piece a peer delivered wrongly is left to the content-delivery side.
    if (!qualifies || rejectedByPeer(piece)) continue;
    const std::shared_ptr<Peer> peer = findPeerForPiece(piece.type, piece.id);
    if (!peer || !peer->session) continue;
    requestFromPeer(peer, segment, piece, now);
    ++busy;
  }
  return busy;
}

}  // namespace logic::vod
