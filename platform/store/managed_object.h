#pragma once
// An object of the store: an instance of one entity, living in one context.
//
// Attributes are read and written by name as Values, in the form their type
// keeps (see coerceAttributeValue in store_internal.h: text, boolean, 64-bit
// integer, double for numbers and dates, any Value for transformable
// attributes); an absent Value is "no value". Setters tell the attribute's
// observers (ObservableObject); the primitive forms change the value
// silently. Observers of a numeric attribute's scalar key ("isHomeValue")
// are told when the attribute ("isHome") changes.
//
// Relationships hold objects of the same context. A to-many relationship is
// an ordered set: an object appears in it at most once. When a to-many
// relationship names an inverse, an object that joins the list has its
// inverse to-one set to the owner, and one that leaves it has it cleared
// (when it still points at the owner). Index-based edits tell ordered-change
// observers the kind of change and the indexes.
//
// Objects are made by their context (ManagedObjectContext::insertNewObject,
// fetches, objectWithID) and used on that context's thread. After a rollback
// drops an inserted object it has no context any more and its relationships
// read as empty.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "platform/store/managed_object_id.h"
#include "platform/store/object_model.h"
#include "platform/store/store_internal.h"

namespace platform {

class ManagedObject;
class ManagedObjectContext;

using IndexSet = std::set<size_t>;

// An ordered collection of distinct objects (by identity).
template <typename T>
class OrderedSet {
 public:
  OrderedSet() = default;
  OrderedSet(std::initializer_list<std::shared_ptr<T>> objects) {
    for (const auto& o : objects) addObject(o);
  }
  explicit OrderedSet(const std::vector<std::shared_ptr<T>>& objects) {
    for (const auto& o : objects) addObject(o);
  }
  // The objects of type T among objects, in order.
  template <typename U>
  static OrderedSet fromObjects(const std::vector<std::shared_ptr<U>>& objects) {
    OrderedSet set;
    for (const auto& o : objects) set.addObject(std::dynamic_pointer_cast<T>(o));
    return set;
  }

  size_t count() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::shared_ptr<T>& objectAtIndex(size_t index) const { return items_.at(index); }
  const std::shared_ptr<T>& operator[](size_t index) const { return items_.at(index); }
  std::optional<size_t> indexOfObject(const std::shared_ptr<T>& object) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] == object) return i;
    }
    return std::nullopt;
  }
  bool containsObject(const std::shared_ptr<T>& object) const { return indexOfObject(object).has_value(); }
  // Null objects and objects already present are ignored.
  void addObject(const std::shared_ptr<T>& object) {
    if (object && !containsObject(object)) items_.push_back(object);
  }
  void removeObject(const std::shared_ptr<T>& object) {
    if (auto i = indexOfObject(object)) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*i));
  }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<std::shared_ptr<T>>& array() const { return items_; }
  template <typename U = ManagedObject>
  std::vector<std::shared_ptr<U>> objectsAs() const {
    return std::vector<std::shared_ptr<U>>(items_.begin(), items_.end());
  }

  friend bool operator==(const OrderedSet& a, const OrderedSet& b) { return a.items_ == b.items_; }

 private:
  std::vector<std::shared_ptr<T>> items_;
};

enum class KeyValueChange { Setting, Insertion, Removal, Replacement };

struct OrderedChange {
  KeyValueChange kind = KeyValueChange::Setting;
  IndexSet indexes;  // empty for Setting
};

class ManagedObject : public ObservableObject, public std::enable_shared_from_this<ManagedObject> {
 public:
  using OrderedChangeObserver = std::function<void(const std::string& key, const OrderedChange& change)>;

  ManagedObject() = default;
  ~ManagedObject() override = default;

  // Null until the object is attached to a context.
  const EntityDescription* entity() const { return entity_; }
  ManagedObjectID objectID() const { return id_; }
  std::shared_ptr<ManagedObjectContext> managedObjectContext() const;
  // Inserted into its context and not saved there yet.
  bool isInserted() const;
  // Attributes or relationships differ from the last save (or load).
  bool hasChanges() const;

  // Attributes by name; numeric attributes also by their scalar key
  // ("isHomeValue": the number, 0 without a value); relationships as an
  // array of the objects' URI texts. Unknown keys give absent.
  Value valueForKey(const std::string& key) const override;
  // Attributes only; the value is converted to the attribute's type. Unknown
  // keys are ignored.
  void setValueForKey(const Value& value, const std::string& key);
  Value primitiveValueForKey(const std::string& key) const;
  void setPrimitiveValueForKey(const Value& value, const std::string& key);
  // An attribute as the context last saved or loaded it: for an object of a
  // context on the store, what the store file holds; absent for an unknown
  // key.
  Value committedValueForKey(const std::string& key) const;

  // For a numeric attribute's scalar key ("isHomeValue"): the attribute
  // ("isHome"); for other keys nothing.
  static std::vector<std::string> keyPathsForValuesAffectingValueForKey(const EntityDescription& entity,
                                                                       const std::string& key);

  // To-one relationships.
  std::shared_ptr<ManagedObject> objectForRelationship(const std::string& key) const;
  // False (and nothing changes) for an unknown key, an object of another
  // entity or another context.
  bool setObjectForRelationship(const std::shared_ptr<ManagedObject>& object, const std::string& key);

  // Ordered to-many relationships.
  std::vector<std::shared_ptr<ManagedObject>> orderedObjectsForRelationship(const std::string& key) const;
  // Replaces the whole list (repeats dropped).
  bool setOrderedObjectsForRelationship(const std::vector<std::shared_ptr<ManagedObject>>& objects,
                                        const std::string& key);
  // Inserts objects so that they stand at indexes (ascending) of the result;
  // the number of objects must match the number of indexes, every index must
  // fit, and no object may be in the list already. False (and nothing
  // changes) otherwise.
  bool insertOrderedObjects(const std::vector<std::shared_ptr<ManagedObject>>& objects, const IndexSet& indexes,
                            const std::string& key);
  bool removeOrderedObjectsAtIndexes(const IndexSet& indexes, const std::string& key);
  // Puts objects in place of the ones at indexes; an object that is in the
  // list at another index makes the whole edit fail.
  bool replaceOrderedObjectsAtIndexes(const IndexSet& indexes, const std::vector<std::shared_ptr<ManagedObject>>& objects,
                                      const std::string& key);

  void addOrderedChangeObserver(const void* observer, OrderedChangeObserver fn);
  void removeOrderedChangeObserver(const void* observer);

 protected:
  // Typed reads and writes for the generated entity classes.
  std::optional<std::string> stringForKey(const std::string& key) const;
  void setStringForKey(const std::optional<std::string>& value, const std::string& key);
  std::optional<int64_t> integerForKey(const std::string& key) const;
  void setIntegerForKey(std::optional<int64_t> value, const std::string& key);
  std::optional<bool> boolForKey(const std::string& key) const;
  void setBoolForKey(std::optional<bool> value, const std::string& key);
  std::optional<Date> dateForKey(const std::string& key) const;
  void setDateForKey(std::optional<Date> value, const std::string& key);

 private:
  friend class ManagedObjectContext;

  // Called by the context that makes the object.
  void attach(const std::shared_ptr<ManagedObjectContext>& context, std::shared_ptr<const ManagedObjectModel> model,
              const EntityDescription* entity, ManagedObjectID id, store_detail::ObjectSnapshot state);
  void detach();
  store_detail::ObjectSnapshot currentState() const;
  // An attribute of the current or the committed state; absent for an
  // unknown key.
  Value attributeOf(const store_detail::ObjectSnapshot ManagedObject::*state, const std::string& key) const;
  void touch();
  // Ordered-list edits: the new list, with the change they make.
  bool changeOrderedList(const std::string& key, const std::function<bool(std::vector<int64_t>&, IndexSet&)>& edit,
                         KeyValueChange kind, const std::vector<std::shared_ptr<ManagedObject>>& joining);
  std::optional<int64_t> keyOfMember(const std::shared_ptr<ManagedObject>& object, const RelationshipDescription& r) const;
  void updateInverses(const RelationshipDescription& r, const std::vector<int64_t>& before,
                      const std::vector<int64_t>& after);
  void notifyOrderedChange(const std::string& key, const OrderedChange& change);
  void notifyChange(const std::string& key) { didChangeValueForKey(key); }

  std::shared_ptr<const ManagedObjectModel> model_;
  const EntityDescription* entity_ = nullptr;
  ManagedObjectID id_;

  mutable std::mutex mutex_;
  std::weak_ptr<ManagedObjectContext> context_;
  store_detail::ObjectSnapshot current_;
  store_detail::ObjectSnapshot committed_;  // as last saved or loaded; managed by the context

  struct OrderedObserver {
    const void* observer;
    OrderedChangeObserver fn;
  };
  std::vector<OrderedObserver> orderedObservers_;
};

// A live view of an ordered to-many relationship: every edit goes through to
// the owner at once, with its change notification.
template <typename T>
class MutableOrderedSetProxy {
 public:
  MutableOrderedSetProxy(std::shared_ptr<ManagedObject> owner, std::string key)
      : owner_(std::move(owner)), key_(std::move(key)) {}

  OrderedSet<T> orderedSet() const { return OrderedSet<T>::fromObjects(owner_->orderedObjectsForRelationship(key_)); }
  size_t count() const { return orderedSet().count(); }
  std::shared_ptr<T> objectAtIndex(size_t index) const {
    auto set = orderedSet();
    return index < set.count() ? set[index] : nullptr;
  }
  void addObject(const std::shared_ptr<T>& object) { insertObject(object, count()); }
  void removeObject(const std::shared_ptr<T>& object) {
    if (auto i = orderedSet().indexOfObject(object)) removeObjectAtIndex(*i);
  }
  void insertObject(const std::shared_ptr<T>& object, size_t index) {
    owner_->insertOrderedObjects({object}, IndexSet{index}, key_);
  }
  void removeObjectAtIndex(size_t index) { owner_->removeOrderedObjectsAtIndexes(IndexSet{index}, key_); }
  void replaceObjectAtIndex(size_t index, const std::shared_ptr<T>& object) {
    owner_->replaceOrderedObjectsAtIndexes(IndexSet{index}, {object}, key_);
  }
  void removeAllObjects() { owner_->setOrderedObjectsForRelationship({}, key_); }

 private:
  std::shared_ptr<ManagedObject> owner_;
  std::string key_;
};

}  // namespace platform
