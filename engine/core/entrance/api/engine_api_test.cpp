#include "engine/core/entrance/api/engine_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/own_file.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/engine_folders.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/core/entrance/api/loop_watch_test_util.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_file_writer.h"
#include "testing/cdn_fixture.h"
#include "testing/engine_settings.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace core::entrance {
namespace {

// One blocking GET on a new connection to 127.0.0.1; the whole response.
std::string httpGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

std::string bodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Runs a job on the engine thread and waits for its result.
template <typename F>
auto onEngineThread(F job) -> decltype(job()) {
  std::packaged_task<decltype(job())()> task(job);
  auto result = task.get_future();
  boost::asio::post(*MainService::instance()->ioContext(), [&task] { task(); });
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return result.get();
}

// Waits until the engine's log pipe holds a line containing the text.
bool logged(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    json::Value lines;
    int64_t latest = 0;
    MainService::instance()->server()->logPipe()->queryJson(0, 0, 255, "", text, 1, latest, lines);
    if (lines.size() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class EngineApi : public ::testing::Test {
 protected:
  ~EngineApi() override { engine_stop(); }
  std::string params(const std::string& extra = "") {
    return "port=0&log_type=0&data_dir=" + dir.path() + (extra.empty() ? "" : "&" + extra);
  }
  testing_support::TempDir dir;
};

TEST_F(EngineApi, AnswersForANotStartedEngine) {
  EXPECT_EQ(engine_stop(), -1);
  EXPECT_EQ(engine_port(), -1);
  EXPECT_EQ(engine_activate(), -1);
  EXPECT_EQ(engine_set_network_type(3), -1);
  EXPECT_EQ(engine_set_system_proxy("http://p:1"), -1);
  EXPECT_EQ(engine_cache_data("k", "v"), -1);
  EXPECT_EQ(engine_version_number(), 976);
  EXPECT_STREQ(engine_version_string(), "0.9.76");
}

TEST_F(EngineApi, StartServesStateAndStops) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(engine_start(("port=0&data_dir=" + dir.path()).c_str(), "t"), 2);
  const int port = engine_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(bodyOf(httpGet(port, "/state/ok")), "OK");
  EXPECT_EQ(engine_stop(), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("OZM: Start service with config params: port=0&data_dir=" + dir.path() + ", identify: t\r\n"),
            std::string::npos);
  // Log type 3 by default: lines go to the console, no file is written.
  EXPECT_NE(printed.find("Initialize successfully"), std::string::npos);
  EXPECT_EQ(engine_port(), -1);
  EXPECT_EQ(httpGet(port, "/state/ok"), "");
}

TEST_F(EngineApi, StartedEngineServesThePlayRoutes) {
  ASSERT_EQ(engine_start(params().c_str(), "t"), 2);
  const int port = engine_port();
  ASSERT_GT(port, 0);
  // The channel side answers "/play": a URL that is no stream is refused
  // with its cause.
  const std::string play = httpGet(port, "/play?enc=raw&url=file:///etc/passwd");
  EXPECT_EQ(play.substr(0, play.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(play), "400 - Stream URL refused: scheme file is not supported");
  EXPECT_EQ(bodyOf(httpGet(port, "/play/stop?enc=raw&url=http://never.invalid/a")), "404 - Channel Close Failed");
  // The data cache the application fills is served on the cache routes.
  ASSERT_EQ(engine_cache_data("k", "<meta>1</meta>"), 0);
  const std::string cached = httpGet(port, "/play/caches/x.xml?key=k&mime=text/xml");
  EXPECT_NE(cached.find("\r\nContent-Type: text/xml\r\n"), std::string::npos) << cached;
  EXPECT_EQ(bodyOf(cached), "<meta>1</meta>");
  EXPECT_EQ(engine_stop(), 0);
}

TEST_F(EngineApi, SecondStartChangesNothing) {
  ASSERT_EQ(engine_start(params().c_str(), "first"), 2);
  const int port = engine_port();
  MainService* service = MainService::instance();
  ASSERT_EQ(engine_start(params().c_str(), "second"), 2);
  EXPECT_EQ(MainService::instance(), service);
  EXPECT_EQ(engine_port(), port);
  EXPECT_EQ(service->parameters().get("core.envoriment.externalAppPackageName").asString(), "first");
  EXPECT_EQ(service->parameters().get("logic.channel.playedHistoryKey").asString(), "*");
}

TEST_F(EngineApi, StartWhoseServerFailsStillAnswersTwoWithPortZero) {
  const std::string settings = common::urlEncode(R"({"core.entrance.hlsServer.address":"::1::"})");
  ASSERT_EQ(engine_start(params("settings=" + settings).c_str(), "t"), 2);
  EXPECT_EQ(engine_port(), 0);
  EXPECT_EQ(engine_activate(), 0);
  EXPECT_EQ(engine_stop(), 0);
  EXPECT_EQ(engine_port(), -1);
}

TEST_F(EngineApi, NetworkTypeIsAppliedOnTheEngineThread) {
  ASSERT_EQ(engine_start(params().c_str(), "t"), 2);
  EXPECT_EQ(engine_set_network_type(3), 1);  // ethernet until told otherwise
  EXPECT_TRUE(logged("Set network type to(3), old type(1)."));
  EXPECT_EQ(onEngineThread([] { return core::supernode::Enviroment::instance()->networkType.load(); }), 3);
  EXPECT_EQ(engine_set_network_type(2), 3);
  EXPECT_TRUE(logged("Stop support log report while network switch to mobile"));
  EXPECT_FALSE(onEngineThread([] { return core::supernode::Enviroment::instance()->p2pEnabled; }));
}

TEST_F(EngineApi, ProxyAndCacheDataArePostedToTheEngine) {
  ASSERT_EQ(engine_start(params().c_str(), "t"), 2);
  EXPECT_EQ(engine_set_system_proxy("http://user:secret@proxy.example:3128"), 0);
  EXPECT_EQ(onEngineThread([] { return core::supernode::Enviroment::instance()->globalProxyHost(); }),
            "proxy.example");
  EXPECT_EQ(engine_set_system_proxy(nullptr), 0);
  EXPECT_EQ(onEngineThread([] { return core::supernode::Enviroment::instance()->globalProxyUrl(); }), "");

  // Three entries at most; a fourth put evicts the newest.
  for (const char* key : {"A", "B", "C", "D"}) {
    EXPECT_EQ(engine_cache_data(key, (std::string("data ") + key).c_str()), 0);
    onEngineThread([] { return 0; });  // each put gets its own time
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(engine_cache_data(nullptr, nullptr), 0);
  const auto keys = onEngineThread([] {
    std::set<std::string> found;
    for (const auto& [key, entry] : core::supernode::Enviroment::instance()->dataCache()) found.insert(key);
    return found;
  });
  EXPECT_EQ(keys, (std::set<std::string>{"", "A", "B"}));
}

TEST_F(EngineApi, ActivateChecksTheListeningSocketOnTheEngineThread) {
  ASSERT_EQ(engine_start(params().c_str(), "t"), 2);
  EXPECT_EQ(engine_activate(), 0);
  EXPECT_TRUE(logged("Sync restart, but acceptor still active, ignore"));
}

TEST_F(EngineApi, LogFileFromTheStartString) {
  // Its directory is made when it is missing, as a fresh data directory is.
  ASSERT_EQ(engine_start(params("log_type=4&log_file=" + dir.file("logs/ozm.log")).c_str(), "t"), 2);
  ASSERT_EQ(engine_stop(), 0);
  const std::string written = testing_support::readFile(dir.file("logs/ozm.log"));
  EXPECT_NE(written.find("Initialize successfully"), std::string::npos);
  EXPECT_NE(written.find("Thread exit"), std::string::npos);
}

TEST_F(EngineApi, NamedLogFileIsWrittenWithoutTheFileBitOfTheType) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(engine_start(("port=0&data_dir=" + dir.path() + "&log_file=" + dir.file("named.log")).c_str(), "t"), 2);
  ASSERT_EQ(engine_stop(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing_support::readFile(dir.file("named.log")).find("Initialize successfully"), std::string::npos);
}

TEST_F(EngineApi, HttpPortIsUsedWhenPortIsAbsent) {
  // A port that is free right now.
  int port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  ASSERT_EQ(engine_start(("log_type=0&http_port=" + std::to_string(port) + "&data_dir=" + dir.path()).c_str(), "t"),
            2);
  EXPECT_EQ(engine_port(), port);
}

TEST_F(EngineApi, FiftyStartStopCycles) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(engine_start(params().c_str(), "t"), 2) << i;
    ASSERT_GT(engine_port(), 0) << i;
    if (i % 10 == 0) {
      EXPECT_EQ(bodyOf(httpGet(engine_port(), "/state/ok")), "OK") << i;
    }
    ASSERT_EQ(engine_stop(), 0) << i;
    ASSERT_EQ(engine_port(), -1) << i;
  }
}

TEST_F(EngineApi, StartAndStopWhileRequestsArrive) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(engine_start(params().c_str(), "t"), 2);
    const int port = engine_port();
    std::thread client([port] {
      for (int j = 0; j < 20; ++j) httpGet(port, "/state/ok");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(engine_stop(), 0);
    client.join();
  }
}

TEST_F(EngineApi, SettingOfTheWrongTypeIsSkippedAndTheServerListens) {
  const std::string settings = common::urlEncode(R"({"core.keystore.secret.1001":12345})");
  ASSERT_EQ(engine_start(params("settings=" + settings).c_str(), "t"), 2);
  ASSERT_GT(engine_port(), 0);
  EXPECT_EQ(bodyOf(httpGet(engine_port(), "/state/ok")), "OK");
  EXPECT_TRUE(logged("Setting(core.keystore.secret.1001) must be a text, skipped"));
}

TEST(StartParamsCheck, RefusesWhatCannotBeUsedAndListsWhatNothingReads) {
  struct Row {
    std::string params;
    bool usable;
    std::string error;
    std::vector<std::string> unread;
  } rows[] = {
      {"port=7001&data_dir=/tmp/e", true, "", {}},
      {"port=abc", false, "start item port=abc is not a port number (0 to 65535)", {}},
      {"http_port=65536", false, "start item http_port=65536 is not a port number (0 to 65535)", {}},
      {"port=", false, "start item port= is not a port number (0 to 65535)", {}},
      {"settings=%5B1%5D", false, "start item settings is not a JSON object", {}},
      {"settings=%7Bbroken", false, "start item settings is not a JSON object", {}},
      {"osversion=8.4&port=0&Colour=red", true, "", {"colour", "osversion"}},
      {"settings=" + common::urlEncode(R"({"core.keystore.secret.7":"s","core.envoriment.serviceHost.api":"h",)"
                                       R"("log.level":"30","core.envoriment.serviceHost.":"x","core.keystor":1,"tools.upnp.enabled":true})"),
       true, "", {"core.envoriment.serviceHost.", "core.keystor"}},
  };
  for (const Row& row : rows) {
    std::string error;
    std::vector<std::string> unread;
    EXPECT_EQ(checkStartParams(row.params, error, unread), row.usable) << row.params;
    EXPECT_EQ(error, row.error) << row.params;
    EXPECT_EQ(unread, row.unread) << row.params;
  }
  EXPECT_NE(startParamsHelp().find("core.keystore.defaultSecret"), std::string::npos);
  EXPECT_NE(startParamsHelp().find("tools.upnp.enabled"), std::string::npos);
}

// The directory's lock is taken before anything in it is opened: a second
// engine refused writes nothing there, not even to its log.
TEST_F(EngineApi, SecondEngineOnTheSameDataDirectoryRefusesAndTheFirstKeepsItsBlocks) {
  // The first engine's log lies in the data directory beside an older
  // backup; it logs only errors, so that its own lines leave them as they
  // are meanwhile.
  const std::string log = dir.file("ozm.log");
  const std::string backup = dir.file("ozm-backup.log");
  testing_support::writeFile(log, "the first engine's lines\r\n");
  testing_support::writeFile(backup, "its older lines\r\n");
  const std::string logged = "&log_type=4&log_file=" + log;
  ASSERT_EQ(engine_start(("port=0&data_dir=" + dir.path() + logged + "&log_level=24").c_str(), "t"), 2);
  ASSERT_GT(engine_port(), 0);
  // A block of the first engine: a second engine that opened the storage
  // would empty this directory.
  const std::string block = dir.file("ozm-buckets/kept.block");
  testing_support::writeFile(block, "segment");
  std::map<std::string, common::FileInfo> before;
  ASSERT_TRUE(common::listDirectory(dir.path(), before, false));
  const std::string logBefore = testing_support::readFile(log);
  const std::string self = testing_support::selfExecutable();
  const std::string engineMain = self.substr(0, self.rfind('/')) + "/engine_main";
  // Its log would rotate at its first line.
  const auto second = testing_support::runProgram(
      {engineMain, "port=0&data_dir=" + dir.path() + logged + "&log_size_capacity=1"}, 60);
  EXPECT_EQ(second.exitCode, 1) << second.errors;
  EXPECT_NE(second.errors.find("Initialize refused, data directory " + dir.path() + " is in use by another engine"),
            std::string::npos)
      << second.errors;
  EXPECT_NE(second.errors.find("engine_main: data directory " + dir.path() + " is in use by another engine"),
            std::string::npos)
      << second.errors;
  EXPECT_EQ(testing_support::readFile(block), "segment");
  EXPECT_EQ(testing_support::readFile(log), logBefore);
  EXPECT_EQ(testing_support::readFile(backup), "its older lines\r\n");
  std::map<std::string, common::FileInfo> after;
  ASSERT_TRUE(common::listDirectory(dir.path(), after, false));
  EXPECT_EQ(after.size(), before.size());
  for (const auto& entry : before) EXPECT_EQ(after.count(entry.first), 1u) << entry.first;
  EXPECT_EQ(bodyOf(httpGet(engine_port(), "/state/ok")), "OK");
  // Once the first has stopped, the directory is free again.
  ASSERT_EQ(engine_stop(), 0);
  ASSERT_EQ(engine_start(params().c_str(), "t"), 2);
  EXPECT_GT(engine_port(), 0);
}

// engine_main stops the engine in order on each signal that ends it from
// outside: a service manager's SIGTERM, and SIGHUP, which a closed terminal
// or session sends (and a log rotation's reload line).
TEST_F(EngineApi, EngineMainStopsInOrderOnEachStopSignal) {
  struct Row {
    int signal;
    const char* name;
  };
  const Row rows[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string data = dir.file(std::string("stopped-") + row.name);
    testing_support::EngineProcess engine(dir.file(std::string(row.name) + ".log"), data,
                                          testing_support::EngineSettings().json());
    ASSERT_GT(engine.port(), 0) << engine.log();
    ASSERT_TRUE(common::pathExists(data + "/ozm-buckets"));
    const int status = engine.signalStop(row.signal, 90);
    const std::string log = engine.log();
    EXPECT_EQ(status, 0) << testing_support::logTail(log, 30);
    const size_t stopping = log.find(std::string("Stopping the engine (") + row.name + ")");
    EXPECT_NE(stopping, std::string::npos) << testing_support::logTail(log, 30);
    EXPECT_NE(log.find("core::storage::Pool(", stopping), std::string::npos);
    EXPECT_NE(log.find("]Exited", stopping), std::string::npos) << testing_support::logTail(log, 30);
    EXPECT_FALSE(common::pathExists(data + "/ozm-buckets"));
  }
}

// What can become of a data directory while an engine runs: moved aside and
// a new one made at its path, its path re-pointed through a link to another,
// its lock file removed (it looks stale), every file given a second name as
// a backup made with hard links ("cp -al") leaves them; and before the start,
// such a backup of every file. The engine works on in the directory it took
// (its log, its download list and downloads, its blocks' folder); a second
// engine on the path is refused, or works in the new directory without
// touching the first's; no byte behind the other names changes; each is said
// once in the first engine's log.
TEST_F(EngineApi, TheEngineWorksOnInTheDataDirectoryItTookWhateverBecomesOfItsPath) {
  testing_support::CdnFixture cdn;
  const std::string settings = testing_support::EngineSettings().json();
  const std::string stateName = logic::download::Manager::kStateFileName;
  enum class Change { kMovedAside, kRepointed, kLockRemoved, kHardLinked };
  struct Row {
    const char* what;
    Change change;
    const char* said;  // in the first engine's log, once
  };
  const Row rows[] = {
      {"moved aside, a new one at its path", Change::kMovedAside, "no longer names the directory taken at the start"},
      {"its path re-pointed through a link", Change::kRepointed, "no longer names the directory taken at the start"},
      {"engine.lock removed", Change::kLockRemoved, "engine.lock) was removed or replaced meanwhile"},
      {"every file given a second name", Change::kHardLinked, "names, the log goes on in a file of its own"},
  };
  // Every file below folder, by its path there, with its bytes.
  std::function<void(const std::string&, const std::string&, std::map<std::string, std::string>&)> collect =
      [&](const std::string& folder, const std::string& below, std::map<std::string, std::string>& files) {
        std::map<std::string, common::FileInfo> entries;
        common::listDirectory(folder + below, entries, true);
        for (const auto& [name, info] : entries) {
          if (info.isDirectory) {
            collect(folder, below + "/" + name, files);
          } else {
            files[below + "/" + name] = testing_support::readFile(folder + below + "/" + name);
          }
        }
      };
  const auto filesBelow = [&](const std::string& folder) {
    std::map<std::string, std::string> files;
    collect(folder, "", files);
    return files;
  };
  const auto addTarget = [&](const std::string& id) {
    cdn.setFile("/f/" + id + ".bin", "downloaded " + id);
    return "/download/add?enc=base64&url=" + common::urlEncode(common::base64Encode(cdn.url("/f/" + id + ".bin"))) +
           "&filepath=" + id + ".bin&taskid=" + id;
  };
  const auto codeOf = [](const std::string& reply) {
    json::Value value;
    json::Reader().parse(bodyOf(reply), value);
    return value.get("state").get("code").asInt();
  };
  // The ids in a state file.
  const auto savedIds = [](const std::string& file) {
    json::Value saved;
    json::Reader().parse(testing_support::readFile(file), saved);
    std::set<std::string> ids;
    for (const json::Value& item : saved.get("items")) ids.insert(item.get("id").asString());
    return ids;
  };
  // Waits (real time, bounded) until the engine's task is finished.
  const auto finished = [&](const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      json::Value listed;
      json::Reader().parse(bodyOf(httpGet(engine_port(), "/state/downloads")), listed);
      for (const json::Value& task : listed.get("state").get("resources"))
        if (task.get("taskid").asString() == id && task.get("stateName").asString() == "finished") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = dir.file("row" + std::to_string(++n));
    const std::string path = base + "/data";
    const bool linked = row.change == Change::kRepointed;
    std::string taken = linked ? base + "/first" : path;
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    if (linked) {
      ASSERT_EQ(::symlink(taken.c_str(), path.c_str()), 0);
    }
    // An earlier run's files, then a backup made with hard links.
    testing_support::writeFile(taken + "/ozm.log", "older lines\r\n");
    testing_support::writeFile(taken + "/engine.lock", "");
    testing_support::writeFile(taken + "/" + stateName,
                               logic::download::StateFileWriter::render({}, 1'600'000'000'000'000, taken + "/downloads"));
    // A copy of a file of its own that a kill cut short, and a user's file
    // of a name like it.
    const std::string leftover = taken + "/" + ::base::kCopyPrefix + "big3.bin.Ab12Cd";
    testing_support::writeFile(leftover, "cut short");
    testing_support::writeFile(taken + "/big3.bin.own", "a user's");
    ASSERT_EQ(testing_support::runProgram({"cp", "-al", taken, base + "/before"}, 20).exitCode, 0);
    const auto before = filesBelow(base + "/before");

    const std::string first = "a" + std::to_string(n);
    ASSERT_EQ(engine_start(("port=0&log_type=4&log_file=" + path + "/ozm.log&data_dir=" + path +
                            "&settings=" + common::urlEncode(settings))
                               .c_str(),
                           "t"),
              2);
    ASSERT_GT(engine_port(), 0);
    EXPECT_FALSE(common::pathExists(leftover));
    EXPECT_EQ(testing_support::readFile(taken + "/big3.bin.own"), "a user's");
    EXPECT_EQ(codeOf(httpGet(engine_port(), addTarget(first + "-1"))), 1);
    EXPECT_TRUE(finished(first + "-1"));

    std::map<std::string, std::string> snapshot;
    switch (row.change) {
      case Change::kMovedAside:
        taken = base + "/aside";
        ASSERT_EQ(::rename(path.c_str(), taken.c_str()), 0);
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case Change::kRepointed:
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkdir((base + "/second").c_str(), 0700), 0);
        ASSERT_EQ(::symlink((base + "/second").c_str(), path.c_str()), 0);
        break;
      case Change::kLockRemoved:
        ASSERT_EQ(::unlink((path + "/engine.lock").c_str()), 0);
        break;
      case Change::kHardLinked:
        ASSERT_EQ(testing_support::runProgram({"cp", "-al", path, base + "/snapshot"}, 20).exitCode, 0);
        snapshot = filesBelow(base + "/snapshot");
        break;
    }
    // A line at once, the first after the change.
    ASSERT_NE(common::Log::instance(), nullptr);
    common::Log::instance()->info("test::A line right after the change");
    const bool newDirectory = row.change == Change::kMovedAside || row.change == Change::kRepointed;
    const std::string second = "b" + std::to_string(n);
    if (newDirectory) {
      // A second engine starts in the new directory and keeps a download there.
      testing_support::EngineProcess engine(base + "/second.log", path, settings);
      ASSERT_NE(engine.port(), 0) << engine.log();
      EXPECT_EQ(codeOf(testing_support::askLoopback(engine.port(), addTarget(second), 60)), 1);
      EXPECT_EQ(engine.terminate(90), 0) << testing_support::logTail(engine.log(), 30);
      // What a running engine keeps there: blocks.
      ASSERT_EQ(::mkdir((path + "/ozm-buckets").c_str(), 0700), 0);
      testing_support::writeFile(path + "/ozm-buckets/kept.block", "its block");
    } else {
      const auto refused = testing_support::runProgram(
          {testing_support::engineMainPath(), "port=0&log_type=0&data_dir=" + path}, 30);
      EXPECT_EQ(refused.exitCode, 1) << refused.errors;
      EXPECT_NE(refused.errors.find("Initialize refused, data directory " + path + " is in use by another engine"),
                std::string::npos)
          << refused.errors;
    }
    // The first engine goes on in the directory it took.
    EXPECT_EQ(codeOf(httpGet(engine_port(), addTarget(first + "-2"))), 1);
    EXPECT_TRUE(finished(first + "-2"));
    EXPECT_EQ(bodyOf(httpGet(engine_port(), "/state/ok")), "OK");
    ASSERT_EQ(engine_stop(), 0);

    EXPECT_EQ(savedIds(taken + "/" + stateName), (std::set<std::string>{first + "-1", first + "-2"}));
    EXPECT_EQ(testing_support::readFile(taken + "/downloads/" + first + "-2.bin"), "downloaded " + first + "-2");
    EXPECT_FALSE(common::pathExists(taken + "/ozm-buckets"));
    const std::string log = testing_support::readFile(taken + "/ozm.log");
    size_t said = 0;
    for (size_t at = log.find(row.said); at != std::string::npos; at = log.find(row.said, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << testing_support::logTail(log, 20);
    EXPECT_NE(log.find("older lines"), std::string::npos);
    if (newDirectory) {
      EXPECT_EQ(savedIds(path + "/" + stateName), std::set<std::string>{second});
      EXPECT_EQ(testing_support::readFile(path + "/ozm-buckets/kept.block"), "its block");
      EXPECT_FALSE(common::pathExists(path + "/ozm.log"));
      EXPECT_FALSE(common::pathExists(path + "/downloads/" + first + "-2.bin"));
    }
    EXPECT_EQ(filesBelow(base + "/before"), before);
    EXPECT_EQ(filesBelow(base + "/snapshot"), snapshot);
  }
}

TEST_F(EngineApi, DataDirectoryThatCannotBeUsedIsRefusedWithItsCause) {
  const std::string self = testing_support::selfExecutable();
  const std::string engineMain = self.substr(0, self.rfind('/')) + "/engine_main";
  testing_support::writeFile(dir.file("plain"), "a file, not a directory");
  ASSERT_EQ(::mkdir(dir.file("read-only").c_str(), 0700), 0);
  // A lock file that is not the engine's own: a FIFO (the open must not wait
  // for a reader).
  ASSERT_EQ(::mkdir(dir.file("fifo").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo/engine.lock").c_str(), 0600), 0);
  // A directory the engine may not write: mounted read-only in a mount
  // namespace of its own (permissions alone do not stop root).
  const bool namespaces =
      testing_support::runProgram({"unshare", "-rm", "true"}, 20).exitCode == 0 &&
      !testing_support::findProgram("mount").empty();
  struct Row {
    const char* what;
    std::string directory;
    std::string cause;
    bool readOnlyMount;
  } rows[] = {
      {"a regular file", dir.file("plain"), "it exists and is not a directory (20:", false},
      {"under a regular file", dir.file("plain") + "/data", "it does not exist and cannot be made (20:", false},
      {"cannot be made", "/proc/sportscast-no-such/data", "it does not exist and cannot be made (2:", false},
      {"read-only", dir.file("read-only"), "its lock file cannot be written (30:", true},
      {"a FIFO as its lock file", dir.file("fifo"), "its lock file cannot be written (22:not a regular file)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.readOnlyMount && !namespaces) {
      std::printf("[ SKIPPED  ] row \"%s\": no user and mount namespaces here (unshare -rm)\n", row.what);
      continue;
    }
    const std::string start = "port=0&log_type=0&data_dir=" + row.directory;
    std::vector<std::string> argv{engineMain, start};
    if (row.readOnlyMount) {
      argv = {"unshare", "-rm", "sh", "-c",
              "mount -o bind,ro \"$1\" \"$1\" && exec \"$2\" \"$3\"", "sh", row.directory, engineMain, start};
    }
    const auto result = testing_support::runProgram(argv, 60);
    EXPECT_EQ(result.exitCode, 1) << result.errors;
    EXPECT_NE(result.errors.find("engine_main: data directory " + row.directory + " cannot be used: " + row.cause),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(result.errors.find("in use by another engine"), std::string::npos) << result.errors;
  }
}

class EngineApiE2E : public EngineApi {};

TEST_F(EngineApiE2E, CurlGetsOkFromTheStateRoute) {
  if (testing_support::findProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(engine_start(("port=0&data_dir=" + dir.path() + "&log_type=0").c_str(), "t"), 2);
  const int port = engine_port();
  ASSERT_GT(port, 0);
  const auto result = testing_support::runProgram(
      {"curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/state/ok"});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output.substr(0, result.output.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(result.output), "OK");
  const auto missing = testing_support::runProgram(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
       "http://127.0.0.1:" + std::to_string(port) + "/STATE/OK"});
  EXPECT_EQ(missing.output, "404");
  EXPECT_EQ(engine_stop(), 0);
}

class EngineApiFixedPort : public EngineApi {
 protected:
  bool occupy(uint16_t port) {
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(io);
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol(), error);
    // Reuse lets it bind over connections of an earlier test still in
    // TIME_WAIT, never over a listening socket.
    if (!error) acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(5, error);
    if (error) return false;
    held.push_back(std::move(acceptor));
    return true;
  }
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> held;
};

TEST_F(EngineApiFixedPort, DefaultPortFallsBackWhenTaken) {
  const std::string start = "log_type=0&data_dir=" + dir.path();  // port 6990 by default
  if (!occupy(6990)) GTEST_SKIP() << "port 6990 is in use by another program";
  ASSERT_EQ(engine_start(start.c_str(), "t"), 2);
  EXPECT_EQ(engine_port(), 6188);
  ASSERT_EQ(engine_stop(), 0);

  if (!occupy(6188)) GTEST_SKIP() << "port 6188 is in use by another program";
  ASSERT_EQ(engine_start(start.c_str(), "t"), 2);
  const int port = engine_port();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, 6990);
  EXPECT_NE(port, 6188);
  EXPECT_EQ(bodyOf(httpGet(port, "/state/ok")), "OK");
}

}  // namespace
}  // namespace core::entrance
