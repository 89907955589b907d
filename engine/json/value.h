#pragma once
// json::Value is the engine's one dynamic value: configuration, service
// answers, state replies and every other JSON document pass through it. It is
// a value type with deep copies. Conversions are lenient and never fail: a
// number stored as text converts to a number, text converts from any scalar,
// a missing member reads as null, and an accessor of the wrong kind yields 0,
// false, the empty text or null. Object members are kept in ascending byte
// order of their names; arrays are sparse (only touched indices are stored,
// the size is the highest stored index plus one).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

class Reader;

// The numbers are fixed; the writers switch on them.
enum ValueType : uint8_t {
  nullValue = 0,
  intValue = 1,
  uintValue = 2,
  int64Value = 3,
  uint64Value = 4,
  realValue = 5,
  rawValue = 6,     // text written without quotes
  stringValue = 7,  // text written quoted
  booleanValue = 8,
  arrayValue = 9,
  objectValue = 10,
};

class Value {
  struct ArrayEntry;
  using ArrayStore = std::vector<ArrayEntry>;  // ascending index order
  using ObjectStore = std::map<std::string, Value, std::less<>>;

 public:
  // The shared null that read-only accessors return for absent entries.
  static const Value null;

  // Iterates the entries of an array or object in key order. The iterators of
  // any other value are empty: they compare equal to each other and never to
  // a real iterator.
  template <bool Const>
  class IteratorBase {
   public:
    using ValueRef = std::conditional_t<Const, const Value&, Value&>;
    using ValuePtr = std::conditional_t<Const, const Value*, Value*>;
    using ArrayPtr = std::conditional_t<Const, const ArrayEntry*, ArrayEntry*>;
    using ObjectIt = std::conditional_t<Const, ObjectStore::const_iterator, ObjectStore::iterator>;

    IteratorBase() = default;
    ValueRef operator*() const;
    ValuePtr operator->() const { return &**this; }
    IteratorBase& operator++();
    IteratorBase operator++(int) {
      IteratorBase before = *this;
      ++*this;
      return before;
    }
    bool operator==(const IteratorBase& other) const;
    bool operator!=(const IteratorBase& other) const { return !(*this == other); }
    // The entry's member name; the empty text for array entries.
    const std::string& memberName() const;

   private:
    friend class Value;
    enum Kind : uint8_t { kEmpty, kArray, kObject };
    Kind kind_ = kEmpty;
    ArrayPtr entry_ = nullptr;
    ObjectIt member_{};
  };
  using iterator = IteratorBase<false>;
  using const_iterator = IteratorBase<true>;

  constexpr Value() noexcept : payload_{.integer = 0}, type_(nullValue) {}
  // Integers and bool become 0 and false, texts are absent, containers empty.
  Value(ValueType type);  // NOLINT: implicit on purpose (json::arrayValue)
  Value(int32_t value) noexcept : payload_{.integer = value}, type_(intValue) {}
  Value(uint32_t value) noexcept : payload_{.unsignedInteger = value}, type_(uintValue) {}
  Value(int64_t value) noexcept : payload_{.integer = value}, type_(int64Value) {}
  Value(uint64_t value) noexcept : payload_{.unsignedInteger = value}, type_(uint64Value) {}
  Value(long long value) noexcept : Value(static_cast<int64_t>(value)) {}
  Value(unsigned long long value) noexcept : Value(static_cast<uint64_t>(value)) {}
  Value(double value) noexcept : payload_{.real = value}, type_(realValue) {}
  Value(bool value) noexcept : payload_{.boolean = value}, type_(booleanValue) {}
  // Texts end at their first NUL byte.
  Value(const char* text);
  Value(const std::string& text);
  Value(const Value& other);
  Value(Value&& other) noexcept : payload_(other.payload_), type_(other.type_) {
    other.type_ = nullValue;
    other.payload_.integer = 0;
  }
  ~Value();
  // Copies first and swaps, so assigning a value to itself or to one of its
  // own members is safe.
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  void swap(Value& other) noexcept;

  ValueType type() const { return type_; }
  bool isNull() const { return type_ == nullValue; }
  bool isArray() const { return type_ == arrayValue || type_ == nullValue; }
  bool isObject() const { return type_ == objectValue || type_ == nullValue; }
  // Object: member count; array: highest stored index plus one; else 0.
  uint32_t size() const;
  bool isValidIndex(uint32_t index) const { return index < size(); }

  int32_t asInt() const;
  uint32_t asUInt() const;
  int64_t asInt64() const;
  uint64_t asUInt64() const;
  double asDouble() const;
  bool asBool() const;
  std::string asString() const;
  // Points into the value: a string's or raw text's bytes, else "".
  const char* asCString() const;

  // Writable access: a value of another type first becomes an empty array
  // (object), then the entry is inserted as null when absent.
  Value& operator[](int index);
  Value& operator[](const char* name);
  Value& operator[](const std::string& name);
  // Read-only access: the entry, or null when it does not exist.
  const Value& operator[](int index) const;
  const Value& get(const char* name) const;
  const Value& get(const std::string& name) const;
  // A copy of the member, or of fallback when the member does not exist.
  Value get(const char* name, const Value& fallback) const;
  Value get(const std::string& name, const Value& fallback) const;
  bool isMember(const char* name) const;
  bool isMember(const std::string& name) const;
  // Stores a copy of the value at index size(). On null this makes a
  // one-entry array; on an object or scalar the size is taken first (the
  // member count, or 0) and the value then becomes an array holding only that
  // index.
  Value& append(const Value& value);
  // Empties an array or object (keeping its type); other values stay.
  void clear();
  std::vector<std::string> getMemberNames() const;

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Reads text into this value; comments are skipped.
  bool parse(const std::string& text, bool collectComments = false);
  std::string toStyledString() const;
  std::string toFastString() const;

 private:
  friend class Reader;
  struct Text;  // length-prefixed heap text with a NUL terminator

  union Payload {
    int64_t integer;
    uint64_t unsignedInteger;
    double real;
    bool boolean;
    Text* text;
    ArrayStore* array;
    ObjectStore* object;
  };

  static Text* makeText(const char* data, size_t length);
  static Text* copyText(const Text* text);
  static void releaseText(Text* text);
  void release() noexcept;
  // Makes this a string value holding a copy of the bytes.
  void assignText(const char* data, size_t length);
  // Writable lookups into the containers, creating the entry when absent.
  Value& arrayEntry(int index);
  Value& objectMember(std::string_view name);
  const Value* findMember(std::string_view name) const;
  const Value* findEntry(int index) const;

  Payload payload_;
  ValueType type_;
};

struct Value::ArrayEntry {
  int32_t index;
  Value value;
};

template <bool Const>
typename Value::IteratorBase<Const>::ValueRef Value::IteratorBase<Const>::operator*() const {
  if (kind_ == kArray) return entry_->value;
  if (kind_ == kObject) return member_->second;
  return const_cast<ValueRef>(Value::null);
}

template <bool Const>
Value::IteratorBase<Const>& Value::IteratorBase<Const>::operator++() {
  if (kind_ == kArray)
    ++entry_;
  else if (kind_ == kObject)
    ++member_;
  return *this;
}

template <bool Const>
bool Value::IteratorBase<Const>::operator==(const IteratorBase& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == kArray) return entry_ == other.entry_;
  if (kind_ == kObject) return member_ == other.member_;
  return true;
}

template <bool Const>
const std::string& Value::IteratorBase<Const>::memberName() const {
  static const std::string empty;
  if (kind_ == kObject) return member_->first;
  return empty;
}

}  // namespace json
