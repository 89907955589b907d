#pragma once
// A dynamic value for JSON-like data (replies of services, user information of
// errors and notifications, archived records). It is null, a boolean, a
// number, a string, an array or an object, as JSON has them, or absent: what
// a lookup of a missing key or index gives back.
//
// The text and number readings follow the platform's rules, on which the
// application's parsing relies:
//   textForm():     a string is itself, a number its decimal text, a boolean
//                   "1" or "0", absent "(null)", null "<null>", arrays and
//                   objects compact JSON;
//   integerValue(): for text, optional leading white space, an optional sign
//                   and the leading decimal digits ("12abc" -> 12, "abc" -> 0),
//                   clamped to the 64-bit range; numbers are truncated and
//                   clamped; booleans are 1 or 0; anything else 0;
//   intValue():     the same, clamped to the 32-bit range;
//   boolValue():    numbers != 0; text after white space, sign and leading
//                   zeros starting with "Y", "y", "T", "t" or a digit 1-9;
//   doubleValue():  numbers as they are, text by its leading number.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

class Value {
 public:
  using Json = nlohmann::json;

  Value() = default;  // absent
  Value(std::nullptr_t) : json_(nullptr), absent_(false) {}
  Value(bool b) : json_(b), absent_(false) {}
  Value(int v) : json_(v), absent_(false) {}
  Value(long v) : json_(v), absent_(false) {}
  Value(long long v) : json_(v), absent_(false) {}
  Value(unsigned v) : json_(v), absent_(false) {}
  Value(unsigned long v) : json_(v), absent_(false) {}
  Value(unsigned long long v) : json_(v), absent_(false) {}
  Value(double v) : json_(v), absent_(false) {}
  Value(const char* s) : json_(s ? Json(s) : Json(nullptr)), absent_(false) {}
  Value(std::string s) : json_(std::move(s)), absent_(false) {}
  Value(std::string_view s) : json_(std::string(s)), absent_(false) {}
  Value(Json j) : json_(std::move(j)), absent_(false) {}

  static Value null() { return Value(nullptr); }
  static Value array() { return Value(Json::array()); }
  static Value object() { return Value(Json::object()); }
  static Value fromStrings(const std::vector<std::string>& items);

  // Parses JSON text. Top-level scalars are accepted; nesting deeper than
  // 256 levels, invalid UTF-8 and trailing text are errors. Null members stay.
  static std::optional<Value> parseJson(std::string_view text, std::string* error = nullptr);

  bool isAbsent() const { return absent_; }
  bool isNull() const { return !absent_ && json_.is_null(); }
  bool isAbsentOrNull() const { return absent_ || json_.is_null(); }
  bool isBool() const { return !absent_ && json_.is_boolean(); }
  bool isNumber() const { return !absent_ && json_.is_number(); }
  bool isString() const { return !absent_ && json_.is_string(); }
  bool isArray() const { return !absent_ && json_.is_array(); }
  bool isObject() const { return !absent_ && json_.is_object(); }

  // Members and elements; absent when missing or when this is not an object
  // (array).
  Value operator[](std::string_view key) const;
  Value operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  Value at(size_t index) const;
  bool contains(std::string_view key) const;
  // Dotted key path through nested objects ("data.title").
  Value valueForKeyPath(std::string_view path) const;
  // Number of elements or members; 0 for everything else.
  size_t size() const;
  std::vector<std::string> keys() const;
  std::vector<Value> elements() const;

  // Changes; set() turns an absent or null value into an object, append() into
  // an array. Setting an absent value removes the key.
  void set(const std::string& key, const Value& value);
  void append(const Value& value);
  void remove(const std::string& key);

  std::string textForm() const;
  int64_t integerValue() const;
  int32_t intValue() const;
  bool boolValue() const;
  double doubleValue() const;
  // The string itself; nullopt when this is not a string.
  std::optional<std::string> stringValue() const;

  // Compact JSON; absent values write as null.
  std::string toJson() const;
  const Json& json() const { return json_; }

  friend bool operator==(const Value& a, const Value& b) {
    return a.absent_ == b.absent_ && (a.absent_ || a.json_ == b.json_);
  }
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  Json json_;
  bool absent_ = true;
};

// Leading-integer reading of a text, as integerValue() does it.
int64_t integerValueOfText(std::string_view text);
// Leading-number reading of a text, as doubleValue() does it.
double doubleValueOfText(std::string_view text);

void PrintTo(const Value& value, std::ostream* os);

}  // namespace platform
