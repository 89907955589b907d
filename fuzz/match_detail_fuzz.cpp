// A sports-service reply built into matches, each shown by the match detail
// screen's header and stream builders (any start time, live keys and
// captions, id lists, team lists or states): they build what they can and
// never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/data/match.h"
#include "app/match/vx_match_detail_controller.h"
#include "platform/foundation/environment.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/ui/image_loader.h"

namespace {

void collectMatchReplies(const platform::Value& v, std::vector<platform::Value>& out, int depth) {
  if (depth > 3) return;
  out.push_back(v);
  for (const auto& element : v.elements()) collectMatchReplies(element, out, depth + 1);
  for (const char* key : {"data", "matchInfos"}) {
    if (v.contains(key)) collectMatchReplies(v[key], out, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = platform::Value::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  platform::Screen::setMainScreen(platform::ScreenInfo{320, 568, 2});
  Match::initialize();
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(cacheStoreManagedObjectModel());
  auto context = platform::ManagedObjectContext::create(platform::ManagedObjectContextConcurrencyType::MainQueue);
  context->setPersistentStoreCoordinator(coordinator);

  std::vector<platform::Value> values;
  collectMatchReplies(*reply, values, 0);
  for (const auto& v : values) {
    auto match = Match::managedObjectWithMetadata(v, context);
    if (!match) continue;
    (void)VXMatchDetailController::streamsOfMatch(*match);
    (void)VXMatchDetailController::wantsPlayerAtLoad(*match);
    (void)VXMatchDetailController::wantsPlayerAtAppearance(*match);
    auto screen = std::make_shared<VXMatchDetailController>(match, MatchDetailFromList);
    screen->createHeaderView();
    // Built twice, as a refresh after a failed first fetch may.
    screen->createHeaderView();
    for (const auto& button : screen->narrateBtnArray()) screen->narrateAction(button);
  }
  // The status buttons queue their looks on the main loop.
  platform::RunLoop::main().runUntilIdle();
  platform::ImageLoader::shared().reset();
  return 0;
}
