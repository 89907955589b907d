#include "engine/json/number.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace json::number {
namespace {

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

uint64_t readHexText(const char* text) {
  const char* p = text + 2;
  while (isSpace(*p)) ++p;
  uint64_t value = 0;
  for (int digit; (digit = hexDigit(*p)) >= 0; ++p) value = value * 16 + static_cast<uint64_t>(digit);
  return value;
}

int64_t readSignedDecimal(const char* text) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulate the magnitude and saturate once it leaves the signed range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool saturated = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (saturated || magnitude > (limit - digit) / 10) {
      saturated = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (saturated) magnitude = limit;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

uint64_t readUnsignedDecimal(const char* text) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
  return value;
}

double readReal(const char* text) {
  const locale_t locale = cLocale();
  return locale != static_cast<locale_t>(0) ? strtod_l(text, nullptr, locale) : strtod(text, nullptr);
}

bool readRealPrefix(const char* begin, const char* end, double& value) {
  // from_chars reads the same pattern as strtod for text that starts with a
  // digit or '-'; it leaves overflow and underflow to strtod, which gives
  // the infinities and zeros the C conversion gives.
  const auto result = std::from_chars(begin, end, value, std::chars_format::general);
  if (result.ec == std::errc()) return true;
  if (result.ec != std::errc::result_out_of_range) return false;
  const std::string copy(begin, end);
  char* stop = nullptr;
  const locale_t locale = cLocale();
  value = locale != static_cast<locale_t>(0) ? strtod_l(copy.c_str(), &stop, locale) : strtod(copy.c_str(), &stop);
  return stop != copy.c_str();
}

size_t formatReal(double value, char* buffer) {
  if (!std::isfinite(value)) {
    // The C library's own texts for infinities and not-a-number.
    const int length = snprintf(buffer, 32, "%.10g", value);
    return length > 0 ? static_cast<size_t>(length) : 0;
  }
  const auto result = std::to_chars(buffer, buffer + 31, value, std::chars_format::general, 10);
  *result.ptr = '\0';
  return static_cast<size_t>(result.ptr - buffer);
}

}  // namespace json::number
