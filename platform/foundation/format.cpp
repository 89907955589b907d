/*
 * Expands a format string against a list of values and escapes text for markup. The formatter
 * copies plain characters until a '%', then splits the conversion into options, length modifiers
 * and a letter. It rebuilds a specification from the options alone, with a length that fits the
 * C++ type it passes, so a modifier in the format never decides how an argument is read. Values
 * are taken in order by the conversions that use one.
 */
#include "platform/foundation/format.h"

#include <cstdio>
#include <cstring>

namespace platform {
namespace {

bool isFormatFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool isLengthModifier(char c) { return c == 'h' || c == 'l' || c == 'q' || c == 'z' || c == 'j' || c == 't' || c == 'L'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Formats one value with a printf specification made of the flags, width and
// precision the caller wrote and a conversion this code picks.
template <typename T>
std::string printfOne(const std::string& spec, T value) {
  char small[128];
  // snprintf returns the length the whole text needs, without the terminator. Up to 127 characters
  // fit here; 128 or more take a second pass into a string of n + 1 bytes, whose last byte is then
  // dropped.
  const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

std::string stringWithFormat(std::string_view format, const std::vector<Value>& arguments) {
  std::string out;
  size_t next = 0;
  auto take = [&]() -> Value { return next < arguments.size() ? arguments[next++] : Value(); };
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    std::string options;  // flags, width and precision, as written (at most a few characters)
    while (j < format.size() && isFormatFlag(format[j])) options.push_back(format[j++]);
    while (j < format.size() && isDigit(format[j])) options.push_back(format[j++]);
    if (j < format.size() && format[j] == '.') {
      options.push_back(format[j++]);
      while (j < format.size() && isDigit(format[j])) options.push_back(format[j++]);
    }
    while (j < format.size() && isLengthModifier(format[j])) ++j;
    // No value is taken here, and the scan resumes at j, so an oversized conversion's letter is
    // copied as plain text.
    if (j >= format.size() || options.size() > 16) {
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    const char conversion = format[j];
    const std::string spec = "%" + options;
    switch (conversion) {
      case '%':
        out.push_back('%');
        break;
      case '@':
      case 's':
        if (options.empty()) {
          out += take().textForm();
        } else {
          out += printfOne(spec + "s", take().textForm().c_str());
        }
        break;
      case 'd':
      case 'i':
        // For "%02ld" and 5, options is "02", the specification becomes "%02lld" and the result is
        // "05".
        out += printfOne(spec + "lld", static_cast<long long>(take().integerValue()));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        // Negative integers wrap to 64 bits: -1 under "%x" gives sixteen f's.
        out += printfOne(spec + "ll" + conversion, static_cast<unsigned long long>(take().integerValue()));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        out += printfOne(spec + conversion, take().doubleValue());
        break;
      case 'c':
        out += printfOne(spec + "c", static_cast<int>(static_cast<unsigned char>(take().integerValue())));
        break;
      default:
        // No value is consumed, so the next conversion gets it.
        out.append(format.substr(i, j + 1 - i));
        break;
    }
    i = j + 1;
  }
  return out;
}

std::string escapedForMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source keeps inserted references from being escaped again: '<' gives "&lt;",
  // not "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace platform
