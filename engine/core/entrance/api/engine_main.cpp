// Runs the engine in the foreground, the way the application runs it: starts
// it through engine_start with the start parameter string given as the only
// argument (default: port 6990 and a data directory under the user's cache
// directory), prints the loopback address once the local server listens, and
// stops it through engine_stop on Ctrl-C, SIGTERM or SIGHUP (a closed terminal
// or session, a log rotation's reload line). The stop has a bound of
// its own: a program whose stop and teardown have not ended kStopGraceSeconds
// after the signal writes one line and ends with kGraceExitStatus, a stop
// that needed its grace time being a fault.
#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/entrance/api/engine_api.h"
#include "engine/core/entrance/main_service.h"

namespace {

// From the stop signal to the end of the program's objects: the engine's
// stop (transfers told to end and joined, the download list saved and synced,
// the server's threads joined) and the destructors after it. A stop takes
// well under a second; saving a list of tens of megabytes in a sanitizer
// build on a busy machine took up to 27 s.
// Decision 111.
constexpr double kStopGraceSeconds = 60;
// The status of a program the grace time ended.
constexpr int kGraceExitStatus = EX_SOFTWARE;

// The stop signal the watcher received (0: none yet).
std::mutex stopMutex;
std::condition_variable stopHeard;
int stopSignal = 0;

// Set once the program's objects are gone, on the way out of exit(): what
// runs after that (a sanitizer build's leak check) is no part of the stop.
std::atomic<bool> tornDown{false};

// Ends the process kStopGraceSeconds from now unless it has ended by then.
void boundTheStop() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kStopGraceSeconds);
  std::thread([deadline] {
    while (!tornDown) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The process may be tearing its objects down by now: only the
        // descriptor and _Exit.
        static const char kLine[] = "engine_main: still running after the stop's grace time; ending now\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        std::_Exit(kGraceExitStatus);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

std::string defaultDataDirectory() {
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::string(home) + "/.cache";
  } else {
    base = "/tmp";
  }
  ::mkdir(base.c_str(), 0700);
  const std::string directory = base + "/sportscast-engine";
  ::mkdir(directory.c_str(), 0700);
  return directory;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs after the objects made from here on are destroyed.
  std::atexit([] { tornDown = true; });
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::printf("usage: %s [start parameters]\n\n"
                "Runs the streaming engine in the foreground until Ctrl-C, SIGTERM or SIGHUP.\n"
                "Without parameters: \"port=6990&data_dir=<cache directory>/sportscast-engine\".\n"
                "Example: %s \"port=7001&data_dir=/tmp/e&log_level=254\"\n\n%s",
                argv[0], argv[0], core::entrance::startParamsHelp().c_str());
    return 0;
  }
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [start parameters, e.g. \"port=7001&data_dir=/tmp/e\"] (--help lists them)\n",
                 argv[0]);
    return 2;
  }
  const std::string params = argc == 2 ? argv[1] : "port=6990&data_dir=" + defaultDataDirectory();
  std::string error;
  std::vector<std::string> unread;
  if (!core::entrance::checkStartParams(params, error, unread)) {
    std::fprintf(stderr, "engine_main: %s\n", error.c_str());
    return 2;
  }

  // Block the stop signals before the engine thread exists, so that only
  // the watcher below receives them, at any time: a start that does not end
  // is bounded too.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([stopSignals] {
    int received = 0;
    if (sigwait(&stopSignals, &received) != 0) return;
    boundTheStop();
    {
      std::lock_guard<std::mutex> lock(stopMutex);
      stopSignal = received;
    }
    stopHeard.notify_all();
  }).detach();

  if (engine_start(params.c_str(), "sportscast.engine-main") != 2) {
    std::fprintf(stderr, "engine_main: the engine did not start\n");
    return 1;
  }
  // The start returns once the server listens, or with port 0 when it could
  // not.
  const int port = engine_port();
  if (port <= 0) {
    const std::string failure = core::entrance::MainService::startFailure();
    if (!failure.empty())
      std::fprintf(stderr, "engine_main: %s\n", failure.c_str());
    else
      std::fprintf(stderr, "engine_main: the local server is not listening (see the log above)\n");
    engine_stop();
    return 1;
  }
  std::printf("Engine %s listening on http://127.0.0.1:%d/ (Ctrl-C stops it)\n", engine_version_string(), port);
  std::fflush(stdout);

  int received = 0;
  {
    std::unique_lock<std::mutex> lock(stopMutex);
    stopHeard.wait(lock, [] { return stopSignal != 0; });
    received = stopSignal;
  }
  std::printf("Stopping the engine (%s)\n", received == SIGINT ? "SIGINT" : received == SIGHUP ? "SIGHUP" : "SIGTERM");
  std::fflush(stdout);
  engine_stop();
  return 0;
}
