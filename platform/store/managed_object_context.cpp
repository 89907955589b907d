/*
 * Keeps an in-memory working set of store objects, each with a current and a last-saved snapshot,
 * above either a parent context or a store coordinator. A read goes down that chain, and each
 * context on the way lets its own unsaved state win over what lies below. A save moves one level:
 * it collects the differences between the two snapshots, merges them into the parent or has the
 * coordinator write them, then marks exactly those as saved. The context's mutex is released while
 * snapshots are read from or passed to the level below, so methods look again after retaking it.
 * Where both are held, the context's mutex is taken before an object's.
 */
#include "platform/store/managed_object_context.h"

#include <algorithm>
#include <future>
#include <type_traits>

#include "platform/foundation/notification_center.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"

namespace platform {
namespace {

using store_detail::ObjectChange;
using store_detail::ObjectSnapshot;

// The names of what differs between two states of one entity's object.
std::vector<std::string> changedKeys(const EntityDescription& entity, const ObjectSnapshot& a, const ObjectSnapshot& b) {
  // Both snapshots must belong to this entity, because values are compared by their position in
  // the entity's lists. With attributes (title, count) and only position 1 differing, the result
  // is just "count".
  std::vector<std::string> keys;
  for (size_t i = 0; i < entity.attributes().size(); ++i) {
    if (a.attributes[i] != b.attributes[i]) keys.push_back(entity.attributes()[i].name);
  }
  for (size_t i = 0; i < entity.relationships().size(); ++i) {
    if (a.relationships[i] != b.relationships[i]) keys.push_back(entity.relationships()[i].name);
  }
  return keys;
}

}  // namespace

// Runs observers' code, so callers must have released the context's mutex first: it is not
// recursive, and an observer may call back into the context. The notices hold shared pointers,
// which keep the objects alive until their observers have been told.
void ManagedObjectContext::deliver(const ChangeNotices& notices) {
  for (const auto& [object, keys] : notices) {
    for (const auto& key : keys) object->notifyChange(key);
  }
}

void ManagedObjectContext::deliverOnOwnThread(ChangeNotices notices) {
  if (notices.empty()) return;
  if (type_ == ConcurrencyType::MainQueue && !loop_.isCurrent()) {
    // Observers of a main-queue context's objects hear on the main loop, also
    // of a save or rollback the store executor ran.
    performBlock([notices = std::move(notices)] { deliver(notices); });
    return;
  }
  // A private-queue context needs no hop here, since its callers have already been moved onto its
  // queue by onQueue.
  deliver(notices);
}

ManagedObjectContext::ManagedObjectContext(ConcurrencyType type, RunLoop& loop) : type_(type), loop_(loop) {
  if (type_ == ConcurrencyType::PrivateQueue) {
    queue_ = std::make_unique<DispatchQueue>("platform.store.private-context", loop_);
    // The store's own thread: it may wait for another program's lock.
    queue_->async([] { store_detail::markStoreThread(); });
  }
}

ManagedObjectContext::~ManagedObjectContext() {
  // Callers may still hold shared pointers to these objects after the context is gone, so each one
  // is cut loose from it here.
  for (auto& [id, object] : registered_) object->detach();
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::create(ConcurrencyType type, RunLoop& loop) {
  // The constructor is private, which rules out make_shared. The context must be owned by a
  // shared_ptr from the start, because registering objects and saving both call shared_from_this.
  return std::shared_ptr<ManagedObjectContext>(new ManagedObjectContext(type, loop));
}

template <typename F>
auto ManagedObjectContext::onQueue(F&& f) -> decltype(f()) {
  // Main-queue contexts have no queue_, so f runs on whichever thread called and only the mutexes
  // protect the shared state. For a private context f runs directly when already on the queue,
  // which lets methods that use onQueue be called from inside a block.
  if (!queue_ || queue_->isCurrent()) return f();
  if constexpr (std::is_void_v<decltype(f())>) {
    queue_->sync([&] { f(); });
  } else {
    // The optional lets f return a type without a default constructor. The references captured
    // below stay valid because sync returns only after the work has run.
    std::optional<decltype(f())> result;
    queue_->sync([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

void ManagedObjectContext::setUndoManager(std::shared_ptr<UndoManager> undoManager) {
  std::lock_guard<std::mutex> lock(mutex_);
  undoManager_ = std::move(undoManager);
}

std::shared_ptr<UndoManager> ManagedObjectContext::undoManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undoManager_;
}

void ManagedObjectContext::setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator> coordinator) {
  std::lock_guard<std::mutex> lock(mutex_);
  coordinator_ = std::move(coordinator);
  // Passing null clears only the coordinator and leaves a parent in place.
  if (coordinator_) parent_.reset();
}

std::shared_ptr<PersistentStoreCoordinator> ManagedObjectContext::persistentStoreCoordinator() const {
  std::shared_ptr<ManagedObjectContext> parent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (coordinator_) return coordinator_;
    // The parent is copied out so that this mutex is released before the parent takes its own. The
    // walk ends at the first context with a coordinator, or with null at one that has neither.
    parent = parent_;
  }
  return parent ? parent->persistentStoreCoordinator() : nullptr;
}

void ManagedObjectContext::setParentContext(std::shared_ptr<ManagedObjectContext> parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A context that was its own parent would make the walk down to the coordinator recurse without
  // end, so the call is ignored and the present settings stay.
  if (parent.get() == this) return;
  parent_ = std::move(parent);
  if (parent_) coordinator_.reset();
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::parentContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parent_;
}

std::shared_ptr<const ManagedObjectModel> ManagedObjectContext::managedObjectModel() const {
  auto coordinator = persistentStoreCoordinator();
  return coordinator ? coordinator->managedObjectModel() : nullptr;
}

void ManagedObjectContext::performBlock(std::function<void()> block) {
  if (!block) return;
  if (queue_) {
    queue_->async(std::move(block));
  } else {
    loop_.async(std::move(block));
  }
}

bool ManagedObjectContext::isOnItsQueue() const { return queue_ ? queue_->isCurrent() : loop_.isCurrent(); }

void ManagedObjectContext::performBlockAndWait(const std::function<void()>& block) {
  if (!block) return;
  if (queue_) {
    queue_->sync(block);
    return;
  }
  // Waiting on the promise from the loop's own thread would block the very thread that has to run
  // the block, so it runs in place.
  if (loop_.isCurrent()) {
    block();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing by reference works because this frame stays alive in wait() until set_value, the
  // last step of the queued work.
  loop_.async([&] {
    block();
    done.set_value();
  });
  finished.wait();
}

// ------------------------------------------------------------------ objects

std::shared_ptr<ManagedObject> ManagedObjectContext::registerLocked(const ManagedObjectID& id, ObjectSnapshot current,
                                                                    ObjectSnapshot committed) {
  // Reads the fields directly, since calling this context's own managedObjectModel() would lock
  // the mutex the caller already holds. Callers first check that the id is not registered, or use
  // a new key; otherwise the entry at the end would replace an object others may hold. On a null
  // return nothing has been registered.
  std::shared_ptr<const ManagedObjectModel> model;
  if (coordinator_) {
    model = coordinator_->managedObjectModel();
  } else if (parent_) {
    model = parent_->managedObjectModel();
  }
  const EntityDescription* entity = model ? model->entityNamed(id.entityName()) : nullptr;
  if (!entity) return nullptr;
  auto object = entity->makeObject();
  if (!object) return nullptr;
  object->attach(shared_from_this(), model, entity, id, std::move(current));
  {
    std::lock_guard<std::mutex> objectLock(object->mutex_);
    // The pair of snapshots decides how the object counts. Equal ones mean unchanged, as after a
    // load; an empty committed state under a filled current one marks an object that came in from
    // a child.
    object->committed_ = std::move(committed);
  }
  registered_[id] = object;
  return object;
}

void ManagedObjectContext::addInsertedLocked(const ManagedObjectID& id) {
  // The set answers membership and the vector keeps the order. Appending only when the set took
  // the id keeps the vector free of duplicates.
  if (inserted_.insert(id).second) insertedOrder_.push_back(id);
}

void ManagedObjectContext::noteTouched(const ManagedObjectID& id,
                                       const std::optional<std::pair<size_t, std::string>>& indexedText) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A change to an object this context no longer holds, such as one dropped by a rollback, must
  // not bring its id back into the unsaved set. This method takes the mutex itself, so the caller
  // must not hold it.
  if (!registered_.count(id)) return;
  touched_.insert(id);
  if (indexedText) indexLocked(id, indexedText->first, indexedText->second);
}

void ManagedObjectContext::indexLocked(const ManagedObjectID& id, size_t attribute, const std::string& text) {
  // Only adds. An object whose text went from "a" to "b" is listed under both, and a fetch for "a"
  // weeds it out later by testing its current value.
  lookup_[{id.entityName(), attribute, text}].insert(id);
}

void ManagedObjectContext::indexSnapshotLocked(const ManagedObjectID& id, const EntityDescription& entity,
                                               const ObjectSnapshot& snapshot, const std::vector<size_t>& attributes) {
  for (size_t i : attributes) {
    // The size check comes first because it guards the snapshot access after it. Only string
    // values of indexed attributes are entered, which is the same condition indexedEquality sets
    // for using the index.
    if (i < snapshot.attributes.size() && entity.attributes()[i].indexed && snapshot.attributes[i].isString()) {
      indexLocked(id, i, snapshot.attributes[i].json().get_ref<const std::string&>());
    }
  }
}

std::shared_ptr<ManagedObject> ManagedObjectContext::insertNewObjectForEntityForName(const std::string& entityName) {
  return onQueue([&]() -> std::shared_ptr<ManagedObject> {
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator) return nullptr;
    const EntityDescription* entity = coordinator->managedObjectModel()->entityNamed(entityName);
    if (!entity) return nullptr;
    // The key is allocated before the mutex is taken, and only once the entity is known to exist,
    // so an unknown name uses up no key.
    const ManagedObjectID id(entityName, coordinator->allocatePrimaryKey(entityName));
    std::lock_guard<std::mutex> lock(mutex_);
    auto empty = ObjectSnapshot::emptyFor(*entity);
    // Both snapshots are empty and therefore equal, so comparing them would show no change. It is
    // the entry in the inserted set that makes the new object count as unsaved.
    auto object = registerLocked(id, empty, empty);
    if (object) addInsertedLocked(id);
    return object;
  });
}

std::optional<ObjectSnapshot> ManagedObjectContext::snapshotFromBelow(const ManagedObjectID& id) {
  std::shared_ptr<ManagedObjectContext> parent;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parent = parent_;
    coordinator = coordinator_;
  }
  // The local shared pointers keep the level below alive during the call, even if another thread
  // sets a different parent or coordinator meanwhile.
  if (parent) return parent->snapshotForChild(id);
  if (coordinator) return coordinator->loadSnapshot(id);
  return std::nullopt;
}

std::optional<ObjectSnapshot> ManagedObjectContext::snapshotForChild(const ManagedObjectID& id) {
  // Asked below without this context's lock (a store thread may wait there
  // for another program's lock, and other threads use this context
  // meanwhile); an object this context took meanwhile is its own.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registered_.find(id);
    // The child gets the current state, so it sees this context's unsaved values too. An object
    // found only further down is passed through without being registered here.
    if (it != registered_.end()) return it->second->currentState();
  }
  auto below = snapshotFromBelow(id);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registered_.find(id);
  if (it != registered_.end()) return it->second->currentState();
  return below;
}

std::shared_ptr<ManagedObject> ManagedObjectContext::objectWithID(const ManagedObjectID& id) {
  if (id.isNull()) return nullptr;
  return onQueue([&]() -> std::shared_ptr<ManagedObject> {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = registered_.find(id);
      if (it != registered_.end()) return it->second;
    }
    auto snapshot = snapshotFromBelow(id);
    if (!snapshot) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registered_.find(id);
    // Another thread may have registered the object while the mutex was free. Registering a second
    // one would leave callers with two different objects for one id, so the existing one wins.
    if (it != registered_.end()) return it->second;
    return registerLocked(id, *snapshot, *snapshot);
  });
}

// ------------------------------------------------------------------ fetches

bool ManagedObjectContext::candidatesFromBelow(const store_detail::BoundFetch& fetch,
                                               std::map<ManagedObjectID, ObjectSnapshot>& candidates, Error* error) {
  std::shared_ptr<ManagedObjectContext> parent;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parent = parent_;
    coordinator = coordinator_;
  }
  // The answer may hold snapshots that do not match the fetch, because each context below adds its
  // unsaved objects untested. The final filtering happens in executeFetchRequest.
  if (parent) return parent->candidatesForChild(fetch, candidates, error);
  if (coordinator) return coordinator->fetchSnapshots(fetch, candidates, error);
  if (error) *error = makeStoreError(StoreErrorCode::NoPersistentStore, "the context has no store below it");
  return false;
}

// The lock must be passed in unlocked. It is held only when this returns true; on a failed read it
// is still unlocked.
bool ManagedObjectContext::candidatesBelowThenLock(const store_detail::BoundFetch& fetch,
                                                   std::map<ManagedObjectID, ObjectSnapshot>& candidates,
                                                   std::unique_lock<std::mutex>& lock, Error* error) {
  // Asked below without this context's lock (a store thread may wait there
  // for another program's lock, and other threads use this context
  // meanwhile). A save of this context that ends meanwhile, on the store's
  // thread for the main context, may have written an object after the
  // answer below was read and taken it off this context's own, so that it
  // is in neither: the question is asked again.
  for (;;) {
    uint64_t saves = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      saves = saves_;
    }
    // Drops the answer of an earlier round, which may lack an object saved meanwhile or hold its
    // old values.
    candidates.clear();
    if (!candidatesFromBelow(fetch, candidates, error)) return false;
    lock.lock();
    // Compared under the lock the caller goes on holding, so no save can be marked between this
    // check and the overlay. If saves_ was 3 before the read and is 4 now, the answer is thrown
    // away and read again.
    if (saves == saves_) return true;
    lock.unlock();
  }
}

bool ManagedObjectContext::candidatesForChild(const store_detail::BoundFetch& fetch,
                                              std::map<ManagedObjectID, ObjectSnapshot>& candidates, Error* error) {
  std::map<ManagedObjectID, ObjectSnapshot> found;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  // Reads into a local map, so a failure leaves the child's candidates as they were.
  if (!candidatesBelowThenLock(fetch, found, lock, error)) return false;
  // No set of own ids is needed: to the child, everything from here counts as lying below.
  overlayOwnLocked(fetch, found, nullptr);
  for (auto& [id, snapshot] : found) candidates[id] = std::move(snapshot);
  return true;
}

namespace {

// The comparison an index answers: an indexed attribute equal to a text.
const store_detail::BoundComparison* indexedEquality(const store_detail::BoundFetch& fetch) {
  // One such comparison is enough to narrow the search, because a result must satisfy all of them.
  // The returned pointer refers into fetch and lasts only as long as it does.
  for (const auto& c : fetch.comparisons) {
    if (c.op == ComparisonOperator::Equal && c.value.isString() && fetch.entity->attributes()[c.attribute].indexed) {
      return &c;
    }
  }
  return nullptr;
}

}  // namespace

void ManagedObjectContext::overlayOwnLocked(const store_detail::BoundFetch& fetch,
                                            std::map<ManagedObjectID, ObjectSnapshot>& candidates,
                                            std::set<ManagedObjectID>* own) {
  auto take = [&](const ManagedObjectID& id) {
    // The inserted and touched sets mix all entities, so objects of other entities are passed over
    // here.
    if (id.entityName() != fetch.entity->name()) return;
    auto it = registered_.find(id);
    if (it == registered_.end()) return;
    // Overwrites what came from below even when the current state no longer matches. Leaving the
    // object out instead would let the outdated snapshot from below pass the filter.
    candidates[id] = it->second->currentState();
    if (own) own->insert(id);
  };
  if (const auto* equality = indexedEquality(fetch)) {
    // An unsaved object can match only if it took the text since the last
    // save, or if it holds the value below that matches (found there).
    std::vector<ManagedObjectID> ids;
    // Suppose an object is stored with "a" and was changed here to "b". A fetch for "a" gets it
    // from below, and this loop replaces it with the "b" state, which the filter then drops. A
    // fetch for "b" does not get it from below, but the lookup that follows finds it.
    for (const auto& [id, snapshot] : candidates) {
      if (inserted_.count(id) || touched_.count(id)) ids.push_back(id);
    }
    auto found = lookup_.find({fetch.entity->name(), equality->attribute,
                               equality->value.json().get_ref<const std::string&>()});
    if (found != lookup_.end()) ids.insert(ids.end(), found->second.begin(), found->second.end());
    for (const auto& id : ids) take(id);
    return;
  }
  // An object in both sets is taken twice, with no effect beyond repeating the same entry.
  for (const auto& id : inserted_) take(id);
  for (const auto& id : touched_) take(id);
}

std::optional<std::vector<std::shared_ptr<ManagedObject>>> ManagedObjectContext::executeFetchRequest(
    const FetchRequest& request, Error* error) {
  return onQueue([&]() -> std::optional<std::vector<std::shared_ptr<ManagedObject>>> {
    auto model = managedObjectModel();
    if (!model) {
      if (error) *error = makeStoreError(StoreErrorCode::NoPersistentStore, "the context has no store below it");
      return std::nullopt;
    }
    // Names are resolved against the model before anything is read, so a request with an unknown
    // entity or key fails without touching the store.
    auto fetch = store_detail::bindFetchRequest(*model, request, error);
    if (!fetch) return std::nullopt;
    std::map<ManagedObjectID, ObjectSnapshot> candidates;
    ChangeNotices refreshed;
    std::vector<std::shared_ptr<ManagedObject>> results;
    {
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      if (!candidatesBelowThenLock(*fetch, candidates, lock, error)) return std::nullopt;
      // This context's own changes win over what lies below.
      std::set<ManagedObjectID> own;
      overlayOwnLocked(*fetch, candidates, &own);
      // Objects held unchanged take the values from below.
      for (const auto& [id, snapshot] : candidates) {
        // Refreshing these would overwrite unsaved changes with older values from below.
        if (own.count(id)) continue;
        auto it = registered_.find(id);
        if (it == registered_.end()) continue;
        auto& object = *it->second;
        std::lock_guard<std::mutex> objectLock(object.mutex_);
        if (object.current_ == snapshot) continue;
        // The names must be worked out before the current state is replaced, or there would be no
        // difference left to report.
        auto keys = changedKeys(*fetch->entity, object.current_, snapshot);
        object.current_ = snapshot;
        // Both snapshots take the new value; setting only the current one would make a refreshed
        // object look edited and be saved again.
        object.committed_ = snapshot;
        refreshed.emplace_back(it->second, std::move(keys));
      }

      // Points into the map instead of copying snapshots. This holds because candidates is not
      // changed from here on.
      std::vector<std::pair<const ManagedObjectID*, const ObjectSnapshot*>> matched;
      for (const auto& [id, snapshot] : candidates) {
        if (store_detail::matchesAll(fetch->comparisons, snapshot)) matched.emplace_back(&id, &snapshot);
      }
      if (!fetch->sorts.empty()) {
        // Later sort keys decide only when the earlier ones compare equal. For a descending key
        // with values 5 and 3 the comparison is positive, so 5 comes first. Full ties keep the id
        // order of the map, since the sort is stable.
        std::stable_sort(matched.begin(), matched.end(), [&](const auto& a, const auto& b) {
          for (const auto& [attribute, ascending] : fetch->sorts) {
            const int c = store_detail::compareAttributeValues(a.second->attributes[attribute],
                                                               b.second->attributes[attribute]);
            if (c != 0) return ascending ? c < 0 : c > 0;
          }
          return false;
        });
      }
      // Zero means no limit. The cut comes after sorting, so 10 matches with a limit of 3 leave
      // the first 3 in sort order.
      if (fetch->limit > 0 && matched.size() > fetch->limit) matched.resize(fetch->limit);

      for (const auto& [id, snapshot] : matched) {
        auto it = registered_.find(*id);
        // An object already held is returned as the same instance. New ones are made only for rows
        // that survived the filter and the limit.
        if (it != registered_.end()) {
          results.push_back(it->second);
        } else if (auto object = registerLocked(*id, *snapshot, *snapshot)) {
          results.push_back(std::move(object));
        }
      }
    }
    // Done after the lock's scope has closed, because observers may use this context again.
    deliverOnOwnThread(std::move(refreshed));
    return results;
  });
}

// ------------------------------------------------------------------- saving

bool ManagedObjectContext::obtainPermanentIDsForObjects(const std::vector<std::shared_ptr<ManagedObject>>&,
                                                        Error* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failNextObtain_) {
    if (error) *error = *failNextObtain_;
    // The requested failure applies once; the next call succeeds again.
    failNextObtain_.reset();
    return false;
  }
  return true;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::insertedObjects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<ManagedObject>> objects;
  for (const auto& id : insertedOrder_) {
    auto it = registered_.find(id);
    if (it != registered_.end()) objects.push_back(it->second);
  }
  return objects;
}

bool ManagedObjectContext::hasChanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An inserted object counts as a change even if none of its values was ever set.
  if (!inserted_.empty()) return true;
  for (const auto& id : touched_) {
    auto it = registered_.find(id);
    if (it == registered_.end()) continue;
    std::lock_guard<std::mutex> objectLock(it->second->mutex_);
    // Being touched is not enough: a value set from "a" to "b" and back to "a" leaves nothing to
    // save.
    if (it->second->current_ != it->second->committed_) return true;
  }
  return false;
}

std::vector<ObjectChange> ManagedObjectContext::changesToSaveLocked() {
  std::vector<ObjectChange> changes;
  auto describe = [&](const ManagedObjectID& id, bool inserted) {
    auto it = registered_.find(id);
    if (it == registered_.end()) return;
    const EntityDescription& entity = *it->second->entity();
    ObjectChange change;
    change.id = id;
    change.inserted = inserted;
    {
      std::lock_guard<std::mutex> objectLock(it->second->mutex_);
      change.snapshot = it->second->current_;
      const ObjectSnapshot& before = it->second->committed_;
      for (size_t i = 0; i < entity.attributes().size(); ++i) {
        // An inserted object lists every position, while a changed one lists only those that
        // differ. With three attributes and a new value in the second, the list is {1}, though the
        // snapshot still carries all three.
        if (inserted || change.snapshot.attributes[i] != before.attributes[i]) change.changedAttributes.push_back(i);
      }
      for (size_t i = 0; i < entity.relationships().size(); ++i) {
        if (inserted || change.snapshot.relationships[i] != before.relationships[i]) {
          change.changedRelationships.push_back(i);
        }
      }
    }
    if (inserted || !change.changedAttributes.empty() || !change.changedRelationships.empty()) {
      changes.push_back(std::move(change));
    }
  };
  // Inserted objects go first, in the order they were inserted. Those also touched are skipped in
  // the second loop, so an object appears in one change at most.
  for (const auto& id : insertedOrder_) describe(id, true);
  for (const auto& id : touched_) {
    if (!inserted_.count(id)) describe(id, false);
  }
  return changes;
}

void ManagedObjectContext::markSavedLocked(const std::vector<ObjectChange>& changes) {
  // Tells a fetch that read below before this point that its answer may be out of date.
  ++saves_;
  for (const auto& change : changes) {
    inserted_.erase(change.id);
    auto it = registered_.find(change.id);
    if (it == registered_.end()) continue;
    std::lock_guard<std::mutex> objectLock(it->second->mutex_);
    // Takes the state that was written, not the current one. If "a" was written and the object
    // became "b" meanwhile, the two snapshots still differ and it stays touched for the next save.
    it->second->committed_ = change.snapshot;
  }
  // Relies on the loop above having removed the saved ids from the set. Objects a child inserted
  // during the write were not among the changes, so they remain.
  std::erase_if(insertedOrder_, [&](const ManagedObjectID& id) { return !inserted_.count(id); });
  std::erase_if(touched_, [&](const ManagedObjectID& id) {
    auto it = registered_.find(id);
    if (it == registered_.end()) return true;
    std::lock_guard<std::mutex> objectLock(it->second->mutex_);
    return !inserted_.count(id) && it->second->current_ == it->second->committed_;
  });
  // Saved objects are found below from now on.
  for (auto entry = lookup_.begin(); entry != lookup_.end();) {
    std::erase_if(entry->second,
                  [&](const ManagedObjectID& id) { return !inserted_.count(id) && !touched_.count(id); });
    entry = entry->second.empty() ? lookup_.erase(entry) : std::next(entry);
  }
}

bool ManagedObjectContext::save(Error* error) {
  return onQueue([&]() -> bool {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before looking for changes, so a requested failure also hits a context with
      // nothing to save, and no notification is posted for it.
      if (failNextSave_) {
        if (error) *error = *failNextSave_;
        failNextSave_.reset();
        return false;
      }
    }
    if (!hasChanges()) return true;

    Notification willSave;
    willSave.name = kManagedObjectContextWillSaveNotification;
    willSave.object = shared_from_this();
    willSave.sender = this;
    // Posted without the mutex held and before the changes are collected, so edits observers make
    // to this context's objects in response are part of this save.
    NotificationCenter::defaultCenter().postNotification(willSave);

    std::vector<ObjectChange> changes;
    std::shared_ptr<ManagedObjectContext> parent;
    std::shared_ptr<PersistentStoreCoordinator> coordinator;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      changes = changesToSaveLocked();
      parent = parent_;
      coordinator = coordinator_;
    }
    if (parent) {
      parent->mergeChildChanges(changes);
    } else if (coordinator) {
      // Returning before anything is marked leaves the inserted and touched sets as they were, so
      // a later save tries the same changes again.
      if (!coordinator->write(changes, error)) return false;
    } else {
      if (error) *error = makeStoreError(StoreErrorCode::NoPersistentStore, "the context has no store below it");
      return false;
    }

    // A child's save may have pushed more changes in meanwhile: only what
    // was written counts as saved.
    std::lock_guard<std::mutex> lock(mutex_);
    markSavedLocked(changes);
    return true;
  });
}

// Runs on the thread of the saving child, not on this context's queue, so the mutexes alone guard
// the merge. Observers are told later through performBlock.
void ManagedObjectContext::mergeChildChanges(const std::vector<ObjectChange>& changes) {
  auto model = managedObjectModel();
  if (!model) return;
  // The stored state of the objects known below that this context has not
  // loaded, read before its lock is taken (see snapshotForChild).
  std::map<ManagedObjectID, std::optional<ObjectSnapshot>> bases;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& change : changes) {
      // The access creates an empty entry for each id, to be filled once the mutex is free.
      // Inserted objects are left out because there is nothing below to load for them.
      if (!change.inserted && !registered_.count(change.id)) bases[change.id];
    }
  }
  for (auto& [id, base] : bases) base = snapshotFromBelow(id);
  ChangeNotices notices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& change : changes) {
      const EntityDescription* entity = model->entityNamed(change.id.entityName());
      if (!entity) continue;
      // Looked up again, since another thread may have loaded the object while the stored states
      // were being read. In that case its present state is used and the base is ignored.
      auto it = registered_.find(change.id);
      std::shared_ptr<ManagedObject> object = it == registered_.end() ? nullptr : it->second;
      if (!object && !change.inserted) {
        // Known below: start from the stored state, then apply the changes.
        const auto base = bases.find(change.id);
        // With the stored state as both snapshots, only what the child changed will differ
        // afterwards, so this context's own save stays as small.
        if (base != bases.end() && base->second) object = registerLocked(change.id, *base->second, *base->second);
      }
      if (!object) {
        // New here (or gone below since the child loaded it): take it whole.
        if (registerLocked(change.id, change.snapshot, ObjectSnapshot::emptyFor(*entity))) {
          addInsertedLocked(change.id);
          indexSnapshotLocked(change.id, *entity, change.snapshot, change.changedAttributes);
        }
        continue;
      }
      std::pair<std::shared_ptr<ManagedObject>, std::vector<std::string>> notice{object, {}};
      {
        std::lock_guard<std::mutex> objectLock(object->mutex_);
        for (size_t i : change.changedAttributes) {
          // Only listed positions are copied. If the child changed attribute 1 while this context
          // changed attribute 0, both new values survive. A value that is already equal raises no
          // notice.
          if (object->current_.attributes[i] == change.snapshot.attributes[i]) continue;
          object->current_.attributes[i] = change.snapshot.attributes[i];
          notice.second.push_back(entity->attributes()[i].name);
        }
        for (size_t i : change.changedRelationships) {
          if (object->current_.relationships[i] == change.snapshot.relationships[i]) continue;
          object->current_.relationships[i] = change.snapshot.relationships[i];
          notice.second.push_back(entity->relationships()[i].name);
        }
      }
      touched_.insert(change.id);
      // Without this entry, a fetch by the new text would miss the object until it is saved,
      // because the level below still holds the old value.
      indexSnapshotLocked(change.id, *entity, change.snapshot, change.changedAttributes);
      if (!notice.second.empty()) notices.push_back(std::move(notice));
    }
  }
  if (!notices.empty()) {
    performBlock([notices = std::move(notices)] { deliver(notices); });
  }
}

void ManagedObjectContext::rollback() {
  onQueue([&] {
    std::vector<std::shared_ptr<ManagedObject>> dropped;
    ChangeNotices reverted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& id : inserted_) {
        auto it = registered_.find(id);
        if (it == registered_.end()) continue;
        dropped.push_back(it->second);
        // Removed before the touched loop, so an object both inserted and touched is not found
        // there and is dropped without being reverted. The shared pointer in dropped keeps it
        // alive until it is detached.
        registered_.erase(it);
      }
      for (const auto& id : touched_) {
        auto it = registered_.find(id);
        if (it == registered_.end()) continue;
        auto& object = *it->second;
        std::lock_guard<std::mutex> objectLock(object.mutex_);
        // Objects set back to their saved values by hand need no restoring and send no notice.
        if (object.current_ == object.committed_) continue;
        auto keys = changedKeys(*object.entity(), object.current_, object.committed_);
        object.current_ = object.committed_;
        reverted.emplace_back(it->second, std::move(keys));
      }
      inserted_.clear();
      insertedOrder_.clear();
      touched_.clear();
      // The index covers unsaved objects only, and none are left. Objects that were loaded and not
      // inserted stay registered with their saved values.
      lookup_.clear();
    }
    // Detaching and notifying wait until the mutex is released, since both act on objects that may
    // call back into this context.
    for (auto& object : dropped) object->detach();
    deliverOnOwnThread(std::move(reverted));
  });
}

void ManagedObjectContext::failNextSave(Error error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Asking again before the next save replaces the error; requests do not add up.
  failNextSave_ = std::move(error);
}

void ManagedObjectContext::failNextObtainPermanentIDs(Error error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failNextObtain_ = std::move(error);
}

}  // namespace platform
