// A damaged store kept aside against a process killed, or a step refused
// (a full disk), at each of the keep-aside's file steps, and against a copy
// of its folder put back from the middle of it: the next start finds every
// subscribed match; and against damaged pages among readable rows: every
// row that can be read is carried.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/fetch_request.h"
#include "platform/store/kept_aside_record.h"
#include "platform/store/managed_object.h"
#include "platform/store/managed_object_context.h"
#include "platform/store/persistent_store_coordinator.h"
#include "testing/sqlite_pages.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

struct Killed {};

std::shared_ptr<const ManagedObjectModel> matchModel() {
  Error error;
  auto model = ManagedObjectModel::build(
      "KeepAsideModel",
      {
          {"Match",
           "",
           {{"matchId", AttributeType::String, "", true},
            {"isSubscribe", AttributeType::Boolean, ""},
            {"note", AttributeType::String, ""}},
           {{"teams", "Team", true, "match"}},
           {}},
          {"Team", "", {{"name", AttributeType::String, ""}}, {{"match", "Match", false, ""}}, {}},
          {"News", "", {{"title", AttributeType::String, ""}}, {}, {}},
      },
      &error);
  EXPECT_TRUE(model) << error.localizedDescription();
  return model;
}

FetchRequest subscribedMatches() {
  FetchRequest request("Match");
  request.setPredicate(Predicate::predicateWithFormat("isSubscribe == %@", {Value(true)}));
  return request;
}

class KeepAsideTest : public ::testing::Test {
 protected:
  ~KeepAsideTest() override { setFileFaultForTesting(nullptr); }

  std::string path() const { return dir_.file("store.sqlite"); }

  // A store of `matches` matches ("m1", "m2", ...), every `every`th one
  // subscribed with two teams, and 50 news; its file alone, the log
  // emptied into it.
  void seed(int matches, int every) {
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(model_);
    Error error;
    ASSERT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", path(), Value(), &error))
        << error.localizedDescription();
    auto main = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    main->setPersistentStoreCoordinator(coordinator);
    for (int n = 1; n <= matches; ++n) {
      auto match = main->insertNewObjectForEntityForName("Match");
      match->setValueForKey(Value("m" + std::to_string(n)), "matchId");
      match->setValueForKey(Value(n % every == 1 % every), "isSubscribe");
      match->setValueForKey(Value(std::string(80, 'a' + static_cast<char>(n % 26))), "note");
      if (n % every != 1 % every) continue;
      std::vector<std::shared_ptr<ManagedObject>> teams;
      for (const char* side : {"home", "away"}) {
        teams.push_back(main->insertNewObjectForEntityForName("Team"));
        teams.back()->setValueForKey(Value(std::string(side) + std::to_string(n)), "name");
      }
      match->setOrderedObjectsForRelationship(teams, "teams");
      subscribed_.push_back("m" + std::to_string(n) + " home" + std::to_string(n) + " away" + std::to_string(n));
    }
    for (int n = 1; n <= 50; ++n) {
      main->insertNewObjectForEntityForName("News")->setValueForKey(Value("news " + std::to_string(n)), "title");
    }
    ASSERT_TRUE(main->save(&error)) << error.localizedDescription();
    std::sort(subscribed_.begin(), subscribed_.end());
  }

  // The store's file with the page zeroed, as a bad sector or a torn copy
  // leaves it: the folder holds it alone.
  void damage(const testing_support::SqlitePage& page, const std::string& seeded) {
    const std::string bytes = testing_support::withPageZeroed(seeded, page);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    testing_support::writeFile(path(), bytes);
    damaged_ = bytes;
  }

  std::shared_ptr<PersistentStoreCoordinator> open(Error* error) {
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(model_);
    if (!coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", path(), Value(), error)) return nullptr;
    return coordinator;
  }

  // What a start finds subscribed ("m1 home1 away1"), as the application
  // starts: a store the look finds damaged is kept aside first.
  std::vector<std::string> subscribedAtAStart() {
    Error error;
    auto coordinator = open(&error);
    EXPECT_TRUE(coordinator) << error.localizedDescription();
    if (!coordinator) return {"(no store: " + error.localizedDescription() + ")"};
    if (const auto damage = coordinator->damage()) {
      std::string failure;
      const auto replaced = coordinator->replaceDamagedStore(subscribedMatches(), damage->localizedDescription(),
                                                             &failure);
      EXPECT_TRUE(replaced && replaced->fresh) << failure << (replaced ? replaced->failure : "");
    }
    auto main = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    main->setPersistentStoreCoordinator(coordinator);
    std::vector<std::string> found;
    for (const auto& match : main->executeFetchRequest(subscribedMatches()).value_or(Objects{})) {
      std::string shown = match->valueForKey("matchId").textForm();
      for (const auto& team : match->orderedObjectsForRelationship("teams")) {
        shown += " " + team->valueForKey("name").textForm();
      }
      found.push_back(shown);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // The names in the store's folder.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // The files kept aside ("store-damaged-..."), their companions not
  // counted.
  std::vector<std::string> keptAside() const {
    std::vector<std::string> kept;
    for (const std::string& name : names()) {
      if (name.rfind("store-damaged-", 0) == 0) kept.push_back(dir_.file(name));
    }
    return testing_support::withoutCompanions(kept, PersistentStoreCoordinator::companionSuffixes());
  }

  using Objects = std::vector<std::shared_ptr<ManagedObject>>;

  ScopedSimulatedTime time_;
  testing_support::TempDir dir_;
  const std::shared_ptr<const ManagedObjectModel> model_ = matchModel();
  std::vector<std::string> subscribed_;
  std::string damaged_;
};

// 100 matches, 10 subscribed, the news table's page zeroed: the start's
// look finds the damage and the store is kept aside; its process is killed
// (a throw from the file fault) or the step is refused (a full disk) at
// each of its steps in turn, and a second start, killed at its own first
// step where it has one, comes before a third. Every start after finds the
// ten subscribed matches with their teams, the one file kept aside as it
// was, and nothing of a fresh store left beside it.
TEST_F(KeepAsideTest, AKillOrARefusalAtEveryStepLeavesEverySubscriptionToTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(seed(100, 10));
  ASSERT_EQ(subscribed_.size(), 10u);
  const std::string seeded = testing_support::readFile(path());
  const auto news = testing_support::sqliteTablePage(path(), "News");
  ASSERT_TRUE(news);
  enum class Stop { kKilled, kRefused, kKilledTwice };
  for (const Stop stop : {Stop::kKilled, Stop::kRefused, Stop::kKilledTwice}) {
    int steps = 0;
    for (int step = 1;; ++step) {
      SCOPED_TRACE((stop == Stop::kRefused ? "refused at step " : "killed at step ") + std::to_string(step) +
                   (stop == Stop::kKilledTwice ? ", and the next start at its first" : ""));
      damage(*news, seeded);
      int calls = 0;
      bool stopped = false;
      setFileFaultForTesting([&](const std::string&, FileOperation operation) {
        if (operation != FileOperation::kKeepAside || ++calls != step) return 0;
        stopped = true;
        if (stop == Stop::kRefused) return ENOSPC;
        throw Killed{};
      });
      {
        Error error;
        auto coordinator = open(&error);
        ASSERT_TRUE(coordinator && coordinator->damage()) << error.localizedDescription();
        try {
          std::string failure;
          coordinator->replaceDamagedStore(subscribedMatches(), "damaged", &failure);
        } catch (const Killed&) {
        }
      }
      setFileFaultForTesting(nullptr);
      if (stop == Stop::kKilledTwice) {
        // The next start killed at its own first step, when it has one.
        setFileFaultForTesting([](const std::string&, FileOperation operation) -> int {
          if (operation == FileOperation::kKeepAside) throw Killed{};
          return 0;
        });
        try {
          Error error;
          open(&error);
        } catch (const Killed&) {
        }
        setFileFaultForTesting(nullptr);
      }
      EXPECT_EQ(subscribedAtAStart(), subscribed_);
      const auto kept = keptAside();
      EXPECT_EQ(kept.size(), 1u) << ::testing::PrintToString(names());
      const std::string keptAs = kept.empty() ? std::string() : kept[0];
      EXPECT_TRUE(testing_support::readFile(keptAs) == damaged_) << "not as it was: " << keptAs;
      for (const std::string& name : names()) EXPECT_EQ(name.find("-fresh"), std::string::npos) << name;
      const auto record = KeptAsideRecord::fromText(testing_support::readFile(keptAsideRecordPath(path())));
      EXPECT_EQ(record.keptAs, keptAs);
      EXPECT_EQ(record.carried, std::optional<size_t>(10));
      EXPECT_FALSE(record.underWay());
      if (!stopped) break;
      steps = step;
      ASSERT_LT(step, 40);
    }
    // The record, the fresh store made, its commit and flush, the record
    // again; three second names (the log, its index, the file) and their
    // flush, three names removed, the rename, its flush, the record that
    // nothing is under way.
    EXPECT_EQ(steps, 15);
  }
}

// A copy of the store's folder taken file by file while the store was kept
// aside, put back: the record says the fresh store is whole, the copy of
// that store is not (taken before it was), and the damaged store is only at
// its name aside. The next start puts the damaged store back at its name
// and keeps it aside again: every subscription, nothing of the copy's
// fresh store left.
TEST_F(KeepAsideTest, ACopyOfTheFolderFromTheMiddleOfTheKeepAsideLosesNoSubscription) {
  ASSERT_NO_FATAL_FAILURE(seed(100, 10));
  const std::string seeded = testing_support::readFile(path());
  const auto news = testing_support::sqliteTablePage(path(), "News");
  ASSERT_TRUE(news);
  damage(*news, seeded);
  // Killed at the first step with nothing at the store's name.
  const std::string store = path();
  setFileFaultForTesting([store](const std::string&, FileOperation operation) -> int {
    struct stat status {};
    if (operation == FileOperation::kKeepAside && ::lstat(store.c_str(), &status) != 0) throw Killed{};
    return 0;
  });
  {
    Error error;
    auto coordinator = open(&error);
    ASSERT_TRUE(coordinator && coordinator->damage());
    EXPECT_THROW(coordinator->replaceDamagedStore(subscribedMatches(), "damaged"), Killed);
  }
  setFileFaultForTesting(nullptr);
  const auto record = KeptAsideRecord::fromText(testing_support::readFile(keptAsideRecordPath(path())));
  ASSERT_TRUE(record.underWay() && record.whole);
  ASSERT_FALSE(std::filesystem::exists(path()));
  // The copy's fresh store: its first half.
  const std::string fresh = testing_support::readFile(record.fresh);
  testing_support::writeFile(record.fresh, fresh.substr(0, fresh.size() / 2));
  EXPECT_EQ(subscribedAtAStart(), subscribed_);
  EXPECT_EQ(keptAside().size(), 1u) << ::testing::PrintToString(names());
  for (const std::string& name : names()) EXPECT_EQ(name.find("-fresh"), std::string::npos) << name;
}

// 400 matches, every one subscribed, pages of their rows zeroed: one (the
// first, one in the middle, the last), or several stretches with readable
// pages between and after them (decision 370): every row on the other
// pages is carried, with its teams, and each stretch that cannot be read
// is counted.
TEST_F(KeepAsideTest, EveryRowThatCanBeReadIsCarriedPastEveryStretchThatCannot) {
  ASSERT_NO_FATAL_FAILURE(seed(400, 1));
  const std::string seeded = testing_support::readFile(path());
  const auto leaves = testing_support::sqliteLeafPages(path(), "Match");
  ASSERT_GE(leaves.size(), 10u);
  const size_t middle = leaves.size() / 2;
  struct Row {
    const char* where;
    std::vector<size_t> zeroed;  // the leaves, in the order of their keys
    size_t stretches;
  };
  const std::vector<Row> rows = {
      {"its first page", {0}, 1},
      {"a page in its middle", {middle}, 1},
      {"its last page", {leaves.size() - 1}, 1},
      {"two stretches, a page between them and pages after", {0, 1, 2, 4, 5}, 2},
      {"three stretches in its middle, one page between each", {middle - 2, middle, middle + 1, middle + 3}, 3},
      {"every other page", {1, 3, 5, 7, 9}, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    // The matches on the pages: those of the keys they hold (1, 2, ... in
    // the order of the pages).
    std::vector<std::pair<int, int>> lost;  // first key, rows
    std::string bytes = seeded;
    for (const size_t leaf : row.zeroed) {
      int first = 1;
      for (size_t i = 0; i < leaf; ++i) first += leaves[i].second;
      lost.emplace_back(first, leaves[leaf].second);
      bytes = testing_support::withPageZeroed(bytes, leaves[leaf].first);
    }
    std::vector<std::string> readable;
    for (const std::string& match : subscribed_) {
      const int n = std::stoi(match.substr(1));
      if (std::none_of(lost.begin(), lost.end(), [n](auto at) { return n >= at.first && n < at.first + at.second; })) {
        readable.push_back(match);
      }
    }
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    testing_support::writeFile(path(), bytes);
    Error error;
    auto coordinator = open(&error);
    ASSERT_TRUE(coordinator && coordinator->damage()) << error.localizedDescription();
    std::string failure;
    const auto replaced = coordinator->replaceDamagedStore(subscribedMatches(), "damaged", &failure);
    ASSERT_TRUE(replaced && replaced->fresh) << failure;
    EXPECT_EQ(replaced->asked, readable.size());
    EXPECT_EQ(replaced->unread, row.stretches);
    coordinator.reset();
    EXPECT_EQ(subscribedAtAStart(), readable);
  }
}

}  // namespace
}  // namespace platform
