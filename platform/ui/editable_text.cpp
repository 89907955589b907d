/*
 * Edits text that is stored as UTF-8 but addressed in UTF-16 units. Each edit converts the text to
 * UTF-16, changes it there and converts it back, and every method that changes the text also
 * resets the selection, so the range stays within the new text.
 */
#include "platform/ui/editable_text.h"

#include <algorithm>

namespace platform {

void EditableText::setText(std::string text) {
  text_ = std::move(text);
  selection_ = Range{length(), 0};
}

void EditableText::setSelectedRange(Range range) {
  const size_t n = length();
  const size_t location = std::min(range.location, n);
  // The length is cut to what remains after the location, which avoids adding two sizes that could
  // overflow.
  selection_ = Range{location, std::min(range.length, n - location)};
}

std::optional<Range> EditableText::deletionRange() const {
  if (selection_.length > 0) return selection_;
  if (selection_.location == 0) return std::nullopt;
  const std::u16string units = utf16FromUtf8(text_);
  Range before{selection_.location - 1, 1};
  for (const Range& r : composedCharacterSequenceRanges(units)) {
    // Finds the sequence that holds the unit before the cursor. With a sequence at 2 of length 4
    // and the cursor at 4, the result is location 2, length 2: what follows the cursor stays.
    if (r.location < selection_.location && r.end() >= selection_.location) {
      before = Range{r.location, selection_.location - r.location};
      break;
    }
  }
  return before;
}

void EditableText::replace(Range range, std::string_view replacement) {
  std::u16string units = utf16FromUtf8(text_);
  const size_t location = std::min(range.location, units.size());
  const size_t count = std::min(range.length, units.size() - location);
  const std::u16string inserted = utf16FromUtf8(replacement);
  units.replace(location, count, inserted);
  text_ = utf8FromUtf16(units);
  // The new cursor counts UTF-16 units of the inserted text, not its UTF-8 bytes.
  selection_ = Range{location + inserted.size(), 0};
}

std::vector<std::string> keyPressesForText(std::string_view text) {
  const std::u16string units = utf16FromUtf8(text);
  std::vector<std::string> presses;
  for (const Range& r : composedCharacterSequenceRanges(units)) {
    presses.push_back(utf8FromUtf16(std::u16string_view(units).substr(r.location, r.length)));
  }
  return presses;
}

}  // namespace platform
