// Discovery over HTTP: the selector's "/query" and the gather host's
// "/heartBeat".
#include <algorithm>
#include <chrono>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/url.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/rtmfp/manager.h"
#include "engine/protocol/rtmfp/manager_impl.h"

namespace protocol::rtmfp {
namespace {

// How much of an answer that is no JSON the log shows.
constexpr int kAnswerExcerpt = 128;

int excerptLength(const std::string& body) { return static_cast<int>(std::min<size_t>(body.size(), kAnswerExcerpt)); }

}  // namespace

ManagerImplv1::ManagerImplv1(Manager& owner) : ManagerImpl(owner), timer_(owner.io()), requestTimer_(owner.io()) {}

ManagerImplv1::~ManagerImplv1() { ManagerImplv1::shutdown(); }

void ManagerImplv1::shutdown() {
  timer_.cancel();
  requestTimer_.cancel();
  if (download_) {
    download_->close();
    download_.reset();
  }
  ManagerImpl::shutdown();
}

bool ManagerImplv1::usableHost(const std::string& host, const char* tag) {
  if (!protocol::base::isHostAndPort(host)) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::selector response failed, data do not include valid tag %s",
               __LINE__, tag);
    return false;
  }
  // A remote selector must not send the engine to services of this device.
  if (!ManagerImpl::acceptableServerHost(host, selectorHost_)) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::selector response failed, tag %s names a local address %s",
               __LINE__, tag, host.c_str());
    return false;
  }
  return true;
}

int32_t ManagerImplv1::init() {
  if (ManagerImpl::init() == 0) return 0;
  if (owner_.state != 0) ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "init", __LINE__);
  heartbeatInterval_ = Settings::heartbeatMinMs();
  core::supernode::Context& context = owner_.context();
  // The pool's selector answer named the servers: they are checked as an
  // answer of our own would be.
  selectorHost_ = protocol::base::hostOfUrl(context.selectorServerHost);
  if (!context.rtmfpServerHost.empty() && !context.gatherServerHost.empty() &&
      usableHost(context.rtmfpServerHost, "rtmfpId") && usableHost(context.gatherServerHost, "proxyId")) {
    ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv1(%d)::Info from selector has avaiable: [%s, %s]", __LINE__,
               context.rtmfpServerHost.c_str(), context.gatherServerHost.c_str());
    rtmfpServer_ = context.rtmfpServerHost;
    gatherHost_ = context.gatherServerHost;
    const int64_t hinted = int64_t{context.heartbeatInterval} * 1000;
    heartbeatInterval_ = static_cast<uint32_t>(std::clamp<int64_t>(hinted, Settings::heartbeatMinMs(),
                                                                    int64_t{protocol::base::Pool::kMaxIntervalSeconds} * 1000));
    owner_.state = 1;
    timeStamp_ = core::common::getTimeMicros();
    dispatch();
    return 1;
  }
  if (!context.selectorServerHost.empty()) {
    selectorHost_ = context.selectorServerHost;
  } else {
    selectorHost_ = owner_.environment().rewriteHost(Settings::defaultSelectorHost(owner_.environment()));
  }
  timeStamp_ = core::common::getTimeMicros();
  dispatch();
  return 1;
}

void ManagerImplv1::on_open() {
  if (owner_.state != 1) ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "on_open", __LINE__);
  owner_.state = 2;
  const int64_t now = core::common::getTimeMicros();
  owner_.context().rtmfpServerConnectedTime = now - timeStamp_;
  timeStamp_ = now;
  dispatch();
}

void ManagerImplv1::dispatch() {
  if (!current()) return;
  if (download_) {
    download_->close();
    download_.reset();
  }
  requestTimer_.cancel();
  const core::supernode::Context& context = owner_.context();
  core::supernode::Url url;
  url.scheme = "http";
  auto& query = url.query;
  const int32_t state = owner_.state;
  if (state == 0) {
    // Nothing is sent to a placeholder: discovery has nowhere to go.
    if (core::supernode::Enviroment::isPlaceholderHost(selectorHost_)) {
      ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::No peer selector configured (%s), discovery stops",
                 __LINE__, selectorHost_.c_str());
      return;
    }
    url.host = selectorHost_;
    url.path = "/query";
    query["module"] = "ozm";
    query["groupId"] = owner_.groupId();
    query["type"] = context.selectorType;
    query["version"] = context.moduleVersion;
  } else if (state == 1) {
    if (run_server(rtmfpServer_, refusesLocalServer(selectorHost_)) == 0) {
      owner_.state = 4;
      if (owner_.listener() != nullptr) owner_.listener()->onProtocolManagerOpen(owner_.shared_from_this(), -1);
    }
    return;
  } else if (state == 2) {
    url.host = gatherHost_;
    url.path = "/heartBeat";
    const int32_t neighbors = static_cast<int32_t>(admitted_.size());
    query["module"] = "ozm";
    query["tid"] = "1";
    query["ver"] = context.selectorType + "." + context.moduleVersion;
    query["groupId"] = owner_.groupId();
    query["peerId"] = owner_.peerId;
    query["rtmfpId"] = rtmfpServer_;
    query["ispId"] = std::to_string(context.isp);
    query["pos"] = std::to_string(context.playingPosition);
    query["neighbors"] = std::to_string(neighbors);
    query["arealevel1"] = context.country;
    query["arealevel2"] = std::to_string(context.province);
    query["arealevel3"] = std::to_string(context.city);
    const int32_t room = owner_.maxPeers - neighbors;
    if (room <= 0) {
      query["query"] = "0";
    } else {
      query["query"] = "1";
      query["expect"] = std::to_string(2 * room);
    }
  } else {
    ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv1(%d)::Dispatch task called under unexpected state: %d", __LINE__,
               state);
    return;
  }
  download_ = std::make_shared<core::supernode::HttpDownloader>(owner_.io(), this);
  download_->engineService = true;
  download_->tag = state == 0 ? "rtmfp::selector" : "rtmfp::gather";
  // A host that is a name must not lead to this device's own services,
  // unless the host is itself local.
  download_->refuseRestrictedAddresses = protocol::base::refusesLocalAddresses(protocol::base::hostOfUrl(url.host));
  const std::string text = url.toString();
  ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv1(%d)::Request with url: %s", __LINE__, text.c_str());
  // The downloader has no time-out of its own.
  requestTimer_.expires_after(std::chrono::milliseconds(kRequestTimeoutMillis));
  std::weak_ptr<ManagerImpl> weak = weak_from_this();
  requestTimer_.async_wait([weak](const boost::system::error_code& error) {
    const std::shared_ptr<ManagerImpl> self = weak.lock();
    if (!error && self && !self->isShutDown()) static_cast<ManagerImplv1&>(*self).onRequestTimeout();
  });
  download_->start(text);
}

void ManagerImplv1::onRequestTimeout() {
  if (!current() || !download_) return;
  const std::shared_ptr<core::supernode::HttpDownloader> late = std::move(download_);
  late->logSummary("timeout");
  late->close();
  try {
    failRequest(0);
  } catch (const StopTask&) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::Request has halt because of an fatal error", __LINE__);
  }
}

void ManagerImplv1::failRequest(int32_t status) {
  const std::string url = download_ ? download_->url : std::string();
  handle_result(-2);
  ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::Request url \"%s\" fail: %d for %d times, current state %d",
             __LINE__, url.c_str(), status, retryCount_, owner_.state);
}

void ManagerImplv1::onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) {
  if (!current() || downloader == nullptr || downloader != download_.get()) return;
  const std::shared_ptr<ManagerImpl> keep = shared_from_this();
  requestTimer_.cancel();
  try {
    if (!downloader->success || downloader->response.statusCode != 200) {
      failRequest(downloader->response.statusCode);
      return;
    }
    const std::string body = downloader->response.body;
    if (owner_.state == 2) {
      if (!handle_result(parse_gather(body))) return;
      if (timeStamp_ != 0) {
        owner_.context().gatherServerConnectedTime = core::common::getTimeMicros() - timeStamp_;
        timeStamp_ = 0;
      }
      const bool full = static_cast<int32_t>(admitted_.size()) >= owner_.maxPeers;
      schedule(full ? 2 * int64_t{heartbeatInterval_} : int64_t{heartbeatInterval_});
    } else if (owner_.state == 0) {
      if (!handle_result(parse_selector(body))) return;
      const int64_t now = core::common::getTimeMicros();
      owner_.context().selectorConnectedTime = now - timeStamp_;
      timeStamp_ = now;
      owner_.state = 1;
      dispatch();
    }
  } catch (const StopTask&) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::Request has halt because of an fatal error", __LINE__);
    return;
  }
  retryCount_ = 0;
}

bool ManagerImplv1::handle_result(int32_t code) {
  ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv1(%d)::resp parsing return %d", __LINE__, code);
  switch (code) {
    case 0:
      return true;
    case -1:
      schedule(5);
      return false;
    case -2:
      ++retryCount_;
      schedule(std::min<int64_t>(int64_t{retryCount_} * Settings::retryStepMs(), Settings::retryMaxMs()));
      return false;
    case -3:
      schedule(Settings::retryMaxMs());
      return false;
    default:
      throw StopTask();
  }
}

void ManagerImplv1::schedule(int64_t milliseconds) {
  lastScheduleMillis_ = std::max<int64_t>(milliseconds, 5);
  timer_.expires_after(std::chrono::milliseconds(lastScheduleMillis_));
  std::weak_ptr<ManagerImpl> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) {
    const std::shared_ptr<ManagerImpl> self = weak.lock();
    if (!error && self && !self->isShutDown()) static_cast<ManagerImplv1&>(*self).dispatch();
  });
}

int32_t ManagerImplv1::parse_selector(const std::string& body) {
  if (body.empty()) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::selector response failed: no content", __LINE__);
    return -2;
  }
  json::Value answer;
  json::Reader reader;
  if (!reader.parse(body, answer) || !answer.isObject() || answer.isNull()) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::selector response failed, partily details(%.*s), all size(%d)",
               __LINE__, excerptLength(body), body.c_str(), static_cast<int>(body.size()));
    return -2;
  }
  const std::string result = answer.get("result").asString();
  const json::Value& value = answer.get("value");
  if (result == "success") {
    if (!answer.isMember("value")) {
      ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::selector response failed, data do not include valid value",
                 __LINE__);
      return -2;
    }
    const std::string rtmfpId = value.get("rtmfpId").asString();
    if (rtmfpId.empty() || !usableHost(rtmfpId, "rtmfpId")) {
      if (rtmfpId.empty())
        ENGINE_LOG(error,
                   "protocol::rtmfp::ManagerImplv1(%d)::selector response failed, data do not include valid tag %s",
                   __LINE__, "rtmfpId");
      return -2;
    }
    ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv1(%d)::selector told tag [%s] is %s", __LINE__, "rtmfpId",
               rtmfpId.c_str());
    const std::string proxyId = value.get("proxyId").asString();
    if (proxyId.empty() || !usableHost(proxyId, "proxyId")) {
      if (proxyId.empty())
        ENGINE_LOG(error,
                   "protocol::rtmfp::ManagerImplv1(%d)::selector response failed, data do not include valid tag %s",
                   __LINE__, "proxyId");
      return -2;
    }
    ENGINE_LOG(trace, "protocol::rtmfp::ManagerImplv1(%d)::selector told tag [%s] is %s", __LINE__, "proxyId",
               proxyId.c_str());
    rtmfpServer_ = rtmfpId;
    gatherHost_ = proxyId;
    core::supernode::Context& context = owner_.context();
    const auto clampCount = [](int32_t number) { return std::clamp(number, 1, protocol::base::Pool::kMaxPeerCount); };
    if (value.isMember("maxPeers")) context.p2pMaxPeers = clampCount(value.get("maxPeers").asInt());
    owner_.setMaxPeers(context.p2pMaxPeers);
    if (value.isMember("urgentSize")) context.p2pUrgentSize = clampCount(value.get("urgentSize").asInt());
    if (value.isMember("fetchRate")) context.p2pFetchRate = std::clamp(value.get("fetchRate").asDouble(), 0.0, 1.0);
    return 0;
  }
  if (result == "redirect") {
    const std::string selector = value.get("mselectorId").asString();
    if (selector.empty()) {
      ENGINE_LOG(error,
                 "protocol::rtmfp::ManagerImplv1(%d)::selector response failed, an redirect resp has no selectorId "
                 "being specified",
                 __LINE__);
      return -2;
    }
    if (!usableHost(selector, "mselectorId")) return -2;
    ENGINE_LOG(info, "protocol::rtmfp::ManagerImplv1(%d)::selector is redirected to %s", __LINE__, selector.c_str());
    selectorHost_ = selector;
    return -1;
  }
  if (result == "failed") {
    ENGINE_LOG(info, "protocol::rtmfp::ManagerImplv1(%d)::selector response told request is failed", __LINE__);
    return -3;
  }
  ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::selector response failed: unexpect response type(%s)",
             __LINE__, result.c_str());
  return -2;
}

int32_t ManagerImplv1::parse_gather(const std::string& body) {
  if (body.empty()) return 0;
  json::Value answer;
  json::Reader reader;
  if (!reader.parse(body, answer) || !answer.isObject() || answer.isNull()) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::gather response failed, partily details(%.*s), all size(%d)",
               __LINE__, excerptLength(body), body.c_str(), static_cast<int>(body.size()));
    return -2;
  }
  const std::string result = answer.get("result").asString();
  if (result == "success") {
    const json::Value& value = answer.get("value");
    // No list at all is a success that names nobody.
    if (!value.isArray() && !value.isNull()) {
      ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::gather response failed, data do not include valid value",
                 __LINE__);
      return -2;
    }
    // The answer lists about twice the room; a longer list is cut there.
    size_t left = static_cast<size_t>(Settings::listedIdsPerPeer()) * static_cast<size_t>(owner_.maxPeers);
    for (const json::Value& id : value) {
      if (left-- == 0) break;
      add_peer_hex(id.asString());
    }
    update_node_count();
    return 0;
  }
  if (result == "again") return -2;
  if (result == "failed") {
    ENGINE_LOG(info, "protocol::rtmfp::ManagerImplv1(%d)::gather response told request is failed", __LINE__);
    return -3;
  }
  ENGINE_LOG(error, "protocol::rtmfp::ManagerImplv1(%d)::gather response failed: unexpect response type(%s)", __LINE__,
             result.c_str());
  return -2;
}

}  // namespace protocol::rtmfp
