#pragma once
// Texts built from a format and a list of values, as the platform's string
// formatting does it. "%@" writes a value's text form; "%d", "%i", "%u",
// "%x", "%X", "%o" its integer reading, "%f", "%e", "%g" (and capitals) its
// number reading, "%s" its text form and "%c" one byte of its integer
// reading, each with the usual flags, width and precision ("%02ld",
// "%.3f"); length modifiers (h, l, ll, q, z, j, t, L) are accepted and
// ignored. "%%" writes "%". A conversion without a value writes what an
// absent value gives ("(null)", 0); values are never read as formats, so a
// "%" inside a value is written as it is. An unknown conversion is copied.
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

std::string stringWithFormat(std::string_view format, const std::vector<Value>& arguments);

template <typename... Args>
std::string formatText(std::string_view format, const Args&... arguments) {
  return stringWithFormat(format, std::vector<Value>{Value(arguments)...});
}

// The text with "&", "<", ">", '"' and "'" written as character references,
// so it reads as plain text inside HTML or XML content and attribute values.
std::string escapedForMarkup(std::string_view text);

}  // namespace platform
