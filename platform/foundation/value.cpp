/*
 * Reads, converts and changes a JSON-like value, held as an nlohmann json together with a flag for
 * absence. Lookups return copies and give an absent value when nothing is found, so they can be
 * chained without checks, but changing a result does not change its container. Conversions branch
 * on the stored type and fall back to a default for types they cannot read; text goes through the
 * two free reading functions. Every change keeps the flag in step with the json, since the type
 * checks consult both.
 */
#include "platform/foundation/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace platform {
namespace {

// dump(), behind toJson(), recurses once per level, so this limit also bounds the stack used for
// parsed values.
constexpr int kMaxJsonDepth = 256;

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Deepest nesting of arrays and objects in JSON text, strings skipped.
int jsonDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and brackets behind it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // One level too many is enough to refuse the text, so the rest is not scanned.
      if (deepest > kMaxJsonDepth) return deepest;
    } else if (c == ']' || c == '}') {
      // Unmatched closing brackets can take depth below zero and hide later nesting, but the
      // parser refuses the text at the first of them.
      --depth;
    }
  }
  return deepest;
}

int64_t clampToInt64(double d) {
  // NaN would fail both comparisons below and reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63, the first double above the range. The next smaller double is 2^63
  // - 1024, which the cast can hold.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

std::string numberText(const Value::Json& j) {
  // is_number_integer() is true for unsigned numbers too. They are left to the next line, as
  // 18446744073709551615 would print as -1 here.
  if (j.is_number_integer() && !j.is_number_unsigned()) return std::to_string(j.get<int64_t>());
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  const double d = j.get<double>();
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double: 0.1
  // gives "0.1" and 1.0 gives "1".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

}  // namespace

int64_t integerValueOfText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so INT64_MIN fits; clamp on overflow.
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (!overflow) {
      // Tests whether value * 10 - digit would fall below the minimum, without computing it. With
      // value -922337203685477580, digit 8 gives the limit -922337203685477580 and fits exactly;
      // digit 9 gives -922337203685477579, and value is below that, so it overflows.
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
        overflow = true;
      } else {
        value = value * 10 - digit;
      }
    }
  }
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // The text "9223372036854775808" arrives here as the minimum, which has no positive counterpart,
  // so it becomes the maximum.
  return value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -value;
}

double doubleValueOfText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  // from_chars accepts a leading minus but not a plus.
  if (i < text.size() && text[i] == '+') ++i;
  double d = 0.0;
  // Reads the longest leading number and ignores the rest, whatever the locale: "3.5kg" gives 3.5.
  auto result = std::from_chars(text.data() + i, text.data() + text.size(), d, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    return (i < text.size() && text[i] == '-') ? -HUGE_VAL : HUGE_VAL;
  }
  return result.ec == std::errc() ? d : 0.0;
}

Value Value::fromStrings(const std::vector<std::string>& items) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json j = Json::array();
  for (const auto& s : items) j.push_back(s);
  return Value(std::move(j));
}

// error is written only on failure, so a caller should go by the result and not by the string.
std::optional<Value> Value::parseJson(std::string_view text, std::string* error) {
  if (jsonDepth(text) > kMaxJsonDepth) {
    if (error) *error = "JSON nested deeper than 256 levels";
    return std::nullopt;
  }
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse comes back as a discarded value.
  if (parsed.is_discarded()) {
    if (error) *error = "not valid JSON";
    return std::nullopt;
  }
  return Value(std::move(parsed));
}

Value Value::operator[](std::string_view key) const {
  if (!isObject()) return Value();
  // find() is used because the const operator[] of the json requires the key to exist.
  auto it = json_.find(key);
  if (it == json_.end()) return Value();
  return Value(*it);
}

Value Value::at(size_t index) const {
  if (!isArray() || index >= json_.size()) return Value();
  return Value(json_[index]);
}

bool Value::contains(std::string_view key) const { return isObject() && json_.find(key) != json_.end(); }

// Takes one key per pass: "data.title" looks up "data" (start 0, dot 4), then "title" from start
// 5. A key that itself contains a dot cannot be reached this way. A null or scalar in mid-path
// makes the next lookup absent, which ends the walk.
Value Value::valueForKeyPath(std::string_view path) const {
  Value current = *this;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    current = current[path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)];
    if (dot == std::string_view::npos || current.isAbsent()) return current;
    start = dot + 1;
  }
}

size_t Value::size() const { return (isArray() || isObject()) ? json_.size() : 0; }

std::vector<std::string> Value::keys() const {
  std::vector<std::string> out;
  if (!isObject()) return out;
  // The json object is a sorted map, so keys come in sorted order and not in the order they were
  // set.
  for (auto it = json_.begin(); it != json_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<Value> Value::elements() const {
  std::vector<Value> out;
  if (!isArray()) return out;
  for (const auto& item : json_) out.emplace_back(item);
  return out;
}

void Value::set(const std::string& key, const Value& value) {
  if (!isObject()) {
    // A scalar or an array is left as it is, and the call has no effect.
    if (!isAbsentOrNull()) return;
    json_ = Json::object();
    absent_ = false;
  }
  // Only an absent value erases; null is stored as a member. The conversion above has already
  // happened, so setting an absent value on an absent one leaves an empty object.
  if (value.isAbsent()) {
    json_.erase(key);
  } else {
    json_[key] = value.json_;
  }
}

void Value::append(const Value& value) {
  if (!isArray()) {
    if (!isAbsentOrNull()) return;
    json_ = Json::array();
    absent_ = false;
  }
  // Absence has no form inside an array, so null takes its place and the element still counts.
  json_.push_back(value.absent_ ? Json(nullptr) : value.json_);
}

void Value::remove(const std::string& key) {
  if (isObject()) json_.erase(key);
}

std::string Value::textForm() const {
  if (absent_) return "(null)";
  switch (json_.type()) {
    case Json::value_t::null:
      return "<null>";
    case Json::value_t::boolean:
      return json_.get<bool>() ? "1" : "0";
    case Json::value_t::string:
      return json_.get_ref<const std::string&>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return numberText(json_);
    default:
      return toJson();
  }
}

int64_t Value::integerValue() const {
  if (absent_) return 0;
  switch (json_.type()) {
    case Json::value_t::boolean:
      return json_.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return integerValueOfText(json_.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return json_.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const uint64_t u = json_.get<uint64_t>();
      // A plain cast would turn values above the signed maximum negative.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float:
      return clampToInt64(json_.get<double>());
    default:
      return 0;
  }
}

int32_t Value::intValue() const {
  const int64_t v = integerValue();
  // Clamps instead of cutting off high bits: 4294967296 gives 2147483647, not 0.
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

bool Value::boolValue() const {
  if (absent_) return false;
  if (json_.is_boolean()) return json_.get<bool>();
  // Goes through the double, so 0.5 is true although integerValue() gives 0 for it.
  if (json_.is_number()) return doubleValue() != 0.0;
  if (!json_.is_string()) return false;
  const std::string& s = json_.get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  // Nothing but zeros, or no digits at all, is false. Otherwise the first character after the
  // zeros decides: "007" is true, while the text "0.5" stops at the point and is false, unlike the
  // number 0.5.
  if (i >= s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

double Value::doubleValue() const {
  if (absent_) return 0.0;
  if (json_.is_boolean()) return json_.get<bool>() ? 1.0 : 0.0;
  if (json_.is_number()) return json_.get<double>();
  if (json_.is_string()) return doubleValueOfText(json_.get_ref<const std::string&>());
  return 0.0;
}

std::optional<std::string> Value::stringValue() const {
  if (!isString()) return std::nullopt;
  return json_.get<std::string>();
}

std::string Value::toJson() const {
  if (absent_) return "null";
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  // Strings that did not come from parseJson() have not been checked for it.
  return json_.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison. Absent
// gets its own text because toJson() writes both absent and null as "null".
void PrintTo(const Value& value, std::ostream* os) {
  *os << (value.isAbsent() ? std::string("(absent)") : value.toJson());
}

}  // namespace platform
