// Things left in the engine program's folders that are not plain files of its
// own, as another program, a restored backup or a user may leave them: a
// second link of a file outside, a FIFO, a link to a file outside and a
// directory, at the names of a download's temporary and final files, at the
// state file's temporary name and as the state file itself. Against a
// transfer, a resume, a delete and a save, each operation fails with its
// cause (or, where the name is made anew, succeeds on a file of its own),
// nothing outside changes, the event loop answers "/state/ok" and the program
// ends by itself on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/core/entrance/api/loop_watch_test_util.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_file_writer.h"
#include "testing/cdn_fixture.h"
#include "testing/engine_settings.h"
#include "testing/temp_dir.h"

// Named apart: the test files of this folder are compiled together.
namespace planted_files {

using logic::download::Item;
using testing_support::askLoopback;
using testing_support::EngineProcess;

// The program's own bound on its stop is 60 s; past this the child is killed.
constexpr double kStopWaitSeconds = 90;
// A request whose answer waits for a save of the download list.
constexpr int kSavedAnswerSeconds = 60;

enum class Plant { kNothing, kSecondLink, kFifo, kLink, kDirectory };

const char* plantName(Plant plant) {
  switch (plant) {
    case Plant::kNothing:
      return "nothing";
    case Plant::kSecondLink:
      return "a second link of a file outside";
    case Plant::kFifo:
      return "a FIFO";
    case Plant::kLink:
      return "a link to a file outside";
    case Plant::kDirectory:
      return "a directory";
  }
  return "";
}

// What the open of a planted name says, after the name.
std::string causeOf(Plant plant) {
  switch (plant) {
    case Plant::kSecondLink:
      return ": a file of 2 links";
    case Plant::kFifo:
      return ": not a regular file";
    case Plant::kLink:
      return " is a link";
    case Plant::kDirectory:
      return ": a directory";
    case Plant::kNothing:
      break;
  }
  return "";
}

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class EnginePlantedFilesTest : public ::testing::Test {
 protected:
  std::string outsideFile(const std::string& name) const { return outside.file(name); }

  // Puts the thing at path; a file outside it reaches holds "outside <name>".
  void plant(Plant what, const std::string& path, const std::string& name) {
    const std::string target = outsideFile(name);
    if (what == Plant::kSecondLink || what == Plant::kLink) {
      testing_support::writeFile(target, "outside " + name);
      outsideBytes[target] = "outside " + name;
    }
    switch (what) {
      case Plant::kSecondLink:
        ASSERT_EQ(::link(target.c_str(), path.c_str()), 0) << path;
        break;
      case Plant::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        break;
      case Plant::kLink:
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        break;
      case Plant::kDirectory:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        break;
      case Plant::kNothing:
        break;
    }
  }
  // Every file outside holds its bytes, and nothing else was made there.
  void expectOutsideUntouched() {
    std::map<std::string, core::common::FileInfo> entries;
    ASSERT_TRUE(core::common::listDirectory(outside.path(), entries, false));
    EXPECT_EQ(entries.size(), outsideBytes.size());
    for (const auto& [path, bytes] : outsideBytes) {
      const std::string now = testing_support::readFile(path);
      EXPECT_EQ(now.size(), bytes.size()) << path;
      EXPECT_EQ(now, bytes) << path;
    }
  }

  // The body of GET target, "" when no whole answer came within seconds.
  static std::string body(const EngineProcess& engine, const std::string& target, int seconds) {
    const std::string reply = askLoopback(engine.port(), target, seconds);
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
  }
  static json::Value answer(const EngineProcess& engine, const std::string& target, int seconds = 10) {
    json::Value value;
    const std::string text = body(engine, target, seconds);
    EXPECT_TRUE(json::Reader().parse(text, value)) << target << ": " << text;
    return value;
  }
  // {"code","msg"} of a download route, answered once its change is saved.
  static json::Value state(const EngineProcess& engine, const std::string& target) {
    return answer(engine, target, kSavedAnswerSeconds).get("state");
  }
  static json::Value listed(const EngineProcess& engine) {
    return answer(engine, "/state/downloads").get("state").get("resources");
  }
  std::string addTarget(const std::string& path, const std::string& id) const {
    return "/download/add?enc=base64&url=" +
           core::common::urlEncode(core::common::base64Encode(cdn.url("/f/" + id + ".bin"))) +
           "&filepath=" + path + "&taskid=" + id;
  }
  // The loop answers "/state/ok" within the socket's time-outs.
  static void expectLoopAnswers(const EngineProcess& engine) {
    EXPECT_TRUE(testing_support::stateOk(engine.port())) << "no answer to /state/ok";
  }
  // SIGTERM ends the program by itself, before its own bound on the stop.
  static void expectEndsOnSigterm(EngineProcess& engine) {
    const int status = engine.terminate(kStopWaitSeconds);
    const std::string log = engine.log();
    EXPECT_EQ(status, 0) << (log.find("still running after the stop's grace time") != std::string::npos
                                 ? "the stop needed its grace time\n"
                                 : "")
                         << testing_support::logTail(log, 30);
  }

  testing_support::TempDir dir;
  testing_support::TempDir outside;
  // The files outside and the bytes they must keep.
  std::map<std::string, std::string> outsideBytes;
  testing_support::CdnFixture cdn;
  const std::string settings = testing_support::EngineSettings().json();
};

// A download's temporary file (and its final file) planted before the
// transfer opens it: at the start (records that were running), at a resume
// and at a delete with the files.
TEST_F(EnginePlantedFilesTest, ADownloadsFilesAreOnlyFilesOfItsOwn) {
  const std::string data = dir.file("data");
  const std::string root = data + "/downloads";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  enum class Operation { kStart, kResume, kDelete };
  struct Row {
    const char* id;
    Operation operation;
    Plant atTemporary;
    Plant atFile;
  };
  const Row rows[] = {
      {"t-second", Operation::kStart, Plant::kSecondLink, Plant::kNothing},
      {"t-fifo", Operation::kStart, Plant::kFifo, Plant::kNothing},
      {"t-dir", Operation::kStart, Plant::kDirectory, Plant::kNothing},
      {"t-file-second", Operation::kStart, Plant::kNothing, Plant::kSecondLink},
      {"t-file-dir", Operation::kStart, Plant::kNothing, Plant::kDirectory},
      {"r-second", Operation::kResume, Plant::kSecondLink, Plant::kNothing},
      {"r-fifo", Operation::kResume, Plant::kFifo, Plant::kNothing},
      {"r-link", Operation::kResume, Plant::kLink, Plant::kNothing},
      {"d-second", Operation::kDelete, Plant::kSecondLink, Plant::kNothing},
      {"d-fifo", Operation::kDelete, Plant::kFifo, Plant::kNothing},
  };
  // Larger than a pipe holds: a transfer writing into a FIFO would wait.
  const std::string bytes(300'000, 'd');
  std::vector<Item> records;
  for (const Row& row : rows) {
    cdn.setFile(std::string("/f/") + row.id + ".bin", bytes);
    Item& item = records.emplace_back();
    item.id = row.id;
    item.url = cdn.url(std::string("/f/") + row.id + ".bin");
    item.protocol = "http";
    item.filePath = root + "/" + row.id + ".bin";
    item.tempPath = item.filePath + ".tmp";
    item.createTime = 1'600'000'000'000'000;
    item.state = row.operation == Operation::kStart ? Item::kStarted : Item::kPaused;
    // A paused transfer had its first bytes.
    if (row.operation != Operation::kStart) item.finishedSize = 10;
    plant(row.atTemporary, item.tempPath, std::string(row.id) + ".tmp");
    plant(row.atFile, item.filePath, row.id);
  }
  testing_support::writeFile(data + "/" + logic::download::Manager::kStateFileName,
                             logic::download::StateFileWriter::render(records, 1'600'000'000'000'000, root));

  EngineProcess engine(dir.file("engine.log"), data, settings);
  ASSERT_NE(engine.port(), 0) << engine.log();
  expectLoopAnswers(engine);
  const auto entry = [&](const std::string& id) {
    const json::Value list = listed(engine);
    for (const json::Value& each : list)
      if (each.get("taskid").asString() == id) return each;
    return json::Value();
  };
  // Waits (real time, bounded) until the task is neither running nor waiting.
  const auto settled = [&](const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    json::Value task;
    while (std::chrono::steady_clock::now() < deadline) {
      task = entry(id);
      const std::string name = task.get("stateName").asString();
      if (name != "started" && name != "pending") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return task;
  };
  for (const Row& row : rows) {
    const std::string temporary = root + "/" + row.id + ".bin.tmp";
    const std::string file = root + "/" + row.id + ".bin";
    SCOPED_TRACE(std::string(row.id) + ": " + plantName(row.atTemporary) + " as its temporary file, " +
                 plantName(row.atFile) + " as its file");
    if (row.operation == Operation::kResume) {
      ASSERT_EQ(state(engine, std::string("/download/resume?taskid=") + row.id).get("code").asInt(), 1);
    }
    if (row.operation == Operation::kDelete) {
      const json::Value deleted = state(engine, std::string("/download/delete?del_file=1&taskid=") + row.id);
      EXPECT_EQ(deleted.get("code").asInt(), 1) << deleted.toStyledString();
      EXPECT_EQ(deleted.get("msg").asString(), " successes");
      // The name itself went, never what it reached.
      EXPECT_FALSE(present(temporary));
      EXPECT_TRUE(entry(row.id).isNull());
    } else {
      const json::Value task = settled(row.id);
      if (row.atFile == Plant::kSecondLink) {
        // Moved over the name: the file outside keeps its bytes.
        EXPECT_EQ(task.get("stateName").asString(), "finished") << task.toStyledString();
        EXPECT_EQ(testing_support::readFile(file), bytes);
      } else if (row.atFile == Plant::kDirectory) {
        EXPECT_EQ(task.get("stateName").asString(), "failed") << task.toStyledString();
        EXPECT_EQ(task.get("errorDetails").asString(),
                  "move file failed: \"" + temporary + "\" to \"" + file + "\": Is a directory");
      } else {
        EXPECT_EQ(task.get("stateName").asString(), "failed") << task.toStyledString();
        EXPECT_EQ(task.get("errorDetails").asString(),
                  "open file failed: \"" + temporary + "\"" + causeOf(row.atTemporary));
        EXPECT_TRUE(present(temporary));
      }
    }
    expectOutsideUntouched();
    expectLoopAnswers(engine);
  }
  // The failed tasks go with their files: the names left at their temporary
  // files go, never what they reached, and no transfer holds the delete. A
  // directory is not removed, and the delete says so.
  for (const Row& row : rows) {
    if (row.operation == Operation::kDelete || row.atFile != Plant::kNothing) continue;
    SCOPED_TRACE(std::string(row.id) + " deleted");
    const std::string temporary = root + "/" + row.id + ".bin.tmp";
    const json::Value deleted = state(engine, std::string("/download/delete?del_file=1&taskid=") + row.id);
    if (row.atTemporary == Plant::kDirectory) {
      EXPECT_NE(deleted.get("msg").asString().find("\"" + temporary + "\": Is a directory"), std::string::npos)
          << deleted.toStyledString();
      EXPECT_TRUE(core::common::getFileInfo(temporary).isDirectory);
    } else {
      EXPECT_EQ(deleted.get("msg").asString(), " successes") << deleted.toStyledString();
      EXPECT_FALSE(present(temporary));
    }
    expectOutsideUntouched();
    expectLoopAnswers(engine);
  }
  expectEndsOnSigterm(engine);
  expectOutsideUntouched();
}

// The state file's temporary name planted before a save: the save makes it
// anew and writes its own file (a directory there fails the save, and the
// add that waited for it, with the cause). The state file itself a FIFO: it
// is not read, the list starts empty with one line that says why, the FIFO
// stays, and saves fail with their cause rather than write over it.
TEST_F(EnginePlantedFilesTest, TheStateFilesAreOnlyFilesOfItsOwn) {
  const std::string data = dir.file("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string stateFile = data + "/" + logic::download::Manager::kStateFileName;
  const std::string temporary = stateFile + ".tmp";
  {
    EngineProcess engine(dir.file("save.log"), data, settings);
    ASSERT_NE(engine.port(), 0) << engine.log();
    const Plant plants[] = {Plant::kLink, Plant::kSecondLink, Plant::kFifo, Plant::kDirectory};
    int added = 0;
    for (const Plant what : plants) {
      SCOPED_TRACE(plantName(what));
      const std::string id = "s" + std::to_string(++added);
      plant(what, temporary, "state-" + id);
      cdn.setFile("/f/" + id + ".bin", "x");
      const json::Value reply = state(engine, addTarget(id + ".bin", id));
      if (what == Plant::kDirectory) {
        EXPECT_EQ(reply.get("code").asInt(), logic::download::Manager::kException) << reply.toStyledString();
        EXPECT_EQ(reply.get("msg").asString(), "not saved: Is a directory");
        EXPECT_TRUE(core::common::getFileInfo(temporary).isDirectory);
      } else {
        EXPECT_EQ(reply.get("code").asInt(), 1) << reply.toStyledString();
        EXPECT_FALSE(present(temporary));
        json::Value saved;
        ASSERT_TRUE(json::Reader().parse(testing_support::readFile(stateFile), saved));
        EXPECT_EQ(saved.get("items").size(), static_cast<unsigned>(added));
      }
      expectOutsideUntouched();
      expectLoopAnswers(engine);
    }
    ASSERT_EQ(::rmdir(temporary.c_str()), 0);
    expectEndsOnSigterm(engine);
  }

  ASSERT_EQ(::rename(stateFile.c_str(), dir.file("kept.json").c_str()), 0);
  plant(Plant::kFifo, stateFile, "state");
  EngineProcess engine(dir.file("fifo.log"), data, settings);
  ASSERT_NE(engine.port(), 0) << engine.log();
  expectLoopAnswers(engine);
  EXPECT_EQ(listed(engine).size(), 0u);
  cdn.setFile("/f/late.bin", "x");
  const json::Value reply = state(engine, addTarget("late.bin", "late"));
  EXPECT_EQ(reply.get("code").asInt(), logic::download::Manager::kException) << reply.toStyledString();
  EXPECT_EQ(reply.get("msg").asString(), "not saved: the damaged state file is not kept (not a regular file)");
  expectLoopAnswers(engine);
  expectEndsOnSigterm(engine);
  const std::string log = engine.log();
  const std::string line = "State file(" + stateFile + ") cannot be read (not a regular file): not kept (not a "
                           "regular file), so it is not written over; 0 whole record(s)";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << testing_support::logTail(log, 40);
  struct stat st;
  ASSERT_EQ(::lstat(stateFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace planted_files
