/*
 * Drives Log through real files, captured console streams and an output callback, then checks what
 * each received. The LogTest fixture gives every test a new directory and logger, while the table
 * tests for rotation and file loss make one Log per row, so capacities and refusal flags do not
 * carry over. Folders have to be set before open, which already goes through them. The size limit
 * is compared with the file position before a line is written, so the line that finds the file
 * full lands in the new one.
 */
#include "engine/core/common/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "base/own_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/text.h"
#include "testing/temp_dir.h"

namespace core::common {
namespace {

using testing_support::readFile;
using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds each callback line as (level, message), without the time, thread and line-end parts.
// Notices written through sayInFile arrive here too, but not the "New file start" line, which
// rotate prints to the file alone.
struct Captured {
  std::vector<std::pair<uint32_t, std::string>> lines;
};

void captureCallback(void* user, uint32_t level, const char* fmt, va_list args) {
  // Formatted at once, since args is valid only until the callback returns.
  static_cast<Captured*>(user)->lines.emplace_back(level, vformat(fmt, args));
}

// A log file placed in folder as the start places one in its data
// directory.
std::shared_ptr<const EngineFolders> ownLogFolders(const std::string& folder, const std::string& file) {
  std::string failure;
  std::shared_ptr<EngineFolders> folders = EngineFolders::open(folder, failure);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. On failure the
  // null goes to setFolders, and the log is then opened by its path.
  EXPECT_NE(folders, nullptr) << failure;
  if (folders) folders->placeLog(file);
  return folders;
}

// Members are destroyed in reverse order, so log closes its file before dir is destroyed. A
// Captured local to a test is gone before log is, which works because ~Log closes without calling
// the callback.
class LogTest : public ::testing::Test {
 protected:
  // What an info and an error line wrote to standard output and standard
  // error.
  std::pair<std::string, std::string> consoleOfInfoAndError() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    log.info("info-line");
    log.error("error-line");
    // Both captures are ended before returning, since gtest allows one capture per stream at a
    // time.
    std::string out = ::testing::internal::GetCapturedStdout();
    return {out, ::testing::internal::GetCapturedStderr()};
  }

  TempDir dir;
  Log log;
};

TEST_F(LogTest, LineFormInFile) {
  ASSERT_TRUE(log.open(LOG_FILE, dir.file("ozm.log"), true, false));
  EXPECT_GT(log.info("core::entrance::MainService(%d)::Initializing", 97), 0);
  log.close();
  const std::string text = readFile(dir.file("ozm.log"));
  std::regex form(
      R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - INF\] \[\d+/\d+\] core::entrance::MainService\(97\)::Initializing\r\n$)");
  // regex_match has to cover the whole text, so the file holds this one line and nothing else.
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST_F(LogTest, LineFormSwitches) {
  log.setTimeFlag(false);
  log.setThreadFlag(false);
  log.setCrlfFlag(false);
  ASSERT_TRUE(log.open(LOG_FILE, dir.file("plain.log"), true, false));
  log.warning("w%d", 1);
  log.close();
  EXPECT_EQ(readFile(dir.file("plain.log")), "[WRN] w1");
}

TEST_F(LogTest, LevelMaskAndCallback) {
  Captured captured;
  log.setOutputCallback(captureCallback, &captured);
  // An output mask of 0 with no path opens nothing; the callback still gets lines, as write calls
  // it after writeLine whatever that wrote.
  log.open(0, "", true, false);
  // 254 is all eight low bits but 1, which is LOG_TRC, so trace lines are off until setLevels(255)
  // adds that bit. A masked line returns 0 before it is formatted and does not reach the callback.
  EXPECT_EQ(log.getLevels(), 254u);
  EXPECT_EQ(log.trace("hidden %d", 1), 0);
  EXPECT_EQ(log.info("shown %d", 2), 0);  // output mask 0: nothing written
  log.error("err %s", "x");
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_EQ(captured.lines[0], std::make_pair(uint32_t{LOG_INF}, std::string("shown 2")));
  EXPECT_EQ(captured.lines[1], std::make_pair(uint32_t{LOG_ERR}, std::string("err x")));

  EXPECT_EQ(log.setLevels(255), 254u);
  log.trace("now %d", 3);
  EXPECT_EQ(captured.lines.size(), 3u);

  log.setOutputCallback(nullptr, nullptr);
  log.info("after removal");
  EXPECT_EQ(captured.lines.size(), 3u);
}

TEST_F(LogTest, SplitFilesAndConsoles) {
  ASSERT_TRUE(log.open(LOG_FILE | LOG_STDOUT | LOG_STDERR, dir.file("ozm.log"), true, true));
  const auto [out, err] = consoleOfInfoAndError();
  log.close();
  EXPECT_THAT(readFile(dir.file("ozm-out.log")), HasSubstr("info-line"));
  EXPECT_THAT(readFile(dir.file("ozm-out.log")), Not(HasSubstr("error-line")));
  EXPECT_THAT(readFile(dir.file("ozm-err.log")), HasSubstr("error-line"));
  EXPECT_THAT(out, HasSubstr("info-line"));
  EXPECT_THAT(out, Not(HasSubstr("error-line")));
  EXPECT_THAT(err, HasSubstr("error-line"));

  // Without split both go to the one file and standard output.
  ASSERT_TRUE(log.open(LOG_FILE | LOG_STDOUT | LOG_STDERR, dir.file("one.log"), true, false));
  ::testing::internal::CaptureStdout();
  log.info("info-line");
  log.error("error-line");
  const std::string out2 = ::testing::internal::GetCapturedStdout();
  log.close();
  EXPECT_THAT(out2, HasSubstr("error-line"));
  const std::string one = readFile(dir.file("one.log"));
  EXPECT_THAT(one, HasSubstr("info-line"));
  EXPECT_THAT(one, HasSubstr("error-line"));
}

TEST_F(LogTest, AnUnsplitLogWritesTheConsoleItsMaskNames) {
  struct Case {
    uint32_t types;
    bool toStdout;
    bool toStderr;
  } cases[] = {
      {LOG_STDOUT, true, false},
      {LOG_STDERR, false, true},
      {LOG_STDOUT | LOG_STDERR, true, false},
      {LOG_FILE, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types);
    // The empty path means no file is opened even for LOG_FILE. The same Log is opened again for
    // each row: closing clears the two file outputs and leaves the console streams in place.
    ASSERT_TRUE(log.open(c.types, "", true, false));
    const auto [out, err] = consoleOfInfoAndError();
    for (const char* line : {"info-line", "error-line"}) {
      EXPECT_EQ(out.find(line) != std::string::npos, c.toStdout) << line << " in [" << out << "]";
      EXPECT_EQ(err.find(line) != std::string::npos, c.toStderr) << line << " in [" << err << "]";
    }
  }
}

// Rotation puts "-backup" before the extension; a name without one takes "log", and the dot in the
// folder name logs.d must not count as an extension.
TEST_F(LogTest, RotationBackupNames) {
  struct Case {
    std::string path;
    std::string backup;
  } cases[] = {
      {"engine", "engine-backup.log"},
      {"logs.d/engine", "logs.d/engine-backup.log"},
      {"ozm.log", "ozm-backup.log"},
  };
  makeDirectory(dir.file("logs.d"));
  testing_support::writeFile(dir.file("ozm-backup.log"), "an older backup");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Log local;
    local.setSizeCapacity(200);
    ASSERT_TRUE(local.open(LOG_FILE, dir.file(c.path), false, false));
    // About 95 bytes a line: the fourth line finds the file past 200 bytes.
    for (int i = 0; i < 4; ++i) local.info("line %d of some length to pass the capacity", i);
    local.close();
    const std::string backup = readFile(dir.file(c.backup));
    EXPECT_THAT(backup, HasSubstr("line 0"));
    EXPECT_THAT(backup, HasSubstr("line 2"));
    EXPECT_THAT(backup, Not(HasSubstr("an older backup")));
    const std::string current = readFile(dir.file(c.path));
    EXPECT_THAT(current, HasSubstr("Log::New file start, previous backup file is '" + dir.file(c.backup) + "'"));
    EXPECT_THAT(current, HasSubstr("line 3"));
  }
}

// What another program or a user can leave at the backup's name. A link or
// a FIFO goes as an older backup does (what a link reaches stays as it was);
// a directory stays, and the log with it: it grows on, says so once, and
// tries again after another capacity. No line is lost that was not kept.
TEST_F(LogTest, ARotationThatCannotMoveTheLogAsideKeepsIt) {
  const std::string outside = dir.file("outside");
  testing_support::writeFile(outside, "outside bytes");
  // plant puts the obstacle at the backup's name and returns 0 on success; movedAside says whether
  // the log's rename can replace it. A rename takes the place of a FIFO or a link itself, but a
  // file cannot be renamed over a directory.
  struct Row {
    const char* name;
    std::function<int(const std::string&)> plant;
    bool movedAside;
  };
  const Row rows[] = {
      {"directory", [](const std::string& at) { return ::mkdir(at.c_str(), 0700); }, false},
      {"fifo", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }, true},
      {"link", [&](const std::string& at) { return ::symlink(outside.c_str(), at.c_str()); }, true},
  };
  ::alarm(60);  // an open that waits for a FIFO's reader ends the program
  for (const Row& row : rows) {
    for (const bool own : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (own ? ", own file" : ""));
      const std::string folder = dir.file(std::string(row.name) + (own ? "-own" : ""));
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      const std::string path = folder + "/ozm.log";
      const std::string backup = folder + "/ozm-backup.log";
      ASSERT_EQ(row.plant(backup), 0);
      Log local;
      Captured captured;
      local.setOutputCallback(captureCallback, &captured);
      local.setSizeCapacity(300);
      if (own) local.setFolders(ownLogFolders(folder, path));
      ASSERT_TRUE(local.open(LOG_FILE, path, true, false));
      // About 95 bytes a line: a rotation every fourth line.
      constexpr int kLines = 12;
      for (int i = 0; i < kLines; ++i) local.info("line %02d of some length to pass the capacity", i);
      local.close();
      const std::string current = readFile(path);
      struct stat status {};
      ASSERT_EQ(::lstat(backup.c_str(), &status), 0);
      // Read only when it is a regular file, as opening a FIFO for reading can wait for a writer.
      const std::string kept = S_ISREG(status.st_mode) ? readFile(backup) : std::string();
      const std::string failed = "Log::Rotation to '" + backup + "' failed (";
      int errors = 0;
      for (const auto& [level, text] : captured.lines) errors += level == LOG_ERR ? 1 : 0;
      if (row.movedAside) {
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(current.find(failed), std::string::npos) << current;
        EXPECT_EQ(errors, 0);
      } else {
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // The twelve lines pass the capacity again after the first refusal, so a retry fails as
        // well; rotationRefused keeps that second failure from being said.
        const size_t said = current.find(failed);
        EXPECT_NE(said, std::string::npos) << current;
        if (said != std::string::npos) {
          EXPECT_EQ(current.find(failed, said + 1), std::string::npos) << "said once: " << current;
        }
        EXPECT_EQ(errors, 1);
      }
      // From the first line the backup holds, every line is in it or in the
      // log: only the lines of older backups went.
      const std::string both = kept + current;
      int first = 0;
      while (first < kLines && both.find(format("line %02d ", first)) == std::string::npos) ++first;
      for (int i = first; i < kLines; ++i) EXPECT_NE(both.find(format("line %02d ", i)), std::string::npos) << i;
      // In the moved cases a second rotation replaces the first backup, so the earliest lines are
      // gone and first is above 0. With a directory there nothing is moved and first stays 0.
      EXPECT_EQ(first > 0, row.movedAside) << both;
      EXPECT_EQ(readFile(outside), "outside bytes");
    }
  }
  ::alarm(0);
}

// A log of the engine's own folders is reached from its folder, opened once:
// a link put in place of the folder's path later leads nowhere.
TEST_F(LogTest, AnOwnLogStaysInTheFolderItWasOpenedIn) {
  const std::string folder = dir.file("data");
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // About 100 bytes a line: the fifth rotates.
  log.setSizeCapacity(350);
  // The folder is opened here, before the rename below, and the handle goes on meaning the same
  // directory under its new name.
  log.setFolders(ownLogFolders(folder, folder + "/ozm.log"));
  ASSERT_TRUE(log.open(LOG_FILE, folder + "/ozm.log", true, false));
  log.info("before the move, of some length to pass the capacity");
  ASSERT_EQ(::rename(folder.c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  // The fifth line finds about 400 bytes against 350 and rotates. The look at the name, the rename
  // and the reopening all start from the opened folder, so they happen in "moved"; by path they
  // would follow the link into elsewhere.
  for (int i = 0; i < 4; ++i) log.info("after the move %d, of some length to pass the capacity", i);
  log.close();
  std::map<std::string, FileInfo> entries;
  ASSERT_TRUE(listDirectory(elsewhere, entries, false));
  EXPECT_TRUE(entries.empty());
  const std::string backup = readFile(dir.file("moved/ozm-backup.log"));
  EXPECT_THAT(backup, HasSubstr("before the move"));
  EXPECT_THAT(backup, HasSubstr("after the move 2"));
  EXPECT_THAT(readFile(dir.file("moved/ozm.log")), HasSubstr("after the move 3"));
}

// A log removed or moved away while lines are written (a tidy-up, a file
// manager) is made again at its name: at the next rotation, or after
// kLookLines lines without one. The older backup is replaced only by a move
// of the log: a rotation due while the log is gone leaves it as it is.
TEST_F(LogTest, ALogGoneFromItsNameIsMadeAgainThere) {
  struct Row {
    const char* what;
    bool moved;
    bool rotationDue;
  };
  const Row rows[] = {
      {"removed, a rotation due", false, true},
      {"moved, a rotation due", true, true},
      {"removed, lines only", false, false},
      {"moved, lines only", true, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    for (const bool own : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (own ? ", own file" : ""));
      const std::string folder = dir.file("log" + std::to_string(n++));
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      const std::string path = folder + "/ozm.log";
      const std::string backup = folder + "/ozm-backup.log";
      // Compared byte for byte at the end: rotate returns as soon as lookAtName reports a change,
      // before anything is moved over the backup.
      testing_support::writeFile(backup, "older backup\r\n");
      Log local;
      Captured captured;
      local.setOutputCallback(captureCallback, &captured);
      // About 110 bytes a line: with 300 the third or fourth line rotates.
      local.setSizeCapacity(row.rotationDue ? 300 : 1 << 20);
      if (own) local.setFolders(ownLogFolders(folder, path));
      ASSERT_TRUE(local.open(LOG_FILE, path, true, false));
      local.info("line 00 before it goes, of some length to pass the capacity");
      local.info("line 01 before it goes, of some length to pass the capacity");
      if (row.moved) {
        // The open stream follows the file to its new name, so lines go on into moved.log until
        // the log looks at its own name.
        ASSERT_EQ(::rename(path.c_str(), (folder + "/moved.log").c_str()), 0);
      } else {
        ASSERT_EQ(::unlink(path.c_str()), 0);
      }
      const int last = row.rotationDue ? 3 : Log::kLookLines + 1;
      for (int i = 2; i <= last; ++i) local.info("line %02d after it went, of some length to pass the capacity", i);
      local.close();
      const std::string current = readFile(path);
      EXPECT_THAT(current, HasSubstr(format("line %02d ", last)));
      // An own file removed is made again before the first line after it.
      if (own && !row.moved) {
        EXPECT_THAT(current, HasSubstr("line 02 "));
      }
      const std::string said = "Log::File '" + path + "' was gone from its name, made again";
      const size_t at = current.find(said);
      EXPECT_NE(at, std::string::npos) << current;
      if (at != std::string::npos) {
        EXPECT_EQ(current.find(said, at + 1), std::string::npos) << "said once";
      }
      EXPECT_EQ(readFile(backup), "older backup\r\n");
      if (row.moved) {
        EXPECT_THAT(readFile(folder + "/moved.log"), HasSubstr("line 01 "));
      }
      int errors = 0;
      for (const auto& [level, text] : captured.lines) errors += level == LOG_ERR ? 1 : 0;
      EXPECT_EQ(errors, 0);
    }
  }
}

TEST_F(LogTest, RotationAtCapacityStartsWithNewFileLine) {
  log.setSizeCapacity(1);
  ASSERT_TRUE(log.open(LOG_FILE, dir.file("r.log"), false, false));
  log.info("first");
  log.info("second");
  log.close();
  const std::string current = readFile(dir.file("r.log"));
  EXPECT_EQ(current.find("[") , 0u);
  EXPECT_THAT(current.substr(0, current.find("\r\n")), HasSubstr("Log::New file start"));
  EXPECT_THAT(current, HasSubstr("second"));
  EXPECT_THAT(readFile(dir.file("r-backup.log")), HasSubstr("first"));
}

TEST_F(LogTest, BackupModeRotatesByAge) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ScopedManualClock clock;
  ASSERT_TRUE(log.open(LOG_FILE, dir.file("ozm.log"), false, false));
  FileInfo info;
  ASSERT_TRUE(getFileInfo(dir.file("ozm.log"), info));
  // openTime comes from the file's ctime, which the kernel sets, so the manual clock is moved to
  // that second to make the log's age start at 0. The 62 seconds added later then reach the limit
  // of 60.
  clock->set(static_cast<int64_t>(info.ctime) * 1'000'000);
  log.setBackupMode(true);
  log.setTimeCapacity(60);
  log.info("young");
  clock->advanceSeconds(62);
  log.info("old enough");
  log.close();
  // In backup mode the name carries two times, when the file was opened and when it was rotated,
  // here ctime and ctime + 62.
  const std::string expected = dir.file("ozm-" + formatTimeTemplate("{Y}-{m}-{d}T{H}.{i}.{s}", info.ctime, true) + "-" +
                                        formatTimeTemplate("{Y}-{m}-{d}T{H}.{i}.{s}", info.ctime + 62, true) + ".log");
  EXPECT_THAT(readFile(expected), HasSubstr("young"));
  EXPECT_THAT(readFile(dir.file("ozm.log")), HasSubstr("old enough"));
}

TEST_F(LogTest, FatalWritesAndCarriesOn) {
  Captured captured;
  log.setOutputCallback(captureCallback, &captured);
  ASSERT_TRUE(log.open(LOG_FILE, dir.file("f.log"), false, false));
  EXPECT_GT(log.fatal("fatal %d", 1), 0);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0].first, uint32_t{LOG_FTL});
  log.setLevels(254 & ~uint32_t{LOG_FTL});
  EXPECT_EQ(log.fatal("masked"), 0);
  log.close();
  EXPECT_THAT(readFile(dir.file("f.log")), HasSubstr("FTL] "));
  EXPECT_THAT(readFile(dir.file("f.log")), Not(HasSubstr("masked")));
}

TEST_F(LogTest, SecretsAreRedacted) {
  Captured captured;
  log.setOutputCallback(captureCallback, &captured);
  ASSERT_TRUE(log.open(LOG_FILE, dir.file("s.log"), false, false));
  log.info("GET http://gslb/live?stream_id=1&tm=123&key=abcdef&token=t0k");
  log.close();
  const std::string text = readFile(dir.file("s.log"));
  EXPECT_THAT(text, Not(HasSubstr("abcdef")));
  EXPECT_THAT(text, Not(HasSubstr("t0k")));
  EXPECT_THAT(text, HasSubstr("stream_id=1"));
  // write redacts once, before the file and the callback get the line, so both are checked.
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_THAT(captured.lines[0].second, Not(HasSubstr("abcdef")));
}

TEST_F(LogTest, LongValuesAreCutWithTheirLength) {
  Captured captured;
  log.setOutputCallback(captureCallback, &captured);
  const std::string url = "http://h/" + std::string(93000, 'u');
  // No open is needed: the callback is called for an enabled line even without a file. Parentheses
  // end a value, so each URL is measured on its own.
  log.info("play url(%s), from(%s), password url(http://me:pa55word@h/%s)", url.c_str(), "127.0.0.1:5",
           std::string(5000, 'p').c_str());
  ASSERT_EQ(captured.lines.size(), 1u);
  const std::string& line = captured.lines[0].second;
  EXPECT_LT(line.size(), 10000u);
  EXPECT_THAT(line, HasSubstr("play url(http://h/uuu"));
  EXPECT_THAT(line, HasSubstr("uuu...(93009 bytes)), from(127.0.0.1:5), password url(http://me:***@h/ppp"));
  EXPECT_THAT(line, Not(HasSubstr("pa55word")));
  // Many values that are each short still make a bounded line.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "abc ";
  // Here 40000 bytes come in runs of 3, none long enough to be cut. The loop adds 4 bytes a turn
  // and stops at 16388, the first size over kLineLimit; the 16 bytes of "...(40000 bytes)" make
  // 16404, within the allowance of 64.
  EXPECT_LT(Log::cutLongValues(many).size(), Log::kLineLimit + 64);
  EXPECT_EQ(Log::cutLongValues("short (line), kept"), "short (line), kept");
}

// A backup made with hard links gives the open log a second name: the next
// line goes into a file of its own, and when none can be made (a full
// disk) not into the file of two names but to standard error, until one
// can.
TEST_F(LogTest, AnOwnLogGivenASecondNameNeverWritesTheOtherName) {
  struct Row {
    const char* what;
    int copyFault;
    const char* said;
  };
  const Row rows[] = {
      {"room for its copy", 0, "' had 2 names, the log goes on in a file of its own"},
      {"a full disk", ENOSPC,
       "' has 2 names and cannot have a file of its own (a file of 2 links: its own copy cannot be made: No space "
       "left on device), its lines go to standard error until it can"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = dir.file("linked" + std::to_string(n++));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/ozm.log";
    const std::string snapshot = folder + "/snapshot.log";
    Log local;
    // The link count is looked at only for own files; without folders the log would go on writing
    // into the file behind both names.
    local.setFolders(ownLogFolders(folder, path));
    ASSERT_TRUE(local.open(LOG_FILE, path, true, false));
    local.info("line before the backup");
    ASSERT_EQ(::link(path.c_str(), snapshot.c_str()), 0);
    const std::string taken = readFile(snapshot);
    ::base::setFaultForTesting([&](::base::Step step, const std::string&) {
      return step == ::base::Step::kCopyChunk ? row.copyFault : 0;
    });
    ::testing::internal::CaptureStderr();
    for (int i = 1; i <= 3; ++i) local.info("line %d after the backup", i);
    const std::string console = ::testing::internal::GetCapturedStderr();
    // Room again: a later look gives it a file of its own.
    ::base::setFaultForTesting(nullptr);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < Log::kLookLines; ++i) local.info("line after the room came back");
    const std::string later = ::testing::internal::GetCapturedStderr();
    local.close();

    EXPECT_EQ(readFile(snapshot), taken);
    const std::string current = readFile(path);
    EXPECT_THAT(current, HasSubstr("line before the backup"));
    EXPECT_THAT(current, HasSubstr("line after the room came back"));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1u);
    const std::string said = "Log::File '" + path + row.said;
    // The notice goes to the new file in one case and to standard error in the other, so it is
    // looked for in all of them together.
    const std::string both = current + console + later;
    const size_t at = both.find(said);
    EXPECT_NE(at, std::string::npos) << both;
    if (at != std::string::npos) {
      EXPECT_EQ(both.find(said, at + 1), std::string::npos) << "said once";
    }
    if (row.copyFault == 0) {
      EXPECT_THAT(current, HasSubstr("line 3 after the backup"));
      EXPECT_EQ(console, "");
    } else {
      EXPECT_THAT(console, HasSubstr(said));
      EXPECT_THAT(console, HasSubstr("line 3 after the backup"));
      EXPECT_THAT(current, Not(HasSubstr("line 1 after the backup")));
      EXPECT_THAT(current, HasSubstr("Log::File '" + path + "' has a file of its own, the log goes on in it"));
    }
  }
}

TEST_F(LogTest, OpenFailureKeepsConsole) {
  // The folder is missing, so the file cannot be opened, but open stores the mask before trying
  // and the console streams are set by the constructor.
  EXPECT_FALSE(log.open(LOG_FILE | LOG_STDOUT, dir.file("missing/dir/x.log"), true, false));
  ::testing::internal::CaptureStdout();
  log.info("still here");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("still here"));
}

TEST_F(LogTest, ManyThreadsWriteWholeLines) {
  ASSERT_TRUE(log.open(LOG_FILE, dir.file("t.log"), false, false));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // writeLine holds the mutex while a line's prefix, message and line end are written in
      // separate calls, so threads cannot mix their parts.
      for (int i = 0; i < 200; ++i) log.info("thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  log.close();
  std::vector<std::string> lines;
  splitToVector(readFile(dir.file("t.log")), lines, std::string("\r\n"), -1, true);
  // 4 threads of 200 lines. They stay far below the default capacity of 1048576 bytes, so no
  // rotation takes lines out of the file.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::EndsWith(" end"));
}

}  // namespace
}  // namespace core::common
