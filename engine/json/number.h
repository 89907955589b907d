#pragma once
// Number reading and writing shared by the JSON value, reader and writers.
// Everything here follows the C locale whatever the process locale is.
#include <cstddef>
#include <cstdint>

namespace json::number {

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text whose first character is '0' and whose second is 'x' or 'X'.
inline bool isHexText(const char* text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The number of a hex text: white space is skipped until the first digit,
// digits are read up to the first other character, wrapping in 64 bits.
uint64_t readHexText(const char* text);

// Like the C library's strtoll in base 10: leading white space, an optional
// sign, digits; saturates at the 64-bit limits; 0 when nothing converts.
int64_t readSignedDecimal(const char* text);

// Leading white space, then decimal digits accumulated in 64 bits (wrapping);
// no sign is accepted, so a minus sign yields 0.
uint64_t readUnsignedDecimal(const char* text);

// The C library's strtod in the C locale; 0 when nothing converts.
double readReal(const char* text);

// Reads the longest leading part of [begin, end) that forms a real number, as
// the C conversion "%lf" does. False when no part of the text converts.
bool readRealPrefix(const char* begin, const char* end, double& value);

// "%.10g" of the value into buffer (at least 32 bytes); returns the length.
size_t formatReal(double value, char* buffer);

}  // namespace json::number
