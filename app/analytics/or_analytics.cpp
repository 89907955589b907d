/*
 * Keeps the process-wide analytics state and fans each call out to the registered providers. Calls
 * copy the provider list under a lock and then run the providers without it, so a provider may
 * call back into ORAnalytics. Providers can be registered before or after setupWithConfiguration:
 * one registered earlier is started with a null configuration and started again at setup. Screens
 * reach the same path through a delegate proxy placed on a navigation controller, which reports
 * each shown screen as a page.
 */
#include "app/analytics/or_analytics.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/app/crash_reporter.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/log.h"

namespace {

// The mutex covers configuration and providers. It is not recursive, so code holding it must not
// call providerSnapshot, configuration() or a provider's startup.
struct State {
  std::mutex mutex;
  std::shared_ptr<ORAnalyticsConfiguration> configuration;
  std::vector<std::shared_ptr<ORAnalyticsProvider>> providers;
  // Main thread only, like the navigation controllers it serves.
  std::shared_ptr<ORNavigationControllerDelegateProxy> proxy;
};

State& state() {
  // Created on first use and never deleted, so it remains valid for calls made while the process
  // is shutting down.
  static auto* s = new State();
  return *s;
}

// Returns a copy, so the list may change while a caller loops over it. The shared pointers keep a
// provider alive until the loop ends, which means one removed meanwhile can still get that call.
std::vector<std::shared_ptr<ORAnalyticsProvider>> providerSnapshot() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().providers;
}

// Uses the text form so that a version stored as another type still gives a string; an absent or
// null entry gives an empty one.
std::string bundleVersion() {
  const platform::Value v = platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
  return v.isAbsentOrNull() ? std::string() : v.textForm();
}

// Fills in what the presets have in common and takes the rest as arguments. Standard output
// logging and the crash handler are not set, so they keep the class defaults: off and empty.
std::shared_ptr<ORAnalyticsConfiguration> preset(double period, bool debug, uint64_t attempts, int64_t networking,
                                                 int64_t policy, const std::string& channel) {
  auto c = std::make_shared<ORAnalyticsConfiguration>();
  c->setAppVersion(bundleVersion());
  c->setReportingPeriod(period);
  c->setDebugEnabled(debug);
  c->setMaximiumReportingAttempts(attempts);
  c->setShouldPurgeSentRecords(true);
  c->setNetworkingStatusAllowed(networking);
  c->setReportingPolicy(policy);
  c->setCaptureUncaughtExceptionAutomatically(false);
  c->setPublishChannel(channel);
  return c;
}

// Continues the search after the inserted text, so a replacement that contains the searched text
// is not replaced again. With "%%" to "%%%%", "a%%b" matches at 1, becomes "a%%%%b", and the
// search resumes at 5. The searched text must not be empty, because an empty one matches at every
// position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// ------------------------------------------------------------- configuration

std::shared_ptr<ORAnalyticsConfiguration> ORAnalyticsConfiguration::standardConfiguration() {
  // Reports every 1800 seconds, half an hour, with up to 3 attempts and debugging off.
  return preset(1800.0, false, 3, 1, 13, "AppStore");
}

std::shared_ptr<ORAnalyticsConfiguration> ORAnalyticsConfiguration::debugConfiguration() {
  // Shortens the period to 30 seconds and allows 5 attempts, with debugging on.
  return preset(30.0, true, 5, 3, 10, "InHouse");
}

std::shared_ptr<ORAnalyticsConfiguration> ORAnalyticsConfiguration::compromiseConfiguration() {
  return debugConfiguration();
}

std::shared_ptr<ORAnalyticsEvent> ORAnalyticsEvent::eventWithIdentifier(const std::string& identifier,
                                                                        const platform::Value& parameters) {
  return std::make_shared<ORAnalyticsEvent>(identifier, parameters);
}

// Hides the two-argument factory of the base class, so building through this class requires a
// duration. The object keeps its timing type when passed as a base pointer, which is what
// submitEvent relies on.
std::shared_ptr<ORAnalyticsTimingEvent> ORAnalyticsTimingEvent::eventWithIdentifier(const std::string& identifier,
                                                                                    const platform::Value& parameters,
                                                                                    double duration) {
  return std::make_shared<ORAnalyticsTimingEvent>(identifier, parameters, duration);
}

std::shared_ptr<ORAnalyticsError> ORAnalyticsError::analyticsErrorWithIdentifier(
    const std::string& identifier, const platform::Error& originalError) {
  return std::make_shared<ORAnalyticsError>(identifier, originalError);
}

// ---------------------------------------------------------------- ORAnalytics

void ORAnalytics::setupWithConfiguration(const std::shared_ptr<ORAnalyticsConfiguration>& configuration) {
  {
    // The inner block releases the lock before providerSnapshot takes the same mutex; holding it
    // longer would deadlock.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().configuration = configuration;
  }
  for (const auto& p : providerSnapshot()) p->startupWithConfiguration(configuration);
}

std::shared_ptr<const ORAnalyticsConfiguration> ORAnalytics::configuration() {
  // Hands out the stored object, not a copy. The shared pointer keeps it valid for the caller even
  // if setup replaces it meanwhile.
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().configuration;
}

bool ORAnalytics::registerProvider(const std::shared_ptr<ORAnalyticsProvider>& provider, platform::Error* error) {
  if (!provider) {
    if (error) *error = platform::Error(kIllegalProviderDomain, -2, platform::Value());
    return false;
  }
  std::shared_ptr<ORAnalyticsConfiguration> configuration;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // typeid gives the provider's real class only when applied to the object, so both sides are
    // dereferenced first; applied to the pointers it would give the same type for every provider.
    const auto& newProvider = *provider;
    for (const auto& p : state().providers) {
      const auto& existing = *p;
      if (typeid(existing) == typeid(newProvider)) {
        if (error) *error = platform::Error(kProviderAlreadyExistsDomain, -1, platform::Value());
        return false;
      }
    }
    state().providers.push_back(provider);
    // Read under the same lock that adds the provider. A setup on another thread has then either
    // stored its configuration already, and it is picked up here, or will find the provider in its
    // snapshot, so the provider cannot miss it.
    configuration = state().configuration;
  }
  // Runs after the lock is released, so the provider may use ORAnalytics while starting.
  provider->startupWithConfiguration(configuration);
  return true;
}

void ORAnalytics::removeProvider(const std::type_info& providerClass) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto& list = state().providers;
  // Matches the exact class, so a provider of a derived class stays. As registration admits one
  // provider per class, at most one entry goes.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& p) {
                              const auto& provider = *p;
                              return typeid(provider) == providerClass;
                            }),
             list.end());
}

std::vector<std::shared_ptr<ORAnalyticsProvider>> ORAnalytics::providers() { return providerSnapshot(); }

void ORAnalytics::startSession() {
  for (const auto& p : providerSnapshot()) p->startSession();
}

void ORAnalytics::submitEvent(const std::shared_ptr<const ORAnalyticsEvent>& event) {
  if (!event) return;
  // The type is tested once, before the loop. The result is null for a plain event, and otherwise
  // points into the object that the caller's shared pointer keeps alive.
  const auto* timing = dynamic_cast<const ORAnalyticsTimingEvent*>(event.get());
  for (const auto& p : providerSnapshot()) {
    if (timing) {
      p->submitTimingEvent(*timing);
    } else {
      p->submitEvent(*event);
    }
  }
}

// Unlike submitEvent, this makes no distinction for timing events; providers get them as the base
// type. The same holds for eventWillEnd.
void ORAnalytics::eventDidBegin(const std::shared_ptr<const ORAnalyticsEvent>& event) {
  if (!event) return;
  for (const auto& p : providerSnapshot()) p->eventDidBegin(*event);
}

void ORAnalytics::eventWillEnd(const std::shared_ptr<const ORAnalyticsEvent>& event) {
  if (!event) return;
  for (const auto& p : providerSnapshot()) p->eventWillEnd(*event);
}

void ORAnalytics::pageDidAppear(const std::string& pageName) {
  platform::logLine("did enter page: " + pageName);
  for (const auto& p : providerSnapshot()) p->didEnterPage(pageName);
}

void ORAnalytics::pageWillDisappear(const std::string& pageName) {
  for (const auto& p : providerSnapshot()) p->didLeavePage(pageName);
}

void ORAnalytics::submitException(const platform::Exception& exception) {
  for (const auto& p : providerSnapshot()) p->submitException(exception);
}

void ORAnalytics::submitErrorWithIdentifier(const std::string& identifier) {
  for (const auto& p : providerSnapshot()) p->submitErrorWithIdentifier(identifier);
}

void ORAnalytics::submitAnalyticsError(const std::shared_ptr<const ORAnalyticsError>& error) {
  if (!error) return;
  for (const auto& p : providerSnapshot()) p->submitError(*error);
}

void ORAnalytics::enableCrashReporterWithAppID(const std::string& appId) {
  auto& reporter = platform::CrashReporter::shared();
  // Without a configuration the reporter keeps its own log and channel settings and is still
  // installed.
  if (auto c = configuration()) {
    reporter.setLogOutputEnabled(c->debugEnabled());
    reporter.setChannel(c->publishChannel());
  }
  reporter.installWithAppId(appId);
}

void ORAnalytics::log(const std::optional<std::string>& format, const std::vector<std::string>& arguments) {
  const auto c = configuration();
  // Printing needs a configuration with standard output logging turned on; before setup nothing is
  // printed.
  const bool print = c && c->stdoutLoggingEnabled();
  if (!format) {
    if (print) {
      std::fputs("nil ", stdout);
      std::fflush(stdout);
    }
    return;
  }
  std::string message;
  size_t next = 0;
  const std::string& f = *format;
  // Scans left to right: "%@ beat %@" with the single argument "A" gives "A beat (null)", and
  // surplus arguments are ignored. Other sequences such as "%d", or a percent sign at the very
  // end, are copied as they stand.
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '@') {
      message += next < arguments.size() ? arguments[next] : std::string("(null)");
      ++next;
      // Skips the second character of the pair, which the loop would otherwise copy as text.
      ++i;
    } else if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%') {
      message += '%';
      ++i;
    } else {
      message += f[i];
    }
  }
  // Works on the finished message, so pairs that came in through an argument are doubled too. A
  // single percent sign is left alone: the format "100%%" yields "100%" and stays that way.
  replaceAll(message, "%%", "%%%%");
  if (print) {
    // The message is passed as data for "%s", so percent signs in it are not read as conversions.
    std::printf("or_logging : %s\n", message.c_str());
    std::fflush(stdout);
  }
  // Providers receive the message whether or not it was printed.
  for (const auto& p : providerSnapshot()) p->logMessage(message);
}

void ORAnalytics::resetForTesting() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().providers.clear();
  state().configuration.reset();
  // The next observed controller gets a new proxy. The object returned by instance() is not
  // affected.
  state().proxy.reset();
}

std::shared_ptr<ORAnalytics> ORAnalytics::instance() {
  // The static keeps one reference for the life of the process, so the instance outlives any proxy
  // that shares it.
  static auto* analytics = new std::shared_ptr<ORAnalytics>(std::make_shared<ORAnalytics>());
  return *analytics;
}

void ORAnalytics::navigationControllerDidShowViewController(platform::NavigationController&,
                                                            platform::ViewController& viewController, bool) {
  // Uses the title the screen has at the moment it is shown; a title set later is not reported.
  pageDidAppear(viewController.title());
}

void ORAnalytics::observeNavigationController(
    const std::shared_ptr<platform::NavigationController>& navigationController) {
  if (!navigationController) return;
  // A reference to the stored pointer, so the proxy created on the next line is kept for later
  // calls.
  auto& proxy = state().proxy;
  if (!proxy) proxy = std::make_shared<ORNavigationControllerDelegateProxy>(instance());
  auto current = navigationController->delegate();
  // A second observation of the same controller would make the proxy its
  // own original delegate and forward to itself without end.
  if (current == proxy) return;
  // The original delegate is stored before the proxy is installed, so the proxy can forward from
  // its first call. If the controller had no delegate, the proxy reports to analytics and forwards
  // to nobody.
  proxy->setOriginalDelegate(current);
  navigationController->setDelegate(proxy);
}

void ORNavigationControllerDelegateProxy::navigationControllerWillShowViewController(
    platform::NavigationController& navigationController, platform::ViewController& viewController, bool animated) {
  // The local copy keeps the delegate alive for the call, even if it is replaced on the proxy
  // meanwhile. Analytics is not told here, as it handles just the shown event.
  if (auto original = originalDelegate_) {
    original->navigationControllerWillShowViewController(navigationController, viewController, animated);
  }
}

void ORNavigationControllerDelegateProxy::navigationControllerDidShowViewController(
    platform::NavigationController& navigationController, platform::ViewController& viewController, bool animated) {
  // Analytics runs first, so the page is reported before the original delegate can react, for
  // instance by showing another screen. The copy holds the object for the duration of the call.
  auto keep = analyticsDelegate_;
  if (keep) keep->navigationControllerDidShowViewController(navigationController, viewController, animated);
  if (auto original = originalDelegate_) {
    original->navigationControllerDidShowViewController(navigationController, viewController, animated);
  }
}
