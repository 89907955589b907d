// The object store's file against the damages a phone's storage can give
// it, as the application meets them at its next start: the file cut, zeroed
// in its middle, replaced by garbage, by a directory or a socket, made
// unreadable, a link to a file elsewhere, or its disk full; against what may
// be planted at its journal's name (a FIFO, a directory, a link) before a
// start, or at its write-ahead log's and the log's index's names as SQLite
// opens them (a FIFO, a second link, a link); and against a backup's
// second name, which is no damage. Each start is a new
// repository on the same home, with the sports service on a fixture.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/data/current_data_repository.h"
#include "app/data/match.h"
#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service_settings.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/reachability.h"
#include "platform/net/url.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"
#include "testing/other_user.h"
#include "testing/sports_fixture.h"
#include "testing/sqlite_pages.h"
#include "testing/store_lock.h"
#include "testing/temp_dir.h"

namespace {

using platform::Error;

constexpr const char* kListPath = "/sis-web/app/match/getAll";

// A versus match as the service lists it, its teams named after it.
std::string versusRow(int id) {
  const std::string n = std::to_string(id);
  return R"({"id": )" + n + R"(, "isVs": 1, "name": "Home)" + n + " VS Away" + n +
         R"(", "matchTime": "2015-06-01 22:00:00", "matchState": 0, "homeTeam": [{"id": ")" + n +
         R"(h", "name": "Home)" + n + R"("}], "awayTeam": [{"id": ")" + n + R"(a", "name": "Away)" + n + R"("}]})";
}

// A UNIX socket bound at path (the file stays once the socket is closed).
bool makeSocketAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The store's bytes and its journal's as a process killed in the middle of
// a transaction leaves them: the pages sql changed written to the store,
// what they held before in its hot journal. Made on a copy at scratch; the
// store is left as it is.
std::pair<std::string, std::string> killedInTransaction(const std::string& store, const std::string& sql,
                                                        const std::string& scratch) {
  testing_support::writeFile(scratch, testing_support::readFile(store));
  sqlite3* db = nullptr;
  std::pair<std::string, std::string> files;
  // With its rollback journal, as a store of an older version has it.
  if (sqlite3_open(scratch.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, ("BEGIN IMMEDIATE; " + sql).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_db_cacheflush(db) == SQLITE_OK) {
    files = {testing_support::readFile(scratch), testing_support::readFile(scratch + "-journal")};
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return files;
}

// How many matches a copy of the store file alone (no log beside it) holds
// subscribed; -1 when it cannot be read.
int subscribedInFileAlone(const std::string& store, const std::string& copy) {
  std::filesystem::copy_file(store, copy, std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  int count = -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM \"Match\" WHERE \"isSubscribe\" = 1", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

std::string versusList(const std::vector<int>& ids) {
  std::string rows;
  for (int id : ids) rows += (rows.empty() ? "" : ",") + versusRow(id);
  return R"({"result": 1, "msgs": ["ok"], "data": {"limit": 20, "position": 0, "matchInfos": [)" + rows + "]}}";
}

// "1001 Home1001-Away1001": a match with the names of its first teams, as
// the match and me tabs show it.
std::string shownAs(const Match& match) {
  const auto home = match.homeTeams();
  const auto away = match.awayTeams();
  return match.matchId().value_or("?") + " " + (home.empty() ? "" : home[0]->name().value_or("")) + "-" +
         (away.empty() ? "" : away[0]->name().value_or(""));
}

class StoreFilesTest : public ::testing::Test {
 protected:
  StoreFilesTest() {
    SportsServiceSettings settings;
    settings.resourceHost = service_.baseUrl();
    SportsServiceSettings::install(settings);
    SportsNetworkingDataManager::shareManager()->setUseDebugNetworkingInterface(false);
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
    platform::Reachability::setStatusOverride(platform::ReachableViaWiFi);
    platform::setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(line);
    });
  }
  ~StoreFilesTest() override {
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    platform::setLogSink(nullptr);
    platform::setFileFaultForTesting(nullptr);
    platform::Reachability::setStatusOverride(std::nullopt);
    platform::TimeZone::setDefaultTimeZone(std::nullopt);
    SportsServiceSettings::install(std::nullopt);
  }

  std::string storePath() const { return platform::documentsDirectory() + "/database.sqlite"; }

  // A start of the application on the home: a new repository on the file.
  void start() {
    platform::RunLoop::main().runUntilIdle();
    listed_.clear();
    scoped_.reset();
    repository_ = std::make_shared<DataRepository>();
    scoped_ = std::make_unique<ScopedDataRepository>(repository_);
    repository_->setupWithPersistentStoreURL(platform::fileURLWithPath(storePath()));
  }

  // The match list the service answers with these matches, as the match
  // tab shows it; its rows are kept for subscribe().
  std::vector<std::string> listMatches(const std::vector<int>& ids) {
    service_.setJson(kListPath, versusList(ids));
    std::optional<std::optional<SportsList<Match>>> answer;
    std::optional<Error> failure;
    SportsNetworkingDataManager::shareManager()->matchesWithQuery(
        nullptr, false, [&](const std::optional<SportsList<Match>>& matches) { answer = matches; },
        [&](const Error& error) { failure = error; });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answer || failure; }, 10.0));
    platform::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(failure) << failure->localizedDescription();
    std::vector<std::string> rows;
    listed_.clear();
    if (answer && *answer) {
      for (const auto& match : **answer) rows.push_back(shownAs(*match));
      listed_ = **answer;
    }
    return rows;
  }

  // The match detail screen's match, as the service answers it.
  std::string matchDetails(int id) {
    service_.setJson("/sis-web/app/match/get",
                     R"({"result": 1, "msgs": ["ok"], "data": )" + versusRow(id) + "}");
    std::optional<std::shared_ptr<Match>> answer;
    SportsNetworkingDataManager::shareManager()->matchDetailsWithID(
        std::to_string(id), [&](const std::shared_ptr<Match>& match) { answer = match; }, nullptr);
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answer.has_value(); }, 10.0));
    platform::RunLoop::main().runUntilIdle();
    return answer && *answer ? shownAs(**answer) : "(none)";
  }

  // What a tap on a listed match's subscribe button is answered: saved or
  // not. The row's match is the store's when it is there (as the list's
  // cell takes it), else the one the answer built.
  bool subscribe(int id) {
    std::shared_ptr<Match> match;
    for (const auto& listed : listed_) {
      if (listed->matchId() == std::to_string(id)) match = listed;
    }
    EXPECT_TRUE(match) << id;
    if (!match) return false;
    auto stored = repository_->mainObjectContext()->objectWithID(match->objectID());
    if (auto inMain = std::dynamic_pointer_cast<Match>(stored)) match = inMain;
    std::optional<bool> saved;
    Match::subscribeToMatch(match, [&](bool ok) { saved = ok; });
    platform::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(saved);
    return saved.value_or(false);
  }

  // A start that lists 1001 to 1003 and subscribes 1001 and 1002, and the
  // store's files as a closed store leaves them.
  void closedWithTwoSubscriptions() {
    start();
    listMatches({1001, 1002, 1003});
    ASSERT_TRUE(subscribe(1001));
    ASSERT_TRUE(subscribe(1002));
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    repository_.reset();
  }

  // A start that lists and subscribes 1001, then lists 1002 and 1003 and
  // subscribes them, closed; in *bytes the store's file with the match id
  // index's page of before the second list (as a copy taken during a save
  // may leave it): an index lacking two rows. The file itself is left whole.
  void matchIndexLackingRows(std::string* bytes) {
    start();
    listMatches({1001});
    ASSERT_TRUE(subscribe(1001));
    const auto page = testing_support::sqliteRootPage(storePath(), "index", "Z_INDEX_Match_matchId");
    ASSERT_TRUE(page);
    const std::string earlier = testing_support::readFile(storePath());
    listMatches({1001, 1002, 1003});
    ASSERT_TRUE(subscribe(1002));
    ASSERT_TRUE(subscribe(1003));
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    repository_.reset();
    ASSERT_TRUE(testing_support::sqliteRootPage(storePath(), "index", "Z_INDEX_Match_matchId"));
    *bytes = testing_support::readFile(storePath());
    bytes->replace(page->offset, page->size, earlier, page->offset, page->size);
  }

  // The closed store with its Team rows' page zeroed (a bad sector): damage
  // beyond its indexes that the look finds.
  void zeroTeamPage() {
    const auto page = testing_support::sqliteTablePage(storePath(), "Team");
    ASSERT_TRUE(page);
    std::string bytes = testing_support::readFile(storePath());
    bytes.replace(page->offset, page->size, std::string(page->size, '\0'));
    testing_support::writeFile(storePath(), bytes);
  }

  // The me tab's list.
  static std::vector<std::string> subscribed() {
    std::vector<std::string> rows;
    for (const auto& match : Match::loadSubscribedMatches().value_or(std::vector<std::shared_ptr<Match>>{})) {
      rows.push_back(shownAs(*match));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::vector<std::string> errorLines() {
    std::lock_guard<std::mutex> lock(logMutex_);
    std::vector<std::string> errors;
    for (const auto& line : log_) {
      if (line.rfind("error: ", 0) == 0) errors.push_back(line);
    }
    return errors;
  }
  size_t linesWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&text](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  void clearLog() {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.clear();
  }

  // What Documents holds beside the store: the files kept aside (the
  // journals that went with a kept store, under its name, not counted).
  std::vector<std::string> keptAside() const {
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(platform::documentsDirectory())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("database-damaged-", 0) == 0) kept.push_back(entry.path().string());
    }
    return testing_support::withoutCompanions(std::move(kept),
                                              platform::PersistentStoreCoordinator::companionSuffixes());
  }

  platform::ScopedSimulatedTime time_;
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  testing_support::SportsFixture service_;
  std::shared_ptr<DataRepository> repository_;
  std::unique_ptr<ScopedDataRepository> scoped_;
  SportsList<Match> listed_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// Each damage on a home whose store holds a subscribed match (1001): the
// next start keeps the damaged file aside as it was and names it at error,
// runs on with a fresh store at its name (carrying the subscription when it
// can be read), shows the service's list with its teams, and answers as
// saved only what the start after finds. A full disk damages nothing: the
// file stays, the list is shownAs all the same, the failed save is said once,
// and a subscription is answered as not saved. What is at a journal's name
// (the rollback journal, the write-ahead log, its index) and is not one
// SQLite left there goes aside alone, before a start or when SQLite opens
// it, and the sound store is used. A second name (a backup's, or a file
// elsewhere's put at the log's name) is no damage: the store gets a file of
// its own and the other name keeps its bytes. No start blocks, and a file
// elsewhere that a link reaches is never written.
TEST_F(StoreFilesTest, ADamagedStoreIsKeptAsideAndTheApplicationRunsOnWithAFreshOne) {
  enum class Damage {
    Cut,
    Zeroed,
    Garbage,
    Directory,
    Unreadable,
    FullDisk,
    Socket,
    Link,
    SecondLink,
    JournalFifo,
    JournalDirectory,
    JournalLink,
    // Put at the write-ahead log's name as SQLite opens it (once, at the
    // start: no journal is opened again in the run).
    LogFifoAsOpened,
    LogSecondLinkAsOpened,
    // Put at the log's index's name as SQLite opens it to map it.
    IndexLinkAsOpened,
  };
  struct Row {
    const char* name;
    Damage damage;
    // Found by the look at the open (the file opens, and what can be read of
    // the subscriptions is carried), else by the open itself, or (full
    // disk) no damage.
    bool looked;
    std::vector<std::string> subscribedAfter;
    // What the line says is wrong with the file at the store's or the
    // journal's name, where the row checks it.
    std::string cause;
  };
  const std::vector<std::string> both{"1001 Home1001-Away1001", "2002 Home2002-Away2002"};
  const std::vector<std::string> onlyNew{"2002 Home2002-Away2002"};
  const std::vector<std::string> onlySeeded{"1001 Home1001-Away1001"};
  const Row rows[] = {
      {"cut", Damage::Cut, false, onlyNew, ""},
      {"zeroed in its middle (the Team rows' page)", Damage::Zeroed, true, both, ""},
      {"garbage", Damage::Garbage, false, onlyNew, ""},
      {"a directory", Damage::Directory, false, onlyNew, ""},
      {"unreadable", Damage::Unreadable, false, onlyNew, ""},
      {"a full disk", Damage::FullDisk, false, onlySeeded, ""},
      {"a socket", Damage::Socket, false, onlyNew, "not a regular file"},
      {"a link to an empty file elsewhere", Damage::Link, false, onlyNew, "a link, which is not followed"},
      {"a second link (a backup) of the store", Damage::SecondLink, false, both, ""},
      {"a FIFO at the journal's name", Damage::JournalFifo, false, both, "not a regular file"},
      {"a directory at the journal's name", Damage::JournalDirectory, false, both, "a directory, not a file"},
      {"a link at the journal's name", Damage::JournalLink, false, both, "a link, which is not followed"},
      {"a FIFO put at the log's name as SQLite opens it", Damage::LogFifoAsOpened, false, both, "not a regular file"},
      {"a second link of a file elsewhere put at the log's name as SQLite opens it", Damage::LogSecondLinkAsOpened,
       false, both, ""},
      {"a link put at the log's index's name as SQLite opens it", Damage::IndexLinkAsOpened, false, both,
       "a link, which is not followed"},
  };
  const testing_support::TempDir elsewhere;
  const std::string outside = elsewhere.file("outside");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(platform::documentsDirectory());
    std::filesystem::remove(outside);
    start();
    ASSERT_EQ(listMatches({1001}), std::vector<std::string>{"1001 Home1001-Away1001"});
    ASSERT_TRUE(subscribe(1001));

    const std::string sound = testing_support::readFile(storePath());
    std::string damaged = sound;
    switch (row.damage) {
      case Damage::Cut:
        damaged = sound.substr(0, sound.size() / 2);
        break;
      case Damage::Zeroed: {
        const auto page = testing_support::sqliteTablePage(storePath(), "Team");
        ASSERT_TRUE(page);
        damaged.replace(page->offset, page->size, std::string(page->size, '\0'));
        break;
      }
      case Damage::Garbage:
        for (size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<char>((i * 131 + 7) % 251);
        break;
      case Damage::Directory:
        damaged = "inside";
        break;
      default:
        break;
    }
    const bool index = row.damage == Damage::IndexLinkAsOpened;
    const bool inTheRun =
        row.damage == Damage::LogFifoAsOpened || row.damage == Damage::LogSecondLinkAsOpened || index;
    const std::string journal = storePath() + (index ? "-shm" : inTheRun ? "-wal" : "-journal");
    switch (row.damage) {
      case Damage::Directory:
        std::filesystem::remove(storePath());
        std::filesystem::create_directory(storePath());
        testing_support::writeFile(storePath() + "/file", damaged);
        break;
      case Damage::Socket:
        std::filesystem::remove(storePath());
        ASSERT_TRUE(makeSocketAt(storePath()));
        break;
      case Damage::Link:
        testing_support::writeFile(outside, "");
        std::filesystem::remove(storePath());
        std::filesystem::create_symlink(outside, storePath());
        break;
      case Damage::SecondLink:
        testing_support::writeFile(outside, sound);
        std::filesystem::remove(storePath());
        std::filesystem::create_hard_link(outside, storePath());
        break;
      case Damage::JournalFifo:
        ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
        break;
      case Damage::JournalDirectory:
        std::filesystem::create_directory(journal);
        testing_support::writeFile(journal + "/file", "inside");
        break;
      case Damage::JournalLink:
        testing_support::writeFile(outside, "journal elsewhere");
        std::filesystem::create_symlink(outside, journal);
        break;
      default:
        testing_support::writeFile(storePath(), damaged);
        break;
    }
    const bool atJournal = row.damage == Damage::JournalFifo || row.damage == Damage::JournalDirectory ||
                           row.damage == Damage::JournalLink || inTheRun;
    // What is no damage: nothing is kept aside, nothing is said.
    const bool noDamage = row.damage == Damage::SecondLink || row.damage == Damage::LogSecondLinkAsOpened;
    if (row.damage == Damage::Unreadable) {
      // The file without read access by its mode (the tests run as root,
      // who may read it): the fault follows the file, not its name.
      ASSERT_EQ(::chmod(storePath().c_str(), 0200), 0);
      struct stat status {};
      ASSERT_EQ(::stat(storePath().c_str(), &status), 0);
      const ino_t inode = status.st_ino;
      const std::string path = storePath();
      platform::setFileFaultForTesting([inode, path](const std::string& at, platform::FileOperation operation) {
        struct stat now {};
        const bool same = at == path && ::stat(at.c_str(), &now) == 0 && now.st_ino == inode;
        return same && operation == platform::FileOperation::kRead ? EACCES : 0;
      });
    }
    if (row.damage == Damage::FullDisk) {
      // Every write to the store file or its journal finds no room.
      const std::string path = storePath();
      platform::setFileFaultForTesting([path](const std::string& at, platform::FileOperation operation) {
        return operation == platform::FileOperation::kWrite && at.rfind(path, 0) == 0 ? ENOSPC : 0;
      });
    }

    clearLog();
    auto put = std::make_shared<bool>(false);
    if (inTheRun) {
      // Put there once, as SQLite opens the log for writing at the start.
      const Damage damage = row.damage;
      testing_support::writeFile(outside, "journal elsewhere");
      platform::setFileFaultForTesting([put, damage, journal, outside](const std::string& at,
                                                                        platform::FileOperation operation) {
        if (*put || at != journal || operation != platform::FileOperation::kOpenToWrite) return 0;
        *put = true;
        if (damage == Damage::LogFifoAsOpened) {
          ::mkfifo(journal.c_str(), 0600);
        } else if (damage == Damage::IndexLinkAsOpened) {
          ::symlink(outside.c_str(), journal.c_str());
        } else {
          ::link(outside.c_str(), journal.c_str());
        }
        return 0;
      });
    }
    start();
    // The match tab shows what the service answered, teams and all, twice;
    // a save with nothing to write comes between.
    EXPECT_EQ(listMatches({1001, 2002}), both);
    repository_->saveContext(repository_->backroundManagedObjectContext(), nullptr);
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(listMatches({1001, 2002}), both);
    EXPECT_EQ(matchDetails(3003), "3003 Home3003-Away3003");
    const bool saved = subscribe(2002);
    EXPECT_EQ(*put, inTheRun);
    const std::vector<std::string> errors = errorLines();
    const std::vector<std::string> kept = keptAside();

    if (row.damage == Damage::FullDisk) {
      EXPECT_FALSE(saved);
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
      const std::string line = errors.empty() ? std::string() : errors[0];
      EXPECT_NE(line.find("a save to the object store failed: "), std::string::npos) << line;
      EXPECT_NE(line.find("full"), std::string::npos) << line;
      EXPECT_TRUE(testing_support::readFile(storePath()) == sound);
    } else if (noDamage) {
      EXPECT_TRUE(saved);
      EXPECT_TRUE(kept.empty()) << ::testing::PrintToString(kept);
      EXPECT_EQ(errors, std::vector<std::string>{});
      // The store at its name is a file of its own.
      struct stat own {};
      ASSERT_EQ(::stat(storePath().c_str(), &own), 0);
      EXPECT_EQ(own.st_nlink, 1u);
    } else {
      EXPECT_TRUE(saved);
      EXPECT_EQ(kept.size(), 1u);
      EXPECT_EQ(repository_->persistentStoreCoordinator()->persistentStores(), std::vector<std::string>{storePath()});
    }
    // What was kept aside is as it was.
    struct stat keptStatus {};
    if (kept.size() == 1) {
      ASSERT_EQ(::lstat(kept[0].c_str(), &keptStatus), 0) << kept[0];
    }
    if (row.damage != Damage::FullDisk && !noDamage && kept.size() == 1) {
      if (row.damage == Damage::Directory) {
        EXPECT_EQ(testing_support::readFile(kept[0] + "/file"), damaged);
      } else if (row.damage == Damage::JournalDirectory) {
        EXPECT_EQ(testing_support::readFile(kept[0] + "/file"), "inside");
      } else if (row.damage == Damage::Socket) {
        EXPECT_TRUE(S_ISSOCK(keptStatus.st_mode));
      } else if (row.damage == Damage::JournalFifo || row.damage == Damage::LogFifoAsOpened) {
        EXPECT_TRUE(S_ISFIFO(keptStatus.st_mode));
      } else if (row.damage == Damage::Link || row.damage == Damage::JournalLink || index) {
        EXPECT_TRUE(S_ISLNK(keptStatus.st_mode));
        EXPECT_EQ(std::filesystem::read_symlink(kept[0]).string(), outside);
      } else if (row.damage == Damage::SecondLink) {
        EXPECT_EQ(keptStatus.st_nlink, 2u);
        EXPECT_TRUE(testing_support::readFile(kept[0]) == sound);
      } else {
        // Found at the start, before anything was written to it.
        EXPECT_TRUE(testing_support::readFile(kept[0]) == damaged) << "not as it was: " << kept[0];
      }
      EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
      const std::string line = errors.empty() ? std::string() : errors[0];
      if (atJournal) {
        // Only the journal went aside; the store was used where it is.
        EXPECT_EQ(line, "error: platform::PersistentStoreCoordinator: the file beside the store " + journal +
                            " cannot be read (" + row.cause + "): kept as " + kept[0] +
                            (inTheRun ? "; a new one is made" : "; the store is opened without it"));
      } else {
        EXPECT_EQ(line.rfind("error: DataRepository: the object store " + storePath() + " is damaged (", 0), 0u)
            << line;
        EXPECT_NE(line.find("; kept aside as " + kept[0] + "; a fresh store is made at its name"), std::string::npos)
            << line;
        EXPECT_EQ(line.find("carrying") != std::string::npos, row.looked) << line;
        if (!row.cause.empty()) {
          EXPECT_NE(line.find(" is damaged (cannot open the store: " + row.cause + "); "), std::string::npos) << line;
        }
      }
    }
    // Nothing elsewhere was written through a link.
    if (row.damage == Damage::Link) {
      EXPECT_EQ(testing_support::readFile(outside).size(), 0u);
    } else if (row.damage == Damage::SecondLink) {
      EXPECT_TRUE(testing_support::readFile(outside) == sound);
    } else if (row.damage == Damage::JournalLink || row.damage == Damage::LogSecondLinkAsOpened || index) {
      EXPECT_EQ(testing_support::readFile(outside), "journal elsewhere");
    }
    // The me tab of this run, and of the next start: the same matches, with
    // their teams' names.
    EXPECT_EQ(subscribed(), row.subscribedAfter);
    platform::setFileFaultForTesting(nullptr);
    start();
    EXPECT_EQ(subscribed(), row.subscribedAfter);
  }
}

// A store found damaged (no read access by its mode) beside the hot journal
// a crash left, the process killed while it keeps the two aside: its steps
// are stopped at each point in turn (the file fault throws before each),
// then a start without faults. Wherever the store is, its journal is there
// too: a store left at its name is rolled back by that start, which lists
// the subscription; a store kept aside, opened at its new name, rolls back
// to the store with the subscription. Nothing is said, nothing in the home
// outside the store's folder changes, and no file of the home has a name
// outside it.
TEST_F(StoreFilesTest, AStoreKeptAsideWithItsHotJournalIsWholeAtEitherNameWhenTheProcessIsKilled) {
  struct Killed {};
  const std::vector<std::string> seeded{"1001 Home1001-Away1001"};
  start();
  ASSERT_EQ(listMatches({1001}), seeded);
  ASSERT_TRUE(subscribe(1001));
  const testing_support::TempDir scratch;
  const auto [store, journal] =
      killedInTransaction(storePath(), R"(DELETE FROM "Match")", scratch.file("database.sqlite"));
  ASSERT_FALSE(journal.empty());
  ASSERT_TRUE(store != testing_support::readFile(storePath()));
  const std::string path = storePath();
  // The names in the home outside the store's folder; and each file's
  // names, all in the home.
  const auto outsideTheStoresFolder = [this] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      const std::string name = std::filesystem::relative(entry.path(), dir_.path()).string();
      if (name.rfind("Documents", 0) != 0) names.push_back(name);
      struct stat status {};
      if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
      size_t here = 0;
      for (const auto& other : std::filesystem::recursive_directory_iterator(dir_.path())) {
        struct stat same {};
        here += ::lstat(other.path().c_str(), &same) == 0 && same.st_ino == status.st_ino;
      }
      EXPECT_EQ(here, status.st_nlink) << entry.path() << " has a name outside the home";
    }
    return names;
  };
  for (int stopAt = 1;; ++stopAt) {
    SCOPED_TRACE(stopAt);
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    repository_.reset();
    std::filesystem::remove_all(platform::documentsDirectory());
    std::filesystem::create_directories(platform::documentsDirectory());
    testing_support::writeFile(path, store);
    testing_support::writeFile(path + "-journal", journal);
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const ino_t inode = status.st_ino;
    const auto before = outsideTheStoresFolder();
    // Its read refused as its mode says (the tests run as root, who may
    // read it), and the keeping aside stopped before its stopAt-th step.
    int calls = 0;
    platform::setFileFaultForTesting([&](const std::string& at, platform::FileOperation operation) {
      if (at != path) return 0;
      struct stat now {};
      if (operation == platform::FileOperation::kRead) {
        return ::stat(at.c_str(), &now) == 0 && now.st_ino == inode ? EACCES : 0;
      }
      if (operation == platform::FileOperation::kKeepAside && ++calls == stopAt) throw Killed{};
      return 0;
    });
    bool stopped = false;
    try {
      start();
    } catch (const Killed&) {
      stopped = true;
    }
    platform::setFileFaultForTesting(nullptr);
    // The store as it was, still at its name.
    struct stat now {};
    const bool atItsName = ::stat(path.c_str(), &now) == 0 && now.st_ino == inode;

    clearLog();
    start();
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
    if (atItsName) {
      EXPECT_EQ(subscribed(), seeded);
    } else {
      EXPECT_EQ(subscribed(), std::vector<std::string>{});
    }
    EXPECT_EQ(outsideTheStoresFolder(), before);
    std::vector<std::string> keptStores;
    for (const std::string& kept : keptAside()) {
      if (kept.size() > 7 && kept.compare(kept.size() - 7, 7, ".sqlite") == 0) keptStores.push_back(kept);
    }
    EXPECT_TRUE(atItsName || !keptStores.empty());
    for (const std::string& kept : keptStores) {
      SCOPED_TRACE("opened at " + kept);
      scoped_.reset();
      repository_ = std::make_shared<DataRepository>();
      scoped_ = std::make_unique<ScopedDataRepository>(repository_);
      repository_->setupWithPersistentStoreURL("file://" + kept);
      EXPECT_EQ(subscribed(), seeded);
      EXPECT_EQ(errorLines(), std::vector<std::string>{});
    }
    if (!stopped) break;
    ASSERT_LT(stopAt, 10);
  }
}

// How many rows of the store file hold each match id, read from the table
// (an index that lacks rows would hide them).
std::map<std::string, int> rowsPerMatch(const std::string& store) {
  std::map<std::string, int> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT \"matchId\", count(*) FROM \"Match\" NOT INDEXED GROUP BY \"matchId\"", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int(stmt, 1);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// A store whose index of match ids lacks rows, as a copy taken during a
// save may leave it (the index's page of an earlier moment over the later
// file): the start rebuilds the index and says so once, every row kept;
// each subscription is found by its id and can be taken back, and the
// service's next list keeps one row per match.
TEST_F(StoreFilesTest, AStoreWhoseMatchIndexLacksRowsIsMendedAtTheStart) {
  std::string bytes;
  ASSERT_NO_FATAL_FAILURE(matchIndexLackingRows(&bytes));
  testing_support::writeFile(storePath(), bytes);
  ASSERT_NE(testing_support::sqliteIntegrityCheck(storePath()).find("missing from index Z_INDEX_Match_matchId"),
            std::string::npos);

  clearLog();
  start();
  // The look is made on the store's thread.
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(linesWith("had indexes that did not match their tables (row "), 1u);
  EXPECT_EQ(linesWith("Z_INDEX_Match_matchId rebuilt from the tables, every row kept"), 1u);
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
  EXPECT_TRUE(keptAside().empty());
  const std::vector<std::string> all{"1001 Home1001-Away1001", "1002 Home1002-Away1002", "1003 Home1003-Away1003"};
  EXPECT_EQ(subscribed(), all);
  const auto main = repository_->mainObjectContext();
  for (const char* id : {"1001", "1002", "1003"}) {
    Error error;
    EXPECT_TRUE(Match::findObjectWithID(id, main, &error)) << id;
  }
  Error error;
  const auto taken = Match::findObjectWithID("1002", main, &error);
  ASSERT_TRUE(taken);
  std::optional<bool> answered;
  Match::unsubscribeToMatch(taken, [&](bool ok) { answered = ok; });
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(answered, std::optional<bool>(true));
  EXPECT_EQ(listMatches({1001, 1002, 1003}), all);
  EXPECT_EQ(rowsPerMatch(storePath()), (std::map<std::string, int>{{"1001", 1}, {"1002", 1}, {"1003", 1}}));
  EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
  start();
  EXPECT_EQ(subscribed(), (std::vector<std::string>{"1001 Home1001-Away1001", "1003 Home1003-Away1003"}));
  EXPECT_EQ(linesWith("rebuilt from the tables"), 1u);

  // Met in the run (the index's page of an earlier moment put back under
  // the running application, and a read meeting the damage): the same look
  // decides, and the index is rebuilt where the store is; nothing is kept
  // aside and the store is not taken for a fresh one.
  const auto page = testing_support::sqliteRootPage(storePath(), "index", "Z_INDEX_Match_matchId");
  ASSERT_TRUE(page);
  const std::string complete = testing_support::readFile(storePath());
  listMatches({1001, 1002, 1003, 1004});
  ASSERT_TRUE(testing_support::sqliteRootPage(storePath(), "index", "Z_INDEX_Match_matchId"));
  bytes = testing_support::readFile(storePath());
  bytes.replace(page->offset, page->size, complete, page->offset, page->size);
  testing_support::writeFile(storePath(), bytes);
  EXPECT_TRUE(repository_->keepDamagedStoreAside(
      platform::makeStoreError(platform::StoreErrorCode::Damaged, "a read met the damage")));
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(linesWith("Z_INDEX_Match_matchId rebuilt from the tables, every row kept"), 2u);
  EXPECT_TRUE(keptAside().empty());
  EXPECT_FALSE(repository_->replacedDamagedStore());
  EXPECT_FALSE(repository_->keptAsideStoreToSettle());
  EXPECT_TRUE(Match::findObjectWithID("1004", repository_->mainObjectContext(), &error));
  EXPECT_EQ(errorLines(), std::vector<std::string>{});

  // The same with another program holding the store's write lock at the
  // look: the rebuild waits (said), the matches are found meanwhile,
  // nothing is kept aside, and the next save once the lock is let go (a
  // subscription) rebuilds the index: one row per match.
  listMatches({1001, 1002, 1003, 1004, 1005});
  ASSERT_TRUE(testing_support::sqliteRootPage(storePath(), "index", "Z_INDEX_Match_matchId"));
  bytes = testing_support::readFile(storePath());
  bytes.replace(page->offset, page->size, complete, page->offset, page->size);
  testing_support::writeFile(storePath(), bytes);
  testing_support::OtherProgram other;
  ASSERT_NO_FATAL_FAILURE(other.hold(storePath(), "BEGIN IMMEDIATE"));
  // The look's rebuild waits for the lock no longer than that.
  platform::setStoreBusyWaitForTesting(0.0);
  EXPECT_TRUE(repository_->keepDamagedStoreAside(
      platform::makeStoreError(platform::StoreErrorCode::Damaged, "a read met the damage")));
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(linesWith("which cannot be rebuilt now"), 1u);
  EXPECT_TRUE(keptAside().empty());
  EXPECT_FALSE(repository_->replacedDamagedStore());
  EXPECT_FALSE(repository_->keptAsideStoreToSettle());
  for (const char* id : {"1004", "1005"}) {
    EXPECT_TRUE(Match::findObjectWithID(id, repository_->mainObjectContext(), &error)) << id;
  }
  other.release();
  platform::setStoreBusyWaitForTesting(std::nullopt);
  EXPECT_TRUE(subscribe(1005));
  EXPECT_EQ(linesWith("Z_INDEX_Match_matchId rebuilt from the tables with the first save written"), 1u);
  EXPECT_EQ(rowsPerMatch(storePath()),
            (std::map<std::string, int>{{"1001", 1}, {"1002", 1}, {"1003", 1}, {"1004", 1}, {"1005", 1}}));
  EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
}

// A store its record vouches for (closed whole, nothing written since as
// far as its file's times tell) whose match id index lost rows underneath
// the file system (a disk that misplaced a write, an fsck repair: the file
// stands as it did, so the record still names it). It is trusted at the
// start, and looked at all the same beside the saves (decision 372): 60 s
// after its tenth start since its last look, and after a week of running
// at any start; a start after a tenth whose look did not end (a run ended
// within its minute) looks as at an open (decision 380). The look finds the
// index lacking rows and rebuilds it,
// said once; afterwards every match is found by id, unsubscribe answers
// yes, the service's list stores no second row, and the next start counts
// its opens from the look.
TEST_F(StoreFilesTest, AStoreItsRecordVouchesForIsLookedAtBesideTheSavesNowAndThen) {
  std::string damaged;
  ASSERT_NO_FATAL_FAILURE(matchIndexLackingRows(&damaged));
  const std::map<std::string, int> once{{"1001", 1}, {"1002", 1}, {"1003", 1}};
  // The record of a whole look that names the file as it stands now.
  const auto vouchFor = [this](int opensSince) {
    struct stat status {};
    ASSERT_EQ(::stat(storePath().c_str(), &status), 0);
    const auto ns = [](const struct timespec& t) { return std::to_string(t.tv_sec * 1'000'000'000LL + t.tv_nsec); };
    testing_support::writeFile(storePath() + "-looked",
                               "looked whole: device " + std::to_string(status.st_dev) + " inode " +
                                   std::to_string(status.st_ino) + " size " + std::to_string(status.st_size) +
                                   " modified " + ns(status.st_mtim) + " changed " + ns(status.st_ctim) +
                                   "\nopens since: " + std::to_string(opensSince) + "\n");
  };
  struct Row {
    const char* name;
    int opensSince;
    double after;  // of the main loop's clock from the start
  };
  const Row rows[] = {
      {"its tenth start since its last look", 9, 60.0},
      {"a week of running", 0, 7 * 24 * 3600.0},
      // The tenth start's look beside the saves did not end (every run
      // ended within its minute): the next start looks as at an open.
      {"its eleventh start, the tenth's look not made", 10, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    repository_.reset();
    testing_support::writeFile(storePath(), damaged);
    ASSERT_NO_FATAL_FAILURE(vouchFor(row.opensSince));
    clearLog();
    start();
    platform::RunLoop::main().runUntilIdle();
    auto coordinator = repository_->persistentStoreCoordinator();
    EXPECT_TRUE(coordinator->lookEnded());
    if (row.after > 0.0) {
      EXPECT_EQ(linesWith("rebuilt from the tables"), 0u);
      platform::RunLoop::main().advance(row.after - 1.0);
      platform::RunLoop::main().runUntilIdle();
      EXPECT_EQ(linesWith("rebuilt from the tables"), 0u);
      platform::RunLoop::main().advance(1.0);
    }
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return linesWith("Z_INDEX_Match_matchId rebuilt from the tables, every row kept") == 1; }));
    platform::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(coordinator->lookEnded());
    auto main = repository_->mainObjectContext();
    for (const char* id : {"1001", "1002", "1003"}) {
      Error error;
      EXPECT_TRUE(Match::findObjectWithID(id, main, &error)) << id;
    }
    EXPECT_EQ(listMatches({1001, 1002, 1003}).size(), 3u);
    EXPECT_EQ(rowsPerMatch(storePath()), once);
    Error error;
    auto taken = Match::findObjectWithID("1002", main, &error);
    ASSERT_TRUE(taken);
    std::optional<bool> answered;
    Match::unsubscribeToMatch(taken, [&](bool ok) { answered = ok; });
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(answered, std::optional<bool>(true));
    EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
    EXPECT_TRUE(keptAside().empty());
    listed_.clear();
    taken.reset();
    main.reset();
    coordinator.reset();
    scoped_.reset();
    repository_.reset();
    // The close (on the store's thread, once its last task is done) writes
    // the record again.
    const auto opensSince = [this] {
      const std::string record = testing_support::readFile(storePath() + "-looked");
      return record.substr(std::min(record.find('\n') + 1, record.size()));
    };
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return opensSince() == "opens since: 0\n"; }))
        << opensSince();
  }
}

// A look at the start that its bound cuts short (a large store, a busy
// machine) over a match index that lacks rows: the store is used, and until
// the look has ended its matches are read from their table, so each is found
// by id, the service's list stores no second row of a match and unsubscribe
// answers yes. The look goes on on the store's thread (here held at the
// tests' bound of 0 s until it is let go) or before the next save is
// written, and rebuilds the index, said once; nothing is kept aside.
TEST_F(StoreFilesTest, ALookCutShortAtTheStartGoesOnAndNothingIsStoredTwiceMeanwhile) {
  std::string damaged;
  ASSERT_NO_FATAL_FAILURE(matchIndexLackingRows(&damaged));
  const std::map<std::string, int> once{{"1001", 1}, {"1002", 1}, {"1003", 1}};

  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "a save made meanwhile" : "nothing saved meanwhile");
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    repository_.reset();
    testing_support::writeFile(storePath(), damaged);
    ASSERT_NE(testing_support::sqliteIntegrityCheck(storePath()).find("missing from index Z_INDEX_Match_matchId"),
              std::string::npos);
    clearLog();
    platform::setStoreCheckBoundForTesting(0.0);
    start();
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(linesWith("cannot be looked at whole (it takes longer than 0 s)"), 1u);
    EXPECT_EQ(linesWith("rebuilt from the tables"), 0u);
    EXPECT_FALSE(repository_->persistentStoreCoordinator()->lookEnded());
    const auto main = repository_->mainObjectContext();
    for (const char* id : {"1001", "1002", "1003"}) {
      Error error;
      EXPECT_TRUE(Match::findObjectWithID(id, main, &error)) << id;
    }
    if (saved) {
      EXPECT_EQ(listMatches({1001, 1002, 1003}).size(), 3u);
      EXPECT_EQ(rowsPerMatch(storePath()), once);
      Error error;
      const auto taken = Match::findObjectWithID("1002", main, &error);
      ASSERT_TRUE(taken);
      std::optional<bool> answered;
      Match::unsubscribeToMatch(taken, [&](bool ok) { answered = ok; });
      platform::RunLoop::main().runUntilIdle();
      EXPECT_EQ(answered, std::optional<bool>(true));
    }
    platform::setStoreCheckBoundForTesting(std::nullopt);
    // Let go: the look goes on after its pause (again, on a machine so busy
    // that its bound cut it short once more).
    const auto coordinator = repository_->persistentStoreCoordinator();
    for (int turn = 0; turn < 8 && (turn == 0 || !coordinator->lookEnded()); ++turn) {
      platform::RunLoop::main().advance(1.0);
      platform::RunLoop::main().runUntilIdle();
    }
    EXPECT_EQ(linesWith("Z_INDEX_Match_matchId rebuilt from the tables, every row kept"), 1u);
    EXPECT_TRUE(coordinator->lookEnded());
    EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
    EXPECT_EQ(rowsPerMatch(storePath()), once);
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
    EXPECT_TRUE(keptAside().empty());
    EXPECT_FALSE(repository_->replacedDamagedStore());
  }
}

// A read that fails (EIO: a disk's bad read) is no damage, wherever it is
// met: at the start's look (SQLite gives it as a finding of its check,
// "unable to get the page"), the store is used as it is and said; at a
// save, the save is refused in words and the next one is kept; and a store
// that seemed damaged to a read (SQLite may say a failed read as a
// malformed file) and that a look finds whole stays where it is. Never a
// file kept aside, the same file at the store's name, every subscription.
TEST_F(StoreFilesTest, AReadThatFailsIsNoDamage) {
  ASSERT_NO_FATAL_FAILURE(closedWithTwoSubscriptions());
  // The file's times changed since its close (as a copy that keeps its
  // bytes leaves them): the start looks at it again.
  std::filesystem::last_write_time(storePath(), std::filesystem::file_time_type::clock::now());
  const auto inode = [this] {
    struct stat status {};
    return ::stat(storePath().c_str(), &status) == 0 ? status.st_ino : 0;
  };
  const ino_t before = inode();
  const auto last = static_cast<int64_t>(std::filesystem::file_size(storePath())) - 4096;
  ASSERT_GT(last, 0);
  // The start's look meets one failed read, of the file's last page.
  std::mutex mutex;
  bool failed = false;
  platform::setStoreReadFaultForTesting([&](const std::string& path, int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex);
    if (path != storePath() || offset != last || failed) return 0;
    failed = true;
    return EIO;
  });
  clearLog();
  start();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(failed);
  EXPECT_EQ(linesWith("the store " + storePath() + " cannot be looked at whole (a page could not be read: Page "), 1u);
  EXPECT_EQ(linesWith("unable to get the page. error code=266): it is used as it is"), 1u);
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
  const std::vector<std::string> both{"1001 Home1001-Away1001", "1002 Home1002-Away1002"};
  EXPECT_EQ(subscribed(), both);

  // A save whose reads fail on the store's thread (another program's write
  // made it read the file again): refused in words, nothing kept aside;
  // the next save, once the disk reads, is kept.
  listMatches({1001, 1002, 1003});
  testing_support::OtherProgram other;
  ASSERT_NO_FATAL_FAILURE(other.hold(storePath(), "PRAGMA user_version = 7"));
  other.release();
  const auto test = std::this_thread::get_id();
  platform::setStoreReadFaultForTesting([&](const std::string& path, int64_t offset) {
    return path == storePath() && offset > 0 && std::this_thread::get_id() != test ? EIO : 0;
  });
  EXPECT_FALSE(subscribe(1003));
  EXPECT_EQ(linesWith("DataRepository: a save to the object store failed: "), 1u);
  EXPECT_EQ(linesWith("disk I/O error"), 1u);
  platform::setStoreReadFaultForTesting(nullptr);
  EXPECT_TRUE(subscribe(1003));
  const std::vector<std::string> three{"1001 Home1001-Away1001", "1002 Home1002-Away1002", "1003 Home1003-Away1003"};
  EXPECT_EQ(subscribed(), three);

  // Said damaged by a read, found whole by the look: used where it is.
  clearLog();
  EXPECT_TRUE(repository_->keepDamagedStoreAside(
      platform::makeStoreError(platform::StoreErrorCode::Damaged, "database disk image is malformed")));
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !repository_->replacedDamagedStore(); }));
  EXPECT_EQ(linesWith("the store " + storePath() + " seemed damaged (database disk image is malformed), and a look "
                      "finds it whole: it is used as it is"),
            1u);
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
  EXPECT_FALSE(repository_->keptAsideStoreToSettle());
  start();
  EXPECT_EQ(subscribed(), three);
  EXPECT_TRUE(keptAside().empty());
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
}

// A page the look cannot read, every time (a bad sector of the match id
// index): the look is tried again after 10 s, then after twice as long each
// time (decision 371), the page read at most twice a try, the cause said
// once, and nothing else read for it meanwhile; the store answers
// throughout, a subscription is kept, and once the page reads the next try
// ends the look.
TEST_F(StoreFilesTest, ALookThatMeetsAPageThatAlwaysFailsIsTriedAgainAfterLongerWaits) {
  ASSERT_NO_FATAL_FAILURE(closedWithTwoSubscriptions());
  std::filesystem::last_write_time(storePath(), std::filesystem::file_time_type::clock::now());
  const auto page = testing_support::sqliteRootPage(storePath(), "index", "Z_INDEX_Match_matchId");
  ASSERT_TRUE(page);
  std::mutex mutex;
  std::vector<double> failedAt;
  bool failing = true;
  platform::setStoreReadFaultForTesting([&](const std::string& path, int64_t offset) {
    if (path != storePath() || offset != static_cast<int64_t>(page->offset)) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (!failing) return 0;
    failedAt.push_back(platform::RunLoop::main().now());
    return EIO;
  });
  clearLog();
  start();
  platform::RunLoop::main().runUntilIdle();
  const double begun = platform::RunLoop::main().now();
  listMatches({1001, 1002, 1003});
  EXPECT_TRUE(subscribe(1003));
  for (int second = 0; second < 180; ++second) {
    platform::RunLoop::main().advance(1.0);
    platform::RunLoop::main().runUntilIdle();
  }
  std::map<long, int> readsPerTry;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const double at : failedAt) ++readsPerTry[std::lround(at - begun)];
  }
  std::vector<long> tries;
  for (const auto& [at, reads] : readsPerTry) {
    tries.push_back(at);
    EXPECT_LE(reads, 2) << "the try at " << at << " s";
  }
  EXPECT_EQ(tries, (std::vector<long>{0, 10, 30, 70, 150}));
  EXPECT_EQ(linesWith("the store " + storePath() + " cannot be looked at whole (a page could not be read: Page "), 1u);
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
  const std::vector<std::string> three{"1001 Home1001-Away1001", "1002 Home1002-Away1002", "1003 Home1003-Away1003"};
  EXPECT_EQ(subscribed(), three);
  const auto coordinator = repository_->persistentStoreCoordinator();
  EXPECT_FALSE(coordinator->lookEnded());

  // The page reads again: the next try (310 s after the first) ends it.
  {
    std::lock_guard<std::mutex> lock(mutex);
    failing = false;
  }
  for (int second = 180; second < 320 && !coordinator->lookEnded(); ++second) {
    platform::RunLoop::main().advance(1.0);
    platform::RunLoop::main().runUntilIdle();
  }
  EXPECT_TRUE(coordinator->lookEnded());
  EXPECT_NEAR(platform::RunLoop::main().now() - begun, 310.0, 1.0);
  platform::setStoreReadFaultForTesting(nullptr);
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
  EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
  EXPECT_EQ(rowsPerMatch(storePath()), (std::map<std::string, int>{{"1001", 1}, {"1002", 1}, {"1003", 1}}));
}

// A store that cannot be opened for a cause that is not damage (here its
// folder is missing) is left as it is, said at error, and the run keeps what
// it saves in memory: the lists are shown, and a subscription is answered as
// not saved, since the next start could not find it.
TEST_F(StoreFilesTest, AStoreKeptInMemoryAnswersASubscriptionAsNotSaved) {
  const std::string path = dir_.file("no/such/folder/database.sqlite");
  repository_ = std::make_shared<DataRepository>();
  scoped_ = std::make_unique<ScopedDataRepository>(repository_);
  repository_->setupWithPersistentStoreURL(path);
  const std::vector<std::string> errors = errorLines();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "error: DataRepository: the object store " + path +
                           " cannot be opened (cannot open the store: unable to open database file); it is left as "
                           "it is and this run keeps what it saves in memory only");
  EXPECT_EQ(listMatches({1001}), std::vector<std::string>{"1001 Home1001-Away1001"});
  EXPECT_FALSE(subscribe(1001));
  EXPECT_TRUE(subscribed().empty());
  EXPECT_FALSE(platform::fileExists(dir_.file("no")));
}

// A subscription saved while another program reads the store (a backup, a
// database browser) waits in the store's log: said once, the file alone
// lacks it, and the store's thread tries again every second of the main
// loop's clock, without waiting, until the read ends; then the log is
// emptied and the file alone holds every subscription. A program that reads
// again and again holds the log at one save and not the next: its spell is
// said once when it begins and once when the log stayed emptied for 30
// seconds, not at each save; a hold after that is a new spell.
TEST_F(StoreFilesTest, ALogAnotherProgramsReadKeptFullIsEmptiedOnceTheReadEnds) {
  start();
  listMatches({1001, 1002, 1003, 1004});
  ASSERT_TRUE(subscribe(1001));
  EXPECT_EQ(subscribedInFileAlone(storePath(), dir_.file("copy.sqlite")), 1);
  const std::string keeps = "keeps its latest saves in its log " + storePath() + "-wal (another program is reading";
  testing_support::OtherProgram reader;
  reader.hold(storePath(), "BEGIN; SELECT count(*) FROM \"Match\"");
  ASSERT_TRUE(subscribe(1002));
  EXPECT_EQ(linesWith(keeps), 1u);
  EXPECT_GT(std::filesystem::file_size(storePath() + "-wal"), 0u);
  EXPECT_EQ(subscribedInFileAlone(storePath(), dir_.file("copy.sqlite")), 1);
  for (int i = 0; i < 3; ++i) {
    platform::RunLoop::main().advance(1.0);
    platform::RunLoop::main().runUntilIdle();
  }
  EXPECT_EQ(subscribedInFileAlone(storePath(), dir_.file("copy.sqlite")), 1);
  reader.release();
  platform::RunLoop::main().advance(1.0);
  EXPECT_TRUE(platform::RunLoop::main().runUntil(
      [&] { return std::filesystem::file_size(storePath() + "-wal") == 0; }));
  EXPECT_EQ(subscribedInFileAlone(storePath(), dir_.file("copy.sqlite")), 2);
  // The reader back within the spell: a save held again is not said again.
  reader.hold(storePath(), "BEGIN; SELECT count(*) FROM \"Match\"");
  ASSERT_TRUE(subscribe(1003));
  EXPECT_EQ(subscribedInFileAlone(storePath(), dir_.file("copy.sqlite")), 2);
  reader.release();
  for (int i = 0; i < kDataRepositoryStoreLogQuietSeconds - 1; ++i) {
    platform::RunLoop::main().advance(1.0);
    platform::RunLoop::main().runUntilIdle();
  }
  EXPECT_EQ(subscribedInFileAlone(storePath(), dir_.file("copy.sqlite")), 3);
  EXPECT_EQ(linesWith("is emptied into it"), 0u);
  platform::RunLoop::main().advance(2.0);
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return linesWith("is emptied into it") == 1; }));
  EXPECT_EQ(linesWith(keeps), 1u);
  // The spell over, a new hold is said again.
  reader.hold(storePath(), "BEGIN; SELECT count(*) FROM \"Match\"");
  ASSERT_TRUE(subscribe(1004));
  EXPECT_EQ(linesWith(keeps), 2u);
  reader.release();
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

// A program that reads the store for 2 s every 35 s while the application
// saves keeps coming back within a spell: an hour of it is said in one
// line, and its end once, when the log stayed emptied for the quiet time.
TEST_F(StoreFilesTest, AProgramReadingEvery35SecondsIsOneSpellAnHour) {
  start();
  listMatches({1001});
  const auto tick = [](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      platform::RunLoop::main().advance(1.0);
      platform::RunLoop::main().runUntilIdle();
    }
  };
  const std::string keeps = "keeps its latest saves in its log " + storePath() + "-wal (another program is reading";
  const std::string emptied = "is emptied into it: the file alone holds every save again";
  testing_support::OtherProgram reader;
  for (int round = 0; round < 3600 / 35; ++round) {
    ASSERT_NO_FATAL_FAILURE(reader.hold(storePath(), "BEGIN; SELECT count(*) FROM \"Match\""));
    Error error;
    const auto match = Match::findObjectWithID("1001", repository_->mainObjectContext(), &error);
    ASSERT_TRUE(match);
    std::optional<bool> answered;
    const auto answer = [&](bool ok) { answered = ok; };
    if (round % 2 == 0) {
      Match::subscribeToMatch(match, answer);
    } else {
      Match::unsubscribeToMatch(match, answer);
    }
    platform::RunLoop::main().runUntilIdle();
    ASSERT_EQ(answered, std::optional<bool>(true)) << round;
    tick(2);
    reader.release();
    tick(33);
  }
  EXPECT_EQ(linesWith(keeps), 1u);
  EXPECT_EQ(linesWith(emptied), 0u);
  tick(static_cast<int>(kDataRepositoryStoreLogQuietSeconds));
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return linesWith(emptied) == 1; }));
  EXPECT_EQ(linesWith(keeps), 1u);
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

// A store whose log cannot be made beside it (its folder does not let the
// user make files, a full disk) is shown as it is: the stored matches and
// the subscriptions are read, every subscription is answered as not saved
// and said, the start's line names the folder or the disk and what to do,
// and nothing is left beside the store. The home's path holds what a URL
// would read otherwise ("//" at its start, "%", "#", a space).
TEST_F(StoreFilesTest, AStoreThatCannotBeWrittenIsShownAndRefusesEverySaveInWords) {
  struct Row {
    const char* name;
    bool asOther;  // Documents of mode 0555, the application run as another user
    int fault;     // the error number of the log's open for writing
    std::string said;
  };
  const std::string other = std::to_string(testing_support::kOtherUid);
  const Row rows[] = {
      {"a folder the user may not write in", true, 0,
       "its folder DOCS (owned by uid " + other + ", mode 0555) does not let uid " + other +
           " make files in it: the store's log cannot be made beside it; give the folder its write back (chmod u+w "
           "DOCS) and start the application again"},
      {"a full disk", false, ENOSPC,
       "the disk of its folder DOCS is full (" + std::string(std::strerror(ENOSPC)) +
           "): the store's log cannot be made beside it; make room on that disk and start the application again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.asOther && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: not root: no other user can be made here\n", row.name);
      continue;
    }
    const std::string home = "/" + dir_.file(std::string(row.asOther ? "a" : "b") + "%41 #x");
    std::filesystem::create_directories(home);
    platform::setHomeDirectory(home);
    ASSERT_NO_FATAL_FAILURE(closedWithTwoSubscriptions());
    const std::string docs = platform::documentsDirectory();
    EXPECT_EQ(docs, home + "/Documents");
    std::optional<testing_support::ScopedOtherUser> asUser;
    if (row.asOther) {
      ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
      ASSERT_TRUE(testing_support::giveToOtherUser(home));
      ASSERT_EQ(::chmod(docs.c_str(), 0555), 0);
      asUser.emplace();
      ASSERT_EQ(asUser->skipped(), "");
    }
    if (row.fault != 0) {
      platform::setFileFaultForTesting([this, fault = row.fault](const std::string& at, platform::FileOperation op) {
        return at == storePath() + "-wal" && op == platform::FileOperation::kOpenToWrite ? fault : 0;
      });
    }
    std::vector<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(docs)) before.push_back(entry.path().filename());
    clearLog();
    start();
    std::string said = row.said;
    for (size_t at; (at = said.find("DOCS")) != std::string::npos;) said.replace(at, 4, docs);
    EXPECT_EQ(errorLines(), std::vector<std::string>{"error: DataRepository: the object store " + storePath() +
                                                     " opens read-only (" + said +
                                                     "): this run shows what it holds and keeps nothing it saves; "
                                                     "each save not kept is said"});
    EXPECT_EQ(subscribed(), (std::vector<std::string>{"1001 Home1001-Away1001", "1002 Home1002-Away1002"}));
    EXPECT_EQ(matchDetails(1003), "1003 Home1003-Away1003");
    listMatches({1001, 1002, 1003});
    EXPECT_FALSE(subscribe(1003));
    EXPECT_GE(linesWith("the store " + storePath() + " is read-only in this run (" + said + "): the save is not kept"),
              1u);
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(docs)) after.push_back(entry.path().filename());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    platform::setFileFaultForTesting(nullptr);
    scoped_.reset();
    repository_.reset();
    asUser.reset();
  }
  platform::setHomeDirectory(dir_.path());
}

// Everything in the home below path, each file or folder by its path, as a
// start could leave it.
std::vector<std::string> everythingBelow(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  return names;
}

// A store that can be read is shown wherever its locks or writes are
// refused: Documents, or the whole home, on a file system that takes no
// lock (every lock refused with ENOLCK, as a network disk whose lock service
// is not running), and a home on a read-only mount. The start says why in
// one line with what the user can do, both subscriptions are shown, an
// unsubscription is answered no and its refusal said in the same words, and
// nothing is made in the home but the home's holder link, which keeps a
// second copy out where no lock does. The hold of the read-only home says
// that it is read-only.
TEST_F(StoreFilesTest, AStoreWhoseDiskTakesNoLockOrNoWriteIsShownAndRefusesEverySaveInWords) {
  struct Row {
    const char* name;
    enum { kDocuments, kHome, kReadOnlyHome } refuses;
    std::string said;  // DOCS: the store's folder
    std::string held;  // what the hold of the home says
  };
  const std::string noLock = "its folder DOCS is on a file system that takes no lock (" +
                             std::string(std::strerror(ENOLCK)) +
                             "), as a network disk whose lock service is not running: the store is not written "
                             "without its locks until it takes them again (tried with each save and every "
                             "minute); " + std::string(platform::kHomeOnADiskWithLocks);
  const Row rows[] = {
      {"Documents takes no lock", Row::kDocuments, noLock, ""},
      {"the home takes no lock", Row::kHome, noLock, ""},
      {"the home on a read-only mount", Row::kReadOnlyHome,
       "its folder DOCS is on a read-only file system (" + std::string(std::strerror(EROFS)) +
           "): the store's log cannot be made beside it; " + std::string(platform::kHomeOnAWritableDisk),
       "is on a read-only file system"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.refuses == Row::kReadOnlyHome && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: not root: no read-only mount can be made here\n", row.name);
      continue;
    }
    // A home of its own: this process holds each home it held for its life.
    const std::string home = dir_.file(row.name);
    std::filesystem::create_directories(home);
    platform::setHomeDirectory(home);
    start();
    listMatches({1001, 1002});
    ASSERT_TRUE(subscribe(1001));
    ASSERT_TRUE(subscribe(1002));
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    repository_.reset();
    const std::string docs = platform::documentsDirectory();
    const auto refused = [&] {
      clearLog();
      // Taken again, as a new process takes it (a child must not reach it
      // through the descriptor its parent took before the mount).
      platform::setHomeDirectory(home);
      const platform::HomeHold hold = platform::holdHomeDirectory();
      EXPECT_TRUE(hold.held()) << hold.failure;
      if (row.held.empty()) { EXPECT_EQ(hold.notice, ""); }
      if (!row.held.empty()) { EXPECT_NE(hold.notice.find(row.held), std::string::npos) << hold.notice; }
      const std::vector<std::string> before = everythingBelow(home);
      start();
      std::string said = row.said;
      for (size_t at; (at = said.find("DOCS")) != std::string::npos;) said.replace(at, 4, docs);
      EXPECT_EQ(errorLines(), std::vector<std::string>{"error: DataRepository: the object store " + storePath() +
                                                       " opens read-only (" + said +
                                                       "): this run shows what it holds and keeps nothing it saves; "
                                                       "each save not kept is said"});
      EXPECT_EQ(subscribed(), (std::vector<std::string>{"1001 Home1001-Away1001", "1002 Home1002-Away1002"}));
      const auto matches = Match::loadSubscribedMatches();
      ASSERT_TRUE(matches && !matches->empty());
      std::optional<bool> saved;
      Match::unsubscribeToMatch(matches->front(), [&](bool ok) { saved = ok; });
      EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return saved.has_value(); }, 10.0));
      EXPECT_EQ(saved, false);
      const std::string refusal = "the store " + storePath() + " is read-only in this run (" + said + ")";
      EXPECT_EQ(linesWith(refusal + ": the save is not kept"), 1u);
      EXPECT_EQ(subscribed().size(), 2u);
      EXPECT_EQ(everythingBelow(home), before);
      platform::RunLoop::main().runUntilIdle();
      scoped_.reset();
      repository_.reset();
    };
    if (row.refuses != Row::kReadOnlyHome) {
      const std::string below = row.refuses == Row::kHome ? home : docs;
      platform::setFileFaultForTesting([below](const std::string& at, platform::FileOperation op) {
        const bool inside = at == below || at.rfind(below + "/", 0) == 0;
        return op == platform::FileOperation::kLock && inside ? ENOLCK : 0;
      });
      refused();
      platform::setFileFaultForTesting(nullptr);
      continue;
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(testing_support::giveToOtherUser(home));
    const auto run = testing_support::runAsOtherUser(refused, home);
    if (!run.skipped.empty()) {
      std::printf("[ SKIPPED  ] %s: %s\n", row.name, run.skipped.c_str());
      continue;
    }
    EXPECT_TRUE(run.passed) << "the checks as uid " << testing_support::kOtherUid << " failed (above)";
  }
  platform::setHomeDirectory(dir_.path());
}

// A disk whose lock service goes away while the application runs, or that
// is remounted read-only (after errors): the next read or save that meets
// it finds the store read as it is from then on, as a start there would,
// never a list that is empty or a save failed as a disk's error. Once the
// locks work again, the next save or the look a minute on writes the
// store again, said once; until then each refusal says what is seen.
TEST_F(StoreFilesTest, AStoreWhoseDiskStopsTakingLocksOrWritesMidRunIsReadAsItIsFromThen) {
  struct Row {
    const char* name;
    platform::FileOperation refused;
    int error;
    bool readFirst;
    std::string cause;  // DOCS: the store's folder
  };
  const std::string noLock = "its folder DOCS is on a file system that takes no lock (" +
                             std::string(std::strerror(ENOLCK)) +
                             "), as a network disk whose lock service is not running: the store is not written "
                             "without its locks until it takes them again (tried with each save and every "
                             "minute); " + std::string(platform::kHomeOnADiskWithLocks);
  const Row rows[] = {
      {"no lock, a read meets it first", platform::FileOperation::kLock, ENOLCK, true, noLock},
      {"no lock, a save meets it first", platform::FileOperation::kLock, ENOLCK, false, noLock},
      {"remounted read-only", platform::FileOperation::kWrite, EROFS, true,
       "its folder DOCS is on a file system mounted read-only since the store was opened (" +
           std::string(std::strerror(EROFS)) + "): the store is not written there; " +
           platform::kHomeOnAWritableDisk},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string home = dir_.file(row.name);
    std::filesystem::create_directories(home);
    platform::setHomeDirectory(home);
    start();
    listMatches({1001, 1002, 1003});
    ASSERT_TRUE(subscribe(1001));
    ASSERT_TRUE(subscribe(1002));
    const std::vector<std::string> both = {"1001 Home1001-Away1001", "1002 Home1002-Away1002"};
    const std::string docs = platform::documentsDirectory();
    const std::vector<std::string> before = everythingBelow(home);
    clearLog();
    platform::setFileFaultForTesting([docs, row](const std::string& at, platform::FileOperation op) {
      const bool inside = at == docs || at.rfind(docs + "/", 0) == 0;
      return op == row.refused && inside ? row.error : 0;
    });
    if (row.readFirst) { EXPECT_EQ(subscribed(), both); }
    EXPECT_FALSE(subscribe(1003));
    EXPECT_FALSE(subscribe(1003));
    EXPECT_EQ(subscribed(), both);
    std::string cause = row.cause;
    cause.replace(cause.find("DOCS"), 4, docs);
    EXPECT_EQ(linesWith("the store " + storePath() + " is read as it is from now on (" + cause + ")"), 1u);
    EXPECT_EQ(linesWith("the store " + storePath() + " is read-only in this run (" + cause +
                        "): the save is not kept"),
              2u);
    EXPECT_EQ(linesWith("disk I/O error"), 0u);
    EXPECT_EQ(everythingBelow(home), before);
    std::vector<std::string> kept = both;
    if (row.refused == platform::FileOperation::kLock) {
      // Refused now with another error: the refusal quotes what is seen now.
      platform::setFileFaultForTesting([docs](const std::string& at, platform::FileOperation op) {
        const bool inside = at == docs || at.rfind(docs + "/", 0) == 0;
        return op == platform::FileOperation::kLock && inside ? EOPNOTSUPP : 0;
      });
      EXPECT_FALSE(subscribe(1003));
      std::string now = cause;
      now.replace(now.find(std::strerror(ENOLCK)), std::strlen(std::strerror(ENOLCK)), std::strerror(EOPNOTSUPP));
      EXPECT_EQ(linesWith("the store " + storePath() + " is read-only in this run (" + now +
                          "): the save is not kept"),
                1u);
      // Locks work again: the look a minute on (or the next save) writes
      // the store again, said once.
      platform::setFileFaultForTesting(nullptr);
      const std::string back = "the store " + storePath() + " takes locks again: it is written again, and saves are "
                               "kept from now";
      if (row.readFirst) {
        for (int second = 0; second <= kDataRepositoryStoreLockRetrySeconds && linesWith(back) == 0; ++second) {
          platform::RunLoop::main().advance(1.0);
          platform::RunLoop::main().runUntilIdle();
        }
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return linesWith(back) == 1; }));
      }
      EXPECT_TRUE(subscribe(1003));
      listMatches({1001, 1002, 1003});
      EXPECT_EQ(linesWith(back), 1u);
      kept.push_back("1003 Home1003-Away1003");
    }
    platform::setFileFaultForTesting(nullptr);
    start();
    EXPECT_EQ(subscribed(), kept);
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    repository_.reset();
  }
  platform::setHomeDirectory(dir_.path());
}

// A record of a store kept aside that cannot be read (a folder at its
// name) counts as one that can: the start takes the store for a fresh one
// and tells why, once; settled, it is moved away, the line saying what the
// next start reads, and the next start reads the store as the record of the
// subscriptions. A record that can be read is removed with the same words.
TEST_F(StoreFilesTest, AKeptAsideRecordThatCannotBeReadIsSettledLikeOneThatCan) {
  start();
  listMatches({1001});
  ASSERT_TRUE(subscribe(1001));
  const std::string record = storePath() + "-kept-aside";
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    if (folder) {
      std::filesystem::create_directories(record + "/inside");
    } else {
      testing_support::writeFile(record, "damaged");
    }
    start();
    const auto cause = repository_->keptAsideStoreToSettle();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->cause, folder ? "its record " + record + " cannot be read (a directory, not a file)" : "damaged");
    EXPECT_TRUE(repository_->replacedDamagedStore());
    clearLog();
    repository_->settleKeptAsideStore();
    const std::string next = ": the next start reads the store as the record of what is subscribed";
    if (folder) {
      EXPECT_EQ(linesWith("DataRepository: " + record + " is no file the application wrote; kept as "), 1u);
    } else {
      EXPECT_EQ(linesWith("DataRepository: " + record + " is removed" + next), 1u);
    }
    EXPECT_EQ(linesWith(next), 1u);
    EXPECT_FALSE(std::filesystem::exists(record));
    start();
    platform::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(repository_->keptAsideStoreToSettle());
    EXPECT_FALSE(repository_->replacedDamagedStore());
    EXPECT_EQ(subscribed(), std::vector<std::string>{"1001 Home1001-Away1001"});
  }
}



// Passing causes a save meets as a user's disk gives them, each lasting
// over several saves and the minute's looks: a full disk (at every file of
// the store, or at the store file alone, where the save is in the log and
// only its move into the file fails), a quota reached, and reads that fail
// on the store's thread (a disk going bad). Each refused save is answered
// no and the cause said once; nothing is kept aside, the store is not
// taken as read-only for the run; once the disk works, the next save is
// kept, and the next start lists every subscription answered yes.
TEST_F(StoreFilesTest, APassingCauseThatLastsAtSavesLeavesTheStoreWhereItWas) {
  struct Row {
    const char* name;
    platform::FileOperation operation;
    int error;
    bool storeFileAlone;  // the fault meets the store file, not its log
    bool keptMeanwhile;   // the save is kept all the same (in the log)
    std::string said;
  };
  const Row rows[] = {
      {"a full disk", platform::FileOperation::kWrite, ENOSPC, false, false, "database or disk is full"},
      {"a quota reached", platform::FileOperation::kWrite, EDQUOT, false, false, "disk I/O error"},
      {"a full disk at the store file alone", platform::FileOperation::kWrite, ENOSPC, true, true, ""},
      {"reads that fail", platform::FileOperation::kRead, EIO, false, false, "disk I/O error"},
  };
  const auto test = std::this_thread::get_id();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string home = dir_.file(row.name);
    std::filesystem::create_directories(home);
    platform::setHomeDirectory(home);
    start();
    listMatches({1001, 1002, 1003, 1004});
    ASSERT_TRUE(subscribe(1001));
    const std::string store = storePath();
    clearLog();
    if (row.operation == platform::FileOperation::kRead) {
      // Another program's write makes the store's thread read the file
      // again.
      testing_support::OtherProgram other;
      ASSERT_NO_FATAL_FAILURE(other.hold(store, "PRAGMA user_version = 7"));
      other.release();
      platform::setStoreReadFaultForTesting([&](const std::string& path, int64_t offset) {
        return path == store && offset > 0 && std::this_thread::get_id() != test ? row.error : 0;
      });
    } else {
      platform::setFileFaultForTesting([store, row](const std::string& at, platform::FileOperation op) {
        const bool hit = row.storeFileAlone ? at == store : at.rfind(store, 0) == 0;
        return op == row.operation && hit ? row.error : 0;
      });
    }
    std::vector<std::string> kept{"1001 Home1001-Away1001"};
    for (int id : {1002, 1003}) {
      EXPECT_EQ(subscribe(id), row.keptMeanwhile) << id;
      if (row.keptMeanwhile) kept.push_back(shownAs(*listed_[static_cast<size_t>(id - 1001)]));
      for (int second = 0; second < 2 * kDataRepositoryStoreLockRetrySeconds; second += 10) {
        platform::RunLoop::main().advance(10.0);
        platform::RunLoop::main().runUntilIdle();
      }
    }
    if (!row.said.empty()) {
      EXPECT_EQ(linesWith("DataRepository: a save to the object store failed: "), 1u);
      EXPECT_EQ(linesWith(row.said), 1u);
    }
    EXPECT_EQ(linesWith("from now on"), 0u);
    EXPECT_EQ(linesWith("read-only"), 0u);
    EXPECT_EQ(linesWith("damaged"), 0u);
    EXPECT_TRUE(keptAside().empty());
    platform::setStoreReadFaultForTesting(nullptr);
    platform::setFileFaultForTesting(nullptr);
    EXPECT_TRUE(subscribe(1004));
    kept.push_back("1004 Home1004-Away1004");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(subscribed(), kept);
    start();
    EXPECT_EQ(subscribed(), kept);
    EXPECT_TRUE(keptAside().empty());
    EXPECT_EQ(testing_support::sqliteIntegrityCheck(store), "ok");
    platform::RunLoop::main().runUntilIdle();
    scoped_.reset();
    repository_.reset();
  }
  platform::setHomeDirectory(dir_.path());
}

// A store damaged beyond its indexes whose look at the start met a read
// that failed: used as it is for then (said), and the damage found and
// kept aside, every subscription carried, once a read or a save meets it.
TEST_F(StoreFilesTest, DamageTheStartsLookCouldNotSeeForAFailedReadIsKeptAsideWhenMet) {
  ASSERT_NO_FATAL_FAILURE(closedWithTwoSubscriptions());
  ASSERT_NO_FATAL_FAILURE(zeroTeamPage());
  const auto last = static_cast<int64_t>(std::filesystem::file_size(storePath())) - 4096;
  std::mutex mutex;
  bool failed = false;
  platform::setStoreReadFaultForTesting([&](const std::string& path, int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex);
    if (path != storePath() || offset != last || failed) return 0;
    failed = true;
    return EIO;
  });
  clearLog();
  start();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(failed);
  EXPECT_EQ(linesWith("cannot be looked at whole (a page could not be read"), 1u);
  EXPECT_TRUE(keptAside().empty());
  platform::setStoreReadFaultForTesting(nullptr);
  // The match list writes the teams, whose page is damaged.
  listMatches({1001, 1002, 1003});
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !keptAside().empty(); }));
  EXPECT_EQ(keptAside().size(), 1u);
  EXPECT_EQ(linesWith("a fresh store is made at its name, carrying the 2 subscribed matches"), 1u);
  // The save made again in the fresh store holds every match of the list
  // with its own teams, in the run and at the next start.
  const std::vector<std::string> all{"1001 Home1001-Away1001", "1002 Home1002-Away1002", "1003 Home1003-Away1003"};
  EXPECT_EQ(subscribed(), (std::vector<std::string>{all[0], all[1]}));
  EXPECT_TRUE(subscribe(1003));
  EXPECT_EQ(subscribed(), all);
  start();
  EXPECT_EQ(subscribed(), all);
  EXPECT_EQ(listMatches({1001, 1002, 1003}), all);
  EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
}

// A store kept aside at the start for its Team rows' page: the fresh store
// holds the subscribed matches, which still name the teams that could not
// be carried. A later start's new teams take keys above those, so a match
// new to the store never lends its teams to a carried one.
TEST_F(StoreFilesTest, NewTeamsInAFreshStoreNeverTakeTheKeysItsCarriedMatchesName) {
  ASSERT_NO_FATAL_FAILURE(closedWithTwoSubscriptions());
  ASSERT_NO_FATAL_FAILURE(zeroTeamPage());
  start();
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !keptAside().empty(); }));
  platform::RunLoop::main().runUntilIdle();
  start();
  const std::vector<std::string> all{"1001 Home1001-Away1001", "1002 Home1002-Away1002", "1003 Home1003-Away1003"};
  EXPECT_EQ(listMatches({1003, 1001, 1002}), (std::vector<std::string>{all[2], all[0], all[1]}));
  EXPECT_TRUE(subscribe(1003));
  start();
  EXPECT_EQ(subscribed(), all);
  EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
}

// Locks that come and go across saves and the minute's looks: each
// refusal and each return said once, every save answered yes kept, every
// one answered no said.
TEST_F(StoreFilesTest, LocksThatComeAndGoAreSaidOnceEachWayAndLoseNoSave) {
  start();
  listMatches({1001, 1002, 1003, 1004, 1005});
  ASSERT_TRUE(subscribe(1001));
  const std::string docs = platform::documentsDirectory();
  const auto refuse = [docs](bool refused) {
    if (!refused) return platform::setFileFaultForTesting(nullptr);
    platform::setFileFaultForTesting([docs](const std::string& at, platform::FileOperation op) {
      return op == platform::FileOperation::kLock && at.rfind(docs + "/", 0) == 0 ? ENOLCK : 0;
    });
  };
  const std::string back = "the store " + storePath() + " takes locks again";
  const std::string refusedNow = "the store " + storePath() + " is read as it is from now on";
  const auto minutes = [](int n) {
    for (int second = 0; second < n * 60; second += 5) {
      platform::RunLoop::main().advance(5.0);
      platform::RunLoop::main().runUntilIdle();
    }
  };
  std::vector<std::string> kept{"1001 Home1001-Away1001"};
  clearLog();
  // Refused at a save, back by the minute's look.
  refuse(true);
  EXPECT_FALSE(subscribe(1002));
  minutes(2);
  refuse(false);
  minutes(2);
  EXPECT_EQ(linesWith(back), 1u);
  EXPECT_TRUE(subscribe(1003));
  kept.push_back("1003 Home1003-Away1003");
  // Refused again, back at the next save.
  refuse(true);
  EXPECT_FALSE(subscribe(1004));
  EXPECT_FALSE(subscribe(1004));
  refuse(false);
  EXPECT_TRUE(subscribe(1005));
  kept.push_back("1005 Home1005-Away1005");
  // Refused again for a minute's look, back before the next.
  refuse(true);
  minutes(1);
  refuse(false);
  EXPECT_TRUE(subscribe(1004));
  kept.push_back("1004 Home1004-Away1004");
  minutes(3);
  EXPECT_EQ(linesWith(refusedNow), 2u);
  EXPECT_EQ(linesWith(back), 2u);
  EXPECT_EQ(linesWith("disk I/O error"), 0u);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(subscribed(), kept);
  start();
  EXPECT_EQ(subscribed(), kept);
  EXPECT_TRUE(keptAside().empty());
}

// A store damaged beyond its indexes, found by the start's look, kept aside
// while reads of the store's name fail on the store's thread (a disk going
// bad for a while): the fresh store is put in place and cannot be opened
// then, which is said with the file kept; once the disk reads again, the
// next save opens it and is kept, with every subscription carried.
TEST_F(StoreFilesTest, AFreshStoreThatCannotBeReadAsItIsPutInPlaceIsOpenedByTheNextSave) {
  ASSERT_NO_FATAL_FAILURE(closedWithTwoSubscriptions());
  ASSERT_NO_FATAL_FAILURE(zeroTeamPage());
  const auto test = std::this_thread::get_id();
  // Reads fail once the fresh store is at the name: the look on the store's
  // thread reads the damaged file whole and finds the damage first.
  struct stat damaged {};
  ASSERT_EQ(::stat(storePath().c_str(), &damaged), 0);
  std::atomic<int> failed{0};
  platform::setStoreReadFaultForTesting([&](const std::string& path, int64_t offset) {
    if (path != storePath() || offset == 0 || std::this_thread::get_id() == test) return 0;
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || now.st_ino == damaged.st_ino) return 0;
    ++failed;
    return EIO;
  });
  clearLog();
  start();
  const std::string waits = "the fresh store at its name cannot be opened now: cannot read the store: disk I/O "
                            "error; the next save opens it, carrying the 2 subscribed matches that could be read";
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return linesWith(waits) > 0; }, 10.0));
  EXPECT_GT(failed.load(), 0);
  const auto kept = keptAside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(linesWith("kept aside as " + kept[0]), 1u);
  platform::setStoreReadFaultForTesting(nullptr);
  listMatches({1001, 1002, 1003});
  EXPECT_TRUE(subscribe(1003));
  EXPECT_EQ(linesWith("the fresh store " + storePath() + " opens now: it takes the saves from now"), 1u);
  EXPECT_EQ(linesWith("nothing more is saved in this run"), 0u);
  EXPECT_EQ(keptAside(), kept);
  const std::vector<std::string> three{"1001 Home1001-Away1001", "1002 Home1002-Away1002", "1003 Home1003-Away1003"};
  EXPECT_EQ(subscribed(), three);
  start();
  EXPECT_EQ(subscribed(), three);
  EXPECT_EQ(keptAside(), kept);
  EXPECT_EQ(testing_support::sqliteIntegrityCheck(storePath()), "ok");
}

// A store damaged beyond its indexes, found by the start's look, that
// cannot be kept aside then for a passing cause (a full disk refuses the
// keep-aside's record): nothing moves, that is said once, the saves meanwhile
// are refused in words, and the first save once the disk has room keeps it
// aside, carrying both subscriptions, and is kept itself.
TEST_F(StoreFilesTest, ADamagedStoreAFullDiskKeptFromBeingKeptAsideIsKeptAsideByALaterSave) {
  ASSERT_NO_FATAL_FAILURE(closedWithTwoSubscriptions());
  ASSERT_NO_FATAL_FAILURE(zeroTeamPage());
  platform::setFileFaultForTesting([](const std::string&, platform::FileOperation op) {
    return op == platform::FileOperation::kKeepAside ? ENOSPC : 0;
  });
  clearLog();
  start();
  const std::string refused = "cannot be kept aside now (its record " + storePath() + "-kept-aside cannot be "
                              "written: " + std::strerror(ENOSPC) + "): it stays where it is, and the next save "
                              "tries again";
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return linesWith(refused) > 0; }, 10.0));
  listMatches({1001, 1002, 1003});
  EXPECT_FALSE(subscribe(1003));
  EXPECT_EQ(linesWith(refused), 1u);
  EXPECT_TRUE(keptAside().empty());
  platform::setFileFaultForTesting(nullptr);
  EXPECT_TRUE(subscribe(1003));
  EXPECT_EQ(keptAside().size(), 1u);
  EXPECT_EQ(linesWith("a fresh store is made at its name, carrying the 2 subscribed matches"), 1u);
  EXPECT_EQ(linesWith("nothing more is saved in this run"), 0u);
  listMatches({1001, 1002, 1003});
  const std::vector<std::string> three{"1001 Home1001-Away1001", "1002 Home1002-Away1002", "1003 Home1003-Away1003"};
  start();
  EXPECT_EQ(subscribed(), three);
}

}  // namespace
