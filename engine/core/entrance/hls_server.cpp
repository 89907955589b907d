#include "engine/core/entrance/hls_server.h"

#include <algorithm>
#include <chrono>

#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/compression.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/url.h"

namespace core::entrance {
namespace {

struct RouteRow {
  const char* path;
  bool prefix;  // the path begins with it; else the whole path is it
  HlsServer::Route route;
  const char* action;
  bool media;
};

using R = HlsServer::Route;

// In table order; the first row that matches wins.
constexpr RouteRow kRoutes[] = {
    {"/stream", true, R::kStream, "", true},
    {"/play", false, R::kPlay, "", true},
    {"/play/stop", false, R::kPlayStop, "", false},
    {"/play/pause", false, R::kPlayPause, "", false},
    {"/play/resume", false, R::kPlayResume, "", false},
    {"/play/slice", false, R::kPlaySlice, "", true},
    {"/play/slices/", true, R::kPlaySlice, "", true},
    {"/play/file", false, R::kPlayFile, "", false},
    {"/play/cache", false, R::kPlayCache, "", true},
    {"/play/caches/", true, R::kPlayCache, "", true},
    {"/control/params", false, R::kControlParams, "", false},
    {"/show-player", false, R::kShowPlayer, "", false},
    {"/show-console", false, R::kShowConsole, "", false},
    {"/ozm", false, R::kShowConsole, "", false},
    {"/crossdomain.xml", false, R::kCrossDomain, "", false},
    {"/log/pipe", false, R::kLogPipe, "", false},
    {"/log/text", false, R::kLogText, "", false},
    {"/state/ok", false, R::kStateOk, "", false},
    {"/state/all", false, R::kStateAll, "", false},
    {"/state/current", false, R::kStateCurrent, "", false},
    {"/state/downloads", false, R::kStateDownloads, "", false},
    {"/state/play", false, R::kStatePlay, "", false},
    {"/state/list", false, R::kStateList, "", false},
    {"/state/resource", false, R::kStateResource, "", false},
    {"/state/config", false, R::kStateConfig, "", false},
    {"/download/add", false, R::kDownloadAdd, "", false},
    {"/download/readd", false, R::kDownloadAdd, "", false},
    {"/download/pause", false, R::kDownloadAction, "pause", false},
    {"/download/resume", false, R::kDownloadAction, "resume", false},
    {"/download/prefer", false, R::kDownloadAction, "prefer", false},
    {"/download/up", false, R::kDownloadAction, "up", false},
    {"/download/down", false, R::kDownloadAction, "down", false},
    {"/download/remove", false, R::kDownloadAction, "remove", false},
    {"/download/delete", false, R::kDownloadAction, "delete", false},
    {"/download/deleteall", false, R::kDownloadAction, "deleteall", false},
    {"/download/offline", false, R::kDownloadOffline, "", false},
    {"/download/online", false, R::kDownloadOnline, "", false},
    {"/support/open", false, R::kSupportOpen, "", false},
    {"/support/stop", false, R::kSupportStop, "", false},
    {"/support/state", false, R::kSupportState, "", false},
    {"/speed/start", false, R::kSpeedStart, "", false},
    {"/speed/result", false, R::kSpeedResult, "", false},
    {"/speed/stop", false, R::kSpeedStop, "", false},
};

using core::common::startsWith;

std::string queryItem(const std::map<std::string, std::string>& query, const char* name) {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// Base64 from a query value: a "+" that arrived unescaped was decoded to a
// space on the way, so spaces are turned back first.
std::string decodeBase64Param(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '+');
  return common::base64Decode(text);
}

}  // namespace

HlsServer::RouteMatch HlsServer::matchRoute(const std::string& path) {
  for (const RouteRow& row : kRoutes) {
    if (row.prefix ? startsWith(path, row.path) : path == row.path) return {row.route, row.action, row.media};
  }
  return {};
}

HlsServer::HlsServer(int64_t engineStartTime, boost::asio::io_context& io, std::shared_ptr<LogPipe> logPipe)
    : HttpServer("HLS", io, this),
      engineStartTime_(engineStartTime),
      tickTimer_(io),
      environment_(core::supernode::Enviroment::instance()),
      logPipe_(std::move(logPipe)) {
  backupPort = kBackupPort;
}

HlsServer::~HlsServer() { shutdown(); }

bool HlsServer::start(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress) {
  if (!HttpServer::start(address, port, fallback, reuseAddress)) return false;
  if (environment_ != nullptr) environment_->hlsServerPort = static_cast<uint16_t>(port);
  listenPort_ = port;
  return true;
}

bool HlsServer::stop() {
  HttpServer::stop();
  if (channelManager_) channelManager_->closeNotifiers();
  return true;
}

bool HlsServer::restart() {
  if (isStopped()) return false;
  return HttpServer::restart();
}

void HlsServer::configure(const json::Value& params) {
  if (params.isMember("logic.channel.channelCapacity")) {
    const int32_t capacity = std::clamp(params.get("logic.channel.channelCapacity").asInt(), 1, 10);
    if (channelManager_) channelManager_->setCapacity(capacity);
  }
  if (params.isMember("logic.channel.defaultMultiMode") && channelManager_)
    channelManager_->setDefaultMultiMode(params.get("logic.channel.defaultMultiMode").asBool());
  if (params.isMember("logic.channel.playedHistoryKey") && channelManager_)
    channelManager_->setPlayedHistoryKey(params.get("logic.channel.playedHistoryKey").asString());
  if (params.isMember("core.entrance.hlsServer.autoActive"))
    autoActive = params.get("core.entrance.hlsServer.autoActive").asBool();
}

bool HlsServer::startService(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress) {
  if (!start(address, port, fallback, reuseAddress)) return false;
  if (channelManager_ && !channelManager_->start()) {
    ENGINE_LOG(error, "core::entrance::HlsServer(%d)::Channel manager start failed, close listening port(%u)",
               __LINE__, port);
    HttpServer::stop();
    listenPort_ = 0;
    if (environment_ != nullptr) environment_->hlsServerPort = 0;
    return false;
  }
  if (downloadManager_) downloadManager_->initialize();
  armTick();
  return true;
}

bool HlsServer::shutdown() {
  stop();
  if (supportSession_) supportSession_->stop(true);
  if (downloadManager_) downloadManager_->stop();
  if (channelManager_) channelManager_->stop();
  if (speedTest_) speedTest_->stop();
  tickTimer_.cancel();
  return true;
}

void HlsServer::armTick() {
  tickTimer_.expires_after(std::chrono::microseconds(kTickInterval));
  std::weak_ptr<HlsServer> weak = weak_from_this();
  tickTimer_.async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->onTick(error);
  });
}

void HlsServer::onTick(const boost::system::error_code& error) {
  if (error) return;
  if (channelManager_) {
    channelManager_->checkIdle();
    channelManager_->sweepNotifiers();
    channelManager_->expireNotifiers(notifierTimeout_);
  }
  armTick();
}

void HlsServer::activate() {
  boost::asio::post(ioContext(), [self = shared_from_this()]() { self->checkAcceptor(); });
}

void HlsServer::checkAcceptor() {
  if (isStopped()) return;
  if (probeAcceptor()) {
    ENGINE_LOG(info, "core::entrance::HlsServer(%d)::Sync restart, but acceptor still active, ignore", __LINE__);
    return;
  }
  restart();
}

void HlsServer::setNetworkType(int32_t type) {
  const int32_t old = environment_ != nullptr ? environment_->networkType.load() : 0;
  ENGINE_LOG(info, "core::entrance::HlsServer(%d)::Set network type to(%d), old type(%d).", __LINE__, type, old);
  if (environment_ != nullptr) environment_->setNetworkType(type);
  using core::supernode::Enviroment;
  if (!Enviroment::isMobileNetworkType(old) && Enviroment::isMobileNetworkType(type)) {
    ENGINE_LOG(info, "core::entrance::HlsServer(%d)::Stop support log report while network switch to mobile",
               __LINE__);
    if (supportSession_) supportSession_->stop(true);
  }
  if (channelManager_) channelManager_->checkIdle();
}

void HlsServer::parseParams(HttpConnection* connection, json::Value& out) {
  out = json::Value(json::objectValue);
  for (const auto& [name, value] : connection->queryParams) out[name] = json::Value(value);
}

void HlsServer::decodePlayUrl(HttpConnection* connection, std::string& url, std::string& encoding) {
  decodePlayUrl(connection->queryParams, url, encoding);
}

void HlsServer::decodePlayUrl(const std::map<std::string, std::string>& query, std::string& url,
                              std::string& encoding) {
  url = queryItem(query, "url");
  encoding = queryItem(query, "enc");
  if (url.empty()) return;
  if (!encoding.empty() && encoding != "base64") {
    if (encoding == "defb64") {
      const std::string packed = decodeBase64Param(url);
      std::string inflated;
      if (!packed.empty() &&
          core::supernode::decompressData(packed.data(), packed.size(), inflated, true, kMaxInflatedUrlSize) == 0 &&
          !inflated.empty())
        url = inflated;
    }
    return;
  }
  url = decodeBase64Param(url);
  // A loopback play URL of this engine wrapped inside the play URL.
  if (!startsWith(url, "http://127.0")) return;
  core::supernode::Url inner;
  inner.parse(url);
  if (inner.path == "/play/cache" || startsWith(inner.path, "/play/caches/")) return;
  auto innerUrl = inner.query.find("url");
  if (innerUrl == inner.query.end()) return;
  encoding = queryItem(inner.query, "enc");
  url = innerUrl->second;
  if (encoding.empty() || encoding == "base64") url = decodeBase64Param(url);
}

bool HlsServer::onRequest(HttpConnection* connection) {
  const RouteMatch match = matchRoute(connection->path);
  connection->allowAnyOrigin = match.media;
  switch (match.route) {
    case Route::kStream:
      if (!streamFront_) break;
      if (connection->version.find("RTSP") != std::string::npos) return streamFront_->handleRtsp(connection);
      return streamFront_->handleHttpStream(connection);
    case Route::kPlay:
      if (channelManager_) return channelManager_->handlePlay(connection);
      break;
    case Route::kPlayStop:
      if (channelManager_) return channelManager_->handlePlayStop(connection);
      break;
    case Route::kPlayPause:
      if (channelManager_) return channelManager_->handlePlayPause(connection);
      break;
    case Route::kPlayResume:
      if (channelManager_) return channelManager_->handlePlayResume(connection);
      break;
    case Route::kPlaySlice:
      if (channelManager_) return channelManager_->handlePlaySlice(connection);
      break;
    case Route::kPlayFile:
      return handlePlayFile(connection);
    case Route::kPlayCache:
      return handlePlayCache(connection);
    case Route::kLogPipe:
      return handleLogPipe(connection);
    case Route::kLogText:
      return handleLogText(connection);
    case Route::kStateOk:
      return handleStateOk(connection);
    case Route::kStateAll:
      return handleStateAll(connection);
    case Route::kStateList:
      return handleStateList(connection);
    case Route::kStateResource:
      return handleStateResource(connection);
    default:
      // Unknown paths, and routes whose module is not plugged in.
      break;
  }
  ENGINE_LOG(info, "core::entrance::HlsServer(%d)::Request uri(%s) not support now", __LINE__,
             connection->path.c_str());
  return false;
}

bool HlsServer::handlePlayFile(HttpConnection* connection) {
  // Nothing plays files: the player hears so at once instead of waiting for
  // the idle sweep.
  connection->sendResponse(404, "Not Found", "text/plain", "404 - Page Not Found");
  return true;
}

bool HlsServer::handlePlayCache(HttpConnection* connection) {
  const std::string key = queryItem(connection->queryParams, "key");
  std::string mime = queryItem(connection->queryParams, "mime");
  // The type goes into the reply's head: a value with line breaks or other
  // control bytes could add header lines of its own.
  const bool plain = std::none_of(mime.begin(), mime.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (mime.empty() || !plain) mime = "text/plain";
  const core::supernode::CachedData* entry =
      environment_ != nullptr ? environment_->findCachedData(key) : nullptr;
  if (entry == nullptr) {
    connection->sendResponse(404, "Not Found", "text/plain", "Cache Not Found");
    return true;
  }
  connection->sendResponse(200, "OK", mime, entry->data);
  return true;
}

bool HlsServer::handleStateOk(HttpConnection* connection) {
  connection->sendResponse(200, "OK", "text/plain", "OK");
  return true;
}

bool HlsServer::handleStateAll(HttpConnection* connection) {
  connection->sendResponse(404, "NOT FOUND", "text/plain", "NOT FOUND");
  return true;
}

bool HlsServer::handleStateList(HttpConnection* connection) { return handleStateAll(connection); }

bool HlsServer::handleStateResource(HttpConnection* connection) { return handleStateAll(connection); }

bool HlsServer::handleLogPipe(HttpConnection* connection) {
  const auto& query = connection->queryParams;
  const int64_t minId = common::toInt64(queryItem(query, "id"), 0);
  const int64_t minTime = common::toInt64(queryItem(query, "time"), 0);
  const int32_t level = common::toInt(queryItem(query, "level"), 254);
  const int32_t limit = common::toInt(queryItem(query, "limit"), 1);
  json::Value records(json::arrayValue);
  if (logPipe_) {
    int64_t latestTime = 0;
    logPipe_->queryJson(minId, minTime, level, queryItem(query, "tags"), queryItem(query, "filter"), limit,
                        latestTime, records);
  }
  connection->sendResponse(200, "OK", "application/json", records.toFastString());
  return true;
}

bool HlsServer::handleLogText(HttpConnection* connection) {
  const auto& query = connection->queryParams;
  const int64_t minTime = common::toInt64(queryItem(query, "time"), 0);
  const int32_t level = common::toInt(queryItem(query, "level"), 254);
  const int32_t limit = common::toInt(queryItem(query, "limit"), 1);
  const int32_t compress = common::toInt(queryItem(query, "compress"), 1);
  std::string text;
  if (logPipe_)
    logPipe_->renderText(minTime, level, queryItem(query, "tags"), queryItem(query, "filter"), limit, text);
  const bool compression = connection->compression;
  connection->compression = compress != 0;
  connection->sendResponse(200, "OK", "text/plain", std::move(text));
  connection->compression = compression;
  return true;
}

}  // namespace core::entrance
