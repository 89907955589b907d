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

using core::supernode::MetaSegment;
using logic::base::Peer;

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
  context().selectorType = "vod";
}

Channel::~Channel() { Channel::close(); }

bool Channel::open() {
  if (!logic::base::Channel::open()) return false;
  detectMediaType();
  core::supernode::Enviroment& env = environment();
  core::supernode::Url& request = mutableUrl();
  request.query["format"] = "1";
  request.query["expect"] = env.defaultGslbExpect;
  if (!pipeline().redirectMode()) {
    std::string& tss = request.query["tss"];
    if (tss != "ios") tss = env.defaultGslbTss;
    std::string& m3v = request.query["m3v"];
    if (m3v.empty() || m3v == "0") m3v = env.defaultGslbM3v;
  }
  const std::string gslbUrl = request.toString();
  if (pipeline().directMetaMode()) {
    pipeline().setGslbUrls(
        gslbUrl, "http://" + env.serviceHost(core::supernode::Enviroment::kGslbRole) + "/recommend?format=1");
    pipeline().assumeAnswered();
    buildDirectNodeList();
    if (pipeline().redirectMode()) {
      // A media file the player fetches itself: the answer is a redirect to
      // the URL, and nothing is asked of it here.
      boost::asio::post(io(), [self = std::static_pointer_cast<Channel>(shared_from_this())]() {
        if (self->opened() && !self->answer().answered) self->completeOpen(302, "Moved", self->metaUrl());
      });
    } else {
      requestMeta();
    }
  } else {
    pipeline().setGslbUrls(gslbUrl, manager().authorization()->encryptUrl(gslbUrl));
    requestGslb();
  }
  return true;
}

bool Channel::close() {
  logic::base::Channel::close();
  return true;
}

void Channel::detectMediaType() {
  core::supernode::Url& request = mutableUrl();
  const json::Value& player = params();
  if (player.isMember("mediatype") && player.get("mediatype").asString() == "mp4") {
    request.query["tss"] = "no";
    pipeline().setRedirectMode(true);
    return;
  }
  const auto vtype = request.query.find("vtype");
  const int64_t value = vtype != request.query.end() ? core::common::toInt64(vtype->second, 0) : 0;
  pipeline().setRedirectMode(false);
  if (player.isMember("ext") && player.get("ext").asString() == "m3u8") return;
  pipeline().setRedirectMode(isRedirectedMediaType(value));
}

core::supernode::PlaylistWorker::Then Channel::metaPreparation() const {
  return [](core::supernode::MetaData& meta) { meta.buildLocalPlaylist(-1, true, false); };
}

std::shared_ptr<core::storage::Bucket> Channel::bucket() {
  if (context().vodStorageMemoryOnly) {
    core::storage::Pool* storage = core::storage::Pool::instance();
    if (storage != nullptr && storage->memoryBucket()) return storage->memoryBucket();
  }
  return logic::base::Channel::bucket();
}

bool Channel::openP2p() {
  peers().clear();
  if (pool() && pool()->open() != 1) return false;
  // A large meta comes with it, written where it was read.
  if (meta().localPlaylist.empty()) meta().buildLocalPlaylist(-1, true, false);
  startTimer(kScheduleTimer, openTimer(), kScheduleMillis);
  if (!openedBySegmentRequest() && playerInitialPosition() >= 0 && !meta().segments.empty()) {
    int64_t sum = 0;
    for (size_t i = 0; i < meta().segments.size(); ++i) {
      const MetaSegment& segment = meta().segments[i];
      sum += std::max<int64_t>(segment.duration, 0);
      if (sum < playerInitialPosition()) continue;
      store().setUrgentSegment(segment.id);
      store().setUrgentIndex(static_cast<int64_t>(i));
      urgentSetTime_ = core::common::getTimeMicros();
      urgentStartOffset_ = segment.startTimeActual;
      break;
    }
  }
  return true;
}

void Channel::onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) {
  if (timerType != kScheduleTimer || timer != &openTimer() || !opened()) return;
  schedule(false);
  startTimer(kScheduleTimer, openTimer(), kScheduleMillis);
}

bool Channel::onPlayerRead(int64_t segmentId) {
  logic::base::SegmentStore::PlayerSkip& skip = store().skip();
  if (skip.position <= 0 || skip.done || meta().findSegment(segmentId) == nullptr ||
      !(skip.beginSegmentId < segmentId && segmentId < skip.endSegmentId))
    return false;
  playerAskedInSkip_ = true;
  ENGINE_LOG(info, "logic::base::Channel(%d)::Require segment data, but player buffer skipped", __LINE__);
  skip.done = true;
  return true;
}

void Channel::setUrgentSegment(int64_t now, bool request, int64_t segmentId) {
  if (meta().segments.empty()) {
    logic::base::Channel::setUrgentSegment(now, request, segmentId);
    return;
  }
  logic::base::SegmentStore& segments = store();
  if (request && environment().isAppIdInSpecialRange()) {
    segments.setUrgentSegment(segmentId);
    segments.setPlayerSegment(segmentId);
    lastPlayerSegment_ = segmentId;
    return;
  }
  const MetaSegment* target = meta().findSegment(segmentId);
  if (target == nullptr) return;
  const logic::base::SegmentStore::PlayerSkip& skip = segments.skip();
  if (skip.position > 0 && skip.done && segmentId < skip.endSegmentId && !playerAskedInSkip_) return;
  const int64_t targetStart = target->startTimeActual;

  bool followed = false;
  const int64_t urgentId = segments.urgentSegmentId();
  if (urgentId >= 0 && segmentId >= urgentId) {
    if (request && segmentId > lastPlayerSegment_ + 1) {
      // A seek forward: fetch from there at once.
      segments.setPlayerSegment(segmentId);
      segments.setUrgentSegment(segmentId);
      lastPlayerSegment_ = segmentId;
      urgentSetTime_ = now;
      urgentStartOffset_ = targetStart;
      return;
    }
    const int64_t index = meta().findSegmentIndex(urgentId);
    if (index >= 0) {
      followed = true;
      const int64_t since = urgentSetTime_ > 0 ? urgentSetTime_ : now;
      const int64_t reach = (now - since) / 1000 + static_cast<int64_t>(context().specialPlayerTimeLimit) * 1000 +
                            kPlayLeadMillis;
      for (size_t i = static_cast<size_t>(index); i < meta().segments.size(); ++i) {
        const MetaSegment& segment = meta().segments[i];
        if (segment.startTimeActual - urgentStartOffset_ > reach || segment.id > segments.playerSegmentId()) break;
        segments.setUrgentSegment(segment.id);
        // A player that asks for the next segments before this one is in
        // (players fetch ahead in parallel) still waits for it.
        if (segment.completedTime <= 0) break;
      }
    }
  }
  if (request) {
    segments.setPlayerSegment(segmentId);
    lastPlayerSegment_ = segmentId;
  }
  if (!followed) {
    segments.setUrgentSegment(segmentId);
    urgentSetTime_ = now;
    urgentStartOffset_ = targetStart;
  }
}

void Channel::locateUrgentSegment() {
  store().setUrgentIndex(-1);
  const int64_t urgentId = store().urgentSegmentId();
  if (urgentId < 0) return;
  const int64_t index = meta().findSegmentIndex(urgentId);
  if (index < 0) return;
  const MetaSegment& urgent = meta().segments[static_cast<size_t>(index)];
  context().playingPosition = static_cast<int32_t>(urgent.startTimeActual / 1000);
  const int64_t limit = static_cast<int64_t>(context().p2pUrgentSize) * 1000;
  int64_t end = store().urgentSegmentEndId();
  int64_t sum = 0;
  for (size_t i = static_cast<size_t>(index); i < meta().segments.size(); ++i) {
    if (sum >= limit) break;
    end = meta().segments[i].id;
    sum += meta().segments[i].duration;
  }
  store().placeUrgentWindow(index, end);
}

void Channel::schedule(bool shareOnly) {
  if (paused()) return;
  ENGINE_LOG(trace, "logic::vod::Channel(%d)::Schedule %s for channel(%s) ...", __LINE__,
             shareOnly ? "share only" : "multi mode", id().c_str());
  const int64_t now = core::common::getTimeMicros();
  lastScheduleTime_ = now;
  peers().refreshStable(now);

  logic::base::SegmentStore::PlayerSkip& skip = store().skip();
  if (skip.position > 0 && skip.beginSegmentId >= 0 && !skip.done) {
    for (const MetaSegment& segment : meta().segments) {
      if (segment.id >= skip.beginSegmentId) {
        ENGINE_LOG(info, "logic::vod::Channel(%d)::Schedule to skip segment(%ld)", __LINE__,
                   static_cast<long>(skip.endSegmentId));
        skip.done = true;
        store().setUrgentSegment(std::max(store().urgentSegmentId(), skip.endSegmentId));
        break;
      }
      if (segment.completedTime <= 0 && !(skip.initSegmentId >= 0 && segment.id < skip.initSegmentId)) break;
    }
  }

  if (!shareOnly) setUrgentSegment(now, false, store().urgentSegmentId());
  locateUrgentSegment();

  if (!shareOnly) {
    tendPeers(now);
  }

  // The nodes keep fetching every segment a player waits for.
  const int64_t lowestWaited = store().lowestWaitedSegment();
  meta().lowestWantedSegment = lowestWaited >= 0 && store().urgentSegmentId() >= 0
                                   ? std::min(store().urgentSegmentId(), lowestWaited)
                                   : store().urgentSegmentId();
  countUrgentPending();

  const int64_t urgentIndex = store().urgentIndex();
  int32_t stableRequests = 0;
  if (!shareOnly && urgentIndex >= 0 && !peers().stable().empty())
    stableRequests = cancelFarStablePeers(urgentIndex, now);
  setOtherPeerRequestCount(scheduleOtherPeers(std::max<int64_t>(urgentIndex, 0), now));

  updateProgress();
  const int urgentPieces =
      urgentIndex >= 0 ? static_cast<int>(meta().segments[static_cast<size_t>(urgentIndex)].pieces.size()) : 0;
  ENGINE_LOG(trace,
             "logic::vod::Channel(%d)::Schedule %d piece request(s) to %d stable peer(s), %d to %d other peer(s), "
             "channel(%s), urgent(%d/%d)",
             __LINE__, stableRequests, static_cast<int>(peers().stable().size()), otherPeerRequestCount(),
             static_cast<int>(peers().others().size()), id().c_str(), static_cast<int>(urgentIndex), urgentPieces);
}

int32_t Channel::cancelFarStablePeers(int64_t urgentIndex, int64_t now) {
  if (peers().stable().empty() || meta().segments.empty() || urgentIndex < 0 ||
      static_cast<size_t>(urgentIndex) >= meta().segments.size())
    return 0;
  const MetaSegment& urgent = meta().segments[static_cast<size_t>(urgentIndex)];
  if (urgent.completedTime <= 0) {
    // A copy: cancelling may change the list.
    const logic::base::PeerSet::List stable = peers().stable();
    for (const std::shared_ptr<Peer>& peer : stable) {
      if (peer->pendingRequestCount <= 0 || peer->firstPendingSegment == urgent.id) continue;
      // Another player waits for what it fetches.
      if (store().waitedFor(peer->firstPendingSegment)) continue;
      ENGINE_LOG(info,
                 "logic::vod::Channel(%d)::[%s]Cancel far downloading stable peer, segment(%ld), pending(%d), id(%s), "
                 "address(%s)",
                 __LINE__, typeName(), static_cast<long>(peer->firstPendingSegment), peer->pendingRequestCount,
                 peer->session ? peer->session->id.c_str() : "", peer->session ? peer->session->address.c_str() : "");
      peers().release(peer->serialNumber);
      peers().cancel(now, false, peer);
    }
  }
  return requestWaitedSegments(now) + requestUrgentWindow(peers().findIdleStable(), urgentIndex, stableWindow(), now);
}

int32_t Channel::requestWaitedSegments(int64_t now) {
  int32_t requested = 0;
  for (const int64_t segmentId : store().waitedSegments()) {
    const std::shared_ptr<Peer> idle = peers().findIdleStable();
    if (!idle) break;
    const int64_t index = meta().findSegmentIndex(segmentId);
    if (index < 0 || meta().segments[static_cast<size_t>(index)].completedTime > 0) continue;
    // A window of 1 ms holds that segment alone.
    requested += requestUrgentWindow(idle, index, 1, now);
  }
  return requested;
}

int32_t Channel::scheduleOtherPeers(int64_t startIndex, int64_t now) {
  if (peers().others().empty() || meta().segments.empty() || startIndex < 0) return 0;
  int32_t busy = peers().countBusy();
  const int32_t limit = otherPeerLimit();
  const std::shared_ptr<core::storage::Bucket> bucketNow = bucket();
  const int64_t capacity = bucketNow ? bucketNow->capacity() : core::storage::Bucket::kDefaultCapacity;
  const auto maxBlocks =
      static_cast<int64_t>(bucketNow ? bucketNow->maxBlocks() : core::storage::Bucket::kDefaultMaxBlocks);
  const int64_t window = otherWindow();
  const bool stableSlow = isStableSlow();
  if (busy >= limit) return busy;

  int64_t played = 0;
  int64_t bytes = 0;
  int64_t remembered = -1;
  int64_t walked = 0;
  for (size_t i = static_cast<size_t>(startIndex); i < meta().segments.size(); ++i, ++walked) {
    MetaSegment& segment = meta().segments[i];
    played += std::max<int64_t>(segment.duration, 0);
    if (segment.size <= 0) {
      if (walked + 1 > 10) break;
    } else {
      bytes += segment.size;
      if (bytes > capacity * 2 / 3 || maxBlocks < walked + 6) break;
    }
    if (!segment.unindexed && (stableSlow || played > window || store().urgentIndex() < 0)) {
      busy = requestFromOtherPeers(stableSlow, busy, limit, segment, now);
      if (remembered < 0) remembered = static_cast<int64_t>(i);
    }
    if (store().urgentIncompleteCount() > 0 && segment.id == store().urgentSegmentEndId()) break;
    if (busy >= limit) break;
  }
  for (int64_t i = remembered; i >= startIndex && remembered >= 0 && busy < limit; --i) {
    MetaSegment& segment = meta().segments[static_cast<size_t>(i)];
    if (segment.unindexed || segment.completedTime > 0) continue;
    busy = requestFromOtherPeers(stableSlow, busy, limit, segment, now);
  }
  return busy;
}

}  // namespace logic::vod
