// Keeping a damaged store aside. A store file found damaged (by the look at
// its open, or by a save or a read that met damage) is looked at first,
// unless the look at its open found the damage: indexes alone hurt are
// rebuilt where the store is, or by the next save when a passing cause
// keeps the rebuild for now, and nothing is kept aside. Otherwise what can
// be read of the objects to carry (and of the objects their relationships
// name) is read, the file is moved aside with its companions
// (keepFileAside), a fresh store is made at its path and the rows read are
// carried into it under their own keys, in one transaction. When the file
// cannot be moved it stays as it was; when the fresh store cannot be made
// the moved file stays open for reads and nothing more is saved in the run.
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"
#include "platform/store/store_internal.h"
#include "platform/store/store_look.h"
#include "platform/store/store_sqlite.h"

namespace platform {

using store_detail::ObjectSnapshot;

std::optional<PersistentStoreCoordinator::DamagedStoreReplacement> PersistentStoreCoordinator::replaceDamagedStore(
    const FetchRequest& carried, std::string* failure) {
  auto fail = [failure](const std::string& cause) -> std::optional<DamagedStoreReplacement> {
    if (failure) *failure = cause;
    return std::nullopt;
  };
  Error bindError;
  const auto fetch = store_detail::bindFetchRequest(*model_, carried, &bindError);
  if (!fetch) return fail(bindError.localizedDescription());
  std::lock_guard<std::mutex> lock(mutex_);
  if (storePath_.empty() || !db_) return fail("no store file");
  if (auto mended = mendIndexesBeforeKeepingAsideLocked()) return mended;

  Error readError;
  const std::map<ManagedObjectID, ObjectSnapshot> rows = readCarriedLocked(*fetch, &readError);
  std::string cause;
  auto aside = keepFileAside(storePath_, &cause, companionSuffixes());
  if (!aside) return fail("it cannot be moved aside: " + cause);
  DamagedStoreReplacement replacement;
  replacement.keptAside = *aside;

  Error openError;
  OpenedFile opened;
  sqlite3* fresh = openStoreFile(storePath_, &openError, &opened);
  if (!fresh) {
    // The moved file stays open for reads; nothing more is written to a
    // file moved from its path (stillAtItsPathLocked).
    replacement.failure = "a fresh store cannot be made: " + openError.localizedDescription();
    return replacement;
  }
  takeStoreFileLocked(fresh, storePath_, opened);
  replacement.fresh = true;
  carryLocked(rows, replacement);
  if (!readError.domain.empty()) {
    replacement.failure += (replacement.failure.empty() ? "" : "; ") +
                           std::string("some objects could not be read: ") + readError.localizedDescription();
  }
  return replacement;
}

std::optional<PersistentStoreCoordinator::DamagedStoreReplacement>
PersistentStoreCoordinator::mendIndexesBeforeKeepingAsideLocked() {
  // Damage a save or a read met: the same look as at the open decides,
  // and indexes alone hurt are rebuilt where the store is. Damage the look
  // does not find (or a look cut short) still stands.
  if (damageLookedAt_ || !readOnly_.empty()) return std::nullopt;
  std::vector<std::string> rebuilt;
  std::set<std::string> waiting;
  const auto found = store_detail::lookAtStore(db_, storePath_, &rebuilt, &waiting);
  if (found) {
    damage_ = found;
    damageLookedAt_ = true;
    return std::nullopt;
  }
  DamagedStoreReplacement mended;
  if (!waiting.empty()) {
    // Indexes alone hurt, their rebuild kept for now by a passing cause
    // (another program's lock, a full disk): read around and rebuilt by
    // the next save, as after an open; nothing is kept aside for it.
    damage_.reset();
    unrebuilt_.insert(waiting.begin(), waiting.end());
    indexesWaiting_.store(true);
    mended.waiting.assign(waiting.begin(), waiting.end());
    return mended;
  }
  if (rebuilt.empty()) return std::nullopt;
  damage_.reset();
  checkpointLocked();
  mended.rebuilt = std::move(rebuilt);
  return mended;
}

std::map<ManagedObjectID, ObjectSnapshot> PersistentStoreCoordinator::readCarriedLocked(
    const store_detail::BoundFetch& fetch, Error* readError) {
  // What can be read of the objects to carry and of the objects they name;
  // a read that fails keeps what came before it.
  std::map<ManagedObjectID, ObjectSnapshot> found;
  const Connection store{db_, &prepared_};
  fetchSnapshotsLocked(store, fetch, found, readError);
  std::map<ManagedObjectID, ObjectSnapshot> rows;
  std::vector<ManagedObjectID> named;
  for (auto& [id, snapshot] : found) {
    if (!store_detail::matchesAll(fetch.comparisons, snapshot)) continue;
    named.push_back(id);
    rows.emplace(id, std::move(snapshot));
  }
  std::set<ManagedObjectID> looked(named.begin(), named.end());
  for (size_t next = 0; next < named.size(); ++next) {
    const EntityDescription* entity = model_->entityNamed(named[next].entityName());
    auto row = rows.find(named[next]);
    if (!entity || row == rows.end()) continue;
    for (size_t r = 0; r < entity->relationships().size(); ++r) {
      const std::string& destination = entity->relationships()[r].destinationEntity;
      const EntityDescription* target = model_->entityNamed(destination);
      for (int64_t key : row->second.relationships[r]) {
        ManagedObjectID id(destination, key);
        if (!target || !looked.insert(id).second) continue;
        if (auto snapshot = loadSnapshotLocked(store, *target, key)) {
          rows.emplace(id, std::move(*snapshot));
          named.push_back(id);
        }
      }
    }
  }
  return rows;
}

void PersistentStoreCoordinator::carryLocked(const std::map<ManagedObjectID, ObjectSnapshot>& rows,
                                             DamagedStoreReplacement& replacement) {
  // The carried rows, in one transaction: all of them or none. Keys go on
  // above every key the contexts may hold (knownKeys_), and the first
  // reservation records that in the fresh file.
  Error carryError;
  bool ok = store_detail::execute(db_, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, &carryError);
  for (auto it = rows.begin(); ok && it != rows.end(); ++it) {
    const EntityDescription* entity = model_->entityNamed(it->first.entityName());
    if (!entity) continue;
    if (const int rc = insertRowLocked(*entity, it->first.primaryKey(), it->second); rc != SQLITE_DONE) {
      carryError = store_detail::sqliteError(StoreErrorCode::WriteFailed, db_, rc, "cannot carry " + entity->name());
      ok = false;
    }
  }
  if (ok && store_detail::execute(db_, "COMMIT", StoreErrorCode::WriteFailed, &carryError)) {
    checkpointLocked();
    replacement.carried = rows.size();
    return;
  }
  store_detail::execute(db_, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
  replacement.failure = "nothing could be carried: " + carryError.localizedDescription();
}

}  // namespace platform
