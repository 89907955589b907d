#include "engine/protocol/cdn/session.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/playlist_limits.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"

namespace protocol::cdn {
namespace {

// The bytes of the run's next piece from a finished body: the last piece of
// a run that is the whole body takes it over instead of copying it.
std::string takeOrCopy(std::string& body, const RangeRequest& run, int64_t offset, int64_t size) {
  const bool last = static_cast<size_t>(run.deliveredCount) + 1 == run.pieces.size();
  if (last && offset == 0 && size == static_cast<int64_t>(body.size())) return std::move(body);
  return body.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
}

constexpr const char* kRangeTag = "cdn::range-data";
constexpr const char* kMetaTag = "cdn::meta";
constexpr const char* kAttachKey = "__ozm_attach__";
constexpr const char* kEngineVersionNumber = "976";

using core::supernode::HttpDownloader;
using core::supernode::MetaData;
using core::supernode::MetaPiece;
using core::supernode::MetaSegment;


bool portsAgree(uint16_t a, uint16_t b) { return a == b || (a == 0 && b == 80) || (a == 80 && b == 0); }

bool hasParameter(const std::string& url, const char* name) {
  return url.find(std::string("&") + name) != std::string::npos ||
         url.find(std::string("?") + name) != std::string::npos;
}

void appendParameters(std::string& url, const std::string& parameters) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += parameters;
}

// Takes out of the run the pieces the channel's records hold by now; how
// many. A request keeps copies of the pieces as they were when it came, and
// a piece may have arrived since, by an earlier run or from another source.
int32_t dropHeldPieces(const MetaData& channel, RangeRequest& run) {
  const MetaSegment* segment = channel.findSegment(run.segmentId);
  if (segment == nullptr) return 0;
  const auto held = std::remove_if(run.pieces.begin(), run.pieces.end(), [&](const MetaPiece& piece) {
    const int64_t index = segment->findPiece(piece.type, piece.id);
    return index >= 0 && segment->pieces[static_cast<size_t>(index)].completedTime > 0;
  });
  const auto count = static_cast<int32_t>(run.pieces.end() - held);
  run.pieces.erase(held, run.pieces.end());
  return count;
}

}  // namespace

Session::Session(Manager& manager, const std::string& url, int32_t index)
    : protocol::base::Session(manager, url), timer_(manager.io()), index_(index), holdTimer_(manager.io()) {
  protocol::base::Pool* owner = manager.pool();
  if (url.empty()) {
    primary_ = true;
    index_ = 0;
    if (owner != nullptr) {
      // The primary node serves the channel's own meta: it keeps its header
      // and reads the segments from the channel (a copy of a large playlist
      // would cost as much again, and would not follow a live refresh).
      meta_ = owner->meta().copyWithoutSegments();
      speed_ = owner->meta().responseMark;
      if (!owner->meta().segments.empty()) firstSegmentUrl_.parse(owner->meta().segments.front().cdnUrl);
    }
    id = meta_.metaUrl;
  } else {
    if (owner != nullptr) {
      meta_.verifyMethod = owner->meta().verifyMethod;
      meta_.rangeParamsSupported = owner->meta().rangeParamsSupported;
    }
    meta_.metaUrl = url;
  }
  nodeUrl_.parse(meta_.firstCdnUrl.empty() ? meta_.metaUrl : meta_.firstCdnUrl);
  const unsigned port = nodeUrl_.port != 0 ? nodeUrl_.port : 80;
  address = core::common::format("%s%s:%u", primary_ ? "* " : "", nodeUrl_.host.c_str(), port);
  meta_.nodeAddress = core::common::format("%s:%u", nodeUrl_.host.c_str(), port);
  originHost_ = primary_ ? protocol::base::hostOfUrl(meta_.metaUrl) : nodeUrl_.host;
}

Session::~Session() {
  timer_.cancel();
  if (downloader_) downloader_->close();
}

std::shared_ptr<Manager> Session::cdnManager() const { return std::static_pointer_cast<Manager>(manager()); }

protocol::base::Pool* Session::pool() const {
  const std::shared_ptr<Manager> owner = cdnManager();
  return owner ? owner->pool() : nullptr;
}

protocol::base::EventListener* Session::listener() const {
  const std::shared_ptr<Manager> owner = cdnManager();
  return owner ? owner->listener() : nullptr;
}

const char* Session::kindName() const {
  protocol::base::Pool* owner = pool();
  return core::common::channelTypeName(owner != nullptr ? owner->meta().type : core::common::ChannelKind::kVod);
}

std::string Session::addressOf(const std::string& serverAddress) const {
  return (primary_ ? std::string("* ") : std::string()) + serverAddress;
}

void Session::notify(protocol::base::Message& message) {
  protocol::base::EventListener* target = listener();
  if (target == nullptr) return;
  // The channel may close the session (or the whole pool) from its handler.
  const std::shared_ptr<protocol::base::Session> self = shared_from_this();
  target->onProtocolSessionMessage(self, message);
}

int32_t Session::open() {
  if (connected) return 1;
  protocol::base::Session::open();
  metaFetchTime_ = 0;
  failureReports_ = 0;
  lastFailureReport_ = 0;
  const std::shared_ptr<protocol::base::Session> self = shared_from_this();
  protocol::base::Pool* owner = pool();
  if (!meta_.baseUrl.empty()) {
    connected = true;
    if (speed_ <= 0) speed_ = kDefaultSpeed;
    if (protocol::base::EventListener* target = listener()) target->onProtocolSessionOpen(self);
    return 1;
  }
  const auto attach = nodeUrl_.query.find(kAttachKey);
  if (attach != nodeUrl_.query.end() && owner != nullptr) {
    // The backup path of the channel's own segments: the session keeps the
    // channel's header and reads its segments, as the primary does (a copy
    // of a long playlist would cost as much again at every open).
    attached_ = true;
    attachPath_ = core::common::toInt(attach->second, 0);
    meta_ = owner->meta().copyWithoutSegments();
    originHost_ = protocol::base::hostOfUrl(meta_.metaUrl);
    connected = true;
    speed_ = 1;
    if (protocol::base::EventListener* target = listener()) target->onProtocolSessionOpen(self);
    return 1;
  }
  metaTries_ = 0;
  startTimer(kMetaTimer, timer_, kMetaStartDelayMillis);
  return 1;
}

int32_t Session::close() {
  protocol::base::Session::close();
  metaReads_.drop();
  timer_.cancel();
  holdTimer_.cancel();
  if (downloader_) {
    downloader_->close();
    downloader_.reset();
  }
  return 1;
}

int64_t Session::measureSpeed(int64_t nowMicros, bool busy) {
  if ((!pending_.empty() || request_.inFlight || busy) && windowStart_ > 0 && nowMicros - windowStart_ > 1000000) {
    speed_ = windowBytes_ * 1000000 / (nowMicros - windowStart_);
  }
  return speed_;
}

void Session::triggerActive() {
  if (primary_ || connected || metaFetchTime_ > 0) return;
  ENGINE_LOG(info, "protocol::cdn::Session(%d)::[%s]Trigger active, session(%s) ....", __LINE__, kindName(),
             address.c_str());
  startMetaFetch();
}

void Session::dropDownloader(const char* reason) {
  if (!downloader_) return;
  const std::shared_ptr<HttpDownloader> dropped = std::move(downloader_);
  dropped->logSummary(reason);
  dropped->close();
}

bool Session::refusedUrl(const std::string& url) const {
  return protocol::base::refusesRemoteHost(protocol::base::hostOfUrl(url), originHost_);
}

int32_t Session::send(protocol::base::Message& message) {
  protocol::base::Pool* owner = pool();
  if (owner == nullptr) return 0;
  const std::shared_ptr<protocol::base::Session> self = shared_from_this();
  MetaData& channel = owner->meta();
  const MetaData& lookup = meta_.direct && !primary_ && !attached_ ? meta_ : channel;
  int32_t released = 0;

  if (request_.inFlight && request_.segmentId < lookup.lowestWantedSegment) {
    dropDownloader("cancel");
    timer_.cancel();
    request_.inFlight = false;
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first >= channel.lowestWantedSegment) break;
    released += static_cast<int32_t>(it->second.pieces.size());
    it = pending_.erase(it);
  }

  for (const protocol::base::PieceRequest& wanted : message.requests) {
    if (wanted.pieceId == -1) {
      speed_ = -1;
      windowBytes_ = 0;
      windowStart_ = 0;
      cleanPending();
      return 1;
    }
    const int64_t segmentIndex = wanted.segmentId >= 0 ? lookup.findSegmentIndex(wanted.segmentId)
                                                       : lookup.findSegmentIndexByPiece(wanted.pieceKind, wanted.pieceId);
    if (segmentIndex < 0) {
      ENGINE_LOG(error,
                 "protocol::cdn::Session(%d)::[%s]Send piece from session(%s) not found, type(%s), id(%ld), ignore it!",
                 __LINE__, kindName(), address.c_str(), core::common::pieceTypeName(wanted.pieceKind),
                 static_cast<long>(wanted.pieceId));
      ++released;
      continue;
    }
    const MetaSegment& segment = lookup.segments[static_cast<size_t>(segmentIndex)];
    const int64_t pieceIndex = segment.findPiece(wanted.pieceKind, wanted.pieceId);
    if (pieceIndex < 0) {
      ++released;
      continue;
    }
    RangeRequest* target = nullptr;
    if (request_.inFlight && request_.segmentId == segment.id && request_.runLength == 0) {
      target = &request_;
    } else {
      auto [entry, created] = pending_.try_emplace(segment.id);
      if (created) {
        entry->second.segmentOffset = segment.fileOffset;
        entry->second.segmentId = segment.id;
        entry->second.segmentSize = segment.size;
      }
      target = &entry->second;
    }
    if (target->url.empty()) target->url = chooseUrl(segment);
    const MetaPiece& piece = segment.pieces[static_cast<size_t>(pieceIndex)];
    const bool duplicate = std::any_of(target->pieces.begin(), target->pieces.end(), [&](const MetaPiece& held) {
      return held.type == piece.type && held.id == piece.id;
    });
    if (duplicate) {
      ++released;
    } else {
      target->pieces.push_back(piece);
    }
  }
  startNext();
  if (released > 0) releasePieces(released);
  return 1;
}

std::string Session::chooseUrl(const MetaSegment& segment) {
  if (attached_) {
    const bool listed = attachPath_ >= 0 && static_cast<size_t>(attachPath_) < segment.backupUrls.size();
    return listed ? segment.backupUrls[static_cast<size_t>(attachPath_)] : segment.cdnUrl;
  }
  protocol::base::Pool* owner = pool();
  const MetaData* channel = owner != nullptr ? &owner->meta() : &meta_;
  if ((primary_ && channel->nodeAddress.empty()) || meta_.nodeAddress == channel->nodeAddress) return segment.cdnUrl;
  if (meta_.direct) return segment.cdnUrl;
  if (channel->type == core::common::ChannelKind::kLive && !channel->direct && index_ > 0 &&
      segment.backupUrls.size() >= static_cast<size_t>(index_) && !segment.backupUrls[index_ - 1].empty()) {
    const std::string& backup = segment.backupUrls[index_ - 1];
    ENGINE_LOG(info, "protocol::cdn::Session(%d)::[%s]Using backup url from meta, index(%d), url(%s)", __LINE__,
               kindName(), index_ - 1, backup.c_str());
    return backup;
  }
  core::supernode::Url url;
  url.parse(segment.cdnUrl);
  if (url.host == firstSegmentUrl_.host && portsAgree(url.port, firstSegmentUrl_.port)) return segment.cdnUrl;
  url.host = firstSegmentUrl_.host;
  url.port = firstSegmentUrl_.port;
  for (const char* key : {"path", "proxy"}) {
    const auto found = firstSegmentUrl_.query.find(key);
    if (found != firstSegmentUrl_.query.end()) url.query[key] = found->second;
  }
  return url.toString();
}

void Session::buildRun() {
  RangeRequest& run = request_;
  run.runOffset = 0;
  run.runLength = 0;
  std::stable_sort(run.pieces.begin(), run.pieces.end(), MetaPiece::lessByOffset);
  if (run.segmentSize <= 0) return;

  std::vector<MetaPiece> taken;
  std::vector<MetaPiece> later;
  int64_t length = 0;
  int64_t lastIndex = 0;
  for (const MetaPiece& piece : run.pieces) {
    if (piece.size <= 0) return;  // a piece of unknown size: fetch the whole segment
    if (piece.completedTime > 0) continue;
    if (taken.empty()) {
      run.runOffset = piece.offset;
      length = piece.size;
    } else if (piece.index == lastIndex + 1) {
      length += piece.size;
    } else {
      later.push_back(piece);
      continue;
    }
    lastIndex = piece.index;
    taken.push_back(piece);
  }
  run.runLength = static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max()));
  run.pieces = std::move(taken);
  if (!later.empty()) {
    auto [entry, created] = pending_.try_emplace(run.segmentId);
    if (created) {
      entry->second.segmentOffset = run.segmentOffset;
      entry->second.segmentId = run.segmentId;
      entry->second.segmentSize = run.segmentSize;
      entry->second.url = run.url;
    }
    for (MetaPiece& piece : later) entry->second.pieces.push_back(std::move(piece));
  }
  if (run.runLength >= run.segmentSize && run.segmentOffset < 0) run.runLength = 0;
}

int64_t Session::heldUntil(int64_t segmentId) const {
  const auto held = heldUntil_.find(segmentId);
  return held == heldUntil_.end() ? 0 : held->second;
}

bool Session::takeNextPending() {
  const int64_t now = core::common::getTimeMicros();
  int64_t wake = 0;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const auto held = heldUntil_.find(it->first);
    if (held != heldUntil_.end()) {
      if (held->second > now) {
        wake = wake == 0 ? held->second : std::min(wake, held->second);
        continue;
      }
      heldUntil_.erase(held);
    }
    RangeRequest next = std::move(it->second);
    pending_.erase(it);
    request_.segmentOffset = next.segmentOffset;
    request_.segmentId = next.segmentId;
    request_.segmentSize = next.segmentSize;
    request_.url = std::move(next.url);
    request_.pieces = std::move(next.pieces);
    return true;
  }
  if (wake > 0) startTimer(kHoldTimer, holdTimer_, std::max<int64_t>(1, (wake - now + 999) / 1000));
  return false;
}

void Session::holdFailedSegment(const HttpDownloader& done) {
  const int64_t until = done.startTime + static_cast<int64_t>(rangeTimeout_) * 1000;
  if (until <= core::common::getTimeMicros()) return;
  heldUntil_[request_.segmentId] = until;
  ENGINE_LOG(info,
             "protocol::cdn::Session(%d)::[%s]Segment(%ld) try failed early (code %d, %d byte(s)), next try in %ld ms, "
             "session(%s)",
             __LINE__, kindName(), static_cast<long>(request_.segmentId), done.response.statusCode,
             static_cast<int>(done.response.body.size()),
             static_cast<long>((until - core::common::getTimeMicros()) / 1000), address.c_str());
}

bool Session::wholeUnknownSegment() const {
  return request_.runLength == 0 && request_.segmentOffset < 0 && request_.pieces.size() == 1 &&
         request_.pieces.front().size < 1;
}

void Session::keepPartialBody(HttpDownloader& done) {
  if (!wholeUnknownSegment()) return;
  std::string& body = done.response.body;
  const int32_t status = done.response.statusCode;
  if (body.empty() || (status != 200 && status != 206) || !joinPartialBody(done)) return;
  partial_.segmentId = request_.segmentId;
  partial_.url = request_.url;
  partial_.bytes = std::move(body);
  body.clear();
  ENGINE_LOG(info, "protocol::cdn::Session(%d)::[%s]Segment(%ld) keeps %ld byte(s) for the next try, session(%s)",
             __LINE__, kindName(), static_cast<long>(request_.segmentId), static_cast<long>(partial_.bytes.size()),
             address.c_str());
}

bool Session::joinPartialBody(HttpDownloader& done) {
  const int64_t from = request_.resumeFrom;
  request_.resumeFrom = 0;
  if (from <= 0 || partial_.segmentId != request_.segmentId) return true;
  std::string& body = done.response.body;
  if (done.response.statusCode != 206) {
    // The node sent the whole segment again: nothing to join.
    partial_ = PartialBody();
    return true;
  }
  // "bytes <first>-<last>/<length>" must continue the kept bytes.
  const auto range = done.response.headers.find("content-range");
  const std::string expected = core::common::format("bytes %ld-", static_cast<long>(from));
  if (range == done.response.headers.end() || range->second.compare(0, expected.size(), expected) != 0 ||
      static_cast<int64_t>(partial_.bytes.size()) != from) {
    ENGINE_LOG(info, "protocol::cdn::Session(%d)::[%s]Segment(%ld) answer does not continue the %ld kept byte(s)",
               __LINE__, kindName(), static_cast<long>(request_.segmentId), static_cast<long>(from));
    partial_ = PartialBody();
    body.clear();
    return false;
  }
  partial_.bytes += body;
  body.swap(partial_.bytes);
  partial_ = PartialBody();
  return true;
}

void Session::startNext() {
  protocol::base::Pool* owner = pool();
  if (owner == nullptr) return;
  int32_t held = 0;
  while (!downloader_) {
    if (!request_.inFlight) {
      if (!takeNextPending()) break;
      held += dropHeldPieces(owner->meta(), request_);
      buildRun();
      if (request_.pieces.empty()) continue;  // every piece is complete already
    }
    if (refusedUrl(request_.url)) {
      ENGINE_LOG(error, "protocol::cdn::Session(%d)::[%s]Segment url to local address refused, url(%s), session(%s)",
                 __LINE__, kindName(), request_.url.c_str(), address.c_str());
      const int32_t count = static_cast<int32_t>(request_.pieces.size());
      request_.inFlight = false;
      request_.pieces.clear();
      releasePieces(count);
      continue;
    }

    downloader_ = std::make_shared<HttpDownloader>(owner->io(), this);
    request_.inFlight = true;
    request_.deliveredBytes = 0;
    request_.deliveredCount = 0;
    request_.rangeStart = -1;
    if (request_.runLength > 0) {
      request_.rangeStart = std::max<int64_t>(request_.segmentOffset, 0) + request_.runOffset;
      downloader_->requestHeaders["Range"] =
          core::common::format("bytes=%ld-%ld", static_cast<long>(request_.rangeStart),
                               static_cast<long>(request_.rangeStart + request_.runLength - 1));
    }
    request_.resumeFrom = 0;
    if (wholeUnknownSegment() && partial_.segmentId == request_.segmentId && partial_.url == request_.url &&
        !partial_.bytes.empty()) {
      request_.resumeFrom = static_cast<int64_t>(partial_.bytes.size());
      downloader_->requestHeaders["Range"] = core::common::format("bytes=%ld-", static_cast<long>(request_.resumeFrom));
    }
    std::string url = request_.url;
    if (!hasParameter(url, "appid=")) {
      appendParameters(url, core::common::format("appid=%s&ozm=%s",
                                                 core::common::urlEscape(owner->environment().externalAppId).c_str(),
                                                 kEngineVersionNumber));
    }
    const std::string& product = owner->context().productParams;
    if (!product.empty() && !hasParameter(url, "p1=")) appendParameters(url, product);

    windowBytes_ = 0;
    windowStart_ = core::common::getTimeMicros();
    downloader_->acceptEncoding = false;
    downloader_->verbose = true;
    // The literal check above cannot see where a host name leads.
    downloader_->refuseRestrictedAddresses = protocol::base::refusesLocalAddresses(originHost_);
    downloader_->tag = kRangeTag;
    downloader_->start(url);
    startTimer(kRangeTimer, timer_, rangeTimeout_);
    break;
  }
  // The channel hears of them like of duplicates, once the next run is on
  // its way.
  if (held > 0) releasePieces(held);
}

void Session::cutPieces(HttpDownloader& downloader, protocol::base::Message& message, bool final) {
  RangeRequest& run = request_;
  std::string& body = downloader.response.body;
  const int64_t bodySize = static_cast<int64_t>(body.size());
  const int64_t base = downloader.response.statusCode == 200 ? std::max<int64_t>(run.rangeStart, 0) : 0;
  const int64_t now = core::common::getTimeMicros();
  while (static_cast<size_t>(run.deliveredCount) < run.pieces.size()) {
    MetaPiece& piece = run.pieces[static_cast<size_t>(run.deliveredCount)];
    if (piece.size < 1) {
      // A piece of unknown size is the whole body, known only at the end.
      if (!final) break;
      message.responses.push_back({run.segmentId, piece.id, piece.type, piece.key, takeOrCopy(body, run, 0, bodySize)});
      piece.completedTime = now;
      ++run.deliveredCount;
      continue;
    }
    const int64_t position = run.runLength > 0 ? run.deliveredBytes : piece.offset;
    if (piece.completedTime > 0) {
      run.deliveredBytes += piece.size;
      ++run.deliveredCount;
      continue;
    }
    if (bodySize < base + position + piece.size) {
      if (final) {
        ENGINE_LOG(info,
                   "protocol::cdn::Session(%d)::[%s]Invalid response data from(%s), size(%d), offset(%d), piece "
                   "size(%d)",
                   __LINE__, kindName(), address.c_str(), static_cast<int>(bodySize),
                   static_cast<int>(base + position), piece.size);
      }
      break;
    }
    message.responses.push_back({run.segmentId, piece.id, piece.type, piece.key,
                                 final ? takeOrCopy(body, run, base + position, piece.size)
                                       : body.substr(static_cast<size_t>(base + position), static_cast<size_t>(piece.size))});
    run.deliveredBytes += piece.size;
    ++run.deliveredCount;
    piece.completedTime = now;
  }
}

void Session::addFailedPieces(protocol::base::Message& message) const {
  for (size_t i = static_cast<size_t>(request_.deliveredCount); i < request_.pieces.size(); ++i) {
    const MetaPiece& piece = request_.pieces[i];
    if (piece.completedTime > 0) continue;
    message.responses.push_back({request_.segmentId, piece.id, piece.type, piece.key, std::string()});
  }
}

void Session::releasePieces(int32_t count) {
  protocol::base::Message message;
  message.responses.resize(static_cast<size_t>(count));
  notify(message);
}

int32_t Session::onHttpDownloadData(HttpDownloader* downloader) {
  if (downloader == nullptr || downloader != downloader_.get()) {
    if (downloader != nullptr) {
      ENGINE_LOG(info,
                 "protocol::cdn::Session(%d)::[%s]Expired http data for tag(%s), url(%s), channel(%s), response "
                 "code(%d), details(%s), size(%d), ignore",
                 __LINE__, kindName(), downloader->tag.c_str(), downloader->url.c_str(), meta_.channelId.c_str(),
                 downloader->response.statusCode, downloader->response.statusText.c_str(),
                 static_cast<int>(downloader->response.body.size()));
    }
    return 0;
  }
  if (downloader->tag != kRangeTag) return 0;
  metaFetchTime_ = 0;
  if (request_.deliveredCount == 0 && !downloader->serverAddress.empty()) address = addressOf(downloader->serverAddress);
  const int32_t status = downloader->response.statusCode;
  if (status >= 200 && status <= 299) {
    // The time-out counts time without bytes: a slow answer that keeps
    // coming is never thrown away.
    if (downloader->bytesReceived > windowBytes_ && request_.inFlight) startTimer(kRangeTimer, timer_, rangeTimeout_);
    if (downloader->bytesReceived > 2000) speed_ = downloader->speed;
    windowBytes_ = downloader->bytesReceived;
    protocol::base::Message message;
    cutPieces(*downloader, message, false);
    const int64_t now = core::common::getTimeMicros();
    if (!message.responses.empty() || now - lastProgressNote_ >= kProgressNoteMicros) {
      lastProgressNote_ = now;
      notify(message);
    }
  }
  return 1;
}

void Session::onHttpDownloadCompleted(HttpDownloader* downloader) {
  protocol::base::Pool* owner = pool();
  const std::string channelId = owner != nullptr ? owner->meta().channelId : meta_.channelId;
  if (downloader == nullptr || downloader != downloader_.get()) {
    if (downloader != nullptr) {
      ENGINE_LOG(info,
                 "protocol::cdn::Session(%d)::[%s]Expired http complete for tag(%s), url(%s), channel(%s), response "
                 "code(%d), details(%s), size(%d), ignore",
                 __LINE__, kindName(), downloader->tag.c_str(), downloader->url.c_str(), channelId.c_str(),
                 downloader->response.statusCode, downloader->response.statusText.c_str(),
                 static_cast<int>(downloader->response.body.size()));
    }
    return;
  }
  const std::shared_ptr<HttpDownloader> done = std::move(downloader_);
  const std::shared_ptr<protocol::base::Session> self = shared_from_this();

  if (done->tag == kMetaTag) {
    const bool ok = done->success && done->response.statusCode == 200;
    ENGINE_LOG(info, "protocol::cdn::Session(%d)::[%s]Meta complete %s, url(%s), channel(%s)", __LINE__, kindName(),
               ok ? "OK" : "FAILED", done->url.c_str(), channelId.c_str());
    if (done->success && !done->serverAddress.empty()) address = addressOf(done->serverAddress);
    if (!done->succeeded() || owner == nullptr) return;  // the meta timer retries
    speed_ = done->speed;
    windowBytes_ = done->bytesReceived;
    timer_.cancel();
    readNodeMeta(*owner, *done);
    return;
  }

  if (done->tag != kRangeTag) return;
  ENGINE_LOG(trace,
             "protocol::cdn::Session(%d)::[%s]Segment(%ld) %d range(s) data complete, piece used(%d), url(%s), "
             "channel(%s)",
             __LINE__, kindName(), static_cast<long>(request_.segmentId), static_cast<int>(request_.pieces.size()),
             request_.deliveredCount, done->url.c_str(), channelId.c_str());
  if (done->success && !done->serverAddress.empty()) address = addressOf(done->serverAddress);
  timer_.cancel();
  if (!request_.inFlight) {
    ENGINE_LOG(info, "protocol::cdn::Session(%d)::[%s]Ignore url while downloading canceled, url(%s), channel(%s)",
               __LINE__, kindName(), done->url.c_str(), channelId.c_str());
    return;
  }
  request_.inFlight = false;
  const bool joined = !done->succeeded() || joinPartialBody(*done);
  // An empty body is no answer: it fails like an error status.
  if (done->succeeded() && joined && (!done->response.body.empty() || request_.deliveredCount > 0)) {
    speed_ = done->speed;
    windowBytes_ = done->bytesReceived;
    protocol::base::Message message;
    const bool cutBefore = request_.deliveredCount > 0;
    if (!cutBefore) cutPieces(*done, message, true);
    // Pieces the body was too short for are reported as failed: the channel
    // must hear of every piece it asked for.
    const size_t delivered = message.responses.size();
    addFailedPieces(message);
    if (message.responses.size() > delivered) holdFailedSegment(*done);
    if (!cutBefore || !message.responses.empty()) notify(message);
  } else {
    holdFailedSegment(*done);
    if (!done->succeeded()) keepPartialBody(*done);
    const int64_t now = core::common::getTimeMicros();
    if (now - lastFailureReport_ >= kFailureReportPauseMicros || failureReports_ < kFailureReportsAtOnce) {
      if (const std::shared_ptr<Manager> owning = cdnManager()) owning->activateIdleSessions();
      protocol::base::Message message;
      addFailedPieces(message);
      notify(message);
      ++failureReports_;
      lastFailureReport_ = now;
    }
  }
  startNext();
}

void Session::readNodeMeta(protocol::base::Pool& owner, core::supernode::HttpDownloader& done) {
  // The reading is dropped when the session closed or fetched again meanwhile.
  auto read = [weak = std::weak_ptr<protocol::base::Session>(shared_from_this()), url = done.url,
               size = done.response.body.size()](MetaData& parsed, bool, const std::string&) {
    const std::shared_ptr<Session> self = std::static_pointer_cast<Session>(weak.lock());
    if (!self || !self->opened) return;
    self->meta_ = std::move(parsed);
    self->onNodeMetaRead(url, size);
  };
  // The session takes the header with the segments, once they are read: a
  // reading dropped leaves it as it was, to fetch again when it opens again.
  MetaData parsed = meta_.copyWithoutSegments();
  parsed.channelId = owner.meta().channelId;
  parsed.baseUrl = done.url;
  // A node's playlist is as long as the channel's: a large one is read on
  // the pool's worker, when it has one.
  metaReads_.parse(owner.playlistWorker(), std::move(parsed), std::move(done.response.body),
                   core::common::getTimeMicros(), owner.environment().playlistLimits, std::move(read));
}

void Session::onNodeMetaRead(const std::string& url, size_t size) {
  protocol::base::Pool* owner = pool();
  // A playlist with no segment (an error page, say, or one beyond the
  // limits) cannot serve anything, nor can one whose segments lead to
  // local addresses.
  if (owner == nullptr || meta_.segments.empty() || refusedUrl(meta_.segments.front().cdnUrl)) {
    ENGINE_LOG(error, "protocol::cdn::Session(%d)::[%s]Parse meta response failed, url(%s), channel(%s), size(%d)",
               __LINE__, kindName(), url.c_str(), owner != nullptr ? owner->meta().channelId.c_str() : "",
               static_cast<int>(size));
    return;
  }
  firstSegmentUrl_.parse(meta_.segments.front().cdnUrl);
  connected = true;
  startNext();
  const std::shared_ptr<protocol::base::Session> self = shared_from_this();
  if (protocol::base::EventListener* target = listener()) target->onProtocolSessionOpen(self);
}

void Session::startMetaFetch() {
  protocol::base::Pool* owner = pool();
  if (owner == nullptr) return;
  metaFetchTime_ = core::common::getTimeMicros();
  metaReads_.drop();
  dropDownloader("cancel");
  downloader_ = std::make_shared<HttpDownloader>(owner->io(), this);
  downloader_->verbose = true;
  // A node's location comes from the load-balancing answer, which must not
  // lead to this device unless that service is itself local.
  downloader_->refuseRestrictedAddresses =
      !primary_ && protocol::base::refusesLocalAddresses(protocol::base::hostOfUrl(owner->context().gslbServerIp));
  downloader_->tag = kMetaTag;
  core::supernode::limitPlaylistDownload(*downloader_, owner->environment().playlistLimits);
  startTimer(kMetaTimer, timer_, kMetaTimeoutMillis);
  downloader_->start(meta_.metaUrl);
}

void Session::cleanPending() {
  ENGINE_LOG(trace, "protocol::cdn::Session(%d)::[%s]Clean all pending requests, session(%s)", __LINE__, kindName(),
             address.c_str());
  timer_.cancel();
  dropDownloader("clean");
  pending_.clear();
  request_.inFlight = false;
}

void Session::onTimer(int32_t timerType, core::common::EngineTimer*, const boost::system::error_code& error) {
  if (error || !opened) return;
  const std::shared_ptr<protocol::base::Session> self = shared_from_this();
  if (timerType == kMetaTimer) {
    dropDownloader("timeout");
    ++metaTries_;
    if (metaTries_ >= 2) {
      protocol::base::Pool* owner = pool();
      ENGINE_LOG(error, "protocol::cdn::Session(%d)::[%s]Meta timeout for url(%s), channel(%s), %d try times, %s",
                 __LINE__, kindName(), meta_.metaUrl.c_str(), owner != nullptr ? owner->meta().channelId.c_str() : "",
                 metaTries_, metaTries_ <= kMetaMaxTries ? "retry again ..." : "meta failed");
    }
    if (metaTries_ <= kMetaMaxTries) startMetaFetch();
    return;
  }
  if (timerType == kHoldTimer) {
    startNext();
    return;
  }
  if (timerType == kRangeTimer) {
    if (downloader_) keepPartialBody(*downloader_);
    dropDownloader("timeout");
    request_.inFlight = false;
    // Pieces handed out before the stall are not released a second time.
    protocol::base::Message undelivered;
    addFailedPieces(undelivered);
    const int32_t count = static_cast<int32_t>(undelivered.responses.size());
    ENGINE_LOG(info, "protocol::cdn::Session(%d)::[%s]Range download timeout, ignore %d item(s)", __LINE__, kindName(),
               count);
    if (count > 0) releasePieces(count);
    startNext();
  }
}

}  // namespace protocol::cdn
