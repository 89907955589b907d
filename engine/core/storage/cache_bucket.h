#pragma once
// The data cache that outlives an engine run: one file per key in a
// directory, holding finished segments so that a later open of the same
// on-demand media can take them from disk. It keeps no index in memory and
// bounds itself by a byte capacity, a file count and a maximum age, trimming
// the directory (oldest first, never the file just written) when it opens
// and after every write.
//
// Keys come from playlists and so from outside: a key never becomes a path.
// Its file is named by the MD5 of the key, directly inside the directory. A
// write goes through the one writer of whole files (base::WholeFile: a new
// file beside the key's, flushed, renamed over it once complete), so an
// interrupted write never looks like cached data; trimming never counts such
// new files and removes those a kill left, never one another writer (an
// engine sharing the directory) is still making. A file's age is its
// modification time, which a write sets from the engine clock.
//
// The default directory, "ozm-dcaches" in the data directory, is one of the
// engine's own folders (core::common's FolderPath); one a setting names is
// opened as named. Each operation opens the directory and reaches the files
// in it from that descriptor alone (the trim's listing and its deletions
// too), so a link put at the directory's name is never followed.
#include <cstdint>
#include <string>

#include "engine/core/common/file.h"

namespace core::storage {

class CacheBucket {
 public:
  static constexpr int64_t kDefaultCapacity = 52'428'800;  // 50 MiB
  static constexpr int32_t kDefaultMaxCount = 10'000;
  static constexpr int32_t kDefaultMaxAge = 2'678'400;  // 31 days, in seconds
  static constexpr int64_t kMaxReadAllSize = 67'108'864;  // 64 MiB
  static constexpr size_t kMaxListed = 10'000;

  // A directory named as a whole.
  explicit CacheBucket(const std::string& directory);
  explicit CacheBucket(const common::FolderPath& directory);
  virtual ~CacheBucket();
  CacheBucket(const CacheBucket&) = delete;
  CacheBucket& operator=(const CacheBucket&) = delete;

  // Creates the directory and trims it. A value that is not positive keeps
  // the current setting. True without opening when the directory text is
  // empty; false, with an error line, when the directory cannot be opened
  // (a name on its way that is not a directory of its own).
  virtual bool open(int64_t capacity, int32_t maxCount, int32_t maxAge);
  virtual bool close();
  virtual bool exists(const std::string& key);
  // At most length bytes from the start of the key's file; -1 when there is
  // none.
  virtual int64_t read(const std::string& key, void* buffer, int64_t length);
  // The whole file (at most 64 MiB) into out; -1, out untouched, when there
  // is none or it is larger.
  virtual int64_t readAll(const std::string& key, std::string& out);
  // Replaces the key's file with size bytes of data (empty data is refused),
  // then trims, keeping this key.
  virtual bool write(const std::string& key, const void* data, int64_t size);
  virtual bool remove(const std::string& key);

  // The name of key's file inside the directory.
  static std::string fileName(const std::string& key);
  std::string filePath(const std::string& key) const;

  std::string directory() const { return directory_.path(); }
  bool opened() const { return opened_; }
  // Totals found by the last trim.
  int64_t used() const { return used_; }
  int64_t count() const { return count_; }
  int64_t capacity() const { return capacity_; }
  int32_t maxCount() const { return maxCount_; }
  int32_t maxAge() const { return maxAge_; }

 private:
  // Deletes files, oldest first, until the cache is within its limits and no
  // file is older than the maximum age; the file named keep stays. Returns
  // the number deleted.
  int trim(int folder, const std::string& keep);
  bool usable(const std::string& key) const { return !key.empty() && !directory_.empty(); }
  // The directory opened (made when missing with make), or -1 with errno
  // set and the cause in failure.
  int openFolder(bool make, std::string& failure) const;
  // Opens key's file to read when it is a regular file; one there that is
  // refused, or a directory that cannot be opened, is named in an error
  // line, a missing one is not.
  bool openCached(const std::string& key, common::File& file) const;

  common::FolderPath directory_;
  bool opened_ = false;
  int64_t used_ = 0;
  int64_t capacity_ = kDefaultCapacity;
  int64_t count_ = 0;
  int32_t maxCount_ = kDefaultMaxCount;
  int32_t maxAge_ = kDefaultMaxAge;
};

}  // namespace core::storage
