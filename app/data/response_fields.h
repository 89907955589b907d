#pragma once
// The field reading rule of the sports service's records: a key that is
// missing or JSON null reads as the empty text; any other value reads as its
// text form (a string itself, a number its decimal text, a boolean "1" or
// "0"); integer fields take the text's leading integer ("12abc" -> 12, none
// -> 0) and boolean fields are true when that integer is not 0.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

using OptionalText = std::optional<std::string>;

struct ResponseFields {
  static std::string text(const platform::Value& dictionary, const char* key);
  static int64_t integer(const platform::Value& dictionary, const char* key);
  static bool flag(const platform::Value& dictionary, const char* key);
};

// "(null)" for an unset text, as record descriptions show it.
std::string describeText(const OptionalText& text);
