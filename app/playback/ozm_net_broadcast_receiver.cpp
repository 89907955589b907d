#include "app/playback/ozm_net_broadcast_receiver.h"

#include <cstdio>

#include "app/playback/ozm_service.h"
#include "engine/core/entrance/api/engine_api.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"

const char* const kOzmNetworkReachabilityChangedNotification = "kOzmNetworkReachabilityChangedNotification";

namespace {

constexpr uint32_t kLinkLocalNetwork = 0xA9FE0000u;  // 169.254.0.0

void logReachabilityFlags(uint32_t flags, const char* asking) {
  const auto mark = [flags](uint32_t flag, char c) { return (flags & flag) ? c : '-'; };
  char line[128];
  std::snprintf(line, sizeof line, "OZM: Reachability Flag Status: %c%c %c%c%c%c%c%c%c %s",
                mark(platform::kReachabilityFlagsIsWWAN, 'W'), mark(platform::kReachabilityFlagsReachable, 'R'),
                mark(platform::kReachabilityFlagsTransientConnection, 't'),
                mark(platform::kReachabilityFlagsConnectionRequired, 'c'),
                mark(platform::kReachabilityFlagsConnectionOnTraffic, 'C'),
                mark(platform::kReachabilityFlagsInterventionRequired, 'i'),
                mark(platform::kReachabilityFlagsConnectionOnDemand, 'D'),
                mark(platform::kReachabilityFlagsIsLocalAddress, 'l'), mark(platform::kReachabilityFlagsIsDirect, 'd'),
                asking);
  platform::logLine(line);
}

}  // namespace

// ------------------------------------------------------------ OzmReachability

std::shared_ptr<OzmReachability> OzmReachability::reachabilityWithHostName(const std::string& hostName) {
  auto reference = platform::ReachabilityReference::createWithName(hostName);
  if (!reference) return nullptr;
  return std::shared_ptr<OzmReachability>(new OzmReachability(std::move(reference)));
}

std::shared_ptr<OzmReachability> OzmReachability::reachabilityWithAddress(uint32_t ipv4) {
  auto reference = platform::ReachabilityReference::createWithAddress(ipv4);
  if (!reference) return nullptr;
  return std::shared_ptr<OzmReachability>(new OzmReachability(std::move(reference)));
}

std::shared_ptr<OzmReachability> OzmReachability::reachabilityForInternetConnection() {
  return reachabilityWithAddress(0);
}

std::shared_ptr<OzmReachability> OzmReachability::reachabilityForLocalWiFi() {
  auto monitor = reachabilityWithAddress(kLinkLocalNetwork);
  if (monitor) monitor->alwaysReturnLocalWiFiStatus_ = true;
  return monitor;
}

OzmReachability::~OzmReachability() { stopNotifier(); }

bool OzmReachability::startNotifier() {
  std::weak_ptr<OzmReachability> weak = weak_from_this();
  const bool callbackSet = reference_->setCallback([weak](uint32_t) {
    if (auto self = weak.lock()) {
      platform::NotificationCenter::defaultCenter().postNotificationName(kOzmNetworkReachabilityChangedNotification,
                                                                         self);
    }
  });
  return callbackSet && reference_->scheduleWithMainLoop();
}

void OzmReachability::stopNotifier() { reference_->unscheduleFromMainLoop(); }

int32_t OzmReachability::currentReachabilityStatus() const {
  const auto flags = reference_->flags();
  if (!flags) return 0;
  return alwaysReturnLocalWiFiStatus_ ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

int32_t OzmReachability::networkStatusForFlags(uint32_t flags) const {
  logReachabilityFlags(flags, "networkStatusForFlags");
  if (!(flags & platform::kReachabilityFlagsReachable)) return 0;
  if (flags & platform::kReachabilityFlagsIsWWAN) return 1;
  int32_t status = (flags & platform::kReachabilityFlagsConnectionRequired) ? 0 : 2;
  const bool onDemandOrTraffic =
      (flags & (platform::kReachabilityFlagsConnectionOnDemand | platform::kReachabilityFlagsConnectionOnTraffic)) != 0;
  if (onDemandOrTraffic && !(flags & platform::kReachabilityFlagsInterventionRequired)) status = 2;
  return status;
}

int32_t OzmReachability::localWiFiStatusForFlags(uint32_t flags) const {
  logReachabilityFlags(flags, "localWiFiStatusForFlags");
  const uint32_t both = platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsIsDirect;
  return (flags & both) == both ? 2 : 0;
}

bool OzmReachability::connectionRequired() const {
  const auto flags = reference_->flags();
  return flags && (*flags & platform::kReachabilityFlagsConnectionRequired);
}

// ---------------------------------------------------- OzmNetBroadcastReceiver

std::string OzmNetBroadcastReceiver::watchedHost() {
  auto host = platform::Bundle::mainBundle().objectForInfoDictionaryKey(kReachabilityHostKey).stringValue();
  return host && !host->empty() ? *host : kDefaultReachabilityHost;
}

std::shared_ptr<OzmNetBroadcastReceiver> OzmNetBroadcastReceiver::createWithService(
    std::shared_ptr<OzmService> service) {
  std::shared_ptr<OzmNetBroadcastReceiver> receiver(new OzmNetBroadcastReceiver());
  receiver->service_ = std::move(service);
  receiver->startNetBroadcastReceiver();
  return receiver;
}

OzmNetBroadcastReceiver::~OzmNetBroadcastReceiver() { stop(); }

void OzmNetBroadcastReceiver::startNetBroadcastReceiver() {
  if (reachability_) reachability_->stopNotifier();
  reachability_ = OzmReachability::reachabilityWithHostName(watchedHost());
  if (reachability_) reachability_->startNotifier();
  std::weak_ptr<OzmNetBroadcastReceiver> weak = weak_from_this();
  platform::NotificationCenter::defaultCenter().removeObserver(this, kOzmNetworkReachabilityChangedNotification);
  platform::NotificationCenter::defaultCenter().addObserver(
      this, kOzmNetworkReachabilityChangedNotification, nullptr, [weak](const platform::Notification& notification) {
        if (auto self = weak.lock()) self->reachabilityChanged(notification);
      });
}

void OzmNetBroadcastReceiver::reachabilityChanged(const platform::Notification& notification) {
  if (auto reachability = notification.objectAs<OzmReachability>()) applyNetworkStatus(reachability);
}

void OzmNetBroadcastReceiver::applyNetworkStatus(const std::shared_ptr<OzmReachability>& reachability) {
  const int32_t type = OzmService::engineNetworkTypeForStatus(reachability->currentReachabilityStatus());
  platform::logLine(platform::formatText("OZM: Network Status Channged(0:no network; 1:ethernet; 2:mobile; 3:wifi) : %@",
                                         std::to_string(type)));
  setNetworkType(type);
}

void OzmNetBroadcastReceiver::setNetworkType(int32_t type) { engine_set_network_type(type); }

void OzmNetBroadcastReceiver::stop() {
  service_.reset();
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  if (reachability_) reachability_->stopNotifier();
  reachability_.reset();
}

void OzmNetBroadcastReceiver::applyServiceParams(const std::string& text) {
  if (!service_) return;
  getDataFrom(platform::formatText("http://127.0.0.1:%d/control/%@", service_->port(), text));
}

std::optional<std::string> OzmNetBroadcastReceiver::getDataFrom(const std::string& url) {
  return OzmService::synchronousGet(url);
}
