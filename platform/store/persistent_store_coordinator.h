#pragma once
// The store file under the contexts: one SQLite database with a table per
// entity of the model (the columns named after its attributes), a table of
// relationship members in their order, and the model's signature, so a file
// written with another model is refused rather than misread.
//
// Every statement is prepared once from the model's names and fixed text;
// values only ever travel as bound parameters. Store files are reached
// through SQLite's own file system layer, with the write faults of
// platform::setFileFaultForTesting applied (a full disk for tests).
//
// Until a store file is added, and for good when adding it fails, the
// coordinator keeps saved objects in memory: the application runs on with
// what this process saved. A save writes all its changes in one
// transaction, or nothing.
//
// Several coordinators (in one process or several) may share a file: a new
// object's key is reserved in the file under a write transaction (in
// blocks, in the table Z_PRIMARYKEY), a new row is inserted and never
// written over an existing one, and a changed object updates only its own
// row, and only the attributes that changed.
//
// A file that SQLite finds damaged (StoreErrorCode::Damaged) is written no
// more; replaceDamagedStore() moves it aside and makes a fresh one. Nor is a
// file found no longer at its path by a save (moved or removed, its folder
// or the home with it: StoreErrorCode::Gone): every save of the run is
// refused with what happened, and the next add at the path opens what is
// there.
//
// A file another program holds locked (a backup or sync tool, a second
// process reading it) is waited for, up to kStoreBusyWaitSeconds of real
// time at each statement (at the open too), with naps that grow as
// SQLite's own busy wait takes them; past it the statement fails with
// SQLite's "database is locked" (isStoreLocked).
//
// Thread-safe: contexts on different threads may read and write at once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/managed_object_id.h"
#include "platform/store/fetch_request.h"
#include "platform/store/object_model.h"
#include "platform/store/store_internal.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

// Compiled reads by their text, kept while the store is open.
using PreparedStatements = std::map<std::string, sqlite3_stmt*>;

inline constexpr const char* kSQLiteStoreType = "SQLite";
inline constexpr double kStoreBusyWaitSeconds = 5.0;

// Tests: the wait for a locked file lasts `seconds` (kStoreBusyWaitSeconds
// again when nothing), and `watch` hears, on the waiting thread, how long
// the present wait has lasted before each nap; it may let the lock go.
void setStoreBusyWaitForTesting(std::optional<double> seconds, std::function<void(double waited)> watch = nullptr);

class PersistentStoreCoordinator {
 public:
  explicit PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model);
  ~PersistentStoreCoordinator();
  PersistentStoreCoordinator(const PersistentStoreCoordinator&) = delete;
  PersistentStoreCoordinator& operator=(const PersistentStoreCoordinator&) = delete;

  const std::shared_ptr<const ManagedObjectModel>& managedObjectModel() const { return model_; }

  // Opens the store file at path, creating it when it does not exist.
  // storeType must be kSQLiteStoreType and configuration empty; options are
  // not read (a file of another model is not migrated). One store per
  // coordinator. True on success; otherwise the reason in error. What is at
  // path must be a regular file, reached without following a link at its
  // name (its folder as platform::FileFolder reaches it): anything else is
  // refused as StoreErrorCode::Damaged, as is a file SQLite finds corrupt; a
  // file of several links first gets a file of its own. Beside it, a
  // companion (companionSuffixes()) that is anything but a regular file is
  // kept aside alone (keepFileAside, with an error line) and the store is
  // opened without it. The same rule holds at every later open of the store
  // and its journals in the run (store_vfs.h).
  bool addPersistentStoreWithType(const std::string& storeType, const std::string& configuration,
                                  const std::string& path, const Value& options = Value(), Error* error = nullptr);
  // The paths of the stores added (none, or one).
  std::vector<std::string> persistentStores() const;
  // Why the store added opened read-only, empty when it takes writes. A
  // store file this process may read and not write (another user's, on a
  // read-only file system, one of several links on a full disk) is opened
  // read-only: it is read as it is, and every save that would write to it
  // is refused at once (StoreErrorCode::ReadOnly, naming the cause), so no
  // save is answered as kept that the file does not hold.
  std::string readOnlyCause() const;

  // The suffixes of the files SQLite keeps beside a store file (its
  // journals); a store kept aside takes them along.
  static const std::vector<std::string>& companionSuffixes();

  // What replaceDamagedStore() did.
  struct DamagedStoreReplacement {
    std::string keptAside;  // where the damaged file (and its companions) went
    bool fresh = false;     // a fresh store is at the old path and takes the saves
    size_t carried = 0;     // objects copied into it
    std::string failure;    // why there is no fresh store, or what could not be carried
  };
  // For a store found damaged: moves the file aside with its companions
  // (keepFileAside) and makes a fresh store at its path, into which the
  // objects `carried` finds in the damaged file, and the objects their
  // relationships name, are copied under their own keys, as far as they can
  // be read. Objects that contexts read before and change later are written
  // whole, so the contexts go on as they were. Nothing, with the cause in
  // *failure, when no store file is added or it cannot be moved (it then
  // stays as it was). When the fresh store cannot be made, the moved file
  // stays open for reads and nothing more is saved in this process; the
  // next add at the path makes the fresh store.
  std::optional<DamagedStoreReplacement> replaceDamagedStore(const FetchRequest& carried,
                                                             std::string* failure = nullptr);

 private:
  friend class ManagedObjectContext;

  // A new, never used key for an object of the entity.
  int64_t allocatePrimaryKey(const std::string& entityName);
  std::optional<store_detail::ObjectSnapshot> loadSnapshot(const ManagedObjectID& id);
  // Adds the stored objects that may match (a superset of those that do).
  bool fetchSnapshots(const store_detail::BoundFetch& fetch,
                      std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates, Error* error);
  bool write(const std::vector<store_detail::ObjectChange>& changes, Error* error);

  // Keys handed out from memory, above the highest key reserved or known.
  struct KeyBlock {
    int64_t next = 1;
    int64_t last = 0;
    int64_t size = 0;
  };

  bool prepareSchemaLocked(sqlite3* db, Error* error);
  // Opens the file at path as a store (made when missing): the connection,
  // or null with the reason in error.
  // *readOnly says why when it opened read-only.
  sqlite3* openStoreFileLocked(const std::string& path, Error* error, std::string* readOnly);
  void reserveKeysLocked(const std::string& entityName, KeyBlock& block);
  // The highest key of the entity known to this coordinator rises to key.
  void noteKeyLocked(const std::string& entityName, int64_t key);
  void dropPreparedLocked();
  std::optional<store_detail::ObjectSnapshot> loadSnapshotLocked(const EntityDescription& entity, int64_t key);
  bool fetchSnapshotsLocked(const store_detail::BoundFetch& fetch,
                            std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates, Error* error);
  bool readRelationshipsLocked(const EntityDescription& entity, int64_t key, store_detail::ObjectSnapshot& snapshot,
                               Error* error);
  // A whole row, and its relationships, in db_; an error code of SQLite or
  // SQLITE_DONE.
  int insertRowLocked(const EntityDescription& entity, int64_t key, const store_detail::ObjectSnapshot& snapshot);
  int writeRelationshipsLocked(const EntityDescription& entity, int64_t key,
                               const store_detail::ObjectSnapshot& snapshot);
  int writeChangeLocked(const store_detail::ObjectChange& change, const EntityDescription& entity);

  const std::shared_ptr<const ManagedObjectModel> model_;
  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string storePath_;  // empty while in memory
  std::map<std::string, KeyBlock> keyBlocks_;  // of db_
  // The highest key per entity read from a store or handed out: a fresh
  // store never hands out a key the contexts may hold.
  std::map<std::string, int64_t> knownKeys_;
  std::optional<Error> damage_;  // db_ was found damaged: nothing more is written
  std::string readOnly_;         // why db_ opened read-only: nothing is written
  std::optional<Error> gone_;    // db_ is no longer at its path: nothing more is written
  PreparedStatements prepared_;  // of db_
};

}  // namespace platform
