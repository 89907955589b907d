#pragma once
// The identity of one stored object: its entity and a key the store hands
// out when the object is inserted. An identifier is permanent from the
// insertion on, so an object inserted in one context is found by the same
// identifier in its parent once it has been saved there, and in the store
// file after that (also after the file is opened again).
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class ManagedObjectID {
 public:
  ManagedObjectID() = default;  // refers to nothing
  ManagedObjectID(std::string entityName, int64_t primaryKey)
      : entityName_(std::move(entityName)), primaryKey_(primaryKey) {}

  const std::string& entityName() const { return entityName_; }
  int64_t primaryKey() const { return primaryKey_; }
  bool isTemporaryID() const { return false; }
  bool isNull() const { return primaryKey_ <= 0; }
  // "x-store:///Match/p12"
  std::string URIRepresentation() const { return "x-store:///" + entityName_ + "/p" + std::to_string(primaryKey_); }

  friend bool operator==(const ManagedObjectID&, const ManagedObjectID&) = default;
  friend auto operator<=>(const ManagedObjectID&, const ManagedObjectID&) = default;

 private:
  std::string entityName_;
  int64_t primaryKey_ = 0;
};

}  // namespace platform

template <>
struct std::hash<platform::ManagedObjectID> {
  size_t operator()(const platform::ManagedObjectID& id) const noexcept {
    return std::hash<std::string>()(id.entityName()) * 31u + std::hash<int64_t>()(id.primaryKey());
  }
};
