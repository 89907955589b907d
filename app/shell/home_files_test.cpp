// The application's files in a home as a user's would be (signed in, a
// match subscribed with its two reminders, the play-log switch on and a
// stream chosen), each damaged in turn (cut, zeroed, garbage, a directory at
// its name, unreadable) or its disk full where it is written, and the
// application started again on it: the damaged file is kept aside as it was
// and named in an error line, what can be read of it is used, the rest of
// the home is as it was, and nothing is answered as saved that the next
// start does not find. A file that cannot be read for a passing cause
// (descriptors or memory run out, an interrupted call) is no damage: it is
// left as it is and not written over, and the next start finds the home as
// it was; so is a refusal its mode does not explain (EACCES with the file
// readable). What is whole of a damaged file takes its place in one step: on
// a full disk the damaged file stays, and at every step the name holds the
// damaged file or the whole part. A backup's second name of every file is no
// damage, and the backup keeps its bytes whatever the application writes. A
// folder of the home that is a link or a file is kept aside as it is and
// made anew, and nothing outside the home changes. A file or group folder
// that a run under another user left as that user's is no damage: nothing
// is kept aside or written over, one line says whose it is, and once it is
// given back the next start finds the home as seeded; a store that opens
// read-only (another user's, a read-only mount) is said at the start and
// each save it does not keep is said.
// A run as root (sudo) on a home its user seeded leaves everything in it the
// user's, whether it rewrote a file or made it anew, and the user's next run
// reads and writes it all without a word. A home removed while the
// application runs is never written at its path again. The reminders are
// the rule's for what the store holds, at every start and save, whatever
// the time zone, and the run's schedule follows what was answered even when
// the schedule's file or the store refuses; a store that cannot be read or
// is locked at the start takes nothing for an answer.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/data/cache_store_entities.h"
#include "app/data/current_data_repository.h"
#include "app/data/data_repository.h"
#include "app/data/match.h"
#include "app/playback/ozm_service.h"
#include "app/playback/play_log.h"
#include "app/shell/app_shell_test_support.h"
#include "app/views/vx_match_subscription.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "base/whole_file.h"
#include "platform/app/comments_service.h"
#include "platform/app/local_notification.h"
#include "platform/foundation/date.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/fetch_request.h"
#include "platform/store/kept_aside_record.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/managed_object_context.h"
#include "testing/comments_fixture.h"
#include "testing/other_user.h"
#include "testing/sqlite_pages.h"
#include "testing/store_lock.h"
#include "testing/temp_dir.h"
#include "testing/time_zone.h"

namespace {

using shell_test::matchJson;

enum class Damage {
  kCut,
  kZeroed,
  kGarbage,
  kDirectory,
  kUnreadable,
  kFullDisk,
  // Starts whose read of the file fails with EMFILE, ENFILE, ENOMEM, EINTR.
  kPassingErrors,
  // Cut, and what is whole of it written back on a full disk.
  kCutOnAFullDisk,
  // Cut, and what is at its name looked at between the steps of the write
  // back, as a process killed at any of them would leave it.
  kCutWatchedAtEachStep,
  // Every file of the home given a second name in a backup (cp -al).
  kBackup,
  // The file's folder moved out of the home and a link left at its name;
  // a file at its name.
  kFolderLink,
  kFolderFile,
  // Left by a run under another user: the file is that user's, of mode
  // 0600 (this run may not read it) or 0644 (it may read it and not write
  // it in place); the file's group folder is that user's, of mode 0755 (its
  // mode cannot be set). The tests run as root: the refusals another user
  // meets come from the file faults.
  kNotOurs0600,
  kNotOurs0644,
  kFolderNotOurs,
  // The file on a read-only mount: it reads and does not open for writing.
  kReadOnlyMount,
  // The home seeded by its user (not root); a run as root (sudo) rewrites
  // the file, then one makes it anew; the user's run after each.
  kRunAsRoot,
  // The home seeded by its user, the file and its folder left root's by an
  // older run as root; a run as root writes the file; the user's run after.
  kRootsOwnRunAsRoot,
};

const char* damageName(Damage damage) {
  switch (damage) {
    case Damage::kCut: return "cut";
    case Damage::kZeroed: return "zeroed";
    case Damage::kGarbage: return "garbage";
    case Damage::kDirectory: return "directory";
    case Damage::kUnreadable: return "unreadable";
    case Damage::kFullDisk: return "fullDisk";
    case Damage::kPassingErrors: return "passingErrors";
    case Damage::kCutOnAFullDisk: return "cutOnAFullDisk";
    case Damage::kCutWatchedAtEachStep: return "cutWatchedAtEachStep";
    case Damage::kBackup: return "backup";
    case Damage::kFolderLink: return "folderLink";
    case Damage::kFolderFile: return "folderFile";
    case Damage::kNotOurs0600: return "notOurs0600";
    case Damage::kNotOurs0644: return "notOurs0644";
    case Damage::kFolderNotOurs: return "folderNotOurs";
    case Damage::kReadOnlyMount: return "readOnlyMount";
    case Damage::kRunAsRoot: return "runAsRoot";
    case Damage::kRootsOwnRunAsRoot: return "rootsOwnRunAsRoot";
  }
  return "";
}

constexpr const char* kSubscribedMatch = "1001";
constexpr int kStreamKind = 1;

class HomeFilesTest;

// One file of the home. Every file with `expectKept` is checked against
// every damage (a file without `write` is not written after the first
// launch, so a full disk does not reach it), every file against passing
// errors. The object store (Documents/database.sqlite) is one more row for
// those, its check the subscribed match's; its damages have a table of their
// own (app/data/store_files_test.cpp).
struct HomeFile {
  const char* name;
  std::function<std::string()> path;
  // Where a cut ends the seeded bytes.
  std::function<size_t(const std::string& seeded)> cutAt;
  // What the application shows of the file as the home was seeded.
  std::function<void(HomeFilesTest&)> expectSeeded;
  // What it shows once it started on the damaged file (after the keeping
  // aside, and again after one more start).
  std::function<void(HomeFilesTest&, Damage)> expectKept;
  // Makes the application write the file; whether it answered it saved.
  std::function<bool(HomeFilesTest&)> write;
  // What it shows in a run that could not read the file for a passing
  // cause.
  std::function<void(HomeFilesTest&)> expectNotRead;
  // Whether the cut file holds a whole part that is written back.
  bool wholePartWhenCut = false;
  // Files beside it whose read failing keeps the file from being used
  // (suffixes of its path).
  std::vector<std::string> companions;
  // A folder of the home on its way (relative to the home) that is made a
  // link or a file in its rows; none when another file's rows have it.
  const char* folder = nullptr;
  // Written in place and opened read-only when it may not be written (the
  // store): a run on it shows what it holds and keeps no save.
  bool opensReadOnly = false;
};

const std::vector<HomeFile>& homeFiles();

struct Case {
  size_t file;
  Damage damage;
};

void PrintTo(const Case& c, std::ostream* os);

class HomeFilesTest : public shell_test::ShellTest, public ::testing::WithParamInterface<Case> {
 public:
  static inline const char* const kUserId = "u-7";
  using shell_test::ShellTest::runUntil;

  HomeFilesTest() {
    platform::CommentsServiceSettings settings;
    settings.host = comments_.baseUrl();
    platform::CommentsServiceSettings::install(settings);
    comments_.setJson("/user/sso", R"({"status": 0})");
  }
  ~HomeFilesTest() override {
    platform::setFileFaultForTesting(nullptr);
    platform::CommentsServiceSettings::install(std::nullopt);
  }

  static std::string bundleId() { return kBundleIdentifier; }
  static std::shared_ptr<platform::UserDefaults> settings() { return platform::UserDefaults::standardUserDefaults(); }
  const std::string& seededVendor() const { return seededVendor_; }

  std::vector<std::string> reminderMatchIds() {
    std::vector<std::string> ids;
    for (const auto& n : application().scheduledLocalNotifications()) {
      ids.push_back(n.userInfo["kLocalNotifyMatchID"].stringValue().value_or(""));
    }
    return ids;
  }
  // The instants (seconds since 1970) of the match's reminders in the
  // run's schedule.
  std::vector<int64_t> reminderTimes(const std::string& id) {
    std::vector<int64_t> times;
    for (const auto& n : application().scheduledLocalNotifications()) {
      if (n.userInfo["kLocalNotifyMatchID"].stringValue() != id || !n.fireDate) continue;
      times.push_back(std::llround(n.fireDate->timeIntervalSince1970));
    }
    std::sort(times.begin(), times.end());
    return times;
  }
  // The match ids of the reminders that fired while the application was
  // in the background.
  std::vector<std::string> firedMatchIds() {
    std::vector<std::string> ids;
    for (const auto& n : application().deliveredLocalNotifications()) {
      ids.push_back(n.userInfo["kLocalNotifyMatchID"].stringValue().value_or(""));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The clock set a day ahead (the reminders' matches seem begun: they are
  // taken out) and back: the reminders are as they were (their match ids,
  // in order).
  void aDayAheadAndBack(const std::vector<std::string>& before) {
    auto& loop = platform::RunLoop::main();
    loop.moveWallClock(86400);
    loop.runUntilIdle();
    EXPECT_TRUE(reminderMatchIds().empty());
    loop.moveWallClock(-86400);
    loop.runUntilIdle();
    std::vector<std::string> after = reminderMatchIds();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
  bool toggle(const std::shared_ptr<Match>& match) {
    std::optional<bool> answer;
    VXMatchSubscription::toggle(match, "test", [&](bool succeeded, bool) { answer = succeeded; });
    runUntil([&] { return answer.has_value(); });
    return answer.value_or(false);
  }
  bool matchSubscribed(const std::string& id) {
    const auto matches = Match::loadSubscribedMatches();
    if (!matches) return false;
    for (const auto& match : *matches) {
      if (match->matchId() == id) return true;
    }
    return false;
  }
  // The match of a reply, saved in the store as a list reply saves it: one
  // an hour ahead, or the reply given.
  std::shared_ptr<Match> storedMatch(const std::string& id, const std::string& reply = "") {
    auto repository = currentDataRepository();
    auto context = repository->backroundManagedObjectContext();
    const auto json = platform::Value::parseJson(reply.empty() ? matchJson(id) : reply);
    std::shared_ptr<Match> built;
    context->performBlockAndWait([&] { built = Match::managedObjectWithMetadata(*json, context); });
    bool saved = false;
    repository->saveContext(context, [&saved](const std::optional<platform::Error>&) { saved = true; });
    runUntil([&] { return saved; });
    return Match::findObjectWithID(id, repository->mainObjectContext(), nullptr);
  }

 protected:
  // The home as a user leaves it: the first launch, a sign-in, a match
  // subscribed from its button (with the two reminders that schedules),
  // the play-log switch on, a stream chosen, a play counted; then a new
  // start.
  void seedHome() {
    // A repository of the test's own, so that each start below is the only
    // one with the store open, as in a process.
    store_.emplace(std::make_shared<DataRepository>());
    launch();
    auto user = VXUserSingleton::userSingleton();
    user->setUserId(kUserId);
    user->setNickName("小王");
    user->setLoginState(true);
    ASSERT_TRUE(user->saveSelf());
    auto match = storedMatch(kSubscribedMatch);
    ASSERT_TRUE(match);
    bool subscribed = false;
    VXMatchSubscription::toggle(match, "test", [&](bool succeeded, bool on) { subscribed = succeeded && on; });
    runUntil([&] { return subscribed; });
    settings()->setObject(platform::Value(true), kWritePlayLogKey);
    save_preferred_stream_key(platform::Value("hd"), kStreamKind);
    count_play();
    seededVendor_ = platform::Device::identifierForVendor();
    restart();
    for (const HomeFile& file : homeFiles()) {
      SCOPED_TRACE(std::string("seeded ") + file.name);
      file.expectSeeded(*this);
    }
    ASSERT_TRUE(matchSubscribed(kSubscribedMatch));
  }

  // A new process on the same home: the shared records forgotten, the store
  // opened again, every file read again; launched with the delegate given.
  void restart(std::shared_ptr<AppDelegate> delegate = nullptr) {
    relaunchProcess();
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    store_.reset();
    store_.emplace(std::make_shared<DataRepository>());
    launch({}, std::move(delegate));
  }

  std::vector<std::string> linesSince(size_t first) {
    auto lines = logLines();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(first, lines.size())), lines.end());
  }
  static std::vector<std::string> errorLines(const std::vector<std::string>& lines) {
    std::vector<std::string> errors;
    for (const auto& line : lines) {
      if (line.rfind("error: ", 0) == 0) errors.push_back(line);
    }
    return errors;
  }
  // Where an error line says the file at path was kept.
  static std::optional<std::string> keptAside(const std::vector<std::string>& lines, const std::string& path) {
    for (const auto& line : errorLines(lines)) {
      const size_t at = line.find(" kept as ");
      if (line.find("(" + path + ")") == std::string::npos || at == std::string::npos) continue;
      const size_t from = at + 9;
      return line.substr(from, line.find(';', from) - from);
    }
    return std::nullopt;
  }

  // Everything kept aside anywhere in the home (the journals that went
  // with a kept store, under its name, not counted).
  static std::vector<std::string> keptAnywhere() {
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::homeDirectory())) {
      if (entry.path().filename().string().find("-damaged-") != std::string::npos) {
        kept.push_back(entry.path().string());
      }
    }
    return testing_support::withoutCompanions(std::move(kept),
                                              platform::PersistentStoreCoordinator::companionSuffixes());
  }

  testing_support::CommentsFixture comments_;
  std::optional<ScopedDataRepository> store_;
  std::string seededVendor_;
};

std::string archivePath() {
  return platform::homeDirectory() + "/AppGroups/group." + HomeFilesTest::bundleId() + "/Library/UserSingleton";
}

const std::vector<HomeFile>& homeFiles() {
  static const auto* files = new std::vector<HomeFile>{
      {"settings",
       [] { return platform::preferencesDirectory() + "/" + HomeFilesTest::bundleId() + ".json"; },
       // Inside the counter, after the stream choice and the vendor id.
       [](const std::string& seeded) { return seeded.find(kPlayCountKey) + 4; },
       [](HomeFilesTest& test) {
         EXPECT_EQ(preferred_stream_key(kStreamKind), platform::Value("hd"));
         EXPECT_TRUE(play_log_enabled());
         EXPECT_EQ(HomeFilesTest::settings()->doubleForKey(kPlayCountKey), 1.0);
         EXPECT_EQ(platform::Device::identifierForVendor(), test.seededVendor());
       },
       [](HomeFilesTest& test, Damage damage) {
         // The cut file's whole entries: the stream choice and the vendor id.
         const bool cut = damage == Damage::kCut || damage == Damage::kCutOnAFullDisk;
         EXPECT_EQ(preferred_stream_key(kStreamKind), cut ? platform::Value("hd") : platform::Value());
         EXPECT_EQ(platform::Device::identifierForVendor() == test.seededVendor(), cut);
         EXPECT_FALSE(play_log_enabled());
         EXPECT_TRUE(HomeFilesTest::settings()->objectForKey(kPlayCountKey).isAbsent());
       },
       [](HomeFilesTest&) {
         auto defaults = HomeFilesTest::settings();
         defaults->setObject(platform::Value(false), kWritePlayLogKey);
         return defaults->synchronize();
       },
       [](HomeFilesTest& test) {
         // The defaults, and a vendor id of this run only: one, over the run.
         EXPECT_EQ(preferred_stream_key(kStreamKind), platform::Value());
         EXPECT_FALSE(play_log_enabled());
         const std::string id = platform::Device::identifierForVendor();
         EXPECT_NE(id, test.seededVendor());
         EXPECT_EQ(platform::Device::identifierForVendor(), id);
       },
       true,
       {},
       "Library"},
      {"launch file",
       [] { return platform::preferencesDirectory() + "/group." + HomeFilesTest::bundleId() + ".json"; },
       [](const std::string& seeded) { return seeded.size() / 2; },
       [](HomeFilesTest&) {
         EXPECT_TRUE(platform::UserDefaults::suite("group." + HomeFilesTest::bundleId())->boolForKey("launchedApp"));
       },
       [](HomeFilesTest& test, Damage) {
         // Not taken for a first launch: the reminders stay.
         EXPECT_EQ(test.reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
         EXPECT_TRUE(platform::UserDefaults::suite("group." + HomeFilesTest::bundleId())->boolForKey("launchedApp"));
       },
       nullptr,
       [](HomeFilesTest& test) {
         EXPECT_EQ(test.reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
       },
       false,
       {}},
      {"sign-in archive", archivePath,
       [](const std::string& seeded) { return seeded.size() / 2; },
       [](HomeFilesTest&) {
         auto user = VXUserSingleton::userSingleton();
         EXPECT_TRUE(user->loginState());
         EXPECT_EQ(user->userId(), HomeFilesTest::kUserId);
       },
       [](HomeFilesTest&, Damage) {
         auto user = VXUserSingleton::userSingleton();
         EXPECT_FALSE(user->loginState());
         EXPECT_EQ(user->userId(), "");
       },
       [](HomeFilesTest&) {
         auto user = VXUserSingleton::userSingleton();
         user->setUserId("u-8");
         user->setNickName("小李");
         return user->saveSelf();
       },
       [](HomeFilesTest&) { EXPECT_FALSE(VXUserSingleton::userSingleton()->loginState()); },
       false,
       {},
       "AppGroups"},
      {"reminders",
       [] { return platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json"; },
       // Inside the second record.
       [](const std::string& seeded) { return seeded.rfind("\"userInfo\""); },
       [](HomeFilesTest& test) {
         EXPECT_EQ(test.reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
       },
       [](HomeFilesTest& test, Damage) {
         // Made again from the store, which has the match subscribed: the
         // cut file's whole record and the other one (in the run's schedule
         // alone while the file cannot be written).
         EXPECT_EQ(test.reminderMatchIds(), std::vector<std::string>(2, kSubscribedMatch));
       },
       [](HomeFilesTest& test) {
         // A subscription, answered as the store and the reminders keep it.
         auto match = test.storedMatch("1002");
         std::optional<bool> subscribed;
         VXMatchSubscription::toggle(match, "test", [&](bool succeeded, bool) { subscribed = succeeded; });
         HomeFilesTest::runUntil([&] { return subscribed.has_value(); });
         return *subscribed;
       },
       // The file left as it is; the run's schedule made from the store.
       [](HomeFilesTest& test) {
         EXPECT_EQ(test.reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
       },
       true,
       {},
       "Library/LocalNotifications"},
      {"store",
       [] { return platform::documentsDirectory() + "/database.sqlite"; },
       nullptr,
       [](HomeFilesTest& test) { EXPECT_TRUE(test.matchSubscribed(kSubscribedMatch)); },
       nullptr,
       [](HomeFilesTest& test) {
         // A save, and a subscription answered as saved or not (to a match
         // under way, which has no reminders to make: they are the
         // reminders' rows).
         auto match = test.storedMatch("1002", R"({"id": "1002", "isVs": 1, "name": "比赛1002", "matchState": 1,)"
                                               R"( "matchTime": "2015-06-01 19:30:00", "gameSType": "中超"})");
         std::optional<bool> saved;
         Match::subscribeToMatch(match, [&saved](bool ok) { saved = ok; });
         HomeFilesTest::runUntil([&] { return saved.has_value(); });
         return saved.value_or(false);
       },
       // A store in memory for this run.
       [](HomeFilesTest& test) { EXPECT_FALSE(test.matchSubscribed(kSubscribedMatch)); },
       false,
       {"-journal"},
       "Documents",
       true},
  };
  return *files;
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (size_t file = 0; file < homeFiles().size(); ++file) {
    const HomeFile& home = homeFiles()[file];
    for (Damage damage : {Damage::kCut, Damage::kZeroed, Damage::kGarbage, Damage::kDirectory, Damage::kUnreadable,
                          Damage::kFullDisk}) {
      if (!home.expectKept || (damage == Damage::kFullDisk && !home.write)) continue;
      cases.push_back({file, damage});
    }
    cases.push_back({file, Damage::kPassingErrors});
    cases.push_back({file, Damage::kBackup});
    if (home.folder) {
      cases.push_back({file, Damage::kFolderLink});
      cases.push_back({file, Damage::kFolderFile});
    }
    cases.push_back({file, Damage::kNotOurs0600});
    cases.push_back({file, Damage::kNotOurs0644});
    if (home.folder && std::string(home.folder) == "AppGroups") cases.push_back({file, Damage::kFolderNotOurs});
    if (home.opensReadOnly) cases.push_back({file, Damage::kReadOnlyMount});
    cases.push_back({file, Damage::kRunAsRoot});
    if (home.write) cases.push_back({file, Damage::kRootsOwnRunAsRoot});
    if (home.wholePartWhenCut) {
      cases.push_back({file, Damage::kCutOnAFullDisk});
      cases.push_back({file, Damage::kCutWatchedAtEachStep});
    }
  }
  return cases;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = homeFiles()[info.param.file].name;
  for (char& c : name) {
    if (c == ' ' || c == '-') c = '_';
  }
  return name + "_" + damageName(info.param.damage);
}

void PrintTo(const Case& c, std::ostream* os) { *os << homeFiles()[c.file].name << ", " << damageName(c.damage); }

std::string garbageOfSize(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

TEST_P(HomeFilesTest, TheDamagedFileIsKeptAsideAndWhatCanBeReadIsUsed) {
  // The rows of a run as root: the home is its user's, who seeds it.
  std::optional<testing_support::ScopedOtherUser> asUser;
  if (GetParam().damage == Damage::kRunAsRoot || GetParam().damage == Damage::kRootsOwnRunAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: no run as root after a user's can be made here";
    ASSERT_TRUE(testing_support::giveToOtherUser(platform::homeDirectory()));
    asUser.emplace();
    if (!asUser->skipped().empty()) GTEST_SKIP() << asUser->skipped();
  }
  ASSERT_NO_FATAL_FAILURE(seedHome());
  const HomeFile& file = homeFiles()[GetParam().file];
  const Damage damage = GetParam().damage;
  const std::string path = file.path();
  const std::string seeded = testing_support::readFile(path);
  ASSERT_FALSE(seeded.empty());
  const auto others = [&] {
    for (const HomeFile& other : homeFiles()) {
      if (&other == &file) continue;
      SCOPED_TRACE(std::string("untouched ") + other.name);
      other.expectSeeded(*this);
    }
  };

  // Untouched: the same file, not one written anew with the same bytes
  // (whose inode number may be one freed before).
  const auto identity = [&path] {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::string();
    return std::to_string(status.st_ino) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
           std::to_string(status.st_ctim.tv_nsec);
  };

  // Whatever in the home is not its user's.
  const auto notTheUsers = [] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::homeDirectory())) {
      struct stat status {};
      if (::lstat(entry.path().c_str(), &status) == 0 && status.st_uid != testing_support::kOtherUid) {
        found.push_back(entry.path().string() + " of uid " + std::to_string(status.st_uid));
      }
    }
    return found;
  };

  if (damage == Damage::kRootsOwnRunAsRoot) {
    // What an older run as root left: the file root's, of mode 0600 (the
    // user's run may not read it), in a folder of root's.
    relaunchProcess();
    asUser.reset();
    const std::string folder = std::filesystem::path(path).parent_path().string();
    for (const std::string& each : {path, folder}) ASSERT_EQ(::chown(each.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // A run as root reads it and writes it: both are the user's again, said
    // once each.
    const size_t from = logLines().size();
    restart();
    file.expectSeeded(*this);
    EXPECT_TRUE(file.write(*this));
    relaunchProcess();
    EXPECT_EQ(notTheUsers(), std::vector<std::string>{});
    const std::string given = ": it was uid 0's, as a run as root leaves it: it is given to uid " +
                              std::to_string(testing_support::kOtherUid) + ", gid " +
                              std::to_string(testing_support::kOtherUid);
    EXPECT_EQ(errorLines(linesSince(from)), (std::vector<std::string>{"error: platform: the folder " + folder + given,
                                                                      "error: platform: the file " + path + given}));
    // The user's run reads and writes it all without a word.
    const size_t again = logLines().size();
    asUser.emplace();
    ASSERT_EQ(asUser->skipped(), "");
    restart();
    EXPECT_EQ(platform::Device::identifierForVendor(), seededVendor());
    others();
    EXPECT_TRUE(file.write(*this));
    EXPECT_EQ(errorLines(linesSince(again)), std::vector<std::string>{});
    EXPECT_EQ(notTheUsers(), std::vector<std::string>{});
    relaunchProcess();
    asUser.reset();
    return;
  }

  if (damage == Damage::kRunAsRoot) {
    const size_t from = logLines().size();
    for (const bool anew : {false, true}) {
      SCOPED_TRACE(anew ? "made anew by root" : "rewritten by root");
      // A run as root (sudo): it rewrites the file, or makes it anew.
      relaunchProcess();
      asUser.reset();
      if (anew) {
        std::filesystem::remove(path);
        for (const std::string& suffix : file.companions) std::filesystem::remove(path + suffix);
      }
      restart();
      if (!anew) {
        EXPECT_EQ(platform::Device::identifierForVendor(), seededVendor());
        file.expectSeeded(*this);
      }
      const bool rootSaved = file.write ? file.write(*this) : false;
      relaunchProcess();
      EXPECT_TRUE(std::filesystem::exists(path));
      EXPECT_EQ(notTheUsers(), std::vector<std::string>{});
      // The user's run: everything reads and takes writes, without a word.
      asUser.emplace();
      ASSERT_EQ(asUser->skipped(), "");
      restart();
      if (!anew) {
        EXPECT_EQ(platform::Device::identifierForVendor(), seededVendor());
        others();
        if (!file.write) file.expectSeeded(*this);
      }
      if (file.write) {
        EXPECT_EQ(file.write(*this), rootSaved);
      }
      EXPECT_EQ(notTheUsers(), std::vector<std::string>{});
    }
    EXPECT_EQ(errorLines(linesSince(from)), std::vector<std::string>{});
    EXPECT_EQ(keptAnywhere(), std::vector<std::string>{});
    relaunchProcess();
    asUser.reset();
    return;
  }

  if (damage == Damage::kPassingErrors) {
    // The file, or a file beside it, cannot be read for now: it is left as
    // it is, said at error, and not written over in that run.
    std::vector<std::string> unread{path};
    for (const std::string& suffix : file.companions) unread.push_back(path + suffix);
    const std::string seededIdentity = identity();
    for (const std::string& target : unread) {
      // EACCES with the file's mode readable: a security module or a file
      // system that refuses.
      for (int error : {EMFILE, ENFILE, ENOMEM, EINTR, EACCES}) {
        SCOPED_TRACE(target + ": " + std::strerror(error));
        platform::setFileFaultForTesting([target, error](const std::string& at, platform::FileOperation operation) {
          return at == target && operation == platform::FileOperation::kRead ? error : 0;
        });
        const size_t from = logLines().size();
        restart();
        file.expectNotRead(*this);
        if (file.write) {
          EXPECT_FALSE(file.write(*this));
        }
        others();
        platform::setFileFaultForTesting(nullptr);
        EXPECT_TRUE(testing_support::readFile(path) == seeded);
        EXPECT_EQ(identity(), seededIdentity);
        EXPECT_EQ(keptAnywhere(), std::vector<std::string>{});
        const auto errors = errorLines(linesSince(from));
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
          return line.find(target) != std::string::npos && line.find(std::strerror(error)) != std::string::npos;
        })) << ::testing::PrintToString(errors);
        for (const auto& line : errors) {
          EXPECT_NE(line.find(path), std::string::npos) << "a line about another file: " << line;
        }
      }
    }
    // Each of those runs left the file as it was: the next start finds the
    // home as seeded.
    const size_t again = logLines().size();
    restart();
    EXPECT_EQ(errorLines(linesSince(again)), std::vector<std::string>{});
    file.expectSeeded(*this);
    others();
    return;
  }

  if ((damage == Damage::kNotOurs0600 || damage == Damage::kNotOurs0644 || damage == Damage::kFolderNotOurs) &&
      ::geteuid() != 0) {
    GTEST_SKIP() << "not root: no file or folder of another user can be made here";
  }
  if (damage == Damage::kNotOurs0600 || damage == Damage::kNotOurs0644 || damage == Damage::kReadOnlyMount) {
    // No damage: nothing is kept aside and nothing written over the file in
    // that run; once its owner gives it back (or the mount takes writes)
    // the next start finds the home as seeded.
    const bool readable = damage != Damage::kNotOurs0600;
    const bool mount = damage == Damage::kReadOnlyMount;
    if (!mount) {
      ASSERT_EQ(::chown(path.c_str(), testing_support::kOtherUid, testing_support::kOtherUid), 0);
      ASSERT_EQ(::chmod(path.c_str(), readable ? 0644 : 0600), 0);
    }
    const std::string before = identity();
    platform::setFileFaultForTesting([path, readable, mount](const std::string& at, platform::FileOperation operation) {
      if (at != path) return 0;
      if (operation == platform::FileOperation::kRead && !readable) return EACCES;
      if (operation == platform::FileOperation::kOpenToWrite) return mount ? EROFS : EACCES;
      return 0;
    });
    const size_t from = logLines().size();
    restart();
    if (readable) {
      file.expectSeeded(*this);
    } else {
      file.expectNotRead(*this);
    }
    others();
    // A write that would replace or change what the run could not read, or
    // a save to a store it may not write, is refused and said.
    const bool refused = !readable || file.opensReadOnly;
    if (file.write && refused) {
      EXPECT_FALSE(file.write(*this));
    }
    platform::setFileFaultForTesting(nullptr);
    EXPECT_EQ(keptAnywhere(), std::vector<std::string>{});
    if (refused) {
      EXPECT_TRUE(testing_support::readFile(path) == seeded);
      EXPECT_EQ(identity(), before);
    }
    const auto lines = linesSince(from);
    const auto errors = errorLines(lines);
    for (const auto& line : errors) {
      EXPECT_NE(line.find(path), std::string::npos) << "a line about another file: " << line;
    }
    const std::string owner = "owned by uid " + std::to_string(testing_support::kOtherUid) + ", mode 06";
    const std::string said = !readable                ? owner + "00"
                             : !file.opensReadOnly    ? std::string()
                             : mount                  ? std::string("opens read-only (") + std::strerror(EROFS) + ")"
                                                      : "opens read-only (" + owner + "44)";
    if (said.empty()) {
      EXPECT_EQ(errors, std::vector<std::string>{});
    } else {
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.front().find(said), std::string::npos) << errors.front();
      if (!readable) {
        EXPECT_NE(errors.front().find("give it back with chown " + std::to_string(::geteuid())), std::string::npos)
            << errors.front();
      }
    }
    if (file.opensReadOnly && readable) {
      // The save not kept is said too, not only the store at the start.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("is read-only in this run") != std::string::npos &&
               line.find("the save is not kept") != std::string::npos;
      })) << ::testing::PrintToString(lines);
    }
    // Given back (the mount taking writes again): all of it is there.
    ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
    const size_t again = logLines().size();
    restart();
    EXPECT_EQ(errorLines(linesSince(again)), std::vector<std::string>{});
    file.expectSeeded(*this);
    others();
    return;
  }

  if (damage == Damage::kFolderNotOurs) {
    // The group folder is another user's, of mode 0755: used as it is,
    // said once, and the file in it read.
    const std::string folder = platform::homeDirectory() + "/" + file.folder;
    ASSERT_EQ(::chown(folder.c_str(), testing_support::kOtherUid, testing_support::kOtherUid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    platform::setFileFaultForTesting([folder](const std::string& at, platform::FileOperation operation) {
      return at == folder && operation == platform::FileOperation::kSetMode ? EPERM : 0;
    });
    const size_t from = logLines().size();
    restart();
    file.expectSeeded(*this);
    others();
    platform::setFileFaultForTesting(nullptr);
    EXPECT_EQ(errorLines(linesSince(from)),
              std::vector<std::string>{"error: platform: the folder " + folder + " is owned by uid " +
                                       std::to_string(testing_support::kOtherUid) +
                                       ", mode 0755: its mode cannot be set to 0700 (" + std::strerror(EPERM) +
                                       "); it is used as it is"});
    EXPECT_EQ(keptAnywhere(), std::vector<std::string>{});
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
    const size_t again = logLines().size();
    restart();
    EXPECT_EQ(errorLines(linesSince(again)), std::vector<std::string>{});
    file.expectSeeded(*this);
    return;
  }

  if (damage == Damage::kCutOnAFullDisk || damage == Damage::kCutWatchedAtEachStep) {
    // What is at the name is looked at whenever the platform touches it: it
    // is the damaged file or a whole one, never nothing.
    const std::string damaged = seeded.substr(0, file.cutAt(seeded));
    testing_support::writeFile(path, damaged);
    const bool fullDisk = damage == Damage::kCutOnAFullDisk;
    auto seen = std::make_shared<std::vector<std::string>>();
    platform::setFileFaultForTesting([path, seen, fullDisk](const std::string& at, platform::FileOperation operation) {
      if (at != path) return 0;
      seen->push_back(testing_support::readFile(path));
      return fullDisk && operation == platform::FileOperation::kWrite ? ENOSPC : 0;
    });
    const size_t from = logLines().size();
    restart();
    // The whole part is used in this run either way.
    file.expectKept(*this, damage == Damage::kCutOnAFullDisk ? damage : Damage::kCut);
    if (fullDisk) {
      EXPECT_FALSE(file.write(*this));
    }
    others();
    platform::setFileFaultForTesting(nullptr);
    EXPECT_GE(seen->size(), 2u);
    for (const std::string& now : *seen) {
      EXPECT_TRUE(now == damaged || platform::Value::parseJson(now)) << "at the name: \"" << now << "\"";
    }
    const auto lines = linesSince(from);
    if (fullDisk) {
      // Nothing whole could be written: the damaged file stays at its name
      // as it was, and the next start keeps it aside.
      EXPECT_TRUE(testing_support::readFile(path) == damaged);
      EXPECT_EQ(keptAnywhere(), std::vector<std::string>{});
      const auto errors = errorLines(lines);
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors[0].find("(" + path + ")"), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(std::string("not kept aside (what is whole of it cannot be written: ") +
                               std::strerror(ENOSPC) + "), so nothing is written over it"),
                std::string::npos)
          << errors[0];
      const size_t next = logLines().size();
      restart();
      file.expectKept(*this, Damage::kCut);
      const auto aside = keptAside(linesSince(next), path);
      ASSERT_TRUE(aside) << ::testing::PrintToString(linesSince(next));
      EXPECT_TRUE(testing_support::readFile(*aside) == damaged);
    } else {
      const auto aside = keptAside(lines, path);
      ASSERT_TRUE(aside) << ::testing::PrintToString(lines);
      EXPECT_TRUE(testing_support::readFile(*aside) == damaged);
    }
    // The whole part is at the name: the start after lists it without a
    // word.
    const size_t again = logLines().size();
    restart();
    EXPECT_EQ(errorLines(linesSince(again)), std::vector<std::string>{});
    file.expectKept(*this, Damage::kCut);
    others();
    return;
  }

  if (damage == Damage::kBackup) {
    // The home backed up with hard links while the application runs: every
    // regular file of the home gets a second name outside, the engine's lock
    // file and log in its data directory too.
    const testing_support::TempDir backup;
    std::vector<std::pair<std::string, std::string>> linked;
    bool engineLock = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::homeDirectory())) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      engineLock = engineLock || entry.path().filename() == "engine.lock";
      const std::string second = backup.file(std::to_string(linked.size()));
      std::filesystem::create_hard_link(entry.path(), second);
      linked.emplace_back(second, testing_support::readFile(second));
    }
    ASSERT_GE(linked.size(), homeFiles().size());
    ASSERT_TRUE(engineLock);
    const size_t from = logLines().size();
    restart();
    // The engine started on its files of two names.
    const auto engine = JPOzmService::sharedPlayerOzmService().ozmservice();
    ASSERT_TRUE(engine);
    EXPECT_GT(engine->port(), 0);
    file.expectSeeded(*this);
    others();
    if (file.write) {
      file.write(*this);
    }
    EXPECT_EQ(errorLines(linesSince(from)), std::vector<std::string>{});
    EXPECT_EQ(keptAnywhere(), std::vector<std::string>{});
    for (const auto& [second, bytes] : linked) {
      EXPECT_TRUE(testing_support::readFile(second) == bytes) << "the backup's " << second << " was written";
    }
    // The next start lists what was seeded, and what this run wrote.
    restart();
    others();
    if (!file.write) file.expectSeeded(*this);
    return;
  }

  if (damage == Damage::kFolderLink || damage == Damage::kFolderFile) {
    // The folder moved out of the home (its files with it) and a link left
    // at its name, or a file there: the link or the file is kept aside as it
    // is, a folder is made, and nothing outside the home changes.
    const std::string folder = platform::homeDirectory() + "/" + file.folder;
    const testing_support::TempDir elsewhere;
    const std::string outside = elsewhere.file("moved");
    // Between two runs: the engine of this one writes no more, and its store
    // is closed.
    relaunchProcess();
    store_.reset();
    std::filesystem::rename(folder, outside);
    if (damage == Damage::kFolderLink) {
      std::filesystem::create_directory_symlink(outside, folder);
    } else {
      testing_support::writeFile(folder, "a file");
    }
    const auto snapshot = [&outside] {
      std::vector<std::string> items;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        items.push_back(entry.path().string() + " " + std::to_string(status.st_mode) + " " +
                        (entry.is_regular_file() ? testing_support::readFile(entry.path().string()) : ""));
      }
      struct stat status {};
      ::lstat(outside.c_str(), &status);
      items.push_back(std::to_string(status.st_mode));
      std::sort(items.begin(), items.end());
      return items;
    };
    const auto before = snapshot();
    const size_t from = logLines().size();
    restart();
    if (file.write) {
      file.write(*this);
    }
    // The home is used as a home: its folder is its own again.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
    EXPECT_EQ(snapshot(), before);
    const auto errors = errorLines(linesSince(from));
    const std::string head = "error: platform: the folder " + folder + " is not a directory of its own (" +
                             (damage == Damage::kFolderLink ? "a link, which is not followed" : "a file") +
                             "): kept as ";
    const auto said = std::count_if(errors.begin(), errors.end(),
                                    [&head](const std::string& line) { return line.rfind(head, 0) == 0; });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(errors);
    for (const auto& line : errors) {
      if (line.rfind(head, 0) != 0) continue;
      const std::string aside = line.substr(head.size(), line.find(';') - head.size());
      if (damage == Damage::kFolderLink) {
        EXPECT_EQ(std::filesystem::read_symlink(aside).string(), outside);
      } else {
        EXPECT_EQ(testing_support::readFile(aside), "a file");
      }
    }
    // What this run wrote is in the home at the next start, without a word
    // about the folder.
    const size_t again = logLines().size();
    restart();
    for (const auto& line : errorLines(linesSince(again))) {
      EXPECT_EQ(line.find("is not a directory of its own"), std::string::npos) << line;
    }
    EXPECT_EQ(snapshot(), before);
    return;
  }

  if (damage == Damage::kFullDisk) {
    platform::setFileFaultForTesting([path](const std::string& at, platform::FileOperation operation) {
      return at == path && operation == platform::FileOperation::kWrite ? ENOSPC : 0;
    });
    const size_t from = logLines().size();
    restart();
    EXPECT_FALSE(file.write(*this));
    platform::setFileFaultForTesting(nullptr);
    const auto errors = errorLines(linesSince(from));
    ASSERT_FALSE(errors.empty());
    for (const auto& line : errors) {
      EXPECT_NE(line.find("(" + path + ")"), std::string::npos) << line;
      EXPECT_NE(line.find(std::strerror(ENOSPC)), std::string::npos) << line;
    }
    // What the next start finds is what was there.
    restart();
    file.expectSeeded(*this);
    others();
    return;
  }

  std::string damaged = seeded;
  switch (damage) {
    case Damage::kCut: damaged = seeded.substr(0, file.cutAt(seeded)); break;
    case Damage::kZeroed: damaged = std::string(seeded.size(), '\0'); break;
    case Damage::kGarbage: damaged = garbageOfSize(seeded.size()); break;
    default: break;
  }
  if (damage == Damage::kDirectory) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    testing_support::writeFile(path + "/inside", "x");
  } else {
    testing_support::writeFile(path, damaged);
  }
  if (damage == Damage::kUnreadable) {
    // The file without read access by its mode; the one written at its name
    // afterwards reads. (The tests run as root, who may read it: the first
    // read is refused by the fault.)
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
    auto refused = std::make_shared<bool>(false);
    platform::setFileFaultForTesting([path, refused](const std::string& at, platform::FileOperation operation) {
      if (at != path || operation != platform::FileOperation::kRead || *refused) return 0;
      *refused = true;
      return EACCES;
    });
  }
  const size_t from = logLines().size();
  restart();
  // Some files are read when first used, not at the launch.
  file.expectKept(*this, damage);
  others();
  platform::setFileFaultForTesting(nullptr);

  const auto lines = linesSince(from);
  const auto aside = keptAside(lines, path);
  ASSERT_TRUE(aside) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::filesystem::path(*aside).parent_path(), std::filesystem::path(path).parent_path());
  if (damage == Damage::kDirectory) {
    EXPECT_TRUE(std::filesystem::is_directory(*aside));
    EXPECT_EQ(testing_support::readFile(*aside + "/inside"), "x");
  } else {
    EXPECT_EQ(testing_support::readFile(*aside), damaged);
  }
  for (const auto& line : errorLines(lines)) {
    EXPECT_NE(line.find("(" + path + ")"), std::string::npos) << "a line about another file: " << line;
  }

  // What was kept was written at the file's name: the next start reads it
  // whole, keeps nothing more aside and finds the same.
  const size_t again = logLines().size();
  restart();
  EXPECT_EQ(errorLines(linesSince(again)), std::vector<std::string>{});
  file.expectKept(*this, damage);
  others();
}

INSTANTIATE_TEST_SUITE_P(Home, HomeFilesTest, ::testing::ValuesIn(allCases()), caseName);

// The home removed while the application runs (rm -rf, a "reset data"), and
// another run's home made at its path: this run goes on with what it holds
// in memory, says once that its home was removed, and writes nothing at the
// path, nor does its engine.
TEST_F(HomeFilesTest, AHomeRemovedWhileHeldIsNeverWrittenAtItsPath) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  const std::string home = platform::homeDirectory();
  const size_t from = logLines().size();
  std::filesystem::remove_all(home);
  std::filesystem::create_directory(home);
  testing_support::writeFile(home + "/another run's", "kept");
  // The run's writes: the settings, the sign-in, a reminder, a store save.
  for (const HomeFile& file : homeFiles()) {
    const std::string name = file.name;
    if (name != "settings" && name != "sign-in archive") continue;
    SCOPED_TRACE(name);
    EXPECT_FALSE(file.write(*this));
  }
  platform::LocalNotification reminder;
  reminder.fireDate = platform::Date::now().addingTimeInterval(3600);
  reminder.alertBody = "a reminder";
  reminder.userInfo = reminderInfo("1003");
  application().scheduleLocalNotification(reminder);
  EXPECT_FALSE(storedMatch("1002"));
  // What the run set reads back in it.
  settings()->setObject(platform::Value("sd"), kWritePlayLogKey);
  EXPECT_EQ(settings()->objectForKey(kWritePlayLogKey), platform::Value("sd"));
  EXPECT_EQ(platform::Device::identifierForVendor(), seededVendor());
  relaunchProcess();
  std::vector<std::string> atThePath;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    atThePath.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(atThePath, std::vector<std::string>{"another run's"});
  const auto lines = linesSince(from);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&home](const std::string& line) {
                            // The folder made again at the path is what the next start uses.
                            return line.rfind("error: platform: the home directory " + home +
                                                  " was removed while the application runs",
                                              0) == 0 &&
                                   line.find("the next start uses the home now at its path") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines);
}

// A sign-out and a play log at its size limit after the home was removed
// and another run made its home at the path: what that run keeps there, its
// sign-in archive and its play log, stays as it is. The archive there is
// what the next start reads, so the sign-out is answered not kept.
TEST_F(HomeFilesTest, ASignOutAndALogTrimReachNothingAtARemovedHomesPath) {
  launch();
  auto user = VXUserSingleton::userSingleton();
  user->setUserId(kUserId);
  user->setLoginState(true);
  ASSERT_TRUE(user->saveSelf());
  const std::string home = platform::homeDirectory();
  const std::string archive = archivePath();
  const std::string log = play_default_log_path();
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(std::filesystem::path(archive).parent_path());
  std::filesystem::create_directories(std::filesystem::path(log).parent_path());
  testing_support::writeFile(archive, "another run's sign-in");
  testing_support::writeFile(log, "");
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(Log::kMaxFileSize)), 0);
  EXPECT_FALSE(user->cleanSelf());
  Log::write_log_file(log, "entry\n");
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(user->loginState());
  EXPECT_EQ(testing_support::readFile(archive), "another run's sign-in");
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(static_cast<uint64_t>(status.st_size), Log::kMaxFileSize);
  relaunchProcess();
}

// The schedule of reminders refuses a write (a full disk, a folder that
// refuses new files, the file another user's of mode 0600) beside a store
// that takes writes: a subscription and an unsubscription are answered no,
// and the next start finds neither, each subscribed match with its two
// reminders; once the schedule takes writes both are answered yes and kept.
TEST_F(HomeFilesTest, ASubscriptionIsAnsweredAsTheStoreAndItsRemindersTogetherKeepIt) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  const std::string path = platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  const auto toggled = [this](const std::string& id) {
    auto match = id == kSubscribedMatch
                     ? Match::findObjectWithID(id, currentDataRepository()->mainObjectContext(), nullptr)
                     : storedMatch(id);
    std::optional<bool> answer;
    VXMatchSubscription::toggle(match, "test", [&](bool succeeded, bool) { answer = succeeded; });
    runUntil([&] { return answer.has_value(); });
    return answer.value_or(true);
  };
  struct Row {
    const char* name;
    int writeError;  // of every write of the schedule
    bool anotherUsers;
  };
  for (const Row& row : {Row{"full disk", ENOSPC, false}, Row{"a folder that refuses", EACCES, false},
                         Row{"another user's file", 0, true}}) {
    SCOPED_TRACE(row.name);
    if (row.anotherUsers) {
      ASSERT_EQ(::chown(path.c_str(), testing_support::kOtherUid, testing_support::kOtherUid), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    platform::setFileFaultForTesting([path, row](const std::string& at, platform::FileOperation operation) {
      if (at != path) return 0;
      if (operation == platform::FileOperation::kWrite) return row.writeError;
      return row.anotherUsers && operation == platform::FileOperation::kRead ? EACCES : 0;
    });
    restart();
    EXPECT_FALSE(toggled("1002"));
    EXPECT_FALSE(toggled(kSubscribedMatch));
    EXPECT_FALSE(matchSubscribed("1002"));
    EXPECT_TRUE(matchSubscribed(kSubscribedMatch));
    platform::setFileFaultForTesting(nullptr);
    if (row.anotherUsers) {
      ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
    }
    restart();
    EXPECT_FALSE(matchSubscribed("1002"));
    EXPECT_TRUE(matchSubscribed(kSubscribedMatch));
    EXPECT_EQ(reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
  }
  EXPECT_TRUE(toggled("1002"));
  EXPECT_TRUE(toggled(kSubscribedMatch));
  restart();
  EXPECT_TRUE(matchSubscribed("1002"));
  EXPECT_FALSE(matchSubscribed(kSubscribedMatch));
  EXPECT_EQ(reminderMatchIds(), (std::vector<std::string>{"1002", "1002"}));
}

// What a run killed between the store's answer and the schedule's write
// left, both ways: a subscribed match without its reminders, reminders of a
// match not subscribed and of a start the store no longer has. The next
// start brings the schedule in line with the store in one write; a
// notification that is no match reminder stays; the start after changes
// nothing.
TEST_F(HomeFilesTest, EveryStartBringsTheRemindersInLineWithTheStore) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  auto second = storedMatch("1002");
  std::optional<bool> saved;
  Match::subscribeToMatch(second, [&saved](bool ok) { saved = ok; });
  runUntil([&] { return saved.has_value(); });
  ASSERT_TRUE(*saved);
  application().cancelAllLocalNotifications();
  VXMatchInfo notSubscribed;
  notSubscribed.matchId = "1003";
  notSubscribed.matchTime = "2015-06-01 21:00:00";
  VXUtitiesMethod::addMatchLocalNotification(notSubscribed);
  VXUtitiesMethod::addMatchLocalNotification(std::string(kSubscribedMatch), "2015-06-01 22:00:00", "moved", 0);
  platform::LocalNotification other;
  other.fireDate = platform::Date::now().addingTimeInterval(86400);
  other.alertBody = "no match reminder";
  application().scheduleLocalNotification(other);
  const size_t from = logLines().size();
  restart();
  // Each as its match, its start and how long before it it fires.
  std::vector<std::string> listed;
  for (const auto& n : application().scheduledLocalNotifications()) {
    const auto id = n.userInfo["kLocalNotifyMatchID"].stringValue();
    const std::string time = n.userInfo["kLocalNotifyMatchTime"].stringValue().value_or("");
    const auto start = platform::DateFormatter("yyyy-MM-dd HH:mm:ss").dateFromString(time);
    const double lead = start && n.fireDate ? start->timeIntervalSinceDate(*n.fireDate) : 0;
    listed.push_back(id ? *id + " " + time + " " + std::to_string(static_cast<int>(lead)) : n.alertBody.value_or(""));
  }
  std::sort(listed.begin(), listed.end());
  const std::string start = " 2015-06-01 21:00:00 ";
  EXPECT_EQ(listed, (std::vector<std::string>{"1001" + start + "0", "1001" + start + "600", "1002" + start + "0",
                                              "1002" + start + "600", "no match reminder"}));
  EXPECT_EQ(logLinesContaining("the scheduled reminders are brought in line with the subscribed matches: 3 taken "
                               "out, 4 added"),
            1u);
  EXPECT_EQ(errorLines(linesSince(from)), std::vector<std::string>{});
  struct stat before {};
  ASSERT_EQ(::stat((platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json").c_str(), &before), 0);
  restart();
  struct stat after {};
  ASSERT_EQ(::stat((platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(application().scheduledLocalNotifications().size(), 5u);
}

// The subscriptions cannot be read at a start: the Match rows' page of the
// store zeroed (a torn copy brought back, a bad sector). That says nothing
// of them: every reminder stays in that run (a clock wrong for a while takes
// none out for good), the store's damage is said as the store's rule has it
// (kept aside, a fresh store at its name) with what to do, and what the user
// does in the run is kept; the next start brings the reminders in line with
// the store it has.
TEST_F(HomeFilesTest, AStoreWhoseSubscriptionsCannotBeReadLeavesEveryReminder) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  ASSERT_TRUE(toggle(storedMatch("1002")));
  const std::string store = platform::documentsDirectory() + "/database.sqlite";
  relaunchProcess();
  store_.reset();
  std::string bytes = testing_support::readFile(store);
  const auto page = testing_support::sqliteTablePage(store, "Match");
  ASSERT_TRUE(page);
  bytes.replace(page->offset, page->size, std::string(page->size, '\0'));
  testing_support::writeFile(store, bytes);
  const size_t from = logLines().size();
  restart();
  const std::vector<std::string> seeded{"1001", "1001", "1002", "1002"};
  std::vector<std::string> reminders = reminderMatchIds();
  std::sort(reminders.begin(), reminders.end());
  EXPECT_EQ(reminders, seeded);
  const auto errors = errorLines(linesSince(from));
  const auto kept = keptAnywhere();
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(kept[0].find("database-damaged-"), std::string::npos);
  const auto said = [&errors](const std::string& text) {
    return std::count_if(errors.begin(), errors.end(),
                         [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_EQ(said("is damaged (") + said("kept aside as " + kept[0] + "; a fresh store is made at its name"), 2)
      << ::testing::PrintToString(errors);
  // The words name the file kept, what was carried and the matches that
  // could not be.
  EXPECT_EQ(said("VXMatchSubscription: the object store was kept aside as " + kept[0] + " ("), 1);
  EXPECT_EQ(said("): no subscribed match was carried into the store at its name; 2 subscribed matches with "
                 "scheduled reminders could not be carried (1001 "),
            1);
  EXPECT_EQ(said(", 1002 "), 1);
  EXPECT_EQ(said("the 4 scheduled match reminders stay as they are in this run; subscribe again to those matches"), 1)
      << ::testing::PrintToString(errors);
  // A clock set a day ahead takes them out, their matches seeming begun;
  // set right, they come back as they were.
  ASSERT_NO_FATAL_FAILURE(aDayAheadAndBack(seeded));
  // The run goes on in the fresh store; its saves take out no reminder.
  ASSERT_TRUE(toggle(storedMatch("1003")));
  reminders = reminderMatchIds();
  std::sort(reminders.begin(), reminders.end());
  EXPECT_EQ(reminders, (std::vector<std::string>{"1001", "1001", "1002", "1002", "1003", "1003"}));
  restart();
  EXPECT_TRUE(matchSubscribed("1003"));
  EXPECT_EQ(reminderMatchIds(), (std::vector<std::string>{"1003", "1003"}));
}

// A store malformed inside a page the start does not read (the Team rows'
// page zeroed, as a torn copy or a bad sector may leave it): the start's
// look finds it
// before anything reads the store, keeps it aside as it was and says so,
// carries the subscriptions into the fresh store, and keeps every
// reminder; the next start finds the subscriptions and their reminders.
TEST_F(HomeFilesTest, AStoreMalformedWhereTheStartDoesNotReadIsKeptAsideWithEveryReminder) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  ASSERT_TRUE(toggle(storedMatch("1002")));
  const std::string store = platform::documentsDirectory() + "/database.sqlite";
  relaunchProcess();
  store_.reset();
  const auto page = testing_support::sqliteTablePage(store, "Team");
  ASSERT_TRUE(page);
  std::string bytes = testing_support::readFile(store);
  bytes.replace(page->offset, page->size, std::string(page->size, '\0'));
  testing_support::writeFile(store, bytes);
  ASSERT_NE(testing_support::sqliteIntegrityCheck(store), "ok");
  const size_t from = logLines().size();
  restart();
  const std::vector<std::string> seeded{"1001", "1001", "1002", "1002"};
  std::vector<std::string> reminders = reminderMatchIds();
  std::sort(reminders.begin(), reminders.end());
  EXPECT_EQ(reminders, seeded);
  const auto errors = errorLines(linesSince(from));
  const auto kept = keptAnywhere();
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(testing_support::readFile(kept[0]) == bytes) << "not as it was: " << kept[0];
  const auto said = [&errors](const std::string& text) {
    return std::count_if(errors.begin(), errors.end(),
                         [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_EQ(said(store + " is damaged (its check finds "), 1) << ::testing::PrintToString(errors);
  EXPECT_EQ(said("kept aside as " + kept[0] + "; a fresh store is made at its name, carrying"), 1);
  EXPECT_EQ(said("the 4 scheduled match reminders stay as they are in this run"), 1)
      << ::testing::PrintToString(errors);
  EXPECT_TRUE(matchSubscribed("1001"));
  EXPECT_TRUE(matchSubscribed("1002"));
  restart();
  reminders = reminderMatchIds();
  std::sort(reminders.begin(), reminders.end());
  EXPECT_EQ(reminders, seeded);
  EXPECT_TRUE(matchSubscribed("1001"));
  EXPECT_TRUE(matchSubscribed("1002"));
}

// A subscribed match's reminders are the rule's at every start: made under
// one time zone, a start under another replaces them (never adds to them);
// a match in the hour the change back to standard time repeats is read as
// its first instant at every start, whatever the process read before. The
// "later" action's reminder stays beside them.
TEST_F(HomeFilesTest, EveryStartLeavesTheRulesRemindersUnderAnyZoneOrReadingOfAnHour) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  platform::LocalNotification later;
  later.fireDate = platform::Date::now().addingTimeInterval(1200);
  later.userInfo = reminderInfo(kSubscribedMatch);
  later.userInfo.set("kLocalNotifyLater", true);
  application().scheduleLocalNotification(later);
  const int64_t laterAt = std::llround(later.fireDate->timeIntervalSince1970);
  // The match starts at 21:00 of the zone: 13:00 UTC in GMT+8, 21:00 UTC in
  // GMT, 02:00 UTC the next day in GMT-5.
  struct Zone {
    const char* name;
    int64_t start;
  };
  for (const Zone& zone : {Zone{"GMT+00:00", 1433192400}, Zone{"GMT-05:00", 1433210400},
                           Zone{"GMT+08:00", 1433163600}}) {
    SCOPED_TRACE(zone.name);
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName(zone.name));
    restart();
    std::vector<int64_t> expected{zone.start - 600, zone.start, laterAt};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reminderTimes(kSubscribedMatch), expected);
  }

  // 01:30 on the last daylight-saving day in New York: 05:30 UTC (EDT),
  // whether the process read a summer or a winter time before the start.
  const testing_support::ScopedTimeZoneVariable newYork("EST5EDT,M3.2.0,M11.1.0");
  platform::TimeZone::setDefaultTimeZone(std::nullopt);
  const std::string repeated = R"({"id": "1004", "isVs": 1, "name": "比赛1004", "matchState": 0,)"
                               R"( "matchTime": "2015-11-01 01:30:00", "gameSType": "中超"})";
  ASSERT_TRUE(toggle(storedMatch("1004", repeated)));
  // Alone, so that no other match's start is read just before it.
  ASSERT_TRUE(toggle(Match::findObjectWithID(kSubscribedMatch, currentDataRepository()->mainObjectContext(), nullptr)));
  for (const char* earlier : {"2015-12-01 12:00:00", "2015-07-01 12:00:00", "2015-12-01 12:00:00"}) {
    SCOPED_TRACE(earlier);
    relaunchProcess();
    ASSERT_TRUE(platform::DateFormatter("yyyy-MM-dd HH:mm:ss").dateFromString(earlier));
    restart();
    EXPECT_EQ(reminderTimes("1004"), (std::vector<int64_t>{1446355800 - 600, 1446355800}));
  }
}

// What was answered no schedules nothing that fires in the run: a
// subscription the store refuses whose undo the schedule's file refuses
// too; a start whose bringing in line the schedule's file refuses (an
// older schedule brought back holds a reminder of a match not subscribed),
// which is written at the next chance.
TEST_F(HomeFilesTest, WhatIsAnsweredNoOrNotWrittenFiresNothingInTheRun) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  const std::string schedule = platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  // An older schedule brought back: the match's two reminders and one of a
  // match not subscribed, half an hour ahead; the start cannot write the
  // schedule's file.
  platform::LocalNotification stale;
  stale.fireDate = platform::Date::now().addingTimeInterval(1800);
  stale.userInfo = reminderInfo("1003");
  application().scheduleLocalNotification(stale);
  const std::string brought = testing_support::readFile(schedule);
  platform::setFileFaultForTesting([schedule](const std::string& at, platform::FileOperation op) {
    return at == schedule && op == platform::FileOperation::kWrite ? EACCES : 0;
  });
  const size_t from = logLines().size();
  restart();
  EXPECT_EQ(reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
  EXPECT_EQ(logLinesContaining("brought in line with the subscribed matches in this run (1 taken out, 0 added), "
                               "not in their file"),
            1u)
      << ::testing::PrintToString(linesSince(from));
  application().enterBackground();
  platform::RunLoop::main().advance(1900);
  EXPECT_EQ(firedMatchIds(), std::vector<std::string>{});
  EXPECT_TRUE(testing_support::readFile(schedule) == brought);
  platform::setFileFaultForTesting(nullptr);
  // The next write of the schedule takes what the run did.
  EXPECT_TRUE(application().changeScheduledLocalNotifications([](std::vector<platform::LocalNotification>&) {}));
  relaunchProcess();
  EXPECT_EQ(reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));

  // A subscription the store refuses: the first write of the schedule (the
  // subscription's reminders) goes through; the store and every later
  // write of the schedule (the undo) are refused.
  restart();
  auto second = storedMatch("1002");
  ASSERT_TRUE(second);
  auto scheduleWrites = std::make_shared<int>(0);
  platform::setFileFaultForTesting([schedule, scheduleWrites](const std::string& at, platform::FileOperation op) {
    if (op != platform::FileOperation::kWrite) return 0;
    if (at == schedule) return ++*scheduleWrites > 1 ? ENOSPC : 0;
    return at.find("database.sqlite") != std::string::npos ? ENOSPC : 0;
  });
  EXPECT_FALSE(toggle(second));
  EXPECT_EQ(*scheduleWrites, 2);
  EXPECT_EQ(reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
  application().enterBackground();
  platform::RunLoop::main().advance(7200);
  EXPECT_EQ(firedMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
  platform::setFileFaultForTesting(nullptr);
}

// A refresh that moves a subscribed match's start moves its reminders in
// that run: from 15 minutes ahead to two hours ahead, and back.
TEST_F(HomeFilesTest, ARefreshThatMovesAStartMovesItsRemindersInTheRun) {
  launch();
  const auto reply = [](const std::string& id, const std::string& time) {
    return R"({"id": ")" + id + R"(", "isVs": 1, "name": "比赛)" + id + R"(", "matchState": 0, "matchTime": ")" +
           time + R"(", "gameSType": "中超"})";
  };
  ASSERT_TRUE(toggle(storedMatch("1002", reply("1002", "2015-06-01 20:15:00"))));
  ASSERT_TRUE(toggle(storedMatch("1003", reply("1003", "2015-06-01 22:00:00"))));
  storedMatch("1002", reply("1002", "2015-06-01 22:00:00"));
  storedMatch("1003", reply("1003", "2015-06-01 20:15:00"));
  application().enterBackground();
  platform::RunLoop::main().advance(20 * 60);
  EXPECT_EQ(firedMatchIds(), (std::vector<std::string>{"1003", "1003"}));
  platform::RunLoop::main().advance(2 * 3600);
  EXPECT_EQ(firedMatchIds(), (std::vector<std::string>{"1002", "1002", "1003", "1003"}));
}

// Another program holds the store while the application runs: a database
// browser's write, held past the save's wait or let go in it, and a backup
// tool's long read. While the store's thread waits for the lock, the main
// loop reads the store and answers (it never waits for that thread); the
// save ends when the lock goes, or is refused in the lock's words; the
// objects made after it are saved under keys no row holds, and the next
// start finds what was answered.
TEST_F(HomeFilesTest, AnotherProgramsLockOnTheStoreNeverHoldsTheMainLoop) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  const std::string store = platform::documentsDirectory() + "/database.sqlite";
  struct Row {
    const char* name;
    const char* sql;
    bool storeWaits;
    bool letGo;
  };
  const Row rows[] = {
      {"a write held past the wait", "BEGIN EXCLUSIVE", true, false},
      {"a write let go in the wait", "BEGIN EXCLUSIVE", true, true},
      {"a long read", "BEGIN; SELECT count(*) FROM \"Match\"", false, false},
  };
  auto other = std::make_shared<testing_support::OtherProgram>();
  std::vector<std::pair<std::string, bool>> answered;  // a match, and whether its subscription was answered yes
  std::vector<std::string> made;
  size_t refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    const std::string id = std::to_string(2001 + answered.size());
    const std::string second = std::to_string(2002 + answered.size());
    const auto match = storedMatch(id);
    const auto secondMatch = storedMatch(second);
    ASSERT_TRUE(match && secondMatch);
    ASSERT_NO_FATAL_FAILURE(other->hold(store, row.sql));
    auto gate = std::make_shared<testing_support::WaitGate>([] { platform::RunLoop::main().async([] {}); });
    platform::setStoreBusyWaitForTesting(0.5, [gate, other, letGo = row.letGo](double) {
      gate->atWait();
      if (letGo) other->release();
    });
    std::optional<bool> answer;
    std::optional<bool> secondAnswer;
    VXMatchSubscription::toggle(match, "test", [&answer](bool succeeded, bool) { answer = succeeded; });
    if (row.storeWaits) {
      ASSERT_TRUE(platform::RunLoop::main().runUntil([&gate] { return gate->storeWaiting(); }, 20.0));
      // The main loop reads the store, and a second tap is taken, while the
      // store's thread waits.
      platform::Error error;
      EXPECT_TRUE(Match::fetchSubscribedMatches(&error)) << error.localizedDescription();
      EXPECT_TRUE(matchSubscribed(kSubscribedMatch));
      VXMatchSubscription::toggle(secondMatch, "test",
                                  [&secondAnswer](bool succeeded, bool) { secondAnswer = succeeded; });
      gate->answer();
    } else {
      VXMatchSubscription::toggle(secondMatch, "test",
                                  [&secondAnswer](bool succeeded, bool) { secondAnswer = succeeded; });
    }
    runUntil([&] { return answer.has_value() && secondAnswer.has_value(); });

    platform::setStoreBusyWaitForTesting(std::nullopt);
    other->release();
    EXPECT_FALSE(gate->timedOut()) << "the main loop waited for the store's thread";
    EXPECT_EQ(answer, !row.storeWaits || row.letGo);
    EXPECT_EQ(secondAnswer, answer);
    answered.emplace_back(id, answer.value_or(false));
    answered.emplace_back(second, secondAnswer.value_or(false));
    refused += !answer.value_or(true);
    EXPECT_EQ(logLinesContaining("is in use by another program (database is locked): the save is not kept"), refused);
    // Past the first block of keys.
    for (int i = 0; i < 17; ++i) {
      made.push_back(std::to_string(3000 + made.size()));
      ASSERT_TRUE(storedMatch(made.back()));
    }
  }
  EXPECT_EQ(logLinesContaining("constraint"), 0u);
  restart();
  for (const auto& [id, yes] : answered) EXPECT_EQ(matchSubscribed(id), yes) << id;
  for (const std::string& id : made) {
    EXPECT_TRUE(Match::findObjectWithID(id, currentDataRepository()->mainObjectContext(), nullptr)) << id;
  }
}

// Another program holds the store alone at the start (its exclusive
// locking mode): the start does not wait for it (the store's thread does),
// says so, shows nothing of the store and leaves the reminders (a clock
// wrong for a while takes none out for good), and a save
// is answered no meanwhile. The store opens on the store's thread once the
// lock goes, at the next save or at the next try on the main loop's clock,
// and the reminders follow it. An object made while it was held has a key
// from memory that a row of the file holds: its save is refused in the
// lock's words, never as a constraint, and no row is written over.
TEST_F(HomeFilesTest, AStoreHeldAtTheStartOpensOnTheStoresThreadOnceTheLockGoes) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  ASSERT_TRUE(storedMatch("1005"));
  const std::string store = platform::documentsDirectory() + "/database.sqlite";
  auto other = std::make_shared<testing_support::OtherProgram>();
  const std::thread::id mainThread = std::this_thread::get_id();
  auto waitedOnMain = std::make_shared<std::atomic<bool>>(false);
  size_t opened = 0;
  for (const bool atASave : {true, false}) {
    SCOPED_TRACE(atASave ? "opened at a save" : "opened at the next try");
    platform::LocalNotification stale;
    stale.fireDate = platform::Date::now().addingTimeInterval(1800);
    stale.userInfo = reminderInfo("1003");
    application().scheduleLocalNotification(stale);
    relaunchProcess();
    store_.reset();
    ASSERT_NO_FATAL_FAILURE(other->hold(store, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE"));
    platform::setStoreBusyWaitForTesting(0.2, [waitedOnMain, mainThread](double) {
      if (std::this_thread::get_id() == mainThread) *waitedOnMain = true;
    });
    const size_t from = logLines().size();
    restart();
    EXPECT_EQ(logLinesContaining("is held locked by another program ("), opened + 1)
        << ::testing::PrintToString(linesSince(from));
    EXPECT_FALSE(matchSubscribed(kSubscribedMatch));
    std::vector<std::string> reminders = reminderMatchIds();
    std::sort(reminders.begin(), reminders.end());
    EXPECT_EQ(reminders, (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch, "1003"}));
    ASSERT_NO_FATAL_FAILURE(aDayAheadAndBack(reminders));
    if (atASave) {
      // A reply built while the store is held, saved once it was let go.
      auto repository = currentDataRepository();
      auto context = repository->backroundManagedObjectContext();
      context->performBlockAndWait([&] { Match::managedObjectWithMetadata(*platform::Value::parseJson(matchJson("1008")), context); });
      other->release();
      std::optional<std::optional<platform::Error>> saved;
      repository->saveContext(context, [&saved](const std::optional<platform::Error>& error) { saved = error; });
      runUntil([&saved] { return saved.has_value(); });
      ASSERT_TRUE(saved->has_value());
      const std::string words = (*saved)->localizedDescription();
      EXPECT_NE(words.find("while it was in use by another program"), std::string::npos) << words;
      EXPECT_EQ(words.find("constraint"), std::string::npos) << words;
    } else {
      EXPECT_FALSE(storedMatch("1010"));
      EXPECT_EQ(logLinesContaining("is in use by another program and has not opened yet: the save is not kept"), 1u);
      other->release();
      platform::RunLoop::main().advance(platform::kStoreBusyWaitSeconds);
      runUntil([&] { return logLinesContaining("opened once the lock held on it went") > opened; });
    }
    EXPECT_EQ(logLinesContaining("opened once the lock held on it went"), ++opened);
    EXPECT_TRUE(matchSubscribed(kSubscribedMatch));
    EXPECT_EQ(reminderMatchIds(), (std::vector<std::string>{kSubscribedMatch, kSubscribedMatch}));
    platform::setStoreBusyWaitForTesting(std::nullopt);
    ASSERT_TRUE(toggle(storedMatch("1009")));
    ASSERT_TRUE(toggle(Match::findObjectWithID("1009", currentDataRepository()->mainObjectContext(), nullptr)));
  }
  other->release();
  EXPECT_FALSE(*waitedOnMain) << "the main loop waited for the lock";
  restart();
  EXPECT_TRUE(matchSubscribed(kSubscribedMatch));
  EXPECT_FALSE(matchSubscribed("1005"));
  const auto main = currentDataRepository()->mainObjectContext();
  EXPECT_TRUE(Match::findObjectWithID("1005", main, nullptr));
  EXPECT_FALSE(Match::findObjectWithID("1008", main, nullptr));
  EXPECT_TRUE(Match::findObjectWithID("1009", main, nullptr));
}

// The delegate of a start that keeps the reminders it receives while the
// application is active (their fire dates).
class ReceivingDelegate : public AppDelegate {
 public:
  void applicationDidReceiveLocalNotification(platform::Application& application,
                                              const platform::LocalNotification& notification) override {
    if (notification.fireDate) received.push_back(std::llround(notification.fireDate->timeIntervalSince1970));
    AppDelegate::applicationDidReceiveLocalNotification(application, notification);
  }
  std::vector<int64_t> received;
};

// A match subscribed an hour ahead, and the application started again after
// its reminders' time: three days later (a laptop closed over a weekend) or
// two hours later, its match has started: nothing fires, its reminders are
// taken out unfired. Five minutes before the start, the ten-minute reminder
// fires once, at the start, and the one at the start when its time comes.
TEST_F(HomeFilesTest, AReminderDueWhileTheApplicationWasClosedFiresOnlyBeforeItsMatchStarts) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  const std::string schedule = platform::homeDirectory() + "/Library/LocalNotifications/scheduled.json";
  const std::string seeded = testing_support::readFile(schedule);
  const int64_t start = 1433163600;  // the match's 21:00 in GMT+8
  ASSERT_EQ(reminderTimes(kSubscribedMatch), (std::vector<int64_t>{start - 600, start}));
  struct Row {
    const char* name;
    int64_t at;
    std::vector<int64_t> firedAtTheStart;
    std::vector<std::string> firedLater;
  };
  const Row rows[] = {
      {"three days later", start + 3 * 86400, {}, {}},
      {"two hours later", start + 7200, {}, {}},
      {"five minutes before the start", start - 300, {start - 600}, {kSubscribedMatch}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relaunchProcess();
    testing_support::writeFile(schedule, seeded);
    platform::RunLoop::main().useSimulatedTime(static_cast<double>(row.at));
    const size_t from = logLines().size();
    auto delegate = std::make_shared<ReceivingDelegate>();
    restart(delegate);
    EXPECT_EQ(delegate->received, row.firedAtTheStart);
    const auto lines = linesSince(from);
    const bool takenOut = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("VXMatchSubscription: 2 match reminders due while the application was closed are taken out "
                       "unfired: their matches have started") != std::string::npos;
    });
    EXPECT_EQ(takenOut, row.firedAtTheStart.empty()) << ::testing::PrintToString(lines);
    // A save brings the reminders in line again: the one that fired is not
    // made again.
    ASSERT_TRUE(toggle(storedMatch("1002")));
    application().enterBackground();
    platform::RunLoop::main().advance(3600);
    std::vector<std::string> later;
    for (const std::string& id : firedMatchIds()) {
      if (id == kSubscribedMatch) later.push_back(id);
    }
    EXPECT_EQ(later, row.firedLater);
    EXPECT_EQ(delegate->received, row.firedAtTheStart);
  }
}

// A start on a damaged store ends (killed) after it kept the store aside and
// made a fresh one, before the reminders followed it: the next start does
// not take the fresh store for the subscriptions, keeps every reminder and
// says what becomes of them, as the start that kept it aside would have;
// the start after brings them in line with the store. Damage found at a save
// says the same.
TEST_F(HomeFilesTest, AStoreKeptAsideIsRememberedUntilTheRemindersFollowTheFreshOne) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  ASSERT_TRUE(toggle(storedMatch("1002")));
  const std::string store = platform::documentsDirectory() + "/database.sqlite";
  relaunchProcess();
  store_.reset();
  testing_support::writeFile(store, garbageOfSize(testing_support::readFile(store).size()));
  {
    // The start that was killed: its store opened, nothing after.
    auto killed = std::make_shared<DataRepository>();
    ScopedDataRepository scoped(killed);
    killed->setupWithPersistentStoreURL("file://" + store);
  }
  ASSERT_EQ(keptAnywhere().size(), 1u);
  const std::string line = "VXMatchSubscription: the object store was kept aside as ";
  size_t from = logLines().size();
  restart();
  std::vector<std::string> reminders = reminderMatchIds();
  std::sort(reminders.begin(), reminders.end());
  EXPECT_EQ(reminders, (std::vector<std::string>{"1001", "1001", "1002", "1002"}));
  auto said = [this, &from](const std::string& text) {
    const auto errors = errorLines(linesSince(from));
    return std::count_if(errors.begin(), errors.end(),
                         [&text](const std::string& error) { return error.find(text) != std::string::npos; });
  };
  EXPECT_EQ(said(line), 1) << ::testing::PrintToString(linesSince(from));
  EXPECT_EQ(said("the 4 scheduled match reminders stay as they are in this run"), 1);
  from = logLines().size();
  restart();
  EXPECT_EQ(reminderMatchIds(), std::vector<std::string>{});
  EXPECT_EQ(said(line), 0);

  // Damage found by a save: the Match rows' page zeroed under the running
  // application.
  ASSERT_TRUE(toggle(storedMatch("1003")));
  const auto page = testing_support::sqliteTablePage(store, "Match");
  ASSERT_TRUE(page);
  std::string bytes = testing_support::readFile(store);
  bytes.replace(page->offset, page->size, std::string(page->size, '\0'));
  testing_support::writeFile(store, bytes);
  from = logLines().size();
  storedMatch("1004");
  EXPECT_EQ(said(line), 1) << ::testing::PrintToString(linesSince(from));
  EXPECT_EQ(said("the 2 scheduled match reminders stay as they are in this run"), 1);
  EXPECT_EQ(reminderMatchIds(), (std::vector<std::string>{"1003", "1003"}));
}

// A store kept aside at the start never holds the start or the main loop:
// found by the look at the open (the news table's page zeroed) or by the
// start's read of the subscriptions (the match table's page zeroed, the
// open's look cut short at once, the read's look ending), the keep-aside waits at its first step on the
// store's thread while the launch ends and the main loop turns, every
// reminder stays and nothing is said of it yet; let go, it ends and says
// once what became of the subscriptions, naming the file kept.
TEST_F(HomeFilesTest, TheStartAndTheMainLoopNeverWaitForTheStoreToBeKeptAside) {
  struct Row {
    const char* name;
    const char* table;
    bool lookCutShort;
    const char* carried;
  };
  const Row rows[] = {
      {"found by the look", "News", false,
       "): 2 subscribed matches were carried into the store at its name; every match with scheduled reminders is in "
       "it: the 4 scheduled match reminders stay as they are in this run, and the next start brings them in line "
       "with the store"},
      {"met by the start's read", "Match", true,
       "): no subscribed match was carried into the store at its name; 2 subscribed matches with scheduled "
       "reminders could not be carried (1001 "},
  };
  const std::string store = platform::documentsDirectory() + "/database.sqlite";
  ASSERT_NO_FATAL_FAILURE(seedHome());
  ASSERT_TRUE(toggle(storedMatch("1002")));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relaunchProcess();
    store_.reset();
    const auto page = testing_support::sqliteTablePage(store, row.table);
    ASSERT_TRUE(page);
    testing_support::writeFile(store, testing_support::withPageZeroed(testing_support::readFile(store), *page));
    // The open's look alone is cut short: a look that does not end keeps
    // nothing aside, and the one the read's damage asks for ends.
    if (row.lookCutShort) platform::setStoreCheckBoundForTesting(0.0, 1);
    // The keep-aside's first step (the making of its record) waits until the
    // test lets it go; a main thread that waited for it would never let it
    // go, and the wait ends with `held` false after a minute.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    base::setFaultForTesting([&](base::Step step, const std::string& name) {
      if (step != base::Step::kMakeCopy || name.find("-kept-aside") == std::string::npos) return 0;
      std::unique_lock<std::mutex> lock(mutex);
      if (released) return 0;
      held = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
      held = false;
      return 0;
    });
    const size_t from = logLines().size();
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    store_.emplace(std::make_shared<DataRepository>());
    delegate_ = std::make_shared<AppDelegate>();
    application().setDelegate(delegate_);
    application().launch({});
    bool turned = false;
    platform::RunLoop::main().async([&turned] { turned = true; });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return turned; }, 60.0));
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
      released = true;
      changed.notify_all();
    }
    std::vector<std::string> reminders = reminderMatchIds();
    std::sort(reminders.begin(), reminders.end());
    EXPECT_EQ(reminders, (std::vector<std::string>{"1001", "1001", "1002", "1002"}));
    const auto said = [this, &from](const std::string& text) {
      const auto errors = errorLines(linesSince(from));
      return std::count_if(errors.begin(), errors.end(),
                           [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(said("VXMatchSubscription: the object store was kept aside"), 0);
    platform::RunLoop::main().runUntilIdle();
    base::setFaultForTesting(nullptr);
    platform::setStoreCheckBoundForTesting(std::nullopt);
    const auto kept = keptAnywhere();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(said("VXMatchSubscription: the object store was kept aside as " + kept[0] + " ("), 1)
        << ::testing::PrintToString(errorLines(linesSince(from)));
    EXPECT_EQ(said(row.carried), 1) << ::testing::PrintToString(errorLines(linesSince(from)));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(kept[0] + suffix);
  }
}

// A start killed while it keeps the damaged store aside, once nothing is at
// the store's name (the damaged file moved aside, the fresh one not renamed
// there yet): the next start finishes the step, finds both subscriptions
// with every reminder and says once what became of them, naming the file
// kept; the start after takes out no reminder.
TEST_F(HomeFilesTest, AStartKilledWhileTheStoreIsKeptAsideLosesNoSubscription) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  ASSERT_TRUE(toggle(storedMatch("1002")));
  const std::string store = platform::documentsDirectory() + "/database.sqlite";
  relaunchProcess();
  store_.reset();
  const auto page = testing_support::sqliteTablePage(store, "News");
  ASSERT_TRUE(page);
  const std::string bytes = testing_support::withPageZeroed(testing_support::readFile(store), *page);
  testing_support::writeFile(store, bytes);
  struct Killed {};
  platform::setFileFaultForTesting([store](const std::string&, platform::FileOperation operation) -> int {
    struct stat status {};
    if (operation == platform::FileOperation::kKeepAside && ::lstat(store.c_str(), &status) != 0) throw Killed{};
    return 0;
  });
  {
    // The start that was killed: its store's keep-aside, as the
    // application makes it, stopped there.
    platform::PersistentStoreCoordinator killed(cacheStoreManagedObjectModel());
    ASSERT_TRUE(killed.addPersistentStoreWithType(platform::kSQLiteStoreType, "", store));
    ASSERT_TRUE(killed.damage());
    auto subscribed = platform::FetchRequest::fetchRequestWithEntityName("Match");
    subscribed.setPredicate(
        platform::Predicate::predicateWithFormat("SELF.isSubscribe == %@", {platform::Value(true)}));
    EXPECT_THROW(killed.replaceDamagedStore(subscribed, "damaged"), Killed);
  }
  platform::setFileFaultForTesting(nullptr);
  ASSERT_FALSE(std::filesystem::exists(store));
  const size_t from = logLines().size();
  restart();
  EXPECT_TRUE(matchSubscribed("1001"));
  EXPECT_TRUE(matchSubscribed("1002"));
  const std::vector<std::string> seeded{"1001", "1001", "1002", "1002"};
  std::vector<std::string> reminders = reminderMatchIds();
  std::sort(reminders.begin(), reminders.end());
  EXPECT_EQ(reminders, seeded);
  const auto kept = keptAnywhere();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(testing_support::readFile(kept[0]) == bytes) << "not as it was: " << kept[0];
  const auto errors = errorLines(linesSince(from));
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "error: VXMatchSubscription: the object store was kept aside as " + kept[0] +
                           " (damaged): 2 subscribed matches were carried into the store at its name; every match "
                           "with scheduled reminders is in it: the 4 scheduled match reminders stay as they are in "
                           "this run, and the next start brings them in line with the store");
  restart();
  EXPECT_TRUE(matchSubscribed("1001"));
  EXPECT_TRUE(matchSubscribed("1002"));
  reminders = reminderMatchIds();
  std::sort(reminders.begin(), reminders.end());
  EXPECT_EQ(reminders, seeded);
}

// The home moved away and back while the application runs: it is lost for
// the run all the same, and a store save refused then says so in the
// home's words, not as a file SQLite cannot open.
TEST_F(HomeFilesTest, ASaveAfterTheHomeMovedAwayAndBackIsRefusedInTheHomesWords) {
  ASSERT_NO_FATAL_FAILURE(seedHome());
  const std::string home = platform::homeDirectory();
  const testing_support::TempDir elsewhere;
  std::filesystem::rename(home, elsewhere.file("home"));
  EXPECT_FALSE(homeFiles()[0].write(*this));
  std::filesystem::rename(elsewhere.file("home"), home);
  const size_t from = logLines().size();
  EXPECT_FALSE(storedMatch("1002"));
  const auto errors = errorLines(linesSince(from));
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("is no longer at its path (the home directory " + home +
                           " was moved away while the application runs)"),
            std::string::npos)
      << errors[0];
  relaunchProcess();
}

// The home moved away (mv, a move to the trash) or removed while the
// application runs, or its Documents removed: one rule for all three. What
// is gone from its path is not followed: nothing more is written in it (nor
// at the path), said once, and every save there is answered as not kept;
// the settings, the sign-in, a subscription, a store save and a sign-out are
// each answered as what the next start finds (the moved home put back; the
// removed one made anew).
TEST_F(HomeFilesTest, AHomeOrItsDocumentsGoneWhileHeldAnswersEverySaveAsWhatIsKept) {
  // kHomeReplaced: the home removed and a copy of it put back at its path
  // (a backup's restore, a sync client that deletes and makes the folder
  // again).
  enum class Gone { kHomeMoved, kHomeRemoved, kHomeReplaced, kDocumentsRemoved };
  for (const Gone gone : {Gone::kHomeMoved, Gone::kHomeRemoved, Gone::kHomeReplaced, Gone::kDocumentsRemoved}) {
    const bool home = gone != Gone::kDocumentsRemoved;
    const bool replaced = gone == Gone::kHomeReplaced;
    // The homes whose files the next start reads as the run found them.
    const bool found = gone == Gone::kHomeMoved || replaced;
    SCOPED_TRACE(gone == Gone::kHomeMoved  ? "home moved"
                 : gone == Gone::kHomeRemoved ? "home removed"
                 : replaced                   ? "home replaced"
                                              : "Documents removed");
    ASSERT_NO_FATAL_FAILURE(seedHome());
    auto second = storedMatch("1002");
    ASSERT_TRUE(second);
    const std::string path = platform::homeDirectory();
    const testing_support::TempDir elsewhere;
    const std::string moved = elsewhere.file("home");
    if (gone == Gone::kHomeMoved) std::filesystem::rename(path, moved);
    if (gone == Gone::kHomeRemoved) std::filesystem::remove_all(path);
    if (replaced) {
      const std::string copy = elsewhere.file("copy");
      std::filesystem::copy(path, copy, std::filesystem::copy_options::recursive);
      std::filesystem::remove_all(path);
      std::filesystem::rename(copy, path);
    }
    if (gone == Gone::kDocumentsRemoved) std::filesystem::remove_all(path + "/Documents");
    // What a folder holds, but for the engine's data directory, which the
    // engine holds as its own.
    const auto holds = [](const std::string& folder) {
      std::vector<std::string> items;
      if (!std::filesystem::exists(folder)) return items;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().string();
        if (name.find("/Library/Caches") != std::string::npos) continue;
        items.push_back(name + " " + (entry.is_regular_file() ? testing_support::readFile(name) : ""));
      }
      std::sort(items.begin(), items.end());
      return items;
    };
    const auto before = holds(moved);
    const auto atPath = holds(path);
    const size_t from = logLines().size();

    const bool settingsSaved = homeFiles()[0].write(*this);
    const bool signInSaved = homeFiles()[2].write(*this);
    // What the sign-in saved reads back as the next start reads it, before
    // the sign-out below takes it away.
    const auto savedUser = VXUserSingleton::unarchiveObject();
    EXPECT_EQ(savedUser ? savedUser->userId() : "", signInSaved ? "u-8" : "");
    std::optional<bool> subscribed;
    VXMatchSubscription::toggle(second, "test", [&](bool succeeded, bool) { subscribed = succeeded; });
    runUntil([&] { return subscribed.has_value(); });
    const bool storeSaved = storedMatch("1003") != nullptr;
    // A sign-out: the removed home took the sign-in with it; the moved one
    // holds it, and would sign the user in again, as would the copy put
    // back at the removed one's path.
    const bool signedOut = VXUserSingleton::userSingleton()->cleanSelf();
    EXPECT_EQ(settingsSaved, !home);
    EXPECT_EQ(signInSaved, !home);
    EXPECT_FALSE(*subscribed);
    EXPECT_FALSE(storeSaved);
    EXPECT_EQ(signedOut, !found);
    EXPECT_EQ(VXUserSingleton::userSingleton()->loginState(), found);
    // What the run set reads back in it.
    EXPECT_FALSE(play_log_enabled());
    EXPECT_EQ(holds(moved), before);
    EXPECT_EQ(std::filesystem::exists(path), !home || replaced);
    if (replaced) { EXPECT_EQ(holds(path), atPath); }

    const auto lines = linesSince(from);
    const auto said = [&lines](const std::string& text) {
      return std::count_if(lines.begin(), lines.end(),
                           [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const std::string what = home ? "the home directory " + path +
                                        (gone == Gone::kHomeMoved ? " was moved away" : " was removed") +
                                        " while the application runs"
                                  : "its folder " + path + "/Documents was moved or removed while the application runs";
    EXPECT_EQ(said("error: platform: " + what), home ? 1 : 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(said("is no longer at its path (" + what + "): nothing more is saved in this run"), 1)
        << ::testing::PrintToString(lines);
    // A setting not written says what becomes of it.
    EXPECT_EQ(said("is not written: " + what + "; the change is kept for this run only") > 0, home)
        << ::testing::PrintToString(lines);
    // So do the sign-in and the sign-out.
    for (const std::string refused : {"the signed-in user is not saved", "the sign-out is not kept"}) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&what, &refused](const std::string& line) {
                                return line.find(refused) != std::string::npos && line.find(what) != std::string::npos;
                              }) > 0,
                refused == "the sign-out is not kept" ? found : home)
          << refused << ": " << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(said("and the home now at its path holds a signed-in user's archive, which the next start reads"),
              replaced ? 1 : 0)
        << ::testing::PrintToString(lines);

    // The next start finds what was answered kept.
    relaunchProcess();
    if (gone == Gone::kHomeMoved) std::filesystem::rename(moved, path);
    if (gone == Gone::kHomeRemoved) std::filesystem::create_directory(path);
    platform::setHomeDirectory(path);
    restart();
    EXPECT_EQ(play_log_enabled(), !settingsSaved && found);
    EXPECT_EQ(VXUserSingleton::userSingleton()->userId(), found ? kUserId : "");
    EXPECT_FALSE(matchSubscribed("1002"));
    EXPECT_FALSE(Match::findObjectWithID("1003", currentDataRepository()->mainObjectContext(), nullptr));
    const std::vector<std::string> reminders =
        found ? std::vector<std::string>{kSubscribedMatch, kSubscribedMatch} : std::vector<std::string>{};
    EXPECT_EQ(reminderMatchIds(), reminders);
    EXPECT_EQ(matchSubscribed(kSubscribedMatch), found);

    // A clean home for the next row.
    relaunchProcess();
    std::filesystem::remove_all(path);
    std::filesystem::create_directory(path);
    platform::setHomeDirectory(path);
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    store_.reset();
    store_.emplace(std::make_shared<DataRepository>());
  }
}

// The store's place is the home's Documents folder whatever the home's
// path holds: what a URL would read as escapes ("%20", "%25", "%2F"), a "#"
// or "?" that would end its path, spaces and letters beyond ASCII. The
// store is made there and a save kept there is read back at the next
// start; nothing is made beside the home.
TEST_F(HomeFilesTest, AHomeWhosePathAURLWouldReadOtherwiseKeepsItsStoreInside) {
  const testing_support::TempDir parent;
  const std::vector<std::string> names{"My%20Files", "100%25 fan", "a%2Fb", "x#y?z 主页"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = parent.file(name);
    std::filesystem::create_directory(path);
    relaunchProcess();
    platform::setHomeDirectory(path);
    restart();
    EXPECT_TRUE(storedMatch("1002"));
    const std::string store = path + "/Documents/database.sqlite";
    EXPECT_TRUE(std::filesystem::exists(store) && std::filesystem::file_size(store) > 0);
    restart();
    EXPECT_TRUE(Match::findObjectWithID("1002", currentDataRepository()->mainObjectContext(), nullptr));
    relaunchProcess();
  }
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(parent.path())) {
    beside.push_back(entry.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(beside, sorted);
}

}  // namespace
