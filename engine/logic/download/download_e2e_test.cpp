// Downloads against real programs: transfers from nginx (ranges, a server
// that ignores them, a file published again, a missing file), and the state
// file of a process killed at random moments while it saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <list>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/timer.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/transfer_test_util.h"
#include "testing/log_capture.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace logic::download {
namespace {

using testing::kMiB;

// The Range headers nginx logged for GET requests of the path, in order.
std::vector<std::string> loggedRanges(const std::string& accessLog, const std::string& path) {
  const std::regex line("\"GET " + path + " HTTP/1.1\" [0-9]+ [0-9]+ \"[^\"]*\" \"[^\"]*\" \"([^\"]*)\"");
  std::vector<std::string> ranges;
  for (std::sregex_iterator it(accessLog.begin(), accessLog.end(), line), end; it != end; ++it)
    ranges.push_back((*it)[1].str());
  return ranges;
}

// nginx's Last-Modified date of a file.
std::string lastModified(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::string();
  std::tm utc{};
  gmtime_r(&status.st_mtime, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

class DownloadTransferE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_NOTHING); }

  core::common::ScopedManualClock clock;
  testing_support::LogCapture logs;
  testing_support::TempDir www;
  testing_support::TempDir nginxDir;
  testing_support::TempDir out;
  boost::asio::io_context io;
};

TEST_F(DownloadTransferE2E, NginxServesTheFileByteExact) {
  const std::string program = testing_support::nginxProgram();
  if (program.empty()) GTEST_SKIP() << "nginx is not installed";
  const std::string data = base::testing::sourceBytes(5 * kMiB / 2, 7);
  testing_support::writeFile(www.file("big.bin"), data);
  // A file published again under its URL: the same length, a later date.
  const std::string replaced = base::testing::sourceBytes(5 * kMiB / 2, 8);
  testing_support::writeFile(www.file("again.bin"), data);
  const struct timespec earlier[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, www.file("again.bin").c_str(), earlier, 0), 0);
  const std::string before = lastModified(www.file("again.bin"));
  testing_support::writeFile(www.file("again.bin"), replaced);
  testing_support::NginxFileServer nginx(program, www.path(), nginxDir.path(),
                                         "location /whole/ { alias " + www.path() + "/; max_ranges 0; }");
  ASSERT_NE(nginx.port(), 0) << testing_support::readFile(nginxDir.file("error.log"));

  struct Case {
    const char* path;
    int64_t onDisk;    // bytes of the file in the temporary file first
    int64_t recorded;  // what the record says was received
    int64_t size;      // the size the add gave
    int32_t state;
    std::vector<std::string> ranges;
    std::string validator;  // of the file the temporary file holds
    const std::string* server;
  };
  const std::string date = lastModified(www.file("big.bin"));
  const Case cases[] = {
      {"/big.bin", 0, 0, 0, Item::kFinished, {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-"}, "",
       &data},
      // The same file: nginx honours If-Range with its date.
      {"/big.bin", 5 * kMiB / 4, 100, 0, Item::kFinished, {"bytes=1310720-2359295", "bytes=2359296-"}, date, &data},
      // Ranges switched off: the whole file comes at once, from byte 0.
      {"/whole/big.bin", kMiB, kMiB, 0, Item::kFinished, {"bytes=1048576-2097151"}, date, &data},
      // Another file since (its date differs at the length probe, and the
      // bytes held, asked again, are another file's): it goes on with the
      // new one's from the first byte that differs.
      {"/again.bin",
       kMiB,
       kMiB,
       0,
       Item::kFinished,
       {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-"},
       before,
       &replaced},
      {"/missing.bin", 0, 0, 5000, Item::kFailed, {"bytes=0-", "bytes=0-", "bytes=0-"}, "", nullptr},
  };
  int run = 0;
  for (const Case& row : cases) {
    const std::string file = out.file("f" + std::to_string(run++) + ".bin");
    if (row.onDisk > 0) testing_support::writeFile(file + ".tmp", data.substr(0, static_cast<size_t>(row.onDisk)));
    Item item;
    item.id = row.path;
    item.protocol = "http";
    item.filePath = file;
    item.tempPath = file + ".tmp";
    item.size = row.size;
    item.finishedSize = row.recorded;
    if (!(item.validator = row.validator).empty()) item.held = testing::heldOf(item.tempPath);  // saved with it
    auto task = std::make_shared<CurlTask>(std::weak_ptr<base::Manager>(), Item::kPending, nginx.url(row.path),
                                           std::make_shared<TransferLink>(io), std::weak_ptr<StautsListener>());
    task->importFrom(item);
    const size_t logged = nginx.accessLog().size();
    task->dispatch();
    ASSERT_TRUE(core::common::runUntil(io, [&] { return !task->threadAlive(); }, testing::kWaitBudget)) << row.path;
    EXPECT_EQ(task->state(), row.state) << row.path << ": " << task->errorText();
    // nginx logs a request once it has answered it.
    std::vector<std::string> ranges;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ranges = loggedRanges(nginx.accessLog().substr(logged), row.path)).size() < row.ranges.size() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ranges, row.ranges) << row.path;
    if (row.state == Item::kFinished) {
      EXPECT_TRUE(testing_support::readFile(file) == *row.server) << row.path;
    } else {
      EXPECT_EQ(task->errorText(), "curl responseCode 404");
      EXPECT_EQ(testing_support::readFile(file + ".tmp"), "");
    }
  }
}

void writersKilledAtRandomLeaveAWholeList(bool moves) {
  const std::string self = testing_support::selfExecutable();
  const std::string writer = self.substr(0, self.rfind('/')) + "/download_state_writer";
  testing_support::TempDir dir;
  const std::string root = dir.file("downloads");
  constexpr size_t kRecords = 1000;
  {
    json::Value state(json::objectValue);
    json::Value& items = state["items"];
    items = json::Value(json::arrayValue);
    for (size_t i = 0; i < kRecords; ++i) {
      Item item;
      item.state = Item::kPaused;
      item.id = "task-" + std::to_string(i);
      item.url = "http://media.invalid/" + item.id + ".mp4";
      item.filePath = root + "/" + item.id + ".mp4";
      item.tempPath = item.filePath + ".tmp";
      json::Value entry;
      item.toJson(entry, false);
      items.append(entry);
    }
    testing_support::writeFile(dir.file(Manager::kStateFileName), state.toFastString());
  }
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  // Up to a few saves of a thousand records; or up to a few journals
  // written whole again, each after hundreds of saves of one move.
  std::uniform_int_distribution<int> pause(0, moves ? 1000 : 250);
  for (int kill = 0; kill < 8; ++kill) {
    const std::string log = dir.file("writer-" + std::to_string(kill) + ".log");
    testing_support::ChildProcess child(
        moves ? std::vector<std::string>{writer, dir.path(), "moves"} : std::vector<std::string>{writer, dir.path()},
        log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (testing_support::readFile(log).find("saving") == std::string::npos && child.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long long records = 0;
    long long whole = 0;
    ASSERT_EQ(std::sscanf(testing_support::readFile(log).c_str(), "saving %lld %lld", &records, &whole), 2)
        << testing_support::readFile(log);
    ASSERT_EQ(records, static_cast<long long>(kRecords));
    // The moment of the crash: somewhere among the next saves, and at once
    // should the state file ever be seen shorter than a whole list.
    const std::string stateFile = dir.file(Manager::kStateFileName);
    const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause(random));
    while (std::chrono::steady_clock::now() < killAt && core::common::fileSize(stateFile) >= whole) {
    }
    child.stop(SIGKILL, 10.0);

    // The state file reads whole by itself, and so does the list it holds
    // with its journal: the first list in order (whole saves), or turned by
    // the saves made (each record followed by the next, the last by the
    // first).
    std::list<std::shared_ptr<Item>> alone;
    int64_t lastSaveTime = 0;
    ASSERT_TRUE(Manager::readState(testing_support::readFile(stateFile), core::common::FolderPath(root), alone,
                                   lastSaveTime))
        << "kill " << kill << ", seed " << seed;
    std::list<std::shared_ptr<Item>> items;
    Manager::readSavedList(dir.path(), core::common::FolderPath(root), items);
    for (const std::list<std::shared_ptr<Item>>* list : {&alone, &items}) {
      ASSERT_EQ(list->size(), kRecords) << "kill " << kill << ", seed " << seed;
      const std::string& first = list->front()->id;
      size_t index = moves ? static_cast<size_t>(std::stoul(first.substr(first.find('-') + 1))) : 0;
      for (const auto& item : *list) EXPECT_EQ(item->id, "task-" + std::to_string(index++ % kRecords));
    }
  }
}

// Whether the list is written whole at each save, or each save writes its
// changes to the journal (each a move of the last task first, so the list
// read back is the first list turned by the saves made), a kill at any
// moment leaves a whole list.
TEST(DownloadStateFileE2E, WritersKilledAtRandomLeaveAWholeList) {
  for (const bool moves : {false, true}) {
    SCOPED_TRACE(moves ? "saves of moves" : "whole saves");
    writersKilledAtRandomLeaveAWholeList(moves);
  }
}

}  // namespace
}  // namespace logic::download
