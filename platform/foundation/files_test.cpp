#include "platform/foundation/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/holder_link.h"
#include "base/own_file.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/value.h"
#include "testing/other_user.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  ScopedHomeDirectory home_{dir_.path()};

  static size_t entriesIn(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }
};

TEST_F(FilesTest, FoldersLiveUnderTheHomeDirectory) {
  EXPECT_EQ(homeDirectory(), dir_.path());
  EXPECT_EQ(documentsDirectory(), dir_.path() + "/Documents");
  EXPECT_EQ(cachesDirectory(), dir_.path() + "/Library/Caches");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/Documents"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/Library/Caches"));
}

// Every folder of the home is reached from the home without following a
// link: what is at a folder's name and is not a directory of its own (a
// link to a folder elsewhere, a file, a FIFO) is kept aside as it is, said
// once, and a folder made there; what a link reached is not touched, its
// mode neither.
TEST_F(FilesTest, AFolderOfTheHomeThatIsNotItsOwnIsKeptAsideAndMadeAnew) {
  std::vector<std::string> lines;
  setLogSink([&lines](const std::string& line) { lines.push_back(line); });
  enum class At { kLink, kFile, kFifo };
  struct Row {
    const char* folder;
    At at;
    std::function<std::string()> reach;  // the folder as the platform gives it
    std::string what;
    bool fullDisk = false;  // the new folder cannot be made
  };
  const Row rows[] = {
      {"Documents", At::kLink, [] { return documentsDirectory(); }, "a link, which is not followed"},
      {"Documents", At::kFile, [] { return documentsDirectory(); }, "a file", true},
      {"Documents", At::kFile, [] { return documentsDirectory(); }, "a file"},
      {"Library", At::kLink, [] { return preferencesDirectory(); }, "a link, which is not followed"},
      {"Library/Caches", At::kFifo, [] { return cachesDirectory(); }, "not a directory"},
      {"AppGroups", At::kLink, [] { return *containerDirectoryForApplicationGroup("group.x"); },
       "a link, which is not followed"},
      {"AppGroups/group.x", At::kFile, [] { return *containerDirectoryForApplicationGroup("group.x"); }, "a file"},
  };
  const std::string outside = dir_.file("outside");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    std::filesystem::remove_all(outside);
    for (const char* top : {"Documents", "Library", "AppGroups"}) std::filesystem::remove_all(dir_.file(top));
    std::filesystem::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
    testing_support::writeFile(outside + "/theirs", "theirs");
    const std::string path = dir_.file(row.folder);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (row.at == At::kLink) std::filesystem::create_directory_symlink(outside, path);
    if (row.at == At::kFile) testing_support::writeFile(path, "a file");
    if (row.at == At::kFifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    lines.clear();
    const std::string head = "error: platform: the folder " + path + " is not a directory of its own (" + row.what +
                             "): kept as ";
    if (row.fullDisk) {
      setFileFaultForTesting([&path](const std::string& at, FileOperation operation) {
        return at == path && operation == FileOperation::kWrite ? ENOSPC : 0;
      });
      EXPECT_FALSE(writeFileAtomically(row.reach() + "/mine", "mine"));
      setFileFaultForTesting(nullptr);
      ASSERT_GE(lines.size(), 1u);
      ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
      const std::string aside = lines[0].substr(head.size(), lines[0].find(';') - head.size());
      EXPECT_EQ(lines[0], head + aside + "; a new folder cannot be made at its name (No space left on device)");
      EXPECT_EQ(testing_support::readFile(aside), "a file");
      continue;
    }
    const std::string reached = row.reach();
    ASSERT_TRUE(writeFileAtomically(reached + "/mine", "mine"));
    EXPECT_TRUE(readFile(reached + "/mine"));
    // Asked again: the folder is the home's own now, nothing more is said.
    EXPECT_EQ(row.reach(), reached);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    const std::string aside = lines[0].substr(head.size(), lines[0].find(';') - head.size());
    EXPECT_EQ(lines[0], head + aside + "; a new folder is made at its name");
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    ASSERT_EQ(::lstat(aside.c_str(), &status), 0);
    if (row.at == At::kLink) {
      EXPECT_TRUE(S_ISLNK(status.st_mode));
      EXPECT_EQ(std::filesystem::read_symlink(aside).string(), outside);
    } else if (row.at == At::kFile) {
      EXPECT_EQ(testing_support::readFile(aside), "a file");
    } else {
      EXPECT_TRUE(S_ISFIFO(status.st_mode));
    }
    // Nothing elsewhere changed.
    EXPECT_EQ(entriesIn(outside), 1u);
    EXPECT_EQ(testing_support::readFile(outside + "/theirs"), "theirs");
    ASSERT_EQ(::stat(outside.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
  }
  setLogSink(nullptr);
}

TEST_F(FilesTest, GroupContainersAreOwnerOnlyFoldersUnderTheHome) {
  const auto container = containerDirectoryForApplicationGroup("group.com.example.app");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, dir_.path() + "/AppGroups/group.com.example.app");
  struct stat st {};
  ASSERT_EQ(::stat(container->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Asking again finds the same folder; names that could leave it are refused.
  EXPECT_EQ(containerDirectoryForApplicationGroup("group.com.example.app"), container);
  for (const char* bad : {"", ".", "..", "group/../../x", "group x"}) {
    EXPECT_FALSE(containerDirectoryForApplicationGroup(bad)) << bad;
  }
}

// A home left by a run under another user (root), looked at by its own
// user: another user's file is no damage whatever its mode lets others do,
// it is left as it is and said with its owner and mode; a file of the
// user's own that its mode refuses is damage as before; a group folder of
// another user is used as it is, said once.
TEST_F(FilesTest, AnotherUsersFileIsNotOursAndIsLeftAsItIs) {
  const std::string prefs = preferencesDirectory();
  const std::string groups = dir_.path() + "/AppGroups";
  const std::string group = groups + "/group.com.example.app";
  std::filesystem::create_directories(group);
  testing_support::writeFile(group + "/archive", "bytes");
  for (const char* name : {"theirs600", "theirs644", "mine200"}) {
    testing_support::writeFile(prefs + "/" + name, "bytes");
  }
  const auto setOwner = [](const std::string& path, unsigned uid, mode_t mode) {
    return ::chown(path.c_str(), uid, uid) == 0 && ::chmod(path.c_str(), mode) == 0;
  };
  if (::geteuid() == 0) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      ASSERT_TRUE(setOwner(entry.path().string(), testing_support::kOtherUid, 0700));
    }
    ASSERT_TRUE(setOwner(dir_.path(), testing_support::kOtherUid, 0700));
    ASSERT_TRUE(setOwner(prefs + "/theirs600", 0, 0600));
    ASSERT_TRUE(setOwner(prefs + "/theirs644", 0, 0644));
    ASSERT_TRUE(setOwner(prefs + "/mine200", testing_support::kOtherUid, 0200));
    for (const std::string& folder : {groups, group}) ASSERT_TRUE(setOwner(folder, 0, 0755));
    ASSERT_TRUE(setOwner(group + "/archive", 0, 0644));
  }
  const auto run = testing_support::runAsOtherUser([&] {
    std::vector<std::string> lines;
    setLogSink([&lines](const std::string& line) { lines.push_back(line); });
    using Outcome = FileRead::Outcome;
    const struct {
      const char* name;
      Outcome outcome;
      std::string failure;
    } rows[] = {
        {"theirs600", Outcome::kNotOurs, "owned by uid 0, mode 0600"},
        {"theirs644", Outcome::kRead, ""},
        {"mine200", Outcome::kDamaged, std::strerror(EACCES)},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const FileRead found = readFileReporting(prefs + "/" + row.name);
      EXPECT_EQ(found.outcome, row.outcome);
      EXPECT_EQ(found.failure, row.failure);
      EXPECT_EQ(inspectFile(prefs + "/" + row.name).outcome, row.outcome);
    }
    // Written in place (a log, a store): refused, and not ours either.
    FileRead opened;
    EXPECT_LT(openOwnFile(prefs + "/theirs644", O_WRONLY | O_APPEND, 0600, &opened), 0);
    EXPECT_EQ(opened.outcome, Outcome::kNotOurs);
    EXPECT_EQ(opened.failure, "owned by uid 0, mode 0644");

    const std::string theirs = prefs + "/theirs600";
    const FileRead found = readFileReporting(theirs);
    const std::string head = "the file (" + theirs + ") " + found.unreadable() + ": ";
    // Read again in the same run (a suite opened anew): said once.
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(settleFileNotReadWhole(theirs, found, head, "kept", "held"),
                "the file at its name is owned by uid 0, mode 0600");
    }
    EXPECT_EQ(lines, std::vector<std::string>{"error: " + head +
                                              "not read in this run and nothing is written over it; give it back "
                                              "with chown 1234 " + theirs});
    EXPECT_EQ(entriesIn(prefs), 3u);  // nothing kept aside

    // The group's folders are used as they are, each said once.
    lines.clear();
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(containerDirectoryForApplicationGroup("group.com.example.app"), group);
    }
    EXPECT_EQ(testing_support::readFile(group + "/archive"), "bytes");
    std::vector<std::string> said;
    for (const std::string& folder : {groups, group}) {
      said.push_back("error: platform: the folder " + folder +
                     " is owned by uid 0, mode 0755: its mode cannot be set to 0700 (" + std::strerror(EPERM) +
                     "); it is used as it is");
    }
    EXPECT_EQ(lines, said);
    setLogSink(nullptr);
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_TRUE(run.passed) << "the checks as uid " << testing_support::kOtherUid << " failed (above)";
  // Nothing was written over another user's file.
  struct stat status {};
  ASSERT_EQ(::stat((prefs + "/theirs600").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(testing_support::readFile(prefs + "/theirs600"), "bytes");
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFilesAndLeavesNothingBehind) {
  const std::string path = documentsDirectory() + "/data.bin";
  ASSERT_TRUE(writeFileAtomically(path, "first version"));
  ASSERT_TRUE(writeFileAtomically(path, std::string("sec\0nd", 6)));
  EXPECT_EQ(*readFile(path), std::string("sec\0nd", 6));
  EXPECT_EQ(entriesIn(documentsDirectory()), 1u);  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A write that cannot happen keeps the old file.
  std::filesystem::create_directory(documentsDirectory() + "/taken");
  EXPECT_FALSE(writeFileAtomically(documentsDirectory() + "/taken", "x"));
  EXPECT_FALSE(writeFileAtomically(dir_.path() + "/missing/dir/file", "x"));
  EXPECT_EQ(*readFile(path), std::string("sec\0nd", 6));

  EXPECT_FALSE(readFile(dir_.path() + "/nothing"));
  EXPECT_FALSE(readFile(documentsDirectory()));
  EXPECT_FALSE(readFile(path, 3));  // larger than allowed
}

// What a read found tells a missing file from one that is there and cannot
// be read (damage) and from a read that failed for a passing cause, and
// never blocks on a FIFO planted at the path. A look for another library
// (inspectFile) also refuses a link at the name and a second link.
TEST_F(FilesTest, ReadsTellMissingFromDamagedFromPassingErrors) {
  const std::string docs = documentsDirectory();
  testing_support::writeFile(docs + "/plain", "bytes");
  testing_support::writeFile(docs + "/big", std::string(100, 'x'));
  std::filesystem::create_directory(docs + "/folder");
  ASSERT_EQ(::mkfifo((docs + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(docs + "/plain", docs + "/link");
  testing_support::writeFile(dir_.file("outside"), "bytes");
  std::filesystem::create_hard_link(dir_.file("outside"), docs + "/second");
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = docs + "/socket";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // "unreadable" is refused as its mode says; "refused" (EACCES) and
  // "forbidden" (EPERM) by something its mode does not explain.
  const std::map<std::string, int> faults{{"unreadable", EACCES}, {"refused", EACCES}, {"forbidden", EPERM},
                                          {"emfile", EMFILE},     {"enfile", ENFILE},  {"enomem", ENOMEM},
                                          {"eintr", EINTR}};
  setFileFaultForTesting([docs, faults](const std::string& path, FileOperation operation) {
    const auto fault = faults.find(std::filesystem::path(path).filename().string());
    return fault != faults.end() && operation == FileOperation::kRead ? fault->second : 0;
  });
  for (const auto& [name, error] : faults) testing_support::writeFile(docs + "/" + name, "bytes");
  ASSERT_EQ(::chmod((docs + "/unreadable").c_str(), 0200), 0);
  using Outcome = FileRead::Outcome;
  struct Row {
    std::string name;
    Outcome outcome;
    std::string failure;
    // The look without reading, where it finds otherwise.
    std::optional<Outcome> inspected;
    std::string inspectFailure;
  };
  const Row rows[] = {
      {"plain", Outcome::kRead, "", std::nullopt, ""},
      {"link", Outcome::kRead, "", Outcome::kDamaged, "a link, which is not followed"},
      {"second", Outcome::kRead, "", std::nullopt, ""},
      {"nothing", Outcome::kMissing, "", std::nullopt, ""},
      {"folder", Outcome::kDamaged, "a directory, not a file", std::nullopt, ""},
      {"fifo", Outcome::kDamaged, "not a regular file", std::nullopt, ""},
      {"socket", Outcome::kDamaged, "not a regular file", std::nullopt, ""},
      {"big", Outcome::kDamaged, "larger than 64 bytes", Outcome::kRead, ""},
      {"unreadable", Outcome::kDamaged, std::strerror(EACCES), std::nullopt, ""},
      {"refused", Outcome::kPassingError, std::strerror(EACCES), std::nullopt, ""},
      {"forbidden", Outcome::kPassingError, std::strerror(EPERM), std::nullopt, ""},
      {"emfile", Outcome::kPassingError, std::strerror(EMFILE), std::nullopt, ""},
      {"enfile", Outcome::kPassingError, std::strerror(ENFILE), std::nullopt, ""},
      {"enomem", Outcome::kPassingError, std::strerror(ENOMEM), std::nullopt, ""},
      {"eintr", Outcome::kPassingError, std::strerror(EINTR), std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FileRead found = readFileReporting(docs + "/" + row.name, 64);
    EXPECT_EQ(found.outcome, row.outcome);
    EXPECT_EQ(found.data, row.outcome == Outcome::kRead ? "bytes" : "");
    EXPECT_EQ(found.failure, row.failure);
    const FileRead looked = inspectFile(docs + "/" + row.name);
    EXPECT_EQ(looked.outcome, row.inspected.value_or(row.outcome));
    EXPECT_EQ(looked.data, "");
    EXPECT_EQ(looked.failure, row.inspected ? row.inspectFailure : row.failure);
  }
  setFileFaultForTesting(nullptr);
  ::close(listening);
  EXPECT_EQ(*readFile(docs + "/refused"), "bytes");
  EXPECT_EQ(testing_support::readFile(dir_.file("outside")), "bytes");

  // A file written in place gets a file of its own first: the other name
  // (a backup's) keeps its bytes. A link or a FIFO at the name is not
  // opened, nor waited on.
  FileRead opened;
  const int fd = openOwnFile(docs + "/second", O_RDWR, 0600, &opened);
  ASSERT_GE(fd, 0) << opened.failure;
  EXPECT_EQ(::pwrite(fd, "BYTES", 5, 0), 5);
  struct stat own {};
  ASSERT_EQ(::fstat(fd, &own), 0);
  ::close(fd);
  EXPECT_EQ(own.st_nlink, 1u);
  EXPECT_EQ(testing_support::readFile(docs + "/second"), "BYTES");
  EXPECT_EQ(testing_support::readFile(dir_.file("outside")), "bytes");
  for (const char* name : {"link", "fifo"}) {
    EXPECT_LT(openOwnFile(docs + "/" + name, O_RDWR, 0600, &opened), 0) << name;
    EXPECT_TRUE(opened.damaged()) << name;
  }
  EXPECT_EQ(testing_support::readFile(docs + "/plain"), "bytes");
}

TEST_F(FilesTest, AFailedWriteSaysWhyAndKeepsTheOldFile) {
  const std::string path = documentsDirectory() + "/data.json";
  ASSERT_TRUE(writeFileAtomically(path, "old"));
  setFileFaultForTesting([](const std::string&, FileOperation operation) {
    return operation == FileOperation::kWrite ? ENOSPC : 0;
  });
  std::string failure;
  EXPECT_FALSE(writeFileAtomically(path, "new", &failure));
  setFileFaultForTesting(nullptr);
  EXPECT_EQ(failure, std::strerror(ENOSPC));
  EXPECT_EQ(*readFile(path), "old");
  EXPECT_EQ(entriesIn(documentsDirectory()), 1u);
}

// A file kept aside keeps its bytes under a name of its own beside the old
// one, never over an earlier one, and leaves its name free for a new file;
// a directory or a file that cannot be read moves the same way.
TEST_F(FilesTest, KeepingAsideMovesTheThingWholeAndFreesItsName) {
  const std::string prefs = preferencesDirectory();
  const std::string path = prefs + "/com.example.app.json";
  const std::string damaged("{\"a\":1,\0\xff", 9);
  std::vector<std::string> kept;
  for (int round = 0; round < 3; ++round) {
    testing_support::writeFile(path, damaged + std::to_string(round));
    std::string failure;
    auto aside = keepFileAside(path, &failure);
    ASSERT_TRUE(aside) << failure;
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(std::filesystem::path(*aside).parent_path().string(), prefs);
    EXPECT_EQ(testing_support::readFile(*aside), damaged + std::to_string(round));
    kept.push_back(std::filesystem::path(*aside).filename().string());
  }
  // Within one second the names are numbered; all end in the old extension.
  for (const std::string& name : kept) {
    EXPECT_EQ(name.rfind("com.example.app-damaged-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 5), ".json") << name;
  }
  EXPECT_EQ(entriesIn(prefs), 3u);

  const std::string folder = prefs + "/UserSingleton";
  std::filesystem::create_directory(folder);
  testing_support::writeFile(folder + "/inside", "x");
  auto aside = keepFileAside(folder);
  ASSERT_TRUE(aside);
  EXPECT_EQ(std::filesystem::path(*aside).filename().string().rfind("UserSingleton-damaged-", 0), 0u);
  EXPECT_EQ(testing_support::readFile(*aside + "/inside"), "x");
  EXPECT_FALSE(fileExists(folder));

  std::string failure;
  EXPECT_FALSE(keepFileAside(prefs + "/nothing", &failure));
  EXPECT_EQ(failure, std::strerror(ENOENT));
}

// What a child process that stands for another copy of the application
// does beside holding the home.
struct ChildCopy {
  // The host, boot id, PID namespace and machine id of another host
  // (base::setHostForTesting), for a copy started there.
  std::optional<::base::ProcessMark> host;
  // Held, it reads the settings suite "shared" as a new process does, and
  // sets k_b once the test has acted.
  bool setsSettings = false;
  // What the test does once the child has held the home or been refused.
  std::function<void()> between;
};

// What holdHomeDirectory answers in a forked child process for home (the
// current one when empty), as another process of the application would.
HomeHold holdInChildProcess(const std::string& home = "", const ChildCopy& copy = {}) {
  int says[2];
  int go[2];
  if (::pipe(says) != 0 || ::pipe(go) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(says[0]);
    ::close(go[1]);
    if (copy.host) ::base::setHostForTesting(copy.host);
    if (!home.empty()) setHomeDirectory(home);
    const HomeHold hold = holdHomeDirectory();
    std::shared_ptr<UserDefaults> settings;
    if (hold.held() && copy.setsSettings) (void)(settings = UserDefaults::suite("shared"))->objectForKey("k_a");
    const std::string line = std::to_string(static_cast<int>(hold.outcome)) + " " + hold.failure + "\n";
    const bool written = ::write(says[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    char byte;
    while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (settings) settings->setObject(Value("b"), "k_b");
    _exit(written ? 0 : 1);
  }
  ::close(says[1]);
  ::close(go[0]);
  std::string line;
  char byte;
  while (pid > 0 && ::read(says[0], &byte, 1) == 1 && byte != '\n') line += byte;
  if (copy.between) copy.between();
  ::close(go[1]);
  ::close(says[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  HomeHold hold;
  const size_t space = line.find(' ');
  if (space == std::string::npos) return {};
  hold.outcome = static_cast<HomeHold::Outcome>(std::stoi(line.substr(0, space)));
  hold.failure = line.substr(space + 1);
  return hold;
}

TEST_F(FilesTest, AHomeIsHeldByOneProcess) {
  const std::string home = dir_.path() + "/home";
  ScopedHomeDirectory scoped(home);
  // A copy of a file of its own that a kill cut short, and a user's files of
  // names like it.
  std::filesystem::create_directories(home + "/Documents");
  const std::string leftover = home + "/Documents/" + ::base::kCopyPrefix + "database.sqlite.Ab12Cd";
  testing_support::writeFile(leftover, "cut short");
  for (const char* name : {"database.sqlite.own", ".database.sqlite.tmp-Ab12Cd", "~own-copy.notes"})
    testing_support::writeFile(home + "/Documents/" + name, "a user's");
  const HomeHold hold = holdHomeDirectory();
  ASSERT_TRUE(hold.held()) << hold.failure;
  struct stat status {};
  ASSERT_EQ(::lstat((home + "/application.lock").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Again in this process: still held (the file is not opened again, which
  // would free the lock when closed).
  EXPECT_TRUE(holdHomeDirectory().held());

  const HomeHold other = holdInChildProcess();
  EXPECT_EQ(other.outcome, HomeHold::Outcome::kHeldByAnother);
  EXPECT_EQ(other.failure, "home directory " + home + " is in use by another process of the application (" +
                               std::strerror(EAGAIN) + "): " + kQuitTheOtherCopy);
  // This process holds it still.
  EXPECT_TRUE(holdHomeDirectory().held());
  EXPECT_EQ(holdInChildProcess().outcome, HomeHold::Outcome::kHeldByAnother);
  EXPECT_FALSE(fileExists(leftover));
  for (const char* name : {"database.sqlite.own", ".database.sqlite.tmp-Ab12Cd", "~own-copy.notes"})
    EXPECT_EQ(testing_support::readFile(home + "/Documents/" + name), "a user's") << name;

  // The lock file removed, as a stale-looking lock is: the home is held all
  // the same.
  ASSERT_EQ(::unlink((home + "/application.lock").c_str()), 0);
  EXPECT_EQ(holdInChildProcess().outcome, HomeHold::Outcome::kHeldByAnother);
  // A copy of the home made with hard links is another home, which starts;
  // its lock file gets a file of its own and the original's stays as it is.
  testing_support::writeFile(home + "/application.lock", "");
  ASSERT_EQ(::chmod((home + "/application.lock").c_str(), 0600), 0);
  const std::string copy = dir_.path() + "/copy";
  ASSERT_EQ(testing_support::runProgram({"cp", "-al", home, copy}, 20).exitCode, 0);
  const HomeHold copied = holdInChildProcess(copy);
  EXPECT_EQ(copied.outcome, HomeHold::Outcome::kHeld) << copied.failure;
  EXPECT_EQ(holdInChildProcess().outcome, HomeHold::Outcome::kHeldByAnother);
}

// A home is held as its file system allows. One that takes no lock on a
// folder (flock refused with ENOLCK, as a network disk forwarding only file
// locks) is held by its lock file's lock; one that takes no lock at all, by
// its holder link; where that link cannot be made either, by the host's
// guard alone, said in the notice. Each keeps a second process of this
// host out, and nothing is swept (no lock tells a copy cut short by a kill
// from one being written). A home on a read-only mount is held without its
// lock file and said; a second process there is kept out all the same.
TEST_F(FilesTest, AHomeIsHeldAsItsFileSystemAllows) {
  struct Row {
    const char* name;
    bool lockFileTakesLocks;
    int linkRefused;  // the making of the holder link fails so
  };
  const Row rows[] = {{"no lock on a folder", true, 0}, {"no lock at all", false, 0}, {"no link", false, ENOSPC}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A home of its own: this process holds each it took for its life.
    const std::string home = dir_.file(row.name);
    const std::string lockFile = home + "/application.lock";
    const std::string link = home + "/application.holder";
    const std::string leftover = home + "/Documents/" + ::base::kCopyPrefix + "database.sqlite.Ab12Cd";
    std::filesystem::create_directories(home + "/Documents");
    testing_support::writeFile(leftover, "cut short");
    setFileFaultForTesting([&](const std::string& path, FileOperation operation) {
      const bool refused = path == home || (path == lockFile && !row.lockFileTakesLocks);
      if (operation == FileOperation::kWrite && path == link) return row.linkRefused;
      return operation == FileOperation::kLock && refused ? ENOLCK : 0;
    });
    ScopedHomeDirectory scoped(home);
    const HomeHold hold = holdHomeDirectory();
    EXPECT_TRUE(hold.held()) << hold.failure;
    EXPECT_EQ(hold.notice, row.linkRefused == 0
                               ? ""
                               : "the home directory " + home + " is on a file system that takes no lock (" +
                                     std::strerror(ENOLCK) +
                                     "), as a network disk whose lock service is not running, and its holder link " +
                                     link + " cannot be made there (" + std::strerror(row.linkRefused) +
                                     "): a second copy of the application started on this home from another host "
                                     "is not kept out, and the two would write over each other's files; " +
                                     kHomeOnADiskWithLocks);
    EXPECT_TRUE(fileExists(lockFile));
    EXPECT_EQ(std::filesystem::is_symlink(link), !row.lockFileTakesLocks && row.linkRefused == 0);
    EXPECT_TRUE(fileExists(leftover));
    const HomeHold second = holdInChildProcess();
    EXPECT_EQ(second.outcome, HomeHold::Outcome::kHeldByAnother) << second.failure;
    setFileFaultForTesting(nullptr);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "not root: no read-only mount can be made here";
  const std::string home = dir_.file("read-only");
  std::filesystem::create_directories(home + "/Documents");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_TRUE(testing_support::giveToOtherUser(home));
  const auto run = testing_support::runAsOtherUser(
      [&] {
        ScopedHomeDirectory scoped(home);
        const HomeHold hold = holdHomeDirectory();
        EXPECT_TRUE(hold.held()) << hold.failure;
        EXPECT_EQ(hold.notice, "the home directory " + home + " is on a read-only file system (" +
                                   std::strerror(EROFS) +
                                   "): the application shows what it holds and keeps nothing it saves in this run; " +
                                   kHomeOnAWritableDisk);
        const HomeHold second = holdInChildProcess();
        EXPECT_EQ(second.outcome, HomeHold::Outcome::kHeldByAnother) << second.failure;
      },
      home);
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_TRUE(run.passed) << "the checks on the read-only home failed (above)";
  EXPECT_FALSE(fileExists(home + "/application.lock"));
}

// A home that cannot be held for another cause than another process says
// what is wrong; nothing is made in its place and a link is not followed.
TEST_F(FilesTest, AHomeThatCannotBeHeldSaysWhy) {
  const std::string base = dir_.path();
  testing_support::writeFile(base + "/plain", "a file");
  std::filesystem::create_directories(base + "/linked");
  testing_support::writeFile(base + "/target", "kept");
  std::filesystem::create_symlink(base + "/target", base + "/linked/application.lock");
  std::filesystem::create_directories(base + "/fifo");
  ASSERT_EQ(::mkfifo((base + "/fifo/application.lock").c_str(), 0600), 0);
  std::filesystem::create_directories(base + "/folder/application.lock");
  std::filesystem::create_directories(base + "/readonly");
  setFileFaultForTesting([base](const std::string& path, FileOperation operation) {
    return path == base + "/readonly/application.lock" && operation == FileOperation::kWrite ? EACCES : 0;
  });
  struct Row {
    std::string home;
    std::string failure;
  };
  const Row rows[] = {
      {base + "/plain", "it exists and is not a directory (" + std::string(std::strerror(ENOTDIR)) + ")"},
      {base + "/plain/below",
       base + "/plain on its way is not a folder but a file (" + std::string(std::strerror(ENOTDIR)) + ")"},
      {base + "/linked",
       "its lock file application.lock is a symbolic link, which is not followed (" +
           std::string(std::strerror(ELOOP)) + ")"},
      {base + "/fifo", "its lock file application.lock is not a regular file (a FIFO)"},
      {base + "/folder",
       "its lock file application.lock cannot be opened for writing (" + std::string(std::strerror(EISDIR)) + ")"},
      {base + "/readonly",
       "its lock file application.lock cannot be opened for writing (" + std::string(std::strerror(EACCES)) + ")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.home);
    ScopedHomeDirectory scoped(row.home);
    const HomeHold hold = holdHomeDirectory();
    EXPECT_EQ(hold.outcome, HomeHold::Outcome::kFailed);
    EXPECT_EQ(hold.failure, "home directory " + row.home + " cannot be used: " + row.failure);
  }
  setFileFaultForTesting(nullptr);
  EXPECT_EQ(testing_support::readFile(base + "/plain"), "a file");
  EXPECT_EQ(testing_support::readFile(base + "/target"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(base + "/linked/application.lock"));
  EXPECT_FALSE(fileExists(base + "/readonly/application.lock"));
}

// Another host's marks, for children that stand for a copy started there.
::base::ProcessMark anotherHost() {
  ::base::ProcessMark host;
  host.host = "other-host";
  host.boot = "00000000-1111-2222-3333-444444444444";
  host.pidSpace = "4026531836";
  host.machine = "0123456789abcdef0123456789abcdef";
  return host;
}

// Every lock refused with ENOLCK inside home, as on a network disk whose
// lock service is gone, for the object's while.
class LocklessHome {
 public:
  explicit LocklessHome(const std::string& home) {
    setFileFaultForTesting([home](const std::string& path, FileOperation operation) {
      const bool inside = path == home || path.rfind(home + "/", 0) == 0;
      return operation == FileOperation::kLock && inside ? ENOLCK : 0;
    });
  }
  ~LocklessHome() { setFileFaultForTesting(nullptr); }
  LocklessHome(const LocklessHome&) = delete;
  LocklessHome& operator=(const LocklessHome&) = delete;
};

// On a home whose file system takes no lock, a second copy, of this host or
// of another, is refused in words that name the process holding the home
// (and, for another host, how to clear its link), and writes nothing: a
// setting the first copy makes while the second starts is kept.
TEST_F(FilesTest, ASecondCopyOnAHomeThatTakesNoLockIsRefusedAndTheFirstsSettingsKept) {
  const std::string home = dir_.file("lockless");
  const std::string link = home + "/application.holder";
  const LocklessHome lockless(home);
  ScopedHomeDirectory scoped(home);
  const HomeHold hold = holdHomeDirectory();
  ASSERT_TRUE(hold.held()) << hold.failure;
  EXPECT_EQ(hold.notice, "");
  const std::string pid = std::to_string(::getpid());
  const std::string thisHost = ::base::thisProcessMark(0).host;
  const auto settings = UserDefaults::suite("shared");
  settings->setObject(Value("a"), "k_a");
  struct Row {
    const char* name;
    std::optional<::base::ProcessMark> host;
    std::string failure;
  };
  const Row rows[] = {
      {"this host", std::nullopt,
       "home directory " + home + " is in use by another process of the application (process " + pid +
           " on this host, named by its holder link " + link + "): quit that copy of the application (or end it: kill " +
           pid + ") and start again"},
      {"another host", anotherHost(),
       "home directory " + home + " is in use by process " + pid + " on host " + thisHost + ", as its holder link " +
           link +
           " says (made where the home's file system took no lock; nothing on this host tells whether that process "
           "still runs): if no copy of the application runs there, remove the link (rm " + link +
           ") and start again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HomeHold second = holdInChildProcess(
        home, {row.host, true, [&] { settings->setObject(Value(row.name), "k_c"); }});
    EXPECT_EQ(second.outcome, HomeHold::Outcome::kHeldByAnother);
    EXPECT_EQ(second.failure, row.failure);
  }
  UserDefaults::forgetAllForTesting();
  const auto kept = UserDefaults::suite("shared");
  EXPECT_EQ(kept->stringForKey("k_a"), "a");
  EXPECT_EQ(kept->stringForKey("k_c"), "another host");
  EXPECT_EQ(kept->stringForKey("k_b"), std::nullopt);
}

// A copy that holds the home by its lock binds the host's guard as well
// (decision 373): once the lock service of the home's disk stops (every
// lock refused from then on), a second copy of this host meets no lock and
// is refused by that guard, in words that name the way out; it makes no
// link.
TEST_F(FilesTest, ASecondCopyOfThisHostIsRefusedOnceLocksStopWorking) {
  const std::string home = dir_.file("locks-stop");
  ScopedHomeDirectory scoped(home);
  const HomeHold hold = holdHomeDirectory();
  ASSERT_TRUE(hold.held()) << hold.failure;
  EXPECT_EQ(hold.notice, "");
  const LocklessHome lockless(home);
  const HomeHold second = holdInChildProcess(home);
  EXPECT_EQ(second.outcome, HomeHold::Outcome::kHeldByAnother);
  EXPECT_EQ(second.failure, "home directory " + home +
                                " is in use by another process of the application on this host (its guard on this "
                                "host is held: " + std::strerror(EADDRINUSE) + "): " + kQuitTheOtherCopy);
  EXPECT_FALSE(std::filesystem::is_symlink(home + "/application.holder"));
}

// A link left on this machine in an earlier boot, when the machine had
// another name (one a DHCP server gave): the same machine id, so it may be
// this machine's or a clone's, and it is refused in words that say which
// and how to remove it (decision 374).
TEST_F(FilesTest, ALinkOfThisMachineUnderAnEarlierNameIsRefusedInWordsThatSayWhatItIs) {
  const std::string home = dir_.file("renamed");
  const std::string link = home + "/application.holder";
  std::filesystem::create_directories(home);
  struct stat status {};
  ASSERT_EQ(::stat(home.c_str(), &status), 0);
  ::base::ProcessMark mark = ::base::thisProcessMark(status.st_ino);
  if (mark.machine == "-") GTEST_SKIP() << "this machine has no machine id";
  mark.host = "old-name";
  mark.boot = "00000000-1111-2222-3333-444444444444";
  ASSERT_EQ(::symlink(mark.text().c_str(), link.c_str()), 0);
  const LocklessHome lockless(home);
  const HomeHold second = holdInChildProcess(home);
  EXPECT_EQ(second.outcome, HomeHold::Outcome::kHeldByAnother);
  EXPECT_EQ(second.failure,
            "home directory " + home + " is in use by process " + std::to_string(mark.pid) +
                " of host old-name, as its holder link " + link +
                " says: that host has this machine's id, so it is this machine under the name it had in an earlier "
                "boot (a copy that did not end then left the link), or a machine cloned from this one: if no copy of "
                "the application runs on a clone of this machine, remove the link (rm " + link + ") and start again");
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), mark.text());
}

// A link naming a process this user cannot look at (/proc mounted
// hidepid=2, the process root's: a copy run under sudo, or a root process
// that took the pid of a killed copy): not taken for gone, and refused in
// words that say how to end that copy or remove the link (decision 374).
TEST_F(FilesTest, ALinkOfAProcessProcHidesIsRefusedInWordsThatNameTheWayOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide a process of its own from another user";
  const std::string home = dir_.file("hidden");
  const std::string link = home + "/application.holder";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  struct stat status {};
  ASSERT_EQ(::stat(home.c_str(), &status), 0);
  // This process (root's), running.
  const ::base::ProcessMark mark = ::base::thisProcessMark(status.st_ino);
  ASSERT_EQ(::symlink(mark.text().c_str(), link.c_str()), 0);
  ASSERT_TRUE(testing_support::giveToOtherUser(home));
  const std::string pid = std::to_string(mark.pid);
  testing_support::ChildMount mount;
  mount.hidingProc = true;
  const auto run = testing_support::runAsOtherUser(
      [&] {
        const LocklessHome lockless(home);
        ScopedHomeDirectory scoped(home);
        const HomeHold hold = holdHomeDirectory();
        EXPECT_EQ(hold.outcome, HomeHold::Outcome::kHeldByAnother);
        EXPECT_EQ(hold.failure, "home directory " + home + " is in use by process " + pid +
                                    " on this host, as its holder link " + link +
                                    " says, which this user cannot look at (/proc hides other users' processes "
                                    "here): if it is a copy of the application run by another user (such as root), "
                                    "quit it or end it as that user (kill " + pid +
                                    "); if no copy of the application runs on this home, remove the link (rm " + link +
                                    ") and start again");
      },
      mount);
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_TRUE(run.passed) << "the checks as the other user failed (above)";
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), mark.text());
}

// On a home whose file system takes no lock, the guard's name on this host
// bound first by another user's process (any local user may bind it): the
// home is held by its holder link alone, said as a notice, and a second
// copy of this user's is refused by that link.
TEST_F(FilesTest, AnotherUsersGuardOnAHomeThatTakesNoLockIsNotTrustedAndSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process of another uid beside this one";
  const std::string home = dir_.file("squatted");
  const std::string link = home + "/application.holder";
  std::filesystem::create_directories(home);
  const ::base::Descriptor folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Binds the guard's name; the home is not that user's to make a link in.
  const testing_support::OtherUsersProcess squatter(
      [&] { return ::base::takeHolderLink(folder.get(), "application.holder").guard.release() >= 0; });
  ASSERT_TRUE(squatter.ready()) << "the other user's process did not bind the guard's name";
  {
    const LocklessHome lockless(home);
    ScopedHomeDirectory scoped(home);
    const HomeHold held = holdHomeDirectory();
    EXPECT_TRUE(held.held()) << held.failure;
    EXPECT_EQ(held.notice, "the guard on this host of the home directory " + home +
                               " is held by a process of another user (uid " +
                               std::to_string(testing_support::kOtherUid) + ", process " + std::to_string(squatter.pid()) +
                               "), not by a copy of the application: it is not trusted, and the home is held by its "
                               "holder link " + link +
                               " alone (two copies started on this host at the same moment after a kill may both "
                               "start)");
    const HomeHold second = holdInChildProcess(home);
    EXPECT_EQ(second.outcome, HomeHold::Outcome::kHeldByAnother);
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(second.failure, "home directory " + home + " is in use by another process of the application (process " +
                                  pid + " on this host, named by its holder link " + link +
                                  "): quit that copy of the application (or end it: kill " + pid + ") and start again");
  }
}

// A holder link on a home that takes no lock is taken over where its
// process is known gone: left by a kill on this host, restored from an
// earlier boot of this machine, or copied with the home by hard links while
// its process holds the original. One of another host's stays and refuses
// the start in words, even one restored into a home made anew; what is not
// a holder link (a FIFO, a link to a file) is left as it is and refuses it
// too. A start that takes the home's lock (the lock service back) is
// refused by another host's link of this folder as well, and removes one
// known gone or of another folder; what is not a holder link it leaves, and
// starts.
// A copy that ends removes its link.
TEST_F(FilesTest, AHolderLinkIsTakenOverOnlyWhereItsProcessIsKnownGone) {
  const auto holdWith = [](const std::string& home, const std::optional<::base::ProcessMark>& host) {
    const LocklessHome lockless(home);
    return holdInChildProcess(home, {host});
  };
  const auto linkOf = [](const std::string& home) {
    std::error_code error;
    return std::filesystem::read_symlink(home + "/application.holder", error).string();
  };
  enum class After { kKept, kReplaced, kRemoved };
  struct Row {
    const char* name;
    std::function<void(const std::string& home)> leave;
    HomeHold::Outcome outcome;  // without a lock
    std::string failure;        // HOME: the home
    After after;
    HomeHold::Outcome lockedOutcome;  // with the home's lock
    After lockedAfter;
  };
  const std::string refusal = "home directory HOME cannot be used: its holder link application.holder is not a "
                              "holder link of the application but ";
  const std::string clear = "; it is left as it is: if no copy of the application runs on this home, remove it "
                            "(rm HOME/application.holder) and start again";
  using Outcome = HomeHold::Outcome;
  const Row rows[] = {
      {"left by a kill on this host", [&](const std::string& home) { EXPECT_TRUE(holdWith(home, std::nullopt).held()); },
       Outcome::kHeld, "", After::kReplaced, Outcome::kHeld, After::kRemoved},
      {"left by another host",
       [&](const std::string& home) { EXPECT_TRUE(holdWith(home, anotherHost()).held()); },
       Outcome::kHeldByAnother, "is in use by process", After::kKept, Outcome::kHeldByAnother, After::kKept},
      {"restored from an earlier boot",
       [&](const std::string& home) {
         struct stat status {};
         ASSERT_EQ(::stat(home.c_str(), &status), 0);
         ::base::ProcessMark earlier = ::base::thisProcessMark(status.st_ino);
         earlier.boot = "00000000-1111-2222-3333-444444444444";
         std::filesystem::create_symlink(earlier.text(), home + "/application.holder");
       },
       Outcome::kHeld, "", After::kReplaced, Outcome::kHeld, After::kRemoved},
      {"another host's, restored into a home made anew",
       [&](const std::string& home) {
         const std::string old = home + ".old";
         std::filesystem::create_directories(old);
         EXPECT_TRUE(holdWith(old, anotherHost()).held());
         std::filesystem::copy_symlink(old + "/application.holder", home + "/application.holder");
       },
       Outcome::kHeldByAnother, "is in use by process", After::kKept, Outcome::kHeld, After::kRemoved},
      {"a FIFO", [](const std::string& home) { ASSERT_EQ(::mkfifo((home + "/application.holder").c_str(), 0600), 0); },
       Outcome::kFailed, refusal + "a FIFO" + clear, After::kKept, Outcome::kHeld, After::kKept},
      {"a link to a file",
       [&](const std::string& home) {
         testing_support::writeFile(home + "/target", "kept");
         std::filesystem::create_symlink(home + "/target", home + "/application.holder");
       },
       Outcome::kFailed, refusal + "a link to \"HOME/target\"" + clear, After::kKept, Outcome::kHeld,
       After::kKept},
  };
  for (const Row& row : rows) {
    for (const bool locked : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (locked ? ", with the home's lock" : ""));
      const std::string home = dir_.file(std::string(row.name) + (locked ? " locked" : ""));
      std::filesystem::create_directories(home);
      row.leave(home);
      const std::string left = linkOf(home);
      std::optional<LocklessHome> lockless;
      if (!locked) lockless.emplace(home);
      const HomeHold hold = holdInChildProcess(home);
      lockless.reset();
      const Outcome outcome = locked ? row.lockedOutcome : row.outcome;
      EXPECT_EQ(hold.outcome, outcome);
      std::string failure = outcome == Outcome::kHeld ? "" : row.failure;
      for (size_t at; (at = failure.find("HOME")) != std::string::npos;) failure.replace(at, 4, home);
      if (outcome == Outcome::kHeldByAnother) {
        EXPECT_EQ(hold.failure.rfind("home directory " + home + " " + failure + " ", 0), 0u) << hold.failure;
        EXPECT_NE(hold.failure.find("on host other-host"), std::string::npos) << hold.failure;
      } else {
        EXPECT_EQ(hold.failure, failure);
      }
      switch (locked ? row.lockedAfter : row.after) {
        case After::kKept: EXPECT_EQ(linkOf(home), left); break;
        case After::kReplaced:
          EXPECT_NE(linkOf(home), left);
          EXPECT_NE(linkOf(home), "");
          break;
        case After::kRemoved: EXPECT_FALSE(std::filesystem::is_symlink(home + "/application.holder")); break;
      }
      if (std::string(row.name) == "a FIFO") {
        struct stat status {};
        EXPECT_TRUE(::lstat((home + "/application.holder").c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
      }
    }
  }

  // A copy of a held home made with hard links is another home: the link
  // it carries names a process that holds the original.
  const std::string home = dir_.file("held");
  const std::string copy = dir_.file("copy");
  std::filesystem::create_directories(home);
  {
    const LocklessHome lockless(home);
    ScopedHomeDirectory scoped(home);
    ASSERT_TRUE(holdHomeDirectory().held());
  }
  ASSERT_EQ(testing_support::runProgram({"cp", "-al", home, copy}, 20).exitCode, 0);
  {
    const LocklessHome lockless(copy);
    const HomeHold copied = holdInChildProcess(copy);
    EXPECT_EQ(copied.outcome, HomeHold::Outcome::kHeld) << copied.failure;
    EXPECT_EQ(holdInChildProcess(home).outcome, HomeHold::Outcome::kHeldByAnother);
  }
  EXPECT_NE(linkOf(home).find(" pid=" + std::to_string(::getpid()) + " "), std::string::npos) << linkOf(home);

  // A copy that ends (exit) removes its link; one cut short leaves it.
  const std::string ended = dir_.file("ended");
  std::filesystem::create_directories(ended);
  const LocklessHome lockless(ended);
  const pid_t child = ::fork();
  if (child == 0) {
    setHomeDirectory(ended);
    std::exit(holdHomeDirectory().held() && !linkOf(ended).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(linkOf(ended), "");
}

// HOME and PLATFORM_HOME as a test sets them (nothing: unset), and no home
// set by path: the default home, for the test's while.
class ScopedDefaultHome {
 public:
  explicit ScopedDefaultHome(const std::optional<std::string>& home) {
    for (const char* name : {"HOME", "PLATFORM_HOME"}) {
      if (const char* value = std::getenv(name)) before_[name] = value;
    }
    ::unsetenv("PLATFORM_HOME");
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    setHomeDirectory("");
  }
  ~ScopedDefaultHome() {
    for (const char* name : {"HOME", "PLATFORM_HOME"}) {
      if (auto it = before_.find(name); it != before_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    setHomeDirectory("");
  }
  ScopedDefaultHome(const ScopedDefaultHome&) = delete;
  ScopedDefaultHome& operator=(const ScopedDefaultHome&) = delete;

 private:
  std::map<std::string, std::string> before_;
};

// What lies below path (no link followed) with an owner other than uid.
std::vector<std::string> ownedByOthers(const std::string& path, unsigned uid) {
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) == 0 && status.st_uid != uid) others.push_back(entry.path());
  }
  return others;
}

// Without PLATFORM_HOME the home is a folder of the application's own below
// the user's home folder (HOME), and every folder on the way to it is the
// user's: one that another user made first, or that others may write in,
// or a link of another user's there, is refused with what to do, and
// nothing is made in it or where the link leads. The user's own link (a
// ~/.local kept on another disk) is followed, and a run as root in a home
// folder of another user (sudo) takes that user's folders.
TEST_F(FilesTest, TheDefaultHomeIsAFolderOfTheUsersOwn) {
  const bool root = ::geteuid() == 0;
  const unsigned me = ::geteuid();
  const unsigned other = testing_support::kOtherUid;
  const std::string theirs = "uid " + std::to_string(other);
  const std::string elsewhere = dir_.path() + "/elsewhere";
  const auto folder = [](const std::string& path, mode_t mode) {
    std::filesystem::create_directories(path);
    return ::chmod(path.c_str(), mode) == 0;
  };
  const auto others = [](const std::string& path) { return testing_support::giveToOtherUser(path); };
  struct Row {
    const char* name;
    bool needsRoot;
    // Sets up the user's home folder (base); the folder nothing may be
    // made in when the home is refused.
    std::function<std::string(const std::string& base)> setUp;
    // What the refusal says after "home directory <home> cannot be used: "
    // (base stands for the user's home folder); empty: the home is held.
    std::string failure;
    // Who owns everything below the user's home folder once it is held.
    unsigned owner;
  };
  const std::string otherUsers = "; or set PLATFORM_HOME to a folder of this user's";
  const std::string anotherUsers =
      ": it is another user's, and what the application keeps there would be that user's to read and change; set "
      "PLATFORM_HOME to a folder of this user's";
  const std::string theirLink = "BASE/.local is a link owned by " + theirs + ", another user, to " + elsewhere +
                                ": that user chose where the application would keep its files, and could read and "
                                "change them; set PLATFORM_HOME to a folder of this user's";
  const Row rows[] = {
      {"nothing there", false, [](const std::string&) { return std::string(); }, "", me},
      {".local another user's, mode 0777", true,
       [&](const std::string& base) {
         return folder(base + "/.local", 0777) && others(base + "/.local") ? base + "/.local" : "";
       },
       "the folder BASE/.local is owned by " + theirs + ", mode 0777" + anotherUsers, me},
      {".local the user's, mode 0777", false,
       [&](const std::string& base) { return folder(base + "/.local", 0777) ? base + "/.local" : ""; },
       "the folder BASE/.local is owned by uid " + std::to_string(me) +
           ", mode 0777: other users may write in it; take their write away (chmod o-w BASE/.local)" + otherUsers,
       me},
      {".local a link of another user's to their folder", true,
       [&](const std::string& base) {
         const bool made = folder(elsewhere, 0755) && others(elsewhere);
         std::filesystem::create_symlink(elsewhere, base + "/.local");
         return made && others(base + "/.local") ? elsewhere : "";
       },
       theirLink, me},
      {".local a link of another user's to a folder of the user's", true,
       [&](const std::string& base) {
         const bool made = folder(elsewhere, 0755);
         std::filesystem::create_symlink(elsewhere, base + "/.local");
         return made && others(base + "/.local") ? elsewhere : "";
       },
       theirLink, me},
      {".local a link of the user's to a folder of the user's on another disk", false,
       [&](const std::string& base) {
         folder(elsewhere, 0755);
         std::filesystem::create_symlink(elsewhere, base + "/.local");
         return std::string();
       },
       "", me},
      {".local a file", false,
       [](const std::string& base) {
         testing_support::writeFile(base + "/.local", "notes");
         return std::string();
       },
       "BASE/.local is not a folder but a file; move it out of the way, or set PLATFORM_HOME to a folder of this "
       "user's",
       me},
      {".local/share another user's", true,
       [&](const std::string& base) {
         return folder(base + "/.local/share", 0755) && others(base + "/.local/share") ? base + "/.local/share" : "";
       },
       "the folder BASE/.local/share is owned by " + theirs + ", mode 0755" + anotherUsers, me},
      {"the user's home folder another user's, as under sudo", true,
       [&](const std::string& base) {
         folder(base + "/.local", 0700);
         others(base);
         return std::string();
       },
       "", other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && !root) continue;
    const testing_support::TempDir user;
    const std::string base = user.path();
    std::filesystem::remove_all(elsewhere);
    const std::string untouched = row.setUp(base);
    ScopedDefaultHome scoped(base);
    const std::string home = homeDirectory();
    EXPECT_EQ(home, base + "/.local/share/application");
    const HomeHold hold = holdHomeDirectory();
    if (row.failure.empty()) {
      EXPECT_TRUE(hold.held()) << hold.failure;
      EXPECT_TRUE(fileExists(home + "/application.lock"));
      EXPECT_EQ(ownedByOthers(base, row.owner), std::vector<std::string>{});
      if (std::filesystem::is_symlink(base + "/.local")) {
        EXPECT_TRUE(fileExists(elsewhere + "/share/application/application.lock"));
      }
      struct stat status {};
      ASSERT_EQ(::stat((base + "/.local/share").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0700u);
      continue;
    }
    std::string failure = row.failure;
    for (size_t at; (at = failure.find("BASE")) != std::string::npos;) failure.replace(at, 4, base);
    EXPECT_EQ(hold.outcome, HomeHold::Outcome::kFailed);
    EXPECT_EQ(hold.failure, "home directory " + home + " cannot be used: " + failure);
    if (!untouched.empty()) EXPECT_EQ(entriesIn(untouched), 0u);
    EXPECT_FALSE(fileExists(home));
  }
}

// A folder or link of root's on the home's way (a ~/.local link made by
// root to the user's folder on another disk, a ~/.local/share left by a run
// as root) is used when no one else may write in it: root may change every
// file already. Another user's folder, or root's that a group may write
// in, is refused with words that say whose it is and name a folder of the
// user's own, never a chown or chmod of it.
TEST_F(FilesTest, RootsFoldersOnTheWayToTheHomeAreUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no folder of root's or another user's can be made here";
  const std::string user = std::to_string(testing_support::kOtherUid);
  const auto folder = [](const std::string& path, mode_t mode, unsigned owner) {
    std::filesystem::create_directories(path);
    return ::chmod(path.c_str(), mode) == 0 && ::lchown(path.c_str(), owner, owner) == 0;
  };
  struct Row {
    const char* name;
    // Sets up below the user's home folder (base), which is the user's.
    std::function<bool(const std::string& base, const std::string& elsewhere)> setUp;
    std::string failure;  // as in the test above; empty: held
  };
  const unsigned other = testing_support::kOtherUid;
  const Row rows[] = {
      {".local a link of root's to the user's folder on another disk",
       [&](const std::string& base, const std::string& elsewhere) {
         std::filesystem::create_symlink(elsewhere, base + "/.local");
         return folder(elsewhere, 0755, other) && ::lchown((base + "/.local").c_str(), 0, 0) == 0;
       },
       ""},
      {".local/share root's, the application's folder in it the user's",
       [&](const std::string& base, const std::string&) {
         return folder(base + "/.local", 0700, other) && folder(base + "/.local/share", 0755, 0) &&
                folder(base + "/.local/share/application", 0700, other);
       },
       ""},
      {".local/share root's, the application's folder not made yet",
       [&](const std::string& base, const std::string&) {
         return folder(base + "/.local", 0700, other) && folder(base + "/.local/share", 0755, 0);
       },
       "the folder BASE/.local/share is owned by uid 0, mode 0755 and does not let uid " + user +
           " make application in it; make it for this user (mkdir BASE/.local/share/application && chown " + user +
           " BASE/.local/share/application), or set PLATFORM_HOME to a folder of this user's"},
      {".local/share the user's own, mode 0555, the application's folder not made yet",
       [&](const std::string& base, const std::string&) {
         return folder(base + "/.local", 0700, other) && folder(base + "/.local/share", 0555, other);
       },
       "the folder BASE/.local/share is owned by uid " + user + ", mode 0555 and does not let uid " + user +
           " make application in it; give the folder its write back (chmod u+w BASE/.local/share), or set "
           "PLATFORM_HOME to a folder of this user's"},
      {".local/share root's, mode 0775",
       [&](const std::string& base, const std::string&) {
         return folder(base + "/.local", 0700, other) && folder(base + "/.local/share", 0775, 0);
       },
       "the folder BASE/.local/share is owned by uid 0, mode 0775, which the members of group 0 (root) may write in: "
       "another user could read and change what the application keeps there; set PLATFORM_HOME to a folder of "
       "this user's"},
      {".local/share another user's",
       [&](const std::string& base, const std::string&) {
         return folder(base + "/.local", 0700, other) && folder(base + "/.local/share", 0755, 4321);
       },
       "the folder BASE/.local/share is owned by uid 4321, mode 0755: it is another user's, and what the application "
       "keeps there would be that user's to read and change; set PLATFORM_HOME to a folder of this user's"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing_support::TempDir dir;
    const std::string base = dir.path() + "/home";
    const std::string elsewhere = dir.path() + "/disk";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(folder(base, 0755, other));
    ASSERT_TRUE(row.setUp(base, elsewhere));
    testing_support::ScopedOtherUser asUser;
    if (!asUser.skipped().empty()) {
      GTEST_SKIP() << asUser.skipped();
    }
    ScopedDefaultHome scoped(base);
    const std::string home = homeDirectory();
    const HomeHold hold = holdHomeDirectory();
    if (row.failure.empty()) {
      EXPECT_TRUE(hold.held()) << hold.failure;
      EXPECT_TRUE(fileExists(home + "/application.lock"));
      if (hold.held()) EXPECT_EQ(ownedByOthers(home, other), std::vector<std::string>{});
      continue;
    }
    std::string failure = row.failure;
    for (size_t at; (at = failure.find("BASE")) != std::string::npos;) failure.replace(at, 4, base);
    EXPECT_EQ(hold.outcome, HomeHold::Outcome::kFailed);
    EXPECT_EQ(hold.failure, "home directory " + home + " cannot be used: " + failure);
    EXPECT_FALSE(fileExists(home));
  }
}

// Homes as users' machines shape them, met by a user who is not root with a
// password and group database of the test's (uid 1234 with its private
// group, uid 4322, and a group "team" of both): a folder on the way that is
// another user's, a link into another user's folder (which this user may or
// may not open), a link to a disk every user may write in or to a disk not
// mounted, are refused with words that say whose it is and name a folder of
// the user's own, never a chown, a chmod or a removal, and nothing is made
// where they lead; a shared group home is used by the first user, and a
// folder of root's that only the user's private group may write in is used.
TEST_F(FilesTest, AFolderOnTheHomesWaySaysWhoseItIsAndNamesAFolderOfTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no folder of root's or another user's can be made here";
  const testing_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The databases: the machine's, and the test's users and groups.
  testing_support::writeFile(dir.file("passwd"), testing_support::readFile("/etc/passwd") +
                                                      "u1234:x:1234:1234::/nonexistent:/bin/false\n"
                                                      "u4322:x:4322:4322::/nonexistent:/bin/false\n");
  testing_support::writeFile(dir.file("group"), testing_support::readFile("/etc/group") +
                                                     "u1234:x:1234:\nu4322:x:4322:\nteam:x:4400:u1234,u4322\n");
  const auto folder = [](const std::string& path, mode_t mode, unsigned owner, unsigned group) {
    std::filesystem::create_directories(path);
    return ::lchown(path.c_str(), owner, group) == 0 && ::chmod(path.c_str(), mode) == 0;
  };
  const auto link = [](const std::string& to, const std::string& at, unsigned owner) {
    std::filesystem::create_symlink(to, at);
    return ::lchown(at.c_str(), owner, owner) == 0;
  };
  const std::string elsewhere = "; set PLATFORM_HOME to a folder of this user's";
  const std::string theirs =
      ": it is another user's, and what the application keeps there would be that user's to read and change";
  struct Row {
    const char* name;
    unsigned uid;
    // Sets up the home folder (BASE) and what is elsewhere (DISK); the
    // folder nothing may be made in when the home is refused.
    std::function<bool(const std::string& base, const std::string& disk)> setUp;
    std::string failure;  // after "home directory <home> cannot be used: "; empty: held
    std::string untouched;
  };
  const Row rows[] = {
      {"a shared group home (2775), its first user", 1234,
       [&](const std::string& base, const std::string&) { return folder(base, 02775, 0, 4400); }, "", ""},
      {"the shared group home, its second user", 4322,
       [&](const std::string& base, const std::string&) {
         return folder(base, 02775, 0, 4400) && folder(base + "/.local/share/application", 0700, 1234, 4400) &&
                folder(base + "/.local/share", 0700, 1234, 4400) && folder(base + "/.local", 0700, 1234, 4400);
       },
       "the folder BASE/.local is owned by uid 1234, mode 0700" + theirs + elsewhere, "BASE/.local/share/application"},
      {"root's link into another user's folder (0755)", 1234,
       [&](const std::string& base, const std::string& disk) {
         return folder(base, 0755, 1234, 1234) && folder(disk, 0755, 4322, 4322) && link(disk, base + "/.local", 0);
       },
       "BASE/.local is a link to DISK, a folder owned by uid 4322, mode 0755" + theirs + elsewhere, "DISK"},
      {"root's link into another user's folder (0700)", 1234,
       [&](const std::string& base, const std::string& disk) {
         return folder(base, 0755, 1234, 1234) && folder(disk, 0700, 4322, 4322) && link(disk, base + "/.local", 0);
       },
       "BASE/.local is a link to DISK, a folder owned by uid 4322, mode 0700" + theirs + elsewhere, "DISK"},
      {"the user's link to a disk every user may write in (1777)", 1234,
       [&](const std::string& base, const std::string& disk) {
         return folder(base, 0755, 1234, 1234) && folder(disk, 01777, 0, 0) && link(disk, base + "/.local", 1234);
       },
       "BASE/.local is a link to DISK, a folder owned by uid 0, mode 1777, which every user may write in: another "
       "user could put files there or take the names the application keeps; point the link at a folder of this "
       "user's, or set PLATFORM_HOME to a folder of this user's",
       "DISK"},
      {"the user's link to a disk not mounted", 1234,
       [&](const std::string& base, const std::string& disk) {
         return folder(base, 0755, 1234, 1234) && folder(disk, 0755, 0, 0) &&
                link(disk + "/u1234", base + "/.local", 1234);
       },
       "BASE/.local is a link to DISK/u1234, which is not there (" + std::string(std::strerror(ENOENT)) +
           "): if it leads to a disk, mount that disk; or set PLATFORM_HOME to a folder of this user's",
       "DISK"},
      {"root's .local of the user's private group (2775)", 1234,
       [&](const std::string& base, const std::string&) {
         return folder(base, 0755, 1234, 1234) && folder(base + "/.local", 02775, 0, 1234);
       },
       "", ""},
      {"root's .local of a group the user shares (2775)", 1234,
       [&](const std::string& base, const std::string&) {
         return folder(base, 0755, 1234, 1234) && folder(base + "/.local", 02775, 0, 4400);
       },
       "the folder BASE/.local is owned by uid 0, mode 2775, which the members of group 4400 (team) may write in: "
       "another user could read and change what the application keeps there" + elsewhere,
       "BASE/.local"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing_support::TempDir place;
    ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
    const std::string base = place.file("home");
    const std::string disk = place.file("disk");
    ASSERT_TRUE(row.setUp(base, disk));
    const auto named = [&](std::string text) {
      for (size_t at; (at = text.find("BASE")) != std::string::npos;) text.replace(at, 4, base);
      for (size_t at; (at = text.find("DISK")) != std::string::npos;) text.replace(at, 4, disk);
      return text;
    };
    const std::string untouched = named(row.untouched);
    const size_t before = untouched.empty() ? 0 : entriesIn(untouched);
    testing_support::ChildMount as;
    as.files = {{dir.file("passwd"), "/etc/passwd"}, {dir.file("group"), "/etc/group"}};
    as.uid = row.uid;
    as.groups = {4400};
    const auto run = testing_support::runAsOtherUser(
        [&] {
          ScopedDefaultHome scoped(base);
          const std::string home = homeDirectory();
          const HomeHold hold = holdHomeDirectory();
          if (row.failure.empty()) {
            EXPECT_TRUE(hold.held()) << hold.failure;
            EXPECT_TRUE(fileExists(home + "/application.lock"));
            EXPECT_EQ(ownedByOthers(base + "/.local/share", row.uid), std::vector<std::string>{});
            return;
          }
          EXPECT_EQ(hold.outcome, HomeHold::Outcome::kFailed);
          EXPECT_EQ(hold.failure, "home directory " + home + " cannot be used: " + named(row.failure));
          for (const char* action : {"chown", "chmod", "remove"}) {
            EXPECT_EQ(hold.failure.find(action), std::string::npos) << action;
          }
        },
        as);
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    EXPECT_TRUE(run.passed) << "the checks as uid " << row.uid << " failed (above)";
    if (!untouched.empty()) EXPECT_EQ(entriesIn(untouched), before) << untouched;
  }
}

// Without HOME the home is below the folder the password database gives
// the process's user; a user it has no entry for has no home, said with
// what to do, and nothing is made anywhere.
TEST_F(FilesTest, WithoutHomeTheUsersHomeFolderComesFromThePasswordDatabase) {
  {
    ScopedDefaultHome scoped(std::nullopt);
    std::vector<char> buffer(1 << 16);
    struct passwd entry {};
    struct passwd* user = nullptr;
    ASSERT_EQ(::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &user), 0);
    if (user != nullptr) EXPECT_EQ(homeDirectory(), std::string(user->pw_dir) + "/.local/share/application");
  }
  testing_support::ScopedOtherUser otherUser;
  if (!otherUser.skipped().empty()) GTEST_SKIP() << otherUser.skipped();
  ScopedDefaultHome scoped(std::nullopt);
  EXPECT_EQ(homeDirectory(), "");
  const HomeHold hold = holdHomeDirectory();
  EXPECT_EQ(hold.outcome, HomeHold::Outcome::kFailed);
  EXPECT_EQ(hold.failure, "no home directory: HOME is not set and the password database has no entry for uid " +
                              std::to_string(testing_support::kOtherUid) +
                              "; set HOME, or PLATFORM_HOME, to a folder of this user's");
  EXPECT_FALSE(createDirectories(documentsDirectory()));
  EXPECT_FALSE(fileExists("/Documents"));
}

// A database moves with its journal: the companions that are there take
// the new name with their suffix, and a name whose companion is taken is
// passed over. When a companion cannot move, everything goes back.
TEST_F(FilesTest, CompanionsMoveWithTheFileOrNothingMoves) {
  const std::string docs = documentsDirectory();
  const std::string path = docs + "/database.sqlite";
  const std::vector<std::string> suffixes{"-journal", "-wal", "-shm"};
  testing_support::writeFile(path, "db one");
  testing_support::writeFile(path + "-journal", "journal one");
  std::string failure;
  auto first = keepFileAside(path, &failure, suffixes);
  ASSERT_TRUE(first) << failure;
  EXPECT_EQ(testing_support::readFile(*first), "db one");
  EXPECT_EQ(testing_support::readFile(*first + "-journal"), "journal one");
  EXPECT_FALSE(fileExists(*first + "-wal"));
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(fileExists(path + "-journal"));
  const std::string stem = std::filesystem::path(*first).filename().string();
  EXPECT_EQ(stem.rfind("database-damaged-", 0), 0u) << stem;
  EXPECT_EQ(stem.substr(stem.size() - 7), ".sqlite") << stem;

  // The next free name within the second is numbered; an earlier pair
  // stays as it was.
  testing_support::writeFile(path, "db two");
  testing_support::writeFile(path + "-wal", "wal two");
  auto second = keepFileAside(path, &failure, suffixes);
  ASSERT_TRUE(second) << failure;
  EXPECT_NE(*second, *first);
  EXPECT_EQ(testing_support::readFile(*second + "-wal"), "wal two");
  EXPECT_EQ(testing_support::readFile(*first + "-journal"), "journal one");

  // A companion that cannot move: its new name would be longer than a
  // file name may be, though the file's own new name is not.
  const std::string longPath = docs + "/" + std::string(220, 'n') + ".sqlite";
  testing_support::writeFile(longPath, "db three");
  testing_support::writeFile(longPath + "-journal", "journal three");
  const size_t before = entriesIn(docs);
  EXPECT_FALSE(keepFileAside(longPath, &failure, suffixes));
  EXPECT_NE(failure.find(std::strerror(ENAMETOOLONG)), std::string::npos) << failure;
  EXPECT_EQ(entriesIn(docs), before);
  EXPECT_EQ(testing_support::readFile(longPath), "db three");
  EXPECT_EQ(testing_support::readFile(longPath + "-journal"), "journal three");
}

// A process killed while it keeps a database aside with its journal: the
// steps are stopped at each point in turn (the fault function is called
// before each and throws), and wherever the database is, its journal is
// beside it with its bytes; a journal is never alone at the database's own
// name but as a second name of one kept with its database. Kept aside again
// (the next start), the pair is whole at its new name and nothing is at the
// old one.
TEST_F(FilesTest, ADatabaseAndItsJournalLeaveTheirNameTogetherAtEveryStep) {
  struct Killed {};
  const std::string docs = documentsDirectory();
  const std::string path = docs + "/database.sqlite";
  const std::vector<std::string> suffixes{"-journal", "-wal", "-shm"};
  // What each name in the folder holds, and whether every database there
  // has its journal.
  const auto pairsAreWhole = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(docs)) {
      const std::string name = entry.path().string();
      const bool journal = name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0;
      if (!journal && testing_support::readFile(name) == "db" && testing_support::readFile(name + "-journal") != "hot") {
        ADD_FAILURE() << name << " without its journal";
        return false;
      }
      if (journal && name == path + "-journal" && !fileExists(path)) {
        struct stat status {};
        if (::stat(name.c_str(), &status) != 0 || status.st_nlink < 2) {
          ADD_FAILURE() << "the journal alone at the database's name";
          return false;
        }
      }
    }
    return true;
  };
  for (int stopAt = 1;; ++stopAt) {
    SCOPED_TRACE(stopAt);
    std::filesystem::remove_all(docs);
    std::filesystem::create_directories(docs);
    testing_support::writeFile(path, "db");
    testing_support::writeFile(path + "-journal", "hot");
    int calls = 0;
    setFileFaultForTesting([&](const std::string&, FileOperation operation) {
      if (operation == FileOperation::kKeepAside && ++calls == stopAt) throw Killed{};
      return 0;
    });
    bool stopped = false;
    try {
      keepFileAside(path, nullptr, suffixes);
    } catch (const Killed&) {
      stopped = true;
    }
    setFileFaultForTesting(nullptr);
    EXPECT_TRUE(pairsAreWhole());
    if (!stopped) break;
    // The next start finds the database (if it is still at its name) and
    // keeps it aside again.
    if (fileExists(path)) {
      std::string failure;
      const auto aside = keepFileAside(path, &failure, suffixes);
      ASSERT_TRUE(aside) << failure;
      EXPECT_EQ(testing_support::readFile(*aside), "db");
      EXPECT_EQ(testing_support::readFile(*aside + "-journal"), "hot");
    }
    // A journal left at the old name is a second name of the one kept with
    // its database (pairsAreWhole): the fresh store made there is empty, and
    // SQLite removes a journal beside an empty database.
    EXPECT_FALSE(fileExists(path));
    EXPECT_TRUE(pairsAreWhole());
    ASSERT_LT(stopAt, 10);
  }
}

// What is whole of a damaged file takes its place in one step: at every
// step (the fault function is called at each) the name holds the damaged
// file or the whole part, never nothing; when a step fails the damaged file
// stays at its name as it was and nothing is left beside it. A file reached
// through a link or a second link is never written. A passing error leaves
// the file as it is.
TEST_F(FilesTest, AWholePartTakesADamagedFilesPlaceInOneStep) {
  std::vector<std::string> lines;
  setLogSink([&lines](const std::string& line) { lines.push_back(line); });
  const std::string prefs = preferencesDirectory();
  const std::string path = prefs + "/settings.json";
  const std::string outside = dir_.file("outside.json");
  const std::string damaged = R"({"a":"kept","flag": tr)";
  const std::string whole = R"({"a":"kept"})";
  enum class At { kFile, kSecondLink, kLink };
  struct Row {
    const char* name;
    At at;
    FileOperation faultAt;
    int fault;
  };
  const Row rows[] = {
      {"kept aside", At::kFile, FileOperation::kRead, 0},
      {"a second link", At::kSecondLink, FileOperation::kRead, 0},
      {"a link", At::kLink, FileOperation::kRead, 0},
      {"a full disk", At::kFile, FileOperation::kWrite, ENOSPC},
      {"no second link", At::kFile, FileOperation::kKeepAside, EIO},
      {"descriptors run out", At::kFile, FileOperation::kRead, EMFILE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(prefs);
    std::filesystem::create_directories(prefs);
    std::filesystem::remove(outside);
    if (row.at == At::kFile) {
      testing_support::writeFile(path, damaged);
    } else {
      testing_support::writeFile(outside, damaged);
      if (row.at == At::kSecondLink) std::filesystem::create_hard_link(outside, path);
      if (row.at == At::kLink) std::filesystem::create_symlink(outside, path);
    }
    std::vector<std::string> seen;
    setFileFaultForTesting([&](const std::string& at, FileOperation operation) {
      if (at != path) return 0;
      seen.push_back(testing_support::readFile(path));
      return operation == row.faultAt ? row.fault : 0;
    });
    const FileRead found = readFileReporting(path);
    lines.clear();
    const std::string notWritten = settleFileNotReadWhole(path, found, "head: ", "kept", "held", &whole);
    setFileFaultForTesting(nullptr);
    for (const std::string& now : seen) EXPECT_TRUE(now == damaged || now == whole) << now;
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(prefs)) {
      names.push_back(entry.path().filename().string());
    }
    if (row.fault == 0) {
      EXPECT_EQ(notWritten, "");
      const std::string aside = lines[0].substr(std::string("error: head: kept as ").size(),
                                                lines[0].find(';') - std::string("error: head: kept as ").size());
      EXPECT_EQ(lines[0], "error: head: kept as " + aside + "; kept");
      EXPECT_EQ(testing_support::readFile(aside), damaged);
      EXPECT_EQ(testing_support::readFile(path), whole);
      EXPECT_FALSE(std::filesystem::is_symlink(path));
      EXPECT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    } else {
      EXPECT_EQ(testing_support::readFile(path), damaged);
      EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
    }
    if (row.at != At::kFile) {
      EXPECT_EQ(testing_support::readFile(outside), damaged);
    }
    if (row.fault == ENOSPC) {
      EXPECT_EQ(lines[0], std::string("error: head: not kept aside (what is whole of it cannot be written: ") +
                              std::strerror(ENOSPC) + "), so nothing is written over it; held");
      EXPECT_EQ(notWritten, "the damaged file at its name could not be kept aside");
    }
    if (row.fault == EIO) {
      EXPECT_EQ(lines[0], std::string("error: head: not kept aside (") + std::strerror(EIO) +
                              "), so nothing is written over it; held");
    }
    if (row.fault == EMFILE) {
      EXPECT_EQ(lines[0], "error: head: left as it is, so nothing is written over it in this run");
      EXPECT_EQ(notWritten, std::string("the file at its name could not be read (") + std::strerror(EMFILE) + ")");
    }
  }
  setLogSink(nullptr);
}

TEST_F(FilesTest, UserDefaultsSuitesKeepTheirOwnValues) {
  auto group = UserDefaults::suite("group.com.example.app");
  auto standard = UserDefaults::standardUserDefaults();
  EXPECT_FALSE(group->boolForKey("launchedApp"));
  group->setBool(true, "launchedApp");
  standard->setObject(Value("2015-06-01 20:30:00.000"), "LaunchTime");
  standard->setInteger(-42, "count");

  EXPECT_TRUE(group->boolForKey("launchedApp"));
  EXPECT_FALSE(standard->boolForKey("launchedApp"));
  EXPECT_EQ(standard->stringForKey("LaunchTime"), "2015-06-01 20:30:00.000");
  EXPECT_EQ(standard->integerForKey("count"), -42);
  EXPECT_FALSE(standard->stringForKey("count"));
  EXPECT_EQ(UserDefaults::suite("group.com.example.app"), group);  // one instance per suite

  standard->removeObjectForKey("count");
  EXPECT_TRUE(standard->objectForKey("count").isAbsent());
  EXPECT_TRUE(standard->synchronize());
}

TEST_F(FilesTest, SuiteNamesNeverLeaveThePreferencesFolder) {
  auto odd = UserDefaults::suite("../../escape/..");
  odd->setBool(true, "flag");
  EXPECT_EQ(std::filesystem::path(odd->path()).parent_path().string(), preferencesDirectory());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../escape"));
}

// A damaged suite file is kept aside before anything is written at its
// name, its whole entries are kept and written back, and the suite tells
// that it found damage; while it cannot be kept aside nothing is written
// over it; a failed write says why.
TEST_F(FilesTest, ADamagedDefaultsFileIsKeptAsideAndItsWholeEntriesKept) {
  std::vector<std::string> lines;
  setLogSink([&lines](const std::string& line) { lines.push_back(line); });
  const std::string path = preferencesDirectory() + "/group.damaged.json";
  const std::string damaged = R"({"a":"kept","flag": tr)";
  testing_support::writeFile(path, damaged);
  {
    auto suite = UserDefaults::suite("group.damaged");
    EXPECT_TRUE(suite->foundFileNotReadWhole());
    EXPECT_EQ(suite->stringForKey("a"), "kept");
    EXPECT_FALSE(suite->boolForKey("flag"));
    ASSERT_EQ(lines.size(), 1u);
    const size_t at = lines[0].find(" kept as ") + 9;
    const std::string kept = lines[0].substr(at, lines[0].find(';') - at);
    EXPECT_EQ(lines[0], "error: platform::UserDefaults: the file of suite group.damaged (" + path +
                            ") is not whole JSON: kept as " + kept + "; 1 whole entry kept");
    EXPECT_EQ(testing_support::readFile(kept), damaged);
    EXPECT_EQ(Value::parseJson(*readFile(path)), Value::parseJson(R"({"a":"kept"})"));
  }
  // A new process reads what was kept, whole.
  UserDefaults::forgetAllForTesting();
  EXPECT_FALSE(UserDefaults::suite("group.damaged")->foundFileNotReadWhole());

  // Nothing where it could be kept aside: the file stays as it was.
  UserDefaults::forgetAllForTesting();
  lines.clear();
  testing_support::writeFile(path, damaged);
  setFileFaultForTesting([](const std::string&, FileOperation operation) {
    return operation == FileOperation::kKeepAside ? EBUSY : 0;
  });
  {
    auto suite = UserDefaults::suite("group.damaged");
    suite->setBool(true, "flag");
    EXPECT_FALSE(suite->synchronize());
    EXPECT_EQ(testing_support::readFile(path), damaged);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "error: platform::UserDefaults: the file of suite group.damaged (" + path +
                            ") is not whole JSON: not kept aside (" + std::strerror(EBUSY) +
                            "), so nothing is written over it; 1 whole entry read");
    EXPECT_EQ(lines[1], "error: platform::UserDefaults: the file of suite group.damaged (" + path +
                            ") is not written: the damaged file at its name could not be kept aside; the change "
                            "is kept for this run only");
  }
  UserDefaults::forgetAllForTesting();
  setFileFaultForTesting([](const std::string&, FileOperation operation) {
    return operation == FileOperation::kWrite ? ENOSPC : 0;
  });
  lines.clear();
  testing_support::writeFile(path, R"({"a":"old"})");
  {
    auto suite = UserDefaults::suite("group.damaged");
    suite->setObject(Value("new"), "a");
    EXPECT_EQ(testing_support::readFile(path), R"({"a":"old"})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: platform::UserDefaults: cannot write the file of suite group.damaged (" + path +
                            "): " + std::strerror(ENOSPC) +
                            "; the change is kept in this run and goes into the file with the next write of the "
                            "suite that succeeds");
    EXPECT_FALSE(suite->synchronize());
    // As said: the next write that succeeds takes it along.
    setFileFaultForTesting(nullptr);
    suite->setObject(Value("later"), "b");
    EXPECT_EQ(Value::parseJson(testing_support::readFile(path)), Value::parseJson(R"({"a":"new","b":"later"})"));
    // Once written, the file holds the suite: a write refused after that
    // (the home moved away) does not make it unsaid.
    setFileFaultForTesting([](const std::string&, FileOperation operation) {
      return operation == FileOperation::kWrite ? ENOSPC : 0;
    });
    lines.clear();
    EXPECT_TRUE(suite->synchronize());
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  }
  setFileFaultForTesting(nullptr);
  setLogSink(nullptr);
}

// Runs this test binary again, with the same home directory, to check that a
// flag set here is seen by a new process.
TEST_F(FilesTest, SuiteFlagSurvivesANewProcess) {
  UserDefaults::suite("group.com.example.app")->setBool(true, "launchedApp");
  auto result = testing_support::runProgram(
      {"env", "PLATFORM_HOME=" + dir_.path(), "PLATFORM_EXPECT_SUITE_FLAG=launchedApp",
       testing_support::selfExecutable(), "--gtest_filter=UserDefaultsChildProcess.ExpectedFlagIsSet"},
      60.0);
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
}

// The child half of the test above; skipped when run on its own.
TEST(UserDefaultsChildProcess, ExpectedFlagIsSet) {
  const char* key = std::getenv("PLATFORM_EXPECT_SUITE_FLAG");
  if (!key) GTEST_SKIP() << "runs only as the child of SuiteFlagSurvivesANewProcess";
  EXPECT_TRUE(UserDefaults::suite("group.com.example.app")->boolForKey(key));
  EXPECT_FALSE(UserDefaults::suite("group.other")->boolForKey(key));
}

TEST_F(FilesTest, VendorIdentifierIsMadeOnceAndKept) {
  const std::string id = Device::identifierForVendor();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(Device::identifierForVendor(), id);
  EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("platform.identifierForVendor"), id);
}

TEST_F(FilesTest, BundleInformationComesFromAJsonFile) {
  Bundle& bundle = Bundle::mainBundle();
  const Value saved = bundle.infoDictionary();
  const std::string path = dir_.file("Info.json");
  testing_support::writeFile(path, R"({"CFBundleIdentifier": "com.example.app", "CFBundleVersion": "12"})");
  ASSERT_TRUE(bundle.loadInfoFile(path));
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.app");
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleVersion"), Value("12"));
  EXPECT_TRUE(bundle.objectForInfoDictionaryKey("missing").isAbsent());

  testing_support::writeFile(path, "[1, 2]");
  EXPECT_FALSE(bundle.loadInfoFile(path));
  EXPECT_EQ(bundle.bundleIdentifier(), "");
  bundle.setInfoDictionary(saved);
}

TEST(DeviceTest, FactsComeFromTheMachineUnlessSet) {
  DeviceInfo machine = Device::currentDevice();
  EXPECT_FALSE(machine.systemName.empty());
  EXPECT_EQ(machine.systemVersion, "9.0");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(machine.name, host);
  Device::setCurrentDevice({"iPhone", "iOS", "9.3", "iPhone", "小王的 iPhone"});
  EXPECT_EQ(Device::currentDevice().systemVersion, "9.3");
  EXPECT_EQ(Device::currentDevice().name, "小王的 iPhone");
  Device::resetCurrentDevice();
  EXPECT_EQ(Device::currentDevice().systemName, machine.systemName);
}

}  // namespace
}  // namespace platform
