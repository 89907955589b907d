/*
 * Finds emoji by walking the UTF-16 form of a text one composed character sequence at a time, with
 * one scan behind both public calls so that flag and range agree.
 */
#include "app/views/emoji.h"

namespace {

bool isSymbolEmoji(char16_t c0) {
  // Returns at once for the whole block, turning down U+263B alone.
  if (c0 >= 0x2100 && c0 <= 0x27FF) return c0 != 0x263B;
  if (c0 >= 0x2B05 && c0 <= 0x2B07) return true;
  if (c0 == 0x2934 || c0 == 0x2935) return true;
  if (c0 >= 0x3297 && c0 <= 0x3299) return true;
  switch (c0) {
    case 0x00A9:
    case 0x00AE:
    case 0x231A:
    case 0x2B1B:
    case 0x2B1C:
    case 0x2B50:
    case 0x2B55:
    case 0x3030:
    case 0x303D:
      return true;
    default:
      return false;
  }
}

struct Scan {
  bool found = false;
  platform::Range range{platform::NotFound, platform::NotFound};
};

Scan scan(const std::string& text) {
  Scan result;
  const std::u16string units = platform::utf16FromUtf8(text);
  for (const platform::Range& seq : platform::composedCharacterSequenceRanges(units)) {
    const char16_t c0 = units[seq.location];
    const bool twoUnits = seq.length >= 2;
    const char16_t c1 = twoUnits ? units[seq.location + 1] : 0;
    if (c0 >= 0xD800 && c0 <= 0xDBFF) {
      if (twoUnits && c1 >= 0xDC00 && c1 <= 0xDFFF) {
        // Joins the surrogates into a code point: D83D DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 =
        // 0x1F600.
        const char32_t cp = (static_cast<char32_t>(c0) - 0xD800) * 0x400 + (c1 - 0xDC00) + 0x10000;
        if (cp >= 0x1D000 && cp <= 0x1F77F) {
          result.found = true;
          result.range = seq;
        }
      }
      // A sequence that starts with a high surrogate is settled here, in range or not, and is
      // never tried as a symbol or keycap.
      continue;
    }
    if (isSymbolEmoji(c0)) {
      result.found = true;
      // Overwrites an earlier match, which is why the last emoji wins.
      result.range = seq;
    } else if (!result.found && twoUnits && c1 == 0x20E3) {
      result.found = true;
      result.range = seq;
    }
  }
  return result;
}

}  // namespace

bool Emoji::isContainsEmoji(const std::string& text) { return scan(text).found; }

platform::Range Emoji::rangeForEmojiInString(const std::string& text) { return scan(text).range; }
