#include "engine/logic/download/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/download/download_test_util.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/state_file_writer.h"
#include "testing/cdn_fixture.h"
#include "testing/process.h"

namespace logic::download {
namespace {

using testing::DownloadServer;

// A process that loaded the download list of a data directory, as an engine
// starting there does: the records it listed, how far its peak resident
// size rose during the load (bytes) and its log.
struct Load {
  long long listed = -1;
  long long bytes = -1;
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
      std::sscanf(result.output.c_str() + line, "loaded %lld %lld", &load.listed, &load.bytes) != 2)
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
  EXPECT_EQ(listedTask.get("filepath_tmp").asString(), root() + "/movies/a.mp4.tmp");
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
  const std::string id = core::common::md5Hex("movies/a.mp4");
  EXPECT_EQ(server->state(addTarget(url, "movies/a.mp4", "&taskid=" + id, "/download/readd")).get("code").asInt(), 1);
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{id, core::common::md5Hex("h.mp4")}));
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

  struct Case {
    const char* target;
    int code;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"/download/up?taskid=d", 1, {"d", "c", "b", "a"}},
      {"/download/down?taskid=a", 1, {"d", "c", "b", "a"}},
      {"/download/up?taskid=b", 1, {"d", "b", "c", "a"}},
      {"/download/down?taskid=d", 1, {"b", "d", "c", "a"}},
      {"/download/prefer?taskid=a", 1, {"a", "b", "d", "c"}},
      {"/download/up?taskid=zz", 0, {"a", "b", "d", "c"}},
  };
  for (const Case& row : cases) {
    const json::Value state = server->state(row.target);
    EXPECT_EQ(state.get("code").asInt(), row.code) << row.target;
    EXPECT_EQ(state.get("msg").asString(), row.code == 1 ? " successes" : " failed");
    EXPECT_EQ(listed("taskid"), row.order) << row.target;
  }
  // Moving does not renumber; the running transfers went back to pending
  // and the passes start the front of the new order.
  EXPECT_EQ(listed("priority"), (std::vector<std::string>{"4", "3", "1", "2"}));
  EXPECT_TRUE(waitForStates({"started", "started", "started", "pending"}));
}

TEST_F(DownloadManagerTest, PauseAndResumeWithoutTaskIdActOnEveryTask) {
  server->start();
  EXPECT_EQ(server->state("/download/pause").get("code").asInt(), 0);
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
  ASSERT_TRUE(server->runUntil([&] {
    return core::common::pathExists(root() + "/a.mp4.tmp") && core::common::pathExists(root() + "/c.mp4.tmp");
  }));
  testing_support::writeFile(root() + "/b.mp4", "finished before");
  EXPECT_EQ(server->state("/download/remove?taskid=b").get("code").asInt(), 1);
  EXPECT_TRUE(core::common::pathExists(root() + "/b.mp4"));
  EXPECT_EQ(server->state("/download/delete?taskid=a&del_file=1").get("code").asInt(), 1);
  EXPECT_FALSE(core::common::pathExists(root() + "/a.mp4.tmp"));
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"c"}));
  // Without a task id "deleteall" takes the first record only, with its
  // files.
  ASSERT_EQ(add("d", "&taskid=d"), 1);
  EXPECT_EQ(server->state("/download/deleteall").get("code").asInt(), 1);
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(core::common::pathExists(root() + "/d.mp4.tmp"));
  EXPECT_EQ(server->state("/download/delete?taskid=zz").get("code").asInt(), 0);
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
  ASSERT_TRUE(json::Reader().parse(testing_support::readFile(stateFile()), saved));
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

TEST_F(DownloadManagerTest, MissingDirectoryPausesAndBrokenFilesStartEmpty) {
  // The started record's directory is gone: it waits paused.
  writeStateFile({{Item::kStarted, "gone"}});
  server->start();
  EXPECT_EQ(listed("stateName"), (std::vector<std::string>{"paused"}));
  // Nothing started, nothing saved yet: the time is the file's.
  EXPECT_EQ(server->downloads->lastSaveTime(), 1'600'000'000'000'000);
  server.reset();

  for (const std::string& text : {std::string("{\"items\":[{\"id\":"), std::string("[1,2]"), std::string()}) {
    testing_support::writeFile(stateFile(), text);
    server = std::make_unique<DownloadServer>(io, *services.environment);
    server->start();
    EXPECT_EQ(server->resources().size(), 0u) << text;
    server.reset();
  }
  EXPECT_TRUE(services.logs.contains("Parse json from(" + stateFile() + "), data(size: 16) failed"));
  EXPECT_TRUE(services.logs.contains("Read from file(" + stateFile() + ") failed"));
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

TEST_F(DownloadManagerTest, SavesGatherChangesAndLeaveTheLoopToTheWriter) {
  ::mkdir(root().c_str(), 0700);
  // Paused records: no transfer changes anything behind the test's back.
  writeStateFile({{Item::kPaused, "a"}, {Item::kPaused, "b"}, {Item::kPaused, "c"}});
  const std::string untouched = testing_support::readFile(stateFile());
  const auto savedIds = [&] {
    json::Value saved;
    EXPECT_TRUE(json::Reader().parse(testing_support::readFile(stateFile()), saved));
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
  EXPECT_EQ(testing_support::readFile(stateFile()), untouched);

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
  ASSERT_TRUE(json::Reader().parse(testing_support::readFile(stateFile()), saved));
  EXPECT_EQ(saved.get("lastSaveTime").asInt64(), server->downloads->lastSaveTime());
  EXPECT_FALSE(core::common::pathExists(stateFile() + ".tmp"));

  // A request is answered once its change is on the disk, without waiting
  // for the moment's other changes.
  ASSERT_EQ(server->state("/download/prefer?taskid=c").get("code").asInt(), 1);
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(server->downloads->savesStarted(), 3u);

  // The stop writes what is unsaved at once; after it nothing comes back.
  prefer("b");
  server->server->shutdown();
  EXPECT_EQ(savedIds(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(server->downloads->items().size(), 0u);
  const std::string last = testing_support::readFile(stateFile());
  clock->advanceSeconds(6);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing_support::readFile(stateFile()), last);
  EXPECT_EQ(server->downloads->savesStarted(), 3u);
}

TEST_F(DownloadManagerTest, AFailedSaveIsTriedAgain) {
  ::mkdir(root().c_str(), 0700);
  writeStateFile({{Item::kPaused, "a"}, {Item::kPaused, "b"}});
  // The writer cannot make its second file.
  const std::string blocker = stateFile() + ".tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  server->start();
  const json::Value failed = server->state("/download/prefer?taskid=b");
  EXPECT_EQ(failed.get("code").asInt(), 0);
  EXPECT_EQ(failed.get("msg").asString(), " failed: not saved: Is a directory");
  EXPECT_EQ(server->downloads->savesFailed(), 1u);
  EXPECT_TRUE(services.logs.contains("Open file(" + blocker + ") to write failed"));
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  clock->advanceMicros(Manager::kTickInterval);
  ASSERT_TRUE(server->runUntil([&] { return server->downloads->savesWritten() == 1; }));
  json::Value saved;
  ASSERT_TRUE(json::Reader().parse(testing_support::readFile(stateFile()), saved));
  EXPECT_EQ(saved.get("items")[0].get("id").asString(), "b");
}

TEST_F(DownloadManagerTest, AFullDiskLosesNoAnsweredChange) {
  ::mkdir(root().c_str(), 0700);
  // The store refuses writes while the disk is full; the file stays as the
  // last save left it.
  std::atomic<bool> full{false};
  server->downloads->setStateStore([&full](const std::string& path, const std::string& text) {
    return full ? ENOSPC : StateFileWriter::storeWhole(path, text);
  });
  server->start();
  // What a crash now would leave: the tasks of the state file.
  const auto onDisk = [&] {
    std::list<std::shared_ptr<Item>> items;
    int64_t saveTime = 0;
    EXPECT_TRUE(Manager::readState(testing_support::readFile(stateFile()), root(), items, saveTime));
    std::vector<std::string> ids;
    for (const std::shared_ptr<Item>& item : items) ids.push_back(item->id);
    return ids;
  };
  // Answered once on the disk.
  ASSERT_EQ(add("a", "&taskid=a"), 1);
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"a"}));
  ASSERT_EQ(add("b", "&taskid=b"), 1);
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"b", "a"}));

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
  state = server->state("/download/delete?taskid=a&del_file=1");
  EXPECT_EQ(state.get("code").asInt(), 0);
  EXPECT_EQ(state.get("msg").asString(), " failed: " + cause);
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
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"c", "b"}));
  ASSERT_EQ(add("d", "&taskid=d"), 1);
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"d", "c", "b"}));

  // A new engine on the directory lists what was answered as done.
  server.reset();
  server = std::make_unique<DownloadServer>(io, *services.environment);
  server->start();
  EXPECT_EQ(listed("taskid"), (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_TRUE(waitForStates({"started", "started", "paused"}));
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
