#pragma once
// The provider for the Umeng statistics service's client. The application
// never registers it. Its app key lives in a process-wide slot of its own;
// durations and the reporting period reach the client in seconds.
#include <string>

#include "app/analytics/or_analytics.h"

class UMengAnalyticsProvider : public ORAnalyticsProvider {
 public:
  explicit UMengAnalyticsProvider(const std::string& appKey);

  static std::string appKey();
  // Report policy to the client's: 10 -> 0, 13 -> 6, anything else -> 1.
  static int64_t convert(int64_t reportingPolicy);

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
  int64_t priority() const override { return priority_; }
  void setPriority(int64_t priority) override { priority_ = priority; }

 private:
  int64_t priority_ = 90;
};
