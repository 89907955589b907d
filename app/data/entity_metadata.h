#pragma once
// How the cached entities read the values of a sports-service reply.
#include <optional>
#include <string>

#include "platform/foundation/date.h"
#include "platform/foundation/value.h"

namespace entity_metadata {

// The text a value is stored as: a string itself, a number its decimal text
// (an "id" of 1234 is the text "1234"), other values their text form; a
// missing value or JSON null gives none.
std::optional<std::string> text(const platform::Value& value);

// A number read from a reply ("a number's integer part, or a text holding a
// decimal number, else 0"); none when the value is missing or JSON null.
std::optional<int32_t> integer(const platform::Value& value);

// The service's time texts: "yyyy-MM-dd HH:mm:ss" in the device's time zone;
// none for a missing value or a text that does not match.
std::optional<platform::Date> date(const platform::Value& value);

// Makes the store build Match, Team, News, NewsImageDescriptor,
// NewsDescriptor and MenuItem objects for their entities, and registers the
// dictionary transformer. Once per process; every entry point of the
// entity classes calls it.
void registerEntityClasses();

}  // namespace entity_metadata
