// A sports-service reply body built into the cached entities (matches with
// their teams, articles with their images, list entries, menus with their
// submenus), twice so that updates run too, then saved and read back:
// any shape of reply data must build what it can and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/data/match.h"
#include "app/data/menu_item.h"
#include "app/data/news.h"
#include "platform/store/persistent_store_coordinator.h"

namespace {

void collect(const platform::Value& v, std::vector<platform::Value>& out, int depth) {
  if (depth > 3) return;
  out.push_back(v);
  for (const auto& element : v.elements()) collect(element, out, depth + 1);
  for (const char* key : {"data", "matchInfos", "newsInfos", "submenus"}) {
    if (v.contains(key)) collect(v[key], out, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = platform::Value::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  Match::initialize();
  // An in-memory store: a coordinator without a file.
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(cacheStoreManagedObjectModel());
  auto context = platform::ManagedObjectContext::create(platform::ManagedObjectContextConcurrencyType::MainQueue);
  context->setPersistentStoreCoordinator(coordinator);

  std::vector<platform::Value> values;
  collect(*reply, values, 0);
  for (int round = 0; round < 2; ++round) {
    for (const auto& v : values) {
      if (auto match = Match::managedObjectWithMetadata(v, context)) {
        (void)match->isValidMatch();
        for (const auto& team : match->homeTeams()) (void)team->teamId();
        for (const auto& team : match->awayTeams()) (void)team->imageUrl();
      }
      if (auto news = News::managedObjectWithMetadata(v, context)) (void)news->imageDescriptors().size();
      (void)NewsDescriptor::managedObjectWithMetadata(v, context);
      if (auto menu = MenuItem::managedObjectWithMetadata(v, context)) (void)menu->submenuItems().size();
      (void)Team::managedObjectWithMetadata(v, context);
    }
  }
  context->save();
  (void)MenuItem::fetchRootMenusWithType(1, context, nullptr);
  return 0;
}
