#pragma once
// Emoji detection for comment input. Both operations walk the text's
// composed character sequences in order; a sequence is an emoji when its
// first code unit is a high surrogate of a code point from U+1D000 to
// U+1F77F, or one of the listed symbols of the Basic Multilingual Plane, or
// (while no emoji was found before it) a character followed by the keycap
// U+20E3.
#include <string>

#include "platform/ui/text.h"

class Emoji {
 public:
  static bool isContainsEmoji(const std::string& text);
  // The range (UTF-16 units) of the last sequence recorded as an emoji, or
  // {NotFound, NotFound}. Nothing in the application calls isContainsEmoji.
  static platform::Range rangeForEmojiInString(const std::string& text);
};
