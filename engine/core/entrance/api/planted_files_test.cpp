// Things left in the engine program's folders that are not plain files of its
// own, as another program, a restored backup or a user may leave them: a
// second link of a file outside, a FIFO, a link to a file outside and a
// directory, at the names of a download's temporary and final files, at the
// state file's temporary name and as the state file itself. Against a
// transfer, a resume, a delete and a save, each operation fails with its
// cause (or, where the name is made anew or is one of several names of a
// file, succeeds on a file of its own),
// nothing outside changes, the event loop answers "/state/ok" and the program
// ends by itself on SIGTERM. And a link to a folder outside, a FIFO and a file
// at the names of the folders the engine makes in its data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/hash.h"
#include "engine/core/entrance/api/engine_process_test_util.h"
#include "engine/core/entrance/api/loop_watch_test_util.h"
#include "engine/core/storage/cache_bucket.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_file_writer.h"
#include "engine/logic/download/state_journal.h"
#include "testing/cdn_fixture.h"
#include "testing/engine_settings.h"
#include "testing/media.h"
#include "testing/service_fixtures.h"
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

enum class Plant { kNothing, kSecondLink, kFifo, kLink, kDirectory, kFile };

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
    case Plant::kFile:
      return "a file";
  }
  return "";
}

// What the open of a planted name says, after the name.
std::string causeOf(Plant plant) {
  switch (plant) {
    case Plant::kFifo:
      return ": not a regular file";
    case Plant::kLink:
      return " is a link";
    case Plant::kDirectory:
      return ": a directory";
    case Plant::kNothing:
    case Plant::kSecondLink:
    case Plant::kFile:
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
      case Plant::kFile:
        testing_support::writeFile(path, "a file of " + name);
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
  // The task's entry in the listing; null when it is not listed.
  static json::Value listedTask(const EngineProcess& engine, const std::string& id) {
    const json::Value list = listed(engine);
    for (const json::Value& each : list)
      if (each.get("taskid").asString() == id) return each;
    return json::Value();
  }
  // Waits (real time, bounded) until the task is neither running nor waiting.
  static json::Value settledTask(const EngineProcess& engine, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    json::Value task;
    while (std::chrono::steady_clock::now() < deadline) {
      task = listedTask(engine, id);
      const std::string name = task.get("stateName").asString();
      if (name != "started" && name != "pending") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return task;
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
  const auto entry = [&](const std::string& id) { return listedTask(engine, id); };
  const auto settled = [&](const std::string& id) { return settledTask(engine, id); };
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
      if (row.atFile != Plant::kNothing) {
        // Never moved over what is at its name: both stay, the download
        // beside it under a free name, said.
        const std::string kept = root + "/" + row.id + "(1).bin";
        EXPECT_EQ(task.get("stateName").asString(), "failed") << task.toStyledString();
        EXPECT_EQ(task.get("errorDetails").asString(),
                  "move file failed: a file is at \"" + file + "\"; the download is kept whole beside it as \"" + kept +
                      "\"");
        EXPECT_TRUE(testing_support::readFile(kept) == bytes);
      } else if (row.atTemporary == Plant::kSecondLink) {
        // A file of its own first, with the bytes it had (copied beside it
        // and moved over its name): the transfer goes on from there.
        EXPECT_EQ(task.get("stateName").asString(), "finished") << task.toStyledString();
        EXPECT_EQ(testing_support::readFile(file).size(), bytes.size());
        EXPECT_FALSE(present(temporary));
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

// The state file's temporary name of an earlier version planted before a
// save: the save is the one writer's, with a new name of its own, so what is
// there (a link, a second link, a FIFO, a directory) is neither written
// through, waited for nor in its way, and stays. The state file itself a FIFO: it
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
      ::unlink(temporary.c_str());
      plant(what, temporary, "state-" + id);
      cdn.setFile("/f/" + id + ".bin", "x");
      const json::Value reply = state(engine, addTarget(id + ".bin", id));
      EXPECT_EQ(reply.get("code").asInt(), 1) << reply.toStyledString();
      EXPECT_TRUE(present(temporary));
      // The list the state file and its journal hold together.
      json::Value saved;
      ASSERT_TRUE(json::Reader().parse(
          logic::download::journaledListText(testing_support::readFile(stateFile),
                                             testing_support::readFile(data + "/" + logic::download::kJournalFileName)),
          saved));
      EXPECT_EQ(saved.get("items").size(), static_cast<unsigned>(added));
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

// What is left at the names of the folders the engine makes in its data
// directory: the disk bucket's, the data cache's and the download directory
// it makes when none is named. A link to a folder outside that holds files of
// the names the engine would use there, old files and "*.tmp" files; a FIFO;
// a file. Three starts, each with a different thing at each folder, against
// the start (the cache's trim), a play that would fill the disk bucket, a
// download into the download directory and the stop: each folder is said once
// with its cause, its store is off (the play plays from memory, no cache, the
// download fails with the cause), "/state/ok" answers, the program ends by
// itself, and nothing at the names or behind them changes.
TEST_F(EnginePlantedFilesTest, TheDataDirectorysFoldersAreOnlyFoldersOfItsOwn) {
  // An on-demand stream of a few segments, asked for by name: a URL of
  // 127.0.0.1 names the engine's own data cache.
  constexpr int kSegments = 4;
  const std::string stream = "http://localhost:" + std::to_string(cdn.port()) + "/vod/index.m3u8";
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
  std::vector<std::string> segments;
  for (int i = 0; i < kSegments; ++i) {
    std::string bytes(188 * 700, '\0');
    for (size_t at = 0; at < bytes.size(); ++at)
      bytes[at] = static_cast<char>(at % 188 == 0 ? 0x47 : (at + static_cast<size_t>(i)) % 251);
    cdn.setFile("/vod/seg" + std::to_string(i) + ".ts", bytes, "video/mp2t");
    segments.push_back(bytes);
    playlist += "#EXTINF:2.000,\nseg" + std::to_string(i) + ".ts\n";
  }
  cdn.setFile("/vod/index.m3u8", playlist + "#EXT-X-ENDLIST\n");

  struct Folder {
    const char* name;
    // Files of the names the engine would use in it.
    std::vector<std::string> names;
  };
  std::vector<std::string> blocks;
  const std::string channel = core::common::md5Hex(stream);
  for (int i = 0; i < kSegments; ++i) blocks.push_back("channel---" + channel + "-" + std::to_string(i) + ".block");
  const Folder folders[] = {
      {"ozm-buckets", blocks},
      {"ozm-dcaches", {core::storage::CacheBucket::fileName(stream)}},
      {"downloads", {"dl.bin", "dl.bin.tmp"}},
  };
  // Each thing at each folder once; both links in the first start, where an
  // engine that followed the disk bucket's link would go on to open the
  // cache and trim it.
  const Plant runs[][3] = {
      {Plant::kLink, Plant::kLink, Plant::kFifo},
      {Plant::kFifo, Plant::kFile, Plant::kLink},
      {Plant::kFile, Plant::kFifo, Plant::kFile},
  };
  // The service's time answers at once: a channel opens once it has it.
  testing_support::TimeFixture time{static_cast<int64_t>(std::time(nullptr))};
  const std::string settingsWithCache = testing_support::EngineSettings()
                                            .set("core.envoriment.serviceHost.api", time.host())
                                            .set("core.data.cacheEnabled", true)
                                            .json();
  // The folders outside, each file with its bytes and modification time.
  testing_support::TempDir outsideFolders;
  using Files = std::map<std::string, std::pair<std::string, time_t>>;
  const auto filesIn = [](const std::string& folder) {
    std::map<std::string, core::common::FileInfo> entries;
    core::common::listDirectory(folder, entries, true);
    Files files;
    for (const auto& [name, info] : entries)
      files[name] = {testing_support::readFile(folder + "/" + name), info.mtime};
    return files;
  };
  std::map<std::string, Files> outsideFiles;
  int run = 0;
  for (const auto& plants : runs) {
    const std::string data = dir.file("folders" + std::to_string(++run));
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    std::map<std::string, struct stat> planted;
    for (size_t f = 0; f < std::size(folders); ++f) {
      const std::string at = data + "/" + folders[f].name;
      if (plants[f] == Plant::kLink) {
        const std::string target = outsideFolders.file(std::string(folders[f].name) + "-" + std::to_string(run));
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        std::vector<std::string> names = folders[f].names;
        names.insert(names.end(), {"holiday.jpg", "movie.mp4.tmp"});
        for (const std::string& name : names) testing_support::writeFile(target + "/" + name, "outside " + name);
        // Older than anything the cache keeps.
        const struct timespec old[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (target + "/holiday.jpg").c_str(), old, 0), 0);
        outsideFiles[target] = filesIn(target);
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
      } else if (plants[f] == Plant::kFifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else {
        plant(plants[f], at, folders[f].name);
      }
      ASSERT_EQ(::lstat(at.c_str(), &planted[at]), 0);
    }
    const auto thing = [](Plant what) { return what == Plant::kLink ? "a link to a folder outside" : plantName(what); };
    SCOPED_TRACE(std::string("start ") + std::to_string(run) + ": " + thing(plants[0]) + " as ozm-buckets, " +
                 thing(plants[1]) + " as ozm-dcaches, " + thing(plants[2]) + " as downloads");

    EngineProcess engine(dir.file("folders" + std::to_string(run) + ".log"), data, settingsWithCache);
    ASSERT_NE(engine.port(), 0) << engine.log();
    expectLoopAnswers(engine);
    // The download fails with the cause (before the play: downloads wait
    // while a channel is open).
    const std::string id = "dl" + std::to_string(run);
    cdn.setFile("/f/" + id + ".bin", "downloaded");
    ASSERT_EQ(state(engine, addTarget("dl.bin", id)).get("code").asInt(), 1);
    const json::Value task = settledTask(engine, id);
    EXPECT_EQ(task.get("stateName").asString(), "failed") << task.toStyledString();
    EXPECT_EQ(task.get("errorDetails").asString(),
              "open file failed: download directory \"" + data + "/downloads\" is not a directory of its own");
    // Its name is free: nothing behind a link is looked at.
    const std::string temporary = task.get("tempPath").asString();
    EXPECT_EQ(core::common::parentDirectory(temporary), data + "/downloads");
    EXPECT_TRUE(logic::download::isPartName(core::common::fileName(temporary))) << temporary;
    expectLoopAnswers(engine);
    // The play plays, from memory.
    const std::string query =
        "/play?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(stream)) + "&multi=1";
    const std::string answered = body(engine, query, 60);
    const std::vector<std::string> lines = testing_support::segmentLines(answered);
    ASSERT_EQ(lines.size(), segments.size()) << answered;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(body(engine, lines[i], 60), segments[i]) << lines[i];
    expectLoopAnswers(engine);
    expectEndsOnSigterm(engine);

    const std::string log = engine.log();
    const auto count = [&](const std::string& text) {
      size_t found = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      return found;
    };
    for (const char* name : {"ozm-buckets", "ozm-dcaches", "downloads"}) {
      const std::string at = data + "/" + name;
      EXPECT_EQ(count("\"" + at + "\" is not a directory of its own"), 1u)
          << name << "\n" << testing_support::logTail(log, 40);
    }
    EXPECT_EQ(count("Disk bucket directory(" + data + "/ozm-buckets) not used, blocks are kept in memory ("), 1u);
    EXPECT_EQ(count("Open to create block directory(" + data + "/ozm-dcaches) failed ("), 1u);
    for (const auto& [at, before] : planted) {
      struct stat now;
      ASSERT_EQ(::lstat(at.c_str(), &now), 0) << at;
      EXPECT_EQ(now.st_ino, before.st_ino) << at;
      EXPECT_EQ(now.st_mode, before.st_mode) << at;
      EXPECT_EQ(now.st_mtime, before.st_mtime) << at;
    }
    for (const auto& [folder, files] : outsideFiles) EXPECT_EQ(filesIn(folder), files) << folder;
  }
}

}  // namespace planted_files
