/*
 * Reads single reply values into the optional types of the entities and registers the entity
 * classes with the store by name. For text and integer, an absent or null input gives no value, so
 * a caller can tell a missing field from an empty text or a zero.
 */
#include "app/data/entity_metadata.h"

#include <mutex>

#include "app/data/match.h"
#include "app/data/menu_item.h"
#include "app/data/news.h"
#include "platform/store/object_model.h"

namespace entity_metadata {

std::optional<std::string> text(const platform::Value& value) {
  if (value.isAbsentOrNull()) return std::nullopt;
  if (auto s = value.stringValue()) return s;
  // Covers values that are not strings, such as a numeric id: 1234 becomes "1234".
  return value.textForm();
}

std::optional<int32_t> integer(const platform::Value& value) {
  if (value.isAbsentOrNull()) return std::nullopt;
  if (value.isNumber() || value.isString()) return value.intValue();
  // A JSON true reads as 1, as the reply records read it.
  if (value.isBool()) return value.boolValue() ? 1 : 0;
  // An array or a dictionary is present but not numeric, so it gives 0 and not nullopt.
  return 0;
}

std::optional<platform::Date> date(const platform::Value& value) {
  const auto s = value.stringValue();
  if (!s) return std::nullopt;
  // The text must match in full; "2015-06-01" gives no date. No time zone is set here, so the
  // default one applies: in GMT+8, 20:30 is 12:30 UTC.
  platform::DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  formatter.setLocaleIdentifier("zh_CN");
  return formatter.dateFromString(*s);
}

void registerEntityClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    cacheStoreManagedObjectModel();  // registers the dictionary transformer
    platform::registerManagedObjectClass("Match", [] { return std::make_shared<Match>(); });
    platform::registerManagedObjectClass("Team", [] { return std::make_shared<Team>(); });
    platform::registerManagedObjectClass("News", [] { return std::make_shared<News>(); });
    platform::registerManagedObjectClass("NewsImageDescriptor",
                                         [] { return std::make_shared<NewsImageDescriptor>(); });
    platform::registerManagedObjectClass("NewsDescriptor", [] { return std::make_shared<NewsDescriptor>(); });
    platform::registerManagedObjectClass("MenuItem", [] { return std::make_shared<MenuItem>(); });
  });
}

}  // namespace entity_metadata
