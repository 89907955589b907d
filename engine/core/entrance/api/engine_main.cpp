// Runs the engine in the foreground, the way the application runs it: starts
// it through engine_start with the start parameter string given as the only
// argument (default: port 6990 and a data directory under the user's cache
// directory), prints the loopback address once the local server listens, and
// stops it through engine_stop on Ctrl-C or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/entrance/api/engine_api.h"
#include "engine/core/entrance/main_service.h"

namespace {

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
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::printf("usage: %s [start parameters]\n\n"
                "Runs the streaming engine in the foreground until Ctrl-C or SIGTERM.\n"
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
  // sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
  sigwait(&stopSignals, &received);
  std::printf("Stopping the engine (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  engine_stop();
  return 0;
}
