// The application program: the application delegate on the platform's main
// loop, on the real clock. SIGTERM, SIGINT and SIGHUP (a closed terminal or
// SSH session) end it the way the system ends an application: the delegate
// hears applicationWillTerminate, the engine stops, and the program exits
// with status 0. Answers of the sports service still being built are
// dropped. The quit has two bounds: the
// application has ended on the main loop kQuitGraceSeconds after the signal
// (or the walk's end), and its objects are destroyed kTeardownGraceSeconds
// after that. Past either the program ends at once, with one log line and
// status kGraceExitStatus: a quit that needed its grace time is a fault.
//
//   sportscast_app [--walk <seconds>]
//
// --walk selects each tab in turn, prints the window as text after the
// given seconds (and the screens the walk opens from the tabs, see
// app_walk.h), and ends after the last tab. Standard output then carries
// the printed screens alone: what the application itself writes there (the
// player's console trace) goes to standard error.
//
// The home directory is PLATFORM_HOME, else <user's home>/.local/share/<bundle
// identifier>, the user's home being HOME, else the password database's
// home folder of the process's user; the bundle's settings the file
// PLATFORM_BUNDLE_INFO names (else Info.json beside the program).
// One process holds a home, from its start to its end: a start on a home
// another process of the application holds ends at once with a line on
// standard error and status kHomeHeldStatus, one on a home that cannot be
// used (none found, not a directory, its lock file cannot be written, a
// folder on its way below the user's home that is not the user's own) with
// kHomeUnusableStatus; neither reads or writes anything in the home. Where
// the home's file system takes no lock, a link naming this host and
// process keeps a second copy out (platform::holdHomeDirectory). A home
// held without that guard against a copy of another host (no lock, and no
// link can be made there) or on a read-only file system is said in one
// error line, and the run shows what it holds. A
// program that runs out of memory on any thread (std::bad_alloc) or cannot
// start a thread (std::system_error: the limit on the user's threads and
// processes, or the memory or address space for its stack, as a start under
// a small limit meets) writes one line naming the cause on standard error
// and ends at once with status kOutOfResourcesStatus.
#include <pthread.h>
#include <signal.h>
#include <sysexits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "app/data/sports_networking_data_manager.h"
#include "app/playback/ozm_service.h"
#include "app/shell/app_delegate.h"
#include "app/shell/app_walk.h"
#include "platform/app/application.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/runloop/run_loop.h"

namespace {

// From the quit to the main loop's end of the application.
// Decisions 91 and 105.
constexpr double kQuitGraceSeconds = 0.6;
// From there to the end of the teardown: the objects' destructors, which
// wait for the work of other threads (a store save, an answer being freed).
constexpr double kTeardownGraceSeconds = 30;
// The status of a program a grace time ended.
constexpr int kGraceExitStatus = EX_SOFTWARE;
// A home held by another process: the start may be tried again once that
// one has ended.
constexpr int kHomeHeldStatus = EX_TEMPFAIL;
// A home that cannot be made or written: nothing will change until someone
// mends it.
constexpr int kHomeUnusableStatus = EX_CANTCREAT;
// Memory ran out, or a thread could not start: the same start may succeed
// with more memory or under a higher limit.
constexpr int kOutOfResourcesStatus = EX_OSERR;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// When the quit's present step must be over (steady clock seconds).
std::atomic<double> quitDeadline{0};
// Set once the program's objects are gone, on the way out of exit(): what
// runs after that (a sanitizer build's leak check) is no part of the quit.
std::atomic<bool> tornDown{false};

void endApplication() {
  platform::Application::sharedApplication().terminate();
  if (auto engine = JPOzmService::sharedPlayerOzmService().ozmservice()) engine->stop();
  platform::RunLoop::main().stop();
}

// From any thread: answers of the sports service are no longer built (the
// end does not wait for them), and the main loop ends the application on
// its next turn. A turn that does not end keeps the program no longer than
// kQuitGraceSeconds, a teardown that does not end (store work still
// running) no longer than kTeardownGraceSeconds past the loop's end; the
// program then ends with kGraceExitStatus.
void quit() {
  static std::atomic<bool> requested{false};
  if (requested.exchange(true)) return;
  SportsNetworkingDataManager::setDropsAnswers(true);
  quitDeadline = steadySeconds() + kQuitGraceSeconds;
  platform::RunLoop::main().async(endApplication);
  std::thread([] {
    while (!tornDown) {
      if (steadySeconds() > quitDeadline) {
        // The process may be tearing its objects down by now: only the
        // descriptor and _Exit.
        static const char kLine[] = "sportscast_app: still running after the quit's grace time; ending now\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        std::_Exit(kGraceExitStatus);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

// Says what ran out, and why, in one line on standard error, and ends the
// program with kOutOfResourcesStatus. Nothing here needs memory: the pieces
// are written as they are, and the teardown, which would need some, is not
// run.
[[noreturn]] void endOutOfResources(const char* head, const char* thrown, const char* what, const char* tail) {
  const char* pieces[] = {"error: sportscast_app: ", head, " (", thrown, what, "): ", tail, "\n"};
  for (const char* piece : pieces) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, piece, std::strlen(piece));
  }
  std::_Exit(kOutOfResourcesStatus);
}

constexpr const char* kMemoryTail = "the application cannot run in the memory this process may use";

std::terminate_handler runtimeTerminate = nullptr;

// An exception no one caught, on any thread: memory that ran out (an
// allocation) and a thread that could not start (EAGAIN: the limit on the
// user's threads and processes, or the memory for its stack, which the
// system does not tell apart) are said as such; anything else as the
// runtime says it.
// Decisions 154 and 159.
[[noreturn]] void endOnUncaughtException() {
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      endOutOfResources("out of memory", "std::bad_alloc", "", kMemoryTail);
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::resource_unavailable_try_again) {
        endOutOfResources("a thread could not start", "std::system_error: ", error.what(),
                          "the limit on the user's threads and processes (ulimit -u), or the memory this process "
                          "may use, is reached");
      }
      if (error.code() == std::errc::not_enough_memory)
        endOutOfResources("out of memory", "std::system_error: ", error.what(), kMemoryTail);
    } catch (...) {
    }
  }
  if (runtimeTerminate) runtimeTerminate();
  std::abort();
}

int usage() {
  std::fputs("usage: sportscast_app [--walk <seconds>]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  runtimeTerminate = std::set_terminate(endOnUncaughtException);
  // Runs after the objects made from here on are destroyed.
  std::atexit([] { tornDown = true; });
  double walkSeconds = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--walk") == 0 && i + 1 < argc) {
      char* end = nullptr;
      walkSeconds = std::strtod(argv[++i], &end);
      if (!end || *end != '\0' || !(walkSeconds >= 0)) return usage();
    } else {
      return usage();
    }
  }

  // Before anything reads or writes in the home.
  const platform::HomeHold home = platform::holdHomeDirectory();
  if (!home.held()) {
    platform::logError("sportscast_app: " + home.failure);
    return home.outcome == platform::HomeHold::Outcome::kHeldByAnother ? kHomeHeldStatus : kHomeUnusableStatus;
  }
  // Held without its whole guard, or read-only: said once, and the run goes on.
  if (!home.notice.empty()) platform::logError("sportscast_app: " + home.notice);

  // Every thread started from here on leaves the quit's signals to the
  // watcher, which hands them to the main loop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    if (sigwait(&signals, &received) == 0) quit();
  }).detach();

  auto delegate = std::make_shared<AppDelegate>();
  if (walkSeconds >= 0) {
    FILE* screens = stdout;
    const int screensFd = ::dup(STDOUT_FILENO);
    if (screensFd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) screens = ::fdopen(screensFd, "w");
    if (!screens) screens = stderr;
    // Queued now, run once the launch is over and the loop turns.
    std::weak_ptr<AppDelegate> weak = delegate;
    platform::RunLoop::main().async([weak, walkSeconds, screens] {
      walkTabs(
          weak.lock(), walkSeconds,
          [screens](const TabWalkPage& page) {
            const std::string text = formatTabWalkPage(page);
            std::fwrite(text.data(), 1, text.size(), screens);
            std::fflush(screens);
          },
          [] { quit(); });
    });
  }
  const int status = platform::ApplicationMain(delegate);
  // The application has ended: its objects go on the way out.
  quitDeadline = steadySeconds() + kTeardownGraceSeconds;
  return status;
}
