/*
 * Implements the text helpers on a few shared cores. The splitting functions and parsePairs run
 * the same walk, splitWalk, which hands out views into the caller's text; splitInto copies them
 * into a container, while parsePairs cuts each one into key and value. Formatting, including the
 * toString overloads, ends in vformat. The integer readers pick a route by the first character:
 * plain decimal digits, or readPrefixed for the 'X' and 'B' forms. Nothing is kept between calls.
 */
#include "engine/core/common/text.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace core::common {

namespace {

// Shared splitting walk: calls add(piece) for every piece kept and returns the
// number of pieces kept.
template <typename Add>
int splitWalk(const std::string& text, std::string_view sep, int most, bool skipEmpty, long limit,
              Add add) {
  // An empty separator would be found at every position without moving start, so the loop would
  // not end. Empty text gives no pieces, not one empty piece.
  if (sep.empty() || text.empty()) return 0;
  size_t end = text.size();
  // The limit cuts bytes off before any splitting: "ab,cd,ef" with limit 4 is walked as "ab,c" and
  // gives "ab" and "c".
  if (limit > 0 && static_cast<size_t>(limit) < end) end = static_cast<size_t>(limit);
  const std::string_view region(text.data(), end);

  int count = 0;
  size_t start = 0;
  while (true) {
    size_t pieceEnd = end;
    bool atLimit = true;
    // Once most - 1 pieces are kept, the rest is taken whole: "host:80:x" split at ':' with most 2
    // gives "host" and "80:x". Skipped empty pieces do not raise count, so they use up none of the
    // allowance.
    if (!(most > 0 && count >= most - 1)) {
      const size_t found = region.find(sep, start);
      if (found != std::string_view::npos) {
        pieceEnd = found;
        atLimit = false;
      }
    }
    if (!(skipEmpty && pieceEnd == start)) {
      add(region.substr(start, pieceEnd - start));
      ++count;
    }
    if (atLimit) break;
    start = pieceEnd + sep.size();
    // A separator at the very end adds no empty last piece: for "a," start becomes 2, equal to
    // end, and "a" stays the single piece.
    if (start >= end) break;
  }
  return count;
}

template <typename Container>
int splitInto(const std::string& text, Container& out, std::string_view sep, int most, bool skipEmpty,
              long limit) {
  // Clearing comes before the walk reads anything, so neither text nor sep may refer to an element
  // of out.
  out.clear();
  return splitWalk(text, sep, most, skipEmpty, limit,
                   [&out](std::string_view piece) { out.insert(out.end(), std::string(piece)); });
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads the digits after an 'X' (hexadecimal) or 'B' (binary) prefix, wrapping
// at the width of the unsigned type.
template <typename Unsigned>
Unsigned readPrefixed(const std::string& text) {
  Unsigned value = 0;
  // Callers have already checked for 'X' or 'B', so the text is not empty and anything but 'X'
  // means binary. A prefix without digits gives 0.
  if (text[0] == 'X') {
    for (size_t i = 1; i < text.size() && isHexDigit(text[i]); ++i) {
      // "X1f" gives 1 * 16 + 15 = 31. The cast drops the bits that overflow, so a 32-bit value
      // keeps the last eight hex digits.
      value = static_cast<Unsigned>(value * 16u + static_cast<unsigned>(hexValue(text[i])));
    }
  } else {
    for (size_t i = 1; i < text.size() && (text[i] == '0' || text[i] == '1'); ++i) {
      value = static_cast<Unsigned>(value * 2u + static_cast<unsigned>(text[i] - '0'));
    }
  }
  return value;
}

}  // namespace

std::string vformat(const char* fmt, va_list args) {
  // Formatting takes two passes, one to measure and one to write. Each works on its own copy
  // because vsnprintf uses up the list it is given, and the caller's args must still be at the
  // start for the second.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  // A formatting error in the C library gives an empty text.
  if (length <= 0) return std::string();
  // The extra byte takes the terminating null that vsnprintf writes; the resize below removes it
  // again.
  std::string out(static_cast<size_t>(length) + 1, '\0');
  va_list write;
  va_copy(write, args);
  const int written = std::vsnprintf(out.data(), out.size(), fmt, write);
  va_end(write);
  if (written < 0) return std::string();
  out.resize(static_cast<size_t>(written) < out.size() ? static_cast<size_t>(written) : out.size() - 1);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

std::string& appendFormat(std::string& text, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The new part is complete before text changes, so an argument may point into text itself.
  text += vformat(fmt, args);
  va_end(args);
  return text;
}

std::string toString(long value) { return format("%ld", value); }
std::string toString(unsigned value) { return format("%u", value); }
std::string toString(int value) { return format("%d", value); }
std::string toString(double value) { return format("%.10g", value); }

std::string toHexString(const void* bytes, size_t length, bool upper) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // The bytes are read as unsigned, so the shift gives an index from 0 to 15: 0xAB picks entry
    // 10, then entry 11.
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0F]);
  }
  return out;
}

// The range test must come first: std::isspace is undefined for negative values other than EOF,
// which is what bytes from 128 up become as signed char.
bool isSpace(int c) { return c > 0 && c < 128 && std::isspace(c) != 0; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

void toUpper(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

void toLower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string toUpperCopy(const std::string& text) {
  std::string out = text;
  toUpper(out);
  return out;
}

std::string toLowerCopy(const std::string& text) {
  std::string out = text;
  toLower(out);
  return out;
}

void trim(std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && isSpace(static_cast<signed char>(text[begin]))) ++begin;
  size_t end = text.size();
  while (end > begin && isSpace(static_cast<signed char>(text[end - 1]))) --end;
  // The tail is cut first because removing the front would shift the position in end. For " a b "
  // begin is 1 and end is 4; for blanks alone both equal the size and the second erase empties the
  // text.
  text.erase(end);
  text.erase(0, begin);
}

int compare(const std::string& a, const std::string& b, bool ignoreCase) {
  // Going through C strings means that the comparison stops at the first null byte.
  return compare(a.c_str(), b.c_str(), ignoreCase);
}

int compare(const char* a, const char* b, bool ignoreCase) {
  return ignoreCase ? ::strcasecmp(a, b) : std::strcmp(a, b);
}

size_t replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern matches at every position, so the loop below would have no proper end.
  if (from.empty()) return 0;
  size_t count = 0;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching on behind the inserted text keeps a replacement that contains the pattern from
    // being replaced again: "aaa" with "a" to "aa" ends as "aaaaaa" after three steps.
    pos += to.size();
    ++count;
  }
  return count;
}

std::string validUtf8Copy(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byteAt(i);
    // Stays 0 for bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrower bounds shut out what the lead byte alone cannot: overlong forms after 0xE0
      // and 0xF0, surrogates after 0xED and code points past U+10FFFF after 0xF4.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // The length test guards the loop below against reading past the end of a sequence that is cut
    // short.
    bool wellFormed = length > 0 && i + length <= text.size();
    for (size_t k = 1; wellFormed && k < length; ++k) {
      const unsigned char next = byteAt(i + k);
      wellFormed = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    }
    if (wellFormed) {
      out.append(text, i, length);
      i += length;
    } else {
      out += '?';
      // Just one byte is given up, so the next is judged afresh: after a lone 0xC5 a quote
      // survives.
      ++i;
    }
  }
  return out;
}

int splitToVector(const std::string& text, std::vector<std::string>& out, char sep, int most,
                  bool skipEmpty, long limit) {
  return splitInto(text, out, std::string_view(&sep, 1), most, skipEmpty, limit);
}

int splitToVector(const std::string& text, std::vector<std::string>& out, const std::string& sep,
                  int most, bool skipEmpty, long limit) {
  return splitInto(text, out, sep, most, skipEmpty, limit);
}

int splitToList(const std::string& text, std::list<std::string>& out, char sep, int most,
                bool skipEmpty, long limit) {
  return splitInto(text, out, std::string_view(&sep, 1), most, skipEmpty, limit);
}

int splitToList(const std::string& text, std::list<std::string>& out, const std::string& sep,
                int most, bool skipEmpty, long limit) {
  return splitInto(text, out, sep, most, skipEmpty, limit);
}

int splitToSet(const std::string& text, std::set<std::string>& out, char sep, int most,
               bool skipEmpty, long limit) {
  return splitInto(text, out, std::string_view(&sep, 1), most, skipEmpty, limit);
}

int splitToSet(const std::string& text, std::set<std::string>& out, const std::string& sep,
               int most, bool skipEmpty, long limit) {
  return splitInto(text, out, sep, most, skipEmpty, limit);
}

int parsePairs(const std::string& text, std::map<std::string, std::string>& out, char pairSep,
               char kvSep, bool lowerKeys, bool trimKeys, bool trimValues) {
  int stored = 0;
  // Empty pieces are dropped in the callback, not by the walk, whose return value would include
  // them; hence the separate stored counter.
  splitWalk(text, std::string_view(&pairSep, 1), -1, false, -1, [&](std::string_view piece) {
    if (piece.empty()) return;
    // Just the first kvSep divides, so "x=a=b" stores "a=b". Without one the whole piece is the
    // key and the value is empty.
    const size_t split = piece.find(kvSep);
    std::string key(piece.substr(0, split));
    std::string value;
    if (split != std::string_view::npos) value.assign(piece.substr(split + 1));
    if (lowerKeys) toLower(key);
    if (trimKeys) trim(key);
    if (trimValues) trim(value);
    out[key] = std::move(value);
    ++stored;
  });
  return stored;
}

int32_t toInt(const std::string& text, int32_t defaultValue) {
  if (text.empty()) return defaultValue;
  const char first = text[0];
  if (first == '+' || first == '-' || isDigit(first) || isSpace(static_cast<signed char>(first))) {
    // Base 10 stops at the 'x' of "0x1f" and gives 0. Text that passes the first-character test
    // but holds no number, such as "-", also gives 0, not the default.
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
  }
  if (first == 'X' || first == 'B') return static_cast<int32_t>(readPrefixed<uint32_t>(text));
  return defaultValue;
}

int64_t toInt64(const std::string& text, int64_t defaultValue) {
  if (text.empty()) return defaultValue;
  const char first = text[0];
  if (first == '+' || first == '-' || isDigit(first) || isSpace(static_cast<signed char>(first))) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
  }
  if (first == 'X' || first == 'B') return static_cast<int64_t>(readPrefixed<uint64_t>(text));
  return defaultValue;
}

uint32_t toUInt(const std::string& text, uint32_t defaultValue) {
  if (text.empty()) return defaultValue;
  const char first = text[0];
  if (isDigit(first)) {
    uint32_t value = 0;
    for (size_t i = 0; i < text.size() && isDigit(text[i]); ++i) {
      // Overflow wraps modulo 2^32, so "4294967297" gives 1.
      value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    }
    return value;
  }
  if (first == 'X' || first == 'B') return readPrefixed<uint32_t>(text);
  return defaultValue;
}

double toDouble(const std::string& text, double defaultValue) {
  if (text.empty()) return defaultValue;
  // The default covers empty text alone; "abc" gives 0.0, as strtod does when it finds no number.
  return std::strtod(text.c_str(), nullptr);
}

// Searching backwards from position 0 can match there alone, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace core::common
