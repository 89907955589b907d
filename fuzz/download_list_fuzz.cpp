// The engine's "/state/downloads" list as the application's download client
// reads it: any body gives a list or nothing, and only the objects of the
// list become items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/playback/ozm_downloads.h"
#include "platform/foundation/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto items = OzmDownloads::itemsFromList(body);
  if (!items) return 0;
  const auto reply = platform::Value::parseJson(body);
  if (!reply) std::abort();
  size_t objects = 0;
  for (const platform::Value& entry : (*reply)["state"]["resources"].elements()) objects += entry.isObject() ? 1 : 0;
  if (items->size() != objects) std::abort();
  for (const auto& item : *items) {
    if (!item) std::abort();
  }
  return 0;
}
