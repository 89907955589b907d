#pragma once
// Network reachability: whether the machine has a way to the internet. A
// monitor answers synchronously; once its notifier is started it posts
// kReachabilityChangedNotification (object: the monitor) on the main loop
// whenever the status it reports changes. The machine's status is checked
// every 5 s of the main loop's clock: reachable over "Wi-Fi" when a
// non-loopback interface is up with an address, not reachable otherwise.
// Tests set a process-wide status with setStatusOverride().
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/timer.h"

namespace platform {

enum NetworkStatus : int { NotReachable = 0, ReachableViaWWAN = 1, ReachableViaWiFi = 2 };

class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  static const char* const kReachabilityChangedNotification;  // "platform.reachability.changed"
  static constexpr double kPollInterval = 5.0;

  static std::shared_ptr<Reachability> reachabilityForInternetConnection();
  static std::shared_ptr<Reachability> reachabilityWithHostName(const std::string& hostName);
  ~Reachability();

  const std::string& hostName() const { return hostName_; }
  NetworkStatus currentReachabilityStatus() const;
  bool isReachable() const { return currentReachabilityStatus() != NotReachable; }

  // Main loop only.
  bool startNotifier();
  void stopNotifier();

  // Every monitor reports this status while it is set; started monitors post
  // their change on the main loop. Nothing returns to the machine's status.
  static void setStatusOverride(std::optional<NetworkStatus> status);

 private:
  explicit Reachability(std::string hostName) : hostName_(std::move(hostName)) {}
  void check();

  std::string hostName_;
  std::shared_ptr<Timer> timer_;
  NetworkStatus lastStatus_ = NotReachable;
  bool started_ = false;
};

// The machine's own status, ignoring any override.
NetworkStatus systemNetworkStatus();

}  // namespace platform
