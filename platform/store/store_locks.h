#pragma once
// Locks, and the image of a store that cannot be written. The store's own
// threads wait for a file another program holds locked, up to
// kStoreBusyWaitSeconds at each statement, with naps that grow; no other
// thread ever waits for one. What an open that went no further made beside
// the store goes again, unless another program has the store open. A store
// whose file system takes no lock or no write, or that this process may
// read and not write, is read as it is: an image of the file with the
// saves its log holds (store_image.h), which never waits and writes
// nothing. Not for use outside platform/store.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/foundation/files.h"

namespace platform::store_detail {

// SQLite's busy handler of the store's connections: on a store thread,
// true (go on) while the present wait is shorter than the bound, after a
// nap; the naps grow as SQLite's own do. Any other thread does not wait.
// Decisions 197 and 222.
int waitWhileLocked(void*, int count);

// Asks for a journal mode without waiting for a lock: whether SQLite
// answers that it is in it now.
// Decisions 222 and 246.
bool setJournalMode(sqlite3* db, const std::string& mode);

// What an open that went no further made beside the store (the log and its
// index, missing before it) goes again, so nothing is left there: a log
// holding frames, a file of another user or one that another program has
// open stays.
void removeWhatTheOpenMade(const std::string& path, const std::vector<std::string>& madeSuffixes);

// The store file an open made where none was, which went no further (its
// file system takes no lock): removed while it is empty and this user's, so
// nothing is left of the open.
void removeEmptyStoreMade(const FileFolder& folder);

}  // namespace platform::store_detail
