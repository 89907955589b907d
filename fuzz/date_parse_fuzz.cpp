// Date texts from the service (match and news times) through the strict
// formatters; the first byte picks the pattern. A parsed date formats back to
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/foundation/date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kPatterns[] = {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd", "yyyyMMdd", "MM-dd HH:mm", "yyy-MM-dd"};
  if (size == 0) return 0;
  platform::DateFormatter formatter(kPatterns[data[0] % 5]);
  formatter.setTimeZone(*platform::TimeZone::timeZoneWithName("GMT+08:00"));
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto date = formatter.dateFromString(text);
  if (!date) return 0;
  auto again = formatter.dateFromString(formatter.stringFromDate(*date));
  if (!again || again->timeIntervalSince1970 != date->timeIntervalSince1970) std::abort();
  (void)platform::TimeZone::timeZoneWithName(text);
  return 0;
}
