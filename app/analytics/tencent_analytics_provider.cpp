#include "app/analytics/tencent_analytics_provider.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/app/statistics_clients.h"

namespace {
std::mutex keyMutex;
std::string& keySlot() {
  static auto* key = new std::string();
  return *key;
}
platform::TencentStatisticsClient& client() { return platform::TencentStatisticsClient::shared(); }
}  // namespace

TencentAnalyticsProvider::TencentAnalyticsProvider(const std::string& appKey) {
  std::lock_guard<std::mutex> lock(keyMutex);
  keySlot() = appKey;
}

std::string TencentAnalyticsProvider::appKey() {
  std::lock_guard<std::mutex> lock(keyMutex);
  return keySlot();
}

int64_t TencentAnalyticsProvider::convert(int64_t reportingPolicy) {
  switch (reportingPolicy) {
    case 10: return 1;
    case 11: return 2;
    case 12: return 3;
    case 13: return 5;
    default: return 4;
  }
}

uint32_t TencentAnalyticsProvider::durationSeconds(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(seconds);
}

void TencentAnalyticsProvider::startupWithConfiguration(
    const std::shared_ptr<const ORAnalyticsConfiguration>& configuration) {
  const ORAnalyticsConfiguration none;
  const ORAnalyticsConfiguration& c = configuration ? *configuration : none;
  client().setAppVersion(c.appVersion());
  client().setDebugEnabled(c.debugEnabled());
  client().setMaxSendRetries(static_cast<uint32_t>(
      std::min<uint64_t>(c.maximiumReportingAttempts(), std::numeric_limits<uint32_t>::max())));
  client().setChannel(c.publishChannel());
  client().setStatisticsEnabled(true);
  client().setReportStrategy(convert(c.reportingPolicy()));
  client().startWithAppKey(appKey(), "1.4.4");
}

void TencentAnalyticsProvider::startSession() { client().startNewSession(); }

void TencentAnalyticsProvider::submitEvent(const ORAnalyticsEvent& event) {
  ORAnalytics::log(std::string("submit event: %@"), {event.identifier()});
  client().trackCustomKeyValueEvent(event.identifier(), event.parameters());
}

void TencentAnalyticsProvider::submitTimingEvent(const ORAnalyticsTimingEvent& event) {
  client().trackCustomKeyValueEventDuration(durationSeconds(event.duration()), event.identifier(), event.parameters());
}

void TencentAnalyticsProvider::submitError(const ORAnalyticsError& error) {
  if (auto transformer = errorTransformer()) client().reportError(transformer->errorIdentifierWithError(error));
}

void TencentAnalyticsProvider::submitException(const platform::Exception& exception) {
  client().reportException(exception);
}

void TencentAnalyticsProvider::submitErrorWithIdentifier(const std::string& identifier) {
  client().reportError(identifier);
}

void TencentAnalyticsProvider::didEnterPage(const std::string& pageName) { client().trackPageViewBegin(pageName); }

void TencentAnalyticsProvider::didLeavePage(const std::string& pageName) { client().trackPageViewEnd(pageName); }

void TencentAnalyticsProvider::eventDidBegin(const ORAnalyticsEvent& event) {
  client().trackCustomKeyValueEventBegin(event.identifier(), event.parameters());
}

void TencentAnalyticsProvider::eventWillEnd(const ORAnalyticsEvent& event) {
  client().trackCustomKeyValueEventEnd(event.identifier(), event.parameters());
}
