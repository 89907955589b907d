/*
 * Keeps an object's attributes and relationships as two snapshots, current_ for edits and
 * committed_ for the last saved or loaded state, both indexed by the positions the entity gives
 * for a key. A write checks the key, changes current_ under mutex_, reports the object to its
 * context and then tells observers. Edits of a to-many list share one path, which also carries
 * joins and departures over to the members' inverse. mutex_ is not recursive, so it is released
 * before the context, the observers or another locking member is called. Nothing can be read or
 * written by key until attach has set the entity.
 */
#include "platform/store/managed_object.h"

#include <algorithm>
#include <utility>

#include "platform/store/managed_object_context.h"

namespace platform {
namespace {

constexpr std::string_view kScalarSuffix = "Value";

// "isHomeValue" -> "isHome"; empty when key is not a scalar key.
std::string scalarBase(const std::string& key) {
  // The name "Value" alone is no scalar key, hence <= and not <. The size test also has to come
  // first, because the subtraction after it would wrap around for a shorter key.
  if (key.size() <= kScalarSuffix.size() || key.compare(key.size() - kScalarSuffix.size(), kScalarSuffix.size(),
                                                        kScalarSuffix) != 0) {
    return {};
  }
  return key.substr(0, key.size() - kScalarSuffix.size());
}

}  // namespace

// Gives null before attach, after detach and once the context itself is gone, since the object
// holds its context only weakly. Callers have to test the result.
std::shared_ptr<ManagedObjectContext> ManagedObject::managedObjectContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_.lock();
}

// The object's own lock is already released when the context's is taken, so the two are not held
// together here.
bool ManagedObject::isInserted() const {
  auto context = managedObjectContext();
  if (!context) return false;
  std::lock_guard<std::mutex> lock(context->mutex_);
  return context->inserted_.count(id_) > 0;
}

// isInserted locks mutex_ itself and therefore has to run before the lock below. After that the
// two snapshots are compared; no separate changed flag is kept.
bool ManagedObject::hasChanges() const {
  if (isInserted()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ != committed_;
}

// Names are tried in the order attribute, relationship, scalar key, so an attribute whose own name
// ends in "Value" is found as itself and not as the scalar form of another.
Value ManagedObject::valueForKey(const std::string& key) const {
  if (!entity_) return Value();
  if (auto i = entity_->attributeIndex(key)) {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_.attributes[*i];
  }
  if (auto r = entity_->relationshipIndex(key)) {
    std::vector<int64_t> keys;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keys = current_.relationships[*r];
    }
    Value uris = Value::array();
    for (int64_t k : keys) {
      uris.append(ManagedObjectID(entity_->relationships()[*r].destinationEntity, k).URIRepresentation());
    }
    return uris;
  }
  // For a Boolean attribute "isHome", the key "isHomeValue" gives the base "isHome" and the answer
  // is its boolValue. The scalar form of a text attribute is absent.
  const std::string base = scalarBase(key);
  if (auto i = base.empty() ? std::nullopt : entity_->attributeIndex(base)) {
    const AttributeType type = entity_->attributes()[*i].type;
    if (!isNumericAttributeType(type)) return Value();
    Value v;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      v = current_.attributes[*i];
    }
    if (type == AttributeType::Boolean) return Value(v.boolValue());
    if (type == AttributeType::Double) return Value(v.doubleValue());
    return Value(static_cast<long long>(v.integerValue()));
  }
  return Value();
}

// The key is tested here as well as in the primitive setter, so that an ignored write tells no
// observer. A relationship key counts as unknown. Observers are told even when the new value
// equals the old one.
void ManagedObject::setValueForKey(const Value& value, const std::string& key) {
  if (!entity_ || !entity_->attributeIndex(key)) return;
  setPrimitiveValueForKey(value, key);
  notifyChange(key);
}

// The member pointer selects which snapshot is read, so current and committed reads follow the
// same rules for keys and locking.
Value ManagedObject::attributeOf(const store_detail::ObjectSnapshot ManagedObject::*state,
                                 const std::string& key) const {
  if (!entity_) return Value();
  auto i = entity_->attributeIndex(key);
  if (!i) return Value();
  std::lock_guard<std::mutex> lock(mutex_);
  return (this->*state).attributes[*i];
}

Value ManagedObject::primitiveValueForKey(const std::string& key) const {
  return attributeOf(&ManagedObject::current_, key);
}

Value ManagedObject::committedValueForKey(const std::string& key) const {
  return attributeOf(&ManagedObject::committed_, key);
}

void ManagedObject::setPrimitiveValueForKey(const Value& value, const std::string& key) {
  if (!entity_) return;
  auto i = entity_->attributeIndex(key);
  if (!i) return;
  Value stored = store_detail::coerceAttributeValue(value, entity_->attributes()[*i].type);
  // The context is given the attribute's position and its new text when an indexed attribute
  // receives a text. The copy has to be taken before stored is moved into the snapshot.
  std::optional<std::pair<size_t, std::string>> indexedText;
  if (entity_->attributes()[*i].indexed && stored.isString()) {
    indexedText.emplace(*i, stored.json().get_ref<const std::string&>());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_.attributes[*i] = std::move(stored);
  }
  if (auto context = managedObjectContext()) context->noteTouched(id_, indexedText);
}

std::vector<std::string> ManagedObject::keyPathsForValuesAffectingValueForKey(const EntityDescription& entity,
                                                                             const std::string& key) {
  const std::string base = scalarBase(key);
  if (base.empty()) return {};
  auto i = entity.attributeIndex(base);
  if (!i || !isNumericAttributeType(entity.attributes()[*i].type)) return {};
  return {base};
}

std::optional<std::string> ManagedObject::stringForKey(const std::string& key) const {
  return primitiveValueForKey(key).stringValue();
}

void ManagedObject::setStringForKey(const std::optional<std::string>& value, const std::string& key) {
  setValueForKey(value ? Value(*value) : Value(), key);
}

// Absent and zero stay distinct here: no value gives nullopt, while a stored 0 gives 0. The scalar
// key read through valueForKey does not make that difference.
std::optional<int64_t> ManagedObject::integerForKey(const std::string& key) const {
  const Value v = primitiveValueForKey(key);
  if (v.isAbsentOrNull()) return std::nullopt;
  return v.integerValue();
}

void ManagedObject::setIntegerForKey(std::optional<int64_t> value, const std::string& key) {
  setValueForKey(value ? Value(static_cast<long long>(*value)) : Value(), key);
}

std::optional<bool> ManagedObject::boolForKey(const std::string& key) const {
  const Value v = primitiveValueForKey(key);
  if (v.isAbsentOrNull()) return std::nullopt;
  return v.boolValue();
}

void ManagedObject::setBoolForKey(std::optional<bool> value, const std::string& key) {
  setValueForKey(value ? Value(*value) : Value(), key);
}

// A date is held as a number of seconds since 1970, the same form setDateForKey writes.
std::optional<Date> ManagedObject::dateForKey(const std::string& key) const {
  const Value v = primitiveValueForKey(key);
  if (v.isAbsentOrNull()) return std::nullopt;
  return Date::fromTimeIntervalSince1970(v.doubleValue());
}

void ManagedObject::setDateForKey(std::optional<Date> value, const std::string& key) {
  setValueForKey(value ? Value(value->timeIntervalSince1970) : Value(), key);
}

// ------------------------------------------------------------- relationships

std::optional<int64_t> ManagedObject::keyOfMember(const std::shared_ptr<ManagedObject>& object,
                                                  const RelationshipDescription& r) const {
  // Gives the key to store for object, or nothing when it may not be a member: null, of another
  // entity, or not in this object's context. Two objects without a context do not match either. It
  // locks both objects in turn, so call it without holding mutex_.
  if (!object || !object->entity_ || object->entity_->name() != r.destinationEntity) return std::nullopt;
  auto mine = managedObjectContext();
  if (!mine || object->managedObjectContext() != mine) return std::nullopt;
  return object->id_.primaryKey();
}

std::shared_ptr<ManagedObject> ManagedObject::objectForRelationship(const std::string& key) const {
  if (!entity_) return nullptr;
  auto r = entity_->relationshipIndex(key);
  if (!r || entity_->relationships()[*r].toMany) return nullptr;
  // A to-one relationship is stored as a list of at most one key, and an empty list means no
  // object. Keys and context are copied under one lock, and the context is asked only after it is
  // released.
  std::vector<int64_t> keys;
  std::shared_ptr<ManagedObjectContext> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keys = current_.relationships[*r];
    context = context_.lock();
  }
  if (keys.empty() || !context) return nullptr;
  return context->objectWithID(ManagedObjectID(entity_->relationships()[*r].destinationEntity, keys.front()));
}

// A null object clears the relationship. The inverse list on the other side is not edited from
// here, which is also why updateInverses can call this method without the two calling each other
// endlessly.
bool ManagedObject::setObjectForRelationship(const std::shared_ptr<ManagedObject>& object, const std::string& key) {
  if (!entity_) return false;
  auto r = entity_->relationshipIndex(key);
  if (!r || entity_->relationships()[*r].toMany) return false;
  std::vector<int64_t> keys;
  if (object) {
    auto k = keyOfMember(object, entity_->relationships()[*r]);
    if (!k) return false;
    keys.push_back(*k);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_.relationships[*r] = std::move(keys);
  }
  touch();
  notifyChange(key);
  return true;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::orderedObjectsForRelationship(const std::string& key) const {
  if (!entity_) return {};
  auto r = entity_->relationshipIndex(key);
  if (!r || !entity_->relationships()[*r].toMany) return {};
  std::vector<int64_t> keys;
  std::shared_ptr<ManagedObjectContext> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keys = current_.relationships[*r];
    context = context_.lock();
  }
  std::vector<std::shared_ptr<ManagedObject>> objects;
  if (!context) return objects;
  const std::string& destination = entity_->relationships()[*r].destinationEntity;
  for (int64_t k : keys) {
    // A key for which the context gives no object is left out, so the result can be shorter than
    // the stored list.
    if (auto o = context->objectWithID(ManagedObjectID(destination, k))) objects.push_back(std::move(o));
  }
  return objects;
}

bool ManagedObject::changeOrderedList(const std::string& key,
                                      const std::function<bool(std::vector<int64_t>&, IndexSet&)>& edit,
                                      KeyValueChange kind, const std::vector<std::shared_ptr<ManagedObject>>& joining) {
  // The path all ordered edits take. edit runs with mutex_ held, so it must not call a member of
  // this object that locks. It returns false to refuse the edit.
  if (!entity_) return false;
  auto r = entity_->relationshipIndex(key);
  if (!r || !entity_->relationships()[*r].toMany) return false;
  const RelationshipDescription& relationship = entity_->relationships()[*r];
  // This has to precede the edit: the insert and replace edits dereference the objects, and a null
  // one is refused here.
  for (const auto& o : joining) {
    if (!keyOfMember(o, relationship)) return false;
  }
  std::vector<int64_t> before, after;
  IndexSet changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = current_.relationships[*r];
    // The edit works on a copy, so a refusal halfway through leaves the stored list as it was.
    after = before;
    if (!edit(after, changed)) return false;
    current_.relationships[*r] = after;
  }
  touch();
  // Inverses are brought in line before observers hear of the edit, so that an observer following
  // a member back to its owner finds the new state.
  updateInverses(relationship, before, after);
  notifyChange(key);
  notifyOrderedChange(key, OrderedChange{kind, kind == KeyValueChange::Setting ? IndexSet{} : changed});
  return true;
}

bool ManagedObject::setOrderedObjectsForRelationship(const std::vector<std::shared_ptr<ManagedObject>>& objects,
                                                     const std::string& key) {
  std::vector<std::shared_ptr<ManagedObject>> members;
  std::vector<int64_t> keys;
  // Null entries are skipped and the first of equal keys keeps its place: A, B, A becomes A, B.
  // members stays parallel to keys so that just the objects kept are checked.
  for (const auto& o : objects) {
    if (!o) continue;
    const int64_t k = o->id_.primaryKey();
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    keys.push_back(k);
    members.push_back(o);
  }
  return changeOrderedList(
      key,
      [&](std::vector<int64_t>& list, IndexSet&) {
        list = keys;
        return true;
      },
      KeyValueChange::Setting, members);
}

bool ManagedObject::insertOrderedObjects(const std::vector<std::shared_ptr<ManagedObject>>& objects,
                                         const IndexSet& indexes, const std::string& key) {
  if (objects.size() != indexes.size()) return false;
  // An empty edit succeeds without the key being looked at and without any notification.
  if (objects.empty()) return true;
  return changeOrderedList(
      key,
      [&](std::vector<int64_t>& list, IndexSet& changed) {
        size_t n = 0;
        // Indexes come in ascending order, so each is a position in the final list. Keys 5 and 7
        // at {0, 2} turn [10, 20] into [5, 10, 20] and then [5, 10, 7, 20]. An index equal to the
        // current size appends. An object given twice is refused, because its first copy is
        // already in the list.
        for (size_t index : indexes) {
          const int64_t k = objects[n++]->id_.primaryKey();
          if (index > list.size() || std::find(list.begin(), list.end(), k) != list.end()) return false;
          list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), k);
        }
        changed = indexes;
        return true;
      },
      KeyValueChange::Insertion, objects);
}

bool ManagedObject::removeOrderedObjectsAtIndexes(const IndexSet& indexes, const std::string& key) {
  if (indexes.empty()) return true;
  return changeOrderedList(
      key,
      [&](std::vector<int64_t>& list, IndexSet& changed) {
        // The set is sorted, so testing the largest index covers them all. rbegin needs a set that
        // is not empty, which the early return ensures.
        if (*indexes.rbegin() >= list.size()) return false;
        // Erasing from the back keeps the smaller indexes valid: {1, 2} on [10, 20, 30, 40] gives
        // [10, 20, 40] and then [10, 40].
        for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        changed = indexes;
        return true;
      },
      KeyValueChange::Removal, {});
}

bool ManagedObject::replaceOrderedObjectsAtIndexes(const IndexSet& indexes,
                                                   const std::vector<std::shared_ptr<ManagedObject>>& objects,
                                                   const std::string& key) {
  if (objects.size() != indexes.size()) return false;
  if (objects.empty()) return true;
  return changeOrderedList(
      key,
      [&](std::vector<int64_t>& list, IndexSet& changed) {
        if (*indexes.rbegin() >= list.size()) return false;
        size_t n = 0;
        std::vector<int64_t> incoming;
        // All checks are made against the untouched list before anything is written. An object may
        // replace itself at its own index, but exchanging two members fails: putting 20 and 10 at
        // {0, 1} of [10, 20] finds 20 at index 1, not 0.
        for (size_t index : indexes) {
          const int64_t k = objects[n++]->id_.primaryKey();
          if (std::find(incoming.begin(), incoming.end(), k) != incoming.end()) return false;
          auto present = std::find(list.begin(), list.end(), k);
          if (present != list.end() && present - list.begin() != static_cast<std::ptrdiff_t>(index)) return false;
          incoming.push_back(k);
        }
        n = 0;
        for (size_t index : indexes) list[index] = incoming[n++];
        changed = indexes;
        return true;
      },
      KeyValueChange::Replacement, objects);
}

// Only keys in one list and not the other are handled, so a mere reordering touches no member. The
// object must be owned by a shared_ptr, as shared_from_this requires.
void ManagedObject::updateInverses(const RelationshipDescription& r, const std::vector<int64_t>& before,
                                   const std::vector<int64_t>& after) {
  if (r.inverseName.empty()) return;
  auto context = managedObjectContext();
  if (!context) return;
  auto self = shared_from_this();
  for (int64_t k : after) {
    if (std::find(before.begin(), before.end(), k) != before.end()) continue;
    if (auto o = context->objectWithID(ManagedObjectID(r.destinationEntity, k))) {
      // A member already pointing here is left alone, which spares it a needless change and
      // notification.
      if (o->objectForRelationship(r.inverseName) != self) o->setObjectForRelationship(self, r.inverseName);
    }
  }
  for (int64_t k : before) {
    if (std::find(after.begin(), after.end(), k) != after.end()) continue;
    if (auto o = context->objectWithID(ManagedObjectID(r.destinationEntity, k))) {
      // A member that has meanwhile been pointed at another owner keeps that owner.
      if (o->objectForRelationship(r.inverseName) == self) o->setObjectForRelationship(nullptr, r.inverseName);
    }
  }
}

void ManagedObject::addOrderedChangeObserver(const void* observer, OrderedChangeObserver fn) {
  // Calling an empty std::function throws, so none is stored. Adding the same observer twice makes
  // it hear each change twice, and one removal drops both entries.
  if (!fn) return;
  std::lock_guard<std::mutex> lock(mutex_);
  orderedObservers_.push_back(OrderedObserver{observer, std::move(fn)});
}

void ManagedObject::removeOrderedChangeObserver(const void* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(orderedObservers_, [&](const OrderedObserver& o) { return o.observer == observer; });
}

void ManagedObject::notifyOrderedChange(const std::string& key, const OrderedChange& change) {
  // The callbacks are copied and run without the lock, so they may read the object or add and
  // remove observers. One removed during a round is still called in that round.
  std::vector<OrderedChangeObserver> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& o : orderedObservers_) targets.push_back(o.fn);
  }
  for (const auto& fn : targets) fn(key, change);
}

// ------------------------------------------------------------------ context

void ManagedObject::attach(const std::shared_ptr<ManagedObjectContext>& context,
                           std::shared_ptr<const ManagedObjectModel> model, const EntityDescription* entity,
                           ManagedObjectID id, store_detail::ObjectSnapshot state) {
  // These three members are set without the lock and read without it elsewhere, so attach has to
  // finish before another thread can reach the object.
  model_ = std::move(model);
  entity_ = entity;
  id_ = std::move(id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = context;
    // Copy first, move second: the other way round committed_ would be filled from a state already
    // moved away. Both snapshots start equal.
    committed_ = state;
    current_ = std::move(state);
  }
  // Ties each scalar key to its attribute, so that a change of "isHome" also reaches the observers
  // of "isHomeValue".
  for (const auto& a : entity_->attributes()) {
    if (isNumericAttributeType(a.type)) setKeysAffectingValueForKey(a.name + std::string(kScalarSuffix), {a.name});
  }
}

// Drops just the context. Attributes stay readable, while lookups of related objects come back
// null or empty.
void ManagedObject::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  context_.reset();
}

store_detail::ObjectSnapshot ManagedObject::currentState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

// Used by the relationship edits, which have no indexed text to report.
void ManagedObject::touch() {
  if (auto context = managedObjectContext()) context->noteTouched(id_);
}

}  // namespace platform
