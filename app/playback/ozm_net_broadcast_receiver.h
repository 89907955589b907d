#pragma once
// The network type watcher: it observes the reachability of one host and
// pushes the engine network type (0 none, 2 mobile, 3 Wi-Fi) into the engine
// on every change the platform reports, on the main loop.
//
// OzmReachability is the watcher's reachability monitor: it reads the
// platform's reachability flags for a host or address, turns them into a
// status (0 not reachable, 1 mobile, 2 Wi-Fi) and, once its notifier runs,
// posts kOzmNetworkReachabilityChangedNotification with itself as object on
// every callback.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/notification_center.h"
#include "platform/net/reachability.h"

class OzmService;

extern const char* const kOzmNetworkReachabilityChangedNotification;

class OzmReachability : public std::enable_shared_from_this<OzmReachability> {
 public:
  // Nothing when the platform cannot make a reference.
  static std::shared_ptr<OzmReachability> reachabilityWithHostName(const std::string& hostName);
  // The IPv4 address in host byte order.
  static std::shared_ptr<OzmReachability> reachabilityWithAddress(uint32_t ipv4);
  static std::shared_ptr<OzmReachability> reachabilityForInternetConnection();
  static std::shared_ptr<OzmReachability> reachabilityForLocalWiFi();
  ~OzmReachability();

  // Main loop only.
  bool startNotifier();
  void stopNotifier();

  int32_t currentReachabilityStatus() const;
  int32_t networkStatusForFlags(uint32_t flags) const;
  int32_t localWiFiStatusForFlags(uint32_t flags) const;
  bool connectionRequired() const;
  bool alwaysReturnLocalWiFiStatus() const { return alwaysReturnLocalWiFiStatus_; }

 private:
  explicit OzmReachability(std::shared_ptr<platform::ReachabilityReference> reference)
      : reference_(std::move(reference)) {}

  std::shared_ptr<platform::ReachabilityReference> reference_;
  bool alwaysReturnLocalWiFiStatus_ = false;
};

class OzmNetBroadcastReceiver : public std::enable_shared_from_this<OzmNetBroadcastReceiver> {
 public:
  static constexpr const char* kReachabilityHostKey = "OzmReachabilityHost";
  static constexpr const char* kDefaultReachabilityHost = "reachability.service.invalid";
  // The watched host: the "OzmReachabilityHost" setting or its default.
  static std::string watchedHost();

  // Keeps the bridge and starts watching at once. Main loop only.
  static std::shared_ptr<OzmNetBroadcastReceiver> createWithService(std::shared_ptr<OzmService> service);
  ~OzmNetBroadcastReceiver();

  void startNetBroadcastReceiver();
  void reachabilityChanged(const platform::Notification& notification);
  void applyNetworkStatus(const std::shared_ptr<OzmReachability>& reachability);
  void setNetworkType(int32_t type);
  // Drops the bridge and stops watching.
  void stop();
  void applyServiceParams(const std::string& text);
  static std::optional<std::string> getDataFrom(const std::string& url);

 private:
  OzmNetBroadcastReceiver() = default;

  std::shared_ptr<OzmService> service_;
  std::shared_ptr<OzmReachability> reachability_;
};
