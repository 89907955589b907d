#pragma once
// Test support for the list views: menus with names (kept in a throwaway
// object store), a phone-sized main screen and the main loop on simulated
// time.
#include <memory>
#include <string>
#include <vector>

#include "app/data/data_repository.h"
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
    auto context = repository_->backroundManagedObjectContext();
    for (const auto& name : names) {
      auto json = platform::Value::parseJson("{\"id\": " + std::to_string(++nextId_) +
                                             ", \"type\": 1, \"level\": 1}");
      std::shared_ptr<MenuItem> item;
      context->performBlockAndWait([&] { item = MenuItem::managedObjectWithMetadata(*json, context); });
      item->setName(name);
      items.push_back(item);
    }
    return items;
  }

 private:
  testing_support::TempDir dir_;
  std::shared_ptr<DataRepository> repository_ = std::make_shared<DataRepository>();
  int nextId_ = 0;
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
