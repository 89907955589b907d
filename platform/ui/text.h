#pragma once
// Text as the platform's string type sees it: UTF-16 lengths and ranges over
// UTF-8 text, composed character sequences, and the kit's fixed text metric.
//
// Lengths, locations and ranges count UTF-16 code units, as the platform's
// strings do (an emoji outside the Basic Multilingual Plane counts 2).
// Invalid UTF-8 reads as U+FFFD.
//
// Composed character sequences: a base character with the characters that
// attach to it: combining marks (U+0300-036F, U+1AB0-1AFF, U+1DC0-1DFF,
// U+20D0-20FF, U+FE20-FE2F), variation selectors (U+FE00-FE0F,
// U+E0100-E01EF), emoji modifiers (U+1F3FB-1F3FF), tag characters
// (U+E0020-E007F), a zero-width joiner with the character after it, a pair of
// regional indicators, and CR LF. Other scripts' clustering rules are not
// modelled.
//
// Text metric (no fonts are rendered, so every size is this fixed measure):
// a character from U+0020 to U+007E advances 0.55 x the point size (0.6 x
// for bold); a character that attaches to the one before it advances 0; any
// other character advances 1.0 x the point size. A line is 1.2 x the point
// size high. Text breaks at "\n" and, when a width is given, before the
// character that would cross it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/font.h"
#include "platform/ui/geometry.h"

namespace platform {

// The platform's "not found" location.
inline constexpr size_t NotFound = static_cast<size_t>(std::numeric_limits<int64_t>::max());

struct Range {
  size_t location = 0;
  size_t length = 0;
  size_t end() const { return location + length; }
  friend bool operator==(const Range&, const Range&) = default;
};

inline void PrintTo(const Range& r, std::ostream* os) {
  *os << "{" << (r.location == NotFound ? std::string("NotFound") : std::to_string(r.location)) << ", "
      << (r.length == NotFound ? std::string("NotFound") : std::to_string(r.length)) << "}";
}

std::u16string utf16FromUtf8(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(std::u16string_view text);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view text);

size_t utf16Length(std::string_view text);
// The UTF-16 units [location, location + length) of the text, clamped to its
// end (a location past the end gives ""). A surrogate pair cut in half
// becomes U+FFFD.
std::string utf16Substring(std::string_view text, size_t location, size_t length);

// The ranges of the composed character sequences of the text, in order.
std::vector<Range> composedCharacterSequenceRanges(std::u16string_view text);
// The longest start of the text that holds at most maxLength UTF-16 units
// and ends where a composed character sequence ends.
std::string composedPrefix(std::string_view text, size_t maxLength);

// The size the text takes in the font, breaking lines within maxSize.width
// (0 or less: no limit) and keeping at most the lines that fit in
// maxSize.height (0 or less: no limit; at least one line). lineSpacing
// points (a paragraph style's line spacing; negative reads as 0) go between
// two lines, none after the last. Empty text is 0 x 0.
Size boundingSizeForText(std::string_view text, const Font& font, Size maxSize = {}, double lineSpacing = 0);

}  // namespace platform
