/*
 * Translates the analytics layer's provider calls into calls on the shared Tencent client.
 * Start-up copies the configuration into the client and then starts it with the key from a
 * mutex-guarded slot; later calls pass straight through, apart from durations, which are
 * converted, and errors, which need a transformer.
 */
#include "app/analytics/tencent_analytics_provider.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/app/statistics_clients.h"

namespace {
std::mutex tencentKeyMutex;
std::string& tencentKeySlot() {
  // Allocated once and not deleted, so the string stays usable even while other static objects are
  // being destroyed at exit.
  static auto* key = new std::string();
  return *key;
}
platform::TencentStatisticsClient& tencentClient() { return platform::TencentStatisticsClient::shared(); }
}  // namespace

TencentAnalyticsProvider::TencentAnalyticsProvider(const std::string& appKey) {
  std::lock_guard<std::mutex> lock(tencentKeyMutex);
  tencentKeySlot() = appKey;
}

std::string TencentAnalyticsProvider::appKey() {
  std::lock_guard<std::mutex> lock(tencentKeyMutex);
  // Returns a copy made under the lock, so a provider created meanwhile can't change the caller's
  // string.
  return tencentKeySlot();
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
  // Written as a negation so that a value that is not a number, for which every comparison is
  // false, also gives 0.
  if (!(seconds > 0)) return 0;
  // Converting a double beyond the target range is undefined behaviour, so the limit is checked
  // before the cast.
  if (seconds >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(seconds);
}

void TencentAnalyticsProvider::startupWithConfiguration(
    const std::shared_ptr<const ORAnalyticsConfiguration>& configuration) {
  // Supplies defaults for a null configuration, and is a named local because the reference below
  // may refer to it until the end.
  const ORAnalyticsConfiguration none;
  const ORAnalyticsConfiguration& c = configuration ? *configuration : none;
  tencentClient().setAppVersion(c.appVersion());
  tencentClient().setDebugEnabled(c.debugEnabled());
  // Limits the 64-bit count before narrowing; a plain cast would turn 4294967297 into 1.
  tencentClient().setMaxSendRetries(static_cast<uint32_t>(
      std::min<uint64_t>(c.maximiumReportingAttempts(), std::numeric_limits<uint32_t>::max())));
  tencentClient().setChannel(c.publishChannel());
  tencentClient().setStatisticsEnabled(true);
  tencentClient().setReportStrategy(convert(c.reportingPolicy()));
  // Comes last, so the client already has its settings when it starts.
  tencentClient().startWithAppKey(appKey(), "1.4.4");
}

void TencentAnalyticsProvider::startSession() { tencentClient().startNewSession(); }

void TencentAnalyticsProvider::submitEvent(const ORAnalyticsEvent& event) {
  ORAnalytics::log(std::string("submit event: %@"), {event.identifier()});
  tencentClient().trackCustomKeyValueEvent(event.identifier(), event.parameters());
}

void TencentAnalyticsProvider::submitTimingEvent(const ORAnalyticsTimingEvent& event) {
  tencentClient().trackCustomKeyValueEventDuration(durationSeconds(event.duration()), event.identifier(), event.parameters());
}

void TencentAnalyticsProvider::submitError(const ORAnalyticsError& error) {
  // The transformer is held weakly: if none was set or it has been destroyed, lock yields null and
  // the error is dropped.
  if (auto transformer = errorTransformer()) tencentClient().reportError(transformer->errorIdentifierWithError(error));
}

void TencentAnalyticsProvider::submitException(const platform::Exception& exception) {
  tencentClient().reportException(exception);
}

void TencentAnalyticsProvider::submitErrorWithIdentifier(const std::string& identifier) {
  tencentClient().reportError(identifier);
}

void TencentAnalyticsProvider::didEnterPage(const std::string& pageName) { tencentClient().trackPageViewBegin(pageName); }

void TencentAnalyticsProvider::didLeavePage(const std::string& pageName) { tencentClient().trackPageViewEnd(pageName); }

void TencentAnalyticsProvider::eventDidBegin(const ORAnalyticsEvent& event) {
  tencentClient().trackCustomKeyValueEventBegin(event.identifier(), event.parameters());
}

void TencentAnalyticsProvider::eventWillEnd(const ORAnalyticsEvent& event) {
  tencentClient().trackCustomKeyValueEventEnd(event.identifier(), event.parameters());
}
