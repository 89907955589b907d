#pragma once
// Keyed archives: a list of objects, each a class name and keyed values
// (integers at full 64-bit width, booleans, reals, and objects: any value,
// texts included), written as self-describing JSON. The unarchiver rejects
// anything that is not such an archive, so a damaged file reads as nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

// The keyed values of one object, written by its encoder and read by its
// decoder.
class KeyedCoder {
 public:
  explicit KeyedCoder(std::string className = "") : className_(std::move(className)) {}
  const std::string& className() const { return className_; }

  // An absent object writes nothing, so the key reads back as absent.
  void encodeObject(const Value& object, const std::string& key);
  void encodeInt64(int64_t value, const std::string& key);
  void encodeBool(bool value, const std::string& key);
  void encodeDouble(double value, const std::string& key);

  bool containsValueForKey(const std::string& key) const;
  // Absent when the key is missing or holds no object.
  Value decodeObjectForKey(const std::string& key) const;
  // 0 / false / 0.0 when the key is missing or holds another kind.
  int64_t decodeInt64ForKey(const std::string& key) const;
  bool decodeBoolForKey(const std::string& key) const;
  double decodeDoubleForKey(const std::string& key) const;

 private:
  friend class KeyedArchiver;
  friend class KeyedUnarchiver;
  enum class Kind { Object, Int64, Bool, Double };
  struct Entry {
    Kind kind;
    Value value;
  };
  std::string className_;
  std::map<std::string, Entry> entries_;
};

class KeyedArchiver {
 public:
  static std::string archivedDataWithRootObjects(const std::vector<KeyedCoder>& objects);
};

class KeyedUnarchiver {
 public:
  static std::optional<std::vector<KeyedCoder>> unarchiveObjectsWithData(std::string_view data);
};

}  // namespace platform
