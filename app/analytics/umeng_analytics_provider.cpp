/*
 * Translates the analytics layer's provider calls into calls on the shared Umeng client. The
 * configuration is applied first, and the client is started only if it names a publish channel.
 * Errors are sent as ordinary events, while exceptions and bare error identifiers are not
 * forwarded.
 */
#include "app/analytics/umeng_analytics_provider.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "platform/app/statistics_clients.h"

namespace {
std::mutex umengKeyMutex;
std::string& umengKeySlot() {
  // The string is not deleted at exit, so late callers still find it; access goes through
  // umengKeyMutex.
  static auto* key = new std::string();
  return *key;
}
platform::UmengStatisticsClient& umengClient() { return platform::UmengStatisticsClient::shared(); }

// Drops the fraction, so 42.9 gives 42. Zero, negative values and not-a-number give 0.
int64_t wholeSeconds(double seconds) {
  if (!(seconds > 0)) return 0;
  // The bound lies just below the largest 64-bit integer, about 9.223e18, so the cast that follows
  // can't overflow.
  if (seconds >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(seconds);
}
}  // namespace

UMengAnalyticsProvider::UMengAnalyticsProvider(const std::string& appKey) {
  std::lock_guard<std::mutex> lock(umengKeyMutex);
  // The slot is shared by all instances, so the newest provider decides the key used by any later
  // start-up.
  umengKeySlot() = appKey;
}

std::string UMengAnalyticsProvider::appKey() {
  std::lock_guard<std::mutex> lock(umengKeyMutex);
  return umengKeySlot();
}

int64_t UMengAnalyticsProvider::convert(int64_t reportingPolicy) {
  switch (reportingPolicy) {
    case 10: return 0;
    case 13: return 6;
    default: return 1;
  }
}

void UMengAnalyticsProvider::startupWithConfiguration(
    const std::shared_ptr<const ORAnalyticsConfiguration>& configuration) {
  // Defaults for a null configuration; declared before the reference so that it outlives it.
  const ORAnalyticsConfiguration none;
  const ORAnalyticsConfiguration& c = configuration ? *configuration : none;
  umengClient().setAppVersion(c.appVersion());
  umengClient().setCrashReportEnabled(c.captureUncaughtExceptionAutomatically());
  umengClient().setLogEnabled(c.debugEnabled());
  umengClient().setLogSendInterval(c.reportingPeriod());
  // The settings above are applied even when the channel is empty and this start is skipped.
  if (!c.publishChannel().empty()) umengClient().startWithAppkey(appKey(), convert(c.reportingPolicy()), c.publishChannel());
}

void UMengAnalyticsProvider::startSession() { umengClient().startSession(); }

void UMengAnalyticsProvider::submitEvent(const ORAnalyticsEvent& event) {
  umengClient().event(event.identifier(), event.parameters());
}

void UMengAnalyticsProvider::submitTimingEvent(const ORAnalyticsTimingEvent& event) {
  umengClient().eventDuration(event.identifier(), event.parameters(), wholeSeconds(event.duration()));
}

void UMengAnalyticsProvider::submitError(const ORAnalyticsError& error) {
  // Builds the nested form {error: {domain, code}}, so both parts of the original error travel in
  // a single attribute.
  platform::Value original = platform::Value::object();
  original.set("domain", error.originalError().domain);
  original.set("code", error.originalError().code);
  platform::Value attributes = platform::Value::object();
  attributes.set("error", original);
  umengClient().event(error.identifier(), attributes);
}

void UMengAnalyticsProvider::submitException(const platform::Exception& exception) { (void)exception; }

void UMengAnalyticsProvider::submitErrorWithIdentifier(const std::string& identifier) { (void)identifier; }

void UMengAnalyticsProvider::didEnterPage(const std::string& pageName) { umengClient().beginLogPageView(pageName); }

void UMengAnalyticsProvider::didLeavePage(const std::string& pageName) { umengClient().endLogPageView(pageName); }

void UMengAnalyticsProvider::eventDidBegin(const ORAnalyticsEvent& event) {
  // The identifier doubles as the primary key. The end call passes the same pair, so both must use
  // the same identifier to match.
  umengClient().beginEvent(event.identifier(), event.identifier(), event.parameters());
}

void UMengAnalyticsProvider::eventWillEnd(const ORAnalyticsEvent& event) {
  // The end call takes no parameters, so those of the event are not sent here.
  umengClient().endEvent(event.identifier(), event.identifier());
}
