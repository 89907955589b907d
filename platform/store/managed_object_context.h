#pragma once
// A scratch pad of store objects. A context either sits on the store
// coordinator (saving writes to the file) or on a parent context (saving
// pushes its changes into the parent, which holds them until it saves in
// turn).
//
// Concurrency: a main-queue context belongs to the main run loop; its
// performBlock queues work there. A private-queue context has a serial
// queue of its own, the store executor: performBlock and
// performBlockAndWait run work there, and every operation of the context
// called from another thread is run there too (the caller waits), so the
// context is never changed from two threads at once. Work that must see
// its own steps together (find an object, then insert it when missing)
// belongs in one performBlockAndWait. The private queue never waits for
// the main thread, so the main thread may wait for it; it is a store thread
// (PersistentStoreCoordinator), which waits for another program's lock on
// the store file, so the main thread should hand it work it does not wait
// for (performBlock). A context never holds its lock while it asks the
// contexts or the store below it.
//
// Fetches see the context's unsaved changes and its parent's: an object
// inserted and not saved is found, an object changed so that it no longer
// matches is not. Objects the fetch finds that the context holds unchanged
// take the parent's current values. A fetch for one value of an indexed
// attribute (see AttributeDescription) looks at the unsaved objects that
// hold that value only, so finding one object among many unsaved ones costs
// the same as among few.
//
// Saving a context with a parent pushes only the attributes and
// relationships that changed, so values changed in the parent meanwhile are
// kept. A save posts kManagedObjectContextWillSaveNotification (object: the
// context) first, on the saving thread; a context without changes saves
// nothing and posts nothing. When a save fails the context keeps its
// changes; rollback() returns its objects to their last saved state and
// drops the objects inserted since.
//
// Observers of objects in a main-queue context hear of values a child's
// save pushed in on a later turn of the main loop, and of a rollback or
// refresh run on another thread on the main loop too.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/runloop/dispatch_queue.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/fetch_request.h"
#include "platform/store/managed_object.h"
#include "platform/store/managed_object_id.h"
#include "platform/store/store_internal.h"

namespace platform {

class PersistentStoreCoordinator;

inline constexpr const char* kManagedObjectContextWillSaveNotification = "ManagedObjectContextWillSaveNotification";

enum class ManagedObjectContextConcurrencyType { PrivateQueue, MainQueue };

// Kept by contexts that undo changes; it records nothing.
class UndoManager {};

class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
 public:
  using ConcurrencyType = ManagedObjectContextConcurrencyType;

  // A main-queue context belongs to loop; a private-queue context's queue
  // counts as outside work of loop (so loop.runUntilIdle() waits for it).
  static std::shared_ptr<ManagedObjectContext> create(ConcurrencyType type, RunLoop& loop = RunLoop::main());
  ~ManagedObjectContext();
  ManagedObjectContext(const ManagedObjectContext&) = delete;
  ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

  ConcurrencyType concurrencyType() const { return type_; }

  void setUndoManager(std::shared_ptr<UndoManager> undoManager);
  std::shared_ptr<UndoManager> undoManager() const;
  // A context has a coordinator or a parent, not both: setting one clears
  // the other.
  void setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator> coordinator);
  // Its own coordinator, or the one its parents sit on.
  std::shared_ptr<PersistentStoreCoordinator> persistentStoreCoordinator() const;
  void setParentContext(std::shared_ptr<ManagedObjectContext> parent);
  std::shared_ptr<ManagedObjectContext> parentContext() const;
  std::shared_ptr<const ManagedObjectModel> managedObjectModel() const;

  void performBlock(std::function<void()> block);
  // Runs block on the context's queue and waits; runs it at once when
  // called there already (for a main-queue context: on the main loop's
  // thread).
  void performBlockAndWait(const std::function<void()>& block);
  // True on the context's queue (for a main-queue context: on the main
  // loop's thread).
  bool isOnItsQueue() const;

  // Null for an unknown entity or a context without a store below it.
  std::shared_ptr<ManagedObject> insertNewObjectForEntityForName(const std::string& entityName);
  // The context's object for id, loaded from the parent or the store when
  // the context does not hold it yet; null when there is no such object.
  std::shared_ptr<ManagedObject> objectWithID(const ManagedObjectID& id);
  // Nothing (and the reason in error) when the request names an unknown
  // entity or key, or the store cannot be read.
  std::optional<std::vector<std::shared_ptr<ManagedObject>>> executeFetchRequest(const FetchRequest& request,
                                                                                 Error* error = nullptr);
  // Identifiers are permanent from insertion: this only reports success
  // (or a failure a test asked for).
  bool obtainPermanentIDsForObjects(const std::vector<std::shared_ptr<ManagedObject>>& objects, Error* error = nullptr);
  // Objects inserted since the last save, in insertion order.
  std::vector<std::shared_ptr<ManagedObject>> insertedObjects() const;
  bool hasChanges() const;

  bool save(Error* error = nullptr);
  void rollback();

  // Test hooks: the next save, or the next identifier request, fails with
  // error.
  void failNextSave(Error error);
  void failNextObtainPermanentIDs(Error error);

 private:
  ManagedObjectContext(ConcurrencyType type, RunLoop& loop);

  template <typename F>
  auto onQueue(F&& f) -> decltype(f());

  // The parent's view, for a child.
  std::optional<store_detail::ObjectSnapshot> snapshotForChild(const ManagedObjectID& id);
  // What lies below for a fetch, read while no save of this context ended,
  // with lock (on mutex_) held on a true return.
  bool candidatesBelowThenLock(const store_detail::BoundFetch& fetch,
                               std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates,
                               std::unique_lock<std::mutex>& lock, Error* error);
  bool candidatesForChild(const store_detail::BoundFetch& fetch,
                          std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates, Error* error);
  void mergeChildChanges(const std::vector<store_detail::ObjectChange>& changes);
  // What a save writes: every object inserted, and every one changed since
  // the last save with what changed in it; mutex_ held.
  std::vector<store_detail::ObjectChange> changesToSaveLocked();
  // The changes written are this context's saved state; mutex_ held.
  void markSavedLocked(const std::vector<store_detail::ObjectChange>& changes);

  std::optional<store_detail::ObjectSnapshot> snapshotFromBelow(const ManagedObjectID& id);
  bool candidatesFromBelow(const store_detail::BoundFetch& fetch,
                           std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates, Error* error);
  using ChangeNotices = std::vector<std::pair<std::shared_ptr<ManagedObject>, std::vector<std::string>>>;
  static void deliver(const ChangeNotices& notices);
  // At once on the context's own thread; queued to the main loop for a
  // main-queue context used from another thread.
  void deliverOnOwnThread(ChangeNotices notices);
  // Makes, attaches and registers an object; mutex_ held.
  std::shared_ptr<ManagedObject> registerLocked(const ManagedObjectID& id, store_detail::ObjectSnapshot current,
                                                store_detail::ObjectSnapshot committed);
  // An object of the context changed; indexedText: the attribute and text an
  // indexed attribute took.
  void noteTouched(const ManagedObjectID& id,
                   const std::optional<std::pair<size_t, std::string>>& indexedText = std::nullopt);
  void addInsertedLocked(const ManagedObjectID& id);
  // Records that the object holds text in an indexed attribute; mutex_ held.
  void indexLocked(const ManagedObjectID& id, size_t attribute, const std::string& text);
  void indexSnapshotLocked(const ManagedObjectID& id, const EntityDescription& entity,
                           const store_detail::ObjectSnapshot& snapshot, const std::vector<size_t>& attributes);
  // Puts this context's unsaved objects of the fetch's entity that may match
  // into candidates, over what lies below, and names them in own when given;
  // mutex_ held.
  void overlayOwnLocked(const store_detail::BoundFetch& fetch,
                        std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates,
                        std::set<ManagedObjectID>* own);

  friend class ManagedObject;

  const ConcurrencyType type_;
  RunLoop& loop_;
  std::unique_ptr<DispatchQueue> queue_;  // private-queue contexts

  mutable std::mutex mutex_;
  std::shared_ptr<UndoManager> undoManager_;
  std::shared_ptr<PersistentStoreCoordinator> coordinator_;
  std::shared_ptr<ManagedObjectContext> parent_;
  std::map<ManagedObjectID, std::shared_ptr<ManagedObject>> registered_;
  std::vector<ManagedObjectID> insertedOrder_;
  std::set<ManagedObjectID> inserted_;
  std::set<ManagedObjectID> touched_;  // set since the last save; may equal the saved state again
  // Unsaved objects by the text an indexed attribute took since the last
  // save: (entity, attribute, text) -> objects. Entries stay when the value
  // changes again, so a lookup checks each object's current value; they go
  // when the object is saved or rolled back.
  std::map<std::tuple<std::string, size_t, std::string>, std::set<ManagedObjectID>> lookup_;
  uint64_t saves_ = 0;  // saves of this context that ended
  std::optional<Error> failNextSave_;
  std::optional<Error> failNextObtain_;
};

}  // namespace platform
