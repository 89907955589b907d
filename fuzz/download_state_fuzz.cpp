// The offline downloads' state file as the engine reads it back at start.
// Nothing crashes, and every record taken keeps its files inside the
// download directory: a path is either refused (empty) or lies below the
// root, with the temporary file beside it.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kRoot = "/nonexistent-download-root/downloads";
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::list<std::shared_ptr<logic::download::Item>> items;
  int64_t lastSaveTime = 0;
  if (!logic::download::Manager::readState(text, kRoot, items, lastSaveTime)) {
    if (!items.empty()) std::abort();
    return 0;
  }
  for (const auto& item : items) {
    const std::string& path = item->filePath;
    if (path.empty()) {
      if (!item->tempPath.empty() || item->state != logic::download::Item::kFailed) std::abort();
      continue;
    }
    const bool endsInParent = path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0;
    if (path.compare(0, kRoot.size() + 1, kRoot + "/") != 0 || path.find("/../") != std::string::npos ||
        endsInParent || item->tempPath != path + ".tmp")
      std::abort();
    json::Value saved;
    item->toJson(saved, true);
    logic::download::Item again;
    again.fromJson(saved);
    if (again.filePath != path || again.id != item->id) std::abort();
  }
  return 0;
}
