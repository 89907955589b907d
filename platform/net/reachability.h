#pragma once
// Network reachability: whether the machine has a way to the internet. A
// monitor answers synchronously; once its notifier is started it posts
// kReachabilityChangedNotification (object: the monitor) on the main loop
// whenever the status it reports changes. The machine's status is checked
// every 5 s of the main loop's clock: reachable over "Wi-Fi" when a
// non-loopback interface is up with an address, not reachable otherwise.
// Tests set a process-wide status with setStatusOverride().
#include <cstdint>
#include <functional>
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

// Reachability flags of one host or address, as the phone's system
// configuration reports them.
enum ReachabilityFlags : uint32_t {
  kReachabilityFlagsTransientConnection = 1u << 0,
  kReachabilityFlagsReachable = 1u << 1,
  kReachabilityFlagsConnectionRequired = 1u << 2,
  kReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kReachabilityFlagsInterventionRequired = 1u << 4,
  kReachabilityFlagsConnectionOnDemand = 1u << 5,
  kReachabilityFlagsIsLocalAddress = 1u << 16,
  kReachabilityFlagsIsDirect = 1u << 17,
  kReachabilityFlagsIsWWAN = 1u << 18,
};

// A reachability reference for a host name or an IPv4 address. Its flags
// come from the machine's status (Reachable while the machine is reachable;
// IsDirect too for a link-local address) unless a test overrides them. Once
// scheduled on the main loop, its callback runs there with the new flags
// whenever they change: the machine's status is checked every 5 s of the
// main loop's clock, and an override change is delivered on the next turn.
class ReachabilityReference : public std::enable_shared_from_this<ReachabilityReference> {
 public:
  using Callback = std::function<void(uint32_t flags)>;

  // Nothing for an empty host name.
  static std::shared_ptr<ReachabilityReference> createWithName(const std::string& hostName);
  // The address in host byte order (0 is the default route).
  static std::shared_ptr<ReachabilityReference> createWithAddress(uint32_t ipv4);
  ~ReachabilityReference();

  const std::string& hostName() const { return hostName_; }
  // Nothing when the flags cannot be read.
  std::optional<uint32_t> flags() const;

  bool setCallback(Callback callback);
  // Main loop only.
  bool scheduleWithMainLoop();
  void unscheduleFromMainLoop();

  // Flags every reference reports while set; readable false makes every
  // read fail. Nothing (readable) returns to the machine's flags.
  static void setFlagsOverride(std::optional<uint32_t> flags, bool readable = true);

 private:
  ReachabilityReference(std::string hostName, std::optional<uint32_t> address)
      : hostName_(std::move(hostName)), address_(address) {}
  void check();

  std::string hostName_;
  std::optional<uint32_t> address_;
  Callback callback_;
  std::shared_ptr<Timer> timer_;
  std::optional<uint32_t> lastFlags_;
  bool scheduled_ = false;
};

}  // namespace platform
