// The channel's life outside the open pipeline: construction, parameters,
// activity, pause and resume, close, its timers and its transports.
#include "engine/logic/base/channel.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "engine/core/common/clock.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session.h"
#include "engine/tools/collector/report_client.h"

namespace logic::base {
namespace {

std::mutex g_makerMutex;
Channel::UploadScheduleMaker g_uploadScheduleMaker;

Channel::UploadScheduleMaker uploadScheduleMaker() {
  std::lock_guard<std::mutex> lock(g_makerMutex);
  return g_uploadScheduleMaker;
}

}  // namespace

void Channel::setUploadScheduleMaker(UploadScheduleMaker maker) {
  std::lock_guard<std::mutex> lock(g_makerMutex);
  g_uploadScheduleMaker = std::move(maker);
}

Channel::Channel(Type channelType, const std::string& text, const core::supernode::Url& parsedUrl, Manager& owner,
                 boost::asio::io_context& io, logic::base::EventListener* eventListener)
    : type(channelType),
      urlText(text),
      id(core::common::md5Hex(text)),
      url(parsedUrl),
      shareMessage(std::make_shared<protocol::base::Message>()),
      openTimer_(io),
      protocolTimer_(io),
      manager_(owner),
      environment_(owner.environment()),
      io_(io),
      listener_(eventListener) {
  meta.type = type;
  meta.sourceUrl = urlText;
  meta.channelId = id;
  reportClient_ = std::make_shared<tools::collector::ReportClient>(io_, environment_, context, meta);
  createTime = activeTime = core::common::getTimeMicros();
}

Channel::~Channel() { Channel::close(); }

std::shared_ptr<UploadSchedule> Channel::makeUploadSchedule() {
  const UploadScheduleMaker maker = uploadScheduleMaker();
  return maker ? maker(*this) : nullptr;
}

const char* Channel::typeName() const { return core::common::channelTypeName(type); }

bool Channel::close() {
  if (opened) traffic.flush(*reportClient_, true);
  opened = false;
  closeTime = core::common::getTimeMicros();

  stablePeers.clear();
  otherPeers.clear();
  openTimer_.cancel();
  protocolTimer_.cancel();
  reportClient_->stop();

  if (downloader_) {
    downloader_->close();
    downloader_.reset();
  }
  if (pool_) {
    pool_->close();
    pool_.reset();
  }
  if (uploadSchedule_) {
    uploadSchedule_->close();
    uploadSchedule_.reset();
  }

  if (type != kDownload) {
    if (std::shared_ptr<core::storage::Bucket> store = bucket()) {
      for (const core::supernode::MetaSegment& segment : meta.segments) store->remove(meta.channelUrl(segment.id));
    }
  }
  while (!meta.segments.empty()) meta.segments.pop_back();
  meta.reindex();

  if (progressSlot >= 0) {
    environment_.releaseChannelSlot(id);
    progressSlot = -1;
  }
  return true;
}

bool Channel::pause() {
  paused = true;
  const int64_t now = core::common::getTimeMicros();
  // A copy: cancelling may change the list.
  const std::list<std::shared_ptr<Peer>> peers = stablePeers;
  for (const std::shared_ptr<Peer>& peer : peers) {
    if (peer->pendingRequestCount <= 0) continue;
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Peer paused, peer id(%s), address(%s)", __LINE__, typeName(),
               peer->session ? peer->session->id.c_str() : "", peer->session ? peer->session->address.c_str() : "");
    releasePeerRequests(peer->serialNumber);
    cancelPeerRequests(now, false, peer);
  }
  if (opened && hasP2p()) deactivateP2p();
  return true;
}

bool Channel::resume() {
  paused = false;
  if (opened && !meta.segments.empty()) postSchedule(false);
  return true;
}

void Channel::setParams(const json::Value& playerParams, const json::Value& globalParams,
                        const std::map<std::string, std::string>& headers) {
  params = playerParams;
  taskId = params.get("taskid").asString();
  if (params.isMember("icp")) icpCode = params.get("icp").asUInt();
  meta.taskId = taskId;
  meta.rangeParamsSupported = icpCode == 0;
  context.loadCdnOptions(params, globalParams, headers);
}

void Channel::activate(bool playerActive) {
  activeTime = core::common::getTimeMicros();
  if (playerActive && opened && hasP2p() && !isP2pActive() && !environment_.isMobileNetwork() && !paused) {
    activateP2p();
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Active to reopen channel(%s) p2p protocols ....", __LINE__,
               typeName(), urlText.c_str());
  }
}

void Channel::markPlayerRequest(int64_t now) {
  playerFlushInterval = now > 0 && playerFlushTime > 0 ? now - playerFlushTime : 0;
  playerFlushMaxInterval = std::max(playerFlushMaxInterval, playerFlushInterval);
  playerFlushTime = now;
}

void Channel::fillContentType() {
  if (metaResponseCode == 200) metaResponseType = context.debug ? "text/plain" : "application/x-mpegURL";
}

void Channel::postSchedule(bool shareOnly) {
  boost::asio::post(io_, [self = shared_from_this(), shareOnly]() {
    if (self->opened) self->schedule(shareOnly);
  });
}

void Channel::onParamsChanged(const json::Value& changed) { (void)changed; }

void Channel::onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) {
  (void)timerType;
  (void)timer;
}

void Channel::onChannelError(int32_t code, const std::string& text) {
  (void)code;
  (void)text;
}

std::shared_ptr<core::storage::Bucket> Channel::bucket() {
  core::storage::Pool* storage = core::storage::Pool::instance();
  return storage != nullptr ? storage->dataBucket() : nullptr;
}

bool Channel::activateP2p() {
  if (!pool_) return false;
  pool_->activateP2p();
  return true;
}

bool Channel::deactivateP2p() {
  otherPeers.clear();
  if (!pool_) return false;
  pool_->deactivateP2p();
  return true;
}

bool Channel::isP2pActive() const { return pool_ && pool_->p2pOpened; }

bool Channel::hasP2p() const { return pool_ && pool_->selectorAnswerTime > 0; }

// Timers. A handler runs only for a wait that was not cancelled, on a channel
// that is still open.

void Channel::armGslbTimer(int64_t milliseconds) {
  openTimer_.expires_after(std::chrono::milliseconds(milliseconds));
  openTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (!error && self->opened) self->onGslbTimeout(error);
  });
}

void Channel::armMetaTimer(int64_t milliseconds) {
  openTimer_.expires_after(std::chrono::milliseconds(milliseconds));
  openTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (!error && self->opened) self->onMetaTimeout(error);
  });
}

void Channel::armProtocolTimer(const std::shared_ptr<protocol::base::Manager>& manager, int64_t milliseconds) {
  protocolTimer_.expires_after(std::chrono::milliseconds(milliseconds));
  protocolTimer_.async_wait([self = shared_from_this(), manager](const boost::system::error_code& error) {
    if (!error && self->opened) self->onProtocolTimeout(error, manager);
  });
}

void Channel::cancelOpenTimer() { openTimer_.cancel(); }

void Channel::startTimer(int32_t timerType, core::common::EngineTimer& timer, int64_t milliseconds) {
  timer.expires_after(std::chrono::milliseconds(std::max<int64_t>(milliseconds, 1)));
  timer.async_wait([self = shared_from_this(), timerType, &timer](const boost::system::error_code& error) {
    if (!error && self->opened) self->onScheduleTimeout(timerType, &timer);
  });
}

void Channel::onProtocolTimeout(const boost::system::error_code& error,
                                const std::shared_ptr<protocol::base::Manager>& manager) {
  if (error || !opened || !manager) return;
  ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Protocol(%s) schedule timeout, channel(%s), reopen again ...",
             __LINE__, typeName(), protocol::base::protocolTypeName(manager->protocolType()), id.c_str());
  manager->open();
}

bool Channel::firstStage(uint32_t act) {
  if (act >= 32) return true;
  const uint32_t bit = 1u << act;
  if ((stagesSent & bit) != 0) return false;
  stagesSent |= bit;
  return true;
}

void Channel::dropRequest(const char* reason) {
  if (!downloader_) return;
  downloader_->logSummary(reason);
  downloader_->close();
  downloader_.reset();
}

}  // namespace logic::base
