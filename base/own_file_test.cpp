#include "base/own_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/folder.h"
#include "base/whole_file.h"
#include "testing/other_user.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder that start with the copies' prefix.
std::vector<std::string> copiesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kCopyPrefix, 0) == 0) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

struct FaultInstalled {
  explicit FaultInstalled(std::function<int(Step, const std::string&)> fault) { setFaultForTesting(std::move(fault)); }
  ~FaultInstalled() { setFaultForTesting(nullptr); }
  FaultInstalled(const FaultInstalled&) = delete;
  FaultInstalled& operator=(const FaultInstalled&) = delete;
};

struct Killed {};

// A file of two names (a hard-link backup) written in place, with each
// thing that can happen while its own copy is made: the backup keeps its
// bytes, the caller's write lands at the name (with its flags kept), what
// another program put at the name meanwhile (before the look at it, or
// between the look and the swap) is never written over, and no copy is left
// after the next start's sweep.
TEST(OwnFile, AFileOfSeveralNamesGetsACopyOfItsOwn) {
  enum class During { kNothing, kRenamedOver, kKilled, kDiskFull, kStopped };
  const int flagRows[] = {O_RDWR, O_WRONLY | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC};
  // The name's bytes after "new" was written with flags at the start (at
  // the end with O_APPEND).
  const auto written = [](int flags, const std::string& was) {
    if ((flags & O_TRUNC) != 0) return std::string("new");
    if ((flags & O_APPEND) != 0) return was + "new";
    return "new" + was.substr(3);
  };
  const struct {
    During during;
    Step at;
    bool chunks = false;  // a file of several chunks
  } eventRows[] = {
      {During::kNothing, Step::kMakeCopy},      {During::kRenamedOver, Step::kRenameCopy},
      // Between the look at the name and the swap: the swap shows what it
      // replaced, and it goes back.
      {During::kRenamedOver, Step::kExchangeCopy},
      {During::kKilled, Step::kMakeCopy},       {During::kKilled, Step::kCopyChunk},
      {During::kKilled, Step::kSyncCopy},       {During::kKilled, Step::kRenameCopy},
      {During::kDiskFull, Step::kMakeCopy},     {During::kDiskFull, Step::kCopyChunk},
      {During::kDiskFull, Step::kSyncCopy},     {During::kStopped, Step::kMakeCopy},
      {During::kStopped, Step::kCopyChunk, true},
  };
  const bool root = ::geteuid() == 0;
  const mode_t umaskWas = ::umask(022);
  for (const int flags : flagRows) {
    for (const auto& event : eventRows) {
      if (event.at == Step::kCopyChunk && (flags & O_TRUNC) != 0) continue;  // nothing is copied
      SCOPED_TRACE("flags " + std::to_string(flags) + ", event " + std::to_string(static_cast<int>(event.during)) +
                   " at step " + std::to_string(static_cast<int>(event.at)));
      TempDir dir;
      const std::string name = dir.file("store");
      const std::string backup = dir.file("backup-store");
      const std::string original = "original bytes" + std::string(event.chunks ? (5u << 19) : 0u, 'x');
      writeFile(name, original);
      ASSERT_EQ(::chmod(name.c_str(), 0664), 0);
      if (root) {
        ASSERT_EQ(::chown(name.c_str(), 1234, 2345), 0);
      }
      ASSERT_EQ(::link(name.c_str(), backup.c_str()), 0);
      // A user's files of names like a copy's.
      writeFile(dir.file("store.own"), "user");
      writeFile(dir.file("store.tmp"), "user");
      const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
      std::atomic<bool> stop{false};
      std::string failure;
      std::optional<int> fd;
      int chunksAfterStop = 0;
      {
        FaultInstalled fault([&](Step step, const std::string&) -> int {
          if (step == Step::kCopyChunk && stop) ++chunksAfterStop;
          if (step != event.at) return 0;
          switch (event.during) {
            case During::kNothing: return 0;
            case During::kRenamedOver:
              writeFile(dir.file("synced"), "synced");
              return ::rename(dir.file("synced").c_str(), name.c_str()) == 0 ? 0 : EIO;
            case During::kKilled: throw Killed();
            case During::kDiskFull: return ENOSPC;
            case During::kStopped: stop = true; return 0;
          }
          return 0;
        });
        try {
          fd = openOwnFileAt(folder.get(), "store", flags, failure, 0600, [&stop] { return stop.load(); });
        } catch (const Killed&) {
        }
      }
      const int error = errno;
      EXPECT_EQ(readFile(backup), original);
      std::string expected = written(flags, original);
      switch (event.during) {
        case During::kNothing:
        case During::kRenamedOver: {
          ASSERT_TRUE(fd.has_value());
          ASSERT_GE(*fd, 0) << failure;
          EXPECT_EQ(::fcntl(*fd, F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK), flags & (O_ACCMODE | O_APPEND));
          EXPECT_EQ(::write(*fd, "new", 3), 3);
          ::close(*fd);
          // What took the name is written, never the old bytes over it.
          if (event.during == During::kRenamedOver) expected = written(flags, "synced");
          EXPECT_EQ(readFile(name), expected);
          struct stat st {};
          ASSERT_EQ(::stat(name.c_str(), &st), 0);
          EXPECT_EQ(st.st_nlink, 1u);
          if (event.during == During::kNothing) {
            EXPECT_EQ(st.st_mode & 07777, 0664u);
            if (root) {
              EXPECT_EQ(st.st_uid, 1234u);
              EXPECT_EQ(st.st_gid, 2345u);
            }
          }
          EXPECT_TRUE(copiesIn(dir.path()).empty());
          break;
        }
        case During::kKilled:
          ASSERT_FALSE(fd.has_value());
          EXPECT_EQ(readFile(name), original);
          break;
        case During::kDiskFull:
        case During::kStopped:
          ASSERT_TRUE(fd.has_value());
          EXPECT_EQ(*fd, -1);
          EXPECT_EQ(error, event.during == During::kStopped ? ECANCELED : ENOSPC);
          EXPECT_EQ(failure, event.during == During::kStopped
                                 ? "a file of 2 links: its own copy was stopped"
                                 : "a file of 2 links: its own copy cannot be made: No space left on device");
          EXPECT_EQ(readFile(name), original);
          EXPECT_TRUE(copiesIn(dir.path()).empty());
          // The copy ended at the stop: no chunk was written after it.
          EXPECT_EQ(chunksAfterStop, 0);
          break;
      }
      // The next start: its sweep leaves no copy and none of the user's
      // files, then the file opens.
      removeLeftovers(folder.get(), 1);
      EXPECT_TRUE(copiesIn(dir.path()).empty());
      EXPECT_EQ(readFile(dir.file("store.own")), "user");
      EXPECT_EQ(readFile(dir.file("store.tmp")), "user");
      const int again = openOwnFileAt(folder.get(), "store", O_RDWR, failure);
      EXPECT_GE(again, 0) << failure;
      if (again >= 0) ::close(again);
      EXPECT_EQ(readFile(backup), original);
    }
  }
  ::umask(umaskWas);
}

// A swap that cannot be undone: a program renames its file over the name
// between the look and the swap, and the swap back meets another change.
// What is left under the copy's name then is not the copy, and no lock
// holds it: it is kept beside the name under a name of its own and said,
// and the next sweep leaves it; a name removed meanwhile gets back what the
// swap took out of it.
TEST(OwnFile, WhatASwapThatCannotBeUndoneLeavesIsKeptAndSaid) {
  enum class Back { kRenamedOverAgain, kFails, kNameRemoved };
  const struct {
    const char* name;
    Back back;
    const char* atName;  // the bytes at the name afterwards
    const char* kept;    // the bytes kept beside it; none
  } rows[] = {
      {"renamed over again", Back::kRenamedOverAgain, "synced", "newer"},
      {"the swap back fails", Back::kFails, "original", "synced"},
      {"the name removed", Back::kNameRemoved, "synced", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string name = dir.file("store");
    writeFile(name, "original");
    ASSERT_EQ(::link(name.c_str(), dir.file("backup").c_str()), 0);
    const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    const auto renameOver = [&](const std::string& bytes) {
      writeFile(dir.file("incoming"), bytes);
      return ::rename(dir.file("incoming").c_str(), name.c_str()) == 0 ? 0 : EIO;
    };
    std::string failure;
    std::string notice;
    int fd = -1;
    {
      FaultInstalled fault([&](Step step, const std::string&) -> int {
        if (step == Step::kExchangeCopy) return renameOver("synced");
        if (step != Step::kExchangeBack) return 0;
        switch (row.back) {
          case Back::kRenamedOverAgain: return renameOver("newer");
          case Back::kFails: return EIO;
          case Back::kNameRemoved: return ::unlink(name.c_str()) == 0 ? 0 : EIO;
        }
        return 0;
      });
      fd = openOwnFileAt(folder.get(), "store", O_RDWR, failure, 0600, nullptr, &notice);
    }
    ASSERT_GE(fd, 0) << failure;
    ::close(fd);
    EXPECT_EQ(readFile(name), row.atName);
    EXPECT_EQ(readFile(dir.file("backup")), "original");
    // The next start's sweep.
    removeLeftovers(folder.get(), 0);
    EXPECT_TRUE(copiesIn(dir.path()).empty());
    std::vector<std::string> kept;
    DIR* listed = ::opendir(dir.path().c_str());
    ASSERT_NE(listed, nullptr);
    while (dirent* entry = ::readdir(listed)) {
      if (std::string(entry->d_name).rfind("store-kept-", 0) == 0) kept.push_back(entry->d_name);
    }
    ::closedir(listed);
    if (row.kept == nullptr) {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(notice, "");
      continue;
    }
    EXPECT_EQ(kept.size(), 1u);
    if (kept.size() != 1) continue;
    EXPECT_EQ(readFile(dir.file(kept[0])), row.kept);
    EXPECT_EQ(notice, "another file that took its name while it was given a copy of its own is kept beside it as \"" +
                          kept[0] + "\"");
  }
}

// What can be found at a name in a program's own folders: each open looks at
// what it opened, and nothing outside is changed through it. An open that
// would wait (a FIFO) ends the test program through the alarm.
TEST(OwnFile, OnlyARegularFileOfItsOwnIsTaken) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  writeFile(outside, "outside bytes");
  writeFile(dir.file("regular"), "own bytes");
  ASSERT_EQ(::link(outside.c_str(), dir.file("hardlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.file("symlink").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("directory").c_str(), 0700), 0);
  ::alarm(60);
  struct Row {
    const char* name;
    int flags;
    int error;  // 0: opened
    const char* failure;
  };
  const Row rows[] = {
      {"regular", O_RDONLY, 0, ""},
      {"regular", O_RDWR, 0, ""},
      {"hardlink", O_RDONLY, 0, ""},  // read, a second link changes nothing
      {"fifo", O_RDONLY, EINVAL, "not a regular file"},
      {"fifo", O_WRONLY, EINVAL, "not a regular file"},
      {"fifo", O_RDWR | O_CREAT, EINVAL, "not a regular file"},
      {"symlink", O_RDONLY, ELOOP, "a link"},
      {"symlink", O_WRONLY | O_CREAT | O_TRUNC, ELOOP, "a link"},
      {"directory", O_RDONLY, EISDIR, "a directory"},
      {"directory", O_RDWR, EISDIR, "a directory"},
      {"missing", O_RDONLY, ENOENT, "No such file or directory"},
      {"made", O_RDWR | O_CREAT, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " flags " + std::to_string(row.flags));
    std::string failure;
    errno = 0;
    const int fd = openOwnFileAt(AT_FDCWD, dir.file(row.name), row.flags, failure);
    if (row.error == 0) {
      ASSERT_GE(fd, 0) << failure;
      // The descriptor waits as any other does.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, row.error);
      EXPECT_EQ(failure, row.failure);
    }
    EXPECT_EQ(readFile(outside), "outside bytes");
  }
  EXPECT_EQ(readFile(dir.file("regular")), "own bytes");
  std::string failure;
  const int emptied = openOwnFileAt(AT_FDCWD, dir.file("regular"), O_WRONLY | O_TRUNC, failure);
  ASSERT_GE(emptied, 0) << failure;
  ::close(emptied);
  EXPECT_EQ(readFile(dir.file("regular")), "");

  // Made anew: what was at the name is gone (the link itself, never what it
  // reaches); a directory stays and fails the making.
  for (const char* name : {"hardlink", "fifo", "symlink", "regular"}) {
    SCOPED_TRACE(name);
    const int fd = makeOwnFileAt(AT_FDCWD, dir.file(name), O_WRONLY, failure, 0600);
    ASSERT_GE(fd, 0) << failure;
    EXPECT_EQ(::write(fd, "t", 1), 1);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::close(fd);
    EXPECT_EQ(readFile(dir.file(name)), "t");
  }
  EXPECT_EQ(makeOwnFileAt(AT_FDCWD, dir.file("directory"), O_WRONLY, failure), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(failure, "a directory");
  EXPECT_TRUE(exists(dir.file("directory") + "/."));
  EXPECT_EQ(readFile(outside), "outside bytes");
  struct stat st;
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  ::alarm(0);
}

// A copy between files of a program's own folders opens both as its own: a
// source that is not a regular file is not read (nor waited for), and
// whatever is at the target's name goes first (with overwrite) or stays.
TEST(OwnFile, ACopyOpensBothFilesAsItsOwn) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  writeFile(outside, "outside bytes");
  writeFile(dir.file("regular"), "own bytes");
  const auto plant = [&](const std::string& kind, const std::string& at) {
    if (kind == "hardlink") return ::link(outside.c_str(), at.c_str());
    if (kind == "fifo") return ::mkfifo(at.c_str(), 0600);
    if (kind == "symlink") return ::symlink(outside.c_str(), at.c_str());
    return ::mkdir(at.c_str(), 0700);
  };
  ::alarm(60);
  struct Row {
    const char* kind;
    bool atSource;
    bool overwrite;
    const char* failure;  // empty: copied
  };
  const Row rows[] = {
      {"symlink", true, true, "a link"},
      {"directory", true, true, "a directory"},
      {"hardlink", false, true, ""},
      {"symlink", false, true, ""},
      {"directory", false, true, "a directory"},
      {"symlink", false, false, "File exists"},
      {"fifo", false, false, "File exists"},
      {"fifo", false, true, ""},
      {"fifo", true, true, "not a regular file"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + (row.atSource ? " as the source" : " as the target") +
                 (row.overwrite ? ", overwrite" : ""));
    const std::string planted = dir.file("planted" + std::to_string(n++));
    ASSERT_EQ(plant(row.kind, planted), 0);
    const std::string target = row.atSource ? dir.file("copy" + std::to_string(n)) : planted;
    std::string failure;
    const std::string source = row.atSource ? planted : dir.file("regular");
    const bool copied = copyOwnFileAt(AT_FDCWD, source, AT_FDCWD, target, row.overwrite, failure);
    EXPECT_EQ(copied, *row.failure == '\0') << failure;
    EXPECT_EQ(failure, copied ? "" : row.failure);
    if (copied) {
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(readFile(target), "own bytes");
    }
    if (row.atSource) {
      EXPECT_FALSE(exists(target));
    }
    EXPECT_EQ(readFile(outside), "outside bytes");
  }
  std::string failure;
  EXPECT_TRUE(copyOwnFileAt(AT_FDCWD, dir.file("regular"), AT_FDCWD, dir.file("new"), false, failure)) << failure;
  EXPECT_EQ(readFile(dir.file("new")), "own bytes");
  ::alarm(0);
}

// Runs body in a forked child and returns its exit status (-1 when it did
// not exit).
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The one writer's new files are locked while they are written: a start's
// sweep removes the one a kill left, and never one another process is
// still writing, which then takes its name.
TEST(WholeFile, ASweepTakesWhatAKillLeftAndNothingStillBeingWritten) {
  TempDir dir;
  writeFile(dir.file("state"), "old");
  const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  // A writer killed before its flush.
  ASSERT_EQ(inChild([&] {
              setFaultForTesting([](Step step, const std::string&) -> int {
                if (step == Step::kSyncCopy) ::_exit(0);
                return 0;
              });
              std::string failure;
              writeWholeFileAt(folder.get(), "state", "killed", 0600, failure);
              return 1;
            }),
            0);
  ASSERT_EQ(copiesIn(dir.path()).size(), 1u);
  // A writer of another process held before its flush.
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    setFaultForTesting([&](Step step, const std::string&) -> int {
      if (step != Step::kSyncCopy) return 0;
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(2);
      return 0;
    });
    std::string failure;
    ::_exit(writeWholeFileAt(folder.get(), "state", "new bytes", 0600, failure) == 0 ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  ::alarm(60);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(copiesIn(dir.path()).size(), 2u);
  EXPECT_EQ(removeLeftovers(folder.get(), 0), 1);
  EXPECT_EQ(copiesIn(dir.path()).size(), 1u);
  EXPECT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ::alarm(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer's file was swept under it";
  EXPECT_EQ(readFile(dir.file("state")), "new bytes");
  EXPECT_TRUE(copiesIn(dir.path()).empty());
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// A file the writer replaces keeps its owner, group and mode; where this
// process may not give them (a user who is not root replacing a group's
// file) the file is written all the same and what was not kept is said. A
// run as root gives what it makes in a user's folder (files, folders) to
// that user, and keeps its own in its own folders.
TEST(WholeFile, OwnerAndModeAreKeptOrSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: files of other users cannot be made here";
  constexpr unsigned kUser = testing_support::kOtherUid;
  constexpr unsigned kOther = 4321;
  TempDir dir;
  const std::string users = dir.file("users");
  ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(users.c_str(), kUser, kUser), 0);
  const auto make = [&](const std::string& name, unsigned uid, unsigned gid, mode_t mode) {
    writeFile(users + "/" + name, "old " + name);
    return ::chown((users + "/" + name).c_str(), uid, gid) == 0 && ::chmod((users + "/" + name).c_str(), mode) == 0;
  };
  const auto statOf = [](const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
  };
  const auto owned = [](unsigned uid, unsigned gid, mode_t mode) {
    return std::to_string(uid) + ":" + std::to_string(gid) + " " + std::to_string(mode);
  };
  const mode_t umaskWas = ::umask(022);
  {
    // As root: kept exactly, nothing said; made anew, the folder's user's.
    ASSERT_TRUE(make("replaced", kOther, 2345, 0640));
    const Descriptor folder(::open(users.c_str(), O_RDONLY | O_DIRECTORY));
    std::string failure;
    std::string notice = "unset";
    ASSERT_EQ(writeWholeFileAt(folder.get(), "replaced", "new", 0600, failure, &notice), 0) << failure;
    EXPECT_EQ(notice, "");
    EXPECT_EQ(statOf(users + "/replaced"), owned(kOther, 2345, 0640));
    ASSERT_EQ(writeWholeFileAt(folder.get(), "made", "new", 0644, failure), 0) << failure;
    EXPECT_EQ(statOf(users + "/made"), owned(kUser, kUser, 0644));
    const Descriptor appended(openOwnFileAt(folder.get(), "appended", O_WRONLY | O_CREAT | O_APPEND, failure, 0600));
    ASSERT_GE(appended.get(), 0) << failure;
    EXPECT_EQ(statOf(users + "/appended"), owned(kUser, kUser, 0600));
    ASSERT_EQ(makeFolderAt(folder.get(), "sub", 0700), 0);
    const Descriptor below(openFolderAt(folder.get(), users, "sub/a/b", true, 0700, failure));
    ASSERT_GE(below.get(), 0) << failure;
    for (const char* made : {"sub", "sub/a", "sub/a/b"})
      EXPECT_EQ(statOf(users + "/" + made), owned(kUser, kUser, 0700)) << made;
    std::string unused;
    EXPECT_TRUE(HeldFolder::open(users + "/held/x", true, 0700, unused).held()) << unused;
    EXPECT_EQ(statOf(users + "/held/x"), owned(kUser, kUser, 0700));
    // In root's own folder, root's.
    const Descriptor own(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(writeWholeFileAt(own.get(), "root's", "new", 0600, failure), 0) << failure;
    EXPECT_EQ(statOf(dir.file("root's")), owned(0, 0, 0600));
    ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
  }
  // As the user: a group's file and another's open file are written, their
  // owner (and group) said; a copy of its own says the same.
  ASSERT_TRUE(make("group", kOther, kUser, 0660));
  ASSERT_TRUE(make("open", kOther, kOther, 0666));
  ASSERT_TRUE(make("linked", kOther, kUser, 0660));
  ASSERT_EQ(::link((users + "/linked").c_str(), dir.file("backup").c_str()), 0);
  const auto run = testing_support::runAsOtherUser([&] {
    const Descriptor folder(::open(users.c_str(), O_RDONLY | O_DIRECTORY));
    const std::string cause = std::string(" cannot be kept (") + std::strerror(EPERM) +
                              "): the file is now uid " + std::to_string(kUser) + ", gid " + std::to_string(kUser);
    std::string failure;
    std::string notice;
    EXPECT_EQ(writeWholeFileAt(folder.get(), "group", "new", 0600, failure, &notice), 0) << failure;
    EXPECT_EQ(notice, "its owner uid " + std::to_string(kOther) + cause);
    EXPECT_EQ(writeWholeFileAt(folder.get(), "open", "new", 0600, failure, &notice), 0) << failure;
    EXPECT_EQ(notice, "its owner uid " + std::to_string(kOther) + " and group gid " + std::to_string(kOther) + cause);
    const Descriptor linked(openOwnFileAt(folder.get(), "linked", O_RDWR, failure, 0600, nullptr, &notice));
    EXPECT_GE(linked.get(), 0) << failure;
    EXPECT_EQ(notice, "its owner uid " + std::to_string(kOther) + cause);
  });
  ::umask(umaskWas);
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_TRUE(run.passed) << "the checks as uid " << kUser << " failed (above)";
  EXPECT_EQ(statOf(users + "/group"), owned(kUser, kUser, 0660));
  EXPECT_EQ(statOf(users + "/open"), owned(kUser, kUser, 0666));
  EXPECT_EQ(statOf(users + "/linked"), owned(kUser, kUser, 0660));
  EXPECT_EQ(statOf(dir.file("backup")), owned(kOther, kUser, 0660));
  EXPECT_EQ(readFile(dir.file("backup")), "old linked");
}

// A run as root makes the missing folders of a path in a user's folder, each
// given the owner of the folder above it. What is done on the way between a
// folder's making and its owner's change gives nothing else away: a folder
// above swapped for a link to a folder of the user's, whose folder of the
// same name is root's, leaves that folder root's; a folder of another owner
// put at the name made leaves it that owner's.
TEST(HeldFolder, MadeFoldersAreGivenTheirOwnerThroughTheFolderHeldAbove) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no folder can be given to another user here";
  constexpr unsigned kUser = testing_support::kOtherUid;
  constexpr unsigned kOther = 4321;
  const auto ownerOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) : "none";
  };
  const auto owned = [](unsigned uid) { return std::to_string(uid) + ":" + std::to_string(uid); };
  enum class Swap { kFolderAboveForALink, kMadeForAnothersFolder };
  for (const Swap swap : {Swap::kFolderAboveForALink, Swap::kMadeForAnothersFolder}) {
    SCOPED_TRACE(swap == Swap::kFolderAboveForALink ? "a folder above swapped for a link" : "another's folder put");
    TempDir dir;
    const std::string home = dir.file("home");
    const std::string target = dir.file("target");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    // A folder of the user's holding a folder of root's named as the one made.
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((target + "/b").c_str(), 0755), 0);
    ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);
    // Another's folder.
    ASSERT_EQ(::mkdir(dir.file("theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.file("theirs").c_str(), kOther, kOther), 0);
    std::string failure;
    HeldFolder held;
    {
      FaultInstalled fault([&](Step step, const std::string& made) -> int {
        if (step != Step::kFolderMade || made != "b") return 0;
        if (swap == Swap::kFolderAboveForALink) {
          if (::rename((home + "/a").c_str(), (home + "/a-moved").c_str()) != 0 ||
              ::symlink(target.c_str(), (home + "/a").c_str()) != 0)
            throw std::runtime_error("the swap failed");
        } else if (::rmdir((home + "/a/b").c_str()) != 0 ||
                   ::rename(dir.file("theirs").c_str(), (home + "/a/b").c_str()) != 0) {
          throw std::runtime_error("the swap failed");
        }
        return 0;
      });
      held = HeldFolder::open(home + "/a/b", true, 0700, failure);
    }
    ASSERT_TRUE(held.held()) << failure;
    EXPECT_EQ(ownerOf(target + "/b"), owned(0));
    EXPECT_EQ(ownerOf(target), owned(kUser));
    if (swap == Swap::kFolderAboveForALink) {
      // The folder made is the one held, and the user's.
      EXPECT_EQ(ownerOf(home + "/a-moved"), owned(kUser));
      EXPECT_EQ(ownerOf(home + "/a-moved/b"), owned(kUser));
      struct stat heldStatus {};
      struct stat made {};
      ASSERT_EQ(::fstat(held.fd(), &heldStatus), 0);
      ASSERT_EQ(::stat((home + "/a-moved/b").c_str(), &made), 0);
      EXPECT_EQ(heldStatus.st_ino, made.st_ino);
    } else {
      EXPECT_EQ(ownerOf(home + "/a"), owned(kUser));
      EXPECT_EQ(ownerOf(home + "/a/b"), owned(kOther));
    }
  }
}

// One holder per folder: a second lock is refused as in use, and only
// then; a lock that cannot be taken for another cause says that cause.
TEST(FolderLock, InUseOnlyWhenAnotherHoldsIt) {
  TempDir dir;
  const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  Descriptor held(lockFolder(folder.get()));
  ASSERT_GE(held.get(), 0);
  // The lock is the directory's, not a name's: removing a file changes nothing.
  writeFile(dir.file("lock"), "");
  ::unlink(dir.file("lock").c_str());
  errno = 0;
  EXPECT_EQ(lockFolder(folder.get()), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  held = Descriptor();
  // Descriptors run out: said as that, never as in use.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit few = was;
  few.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<Descriptor> filler;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.emplace_back(fd);
  errno = 0;
  const int taken = lockFolder(folder.get());
  const int error = errno;
  filler.clear();
  ::setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(taken, -1);
  EXPECT_EQ(error, EMFILE);
  held = Descriptor(lockFolder(folder.get()));
  EXPECT_GE(held.get(), 0);
}

}  // namespace
}  // namespace base
