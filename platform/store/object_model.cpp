#include "platform/store/object_model.h"

#include <sqlite3.h>

#include <mutex>
#include <set>

#include "platform/store/managed_object.h"
#include "platform/store/store_error.h"

namespace platform {
namespace {

std::mutex& classRegistryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, ManagedObjectFactory>& classRegistry() {
  static std::map<std::string, ManagedObjectFactory> registry;
  return registry;
}

// Plain identifiers only: the names become table and column names.
bool isPlainIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  if (name.rfind("Z_", 0) == 0) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool fail(Error* error, const std::string& text) {
  if (error) *error = makeStoreError(StoreErrorCode::InvalidModel, text);
  return false;
}

}  // namespace

Error makeStoreError(StoreErrorCode code, const std::string& description) {
  Value info = Value::object();
  info.set("description", description);
  return Error(kStoreErrorDomain, static_cast<int64_t>(code), info);
}

bool isStoreDamage(const Error& error) {
  return error.domain == kStoreErrorDomain && error.code == static_cast<int64_t>(StoreErrorCode::Damaged);
}

bool isStoreLocked(const Error& error) {
  const Value code = error.userInfo["sqliteErrorCode"];
  return error.domain == kStoreErrorDomain && code.isNumber() && (code.intValue() & 0xff) == SQLITE_BUSY;
}

const char* attributeTypeName(AttributeType type) {
  switch (type) {
    case AttributeType::String: return "string";
    case AttributeType::Boolean: return "boolean";
    case AttributeType::Integer16: return "integer16";
    case AttributeType::Integer32: return "integer32";
    case AttributeType::Integer64: return "integer64";
    case AttributeType::Double: return "double";
    case AttributeType::Date: return "date";
    case AttributeType::Transformable: return "transformable";
  }
  return "unknown";
}

bool isNumericAttributeType(AttributeType type) {
  switch (type) {
    case AttributeType::Boolean:
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Double:
      return true;
    default:
      return false;
  }
}

std::optional<size_t> EntityDescription::attributeIndex(const std::string& name) const {
  auto it = attributeIndex_.find(name);
  if (it == attributeIndex_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> EntityDescription::relationshipIndex(const std::string& name) const {
  auto it = relationshipIndex_.find(name);
  if (it == relationshipIndex_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ManagedObject> EntityDescription::makeObject() const {
  ManagedObjectFactory factory;
  {
    std::lock_guard<std::mutex> lock(classRegistryMutex());
    auto it = classRegistry().find(className_);
    if (it != classRegistry().end()) factory = it->second;
  }
  if (!factory) factory = defaultFactory_;
  if (!factory) return std::make_shared<ManagedObject>();
  return factory();
}

void registerManagedObjectClass(const std::string& className, ManagedObjectFactory factory) {
  std::lock_guard<std::mutex> lock(classRegistryMutex());
  if (factory) {
    classRegistry()[className] = std::move(factory);
  } else {
    classRegistry().erase(className);
  }
}

std::shared_ptr<const ManagedObjectModel> ManagedObjectModel::build(std::string name, std::vector<EntitySpec> specs,
                                                                    Error* error) {
  std::shared_ptr<ManagedObjectModel> model(new ManagedObjectModel());
  model->name_ = std::move(name);
  for (auto& spec : specs) {
    if (!isPlainIdentifier(spec.name)) {
      fail(error, "entity name \"" + spec.name + "\" is not a plain identifier");
      return nullptr;
    }
    if (model->entities_.count(spec.name)) {
      fail(error, "entity \"" + spec.name + "\" is declared twice");
      return nullptr;
    }
    EntityDescription entity;
    entity.name_ = spec.name;
    entity.className_ = spec.className.empty() ? spec.name : spec.className;
    entity.defaultFactory_ = std::move(spec.defaultFactory);
    std::set<std::string> names;
    for (auto& a : spec.attributes) {
      if (!isPlainIdentifier(a.name) || !names.insert(a.name).second) {
        fail(error, "attribute \"" + a.name + "\" of " + spec.name + " is not a plain identifier or is repeated");
        return nullptr;
      }
      if (a.indexed && a.type != AttributeType::String) {
        fail(error, "attribute \"" + a.name + "\" of " + spec.name + " is indexed but does not hold text");
        return nullptr;
      }
      entity.attributeIndex_[a.name] = entity.attributes_.size();
      entity.attributes_.push_back(std::move(a));
    }
    for (auto& r : spec.relationships) {
      if (!isPlainIdentifier(r.name) || !names.insert(r.name).second) {
        fail(error, "relationship \"" + r.name + "\" of " + spec.name + " is not a plain identifier or is repeated");
        return nullptr;
      }
      entity.relationshipIndex_[r.name] = entity.relationships_.size();
      entity.relationships_.push_back(std::move(r));
    }
    model->entities_.emplace(entity.name_, std::move(entity));
  }

  // Destinations and inverses, now that every entity is known.
  for (const auto& [entityName, entity] : model->entities_) {
    for (const auto& r : entity.relationships_) {
      auto dest = model->entities_.find(r.destinationEntity);
      if (dest == model->entities_.end()) {
        fail(error, entityName + "." + r.name + " leads to an unknown entity \"" + r.destinationEntity + "\"");
        return nullptr;
      }
      if (r.inverseName.empty()) continue;
      auto inverse = dest->second.relationshipIndex(r.inverseName);
      if (!r.toMany || !inverse || dest->second.relationships_[*inverse].toMany ||
          dest->second.relationships_[*inverse].destinationEntity != entityName) {
        fail(error, entityName + "." + r.name + ": the inverse must be a to-one of " + r.destinationEntity +
                        " leading back to " + entityName);
        return nullptr;
      }
    }
  }

  std::string signature = model->name_;
  for (const auto& [entityName, entity] : model->entities_) {
    signature += "|" + entityName + "(";
    for (const auto& a : entity.attributes_) signature += a.name + ":" + attributeTypeName(a.type) + ",";
    for (const auto& r : entity.relationships_) {
      signature += r.name + (r.toMany ? "->>" : "->") + r.destinationEntity + ",";
    }
    signature += ")";
  }
  model->signature_ = std::move(signature);
  return model;
}

const EntityDescription* ManagedObjectModel::entityNamed(const std::string& name) const {
  auto it = entities_.find(name);
  return it == entities_.end() ? nullptr : &it->second;
}

std::vector<const EntityDescription*> ManagedObjectModel::entities() const {
  std::vector<const EntityDescription*> out;
  for (const auto& [name, entity] : entities_) out.push_back(&entity);
  return out;
}

}  // namespace platform
