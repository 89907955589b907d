#pragma once
// How the store reaches its files: SQLite's own file system layer with the
// store's rule at every open of the store file, its journals and its
// write-ahead log's index ("-shm", opened by SQLite as it maps it), and the
// write faults that tests install with platform::setFileFaultForTesting.
// Every open, at the start and at every transaction of the run, goes
// through platform::openOwnFile (SQLite's own open(2) is replaced for the
// files this layer opens, so the descriptor SQLite keeps is the one looked
// at): a link at the name is not followed, a FIFO is never waited on, what
// is not a regular file is refused (at a journal's name, or the log's
// index's, it is kept aside alone, with keepStoreCompanionAside's line, and
// a new one made), and a file of several links first gets a file of its
// own. The files are
// reached, removed and looked for in the folder platform::FileFolder
// reaches, and a whole path is taken as given (links in the home's own path
// are its user's). A write to a store file or its journal for which the
// fault gives an error number fails as SQLite's own write would: ENOSPC as
// SQLITE_FULL (a full disk), any other as an I/O error. SQLite's fcntl(2)
// and close(2) are replaced too, so a lock its file system refuses to take
// on a store's file is known (takeRefusedLock), and the kLock faults apply
// to the file a lock is asked of; SQLite replaces them for every
// connection of the process, and a descriptor this layer did not open (a
// connection to another database) is passed through untouched. Not for use
// outside platform/store.
// Decisions 140, 151, 272 and 304.
#include <string>

#include "platform/foundation/files.h"

namespace platform::store_detail {

// Keeps what is at a store's companion (its "-journal"), found damaged,
// aside alone with one error line, "platform::PersistentStoreCoordinator:
// the file beside the store <companion> cannot be read (<cause>): kept as
// <new path>; <kept>"; empty, or why it could not be.
std::string keepStoreCompanionAside(const std::string& companion, const FileRead& found, const std::string& kept);

// Why the last open of a store file (not a journal) for writing on this
// thread was refused, SQLite then opening it read-only: the file is another
// user's ("owned by uid <n>, mode <m>"), on a read-only file system, or
// could not be given a file of its own (a full disk). Empty when none was;
// taking it clears it.
std::string takeRefusedWriteOpen();

// The error number of the last open of a store's journal, log or the log's
// index for writing that failed on this thread (a folder that takes no new
// file, a read-only medium, a full disk): SQLite does not always keep it.
// 0 when none did; taking it clears it.
int takeRefusedCompanionOpen();

// The error number of the last lock of a store's file (the file, or its
// log's index) that its file system refused to take at all on this thread
// (platform::fileSystemTakesNoLock: a network disk whose lock service is
// not running), which fails as SQLITE_IOERR_LOCK, never as another
// program's lock that SQLite would wait for. 0 when none was; taking it
// clears it.
// Decisions 269 and 272.
int takeRefusedLock();

// The error number of the last write to a store's file, journal or log
// that failed on this thread (a disk remounted read-only: EROFS); 0 when
// none did; taking it clears it.
// Decision 269.
int takeFailedWrite();

// The name to open store files with (sqlite3_open_v2's zVfs), registered on
// the first call; null when SQLite has no file system layer to build on.
const char* storeVfsName();

}  // namespace platform::store_detail
