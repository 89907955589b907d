// The application on the real clocks with one match subscribed, run by hand
// to see when its two reminders reach it while the wall clock is set
// (bench/clock_shift.cpp) or the process is stopped (kill -STOP, kill
// -CONT) across their instants.
//
//   PLATFORM_HOME=<a folder> reminder_probe [seconds to the start, default
//     900] [seconds to run, default 1200] [seconds in, seconds moved]
//
// At the start it saves a match starting that many seconds ahead and
// subscribes to it as its button would; with the last two, a refresh of the
// service moves the match's start by the seconds moved that many seconds
// in (on the monotonic clock). Each reminder the application
// receives prints one line on standard output: its lead, its match, the
// seconds from the wall clock to the match's start, and the seconds since
// the start on the monotonic clock. The application's log goes to standard error.
//
// With REMINDER_PROBE_MATCHES=<n>, n more matches are saved subscribed first
// (as the store of an earlier run holds them), kicking off 7,200 s ahead
// (REMINDER_PROBE_FIRST=<seconds>) and then one every 7 s
// (REMINDER_PROBE_EVERY=<seconds>), so that their reminders fall after the
// run; at its end the probe prints the processor time the process used, to
// measure what bringing that many in line at each set of the clock costs.
// A start of 0 seconds saves no match of its own.
//
// With REMINDER_PROBE_RESTART=1 it saves and subscribes nothing: a start on
// the home an earlier run left (killed, or ended by its seconds to run),
// printing what it receives.
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/data/current_data_repository.h"
#include "app/data/data_repository.h"
#include "app/data/match.h"
#include "app/shell/app_delegate.h"
#include "app/views/vx_date.h"
#include "app/views/vx_match_subscription.h"
#include "platform/app/application.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"

namespace {

const auto begun = std::chrono::steady_clock::now();

double sinceStart() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(); }

class Probe : public AppDelegate {
 public:
  void applicationDidReceiveLocalNotification(platform::Application& application,
                                              const platform::LocalNotification& notification) override {
    const auto time = notification.userInfo["kLocalNotifyMatchTime"].stringValue();
    const auto start = time ? VXDate::getNotificationMatchDate(*time, 0) : std::nullopt;
    if (start && notification.fireDate) {
      const double at = start->timeIntervalSince1970;
      const std::string id = notification.userInfo["kLocalNotifyMatchID"].stringValue().value_or("");
      std::printf("received the %.0f s reminder of match %s %.0f s before the start, %.1f s in\n",
                  at - notification.fireDate->timeIntervalSince1970, id.c_str(),
                  at - platform::Date::now().timeIntervalSince1970, sinceStart());
      std::fflush(stdout);
    }
    AppDelegate::applicationDidReceiveLocalNotification(application, notification);
  }
};

// The match's start as a reply of the service gives it, saved; then done.
void saveMatch(const std::string& time, std::function<void()> done) {
  auto repository = currentDataRepository();
  auto context = repository->backroundManagedObjectContext();
  const auto json = platform::Value::parseJson(R"({"id": "7001", "isVs": 1, "name": "probe", "matchState": 0, )"
                                               R"("matchTime": ")" + time + R"(", "gameSType": "probe"})");
  context->performBlockAndWait([&] { Match::managedObjectWithMetadata(*json, context); });
  repository->saveContext(context, [done = std::move(done)](const std::optional<platform::Error>&) { done(); });
}

// Saves count matches subscribed, the first kicking off firstAhead seconds
// ahead and the others one every `every` seconds after it; then done.
void saveSubscribed(int count, double firstAhead, double every, std::function<void()> done) {
  auto repository = currentDataRepository();
  auto context = repository->backroundManagedObjectContext();
  const platform::Date first = platform::Date::now().addingTimeInterval(firstAhead);
  context->performBlockAndWait([&] {
    for (int i = 0; i < count; ++i) {
      const std::string time = VXDate::stringPresentation(first.addingTimeInterval(every * i));
      const auto json = platform::Value::parseJson(R"({"id": ")" + std::to_string(8001 + i) +
                                                   R"(", "isVs": 1, "name": "probe", "matchState": 0, )"
                                                   R"("matchTime": ")" + time + R"(", "gameSType": "probe"})");
      Match::managedObjectWithMetadata(*json, context)->setIsSubscribeValue(true);
    }
  });
  repository->saveContext(context, [done = std::move(done)](const std::optional<platform::Error>&) { done(); });
}

double processorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Saves a match starting ahead seconds from now and subscribes to it; moves
// its start by moveBy seconds moveAt seconds in.
void subscribeAhead(double ahead, double moveAt, double moveBy) {
  if (ahead <= 0) return;
  const platform::Date start = platform::Date::now().addingTimeInterval(ahead);
  const std::string time = VXDate::stringPresentation(start);
  saveMatch(time, [time] {
    auto match = Match::findObjectWithID("7001", currentDataRepository()->mainObjectContext(), nullptr);
    VXMatchSubscription::toggle(match, "probe", [time](bool succeeded, bool subscribed) {
      std::printf("match at %s: %s, %.1f s in\n", time.c_str(),
                  succeeded && subscribed ? "subscribed" : "not subscribed", sinceStart());
      std::fflush(stdout);
    });
  });
  if (moveBy == 0) return;
  platform::RunLoop::main().after(moveAt, [start, moveBy] {
    const std::string moved = VXDate::stringPresentation(start.addingTimeInterval(moveBy));
    saveMatch(moved, [moved] {
      std::printf("match moved to %s, %.1f s in\n", moved.c_str(), sinceStart());
      std::fflush(stdout);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const double ahead = argc > 1 ? std::atof(argv[1]) : 900;
  const double runFor = argc > 2 ? std::atof(argv[2]) : 1200;
  const double moveAt = argc > 4 ? std::atof(argv[3]) : 0;
  const double moveBy = argc > 4 ? std::atof(argv[4]) : 0;
  const platform::HomeHold home = platform::holdHomeDirectory();
  if (!home.held()) {
    std::fprintf(stderr, "reminder_probe: %s\n", home.failure.c_str());
    return 1;
  }
  const auto number = [](const char* name, double otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atof(value) : otherwise;
  };
  const int matches = static_cast<int>(number("REMINDER_PROBE_MATCHES", 0));
  const double firstAhead = number("REMINDER_PROBE_FIRST", 7200);
  const double every = number("REMINDER_PROBE_EVERY", 7);
  const bool restart = number("REMINDER_PROBE_RESTART", 0) != 0;
  platform::RunLoop::main().async([=] {
    if (restart) return;
    if (matches <= 0) {
      subscribeAhead(ahead, moveAt, moveBy);
      return;
    }
    saveSubscribed(matches, firstAhead, every, [=] {
      std::printf("%d more matches subscribed, %.1f s in, %.2f s of processor time\n", matches, sinceStart(),
                  processorSeconds());
      std::fflush(stdout);
      subscribeAhead(ahead, moveAt, moveBy);
    });
  });
  std::thread([runFor] {
    std::this_thread::sleep_for(std::chrono::duration<double>(runFor));
    std::printf("%.2f s of processor time in %.1f s\n", processorSeconds(), sinceStart());
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
  platform::ApplicationMain(std::make_shared<Probe>());
  return 0;
}
