// The open pipeline every channel kind shares: load balancing, meta, the
// kind's peer-to-peer side, and the one answer the waiting player gets.
#include <algorithm>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/cache_bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/saturating.h"
#include "engine/json/reader.h"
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

using core::common::kMicrosPerSecond;
using core::common::startsWith;

// Seconds the player gave (a real number) in milliseconds, held to a range
// that leaves room for sums; not a number reads as 0.
int64_t millisFromSeconds(double seconds) {
  constexpr double kMostMillis = 4.0e15;
  if (!(seconds == seconds)) return 0;
  return static_cast<int64_t>(std::clamp(seconds * 1000.0, -kMostMillis, kMostMillis));
}

}  // namespace

bool Channel::open() {
  const int64_t now = core::common::getTimeMicros();
  if (progressSlot < 0) progressSlot = environment_.allocChannelSlot(id);

  gslbTryTimes = 0;
  metaTryTimes = 0;
  gslbServerResponseCode = 0;
  gslbServerErrorCode = -1;
  checksumServerResponseCode = 0;
  metaServerResponseCode = 0;
  openTime = activeTime = now;
  urgentSegmentId = -1;
  urgentIncompleteCount = 0;

  reportClient_->start();
  if (pool_) pool_->close();
  pool_ = std::make_shared<protocol::base::Pool>(environment_, context, meta, io_, this);
  if (uploadSchedule_) uploadSchedule_->close();
  uploadSchedule_ = makeUploadSchedule();

  opened = true;
  answered = false;
  metaResponseCode = 0;

  if (params.isMember("playpos")) playerInitialPosition = millisFromSeconds(params.get("playpos").asDouble());
  if (params.isMember("skippos")) playerSkipPosition = millisFromSeconds(params.get("skippos").asDouble());
  if (params.isMember("skipduration")) playerSkipDuration = millisFromSeconds(params.get("skipduration").asDouble());

  detectMetaMode();

  const json::Value& mediaParams = environment_.customMediaParams;
  if (mediaParams.type() == json::objectValue) {
    for (auto it = mediaParams.begin(); it != mediaParams.end(); ++it) url.query[it.memberName()] = it->asString();
  }
  environment_.loadAppParams(url.query);
  context.loadPlayParams(url, environment_);

  url.query["ozm"] = core::common::toString(core::supernode::Enviroment::versionNumber());
  url.query["ozmid"] = environment_.moduleId;
  url.query["appid"] = environment_.externalAppId;

  if (firstStage(0)) {
    tools::collector::ClientStage stage;
    stage.act = 0;
    reportClient_->sendStage(stage);
  }
  return true;
}

void Channel::detectMetaMode() {
  if (params.isMember("direct")) {
    directMetaMode = params.get("direct").asBool();
  } else if (type == kLive || type == kDownload) {
    directMetaMode = false;
  } else {
    directMetaMode = url.path.size() >= 6 && core::common::endsWith(url.path, ".m3u8");
  }
  meta.direct = directMetaMode;
}

void Channel::requestGslb() {
  activeTime = core::common::getTimeMicros();
  dropRequest("cancel");
  downloader_ = std::make_shared<HttpDownloader>(io_, this);
  armGslbTimer(kGslbTimeoutMillis);
  if (!serverAddressOverride.empty()) downloader_->directHost = serverAddressOverride;
  downloader_->verbose = true;
  downloader_->tag = kGslbTag;
  downloader_->start(gslbEncryptUrl);
}

void Channel::chooseGslbServerAddress() {
  environment_.fallbackAddressForTry(url.host, gslbTryTimes, serverAddressOverride);
}

void Channel::onHttpDownloadCompleted(HttpDownloader* downloader) {
  if (!opened || downloader == nullptr || downloader != downloader_.get()) {
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Expired http complete for tag(%s), channel(%s), ignore", __LINE__,
               typeName(), downloader != nullptr ? downloader->tag.c_str() : "", id.c_str());
    return;
  }
  // Keeps the request alive while it is read.
  const std::shared_ptr<HttpDownloader> done = std::move(downloader_);
  ENGINE_LOG(info,
             "logic::base::Channel(%d)::[%s]Http complete for tag(%s), channel(%s), response code(%d), details(%s), "
             "size(%d)",
             __LINE__, typeName(), done->tag.c_str(), id.c_str(), done->response.statusCode,
             done->response.statusText.c_str(), static_cast<int>(done->response.body.size()));
  if (done->tag == kGslbTag) {
    onGslbCompleted(*done);
  } else if (done->tag == kMetaTag) {
    onMetaCompleted(*done);
  }
}

void Channel::onGslbCompleted(HttpDownloader& done) {
  activeTime = core::common::getTimeMicros();
  gslbServerResponseCode = done.success ? done.response.statusCode : -1;
  context.gslbServerIp = done.serverAddress;
  cancelOpenTimer();
  if (!done.succeeded()) {
    onGslbTimeout(boost::system::error_code());
    return;
  }
  if (!onGslbResponse(&done, std::string())) {
    if (gslbServerErrorCode == kGslbErrorNotJson) {
      onGslbTimeout(boost::system::error_code());
    } else {
      completeOpen(500, core::common::format("GSLB Response Failed %d", gslbServerErrorCode), std::string());
    }
    return;
  }
  if (firstStage(11)) reportClient_->reportStage(11, 0, context.gslbServerIp, activeTime - openTime);
  if (redirectMode) {
    completeOpen(302, "Moved", meta.metaUrl);
  } else if (!meta.metaUrl.empty()) {
    requestMeta();
  }
}

void Channel::onMetaCompleted(HttpDownloader& done) {
  activeTime = core::common::getTimeMicros();
  metaServerResponseCode = done.success ? done.response.statusCode : -1;
  context.metaServerIp = done.serverAddress;
  cancelOpenTimer();
  if (!done.succeeded()) {
    onMetaTimeout(boost::system::error_code());
    return;
  }
  meta.baseUrl = done.url;
  meta.responseMark = done.speed;
  if (!onMetaResponse(&done)) {
    completeOpen(500, "Meta Response Failed", std::string());
    return;
  }
  if (core::supernode::ChannelSlot* slot = environment_.channelSlot(progressSlot))
    slot->totalDuration = meta.totalDuration;
  ++metaLoadCount;
  context.metaType = meta.m3u8Type.empty() ? "m3u8" : "vm3u8";
  // A live playlist that is not of our own flavour is left to the player.
  if (type == kLive && meta.m3u8Type.empty()) {
    completeOpen(302, "Moved", meta.metaUrl);
    return;
  }
  if (!openP2p()) {
    completeOpen(500, "Internal Protocol Failed", std::string());
    return;
  }
  if (firstStage(1))
    reportClient_->reportStage(1, 0, done.host, activeTime - (gslbLoadTime > 0 ? gslbLoadTime : openTime));
  if (channelOpenedTime == 0) channelOpenedTime = core::common::getTimeMicros();
  completeOpen(200, "OK", meta.localPlaylist);
}

bool Channel::onGslbResponse(HttpDownloader* downloader, const std::string& text) {
  const std::string& body = !text.empty() || downloader == nullptr ? text : downloader->response.body;
  const std::string requestUrl = downloader != nullptr ? downloader->url : std::string();
  int32_t code = 0;
  json::Value answer;
  json::Reader reader;
  if (!reader.parse(body, answer) || answer.type() != json::objectValue) {
    const std::string details =
        answer.type() == json::objectValue ? reader.getFormattedErrorMessages() : std::string("not an object");
    ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Gslb response failed, details(%s), url(%s), channel(%s), size(%d)",
               __LINE__, typeName(), details.c_str(), requestUrl.c_str(), id.c_str(), static_cast<int>(body.size()));
    code = kGslbErrorNotJson;
  } else {
    if (directMetaMode) {
      answer["ercode"] = 0;
      answer["errinfo"] = "Direct Meta";
    }
    gslbServerErrorCode = answer.get("ercode").asInt();
    gslbServerErrorDetails = answer.get("errinfo").asString();
    gslbLoadTime = core::common::getTimeMicros();
    const int64_t forceGslb = answer.get("forcegslb").asInt64();
    gslbReloadInterval = forceGslb < 121 ? kMinGslbReloadInterval
                                         : core::supernode::mulSaturating<int64_t>(forceGslb, kMicrosPerSecond);
    if (gslbServerErrorCode == 424 || gslbServerErrorCode == 428) manager_.authorization()->updateTimeAgain();

    context.loadGslbResponse(answer, false);
    environment_.syncClientGeo(context);

    const json::Value& nodes = context.gslbData.get("nodelist");
    const bool hasNodes = nodes.type() == json::arrayValue && nodes.size() > 0;
    if (directMetaMode) {
      buildDirectNodeList();
    } else {
      meta.metaUrl = context.gslbData.get("location").asString();
      if (meta.metaUrl.empty() && hasNodes) meta.metaUrl = nodes[0].get("location").asString();
    }
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Gslb responsed, error code(%d), details(%s), url(%s), channel(%s)",
               __LINE__, typeName(), gslbServerErrorCode, gslbServerErrorDetails.c_str(), meta.metaUrl.c_str(),
               id.c_str());
    if (!directMetaMode && hasNodes) {
      for (uint32_t i = 0; i < nodes.size(); ++i) {
        ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Gslb cdn node(%d), url(%s)", __LINE__, typeName(),
                   static_cast<int>(i + 1), nodes[static_cast<int>(i)].get("location").asString().c_str());
      }
    }
    if (!meta.metaUrl.empty()) return true;
    ENGINE_LOG(error,
               "logic::base::Channel(%d)::[%s]Gslb response failed, no k7 meta url location, url(%s), channel(%s), "
               "size(%d)",
               __LINE__, typeName(), requestUrl.c_str(), id.c_str(), static_cast<int>(body.size()));
    code = kGslbErrorNoMetaUrl;
  }
  if (gslbServerErrorCode < 1) gslbServerErrorCode = code;
  return false;
}

void Channel::buildDirectNodeList() {
  if (redirectMode) {
    meta.metaUrl = urlText;
  } else {
    core::supernode::Url direct;
    direct.parse(urlText);
    auto m3v = direct.query.find("m3v");
    if (m3v != direct.query.end() && !m3v->second.empty() && m3v->second != "0") {
      meta.metaUrl = urlText;
    } else {
      direct.query["m3v"] = environment_.defaultGslbM3v;
      meta.metaUrl = direct.toString();
    }
  }
  json::Value primary(json::objectValue);
  primary["name"] = "PRIMARY";
  // The key is spelled so on purpose: peers and transports read it so.
  primary["localtion"] = meta.metaUrl;
  json::Value nodes(json::arrayValue);
  nodes.append(primary);
  if (context.gslbData.type() != json::objectValue) context.gslbData = json::Value(json::objectValue);
  context.gslbData["nodelist"] = nodes;
}

void Channel::onGslbTimeout(const boost::system::error_code& error) {
  if (error || !opened) return;
  std::string server = context.gslbServerIp;
  if (downloader_) {
    server = downloader_->serverAddress;
    if (!server.empty()) context.gslbServerIp = server;
  }
  dropRequest("timeout");

  ++gslbTryTimes;
  ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Gslb timeout, server(%s) for channel(%s), %d try times, %s",
             __LINE__, typeName(), server.c_str(), id.c_str(), gslbTryTimes,
             gslbTryTimes <= kMaxTryTimes ? "retry again ..." : "gslb failed");

  if (directMetaMode && gslbTryTimes >= 2) {
    const auto unstarted = std::make_shared<HttpDownloader>(io_, this);
    onGslbResponse(unstarted.get(), core::supernode::Enviroment::defaultGslbAnswer().toFastString());
    cancelOpenTimer();
    if (redirectMode) {
      completeOpen(302, "Moved", meta.metaUrl);
    } else if (!meta.metaUrl.empty()) {
      requestMeta();
    }
    return;
  }
  if (!directMetaMode && gslbTryTimes > kMaxTryTimes) {
    completeOpen(500, "GSLB Request Failed", std::string());
    return;
  }
  chooseGslbServerAddress();
  requestGslb();
}

void Channel::requestMeta() {
  if (startsWith(meta.metaUrl, "http://127.0.0.1")) {
    boost::asio::post(io_, [self = shared_from_this()]() {
      if (self->opened) self->loadCachedMeta();
    });
    return;
  }
  activeTime = core::common::getTimeMicros();
  dropRequest("cancel");
  downloader_ = std::make_shared<HttpDownloader>(io_, this);
  armMetaTimer(kMetaTimeoutMillis);
  downloader_->tag = kMetaTag;
  downloader_->start(meta.metaUrl);
}

void Channel::loadCachedMeta() {
  if (!opened) return;
  core::supernode::Url cached;
  cached.parse(meta.metaUrl);
  const auto key = cached.query.find("key");
  const core::supernode::CachedData* entry =
      key != cached.query.end() ? environment_.findCachedData(key->second) : nullptr;
  if (entry == nullptr) {
    completeOpen(500, "Meta Cache Not Found", std::string());
    return;
  }
  dropRequest("cancel");
  auto done = std::make_shared<HttpDownloader>(io_, this);
  done->tag = kMetaTag;
  done->success = true;
  done->response.statusCode = 200;
  done->response.statusText = "OK";
  done->response.body = entry->data;
  done->url = meta.metaUrl;
  done->host = cached.host;
  done->port = cached.port != 0 ? cached.port : 80;
  done->serverAddress = core::common::format("%s:%u", cached.host.c_str(), unsigned{done->port});
  done->resolveDuration = done->connectDuration = done->responseDuration = 0;
  done->totalDuration = done->transferDuration = done->speed = 0;
  downloader_ = done;
  onHttpDownloadCompleted(done.get());
}

bool Channel::onMetaResponse(HttpDownloader* downloader) {
  const std::string& body = downloader->response.body;
  if (!core::supernode::MetaData::looksLikePlaylist(body) || !meta.parseM3u8(body, downloader->totalDuration, true)) {
    ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Parse hls meta response failed, url(%s), channel(%s), size(%d)",
               __LINE__, typeName(), downloader->url.c_str(), id.c_str(), static_cast<int>(body.size()));
    return false;
  }
  ENGINE_LOG(info,
             "logic::base::Channel(%d)::[%s]Parsed file meta response OK, %d segment(s), duration %ld msec, data size "
             "%ld byte(s), url(%s), channel(%s), size(%d)",
             __LINE__, typeName(), static_cast<int>(meta.segments.size()), static_cast<long>(meta.totalDuration),
             static_cast<long>(meta.totalSize), downloader->url.c_str(), id.c_str(), static_cast<int>(body.size()));
  metaLoadTime = metaLastLoadTime = core::common::getTimeMicros();

  if (directMetaMode) {
    const size_t count = std::min(meta.backupUrls.size(), static_cast<size_t>(std::max(meta.backupPathCount, 0)));
    json::Value& nodes = context.gslbData["nodelist"];
    for (size_t i = 0; i < count; ++i) {
      core::supernode::Url slave;
      slave.parse(meta.backupUrls[i]);
      slave.path = "/slave.m3u8";
      slave.query.clear();
      slave.query["__ozm_attach__"] = core::common::toString(static_cast<int>(i));
      json::Value node(json::objectValue);
      node["name"] = core::common::format("SLAVE-%d", static_cast<int>(i + 1));
      node["location"] = slave.toString();
      nodes.append(node);
    }
  }

  if (playerSkipPosition > 0) {
    playerSkipBeginSegmentId = playerSkipEndSegmentId = -1;
    const int64_t skipLength = playerSkipDuration > 0 ? playerSkipDuration : meta.directDuration;
    const int64_t skipEnd = core::supernode::addSaturating(playerSkipPosition, skipLength);
    for (const core::supernode::MetaSegment& segment : meta.segments) {
      const int64_t end = core::supernode::addSaturating(segment.startTimeActual, segment.duration);
      if (playerSkipBeginSegmentId < 0 && end >= skipLength)
        playerSkipBeginSegmentId = core::supernode::addSaturating<int64_t>(segment.id, 1);
      if (end >= skipEnd) {
        playerSkipEndSegmentId = segment.id;
        break;
      }
    }
  }
  return true;
}

void Channel::onMetaTimeout(const boost::system::error_code& error) {
  if (error || !opened) return;
  std::string server = context.metaServerIp;
  if (downloader_) {
    server = downloader_->serverAddress;
    if (!server.empty()) context.metaServerIp = server;
  }
  dropRequest("timeout");

  ++metaTryTimes;
  ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Meta timeout for server(%s), url(%s), channel(%s), %d try times, %s",
             __LINE__, typeName(), server.c_str(), meta.metaUrl.c_str(), id.c_str(), metaTryTimes,
             metaTryTimes <= kMaxTryTimes ? "retry again ..." : "meta failed");
  if (metaTryTimes > kMaxTryTimes) {
    completeOpen(500, "Meta Request Failed", std::string());
    return;
  }
  if (!directMetaMode) {
    const json::Value& nodes = context.gslbData.get("nodelist");
    const uint32_t count = nodes.type() == json::arrayValue ? nodes.size() : 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t index = (i + static_cast<uint32_t>(metaTryTimes)) % count;
      const std::string location = nodes[static_cast<int>(index)].get("location").asString();
      if (!location.empty() && location != meta.metaUrl) {
        meta.metaUrl = location;
        break;
      }
    }
  }
  requestMeta();
}

void Channel::completeOpen(int32_t status, const std::string& text, const std::string& body) {
  const int64_t now = core::common::getTimeMicros();
  const long elapsed = static_cast<long>((now - createTime) / 1000);
  if (status == 200) {
    ENGINE_LOG(info,
               "logic::base::Channel(%d)::[%s]Channel(%s) open successfully, response %d, %s, %d bytes meta to "
               "player, used %ld ms",
               __LINE__, typeName(), id.c_str(), status, "m3u8", static_cast<int>(body.size()), elapsed);
  } else if (status == 302) {
    ENGINE_LOG(info,
               "logic::base::Channel(%d)::[%s]Channel(%s) open successfully, response %d, %s, %d bytes meta to "
               "player, used %ld ms",
               __LINE__, typeName(), id.c_str(), status, body.c_str(), static_cast<int>(body.size()), elapsed);
  } else {
    ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Channel(%s) open failed, response %d,%s to player, used %ld ms",
               __LINE__, typeName(), id.c_str(), status, text.c_str(), elapsed);
  }
  activeTime = now;
  answered = true;
  metaResponseCode = status;
  metaResponseDetails = text;
  metaResponseBody = body.empty() ? text : body;
  metaResponseType = status == 200 && !context.debug ? "application/x-mpegURL" : "text/plain";

  const std::shared_ptr<Channel> self = shared_from_this();
  if (listener_ != nullptr) listener_->onChannelData(self, -1, -1);
  if (status != 200 && status != 302) {
    boost::asio::post(io_, [self, status, text]() {
      if (self->opened) self->onChannelError(status, text);
    });
  }
  if (status == 200 && type == kVod) preloadCachedSegments();
}

void Channel::preloadCachedSegments() {
  core::storage::Pool* storage = core::storage::Pool::instance();
  const std::shared_ptr<core::storage::CacheBucket> cache = storage != nullptr ? storage->cacheBucket() : nullptr;
  if (!cache) return;
  const std::shared_ptr<core::storage::Bucket> store = bucket();
  const int64_t now = core::common::getTimeMicros();
  int64_t tried = 0;
  int64_t written = 0;
  for (core::supernode::MetaSegment& segment : meta.segments) {
    if (!segment.cacheFlag || segment.cacheKey.empty()) continue;
    ++tried;
    std::string data;
    if (cache->readAll(segment.cacheKey, data) < 0 || data.empty()) continue;
    const std::string name = meta.channelUrl(segment.id);
    if (!store || !store->write(name, 0, data.data(), static_cast<int64_t>(data.size()))) {
      ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Write cache to storage(%s) failedsegment(%ld), size(%d)",
                 __LINE__, typeName(), store ? store->name().c_str() : "", static_cast<long>(segment.id),
                 static_cast<int>(data.size()));
      continue;
    }
    ++written;
    const int64_t bytes = static_cast<int64_t>(data.size());
    for (core::supernode::MetaPiece& piece : segment.pieces) {
      piece.completedTime = now;
      piece.receiveProtocol = protocol::base::kProtocolLocalCache;
    }
    stat.addReceived(false, protocol::base::kProtocolLocalCache, static_cast<int64_t>(segment.pieces.size()), bytes);
    traffic.addDownloadBytes(*reportClient_, protocol::base::kProtocolLocalCache, protocol::base::kClientComputer,
                             bytes, false);
    segment.lastActiveTime = now;
    if (segment.size <= 0) segment.size = static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
    segment.updateCompletion();
    if (firstSegmentLoadTime == 0) firstSegmentLoadTime = now;
    completedSegmentId = std::max(completedSegmentId, segment.id);
    stat.totalReceiveDuration += segment.duration;
  }
  if (tried > 0 && firstStage(13)) {
    tools::collector::ClientStage stage;
    stage.act = 13;
    stage.size1 = tried;
    stage.size2 = written;
    reportClient_->sendStage(stage);
  }
  if (written > 0) traffic.flush(*reportClient_, false);
}

}  // namespace logic::base
