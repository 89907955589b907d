#pragma once
// The provider that drives the Tencent statistics service's client. The app
// key lives in one process-wide slot: each new provider replaces it, so the
// last one created decides the key. Durations reach the service in whole
// seconds, the unit every caller of the analytics layer uses.
#include <memory>
#include <string>

#include "app/analytics/or_analytics.h"

class TencentAnalyticsProvider : public ORAnalyticsProvider {
 public:
  explicit TencentAnalyticsProvider(const std::string& appKey);

  // The app key of the slot, unchanged (also when missing or blank).
  static std::string appKey();
  // Report policy 10..13 to the service's report strategy: 10 -> 1, 11 -> 2,
  // 12 -> 3, 13 -> 5, anything else -> 4.
  static int64_t convert(int64_t reportingPolicy);
  // Seconds as the whole, unsigned 32-bit number the service takes
  // (negative or not a number: 0; too large: the largest).
  static uint32_t durationSeconds(double seconds);

  std::shared_ptr<ORAnalyticsErrorTransformer> errorTransformer() const { return errorTransformer_.lock(); }
  void setErrorTransformer(const std::shared_ptr<ORAnalyticsErrorTransformer>& t) { errorTransformer_ = t; }

  void startupWithConfiguration(const std::shared_ptr<const ORAnalyticsConfiguration>& configuration) override;
  void startSession() override;
  void submitEvent(const ORAnalyticsEvent& event) override;
  void submitTimingEvent(const ORAnalyticsTimingEvent& event) override;
  void submitError(const ORAnalyticsError& error) override;
  void submitException(const platform::Exception& exception) override;
  void submitErrorWithIdentifier(const std::string& identifier) override;
  void didEnterPage(const std::string& pageName) override;
  void didLeavePage(const std::string& pageName) override;
  void eventDidBegin(const ORAnalyticsEvent& event) override;
  void eventWillEnd(const ORAnalyticsEvent& event) override;
  void logMessage(const std::string& message) override { (void)message; }
  int64_t priority() const override { return priority_; }
  void setPriority(int64_t priority) override { priority_ = priority; }

 private:
  int64_t priority_ = 100;
  std::weak_ptr<ORAnalyticsErrorTransformer> errorTransformer_;
};
