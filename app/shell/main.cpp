// The application program: the application delegate on the platform's main
// loop, on the real clock. SIGTERM and SIGINT end it the way the system
// ends an application: the delegate hears applicationWillTerminate, the
// engine stops, and the program exits with status 0.
//
//   sportscast_app [--walk <seconds>]
//
// --walk selects each tab in turn, prints the window as text after the
// given seconds, and ends after the last tab.
//
// The home directory is PLATFORM_HOME (else HOME), the bundle's settings
// the file PLATFORM_BUNDLE_INFO names (else Info.json beside the program).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/playback/ozm_service.h"
#include "app/shell/app_delegate.h"
#include "app/shell/app_walk.h"
#include "platform/app/application.h"
#include "platform/runloop/run_loop.h"

namespace {

void endApplication() {
  platform::Application::sharedApplication().terminate();
  if (auto engine = JPOzmService::sharedPlayerOzmService().ozmservice()) engine->stop();
  platform::RunLoop::main().stop();
}

int usage() {
  std::cerr << "usage: sportscast_app [--walk <seconds>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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

  // Every thread started from here on leaves the two signals to the
  // watcher, which hands them to the main loop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    if (sigwait(&signals, &received) == 0) platform::RunLoop::main().async(endApplication);
  }).detach();

  auto delegate = std::make_shared<AppDelegate>();
  if (walkSeconds >= 0) {
    // Queued now, run once the launch is over and the loop turns.
    std::weak_ptr<AppDelegate> weak = delegate;
    platform::RunLoop::main().async([weak, walkSeconds] {
      walkTabs(weak.lock(), walkSeconds,
               [](const TabWalkPage& page) { std::cout << formatTabWalkPage(page) << std::flush; },
               [] { endApplication(); });
    });
  }
  return platform::ApplicationMain(delegate);
}
