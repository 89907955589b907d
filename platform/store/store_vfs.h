#pragma once
// How the store reaches its files: SQLite's own file system layer with one
// thing added, the write faults that tests install with
// platform::setFileFaultForTesting. A write to a store file or its journal
// for which the fault gives an error number fails as SQLite's own write
// would: ENOSPC as SQLITE_FULL (a full disk), any other as an I/O error.
// Without a fault every call goes straight through. Not for use outside
// platform/store.
namespace platform::store_detail {

// The name to open store files with (sqlite3_open_v2's zVfs), registered on
// the first call; null when SQLite has no file system layer to build on.
const char* storeVfsName();

}  // namespace platform::store_detail
