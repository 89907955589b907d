// The offline downloads' state file as the engine reads it back at start,
// whole or damaged (then the records whole in it are read). Nothing crashes
// or overflows, no more records are taken than the list holds, each with a
// task id and a file of its own; every record taken holds numbers inside
// their ranges (and comes back the same through its saved form), and keeps
// its files inside the download directory: its path lies below the root,
// with the temporary file beside it.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using logic::download::Item;
  static const std::string kRoot = "/nonexistent-download-root/downloads";
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::list<std::shared_ptr<Item>> items;
  int64_t lastSaveTime = 0;
  size_t outside = 0;
  if (!logic::download::Manager::readState(text, kRoot, items, lastSaveTime, &outside)) {
    if (lastSaveTime != 0 || outside > text.size()) std::abort();
  }
  if (lastSaveTime < 0 || lastSaveTime > Item::kLatestTimeSeconds * 1'000'000) std::abort();
  if (items.size() > logic::download::Manager::kCapacity) std::abort();
  std::set<std::string> ids;
  std::set<std::string> files;
  for (const auto& item : items) {
    if (item->id.empty() || !ids.insert(item->id).second) std::abort();
    if (!files.insert(item->filePath).second || !files.insert(item->tempPath).second) std::abort();
    if (item->state < Item::kInit || item->state > Item::kConverting || item->createTime < 0 ||
        item->createTime > Item::kLatestTimeSeconds * 1'000'000 || item->finishedTime < 0 ||
        item->finishedTime > Item::kLatestTimeSeconds || item->size < 0 || item->size > Item::kLargestFileBytes ||
        item->finishedSize < 0 || item->finishedSize > Item::kLargestFileBytes ||
        !(item->progress >= 0 && item->progress <= 100))
      std::abort();
    const std::string& path = item->filePath;
    const bool endsInParent = path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0;
    if (path.compare(0, kRoot.size() + 1, kRoot + "/") != 0 || path.find("/../") != std::string::npos ||
        endsInParent || item->tempPath != path + ".tmp")
      std::abort();
    json::Value saved;
    item->toJson(saved, true);
    Item again;
    if (!again.fromJson(saved) || again.filePath != path || again.id != item->id ||
        again.createTime != item->createTime || again.size != item->size || again.state != item->state)
      std::abort();
  }
  return 0;
}
