/*
 * Answers the engine's local HTTP requests: a route table maps the path to a route, and the
 * dispatcher checks the Host header for state and control routes, then builds the reply or hands
 * the connection to the module concerned. The channel, download, support, speed, stream and log
 * modules may each be absent, so they are tested before use. Service start opens the port first,
 * then starts the channel manager, the download manager and a repeating timer; shutdown closes the
 * port before it stops the modules. Control parameters and network changes are written to the
 * shared environment object, which the reports read back.
 */
#include "engine/core/entrance/hls_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/key_store.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/compression.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/url.h"
#include "engine/json/reader.h"

namespace core::entrance {
namespace {

// A row ties a path to a route; the dispatcher uses action and media after the match, so paths can
// share a route and differ only in these two.
struct RouteRow {
  const char* path;
  bool prefix;  // the path begins with it; else the whole path is it
  HlsServer::Route route;
  // The verb passed to the download manager; it is set on the kDownloadAction rows and empty on
  // the others.
  const char* action;
  // Copied into the connection's allowAnyOrigin before dispatch. It is true for stream, play,
  // slice and cache rows, and false for state, control and download rows.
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

// A missing item and an empty one look the same to the caller. Header maps are read through this
// too, with lower-case names such as "host".
std::string queryItem(const std::map<std::string, std::string>& query, const char* name) {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// The routes only local clients of this server may reach: a request whose
// Host header names another host (a web page reaching us through a name of
// its own) is refused.
bool isLocalOnlyRoute(HlsServer::Route route) {
  // A new route that reads state or changes the engine has to be listed here, because the default
  // lets a request through under whatever Host it names. Play, stream, player page and console
  // page routes are left out on purpose of that default.
  switch (route) {
    case R::kControlParams:
    case R::kLogPipe:
    case R::kLogText:
    case R::kStateOk:
    case R::kStateAll:
    case R::kStateCurrent:
    case R::kStateDownloads:
    case R::kStatePlay:
    case R::kStateList:
    case R::kStateResource:
    case R::kStateConfig:
    case R::kDownloadAdd:
    case R::kDownloadAction:
    case R::kDownloadOffline:
    case R::kDownloadOnline:
    case R::kSupportOpen:
    case R::kSupportStop:
    case R::kSupportState:
    case R::kSpeedStart:
    case R::kSpeedResult:
    case R::kSpeedStop:
      return true;
    default:
      return false;
  }
}

// Custom context or media parameters: a JSON object (comments allowed) of
// scalar members, at most HlsServer::kMaxCustomParamsSize bytes of text.
// Their members go into every channel's requests.
bool readCustomParams(const std::string& text, json::Value& out, std::string& error) {
  // The size is checked before parsing, so an oversized text costs no parse.
  if (text.size() > HlsServer::kMaxCustomParamsSize) {
    error = common::format("text of %zu bytes, more than %zu", text.size(), HlsServer::kMaxCustomParamsSize);
    return false;
  }
  json::Reader reader;
  json::Value parsed;
  if (!reader.parse(text, parsed)) {
    error = reader.getFormattedErrorMessages();
    return false;
  }
  if (parsed.type() != json::objectValue) {
    error = "not a JSON object";
    return false;
  }
  // One level is enough to check, since a nested array or object is itself refused. An empty
  // object passes and so clears the parameters set earlier.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (it->type() == json::arrayValue || it->type() == json::objectValue) {
      error = common::format("member(%s) is not a number, text, boolean or null", it.memberName().c_str());
      return false;
    }
  }
  // The result is written only after the checks have passed; a refused text leaves the caller's
  // value as it was.
  out = std::move(parsed);
  return true;
}

// The texts of the process record that the host statistics leave empty. The
// command line may carry the start string, whose settings and secret items
// are hidden as on the console.
void fillProcessTexts(common::ProcessInfo& record) {
  // One buffer serves both calls. readlink() writes no closing NUL, so the text is built from the
  // returned length, while getcwd() does end its text; a failure of either gives an empty text.
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  record.binaryPath = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  record.workingPath = ::getcwd(path, sizeof(path)) != nullptr ? std::string(path) : std::string();
  // The kernel separates the arguments in this file with NUL bytes, so it is read whole as binary
  // and split at them.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  common::splitToVector(raw, arguments, '\0');
  record.commandLine.clear();
  for (const std::string& argument : arguments) {
    // Empty pieces are skipped, so they add no stray spaces to the joined line.
    if (argument.empty()) continue;
    if (!record.commandLine.empty()) record.commandLine += ' ';
    // Each argument is masked on its own before it is joined. Adding the raw argument here would
    // put the start string's secrets into the state reports.
    record.commandLine += startParamsForDisplay(argument);
  }
}

// The CPU share is not written here: buildSystemReport() adds it for the engine's own process
// alone, the one whose share updateSystemStats() works out.
void processJson(const common::ProcessInfo& record, json::Value& out) {
  out["id"] = record.id;
  out["parentId"] = record.parentId;
  out["binaryPath"] = record.binaryPath;
  out["commandLine"] = record.commandLine;
  out["workingPath"] = record.workingPath;
  out["zombie"] = record.zombie;
  out["threadCount"] = record.threadCount;
  out["virtualMemorySize"] = record.virtualMemorySize;
  out["physicalMemorySize"] = record.physicalMemorySize;
  out["userTime"] = record.userTime;
  out["kernelTime"] = record.kernelTime;
  out["creationTime"] = record.creationTime;
}

// A report has room for one address per kind, so the first in the list stands for the interface;
// an empty list gives an empty text.
std::string firstAddressText(const std::vector<common::Ipv4Address>& list) {
  return list.empty() ? std::string() : list.front().ipString();
}

// Without a bucket the result is an empty object rather than null, so a reader can look up members
// either way.
void bucketJson(const std::shared_ptr<core::storage::Bucket>& bucket, json::Value& out) {
  out = json::Value(json::objectValue);
  if (!bucket) return;
  out["name"] = bucket->name();
  out["dataSize"] = bucket->used();
  out["dataCapacity"] = bucket->capacity();
}

}  // namespace

// Rows with prefix set accept longer paths: "/play/slices/7.ts" reaches kPlaySlice. The others
// need the whole path, which is why the early "/play" row does not swallow "/play/stop". Case and
// a trailing slash count, and a path that matches no row yields a default RouteMatch.
HlsServer::RouteMatch HlsServer::matchRoute(const std::string& path) {
  for (const RouteRow& row : kRoutes) {
    if (row.prefix ? startsWith(path, row.path) : path == row.path) return {row.route, row.action, row.media};
  }
  return {};
}

void HlsServer::stripRtspAuthority(std::string& target) {
  static constexpr char kScheme[] = "rtsp://";
  // sizeof counts the closing NUL, so one is taken off to get the scheme's 7 characters. The
  // length test comes first, so a shorter target is never compared.
  if (target.size() < sizeof kScheme - 1 ||
      common::compare(target.substr(0, sizeof kScheme - 1).c_str(), kScheme, true) != 0)
    return;
  // The search starts behind the scheme; from the beginning it would stop at the scheme's own
  // slashes.
  const size_t slash = target.find('/', sizeof kScheme - 1);
  target = slash == std::string::npos ? std::string("/") : target.substr(slash);
}

// The base class receives this before the members below it are constructed, so it must not call
// back into the server from its constructor. The environment pointer may be null and is tested at
// each use.
HlsServer::HlsServer(int64_t engineStartTime, boost::asio::io_context& io, std::shared_ptr<LogPipe> logPipe)
    : HttpServer("HLS", io, this),
      engineStartTime_(engineStartTime),
      tickTimer_(io),
      environment_(core::supernode::Enviroment::instance()),
      logPipe_(std::move(logPipe)) {
  backupPort = kBackupPort;
}

// An owner may have called shutdown() before, so its steps have to bear being run a second time.
HlsServer::~HlsServer() { shutdown(); }

// Opens the port only; startService() is the call that also starts the managers and the timer. The
// port is read again after the base call, so a port the base has written back is the one recorded.
bool HlsServer::start(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress) {
  if (!HttpServer::start(address, port, fallback, reuseAddress)) return false;
  if (environment_ != nullptr) environment_->hlsServerPort = static_cast<uint16_t>(port);
  // hostAllowed() compares the port in a Host header with this value, so it has to be the port
  // clients really connect to.
  listenPort_ = port;
  return true;
}

// Closes the port and the connections that wait for an answer, but leaves the managers running;
// shutdown() is what stops those.
bool HlsServer::stop() {
  HttpServer::stop();
  if (channelManager_) channelManager_->closeNotifiers();
  return true;
}

// A server that was stopped stays stopped: a late restart request must not open the port again.
bool HlsServer::restart() {
  if (isStopped()) return false;
  return HttpServer::restart();
}

// Applies just the keys that are present, so a partial set of settings leaves the rest unchanged.
// Settings meant for the channel manager are dropped when none is attached, so it has to be
// attached before this call.
void HlsServer::configure(const json::Value& params) {
  if (params.isMember("logic.channel.channelCapacity")) {
    // Out of range values are pulled to the nearest limit: 0 gives 1 and 25 gives 10.
    const int32_t capacity = std::clamp(params.get("logic.channel.channelCapacity").asInt(), 1, 10);
    if (channelManager_) channelManager_->setCapacity(capacity);
  }
  if (params.isMember("logic.channel.defaultMultiMode") && channelManager_)
    channelManager_->setDefaultMultiMode(params.get("logic.channel.defaultMultiMode").asBool());
  if (params.isMember("logic.channel.playedHistoryKey") && channelManager_)
    channelManager_->setPlayedHistoryKey(params.get("logic.channel.playedHistoryKey").asString());
  if (params.isMember("core.entrance.hlsServer.autoActive"))
    autoActive = params.get("core.entrance.hlsServer.autoActive").asBool();
  if (params.isMember("core.entrance.hlsServer.headTimeout")) {
    // Seconds; at least one.
    const int64_t seconds = std::max<int64_t>(1, params.get("core.entrance.hlsServer.headTimeout").asInt());
    // Kept in microseconds: 5 becomes 5000000, while 0 and negative settings become 1000000.
    headTimeout = seconds * 1'000'000;
  }
  if (params.isMember("core.entrance.hlsServer.sendTimeout")) {
    // Seconds; at least one.
    const int64_t seconds = std::max<int64_t>(1, params.get("core.entrance.hlsServer.sendTimeout").asInt());
    sendTimeout = seconds * 1'000'000;
  }
  if (params.isMember("core.entrance.hlsServer.playAnswerTimeout") && channelManager_) {
    // Seconds, 1 to 300 (beyond that the player's connection times out).
    const int64_t seconds = std::clamp<int64_t>(params.get("core.entrance.hlsServer.playAnswerTimeout").asInt(), 1,
                                                kNotifierTimeout / 1'000'000);
    // The upper limit is the notifier timeout in seconds, so the manager's own answer is due no
    // later than the moment the waiting connection is dropped.
    channelManager_->setPlayAnswerTimeout(seconds * 1'000'000);
  }
  if (params.isMember(kConsoleHostKey)) consoleHost_ = params.get(kConsoleHostKey).asString();
  if (params.isMember(kTestStreamHostKey)) testStreamHost_ = params.get(kTestStreamHostKey).asString();
  if (params.isMember(kTestStreamIdKey)) testStreamId_ = params.get(kTestStreamIdKey).asString();
}

// Brings up the whole service. On false the port is closed again and nothing has been armed, so
// the caller may try once more.
bool HlsServer::startService(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress) {
  if (!start(address, port, fallback, reuseAddress)) return false;
  // The port is already open here, so a channel manager that fails to start has to undo it. Both
  // records of the port go back to 0; otherwise the environment would go on naming a port nobody
  // listens on.
  if (channelManager_ && !channelManager_->start()) {
    ENGINE_LOG(error, "core::entrance::HlsServer(%d)::Channel manager start failed, close listening port(%u)",
               __LINE__, port);
    // The base stop is called directly because this class's stop() would also close the notifiers
    // of a manager that did not start.
    HttpServer::stop();
    listenPort_ = 0;
    if (environment_ != nullptr) environment_->hlsServerPort = 0;
    return false;
  }
  if (downloadManager_) downloadManager_->initialize();
  // Armed last, so a failed start leaves no timer behind.
  armTick();
  return true;
}

bool HlsServer::shutdown() {
  // The port goes first, so that no new request reaches a module that is being stopped below.
  stop();
  if (supportSession_) supportSession_->stop(true);
  if (downloadManager_) downloadManager_->stop();
  if (channelManager_) channelManager_->stop();
  if (speedTest_) speedTest_->stop();
  // A cancelled wait ends with an error, and onTick() returns on an error without arming the next
  // one. That ends the chain of ticks.
  tickTimer_.cancel();
  return true;
}

// Setting a new expiry cancels a wait still pending, so calling this twice does not leave two
// ticks running. The server must be owned by a shared_ptr, as otherwise the weak pointer is empty
// and the tick does nothing.
void HlsServer::armTick() {
  tickTimer_.expires_after(std::chrono::microseconds(kTickInterval));
  std::weak_ptr<HlsServer> weak = weak_from_this();
  tickTimer_.async_wait([weak](const boost::system::error_code& error) {
    // The timer holds a weak pointer only: a strong one, renewed with each tick, would keep the
    // server alive for ever.
    if (auto self = weak.lock()) self->onTick(error);
  });
}

// One tick arms the next when its work is done, so a slow sweep delays the following one instead
// of overlapping it.
void HlsServer::onTick(const boost::system::error_code& error) {
  if (error) return;
  if (channelManager_) {
    channelManager_->checkIdle();
    channelManager_->sweepNotifiers();
    channelManager_->expireNotifiers(notifierTimeout_);
  }
  armTick();
}

// Posts the check to the event loop instead of running it on the caller's thread. The captured
// shared pointer keeps the server alive until the check has run.
void HlsServer::activate() {
  boost::asio::post(ioContext(), [self = shared_from_this()]() { self->checkAcceptor(); });
}

// Tests whether the listening socket still works and restarts the server only if it does not, so
// repeated activations leave a working port alone.
void HlsServer::checkAcceptor() {
  if (isStopped()) return;
  if (probeAcceptor()) {
    ENGINE_LOG(info, "core::entrance::HlsServer(%d)::Sync restart, but acceptor still active, ignore", __LINE__);
    return;
  }
  restart();
}

void HlsServer::setNetworkType(int32_t type) {
  // The old type must be read before the new one is stored, since the test below looks for the
  // moment of change. Without an environment it counts as 0.
  const int32_t old = environment_ != nullptr ? environment_->networkType.load() : 0;
  ENGINE_LOG(info, "core::entrance::HlsServer(%d)::Set network type to(%d), old type(%d).", __LINE__, type, old);
  if (environment_ != nullptr) environment_->setNetworkType(type);
  using core::supernode::Enviroment;
  // Only a step from a non-mobile type to a mobile one ends the support session; a change between
  // two mobile types leaves it running.
  if (!Enviroment::isMobileNetworkType(old) && Enviroment::isMobileNetworkType(type)) {
    ENGINE_LOG(info, "core::entrance::HlsServer(%d)::Stop support log report while network switch to mobile",
               __LINE__);
    if (supportSession_) supportSession_->stop(true);
  }
  if (channelManager_) channelManager_->checkIdle();
  // A download that could not reach its host tries it on the new network.
  if (downloadManager_) downloadManager_->networkChanged();
}

// Each value is stored as text, so code that reads these parameters relies on the conversions of
// json::Value, for instance asBool() on "1".
void HlsServer::parseParams(HttpConnection* connection, json::Value& out) {
  out = json::Value(json::objectValue);
  for (const auto& [name, value] : connection->queryParams) out[name] = json::Value(value);
}

void HlsServer::decodePlayUrl(HttpConnection* connection, std::string& url, std::string& encoding) {
  decodePlayUrl(connection->queryParams, url, encoding);
}

// Gets the real media URL and its encoding out of a play query. An absent or "base64" encoding is
// decoded, "defb64" is decoded and inflated, and another name such as "raw" leaves the URL as
// given. Only the base64 branch goes on to look for a wrapped play URL.
void HlsServer::decodePlayUrl(const std::map<std::string, std::string>& query, std::string& url,
                              std::string& encoding) {
  url = queryItem(query, "url");
  encoding = queryItem(query, "enc");
  if (url.empty()) return;
  if (!encoding.empty() && encoding != "base64") {
    if (encoding == "defb64") {
      // The item is base64 around compressed data. If decoding or inflating fails, or the result
      // is empty, url keeps the packed text. The size limit stops a short item from inflating into
      // a huge one.
      const std::string packed = common::base64DecodeQueryValue(url);
      std::string inflated;
      if (!packed.empty() &&
          core::supernode::decompressData(packed.data(), packed.size(), inflated, true, kMaxInflatedUrlSize) == 0 &&
          !inflated.empty())
        url = inflated;
    }
    return;
  }
  // With enc absent this branch runs too, so plain URLs have to come with an encoding such as
  // "raw".
  url = common::base64DecodeQueryValue(url);
  // A loopback play URL of this engine wrapped inside the play URL.
  if (!startsWith(url, "http://127.0")) return;
  core::supernode::Url inner;
  inner.parse(url);
  // A cache URL is itself the thing to play, because the engine serves its data from there; it
  // must not be unwrapped even if it has a "url" item.
  if (inner.path == "/play/cache" || startsWith(inner.path, "/play/caches/")) return;
  auto innerUrl = inner.query.find("url");
  if (innerUrl == inner.query.end()) return;
  encoding = queryItem(inner.query, "enc");
  url = innerUrl->second;
  // One level is unwrapped. An inner encoding other than base64 stays packed and is reported
  // through encoding.
  if (encoding.empty() || encoding == "base64") url = common::base64DecodeQueryValue(url);
}

// Returns true when the request was taken, even if its reply is sent later by a callback, and
// false when nothing here handles it, which leaves the reply to the caller.
bool HlsServer::onRequest(HttpConnection* connection) {
  // RTSP clients send an absolute target, so scheme and authority have to go before the route
  // table sees the path.
  if (connection->version.find("RTSP") != std::string::npos) {
    stripRtspAuthority(connection->path);
    stripRtspAuthority(connection->url);
  }
  const RouteMatch match = matchRoute(connection->path);
  // Set before a reply can be sent, so it also holds for the replies that other modules write.
  connection->allowAnyOrigin = match.media;
  // The check stands in front of the dispatch, so a refused request never reaches a handler and
  // changes nothing.
  if (isLocalOnlyRoute(match.route) && !hostAllowed(connection)) {
    ENGINE_LOG(warning, "core::entrance::HlsServer(%d)::Refuse request uri(%s) for host(%s) from(%s)", __LINE__,
               connection->path.c_str(), queryItem(connection->headers, "host").c_str(), connection->peer.c_str());
    connection->sendResponse(403, "Forbidden", "text/plain", "403 - Forbidden");
    return true;
  }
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
    case Route::kStateConfig:
      return handleStateConfig(connection);
    case Route::kStateCurrent:
      return handleStateCurrent(connection);
    case Route::kStatePlay:
      // When the channel manager is absent or declines the request, it goes on to the unhandled
      // end just like an unknown path.
      if (handleStatePlay(connection)) return true;
      break;
    case Route::kControlParams:
      return handleControlParams(connection);
    case Route::kCrossDomain:
      return handleCrossDomain(connection);
    case Route::kShowPlayer:
      return handleShowPlayer(connection);
    case Route::kShowConsole:
      return handleShowConsole(connection);
    case Route::kSupportOpen:
      if (supportSession_) return handleSupportOpen(connection);
      break;
    case Route::kSupportStop:
      if (supportSession_) return handleSupportStop(connection);
      break;
    case Route::kSupportState:
      if (supportSession_) return handleSupportState(connection);
      break;
    case Route::kSpeedStart:
      if (speedTest_) return handleSpeedStart(connection);
      break;
    case Route::kSpeedResult:
      if (speedTest_) return handleSpeedResult(connection);
      break;
    case Route::kSpeedStop:
      if (speedTest_) return handleSpeedStop(connection);
      break;
    case Route::kStateDownloads:
      if (downloadManager_) return handleStateDownloads(connection);
      break;
    case Route::kDownloadAdd:
      if (downloadManager_) return handleDownloadAdd(connection);
      break;
    case Route::kDownloadAction:
      // Paths such as "/download/pause" and "/download/up" share this route; the verb from the
      // matched row tells them apart.
      if (downloadManager_) return handleDownloadAction(connection, match.action);
      break;
    case Route::kDownloadOffline:
      if (downloadManager_) return handleDownloadOffline(connection);
      break;
    case Route::kDownloadOnline:
      if (downloadManager_) return handleDownloadOnline(connection);
      break;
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

// Serves a piece of data held in the environment under a key, with the content type the request
// asks for.
bool HlsServer::handlePlayCache(HttpConnection* connection) {
  const std::string key = queryItem(connection->queryParams, "key");
  std::string mime = queryItem(connection->queryParams, "mime");
  // The type goes into the reply's head: a value with line breaks or other
  // control bytes could add header lines of its own.
  const bool plain = std::none_of(mime.begin(), mime.end(), [](char c) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
    // wrongly count as a control byte.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (mime.empty() || !plain) mime = "text/plain";
  // The entry belongs to the environment, so the pointer is used at once and not kept. A missing
  // environment is answered like a missing key.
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

// Answers 404 itself and returns true, so the request counts as handled. The list and resource
// routes share this answer.
bool HlsServer::handleStateAll(HttpConnection* connection) {
  connection->sendResponse(404, "NOT FOUND", "text/plain", "NOT FOUND");
  return true;
}

bool HlsServer::handleStateList(HttpConnection* connection) { return handleStateAll(connection); }

bool HlsServer::handleStateResource(HttpConnection* connection) { return handleStateAll(connection); }

// Returns log records as a JSON array, by default a single one. Without a log pipe the array is
// empty, not an error. The latest time that the query hands back is not needed here;
// onSupportReport() passes it on to its caller.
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

// Same filters as the log pipe route, but rendered as plain text. The reply is compressed unless
// the request says compress=0.
bool HlsServer::handleLogText(HttpConnection* connection) {
  const auto& query = connection->queryParams;
  const int64_t minTime = common::toInt64(queryItem(query, "time"), 0);
  const int32_t level = common::toInt(queryItem(query, "level"), 254);
  const int32_t limit = common::toInt(queryItem(query, "limit"), 1);
  const int32_t compress = common::toInt(queryItem(query, "compress"), 1);
  std::string text;
  if (logPipe_)
    logPipe_->renderText(minTime, level, queryItem(query, "tags"), queryItem(query, "filter"), limit, text);
  // The flag belongs to the connection, which can carry further requests, so the old value is put
  // back once this reply is sent.
  const bool compression = connection->compression;
  connection->compression = compress != 0;
  connection->sendResponse(200, "OK", "text/plain", std::move(text));
  connection->compression = compression;
  return true;
}

// Accepts a Host that is "localhost" or the very address the client connected to, with this
// server's port if one is given. A web page that reaches the engine through a name of its own
// sends that name in Host and so fails here.
bool HlsServer::hostAllowed(HttpConnection* connection) const {
  const auto header = connection->headers.find("host");
  // A request without the header passes: browsers always send one, so this case comes from other
  // kinds of client.
  if (header == connection->headers.end()) return true;
  const std::string& host = header->second;
  std::string name = host;
  std::string port;
  bool portGiven = false;
  // An IPv6 address stands in brackets because it has colons of its own: "[::1]:8000" gives the
  // name "[::1]" and the port 8000. After the closing bracket only a colon and a port may follow.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portGiven = true;
      port = rest.substr(1);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    portGiven = true;
    port = host.substr(colon + 1);
  }
  if (portGiven) {
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    // These limits must come before std::stoul, which throws on an empty or non-numeric text. Five
    // digits give at most 99999, which fits the 32-bit comparison below.
    if (port.empty() || port.size() > 5 || !digits) return false;
    // Compared as 32 bits, so a number above 65535 is not cut down to one that happens to match.
    if (static_cast<uint32_t>(std::stoul(port)) != listenPort_.load()) return false;
  }
  common::toLower(name);
  if (name == "localhost") return true;
  boost::system::error_code error;
  // The address is that of the socket's local end, so a client that connects through a network
  // address of this machine may name that address. If the socket can no longer tell it, the
  // request is refused.
  const auto local = connection->socket().local_endpoint(error);
  if (error) return false;
  const std::string address = local.address().to_string();
  // The bracketed form covers IPv6, where the socket's text has no brackets. The comparison is by
  // text, so the Host must spell the address as to_string() does.
  return name == address || name == "[" + address + "]";
}

// A constant reply: the value does not depend on the engine's settings.
bool HlsServer::handleStateConfig(HttpConnection* connection) {
  json::Value reply(json::objectValue);
  json::Value& state = reply["state"];
  state["type"] = "config";
  state["config"]["running"]["disable_proxy"] = false;
  connection->sendResponse(200, "OK", "application/json; charset=utf-8", reply.toStyledString());
  return true;
}

// Gives the short state by default and the full support report with ozm=1 or higher. Both go out
// compressed.
bool HlsServer::handleStateCurrent(HttpConnection* connection) {
  json::Value params;
  parseParams(connection, params);
  json::Value reply(json::objectValue);
  if (common::toInt(queryItem(connection->queryParams, "ozm"), 0) >= 1) {
    int64_t lastLogTime = 0;
    onSupportReport(params, reply, lastLogTime);
  } else {
    json::Value& state = reply["state"];
    state["type"] = "current";
    json::Value& app = state["app"];
    const int64_t boot = common::System::getBootTime();
    const int64_t now = common::getSystemTimeMicros() / common::kMicrosPerSecond;
    // Held at 0 in case the system clock has been set back to before the start time.
    const int64_t running = std::max<int64_t>(now - boot, 0);
    app["version"] = core::supernode::Enviroment::versionText();
    app["start_time"] = common::formatLocalDateTime(static_cast<time_t>(boot));
    app["current_time"] = common::formatLocalDateTime(static_cast<time_t>(now));
    app["real_start_time"] = common::formatLocalDateTime(static_cast<time_t>(engineStartTime_));
    // For example, 3725 seconds give "01:02:05.0". Hours are not reduced to days, so 90000 seconds
    // give "25:00:00.0".
    app["running_time"] = common::format("%02d:%02d:%02d.%d", static_cast<int>(running / 3600),
                                         static_cast<int>(running / 60 % 60), static_cast<int>(running % 60), 0);
    if (channelManager_) channelManager_->globalStateJson(state);
  }
  const bool compression = connection->compression;
  connection->compression = true;
  connection->sendResponse(200, "OK", "application/json; charset=utf-8", reply.toFastString());
  connection->compression = compression;
  return true;
}

// False tells the dispatcher that nobody has answered.
bool HlsServer::handleStatePlay(HttpConnection* connection) {
  return channelManager_ && channelManager_->handleStatePlay(connection);
}

// The HTTP status is 200 even when an item was refused; the caller has to look at errorCode in the
// reply.
bool HlsServer::handleControlParams(HttpConnection* connection) {
  json::Value reply(json::objectValue);
  applyControlParams(connection->queryParams, reply);
  connection->sendResponse(200, "OK", "application/json; charset=utf-8", reply.toFastString());
  return true;
}

// Applies each item on its own and echoes the value really used. A refused item does not stop the
// others, and errorCode keeps the last failure in key order: "log.level=3&zzz=1" sets the level
// and still reports 20 for "zzz". Without an environment the values are echoed but stored nowhere
// there.
void HlsServer::applyControlParams(const std::map<std::string, std::string>& items, json::Value& reply) {
  core::supernode::Enviroment* environment = environment_;
  common::Log* log = common::Log::instance();
  int32_t errorCode = 0;
  std::string errorDetails;
  // The switches: "true" or a non-zero number turn peer-to-peer on; the
  // protocol and storage switches take "1" only.
  const auto numberOrTrue = [](const std::string& value) { return value == "true" || common::toInt(value, 0) != 0; };
  // The pointer to member picks the flag, so the switches share one store-and-echo step.
  const auto setSwitch = [&](const std::string& key, bool on, bool core::supernode::Enviroment::*field) {
    if (environment != nullptr) environment->*field = on;
    reply[key] = on;
  };
  using Env = core::supernode::Enviroment;
  for (const auto& [key, value] : items) {
    if (key == "enviroment.networkType" || key == "set_net_type") {
      const int32_t type = common::toInt(value, 0);
      // Goes through setNetworkType() rather than writing the field, because a change of network
      // also affects the support session, the channels and the downloads.
      setNetworkType(type);
      reply[key] = type;
    } else if (key == "enviroment.p2pEnabled" || key == "downloader.enable_pp") {
      setSwitch(key, numberOrTrue(value), &Env::p2pEnabled);
    } else if (key == "enviroment.p2pUploadEnabled") {
      setSwitch(key, numberOrTrue(value), &Env::p2pUploadEnabled);
    } else if (key == "enviroment.protocolCdnDisabled") {
      setSwitch(key, value == "1", &Env::protocolCdnDisabled);
    } else if (key == "enviroment.protocolRtmfpDisabled") {
      setSwitch(key, value == "1", &Env::protocolRtmfpDisabled);
    } else if (key == "enviroment.protocolWebsocketDisabled") {
      setSwitch(key, value == "1", &Env::protocolWebsocketDisabled);
    } else if (key == "enviroment.protocolWebrtcDisabled") {
      setSwitch(key, value == "1", &Env::protocolWebrtcDisabled);
    } else if (key == "enviroment.liveStorageMemoryOnly") {
      setSwitch(key, value == "1", &Env::liveStorageMemoryOnly);
    } else if (key == "enviroment.vodStorageMemoryOnly") {
      setSwitch(key, value == "1", &Env::vodStorageMemoryOnly);
    } else if (key == "enviroment.defaultGslbTss" || key == "gslb.tss") {
      if (environment != nullptr) environment->defaultGslbTss = value;
      reply[key] = value;
    } else if (key == "enviroment.defaultGslbM3v" || key == "gslb.m3v") {
      if (environment != nullptr) environment->defaultGslbM3v = value;
      reply[key] = value;
    } else if (key == "enviroment.defaultGslbExpect" || key == "gslb.expect") {
      // At least 1, and kept as text: "0" is stored and echoed as "1".
      const std::string expect = common::toString(std::max(common::toInt(value, 0), 1));
      if (environment != nullptr) environment->defaultGslbExpect = expect;
      reply[key] = expect;
    } else if (key == "enviroment.customContextParams" || key == "enviroment.customMediaParams") {
      const bool context = key == "enviroment.customContextParams";
      json::Value parsed;
      std::string error;
      if (!readCustomParams(value, parsed, error)) {
        errorCode = 2;
        errorDetails = std::string(context ? "Parse custom context json parameters failed: "
                                           : "Parse custom media json parameters failed: ") +
                       error;
        // Leaves the stored parameters as they were and goes on with the next item.
        continue;
      }
      if (environment != nullptr)
        (context ? environment->customContextParams : environment->customMediaParams) = parsed;
      reply[key] = parsed;
    } else if (key == "enviroment.specialPlayerTimeOffset") {
      const int32_t offset = common::toInt(value, 0);
      if (environment != nullptr) environment->specialPlayerTimeOffset = offset;
      reply[key] = offset;
    } else if (key == "enviroment.downloadSpeedRatio") {
      // An empty value and an unreadable one differ: the first stores -1, the second falls back to
      // 0.
      const double ratio = value.empty() ? -1.0 : common::toDouble(value, 0.0);
      if (environment != nullptr) environment->downloadSpeedRatio = ratio;
      reply[key] = ratio;
    } else if (key == "log.level" || key == "log.type") {
      const bool levels = key == "log.level";
      const uint32_t current = log == nullptr ? 0 : levels ? log->getLevels() : log->getTypes();
      // The present mask is the fallback, so a value that is not a number leaves the log setting
      // unchanged.
      const uint32_t mask = common::toUInt(value, current);
      if (log != nullptr) levels ? log->setLevels(mask) : log->setTypes(mask);
      reply[key] = mask;
    } else {
      // The proxy keys get a log line of their own and then the same code 20 as an unknown key.
      if (key == "enviroment.globalProxyUrl" || key == "network.proxy")
        ENGINE_LOG(warning,
                   "core::entrance::HlsServer(%d)::Refuse to set the global proxy through control key(%s): the "
                   "application sets it",
                   __LINE__, key.c_str());
      errorCode = 20;
      errorDetails = common::format("Key(%s) not supported yet", key.c_str());
    }
  }
  reply["errorCode"] = errorCode;
  reply["errorDetails"] = errorDetails;
  // The channel manager gets the complete set as text, including items refused above, and only
  // after the environment has been updated.
  if (channelManager_) {
    json::Value params(json::objectValue);
    for (const auto& [key, value] : items) params[key] = value;
    channelManager_->applyParams(params);
  }
}

bool HlsServer::handleCrossDomain(HttpConnection* connection) {
  connection->sendResponse(200, "OK", "text/xml",
                           "<?xml version=\"1.0\"?>\r\n<cross-domain-policy><allow-access-from domain=\"*\" />"
                           "</cross-domain-policy>");
  return true;
}

// Builds a signed live URL for the player page when the request names no stream. The keys are
// loaded afresh on each call, and without a secret the key item is simply empty.
std::string HlsServer::testStreamUrl() const {
  core::common::KeyStore keys;
  keys.load();
  const std::string platform = "1001";
  // Valid for 300 seconds. The same value is signed below and sent as the tm item; if the two
  // differed, the signature would not fit the URL.
  const int64_t expiry = common::getSystemTimeMicros() / common::kMicrosPerSecond + 300;
  const std::string secret = keys.secretFor(platform);
  const std::string key =
      secret.empty() ? std::string() : common::KeyStore::liveSignature(testStreamId_, expiry, secret);
  const std::string osType = environment_ != nullptr ? environment_->osType : std::string();
  return common::format(
      "http://%s/gslb?stream_id=%s&tag=live&ext=m3u8&sign=live_web&format=2&expect=2&scheme=rtmp&termid=1&pay=0"
      "&uid=0&ostype=%s&hwtype=un&platid=10&splatid=%s&playid=1&tm=%ld&key=%s&bcloud=",
      testStreamHost_.c_str(), common::urlEncode(testStreamId_).c_str(), common::urlEncode(osType).c_str(),
      platform.c_str(), static_cast<long>(expiry), key.c_str());
}

bool HlsServer::handleShowPlayer(HttpConnection* connection) {
  std::string encoding = queryItem(connection->queryParams, "enc");
  std::string url = queryItem(connection->queryParams, "url");
  // The built-in stream URL is plain text, so it is marked "raw", which decodePlayUrl() passes
  // through undecoded. A URL from the request keeps its own encoding, since /play does the
  // decoding.
  if (url.empty()) {
    encoding = "raw";
    url = testStreamUrl();
  }
  // Both values are URL-encoded again because they become items of the /play query in the page.
  // Literal percent signs are doubled for the format call.
  connection->sendResponse(
      200, "OK", "text/html",
      common::format("<html><head></head><body width='100%%' height='100%%' style='margin:0;border:0;'>\t<video "
                     "controls autoplay='autoplay' width='100%%' height='100%%' src='/play?enc=%s&url=%s' "
                     "autoplay='autoplay'></video></body></html>",
                     common::urlEncode(encoding).c_str(), common::urlEncode(url).c_str()));
  return true;
}

// The page is only a frame around the console host. It passes on the Host the browser used, so the
// console page can learn which engine to talk to. The frame's address has no scheme and takes that
// of this page.
bool HlsServer::handleShowConsole(HttpConnection* connection) {
  const std::string host = common::urlEncode(queryItem(connection->headers, "host"));
  connection->sendResponse(
      200, "OK", "text/html",
      common::format(
          "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
          "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n"
          "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n<head>\r\n"
          "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\r\n"
          "<title>OZM Console</title>\r\n</head>\r\n<body style=\"margin:0;\">\r\n"
          "<iframe src=\"//%s/?host=%s\" frameborder=\"0\" style=\"position:absolute;top:0;left:0;right:0;"
          "bottom:0;width:100%%;height:100%%;border:0;\"></iframe>\r\n</body>\r\n</html>\r\n",
          consoleHost_.c_str(), host.c_str()));
  return true;
}

// The session sends the reply itself, so its result is passed on as the handled flag.
bool HlsServer::handleSupportOpen(HttpConnection* connection) {
  json::Value params;
  parseParams(connection, params);
  return supportSession_->open(connection, params);
}

// Reports success whether or not a session was running, so a client may repeat the call.
bool HlsServer::handleSupportStop(HttpConnection* connection) {
  supportSession_->stop(true);
  json::Value reply(json::objectValue);
  reply["errorCode"] = 0;
  connection->sendResponse(200, "OK", "application/json; charset=utf-8", reply.toFastString());
  return true;
}

// Relies on the dispatcher's check that a support session exists, as the other support handlers
// do.
bool HlsServer::handleSupportState(HttpConnection* connection) {
  json::Value reply(json::objectValue);
  supportSession_->status(reply);
  connection->sendResponse(200, "OK", "application/json; charset=utf-8", reply.toFastString());
  return true;
}

bool HlsServer::handleSpeedStart(HttpConnection* connection) {
  const auto& query = connection->queryParams;
  const int32_t size = common::toInt(queryItem(query, "size"), 2);
  const int32_t timeout = common::toInt(queryItem(query, "timeout"), 100);
  // The request may ask for fewer nodes but not for more than kMaxSpeedTestNodes, which is also
  // the default.
  const int32_t nodes = std::min(common::toInt(queryItem(query, "node"), kMaxSpeedTestNodes), kMaxSpeedTestNodes);
  json::Value reply(json::objectValue);
  // A test that could not start is told in the body, as "failed"; the HTTP status stays 200.
  reply["result"] = speedTest_->start(size, timeout, nodes) ? "success" : "failed";
  connection->sendResponse(200, "OK", "application/json", reply.toFastString());
  return true;
}

bool HlsServer::handleSpeedResult(HttpConnection* connection) {
  const std::string format = queryItem(connection->queryParams, "format");
  // Formats other than "json" are labelled as XML, so this choice has to agree with what the speed
  // test renders for the same text.
  connection->sendResponse(200, "OK", format == "json" ? "application/json" : "text/xml",
                           speedTest_->result(format));
  return true;
}

bool HlsServer::handleSpeedStop(HttpConnection* connection) {
  json::Value reply(json::objectValue);
  reply["result"] = speedTest_->stop() ? "success" : "failed";
  connection->sendResponse(200, "OK", "application/json", reply.toFastString());
  return true;
}

// Fills the full report; params say which costly parts are wanted. lastLogTime is left as the
// caller set it unless log records are asked for and a log pipe exists.
void HlsServer::onSupportReport(const json::Value& params, json::Value& report, int64_t& lastLogTime) {
  json::Value& module = report["module"];
  module["version"] = core::supernode::Enviroment::versionText();
  module["buildTime"] = engineBuildTime();
  buildSystemReport(params, report["system"]);
  json::Value& environment = report["enviroment"];
  // Set to an empty object first, so the section is there even without an environment; the support
  // section below does the same.
  environment = json::Value(json::objectValue);
  if (environment_ != nullptr) environment_->toJson(environment);
  json::Value& support = report["support"];
  support = json::Value(json::objectValue);
  if (supportSession_) supportSession_->status(support);
  // Gets the whole report rather than one section, because the manager adds its own top-level
  // members, such as "channels".
  if (channelManager_) channelManager_->stateJson(params, report);
  if (params.get("needLogPipe").asBool() && logPipe_) {
    json::Value& logs = report["logs"];
    logs = json::Value(json::arrayValue);
    logPipe_->queryJson(params.get("logPipeId").asInt64(), params.get("logPipeTime").asInt64(),
                        params.get("logPipeLevel").asInt(), params.get("logPipeTags").asString(),
                        params.get("logPipeFilter").asString(), std::max(params.get("logPipeLimit").asInt(), 1),
                        lastLogTime, logs);
  }
}

void HlsServer::buildSystemReport(const json::Value& params, json::Value& out) {
  const bool processList = params.get("needProcessList").asBool();
  const bool currentProcess = params.get("needCurrentProcess").asBool();
  // Must come before system_ and process_ are read below, as it is what refreshes them. The
  // process part is read only when a process section was asked for.
  updateSystemStats(processList || currentProcess);
  out = json::Value(json::objectValue);
  out["hostname"] = common::System::getHostName();
  out["currentTime"] = common::getSystemTimeMicros() / common::kMicrosPerSecond;
  out["resolutionTime"] = common::getTimeMicros();
  out["startupTime"] = common::System::getBootTime();
  out["moduleUpTime"] = engineStartTime_;
  out["moduleAutoActive"] = autoActive;

  json::Value& cpu = out["cpu"];
  cpu["coreCount"] = system_.coreCount;
  cpu["userTime"] = system_.times.userTime;
  cpu["niceTime"] = system_.times.niceTime;
  cpu["systemTime"] = system_.times.systemTime;
  cpu["idleTime"] = system_.times.idleTime;
  cpu["ioWaitTime"] = system_.times.ioWaitTime;
  cpu["softIrqTime"] = system_.times.softIrqTime;
  cpu["usagePercent"] = system_.usagePercent;

  common::MemoryInfo memoryInfo;
  common::System::getMemoryInfo(memoryInfo);
  json::Value& memory = out["memory"];
  memory["totalBytes"] = memoryInfo.totalBytes;
  memory["freeBytes"] = memoryInfo.freeBytes;
  memory["buffersBytes"] = memoryInfo.buffersBytes;
  memory["cachedBytes"] = memoryInfo.cachedBytes;
  memory["availableBytes"] = memoryInfo.availableBytes;
  memory["usagePercent"] = memoryInfo.usagePercent;

  if (processList) {
    json::Value& processes = out["processes"];
    // Stays null when no process could be listed.
    processes = json::Value();
    std::list<common::ProcessInfo> list;
    common::System::listProcesses(list);
    for (const common::ProcessInfo& record : list)
      processJson(record, processes.append(json::Value(json::objectValue)));
  }
  if (currentProcess) {
    json::Value& process = out["process"];
    processJson(process_, process);
    // Added here because processJson() leaves it out. The list above comes from a fresh call,
    // while this record is the one kept between reports.
    process["usagePercent"] = process_.usagePercent;
  }
  if (params.get("needNetworkList").asBool()) {
    json::Value& networks = out["networks"];
    networks = json::Value(json::arrayValue);
    std::vector<common::NetworkInterface> interfaces;
    common::NetworkHelper::listInterfaces(interfaces);
    for (common::NetworkInterface& record : interfaces) {
      // Disabled interfaces are skipped before their statistics are read.
      if (!record.enabled) continue;
      common::NetworkHelper::getInterfaceStatistics(record);
      json::Value& entry = networks.append(json::Value(json::objectValue));
      entry["index"] = record.index;
      entry["family"] = record.family;
      entry["operationStatus"] = record.operationStatus;
      entry["name"] = record.name;
      entry["displayName"] = record.displayName;
      entry["description"] = record.description;
      entry["physicalAddress"] = record.physicalAddress;
      entry["address"] = firstAddressText(record.address);
      entry["netmask"] = firstAddressText(record.netmask);
      entry["gateway"] = firstAddressText(record.gateway);
      entry["dnsAddress"] = firstAddressText(record.dnsAddress);
      json::Value& status = entry["status"];
      status["operational"] = record.operational;
      status["physicalSpeed"] = record.physicalSpeed;
      status["sentPackets"] = record.sentPackets;
      status["sentErrors"] = record.sentErrors;
      status["sentDiscards"] = record.sentDiscards;
      status["sentBytes"] = record.sentBytes;
      status["recvPackets"] = record.recvPackets;
      status["recvErrors"] = record.recvErrors;
      status["recvDiscards"] = record.recvDiscards;
      status["recvBytes"] = record.recvBytes;
    }
  }

  json::Value& storage = out["storage"];
  const core::storage::Pool* pool = core::storage::Pool::instance();
  // Without a pool, or with a bucket missing, the entry becomes an empty object.
  bucketJson(pool != nullptr ? pool->dataBucket() : nullptr, storage["default"]);
  bucketJson(pool != nullptr ? pool->memoryBucket() : nullptr, storage["memory"]);
}

// Refreshes the kept machine and process figures at most once per kStatsRefreshInterval; calls in
// between return at once and the report shows the earlier figures. CPU shares come from the
// difference between two refreshes.
void HlsServer::updateSystemStats(bool processWanted) {
  const int64_t now = common::getTimeMicros();
  if (now - statsRefreshTime_ < kStatsRefreshInterval) return;
  statsRefreshTime_ = now;
  // The machine's ticks of the earlier sample, when there is one.
  const bool sampled = system_.times.userTime > 0 || system_.times.systemTime > 0;
  // Taken before the update, which overwrites the times. Read afterwards, the difference would be
  // 0.
  const int64_t previousTicks = system_.times.total();
  system_.updateCpuUsage();
  if (!processWanted) return;
  const uint64_t previousProcessTime = process_.userTime + process_.kernelTime;
  // A negative value marks the share as not given. If getProcessInfo() fills one in, it is kept;
  // otherwise it is worked out below.
  process_.usagePercent = -1;
  common::System::getProcessInfo(process_);
  fillProcessTexts(process_);
  if (process_.usagePercent >= 0) return;
  const uint64_t processTime = process_.userTime + process_.kernelTime;
  const int64_t ticks = system_.times.total();
  // The process's part of the ticks that passed since the earlier sample: 60 process ticks out of
  // 400 machine ticks give 15 percent. Without an earlier sample, or when a counter did not grow,
  // the share is 0, which also avoids dividing by zero and unsigned underflow.
  process_.usagePercent = sampled && ticks > previousTicks && processTime > previousProcessTime
                              ? 100.0 * static_cast<double>(processTime - previousProcessTime) /
                                    static_cast<double>(ticks - previousTicks)
                              : 0.0;
}

namespace {

// The query text of a request for a log line, secrets hidden.
std::string downloadQueryText(const HlsServer::HttpConnection* connection) {
  // A request without a question mark gives an empty text. The raw URL is used, so the log shows
  // the query as it was sent.
  const size_t mark = connection->url.find('?');
  return common::redactSecrets(mark == std::string::npos ? std::string() : connection->url.substr(mark + 1));
}

constexpr const char* kDownloadContentType = "application/json; charset=utf-8";

// Returns true so that a handler can end with this call.
bool sendDownloadJson(HlsServer::HttpConnection* connection, const json::Value& reply) {
  connection->sendResponse(200, "OK", kDownloadContentType, reply.toFastString());
  return true;
}

// The first query item other than "url" whose value holds a NUL byte (the
// JSON texts the download manager reads would end there: "x%00y.ts" would
// become "x"); empty when none does. The URL reaches the manager whole.
std::string downloadItemWithNul(const std::map<std::string, std::string>& query) {
  // The map is sorted, so the item found is the first by name, not by its place in the request.
  for (const auto& [name, value] : query)
    if (name != "url" && value.find('\0') != std::string::npos) return name;
  return std::string();
}

}  // namespace

bool HlsServer::handleDownloadAdd(HttpConnection* connection) {
  ENGINE_LOG(info, "core::supernode::HlsServer(%d)::Add download task  %s", __LINE__,
             downloadQueryText(connection).c_str());
  json::Value params;
  // Checked before a task id is derived or the manager is called, so a refused request leaves no
  // task behind.
  if (const std::string item = downloadItemWithNul(connection->queryParams); !item.empty()) {
    ENGINE_LOG(error, "core::supernode::HlsServer(%d)::Refuse download task: a NUL byte in %s", __LINE__,
               item.c_str());
    // The task codes of the file's names (-4) and of other refused input (-3).
    const bool fileItem = item == "filepath" || item == "filename" || item == "fileext";
    json::Value reply(json::objectValue);
    reply["state"]["code"] = fileItem ? -4 : -3;
    reply["state"]["msg"] = fileItem ? "invalid file path" : "invalid parameter";
    return sendDownloadJson(connection, reply);
  }
  parseParams(connection, params);
  std::string url;
  std::string encoding;
  decodePlayUrl(connection, url, encoding);
  // Without an id the task is named after its file path. Backslashes are turned into slashes for
  // the hash only, so "a\b.ts" and "a/b.ts" name the same task while the stored filepath keeps its
  // spelling.
  if (params.get("taskid").asString().empty()) {
    std::string path = params.get("filepath").asString();
    std::replace(path.begin(), path.end(), '\\', '/');
    params["taskid"] = common::md5Hex(path);
  }
  // Answered once the task is saved (or could not be).
  downloadManager_->addTask(url, params, connection->path == "/download/readd",
                            [connection = connection->shared_from_this()](int32_t code, const std::string& message) {
                              json::Value reply(json::objectValue);
                              reply["state"]["code"] = code;
                              reply["state"]["msg"] = message;
                              sendDownloadJson(connection.get(), reply);
                            });
  // The answer may still be to come. The callback holds a shared pointer, so the connection object
  // lives until the manager reports back.
  return true;
}

// Passes a verb and a task id to the download manager and turns its outcome into a reply with code
// 1 for done and 0 for failed.
bool HlsServer::handleDownloadAction(HttpConnection* connection, const std::string& action) {
  ENGINE_LOG(info, "core::supernode::HlsServer(%d)::Do download action, params: %s", __LINE__,
             downloadQueryText(connection).c_str());
  json::Value params;
  parseParams(connection, params);
  // Answered once the change is saved; an action that changed nothing, a
  // change the state file could not take, or a delete that left its files,
  // is answered as failed, with why.
  const auto answer = [connection = connection->shared_from_this()](bool acted, const std::string& failure,
                                                                    const std::string& note) {
    // A change that was made but could not be saved counts as failed: acted with failure "disk
    // full" gives code 0 and " failed: disk full".
    const bool done = acted && failure.empty();
    json::Value reply(json::objectValue);
    reply["state"]["code"] = done ? 1 : 0;
    if (done) {
      reply["state"]["msg"] = note.empty() ? " successes" : " successes: " + note;
    } else {
      reply["state"]["msg"] = failure.empty() ? " failed" : " failed: " + failure;
    }
    sendDownloadJson(connection.get(), reply);
  };
  // A task id cut at a NUL byte could name another task.
  if (const std::string item = downloadItemWithNul(connection->queryParams); !item.empty()) {
    // Refused through the same answer function, so the client sees the usual failed form, and the
    // manager is not called.
    answer(false, "a NUL byte in " + item, std::string());
    return true;
  }
  downloadManager_->control(action, params.get("taskid").asString(), params, answer);
  return true;
}

// Changes nothing; the client gets an empty object as acknowledgement.
bool HlsServer::handleDownloadOffline(HttpConnection* connection) {
  return sendDownloadJson(connection, json::Value(json::objectValue));
}

// The counterpart of the offline route, with the same empty reply and no change.
bool HlsServer::handleDownloadOnline(HttpConnection* connection) {
  return sendDownloadJson(connection, json::Value(json::objectValue));
}

// Builds the reply around an empty task list, cuts it in two inside the brackets and lets the
// manager put the tasks between the halves.
bool HlsServer::handleStateDownloads(HttpConnection* connection) {
  json::Value reply(json::objectValue);
  json::Value& module = reply["module"];
  module["version"] = core::supernode::Enviroment::versionText();
  module["buildTime"] = engineBuildTime();
  module["currentTime"] = common::getSystemTimeMicros() / common::kMicrosPerSecond;
  reply["state"]["type"] = "downloads";
  // The array has to be present and empty, because the text is cut at exactly this member below.
  reply["state"]["resources"] = json::Value(json::arrayValue);
  reply["errorCode"] = 0;
  // The reply with an empty array; the manager lists the tasks between its
  // brackets (off the event loop for a long list) and the answer goes out
  // when they are ready.
  const std::string text = reply.toFastString();
  static constexpr std::string_view kEmptyResources = "\"resources\":[]";
  // The pattern is 14 characters long, so adding 13 to its position lands on the closing bracket:
  // the first half ends with "[" and the second begins with "]". This relies on toFastString()
  // writing no spaces between name, colon and brackets.
  const size_t inside = text.rfind(kEmptyResources) + kEmptyResources.size() - 1;
  downloadManager_->listState(
      text.substr(0, inside), text.substr(inside),
      [connection = connection->shared_from_this()](const std::shared_ptr<const std::string>& body) {
        // The body arrives complete and shared, and is sent without building a JSON value of a
        // long list here.
        connection->sendResponse(200, "OK", kDownloadContentType, body);
      });
  return true;
}

}  // namespace core::entrance
