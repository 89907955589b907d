#pragma once
// The compiled description of an object graph: its entities, each with typed
// attributes and relationships to other entities. The model decides the
// store's tables and columns, so every name in it must be a plain identifier
// (letters, digits and "_", not starting with a digit or with "Z_", which
// the store keeps for itself); build() refuses anything else.
//
// Objects of an entity are made by the factory of its class name: the one
// registered with registerManagedObjectClass() when there is one, else the
// entity's own default factory. This is how a hand-written subclass takes
// over from the generated base class without the model changing.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

class ManagedObject;

enum class AttributeType {
  String,
  Boolean,
  Integer16,
  Integer32,
  Integer64,
  Double,
  Date,           // seconds since 1970
  Transformable,  // kept in memory as a Value, stored through a named value transformer
};

const char* attributeTypeName(AttributeType type);
bool isNumericAttributeType(AttributeType type);

struct AttributeDescription {
  std::string name;
  AttributeType type = AttributeType::String;
  std::string valueTransformerName;  // Transformable only
  // Objects are looked up by this attribute: the store file keeps an index
  // of it, and each context keeps its unsaved objects by its value, so a
  // fetch for one value costs what it finds, not what the store holds.
  // Text attributes only (build() refuses others).
  bool indexed = false;
};

struct RelationshipDescription {
  std::string name;
  std::string destinationEntity;
  bool toMany = false;  // to-many relationships are ordered
  // A to-one relationship of the destination that points back at the owner.
  // The store keeps it in step when objects join or leave a to-many list.
  std::string inverseName;
};

using ManagedObjectFactory = std::function<std::shared_ptr<ManagedObject>()>;

class EntityDescription {
 public:
  const std::string& name() const { return name_; }
  const std::string& managedObjectClassName() const { return className_; }
  const std::vector<AttributeDescription>& attributes() const { return attributes_; }
  const std::vector<RelationshipDescription>& relationships() const { return relationships_; }
  std::optional<size_t> attributeIndex(const std::string& name) const;
  std::optional<size_t> relationshipIndex(const std::string& name) const;
  // A new, unattached object of the entity's class.
  std::shared_ptr<ManagedObject> makeObject() const;

 private:
  friend class ManagedObjectModel;
  std::string name_;
  std::string className_;
  std::vector<AttributeDescription> attributes_;
  std::vector<RelationshipDescription> relationships_;
  ManagedObjectFactory defaultFactory_;
  std::map<std::string, size_t> attributeIndex_;
  std::map<std::string, size_t> relationshipIndex_;
};

class ManagedObjectModel {
 public:
  struct EntitySpec {
    std::string name;
    std::string className;  // the entity's name when empty
    std::vector<AttributeDescription> attributes;
    std::vector<RelationshipDescription> relationships;
    ManagedObjectFactory defaultFactory;  // a plain ManagedObject when empty
  };

  // Checks the names, the destinations and the inverses; the error names the
  // first problem.
  static std::shared_ptr<const ManagedObjectModel> build(std::string name, std::vector<EntitySpec> entities,
                                                         Error* error = nullptr);

  const std::string& name() const { return name_; }
  const EntityDescription* entityNamed(const std::string& name) const;
  std::vector<const EntityDescription*> entities() const;
  // A text that changes whenever the stored shape of the model changes
  // (entities, attributes and their types, relationships). A store written
  // with one signature cannot be opened with another.
  const std::string& signature() const { return signature_; }

 private:
  ManagedObjectModel() = default;
  std::string name_;
  std::map<std::string, EntityDescription> entities_;
  std::string signature_;
};

// Makes objects of className with factory from now on (an empty factory
// removes the registration). Thread-safe.
void registerManagedObjectClass(const std::string& className, ManagedObjectFactory factory);

}  // namespace platform
