// The channel's life outside the open pipeline: construction, parameters,
// activity, pause and resume, close, its timers and its transports.
#include "engine/logic/base/channel.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "engine/core/common/clock.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/playlist_limits.h"
#include "engine/core/supernode/playlist_worker.h"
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
    : type_(channelType),
      urlText_(text),
      id_(core::common::md5Hex(text)),
      manager_(owner),
      environment_(owner.environment()),
      io_(io),
      listener_(eventListener),
      url_(parsedUrl),
      store_(channelType, text, id_, [this] { return bucket(); }),
      peers_(store_),
      pipeline_(context_, store_.meta(), environment_, text),
      shareMessage_(std::make_shared<protocol::base::Message>()),
      openTimer_(io),
      protocolTimer_(io) {
  reportClient_ = std::make_shared<tools::collector::ReportClient>(io_, environment_, context_, store_.meta());
  createTime_ = activeTime_ = core::common::getTimeMicros();
}

Channel::~Channel() { Channel::close(); }

std::shared_ptr<UploadSchedule> Channel::makeUploadSchedule() {
  const UploadScheduleMaker maker = uploadScheduleMaker();
  return maker ? maker(*this) : nullptr;
}

const char* Channel::typeName() const { return core::common::channelTypeName(type_); }

bool Channel::close() {
  if (opened_) {
    traffic_.flush(*reportClient_, true);
    // What the channel reported last still goes out, after it has gone.
    reportClient_->drain(tools::collector::ReportClient::kDrainBoundMicros);
    manager_.keepDraining(reportClient_);
    reportClient_ = std::make_shared<tools::collector::ReportClient>(io_, environment_, context_, store_.meta());
  }
  opened_ = false;
  closeTime_ = core::common::getTimeMicros();

  peers_.clear();
  openTimer_.cancel();
  protocolTimer_.cancel();
  reportClient_->stop();

  if (downloader_) {
    downloader_->close();
    downloader_.reset();
  }
  gslbReads_.drop();
  metaReads_.drop();
  if (pool_) {
    pool_->close();
    pool_.reset();
  }
  if (uploadSchedule_) {
    uploadSchedule_->close();
    uploadSchedule_.reset();
  }

  store_.endAllWaits();
  const size_t heldSegments = meta().segments.size();
  // A large playlist's records are freed off the loop, and the allocator,
  // which keeps the pages of many small records for itself once they are
  // freed, gives them back to the system.
  core::supernode::MetaData released = store_.clear(type_ == kDownload);
  if (!released.segments.empty())
    manager_.playlistWorker().release(std::move(released), heldSegments >= kTrimMemorySegments);

  if (progressSlot_ >= 0) {
    environment_.releaseChannelSlot(id_);
    progressSlot_ = -1;
  }
  return true;
}

bool Channel::pause() {
  paused_ = true;
  peers_.cancelStable(core::common::getTimeMicros());
  if (opened_ && hasP2p()) deactivateP2p();
  return true;
}

bool Channel::resume() {
  paused_ = false;
  if (opened_ && !meta().segments.empty()) postSchedule(false);
  return true;
}

void Channel::setParams(const json::Value& playerParams, const json::Value& globalParams,
                        const std::map<std::string, std::string>& headers) {
  params_ = playerParams;
  taskId_ = params_.get("taskid").asString();
  if (params_.isMember("icp")) icpCode_ = params_.get("icp").asUInt();
  meta().taskId = taskId_;
  meta().rangeParamsSupported = icpCode_ == 0;
  context_.loadCdnOptions(params_, globalParams, headers);
}

void Channel::activate(int64_t now, bool playerActive) {
  activeTime_ = now;
  if (playerActive && opened_ && hasP2p() && !isP2pActive() && !environment_.isMobileNetwork() && !paused_) {
    activateP2p();
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Active to reopen channel(%s) p2p protocols ....", __LINE__,
               typeName(), urlText_.c_str());
  }
}

SegmentWait::SegmentWait(const std::shared_ptr<Channel>& channel, int64_t segmentId)
    : channel_(channel), segmentId_(segmentId), round_(channel->store().beginWait(segmentId)) {}

SegmentWait::~SegmentWait() {
  if (const std::shared_ptr<Channel> channel = channel_.lock()) channel->store().endWait(segmentId_, round_);
}

std::shared_ptr<SegmentWait> Channel::waitForSegment(int64_t segmentId) {
  if (!opened_) return nullptr;
  return std::make_shared<SegmentWait>(shared_from_this(), segmentId);
}

void Channel::markPlayerRequest(int64_t now) {
  playerFlushInterval_ = now > 0 && playerFlushTime_ > 0 ? now - playerFlushTime_ : 0;
  playerFlushMaxInterval_ = std::max(playerFlushMaxInterval_, playerFlushInterval_);
  playerFlushTime_ = now;
}

void Channel::fillContentType() { pipeline_.fillContentType(); }

void Channel::postSchedule(bool shareOnly) {
  boost::asio::post(io_, [self = shared_from_this(), shareOnly]() {
    if (self->opened_) self->schedule(shareOnly);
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
  peers_.clearOthers();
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
    if (!error && self->opened_) self->onGslbTimeout(error);
  });
}

void Channel::armMetaTimer(int64_t milliseconds) {
  openTimer_.expires_after(std::chrono::milliseconds(milliseconds));
  openTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (!error && self->opened_) self->onMetaTimeout(error);
  });
}

void Channel::armProtocolTimer(const std::shared_ptr<protocol::base::Manager>& manager, int64_t milliseconds) {
  protocolTimer_.expires_after(std::chrono::milliseconds(milliseconds));
  protocolTimer_.async_wait([self = shared_from_this(), manager](const boost::system::error_code& error) {
    if (!error && self->opened_) self->onProtocolTimeout(error, manager);
  });
}

void Channel::cancelOpenTimer() { openTimer_.cancel(); }

void Channel::startTimer(int32_t timerType, core::common::EngineTimer& timer, int64_t milliseconds) {
  timer.expires_after(std::chrono::milliseconds(std::max<int64_t>(milliseconds, 1)));
  timer.async_wait([self = shared_from_this(), timerType, &timer](const boost::system::error_code& error) {
    if (!error && self->opened_) self->onScheduleTimeout(timerType, &timer);
  });
}

void Channel::onProtocolTimeout(const boost::system::error_code& error,
                                const std::shared_ptr<protocol::base::Manager>& manager) {
  if (error || !opened_ || !manager) return;
  ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Protocol(%s) schedule timeout, channel(%s), reopen again ...",
             __LINE__, typeName(), protocol::base::protocolTypeName(manager->protocolType()), id_.c_str());
  manager->open();
}

bool Channel::firstStage(uint32_t act) {
  if (act >= 32) return true;
  const uint32_t bit = 1u << act;
  if ((stagesSent_ & bit) != 0) return false;
  stagesSent_ |= bit;
  return true;
}

core::supernode::HttpDownloader& Channel::newRequest(const char* tag) {
  dropRequest("cancel");
  earlyFailure_.clear();
  downloader_ = std::make_shared<core::supernode::HttpDownloader>(io_, this);
  downloader_->tag = tag;
  return *downloader_;
}

core::supernode::HttpDownloader& Channel::newPlaylistRequest(const char* tag) {
  core::supernode::HttpDownloader& request = newRequest(tag);
  core::supernode::limitPlaylistDownload(request, environment_.playlistLimits);
  return request;
}

std::shared_ptr<core::supernode::HttpDownloader> Channel::takeRequest(core::supernode::HttpDownloader* done) {
  if (done == nullptr || done != downloader_.get()) return nullptr;
  return std::move(downloader_);
}

void Channel::dropRequest(const char* reason) {
  if (!downloader_) return;
  downloader_->logSummary(reason);
  downloader_->close();
  downloader_.reset();
}

}  // namespace logic::base
