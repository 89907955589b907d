/*
 * Converts text between UTF-8 and UTF-16, splits it into composed character sequences and measures
 * it with a fixed metric. UTF-8 input is decoded by one routine that replaces malformed bytes, so
 * conversion, length, validation and measuring agree on what counts as a character. Cutting
 * functions go to UTF-16 and back, because their positions count UTF-16 units. Nothing is kept
 * between calls.
 */
#include "platform/ui/text.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8 at i; advances i past it.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  // Plain char may be signed, and bytes above 0x7F would then compare as negative numbers. The
  // caller must pass i below s.size().
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. It exposes overlong forms: E0 80 80
  // decodes to 0, which is below 0x800.
  char32_t min = 0;
  // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF. They fall to the
  // last branch with stray continuation bytes and use up one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  size_t k = i + 1;
  for (int n = 0; n < extra; ++n, ++k) {
    if (k >= s.size() || (byte(k) & 0xC0) != 0x80) {
      // Stops at the byte that broke the sequence without consuming it, so E4 41 gives U+FFFD and
      // then "A". The index still moves by at least one, which keeps the callers' loops finite.
      i = k;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

// Does no range check of its own; callers replace surrogates before they get here.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point at i of UTF-16 text and its width in units.
char32_t codePointAt(std::u16string_view s, size_t i, size_t& units) {
  // The bounds test comes before s[i + 1] is read, so a high surrogate at the very end counts as
  // unpaired.
  if (isHigh(s[i]) && i + 1 < s.size() && isLow(s[i + 1])) {
    units = 2;
    // For D83D DE00: 0x3D shifted by 10 is 0xF400, plus 0x200, plus 0x10000, gives U+1F600.
    return 0x10000 + ((static_cast<char32_t>(s[i]) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
  }
  units = 1;
  return s[i];
}

// Includes the zero-width joiner itself; the character after a joiner is attached by the caller
// through joinNext.
bool attachesToPrevious(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0xE0100 && cp <= 0xE01EF) || (cp >= 0x1F3FB && cp <= 0x1F3FF) || (cp >= 0xE0020 && cp <= 0xE007F) ||
         cp == 0x200D;
}

bool isRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

}  // namespace

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: a unit never comes from less than one byte, and four bytes make
  // at most two units.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = decodeUtf8(text, i);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t units = 1;
    char32_t cp = codePointAt(text, i, units);
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
    appendUtf8(out, cp);
    i += units;
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  // Malformed bytes come back as an encoded U+FFFD and so differ from the source, while a U+FFFD
  // that was really in the text survives the round trip.
  for (size_t i = 0; i < text.size();) appendUtf8(decoded, decodeUtf8(text, i));
  return decoded == text;
}

size_t utf16Length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) n += decodeUtf8(text, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::string utf16Substring(std::string_view text, size_t location, size_t length) {
  const std::u16string units = utf16FromUtf8(text);
  if (location >= units.size()) return "";
  // Compares with what is left instead of adding location and length, so a huge length cannot
  // overflow.
  const size_t n = std::min(length, units.size() - location);
  return utf8FromUtf16(std::u16string_view(units).substr(location, n));
}

std::vector<Range> composedCharacterSequenceRanges(std::u16string_view text) {
  std::vector<Range> ranges;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    size_t units = 1;
    const char32_t base = codePointAt(text, i, units);
    i += units;
    bool joinNext = false;
    bool regionalOpen = isRegionalIndicator(base);
    // CR LF is closed at once: a combining mark after it starts a sequence of its own.
    if (base == '\r' && i < text.size() && text[i] == '\n') {
      ++i;
    } else {
      while (i < text.size()) {
        const char32_t next = codePointAt(text, i, units);
        // Example: U+1F468 U+200D U+1F469. The joiner attaches and sets joinNext, which pulls in
        // the third character, for one range of 2 + 1 + 2 = 5 units.
        const bool join = joinNext || (regionalOpen && isRegionalIndicator(next)) || attachesToPrevious(next);
        if (!join) break;
        // Four regional indicators in a row therefore give two ranges of 4 units each, not one of
        // 8.
        regionalOpen = false;  // a regional indicator pairs once
        joinNext = next == 0x200D;
        i += units;
      }
    }
    ranges.push_back(Range{start, i - start});
  }
  return ranges;
}

std::string composedPrefix(std::string_view text, size_t maxLength) {
  const std::u16string units = utf16FromUtf8(text);
  if (units.size() <= maxLength) return std::string(text);
  size_t keep = 0;
  for (const Range& r : composedCharacterSequenceRanges(units)) {
    // With "a😀" and a limit of 2 the ranges end at 1 and 3, so only "a" is kept and the emoji is
    // not cut in half.
    if (r.end() > maxLength) break;
    keep = r.end();
  }
  return utf8FromUtf16(std::u16string_view(units).substr(0, keep));
}

Size boundingSizeForText(std::string_view text, const Font& font, Size maxSize, double lineSpacing) {
  if (text.empty()) return Size{};
  const double size = font.pointSize;
  const double narrow = (font.bold ? 0.6 : 0.55) * size;
  const double lineHeight = 1.2 * size;
  const double spacing = std::max(0.0, lineSpacing);
  const bool wrap = maxSize.width > 0;
  size_t maxLines = std::numeric_limits<size_t>::max();
  // At 10 points with spacing 2 a height of 40 gives (40 + 2) / (12 + 2) = 3 lines. The small
  // addend keeps an exact fit from being rounded down to 2.
  if (maxSize.height > 0) {
    // n lines take n * lineHeight + (n - 1) * spacing.
    maxLines = std::max<size_t>(
        1, static_cast<size_t>(std::floor((maxSize.height + spacing) / (lineHeight + spacing) + 1e-9)));
  }

  double widest = 0.0;
  double line = 0.0;
  size_t lines = 1;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = decodeUtf8(text, i);
    if (cp == '\n') {
      widest = std::max(widest, line);
      line = 0.0;
      ++lines;
      continue;
    }
    double advance = size;
    if (cp >= 0x20 && cp <= 0x7E) {
      advance = narrow;
    } else if (attachesToPrevious(cp) || cp < 0x20) {
      advance = 0.0;
    }
    // The line > 0 test leaves a character wider than the limit on its own line instead of putting
    // an empty line before it. At width 20 and 10 points, two full-width characters fit and the
    // third wraps.
    if (wrap && line > 0 && line + advance > maxSize.width + 1e-9) {
      widest = std::max(widest, line);
      line = 0.0;
      ++lines;
    }
    line += advance;
  }
  widest = std::max(widest, line);
  lines = std::min(lines, maxLines);
  if (wrap) widest = std::min(widest, maxSize.width);
  // lines is at least 1 here, so lines - 1 cannot wrap around.
  return Size{widest, static_cast<double>(lines) * lineHeight + static_cast<double>(lines - 1) * spacing};
}

}  // namespace platform
