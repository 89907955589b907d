/*
 * Drives the analytics layer through its static entry points and checks what comes out at the
 * other end: calls recorded by test providers, calls recorded by the shared statistics clients,
 * log lines and standard output. The layer, the clients, the crash reporter and the main bundle
 * are process-wide, so the fixture puts them into a known state around each test. Registering a
 * provider starts it at once, so tests that compare call lists first clear the start-up entry.
 */
#include "app/analytics/or_analytics.h"

#include <gtest/gtest.h>

#include "app/analytics/recording_provider_test_support.h"
#include "app/analytics/tencent_analytics_provider.h"
#include "app/analytics/umeng_analytics_provider.h"
#include "platform/app/crash_reporter.h"
#include "platform/app/statistics_clients.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/log.h"
#include "platform/ui/window.h"

namespace {

using platform::SdkCall;
using platform::Value;

// Adds no behaviour; it exists because registration accepts one provider per exact class, so a
// test that needs two recorders at once needs two classes.
class OtherRecordingProvider : public RecordingProvider {};

class ORAnalyticsTest : public ::testing::Test {
 protected:
  // Clears state left by an earlier test, since registered providers, client calls and reporter
  // settings live in shared objects that outlast a fixture.
  void SetUp() override {
    ORAnalytics::resetForTesting();
    platform::TencentStatisticsClient::shared().reset();
    platform::UmengStatisticsClient::shared().reset();
    platform::CrashReporter::shared().reset();
    // The sink captures this fixture, so it must be removed in TearDown before the fixture is
    // destroyed.
    platform::setLogSink([this](const std::string& line) { logLines_.push_back(line); });
    Value info = Value::object();
    // The presets read their app version from this entry, which is why later tests expect "215".
    info.set("CFBundleVersion", "215");
    platform::Bundle::mainBundle().setInfoDictionary(info);
  }
  void TearDown() override {
    ORAnalytics::resetForTesting();
    // Without this, a later log line would push into the vector of a fixture that no longer
    // exists.
    platform::setLogSink(nullptr);
    platform::Bundle::mainBundle().setInfoDictionary(Value::object());
  }
  std::vector<std::string> logLines_;
};

TEST_F(ORAnalyticsTest, RegistrationRefusesAbsentProvidersAndSecondProvidersOfAClass) {
  platform::Error error("untouched", 0);
  EXPECT_FALSE(ORAnalytics::registerProvider(nullptr, &error));
  // The whole error is replaced on refusal, domain, code and value alike, so nothing of
  // "untouched" remains.
  EXPECT_EQ(error, platform::Error("com.arenix.component.oranalytics.error.illegalprovider", -2, Value()));

  error = platform::Error("untouched", 0);
  EXPECT_TRUE(ORAnalytics::registerProvider(std::make_shared<TencentAnalyticsProvider>("key-1"), &error));
  EXPECT_EQ(error.domain, "untouched");  // left alone on success
  // Registration refuses this provider, but its constructor has already run and written "key-2"
  // into the key slot, which explains the key checked below.
  EXPECT_FALSE(ORAnalytics::registerProvider(std::make_shared<TencentAnalyticsProvider>("key-2"), &error));
  EXPECT_EQ(error, platform::Error("com.arenix.component.oranalytics.error.provideralreadyexists", -1, Value()));
  EXPECT_EQ(ORAnalytics::providers().size(), 1u);
  EXPECT_EQ(TencentAnalyticsProvider::appKey(), "key-2");  // the last one created holds the key slot

  // Only the exact class counts: a subclass is another class.
  EXPECT_TRUE(ORAnalytics::registerProvider(std::make_shared<RecordingProvider>(), &error));
  EXPECT_TRUE(ORAnalytics::registerProvider(std::make_shared<OtherRecordingProvider>(), &error));
  EXPECT_EQ(ORAnalytics::providers().size(), 3u);
  // Removal matches the exact class too: three providers become two, whereas matching subclasses
  // as well would have left only one.
  ORAnalytics::removeProvider(typeid(RecordingProvider));
  EXPECT_EQ(ORAnalytics::providers().size(), 2u);
}

TEST_F(ORAnalyticsTest, ProvidersStartWithTheConfigurationOfTheirRegistration) {
  auto early = std::make_shared<RecordingProvider>();
  platform::Error error;
  ORAnalytics::registerProvider(early, &error);
  // Registration alone produces one start-up call. No configuration has been set yet, so the
  // provider is handed a null one.
  ASSERT_EQ(early->calls.size(), 1u);
  EXPECT_FALSE(early->calls[0].hadConfiguration);

  ORAnalytics::setupWithConfiguration(ORAnalyticsConfiguration::debugConfiguration());
  ASSERT_EQ(early->calls.size(), 2u);  // setup starts registered providers again
  EXPECT_EQ(early->calls[1].channel, "InHouse");

  // A different class is needed here because a RecordingProvider is already registered and a
  // second one would be refused.
  auto late = std::make_shared<OtherRecordingProvider>();
  ORAnalytics::registerProvider(late, &error);
  // The stored configuration is passed on during registration, so a late provider is started once
  // and needs no further setup call.
  ASSERT_EQ(late->calls.size(), 1u);
  EXPECT_TRUE(late->calls[0].hadConfiguration);
  EXPECT_EQ(late->calls[0].channel, "InHouse");
}

TEST_F(ORAnalyticsTest, CallsFanOutAndTimingEventsStayTimingEvents) {
  // Nothing registered: nothing is kept, the page line is still written.
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier("lost", Value()));
  ORAnalytics::pageDidAppear("比赛列表");
  EXPECT_EQ(logLines_, (std::vector<std::string>{"did enter page: 比赛列表"}));

  auto a = std::make_shared<RecordingProvider>();
  auto b = std::make_shared<OtherRecordingProvider>();
  platform::Error error;
  ORAnalytics::registerProvider(a, &error);
  ORAnalytics::registerProvider(b, &error);
  // Drops the start-up entries so that index 0 is startSession and the positions used below line
  // up with the expected list.
  a->calls.clear();
  b->calls.clear();

  ORAnalytics::startSession();
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier("iosapp.signin", objectValue({{"platform", "qq"}})));
  // Goes through the same submitEvent entry point as a plain event, yet must reach the providers
  // as submitTimingEvent with its duration intact.
  ORAnalytics::submitEvent(ORAnalyticsTimingEvent::eventWithIdentifier("iosapp.t", Value(), 42.5));
  ORAnalytics::eventDidBegin(ORAnalyticsEvent::eventWithIdentifier("b", Value()));
  ORAnalytics::eventWillEnd(ORAnalyticsEvent::eventWithIdentifier("e", Value()));
  ORAnalytics::pageDidAppear("比赛详情");
  ORAnalytics::pageWillDisappear("比赛详情");
  ORAnalytics::submitErrorWithIdentifier("err");
  ORAnalytics::submitAnalyticsError(ORAnalyticsError::analyticsErrorWithIdentifier("ae", platform::Error("d", 3)));
  ORAnalytics::submitException(platform::Exception{"NSRangeException", "index", Value()});
  // Ten calls give ten entries in call order. Providers therefore see the same sequence as the
  // caller, with nothing added or merged.
  const std::vector<std::string> expected = {"startSession", "submitEvent",  "submitTimingEvent",
                                             "eventDidBegin", "eventWillEnd", "didEnterPage",
                                             "didLeavePage",  "submitErrorWithIdentifier", "submitError",
                                             "submitException"};
  EXPECT_EQ(a->operations(), expected);
  EXPECT_EQ(b->operations(), expected);
  // Index 1 is the plain event and index 2 the timing event.
  EXPECT_EQ(a->calls[1].parameters, objectValue({{"platform", "qq"}}));
  EXPECT_DOUBLE_EQ(a->calls[2].duration, 42.5);
  // Absent parameters must stay absent and not turn into an empty object on the way.
  EXPECT_TRUE(a->calls[2].parameters.isAbsent());
}

TEST_F(ORAnalyticsTest, PresetsCarryTheirValues) {
  // One row per preset. Settings that are the same for all three, such as the version and the
  // purge flag, are checked directly in the loop.
  struct Row {
    std::shared_ptr<ORAnalyticsConfiguration> c;
    double period;
    bool debug;
    uint64_t attempts;
    int64_t networking;
    int64_t policy;
    const char* channel;
  } rows[] = {
      {ORAnalyticsConfiguration::standardConfiguration(), 1800.0, false, 3, 1, 13, "AppStore"},
      {ORAnalyticsConfiguration::debugConfiguration(), 30.0, true, 5, 3, 10, "InHouse"},
      {ORAnalyticsConfiguration::compromiseConfiguration(), 30.0, true, 5, 3, 10, "InHouse"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.channel);
    EXPECT_EQ(r.c->appVersion(), "215");
    EXPECT_EQ(r.c->reportingPeriod(), r.period);
    EXPECT_EQ(r.c->debugEnabled(), r.debug);
    EXPECT_EQ(r.c->maximiumReportingAttempts(), r.attempts);
    EXPECT_TRUE(r.c->shouldPurgeSentRecords());
    EXPECT_EQ(r.c->networkingStatusAllowed(), r.networking);
    EXPECT_EQ(r.c->reportingPolicy(), r.policy);
    EXPECT_FALSE(r.c->captureUncaughtExceptionAutomatically());
    EXPECT_EQ(r.c->publishChannel(), r.channel);
    EXPECT_FALSE(r.c->stdoutLoggingEnabled());
    EXPECT_FALSE(r.c->crashHandler());
  }
}

TEST_F(ORAnalyticsTest, TencentProviderDrivesItsClientInSeconds) {
  // Policies 9 and 14 sit just outside the mapped range 10..13 and so check both edges of the
  // fallback to strategy 4.
  for (auto [policy, strategy] : {std::pair{10, 1}, {11, 2}, {12, 3}, {13, 5}, {9, 4}, {14, 4}}) {
    EXPECT_EQ(TencentAnalyticsProvider::convert(policy), strategy) << policy;
  }
  auto& client = platform::TencentStatisticsClient::shared();
  // Set up before registering, so that the start-up triggered by registration already sees the
  // standard preset.
  ORAnalytics::setupWithConfiguration(ORAnalyticsConfiguration::standardConfiguration());
  platform::Error error;
  auto provider = std::make_shared<TencentAnalyticsProvider>("app-key");
  EXPECT_EQ(provider->priority(), 100);
  ASSERT_TRUE(ORAnalytics::registerProvider(provider, &error));
  const auto config = client.configuration();
  EXPECT_EQ(config.appVersion, "215");
  EXPECT_FALSE(config.debugEnabled);
  EXPECT_EQ(config.maxSendRetries, 3u);
  EXPECT_EQ(config.channel, "AppStore");
  EXPECT_TRUE(config.statisticsEnabled);
  // The standard preset has policy 13, which convert turns into strategy 5.
  EXPECT_EQ(config.reportStrategy, 5);
  // Removes what start-up recorded, so the list below holds only the submissions that follow.
  client.clearCalls();

  ORAnalytics::startSession();
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier("iosapp.signout", Value()));
  ORAnalytics::submitEvent(ORAnalyticsTimingEvent::eventWithIdentifier("iosapp.live_match_room_session", Value(), 42.5));
  ORAnalytics::submitEvent(ORAnalyticsTimingEvent::eventWithIdentifier("negative", Value(), -3));
  ORAnalytics::pageDidAppear("我的");
  ORAnalytics::submitAnalyticsError(ORAnalyticsError::analyticsErrorWithIdentifier("ae", platform::Error("d", 3)));
  // Six submissions leave five entries. The duration 42.5 is cut to 42 and -3 becomes 0, while
  // events without parameters carry only their identifier.
  const std::vector<SdkCall> expected = {
      {"startNewSession", Value::object()},
      {"trackCustomKeyValueEvent", objectValue({{"event", "iosapp.signout"}})},
      {"trackCustomKeyValueEventDuration", objectValue({{"seconds", 42}, {"event", "iosapp.live_match_room_session"}})},
      {"trackCustomKeyValueEventDuration", objectValue({{"seconds", 0}, {"event", "negative"}})},
      {"trackPageViewBegin", objectValue({{"page", "我的"}})},
  };
  EXPECT_EQ(client.calls(), expected);  // no transformer: errors are not reported

  struct Transformer : ORAnalyticsErrorTransformer {
    std::string errorIdentifierWithError(const ORAnalyticsError& e) override { return "x-" + e.identifier(); }
  };
  // The provider keeps only a weak pointer to the transformer, so this local owner has to live
  // until the error has been submitted.
  auto transformer = std::make_shared<Transformer>();
  provider->setErrorTransformer(transformer);
  ORAnalytics::submitAnalyticsError(ORAnalyticsError::analyticsErrorWithIdentifier("ae", platform::Error("d", 3)));
  // The client receives the transformer's text, "x-" plus "ae", and not the identifier of the
  // error itself.
  EXPECT_EQ(client.calls().back(), (SdkCall{"reportError", objectValue({{"error", "x-ae"}})}));
  // Checks both guards of the conversion: 1e12 exceeds the 32-bit range and is held at the
  // maximum, and a value that is not a number gives 0.
  EXPECT_EQ(TencentAnalyticsProvider::durationSeconds(1e12), 4294967295u);
  EXPECT_EQ(TencentAnalyticsProvider::durationSeconds(std::nan("")), 0u);
}

TEST_F(ORAnalyticsTest, TencentStartWithoutConfigurationAndWithTheKeyAsGiven) {
  platform::Error error;
  // Nothing has been set up, so start-up falls back on a default-constructed configuration; its
  // policy lies outside 10..13, hence strategy 4 below.
  ORAnalytics::registerProvider(std::make_shared<TencentAnalyticsProvider>(""), &error);
  // The start call is the last one recorded because start-up applies the settings first.
  EXPECT_EQ(platform::TencentStatisticsClient::shared().calls().back(),
            (SdkCall{"startWithAppKey", objectValue({{"appKey", ""}, {"sdkVersion", "1.4.4"}})}));
  EXPECT_EQ(platform::TencentStatisticsClient::shared().configuration().reportStrategy, 4);
}

TEST_F(ORAnalyticsTest, LoggingRoutinePrintsOnlyWhenAskedAndDoublesPercentSigns) {
  auto provider = std::make_shared<RecordingProvider>();
  platform::Error error;
  ORAnalytics::registerProvider(provider, &error);
  provider->calls.clear();

  testing::internal::CaptureStdout();
  // Standard output logging has not been switched on at this point, so this message must be
  // missing from the captured text.
  ORAnalytics::log(std::string("submit event: %@"), {"iosapp.a"});
  auto c = ORAnalyticsConfiguration::debugConfiguration();
  c->setStdoutLoggingEnabled(true);
  // Setup starts the registered provider again, which is why its calls are cleared a second time
  // afterwards.
  ORAnalytics::setupWithConfiguration(c);
  provider->calls.clear();
  // Percent signs in an argument are doubled, so "50%%" becomes "50%%%%", while "100%%" in the
  // format itself collapses to "100%". The result is "rate 50%%%% 100%".
  ORAnalytics::log(std::string("rate %@ 100%%"), {"50%%"});
  // A missing format prints "nil " without the usual prefix and reaches no provider, so the call
  // count stays at one.
  ORAnalytics::log(std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "or_logging : rate 50%%%% 100%\nnil ");
  ASSERT_EQ(provider->calls.size(), 1u);
  EXPECT_EQ(provider->calls[0].argument, "rate 50%%%% 100%");
}

TEST_F(ORAnalyticsTest, UmengProviderStartsOnlyWithAChannel) {
  EXPECT_EQ(UMengAnalyticsProvider::convert(10), 0);
  EXPECT_EQ(UMengAnalyticsProvider::convert(13), 6);
  EXPECT_EQ(UMengAnalyticsProvider::convert(11), 1);
  auto& client = platform::UmengStatisticsClient::shared();
  // The provider is driven directly, without registration, so each start-up below happens exactly
  // where the test asks for it.
  UMengAnalyticsProvider provider("umeng-key");
  EXPECT_EQ(provider.priority(), 90);
  auto c = ORAnalyticsConfiguration::standardConfiguration();
  c->setPublishChannel("");
  provider.startupWithConfiguration(c);
  // With a blank channel the settings are still applied, but the client is never started; only the
  // start would show up in its calls.
  EXPECT_TRUE(client.calls().empty());
  c->setPublishChannel("AppStore");
  provider.startupWithConfiguration(c);
  EXPECT_EQ(client.settings().logSendIntervalSeconds, 1800.0);
  EXPECT_EQ(client.calls().back(),
            (SdkCall{"startWithAppkey", objectValue({{"appKey", "umeng-key"}, {"reportPolicy", 6}, {"channelId", "AppStore"}})}));
  // The fraction is dropped, not rounded: 42.9 seconds arrive as 42.
  provider.submitTimingEvent(ORAnalyticsTimingEvent("t", Value(), 42.9));
  EXPECT_EQ(client.calls().back(), (SdkCall{"eventDuration", objectValue({{"event", "t"}, {"seconds", 42}})}));
  // The identifier is sent twice, as event name and as primary key.
  provider.eventDidBegin(ORAnalyticsEvent("b", Value()));
  EXPECT_EQ(client.calls().back(), (SdkCall{"beginEvent", objectValue({{"event", "b"}, {"primaryKey", "b"}})}));
  // Errors travel as ordinary events named after their identifier, with the domain and code of the
  // original error nested under "error".
  provider.submitError(ORAnalyticsError("failed", platform::Error("d", 3)));
  EXPECT_EQ(client.calls().back(),
            (SdkCall{"event", objectValue({{"event", "failed"}, {"attributes", objectValue({{"error", objectValue({{"domain", "d"}, {"code", 3}})}})}})}));
}

TEST_F(ORAnalyticsTest, CrashReporterTakesTheConfigurationWhenThereIsOne) {
  auto& reporter = platform::CrashReporter::shared();
  // Without a configuration the reporter is still installed, with log output off and an empty
  // channel.
  ORAnalytics::enableCrashReporterWithAppID("crash-app");
  EXPECT_FALSE(reporter.logOutputEnabled());
  EXPECT_EQ(reporter.channel(), "");
  EXPECT_TRUE(reporter.isInstalled());
  ORAnalytics::setupWithConfiguration(ORAnalyticsConfiguration::debugConfiguration());
  ORAnalytics::enableCrashReporterWithAppID("crash-app");
  EXPECT_TRUE(reporter.logOutputEnabled());
  EXPECT_EQ(reporter.channel(), "InHouse");
  // The second call installs again instead of being skipped, which is how the new settings take
  // effect alongside a repeated installation.
  EXPECT_EQ(reporter.callsNamed("installWithAppId").size(), 2u);
}

// The original delegate of an observed navigation controller.
class ShowRecorder : public platform::NavigationControllerDelegate {
 public:
  std::vector<std::string> calls;
  void navigationControllerWillShowViewController(platform::NavigationController&, platform::ViewController& vc,
                                                  bool) override {
    calls.push_back("willShow " + vc.title());
  }
  void navigationControllerDidShowViewController(platform::NavigationController&, platform::ViewController& vc,
                                                 bool) override {
    calls.push_back("didShow " + vc.title());
  }
};

// The title matters because it is the page name that reaches the providers when the controller is
// shown.
std::shared_ptr<platform::ViewController> titled(const std::string& title) {
  auto vc = std::make_shared<platform::ViewController>();
  vc->setTitle(title);
  return vc;
}

TEST_F(ORAnalyticsTest, ObservedNavigationControllersReportShownScreensAndKeepTheirDelegate) {
  auto provider = std::make_shared<RecordingProvider>();
  // A null error pointer is accepted when the caller doesn't want the reason for a refusal.
  ASSERT_TRUE(ORAnalytics::registerProvider(provider, nullptr));
  provider->calls.clear();
  auto original = std::make_shared<ShowRecorder>();
  auto nav = std::make_shared<platform::NavigationController>(titled("比赛列表"));
  // Has to come before observing: the proxy takes over whichever delegate the controller has at
  // that moment as its original.
  nav->setDelegate(original);
  ORAnalytics::observeNavigationController(nav);
  auto proxy = std::dynamic_pointer_cast<ORNavigationControllerDelegateProxy>(nav->delegate());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->originalDelegate(), original);
  EXPECT_EQ(proxy->analyticsDelegate(), ORAnalytics::instance());
  // Observing it again changes nothing (the proxy never forwards to itself).
  ORAnalytics::observeNavigationController(nav);
  EXPECT_EQ(proxy->originalDelegate(), original);

  auto window = std::make_shared<platform::Window>(platform::Rect(0, 0, 320, 568));
  window->setRootViewController(nav);
  // Making the window visible shows the root controller, which accounts for the first pair of
  // delegate calls and the first page entry.
  window->makeKeyAndVisible();
  nav->pushViewController(titled("比赛详情"), false);
  EXPECT_EQ(original->calls,
            (std::vector<std::string>{"willShow 比赛列表", "didShow 比赛列表", "willShow 比赛详情", "didShow 比赛详情"}));
  // The original delegate hears about each screen twice, before and after it is shown, but the
  // provider gets a single page entry per screen.
  ASSERT_EQ(provider->operations(), (std::vector<std::string>{"didEnterPage", "didEnterPage"}));
  EXPECT_EQ(provider->calls[1].argument, "比赛详情");
  EXPECT_EQ(logLines_.back(), "did enter page: 比赛详情");

  // One proxy serves every observed controller: a second one replaces the
  // original delegate.
  auto other = std::make_shared<platform::NavigationController>(titled("新闻列表"));
  ORAnalytics::observeNavigationController(other);
  EXPECT_EQ(other->delegate(), proxy);
  // The second controller had no delegate of its own, so the shared proxy now holds null where the
  // recorder used to be.
  EXPECT_EQ(proxy->originalDelegate(), nullptr);
}

}  // namespace
