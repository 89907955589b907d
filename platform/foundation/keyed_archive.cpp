/*
 * Stores typed values under keys and carries lists of such coders to JSON text and back. Each
 * value is written inside a one-member object whose member name tags its kind, so the kind
 * survives the round trip and the decode methods can check it. Reading is all or nothing: one
 * malformed item refuses the whole archive. Writer and reader share the archiver name, the version
 * and the tags, so these must change together.
 */
#include "platform/foundation/keyed_archive.h"

namespace platform {
namespace {

constexpr const char* kArchiver = "platform.KeyedArchiver";
// The reader accepts exactly this number, so raising it makes archives written before unreadable
// unless the check there changes too.
constexpr int kVersion = 1;

}  // namespace

void KeyedCoder::encodeObject(const Value& object, const std::string& key) {
  // Encoding an absent value removes the key, so an earlier value of any kind does not linger
  // under it.
  if (object.isAbsent()) {
    entries_.erase(key);
    return;
  }
  entries_[key] = Entry{Kind::Object, object};
}

void KeyedCoder::encodeInt64(int64_t value, const std::string& key) {
  entries_[key] = Entry{Kind::Int64, Value(static_cast<long long>(value))};
}

void KeyedCoder::encodeBool(bool value, const std::string& key) { entries_[key] = Entry{Kind::Bool, Value(value)}; }

void KeyedCoder::encodeDouble(double value, const std::string& key) {
  entries_[key] = Entry{Kind::Double, Value(value)};
}

bool KeyedCoder::containsValueForKey(const std::string& key) const { return entries_.count(key) != 0; }

Value KeyedCoder::decodeObjectForKey(const std::string& key) const {
  auto it = entries_.find(key);
  // The kind must match, with no conversion: a key stored by encodeInt64 gives an absent value
  // here and 0.0 from decodeDoubleForKey. A stored 0 and a missing key also look alike to the
  // number readers; containsValueForKey tells them apart.
  return it != entries_.end() && it->second.kind == Kind::Object ? it->second.value : Value();
}

int64_t KeyedCoder::decodeInt64ForKey(const std::string& key) const {
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.kind == Kind::Int64 ? it->second.value.integerValue() : 0;
}

bool KeyedCoder::decodeBoolForKey(const std::string& key) const {
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.kind == Kind::Bool && it->second.value.boolValue();
}

double KeyedCoder::decodeDoubleForKey(const std::string& key) const {
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.kind == Kind::Double ? it->second.value.doubleValue() : 0.0;
}

std::string KeyedArchiver::archivedDataWithRootObjects(const std::vector<KeyedCoder>& objects) {
  Value::Json list = Value::Json::array();
  for (const auto& object : objects) {
    Value::Json values = Value::Json::object();
    for (const auto& [key, entry] : object.entries_) {
      const char* tag = "$object";
      switch (entry.kind) {
        case KeyedCoder::Kind::Int64: tag = "$int"; break;
        case KeyedCoder::Kind::Bool: tag = "$bool"; break;
        case KeyedCoder::Kind::Double: tag = "$double"; break;
        case KeyedCoder::Kind::Object: break;
      }
      // An Int64 entry of 5 becomes {"$int":5}.
      values[key] = Value::Json{{tag, entry.value.json()}};
    }
    list.push_back(Value::Json{{"$class", object.className_}, {"$values", std::move(values)}});
  }
  Value::Json root{{"$archiver", kArchiver}, {"$version", kVersion}, {"$objects", std::move(list)}};
  return Value(std::move(root)).toJson();
}

// An empty "$objects" array gives an empty vector, which is distinct from the nullopt of a refused
// archive.
std::optional<std::vector<KeyedCoder>> KeyedUnarchiver::unarchiveObjectsWithData(std::string_view data) {
  auto root = Value::parseJson(data);
  if (!root || !root->isObject()) return std::nullopt;
  if ((*root)["$archiver"].stringValue() != std::optional<std::string>(kArchiver)) return std::nullopt;
  if ((*root)["$version"].integerValue() != kVersion) return std::nullopt;
  const Value list = (*root)["$objects"];
  if (!list.isArray()) return std::nullopt;
  std::vector<KeyedCoder> out;
  for (const auto& item : list.elements()) {
    const auto className = item["$class"].stringValue();
    const Value values = item["$values"];
    if (!className || !values.isObject()) return std::nullopt;
    KeyedCoder coder(*className);
    for (const auto& key : values.keys()) {
      const Value wrapped = values[key];
      // Exactly one member is required, so front() below has an element and the tag is
      // unambiguous.
      if (!wrapped.isObject() || wrapped.size() != 1) return std::nullopt;
      const std::string tag = wrapped.keys().front();
      const Value inner = wrapped[tag];
      // "$int" needs a JSON integer, so {"$int":2.5} is refused, as is an unknown tag.
      if (tag == "$object") {
        coder.entries_[key] = KeyedCoder::Entry{KeyedCoder::Kind::Object, inner};
      } else if (tag == "$int" && inner.json().is_number_integer()) {
        coder.entries_[key] = KeyedCoder::Entry{KeyedCoder::Kind::Int64, inner};
      } else if (tag == "$bool" && inner.isBool()) {
        coder.entries_[key] = KeyedCoder::Entry{KeyedCoder::Kind::Bool, inner};
      } else if (tag == "$double" && inner.isNumber()) {
        coder.entries_[key] = KeyedCoder::Entry{KeyedCoder::Kind::Double, inner};
      } else {
        return std::nullopt;
      }
    }
    out.push_back(std::move(coder));
  }
  return out;
}

}  // namespace platform
