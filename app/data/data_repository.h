#pragma once
// The application's object store stack: the store file, a main context on
// the main run loop and a private context below it, and the save chain that
// takes the private context's changes into the file.
//
// Reply handlers build objects in the private context and call
// saveContext() in the same step (one performBlockAndWait, on the private
// context's queue, the one store executor): the private save runs there at
// once and pushes the changes into the main context; the main save then
// writes them to the file, on that queue too, so the main loop goes on
// while a large reply is written. Called from any other thread (the main
// loop's), saveContext() hands both saves to the store executor and returns
// at once: the executor may wait for another program's lock on the store,
// and nobody off it waits for it. The completion handler runs exactly once
// per request. When the private save fails, with its error: called on the
// store executor's queue, before saveContext() returns (on the caller's
// thread); called from elsewhere, on the main loop before the main save
// after it (the caller may take back what it changed in the main context).
// Otherwise on the main loop after the write that held the
// caller's changes, with that write's error or none. Saves are queued,
// and a main save writes everything the main context holds: a save queued
// earlier takes the changes of every caller whose private save came before
// it ran, and answers all of them, failed or not, so no caller is told its
// changes were saved by a later save that found nothing left to write.
// Changes built in an earlier step than the call may be taken by another
// caller's save before it, and are answered to that caller. A failed save
// rolls its context back. The main context is saved in every case, so
// changes made directly in it go out with the next chain.
//
// When the store file cannot be opened the repository posts
// kDataRepositorySavingFailureNotification once (object: the error, a
// std::shared_ptr<platform::Error>; user information: the error's). A file
// that is damaged (platform::StoreErrorCode::Damaged: not a database,
// corrupt, a directory, unreadable) is kept aside under a name of its own
// with its journals and a fresh store is made at its name; a store that
// cannot be opened for a passing cause (locked, a full disk, a missing
// folder) or that holds another model is left as it is. Only then, or when
// the fresh store cannot be made either, the repository runs on with a
// store in memory, so the application keeps working with what this process
// saves. A file another program holds locked at the start is not waited for
// there (the start runs on the main loop): it is opened on the store
// executor, which waits for the lock (platform::kStoreBusyWaitSeconds), at
// once, before each main save and again every kStoreBusyWaitSeconds of the
// main loop's clock until it opens, which posts
// kDataRepositoryStoreChangedNotification; until then every save that
// would write is refused ("... is in use by another program and has not
// opened yet: the save is not kept"), as nothing of it would be kept. Each
// case is said in an error line naming the file. A store that
// opens read-only (another user's file this process may read, a read-only
// file system, a folder that takes no new file, a full disk where its log
// cannot be made, a file system that takes no lock;
// PersistentStoreCoordinator::readOnlyCause) is said at error once at the
// start and read as it is; every save refused by it is said in a log line,
// in the cause's words as they stand then. One whose file system refused a
// lock (at the start or since) is looked at again at each save and every
// kDataRepositoryStoreLockRetrySeconds on the store executor, and written
// again once it takes locks (posted as a change of the store). A save
// whose log another program's read keeps from going into the store file
// begins a spell, said once: the log is emptied on the store executor
// every second of the main loop's clock until it is (until then a copy of
// the file alone lacks those saves), and the spell ends, said too, once no save was held for
// kDataRepositoryStoreLogQuietSeconds of that clock (a program that reads
// the store again and again is one spell, not one per save).
//
// The look at the store file (PersistentStoreCoordinator) is never made on
// the caller's thread at the start: it is made on the store executor, in
// bounds that grow and yield to the saves queued there, and before the next
// save at the latest; until it ends, rows are read from their tables rather
// than through indexes, and what it finds is acted on there (indexes
// rebuilt, damage kept aside as below), its end posted as a change of the
// store.
//
// A save that finds the file damaged (a failed read, memory or a lock is no
// damage) has it looked at; when that look ends and finds damage beyond
// its indexes, the file is kept aside at once and the run goes on in
// a fresh store at its name, into which every subscribed match (with its
// teams) that can be read is carried; the save is then made again there. A
// store the look at its open finds damaged
// (PersistentStoreCoordinator::damage), or that a read meets damaged
// (keepDamagedStoreAside), is kept aside the same way on the store
// executor, before any save after it: neither the start nor the main loop
// waits for it, and its end is posted as a change of the store
// (kDataRepositoryStoreChangedNotification). Where that look, or the one a
// save or a read that meets damage makes, finds the indexes alone hurt,
// they are rebuilt and the store goes on where it is (the save made again);
// where it finds the store whole, or cannot say, the store goes on where it
// is too (said), and the save is made again once. A keep-aside a passing
// cause stops before anything moved (a read that failed, a full disk) is
// said once and tried again by the next save that meets the damage; one
// whose fresh store is in place but could not be opened then has it opened
// by the next save.
// The contexts keep what they hold, and an object read from the damaged
// file is written whole when it changes. A failed save is said in an error
// line with its cause, once: the same cause again says nothing more until
// another cause or a good save came between. From the moment a damaged
// store is to be kept aside (at the open, a read or a save) until
// settleKeptAsideStore() says the reminders followed the fresh store, its
// record is kept beside the store (platform::KeptAsideRecord: the cause,
// the file kept aside, the matches carried), so a start killed in between
// still knows the fresh store may not hold every subscription, and a
// keep-aside a kill cut short is finished by the next start's open.
// Decisions 163, 222 and 308.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/store/kept_aside_record.h"
#include "platform/store/managed_object_context.h"
#include "platform/store/object_model.h"
#include "platform/store/persistent_store_coordinator.h"

inline constexpr const char* kDataRepositorySavingFailureNotification =
    "com.arenix.componet.sportsservicer.coredata.savingFailure";
inline constexpr const char* kDataRepositoryCreationErrorDomain =
    "com.arenix.component.sportsservicer.coredata.crreationError";
inline constexpr int64_t kDataRepositoryCreationErrorCode = 9999;
// Posted on the main loop (no object) after a save wrote to the store file,
// and when a store file the start could not open opens: what the file holds
// may have changed, or can be read now.
// Decisions 194 and 197.
inline constexpr const char* kDataRepositoryStoreChangedNotification = "DataRepository.storeChanged";
// How long the store's log must stay emptied for a spell of its being held
// by another program's read to end: a program that reads the store again
// and again (a backup polling it, one that reads for 2 s every 35 s) holds
// the log at one save and not the next, and is one spell as long as it
// comes back within this.
// Decisions 275 and 300.
inline constexpr double kDataRepositoryStoreLogQuietSeconds = 600.0;
// How often a store read as it is because its file system refused a lock
// is looked at again on the store executor (each save looks too): once it
// takes locks, it is written again (said once) and its watchers hear of it
// as a change of the store.
// Decision 299.
inline constexpr double kDataRepositoryStoreLockRetrySeconds = 60.0;
// A look at the store file that a passing cause stopped (a page that could
// not be read now: a bad sector, a disk going away) is tried again on the
// store executor after this many seconds of the main loop's clock, then
// after twice as long each time, up to the longest (and again at the next
// start): nothing is read meanwhile, saves do not make it, and the cause is
// said once.
inline constexpr double kDataRepositoryLookRetryFirstSeconds = 10.0;
inline constexpr double kDataRepositoryLookRetryLongestSeconds = 3600.0;
// A store opened on the record of a whole look (no look at its start) is
// looked at again beside the saves, on a thread of its own: this long after
// a start that is due for it (platform::kStoreOpensBetweenLooks opens since
// that look), off the start's path, and after every this long of running
// (decision 372). While it goes on, rows are read from their tables, as
// during a start's look.
inline constexpr double kDataRepositoryLookBesideAfterStartSeconds = 60.0;
inline constexpr double kDataRepositoryLookBesideEverySeconds = 7 * 24 * 3600.0;

class DataRepository {
 public:
  using CompletionHandler = std::function<void(const std::optional<platform::Error>& error)>;

  // The process's repository, made on the first call (thread-safe); it has
  // no contexts until setupWithPersistentStoreURL().
  static std::shared_ptr<DataRepository> sharedInstance();

  DataRepository();
  ~DataRepository();
  DataRepository(const DataRepository&) = delete;
  DataRepository& operator=(const DataRepository&) = delete;

  // A file URL (platform::fileURLWithPath: "file:///…", percent-encoded) or
  // a plain path.
  std::string storeURL() const;
  void setStoreURL(const std::string& url);
  // Stores the URL and builds the stack; later calls do nothing.
  void setupWithPersistentStoreURL(const std::string& url);

  // Made on first access with the store attached (a file SQLite cannot read
  // replaced by a fresh one, see above; one the look finds damaged is kept
  // aside once the contexts are made); when no store can be opened the failure is
  // reported once and the coordinator stays without a store file for the
  // rest of the process.
  std::shared_ptr<platform::PersistentStoreCoordinator> persistentStoreCoordinator();
  std::shared_ptr<const platform::ManagedObjectModel> managedObjectModel() const;
  // Null before set-up.
  std::shared_ptr<platform::ManagedObjectContext> mainObjectContext() const;
  std::shared_ptr<platform::ManagedObjectContext> backroundManagedObjectContext() const;

  // Runs the save chain for the private context; the handler hears what
  // became of the changes it pushed into the main context (see above). Any
  // other context (or none) is refused: nothing is saved and the handler is
  // never called.
  // Decisions 163 and 222.
  void saveContext(const std::shared_ptr<platform::ManagedObjectContext>& context,
                   CompletionHandler completionHandler);

  // A read found the store file damaged: it is kept aside and replaced on
  // the store executor, as a save that meets the damage does (once per run:
  // the same replacement, carrying what can be read of the subscribed
  // matches); this returns at once, and the end is posted as a change of
  // the store. True when a keep-aside is queued or under way.
  // Decisions 196, 266 and 308.
  bool keepDamagedStoreAside(const platform::Error& damage);
  // Whether a fresh store took the place of a damaged one in this run (at
  // the open, a read or a save), or in an earlier run whose reminders never
  // followed it, or a keep-aside is queued or under way: it tells nothing
  // of what could not be carried.
  // Decisions 196 and 225.
  bool replacedDamagedStore() const;
  // Whether the look at the store file has not ended yet (it is made on the
  // store executor after the start; see PersistentStoreCoordinator): what
  // the store holds may yet be found damaged and kept aside. Its end is
  // posted as a change of the store.
  // Decision 302.
  bool lookingAtStore() const;
  // Why and where a damaged store was kept aside, while the reminders have
  // not followed the fresh store yet (in this run or one killed before),
  // once no keep-aside is under way; then settleKeptAsideStore() once they
  // did.
  // Decisions 225, 250 and 308.
  std::optional<platform::KeptAsideRecord> keptAsideStoreToSettle() const;
  void settleKeptAsideStore();

  // Wraps the store's error (domain kDataRepositoryCreationErrorDomain, code
  // 9999, "description", "failureReason" and the store's own error as
  // "underlyingError") and posts kDataRepositorySavingFailureNotification.
  // Decisions 124 and 155.
  void handleCoredataPersistentCoordinatorError(const platform::Error& error);

 private:
  struct SaveChain;

  void setupPersistentStack();
  void obtainPermanentIDsBeforeSaving();
  void contextWillSave(const platform::Notification& notification);

  const std::shared_ptr<SaveChain> saveChain_;
  mutable std::mutex mutex_;
  std::string storeURL_;
  std::shared_ptr<platform::PersistentStoreCoordinator> coordinator_;
  std::shared_ptr<platform::ManagedObjectContext> mainContext_;
  std::shared_ptr<platform::ManagedObjectContext> backgroundContext_;
};
