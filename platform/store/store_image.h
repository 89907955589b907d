#pragma once
// A store file read as it is, with what its write-ahead log holds, without
// writing or making anything beside it: for a store whose log cannot be
// opened the way SQLite opens it (its index cannot be made in a read-only
// folder, on a read-only medium or on a full disk). The file's bytes are
// read, each whole commit of the log (every frame of it there, its salts
// those of the log's header, its checksums right, as SQLite's own recovery
// reads the log) is put over them in order, and the image is the database
// as the last of those commits left it. A log cut inside a commit, or one
// whose header does not check, gives what came before. Not for use outside
// platform/store.
#include <cstddef>
#include <optional>
#include <string>

struct sqlite3;

namespace platform::store_detail {

struct StoreImage {
  std::string bytes;     // the database, in the rollback journal's format (no log)
  size_t commits = 0;    // commits of the log taken in
  std::string logCause;  // why the log beside it was not read (said by the caller); empty when it was, or none
};

// The image of the store at path and its log (path + "-wal"), each reached
// as the store's files are (no link at the name followed); nothing, with
// the cause in *failure, when the store file cannot be read, or when a hot
// rollback journal beside it (a save of the older journal mode that never
// ended) means the file alone may be half of a save, or when it is larger
// than an image may be. Read, then looked at again byte for byte (at most
// two such pairs): no lock is taken, and what another program writes
// meanwhile would give a file of two moments. The image costs one copy of
// the file in memory.
std::optional<StoreImage> readStoreImage(const std::string& path, std::string* failure);

// The log's commits put over the file's bytes (see above); how many.
// Nothing when a commit gives the database a size larger than an image may
// be (1 GiB: the file alone is not read past it either), whatever else the
// log holds: the log's numbers are outside input.
std::optional<size_t> applyLog(std::string& bytes, const std::string& log);

// A read-only connection to the image, which never waits and writes
// nothing anywhere; null when SQLite cannot take it.
sqlite3* openImage(std::string bytes);

}  // namespace platform::store_detail
