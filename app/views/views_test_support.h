#pragma once
// Test support for the list views: menus with names (kept in a throwaway
// object store), matches in the object store the entities use, a
// phone-sized main screen and the main loop on simulated time.
#include <memory>
#include <string>
#include <vector>

#include "app/data/current_data_repository.h"
#include "app/data/data_repository.h"
#include "app/data/match.h"
#include "app/data/menu_item.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"
#include "testing/temp_dir.h"

namespace views_test {

// Menu items live in a context; this keeps one for the test's menus.
class MenuFactory {
 public:
  MenuFactory() {
    repository_->setupWithPersistentStoreURL(dir_.file("menus.sqlite"));
  }

  std::vector<std::shared_ptr<MenuItem>> menus(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<MenuItem>> items;
    for (const auto& name : names) items.push_back(menu(name, std::to_string(++nextId_)));
    return items;
  }
  // One menu with the id (a decimal text, "-98" for the live hall).
  std::shared_ptr<MenuItem> menu(const std::string& name, const std::string& id) {
    auto context = repository_->backroundManagedObjectContext();
    auto json = platform::Value::parseJson("{\"id\": " + id + ", \"type\": 1, \"level\": 1}");
    std::shared_ptr<MenuItem> item;
    context->performBlockAndWait([&] { item = MenuItem::managedObjectWithMetadata(*json, context); });
    item->setName(name);
    return item;
  }

 private:
  testing_support::TempDir dir_;
  std::shared_ptr<DataRepository> repository_ = std::make_shared<DataRepository>();
  int nextId_ = 0;
};

// An object store on a throwaway file, installed as the one the entities
// and services use, and matches built in it as replies build them. Needs
// the main loop (PhoneScreen) to outlive it.
class MatchStore {
 public:
  MatchStore() { repository_->setupWithPersistentStoreURL("file://" + dir_.file("database.sqlite")); }

  const std::shared_ptr<DataRepository>& repository() const { return repository_; }
  std::shared_ptr<platform::ManagedObjectContext> main() const { return repository_->mainObjectContext(); }

  // The match of the reply dictionary, saved, as the main context holds it.
  std::shared_ptr<Match> match(const std::string& jsonText) {
    auto json = platform::Value::parseJson(jsonText);
    auto context = repository_->backroundManagedObjectContext();
    std::shared_ptr<Match> built;
    context->performBlockAndWait([&] { built = Match::managedObjectWithMetadata(*json, context); });
    repository_->saveContext(context, nullptr);
    platform::RunLoop::main().runUntilIdle();
    return Match::findObjectWithID(built->matchId().value_or(""), main(), nullptr);
  }

 private:
  testing_support::TempDir dir_;
  std::shared_ptr<DataRepository> repository_ = std::make_shared<DataRepository>();
  ScopedDataRepository scoped_{repository_};
};

// A 320 x 568 main screen on simulated time for one test.
class PhoneScreen {
 public:
  PhoneScreen() { platform::Screen::setMainScreen(platform::ScreenInfo{320, 568, 2}); }
  ~PhoneScreen() { platform::Screen::setMainScreen(platform::ScreenInfo{}); }

 private:
  platform::ScopedSimulatedTime time_;
};

}  // namespace views_test
