#pragma once
// The application's one door into the in-process streaming engine.
//
// OzmService starts the engine through its C entry points, reports the port
// of the engine's local server, re-activates the engine, hands it the
// system's HTTP proxy, protects stream URLs through the URL-protection module
// and builds the loopback URLs the media player opens (ozm_url.h). A
// successful start also creates the network type watcher, which pushes the
// network type into the engine by itself. The engine handle and the watcher
// are shared by every instance; the engine stops when the last instance goes
// or on stop().
//
// JPOzmService is the process-wide holder of the one OzmService; it lives
// until the process ends.
//
// Settings (the main bundle's information dictionary):
//   "OzmEnginePort"      the local server's port (default 6990; 0 lets the
//                        system pick)
//   "OzmEngineSettings"  an object of engine configuration keys the start
//                        text has no key for (service hosts and the like);
//                        they go over the application's own: port mapping
//                        on the home router on ("tools.upnp.enabled")
//   "OzmReachabilityHost" the host the network type watcher observes, also
//                        used for the proxy lookup (ozm_net_broadcast_receiver.h)
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/system_proxy.h"

class OzmNetBroadcastReceiver;
class OzmDownloads;

class OzmService : public std::enable_shared_from_this<OzmService> {
 public:
  static constexpr const char* kEnginePortKey = "OzmEnginePort";
  static constexpr const char* kEngineSettingsKey = "OzmEngineSettings";
  // The engine setting that lets it ask the home router to forward its peer
  // port; the application turns it on.
  static constexpr const char* kPortMappingKey = "tools.upnp.enabled";
  static constexpr int kDefaultEnginePort = 6990;
  // How long the synchronous requests wait for the engine's answer.
  static constexpr double kSynchronousRequestTimeout = 2.0;

  // Starts the engine with the parameter text; the instance exists also when
  // the engine did not start.
  static std::shared_ptr<OzmService> createWithParams(const std::string& params);
  // Tests: a bridge as a failed start leaves it (handle 0, port 0, loopback
  // URLs on port 0, no watcher).
  static std::shared_ptr<OzmService> createUnstartedForTesting();
  // Tests: a bridge without an engine whose loopback URLs carry the port of
  // a test's own server.
  static std::shared_ptr<OzmService> createWithPortForTesting(int32_t port);
  ~OzmService();
  OzmService(const OzmService&) = delete;
  OzmService& operator=(const OzmService&) = delete;

  // Stops the engine and the watcher; the handle keeps its value.
  void stop();
  // 0 before a successful start, else the engine's port (-1 once stopped).
  int32_t port() const;
  bool ready() const;
  bool activate();
  // A reachability status (0 none, 1 mobile, 2 Wi-Fi) for the engine.
  void setNetworkType(int32_t status);
  void setSystemProxySettings();
  bool syncHttpRequest(const std::string& url);
  int32_t versionNumber() const;
  std::string versionString() const;
  static std::string sdkVersion();

  std::string tessaroUrl(const std::string& url);
  std::string playUrl(const std::string& url);
  std::string playUrl2(const std::string& url, const std::string& other);
  std::string stopUrl(const std::string& url);
  std::string pauseUrl(const std::string& url);
  std::string resumeUrl(const std::string& url);
  std::string statePlayUrl(const std::string& url);
  std::string supportUrl(const std::string& contact);
  bool stopPlay(const std::string& url);
  bool pausePlay(const std::string& url);
  bool resumePlay(const std::string& url);
  std::optional<std::string> supportNumber(const std::string& contact);
  // Stores the data in the engine and answers the loopback URL serving it.
  std::string cacheUrlWithData(const std::optional<std::string>& data, const std::optional<std::string>& ext,
                               const std::optional<std::string>& k7url, const std::optional<std::string>& other);

  // The engine handle: 0 before a start and after a failed one, 2 while the
  // engine's main service exists.
  static int64_t handle();
  // The engine network type of a reachability status: 0 to 0, 1 to 2, 2 to 3,
  // anything else to 0.
  static int32_t engineNetworkTypeForStatus(int32_t status);
  // The proxy text for the first HTTP proxy of the list; "" when there is
  // none.
  static std::string proxyTextForProxies(const std::vector<platform::ProxyEntry>& proxies);
  // The start text of the application's engine: port, ids, data directory
  // and log file in cachesDirectory, and the engine settings when there are.
  static std::string startParameterText(const std::string& cachesDirectory);
  // A synchronous GET with the bridge's time limit: the body of a 200 reply
  // as UTF-8 text; otherwise "OZM: Error getting <url>, HTTP status code <n>"
  // is logged and there is nothing.
  static std::optional<std::string> synchronousGet(const std::string& url, bool* succeeded = nullptr);

 private:
  OzmService() = default;
  void start(const std::string& params);

  std::optional<int32_t> portForTesting_;
};

class JPOzmService {
 public:
  static JPOzmService& sharedPlayerOzmService();

  // Starts the engine with the application's start text and keeps the bridge.
  void startOzm();

  std::shared_ptr<OzmService> ozmservice() const;
  void setOzmservice(std::shared_ptr<OzmService> service);
  std::shared_ptr<OzmDownloads> ozmDownloads() const;
  void setOzmDownloads(std::shared_ptr<OzmDownloads> downloads);
  std::string ozmDownloadPath() const;
  void setOzmDownloadPath(std::string path);
  std::string tessaroUrl() const;
  void setTessaroUrl(std::string url);

  // Tests: stops the engine and the watcher and drops the bridge.
  void resetForTesting();

 private:
  JPOzmService() = default;
  mutable std::mutex mutex_;
  std::shared_ptr<OzmService> ozmservice_;
  std::shared_ptr<OzmDownloads> ozmDownloads_;
  std::string ozmDownloadPath_;
  std::string tessaroUrl_;
};
