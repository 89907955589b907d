#pragma once
// The store file under the contexts: one SQLite database with a table per
// entity of the model (the columns named after its attributes), a table of
// relationship members in their order, and the model's signature, so a file
// written with another model is refused rather than misread.
//
// Every statement is prepared once from the model's names and fixed text;
// values only ever travel as bound parameters.
//
// Until a store file is added, and for good when adding it fails, the
// coordinator keeps saved objects in memory: the application runs on with
// what this process saved. A save writes all its changes in one
// transaction, or nothing.
//
// Thread-safe: contexts on different threads may read and write at once.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/managed_object_id.h"
#include "platform/store/object_model.h"
#include "platform/store/store_internal.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

// Compiled reads by their text, kept while the store is open.
using PreparedStatements = std::map<std::string, sqlite3_stmt*>;

inline constexpr const char* kSQLiteStoreType = "SQLite";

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
  // coordinator. True on success; otherwise the reason in error.
  bool addPersistentStoreWithType(const std::string& storeType, const std::string& configuration,
                                  const std::string& path, const Value& options = Value(), Error* error = nullptr);
  // The paths of the stores added (none, or one).
  std::vector<std::string> persistentStores() const;

 private:
  friend class ManagedObjectContext;

  // A new, never used key for an object of the entity.
  int64_t allocatePrimaryKey(const std::string& entityName);
  std::optional<store_detail::ObjectSnapshot> loadSnapshot(const ManagedObjectID& id);
  // Adds the stored objects that may match (a superset of those that do).
  bool fetchSnapshots(const store_detail::BoundFetch& fetch,
                      std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates, Error* error);
  bool write(const std::vector<store_detail::ObjectChange>& changes, Error* error);

  bool prepareSchemaLocked(sqlite3* db, Error* error);
  void loadKeysLocked();
  void dropPreparedLocked();
  bool readRelationshipsLocked(const EntityDescription& entity, int64_t key, store_detail::ObjectSnapshot& snapshot,
                               Error* error);

  const std::shared_ptr<const ManagedObjectModel> model_;
  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string storePath_;  // empty while in memory
  std::map<std::string, int64_t> lastKeys_;
  PreparedStatements prepared_;  // of db_
};

}  // namespace platform
