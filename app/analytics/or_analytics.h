#pragma once
// The analytics dispatch layer: the one door through which the application
// reports usage. ORAnalytics keeps a configuration and a set of providers
// and hands every call at once, on the caller's thread, to each registered
// provider; it knows no statistics service itself. Anything submitted while
// no provider is registered reaches nobody.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/app/exception.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/ui/navigation_controller.h"

class ORAnalyticsConfiguration {
 public:
  // The presets; appVersion is always the main bundle's "CFBundleVersion".
  static std::shared_ptr<ORAnalyticsConfiguration> standardConfiguration();
  static std::shared_ptr<ORAnalyticsConfiguration> debugConfiguration();
  // The debug preset.
  static std::shared_ptr<ORAnalyticsConfiguration> compromiseConfiguration();

  const std::string& appVersion() const { return appVersion_; }
  void setAppVersion(const std::string& v) { appVersion_ = v; }
  bool debugEnabled() const { return debugEnabled_; }
  void setDebugEnabled(bool v) { debugEnabled_ = v; }
  uint64_t maximiumReportingAttempts() const { return maximiumReportingAttempts_; }
  void setMaximiumReportingAttempts(uint64_t v) { maximiumReportingAttempts_ = v; }
  const std::string& publishChannel() const { return publishChannel_; }
  void setPublishChannel(const std::string& v) { publishChannel_ = v; }
  bool stdoutLoggingEnabled() const { return stdoutLoggingEnabled_; }
  void setStdoutLoggingEnabled(bool v) { stdoutLoggingEnabled_ = v; }
  // Seconds.
  double reportingPeriod() const { return reportingPeriod_; }
  void setReportingPeriod(double v) { reportingPeriod_ = v; }
  bool shouldPurgeSentRecords() const { return shouldPurgeSentRecords_; }
  void setShouldPurgeSentRecords(bool v) { shouldPurgeSentRecords_ = v; }
  int64_t networkingStatusAllowed() const { return networkingStatusAllowed_; }
  void setNetworkingStatusAllowed(int64_t v) { networkingStatusAllowed_ = v; }
  // 10 to 13; each provider converts it for its service.
  int64_t reportingPolicy() const { return reportingPolicy_; }
  void setReportingPolicy(int64_t v) { reportingPolicy_ = v; }
  const std::function<void()>& crashHandler() const { return crashHandler_; }
  void setCrashHandler(std::function<void()> v) { crashHandler_ = std::move(v); }
  bool captureUncaughtExceptionAutomatically() const { return captureUncaughtExceptionAutomatically_; }
  void setCaptureUncaughtExceptionAutomatically(bool v) { captureUncaughtExceptionAutomatically_ = v; }

 private:
  std::string appVersion_;
  bool debugEnabled_ = false;
  uint64_t maximiumReportingAttempts_ = 0;
  std::string publishChannel_;
  bool stdoutLoggingEnabled_ = false;
  double reportingPeriod_ = 0.0;
  bool shouldPurgeSentRecords_ = false;
  int64_t networkingStatusAllowed_ = 0;
  int64_t reportingPolicy_ = 0;
  std::function<void()> crashHandler_;
  bool captureUncaughtExceptionAutomatically_ = false;
};

// A named event with optional parameters (an object of values, or absent).
class ORAnalyticsEvent {
 public:
  static std::shared_ptr<ORAnalyticsEvent> eventWithIdentifier(const std::string& identifier,
                                                               const platform::Value& parameters);
  ORAnalyticsEvent(std::string identifier, platform::Value parameters)
      : identifier_(std::move(identifier)), parameters_(std::move(parameters)) {}
  virtual ~ORAnalyticsEvent() = default;

  const std::string& identifier() const { return identifier_; }
  const platform::Value& parameters() const { return parameters_; }

 private:
  std::string identifier_;
  platform::Value parameters_;
};

// An event with a duration in seconds.
class ORAnalyticsTimingEvent : public ORAnalyticsEvent {
 public:
  static std::shared_ptr<ORAnalyticsTimingEvent> eventWithIdentifier(const std::string& identifier,
                                                                     const platform::Value& parameters,
                                                                     double duration);
  ORAnalyticsTimingEvent(std::string identifier, platform::Value parameters, double duration)
      : ORAnalyticsEvent(std::move(identifier), std::move(parameters)), duration_(duration) {}

  double duration() const { return duration_; }

 private:
  double duration_;
};

class ORAnalyticsError {
 public:
  static std::shared_ptr<ORAnalyticsError> analyticsErrorWithIdentifier(const std::string& identifier,
                                                                         const platform::Error& originalError);
  ORAnalyticsError(std::string identifier, platform::Error originalError)
      : identifier_(std::move(identifier)), originalError_(std::move(originalError)) {}

  const std::string& identifier() const { return identifier_; }
  const platform::Error& originalError() const { return originalError_; }

 private:
  std::string identifier_;
  platform::Error originalError_;
};

// What a provider offers; logMessage and the priority are optional.
class ORAnalyticsProvider {
 public:
  virtual ~ORAnalyticsProvider() = default;
  // configuration is null when none has been set up yet.
  virtual void startupWithConfiguration(const std::shared_ptr<const ORAnalyticsConfiguration>& configuration) = 0;
  virtual void startSession() = 0;
  virtual void submitEvent(const ORAnalyticsEvent& event) = 0;
  virtual void submitTimingEvent(const ORAnalyticsTimingEvent& event) = 0;
  virtual void submitError(const ORAnalyticsError& error) = 0;
  virtual void submitException(const platform::Exception& exception) = 0;
  virtual void submitErrorWithIdentifier(const std::string& identifier) = 0;
  virtual void didEnterPage(const std::string& pageName) = 0;
  virtual void didLeavePage(const std::string& pageName) = 0;
  virtual void eventDidBegin(const ORAnalyticsEvent& event) = 0;
  virtual void eventWillEnd(const ORAnalyticsEvent& event) = 0;

  virtual void logMessage(const std::string& message) { (void)message; }
  virtual int64_t priority() const { return 0; }
  virtual void setPriority(int64_t priority) { (void)priority; }
};

class ORAnalyticsErrorTransformer {
 public:
  virtual ~ORAnalyticsErrorTransformer() = default;
  virtual std::string errorIdentifierWithError(const ORAnalyticsError& error) = 0;
};

// The analytics layer as one object: the navigation delegate that reports
// every screen an observed navigation controller shows (see
// observeNavigationController).
class ORAnalytics : public platform::NavigationControllerDelegate {
 public:
  // The one instance, created on first use.
  static std::shared_ptr<ORAnalytics> instance();
  // Reports the shown screen as a page appearance under its title.
  void navigationControllerDidShowViewController(platform::NavigationController& navigationController,
                                                 platform::ViewController& viewController, bool animated) override;

  static inline const char* const kProviderAlreadyExistsDomain =
      "com.arenix.component.oranalytics.error.provideralreadyexists";
  static inline const char* const kIllegalProviderDomain = "com.arenix.component.oranalytics.error.illegalprovider";

  // Stores the configuration (replacing any earlier one) and starts every
  // registered provider with it.
  static void setupWithConfiguration(const std::shared_ptr<ORAnalyticsConfiguration>& configuration);
  static std::shared_ptr<const ORAnalyticsConfiguration> configuration();

  // Adds the provider and starts it with the current configuration (none
  // before setup). Refuses an absent provider (code -2) and a provider of a
  // class already registered (code -1), storing the error in *error.
  static bool registerProvider(const std::shared_ptr<ORAnalyticsProvider>& provider, platform::Error* error);
  // Removes every provider whose class is exactly that class. Nothing in the
  // application calls it.
  static void removeProvider(const std::type_info& providerClass);
  static std::vector<std::shared_ptr<ORAnalyticsProvider>> providers();

  static void startSession();
  // A timing event reaches providers as submitTimingEvent, any other event as
  // submitEvent.
  static void submitEvent(const std::shared_ptr<const ORAnalyticsEvent>& event);
  static void eventDidBegin(const std::shared_ptr<const ORAnalyticsEvent>& event);
  static void eventWillEnd(const std::shared_ptr<const ORAnalyticsEvent>& event);
  // Writes "did enter page: <name>" to the system log, then tells providers.
  static void pageDidAppear(const std::string& pageName);
  static void pageWillDisappear(const std::string& pageName);
  // Nothing in the application calls these three.
  static void submitException(const platform::Exception& exception);
  static void submitErrorWithIdentifier(const std::string& identifier);
  static void submitAnalyticsError(const std::shared_ptr<const ORAnalyticsError>& error);
  // Sets the crash reporter's log output and channel from the configuration
  // (when one is set), then installs it. Nothing in the application calls it.
  static void enableCrashReporterWithAppID(const std::string& appId);
  // Puts the delegate proxy (one for the process, created on first use)
  // between the controller and its delegate: the controller's delegate
  // becomes the proxy's original delegate (replacing the one of a
  // controller observed before) and the proxy becomes the controller's
  // delegate. Observing a controller whose delegate is the proxy already
  // changes nothing. Nothing in the application calls it.
  static void observeNavigationController(const std::shared_ptr<platform::NavigationController>& navigationController);

  // The analytics logging routine: fills each "%@" of the format with the
  // next argument ("%%" is a percent sign), doubles every "%%" of the
  // message, prints "or_logging : <message>" on standard output when the
  // configuration asks for it, and hands the message to every provider. An
  // absent format prints "nil " (when printing is on) and does nothing else.
  static void log(const std::optional<std::string>& format, const std::vector<std::string>& arguments = {});

  // Forgets providers and configuration (tests).
  static void resetForTesting();
};

// Passes a navigation controller's delegate calls first to the analytics
// instance, when it handles them (it handles didShow), then to the original
// delegate; both are owned by the proxy.
class ORNavigationControllerDelegateProxy : public platform::NavigationControllerDelegate {
 public:
  explicit ORNavigationControllerDelegateProxy(std::shared_ptr<ORAnalytics> analyticsDelegate)
      : analyticsDelegate_(std::move(analyticsDelegate)) {}

  std::shared_ptr<platform::NavigationControllerDelegate> originalDelegate() const { return originalDelegate_; }
  void setOriginalDelegate(std::shared_ptr<platform::NavigationControllerDelegate> delegate) {
    originalDelegate_ = std::move(delegate);
  }
  std::shared_ptr<ORAnalytics> analyticsDelegate() const { return analyticsDelegate_; }

  void navigationControllerWillShowViewController(platform::NavigationController& navigationController,
                                                  platform::ViewController& viewController, bool animated) override;
  void navigationControllerDidShowViewController(platform::NavigationController& navigationController,
                                                 platform::ViewController& viewController, bool animated) override;

 private:
  std::shared_ptr<platform::NavigationControllerDelegate> originalDelegate_;
  std::shared_ptr<ORAnalytics> analyticsDelegate_;
};
