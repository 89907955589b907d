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

std::mutex registryMutex;
std::optional<NetworkStatus> statusOverride;
std::vector<std::weak_ptr<Reachability>>& started() {
  static auto* list = new std::vector<std::weak_ptr<Reachability>>();
  return *list;
}

}  // namespace

NetworkStatus systemNetworkStatus() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return NotReachable;
  NetworkStatus status = NotReachable;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    const unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      status = ReachableViaWiFi;
      break;
    }
    if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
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
  lastStatus_ = currentReachabilityStatus();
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
  auto& list = started();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [this](const std::weak_ptr<Reachability>& w) {
                              auto p = w.lock();
                              return !p || p.get() == this;
                            }),
             list.end());
}

void Reachability::check() {
  if (!started_) return;
  const NetworkStatus now = currentReachabilityStatus();
  if (now == lastStatus_) return;
  lastStatus_ = now;
  NotificationCenter::defaultCenter().postNotificationName(kReachabilityChangedNotification, shared_from_this());
}

void Reachability::setStatusOverride(std::optional<NetworkStatus> status) {
  std::vector<std::weak_ptr<Reachability>> monitors;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    statusOverride = status;
    monitors = started();
  }
  for (const auto& weak : monitors) {
    RunLoop::main().async([weak] {
      if (auto monitor = weak.lock()) monitor->check();
    });
  }
}

}  // namespace platform
