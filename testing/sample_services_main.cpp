// The sample services as a program, for scripts/app:
//
//   sample_services <data folder> <bundle settings file> [<media folder>]
//
// starts the sports and comments stand-ins with the folder's answers and
// the stream server with the media folder's files, writes the
// application's bundle settings (the service hosts, a bundle identifier,
// the engine on a port the system picks with port mapping off) to the
// file, prints "ready" and runs until SIGINT or SIGTERM; then it prints the
// requests it answered, in order.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing/sample_services.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <data folder> <bundle settings file> [<media folder>]\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  testing_support::SampleServices services(argv[1]);
  if (services.answerCount() == 0) {
    std::fprintf(stderr, "%s: no answers under %s\n", argv[0], argv[1]);
    return 1;
  }
  if (argc == 4 && (!std::filesystem::is_directory(argv[3]) || services.media().addDirectory(argv[3]) == 0)) {
    std::fprintf(stderr, "%s: no media files under %s\n", argv[0], argv[3]);
    return 1;
  }
  nlohmann::json info = services.bundleSettings();
  info["CFBundleIdentifier"] = "com.example.sportscast";
  info["CFBundleVersion"] = "1.0";
  info["OzmEnginePort"] = 0;
  info["OzmEngineSettings"] = nlohmann::json{{"tools.upnp.enabled", false}};
  {
    std::ofstream out(argv[2]);
    out << info.dump(2) << "\n";
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
      return 1;
    }
  }
  std::printf("ready: sports service %s, comments service %s, stream server %s\n",
              services.sports().baseUrl().c_str(), services.comments().baseUrl().c_str(),
              services.mediaBaseUrl().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  // What the application asked for, in order.
  for (const auto& request : services.sports().requests()) std::printf("sports: %s %s\n", request.method.c_str(), request.target.c_str());
  for (const auto& request : services.comments().requests()) std::printf("comments: %s %s\n", request.method.c_str(), request.target.c_str());
  for (const auto& request : services.media().requests()) std::printf("stream: %s %s\n", request.method.c_str(), request.target.c_str());
  return 0;
}
