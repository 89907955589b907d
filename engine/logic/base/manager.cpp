#include "engine/logic/base/manager.h"

#include <mutex>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_parser.h"
#include "engine/core/supernode/saturating.h"
#include "engine/core/supernode/url.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/event_listener.h"
#include "engine/tools/collector/report_client.h"

namespace logic::base {
namespace {

std::mutex g_kindsMutex;
std::map<core::common::ChannelKind, Manager::ChannelMaker> g_kinds;

Manager::ChannelMaker makerOf(core::common::ChannelKind type) {
  std::lock_guard<std::mutex> lock(g_kindsMutex);
  auto it = g_kinds.find(type);
  return it != g_kinds.end() ? it->second : Manager::ChannelMaker();
}

using core::common::startsWith;
using core::common::yesNo;

// The smallest tag time a uuid may give (µs); below it the tag time is 0.
constexpr int64_t kMinUuidTagTime = 1'000'000'000'001;

}  // namespace

std::string playName(const std::string& url) {
  return core::supernode::percentEncodeControlBytes(url.substr(0, url.find_first_of("?#")));
}

void Manager::registerKind(core::common::ChannelKind type, ChannelMaker maker) {
  std::lock_guard<std::mutex> lock(g_kindsMutex);
  if (maker) {
    g_kinds[type] = std::move(maker);
  } else {
    g_kinds.erase(type);
  }
}

bool Manager::hasKind(core::common::ChannelKind type) { return static_cast<bool>(makerOf(type)); }

std::string Manager::streamUrlRefusal(const std::string& url) {
  if (url.empty()) return "no stream URL";
  core::supernode::Url parsed;
  parsed.parse(url);
  if (parsed.scheme.empty() || url.find("://") == std::string::npos) return "not a URL";
  if (parsed.scheme == "https" || parsed.scheme == "wss")
    return parsed.scheme + " is not supported, the engine speaks no TLS: use an http URL";
  if (parsed.scheme != "http" && parsed.scheme != "rtmp") return "scheme " + parsed.scheme + " is not supported";
  if (parsed.host.empty()) return "no host";
  return std::string();
}

std::string Manager::urlRefusal(const std::string& url) const {
  std::string refusal = streamUrlRefusal(url);
  if (!refusal.empty()) return refusal;
  core::supernode::Url parsed;
  parsed.parse(url);
  if (parsed.scheme == "rtmp" && !environment_.rtlStreamEnabled)
    return "rtmp is played only with real-time streams on (start key enable_rtl_stream=1, setting "
           "core.envoriment.rtlStreamEnabled), which are off";
  return std::string();
}

Manager::Manager(boost::asio::io_context& io, core::supernode::Enviroment& environment)
    : io_(io), environment_(environment), playlistWorker_(std::make_unique<core::supernode::PlaylistWorker>(io)) {
  // The authorization lives and dies with the manager; it reports a known
  // time only while it exists.
  authorization_ = std::make_shared<Authorization>(io_, [this] { openTimeSyncedChannels(); });
}

Manager::~Manager() { Manager::stop(); }

bool Manager::start() {
  if (!keyStore_.load()) {
    ENGINE_LOG(error, "logic::base::Manager(%d)::Load signing keys failed, channels cannot start", __LINE__);
    return false;
  }
  return authorization_->start();
}

bool Manager::stop() {
  // Closing may let a channel's last holder go; the table is emptied first.
  std::map<std::string, std::shared_ptr<Channel>> closing;
  closing.swap(channels_);
  for (auto& [url, channel] : closing) channel->close();
  closing.clear();
  // Readings under way are dropped; their channels are closed.
  playlistWorker_->stop();
  for (const auto& reports : draining_) reports->stop();
  draining_.clear();
  authorization_->cancel();
  keyStore_.unload();
  return true;
}

int64_t Manager::readTagTime(const json::Value& params) {
  const int64_t tagSeconds = params.get("tagtime").asInt64();
  if (tagSeconds > 0) return core::supernode::mulSaturating<int64_t>(tagSeconds, 1'000'000);
  if (!params.isMember("uuid")) return 0;
  const std::string uuid = params.get("uuid").asString();
  int64_t tagTime = 0;
  if (uuid.size() >= 25) {
    tagTime = core::supernode::mulSaturating<int64_t>(core::common::toInt64(uuid.substr(12, 13), 0), 1000);
  } else if (uuid.size() >= 22) {
    tagTime = core::supernode::mulSaturating<int64_t>(core::common::toInt64(uuid.substr(12, 10), 0), 1'000'000);
  }
  return tagTime < kMinUuidTagTime ? 0 : tagTime;
}

std::shared_ptr<Channel> Manager::open(const std::string& url, const json::Value& params,
                                       const std::map<std::string, std::string>& headers, EventListener* listener,
                                       bool fromSegmentRequest) {
  const std::string taskId = params.get("taskid").asString();
  const bool multi = params.isMember("multi") ? params.get("multi").asBool() : defaultMultiMode;
  const bool exclusive = params.get("exclusive").asBool();
  int32_t group = params.get("pip").asInt();
  if (params.isMember("group")) group = params.get("group").asInt();
  const int32_t stream = params.get("stream").asInt();
  const int64_t tagTime = readTagTime(params);

  // Only stream URLs are fetched: no local files, no other protocols, and
  // nothing sent in plain text that was meant for TLS.
  const std::string refusal = urlRefusal(url);
  if (!refusal.empty()) {
    ENGINE_LOG(error, "logic::base::Manager(%d)::Refuse channel url(%s): %s, player task(%s)", __LINE__, url.c_str(),
               refusal.c_str(), taskId.c_str());
    return nullptr;
  }
  core::supernode::Url parsed;
  parsed.parse(url);

  std::shared_ptr<Channel> reuse;
  auto found = channels_.find(url);
  if (found != channels_.end()) {
    const std::shared_ptr<Channel> channel = found->second;
    // A channel whose open failed would only repeat its error: it is opened
    // anew like an exclusive request.
    const bool failed = channel->answer().answered && channel->answer().code != 200 && channel->answer().code != 302;
    if (exclusive || failed) {
      channels_.erase(found);
      channel->close();
      ENGINE_LOG(info,
                 "logic::base::Manager(%d)::Reopen channel id(%s), exclusive(%s), last response(%d), url(%s), total "
                 "%d channel(s) now",
                 __LINE__, channel->id().c_str(), yesNo(exclusive), channel->answer().code, url.c_str(),
                 static_cast<int>(channels_.size()));
    } else {
      reuse = channel;
    }
  }

  if (!multi) {
    for (auto it = channels_.begin(); it != channels_.end();) {
      const std::shared_ptr<Channel> channel = it->second;
      if (channel == reuse || channel->groupType() != group) {
        ++it;
        continue;
      }
      ENGINE_LOG(info,
                 "logic::base::Manager(%d)::Single channel mode, close other channel id(%s), type(%s), url(%s), "
                 "total %d channel(s) now",
                 __LINE__, channel->id().c_str(), channel->typeName(), it->first.c_str(),
                 static_cast<int>(channels_.size()) - 1);
      it = channels_.erase(it);
      retire(channel, "a newer play (" + playName(url) +
                          ") closed its channel: one stream plays at a time unless the plays ask for multi=1");
    }
  }

  if (reuse) {
    reuse->setParams(params, environment_.customContextParams, headers);
    if (!reuse->answer().answered || reuse->answer().code == 200) reuse->activate(core::common::getTimeMicros(), true);
    return reuse;
  }

  if (static_cast<int64_t>(channels_.size()) >= channelCapacity) {
    if (fromSegmentRequest) return nullptr;
    closeOverflow(group, url);
  }

  const auto tag = parsed.query.find("tag");
  const std::string tagText = tag != parsed.query.end() ? tag->second : std::string();
  const auto streamId = parsed.query.find("stream_id");
  const bool live = stream >= 1 || (streamId != parsed.query.end() && !streamId->second.empty());

  Channel::Type type = live ? Channel::kLive : Channel::kVod;
  if (environment_.rtlStreamEnabled) {
    const auto scheme = parsed.query.find("scheme");
    if (parsed.scheme == "rtmp" || (live && scheme != parsed.query.end() && scheme->second == "rtmp"))
      type = Channel::kStream;
  }
  const ChannelMaker maker = makerOf(type);
  std::shared_ptr<Channel> channel = maker ? maker(url, parsed, *this, io_, listener) : nullptr;
  if (!channel) {
    ENGINE_LOG(error, "logic::base::Manager(%d)::No %s channel kind to open url(%s), player task(%s)", __LINE__,
               core::common::channelTypeName(type), url.c_str(), taskId.c_str());
    return nullptr;
  }
  channel->setGroupType(group);
  channel->setOpenedBySegmentRequest(fromSegmentRequest);
  channel->setParams(params, environment_.customContextParams, headers);
  channel->activate(core::common::getTimeMicros(), false);
  channel->setUrlTagTime(tagTime);

  const bool synced = authorization_->remoteServerTime() > 0;
  if (synced && !channel->open()) {
    ENGINE_LOG(error,
               "logic::base::Manager(%d)::Open new %s channel id(%s), stream(%d), group(%d), url(%s), player task(%s) "
               "failed, total %d channel(s) now",
               __LINE__, tagText.empty() ? "vod" : tagText.c_str(), channel->id().c_str(), stream, group, url.c_str(),
               taskId.c_str(), static_cast<int>(channels_.size()));
    channel->close();
    return nullptr;
  }
  channels_[url] = channel;
  ENGINE_LOG(info,
             "logic::base::Manager(%d)::Open %s %s channel id(%s), group(%d), url(%s), player task(%s) OK, total %d "
             "channel(s) now",
             __LINE__, synced ? "new" : "sync", live ? "live" : "vod", channel->id().c_str(), group, url.c_str(),
             taskId.c_str(), static_cast<int>(channels_.size()));
  return channel;
}

void Manager::keepDraining(const std::shared_ptr<tools::collector::ReportClient>& reports) {
  std::erase_if(draining_, [](const auto& kept) { return kept->finished(); });
  if (reports && !reports->finished()) draining_.push_back(reports);
}

void Manager::retire(const std::shared_ptr<Channel>& channel, const std::string& cause) {
  channel->close();
  if (EventListener* listener = channel->listener()) listener->onChannelClosed(channel, cause);
}

void Manager::closeOverflow(int32_t group, const std::string& url) {
  if (static_cast<int64_t>(channels_.size()) < channelCapacity) return;
  auto oldest = channels_.end();
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (it->second->groupType() != group) continue;
    if (oldest == channels_.end() || it->second->activeTime() < oldest->second->activeTime()) oldest = it;
  }
  if (oldest == channels_.end()) return;
  const std::shared_ptr<Channel> channel = oldest->second;
  ENGINE_LOG(info, "logic::base::Manager(%d)::Close one overflow channel(%s)", __LINE__, oldest->first.c_str());
  channels_.erase(oldest);
  retire(channel, core::common::format("a newer play (%s) took its channel's place: %d channels play at most",
                                       playName(url).c_str(), static_cast<int>(channelCapacity)));
}

std::shared_ptr<Channel> Manager::findById(const std::string& id) const {
  for (const auto& [url, channel] : channels_) {
    if (channel->id() == id) return channel;
  }
  return nullptr;
}

std::shared_ptr<Channel> Manager::findByUrl(const std::string& url) const {
  auto it = channels_.find(url);
  return it != channels_.end() ? it->second : nullptr;
}

bool Manager::close(const std::string& url) {
  if (startsWith(url, "http://127.0.0.1")) {
    core::supernode::Url cached;
    cached.parse(url);
    auto key = cached.query.find("key");
    if (key != cached.query.end()) environment_.eraseCachedData(key->second);
  }
  auto it = channels_.find(url);
  if (it == channels_.end()) return false;
  const std::shared_ptr<Channel> channel = it->second;
  channels_.erase(it);
  retire(channel, "its channel was stopped");
  ENGINE_LOG(info, "logic::base::Manager(%d)::Close channel id(%s), url(%s), total %d channel(s) now", __LINE__,
             channel->id().c_str(), url.c_str(), static_cast<int>(channels_.size()));
  return true;
}

bool Manager::pause(const std::string& url) {
  const std::shared_ptr<Channel> channel = findByUrl(url);
  if (!channel) return false;
  channel->pause();
  ENGINE_LOG(info, "logic::base::Manager(%d)::Pause channel id(%s), url(%s), total %d channel(s) now", __LINE__,
             channel->id().c_str(), url.c_str(), static_cast<int>(channels_.size()));
  return true;
}

bool Manager::resume(const std::string& url) {
  const std::shared_ptr<Channel> channel = findByUrl(url);
  if (!channel) return false;
  channel->resume();
  ENGINE_LOG(info, "logic::base::Manager(%d)::Resume channel id(%s), url(%s), total %d channel(s) now", __LINE__,
             channel->id().c_str(), url.c_str(), static_cast<int>(channels_.size()));
  return true;
}

void Manager::checkIdle() {
  const int64_t now = core::common::getTimeMicros();
  std::erase_if(draining_, [](const auto& kept) { return kept->finished(); });
  const bool mobile = environment_.isMobileNetwork();
  for (auto it = channels_.begin(); it != channels_.end();) {
    const std::shared_ptr<Channel> channel = it->second;
    if (channel->activeTime() + channel->maxSleepTime() < now) {
      ENGINE_LOG(info,
                 "logic::base::Manager(%d)::Close timeout channel id(%s), type(%s), url(%s), total %d channel(s) now",
                 __LINE__, channel->id().c_str(), channel->typeName(), it->first.c_str(),
                 static_cast<int>(channels_.size()) - 1);
      it = channels_.erase(it);
      retire(channel, core::common::format("its channel closed after %ld s without activity",
                                           static_cast<long>(channel->maxSleepTime() / 1'000'000)));
      continue;
    }
    if (channel->opened() && channel->hasP2p()) {
      if (mobile || channel->activeTime() + channel->p2pIdleLimit() < now || channel->paused()) {
        if (channel->isP2pActive()) {
          channel->deactivateP2p();
          ENGINE_LOG(info,
                     "logic::base::Manager(%d)::Deactive slient channel, mobile network(%s), id(%s), type(%s), "
                     "url(%s)",
                     __LINE__, yesNo(mobile), channel->id().c_str(), channel->typeName(), it->first.c_str());
        }
      } else if (!channel->isP2pActive()) {
        channel->activateP2p();
        ENGINE_LOG(info,
                   "logic::base::Manager(%d)::Activate slient channel, mobile network(%s), id(%s), type(%s), url(%s)",
                   __LINE__, yesNo(mobile), channel->id().c_str(), channel->typeName(), it->first.c_str());
      }
    }
    ++it;
  }
}

void Manager::applyParams(const json::Value& params) {
  for (const auto& [url, channel] : channels_) channel->onParamsChanged(params);
}

void Manager::openTimeSyncedChannels() {
  // A copy: opening may answer players, who may change the table.
  std::vector<std::shared_ptr<Channel>> waiting;
  for (const auto& [url, channel] : channels_) {
    if (!channel->opened() && channel->closeTime() <= 0) waiting.push_back(channel);
  }
  for (const std::shared_ptr<Channel>& channel : waiting) {
    if (channel->closeTime() > 0 || channel->open()) continue;
    ENGINE_LOG(error,
               "logic::base::Manager(%d)::Open time synced %s channel id(%s), url(%s), player task(%s) failed, total "
               "%d channel(s) now",
               __LINE__, channel->typeName(), channel->id().c_str(), channel->urlText().c_str(), channel->taskId().c_str(),
               static_cast<int>(channels_.size()));
  }
}

void Manager::setPlayedHistoryKey(const std::string& key) { playedHistory_.insert(key); }

void Manager::stateJson(const json::Value& options, json::Value& out) const {
  const Authorization& auth = *authorization_;
  json::Value& state = out["manager"];
  state = json::Value(json::objectValue);
  state["defaultMultiMode"] = defaultMultiMode;
  state["channelCapacity"] = static_cast<int32_t>(channelCapacity);
  state["downloadCapacity"] = static_cast<int32_t>(downloadCapacity);
  state["downloadParallelCount"] = static_cast<int32_t>(downloadParallelCount);
  state["authSynced"] = auth.remoteServerTime() > 0;
  state["authSyncedSuccess"] = auth.synced();
  state["authServerTimeNow"] = auth.serverTime();
  state["authRemoteServerTime"] = auth.remoteServerTime();
  state["authAbsoluteOzmTime"] = auth.uptimeAtSync();
  state["authLocalOzmTime"] = auth.localTimeAtSync();
  state["authTimeDiff"] = auth.timeOffset();
  state["playedHistoryCount"] = static_cast<uint32_t>(playedHistory_.size());

  json::Value& list = out["channels"];
  list = json::Value(json::arrayValue);
  for (const auto& [url, channel] : channels_) channel->stateJson(options, list.append(json::Value(json::objectValue)));
}

void Manager::globalStateJson(json::Value& out) const {
  int64_t downloadRate = 0;
  for (const auto& [url, channel] : channels_) {
    if (!channel->opened()) continue;
    downloadRate = channel->stat().urgentReceiveSpeed;
    break;
  }
  json::Value& global = out["global"];
  global = json::Value(json::objectValue);
  global["stop_sleep_time"] = 0;
  global["range_limitation_detector"]["mode"] = 2;
  global["range_limitation_detector"]["download_rate"] = downloadRate;
  global["latest_stop_delay_time"] = 0;
  global["latest_dispatch_delay_time"] = 0;
  global["latest_asl_delay_time"] = authorization_->lastRequestDuration();
  global["timeserver_time"] = authorization_->remoteServerTime();

  json::Value& resources = out["resources"];
  resources = json::Value(json::arrayValue);
  for (const auto& [url, channel] : channels_) {
    channel->taskStateJsonFull(resources.append(json::Value(json::objectValue)));
    if (channel->opened()) continue;
    // What channels that are not open (any more) moved, summed.
    json::Value& history = out["history_tasks"]["stats"];
    const StatData& stat = channel->stat();
    history["total_play_size"] = history.get("total_play_size").asInt64() + stat.totalReceiveBytes;
    history["download_slices"] = history.get("download_slices").asInt64() + stat.totalReceivePieces;
    history["payload_slices"] = history.get("payload_slices").asInt64() + stat.totalReceivePieces;
    history["total_send_slices"] = history.get("total_send_slices").asInt64() + stat.totalSendPieces;
    history["payload_play_state"] = 0;
    history["payload_duration"] = 0;
    history["total_send_duration"] = 0;
  }
}

}  // namespace logic::base
