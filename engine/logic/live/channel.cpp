// The live channel's open, its signed load-balancing request, the meta
// refreshes on the live timer, the window of segments it keeps and the
// playlist window it answers the player with. Its piece schedule is in
// schedule.cpp.
#include "engine/logic/live/channel.h"

#include <algorithm>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/key_store.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/playlist_limits.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/core/supernode/saturating.h"
#include "engine/core/supernode/url.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"

namespace logic::live {
namespace {

using core::supernode::addSaturating;
using core::supernode::HttpDownloader;
using core::supernode::MetaSegment;
using core::supernode::mulSaturating;
using core::supernode::subSaturating;

using core::common::kMicrosPerSecond;
// The kept window is never shorter than this (s), and a play offset below
// kShortOffset keeps only that much.
constexpr int64_t kShortMaxTimeLength = 120;
constexpr int64_t kShortOffset = 30;
// The offset stays this far inside the kept window (s), which reaches this
// far past the offset (s).
constexpr int64_t kOffsetMargin = 20;
constexpr int64_t kWindowBeyondOffset = 90;
// The first meta is asked from this long before the play point (s).
constexpr int64_t kFirstMetaLead = 10;

// The URL without the query items this channel adds to every meta request:
// the URL a server redirected an earlier request to carries them already,
// and a second "abtimeshift" would leave the server two times to choose from.
std::string withoutTimeShiftItems(const std::string& url) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return url;
  const size_t hash = url.find('#', question);
  const std::string query = url.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
  std::string kept;
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const std::string name = item.substr(0, item.find('='));
    if (!item.empty() && name != "abtimeshift" && name != "ozmrnd") {
      if (!kept.empty()) kept += '&';
      kept += item;
    }
    at = end + 1;
  }
  std::string out = url.substr(0, question);
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string::npos) out += url.substr(hash);
  return out;
}

std::string localTimeText(int64_t seconds) { return core::common::formatLocalDateTime(static_cast<time_t>(seconds)); }

}  // namespace

void registerChannelKind() {
  logic::base::Manager::registerKind(
      logic::base::Channel::kLive,
      [](const std::string& text, const core::supernode::Url& parsed, logic::base::Manager& manager,
         boost::asio::io_context& io, logic::base::EventListener* listener) -> std::shared_ptr<logic::base::Channel> {
        return std::make_shared<Channel>(text, parsed, manager, io, listener);
      });
}

Channel::Channel(const std::string& text, const core::supernode::Url& parsed, logic::base::Manager& owner,
                 boost::asio::io_context& io, logic::base::EventListener* eventListener)
    : logic::base::Channel(kLive, text, parsed, owner, io, eventListener), liveTimer_(io) {
  setMaxSleepTime(kLiveMaxSleepTime);
  context().selectorType = "liv";
}

Channel::~Channel() { Channel::close(); }

bool Channel::open() {
  if (!logic::base::Channel::open()) return false;
  if (environment().livePlayOffset > 0) livePlayOffset = environment().livePlayOffset;
  openPlayOffset_ = livePlayOffset;
  livePlayMaxTimeLength = kDefaultMaxTimeLength;
  metaErrorCount = 0;
  groupChangeTime = 0;
  firstUrgentSeen = false;
  liveSkipSegmentTime = 0;
  redirectedMetaUrl.clear();
  lastLiveMetaUrl.clear();
  backupMeta = core::supernode::MetaData();

  core::supernode::Url& request = mutableUrl();
  const auto streamId = request.query.find("stream_id");
  liveStreamId = streamId != request.query.end() ? streamId->second : std::string();
  setPlayerHistoryKey("live:" + liveStreamId);
  buildGslbQuery(false);
  const auto shift = request.query.find("timeshift");
  if (shift != request.query.end()) {
    livePlayerShift = core::common::toInt64(shift->second, 0);
    if (livePlayerShift == 0) request.query.erase(shift);
  }
  const std::string gslbUrl = request.toString();
  pipeline().setGslbUrls(gslbUrl, manager().authorization()->encryptUrl(gslbUrl));
  requestGslb();
  return true;
}

bool Channel::close() {
  liveTimer_.cancel();
  dropBackup();
  logic::base::Channel::close();
  return true;
}

void Channel::dropBackup() {
  if (backupMeta.segments.empty()) return;
  if (type() != kDownload) {
    for (const MetaSegment& segment : backupMeta.segments) {
      if (meta().findSegment(segment.id) == nullptr) store().removeEntry(segment.id);
    }
  }
  backupMeta = core::supernode::MetaData();
}

std::shared_ptr<core::storage::Bucket> Channel::bucket() {
  if (context().liveStorageMemoryOnly) {
    core::storage::Pool* storage = core::storage::Pool::instance();
    if (storage != nullptr && storage->memoryBucket()) return storage->memoryBucket();
  }
  return logic::base::Channel::bucket();
}

void Channel::buildGslbQuery(bool force) {
  core::supernode::Enviroment& env = environment();
  core::supernode::Url& url = mutableUrl();
  std::string& tss = url.query["tss"];
  if (tss != "ios") tss = env.defaultGslbTss;
  std::string& m3v = url.query["m3v"];
  if (m3v.empty() || m3v == "0") m3v = env.defaultGslbM3v;
  url.query["format"] = "1";
  url.query["expect"] = env.defaultGslbExpect;
  url.query["mslice"] = "5";
  url.query["utp"] = "701";

  const auto tm = url.query.find("tm");
  if (!force && tm != url.query.end() && url.query.count("key") > 0 && core::common::toInt64(tm->second, 0) > 0) return;

  // The key store logs an error when the platform has no secret and there
  // is no default one; nothing is signed then.
  const std::string secret = manager().keyStore().secretFor(context().splatid);
  if (secret.empty()) return;
  const int64_t expiry = addSaturating<int64_t>(manager().authorization()->serverTime(), kSignatureLifetime);
  url.query["tm"] = core::common::toString(expiry);
  url.query["key"] = core::common::KeyStore::liveSignature(liveStreamId, expiry, secret);
}

std::string Channel::timeShiftQuery(int64_t now) {
  std::string text = withoutTimeShiftItems(redirectedMetaUrl.empty() ? metaUrl() : redirectedMetaUrl);
  text += text.find('?') == std::string::npos ? "?" : "&";
  const long random = static_cast<long>(now / 1000);
  if (livePlayerShift == 0) {
    core::common::appendFormat(text, "abtimeshift=%ld&ozmrnd=%ld", static_cast<long>(liveAbTimeShift), random);
  } else if (text.find("&timeshift=") == std::string::npos && text.find("?timeshift=") == std::string::npos) {
    core::common::appendFormat(text, "timeshift=%ld&ozmrnd=%ld", static_cast<long>(livePlayerShift), random);
  } else {
    core::common::appendFormat(text, "ozmrnd=%ld", random);
  }
  return text;
}

void Channel::readStreamTimes(int64_t now) {
  newestSegmentTime = 0;
  const json::Value& answer = context().gslbData;
  timeShiftLimit = answer.get("livesftime").asInt();
  // From the values of the open, so that a retried request reads the same.
  livePlayOffset = openPlayOffset_;
  livePlayMaxTimeLength = kDefaultMaxTimeLength;
  if (timeShiftLimit >= 0)
    livePlayOffset = static_cast<int32_t>(std::min<int64_t>(livePlayMaxTimeLength - kOffsetMargin, timeShiftLimit));
  livePlayMaxTimeLength = livePlayOffset < kShortOffset ? kShortMaxTimeLength : livePlayOffset + kWindowBeyondOffset;
  liveCurrentTime = answer.get("curtime").asInt64();
  liveStartTime = answer.get("starttime").asInt64();
  liveNowPlayOffset = livePlayOffset;
  if (livePlayerShift != 0)
    liveCurrentTime = addSaturating(liveCurrentTime, addSaturating<int64_t>(livePlayOffset, livePlayerShift));
  ENGINE_LOG(info,
             "logic::live::Channel(%d)::Detect channel(%s), time shift(%d sec), gslb reload(%d sec), current time(%s), "
             "start time(%s)",
             __LINE__, id().c_str(), timeShiftLimit, static_cast<int>(pipeline().gslbReloadInterval() / kMicrosPerSecond),
             localTimeText(liveCurrentTime).c_str(), localTimeText(liveStartTime).c_str());
  liveAbTimeShift = subSaturating(subSaturating<int64_t>(liveCurrentTime, kFirstMetaLead), liveNowPlayOffset);
  metaStartTime = metaRequestTime = now;
}

void Channel::requestMeta() {
  const int64_t now = core::common::getTimeMicros();
  if (pipeline().gslbReloadTimes() == 0) readStreamTimes(now);
  activate(now, false);
  HttpDownloader& request = newPlaylistRequest(kMetaTag);
  armMetaTimer(kMetaTimeoutMillis);
  request.start(timeShiftQuery(now));
}

int64_t Channel::pseudoPlayTime(int64_t now) const {
  const int64_t elapsed = subSaturating(now, metaStartTime) / kMicrosPerSecond;
  const int64_t skip = std::min<int64_t>(std::max<int64_t>(liveSkipSegmentTime / 1000, 0), kMaxSkipSeconds);
  int64_t p = addSaturating(liveCurrentTime, elapsed);
  p = addSaturating(p, skip);
  p = addSaturating<int64_t>(p, context().specialPlayerTimeOffset);
  return subSaturating<int64_t>(p, livePlayOffset);
}

void Channel::buildPlaylistWindow(int64_t now) { meta().buildLocalPlaylist(pseudoPlayTime(now), false, false); }

void Channel::updateNewestSegmentTime() {
  newestSegmentTime = 0;
  for (const MetaSegment& segment : meta().segments) newestSegmentTime = std::max(newestSegmentTime, segment.startTime);
}

bool Channel::openP2p() {
  const int64_t now = core::common::getTimeMicros();
  updateNewestSegmentTime();
  core::supernode::MetaData& meta = this->meta();
  const int64_t oldest = meta.segments.empty() ? 0 : meta.segments.front().startTime / 1000;
  if (pipeline().gslbReloadTimes() == 0) {
    // The service had nothing as old as asked for: the play point moves up.
    if (liveAbTimeShift < oldest) liveCurrentTime = addSaturating(liveCurrentTime, subSaturating(oldest, liveAbTimeShift));
  } else {
    if (!backupMeta.segments.empty() && backupMeta.p2pGroupId == meta.p2pGroupId) {
      // The stored segments keep what they hold, and the numbers the
      // player knows them by.
      const int64_t added = meta.mergeKeptSegments(backupMeta);
      backupMeta = core::supernode::MetaData();
      dropOldestSegments(segmentsOverBound());
      updateNewestSegmentTime();
      ENGINE_LOG(trace,
                 "logic::live::Channel(%d)::Add %d backup meta segment(s) to reloaded channel(%s), total %d segment(s) "
                 "now",
                 __LINE__, static_cast<int>(added), id().c_str(), static_cast<int>(meta.segments.size()));
    }
    dropBackup();
  }
  peers().clear();
  meta.resetPieceReceiveState();
  backupMeta.resetPieceReceiveState();
  if (pool() && pool()->open() != 1) return false;
  startTimer(kLiveTimer, liveTimer_, liveMetaRefreshInterval);
  buildPlaylistWindow(now);
  redirectedMetaUrl = meta.baseUrl;
  return true;
}

void Channel::onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) {
  if (!opened() || timer != &liveTimer_) return;
  liveTimer_.cancel();
  if (timerType != kLiveTimer) return;
  if (downloader()) {
    pipeline().setMetaServerResponseCode(0);
    dropRequest("timeout");
    onMetaError();
  }
  reloadGslb();
}

void Channel::reloadGslb() {
  const int64_t now = core::common::getTimeMicros();
  if (now < addSaturating(pipeline().gslbLoadTime(), pipeline().gslbReloadInterval())) {
    // Only a positive limit shortens what is left of the offset.
    if (liveNowPlayOffset >= 1 && timeShiftLimit > 0)
      liveNowPlayOffset = std::max<int64_t>(liveNowPlayOffset - timeShiftLimit, 0);
    liveAbTimeShift = newestSegmentTime / 1000;
    if (newestSegmentTime <= 999) liveAbTimeShift = subSaturating<int64_t>(liveCurrentTime, timeShiftLimit);
    metaRequestTime = now;
    HttpDownloader& request = newPlaylistRequest(kLiveMetaTag);
    startTimer(kLiveTimer, liveTimer_, liveMetaRefreshInterval);
    lastLiveMetaUrl = timeShiftQuery(now);
    request.start(lastLiveMetaUrl);
    return;
  }

  ENGINE_LOG(info, "logic::live::Channel(%d)::Channel(%s), gslb reload(%d sec) expired, last(%s), reload gslb again ...",
             __LINE__, id().c_str(), static_cast<int>(pipeline().gslbReloadInterval() / kMicrosPerSecond),
             core::common::formatMicroTime(pipeline().gslbLoadTime(), true).c_str());
  pipeline().countGslbReload();
  backupMeta = meta();
  // The new answer names where the meta is now.
  redirectedMetaUrl.clear();
  buildGslbQuery(true);
  const std::string gslbUrl = url().toString();
  pipeline().setGslbUrls(gslbUrl, manager().authorization()->encryptUrl(gslbUrl));
  requestGslb();
}

void Channel::onHttpDownloadCompleted(HttpDownloader* downloader) {
  if (downloader == nullptr || downloader->tag != kLiveMetaTag) {
    logic::base::Channel::onHttpDownloadCompleted(downloader);
    return;
  }
  if (!opened()) return;
  // Keeps the request alive while it is read.
  const std::shared_ptr<HttpDownloader> done = takeRequest(downloader);
  if (!done) return;
  pipeline().setMetaServerResponseCode(done->success ? done->response.statusCode : -1);
  context().metaServerIp = done->serverAddress;
  if (!done->succeeded()) {
    if (!done->bodyRefusal.empty()) {
      // The held segments stay; the next refresh may bring a smaller list.
      ENGINE_LOG(error, "logic::live::Channel(%d)::Refresh refused, %s, url(%s), channel(%s)", __LINE__,
                 playlistFailureCause(*done).c_str(), done->url.c_str(), id().c_str());
    }
    schedule(false);
    onMetaError();
    return;
  }
  readRefresh(*done);
}

core::supernode::MetaData Channel::freshMeta(const std::string& url) {
  const core::supernode::MetaData& meta = this->meta();
  core::supernode::MetaData fresh;
  fresh.type = meta.type;
  fresh.direct = meta.direct;
  fresh.rangeParamsSupported = meta.rangeParamsSupported;
  fresh.taskId = meta.taskId;
  fresh.channelId = meta.channelId;
  fresh.sourceUrl = meta.sourceUrl;
  fresh.metaUrl = lastLiveMetaUrl;
  fresh.baseUrl = url;
  return fresh;
}

void Channel::readRefresh(HttpDownloader& done) {
  const size_t size = done.response.body.size();
  if (size <= core::supernode::PlaylistWorker::kInlineBytes ||
      !core::supernode::MetaData::looksLikePlaylist(done.response.body)) {
    if (parseMeta(&done)) {
      pipeline().countMetaLoad(activeTime());
    } else {
      onMetaError();
    }
    return;
  }
  // A large refresh is read off the loop and merged when it is read, unless
  // a newer one was merged meanwhile (the next refresh, read at once) or the
  // channel opened again.
  metaReadings().parse(
      &manager().playlistWorker(), freshMeta(done.url), std::move(done.response.body), done.totalDuration,
      environment().playlistLimits,
      [weak = std::weak_ptr<logic::base::Channel>(shared_from_this()), url = done.url, size](
          core::supernode::MetaData& read, bool ok, const std::string& refusal) {
        const auto self = std::static_pointer_cast<Channel>(weak.lock());
        if (!self || !self->opened()) return;
        if (self->mergeMeta(read, ok, refusal, url, size)) {
          self->pipeline().countMetaLoad(self->activeTime());
        } else {
          self->onMetaError();
        }
      });
}

bool Channel::parseMeta(HttpDownloader* downloader) {
  const std::string url = downloader->url;
  const size_t size = downloader->response.body.size();
  if (!core::supernode::MetaData::looksLikePlaylist(downloader->response.body)) {
    core::supernode::MetaData fresh = freshMeta(url);
    return mergeMeta(fresh, false, std::string(), url, size);
  }
  // Read here and now, as a reading of the channel's own: a larger one still
  // being read off the loop is older, and is dropped when it comes back.
  bool merged = false;
  metaReadings().parse(nullptr, freshMeta(url), std::move(downloader->response.body), downloader->totalDuration,
                       environment().playlistLimits,
                       [&](core::supernode::MetaData& fresh, bool read, const std::string& refusal) {
                         merged = mergeMeta(fresh, read, refusal, url, size);
                       });
  return merged;
}

bool Channel::urgentRangeIncomplete() const {
  for (const MetaSegment& segment : meta().segments) {
    if (segment.id >= store().urgentSegmentId() && segment.completedTime <= 0) return true;
  }
  return false;
}

bool Channel::mergeMeta(core::supernode::MetaData& fresh, bool read, const std::string& refusal,
                        const std::string& url, size_t size) {
  const int64_t now = core::common::getTimeMicros();
  core::supernode::MetaData& meta = this->meta();
  if (!read) {
    ENGINE_LOG(error, "logic::live::Channel(%d)::Parse meta response failed%s%s, url(%s), channel(%s), size(%d)",
               __LINE__, refusal.empty() ? "" : ", ", refusal.empty() ? "" : core::supernode::playlistTooLargeCause(refusal).c_str(),
               url.c_str(), id().c_str(), static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    pipeline().setGslbServerResponseCode(701);
    schedule(false);
    return false;
  }

  bool reopenP2p = false;
  bool changed = true;
  if (fresh.p2pGroupId == meta.p2pGroupId) {
    const int64_t added = meta.mergeSegments(fresh, false, true);
    if (added == 0) {
      meta.updateTime = now;
      changed = false;
    } else {
      meta.accumulateGaps();
      ENGINE_LOG(trace, "logic::live::Channel(%d)::Add %d new meta segment(s) to channel(%s), total %d segment(s) now",
                 __LINE__, static_cast<int>(added), id().c_str(), static_cast<int>(meta.segments.size()));
    }
  } else {
    ENGINE_LOG(info, "logic::live::Channel(%d)::Meta p2p group id change from(%s) to(%s), reopen p2p protocols...",
               __LINE__, meta.p2pGroupId.c_str(), fresh.p2pGroupId.c_str());
    if (groupChangeTime == 0) {
      groupChangeTime = now;
      // The end of the current program, still in the current group.
      if (meta.appendNewSegments(fresh) > 0) meta.accumulateGaps();
    }
    if (now - groupChangeTime < kGroupChangeWait && urgentRangeIncomplete()) {
      // The switch waits for what the player needs now.
      schedule(false);
      return true;
    }
    meta.p2pGroupId = fresh.p2pGroupId;
    meta.programId = fresh.programId;
    meta.m3u8Version = fresh.m3u8Version;
    meta.markSegmentsStale();
    if (meta.mergeSegments(fresh, false, true) == 0) meta.reindex();
    meta.accumulateGaps();
    rebuildShareMessage();
    reopenP2p = true;
  }

  if (changed) {
    meta.updateTime = now;
    expireSegments();
    countPieceOwners(true);
    buildPlaylistWindow(now);
    if (answer().code == 200) pipeline().setAnswerBody(meta.localPlaylist);
  }
  groupChangeTime = 0;
  updateNewestSegmentTime();
  if (reopenP2p) {
    peers().clearOthers();
    context().resetServerState();
    if (pool()) pool()->reopenP2p();
  }
  schedule(false);
  return true;
}

void Channel::expireSegments() {
  const core::supernode::MetaData& meta = this->meta();
  if (meta.segments.empty()) return;
  const int64_t keep = mulSaturating<int64_t>(livePlayMaxTimeLength, 1000);
  int64_t sum = 0;
  size_t first = 0;
  for (size_t i = meta.segments.size(); i-- > 0;) {
    sum = addSaturating<int64_t>(sum, std::max<int64_t>(meta.segments[i].duration, 0));
    if (sum >= keep) {
      first = i;
      break;
    }
  }
  dropOldestSegments(std::max(first, segmentsOverBound()));
}

size_t Channel::segmentsOverBound() {
  // However short its segments, the window holds no more than a playlist
  // may: each refresh merges into it and orders it.
  const size_t most = environment().playlistLimits.maxSegments;
  const size_t held = meta().segments.size();
  return held > most ? held - most : 0;
}

void Channel::dropOldestSegments(size_t count) {
  if (count == 0) return;
  store().dropFront(count);
  ENGINE_LOG(trace, "logic::live::Channel(%d)::Remove %d expired meta segment(s) from channel(%s), total %d segment(s) now",
             __LINE__, static_cast<int>(count), id().c_str(), static_cast<int>(meta().segments.size()));
  rebuildShareMessage();
}

void Channel::onMetaError() {
  ++metaErrorCount;
  const std::string next =
      logic::base::OpenPipeline::nextNode(context().gslbData.get("nodelist"), metaErrorCount, redirectedMetaUrl);
  if (!next.empty()) {
    redirectedMetaUrl = next;
    core::supernode::Url node;
    node.parse(next);
    context().metaServerIp =
        core::common::format("%s:%u", node.host.c_str(), node.port != 0 ? unsigned{node.port} : 80u);
  }
  ENGINE_LOG(info,
             "logic::live::Channel(%d)::[%s]Meta timeout/error for url(%s), channel(%s), %d try times, switch next "
             "source(%s)...",
             __LINE__, typeName(), redirectedMetaUrl.c_str(), id().c_str(), metaErrorCount, redirectedMetaUrl.c_str());
}

void Channel::setUrgentSegment(int64_t now, bool apply, int64_t segmentId) {
  logic::base::Channel::setUrgentSegment(now, apply, segmentId);
  if (firstUrgentSeen || !apply || segmentId < 0) return;
  firstUrgentSeen = true;
  int64_t before = 0;
  for (const MetaSegment& segment : meta().segments) {
    if (segment.id < segmentId && segment.duration > 0) before = addSaturating(before, segment.duration);
  }
  liveSkipSegmentTime = static_cast<int32_t>(std::min<int64_t>(before, INT32_MAX));
}

void Channel::fillContentType() {
  logic::base::Channel::fillContentType();
  if (answer().code != 200) return;
  buildPlaylistWindow(core::common::getTimeMicros());
  pipeline().setAnswerBody(meta().localPlaylist);
}

void Channel::stateJson(const json::Value& options, json::Value& out) const {
  logic::base::Channel::stateJson(options, out);
  out["liveStreamId"] = json::Value(liveStreamId);
  out["liveStartTime"] = json::Value(liveStartTime);
  out["liveCurrentTime"] = json::Value(liveCurrentTime);
  out["livePlayerShift"] = json::Value(livePlayerShift);
  out["liveAbTimeShift"] = json::Value(liveAbTimeShift);
  out["livePseudoPlayTime"] = json::Value(pseudoPlayTime(core::common::getTimeMicros()));
  out["liveNowPlayOffset"] = json::Value(liveNowPlayOffset);
  out["livePlayOffset"] = json::Value(livePlayOffset);
  out["livePlayMaxTimeLength"] = json::Value(livePlayMaxTimeLength);
  out["liveMetaRefreshInterval"] = json::Value(liveMetaRefreshInterval);
  out["liveSkipSegmentTime"] = json::Value(liveSkipSegmentTime);
}

}  // namespace logic::live
