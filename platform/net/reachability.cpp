/*
 * Works out whether the machine has a network and reports changes of the answer. Reachability and
 * ReachabilityReference follow one pattern: starting stores the current value, sets a repeating
 * timer and enters a weak pointer in a process-wide list, and check() reads again and reports only
 * a difference. Setting an override queues a check() on the main loop for each listed object, so
 * the change does not wait for the timer. registryMutex guards the overrides and both lists; the
 * fields of the objects have no lock and belong to the main loop.
 */
#include "platform/net/reachability.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/foundation/notification_center.h"

namespace platform {

const char* const Reachability::kReachabilityChangedNotification = "platform.reachability.changed";

namespace {

// Not recursive, so it is released before a callback or a notification runs, as those may call
// functions here that lock it.
std::mutex registryMutex;
std::optional<NetworkStatus> statusOverride;
// Allocated once and never freed, so the list remains usable while static objects are destroyed at
// exit. Being listed does not keep a monitor alive.
std::vector<std::weak_ptr<Reachability>>& started() {
  static auto* list = new std::vector<std::weak_ptr<Reachability>>();
  return *list;
}

// Tells a forced value from a forced failure to read. A stored override without flags has readable
// false, as setFlagsOverride() clears the other combination.
struct FlagsOverride {
  std::optional<uint32_t> flags;
  bool readable = true;
};
std::optional<FlagsOverride> flagsOverride;  // guarded by registryMutex
std::vector<std::weak_ptr<ReachabilityReference>>& scheduledReferences() {
  static auto* list = new std::vector<std::weak_ptr<ReachabilityReference>>();
  return *list;
}

// The caller holds registryMutex. Expired entries are swept out as well, because the destructors
// do not unlist their object. p can turn out to be the last owner and run such a destructor right
// here, so the destructors must not lock registryMutex.
template <typename T>
void forgetMonitor(std::vector<std::weak_ptr<T>>& list, const T* monitor) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [monitor](const std::weak_ptr<T>& w) {
                              auto p = w.lock();
                              return !p || p.get() == monitor;
                            }),
             list.end());
}

}  // namespace

// A suitable interface of whatever kind, wired too, gives ReachableViaWiFi; ReachableViaWWAN comes
// only from an override. If the list cannot be read, the answer is NotReachable.
NetworkStatus systemNetworkStatus() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return NotReachable;
  NetworkStatus status = NotReachable;
  for (auto* a = list; a; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (!a->ifa_addr) continue;
    const unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      status = ReachableViaWiFi;
      break;
    }
    if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // A host gives itself a link-local IPv6 address without any router, so such an address does
      // not show a way out.
      if (!IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
        status = ReachableViaWiFi;
        break;
      }
    }
  }
  ::freeifaddrs(list);
  return status;
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
  return std::shared_ptr<Reachability>(new Reachability(""));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(const std::string& hostName) {
  return std::shared_ptr<Reachability>(new Reachability(hostName));
}

Reachability::~Reachability() {
  if (timer_) timer_->invalidate();
}

NetworkStatus Reachability::currentReachabilityStatus() const {
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (statusOverride) return *statusOverride;
  }
  return systemNetworkStatus();
}

bool Reachability::startNotifier() {
  if (started_) return true;
  started_ = true;
  // The baseline for check(): starting posts nothing by itself, only a later difference does.
  lastStatus_ = currentReachabilityStatus();
  // The monitor owns the timer, so a strong pointer in the timer's closure would make a cycle and
  // keep both alive.
  std::weak_ptr<Reachability> weak = shared_from_this();
  timer_ = Timer::scheduledTimer(kPollInterval, true, [weak](Timer&) {
    if (auto self = weak.lock()) self->check();
  });
  std::lock_guard<std::mutex> lock(registryMutex);
  started().push_back(weak);
  return true;
}

void Reachability::stopNotifier() {
  if (!started_) return;
  started_ = false;
  if (timer_) timer_->invalidate();
  timer_.reset();
  std::lock_guard<std::mutex> lock(registryMutex);
  forgetMonitor(started(), this);
}

void Reachability::check() {
  // A check queued by setStatusOverride() can still run after stopNotifier(); this makes it do
  // nothing.
  if (!started_) return;
  const NetworkStatus now = currentReachabilityStatus();
  if (now == lastStatus_) return;
  // Stored before posting, so that an observer that leads to another check() does not get the same
  // change twice.
  lastStatus_ = now;
  NotificationCenter::defaultCenter().postNotificationName(kReachabilityChangedNotification, shared_from_this());
}

void Reachability::setStatusOverride(std::optional<NetworkStatus> status) {
  std::vector<std::weak_ptr<Reachability>> monitors;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    statusOverride = status;
    // Copied so that the checks are queued without the lock. They read the status when they run:
    // going from WiFi to NotReachable and back before the loop turns posts nothing.
    monitors = started();
  }
  for (const auto& weak : monitors) {
    RunLoop::main().async([weak] {
      if (auto monitor = weak.lock()) monitor->check();
    });
  }
}

// ---------------------------------------------------- ReachabilityReference

std::shared_ptr<ReachabilityReference> ReachabilityReference::createWithName(const std::string& hostName) {
  if (hostName.empty()) return nullptr;
  return std::shared_ptr<ReachabilityReference>(new ReachabilityReference(hostName, std::nullopt));
}

std::shared_ptr<ReachabilityReference> ReachabilityReference::createWithAddress(uint32_t ipv4) {
  return std::shared_ptr<ReachabilityReference>(new ReachabilityReference("", ipv4));
}

ReachabilityReference::~ReachabilityReference() {
  if (timer_) timer_->invalidate();
}

std::optional<uint32_t> ReachabilityReference::flags() const {
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (flagsOverride) {
      if (!flagsOverride->readable) return std::nullopt;
      return flagsOverride->flags.value_or(0);
    }
  }
  if (systemNetworkStatus() == NotReachable) return 0u;
  uint32_t flags = kReachabilityFlagsReachable;
  const bool linkLocal = address_ && (*address_ & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
  if (linkLocal) flags |= kReachabilityFlagsIsDirect;
  return flags;
}

bool ReachabilityReference::setCallback(Callback callback) {
  callback_ = std::move(callback);
  return true;
}

bool ReachabilityReference::scheduleWithMainLoop() {
  if (scheduled_) return true;
  scheduled_ = true;
  lastFlags_ = flags();
  std::weak_ptr<ReachabilityReference> weak = shared_from_this();
  timer_ = Timer::scheduledTimer(Reachability::kPollInterval, true, [weak](Timer&) {
    if (auto self = weak.lock()) self->check();
  });
  std::lock_guard<std::mutex> lock(registryMutex);
  scheduledReferences().push_back(weak);
  return true;
}

void ReachabilityReference::unscheduleFromMainLoop() {
  if (!scheduled_) return;
  scheduled_ = false;
  if (timer_) timer_->invalidate();
  timer_.reset();
  std::lock_guard<std::mutex> lock(registryMutex);
  forgetMonitor(scheduledReferences(), this);
}

void ReachabilityReference::check() {
  if (!scheduled_) return;
  const std::optional<uint32_t> now = flags();
  // Unreadable flags differ from 0 here, although the callback receives 0 for both. Going from 0
  // to unreadable therefore calls it with 0 again.
  if (now == lastFlags_) return;
  lastFlags_ = now;
  if (callback_) callback_(now.value_or(0));
}

void ReachabilityReference::setFlagsOverride(std::optional<uint32_t> flags, bool readable) {
  std::vector<std::weak_ptr<ReachabilityReference>> references;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    flagsOverride = FlagsOverride{flags, readable};
    // Neither flags nor a forced failure means that the override is lifted.
    if (!flags && readable) flagsOverride.reset();
    references = scheduledReferences();
  }
  for (const auto& weak : references) {
    RunLoop::main().async([weak] {
      if (auto reference = weak.lock()) reference->check();
    });
  }
}

}  // namespace platform
