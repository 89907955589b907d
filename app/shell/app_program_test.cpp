// The application program as a child process: its engine serves the
// loopback port the bundle names, logs into the caches folder, and SIGTERM
// ends the program with status 0 and closes the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/net/http_session.h"
#include "testing/engine_settings.h"
#include "testing/process.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace {

// A port nobody listens on now, as the system hands them out.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

platform::SynchronousReply getState(int port) {
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/state/ok";
  return platform::sendSynchronousRequest(request, 2.0);
}

TEST(AppProgramE2E, TheEngineAnswersOnTheBundlesPortUntilSigtermEndsTheProgram) {
  testing_support::TempDir home;
  testing_support::TimeFixture timeService(1433160000);
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  testing_support::EngineSettings settings;
  settings.set("core.envoriment.serviceHost.api", timeService.host());
  const std::string info = home.file("Info.json");
  testing_support::writeFile(info, R"({"CFBundleIdentifier": "com.example.sportscast", "OzmEnginePort": )" +
                                        std::to_string(port) + R"(, "OzmEngineSettings": )" + settings.json() + "}");
  testing_support::ChildProcess program({"env", "PLATFORM_HOME=" + home.path(), "PLATFORM_BUNDLE_INFO=" + info,
                                         SPORTSCAST_APP_PATH},
                                        home.file("program.log"));

  // Up to 60 s for the launch (sanitizers, a busy machine).
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    auto reply = getState(port);
    if (reply.response && reply.response->statusCode == 200) {
      body = reply.body;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(body, "OK") << testing_support::readFile(home.file("program.log"));
  EXPECT_TRUE(std::filesystem::exists(home.file("Library/Caches/ozm.log")));

  EXPECT_EQ(program.stop(SIGTERM, 30.0), 0) << testing_support::readFile(home.file("program.log"));
  EXPECT_FALSE(getState(port).response);
}

}  // namespace
