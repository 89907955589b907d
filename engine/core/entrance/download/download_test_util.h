#pragma once
// Test support for the tests that drive the download manager through the
// local server: the engine settings a download manager needs (the data
// directory, the download directory and the signing salt), a manager plugged
// into a local server on 127.0.0.1 with a channel manager whose channels
// never leave their pipeline, and GET requests to that server's routes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/timer.h"
#include "engine/core/entrance/download/download_part.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/supernode/http_test_support.h"
#include "engine/json/reader.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/transfer_test_util.h"
#include "testing/temp_dir.h"

namespace logic::download::testing {

// The settings of a test engine: the data directory (none when empty), the
// download directory under it (or under the test's directory without one)
// and the test's signing salt.
inline json::Value downloadSettings(const testing_support::TempDir& dir, bool withDataDirectory) {
  json::Value settings(json::objectValue);
  if (withDataDirectory) settings["core.data.directory"] = dir.path();
  settings[Manager::kDirectoryKey] = dir.file("downloads");
  settings[Manager::kSignSaltKey] = kTestSalt;
  return settings;
}

// Whether path is a partial file's path of the download file (beside it,
// under the engine's name for one).
inline bool isPartOf(const std::string& path, const std::string& file) {
  const std::string name = core::common::fileName(path);
  const std::string middle = "." + core::common::fileName(file) + ".";
  const size_t at = std::string(kPartPrefix).size() + kPartMarkBytes;
  return core::common::parentDirectory(path) == core::common::parentDirectory(file) && isPartName(name) &&
         name.size() == at + middle.size() + kPartTokenBytes && name.compare(at, middle.size(), middle) == 0;
}

// A download manager plugged into a local server, with a channel manager
// that is never started (channels wait for a server time forever).
class DownloadServer {
 public:
  DownloadServer(boost::asio::io_context& io, core::supernode::Enviroment& environment) : io_(io) {
    channels = std::make_shared<logic::base::Manager>(io, environment);
    downloads = std::make_shared<Manager>(channels, &environment, io);
    server = std::make_shared<core::entrance::HlsServer>(1'700'000'000, io, nullptr);
    server->setDownloadManager(std::make_shared<core::entrance::DownloadManagerPart>(downloads));
  }
  ~DownloadServer() {
    if (server) server->shutdown();
    server.reset();
    downloads.reset();
    channels->stop();
    channels.reset();
  }
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  void start() {
    uint32_t listening = 0;
    ASSERT_TRUE(server->startService("127.0.0.1", listening, true, true));
    port = static_cast<uint16_t>(listening);
  }

  // The reply body of GET target.
  std::string get(const std::string& target) {
    core::supernode::testing_http::RawClient client(io_, port);
    EXPECT_TRUE(client.connected());
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string response = client.readResponses(1);
    const size_t end = response.find("\r\n\r\n");
    status = response.substr(0, response.find("\r\n"));
    return end == std::string::npos ? std::string() : response.substr(end + 4);
  }
  json::Value getJson(const std::string& target) {
    json::Value value;
    const std::string body = get(target);
    EXPECT_TRUE(json::Reader().parse(body, value)) << target << ": " << body;
    return value;
  }
  // {"code","msg"} of a download route's reply.
  json::Value state(const std::string& target) { return getJson(target).get("state"); }
  // The listed tasks.
  json::Value resources() { return getJson("/state/downloads").get("state").get("resources"); }

  bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds budget = kWaitBudget) {
    return core::common::runUntil(io_, predicate, budget);
  }

  std::shared_ptr<logic::base::Manager> channels;
  std::shared_ptr<Manager> downloads;
  std::shared_ptr<core::entrance::HlsServer> server;
  uint16_t port = 0;
  std::string status;

 private:
  boost::asio::io_context& io_;
};

}  // namespace logic::download::testing
