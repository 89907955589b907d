// The local-notification schedule file: any bytes read as a schedule or as
// nothing, and what is read writes back to a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/app/local_notification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto list = platform::scheduledNotificationsFromJson(text);
  if (!list) return 0;
  const auto again = platform::scheduledNotificationsFromJson(platform::scheduledNotificationsToJson(*list));
  if (!again || again->size() != list->size()) std::abort();
  for (size_t i = 0; i < list->size(); ++i) {
    if (!(*again)[i].sameContent((*list)[i])) std::abort();
  }
  return 0;
}
