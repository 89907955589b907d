#include "engine/logic/download/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/whole_file.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/download/download_test_util.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/json/writer.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/state_file_writer.h"
#include "engine/logic/download/state_journal.h"
#include "engine/logic/download/state_tool_util.h"
#include "engine/logic/download/transfer_rules.h"
#include "engine/logic/download/transfer_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/process.h"
#include "testing/sports_fixture.h"

namespace logic::download {
namespace {

using testing::DownloadServer;
using testing::plainStateText;

// A process that loaded the download list of a data directory, as an engine
// starting there does: the records it listed, how far its peak resident
// size rose during the load (bytes), the CPU time of the load (µs) and its
// log.
struct Load {
  long long listed = -1;
  long long bytes = -1;
  long long cpu = -1;
  std::string log;
};

Load loadInAProcess(const std::string& data) {
  const std::string self = testing_support::selfExecutable();
  // Under AddressSanitizer freed memory is held back for a while, which
  // would count what a load only passes through; the allocator then keeps
  // what any allocator keeps.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options =
      (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : std::string()) +
      "quarantine_size_mb=0";
  const testing_support::RunResult result = testing_support::runProgram(
      {"env", "ASAN_OPTIONS=" + options, self.substr(0, self.rfind('/')) + "/download_state_loader", data}, 300);
  Load load;
  const size_t line = result.output.find("loaded ");
  if (result.exitCode != 0 || line == std::string::npos ||
      std::sscanf(result.output.c_str() + line, "loaded %lld %lld %lld", &load.listed, &load.bytes, &load.cpu) != 3)
    ADD_FAILURE() << "loading " << data << ": " << result.output.substr(0, 4000) << result.errors;
  load.log = result.output;
  return load;
}

int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

class DownloadManagerTest : public ::testing::Test {
 protected:
  explicit DownloadManagerTest(bool withDataDirectory = true)
      : services("127.0.0.1:1", testing::downloadSettings(dir, withDataDirectory)) {
    base::testing::registerTestKinds();
    server = std::make_unique<DownloadServer>(io, *services.environment);
  }
  ~DownloadManagerTest() override {
    server.reset();
    io.restart();
    io.poll();
    base::testing::unregisterKinds();
  }

  // A file of the fixture whose requests wait until the fixture goes away:
  // its transfer stays started until it is told to stop.
  std::string heldUrl(const std::string& name) {
    const std::string path = "/held/" + name;
    cdn.setFile(path, std::string(1000, 'x'));
    testing_support::CdnFault hold;
    hold.kind = testing_support::CdnFault::kHold;
    hold.times = -1;
    cdn.addFault(path, hold);
    return cdn.url(path);
  }
  static std::string addTarget(const std::string& url, const std::string& filePath, const std::string& extra = "",
                               const char* route = "/download/add") {
    return std::string(route) + "?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(url)) +
           "&filepath=" + core::common::urlEncode(filePath) + extra;
  }
  // Adds a held task; its code.
  int add(const std::string& name, const std::string& extra = "") {
    return server->state(addTarget(heldUrl(name), name + ".mp4", extra)).get("code").asInt();
  }
  std::vector<std::string> listed(const char* key) {
    std::vector<std::string> values;
    for (const json::Value& entry : server->resources()) values.push_back(entry.get(key).asString());
    return values;
  }
  // The listed partial file of a task; empty when it is not listed.
  std::string tempOf(const std::string& id) {
    for (const json::Value& entry : server->resources())
      if (entry.get("taskid").asString() == id) return entry.get("filepath_tmp").asString();
    return std::string();
  }
  // The Range headers of the CDN's GET requests of a path, in order.
  std::vector<std::string> rangesAskedOf(const std::string& path) const {
    std::vector<std::string> ranges;
    for (const testing_support::CdnRequest& request : cdn.requestsFor(path))
      if (request.method == "GET") ranges.push_back(request.header("Range"));
    return ranges;
  }
  // The names in a folder.
  static std::vector<std::string> namesIn(const std::string& folder) {
    std::map<std::string, core::common::FileInfo> entries;
    core::common::listDirectory(folder, entries, false);
    std::vector<std::string> names;
    for (const auto& [name, info] : entries) names.push_back(name);
    return names;
  }
  // Waits until the listed states are these; the last listing when not.
  ::testing::AssertionResult waitForStates(const std::vector<std::string>& states) {
    std::vector<std::string> last;
    if (server->runUntil([&] { return (last = listed("stateName")) == states; }))
      return ::testing::AssertionSuccess();
    std::string text;
    for (const std::string& state : last) text += state + " ";
    return ::testing::AssertionFailure() << "listed: " << text;
  }
  std::string root() const { return dir.file("downloads"); }
  std::string stateFile() const { return dir.file(Manager::kStateFileName); }
  // The list the state file and its journal hold together, as one state
  // file would hold it.
  std::string savedText() const {
    const std::string journal = dir.file(kJournalFileName);
    return journaledListText(testing_support::readFile(stateFile()),
                             core::common::pathExists(journal) ? testing_support::readFile(journal) : std::string());
  }
  // Writes a state file of records (state, id, file name inside the root)
  // with whole paths, as older saves did; a finished record's file is there.
  void writeStateFile(const std::vector<std::pair<int, std::string>>& records, const std::string& extra = "") {
    std::vector<Item> items;
    items.reserve(records.size());
    for (const auto& [number, id] : records) {
      Item& item = items.emplace_back();
      item.state = number;
      item.id = id;
      item.url = number == Item::kPaused ? cdn.url("/held/" + id) : heldUrl(id);
      item.protocol = "http";
      item.filePath = root() + "/" + id + ".mp4";
      item.tempPath = item.filePath + ".tmp";
      item.createTime = 1'600'000'000'000'000;
      if (number == Item::kFinished) testing_support::writeFile(item.filePath, "done");
    }
    std::string text = StateFileWriter::render(items, 1'600'000'000'000'000);
    if (!extra.empty()) text.insert(text.find("[") + 1, extra);
    testing_support::writeFile(stateFile(), text);
  }

  // A paused record of the download directory, as an add makes it.
  Item pausedRecord(const std::string& id, const std::string& file) {
    Item item;
    item.state = Item::kPaused;
    item.id = id;
    item.url = cdn.url("/held/" + id);
    item.protocol = "http";
    item.filePath = root() + "/" + file;
    item.tempPath = item.filePath + ".tmp";
    item.createTime = 1'600'000'000'000'000;
    return item;
  }
  // Sets the modification time of the file at path (seconds).
  static void setWrittenTime(const std::string& path, int64_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // The task ids of the state file on the disk, which must be whole.
  std::vector<std::string> savedIds() {
    json::Value saved;
    EXPECT_TRUE(json::Reader().parse(savedText(), saved));
    std::vector<std::string> ids;
    for (const json::Value& entry : saved.get("items")) ids.push_back(entry.get("id").asString());
    return ids;
  }
  // The task ids of the state file read alone, which must be whole; and
  // that the journal beside it changes nothing of it.
  std::vector<std::string> stateFileAlone() {
    const std::string journal = dir.file(kJournalFileName);
    if (core::common::pathExists(journal)) {
      const std::string text = testing_support::readFile(stateFile());
      EXPECT_EQ(journaledListText(text, testing_support::readFile(journal)), text);
    }
    return stateFileIds();
  }
  // The task ids of the state file read alone, which must be whole.
  std::vector<std::string> stateFileIds() {
    json::Value saved;
    EXPECT_TRUE(json::Reader().parse(testing_support::readFile(stateFile()), saved));
    std::vector<std::string> ids;
    for (const json::Value& entry : saved.get("items")) ids.push_back(entry.get("id").asString());
    return ids;
  }
  // The task ids a start would list from the files as they are (what a
  // kill leaves).
  std::vector<std::string> afterAKill(std::vector<int32_t>* states = nullptr) {
    std::list<std::shared_ptr<Item>> read;
    Manager::readSavedList(dir.path(), core::common::FolderPath(root()), read);
    std::vector<std::string> ids;
    for (const std::shared_ptr<Item>& item : read) {
      ids.push_back(item->id);
      if (states != nullptr) states->push_back(item->state);
    }
    return ids;
  }
  // A new engine on the data directory: its state file (records: paused,
  // of these ids) and nothing else of the list's.
  void startOn(const std::vector<std::string>& ids) {
    server.reset();
    for (const std::string& name : namesIn(dir.path()))
      if (name.rfind("ozm-download-states", 0) == 0) ::unlink(dir.file(name).c_str());
    std::vector<std::pair<int, std::string>> records;
    for (const std::string& id : ids) records.emplace_back(Item::kPaused, id);
    writeStateFile(records);
    server = std::make_unique<DownloadServer>(io, *services.environment);
    server->start();
  }
  // Downloads "/t<i>.bin" (i below count) of 4 MiB, their bytes of seed
  // + i, with strong ETags, that the fixture sends at 300 bytes a second of
  // the engine's clock.
  void serveTrickling(int count, int seed) {
    for (int i = 0; i < count; ++i) {
      const std::string path = "/t" + std::to_string(i) + ".bin";
      cdn.setFile(path, base::testing::sourceBytes(4 * testing::kMiB, seed + i), "",
                  testing_support::CdnValidators::kETag);
      testing_support::CdnFault paced;
      paced.kind = testing_support::CdnFault::kPaced;
      paced.times = -1;
      paced.bytesPerSecond = 300;
      paced.clock = [] { return core::common::getTimeMicros(); };
      cdn.addFault(path, paced);
    }
  }
  // Moves the engine's clock 10 s at a time until `seconds` past began (µs
  // of that clock): before each step the bytes of the one before are sent
  // and each of the running transfers (how many: running) has its answer
  // under way (a transfer started on a busy machine may not have reached
  // the server yet: its answer would begin a step late). False when a wait
  // timed out.
  bool stepClockTo(int64_t began, int64_t seconds, const std::function<size_t()>& running) {
    while (core::common::getTimeMicros() - began < seconds * 1'000'000) {
      if (!server->runUntil([&] {
            return cdn.pacedOwing() == 0 && cdn.busyConnections() == 0 && cdn.pacedAnswers() == running();
          }))
        return false;
      clock->advanceSeconds(10);
      if (!server->runUntil([&] { return cdn.pacedOwing() == 0; })) return false;
    }
    return true;
  }
  // The last name a damaged state file was kept under, from its line.
  std::string keptAs() {
    const std::vector<std::string> lines = services.logs.lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      const size_t at = line->find("kept as ");
      if (at == std::string::npos) continue;
      EXPECT_EQ(line->rfind("ERR ", 0), 0u) << *line;
      const size_t from = at + 8;
      return line->substr(from, line->find(';', from) - from);
    }
    return std::string();
  }

  core::common::ScopedManualClock clock;
  testing_support::TempDir dir;
  base::testing::EngineServices services;
  testing_support::CdnFixture cdn;
  boost::asio::io_context io;
  std::unique_ptr<DownloadServer> server;
};

TEST_F(DownloadManagerTest, AddAnswersItsCodes) {
  server->start();
  const std::string url = heldUrl("a");
  json::Value state = server->state(addTarget(url, "movies/a.mp4", "&name=" + core::common::base64Encode("A film")));
  EXPECT_EQ(state.get("code").asInt(), 1);
  EXPECT_EQ(state.get("msg").asString(), "add task success");
  EXPECT_EQ(server->status, "HTTP/1.1 200 OK");
  const json::Value listedTask = server->resources()[0];
  // Without a task id the record takes the MD5 of the file path as given.
  EXPECT_EQ(listedTask.get("taskid").asString(), core::common::md5Hex("movies/a.mp4"));
  EXPECT_EQ(listedTask.get("filepath").asString(), root() + "/movies/a.mp4");
  EXPECT_TRUE(testing::isPartOf(listedTask.get("filepath_tmp").asString(), root() + "/movies/a.mp4"))
      << listedTask.get("filepath_tmp").asString();
  EXPECT_EQ(listedTask.get("name").asString(), "A film");
  EXPECT_EQ(listedTask.get("fileName").asString(), "a.mp4");
  EXPECT_EQ(listedTask.get("fileExt").asString(), "mp4");
  EXPECT_EQ(listedTask.get("protocol").asString(), "http");
  EXPECT_EQ(listedTask.get("priority").asInt(), 1);

  struct Case {
    std::string target;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {addTarget(heldUrl("b"), "movies/a.mp4"), -1, "task already exist"},
      {addTarget(heldUrl("c"), "movies\\a.mp4"), -1, "task already exist"},
      {"/download/add?filepath=x.mp4", -3, "Exception"},
      {addTarget(heldUrl("d"), ""), -4, "file path is empty"},
      {addTarget(heldUrl("e"), "/etc/passwd"), -4, "invalid file path"},
      {addTarget(heldUrl("f"), "../f.mp4"), -4, "invalid file path"},
      {addTarget(heldUrl("g"), "x/../../g.mp4"), -4, "invalid file path"},
  };
  for (const Case& row : cases) {
    state = server->state(row.target);
    EXPECT_EQ(state.get("code").asInt(), row.code) << row.target;
    EXPECT_EQ(state.get("msg").asString(), row.message) << row.target;
  }
  EXPECT_EQ(services.logs.count("Refuse file path("), 3);
  EXPECT_EQ(server->resources().size(), 1u);

  // A path that exists gets the next free name; a re-add replaces the record.
  testing_support::writeFile(root() + "/h.mp4", "old");
  EXPECT_EQ(server->state(addTarget(heldUrl("h"), "h.mp4")).get("code").asInt(), 1);
  EXPECT_EQ(server->resources()[0].get("filepath").asString(), root() + "/h(1).mp4");
  // So does a name another record holds before its file is there.
  EXPECT_EQ(server->state(addTarget(heldUrl("i"), "h(1).mp4", "&taskid=i")).get("code").asInt(), 1);
  EXPECT_EQ(server->resources()[0].get("filepath").asString(), root() + "/h(2).mp4");
  const std::string id = core::common::md5Hex("movies/a.mp4");
  EXPECT_EQ(server->state(addTarget(url, "movies/a.mp4", "&taskid=" + id, "/download/readd")).get("code").asInt(), 1);
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{id, "i", core::common::md5Hex("h.mp4")}));
}

TEST_F(DownloadManagerTest, AddRefusesInputItCannotKeep) {
  server->start();
  // A refused re-add leaves this record as it is.
  ASSERT_EQ(add("kept", "&taskid=kept"), 1);
  const std::string url = heldUrl("x");
  const std::string name = [](const char* text) {
    return "&name=" + core::common::urlEncode(core::common::base64Encode(text));
  }("a\nb");
  struct Case {
    std::string target;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {addTarget("ftp://127.0.0.1/x.ts", "u1.ts"), -3, "invalid url"},
      {addTarget("https://127.0.0.1/x.ts", "u2.ts"), -3, "invalid url"},
      {addTarget("file:///etc/passwd", "u3.ts"), -3, "invalid url"},
      {addTarget("127.0.0.1/x.ts", "u4.ts"), -3, "invalid url"},
      {addTarget("http:///x.ts", "u5.ts"), -3, "invalid url"},
      {addTarget(url + "\r\nX: y", "u6.ts"), -3, "invalid url"},
      {addTarget(std::string("http://127.0.0.1/a\0b.ts", 23), "u7.ts"), -3, "invalid url"},
      {addTarget(url + "?" + std::string(Manager::kMaxUrlBytes, 'q'), "u8.ts"), -3, "invalid url"},
      {"/download/add?enc=plain&url=http%3A%2F%2F127.0.0.1%2Fa%20b.ts&filepath=u9.ts", -3, "invalid url"},
      {addTarget(url, std::string("x\0y.ts", 6)), -4, "invalid file path"},
      {addTarget(url, std::string(20'000, 'p') + ".ts"), -4, "invalid file path"},
      {addTarget(url, std::string(kMaxFileNameBytes - 2, 'n') + ".ts"), -4, "invalid file path"},
      {addTarget(url, "dir/", "&filename=a%2Fb.ts"), -4, "invalid file path"},
      {addTarget(url, "f1.ts", "&filename=a%00b.ts"), -4, "invalid file path"},
      {addTarget(url, "f2.ts", "&fileext=" + std::string(Manager::kMaxFileExtBytes + 1, 'e')), -4,
       "invalid file path"},
      {addTarget(url, "f3.ts", "&taskid=" + std::string(Manager::kMaxTaskIdBytes + 1, 't')), -3,
       "invalid parameter"},
      {addTarget(url, "f4.ts", "&taskid=kept%00x"), -3, "invalid parameter"},
      {addTarget(url, "f5.ts", name), -3, "invalid parameter"},
      {addTarget(url, "f6.ts", "&filesize=12abc"), -3, "invalid parameter"},
      {addTarget(url, "f7.ts", "&filesize=-1"), -3, "invalid parameter"},
      {addTarget(url, std::string(20'000, 'p'), "&taskid=kept", "/download/readd"), -4, "invalid file path"},
  };
  for (const Case& row : cases) {
    const json::Value state = server->state(row.target);
    EXPECT_EQ(state.get("code").asInt(), row.code) << row.target.substr(0, 200);
    EXPECT_EQ(state.get("msg").asString(), row.message) << row.target.substr(0, 200);
  }
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(services.logs.contains("Refuse download task: a NUL byte in taskid"));
  EXPECT_TRUE(services.logs.contains("not an http url"));
  // Nor does a NUL cut a task id in the actions.
  EXPECT_EQ(server->state("/download/delete?taskid=kept%00x").get("code").asInt(), 0);
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"kept"}));

  // At the limits: an upper-case scheme, the longest name, an empty size.
  const std::string longest = std::string(kMaxFileNameBytes - 3, 'n') + ".ts";
  EXPECT_EQ(server->state(addTarget("HTTP" + url.substr(4), longest, "&filesize=")).get("code").asInt(), 1);
  EXPECT_EQ(server->resources()[0].get("filepath").asString(), root() + "/" + longest);
  EXPECT_EQ(server->resources()[0].get("protocol").asString(), "http");
}

TEST_F(DownloadManagerTest, NewTasksGoFirstAndMoveOnRequest) {
  server->start();
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(add(name, std::string("&taskid=") + name), 1);
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(listed("priority"), (std::vector<std::string>{"1", "2", "3", "4"}));
  // The first three started as they came; the fourth waits.
  EXPECT_TRUE(waitForStates({"pending", "started", "started", "started"}));

  // A move at the end it would go to leaves the record there, answered as
  // done; a move of nothing says so.
  struct Case {
    const char* target;
    const char* message;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"/download/up?taskid=d", " successes", {"d", "c", "b", "a"}},
      {"/download/down?taskid=a", " successes", {"d", "c", "b", "a"}},
      {"/download/up?taskid=b", " successes", {"d", "b", "c", "a"}},
      {"/download/down?taskid=d", " successes", {"b", "d", "c", "a"}},
      {"/download/prefer?taskid=a", " successes", {"a", "b", "d", "c"}},
      {"/download/prefer?taskid=a", " successes", {"a", "b", "d", "c"}},
      {"/download/up?taskid=zz", " failed: task not found", {"a", "b", "d", "c"}},
      {"/download/prefer", " failed: no task id", {"a", "b", "d", "c"}},
  };
  for (const Case& row : cases) {
    const json::Value state = server->state(row.target);
    EXPECT_EQ(state.get("msg").asString(), row.message) << row.target;
    EXPECT_EQ(state.get("code").asInt(), std::string(row.message) == " successes" ? 1 : 0) << row.target;
    EXPECT_EQ(listed("taskid"), row.order) << row.target;
  }
  // Moving does not renumber; the running transfers went back to pending
  // and the passes start the front of the new order.
  EXPECT_EQ(listed("priority"), (std::vector<std::string>{"4", "3", "1", "2"}));
  EXPECT_TRUE(waitForStates({"started", "started", "started", "pending"}));
}

TEST_F(DownloadManagerTest, PauseAndResumeWithoutTaskIdActOnEveryTask) {
  server->start();
  EXPECT_EQ(server->state("/download/pause").get("msg").asString(), " failed: no task");
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(add(name), 1);
  const json::Value paused = server->state("/download/pause");
  EXPECT_EQ(paused.get("code").asInt(), 1);
  EXPECT_TRUE(waitForStates({"paused", "paused", "paused", "paused"}));
  // The newest waited (it pauses at once); the others were running.
  const json::Value waited = server->resources()[0];
  EXPECT_EQ(waited.get("errorCode").asInt(), 0);
  const json::Value ran = server->resources()[1];
  EXPECT_EQ(ran.get("errorCode").asInt(), 6);
  EXPECT_EQ(ran.get("errorDetails").asString(), "user interrupt");
  EXPECT_EQ(server->state("/download/resume").get("code").asInt(), 1);
  EXPECT_TRUE(waitForStates({"started", "started", "started", "pending"}));
  // None is paused any more: a second resume changes nothing.
  EXPECT_EQ(server->state("/download/resume").get("msg").asString(), " failed: no task to resume");
}

// Each action on a task in each state answers what it did: code 1 when it
// acted, else 0 with why it changed nothing.
TEST_F(DownloadManagerTest, EachActionAnswersWhatItDid) {
  // r1's thread waits where it opens its file until the test lets it go
  // (or ends): a pause asked meanwhile is still to come.
  struct OpenHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool atOpen = false;
    bool letGo = false;
    void release() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        letGo = true;
      }
      changed.notify_all();
    }
  };
  const auto hold = std::make_shared<OpenHold>();
  setBeforeOpenBelow([hold, r1 = root() + "/r1.mp4"](const std::string& path) {
    if (!testing::isPartOf(path, r1)) return;
    std::unique_lock<std::mutex> lock(hold->mutex);
    if (hold->atOpen) return;  // its second open makes the file
    hold->atOpen = true;
    hold->changed.notify_all();
    hold->changed.wait_for(lock, testing::kWaitBudget, [&] { return hold->letGo; });
  });
  struct LetGo {
    std::shared_ptr<OpenHold> hold;
    ~LetGo() {
      hold->release();
      setBeforeOpenBelow(nullptr);
    }
  } letGo{hold};
  server->start();
  cdn.setFile("/done.bin", "done");
  ASSERT_EQ(server->state(addTarget(cdn.url("/done.bin"), "done.bin", "&taskid=done")).get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"finished"}));
  // Not on the server (yet).
  ASSERT_EQ(server->state(addTarget(cdn.url("/later.bin"), "later.bin", "&taskid=bad")).get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"failed", "finished"}));
  ASSERT_EQ(add("held", "&taskid=held"), 1);
  ASSERT_TRUE(waitForStates({"started", "failed", "finished"}));
  ASSERT_EQ(server->state("/download/pause?taskid=held").get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"paused", "failed", "finished"}));
  for (const char* name : {"r1", "r2", "r3", "wait"}) ASSERT_EQ(add(name, std::string("&taskid=") + name), 1);
  // Three run; the newest waits its turn.
  ASSERT_TRUE(waitForStates({"pending", "started", "started", "started", "paused", "failed", "finished"}));
  ASSERT_TRUE(server->runUntil([&] {
    std::lock_guard<std::mutex> lock(hold->mutex);
    return hold->atOpen;
  }));

  const auto stateOf = [&](const std::string& id) {
    for (const json::Value& entry : server->resources())
      if (entry.get("taskid").asString() == id) return entry.get("stateName").asString();
    return std::string();
  };
  struct Row {
    const char* action;
    const char* id;
    const char* message;
    const char* after;  // the task's state after the answer
  };
  const Row rows[] = {
      {"pause", "zz", " failed: task not found", ""},
      {"resume", "zz", " failed: task not found", ""},
      {"delete", "zz", " failed: task not found", ""},
      {"pause", "done", " failed: task already finished", "finished"},
      {"resume", "done", " failed: task already finished", "finished"},
      {"pause", "bad", " failed: task has failed (curl responseCode 404)", "failed"},
      {"pause", "held", " failed: task already paused", "paused"},
      {"resume", "wait", " failed: task already pending", "pending"},
      {"pause", "wait", " successes", "paused"},
      {"resume", "wait", " successes", "pending"},
      // A failed task starts again; three run, so it waits its turn.
      {"resume", "bad", " successes", "pending"},
      {"resume", "r1", " failed: task already started", "started"},
      {"pause", "r1", " successes", "started"},
      {"pause", "r1", " failed: task already pausing", "started"},
      {"resume", "r1", " failed: task is pausing", "started"},
  };
  for (const Row& row : rows) {
    const std::string target = std::string("/download/") + row.action + "?taskid=" + row.id;
    const json::Value state = server->state(target);
    EXPECT_EQ(state.get("msg").asString(), row.message) << target;
    EXPECT_EQ(state.get("code").asInt(), std::string(row.message) == " successes" ? 1 : 0) << target;
    EXPECT_EQ(stateOf(row.id), row.after) << target;
  }
  hold->release();
  // r1 pauses as it was asked; the first task waiting takes its place.
  EXPECT_TRUE(waitForStates({"started", "started", "started", "paused", "paused", "pending", "finished"}));
  EXPECT_EQ(stateOf("r1"), "paused");
  // Once the file is there, the failed task that was resumed finishes.
  cdn.setFile("/later.bin", "later");
  EXPECT_EQ(server->state("/download/pause?taskid=r2").get("code").asInt(), 1);
  EXPECT_TRUE(server->runUntil([&] { return stateOf("bad") == "finished"; }));
  EXPECT_EQ(testing_support::readFile(root() + "/later.bin"), "later");
}

// A disk that fills while a task is written: the task is listed failed with
// the cause, the full disk and its folder; a resume once there is room goes
// on from what is written and the file ends whole.
TEST_F(DownloadManagerTest, ATaskFailedByAFullDiskSaysSoAndAResumeFinishesIt) {
  const std::string data = base::testing::sourceBytes(3 * testing::kMiB, 6);
  cdn.setFile("/big.bin", data);
  testing::DiskRoom room(3 * testing::kMiB / 2 + 12'345);
  server->start();
  ASSERT_EQ(server->state(addTarget(cdn.url("/big.bin"), "big.bin", "&taskid=big")).get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"failed"}));
  const json::Value failed = server->resources()[0];
  EXPECT_EQ(failed.get("errorCode").asInt(), CurlTask::kCurlFailed);
  EXPECT_EQ(failed.get("errorDetails").asString(),
            "curl-Failed writing received data to disk/application: the disk is full: no space left in " + root());

  room.make();
  const json::Value resumed = server->state("/download/resume?taskid=big");
  EXPECT_EQ(resumed.get("code").asInt(), 1);
  EXPECT_EQ(resumed.get("msg").asString(), " successes");
  ASSERT_TRUE(waitForStates({"finished"}));
  EXPECT_EQ(server->resources()[0].get("errorCode").asInt(), 0);
  EXPECT_TRUE(testing_support::readFile(root() + "/big.bin") == data);
  // The file beside the partial one goes once the list's next save holds
  // the finish.
  EXPECT_TRUE(server->runUntil([&] {
    clock->advanceMicros(Manager::kSaveDelay);
    return namesIn(root()) == std::vector<std::string>{"big.bin"};
  }));
}

TEST_F(DownloadManagerTest, NothingRunsWhileAChannelIsOpen) {
  server->start();
  ASSERT_EQ(add("a"), 1);
  ASSERT_TRUE(waitForStates({"started"}));
  base::testing::RecordingListener listener;
  const std::string channelUrl = "http://localhost:1/lb?name=play";
  ASSERT_TRUE(server->channels->open(channelUrl, json::Value(json::objectValue), {}, &listener, false));
  // The next tick stops the transfer; nothing starts while the channel lives.
  clock->advanceSeconds(3);
  EXPECT_TRUE(waitForStates({"pending"}));
  ASSERT_EQ(add("b"), 1);
  clock->advanceSeconds(3);
  io.restart();
  io.poll();
  EXPECT_EQ(listed("stateName"), (std::vector<std::string>{"pending", "pending"}));
  ASSERT_TRUE(server->channels->close(channelUrl));
  clock->advanceSeconds(3);
  EXPECT_TRUE(waitForStates({"started", "started"}));
}

TEST_F(DownloadManagerTest, RemovingStopsTheTransferBeforeItsFilesGo) {
  server->start();
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(add(name, std::string("&taskid=") + name), 1);
  ASSERT_TRUE(waitForStates({"started", "started", "started"}));
  // The transfers have made their temporary files.
  const std::string aTemp = tempOf("a");
  ASSERT_TRUE(server->runUntil(
      [&] { return core::common::pathExists(aTemp) && core::common::pathExists(tempOf("c")); }));
  testing_support::writeFile(root() + "/b.mp4", "finished before");
  EXPECT_EQ(server->state("/download/remove?taskid=b").get("code").asInt(), 1);
  EXPECT_TRUE(core::common::pathExists(root() + "/b.mp4"));
  EXPECT_EQ(server->state("/download/delete?taskid=a&del_file=1").get("code").asInt(), 1);
  EXPECT_FALSE(core::common::pathExists(aTemp));
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"c"}));
  // Without a task id "deleteall" takes the first record only, with its
  // files.
  ASSERT_EQ(add("d", "&taskid=d"), 1);
  const std::string dTemp = tempOf("d");
  EXPECT_EQ(server->state("/download/deleteall").get("code").asInt(), 1);
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(core::common::pathExists(dTemp));
  EXPECT_EQ(server->state("/download/delete?taskid=zz").get("code").asInt(), 0);
}

// A download holds its transfer (its thread's stack, its buffers) only while
// it may run again: a finished one keeps its record alone, a deleted one
// nothing; a paused one keeps its transfer for a resume, and the thread that
// ended is joined.
TEST_F(DownloadManagerTest, AFinishedOrDeletedDownloadKeepsNoTransfer) {
  cdn.setFile("/done.bin", std::string(5000, 'd'));
  server->start();
  ASSERT_EQ(server->state(addTarget(cdn.url("/done.bin"), "done.bin", "&taskid=done")).get("code").asInt(), 1);
  ASSERT_EQ(add("paused", "&taskid=paused"), 1);
  ASSERT_EQ(add("deleted", "&taskid=deleted"), 1);
  const auto transferOf = [&](const std::string& id) {
    std::shared_ptr<CurlTask> transfer;
    for (const std::shared_ptr<Item>& item : server->downloads->items())
      if (item->id == id) transfer = item->transfer;
    return transfer;
  };
  const std::weak_ptr<CurlTask> done = transferOf("done");
  const std::weak_ptr<CurlTask> paused = transferOf("paused");
  const std::weak_ptr<CurlTask> deleted = transferOf("deleted");
  ASSERT_FALSE(done.expired() || paused.expired() || deleted.expired());
  ASSERT_TRUE(waitForStates({"started", "started", "finished"}));
  ASSERT_EQ(server->state("/download/pause?taskid=paused").get("code").asInt(), 1);
  ASSERT_EQ(server->state("/download/delete?taskid=deleted&del_file=1").get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"paused", "finished"}));
  EXPECT_TRUE(server->runUntil([&] { return deleted.expired(); }));
  ASSERT_NE(paused.lock()->endedThread(), 0u);
  // The next ticks join what ended and let the finished download's transfer
  // go.
  EXPECT_TRUE(server->runUntil([&] {
    clock->advanceMicros(Manager::kTickInterval);
    return done.expired() && paused.lock()->endedThread() == 0;
  }));
  EXPECT_EQ(transferOf("done"), nullptr);
  EXPECT_EQ(transferOf("paused"), paused.lock());
  EXPECT_TRUE(waitForStates({"paused", "finished"}));

  // So at the next start: the finished record has no transfer.
  server.reset();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_TRUE(waitForStates({"paused", "finished"}));
  EXPECT_EQ(transferOf("done"), nullptr);
  EXPECT_NE(transferOf("paused"), nullptr);
  const json::Value resumed = server->state("/download/resume?taskid=paused");
  EXPECT_EQ(resumed.get("code").asInt(), 1);
  EXPECT_TRUE(waitForStates({"started", "finished"}));
}

TEST_F(DownloadManagerTest, StateFileKeepsTheListAcrossRestarts) {
  ::mkdir(root().c_str(), 0700);
  writeStateFile({{Item::kFinished, "done"}, {Item::kStarted, "running"}, {Item::kPaused, "held"}},
                 R"({"id":"outside","state":3,"filePath":"/etc/passwd","tempPath":"/etc/passwd.tmp"},)");
  server->start();
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"done", "running", "held"}));
  // The started one runs again (its directory is there); a record with a
  // path outside the download directory is dropped, its file never touched.
  EXPECT_TRUE(waitForStates({"finished", "started", "paused"}));
  EXPECT_TRUE(services.logs.contains("Drop task id(outside) from the state file: file path(/etc/passwd) refused, "
                                     "outside the download directory"));
  EXPECT_EQ(server->state(addTarget(heldUrl("x"), "x.mp4", "&taskid=done")).get("code").asInt(), 0);
  EXPECT_EQ(server->state(addTarget(heldUrl("x"), "x.mp4", "&taskid=running")).get("code").asInt(), -1);

  // Saved whole, without listing first: the running record reads started.
  ASSERT_TRUE(server->downloads->saveState());
  EXPECT_FALSE(core::common::pathExists(stateFile() + ".tmp"));
  json::Value saved;
  ASSERT_TRUE(json::Reader().parse(savedText(), saved));
  EXPECT_EQ(saved.get("items").size(), 3u);
  EXPECT_EQ(saved.get("items")[1].get("state").asInt(), Item::kStarted);
  EXPECT_EQ(saved.get("items")[1].get("createTime").asInt64(), 1'600'000'000);
  // Paths are kept below the download directory, so the list moves with it.
  EXPECT_EQ(saved.get("items")[1].get("filePath").asString(), "running.mp4");
  EXPECT_EQ(saved.get("items")[1].get("tempPath").asString(), "running.mp4.tmp");

  // A new engine on the same directory: the running record resumes.
  server.reset();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"done", "running", "held"}));
  EXPECT_TRUE(waitForStates({"finished", "started", "paused"}));
  EXPECT_EQ(server->resources()[1].get("filepath").asString(), root() + "/running.mp4");
}

TEST_F(DownloadManagerTest, MissingDirectoryPausesAndAnEmptyFileStartsEmpty) {
  // The started record's directory is gone: it waits paused.
  writeStateFile({{Item::kStarted, "gone"}});
  server->start();
  EXPECT_EQ(listed("stateName"), (std::vector<std::string>{"paused"}));
  // Nothing started, nothing saved yet: the time is the file's.
  EXPECT_EQ(server->downloads->lastSaveTime(), 1'600'000'000'000'000);
  server.reset();

  // An empty file holds nothing to keep.
  testing_support::writeFile(stateFile(), "");
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(server->resources().size(), 0u);
  EXPECT_TRUE(services.logs.contains("Read from file(" + stateFile() + ") failed"));
  EXPECT_FALSE(services.logs.contains("kept as"));
}

TEST_F(DownloadManagerTest, RecordsTheListCannotTakeAreDroppedAndTheRestLoads) {
  // Each row is a record with one member set to a value: kept, refused with
  // its line (an impossible number, no task id, a path the download
  // directory does not hold), or dropped as a second record of a task id.
  // Whole paths of another data directory ("@old@", "@older@") stand for a
  // list saved before its data directory moved here with its files; a
  // finished record whose file is missing is listed as failed. After the
  // rows come 10,000 refused records, 10,000 repeats, records to the list's
  // capacity and records beyond it, which are not read. The first few drops
  // have a line each; one line counts them all.
  ::mkdir(root().c_str(), 0700);
  ::mkdir((root() + "/sub").c_str(), 0700);
  const std::string old = dir.file("old") + "/downloads";
  // Where the name of the download directory comes twice, the file tells.
  const std::string older = dir.file("older") + "/downloads/app/downloads";
  static constexpr const char* kRepeats = "repeats";
  struct Case {
    const char* member;
    const char* value;  // JSON text
    bool kept;
    // Why it is dropped: the end of its line ("\"<member>\"" when absent),
    // or kRepeats.
    const char* dropped = nullptr;
    // Of a kept record: its state in the file, a file made below the
    // download directory first, and how it is listed: "<state name> <path
    // below the download directory>".
    int state = Item::kPaused;
    const char* file = nullptr;
    const char* listedAs = nullptr;
  };
  const Case cases[] = {
      {"createTime", "9223372036854775807", false},
      {"createTime", "9223372036854775808", false},
      {"createTime", "1e300", false},
      {"createTime", "-1", false},
      {"createTime", "\"soon\"", false},
      {"createTime", "true", false},
      {"createTime", "1.5", false},
      {"createTime", "253402300800", false},
      {"createTime", "253402300799", true},
      {"createTime", "\"1600000000\"", true},
      {"createTime", "1600000000.0", true},
      {"createTime", "null", true},
      {"finishedTime", "9223372036854775807", false},
      {"transferCompletedTime", "-5", false},
      {"updateTime", "[]", false},
      {"size", "-1", false},
      {"size", "1125899906842625", false},
      {"size", "\"12x\"", false},
      {"size", "{}", false},
      {"size", "1125899906842624", true},
      {"finishedSize", "9223372036854775807", false},
      {"downloadRate", "-3", false},
      {"state", "8", false},
      {"state", "-1", false},
      {"priority", "4294967296", false},
      {"progress", "101", false},
      {"progress", "\"x\"", false},
      {"progress", "42.5", true},
      {"filePath", "\"/etc/passwd\"", false, "file path(/etc/passwd) refused, outside the download directory"},
      {"filePath", "\"\"", false, "file path() refused, empty path"},
      {"filePath", "null", false, "file path() refused, empty path"},
      {"filePath", "\"a/../../x.mp4\"", false, "file path(a/../../x.mp4) refused, \"..\" in path"},
      {"filePath", "\"sub/r32.mp4\"", true},
      {"filePath", "\"@old@/moved.mp4\"", true, nullptr, Item::kFinished, "moved.mp4", "finished moved.mp4"},
      {"filePath", "\"@old@/sub/moved.mp4\"", true, nullptr, Item::kFinished, "sub/moved.mp4",
       "finished sub/moved.mp4"},
      {"filePath", "\"@old@/gone.mp4\"", true, nullptr, Item::kFinished, nullptr, "failed gone.mp4"},
      {"filePath", "\"@old@/../x.mp4\"", false, "file path(@old@/../x.mp4) refused, \"..\" in path"},
      {"filePath", "\"@older@/twice.mp4\"", true, nullptr, Item::kFinished, "twice.mp4", "finished twice.mp4"},
      // Not fetched yet: the directory the file above showed places it.
      {"filePath", "\"@older@/sub/later.mp4\"", true, nullptr, Item::kPaused, nullptr, "paused sub/later.mp4"},
      {"filePath", "\"@root@/lost.mp4\"", true, nullptr, Item::kFinished, nullptr, "failed lost.mp4"},
      {"id", "\"\"", false, "no task id"},
      {"id", "null", false, "no task id"},
      // The first of an id that is kept stands: r0 was refused, r8 kept.
      {"id", "\"r0\"", true},
      {"id", "\"r8\"", false, kRepeats},
      {"id", "\"r0\"", false, kRepeats},
  };
  const auto placed = [&](std::string text) {
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"@older@", older},
                                     {"@old@", old}, {"@root@", root()}}) {
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
    }
    return text;
  };
  const auto record = [&](const std::string& id) {
    Item item;
    item.state = Item::kPaused;
    item.id = id;
    item.url = cdn.url("/held/" + id);
    item.filePath = root() + "/" + id + ".mp4";
    item.tempPath = item.filePath + ".tmp";
    json::Value entry;
    item.toJson(entry, false);
    return entry;
  };
  std::vector<std::string> rows;  // each row's record
  std::vector<std::string> kept;
  std::map<std::string, std::string> listedAs;
  std::vector<std::string> lines;  // of the refused records, in order
  size_t repeated = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& row = cases[i];
    json::Value entry = record("r" + std::to_string(i));
    entry["state"] = row.state;
    entry[row.member] = "@value@";
    std::string text = entry.toFastString();
    text.replace(text.find("\"@value@\""), 9, placed(row.value));
    rows.push_back(text);
    if (row.file != nullptr) testing_support::writeFile(root() + "/" + row.file, "done");
    const bool idRow = std::string(row.member) == "id";
    if (row.kept) {
      json::Value id;
      ASSERT_TRUE(id.parse(idRow ? row.value : "\"r" + std::to_string(i) + "\""));
      kept.push_back(id.asString());
      if (row.listedAs != nullptr) listedAs[kept.back()] = row.listedAs;
    } else if (row.dropped == kRepeats) {
      ++repeated;
    } else {
      const std::string why = row.dropped != nullptr ? placed(row.dropped) : "\"" + std::string(row.member) + "\"";
      lines.push_back("Drop task id(" + (idRow ? "" : "r" + std::to_string(i)) + ") from the state file: " + why);
    }
  }
  // Neither refused records nor repeats take the list's room.
  constexpr size_t kMany = 10'000;
  std::string entries;
  for (const std::string& row : rows) entries += (entries.empty() ? "" : ",") + row;
  for (size_t i = 0; i < kMany; ++i) entries += ",{}";
  for (size_t i = 0; i < kMany; ++i) entries += R"(,{"id":"r8","filePath":"again.mp4"})";
  const size_t rowsKept = kept.size();
  for (size_t i = 0; kept.size() < Manager::kCapacity; ++i) {
    kept.push_back("v" + std::to_string(i));
    entries += R"(,{"state":5,"id":")" + kept.back() + R"(","filePath":")" + kept.back() + R"(.mp4"})";
  }
  // What comes after a full list is not read, be it a record or not.
  entries += "," + record("beyond").toFastString() + ",{},[]";
  testing_support::writeFile(stateFile(), R"({"lastSaveTime":9223372036854775807,"items":[)" + entries + "]}");
  server->start();
  EXPECT_EQ(server->get("/state/ok"), "OK");
  const json::Value resources = server->resources();
  std::vector<std::string> ids;
  for (const json::Value& entry : resources) ids.push_back(entry.get("taskid").asString());
  EXPECT_EQ(ids, kept);
  const size_t refused = lines.size() + kMany;
  repeated += kMany;
  // The first few drops have their lines, the rest are counted.
  for (size_t i = 0; i < Manager::kLoggedDrops; ++i) EXPECT_EQ(services.logs.count(lines[i]), 1) << lines[i];
  EXPECT_EQ(services.logs.count("Drop task id("), static_cast<int>(Manager::kLoggedDrops));
  EXPECT_EQ(services.logs.count("Dropped "), 1);
  EXPECT_TRUE(services.logs.contains(core::common::format(
      "Dropped %zu of %zu record(s) of the state file: %zu refused, %zu repeating a task id listed before, 3 beyond "
      "the list's capacity of 10000",
      refused + repeated + 3, rows.size() + 2 * kMany + Manager::kCapacity - rowsKept + 3, refused, repeated)))
      << services.logs.all().substr(0, 4000);
  EXPECT_EQ(services.logs.count("Ignore lastSaveTime(9223372036854775807) of the state file"), 1);
  EXPECT_EQ(server->downloads->lastSaveTime(), 0);
  // What loaded keeps its values; paths land in the download directory,
  // where the files moved with the list are found.
  EXPECT_EQ(resources[0].get("createTime").asInt64(), 253402300799);
  EXPECT_EQ(resources[6].get("filepath").asString(), root() + "/sub/r32.mp4");
  for (const json::Value& entry : resources) {
    const auto expected = listedAs.find(entry.get("taskid").asString());
    if (expected == listedAs.end()) continue;
    EXPECT_EQ(entry.get("stateName").asString() + " " + pathBelow(root(), entry.get("filepath").asString()),
              expected->second);
    EXPECT_EQ(entry.get("filepath_tmp").asString(), entry.get("filepath").asString() + ".tmp");
    if (entry.get("stateName").asString() == "failed") {
      EXPECT_EQ(entry.get("errorCode").asInt(), CurlTask::kFileRemoved);
      EXPECT_EQ(entry.get("errorDetails").asString(), "file removed");
    }
  }
  EXPECT_EQ(services.logs.count("is finished but its file("), 2);

  // Each refused record alone gives its line.
  for (size_t i = 0, refusal = 0; i < std::size(cases); ++i) {
    if (cases[i].kept || cases[i].dropped == kRepeats) continue;
    const std::string& line = lines[refusal++];
    const int before = services.logs.count(line);
    std::list<std::shared_ptr<Item>> items;
    int64_t saved = 0;
    ASSERT_TRUE(Manager::readState(R"({"items":[)" + rows[i] + "]}", root(), items, saved));
    EXPECT_TRUE(items.empty()) << line;
    EXPECT_EQ(services.logs.count(line), before + 1) << line;
  }
}

TEST_F(DownloadManagerTest, AStateFileOfAMillionRecordsCostsWhatAFullListCosts) {
  // A million empty records (3 MB): every one is read, refused and counted;
  // the list starts empty and without the gigabyte that holding them all
  // took. What a load takes is measured in a process of its own, against one
  // that loads a full list.
  std::string text = R"({"items":[{})";
  for (int i = 1; i < 1'000'000; ++i) text += ",{}";
  text += R"(],"lastSaveTime":0})";
  testing_support::writeFile(stateFile(), text);
  testing_support::TempDir full;
  {
    std::vector<Item> items(Manager::kCapacity);
    for (size_t i = 0; i < items.size(); ++i) {
      Item& item = items[i];
      item.state = Item::kPaused;
      item.id = "task-" + std::to_string(i);
      item.url = "http://media.invalid/" + item.id + ".mp4";
      item.protocol = "http";
      item.filePath = full.file("downloads/" + item.id + ".mp4");
      item.tempPath = item.filePath + ".tmp";
    }
    testing_support::writeFile(full.file(Manager::kStateFileName), StateFileWriter::render(items, 0));
  }
  const Load fullList = loadInAProcess(full.path());
  const Load million = loadInAProcess(dir.path());
  EXPECT_EQ(fullList.listed, static_cast<long long>(Manager::kCapacity));
  EXPECT_EQ(million.listed, 0);
  EXPECT_LT(million.bytes, fullList.bytes + (16 << 20)) << "a full list costs " << (fullList.bytes >> 20)
                                                        << " MiB, a million refused records " << (million.bytes >> 20)
                                                        << " MiB";
  EXPECT_EQ(occurrences(million.log, "Drop task id() from the state file: no task id"),
            static_cast<int>(Manager::kLoggedDrops));
  EXPECT_EQ(occurrences(million.log, "Dropped 1000000 of 1000000 record(s) of the state file: 1000000 refused, 0 "
                                     "repeating a task id listed before, 0 beyond the list's capacity of 10000"),
            1)
      << million.log.substr(0, 4000);
}

TEST_F(DownloadManagerTest, StateFilesOfLongPathsLoadAsPlainFilesOfTheirSize) {
  // Whole paths of an older list have a place below the download directory
  // for each time its name comes in them. Each file of such paths is loaded
  // against a file of plain records of the same size, in processes of their
  // own: the CPU time of the load and the rise of the peak stay within a
  // few times the plain file's.
  const std::string name = "/downloads";
  const auto repeated = [](const std::string& text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string wideFolder = "/" + std::string(1 << 20, 'f') + repeated(name, 100);
  const std::string deep = "/old" + repeated(name, 30'000);
  const std::string shortDeep = "/old" + repeated(name, 100);
  struct Case {
    const char* what;
    size_t records;
    const std::string& prefix;
    bool damaged;  // cut short: its whole records are looked for
  };
  const Case cases[] = {
      {"a 1 MiB folder and 100 names of the download directory", 4, wideFolder, false},
      {"30,000 names of the download directory", 2, deep, false},
      {"the same, cut short", 2, deep, true},
      {"1,000 paths of 100 names of the download directory", 1'000, shortDeep, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<Item> items(row.records);
    for (size_t i = 0; i < items.size(); ++i) {
      Item& item = items[i];
      item.state = Item::kPaused;
      item.id = core::common::format("long-%zu", i);
      item.url = "http://media.invalid/x";
      item.protocol = "http";
      item.filePath = row.prefix + core::common::format("/x%zu.bin", i);
      item.tempPath = item.filePath + ".tmp";
    }
    std::string text = StateFileWriter::render(items, 0);
    if (row.damaged) text.resize(text.size() - 100);
    testing_support::TempDir longPaths;
    testing_support::TempDir plain;
    testing_support::writeFile(longPaths.file(Manager::kStateFileName), text);
    const std::string plainText = plainStateText(text.size());
    testing_support::writeFile(plain.file(Manager::kStateFileName), plainText);
    EXPECT_NEAR(static_cast<double>(plainText.size()), static_cast<double>(text.size()), text.size() * 0.05);

    const Load plainLoad = loadInAProcess(plain.path());
    const Load longLoad = loadInAProcess(longPaths.path());
    EXPECT_GT(plainLoad.listed, 0);
    EXPECT_EQ(longLoad.listed, static_cast<long long>(row.records) - (row.damaged ? 1 : 0));
    EXPECT_LT(longLoad.cpu, 5 * plainLoad.cpu + 20'000)
        << "CPU: " << longLoad.cpu / 1000 << " ms against " << plainLoad.cpu / 1000 << " ms for "
        << text.size() / 1024 << " KiB";
    EXPECT_LT(longLoad.bytes, 5 * plainLoad.bytes + (4 << 20))
        << "peak: " << (longLoad.bytes >> 20) << " MiB against " << (plainLoad.bytes >> 20) << " MiB for "
        << text.size() / 1024 << " KiB";
  }
}

TEST_F(DownloadManagerTest, FullListRefusesAddsButTakesReadds) {
  ::mkdir(root().c_str(), 0700);
  std::vector<std::pair<int, std::string>> records;
  for (size_t i = 0; i < Manager::kCapacity; ++i) records.emplace_back(Item::kPaused, "t" + std::to_string(i));
  writeStateFile(records);
  server->start();
  ASSERT_EQ(server->downloads->items().size(), Manager::kCapacity);
  const json::Value refused = server->state(addTarget(heldUrl("new"), "new.mp4"));
  EXPECT_EQ(refused.get("code").asInt(), -3);
  EXPECT_EQ(refused.get("msg").asString(), "Exception");
  EXPECT_TRUE(services.logs.contains("Capacity overflow 10000 item(s)"));
  // The old record leaves first, so a re-add fits.
  EXPECT_EQ(server->state(addTarget(heldUrl("t5"), "t5.mp4", "&taskid=t5", "/download/readd")).get("code").asInt(), 1);
  EXPECT_EQ(server->downloads->items().front()->id, "t5");
  EXPECT_EQ(server->downloads->items().size(), Manager::kCapacity);
}

// An add gives every record its place in the list as its priority; a move
// renumbers nothing. What the list and the state file say is each record's
// place at the last add, whatever moved since (nothing saved or listed in
// between) and whatever was added while a save copied a long list a piece
// at a time: the records that save had not copied yet go out with their
// places after that add.
TEST_F(DownloadManagerTest, PrioritiesAreThePlacesAtTheLastAdd) {
  server->start();
  Manager& downloads = *server->downloads;
  const auto addCall = [&](const std::string& id) {
    json::Value params(json::objectValue);
    params["taskid"] = id;
    params["filepath"] = id + ".mp4";
    std::string message;
    EXPECT_EQ(downloads.addTask(heldUrl(id), params, false, message), Manager::kAdded) << message;
  };
  const auto saved = [&] {
    json::Value file;
    EXPECT_TRUE(json::Reader().parse(savedText(), file));
    std::vector<std::pair<std::string, int>> records;
    for (const json::Value& entry : file.get("items"))
      records.emplace_back(entry.get("id").asString(), entry.get("priority").asInt());
    return records;
  };
  const auto saveNow = [&] {
    bool done = false;
    downloads.whenSaved([&](const std::string&) { done = true; });
    ASSERT_TRUE(server->runUntil([&] { return done; }));
  };
  for (const char* id : {"a", "b", "c"}) addCall(id);
  ASSERT_TRUE(downloads.control("prefer", "a", json::Value(json::objectValue)));
  EXPECT_EQ(listed("priority"), (std::vector<std::string>{"3", "1", "2"}));
  saveNow();
  EXPECT_EQ(saved(), (std::vector<std::pair<std::string, int>>{{"a", 3}, {"c", 1}, {"b", 2}}));

  // A list longer than a save copies in one turn; an add once the save's
  // first piece is copied.
  const size_t longer = Manager::kCopyChunk + 72;
  for (size_t i = 0; i < longer; ++i) addCall("d" + std::to_string(i));
  std::vector<std::string> order;
  for (const std::shared_ptr<Item>& item : downloads.items()) order.push_back(item->id);
  const uint64_t started = downloads.savesStarted();
  bool done = false;
  downloads.whenSaved([&](const std::string&) { done = true; });
  io.restart();
  while (downloads.savesStarted() == started) io.run_one();
  addCall("z");
  ASSERT_TRUE(server->runUntil([&] { return done; }));
  const std::vector<std::pair<std::string, int>> copied = saved();
  ASSERT_EQ(copied.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(copied[i].first, order[i]);
    EXPECT_EQ(copied[i].second, static_cast<int>(i < Manager::kCopyChunk ? i + 1 : i + 2)) << order[i];
  }
  saveNow();
  const std::vector<std::pair<std::string, int>> after = saved();
  ASSERT_EQ(after.size(), order.size() + 1);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].second, static_cast<int>(i + 1)) << after[i].first;

  // Saves of the changes alone say the same: an add, then a move that reads
  // the places first, then a delete, saved together; and an add saved alone.
  const auto listedPairs = [&] {
    std::vector<std::pair<std::string, int>> records;
    for (const json::Value& entry : server->resources())
      records.emplace_back(entry.get("taskid").asString(), entry.get("priority").asInt());
    return records;
  };
  addCall("y");
  ASSERT_TRUE(downloads.control("prefer", "b", json::Value(json::objectValue)));
  ASSERT_TRUE(downloads.control("delete", "c", json::Value(json::objectValue)));
  saveNow();
  EXPECT_EQ(saved(), listedPairs());
  addCall("x");
  saveNow();
  EXPECT_EQ(saved(), listedPairs());
}

TEST_F(DownloadManagerTest, SavesGatherChangesAndLeaveTheLoopToTheWriter) {
  ::mkdir(root().c_str(), 0700);
  // Paused records: no transfer changes anything behind the test's back.
  writeStateFile({{Item::kPaused, "a"}, {Item::kPaused, "b"}, {Item::kPaused, "c"}});
  const std::string untouched = savedText();
  const auto savedIds = [&] {
    json::Value saved;
    EXPECT_TRUE(json::Reader().parse(savedText(), saved));
    std::vector<std::string> ids;
    for (const json::Value& entry : saved.get("items")) ids.push_back(entry.get("id").asString());
    return ids;
  };
  // Changes nobody waits for: made by calls, as a transfer's are.
  const json::Value none(json::objectValue);
  const auto prefer = [&](const std::string& id) { ASSERT_TRUE(server->downloads->control("prefer", id, none)); };
  server->start();
  // Ticks with nothing changed write nothing.
  clock->advanceSeconds(9);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->downloads->savesStarted(), 0u);
  EXPECT_EQ(savedText(), untouched);

  // Changes of one moment go out in one save, a moment later.
  prefer("c");
  prefer("b");
  EXPECT_EQ(server->downloads->savesStarted(), 0u);
  clock->advanceMicros(Manager::kSaveDelay);
  ASSERT_TRUE(server->runUntil([&] { return server->downloads->savesStarted() == 1; }));
  // A change made once the list was handed to the writer waits for the next
  // save.
  prefer("a");
  ASSERT_TRUE(server->runUntil([&] { return server->downloads->savesWritten() == 1; }));
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(server->downloads->savesStarted(), 1u);
  clock->advanceMicros(Manager::kSaveDelay);
  ASSERT_TRUE(server->runUntil([&] { return server->downloads->savesWritten() == 2; }));
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(server->downloads->savesStarted(), 2u);
  json::Value saved;
  ASSERT_TRUE(json::Reader().parse(savedText(), saved));
  EXPECT_EQ(saved.get("lastSaveTime").asInt64(), server->downloads->lastSaveTime());
  EXPECT_FALSE(core::common::pathExists(stateFile() + ".tmp"));

  // A request is answered once its change is on the disk, without waiting
  // for the moment's other changes.
  ASSERT_EQ(server->state("/download/prefer?taskid=c").get("code").asInt(), 1);
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(server->downloads->savesStarted(), 3u);
  // Each save wrote the whole list; each record, which only moved, was
  // rendered by the first.
  EXPECT_EQ(server->downloads->recordsRendered(), 3u);

  // The stop writes what is unsaved at once; after it nothing comes back.
  prefer("b");
  server->server->shutdown();
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(server->downloads->recordsRendered(), 3u);
  EXPECT_EQ(server->downloads->items().size(), 0u);
  const std::string last = savedText();
  clock->advanceSeconds(6);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(savedText(), last);
  EXPECT_EQ(server->downloads->savesStarted(), 3u);
}

// A save compares only the records marked changed since the last save took
// their form: a record changed after that save is in the state file with
// the next one, whatever changed it. Here each record has its form from an
// earlier save when it changes: by its transfer (a finish, a pause), by the
// digest of its file read after the start, by a resume once its folders are
// reached again.
TEST_F(DownloadManagerTest, AChangeOfEachKindIsInTheNextSave) {
  ::mkdir(root().c_str(), 0700);
  const std::string sub = root() + "/sub";
  ::mkdir(sub.c_str(), 0700);
  ::mkdir(dir.file("outside").c_str(), 0700);
  // Finished records of an older list (no mark, no digest) whose files were
  // written before their finish; the folder of the second is a link when
  // the engine starts.
  std::vector<Item> records;
  for (const auto& [id, file] : {std::pair{"old", "old.bin"}, std::pair{"linked", "sub/x.bin"}}) {
    Item& record = records.emplace_back(pausedRecord(id, file));
    record.state = Item::kFinished;
    record.size = record.finishedSize = 4;
    record.progress = 100;
    record.finishedTime = 1'700'000'000;
    testing_support::writeFile(record.filePath, "done");
    setWrittenTime(record.filePath, 1'600'000'000);
  }
  testing_support::writeFile(stateFile(), StateFileWriter::render(records, 1'700'000'100'000'000, root()));
  ASSERT_EQ(::rename(sub.c_str(), (sub + ".real").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), sub.c_str()), 0);
  const auto saved = [&](const std::string& id) {
    json::Value state;
    EXPECT_TRUE(json::Reader().parse(savedText(), state));
    for (const json::Value& each : state.get("items"))
      if (each.get("id").asString() == id) return each;
    return json::Value();
  };
  testing::TransferHold sweep;
  server->downloads->setBeforeSweep([&] { sweep.hold(); });
  server->start();
  ASSERT_TRUE(sweep.waitHeld());
  // Two adds of held files, each answered once a save holds it: every
  // record has its saved form.
  ASSERT_EQ(add("f", "&taskid=f"), 1);
  ASSERT_EQ(add("h", "&taskid=h"), 1);
  ASSERT_TRUE(waitForStates({"started", "started", "finished", "failed"}));
  ASSERT_EQ(server->state("/download/prefer?taskid=f").get("code").asInt(), 1);
  for (const char* id : {"f", "h"}) EXPECT_EQ(saved(id).get("state").asInt(), Item::kStarted) << id;
  for (const char* id : {"old", "linked"}) EXPECT_EQ(saved(id).get("placed").asString(), "") << id;

  cdn.release("/held/f");
  ASSERT_EQ(server->state("/download/pause?taskid=h").get("code").asInt(), 1);
  sweep.release();
  ASSERT_EQ(::unlink(sub.c_str()), 0);
  ASSERT_EQ(::rename((sub + ".real").c_str(), sub.c_str()), 0);
  ASSERT_EQ(server->state("/download/resume?taskid=linked").get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"finished", "paused", "finished", "finished"}));
  ASSERT_TRUE(server->runUntil([&] { return services.logs.contains("Read the bytes of"); }));
  // Changes nobody waits for go out with the next save.
  ASSERT_EQ(server->state("/download/prefer?taskid=h").get("code").asInt(), 1);
  EXPECT_EQ(saved("f").get("state").asInt(), Item::kFinished);
  EXPECT_NE(saved("f").get("placed").asString(), "");
  EXPECT_EQ(saved("h").get("state").asInt(), Item::kPaused);
  for (const char* id : {"old", "linked"}) {
    EXPECT_EQ(saved(id).get("state").asInt(), Item::kFinished) << id;
    EXPECT_NE(saved(id).get("placed").asString(), "") << id;
    EXPECT_TRUE(Item::digestFits(saved(id).get("placedDigest").asString())) << id;
  }
}

TEST_F(DownloadManagerTest, AFailedSaveIsTriedAgain) {
  ::mkdir(root().c_str(), 0700);
  writeStateFile({{Item::kPaused, "a"}, {Item::kPaused, "b"}});
  // The writer cannot make its new file (a full disk).
  std::atomic<bool> full{true};
  ::base::setFaultForTesting([&full](::base::Step step, const std::string& name) {
    return full && step == ::base::Step::kMakeCopy && name == Manager::kStateFileName ? ENOSPC : 0;
  });
  server->start();
  const json::Value failed = server->state("/download/prefer?taskid=b");
  EXPECT_EQ(failed.get("code").asInt(), 0);
  EXPECT_EQ(failed.get("msg").asString(), " failed: not saved: No space left on device");
  EXPECT_EQ(server->downloads->savesFailed(), 1u);
  EXPECT_TRUE(services.logs.contains("Open file(" + stateFile() + ") to write failed"));
  full = false;
  ::base::setFaultForTesting(nullptr);
  clock->advanceMicros(Manager::kTickInterval);
  ASSERT_TRUE(server->runUntil([&] { return server->downloads->savesWritten() == 1; }));
  json::Value saved;
  ASSERT_TRUE(json::Reader().parse(savedText(), saved));
  EXPECT_EQ(saved.get("items")[0].get("id").asString(), "b");
}

TEST_F(DownloadManagerTest, AFullDiskLosesNoAnsweredChange) {
  ::mkdir(root().c_str(), 0700);
  // The store refuses writes while the disk is full; the file stays as the
  // last save left it.
  std::atomic<bool> full{false};
  server->downloads->setStateStore([&full](const std::string& path, const StateText& text) {
    return full ? ENOSPC : StateFileWriter::storeWhole(path, text);
  });
  server->start();
  // What a crash now would leave: the tasks of the state file.
  const auto onDisk = [&] {
    std::list<std::shared_ptr<Item>> items;
    int64_t saveTime = 0;
    EXPECT_TRUE(Manager::readState(savedText(), root(), items, saveTime));
    std::vector<std::string> ids;
    for (const std::shared_ptr<Item>& item : items) ids.push_back(item->id);
    return ids;
  };
  // Answered once on the disk.
  ASSERT_EQ(add("a", "&taskid=a"), 1);
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"a"}));
  ASSERT_EQ(add("b", "&taskid=b"), 1);
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"b", "a"}));
  const std::string aTemp = tempOf("a");
  ASSERT_TRUE(server->runUntil([&] { return core::common::pathExists(aTemp); }));

  full = true;
  // The change that finds the disk full is answered with the cause, and so
  // is every change after it; no add is taken while nothing can be saved.
  const std::string cause = "not saved: No space left on device";
  json::Value state = server->state(addTarget(heldUrl("c"), "c.mp4", "&taskid=c"));
  EXPECT_EQ(state.get("code").asInt(), -3);
  EXPECT_EQ(state.get("msg").asString(), cause);
  state = server->state(addTarget(heldUrl("d"), "d.mp4", "&taskid=d"));
  EXPECT_EQ(state.get("code").asInt(), -3);
  EXPECT_EQ(state.get("msg").asString(), cause);
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"c", "b", "a"}));
  // A delete that could not be saved has not removed the files either
  // (they are too small to make room for the list): the task stays listed.
  state = server->state("/download/delete?taskid=a&del_file=1");
  EXPECT_EQ(state.get("code").asInt(), 0);
  EXPECT_EQ(state.get("msg").asString(), " failed: " + cause);
  EXPECT_TRUE(core::common::pathExists(aTemp));
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(server->state("/download/pause?taskid=b").get("msg").asString(), " failed: " + cause);
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(services.logs.contains("State file not written (No space left on device)"));
  clock->advanceMicros(Manager::kTickInterval);
  ASSERT_TRUE(server->runUntil([&] { return server->downloads->savesFailed() >= 4; }));
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"b", "a"}));

  // Space comes back: the next try writes what waited, and adds are taken
  // again.
  full = false;
  clock->advanceMicros(Manager::kTickInterval);
  ASSERT_TRUE(server->runUntil([&] { return server->downloads->saveFailure().empty(); }));
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(core::common::pathExists(aTemp));
  ASSERT_EQ(add("d", "&taskid=d"), 1);
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"d", "c", "b", "a"}));

  // A new engine on the directory lists what was answered as done.
  server.reset();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_TRUE(waitForStates({"started", "started", "paused", "started"}));
}

TEST_F(DownloadManagerTest, ADamagedStateFileIsKeptAndItsWholeRecordsListed) {
  ::mkdir(root().c_str(), 0700);
  // Six records as a save writes them, with names that hold what the
  // record's own syntax is made of; and where each lies in the text.
  std::vector<Item> items;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back("r" + std::to_string(i));
    Item& item = items.emplace_back(pausedRecord(ids.back(), ids.back() + ".mp4"));
    item.name = "{braces}, ],[ and x{\"id\":\"fake\"} " + std::to_string(i);
  }
  const std::string whole = StateFileWriter::render(items, 1'600'000'000'000'000, root());
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Item& item : items) {
    std::string one;
    appendRecordsJson({item}, false, one, root());
    const size_t begin = whole.find(one);
    ASSERT_NE(begin, std::string::npos);
    spans.emplace_back(begin, begin + one.size());
  }
  const size_t cut = whole.size() * 9 / 10;
  std::vector<std::string> beforeCut;
  for (size_t i = 0; i < spans.size(); ++i)
    if (spans[i].second <= cut) beforeCut.push_back(ids[i]);
  ASSERT_EQ(beforeCut.size(), 5u);
  const auto without = [&](std::vector<size_t> gone) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < ids.size(); ++i)
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) kept.push_back(ids[i]);
    return kept;
  };
  std::string zeros = whole;
  zeros.replace(spans[2].first + 1, 40, std::string(40, '\0'));
  std::string quote = whole;
  quote.insert(spans[3].first + 40, "\"");
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> listed;
    std::string why = "is not whole JSON";
  };
  const Case cases[] = {
      {"larger than is read", whole.substr(0, whole.size() - 1) + std::string(Manager::kMaxStateFileBytes, ' ') + "}",
       ids, core::common::format("is larger than %zu bytes", Manager::kMaxStateFileBytes)},
      {"cut by its last tenth", whole.substr(0, cut), beforeCut},
      {"zeros in its third record", zeros, without({2})},
      {"a quote too many in its fourth record", quote, without({3})},
      {"its head lost with a piece of its first record", whole.substr(spans[0].first + 5), without({0})},
      {"its last byte lost", whole.substr(0, whole.size() - 1), ids},
      {"a stretch of another file between two records",
       whole.substr(0, spans[3].first) + "<html>{\"gone\":]</html>" + whole.substr(spans[3].first), ids},
      {"an entry cut at its start", "{\"items\":[{\"id\":", {}},
      {"not an object", "[1,2]", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    json::Value value;
    ASSERT_FALSE(row.text.size() <= Manager::kMaxStateFileBytes && json::Reader().parse(row.text, value) &&
                 value.type() == json::objectValue);
    testing_support::writeFile(stateFile(), row.text);
    server = std::make_unique<DownloadServer>(io, *services.environment);
    server->start();
    EXPECT_EQ(listed("taskid"), row.listed);
    EXPECT_TRUE(services.logs.contains("State file(" + stateFile() + ") " + row.why + ": kept as "));
    const std::string kept = keptAs();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(core::common::parentDirectory(kept), dir.path());
    EXPECT_EQ(testing_support::readFile(kept), row.text);
    // The list is saved without the damage soon; the kept file stays.
    clock->advanceMicros(Manager::kSaveDelay);
    ASSERT_TRUE(server->runUntil([&] { return server->downloads->savesWritten() == 1; }));
    EXPECT_EQ(savedIds(), row.listed);
    EXPECT_EQ(testing_support::readFile(kept), row.text);
    // The next start reads the saved list and keeps nothing more.
    services.logs.clear();
    server = std::make_unique<DownloadServer>(io, *services.environment);
    server->start();
    EXPECT_EQ(listed("taskid"), row.listed);
    EXPECT_FALSE(services.logs.contains("kept as"));
    server.reset();
  }
}

TEST_F(DownloadManagerTest, RecordsOfOneFileAndOfAMovedListLoadInEitherOrder) {
  ::mkdir(root().c_str(), 0700);
  ::mkdir((root() + "/app").c_str(), 0700);
  ::mkdir((root() + "/app/downloads").c_str(), 0700);
  // Lists saved with whole paths before their data directory moved here
  // with its files. One was saved in "<old>/downloads/app/downloads": the
  // file of "twice" shows it, "later" is not fetched yet. The other was
  // saved in "<old>/downloads": the files of a and b show it; c is not
  // fetched yet, and an unrelated "c.mp4" lies in the download directory.
  // In that list p2, d1 and d2 name one file, and t names p2's temporary
  // file.
  const std::string old = dir.file("old") + "/downloads";
  for (const char* file : {"twice.mp4", "a.mp4", "b.mp4", "c.mp4"}) testing_support::writeFile(root() + "/" + file, "here");
  struct Row {
    const char* id;
    std::string path;  // as saved
    int state;
    const char* listedAs;  // "<state> <path below the download directory>", or nullptr: dropped
  };
  const std::vector<std::vector<Row>> lists = {
      {
          {"twice", old + "/app/downloads/twice.mp4", Item::kFinished, "finished twice.mp4"},
          {"later", old + "/app/downloads/later.mp4", Item::kPaused, "paused later.mp4"},
      },
      {
          {"a", old + "/a.mp4", Item::kFinished, "finished a.mp4"},
          {"b", old + "/b.mp4", Item::kFinished, "finished b.mp4"},
          {"c", old + "/app/downloads/c.mp4", Item::kPaused, "paused app/downloads/c.mp4"},
          {"p2", "x.mp4", Item::kPaused, "paused x.mp4"},
          {"d1", "x.mp4", Item::kPaused, nullptr},
          {"d2", root() + "/x.mp4", Item::kPaused, nullptr},
          {"t", "x.mp4.tmp", Item::kPaused, nullptr},
      },
  };
  for (const std::vector<Row>& rows : lists) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(rows.front().id) + (reversed ? ", newest first" : ", oldest first"));
      services.logs.clear();
      std::vector<Row> order = rows;
      if (reversed) std::reverse(order.begin(), order.end());
      std::string entries;
      for (const Row& row : order) {
        Item item = pausedRecord(row.id, "unused");
        item.state = row.state;
        json::Value entry;
        item.toJson(entry, false);
        entry["filePath"] = row.path;
        entry["tempPath"] = row.path + ".tmp";
        entries += (entries.empty() ? "" : ",") + entry.toFastString();
      }
      testing_support::writeFile(stateFile(), "{\"items\":[" + entries + "],\"lastSaveTime\":0}");
      server = std::make_unique<DownloadServer>(io, *services.environment);
      server->start();
      std::map<std::string, std::string> listedAs;
      for (const json::Value& entry : server->resources())
        listedAs[entry.get("taskid").asString()] =
            entry.get("stateName").asString() + " " + pathBelow(root(), entry.get("filepath").asString());
      // Of the records of one file the first in the list stands.
      const std::string first = reversed ? "t" : "p2";
      for (const Row& row : rows) {
        const std::string id = row.id;
        const bool ofX = id == "p2" || id == "d1" || id == "d2" || id == "t";
        if (!ofX) {
          EXPECT_EQ(listedAs[id], row.listedAs) << id;
        } else if (id == first) {
          EXPECT_EQ(listedAs[id], id == "t" ? "paused x.mp4.tmp" : "paused x.mp4");
        } else {
          EXPECT_EQ(listedAs.count(id), 0u) << id;
          EXPECT_TRUE(services.logs.contains("Drop task id(" + id + ") from the state file: file(" + root() + "/" +
                                             (id == "t" ? "x.mp4.tmp" : "x.mp4") + ") is listed by task id(" +
                                             first + ")"))
              << id << "\n"
              << services.logs.all();
        }
      }
      server.reset();
    }
  }
}

TEST_F(DownloadManagerTest, AListOfTheLongestRecordsReadsBackWhole) {
  server->start();
  // Nothing starts while a channel is open: the list only fills.
  base::testing::RecordingListener listener;
  ASSERT_TRUE(server->channels->open("http://localhost:1/lb?name=play", json::Value(json::objectValue), {},
                                     &listener, false));
  // The longest texts an add takes, each byte of them written as two; the
  // number first, so that no two records share a long beginning.
  const std::string url = "http://media.invalid/" + std::string(Manager::kMaxUrlBytes - 21, '"');
  const size_t folder = kMaxFileNameBytes;
  const size_t file = std::min(kMaxFileNameBytes, kMaxPathBytes - root().size() - 3 * (folder + 1) - 1);
  const auto params = [&](size_t n) {
    const std::string number = core::common::format("%06zu", n);
    json::Value value(json::objectValue);
    value["taskid"] = number + std::string(Manager::kMaxTaskIdBytes - number.size(), '"');
    value["name"] = std::string(Manager::kMaxNameBytes, '"');
    value["apptag"] = std::string(Manager::kMaxAppTagBytes, '"');
    value["fileext"] = std::string(Manager::kMaxFileExtBytes, '"');
    std::string path;
    for (int i = 0; i < 3; ++i) path += number + std::string(folder - number.size(), '"') + "/";
    value["filepath"] = path + number + std::string(file - number.size(), '"');
    return value;
  };
  size_t added = 0;
  int32_t code = Manager::kAdded;
  std::string message;
  while ((code = server->downloads->addTask(url, params(added), false, message)) == Manager::kAdded) ++added;
  const std::string bound = core::common::format("list full: its state file would pass %zu bytes", Manager::kMaxListBytes);
  EXPECT_EQ(code, Manager::kException);
  EXPECT_EQ(message, bound);
  EXPECT_GT(added, 4000u);
  EXPECT_LE(server->downloads->listBytes(), Manager::kMaxListBytes);
  // The route answers the same, with a line naming the bound.
  std::string target = "/download/add?enc=plain&url=" + core::common::urlEncode(url);
  for (const char* key : {"taskid", "apptag", "fileext", "filepath"})
    target += std::string("&") + key + "=" + core::common::urlEncode(params(added).get(key).asString());
  const json::Value state = server->state(target);
  EXPECT_EQ(state.get("code").asInt(), Manager::kException);
  EXPECT_EQ(state.get("msg").asString(), bound);
  EXPECT_TRUE(services.logs.contains("the list's records would pass"));

  // Every record answered as added is there after a restart.
  server.reset();
  EXPECT_LE(static_cast<size_t>(core::common::fileSize(stateFile())), Manager::kMaxStateFileBytes);
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(server->downloads->items().size(), added);
  EXPECT_FALSE(services.logs.contains("is not whole JSON"));
  EXPECT_FALSE(services.logs.contains("Drop task id("));
}

// The state file and its journal as they stand: what a kill would leave.
struct OnDisk {
  std::string state;
  std::string journal;
};

// Each save writes the changes alone, after the first of a run, which writes
// the list whole; whatever moment a kill comes at, the two files hold the
// list as the last answered change left it, and a start lists it so. A stop
// writes the list whole again, as older engines read it, and leaves no
// journal.
TEST_F(DownloadManagerTest, ASaveWritesWhatChangedAndEveryAnsweredListReadsBack) {
  ::mkdir(root().c_str(), 0700);
  writeStateFile({{Item::kPaused, "a"}, {Item::kPaused, "b"}, {Item::kPaused, "c"}, {Item::kPaused, "g"},
                  {Item::kPaused, "h"}, {Item::kPaused, "i"}});
  const std::string journal = dir.file(kJournalFileName);
  const auto onDisk = [&] {
    return OnDisk{testing_support::readFile(stateFile()),
                  core::common::pathExists(journal) ? testing_support::readFile(journal) : std::string()};
  };
  const auto ids = [](const std::list<std::shared_ptr<Item>>& items) {
    std::vector<std::string> out;
    for (const std::shared_ptr<Item>& item : items) out.push_back(item->id);
    return out;
  };
  // Which write of the state file stands at its name: its inode alone may
  // be a number the file system gave an earlier write again.
  const auto written = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(stateFile().c_str(), &status), 0);
    return std::to_string(status.st_ino) + "/" + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec);
  };
  server->start();
  const std::vector<std::string> requests = {
      addTarget(heldUrl("d"), "d.mp4", "&taskid=d"),
      addTarget(heldUrl("e"), "e.mp4", "&taskid=e"),
      "/download/prefer?taskid=c",
      "/download/down?taskid=e",
      "/download/up?taskid=a",
      "/download/delete?taskid=b",
      "/download/pause?taskid=d",
      addTarget(heldUrl("d2"), "d2.mp4", "&taskid=d", "/download/readd"),
      addTarget(heldUrl("f"), "f.mp4", "&taskid=f"),
      "/download/down?taskid=f",
      "/download/pause",
      "/download/delete?taskid=a",
  };
  std::set<std::string> wholes;
  OnDisk last;
  // The moment of a kill: the answer after which the journal held the most
  // saves, and the list then.
  OnDisk killed;
  std::vector<std::string> killedList;
  std::vector<int> killedPriorities;
  for (const std::string& request : requests) {
    const json::Value answer = server->state(request);
    ASSERT_NE(answer.get("code").asInt(), -3) << request;
    wholes.insert(written());
    last = onDisk();
    std::list<std::shared_ptr<Item>> read;
    int64_t saveTime = 0;
    bool complete = false;
    readStateAndJournal(last.state, last.journal, core::common::FolderPath(root()), read, saveTime, complete);
    EXPECT_EQ(ids(read), ids(server->downloads->items())) << request;
    if (occurrences(last.journal, "\n") > occurrences(killed.journal, "\n")) {
      killed = last;
      killedList = ids(read);
      killedPriorities.clear();
      for (const json::Value& entry : server->resources()) killedPriorities.push_back(entry.get("priority").asInt());
    }
    // A move writes the record it moved, and no other.
    if (request == "/download/prefer?taskid=c") {
      const std::string line = last.journal.substr(last.journal.rfind('\n', last.journal.size() - 2) + 1);
      EXPECT_EQ(occurrences(line, "\"record\":"), 1) << line;
    }
  }
  // The first save wrote the list whole, and at most one that changed most
  // of it (the pause of every task) did again.
  EXPECT_LE(wholes.size(), 2u);
  const std::vector<std::string> answered = {"d", "f", "c", "e", "g", "h", "i"};
  std::list<std::shared_ptr<Item>> read;
  Manager::readSavedList(dir.path(), core::common::FolderPath(root()), read);
  ASSERT_EQ(ids(read), answered);
  EXPECT_EQ(read.front()->url, heldUrl("d2"));
  for (const std::shared_ptr<Item>& item : read) EXPECT_EQ(item->state, Item::kPaused) << item->id;

  // A stop writes the list whole, and removes its journal.
  server.reset();
  std::vector<std::string> whole_;
  json::Value state;
  ASSERT_TRUE(json::Reader().parse(testing_support::readFile(stateFile()), state));
  for (const json::Value& entry : state.get("items")) whole_.push_back(entry.get("id").asString());
  EXPECT_EQ(whole_, answered);
  EXPECT_FALSE(core::common::pathExists(journal));

  // What a kill after an answer left: the next start lists it as it was
  // then, its priorities too, and its first save writes it whole.
  ASSERT_GE(occurrences(killed.journal, "\n"), 4);
  testing_support::writeFile(stateFile(), killed.state);
  testing_support::writeFile(journal, killed.journal);
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(listed("taskid"), killedList);
  std::vector<int> priorities;
  for (const json::Value& entry : server->resources()) priorities.push_back(entry.get("priority").asInt());
  EXPECT_EQ(priorities, killedPriorities);
  EXPECT_TRUE(services.logs.contains("later save(s) of journal(" + journal + ")"));
  ASSERT_TRUE(server->runUntil([&] {
    clock->advanceMicros(Manager::kSaveDelay);
    return server->downloads->savesWritten() >= 1;
  }));
  EXPECT_EQ(wholes.count(written()), 0u);
  EXPECT_EQ(stateFileAlone(), killedList);
}

// A save the journal cannot take goes out with the list written whole, and
// those waiting hear how that went.
TEST_F(DownloadManagerTest, ASaveTheJournalCannotTakeGoesOutWhole) {
  ::mkdir(root().c_str(), 0700);
  writeStateFile({{Item::kPaused, "a"}, {Item::kPaused, "b"}, {Item::kPaused, "c"}, {Item::kPaused, "g"},
                  {Item::kPaused, "h"}, {Item::kPaused, "i"}});
  std::atomic<bool> appends{true};
  std::atomic<bool> wholes{true};
  ::base::setFaultForTesting([&](::base::Step step, const std::string& name) {
    if (step == ::base::Step::kAppend && !appends) return ENOSPC;
    if (step == ::base::Step::kMakeCopy && name == Manager::kStateFileName && !wholes) return ENOSPC;
    return 0;
  });
  server->start();
  ASSERT_EQ(server->state("/download/prefer?taskid=c").get("code").asInt(), 1);
  ASSERT_EQ(server->state("/download/prefer?taskid=b").get("code").asInt(), 1);
  EXPECT_EQ(server->downloads->savesWritten(), 2u);
  // The journal refuses: the list goes whole, and the journal begins again.
  appends = false;
  ASSERT_EQ(server->state("/download/prefer?taskid=a").get("code").asInt(), 1);
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"a", "b", "c", "g", "h", "i"}));
  EXPECT_EQ(server->downloads->savesFailed(), 0u);
  EXPECT_EQ(occurrences(testing_support::readFile(dir.file(kJournalFileName)), "\n"), 1);
  // Neither can be written: the change is answered with the cause.
  wholes = false;
  const json::Value failed = server->state("/download/prefer?taskid=c");
  EXPECT_EQ(failed.get("msg").asString(), " failed: not saved: No space left on device");
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"a", "b", "c", "g", "h", "i"}));
  appends = true;
  wholes = true;
  ::base::setFaultForTesting(nullptr);
  clock->advanceMicros(Manager::kTickInterval);
  ASSERT_TRUE(server->runUntil([&] { return server->downloads->saveFailure().empty(); }));
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"c", "a", "b", "g", "h", "i"}));
}

// A journal a start does not read to its own end is kept aside and said:
// one with a line that cannot be read or fails its check (the saves before
// it listed), one beside a state file of another list or none. A state file
// another program wrote with the same list in other bytes still takes its
// journal. A last line a kill cut short is passed over.
TEST_F(DownloadManagerTest, AJournalIsReadUpToWhatCannotBeRead) {
  ::mkdir(root().c_str(), 0700);
  writeStateFile({{Item::kPaused, "a"}, {Item::kPaused, "g"}, {Item::kPaused, "h"}, {Item::kPaused, "i"},
                  {Item::kPaused, "j"}, {Item::kPaused, "k"}});
  const std::string journal = dir.file(kJournalFileName);
  server->start();
  // The first save writes the list whole; each later one is a line.
  for (const char* id : {"b", "c", "d"})
    ASSERT_EQ(server->state(addTarget(heldUrl(id), std::string(id) + ".mp4", "&taskid=" + std::string(id)))
                  .get("code")
                  .asInt(),
              1);
  const OnDisk killed{testing_support::readFile(stateFile()), testing_support::readFile(journal)};
  ASSERT_EQ(occurrences(killed.journal, "\n"), 3);
  server.reset();
  const size_t second = killed.journal.find('\n') + 1;
  const size_t third = killed.journal.find('\n', second) + 1;
  const auto edited = [&](const std::function<void(json::Value&)>& edit, bool pretty) {
    json::Value list;
    EXPECT_TRUE(json::Reader().parse(killed.state, list));
    edit(list);
    return pretty ? json::StyledWriter().write(list) : json::FastWriter().write(list);
  };
  const std::string byteChanged =
      std::string(killed.journal).replace(killed.journal.find("\"name\":\"c.mp4\"") + 9, 1, "C");
  const std::vector<std::string> rest = {"g", "h", "i", "j", "k"};
  const auto with = [&](std::vector<std::string> ids) {
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
  };
  const struct {
    const char* name;
    std::string state;  // empty: none
    std::string journal;
    std::vector<std::string> listed;
    const char* said;  // the line that says the journal was kept aside (none: empty)
  } cases[] = {
      {"as written", killed.state, killed.journal, with({"d", "c", "b", "a"}), ""},
      {"the last line cut short", killed.state, killed.journal.substr(0, third + 30), with({"c", "b", "a"}), ""},
      {"the state file with an end of line", killed.state + "\n", killed.journal, with({"d", "c", "b", "a"}), ""},
      {"the state file pretty-printed", edited([](json::Value&) {}, true), killed.journal,
       with({"d", "c", "b", "a"}), ""},
      {"the last line damaged", killed.state, killed.journal.substr(0, third) + "{\"deleted\":[\n",
       with({"c", "b", "a"}), "line 3: its check does not hold: kept as "},
      {"a line damaged before a whole one", killed.state,
       killed.journal.substr(0, second) + "#" + killed.journal.substr(second + 1), with({"b", "a"}),
       "line 2: its check does not hold: kept as "},
      {"one byte of a line's text changed", killed.state, byteChanged, with({"b", "a"}),
       "line 2: its check does not hold: kept as "},
      {"the state file of another list",
       edited([](json::Value& list) { list["items"][0]["name"] = "renamed"; }, false), killed.journal,
       with({"b", "a"}), "the changes after line 1 follow another state file: kept as "},
      {"no state file", std::string(), killed.journal, {}, "the changes after line 1 follow another state file: kept as "},
  };
  for (const auto& row : cases) {
    for (const std::string& name : namesIn(dir.path()))
      if (name.find("-damaged-") != std::string::npos) ::unlink(dir.file(name).c_str());
    ::unlink(stateFile().c_str());
    if (!row.state.empty()) testing_support::writeFile(stateFile(), row.state);
    testing_support::writeFile(journal, row.journal);
    const size_t logged = services.logs.lines().size();
    server = std::make_unique<DownloadServer>(io, *services.environment);
    server->start();
    EXPECT_EQ(listed("taskid"), row.listed) << row.name;
    std::string kept;
    for (const std::string& name : namesIn(dir.path()))
      if (name.find("-damaged-") != std::string::npos) kept = name;
    EXPECT_EQ(!kept.empty(), *row.said != '\0') << row.name;
    if (!kept.empty()) {
      EXPECT_EQ(testing_support::readFile(dir.file(kept)), row.journal) << row.name;
      const std::vector<std::string> lines = services.logs.lines();
      EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end(),
                              [&](const std::string& line) {
                                return line.find("Journal(" + journal + ")") != std::string::npos &&
                                       line.find(row.said + dir.file(kept)) != std::string::npos;
                              }))
          << row.name;
    }
    // The list goes out whole, and a start finds it in the state file.
    if (!row.listed.empty()) {
      ASSERT_TRUE(server->runUntil([&] {
        clock->advanceMicros(Manager::kSaveDelay);
        return server->downloads->savesWritten() >= 1;
      })) << row.name;
      EXPECT_EQ(stateFileAlone(), row.listed) << row.name;
    }
    server.reset();
  }
}

// A list whose journal holds changes is written whole once it has had no
// change for kQuietWhole (decision 359): a rotation or a cleaner that cuts,
// moves or removes the journal of a quiet list, then a kill, leaves the last
// answered list. While changes go on, the state file alone (a backup that
// takes it alone) lags by kWholeEvery at most.
TEST_F(DownloadManagerTest, AQuietListIsItsStateFileAlone) {
  ::mkdir(root().c_str(), 0700);
  const std::string journal = dir.file(kJournalFileName);
  const std::vector<std::string> first = {"a", "b", "c", "d", "e", "f", "g", "h"};
  const struct {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"the journal cut", [&] { EXPECT_EQ(::truncate(journal.c_str(), 0), 0); }},
      {"the journal moved", [&] { EXPECT_EQ(::rename(journal.c_str(), (journal + ".1").c_str()), 0); }},
      {"the journal removed", [&] { EXPECT_EQ(::unlink(journal.c_str()), 0); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    startOn(first);
    for (const std::string& request : {std::string("/download/prefer?taskid=h"), std::string("/download/down?taskid=h"),
                                       std::string("/download/delete?taskid=b"),
                                       addTarget(heldUrl("x"), "x.mp4", "&taskid=x"), std::string("/download/pause?taskid=x")})
      ASSERT_EQ(server->state(request).get("code").asInt(), 1) << request;
    ASSERT_GE(occurrences(testing_support::readFile(journal), "\n"), 4);
    const std::vector<std::string> answered = listed("taskid");
    // Quiet for kQuietWhole: the list goes whole.
    const int64_t quiet = core::common::getTimeMicros() + Manager::kQuietWhole;
    ASSERT_TRUE(server->runUntil([&] {
      clock->advanceMicros(Manager::kSaveDelay);
      return stateFileIds() == answered;
    }));
    EXPECT_GE(core::common::getTimeMicros(), quiet);
    EXPECT_EQ(stateFileAlone(), answered);
    row.act();
    std::vector<int32_t> states;
    EXPECT_EQ(afterAKill(&states), answered);
    EXPECT_EQ(states.front(), Item::kPaused);
  }

  // A change every second: each answer finds the state file alone holding a
  // list answered kWholeEvery before at most.
  startOn(first);
  std::vector<std::pair<int64_t, std::vector<std::string>>> answered;
  for (size_t i = 0; i < 12; ++i) {
    clock->advanceMicros(1'000'000);
    // Each a list not answered before.
    ASSERT_EQ(server->state("/download/prefer?taskid=" + first[(i + 1) % first.size()]).get("code").asInt(), 1);
    const int64_t now = core::common::getTimeMicros();
    answered.emplace_back(now, listed("taskid"));
    const std::vector<std::string> alone = stateFileIds();
    EXPECT_TRUE(std::any_of(answered.begin(), answered.end(), [&](const auto& list) {
      return list.first >= now - Manager::kWholeEvery - 1'000'000 && list.second == alone;
    })) << "change " << i;
  }
}

// The journal follows the very bytes it began on (decision 360): a state
// file written over in place (its inode kept, as cp or rsync --inplace do)
// while the engine runs takes no line, and the next change writes the list
// whole, so a kill after it leaves the last answered list.
TEST_F(DownloadManagerTest, AStateFileWrittenOverInPlaceTakesNoLine) {
  ::mkdir(root().c_str(), 0700);
  const std::vector<std::string> first = {"a", "b", "c", "d", "e", "f", "g", "h"};
  const auto inPlace = [&](const std::string& text) {
    const int fd = ::open(stateFile().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  for (const bool sameSize : {false, true}) {
    SCOPED_TRACE(sameSize ? "rsync --inplace: its size and time of last write kept" : "cp over it");
    startOn(first);
    const std::string yesterday = testing_support::readFile(stateFile());
    for (const char* request : {"/download/prefer?taskid=h", "/download/delete?taskid=c"})
      ASSERT_EQ(server->state(request).get("code").asInt(), 1) << request;
    ASSERT_GE(occurrences(testing_support::readFile(dir.file(kJournalFileName)), "\n"), 2);
    struct stat was {};
    ASSERT_EQ(::stat(stateFile().c_str(), &was), 0);
    if (sameSize) {
      std::string text = testing_support::readFile(stateFile());
      text[text.find("\"id\":\"h\"") + 6] = 'z';
      inPlace(text);
      const struct timespec times[2] = {was.st_atim, was.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, stateFile().c_str(), times, 0), 0);
    } else {
      inPlace(yesterday);
    }
    for (const std::string& request :
         {std::string("/download/delete?taskid=a"), addTarget(heldUrl("x"), "x.mp4", "&taskid=x")})
      ASSERT_EQ(server->state(request).get("code").asInt(), 1) << request;
    EXPECT_EQ(afterAKill(), listed("taskid"));
    struct stat now {};
    ASSERT_EQ(::stat(stateFile().c_str(), &now), 0);
    EXPECT_NE(now.st_ino, was.st_ino) << "written whole";
  }
}

// A list of fewer than kJournalLeastRecords records is written whole at each
// save, without a journal (decision 362): a save syncs the file and its
// folder, as when every save wrote the list whole, never more. A longer
// list's saves of one change each sync once.
TEST_F(DownloadManagerTest, AShortListSyncsAsAWholeWriteDoes) {
  ::mkdir(root().c_str(), 0700);
  std::atomic<int> wholeFiles{0};
  std::atomic<int> appends{0};
  ::base::setFaultForTesting([&](::base::Step step, const std::string& name) {
    if (name != Manager::kStateFileName && name != kJournalFileName) return 0;
    if (step == ::base::Step::kSyncCopy) ++wholeFiles;
    if (step == ::base::Step::kAppend) ++appends;
    return 0;
  });
  const auto settled = [&] {
    return server->runUntil([&] {
      const Manager& manager = *server->downloads;
      return manager.savesStarted() == manager.savesWritten() + manager.savesFailed();
    });
  };
  for (const size_t others : {size_t{0}, Manager::kJournalLeastRecords}) {
    SCOPED_TRACE(std::to_string(others + 3) + " records");
    std::vector<std::string> ids;
    for (size_t i = 0; i < others; ++i) ids.push_back("t" + std::to_string(i));
    startOn(ids);
    // Three downloads run; each save after the first (the list whole)
    // changes one record, or most of them.
    for (const char* id : {"x", "y", "z"}) ASSERT_EQ(add(id, std::string("&taskid=") + id), 1);
    ASSERT_TRUE(settled());
    wholeFiles = 0;
    appends = 0;
    const uint64_t before = server->downloads->savesWritten();
    for (const char* request : {"/download/pause?taskid=y", "/download/prefer?taskid=x", "/download/pause"})
      ASSERT_EQ(server->state(request).get("code").asInt(), 1) << request;
    ASSERT_TRUE(settled());
    const int saves = static_cast<int>(server->downloads->savesWritten() - before);
    ASSERT_GE(saves, 3);
    const int syncs = 2 * wholeFiles + appends;
    if (others + 3 < Manager::kJournalLeastRecords) {
      EXPECT_EQ(appends, 0);
      EXPECT_EQ(wholeFiles, saves);
      EXPECT_FALSE(core::common::pathExists(dir.file(kJournalFileName)));
    } else {
      EXPECT_LT(syncs, 2 * saves);
    }
  }
  ::base::setFaultForTesting(nullptr);
}

// A pause is answered once the list on the disk holds the record paused
// (decision 363), though its transfer's thread has not ended yet: a kill
// right after the answer lists it paused, whether the save wrote the list
// whole (a short list) or a line of its changes.
TEST_F(DownloadManagerTest, APauseIsOnTheDiskOnceAnswered) {
  ::mkdir(root().c_str(), 0700);
  for (const size_t records : {size_t{0}, Manager::kJournalLeastRecords}) {
    SCOPED_TRACE(std::to_string(records + 3) + " records");
    // The transfers' threads are held where they open their files, until
    // the end of the row.
    testing::TransferHold hold;
    setBeforeOpenBelow([&hold](const std::string&) { hold.hold(); });
    std::vector<std::string> ids;
    for (size_t i = 0; i < records; ++i) ids.push_back("t" + std::to_string(i));
    startOn(ids);
    for (const char* id : {"x", "y", "z"}) ASSERT_EQ(add(id, std::string("&taskid=") + id), 1);
    ASSERT_TRUE(server->runUntil([&] { return hold.held() == 3; }));
    ASSERT_EQ(server->state("/download/pause?taskid=y").get("code").asInt(), 1);
    std::vector<int32_t> states;
    const std::vector<std::string> listedIds = afterAKill(&states);
    const size_t y = static_cast<size_t>(std::find(listedIds.begin(), listedIds.end(), "y") - listedIds.begin());
    ASSERT_LT(y, states.size());
    EXPECT_EQ(states[y], Item::kPaused);
    EXPECT_EQ(listed("stateName")[y], "started") << "its thread has not ended";
    hold.release();
    server.reset();
    setBeforeOpenBelow(nullptr);
  }
}

TEST_F(DownloadManagerTest, ARequestIsAnsweredByASaveThatHoldsItsChange) {
  ::mkdir(root().c_str(), 0700);
  writeStateFile({{Item::kPaused, "a"}, {Item::kPaused, "b"}, {Item::kPaused, "c"}});
  // Each save waits in the store until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int released = 0;
  server->downloads->setStateStore([&](const std::string& path, const StateText& text) {
    std::unique_lock<std::mutex> lock(mutex);
    const int number = ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return released >= number; });
    return StateFileWriter::storeWhole(path, text);
  });
  const auto release = [&](int number) {
    std::lock_guard<std::mutex> lock(mutex);
    released = number;
    changed.notify_all();
  };
  const auto savesEntered = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return entered;
  };
  server->start();
  const json::Value none(json::objectValue);
  // What the disk held when each request heard its answer.
  std::map<std::string, std::vector<std::string>> heard;
  const auto answer = [&](const std::string& id) {
    return [&, id](bool matched, const std::string& failure, const std::string&) {
      EXPECT_TRUE(matched);
      EXPECT_EQ(failure, "");
      heard[id] = savedIds();
    };
  };
  server->downloads->control("prefer", "c", none, answer("c"));
  ASSERT_TRUE(server->runUntil([&] { return savesEntered() == 1; }));
  // A change made while that save is under way is not in it.
  server->downloads->control("prefer", "b", none, answer("b"));
  release(1);
  ASSERT_TRUE(server->runUntil([&] { return heard.count("c") > 0; }));
  EXPECT_EQ(heard["c"], (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_TRUE(server->runUntil([&] { return savesEntered() == 2; }));
  EXPECT_EQ(heard.count("b"), 0u) << "answered by a save without its change";
  release(2);
  ASSERT_TRUE(server->runUntil([&] { return heard.count("b") > 0; }));
  EXPECT_EQ(heard["b"], (std::vector<std::string>{"b", "c", "a"}));
  // The stop's own save goes through the store too.
  release(1'000);
  server.reset();
}

TEST_F(DownloadManagerTest, ALinkThatAppearsInTheDownloadDirectoryIsNeverFollowed) {
  ::mkdir(root().c_str(), 0700);
  // A folder outside the download directory with a file of the name the
  // downloads use; nothing here may write, make or remove anything there.
  const std::string outside = dir.file("outside");
  ::mkdir(outside.c_str(), 0700);
  testing_support::writeFile(outside + "/x.bin", "canary");
  const auto expectOutsideUntouched = [&] {
    std::map<std::string, core::common::FileInfo> entries;
    ASSERT_TRUE(core::common::listDirectory(outside, entries, false));
    EXPECT_EQ(entries.size(), 1u) << "something was made outside: " << entries.rbegin()->first;
    EXPECT_EQ(testing_support::readFile(outside + "/x.bin"), "canary");
  };
  // A folder of the download directory becomes a link to the outside one.
  const auto replaceByLink = [&](const std::string& name) {
    const std::string folder = root() + "/" + name;
    if (core::common::pathExists(folder)) {
      ASSERT_EQ(::rename(folder.c_str(), (folder + ".before").c_str()), 0);
    }
    ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
  };
  const auto entry = [&](const std::string& id) {
    for (const json::Value& each : server->resources())
      if (each.get("taskid").asString() == id) return each;
    return json::Value();
  };
  const auto stateOf = [&](const std::string& id) { return entry(id).get("stateName").asString(); };
  const auto isNotItsOwn = [&](const std::string& name) {
    return "\"" + root() + "/" + name + "\" is not a directory of its own";
  };
  cdn.setFile("/file/x.bin", std::string(3'000'000, 'd'));
  const std::string fileUrl = cdn.url("/file/x.bin");
  server->start();

  // Between its pause and its resume: the transfer had made its folder and
  // its temporary file.
  ASSERT_EQ(server->state(addTarget(heldUrl("late"), "late/x.bin", "&taskid=late")).get("code").asInt(), 1);
  ASSERT_TRUE(server->runUntil([&] { return core::common::pathExists(tempOf("late")); }));
  ASSERT_EQ(server->state("/download/pause?taskid=late").get("code").asInt(), 1);
  ASSERT_TRUE(server->runUntil([&] { return stateOf("late") == "paused"; }));
  replaceByLink("late");
  ASSERT_EQ(server->state("/download/resume?taskid=late").get("code").asInt(), 1);
  ASSERT_TRUE(server->runUntil([&] { return stateOf("late") == "failed"; })) << stateOf("late");
  EXPECT_EQ(entry("late").get("errorCode").asInt(), CurlTask::kOpenFileFailed);
  EXPECT_EQ(entry("late").get("errorDetails").asString(), "open file failed: " + isNotItsOwn("late"));
  expectOutsideUntouched();

  // Between its add and its start: three transfers run, the fourth waits
  // for its turn with a folder not made yet.
  for (const char* id : {"b1", "b2", "b3"})
    ASSERT_EQ(server->state(addTarget(heldUrl(id), std::string(id) + ".mp4", std::string("&taskid=") + id))
                  .get("code")
                  .asInt(),
              1);
  ASSERT_EQ(server->state(addTarget(fileUrl, "sub2/x.bin", "&taskid=sub2")).get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"pending", "started", "started", "started", "failed"}));
  replaceByLink("sub2");
  ASSERT_EQ(server->state("/download/remove?taskid=b1").get("code").asInt(), 1);
  ASSERT_TRUE(server->runUntil([&] { return stateOf("sub2") == "failed"; })) << stateOf("sub2");
  EXPECT_EQ(entry("sub2").get("errorDetails").asString(), "open file failed: " + isNotItsOwn("sub2"));
  expectOutsideUntouched();

  // Between its finish and its delete: the delete is refused with its cause
  // and the record stays; the file it had is where it was.
  ASSERT_EQ(server->state("/download/remove?taskid=b2").get("code").asInt(), 1);
  ASSERT_EQ(server->state(addTarget(fileUrl, "fin/x.bin", "&taskid=fin")).get("code").asInt(), 1);
  ASSERT_TRUE(server->runUntil([&] { return stateOf("fin") == "finished"; })) << stateOf("fin");
  replaceByLink("fin");
  for (const char* route : {"/download/delete?taskid=fin&del_file=1", "/download/deleteall?taskid=fin",
                            "/download/delete?taskid=late&del_file=1"}) {
    const json::Value state = server->state(route);
    const std::string name = std::string(route).find("late") != std::string::npos ? "late" : "fin";
    EXPECT_EQ(state.get("code").asInt(), 0) << route;
    EXPECT_EQ(state.get("msg").asString(), " failed: file not removed: " + isNotItsOwn(name)) << route;
    expectOutsideUntouched();
  }
  EXPECT_EQ(testing_support::readFile(root() + "/fin.before/x.bin").size(), 3'000'000u);
  EXPECT_EQ(stateOf("fin"), "finished");
  // Without its files the record goes; the link stays as it is.
  EXPECT_EQ(server->state("/download/delete?taskid=fin").get("code").asInt(), 1);
  EXPECT_TRUE(entry("fin").isNull());
  expectOutsideUntouched();
}

TEST_F(DownloadManagerTest, ARecordWhoseFolderBecameALinkIsKeptUntilTheFolderIsBack) {
  // A finished task at "sub/x.bin"; with the engine stopped, "sub" becomes a
  // link to a folder outside. The record is listed failed with the cause,
  // saved as it was and listed so again after a restart; once the folder is
  // back it is resumed (listed finished) or deleted with its file. Nothing
  // outside is looked at through the link, written or removed.
  ::mkdir(root().c_str(), 0700);
  const std::string outside = dir.file("outside");
  ::mkdir(outside.c_str(), 0700);
  testing_support::writeFile(outside + "/x.bin", "canary");
  const std::string sub = root() + "/sub";
  const std::string cause = "\"" + sub + "\" is not a directory of its own";
  const auto entry = [&](const std::string& id) {
    for (const json::Value& each : server->resources())
      if (each.get("taskid").asString() == id) return each;
    return json::Value();
  };
  const auto savedEntry = [&](const std::string& id) {
    json::Value saved;
    EXPECT_TRUE(json::Reader().parse(savedText(), saved));
    for (const json::Value& each : saved.get("items"))
      if (each.get("id").asString() == id) return each.toFastString();
    return std::string();
  };
  const auto restart = [&] {
    server.reset();
    server = std::make_unique<DownloadServer>(io, *services.environment);
    server->start();
  };
  for (const std::string then : {"resume", "delete"}) {
    SCOPED_TRACE(then);
    services.logs.clear();
    ::mkdir(sub.c_str(), 0700);
    testing_support::writeFile(sub + "/x.bin", "done");
    // Written before the download's finish: an older list's record (no
    // mark) takes it as its own.
    setWrittenTime(sub + "/x.bin", 1'600'000'000);
    Item finished = pausedRecord("ll1", "sub/x.bin");
    finished.state = Item::kFinished;
    finished.size = finished.finishedSize = 4;
    finished.progress = 100;
    finished.finishedTime = 1'600'000'100;
    testing_support::writeFile(stateFile(), StateFileWriter::render({finished, pausedRecord("other", "other.mp4")},
                                                                    1'600'000'000'000'000, root()));
    const std::string asSaved = savedEntry("ll1");
    ASSERT_NE(asSaved, "");
    ASSERT_EQ(::rename(sub.c_str(), (sub + ".real").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), sub.c_str()), 0);

    restart();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
      const json::Value listed = entry("ll1");
      EXPECT_EQ(listed.get("stateName").asString(), "failed");
      EXPECT_EQ(listed.get("errorCode").asInt(), CurlTask::kOpenFileFailed);
      EXPECT_EQ(listed.get("errorDetails").asString(), "open file failed: " + cause);
      EXPECT_TRUE(services.logs.contains("Task id(ll1): the folders of its file(" + sub + "/x.bin) cannot be reached (" +
                                         cause + "): listed as failed, kept as it is"));
      // Neither a change of the list nor a resume or a delete with its
      // files while the link is there changes what is saved of it; the
      // resume says why it did nothing.
      EXPECT_EQ(server->state("/download/prefer?taskid=" + DownloadManagerTest::listed("taskid").back())
                    .get("code")
                    .asInt(),
                1);
      EXPECT_EQ(server->state("/download/resume?taskid=ll1").get("msg").asString(),
                " failed: open file failed: " + cause);
      EXPECT_EQ(server->state("/download/delete?taskid=ll1&del_file=1").get("msg").asString(),
                " failed: file not removed: " + cause);
      EXPECT_EQ(entry("ll1").get("stateName").asString(), "failed");
      EXPECT_EQ(savedEntry("ll1"), asSaved);
      if (round == 0) restart();
    }

    // The folder is back.
    ASSERT_EQ(::unlink(sub.c_str()), 0);
    ASSERT_EQ(::rename((sub + ".real").c_str(), sub.c_str()), 0);
    if (then == "resume") {
      EXPECT_EQ(server->state("/download/resume?taskid=ll1").get("code").asInt(), 1);
      const json::Value listed = entry("ll1");
      EXPECT_EQ(listed.get("stateName").asString(), "finished");
      EXPECT_EQ(listed.get("errorCode").asInt(), 0);
      EXPECT_EQ(testing_support::readFile(sub + "/x.bin"), "done");
      EXPECT_EQ(server->state(addTarget(heldUrl("x"), "x.mp4", "&taskid=ll1")).get("code").asInt(), 0);
    } else {
      EXPECT_EQ(server->state("/download/delete?taskid=ll1&del_file=1").get("msg").asString(), " successes");
      EXPECT_TRUE(entry("ll1").isNull());
      EXPECT_FALSE(core::common::pathExists(sub + "/x.bin"));
      EXPECT_EQ(savedEntry("ll1"), "");
    }
    std::map<std::string, core::common::FileInfo> entries;
    ASSERT_TRUE(core::common::listDirectory(outside, entries, false));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(testing_support::readFile(outside + "/x.bin"), "canary");
    server.reset();
    core::common::removeFile(sub + "/x.bin");
  }
}

TEST_F(DownloadManagerTest, ADeleteWhoseFolderBecomesALinkBeforeItsFilesGoSaysWhatBecameOfThem) {
  // The folder of a finished task becomes a link to a folder outside after
  // the delete's check and its save, just before its files are removed (at
  // the manager's seam). The record comes back, listed failed with the
  // cause, and the answer says its files were not removed; where its task id
  // was added again meanwhile, it stays deleted and the answer names the
  // files left. The answer, the listing and the state file agree, and no
  // file lies without a record unless the answer names it.
  ::mkdir(root().c_str(), 0700);
  const std::string outside = dir.file("outside");
  ::mkdir(outside.c_str(), 0700);
  testing_support::writeFile(outside + "/x.bin", "canary");
  cdn.setFile("/file/x.bin", std::string(1000, 'd'));
  const std::string fileUrl = cdn.url("/file/x.bin");
  const auto listedAs = [&](const std::string& id) {
    std::vector<std::string> found;
    for (const json::Value& each : server->resources())
      if (each.get("taskid").asString() == id)
        found.push_back(each.get("stateName").asString() + " " + each.get("errorDetails").asString() + " " +
                        pathBelow(root(), each.get("filepath").asString()));
    return found;
  };
  server->start();
  for (const bool addedAgain : {false, true}) {
    const std::string id = addedAgain ? "again" : "fin";
    SCOPED_TRACE(id);
    const std::string folder = root() + "/" + id;
    const std::string cause = "\"" + folder + "\" is not a directory of its own";
    ASSERT_EQ(server->state(addTarget(fileUrl, id + "/x.bin", "&taskid=" + id)).get("code").asInt(), 1);
    ASSERT_TRUE(server->runUntil([&] { return listedAs(id) == std::vector<std::string>{"finished finished " + id + "/x.bin"}; }))
        << ::testing::PrintToString(listedAs(id));
    int removals = 0;
    server->downloads->setBeforeFileRemoval([&](const Item& item) {
      if (item.id != id) return;
      ++removals;
      ASSERT_EQ(::rename(folder.c_str(), (folder + ".before").c_str()), 0);
      ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
      if (!addedAgain) return;
      json::Value params(json::objectValue);
      params["taskid"] = id;
      params["filepath"] = "other.bin";
      std::string message;
      EXPECT_EQ(server->downloads->addTask(heldUrl("other"), params, false, message), Manager::kAdded);
    });
    const std::string temp = tempOf(id);
    const json::Value answer = server->state("/download/delete?taskid=" + id + "&del_file=1");
    server->downloads->setBeforeFileRemoval(nullptr);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(answer.get("code").asInt(), 0);
    EXPECT_TRUE(core::common::pathExists(folder + ".before/x.bin"));
    if (!addedAgain) {
      EXPECT_EQ(answer.get("msg").asString(), " failed: file not removed: " + cause);
      EXPECT_EQ(listedAs(id), std::vector<std::string>{"failed file not removed: " + cause + " " + id + "/x.bin"});
      const std::vector<std::string> kept = savedIds();
      EXPECT_EQ(std::count(kept.begin(), kept.end(), id), 1);
      // Once the folder is back, the delete takes the record and its file.
      ASSERT_EQ(::unlink(folder.c_str()), 0);
      ASSERT_EQ(::rename((folder + ".before").c_str(), folder.c_str()), 0);
      EXPECT_EQ(server->state("/download/delete?taskid=" + id + "&del_file=1").get("msg").asString(), " successes");
      EXPECT_TRUE(listedAs(id).empty());
      EXPECT_FALSE(core::common::pathExists(folder + "/x.bin"));
    } else {
      EXPECT_EQ(answer.get("msg").asString(),
                " failed: task deleted, files left: \"" + temp + "\", \"" + folder + "/x.bin\": " + cause);
      EXPECT_EQ(listedAs(id).size(), 1u);
      EXPECT_EQ(listedAs(id).front().substr(listedAs(id).front().rfind(' ') + 1), "other.bin");
      // The add made in between is saved as any other.
      bool written = false;
      server->downloads->whenSaved([&](const std::string& failure) { written = failure.empty(); });
      ASSERT_TRUE(server->runUntil([&] { return written; }));
    }
    const std::vector<std::string> saved = savedIds();
    EXPECT_EQ(std::count(saved.begin(), saved.end(), id), addedAgain ? 1 : 0);
    std::map<std::string, core::common::FileInfo> entries;
    ASSERT_TRUE(core::common::listDirectory(outside, entries, false));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(testing_support::readFile(outside + "/x.bin"), "canary");
  }
}

TEST_F(DownloadManagerTest, ADeleteOrAReaddDoesNotWaitForAStuckTransfer) {
  // The transfers' threads are held where they open their temporary files,
  // as a thread stuck in an open or a write of its file would be, until the
  // test lets them go (or, should the loop wait for them, a watchdog does,
  // and the test fails). A delete with its files and a re-add are answered
  // while they are held; once let go, what the deleted task's thread made
  // goes too, and the re-added task starts when its old thread has ended.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> opened;
  // The thread held at each file, and the files another thread opened
  // since (the held thread itself opens once more to make its file).
  std::map<std::string, std::thread::id> holder;
  std::set<std::string> openedByAnother;
  bool released = false;
  bool byWatchdog = false;
  setBeforeOpenBelow([&](const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    if (++opened[path] > 1) {  // a later transfer of the file goes on
      if (holder[path] != std::this_thread::get_id()) openedByAnother.insert(path);
      return;
    }
    holder[path] = std::this_thread::get_id();
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; })) return;
    released = byWatchdog = true;
    changed.notify_all();
  });
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  };
  const auto held = [&](const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return opened.count(path) > 0 && !released;
  };
  server->start();
  ASSERT_EQ(add("gone", "&taskid=gone"), 1);
  ASSERT_EQ(add("again", "&taskid=again"), 1);
  const std::string goneTemp = tempOf("gone");
  const std::string againTemp = tempOf("again");
  ASSERT_TRUE(server->runUntil([&] { return held(goneTemp) && held(againTemp); }));

  EXPECT_EQ(server->state("/download/delete?taskid=gone&del_file=1").get("msg").asString(), " successes");
  EXPECT_EQ(server->state(addTarget(heldUrl("again"), "again.mp4", "&taskid=again", "/download/readd"))
                .get("code")
                .asInt(),
            1);
  EXPECT_TRUE(held(goneTemp) && held(againTemp)) << "answered once the threads were let go";
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"again"}));
  // The same task (URL and file) goes on with its partial file.
  EXPECT_EQ(tempOf("again"), againTemp);
  // The new transfer of the file waits for the old thread.
  EXPECT_EQ(listed("stateName"), (std::vector<std::string>{"pending"}));

  release();
  // The deleted task's thread makes its file as it goes; the file goes once
  // the thread has ended, and the re-added task starts.
  ASSERT_TRUE(server->runUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return openedByAnother.count(againTemp) > 0;
  }));
  EXPECT_TRUE(waitForStates({"started"}));
  ASSERT_TRUE(server->runUntil([&] {
    return services.logs.contains("task-end (gone)") && !core::common::pathExists(goneTemp);
  }));
  watchdog.join();
  EXPECT_FALSE(byWatchdog);
  setBeforeOpenBelow(nullptr);
}

TEST_F(DownloadManagerTest, AThreadLeftByTheStopReachesNothingTheStopFreed) {
  // A transfer's thread is held where it opens its temporary file, as one
  // stuck in a name look-up would be, past the stop's bound: the stop leaves
  // it to end by itself, and the manager and its event loop go. Let go
  // after that, the thread must neither post to the loop that is gone nor
  // log (AddressSanitizer sees any use of the loop's memory).
  testing::TransferHold hold;
  setBeforeOpenBelow([&hold](const std::string&) { hold.hold(); });
  auto loop = std::make_unique<boost::asio::io_context>();
  auto downloads = std::make_shared<Manager>(nullptr, services.environment, *loop);
  downloads->setStopWait(0);
  ASSERT_TRUE(downloads->initialize());
  json::Value params(json::objectValue);
  params["filepath"] = "stuck.mp4";
  params["taskid"] = "stuck";
  std::string message;
  ASSERT_EQ(downloads->addTask(heldUrl("stuck"), params, false, message), Manager::kAdded) << message;
  ASSERT_TRUE(hold.waitHeld());
  const std::weak_ptr<CurlTask> task = downloads->items().front()->transfer;
  downloads->stop();
  EXPECT_TRUE(services.logs.contains("The transfer of task id(stuck) has not ended 0 ms after the stop: left to end"));
  downloads.reset();
  loop.reset();
  const size_t linesBefore = services.logs.lines().size();
  hold.release();
  // The thread owns its task to the end: the task goes as the thread ends.
  ASSERT_TRUE(hold.waitThreadsEnded());
  EXPECT_TRUE(task.expired());
  EXPECT_EQ(services.logs.lines().size(), linesBefore);
  setBeforeOpenBelow(nullptr);
}

TEST_F(DownloadManagerTest, AStopLeavesNothingOfTheManagerOrItsTransfersWheneverATransferEnds) {
  // Three transfers are held where they open their temporary files: those of
  // a task deleted with its files and of one deleted without, told to stop
  // by the deletes, and that of a listed task whose file the node has whole.
  // Let go, they end before the stop (their ends heard before it, or posted
  // before it and heard after it), during its wait, or after it (a stop that
  // waits for nothing); the stop's save is written, or the disk is full.
  // Whatever the moment, once the manager and its loop are gone and the
  // threads have ended, nothing of the manager, its records or their
  // transfers is left: the transfers are freed, and LeakSanitizer finds no
  // manager kept by a cycle through a transfer.
  enum class End { kHeardBefore, kPostedBefore, kDuring, kAfter };
  const struct {
    End end;
    bool full;
    const char* name;
  } rows[] = {
      {End::kHeardBefore, false, "heard before the stop"},
      {End::kHeardBefore, true, "heard before the stop, disk full"},
      {End::kPostedBefore, false, "posted before the stop, heard after it"},
      {End::kPostedBefore, true, "posted before the stop, heard after it, disk full"},
      {End::kDuring, false, "during the stop's wait"},
      {End::kDuring, true, "during the stop's wait, disk full"},
      {End::kAfter, false, "after the stop"},
      {End::kAfter, true, "after the stop, disk full"},
  };
  ::mkdir(root().c_str(), 0700);
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string n = std::to_string(++number);
    std::remove(stateFile().c_str());
    testing::TransferHold hold;
    setBeforeOpenBelow([&hold](const std::string&) { hold.hold(); });
    auto loop = std::make_unique<boost::asio::io_context>();
    auto downloads = std::make_shared<Manager>(nullptr, services.environment, *loop);
    downloads->setStateStore([full = row.full](const std::string& path, const StateText& text) {
      return full ? ENOSPC : StateFileWriter::storeWhole(path, text);
    });
    downloads->setStopWait(row.end == End::kAfter ? 0 : std::chrono::microseconds(testing::kWaitBudget).count());
    ASSERT_TRUE(downloads->initialize());
    const auto addTask = [&](const std::string& id, const std::string& url) {
      json::Value params(json::objectValue);
      params["taskid"] = id;
      params["filepath"] = id + ".mp4";
      std::string message;
      EXPECT_EQ(downloads->addTask(url, params, false, message), Manager::kAdded) << message;
      return std::weak_ptr<CurlTask>(downloads->items().front()->transfer);
    };
    const std::weak_ptr<CurlTask> withFiles = addTask("b" + n, heldUrl("b" + n));
    const std::string withFilesTemp = downloads->items().front()->tempPath;
    const std::weak_ptr<CurlTask> withoutFiles = addTask("c" + n, heldUrl("c" + n));
    ASSERT_TRUE(hold.waitHeld(2));
    json::Value deleteFiles(json::objectValue);
    deleteFiles["del_file"] = 1;
    ASSERT_TRUE(downloads->control("delete", "b" + n, deleteFiles));
    ASSERT_TRUE(downloads->control("delete", "c" + n, json::Value(json::objectValue)));
    cdn.setFile("/whole/a" + n, std::string(1000, 'x'));
    addTask("a" + n, cdn.url("/whole/a" + n));
    // Held by the test until the threads have ended, so that the holds can
    // look at it.
    const std::shared_ptr<CurlTask> listed = downloads->items().front()->transfer;
    ASSERT_TRUE(hold.waitHeld(3));
    const std::vector<std::weak_ptr<CurlTask>> transfers = {withFiles, withoutFiles, listed};

    if (row.end == End::kHeardBefore) {
      hold.release();
      ASSERT_TRUE(core::common::runUntil(*loop, [&] {
        for (const std::weak_ptr<CurlTask>& transfer : transfers) {
          const std::shared_ptr<CurlTask> task = transfer.lock();
          if (task && task->threadAlive()) return false;
        }
        return true;
      }));
      EXPECT_EQ(listed->state(), Item::kFinished);
    } else if (row.end == End::kPostedBefore) {
      hold.release();
      ASSERT_TRUE(hold.waitThreadsEnded());
    } else if (row.end == End::kDuring) {
      // The stop tells the listed transfer to stop as it begins.
      hold.releaseWhen([&listed] { return listed->command() == CurlTask::kStopCommand; });
    }
    downloads->stop();
    for (const std::string& id : {"a" + n, "b" + n, "c" + n})
      EXPECT_EQ(services.logs.contains("The transfer of task id(" + id + ") has not ended"), row.end == End::kAfter)
          << id;
    // A thread that ended in time had its delete's files removed, once the
    // delete was saved.
    if (row.end != End::kAfter) {
      EXPECT_EQ(core::common::pathExists(withFilesTemp), row.full);
    }
    // What was posted before the stop is heard after it.
    loop->restart();
    loop->poll();
    const std::weak_ptr<Manager> manager = downloads;
    downloads.reset();
    EXPECT_TRUE(manager.expired());
    hold.release();
    loop.reset();
    ASSERT_TRUE(hold.waitThreadsEnded());
    setBeforeOpenBelow(nullptr);
    EXPECT_EQ(listed.use_count(), 1);
    EXPECT_TRUE(withFiles.expired());
    EXPECT_TRUE(withoutFiles.expired());
  }
}

TEST_F(DownloadManagerTest, ADeleteThatCannotBeSavedLeavesTheTaskAndItsFilesAcrossARestart) {
  ::mkdir(root().c_str(), 0700);
  std::atomic<bool> full{false};
  server->downloads->setStateStore([&full](const std::string& path, const StateText& text) {
    return full ? ENOSPC : StateFileWriter::storeWhole(path, text);
  });
  server->start();
  ASSERT_EQ(add("a", "&taskid=a"), 1);
  ASSERT_EQ(add("b", "&taskid=b"), 1);
  const std::string aTemp = tempOf("a");
  ASSERT_TRUE(server->runUntil([&] { return core::common::pathExists(aTemp); }));
  full = true;
  const json::Value state = server->state("/download/delete?taskid=a&del_file=1");
  EXPECT_EQ(state.get("msg").asString(), " failed: not saved: No space left on device");
  EXPECT_TRUE(core::common::pathExists(aTemp));
  // Answered as failed: the task is listed where it was, as the disk has it.
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(server->state("/download/delete?taskid=a").get("msg").asString(),
            " failed: not saved: No space left on device");
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"b", "a"}));
  // Stopped while the disk is full: the stop's save fails too.
  server.reset();
  EXPECT_TRUE(core::common::pathExists(aTemp));
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(core::common::pathExists(aTemp));
  // With room again the delete is answered as done, and it is.
  EXPECT_EQ(server->state("/download/delete?taskid=a&del_file=1").get("msg").asString(), " successes");
  EXPECT_FALSE(core::common::pathExists(aTemp));
  server.reset();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"b"}));

  // Until its files are gone, a deleted task's name is taken: a task added
  // meanwhile is not given the file the delete removes.
  const std::string bTemp = tempOf("b");
  ASSERT_TRUE(server->runUntil([&] { return core::common::pathExists(bTemp); }));
  json::Value withFiles(json::objectValue);
  withFiles["del_file"] = 1;
  bool deleted = false;
  server->downloads->control("delete", "b", withFiles, [&](bool, const std::string&, const std::string&) { deleted = true; });
  json::Value params(json::objectValue);
  params["taskid"] = "c";
  params["filepath"] = "b.mp4";
  std::string message;
  EXPECT_EQ(server->downloads->addTask(heldUrl("c"), params, false, message), Manager::kAdded);
  ASSERT_TRUE(server->runUntil([&] { return deleted; }));
  EXPECT_EQ(listed("filepath"), (std::vector<std::string>{root() + "/b(1).mp4"}));
}

// The downloads filled the disk: a delete with its files whose save finds
// no room for the list removes them first, then saves. It is answered done,
// the task is gone from the list and its file from the disk, and it stays
// gone after a restart.
TEST_F(DownloadManagerTest, ADeleteOnAFullDiskMakesRoomAndStaysDoneAcrossARestart) {
  const std::string data = base::testing::sourceBytes(3 * testing::kMiB, 17);
  cdn.setFile("/c.bin", data, "", testing_support::CdnValidators::kBoth);
  testing::DiskRoom room(3 * testing::kMiB / 2);
  // The state file finds no room while the download's file is on the disk.
  std::string filling;
  server->downloads->setStateStore([&filling](const std::string& path, const StateText& text) {
    return !filling.empty() && core::common::pathExists(filling) ? ENOSPC : StateFileWriter::storeWhole(path, text);
  });
  server->start();
  ASSERT_EQ(server->state(addTarget(cdn.url("/c.bin"), "c.bin", "&taskid=c")).get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"failed"}));
  filling = tempOf("c");
  ASSERT_EQ(core::common::fileSize(filling), 3 * testing::kMiB / 2);
  const json::Value state = server->state("/download/delete?taskid=c&del_file=1");
  EXPECT_EQ(state.get("code").asInt(), 1);
  EXPECT_EQ(state.get("msg").asString(), " successes");
  EXPECT_EQ(server->resources().size(), 0u);
  EXPECT_TRUE(namesIn(root()).empty());
  EXPECT_GE(server->downloads->savesFailed(), 1u);
  EXPECT_TRUE(services.logs.contains(
      "No room for the state file (No space left on device): the files of deleted task id(c) go first"));
  EXPECT_TRUE(savedIds().empty());
  server.reset();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(server->resources().size(), 0u);
}

// A kill between a delete's save and the removal of its files (at the
// manager's seam, the file is put back as the kill would have left it)
// leaves a partial file no record holds; the next start removes it, and
// only it: a user's own "*.tmp", a partial file of another list's naming
// and a listed task's partial file stay. A task added at the file path of a
// task deleted without its files starts from 0, never from its bytes, whose
// partial file the next start removes too. The start answers while it looks
// for them.
TEST_F(DownloadManagerTest, TheStartRemovesThePartialFilesNoTaskHolds) {
  const std::string first = base::testing::sourceBytes(2 * testing::kMiB, 18);
  const std::string other = base::testing::sourceBytes(2 * testing::kMiB, 19);
  for (const char* path : {"/k.bin", "/m.bin"}) {
    cdn.setFile(path, first, "", testing_support::CdnValidators::kBoth);
    // The HEAD and the first range are answered; the second waits.
    cdn.addFault(path, testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
    cdn.addFault(path, testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
    testing_support::CdnFault hold;
    hold.kind = testing_support::CdnFault::kHold;
    cdn.addFault(path, hold);
  }
  cdn.setFile("/n.bin", other, "", testing_support::CdnValidators::kBoth);
  server->start();
  ASSERT_EQ(add("kept", "&taskid=kept"), 1);
  for (const char* id : {"k", "m"}) {
    ASSERT_EQ(server->state(addTarget(cdn.url(std::string("/") + id + ".bin"), std::string(id) + ".bin",
                                      std::string("&taskid=") + id))
                  .get("code")
                  .asInt(),
              1);
  }
  const std::string kTemp = tempOf("k");
  const std::string mTemp = tempOf("m");
  const std::string keptTemp = tempOf("kept");
  ASSERT_TRUE(server->runUntil([&] {
    return core::common::fileSize(kTemp) == testing::kMiB && core::common::fileSize(mTemp) == testing::kMiB;
  }));
  for (const char* id : {"k", "m"})
    ASSERT_EQ(server->state(std::string("/download/pause?taskid=") + id).get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"paused", "paused", "started"}));

  std::string killedAt;
  server->downloads->setBeforeFileRemoval([&](const Item& item) {
    if (item.id == "k" && killedAt.empty()) killedAt = testing_support::readFile(item.tempPath);
  });
  EXPECT_EQ(server->state("/download/delete?taskid=k&del_file=1").get("msg").asString(), " successes");
  EXPECT_EQ(killedAt.size(), static_cast<size_t>(testing::kMiB));
  EXPECT_EQ(server->state("/download/delete?taskid=m").get("msg").asString(), " successes");
  EXPECT_TRUE(core::common::pathExists(mTemp));
  // Another URL at m's file path: a file of its own, from 0.
  ASSERT_EQ(server->state(addTarget(cdn.url("/n.bin"), "m.bin", "&taskid=n")).get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"finished", "started"}));
  EXPECT_TRUE(testing_support::readFile(root() + "/m.bin") == other);

  server.reset();
  testing_support::writeFile(kTemp, killedAt);
  const std::string users = root() + "/k.bin.tmp";
  const std::string foreign = root() + "/" + kPartPrefix + "zzzzzzzz.k.bin.abcdef";
  testing_support::writeFile(users, "the user's own");
  testing_support::writeFile(foreign, "another list's");
  services.logs.clear();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  testing::TransferHold sweep;
  server->downloads->setBeforeSweep([&] { sweep.hold(); });
  server->start();
  ASSERT_TRUE(sweep.waitHeld());
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"n", "kept"}));
  EXPECT_TRUE(core::common::pathExists(kTemp));
  sweep.release();
  ASSERT_TRUE(server->runUntil([&] { return services.logs.contains("Looked for partial files no task holds"); }));
  EXPECT_FALSE(core::common::pathExists(kTemp));
  EXPECT_FALSE(core::common::pathExists(mTemp));
  EXPECT_TRUE(services.logs.contains("Removed partial file(" + kTemp + "): no task holds it"));
  for (const std::string& stays : {users, foreign, keptTemp}) EXPECT_TRUE(core::common::pathExists(stays)) << stays;
}

// A delete with its files removes what the download wrote, and only that:
// a file another program put at the name of a failed task (whose finished
// download was kept beside it) or of a paused one, or put in place of a
// finished download, stays, and the answer says so. A whole download kept
// beside a file that took its name stays where it is through a delete that
// keeps files and two restarts.
TEST_F(DownloadManagerTest, ADeleteRemovesOnlyWhatTheDownloadWrote) {
  const auto answerOf = [&](const std::string& id, bool withFiles) {
    return server->state("/download/delete?taskid=" + id + (withFiles ? "&del_file=1" : "")).get("msg").asString();
  };
  const auto keptNote = [&](const std::string& file) {
    return " successes: removed what the download wrote; kept \"" + root() + "/" + file + "\"" +
           Manager::kFilesNotOurs;
  };
  const auto waitForSweep = [&] {
    return server->runUntil([&] { return services.logs.contains("Looked for partial files no task holds"); });
  };
  // x and w: a file of the user's takes the name while the download runs.
  std::map<std::string, std::string> data;
  for (const char* id : {"x", "w"}) {
    const std::string path = std::string("/") + id + ".bin";
    data[id] = base::testing::sourceBytes(testing::kMiB / 2, id[0]);
    cdn.setFile(path, data[id], "", testing_support::CdnValidators::kETag);
    cdn.addFault(path, testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
    testing_support::CdnFault hold;
    hold.kind = testing_support::CdnFault::kHold;
    cdn.addFault(path, hold);
  }
  server->start();
  for (const char* id : {"x", "w"})
    ASSERT_EQ(server->state(addTarget(cdn.url(std::string("/") + id + ".bin"), std::string(id) + ".bin",
                                      std::string("&taskid=") + id))
                  .get("code")
                  .asInt(),
              1);
  ASSERT_TRUE(cdn.waitForRequests(4, 60));
  for (const char* id : {"x", "w"}) {
    testing_support::writeFile(root() + "/" + id + ".bin", std::string("the user's own ") + id);
    cdn.release(std::string("/") + id + ".bin");
  }
  ASSERT_TRUE(waitForStates({"failed", "failed"}));
  const json::Value failed = server->resources()[1];
  EXPECT_EQ(failed.get("errorCode").asInt(), CurlTask::kMoveFailed);
  EXPECT_EQ(failed.get("errorDetails").asString(), "move file failed: a file is at \"" + root() +
                                                       "/x.bin\"; the download is kept whole beside it as \"" +
                                                       root() + "/x(1).bin\"");
  EXPECT_TRUE(testing_support::readFile(root() + "/x(1).bin") == data["x"]);
  // y: paused, and the user's file takes its name; z: finished, then the
  // user's file is put in its place; d: finished, as it was.
  cdn.setFile("/z.bin", "z's download");
  cdn.setFile("/d.bin", "d's download");
  ASSERT_EQ(add("y", "&taskid=y"), 1);
  ASSERT_EQ(server->state(addTarget(cdn.url("/z.bin"), "z.bin", "&taskid=z")).get("code").asInt(), 1);
  ASSERT_EQ(server->state(addTarget(cdn.url("/d.bin"), "d.bin", "&taskid=d")).get("code").asInt(), 1);
  const std::string yTemp = tempOf("y");
  ASSERT_TRUE(server->runUntil([&] { return core::common::pathExists(yTemp); }));
  ASSERT_EQ(server->state("/download/pause?taskid=y").get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"finished", "finished", "paused", "failed", "failed"}));
  testing_support::writeFile(root() + "/y.mp4", "the user's own y");
  testing_support::writeFile(root() + "/z.bin.new", "the user's own z");
  ASSERT_EQ(::rename((root() + "/z.bin.new").c_str(), (root() + "/z.bin").c_str()), 0);

  EXPECT_EQ(answerOf("x", true), keptNote("x.bin"));
  EXPECT_EQ(answerOf("y", true), keptNote("y.mp4"));
  EXPECT_EQ(answerOf("z", true), keptNote("z.bin"));
  EXPECT_EQ(answerOf("d", true), " successes");
  EXPECT_EQ(answerOf("w", false), " successes");
  EXPECT_EQ(namesIn(root()), (std::vector<std::string>{"w(1).bin", "w.bin", "x.bin", "y.mp4", "z.bin"}));
  for (const char* id : {"x", "w", "y", "z"})
    EXPECT_EQ(testing_support::readFile(root() + "/" + id + (id[0] == 'y' ? ".mp4" : ".bin")),
              std::string("the user's own ") + id);
  for (int start = 0; start < 2; ++start) {
    server.reset();
    server = std::make_unique<DownloadServer>(io, *services.environment);
    services.logs.clear();
    server->start();
    ASSERT_TRUE(waitForSweep());
    EXPECT_TRUE(testing_support::readFile(root() + "/w(1).bin") == data["w"]);
  }
}

// The mark of a placed file follows its bytes: a finished download touched,
// or restored from a backup (another inode, the same bytes and time), is
// still the download's: the next start gives the record the file's new mark,
// and a delete with its files removes it, also when it changed again after
// the start. A user's file of the download's length put at a name is kept.
TEST_F(DownloadManagerTest, ADeleteTakesTheDownloadsFileByItsBytesWhereItsMarkChanged) {
  const auto path = [&](const std::string& id) { return root() + "/" + id + ".bin"; };
  const auto savedField = [&](const std::string& id, const char* key) {
    json::Value saved;
    EXPECT_TRUE(json::Reader().parse(savedText(), saved));
    for (const json::Value& each : saved.get("items"))
      if (each.get("id").asString() == id) return each.get(key).asString();
    return std::string();
  };
  const auto markOf = [&](const std::string& id) {
    struct stat status {};
    EXPECT_EQ(::lstat(path(id).c_str(), &status), 0);
    return Item::placedMark(status);
  };
  // Written anew under a temporary name and renamed over the file, with the
  // time given (a restore keeps the file's time, "cp -p").
  const auto replace = [&](const std::string& id, const std::string& bytes, int64_t seconds) {
    testing_support::writeFile(path(id) + ".new", bytes);
    setWrittenTime(path(id) + ".new", seconds);
    ASSERT_EQ(::rename((path(id) + ".new").c_str(), path(id).c_str()), 0);
  };
  // A start, once it has read the placed files.
  const auto restart = [&] {
    server.reset();
    services.logs.clear();
    server = std::make_unique<DownloadServer>(io, *services.environment);
    server->start();
    ASSERT_TRUE(server->runUntil([&] { return services.logs.contains("Read the bytes of"); }));
  };
  std::map<std::string, std::string> data;
  for (const char* id : {"touched", "restored", "other"}) {
    data[id] = base::testing::sourceBytes(300'000, id[0]);
    cdn.setFile(std::string("/") + id + ".bin", data[id]);
  }
  server->start();
  for (const char* id : {"touched", "restored", "other"})
    ASSERT_EQ(server->state(addTarget(cdn.url(std::string("/") + id + ".bin"), std::string(id) + ".bin",
                                      std::string("&taskid=") + id))
                  .get("code")
                  .asInt(),
              1);
  ASSERT_TRUE(waitForStates({"finished", "finished", "finished"}));
  restart();
  server.reset();
  for (const char* id : {"touched", "restored", "other"}) {
    EXPECT_EQ(savedField(id, "placed"), markOf(id)) << id;
    EXPECT_TRUE(Item::digestFits(savedField(id, "placedDigest"))) << id;
  }

  // With the engine stopped: a touch, a restore, and a user's file of the
  // same length put in place of the third download.
  struct stat restored {};
  ASSERT_EQ(::lstat(path("restored").c_str(), &restored), 0);
  setWrittenTime(path("touched"), 1'700'000'000);
  replace("restored", data["restored"], restored.st_mtim.tv_sec);
  replace("other", std::string(data["other"].size(), 'u'), 1'700'000'000);
  const std::string otherMark = savedField("other", "placed");
  restart();
  server.reset();
  EXPECT_EQ(savedField("touched", "placed"), markOf("touched"));
  EXPECT_EQ(savedField("restored", "placed"), markOf("restored"));
  EXPECT_EQ(savedField("other", "placed"), otherMark);
  restart();

  // Touched again after the start, and once more between the delete's
  // save and the removal of its files.
  setWrittenTime(path("touched"), 1'700'000'100);
  server->downloads->setBeforeFileRemoval([&](const Item& item) {
    if (item.id == "touched") setWrittenTime(path("touched"), 1'700'000'200);
  });
  for (const char* id : {"touched", "restored"}) {
    EXPECT_EQ(server->state(std::string("/download/delete?taskid=") + id + "&del_file=1").get("msg").asString(),
              " successes")
        << id;
    EXPECT_FALSE(core::common::pathExists(path(id))) << id;
  }
  EXPECT_EQ(server->state("/download/delete?taskid=other&del_file=1").get("msg").asString(),
            " successes: removed what the download wrote; kept \"" + path("other") + "\"" + Manager::kFilesNotOurs);
  EXPECT_EQ(testing_support::readFile(path("other")), std::string(data["other"].size(), 'u'));
}

// A finished record of a list saved before placed files were marked takes
// the file at its name only when its bytes can be the download's: its length,
// and a last write no later than the download's finish (within its second).
// A file of that length written there later is not taken, and a delete with
// its files keeps it.
TEST_F(DownloadManagerTest, AnOlderListsRecordTakesOnlyAFileWrittenBeforeItsFinish) {
  constexpr int64_t kFinish = 1'700'000'000;
  const struct {
    const char* id;
    int64_t written;  // s, against the finish
    bool taken;
  } rows[] = {{"before", -100, true}, {"within", 0, true}, {"later", 1, false}, {"muchLater", 3600, false}};
  ::mkdir(root().c_str(), 0700);
  std::vector<Item> records;
  for (const auto& row : rows) {
    Item& record = records.emplace_back(pausedRecord(row.id, std::string(row.id) + ".bin"));
    record.state = Item::kFinished;
    record.size = record.finishedSize = 4;
    record.progress = 100;
    record.transferCompletedTime = kFinish - 1;
    record.finishedTime = kFinish;
    testing_support::writeFile(record.filePath, "done");
    setWrittenTime(record.filePath, kFinish + row.written);
  }
  testing_support::writeFile(stateFile(), StateFileWriter::render(records, 1'700'000'100'000'000, root()));
  server->start();
  ASSERT_TRUE(server->runUntil([&] { return services.logs.contains("Read the bytes of"); }));
  server.reset();
  json::Value saved;
  ASSERT_TRUE(json::Reader().parse(savedText(), saved));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].id);
    const json::Value& entry = saved.get("items")[static_cast<int>(i)];
    ASSERT_EQ(entry.get("id").asString(), rows[i].id);
    EXPECT_EQ(entry.get("placed").asString().empty(), !rows[i].taken);
    EXPECT_EQ(Item::digestFits(entry.get("placedDigest").asString()), rows[i].taken);
  }
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const std::string file = root() + "/" + row.id + ".bin";
    EXPECT_EQ(server->state(std::string("/download/delete?taskid=") + row.id + "&del_file=1").get("msg").asString(),
              row.taken ? std::string(" successes")
                        : " successes: removed what the download wrote; kept \"" + file + "\"" + Manager::kFilesNotOurs);
    EXPECT_EQ(core::common::pathExists(file), !row.taken);
  }
}

// A kill after the transfer saved the mark and digest of a finished download
// and moved its file into place, before the list said finished: the next
// start finds the partial file gone and the download's own file at its name
// (by its mark, or by its bytes when the file was touched since), lists it
// finished and fetches nothing.
TEST_F(DownloadManagerTest, ADownloadPlacedJustBeforeAKillIsListedFinished) {
  const std::string data = base::testing::sourceBytes(200'000, 31);
  ::mkdir(root().c_str(), 0700);
  std::vector<Item> records;
  for (const char* id : {"marked", "touched"}) {
    Item& record = records.emplace_back(pausedRecord(id, std::string(id) + ".bin"));
    record.state = Item::kStarted;
    record.url = cdn.url(std::string("/") + id + ".bin");
    record.size = static_cast<int64_t>(data.size());
    record.finishedSize = record.size - 1000;
    record.validator = "\"v1\"";
    record.tempPath = partPathFor(record.filePath, "00000000");
    testing_support::writeFile(record.filePath, data);
    setWrittenTime(record.filePath, 1'700'000'000);
    struct stat status {};
    ASSERT_EQ(::lstat(record.filePath.c_str(), &status), 0);
    record.placed = Item::placedMark(status);
    const int fd = ::open(record.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    record.placedDigest = fileDigest(fd, record.size);
    ::close(fd);
  }
  // The mark alone (a list saved before digests), and a file touched since.
  records[0].placedDigest.clear();
  setWrittenTime(records[1].filePath, 1'700'000'500);
  testing_support::writeFile(stateFile(), StateFileWriter::render(records, 1'700'000'000'000'000, root()));
  server->start();
  clock->advanceMicros(Manager::kTickInterval);
  for (const json::Value& entry : server->resources()) {
    SCOPED_TRACE(entry.get("taskid").asString());
    EXPECT_EQ(entry.get("stateName").asString(), "finished");
    EXPECT_EQ(entry.get("errorCode").asInt(), 0);
    EXPECT_EQ(entry.get("errorDetails").asString(), "");
    EXPECT_EQ(entry.get("progress").asInt(), 100);
    EXPECT_EQ(entry.get("finishedSize").asInt64(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(testing_support::readFile(entry.get("filepath").asString()) == data);
  }
  EXPECT_EQ(cdn.requestCount(), 0u);
  server.reset();
  json::Value saved;
  ASSERT_TRUE(json::Reader().parse(savedText(), saved));
  for (const json::Value& entry : saved.get("items")) {
    SCOPED_TRACE(entry.get("id").asString());
    EXPECT_EQ(entry.get("state").asInt(), Item::kFinished);
    struct stat status {};
    ASSERT_EQ(::lstat((root() + "/" + entry.get("filePath").asString()).c_str(), &status), 0);
    EXPECT_EQ(entry.get("placed").asString(), Item::placedMark(status));
    EXPECT_TRUE(Item::digestFits(entry.get("placedDigest").asString()));
  }
}

// A kill right after a download was moved to its name, before the list was
// saved with it: the state file still lists it as it was when it was added.
// The file beside its partial file holds the mark and digest of what it
// placed, so the next start lists it finished, asks the node nothing and
// fails nothing against its own file; that file goes once the list holds
// the finish.
TEST_F(DownloadManagerTest, ADownloadPlacedBeforeTheListWasSavedIsFinishedAfterAKill) {
  const std::string data = base::testing::sourceBytes(300'000, 33);
  cdn.setFile("/p.bin", data);
  server->start();
  ASSERT_EQ(server->state(addTarget(cdn.url("/p.bin"), "p.bin", "&taskid=p")).get("code").asInt(), 1);
  const std::string added = savedText();
  // The engine's clock stands still: no save follows the finish.
  ASSERT_TRUE(server->runUntil([&] { return testing_support::readFile(root() + "/p.bin") == data; }));
  ASSERT_EQ(savedText(), added);
  server.reset();
  testing_support::writeFile(stateFile(), added);
  cdn.clearRequests();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  ASSERT_TRUE(waitForStates({"finished"}));
  EXPECT_EQ(server->resources()[0].get("errorCode").asInt(), 0);
  EXPECT_TRUE(testing_support::readFile(root() + "/p.bin") == data);
  EXPECT_EQ(cdn.requestCount(), 0u);
  EXPECT_TRUE(server->runUntil([&] {
    clock->advanceMicros(Manager::kSaveDelay);
    return namesIn(root()) == std::vector<std::string>{"p.bin"};
  }));
}

// Managing one task leaves the others' transfers running: with three of
// four tasks fetching (their answers held), a delete of a finished task, and
// moves that keep them among the first three, never stop them; a move stops
// only the transfer it puts past the first three, whose place the task moved
// up takes. Each kept transfer asks the node once.
TEST_F(DownloadManagerTest, AMoveOrADeleteLeavesTheTransfersItKeepsRunning) {
  const std::vector<std::string> ids = {"t1", "t2", "t3", "t4"};
  std::map<std::string, std::string> data;
  cdn.setFile("/f.bin", "finished");
  for (const std::string& id : ids) {
    data[id] = base::testing::sourceBytes(100'000, static_cast<uint32_t>(id[1]));
    const std::string path = "/" + id + ".bin";
    cdn.setFile(path, data[id], "", testing_support::CdnValidators::kETag);
    // The first request (the length probe) is answered, every later one
    // waits until the end of the test.
    cdn.addFault(path, testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
    testing_support::CdnFault hold;
    hold.kind = testing_support::CdnFault::kHold;
    hold.times = -1;
    cdn.addFault(path, hold);
  }
  const auto getsOf = [&](const std::string& id) { return rangesAskedOf("/" + id + ".bin").size(); };
  const auto act = [&](const std::string& action, const std::string& id) {
    return server->state("/download/" + action + "?taskid=" + id + (action == "delete" ? "&del_file=1" : ""))
        .get("msg")
        .asString();
  };
  server->start();
  ASSERT_EQ(server->state(addTarget(cdn.url("/f.bin"), "f.bin", "&taskid=f")).get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"finished"}));
  for (const std::string& id : ids)
    ASSERT_EQ(server->state(addTarget(cdn.url("/" + id + ".bin"), id + ".bin", "&taskid=" + id)).get("code").asInt(),
              1);
  // New tasks go first: t4 (pending), t3, t2, t1 (fetching).
  ASSERT_TRUE(server->runUntil([&] { return getsOf("t1") == 1u && getsOf("t2") == 1u && getsOf("t3") == 1u; }));
  EXPECT_EQ(act("delete", "f"), " successes");
  // t3, t2, t4, t1: t1 makes way for t4.
  EXPECT_EQ(act("down", "t4"), " successes");
  EXPECT_EQ(act("down", "t4"), " successes");
  ASSERT_TRUE(server->runUntil([&] { return getsOf("t4") == 1u; }));
  // t1, t3, t2, t4: t4 makes way for t1; then t1, t2, t3, t4.
  EXPECT_EQ(act("prefer", "t1"), " successes");
  EXPECT_EQ(act("up", "t2"), " successes");
  ASSERT_TRUE(waitForStates({"started", "started", "started", "pending"}));
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  for (const std::string& id : ids) cdn.release("/" + id + ".bin");
  ASSERT_TRUE(waitForStates({"finished", "finished", "finished", "finished"}));
  for (const std::string& id : ids) EXPECT_TRUE(testing_support::readFile(root() + "/" + id + ".bin") == data[id]);
  EXPECT_EQ(getsOf("t2"), 1u);
  EXPECT_EQ(getsOf("t3"), 1u);
}

// The file of a partial file's validator goes with it: a delete with its
// files and a re-add of another URL remove it; the start's look for
// leftovers removes those whose partial file no record holds, and keeps the
// one of a partial file a record holds, whether the partial file is there or
// not.
TEST_F(DownloadManagerTest, AValidatorsFileGoesWithItsPartialFile) {
  server->start();
  for (const char* id : {"p", "d", "e", "k"}) ASSERT_EQ(add(id, std::string("&taskid=") + id), 1);
  ASSERT_EQ(server->state("/download/pause").get("code").asInt(), 1);
  ASSERT_TRUE(waitForStates({"paused", "paused", "paused", "paused"}));
  std::map<std::string, std::string> temp;
  for (const char* id : {"p", "d", "e", "k"}) {
    temp[id] = tempOf(id);
    ASSERT_FALSE(validatorPathOf(temp[id]).empty());
    testing_support::writeFile(validatorPathOf(temp[id]), "\"v\"");
  }
  EXPECT_EQ(server->state("/download/delete?taskid=d&del_file=1").get("msg").asString(), " successes");
  EXPECT_EQ(server->state("/download/delete?taskid=k").get("msg").asString(), " successes");
  EXPECT_EQ(server->state(addTarget(heldUrl("other"), "e.mp4", "&taskid=e", "/download/readd")).get("code").asInt(),
            1);
  ASSERT_TRUE(server->runUntil([&] { return !core::common::pathExists(validatorPathOf(temp["e"])); }));
  EXPECT_FALSE(core::common::pathExists(validatorPathOf(temp["d"])));
  EXPECT_TRUE(core::common::pathExists(validatorPathOf(temp["k"])));

  // Left by a kill: a partial file no record holds with its validator's
  // file, and a validator's file without its partial file.
  server.reset();
  const std::string mark = core::common::fileName(temp["p"]).substr(std::string(kPartPrefix).size(), kPartMarkBytes);
  const std::string orphan = root() + "/" + kPartPrefix + mark + ".q.mp4.abcdef";
  const std::string alone = root() + "/" + kPartPrefix + mark + ".r.mp4.ghijkl" + kValidatorSuffix;
  testing_support::writeFile(orphan, "partial");
  testing_support::writeFile(validatorPathOf(orphan), "\"v\"");
  testing_support::writeFile(alone, "\"v\"");
  services.logs.clear();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  ASSERT_TRUE(server->runUntil([&] { return services.logs.contains("Looked for partial files no task holds"); }));
  for (const std::string& gone : {orphan, validatorPathOf(orphan), alone, validatorPathOf(temp["k"])})
    EXPECT_FALSE(core::common::pathExists(gone)) << gone;
  EXPECT_TRUE(core::common::pathExists(validatorPathOf(temp["p"])));
}

// The name server answers nothing for 3 s in the middle of a download: the
// task waits pending with the cause and starts again once its wait is over,
// nothing done by the user, and ends whole. A name server silent through
// every try fails the task; a change of the network starts it again, after
// a restart too.
TEST_F(DownloadManagerTest, ANameServerSilentForAWhileDuringADownloadIsRiddenOut) {
  const std::string data = base::testing::sourceBytes(3 * testing::kMiB, 20);
  cdn.setFile("/big.bin", data, "", testing_support::CdnValidators::kBoth);
  std::atomic<int64_t> silentUntil{0};
  CurlTask::setHostLookupForTesting([&silentUntil](const std::string& host) {
    return host == "dl.test" && core::common::getTimeMicros() >= silentUntil ? std::string("127.0.0.1")
                                                                            : std::string();
  });
  struct Restore {
    ~Restore() { CurlTask::setHostLookupForTesting(nullptr); }
  } restore;
  // The second range waits until the name server is silent.
  cdn.addFault("/big.bin", testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
  cdn.addFault("/big.bin", testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
  testing_support::CdnFault hold;
  hold.kind = testing_support::CdnFault::kHold;
  cdn.addFault("/big.bin", hold);
  server->start();
  const std::string url = "http://dl.test:" + std::to_string(cdn.port()) + "/big.bin";
  ASSERT_EQ(server->state(addTarget(url, "big.bin", "&taskid=big")).get("code").asInt(), 1);
  ASSERT_TRUE(cdn.waitForRequests(3, 60));
  silentUntil = core::common::getTimeMicros() + 3'000'000;
  cdn.release("/big.bin");
  const auto entry = [&]() { return server->resources()[0]; };
  ASSERT_TRUE(server->runUntil([&] { return entry().get("stateName").asString() == "pending"; }));
  EXPECT_EQ(entry().get("errorDetails").asString(), "curl-Couldn't resolve host name");
  EXPECT_EQ(entry().get("finishedSize").asInt64(), 2 * testing::kMiB);
  // The name server answers again after 3 s; the tick after the wait
  // (2 s later) starts the task.
  clock->advanceSeconds(3);
  EXPECT_TRUE(waitForStates({"pending"}));
  clock->advanceMicros(rules::kNetworkRetryWaits[0] - 3'000'000 + Manager::kTickInterval);
  ASSERT_TRUE(waitForStates({"finished"}));
  EXPECT_TRUE(testing_support::readFile(root() + "/big.bin") == data);
  EXPECT_TRUE(
      services.logs.contains("could not reach its server (curl-Couldn't resolve host name): try 2 of 4 in 5 s"));

  // Silent through every wait: failed after the last; a new network starts
  // it again at once.
  silentUntil = std::numeric_limits<int64_t>::max();
  services.logs.clear();
  ASSERT_EQ(server->state(addTarget(url, "again.bin", "&taskid=again")).get("code").asInt(), 1);
  for (size_t i = 0; i < std::size(rules::kNetworkRetryWaits); ++i) {
    ASSERT_TRUE(server->runUntil([&] { return services.logs.contains(core::common::format("try %zu of 4", i + 2)); }));
    clock->advanceMicros(rules::kNetworkRetryWaits[i] + Manager::kTickInterval);
  }
  ASSERT_TRUE(waitForStates({"failed", "finished"}));
  silentUntil = 0;
  server.reset();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  clock->advanceSeconds(600);
  io.restart();
  io.poll();
  EXPECT_EQ(listed("stateName"), (std::vector<std::string>{"failed", "finished"}));
  server->server->setNetworkType(3);
  ASSERT_TRUE(waitForStates({"finished", "finished"}));
  EXPECT_TRUE(testing_support::readFile(root() + "/again.bin") == data);
}

// A server that asks every download to come back in an hour: each waits
// pending, saying what it waits for and holding no place of the running
// ones, so that a healthy download added behind nine of them finishes on an
// engine clock that never moves; a pause of a waiting one acts at once, and
// its words are a pause's.
TEST_F(DownloadManagerTest, DownloadsWaitingOnTheirServerHoldNoPlace) {
  constexpr int kWaiting = 9;
  const std::string data = base::testing::sourceBytes(64 * 1024, 21);
  testing_support::SportsFixture busy;
  for (int i = 0; i < kWaiting; ++i)
    busy.setHandler("/busy" + std::to_string(i), [&](const testing_support::RecordedRequest& request) {
      testing_support::FixtureReply reply;
      reply.contentType = "application/octet-stream";
      reply.headers = {{"ETag", "\"b1\""}};
      if (request.method == "HEAD") {
        reply.body = data;
        return reply;
      }
      reply.status = 503;
      reply.contentType = "text/plain";
      reply.body = "busy";
      reply.headers.push_back({"Retry-After", "3600"});
      return reply;
    });
  cdn.setFile("/fine.bin", data);
  server->start();
  const auto entry = [&](const std::string& id) {
    for (const json::Value& each : server->resources())
      if (each.get("taskid").asString() == id) return each;
    return json::Value();
  };
  const std::string words = "waiting 60 s: the server asked to come back (curl responseCode 503)";
  const auto waiting = [&] {
    int count = 0;
    for (const json::Value& each : server->resources())
      if (each.get("stateName").asString() == "pending" && each.get("errorDetails").asString() == words) ++count;
    return count;
  };
  for (int i = 0; i < kWaiting; ++i) {
    const std::string name = "busy" + std::to_string(i);
    const std::string target = addTarget(busy.baseUrl() + "/" + name, name + ".bin", "&taskid=" + name);
    ASSERT_EQ(server->state(target).get("code").asInt(), 1);
  }
  ASSERT_TRUE(server->runUntil([&] { return waiting() == kWaiting; })) << waiting();
  ASSERT_EQ(server->state(addTarget(cdn.url("/fine.bin"), "fine.bin", "&taskid=fine")).get("code").asInt(), 1);
  ASSERT_TRUE(server->runUntil([&] { return entry("fine").get("stateName").asString() == "finished"; }))
      << entry("fine").get("stateName").asString();
  EXPECT_TRUE(testing_support::readFile(root() + "/fine.bin") == data);
  EXPECT_EQ(waiting(), kWaiting);
  ASSERT_EQ(server->state("/download/pause?taskid=busy0").get("code").asInt(), 1);
  EXPECT_EQ(entry("busy0").get("stateName").asString(), "paused");
  // It reads as a pause leaves a download: the words of its wait went with
  // the wait.
  EXPECT_EQ(entry("busy0").get("errorCode").asInt(), CurlTask::kUserInterrupt);
  EXPECT_EQ(entry("busy0").get("errorDetails").asString(), "user interrupt");
}

// Four downloads from a server that trickles 300 bytes a second of the
// engine's clock: three run, each fails for too few bytes at 120 s (36 KB
// further each time) and the fourth takes a place. Once the three come back
// after their wait, a healthy download added beside them finishes with the
// clock standing still: one coming back gives its place up and goes on from
// its bytes once the healthy one has finished; and the tricklers' next
// waits are longer.
TEST_F(DownloadManagerTest, ADownloadNotYetStartedTakesAPlaceFromOnesComingBackFromAFailure) {
  constexpr int kTrickling = 4;
  serveTrickling(kTrickling, 41);
  const std::string healthy = base::testing::sourceBytes(testing::kMiB, 40);
  cdn.setFile("/fine.bin", healthy);
  server->start();
  const auto state = [&](const std::string& id) {
    for (const json::Value& each : server->resources())
      if (each.get("taskid").asString() == id) return each;
    return json::Value();
  };
  const auto failed = [&](std::initializer_list<const char*> ids) {
    for (const char* id : ids)
      if (state(id).get("stateName").asString() != "failed") return false;
    return true;
  };
  const auto trickling = [&] {
    size_t running = 0;
    for (int i = 0; i < kTrickling; ++i)
      if (state("t" + std::to_string(i)).get("stateName").asString() == "started") ++running;
    return running;
  };
  // Time passes 10 s at a time up to the engine clock's mark (s since the
  // adds), each trickling download that runs answered before each step.
  const int64_t began = core::common::getTimeMicros();
  const auto passTo = [&](int64_t mark) { return stepClockTo(began, mark, trickling); };
  for (int i = 0; i < kTrickling; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_EQ(server->state(addTarget(cdn.url("/" + id + ".bin"), id + ".bin", "&taskid=" + id)).get("code").asInt(),
              1);
  }
  ASSERT_TRUE(waitForStates({"pending", "started", "started", "started"}));
  // The three that ran fail at 120 s, each 36 KB further; the fourth runs.
  ASSERT_TRUE(passTo(120));
  ASSERT_TRUE(server->runUntil([&] { return failed({"t0", "t1", "t2"}); }));
  ASSERT_TRUE(waitForStates({"started", "failed", "failed", "failed"}));
  for (const char* id : {"t0", "t1", "t2"}) {
    const json::Value failure = state(id);
    EXPECT_NE(failure.get("errorDetails").asString().find("fewer than 1024 a second"), std::string::npos)
        << failure.get("errorDetails").asString();
    EXPECT_GT(failure.get("finishedSize").asInt64(), rules::kRealProgress) << "real progress for its tries";
  }
  EXPECT_EQ(services.logs.count("failed, tried again in 30 s"), 3);
  // Their wait over, two come back to the places free, front first.
  ASSERT_TRUE(passTo(150));
  ASSERT_TRUE(waitForStates({"started", "started", "started", "pending"}));
  ASSERT_TRUE(passTo(160));

  ASSERT_EQ(server->state(addTarget(cdn.url("/fine.bin"), "fine.bin", "&taskid=fine")).get("code").asInt(), 1);
  ASSERT_TRUE(server->runUntil([&] { return state("fine").get("stateName").asString() == "finished"; }))
      << state("fine").get("stateName").asString();
  EXPECT_TRUE(testing_support::readFile(root() + "/fine.bin") == healthy);
  EXPECT_EQ(services.logs.count("gives its place to a download that has not had its turn"), 1);
  // The one that gave way (behind the other one coming back) has its place
  // again, its run going on as it was: it fails with the one that came back
  // with it, at 270 s. A trickle's bytes give no wait back: they wait longer
  // than the first time.
  ASSERT_TRUE(waitForStates({"finished", "started", "started", "started", "pending"}));
  ASSERT_TRUE(passTo(270));
  ASSERT_TRUE(server->runUntil([&] { return failed({"t1", "t2"}); }))
      << state("t1").get("stateName").asString() << " " << state("t2").get("stateName").asString();
  EXPECT_EQ(services.logs.count("failed, tried again in 60 s"), 2);
}

// A restart is no turn of its own: three downloads from a server that
// trickles 300 bytes a second, running again after their first failure
// (one of them given way to a fourth) when the engine ends, still give way
// after it starts again, and a healthy download added then finishes with
// the clock standing still.
TEST_F(DownloadManagerTest, DownloadsComingBackFromAFailureStillGiveWayAfterARestart) {
  constexpr int kTrickling = 3;
  serveTrickling(kTrickling, 51);
  const std::string healthy = base::testing::sourceBytes(testing::kMiB, 50);
  cdn.setFile("/fine.bin", healthy);
  server->start();
  const auto running = [&](const char* state) {
    size_t count = 0;
    for (const json::Value& each : server->resources())
      if (each.get("stateName").asString() == state) ++count;
    return count;
  };
  for (int i = 0; i < kTrickling; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_EQ(server->state(addTarget(cdn.url("/" + id + ".bin"), id + ".bin", "&taskid=" + id)).get("code").asInt(),
              1);
  }
  // 10 s at a time, each running one answered first: all fail at 120 s
  // (each failure taken before the clock moves on, so that each wait ends
  // at 150 s) and run again after their wait.
  const int64_t began = core::common::getTimeMicros();
  const auto started = [&] { return running("started"); };
  ASSERT_TRUE(stepClockTo(began, 120, started));
  ASSERT_TRUE(server->runUntil([&] { return running("failed") == kTrickling; }));
  EXPECT_EQ(services.logs.count("failed, tried again in 30 s"), kTrickling);
  ASSERT_TRUE(stepClockTo(began, 150, started));
  ASSERT_TRUE(waitForStates({"started", "started", "started"}));
  // One gives way to a download that trickles too: it reads as waiting for
  // a place, not as interrupted by its user (decision 378).
  ASSERT_EQ(server->state(addTarget(cdn.url("/t0.bin"), "slow.bin", "&taskid=slow")).get("code").asInt(), 1);
  const auto gaveWay = [&] {
    for (const json::Value& each : server->resources())
      if (each.get("taskid").asString() != "slow" && each.get("stateName").asString() == "pending") return each;
    return json::Value();
  };
  ASSERT_TRUE(server->runUntil([&] { return !gaveWay().isNull() && running("started") == 3; }));
  EXPECT_EQ(gaveWay().get("errorCode").asInt(), 0);
  EXPECT_EQ(gaveWay().get("errorDetails").asString(), "");
  server.reset();
  services.logs.clear();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  ASSERT_TRUE(waitForStates({"started", "started", "started", "pending"}));
  ASSERT_EQ(server->state(addTarget(cdn.url("/fine.bin"), "fine.bin", "&taskid=fine")).get("code").asInt(), 1);
  ASSERT_TRUE(server->runUntil([&] { return running("finished") == 1; }));
  EXPECT_TRUE(testing_support::readFile(root() + "/fine.bin") == healthy);
  EXPECT_EQ(services.logs.count("gives its place to a download that has not had its turn"), 1);
}

// At a network change, a transfer whose request has had no bytes for a few seconds
// (its old path is silent) is asked again at once on the new network and
// ends whole; one that keeps receiving goes on as it was.
TEST_F(DownloadManagerTest, ANetworkChangeAsksAStalledTransferAgainAndLeavesAHealthyOne) {
  const std::string stalled = base::testing::sourceBytes(testing::kMiB / 2, 25);
  const std::string healthy = base::testing::sourceBytes(testing::kMiB / 2, 26);
  cdn.setFile("/s.bin", stalled, "", testing_support::CdnValidators::kETag);
  cdn.setFile("/h.bin", healthy, "", testing_support::CdnValidators::kETag);
  // After the length probes: s sends 100,000 bytes and then nothing, h
  // sends 4 KiB every 10 ms.
  cdn.addFault("/s.bin", testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
  testing_support::CdnFault silent;
  silent.kind = testing_support::CdnFault::kStall;
  silent.bodyBytes = 100'000;
  cdn.addFault("/s.bin", silent);
  cdn.addFault("/h.bin", testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
  testing_support::CdnFault trickle;
  trickle.kind = testing_support::CdnFault::kTrickle;
  trickle.bodyBytes = 4096;
  trickle.delayMillis = 10;
  cdn.addFault("/h.bin", trickle);
  server->start();
  for (const char* id : {"s", "h"})
    ASSERT_EQ(server->state(addTarget(cdn.url(std::string("/") + id + ".bin"), std::string(id) + ".bin",
                                      std::string("&taskid=") + id))
                  .get("code")
                  .asInt(),
              1);
  const std::string sTemp = tempOf("s");
  const std::string hTemp = tempOf("h");
  const auto hBytes = [&] {
    return std::max(core::common::fileSize(hTemp), core::common::fileSize(root() + "/h.bin"));
  };
  ASSERT_TRUE(server->runUntil([&] { return core::common::fileSize(sTemp) == 100'000 && hBytes() > 0; }));
  server->server->setNetworkType(1);
  // Simulated time passes while h keeps receiving.
  for (int step = 0; step < 8; ++step) {
    const int64_t before = hBytes();
    clock->advanceMicros(rules::kRequestSilence / 6);
    ASSERT_TRUE(server->runUntil([&] { return hBytes() > before || hBytes() == testing::kMiB / 2; }));
  }
  ASSERT_TRUE(waitForStates({"finished", "finished"}));
  EXPECT_TRUE(testing_support::readFile(root() + "/s.bin") == stalled);
  EXPECT_TRUE(testing_support::readFile(root() + "/h.bin") == healthy);
  EXPECT_EQ(rangesAskedOf("/s.bin"), (std::vector<std::string>{"bytes=0-", "bytes=100000-"}));
  EXPECT_EQ(rangesAskedOf("/h.bin"), (std::vector<std::string>{"bytes=0-"}));
  EXPECT_TRUE(services.logs.contains("since before the network changed: asked again"));
}

// The validator of a partial file's bytes is on the disk, beside it, before
// the first of them is written (looked at by the disk's seam, on the
// transfer's thread, just before that write), without a save of the list.
// A kill then (the state file still without it) leaves a partial file the
// next start goes on from, asked with If-Range.
TEST_F(DownloadManagerTest, AValidatorIsOnTheDiskBeforeTheBytesItCovers) {
  const std::string data = base::testing::sourceBytes(2 * testing::kMiB, 27);
  cdn.setFile("/v.bin", data, "", testing_support::CdnValidators::kETag);
  cdn.addFault("/v.bin", testing_support::CdnFault{testing_support::CdnFault::kDelay, 1});
  testing_support::CdnFault stall;
  stall.kind = testing_support::CdnFault::kStall;
  stall.bodyBytes = 100'000;
  cdn.addFault("/v.bin", stall);
  std::mutex mutex;
  std::string before;
  bool looked = false;
  CurlTask::setWriteRoomForTesting([&](const std::string& path, size_t bytes, int&) {
    std::lock_guard<std::mutex> lock(mutex);
    ValidatorFile beside;
    if (!looked && readValidatorFileBelow(core::common::FolderPath(), validatorPathOf(path), beside))
      before = beside.validator;
    looked = true;
    return bytes;
  });
  server->start();
  ASSERT_EQ(server->state(addTarget(cdn.url("/v.bin"), "v.bin", "&taskid=v")).get("code").asInt(), 1);
  const std::string temp = tempOf("v");
  ASSERT_TRUE(server->runUntil([&] { return core::common::fileSize(temp) > 0; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(before, cdn.etagOf("/v.bin"));
  }
  CurlTask::setWriteRoomForTesting(nullptr);
  // The node stalls after these.
  const int64_t held = 100'000;
  ASSERT_TRUE(server->runUntil([&] { return core::common::fileSize(temp) == held; }));
  // Killed before the list was saved with it: the state file names none.
  server.reset();
  json::Value saved;
  ASSERT_TRUE(json::Reader().parse(savedText(), saved));
  saved["items"][0]["validator"] = "";
  testing_support::writeFile(stateFile(), json::FastWriter().write(saved));
  ASSERT_EQ(core::common::fileSize(temp), held);
  cdn.clearFaults();
  cdn.clearRequests();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  ASSERT_TRUE(waitForStates({"finished"}));
  EXPECT_TRUE(testing_support::readFile(root() + "/v.bin") == data);
  std::vector<testing_support::CdnRequest> gets;
  for (const testing_support::CdnRequest& request : cdn.requestsFor("/v.bin"))
    if (request.method == "GET") gets.push_back(request);
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.front().header("Range").rfind("bytes=" + std::to_string(held) + "-", 0), 0u)
      << gets.front().header("Range");
  EXPECT_EQ(gets.front().header("If-Range"), cdn.etagOf("/v.bin"));
}

TEST_F(DownloadManagerTest, StateRouteAnswersJsonAndTheOtherRoutesTheirFixedReplies) {
  server->start();
  ASSERT_EQ(add("a"), 1);
  const json::Value reply = server->getJson("/state/downloads?format=xml");
  EXPECT_EQ(reply.get("errorCode").asInt(), 0);
  EXPECT_EQ(reply.get("module").get("version").asString(), "0.9.76");
  EXPECT_FALSE(reply.get("module").get("buildTime").asString().empty());
  EXPECT_EQ(reply.get("module").get("currentTime").asInt64(),
            core::common::getSystemTimeMicros() / core::common::kMicrosPerSecond);
  EXPECT_EQ(reply.get("state").get("type").asString(), "downloads");
  EXPECT_EQ(reply.get("state").get("resources").size(), 1u);
  EXPECT_EQ(server->get("/download/offline"), "{}");
  EXPECT_EQ(server->get("/download/online"), "{}");
  // The salt signs requests; it is never shown.
  EXPECT_EQ(reply.toFastString().find(testing::kTestSalt), std::string::npos);
  EXPECT_FALSE(services.logs.contains(testing::kTestSalt));
}

TEST_F(DownloadManagerTest, ListingKeepsTheBytesOfTheWholeReply) {
  ::mkdir(root().c_str(), 0700);
  // Every state, texts that need escapes, text beyond ASCII, fractions and
  // large numbers. Of the four records that may run, the first three start
  // (held) and the fourth waits.
  const int states[] = {Item::kStarted,  Item::kPending, Item::kPending, Item::kPending, Item::kInit,
                        Item::kFinished, Item::kFailed,  Item::kPaused,  Item::kRemoved, Item::kConverting};
  std::vector<Item> items;
  for (size_t i = 0; i < std::size(states); ++i) {
    Item& item = items.emplace_back();
    item.state = states[i];
    item.id = "id " + std::to_string(i) + " \"&?=%\\";
    item.url = heldUrl("r" + std::to_string(i));
    item.protocol = "http";
    item.name = "quote \" backslash \\ slash / tab \t line \n bell \x07 del \x7f";
    item.appTag = "\xc3\xbc" "n\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";
    item.errorDetails = "</script>\xe2\x80\xa8" + std::string(1, '\x01');
    item.fileName = "\xe6\x97\xa5 \"" + std::to_string(i) + "\".mp4";
    item.fileExt = "mp4";
    item.filePath = root() + "/" + item.fileName;
    item.tempPath = item.filePath + ".tmp";
    item.size = Item::kLargestFileBytes;
    item.finishedSize = 1'234'567;
    item.progress = 42.5;
    item.errorCode = static_cast<int32_t>(i);
    item.createTime = 1'600'000'000'000'000;
    item.finishedTime = Item::kLatestTimeSeconds;
    if (item.state == Item::kFinished) testing_support::writeFile(item.filePath, "done");
  }
  testing_support::writeFile(stateFile(), StateFileWriter::render(items, 1'600'000'000'000'000));
  server->start();
  ASSERT_TRUE(waitForStates({"started", "started", "started", "pending", "init", "finished", "failed", "paused",
                             "removed", "converting"}));
  // A started transfer's thread looks for its temporary file first (there is
  // none: its finished size goes back to 0), then asks the node, which holds
  // the request. Once the node holds all three, nothing listed moves.
  ASSERT_TRUE(server->runUntil([&] { return cdn.requestCount() >= 3; })) << cdn.requestCount() << " requests";

  // The reply as one document of values gives it: the records refreshed
  // from their transfers, in their listing form, inside the reply.
  const std::string body = server->get("/state/downloads?format=json");
  json::Value listedReply;
  ASSERT_TRUE(json::Reader().parse(body, listedReply)) << body;
  json::Value expected(json::objectValue);
  expected["module"] = listedReply.get("module");
  expected["state"]["type"] = "downloads";
  json::Value& resources = expected["state"]["resources"];
  resources = json::Value(json::arrayValue);
  int index = 0;
  for (const std::shared_ptr<Item>& item : server->downloads->items()) item->toJson(resources[index++], true);
  expected["errorCode"] = 0;
  EXPECT_EQ(body, expected.toFastString());
  EXPECT_EQ(server->get("/state/downloads"), body);
  EXPECT_EQ(server->get("/state/downloads?format=xml"), body);
  EXPECT_EQ(listedReply.get("state").get("resources")[0].get("appTag").asString(), items[0].appTag);
}

TEST_F(DownloadManagerTest, ListingUnderWayShowsTheListAsItWasAndLaterCallsSeeTheirChanges) {
  ::mkdir(root().c_str(), 0700);
  // Paused records over three pieces of copying.
  std::vector<std::pair<int, std::string>> records;
  std::vector<std::string> ids;
  for (size_t i = 0; i < 2 * Manager::kCopyChunk + 44; ++i) {
    ids.push_back("r" + std::to_string(i));
    records.emplace_back(Item::kPaused, ids.back());
  }
  writeStateFile(records);
  server->start();
  Manager& downloads = *server->downloads;
  std::vector<std::shared_ptr<const std::string>> texts(5);
  const auto listInto = [&](size_t slot) {
    downloads.listState("{\"list\":[", "]}", [&texts, slot](const std::shared_ptr<const std::string>& text) {
      ASSERT_FALSE(texts[slot]) << "heard twice";
      texts[slot] = text;
    });
  };
  const auto listedIds = [&](size_t slot) {
    json::Value value;
    EXPECT_TRUE(texts[slot] && json::Reader().parse(*texts[slot], value));
    std::vector<std::string> found;
    for (const json::Value& entry : value.get("list")) found.push_back(entry.get("taskid").asString());
    return found;
  };
  const json::Value none(json::objectValue);

  // Calls while nothing changed share one listing.
  listInto(0);
  listInto(1);
  // The first piece is copied at once; the list changes before the rest:
  // a record not copied yet moves to the front, one goes, one copied
  // already moves.
  ASSERT_TRUE(downloads.control("prefer", ids.back(), none));
  ASSERT_TRUE(downloads.control("remove", ids[200], none));
  ASSERT_TRUE(downloads.control("prefer", ids[5], none));
  // A call after the changes waits for the next listing.
  listInto(2);
  ASSERT_TRUE(server->runUntil([&] { return texts[2] != nullptr; }));
  EXPECT_EQ(downloads.listingsStarted(), 2u);
  ASSERT_TRUE(texts[0]);
  EXPECT_EQ(texts[0].get(), texts[1].get());
  // Every record once, in the order the list had when the listing began.
  EXPECT_EQ(listedIds(0), ids);
  std::vector<std::string> changed = ids;
  changed.erase(changed.begin() + 200);
  changed.pop_back();
  changed.erase(changed.begin() + 5);
  changed.insert(changed.begin(), {ids[5], ids.back()});
  EXPECT_EQ(listedIds(2), changed);

  // A listing under way when the manager stops is dropped; afterwards the
  // list is empty and heard at once.
  listInto(3);
  server->server->shutdown();
  listInto(4);
  ASSERT_TRUE(texts[4]);
  EXPECT_EQ(*texts[4], "{\"list\":[]}");
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(texts[3]);
}

class DownloadManagerWithoutDataDirectory : public DownloadManagerTest {
 protected:
  DownloadManagerWithoutDataDirectory() : DownloadManagerTest(false) {}
};

TEST_F(DownloadManagerWithoutDataDirectory, TasksStartButNothingIsSaved) {
  server->start();
  EXPECT_EQ(server->downloads->stateFilePath(), "");
  ASSERT_EQ(add("a"), 1);
  EXPECT_TRUE(waitForStates({"started"}));
  EXPECT_FALSE(server->downloads->saveState());
  clock->advanceSeconds(3);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->downloads->lastSaveTime(), 0);
  EXPECT_FALSE(core::common::pathExists(stateFile()));
}

TEST(DownloadRoutesWithoutManager, AnswerNotFound) {
  boost::asio::io_context io;
  core::supernode::Enviroment::createInstance();
  {
    auto server = std::make_shared<core::entrance::HlsServer>(1'700'000'000, io, nullptr);
    uint32_t port = 0;
    ASSERT_TRUE(server->startService("127.0.0.1", port, true, true));
    for (const char* target : {"/download/add?url=x", "/download/pause", "/state/downloads", "/download/online"}) {
      core::supernode::testing_http::RawClient client(io, static_cast<uint16_t>(port));
      client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      const std::string response = client.readResponses(1);
      EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 404 Not Found") << target;
    }
    server->shutdown();
  }
  io.restart();
  io.poll();
  core::supernode::Enviroment::destroyInstance();
}

}  // namespace
}  // namespace logic::download
