#pragma once
// The text of an editable view with its selection, in UTF-16 units, and the
// ranges the keyboard edits: a key press or a paste replaces the selection,
// delete-backward the selection or else the composed character sequence
// before the cursor. Text fields and text views keep theirs in one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/text.h"

namespace platform {

class EditableText {
 public:
  const std::string& text() const { return text_; }
  // Replaces the whole text; the cursor goes to its end.
  void setText(std::string text);
  size_t length() const { return utf16Length(text_); }

  Range selectedRange() const { return selection_; }
  // Clamped to the text.
  void setSelectedRange(Range range);

  // What delete-backward replaces; nothing with the cursor at the start.
  std::optional<Range> deletionRange() const;
  // Replaces the range (clamped to the text); the cursor goes after the
  // replacement.
  void replace(Range range, std::string_view replacement);

 private:
  std::string text_;
  Range selection_;
};

// The key presses that type the text: one per composed character sequence.
std::vector<std::string> keyPressesForText(std::string_view text);

}  // namespace platform
