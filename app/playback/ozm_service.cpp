#include "app/playback/ozm_service.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/analytics/or_analytics.h"
#include "app/playback/ozm_net_broadcast_receiver.h"
#include "app/playback/ozm_url.h"
#include "app/playback/play_log.h"
#include "engine/core/entrance/api/engine_api.h"
#include "engine/logic/base/tessaro.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/net/http_session.h"
#include "platform/net/url.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/text.h"

namespace {

constexpr const char* kSdkVersion = "0.9.66";
constexpr const char* kStateExtraParameters = "ozm=1&simple=1&maxDuration=1000";

std::atomic<int64_t> g_engineHandle{0};
std::atomic<int> g_liveServices{0};
std::mutex g_watcherMutex;
std::shared_ptr<OzmNetBroadcastReceiver>& sharedWatcher() {
  static auto* watcher = new std::shared_ptr<OzmNetBroadcastReceiver>();
  return *watcher;
}

// Drops the shared watcher (stopping it) and installs the given one.
void replaceSharedWatcher(std::shared_ptr<OzmNetBroadcastReceiver> watcher) {
  std::shared_ptr<OzmNetBroadcastReceiver> old;
  {
    std::lock_guard<std::mutex> lock(g_watcherMutex);
    old = std::move(sharedWatcher());
    sharedWatcher() = std::move(watcher);
  }
  if (old) old->stop();
}

// A value of the engine's start text: "&", "=", "%", "+" and bytes below
// 0x21 are percent-encoded (the engine decodes them), everything else stays.
std::string startTextValue(const std::string& value) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || c == '&' || c == '=' || c == '%' || c == '+') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

int engineStartPort() {
  const platform::Value setting = platform::Bundle::mainBundle().objectForInfoDictionaryKey(OzmService::kEnginePortKey);
  if (setting.isNumber() || setting.isString()) {
    const int64_t port = setting.integerValue();
    if (port >= 0 && port <= 65535) return static_cast<int>(port);
  }
  return OzmService::kDefaultEnginePort;
}

std::string urlWithCommand(const std::string& url, int port, const std::string& other, std::string (OzmUrl::*command)() const) {
  const OzmUrl ozmUrl(url, port, other);
  return (ozmUrl.*command)();
}

// The query text of a load-balancing URL with its "key" and "stream_id"
// parameters renamed "oldkey" and "oldstream_id".
std::string renamedLoadBalancingQuery(const std::optional<std::string>& url) {
  if (!url || url->empty()) return "";
  auto parts = platform::parseURL(*url);
  if (!parts) return "";
  std::string out;
  size_t start = 0;
  const std::string& query = parts->query;
  while (start <= query.size() && !query.empty()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string item = query.substr(start, end - start);
    const std::string name = item.substr(0, item.find('='));
    if (start > 0) out += '&';
    out += (name == "key" || name == "stream_id") ? "old" + item : item;
    start = end + 1;
  }
  return out;
}

// "%u%09u" of the seconds and microseconds of the main loop's clock.
std::string cacheKeyOfNow() {
  const double now = platform::RunLoop::main().now();
  const double seconds = std::floor(now);
  const auto micros = static_cast<unsigned>(std::min(999999.0, std::round((now - seconds) * 1e6)));
  char key[32];
  std::snprintf(key, sizeof key, "%u%09u", static_cast<unsigned>(seconds), micros);
  return key;
}

}  // namespace

// ----------------------------------------------------------------- OzmService

std::shared_ptr<OzmService> OzmService::createWithParams(const std::string& params) {
  std::shared_ptr<OzmService> service(new OzmService());
  ++g_liveServices;
  service->start(params);
  return service;
}

std::shared_ptr<OzmService> OzmService::createUnstartedForTesting() {
  std::shared_ptr<OzmService> service(new OzmService());
  ++g_liveServices;
  g_engineHandle = 0;
  replaceSharedWatcher(nullptr);
  return service;
}

std::shared_ptr<OzmService> OzmService::createWithPortForTesting(int32_t port) {
  std::shared_ptr<OzmService> service = createUnstartedForTesting();
  service->portForTesting_ = port;
  return service;
}

void OzmService::start(const std::string& params) {
  g_engineHandle = 0;
  replaceSharedWatcher(nullptr);

  const platform::DeviceInfo device = platform::Device::currentDevice();
  const std::string full = "hwtype=" + startTextValue(device.model) + "&ostype=ios&osversion=" +
                           startTextValue(device.systemVersion) + "&" + params;
  std::string identity = platform::Bundle::mainBundle().bundleIdentifier();
  if (identity.empty()) identity = "unknown";

  g_engineHandle = engine_start(full.c_str(), identity.c_str());
  platform::logLine(
      platform::formatText("OZM: Start service, handle: %ld, port: %ld", g_engineHandle.load(), engine_port()));
  if (g_engineHandle <= 0) return;

  setSystemProxySettings();
  replaceSharedWatcher(OzmNetBroadcastReceiver::createWithService(shared_from_this()));
  platform::logLine(platform::formatText("OZM: Init tessaro result: %d", tessaro_init()));
}

OzmService::~OzmService() {
  // Replacing one bridge by another must not stop the engine both use.
  if (--g_liveServices == 0) stop();
}

void OzmService::stop() {
  engine_stop();
  replaceSharedWatcher(nullptr);
}

int32_t OzmService::port() const {
  if (portForTesting_) return *portForTesting_;
  return g_engineHandle <= 0 ? 0 : engine_port();
}

bool OzmService::ready() const { return g_engineHandle > 0 && engine_port() > 0; }

bool OzmService::activate() {
  setSystemProxySettings();
  return engine_activate() == 0;
}

void OzmService::setNetworkType(int32_t status) {
  const int32_t type = engineNetworkTypeForStatus(status);
  platform::logLine(platform::formatText("OZM: setNetworkType(0:no network; 1:ethernet; 2:mobile; 3:wifi) : %@",
                                         std::to_string(type)));
  engine_set_network_type(type);
  setSystemProxySettings();
}

int32_t OzmService::engineNetworkTypeForStatus(int32_t status) {
  switch (status) {
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 0;
  }
}

std::string OzmService::proxyTextForProxies(const std::vector<platform::ProxyEntry>& proxies) {
  for (const platform::ProxyEntry& proxy : proxies) {
    if (proxy.type != platform::ProxyEntry::Type::HTTP) continue;
    return platform::formatText("%@://%@:%@/proxy?enc=base64&username=%@&password=%@", "http", proxy.host,
                                std::to_string(proxy.port), base64_text(proxy.user.value_or("")),
                                base64_text(proxy.password.value_or("")));
  }
  return "";
}

void OzmService::setSystemProxySettings() {
  std::string proxyText;
  if (platform::SystemProxy::settings()) {
    const std::string lookup = "http://" + OzmNetBroadcastReceiver::watchedHost() + "/";
    proxyText = proxyTextForProxies(platform::SystemProxy::proxiesForURL(lookup));
  }
  // The user name and password stay out of the log.
  std::string shown = proxyText;
  if (const size_t credentials = shown.find("&username="); credentials != std::string::npos) {
    shown = shown.substr(0, credentials) + "&username=***&password=***";
  }
  platform::logLine("OZM: Detect system proxy url=" + shown);
  engine_set_system_proxy(proxyText.c_str());
}

std::optional<std::string> OzmService::synchronousGet(const std::string& url, bool* succeeded) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  const auto reply = platform::sendSynchronousRequest(request, kSynchronousRequestTimeout);
  const int status = reply.response ? reply.response->statusCode : 0;
  if (succeeded) *succeeded = status == 200;
  if (status != 200) {
    platform::logLine(platform::formatText("OZM: Error getting %@, HTTP status code %li", platform::redactedURL(url),
                                           status));
    return std::nullopt;
  }
  if (reply.body.empty() || !platform::isValidUtf8(reply.body)) return std::nullopt;
  return reply.body;
}

bool OzmService::syncHttpRequest(const std::string& url) {
  bool succeeded = false;
  synchronousGet(url, &succeeded);
  return succeeded;
}

int32_t OzmService::versionNumber() const { return g_engineHandle <= 0 ? 0 : engine_version_number(); }

std::string OzmService::versionString() const {
  if (g_engineHandle <= 0) return "null";
  const char* text = engine_version_string();
  return text ? text : "";
}

std::string OzmService::sdkVersion() { return kSdkVersion; }

int64_t OzmService::handle() { return g_engineHandle; }

std::string OzmService::tessaroUrl(const std::string& url) {
  char* protectedUrl = tessaro_protect_url(url.c_str());
  if (!protectedUrl) return url;
  std::string result(protectedUrl);
  std::free(protectedUrl);
  return result;
}

std::string OzmService::playUrl(const std::string& url) { return playUrl2(url, ""); }
std::string OzmService::playUrl2(const std::string& url, const std::string& other) {
  return urlWithCommand(url, port(), other, &OzmUrl::play);
}
std::string OzmService::stopUrl(const std::string& url) { return urlWithCommand(url, port(), "", &OzmUrl::stop); }
std::string OzmService::pauseUrl(const std::string& url) { return urlWithCommand(url, port(), "", &OzmUrl::pause); }
std::string OzmService::resumeUrl(const std::string& url) { return urlWithCommand(url, port(), "", &OzmUrl::resume); }
std::string OzmService::statePlayUrl(const std::string& url) {
  return urlWithCommand(url, port(), kStateExtraParameters, &OzmUrl::statePlay);
}

std::string OzmService::supportUrl(const std::string& contact) {
  return platform::formatText("http://127.0.0.1:%d/support/open?contact=%@", port(), contact);
}

bool OzmService::stopPlay(const std::string& url) { return syncHttpRequest(stopUrl(url)); }
bool OzmService::pausePlay(const std::string& url) { return syncHttpRequest(pauseUrl(url)); }
bool OzmService::resumePlay(const std::string& url) { return syncHttpRequest(resumeUrl(url)); }

std::optional<std::string> OzmService::supportNumber(const std::string& contact) {
  return synchronousGet(supportUrl(contact));
}

std::string OzmService::cacheUrlWithData(const std::optional<std::string>& data, const std::optional<std::string>& ext,
                                         const std::optional<std::string>& k7url,
                                         const std::optional<std::string>& other) {
  const std::string key = cacheKeyOfNow();
  engine_cache_data(key.c_str(), data.value_or("").c_str());
  const std::string query = renamedLoadBalancingQuery(k7url);
  const std::string extra = other.value_or("");
  const std::string extension = ext && !ext->empty() ? *ext : "m3u8";
  return platform::formatText("http://127.0.0.1:%d/play/caches/%@.%@?key=%@&%@%@%@", port(), key, extension, key,
                              query, extra.empty() ? "" : "&", extra);
}

std::string OzmService::startParameterText(const std::string& cachesDirectory) {
  const std::string caches = startTextValue(cachesDirectory);
  std::string text = "port=" + std::to_string(engineStartPort()) + "&app_id=3003&auto_active=0&data_dir=" + caches +
                     "&log_type=4&log_file=" + caches + "/ozm.log";
  // The application maps its peer port on the home router; the bundle's
  // engine settings may say otherwise (tests keep it off).
  platform::Value settings = platform::Value::object();
  settings.set(kPortMappingKey, platform::Value(true));
  const platform::Value configured =
      platform::Bundle::mainBundle().objectForInfoDictionaryKey(kEngineSettingsKey);
  if (configured.isObject()) {
    for (const std::string& key : configured.keys()) settings.set(key, configured[key]);
  }
  text += "&settings=" + startTextValue(settings.toJson());
  return text;
}

// --------------------------------------------------------------- JPOzmService

JPOzmService& JPOzmService::sharedPlayerOzmService() {
  // Never destroyed: no engine stop may race other statics at exit.
  static auto* holder = new JPOzmService();
  return *holder;
}

void JPOzmService::startOzm() {
  const std::string caches = platform::cachesDirectory();
  auto service = OzmService::createWithParams(OzmService::startParameterText(caches));
  setOzmservice(service);
  play_log_console("OZM: Cache path is: %@", caches);
  play_log_console("OZM: Module version is: %@", service->versionString());
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier("orvantapalyer.ozm_start", platform::Value()));
}

std::shared_ptr<OzmService> JPOzmService::ozmservice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ozmservice_;
}

void JPOzmService::setOzmservice(std::shared_ptr<OzmService> service) {
  std::shared_ptr<OzmService> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(ozmservice_);
    ozmservice_ = std::move(service);
  }
  // The old bridge goes here, outside the lock.
}

std::shared_ptr<OzmDownloads> JPOzmService::ozmDownloads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ozmDownloads_;
}

void JPOzmService::setOzmDownloads(std::shared_ptr<OzmDownloads> downloads) {
  std::lock_guard<std::mutex> lock(mutex_);
  ozmDownloads_ = std::move(downloads);
}

std::string JPOzmService::ozmDownloadPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ozmDownloadPath_;
}

void JPOzmService::setOzmDownloadPath(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ozmDownloadPath_ = std::move(path);
}

std::string JPOzmService::tessaroUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tessaroUrl_;
}

void JPOzmService::setTessaroUrl(std::string url) {
  std::lock_guard<std::mutex> lock(mutex_);
  tessaroUrl_ = std::move(url);
}

void JPOzmService::resetForTesting() {
  std::shared_ptr<OzmService> service;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    service = std::move(ozmservice_);
  }
  if (service) service->stop();
  replaceSharedWatcher(nullptr);
  engine_stop();
}
