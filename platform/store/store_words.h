#pragma once
// The store's words for what keeps it from being written: a store file no
// longer at its path, a folder that takes no new file (its owner and mode,
// an immutable attribute, a read-only medium, a full disk), a log or its
// index this process may not write, a file system that takes no lock. Each
// says what stands (looked at as it is now where it quotes a folder's or a
// file's owner and mode), whose it is, and what the user can do, never
// handing another user's files to this one. Not for use outside
// platform/store.
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"

namespace platform::store_detail {

// The refusal of every save once the store file is no longer at its path
// (StoreErrorCode::Gone): the home lost for the run, its folder gone, or
// the file itself moved or removed.
Error goneError(const std::string& path);

// Why the store's log and its index cannot be made in its folder (open as
// folder, at path), with what to do, for the error number met making them
// (a folder this user may not write in, an immutable one, a read-only
// medium, a full disk); empty for any other. The folder's owner and mode
// are looked at as they are now.
std::string logCannotBeMade(int folder, const std::string& path, int error);

// The words of a store read as it is because its folder (open as folder,
// at path) took no new file at the open (error): as they stand now, the
// folder's owner and mode looked at again; one that takes files now says
// that the store is read as it was.
std::string folderTookNoFile(int folder, const std::string& path, int error);

// Why the store's folder takes no new file, as looked at before anything
// is opened: the error number, 0 when it does as far as that tells.
int folderTakesNoFile(const FileFolder& folder);

// Why the store's log or its index, there already, cannot be written by
// this process: another user's files (a program run as root left them), or
// files of this user's whose mode refuses its owner's write, which SQLite
// would open for reading only, refusing every save in its own words. The
// words name them, whose they are as they stand now, and what to do; empty
// when there is none such.
std::string logNotWritable(int folder, const std::string& name, const std::string& path);

// The words of a store read as it is because its log or its index could
// not be written at the open: as they stand now; once they can be, that the
// store is read as it was.
std::string logWasNotWritable(int folder, const std::string& name, const std::string& path);

// Why the store's folder (at path) takes no lock for the store, its file
// system refusing every lock (error: a network disk whose lock service is
// not running): the store is not written without them, and is tried again
// with each save and every minute.
std::string locksRefused(const std::string& path, int error);

}  // namespace platform::store_detail
