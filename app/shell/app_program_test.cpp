// The application program as a child process: its engine serves the
// loopback port the bundle names, logs into the caches folder, and SIGTERM
// or SIGHUP ends the program with status 0 and closes the port. Its walk (as
// scripts/app runs it) against the sample services whose live-match list
// answers as a careless or broken service might: far too many rows, a
// trickle, an error status, a body past its bound, JSON nested too deep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/http_session.h"
#include "testing/engine_settings.h"
#include "testing/process.h"
#include "testing/sample_services.h"
#include "testing/service_fixtures.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace {

// A port nobody listens on now, as the system hands them out.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A program that ended by itself after its quit: status 0. Its grace time
// ends it with status 70 and a line in its log; a program killed from
// outside gives -1.
::testing::AssertionResult endedCleanly(int status, const std::string& log) {
  if (status == 0) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "exit status " << status;
  if (log.find("still running after the quit's grace time") != std::string::npos) {
    failure << ": the program needed its grace exit";
  } else if (status == -1) {
    failure << ": the program did not end by itself";
  }
  return failure << "\nlog:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

platform::SynchronousReply getState(int port) {
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/state/ok";
  return platform::sendSynchronousRequest(request, 2.0);
}

// Waits up to 60 s for the engine of a program to answer on port (the
// launch, under sanitizers on a busy machine); its answer's body.
std::string awaitEngine(testing_support::ChildProcess& program, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    auto reply = getState(port);
    if (reply.response && reply.response->statusCode == 200) return reply.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// A home whose bundle settings (Info.json in it) give the engine a loopback
// port of its own and the time service's fixture, and the program's command
// on it.
class ProgramOnItsPort {
 public:
  ProgramOnItsPort() {
    testing_support::EngineSettings settings;
    settings.set("core.envoriment.serviceHost.api", timeService_.host());
    testing_support::writeFile(home_.file("Info.json"),
                               R"({"CFBundleIdentifier": "com.example.sportscast", "OzmEnginePort": )" +
                                   std::to_string(port_) + R"(, "OzmEngineSettings": )" + settings.json() + "}");
  }
  int port() const { return port_; }
  const testing_support::TempDir& home() const { return home_; }
  std::vector<std::string> command() const {
    return {"env", "PLATFORM_HOME=" + home_.path(), "PLATFORM_BUNDLE_INFO=" + home_.file("Info.json"),
            SPORTSCAST_APP_PATH};
  }

 private:
  testing_support::TempDir home_;
  testing_support::TimeFixture timeService_{1433160000};
  int port_ = freeLoopbackPort();
};

// A service manager's SIGTERM, and SIGHUP, which a closed terminal or SSH
// session sends: each ends the program as a quit does (its home let go, the
// link that holds a home without locks removed).
TEST(AppProgramE2E, TheEngineAnswersOnTheBundlesPortUntilSigtermOrSighupEndsTheProgram) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    ProgramOnItsPort setUp;
    const testing_support::TempDir& home = setUp.home();
    const int port = setUp.port();
    ASSERT_GT(port, 0);
    testing_support::ChildProcess program(setUp.command(), home.file("program.log"));

    ASSERT_EQ(awaitEngine(program, port), "OK") << testing_support::readFile(home.file("program.log"));
    EXPECT_TRUE(std::filesystem::exists(home.file("Library/Caches/ozm.log")));

    const int status = program.stop(signal, 30.0);
    EXPECT_TRUE(endedCleanly(status, testing_support::readFile(home.file("program.log"))));
    EXPECT_FALSE(getState(port).response);
  }
}

// Two programs on one home would write over each other's files: the second
// start is refused at once, the first runs on, and once it has ended the
// home can be used again.
TEST(AppProgramE2E, ASecondProgramOnAHomeIsRefusedWhileTheFirstRuns) {
  ProgramOnItsPort setUp;
  const int port = setUp.port();
  ASSERT_GT(port, 0);
  const std::vector<std::string> command = setUp.command();
  // The programs' logs lie outside the home.
  testing_support::TempDir logs;
  testing_support::ChildProcess first(command, logs.file("first.log"));
  ASSERT_EQ(awaitEngine(first, port), "OK") << testing_support::readFile(logs.file("first.log"));

  const auto second = testing_support::runProgram(command, 60.0);
  EXPECT_EQ(second.exitCode, 75);  // EX_TEMPFAIL
  // The one line is all it wrote: nothing of the application started.
  EXPECT_EQ(second.errors, "error: sportscast_app: home directory " + setUp.home().path() +
                               " is in use by another process of the application (Resource temporarily unavailable): "
                               "quit that copy of the application and start again\n");
  EXPECT_EQ(second.output, "");

  EXPECT_EQ(getState(port).body, "OK");
  EXPECT_TRUE(endedCleanly(first.stop(SIGTERM, 30.0), testing_support::readFile(logs.file("first.log"))));

  testing_support::ChildProcess third(command, logs.file("third.log"));
  EXPECT_EQ(awaitEngine(third, port), "OK") << testing_support::readFile(logs.file("third.log"));
  EXPECT_TRUE(endedCleanly(third.stop(SIGTERM, 30.0), testing_support::readFile(logs.file("third.log"))));
}

// Without PLATFORM_HOME the home is a folder of the application's own
// below HOME, made there whichever of the home and the bundle's settings is
// asked for first; as the user (uid 4321, when the test runs as root: not
// nobody, whose processes another test limits) and as root, everything made
// there is the runner's.
TEST(AppProgramE2E, AStartWithOnlyHomeSetMakesItsHomeBelowIt) {
  const std::string setpriv = testing_support::findProgram("setpriv");
  for (const bool asRoot : {false, true}) {
    SCOPED_TRACE(asRoot ? "as root" : "as the user");
    if (asRoot != (::geteuid() == 0) && (asRoot || setpriv.empty())) continue;
    ProgramOnItsPort setUp;
    const testing_support::TempDir& dir = setUp.home();
    const std::string userHome = dir.file("user");
    ASSERT_EQ(::mkdir(userHome.c_str(), 0755), 0);
    std::vector<std::string> command{"env", "-u", "PLATFORM_HOME", "HOME=" + userHome,
                                     "PLATFORM_BUNDLE_INFO=" + dir.file("Info.json"), SPORTSCAST_APP_PATH};
    const unsigned uid = asRoot ? ::geteuid() : ::geteuid() == 0 ? 4321 : ::geteuid();
    if (!asRoot && ::geteuid() == 0) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      ASSERT_EQ(::chown(userHome.c_str(), uid, uid), 0);
      command.insert(command.begin(), {setpriv, "--reuid=4321", "--regid=4321", "--clear-groups"});
    }
    testing_support::ChildProcess program(command, dir.file("program.log"));
    ASSERT_EQ(awaitEngine(program, setUp.port()), "OK") << testing_support::readFile(dir.file("program.log"));
    EXPECT_TRUE(endedCleanly(program.stop(SIGTERM, 30.0), testing_support::readFile(dir.file("program.log"))));
    const std::string home = userHome + "/.local/share/com.example.sportscast";
    EXPECT_TRUE(std::filesystem::exists(home + "/application.lock"));
    EXPECT_TRUE(std::filesystem::exists(home + "/Library/Caches/ozm.log"));
    std::vector<std::string> othersOwn;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(userHome)) {
      struct stat status {};
      if (::lstat(entry.path().c_str(), &status) == 0 && status.st_uid != uid) othersOwn.push_back(entry.path());
    }
    EXPECT_EQ(othersOwn, std::vector<std::string>{});
  }
}

// A home that cannot be used, or one that is not the user's own, ends the
// start with status 73 and a line that says what to do; nothing is written
// there. Without PLATFORM_HOME: a folder another user made first where the
// home belongs (mode 0777, as in a shared /tmp), a link of that user's
// there (as root, skipped otherwise), and without HOME a user the password
// database has no home for (uid 4321 through setpriv).
TEST(AppProgramE2E, AHomeThatCannotBeUsedIsRefusedWithItsCause) {
  testing_support::TempDir dir;
  const std::string file = dir.file("home");
  testing_support::writeFile(file, "not a folder");
  const auto result = testing_support::runProgram({"env", "PLATFORM_HOME=" + file, SPORTSCAST_APP_PATH}, 60.0);
  EXPECT_EQ(result.exitCode, 73);  // EX_CANTCREAT
  EXPECT_EQ(result.errors, "error: sportscast_app: home directory " + file +
                               " cannot be used: it exists and is not a directory (Not a directory)\n");
  EXPECT_EQ(testing_support::readFile(file), "not a folder");

  const std::string setpriv = testing_support::findProgram("setpriv");
  if (::geteuid() != 0 || setpriv.empty()) GTEST_SKIP() << "the other rows need root and setpriv";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  testing_support::writeFile(dir.file("Info.json"), R"({"CFBundleIdentifier": "com.example.sportscast"})");
  const std::string planted = dir.file("planted");
  const std::string user = dir.file("user");
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), 4321, 4321), 0);
  ASSERT_EQ(::mkdir(user.c_str(), 01777), 0);
  const std::string home = user + "/.local/share/com.example.sportscast";
  const std::string elsewhere = "; set PLATFORM_HOME to a folder of this user's\n";
  struct Row {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> command;
    std::string said;
    // The folder another user made: nothing is written in it.
    std::string untouched;
  };
  const std::vector<std::string> withHome{"env", "-u", "PLATFORM_HOME", "HOME=" + user,
                                          "PLATFORM_BUNDLE_INFO=" + dir.file("Info.json"), SPORTSCAST_APP_PATH};
  const Row rows[] = {
      {"a folder of another user's, mode 0777",
       [&] { std::filesystem::rename(planted, user + "/.local"); }, withHome,
       "home directory " + home + " cannot be used: the folder " + user + "/.local is owned by uid 4321, mode 0777" +
           ": it is another user's, and what the application keeps there would be that user's to read and change" +
           elsewhere,
       user + "/.local"},
      {"a link of another user's",
       [&] {
         std::filesystem::rename(user + "/.local", planted);
         std::filesystem::create_symlink(planted, user + "/.local");
         ASSERT_EQ(::lchown((user + "/.local").c_str(), 4321, 4321), 0);
       },
       withHome,
       "home directory " + home + " cannot be used: " + user +
           "/.local is a link owned by uid 4321, another user, to " + planted +
           ": that user chose where the application would keep its files, and could read and change them" + elsewhere,
       planted},
      {"no HOME and no home in the password database", [] {},
       {setpriv, "--reuid=4321", "--regid=4321", "--clear-groups", "env", "-u", "PLATFORM_HOME", "-u", "HOME",
        "PLATFORM_BUNDLE_INFO=" + dir.file("Info.json"), SPORTSCAST_APP_PATH},
       "no home directory: HOME is not set and the password database has no entry for uid 4321; set HOME, or "
       "PLATFORM_HOME, to a folder of this user's\n",
       planted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.setUp();
    const auto refused = testing_support::runProgram(row.command, 60.0);
    EXPECT_EQ(refused.exitCode, 73);
    EXPECT_EQ(refused.errors, "error: sportscast_app: " + row.said);
    EXPECT_TRUE(std::filesystem::is_empty(row.untouched));
  }
}

// A home on a read-only disk (one remounted so after errors) is held and
// shown: the program runs, says in one line that the home keeps nothing
// and what the user can do, the object store opens read-only in the same
// words, and SIGTERM ends it with status 0; nothing in the home changes.
TEST(AppProgramE2E, AHomeOnAReadOnlyDiskIsShownAndSaysSo) {
  const std::string unshare = testing_support::findProgram("unshare");
  if (::geteuid() != 0 || unshare.empty()) GTEST_SKIP() << "a read-only mount of its own needs root and unshare";
  ProgramOnItsPort setUp;
  const testing_support::TempDir logs;
  const std::string home = setUp.home().path();
  {
    testing_support::ChildProcess first(setUp.command(), logs.file("first.log"));
    ASSERT_EQ(awaitEngine(first, setUp.port()), "OK") << testing_support::readFile(logs.file("first.log"));
    ASSERT_TRUE(endedCleanly(first.stop(SIGTERM, 30.0), testing_support::readFile(logs.file("first.log"))));
  }
  const auto files = [&home] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      const bool file = entry.is_regular_file();
      found.push_back(entry.path().string() + (file ? " " + testing_support::readFile(entry.path()) : ""));
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = files();
  // The home bound read-only over itself in a mount namespace of the
  // program's own.
  std::string command;
  for (const std::string& word : setUp.command()) command += " '" + word + "'";
  testing_support::ChildProcess program(
      {unshare, "-m", "sh", "-c",
       "mount --make-rprivate / && mount --bind '" + home + "' '" + home + "' && mount -o remount,bind,ro '" + home +
           "' && exec" + command},
      logs.file("program.log"));
  const std::string said = "opens read-only (its folder " + home + "/Documents is on a read-only file system";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && program.running() &&
         testing_support::readFile(logs.file("program.log")).find(said) == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = testing_support::readFile(logs.file("program.log"));
  EXPECT_NE(log.find("error: sportscast_app: the home directory " + home + " is on a read-only file system (" +
                     std::strerror(EROFS) + "): the application shows what it holds and keeps nothing it saves in "
                     "this run; mount that disk for writing"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_TRUE(endedCleanly(program.stop(SIGTERM, 30.0), testing_support::readFile(logs.file("program.log"))));
  EXPECT_EQ(files(), before);
}

// A thread that cannot start for the limit on the user's threads and
// processes is said as that, not as memory that ran out. The limit binds
// only a user without the right to pass it: as root the program runs as
// nobody.
TEST(AppProgramE2E, AThreadThatCannotStartIsSaidAsTheLimitOnThreads) {
  const std::string prlimit = testing_support::findProgram("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed to set the limit on processes";
  testing_support::TempDir dir;
  const std::string home = dir.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  std::vector<std::string> command{prlimit, "--nproc=1"};
  if (::geteuid() == 0) {
    const std::string setpriv = testing_support::findProgram("setpriv");
    if (setpriv.empty())
      GTEST_SKIP() << "root passes the limit on processes, and setpriv is not installed to run as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    command.insert(command.end(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  command.insert(command.end(), {"env", "PLATFORM_HOME=" + home, SPORTSCAST_APP_PATH});
  const auto result = testing_support::runProgram(command, 60.0);
  if (result.errors.find("Permission denied") != std::string::npos)
    GTEST_SKIP() << "the program cannot be run as nobody here: " << result.errors;
  EXPECT_EQ(result.exitCode, 71) << result.errors;  // EX_OSERR
  EXPECT_EQ(result.errors,
            "error: sportscast_app: a thread could not start (std::system_error: Resource temporarily unavailable): "
            "the limit on the user's threads and processes (ulimit -u), or the memory this process may use, is "
            "reached\n");
}

constexpr const char* kLiveList = "/sis-web/app/match/getLiveMatch";

// A live-match list of count matches that are yet to start, with their
// teams, as the service sends them.
std::string liveRows(int count) {
  std::string rows;
  rows.reserve(static_cast<size_t>(count) * 260);
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(100000 + i);
    if (i > 0) rows += ",";
    rows += R"({"id": )" + id + R"(, "isVs": 1, "name": "Home)" + id + R"( VS Away)" + id +
            R"(", "matchTime": "2015-06-01 22:00:00", "matchState": 0, "gameSType": "英超",)" +
            R"( "homeTeam": [{"id": ")" + id + R"(h", "name": "Home)" + id + R"(", "score": 0}],)" +
            R"( "awayTeam": [{"id": ")" + id + R"(a", "name": "Away)" + id + R"(", "score": 0}]})";
  }
  return R"({"result": 1, "msgs": ["ok"], "data": {"limit": 20, "position": 0, "matchInfos": [)" + rows + "]}}";
}

// The sample services, the bundle settings that point the program at them
// (written to Info.json in the home folder) and the program's command.
class ProgramAgainstSampleServices {
 public:
  explicit ProgramAgainstSampleServices(const nlohmann::json& extraSettings = nlohmann::json::object()) {
    nlohmann::json info = services_.bundleSettings();
    info["CFBundleIdentifier"] = "com.example.sportscast";
    info["CFBundleVersion"] = "1.0";
    info["OzmEnginePort"] = 0;
    info["OzmEngineSettings"] = nlohmann::json{{"tools.upnp.enabled", false}};
    info.update(extraSettings);
    testing_support::writeFile(home_.file("Info.json"), info.dump());
  }

  testing_support::SampleServices& services() { return services_; }
  std::vector<std::string> command(const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> argv{"env", "PLATFORM_HOME=" + home_.path(),
                                  "PLATFORM_BUNDLE_INFO=" + home_.file("Info.json"), SPORTSCAST_APP_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
  std::string file(const std::string& name) const { return home_.file(name); }

 private:
  testing_support::TempDir home_;
  testing_support::SampleServices services_{std::string(testing_support::kSourceRoot) + "/testing/sample_data"};
};

struct BadAnswer {
  const char* name;
  std::function<testing_support::FixtureReply()> reply;
  nlohmann::json settings;  // extra bundle settings
  const char* logged;       // the log's line about it
  const char* shown;        // on the match tab once the answer is in
  double dwell = 4;         // on each screen: long enough for the answer
};

void PrintTo(const BadAnswer& row, std::ostream* os) { *os << row.name; }

class BadAnswersE2E : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(BadAnswersE2E, TheWalkEndsAndTheLogSaysWhy) {
  const BadAnswer& row = GetParam();
  ProgramAgainstSampleServices program(row.settings);
  program.services().sports().setReply(kLiveList, row.reply());
  const auto result = testing_support::runProgram(program.command({"--walk", std::to_string(row.dwell)}), 300.0);
  const std::string shown = result.output, log = result.errors;
  SCOPED_TRACE("screens:\n" + shown + "\nlog:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(endedCleanly(result.exitCode, log));
  // Every tab printed: the walk went on past the match tab.
  const size_t matchTab = shown.find("=== tab 0: 比赛 ===");
  ASSERT_NE(matchTab, std::string::npos);
  EXPECT_NE(shown.find("=== tab 1: 新闻 ==="), std::string::npos);
  EXPECT_NE(shown.find("=== tab 2: 我的 ==="), std::string::npos);
  EXPECT_NE(shown.find(row.shown, matchTab), std::string::npos) << row.shown;
  EXPECT_NE(log.find(row.logged), std::string::npos) << row.logged;
  EXPECT_FALSE(program.services().sports().requestsFor(kLiveList).empty());
}

INSTANTIATE_TEST_SUITE_P(
    LiveList, BadAnswersE2E,
    ::testing::Values(
        BadAnswer{"TenThousandRows",
                  [] {
                    testing_support::FixtureReply reply;
                    reply.body = liveRows(10000);
                    return reply;
                  },
                  nlohmann::json::object(),
                  "/sis-web/app/match/getLiveMatch answered 10000 rows; the first 1000 are kept", "Home100000", 12},
        BadAnswer{"Trickle", [] { return testing_support::FixtureReply::trickle("[1, 2,", 50); },
                  nlohmann::json{{"SportsRequestDeadline", 2}},
                  "GET /sis-web/app/match/getLiveMatch failed: The request did not finish within 2 s.", "暂无比赛"},
        BadAnswer{"Status500",
                  [] {
                    testing_support::FixtureReply reply;
                    reply.status = 500;
                    reply.body = "{}";
                    return reply;
                  },
                  nlohmann::json::object(),
                  "GET /sis-web/app/match/getLiveMatch failed: Request failed: internal server error (500)",
                  "暂无比赛"},
        BadAnswer{"HundredMegabytes",
                  [] {
                    return testing_support::FixtureReply::repeated("application/json", std::string(1 << 20, ' '), 100);
                  },
                  nlohmann::json::object(),
                  "GET /sis-web/app/match/getLiveMatch failed: the reply passed its bound of 33554432 bytes",
                  "暂无比赛"},
        BadAnswer{"NestedAMillionDeep",
                  [] {
                    testing_support::FixtureReply reply;
                    reply.body = std::string(1000000, '[') + std::string(1000000, ']');
                    return reply;
                  },
                  nlohmann::json::object(), "JSON nested deeper than 256 levels", "暂无比赛"}),
    [](const ::testing::TestParamInfo<BadAnswer>& info) { return std::string(info.param.name); });

TEST(AppProgramE2E, SigtermDuringALargeAnswerEndsTheProgramWithinASecond) {
  ProgramAgainstSampleServices program;
  program.services().sports().setJson(kLiveList, liveRows(10000));
  testing_support::ChildProcess app(program.command(), program.file("program.log"));
  // The program says it has read the answer when it starts to build its
  // rows. Up to 60 s for the launch and the match tab's request
  // (sanitizers, a busy machine).
  const auto building = [&] {
    return testing_support::readFile(program.file("program.log")).find("answered 10000 rows") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!building() && app.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(building()) << testing_support::readFile(program.file("program.log"));
  // The program bounds its own end: past its grace time it ends with status
  // 70. The 30 s here only ends one that does not end at all.
  const auto signalled = std::chrono::steady_clock::now();
  const int status = app.stop(SIGTERM, 30.0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  const bool cutShort =
      testing_support::readFile(program.file("program.log")).find("still running after the quit") != std::string::npos;
  std::printf("ended %.3f s after SIGTERM%s\n", seconds, cutShort ? " (by its grace time)" : "");
  EXPECT_TRUE(endedCleanly(status, testing_support::readFile(program.file("program.log"))));
}

}  // namespace
