// Archive file bytes through the keyed unarchiver; what it accepts must
// archive again and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/foundation/keyed_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto objects = platform::KeyedUnarchiver::unarchiveObjectsWithData(bytes);
  if (!objects) return 0;
  const std::string again = platform::KeyedArchiver::archivedDataWithRootObjects(*objects);
  auto back = platform::KeyedUnarchiver::unarchiveObjectsWithData(again);
  if (!back || back->size() != objects->size()) std::abort();
  if (platform::KeyedArchiver::archivedDataWithRootObjects(*back) != again) std::abort();
  return 0;
}
