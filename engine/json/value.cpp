/*
 * Implements json::Value as a type tag with a small payload that holds a scalar directly or owns a
 * heap text, array store or object store. Every change of content keeps tag and payload in step:
 * construction allocates, release() frees and falls back to null, and assignment builds the new
 * content before swapping it in. Writable access turns a value into the container it needs and
 * adds missing entries, while const access changes nothing and falls back to the shared null. The
 * as... methods convert between types without failing, and parsing and writing are handed to
 * Reader and the writers.
 */
#include "engine/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "engine/json/number.h"
#include "engine/json/reader.h"
#include "engine/json/writer.h"

namespace json {

// The const lookups return a reference to this object when nothing is found. constinit has it set
// up before any dynamic initialization, so static objects elsewhere may use it at once.
constinit const Value Value::null;

// One allocation: the length, the bytes and a NUL terminator.
struct Value::Text {
  // Counts the bytes without the terminator.
  size_t length;
  // The bytes lie directly behind the header, so this works only for a Text allocated by makeText,
  // never for one on the stack or copied as a struct.
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};

namespace {

// Reals convert to integers by truncation toward zero; out-of-range values
// saturate and not-a-number gives 0.
template <typename Int>
Int realToInteger(double value) {
  // Not-a-number has to leave first: it fails both range comparisons below and would reach the
  // cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  // The limits as doubles: the lower one is exact (0 or a power of two), the
  // upper one is a power of two just above the largest value.
  constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::lowest());
  // Computed by halves because the largest value itself may not be exact as a double. For int32_t,
  // 2147483647 / 2 + 1 is 1073741824, and doubled it is 2147483648.
  constexpr double aboveMax = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
  // The cast is undefined outside the range of Int, so both ends are dealt with before it. For an
  // unsigned Int, any negative number gives 0 here.
  if (truncated <= lowest) return std::numeric_limits<Int>::lowest();
  if (truncated >= aboveMax) return std::numeric_limits<Int>::max();
  return static_cast<Int>(truncated);
}

// What an empty raw value reads as.
const char* const kZeroText = "0";

}  // namespace

// Copies the bytes into a new Text that the caller owns. "ab", NUL, "cd" with length 5 is stored
// as "ab" with length 2, so the stored length and strlen always agree.
Value::Text* Value::makeText(const char* data, size_t length) {
  // A text ends at its first NUL byte, as every reader of it sees it.
  if (const void* nul = memchr(data, 0, length)) length = static_cast<size_t>(static_cast<const char*>(nul) - data);
  // The extra byte is for the terminator. Placement new starts the header only; the bytes are
  // filled in below.
  Text* text = new (::operator new(sizeof(Text) + length + 1)) Text{length};
  memcpy(text->data(), data, length);
  text->data()[length] = '\0';
  return text;
}

// A null pointer stands for a text without an allocation and stays null in the copy.
Value::Text* Value::copyText(const Text* text) {
  return text == nullptr ? nullptr : makeText(text->data(), text->length);
}

// Matches the plain operator new in makeText. Text has nothing to destroy, and deleting null does
// nothing.
void Value::releaseText(Text* text) { ::operator delete(text); }

// Containers get their store at once, because the other methods follow the pointer without testing
// it for null. A string starts with a null text, which reads as empty. A type number beyond
// objectValue becomes null, so the order of the ValueType constants matters here.
Value::Value(ValueType type) : payload_{.integer = 0}, type_(type) {
  if (type == arrayValue)
    payload_.array = new ArrayStore();
  else if (type == objectValue)
    payload_.object = new ObjectStore();
  else if (type == rawValue || type == stringValue)
    payload_.text = nullptr;
  else if (type > objectValue)
    type_ = nullValue;
}

// A null pointer gives an empty string value, not a null value.
Value::Value(const char* text) : type_(stringValue) {
  payload_.text = text == nullptr ? nullptr : makeText(text, strlen(text));
}

Value::Value(const std::string& text) : type_(stringValue) {
  payload_.text = makeText(text.data(), text.size());
}

// The payload is first copied as it is, which completes the scalars; owned pointers are then
// replaced by deep copies. If an allocation throws meanwhile, the destructor does not run for this
// unfinished object, so the pointer still shared with other is not freed.
Value::Value(const Value& other) : payload_(other.payload_), type_(other.type_) {
  switch (type_) {
    case rawValue:
    case stringValue:
      payload_.text = copyText(other.payload_.text);
      break;
    case arrayValue:
      payload_.array = new ArrayStore(*other.payload_.array);
      break;
    case objectValue:
      payload_.object = new ObjectStore(*other.payload_.object);
      break;
    default:
      break;
  }
}

Value::~Value() { release(); }

// Frees what the payload owns and leaves a valid null value, so a second release finds nothing to
// free.
void Value::release() noexcept {
  switch (type_) {
    case rawValue:
    case stringValue:
      releaseText(payload_.text);
      break;
    case arrayValue:
      delete payload_.array;
      break;
    case objectValue:
      delete payload_.object;
      break;
    default:
      break;
  }
  type_ = nullValue;
  payload_.integer = 0;
}

// The new text is made before the old one is released, because data may point into this value's
// own text. A failed allocation also leaves the value as it was.
void Value::assignText(const char* data, size_t length) {
  Text* text = makeText(data, length);
  release();
  type_ = stringValue;
  payload_.text = text;
}

// The copy is complete before anything here changes, so assigning a value to itself or one of its
// own members to it works. The old content goes away with copy.
Value& Value::operator=(const Value& other) {
  Value copy(other);
  swap(copy);
  return *this;
}

// Taking the content out first allows the source to be an entry of this value: the old tree is
// destroyed with taken, after the swap.
Value& Value::operator=(Value&& other) noexcept {
  Value taken(std::move(other));
  swap(taken);
  return *this;
}

void Value::swap(Value& other) noexcept {
  std::swap(payload_, other.payload_);
  std::swap(type_, other.type_);
}

uint32_t Value::size() const {
  if (type_ == objectValue) return static_cast<uint32_t>(payload_.object->size());
  if (type_ == arrayValue) {
    if (payload_.array->empty()) return 0;
    // The entries are sorted by index, so the last one has the highest. Indexes 0 and 5 give size
    // 6, although two entries are stored; if only negative indexes are present, the size is 0.
    const int32_t highest = payload_.array->back().index;
    return highest < 0 ? 0 : static_cast<uint32_t>(highest) + 1;
  }
  return 0;
}

int64_t Value::asInt64() const {
  switch (type_) {
    case intValue:
    case int64Value:
      return payload_.integer;
    case uintValue:
    case uint64Value:
      // Values above the int64_t range wrap around: 18446744073709551615 becomes -1.
      return static_cast<int64_t>(payload_.unsignedInteger);
    case realValue:
      return realToInteger<int64_t>(payload_.real);
    case rawValue:
    case stringValue: {
      const char* text = asCString();
      // Hexadecimal is tested before decimal, as a decimal reading would not get past the x.
      if (number::isHexText(text)) return static_cast<int64_t>(number::readHexText(text));
      return number::readSignedDecimal(text);
    }
    case booleanValue:
      return payload_.boolean ? 1 : 0;
    default:
      return 0;
  }
}

// Reals and texts are read here rather than through asInt64 so that the unsigned range applies:
// the real -5.0 saturates to 0, whereas the integer -5 wraps to 18446744073709551611.
uint64_t Value::asUInt64() const {
  switch (type_) {
    case realValue:
      return realToInteger<uint64_t>(payload_.real);
    case rawValue:
    case stringValue: {
      const char* text = asCString();
      if (number::isHexText(text)) return number::readHexText(text);
      return number::readUnsignedDecimal(text);
    }
    default:
      return static_cast<uint64_t>(asInt64());
  }
}

int32_t Value::asInt() const {
  // Reals saturate at the 32-bit limits, while integers below lose their high bits: 4294967297
  // gives 1.
  if (type_ == realValue) return realToInteger<int32_t>(payload_.real);
  // Low 32 bits of the 64-bit reading; for text that is C atoi on LP64.
  return static_cast<int32_t>(static_cast<uint32_t>(asInt64()));
}

uint32_t Value::asUInt() const {
  if (type_ == realValue) return realToInteger<uint32_t>(payload_.real);
  return static_cast<uint32_t>(asUInt64());
}

double Value::asDouble() const {
  switch (type_) {
    case intValue:
    case int64Value:
      return static_cast<double>(payload_.integer);
    case uintValue:
    case uint64Value:
      return static_cast<double>(payload_.unsignedInteger);
    case realValue:
      return payload_.real;
    case rawValue:
    case stringValue: {
      const char* text = asCString();
      if (number::isHexText(text)) return static_cast<double>(number::readHexText(text));
      return number::readReal(text);
    }
    case booleanValue:
      return payload_.boolean ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

// Numbers are true when not zero and containers when they hold an entry. An empty raw value reads
// as "0" and is therefore false.
bool Value::asBool() const {
  switch (type_) {
    case intValue:
    case int64Value:
      return payload_.integer != 0;
    case uintValue:
    case uint64Value:
      return payload_.unsignedInteger != 0;
    case realValue:
      return payload_.real != 0.0;
    case rawValue:
    case stringValue:
      // C atoi of the text; no hex reading here.
      return static_cast<int32_t>(static_cast<uint32_t>(number::readSignedDecimal(asCString()))) != 0;
    case booleanValue:
      return payload_.boolean;
    case arrayValue:
      return !payload_.array->empty();
    case objectValue:
      return !payload_.object->empty();
    default:
      return false;
  }
}

std::string Value::asString() const {
  char buffer[32];
  switch (type_) {
    case intValue:
    case int64Value:
      return valueToString(payload_.integer);
    case uintValue:
    case uint64Value:
      return valueToString(payload_.unsignedInteger);
    case realValue:
      return std::string(buffer, number::formatReal(payload_.real, buffer));
    case rawValue:
      // Goes through asCString so that an empty raw value gives "0", unlike an empty string value.
      return asCString();
    case stringValue:
      return payload_.text == nullptr ? std::string() : std::string(payload_.text->data(), payload_.text->length);
    case booleanValue:
      return payload_.boolean ? "true" : "false";
    case arrayValue:
      return "[object Array]";
    case objectValue:
      return "[object]";
    default:
      return std::string();
  }
}

// The result is never null. It points into this value for non-empty texts, so it must not be used
// after the value is changed or destroyed. Types other than string and raw give "", without any
// conversion.
const char* Value::asCString() const {
  if (type_ == stringValue) return payload_.text == nullptr ? "" : payload_.text->data();
  if (type_ == rawValue)
    return payload_.text == nullptr || payload_.text->length == 0 ? kZeroText : payload_.text->data();
  return "";
}

// Finds or creates the entry and keeps the store sorted by index, on which size() and both
// searches rely. The value must already be an array. An insertion may move the other entries, so
// references obtained earlier should not be kept across it.
Value& Value::arrayEntry(int index) {
  ArrayStore& entries = *payload_.array;
  // An index above the highest goes straight to the end, which makes filling in ascending order
  // cheap.
  if (entries.empty() || entries.back().index < index) {
    entries.push_back(ArrayEntry{index, Value()});
    return entries.back().value;
  }
  // Dense arrays keep index i at position i.
  if (index >= 0 && static_cast<size_t>(index) < entries.size() && entries[static_cast<size_t>(index)].index == index)
    return entries[static_cast<size_t>(index)].value;
  // Needed once there are gaps. With indexes 0 and 5 stored, 5 sits at position 1 and is found
  // here, and a request for 3 is inserted between them.
  auto it = std::lower_bound(entries.begin(), entries.end(), index,
                             [](const ArrayEntry& entry, int wanted) { return entry.index < wanted; });
  if (it != entries.end() && it->index == index) return it->value;
  return entries.insert(it, ArrayEntry{index, Value()})->value;
}

// The same search as arrayEntry, but a missing index or a value that is no array gives nullptr and
// nothing is inserted.
const Value* Value::findEntry(int index) const {
  if (type_ != arrayValue) return nullptr;
  const ArrayStore& entries = *payload_.array;
  if (index >= 0 && static_cast<size_t>(index) < entries.size() && entries[static_cast<size_t>(index)].index == index)
    return &entries[static_cast<size_t>(index)].value;
  auto it = std::lower_bound(entries.begin(), entries.end(), index,
                             [](const ArrayEntry& entry, int wanted) { return entry.index < wanted; });
  return it != entries.end() && it->index == index ? &it->value : nullptr;
}

Value& Value::objectMember(std::string_view name) {
  // Member names end at their first NUL byte, like every other text.
  if (const size_t nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  ObjectStore& members = *payload_.object;
  // lower_bound yields either the member itself or the place where it belongs, so it also serves
  // as the hint and a new name needs no second search.
  auto it = members.lower_bound(name);
  if (it == members.end() || it->first != name) it = members.emplace_hint(it, std::string(name), Value());
  return it->second;
}

const Value* Value::findMember(std::string_view name) const {
  if (type_ != objectValue) return nullptr;
  // Cut in the same way as in objectMember; otherwise a member written under a name with a NUL in
  // it could not be found by that name.
  if (const size_t nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  auto it = payload_.object->find(name);
  return it == payload_.object->end() ? nullptr : &it->second;
}

// Writing by index to anything but an array replaces the whole value with an empty array first, so
// its previous content is lost. Reading through a non-const Value also adds the entry.
Value& Value::operator[](int index) {
  if (type_ != arrayValue) *this = Value(arrayValue);
  return arrayEntry(index);
}

// As with an index, a value that is no object is discarded and becomes an empty object.
Value& Value::operator[](const char* name) {
  if (type_ != objectValue) *this = Value(objectValue);
  return objectMember(name);
}

Value& Value::operator[](const std::string& name) {
  if (type_ != objectValue) *this = Value(objectValue);
  return objectMember(name);
}

// A missing entry gives the shared null, so lookups can be chained without checks between them.
const Value& Value::operator[](int index) const {
  const Value* entry = findEntry(index);
  return entry != nullptr ? *entry : null;
}

const Value& Value::get(const char* name) const {
  const Value* member = findMember(name);
  return member != nullptr ? *member : null;
}

const Value& Value::get(const std::string& name) const {
  const Value* member = findMember(name);
  return member != nullptr ? *member : null;
}

// The fallback stands in only for a missing member: one that is present but null is returned as
// null. The result is a copy, so a temporary may be passed as fallback.
Value Value::get(const char* name, const Value& fallback) const {
  const Value* member = findMember(name);
  return member != nullptr ? *member : fallback;
}

Value Value::get(const std::string& name, const Value& fallback) const {
  const Value* member = findMember(name);
  return member != nullptr ? *member : fallback;
}

// A member whose value is null counts as present.
bool Value::isMember(const char* name) const { return findMember(name) != nullptr; }

bool Value::isMember(const std::string& name) const { return findMember(name) != nullptr; }

Value& Value::append(const Value& value) {
  // Copy first: the value may live inside this one, which the writable
  // access below may reshape.
  Value copy(value);
  // The new index is the size, not the number of stored entries: after indexes 0 and 5 the value
  // goes to 6. A null value becomes an array with this one entry.
  Value& slot = (*this)[static_cast<int>(size())];
  slot = std::move(copy);
  return slot;
}

// Empties a container but keeps its type; other values are left unchanged.
void Value::clear() {
  if (type_ == arrayValue)
    payload_.array->clear();
  else if (type_ == objectValue)
    payload_.object->clear();
}

std::vector<std::string> Value::getMemberNames() const {
  std::vector<std::string> names;
  if (type_ != objectValue) return names;
  names.reserve(payload_.object->size());
  // The names come in the order of the object store, not in the order they were added.
  for (const auto& member : *payload_.object) names.push_back(member.first);
  return names;
}

// kind_ records which of the two positions is in use. A value that is no container gives a default
// iterator, here and in end(). For an array the range covers stored entries only, so gaps are not
// part of it.
Value::iterator Value::begin() {
  iterator it;
  if (type_ == arrayValue) {
    it.kind_ = iterator::kArray;
    it.entry_ = payload_.array->data();
  } else if (type_ == objectValue) {
    it.kind_ = iterator::kObject;
    it.member_ = payload_.object->begin();
  }
  return it;
}

Value::iterator Value::end() {
  iterator it;
  if (type_ == arrayValue) {
    it.kind_ = iterator::kArray;
    // One past the last stored entry, which for a sparse array is less than size() positions from
    // the start.
    it.entry_ = payload_.array->data() + payload_.array->size();
  } else if (type_ == objectValue) {
    it.kind_ = iterator::kObject;
    it.member_ = payload_.object->end();
  }
  return it;
}

Value::const_iterator Value::begin() const {
  const_iterator it;
  if (type_ == arrayValue) {
    it.kind_ = const_iterator::kArray;
    it.entry_ = payload_.array->data();
  } else if (type_ == objectValue) {
    it.kind_ = const_iterator::kObject;
    it.member_ = payload_.object->cbegin();
  }
  return it;
}

Value::const_iterator Value::end() const {
  const_iterator it;
  if (type_ == arrayValue) {
    it.kind_ = const_iterator::kArray;
    it.entry_ = payload_.array->data() + payload_.array->size();
  } else if (type_ == objectValue) {
    it.kind_ = const_iterator::kObject;
    it.member_ = payload_.object->cend();
  }
  return it;
}

// The Reader is local, so a caller that needs the error text must use a Reader directly; here only
// the result flag remains.
bool Value::parse(const std::string& text, bool collectComments) {
  Reader reader;
  return reader.parse(text, *this, collectComments);
}

std::string Value::toStyledString() const {
  StyledWriter writer;
  return writer.write(*this);
}

std::string Value::toFastString() const {
  FastWriter writer;
  return writer.write(*this);
}

}  // namespace json
