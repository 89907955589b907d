#pragma once
// Errors of the object store: one domain, a code per kind of failure, and a
// "description" text in the user information (with "sqliteErrorCode" and
// "path" where they apply).
#include <cstdint>
#include <string>

#include "platform/foundation/error.h"

namespace platform {

inline constexpr const char* kStoreErrorDomain = "platform.store";

enum class StoreErrorCode : int64_t {
  CannotOpen = 1,          // the file could not be opened or created
  NotAStore = 2,           // the file is a database, but not one this store wrote
  IncompatibleModel = 3,   // written with another model
  WriteFailed = 4,         // the store refused a save
  ReadFailed = 5,          // a read from the file failed
  NoSuchEntity = 6,
  InvalidPredicate = 7,    // bad format, or a key the entity lacks
  InvalidSortKey = 8,
  NoPersistentStore = 9,   // a context with neither parent nor coordinator
  InvalidModel = 10,
  // The file is damaged: SQLite finds it corrupt or not a database, or what
  // is at the path is not a file that can be read (a directory, a FIFO, no
  // read access). Unlike the others, waiting does not mend it.
  Damaged = 11,
  // The store file opened read-only (another user's, a read-only file
  // system, a full disk when it was to get a file of its own): a save is
  // refused, and nothing of it is written.
  ReadOnly = 12,
  // The store file is no longer at its path (moved or removed while the
  // process runs, its folder or the home with it): a save is refused, and
  // nothing more is written to the file where it went.
  Gone = 13,
};

Error makeStoreError(StoreErrorCode code, const std::string& description);
// An error of this domain that says the file is damaged.
bool isStoreDamage(const Error& error);
// An error of this domain that says another connection held the file
// locked past the store's wait (SQLite's "database is locked").
bool isStoreLocked(const Error& error);

}  // namespace platform
