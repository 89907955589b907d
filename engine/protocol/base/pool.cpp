#include "engine/protocol/base/pool.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/gslb_answer.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/core/supernode/url.h"
#include "engine/json/reader.h"
#include "engine/json/writer.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/peer_address.h"

namespace protocol::base {
namespace {

constexpr const char* kGslbTag = "pool::gslb";
constexpr const char* kSelectorTag = "base::selector";

std::map<ProtocolType, Pool::ManagerFactory>& factories() {
  static std::map<ProtocolType, Pool::ManagerFactory> registry;
  return registry;
}

using core::common::yesNo;
const char* onOff(bool value) { return value ? "on" : "off"; }

}  // namespace

void Pool::registerManagerFactory(ProtocolType protocolType, ManagerFactory factory) {
  if (factory) {
    factories()[protocolType] = std::move(factory);
  } else {
    factories().erase(protocolType);
  }
}

bool Pool::hasManagerFactory(ProtocolType protocolType) { return factories().count(protocolType) != 0; }

Pool::Pool(core::supernode::Enviroment& environment, core::supernode::Context& context,
           core::supernode::MetaData& meta, boost::asio::io_context& io, EventListener* listener)
    : environment_(environment), context_(context), meta_(meta), io_(io), timer_(io), listener_(listener) {}

Pool::~Pool() { close(); }

const std::string& Pool::channelId() const { return meta_.channelId; }

std::shared_ptr<Manager> Pool::makeManager(ProtocolType protocolType) {
  auto it = factories().find(protocolType);
  if (it == factories().end()) return nullptr;
  return it->second(io_, *this, listener_);
}

int32_t Pool::open() {
  ENGINE_LOG(trace, "protocol::base::Pool(%d)::Intialize pool for type(%s), p2p group id(%s), channel(%s)", __LINE__,
             core::common::channelTypeName(meta_.type), meta_.p2pGroupId.c_str(),
             meta_.channelId.c_str());
  // The content-delivery manager tells the channel of its sessions while it
  // opens; the channel may close or drop the pool from there.
  const std::shared_ptr<Pool> self = weak_from_this().lock();
  close();
  opened = true;

  if (std::shared_ptr<Manager> cdn = makeManager(kProtocolCdn)) {
    cdn->open();
    managers_.push_back(cdn);
  } else {
    ENGINE_LOG(error, "protocol::base::Pool(%d)::No content delivery transport available, channel(%s)", __LINE__,
               meta_.channelId.c_str());
  }
  if (!opened) return 1;

  gslbTries_ = 0;
  selectorTimeouts_ = 0;
  gslbAddress_.clear();
  if (!context_.geo.empty()) {
    querySelector();
  } else {
    queryGslb();
  }
  return 1;
}

int32_t Pool::close() {
  opened = false;
  cancelTimer();
  if (query_) {
    query_->close();
    query_.reset();
  }
  gslbReads_.drop();
  p2pOpened = false;
  selectorAnswerTime = 0;
  std::list<std::shared_ptr<Manager>> closing;
  closing.swap(managers_);
  for (const std::shared_ptr<Manager>& manager : closing) manager->close();
  return 1;
}

int32_t Pool::reopenCdn() {
  for (auto it = managers_.begin(); it != managers_.end(); ++it) {
    if ((*it)->protocolType() != kProtocolCdn) continue;
    const std::shared_ptr<Manager> old = *it;
    managers_.erase(it);
    old->close();
    break;
  }
  if (std::shared_ptr<Manager> cdn = makeManager(kProtocolCdn)) {
    cdn->open();
    managers_.push_front(cdn);
  }
  return 1;
}

int32_t Pool::reopenP2p() {
  deactivateP2p();
  selectorAnswerTime = 0;
  querySelector();
  return 1;
}

int32_t Pool::deactivateP2p() {
  if (!p2pOpened) return 1;
  std::list<std::shared_ptr<Manager>> closing;
  for (auto it = managers_.begin(); it != managers_.end();) {
    if ((*it)->isStable()) {
      ++it;
      continue;
    }
    closing.push_back(*it);
    it = managers_.erase(it);
  }
  for (const std::shared_ptr<Manager>& manager : closing) manager->close();
  context_.rtmfpServerConnectedTime = 0;
  context_.trackerServerConnectedTime = 0;
  p2pOpened = false;
  return 1;
}

int32_t Pool::activateP2p() {
  if (!p2pOpened) openP2pManagers();
  return 1;
}

void Pool::dropQuery(const char* reason) {
  if (!query_) return;
  const std::shared_ptr<core::supernode::HttpDownloader> dropped = std::move(query_);
  dropped->logSummary(reason);
  dropped->close();
}

void Pool::armTimer(int64_t milliseconds, Waiting waiting) {
  timer_.expires_after(std::chrono::milliseconds(milliseconds));
  std::weak_ptr<Pool> weak = weak_from_this();
  timer_.async_wait([weak, waiting](const boost::system::error_code& error) {
    std::shared_ptr<Pool> self = weak.lock();
    if (!self) return;
    if (waiting == Waiting::kGslb) {
      self->onGslbTimeout(error);
    } else {
      self->onSelectorTimeout(error);
    }
  });
}

void Pool::cancelTimer() { timer_.cancel(); }

void Pool::queryGslb() {
  if (!context_.geo.empty()) {
    querySelector();
    return;
  }
  dropQuery("cancel");
  // A load balancer that was never configured is not asked.
  if (!environment_.isConfigured(core::supernode::Enviroment::kGslbRole)) {
    takeDefaultGslbAnswer();
    return;
  }
  query_ = std::make_shared<core::supernode::HttpDownloader>(io_, this);
  query_->engineService = true;
  armTimer(kGslbTimeoutMillis, Waiting::kGslb);
  const std::string serviceHost = environment_.serviceHost(core::supernode::Enviroment::kGslbRole);
  lastGslbUrl_ = core::common::format("http://%s/recommend?format=1", serviceHost.c_str());
  if (!gslbAddress_.empty()) query_->directHost = gslbAddress_;
  // A host name may resolve to anything: unless the host asked is itself a
  // local address, the query must not reach a service of this device.
  query_->refuseRestrictedAddresses =
      refusesLocalAddresses(hostOfUrl(gslbAddress_.empty() ? serviceHost : gslbAddress_));
  query_->tag = kGslbTag;
  core::supernode::limitGslbDownload(*query_, environment_.gslbLimits);
  // An answer of the try before, still being read, is not this try's.
  gslbReads_.drop();
  query_->start(lastGslbUrl_);
}

void Pool::querySelector() {
  if (meta_.p2pGroupId.empty()) return;
  if (!redirecting_ && !environment_.isConfigured(core::supernode::Enviroment::kSelectorRole)) return;
  dropQuery("cancel");
  query_ = std::make_shared<core::supernode::HttpDownloader>(io_, this);
  query_->engineService = true;
  armTimer(kSelectorTimeoutMillis, Waiting::kSelector);
  const std::string host =
      redirecting_ ? redirectHost_ : environment_.serviceHost(core::supernode::Enviroment::kSelectorRole);
  const std::string url = core::common::format(
      "http://%s/query?groupId=%s&type=%s&module=ozm&version=%s&geo=%s&isp=%d&country=%d&province=%d&city=%d&"
      "area=%d&appid=%d&mac=%s&hwtype=%s",
      host.c_str(), meta_.p2pGroupId.c_str(), context_.selectorType.c_str(), context_.moduleVersion.c_str(),
      context_.geo.c_str(), context_.isp, static_cast<int>(context_.countryCode), context_.province, context_.city,
      context_.area, environment_.appId, core::common::urlEscape(environment_.macAddressList()).c_str(),
      core::common::urlEscape(environment_.deviceType).c_str());
  // The same for the selector host, or for the host of a redirect unless the
  // selector that named it is local.
  query_->refuseRestrictedAddresses = refusesLocalAddresses(redirecting_ ? redirectOrigin_ : hostOfUrl(host));
  redirecting_ = false;
  query_->tag = kSelectorTag;
  query_->start(url);
}

void Pool::onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) {
  if (downloader == nullptr || downloader != query_.get()) {
    ENGINE_LOG(info, "protocol::base::Pool(%d)::Expired http complete for tag(%s), channel(%s), ignore", __LINE__,
               downloader != nullptr ? downloader->tag.c_str() : "", channelId().c_str());
    return;
  }
  const std::shared_ptr<core::supernode::HttpDownloader> done = std::move(query_);
  const std::shared_ptr<Pool> self = weak_from_this().lock();
  ENGINE_LOG(info,
             "protocol::base::Pool(%d)::Http complete for tag(%s), channel(%s), response code(%d), details(%s), "
             "size(%d)",
             __LINE__, done->tag.c_str(), channelId().c_str(), done->response.statusCode,
             done->response.statusText.c_str(), static_cast<int>(done->response.body.size()));

  if (done->tag == kGslbTag) {
    context_.gslbServerIp = done->serverAddress;
    // A try that failed early (no answer, an error status, an answer over
    // its bound, no JSON) waits out its time-out before the next one.
    if (!done->succeeded()) return;
    // A large answer is read off the loop.
    const size_t size = done->response.body.size();
    auto body = std::make_shared<std::string>(std::move(done->response.body));
    auto read = std::make_shared<core::supernode::GslbAnswerText>();
    gslbReads_.run(
        size > core::supernode::PlaylistWorker::kInlineBytes ? playlistWorker_ : nullptr,
        [body, read, limits = environment_.gslbLimits]() {
          *read = core::supernode::readGslbAnswerText(*body, limits);
          std::string().swap(*body);
        },
        [weak = weak_from_this(), read, size]() {
          const std::shared_ptr<Pool> pool = weak.lock();
          if (!pool || !pool->opened || !pool->takeGslbAnswer(std::move(*read), size)) return;
          pool->cancelTimer();
          pool->querySelector();
        });
    return;
  }

  if (done->tag == kSelectorTag) {
    // A failed query is retried when the running timer expires.
    if (!done->succeeded() || !parseSelector(done->response.body, done->serverAddress)) return;
    if (redirecting_) {
      ++redirectCount_;
      ENGINE_LOG(info, "protocol::base::Pool(%d)::Selector redirect to(%s), total %d redirect times ...", __LINE__,
                 redirectHost_.c_str(), static_cast<int>(redirectCount_));
      if (redirectCount_ <= kSelectorMaxRedirects) {
        cancelTimer();
        querySelector();
      } else {
        redirecting_ = false;
        redirectCount_ = 0;
      }
      return;
    }
    ENGINE_LOG(info,
               "protocol::base::Pool(%d)::Query from selector successfully, gather(http://%s), rtmfp(rtmfp://%s), "
               "tracker(http://%s), max peers(%d), urgent size(%d), channel(%s), rtmfp(%s), websocket(%s), "
               "webrtc(%s), upload(%s), urgent upload(%s), range interval(%d s), upload limit(%s), init "
               "throttle(%d B/s), avg throttle(%d B/s), max reserved(%d B/s)",
               __LINE__, context_.gatherServerHost.c_str(), context_.rtmfpServerHost.c_str(),
               context_.trackerServerHost.c_str(), context_.p2pMaxPeers, context_.p2pUrgentSize, channelId().c_str(),
               yesNo(!context_.protocolRtmfpDisabled), yesNo(!context_.protocolWebsocketDisabled),
               yesNo(!context_.protocolWebrtcDisabled), yesNo(context_.p2pUploadEnabled),
               yesNo(context_.p2pUrgentUploadEnabled), context_.p2pShareRangeInterval, yesNo(context_.p2pUploadLimit),
               context_.p2pUploadThrottleInit, context_.p2pUploadThrottleAverage, context_.p2pUploadMaxReserved);
    selectorAnswerTime = core::common::getTimeMicros();
    context_.selectorServerHost = done->serverAddress;
    context_.selectorConnectedTime = done->totalDuration;
    cancelTimer();
    if (listener_ != nullptr) listener_->onSelectorOpen(0);
    if (opened) openP2pManagers();
  }
}

bool Pool::parseGslb(const std::string& body) {
  return takeGslbAnswer(core::supernode::readGslbAnswerText(body, environment_.gslbLimits), body.size());
}

bool Pool::takeGslbAnswer(core::supernode::GslbAnswerText read, size_t size) {
  if (!read.read) {
    ENGINE_LOG(error, "protocol::base::Pool(%d)::Gslb response failed, details(%s), channel(%s), size(%d)", __LINE__,
               read.errors.c_str(), channelId().c_str(), static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    return false;
  }
  json::Value& answer = read.document;
  answer["ercode"] = 0;
  answer["errinfo"] = "Direct Meta";
  context_.loadGslbResponse(std::move(answer), true);
  environment_.syncClientGeo(context_);
  return true;
}

void Pool::onGslbTimeout(const boost::system::error_code& error) {
  if (error || !opened) return;
  std::string server;
  std::string url = lastGslbUrl_;
  if (query_) {
    server = query_->serverAddress;
    url = query_->url;
    dropQuery("timeout");
  } else {
    server = context_.gslbServerIp;
  }
  ++gslbTries_;
  ENGINE_LOG(error, "protocol::base::Pool(%d)::Gslb timeout, server(%s) for channel(%s), %d try times, %s", __LINE__,
             server.c_str(), channelId().c_str(), static_cast<int>(gslbTries_),
             gslbTries_ < kGslbMaxTries ? "retry again ..." : "gslb failed");
  if (gslbTries_ < kGslbMaxTries) {
    core::supernode::Url parsed;
    parsed.parse(url);
    environment_.fallbackAddressForTry(parsed.host, static_cast<int32_t>(gslbTries_), gslbAddress_);
    queryGslb();
    return;
  }

  takeDefaultGslbAnswer();
}

void Pool::takeDefaultGslbAnswer() {
  json::FastWriter writer;
  parseGslb(writer.write(core::supernode::Enviroment::defaultGslbAnswer()));
  cancelTimer();
  querySelector();
}

void Pool::onSelectorTimeout(const boost::system::error_code& error) {
  if (error || !opened) return;
  dropQuery("timeout");
  ++selectorTimeouts_;
  ENGINE_LOG(error, "protocol::base::Pool(%d)::Selector timeout for channel(%s), %d try times...", __LINE__,
             channelId().c_str(), static_cast<int>(selectorTimeouts_));
  querySelector();
}

bool Pool::parseSelector(const std::string& body, const std::string& serverAddress) {
  json::Value answer;
  json::Reader reader;
  if (!reader.parse(body, answer)) {
    ENGINE_LOG(error, "protocol::base::Pool(%d)::Parse selector response data failed:%s, channel(%s)", __LINE__,
               reader.getFormattedErrorMessages().c_str(), channelId().c_str());
    return false;
  }
  selectorResult_ = answer.get("result").asString();
  const json::Value& value = answer.get("value");
  if (selectorResult_ == "success") {
    applySelectorValue(value, hostOfUrl(serverAddress));
    return true;
  }
  if (selectorResult_ == "redirect") {
    const std::string host = value.get("mselectorId").asString();
    // The redirect names a host of its own: it must not lead to this device
    // unless the selector itself is local.
    if (refusesRemoteHost(host, hostOfUrl(serverAddress))) {
      ENGINE_LOG(error, "protocol::base::Pool(%d)::Selector redirect to local address(%s) refused, channel(%s)",
                 __LINE__, host.c_str(), channelId().c_str());
      return false;
    }
    redirecting_ = true;
    redirectHost_ = host;
    redirectOrigin_ = hostOfUrl(serverAddress);
    return true;
  }
  ENGINE_LOG(error, "protocol::base::Pool(%d)::Selector response error:%s, channel(%s)", __LINE__,
             selectorResult_.c_str(), channelId().c_str());
  return false;
}

void Pool::applySelectorValue(const json::Value& value, const std::string& originHost) {
  auto& context = context_;
  auto& environment = environment_;
  const auto has = [&](const char* key) { return value.isMember(key); };
  const auto count = [](int32_t number) { return std::clamp(number, 1, kMaxPeerCount); };
  const auto interval = [](int32_t number) { return std::min(number, kMaxIntervalSeconds); };
  // The servers the answer names must not lead to this device unless the
  // selector itself is local, as with its redirects; one that does is left
  // empty (unusable).
  const auto serverHost = [&](const char* key) {
    const std::string host = value.get(key).asString();
    if (!refusesRemoteHost(host, originHost)) return host;
    ENGINE_LOG(error, "protocol::base::Pool(%d)::Selector %s names local address(%s), refused, channel(%s)", __LINE__,
               key, host.c_str(), channelId().c_str());
    return std::string();
  };

  context.selectorValue = value;
  context.rtmfpServerHost = serverHost("rtmfpId");
  context.gatherServerHost = serverHost("proxyId");
  context.trackerServerHost = has("trackerId") ? serverHost("trackerId") : context.gatherServerHost;
  context.p2pMaxPeers = count(value.get("maxPeers").asInt());
  context.p2pUrgentSize = count(value.get("urgentSize").asInt());
  if (has("p2pUploadEnabled")) context.p2pUploadEnabled = value.get("p2pUploadEnabled").asBool();
  if (has("p2pUploadLimit")) context.p2pUploadLimit = value.get("p2pUploadLimit").asBool();
  if (has("p2pUploadThrottleInit")) context.p2pUploadThrottleInit = value.get("p2pUploadThrottleInit").asInt();
  if (has("p2pUploadThrottleAverage"))
    context.p2pUploadThrottleAverage = value.get("p2pUploadThrottleAverage").asInt();
  if (has("p2pUploadMaxReserved")) context.p2pUploadMaxReserved = value.get("p2pUploadMaxReserved").asInt();
  if (has("p2pUrgentUploadEnabled")) context.p2pUrgentUploadEnabled = value.get("p2pUrgentUploadEnabled").asBool();
  if (has("p2pMaxParallelRequestPieces"))
    context.p2pMaxParallelRequestPieces = std::clamp(value.get("p2pMaxParallelRequestPieces").asInt(), 0, kMaxPeerCount);
  if (has("p2pMaxUrgentRequestPieces"))
    context.p2pMaxUrgentRequestPieces = std::clamp(value.get("p2pMaxUrgentRequestPieces").asInt(), 0, kMaxPeerCount);
  if (has("fetchRate")) context.p2pFetchRate = value.get("fetchRate").asDouble();
  if (has("cdnSlowThresholdRate")) context.cdnSlowThresholdRate = value.get("cdnSlowThresholdRate").asDouble();
  if (has("hbInterval")) {
    const int32_t seconds = value.get("hbInterval").asInt();
    context.heartbeatInterval = seconds < 3 ? 2 : interval(seconds);
  }
  if (const int32_t seconds = value.get("statReportInterval").asInt(); seconds > 0)
    context.statReportInterval = interval(seconds);
  if (const int32_t seconds = value.get("livePlayOffset").asInt(); seconds > 0) environment.livePlayOffset = seconds;
  if (has("specialPlayerTimeOffset")) {
    environment.specialPlayerTimeOffset = value.get("specialPlayerTimeOffset").asInt();
    context.specialPlayerTimeOffset = environment.specialPlayerTimeOffset;
  }
  if (has("specialPlayerTimeLimit")) {
    environment.specialPlayerTimeLimit = value.get("specialPlayerTimeLimit").asInt();
    context.specialPlayerTimeLimit = environment.specialPlayerTimeLimit;
  }
  if (has("downloadSpeedRatio") && environment.downloadSpeedRatio < 0 && context.downloadSpeedRatio < 0)
    context.downloadSpeedRatio = value.get("downloadSpeedRatio").asDouble();

  // The storage values change what is set at engine start; an answer that
  // does not name them leaves them as they are.
  if (has("storageMemoryCapacity")) {
    auto* storage = core::storage::Pool::instance();
    if (storage != nullptr && storage->memoryBucket()) {
      const auto& bucket = storage->memoryBucket();
      bucket->setCapacity(value.get("storageMemoryCapacity").asInt64());
      ENGINE_LOG(trace, "protocol::base::Pool(%d)::Set memory storage bucket data capacity( %ld/%ld bytes)...",
                 __LINE__, static_cast<long>(bucket->capacity()), static_cast<long>(bucket->used()));
    }
  }
  if (has("storageLiveMemory")) {
    const bool before = environment.liveStorageMemoryOnly;
    environment.liveStorageMemoryOnly = value.get("storageLiveMemory").asBool();
    ENGINE_LOG(trace, "protocol::base::Pool(%d)::Set live storage memory from %s to %s, take effect next time...",
               __LINE__, onOff(before), onOff(environment.liveStorageMemoryOnly));
  }
  if (has("storageVodMemory")) {
    const bool before = environment.vodStorageMemoryOnly;
    environment.vodStorageMemoryOnly = value.get("storageVodMemory").asBool();
    ENGINE_LOG(trace, "protocol::base::Pool(%d)::Set vod storage memory from %s to %s, take effect next time...",
               __LINE__, onOff(before), onOff(environment.vodStorageMemoryOnly));
  }

  const json::Value& protocols = value.get("protocols");
  context.protocolCdnDisabled = protocols.get("cdn").get("disabled").asBool();
  context.protocolRtmfpDisabled = protocols.get("rtmfp").get("disabled").asBool();
  context.protocolWebsocketDisabled = protocols.get("websocket").get("disabled").asBool();
  context.protocolWebrtcDisabled = protocols.get("webrtc").get("disabled").asBool();

  // The service has sent the share-range interval under two names; the
  // plain one wins when both are there.
  const char* rangeKey = has("p2pShareRangeInterval")    ? "p2pShareRangeInterval"
                         : has("p2pShareRangeInterval_") ? "p2pShareRangeInterval_"
                                                         : nullptr;
  if (rangeKey != nullptr) context.p2pShareRangeInterval = std::clamp(value.get(rangeKey).asInt(), 2, kMaxIntervalSeconds);
}

void Pool::openP2pManagers() {
  if (meta_.p2pGroupId.empty() || p2pOpened || selectorAnswerTime <= 0 || environment_.isMobileNetwork()) return;
  const std::shared_ptr<Pool> self = weak_from_this().lock();
  const struct {
    ProtocolType type;
    bool disabled;
  } peers[] = {
      {kProtocolRtmfp, context_.protocolRtmfpDisabled || environment_.protocolRtmfpDisabled},
      {kProtocolWebsocket, context_.protocolWebsocketDisabled || environment_.protocolWebsocketDisabled},
  };
  for (const auto& peer : peers) {
    if (peer.disabled) continue;
    std::shared_ptr<Manager> manager = makeManager(peer.type);
    if (!manager) continue;  // that transport is not part of this build
    manager->open();
    manager->setMaxPeers(context_.p2pMaxPeers);
    managers_.push_back(manager);
  }
  p2pOpened = true;
}

}  // namespace protocol::base
