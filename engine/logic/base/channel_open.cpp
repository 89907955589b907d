// The requests of the open pipeline every channel kind shares: load
// balancing, meta, the kind's peer-to-peer side, and the one answer the
// waiting player gets. What they learn and decide is the pipeline's.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/gslb_answer.h"
#include "engine/core/supernode/playlist_limits.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/manager.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/pool.h"
#include "engine/tools/collector/client_base.h"
#include "engine/tools/collector/report_client.h"

namespace logic::base {
namespace {

using core::supernode::HttpDownloader;

// Seconds the player gave (a real number) in milliseconds, held to a range
// that leaves room for sums; not a number reads as 0.
int64_t millisFromSeconds(double seconds) {
  constexpr double kMostMillis = 4.0e15;
  if (!(seconds == seconds)) return 0;
  return static_cast<int64_t>(std::clamp(seconds * 1000.0, -kMostMillis, kMostMillis));
}

// The redirects a request followed to its answer, for the cause a player
// hears: ", after a redirect to <URL>", ", after 3 redirects, the last to
// <URL>" (the URL without its query), or nothing.
std::string redirectNote(const HttpDownloader& done) {
  if (done.redirectCount <= 0) return std::string();
  if (done.redirectCount == 1) return ", after a redirect to " + playName(done.url);
  return core::common::format(", after %d redirects, the last to %s", static_cast<int>(done.redirectCount),
                              playName(done.url).c_str());
}

// What a finished pipeline request that brought no usable answer got, and
// the redirects it followed; tooLarge names a body refused for its size.
std::string earlyFailureCause(const HttpDownloader& done, std::string (*tooLarge)(const std::string&)) {
  if (!done.bodyRefusal.empty()) return tooLarge(done.bodyRefusal) + redirectNote(done);
  if (!done.success)
    return (done.failure.empty() ? std::string("request failed, no answer") : done.failure) + redirectNote(done);
  std::string cause = core::common::format("answer %d %s", done.response.statusCode, done.response.statusText.c_str());
  // A redirect the client did not follow: none to follow, or one too many.
  const int32_t status = done.response.statusCode;
  if ((status == 302 || status == 303) && done.response.headers.count("location") == 0) cause += " without a Location";
  if ((status == 302 || status == 303) && done.redirectCount >= HttpDownloader::kMaxRedirects)
    return cause + core::common::format(": more than %d redirects, the last to %s",
                                        static_cast<int>(HttpDownloader::kMaxRedirects), playName(done.url).c_str());
  return cause + redirectNote(done);
}

// The status a finished request's host answered with; 0 for none.
int32_t answeredStatus(const HttpDownloader& done) { return done.success ? done.response.statusCode : 0; }

}  // namespace

bool Channel::open() {
  const int64_t now = core::common::getTimeMicros();
  if (progressSlot_ < 0) progressSlot_ = environment_.allocChannelSlot(id_);

  pipeline_.begin();
  // An answer still being read for an earlier open is not this open's.
  gslbReads_.drop();
  metaReads_.drop();
  openTime_ = activeTime_ = now;
  store_.forgetUrgentSegment();

  reportClient_->start();
  if (pool_) pool_->close();
  pool_ = std::make_shared<protocol::base::Pool>(environment_, context_, meta(), io_, this);
  pool_->setPlaylistWorker(&manager_.playlistWorker());
  if (uploadSchedule_) uploadSchedule_->close();
  uploadSchedule_ = makeUploadSchedule();

  opened_ = true;

  SegmentStore::PlayerSkip& skip = store_.skip();
  if (params_.isMember("playpos")) playerInitialPosition_ = millisFromSeconds(params_.get("playpos").asDouble());
  if (params_.isMember("skippos")) skip.position = millisFromSeconds(params_.get("skippos").asDouble());
  if (params_.isMember("skipduration")) skip.duration = millisFromSeconds(params_.get("skipduration").asDouble());

  detectMetaMode();

  const json::Value& mediaParams = environment_.customMediaParams;
  if (mediaParams.type() == json::objectValue) {
    for (auto it = mediaParams.begin(); it != mediaParams.end(); ++it) url_.query[it.memberName()] = it->asString();
  }
  environment_.loadAppParams(url_.query);
  context_.loadPlayParams(url_, environment_);

  url_.query["ozm"] = core::common::toString(core::supernode::Enviroment::versionNumber());
  url_.query["ozmid"] = environment_.moduleId;
  url_.query["appid"] = environment_.externalAppId;

  if (firstStage(0)) {
    tools::collector::ClientStage stage;
    stage.act = 0;
    reportClient_->sendStage(stage);
  }
  return true;
}

void Channel::detectMetaMode() { pipeline_.detectMetaMode(params_, type_, url_.path); }

void Channel::buildDirectNodeList() { pipeline_.buildDirectNodeList(); }

void Channel::chooseGslbServerAddress() { pipeline_.chooseServerAddress(url_.host); }

void Channel::requestGslb() {
  activeTime_ = core::common::getTimeMicros();
  HttpDownloader& request = newRequest(kGslbTag);
  // An answer of the try before, still being read, is not this try's.
  gslbReads_.drop();
  core::supernode::limitGslbDownload(request, environment_.gslbLimits);
  armGslbTimer(kGslbTimeoutMillis);
  if (!pipeline_.serverAddressOverride().empty()) request.directHost = pipeline_.serverAddressOverride();
  request.verbose = true;
  request.start(pipeline_.gslbEncryptUrl());
}

void Channel::onHttpDownloadCompleted(HttpDownloader* downloader) {
  // Keeps the request alive while it is read.
  const std::shared_ptr<HttpDownloader> done = opened_ ? takeRequest(downloader) : nullptr;
  if (!done) {
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Expired http complete for tag(%s), channel(%s), ignore", __LINE__,
               typeName(), downloader != nullptr ? downloader->tag.c_str() : "", id_.c_str());
    return;
  }
  ENGINE_LOG(trace,
             "logic::base::Channel(%d)::[%s]Http complete for tag(%s), channel(%s), response code(%d), details(%s), "
             "size(%d)",
             __LINE__, typeName(), done->tag.c_str(), id_.c_str(), done->response.statusCode,
             done->response.statusText.c_str(), static_cast<int>(done->response.body.size()));
  if (done->tag == kGslbTag) {
    onGslbCompleted(*done);
  } else if (done->tag == kMetaTag) {
    onMetaCompleted(*done);
  }
}

void Channel::noteEarlyFailure(int32_t status, const std::string& cause, bool definite) {
  earlyFailure_ = cause;
  pipeline_.recordFailure(status, cause, false, definite);
  if (listener_ != nullptr) listener_->onChannelOpenFailure(shared_from_this());
}

void Channel::noteTimedOutTry(int64_t seconds, const std::string& lookup) {
  if (!earlyFailure_.empty()) return;
  pipeline_.recordFailure(
      0, !lookup.empty() ? lookup : core::common::format("no answer within %ld s", static_cast<long>(seconds)), true);
}

std::string Channel::takeTryOutcome() {
  std::string outcome = earlyFailure_.empty() ? std::string("timeout") : earlyFailure_;
  earlyFailure_.clear();
  return outcome;
}

void Channel::onGslbCompleted(HttpDownloader& done) {
  activeTime_ = core::common::getTimeMicros();
  pipeline_.setGslbServerResponseCode(done.success ? done.response.statusCode : -1);
  context_.gslbServerIp = done.serverAddress;
  // A failed try leaves its time-out running: the next try comes with it.
  // An answer refused for its size settles the try: the players waiting
  // hear it at once.
  if (!done.succeeded()) {
    noteEarlyFailure(answeredStatus(done), gslbFailureCause(done), done.refused());
    return;
  }
  const size_t size = done.response.body.size();
  if (size <= core::supernode::PlaylistWorker::kInlineBytes) {
    onGslbRead(core::supernode::readGslbAnswerText(done.response.body, environment_.gslbLimits), size, done.url,
               redirectNote(done));
    return;
  }
  // A large answer is read off the loop; the open goes on when it is. The
  // try's time-out runs meanwhile, and a try after it drops the reading.
  auto body = std::make_shared<std::string>(std::move(done.response.body));
  auto read = std::make_shared<core::supernode::GslbAnswerText>();
  gslbReads_.run(
      &manager_.playlistWorker(),
      [body, read, limits = environment_.gslbLimits]() {
        *read = core::supernode::readGslbAnswerText(*body, limits);
        // Freed here, off the loop.
        std::string().swap(*body);
      },
      [weak = std::weak_ptr<Channel>(shared_from_this()), read, size, url = done.url,
       redirected = redirectNote(done)]() {
        const std::shared_ptr<Channel> self = weak.lock();
        if (!self || !self->opened_) return;
        self->onGslbRead(std::move(*read), size, url, redirected);
      });
}

void Channel::onGslbRead(core::supernode::GslbAnswerText read, size_t size, const std::string& url,
                         const std::string& redirected) {
  const bool named = pipeline_.takeGslbAnswer(std::move(read), size, url, core::common::getTimeMicros());
  if (pipeline_.needsServerTime()) manager_.authorization()->updateTimeAgain();
  if (!named) {
    if (pipeline_.gslbServerErrorCode() == kGslbErrorNotJson) {
      noteEarlyFailure(0, "answer that is neither a playlist nor a load-balancing answer (JSON)" + redirected);
    } else {
      cancelOpenTimer();
      completeOpen(500, core::common::format("GSLB Response Failed %d", pipeline_.gslbServerErrorCode()),
                   std::string());
    }
    return;
  }
  cancelOpenTimer();
  if (firstStage(11)) reportClient_->reportStage(11, 0, context_.gslbServerIp, activeTime_ - openTime_);
  if (pipeline_.redirectMode()) {
    completeOpen(302, "Moved", metaUrl());
  } else if (!metaUrl().empty()) {
    requestMeta();
  }
}

std::string Channel::gslbFailureCause(const HttpDownloader& done) {
  return earlyFailureCause(done, core::supernode::gslbTooLargeCause);
}

std::string Channel::playlistFailureCause(const HttpDownloader& done) {
  return earlyFailureCause(done, core::supernode::playlistTooLargeCause);
}

void Channel::onMetaCompleted(HttpDownloader& done) {
  activeTime_ = core::common::getTimeMicros();
  pipeline_.setMetaServerResponseCode(done.success ? done.response.statusCode : -1);
  context_.metaServerIp = done.serverAddress;
  if (!done.succeeded()) {
    // A playlist refused for its size (or a head over its bound) settles the
    // try: the players waiting hear it at once. The next try still comes
    // with the time-out.
    noteEarlyFailure(answeredStatus(done), playlistFailureCause(done), done.refused());
    return;
  }
  cancelOpenTimer();
  meta().baseUrl = done.url;
  meta().responseMark = done.speed;
  // The address the meta came from; its host name would not read as one.
  const std::string source = done.serverAddress.empty() ? done.host : done.serverAddress;
  if (done.response.body.size() > core::supernode::PlaylistWorker::kInlineBytes &&
      core::supernode::MetaData::looksLikePlaylist(done.response.body)) {
    // A large playlist is read off the loop; the open goes on when it is.
    const std::string url = done.url;
    const size_t size = done.response.body.size();
    metaReads_.parse(
        &manager_.playlistWorker(), meta().copyWithoutSegments(), std::move(done.response.body), done.totalDuration,
        environment_.playlistLimits,
        [weak = std::weak_ptr<Channel>(shared_from_this()), url, size, source](core::supernode::MetaData& read, bool ok,
                                                                             const std::string& refusal) {
          const std::shared_ptr<Channel> self = weak.lock();
          if (!self || !self->opened_) return;
          self->meta() = std::move(read);
          const bool taken = self->pipeline_.takeMeta(ok, size, url, core::common::getTimeMicros());
          if (taken) self->store_.findSkipRange();
          self->onMetaRead(taken, refusal, source);
        },
        metaPreparation());
    return;
  }
  // Read here: a reading still under way (a live refresh) is older.
  metaReads_.readHere();
  std::string refusal;
  const bool read = onMetaResponse(&done, &refusal);
  onMetaRead(read, refusal, source);
}

bool Channel::onMetaResponse(HttpDownloader* downloader, std::string* refusal) {
  if (!pipeline_.readMeta(downloader->response.body, downloader->totalDuration, downloader->url,
                          core::common::getTimeMicros(), refusal))
    return false;
  store_.findSkipRange();
  return true;
}

void Channel::onMetaRead(bool read, const std::string& refusal, const std::string& source) {
  if (!read && !refusal.empty()) {
    // Beyond the limits only when they changed since it arrived, or from the
    // data cache: the same answer would come again.
    completeOpen(502, "Bad Gateway",
                 "502 - Stream not opened: " + core::supernode::playlistTooLargeCause(refusal));
    return;
  }
  if (!read) {
    completeOpen(500, "Meta Response Failed", std::string());
    return;
  }
  if (core::supernode::ChannelSlot* slot = environment_.channelSlot(progressSlot_))
    slot->totalDuration = meta().totalDuration;
  pipeline_.countMetaLoad();
  context_.metaType = meta().m3u8Type.empty() ? "m3u8" : "vm3u8";
  // A live playlist that is not of our own flavour is left to the player.
  if (type_ == kLive && meta().m3u8Type.empty()) {
    completeOpen(302, "Moved", metaUrl());
    return;
  }
  // The local playlist would lose what the player needs of these forms.
  std::string unsupported;
  std::string unsupportedBody;
  if (pipeline_.refusesMeta(unsupported, unsupportedBody)) {
    completeOpen(500, unsupported, unsupportedBody);
    return;
  }
  if (!openP2p()) {
    completeOpen(500, "Internal Protocol Failed", std::string());
    return;
  }
  if (firstStage(1)) {
    const int64_t from = pipeline_.gslbLoadTime() > 0 ? pipeline_.gslbLoadTime() : openTime_;
    reportClient_->reportStage(1, 0, source, activeTime_ - from);
  }
  if (channelOpenedTime_ == 0) channelOpenedTime_ = core::common::getTimeMicros();
  // The answer takes the local playlist over: a kind that lists a window
  // writes it anew for each answer.
  completeOpen(200, "OK", std::move(meta().localPlaylist));
}

bool Channel::onGslbResponse(HttpDownloader* downloader, const std::string& text) {
  const std::string& body = !text.empty() || downloader == nullptr ? text : downloader->response.body;
  const std::string requestUrl = downloader != nullptr ? downloader->url : std::string();
  const bool named = pipeline_.readGslbAnswer(body, requestUrl, core::common::getTimeMicros());
  if (pipeline_.needsServerTime()) manager_.authorization()->updateTimeAgain();
  return named;
}

std::string Channel::dropTimedOutRequest(std::string& serverAddress, int64_t seconds) {
  std::string server = serverAddress;
  std::string lookup;
  if (downloader_) {
    server = downloader_->serverAddress;
    if (!server.empty()) serverAddress = server;
    lookup = downloader_->lookupTimeout();
  }
  dropRequest("timeout");
  noteTimedOutTry(seconds, lookup);
  return server;
}

void Channel::onGslbTimeout(const boost::system::error_code& error) {
  if (error || !opened_) return;
  const std::string server = dropTimedOutRequest(context_.gslbServerIp, kGslbTimeoutMillis / 1000);

  const int32_t tries = pipeline_.countGslbTimeout();
  ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Gslb %s, server(%s) for channel(%s), %d try times, %s", __LINE__,
             typeName(), takeTryOutcome().c_str(), server.c_str(), id_.c_str(), tries,
             tries <= kMaxTryTimes ? "retry again ..." : "gslb failed");

  if (pipeline_.directMetaMode() && tries >= 2) {
    onGslbResponse(nullptr, core::supernode::Enviroment::defaultGslbAnswer().toFastString());
    cancelOpenTimer();
    if (pipeline_.redirectMode()) {
      completeOpen(302, "Moved", metaUrl());
    } else if (!metaUrl().empty()) {
      requestMeta();
    }
    return;
  }
  if (!pipeline_.directMetaMode() && tries > kMaxTryTimes) {
    completeOpen(500, "GSLB Request Failed", std::string());
    return;
  }
  chooseGslbServerAddress();
  requestGslb();
}

void Channel::requestMeta() {
  if (core::common::startsWith(metaUrl(), "http://127.0.0.1")) {
    boost::asio::post(io_, [self = shared_from_this()]() {
      if (self->opened_) self->loadCachedMeta();
    });
    return;
  }
  activeTime_ = core::common::getTimeMicros();
  HttpDownloader& request = newPlaylistRequest(kMetaTag);
  armMetaTimer(kMetaTimeoutMillis);
  request.start(metaUrl());
}

void Channel::loadCachedMeta() {
  if (!opened_) return;
  core::supernode::Url cached;
  cached.parse(metaUrl());
  const auto key = cached.query.find("key");
  const core::supernode::CachedData* entry =
      key != cached.query.end() ? environment_.findCachedData(key->second) : nullptr;
  if (entry == nullptr) {
    completeOpen(500, "Meta Cache Not Found", std::string());
    return;
  }
  HttpDownloader& done = newRequest(kMetaTag);
  done.success = true;
  done.response.statusCode = 200;
  done.response.statusText = "OK";
  done.response.body = entry->data;
  done.url = metaUrl();
  done.host = cached.host;
  done.port = cached.port != 0 ? cached.port : 80;
  done.serverAddress = core::common::format("%s:%u", cached.host.c_str(), unsigned{done.port});
  done.resolveDuration = done.connectDuration = done.responseDuration = 0;
  done.totalDuration = done.transferDuration = done.speed = 0;
  onHttpDownloadCompleted(&done);
}


void Channel::onMetaTimeout(const boost::system::error_code& error) {
  if (error || !opened_) return;
  const std::string server = dropTimedOutRequest(context_.metaServerIp, kMetaTimeoutMillis / 1000);

  const int32_t tries = pipeline_.countMetaTimeout();
  ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Meta %s for server(%s), url(%s), channel(%s), %d try times, %s",
             __LINE__, typeName(), takeTryOutcome().c_str(), server.c_str(), metaUrl().c_str(), id_.c_str(), tries,
             tries <= kMaxTryTimes ? "retry again ..." : "meta failed");
  if (tries > kMaxTryTimes) {
    completeOpen(500, "Meta Request Failed", std::string());
    return;
  }
  pipeline_.rotateMetaNode();
  requestMeta();
}

void Channel::completeOpen(int32_t status, const std::string& text, std::string body) {
  const int64_t now = core::common::getTimeMicros();
  const long elapsed = static_cast<long>((now - createTime_) / 1000);
  if (status == 200) {
    ENGINE_LOG(info,
               "logic::base::Channel(%d)::[%s]Channel(%s) open successfully, response %d, %s, %d bytes meta to "
               "player, used %ld ms",
               __LINE__, typeName(), id_.c_str(), status, "m3u8", static_cast<int>(body.size()), elapsed);
  } else if (status == 302) {
    ENGINE_LOG(info,
               "logic::base::Channel(%d)::[%s]Channel(%s) open successfully, response %d, %s, %d bytes meta to "
               "player, used %ld ms",
               __LINE__, typeName(), id_.c_str(), status, body.c_str(), static_cast<int>(body.size()), elapsed);
  } else {
    ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Channel(%s) open failed, response %d,%s to player, used %ld ms",
               __LINE__, typeName(), id_.c_str(), status, text.c_str(), elapsed);
  }
  activeTime_ = now;
  pipeline_.recordAnswer(status, text, std::move(body));

  const std::shared_ptr<Channel> self = shared_from_this();
  if (listener_ != nullptr) listener_->onChannelData(self, -1, -1);
  if (status != 200 && status != 302) {
    boost::asio::post(io_, [self, status, text]() {
      if (self->opened_) self->onChannelError(status, text);
    });
  }
  if (status == 200 && type_ == kVod) preloadCachedSegments(now);
}

void Channel::preloadCachedSegments(int64_t now) {
  int64_t tried = 0;
  const std::vector<SegmentStore::Preloaded> preloaded = store_.preloadCached(now, tried);
  for (const SegmentStore::Preloaded& segment : preloaded) {
    stat_.addReceived(false, core::common::kProtocolLocalCache, segment.pieces, segment.bytes);
    traffic_.addDownloadBytes(*reportClient_, core::common::kProtocolLocalCache, protocol::base::kClientComputer,
                              segment.bytes, false);
    stat_.totalReceiveDuration += segment.duration;
  }
  if (tried > 0 && firstStage(13)) {
    tools::collector::ClientStage stage;
    stage.act = 13;
    stage.size1 = tried;
    stage.size2 = static_cast<int64_t>(preloaded.size());
    reportClient_->sendStage(stage);
  }
  if (!preloaded.empty()) traffic_.flush(*reportClient_, false);
}

}  // namespace logic::base
