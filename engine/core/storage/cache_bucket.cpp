/*
 * Stores byte blobs as files in one directory, using the file system itself as the index. A key is
 * turned into a file name by hashing, the directory is opened afresh for the operation, and the
 * file is then reached relative to that descriptor. Opening the bucket and writing both end in a
 * trim, which lists the directory, rebuilds the size and count totals and deletes from the oldest
 * file on. Those totals are therefore a snapshot: reads and removals leave them as they were.
 * Reads, writes and removals need a directory and a non-empty key, but not a prior open, which
 * serves to set the limits and trim early.
 */
#include "engine/core/storage/cache_bucket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/folder.h"
#include "base/whole_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/process.h"
#include "engine/core/common/text.h"

namespace core::storage {

namespace {

// The mode the write log line names: write and binary.
constexpr uint32_t kWriteMode = common::File::Write | common::File::Binary;

// One directory entry as the trim weighs it. The trim fills it by position, so the field order
// matters.
struct CacheRecord {
  int64_t time = 0;  // modification time, µs
  int64_t size = 0;
  std::string name;
};

// Nanoseconds are cut to whole microseconds, so 2 s and 1'999 ns give 2'000'001.
int64_t modificationMicros(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
}

constexpr mode_t kCacheDirectoryMode = 0755;

// Stamps the file open as fd with the engine clock's time.
bool stampNow(int fd) {
  // The clock's microseconds are split into seconds and nanoseconds: 1'234'567 becomes 1 s and
  // 234'567'000 ns. Nothing finer than a microsecond is written, so modificationMicros can give
  // back the same value.
  const int64_t now = common::getTimeMicros();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(now / 1'000'000);
  times[0].tv_nsec = static_cast<long>(now % 1'000'000) * 1000;
  times[1] = times[0];
  return ::futimens(fd, times) == 0;
}

}  // namespace

CacheBucket::CacheBucket(const std::string& directory) : CacheBucket(common::FolderPath(directory)) {}

CacheBucket::CacheBucket(const common::FolderPath& directory) : directory_(directory) {}

CacheBucket::~CacheBucket() { ENGINE_LOG(info, "core::storage::CacheBucket(%d)::Closed", __LINE__); }

int CacheBucket::openFolder(bool make, std::string& failure) const {
  return common::openFolder(directory_, make, kCacheDirectoryMode, failure);
}

bool CacheBucket::openCached(const std::string& key, common::File& file) const {
  const std::string path = filePath(key);
  std::string failure;
  const ::base::Descriptor folder(openFolder(false, failure));
  if (folder.get() >= 0 && file.openAt(folder.get(), fileName(key), common::File::Read | common::File::Binary, &failure))
    return true;
  // Taken before the log call, which could change errno. ENOENT is an ordinary cache miss, whether
  // the file or the whole directory is absent, and stays silent.
  const int error = errno;
  if (error != ENOENT)
    ENGINE_LOG(error, "core::storage::CacheBucket(%d)::Open file(%s) to read failed (%u:%s)", __LINE__, path.c_str(),
               static_cast<unsigned>(error), failure.c_str());
  return false;
}

bool CacheBucket::open(int64_t capacity, int32_t maxCount, int32_t maxAge) {
  // A second open changes nothing, not even the limits; new ones take effect only after close.
  if (opened_) return true;
  if (directory_.empty()) return true;

  std::string failure;
  const ::base::Descriptor folder(openFolder(true, failure));
  if (folder.get() < 0) {
    ENGINE_LOG(error, "core::storage::CacheBucket(%d)::Open to create block directory(%s) failed (%u:%s)", __LINE__,
               directory_.path().c_str(), static_cast<unsigned>(errno), failure.c_str());
    return false;
  }
  if (capacity > 0) capacity_ = capacity;
  if (maxCount > 0) maxCount_ = maxCount;
  if (maxAge > 0) maxAge_ = maxAge;

  // No entry has an empty name, so this trim exempts no file.
  trim(folder.get(), std::string());

  opened_ = true;
  ENGINE_LOG(info,
             "core::storage::CacheBucket(%d)::Open block path(%s) successfully, data capacity(%ld bytes), max "
             "count(%d), max time(%d sec)",
             __LINE__, directory_.path().c_str(), static_cast<long>(capacity_), maxCount_, maxAge_);
  return true;
}

bool CacheBucket::close() {
  // Only the flag changes. Limits and totals stay, and reads and writes still work because usable
  // does not look at the flag.
  opened_ = false;
  ENGINE_LOG(info, "core::storage::CacheBucket(%d)::Closed", __LINE__);
  return true;
}

// The hex digest holds no slash or dot, so a key such as "../x" still names a plain entry of the
// directory.
std::string CacheBucket::fileName(const std::string& key) { return common::md5Hex(key); }

std::string CacheBucket::filePath(const std::string& key) const { return directory_.path() + "/" + fileName(key); }

bool CacheBucket::exists(const std::string& key) {
  if (!usable(key)) return false;
  std::string failure;
  const ::base::Descriptor folder(openFolder(false, failure));
  struct stat st;
  // Anything but a directory counts, a link or FIFO included, so true does not promise that a read
  // will succeed.
  return folder.get() >= 0 && ::fstatat(folder.get(), fileName(key).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(st.st_mode);
}

int64_t CacheBucket::read(const std::string& key, void* buffer, int64_t length) {
  if (!usable(key)) return -1;
  common::File file;
  if (!openCached(key, file)) return -1;
  // Checked after the open, so 0 tells that the file is there while -1 tells that it could not be
  // opened.
  if (length <= 0 || buffer == nullptr) return 0;
  return static_cast<int64_t>(file.read(buffer, 1, static_cast<size_t>(length)));
}

int64_t CacheBucket::readAll(const std::string& key, std::string& out) {
  if (!usable(key)) return -1;
  common::File file;
  if (!openCached(key, file)) return -1;
  const int64_t size = file.size();
  // Checked before out is resized, which keeps the caller's string intact and bounds the
  // allocation.
  if (size < 0 || size > kMaxReadAllSize) return -1;
  out.resize(static_cast<size_t>(size));
  const size_t got = size == 0 ? 0 : file.read(out.data(), 1, static_cast<size_t>(size));
  // A file that yields fewer bytes than its size is a failure, and out is emptied rather than left
  // partly filled.
  if (got != static_cast<size_t>(size)) {
    out.clear();
    return -1;
  }
  return size;
}

bool CacheBucket::write(const std::string& key, const void* data, int64_t size) {
  if (!usable(key)) return false;
  const std::string path = filePath(key);

  std::string failure;
  // Makes the directory again if it has vanished since the bucket was opened.
  const ::base::Descriptor folder(openFolder(true, failure));
  if (folder.get() < 0) {
    ENGINE_LOG(error, "core::storage::CacheBucket(%d)::Create directory(%s) to write failed (%u:%s)", __LINE__,
               directory_.path().c_str(), static_cast<unsigned>(errno), failure.c_str());
    return false;
  }

  // The key's old file stays until the new one is complete: the one
  // writer of whole files writes a new file beside it and renames it over.
  bool result = false;
  if (data != nullptr && size > 0) {
    ::base::WholeFile file(folder.get(), fileName(key), 0644);
    if (file.error() != 0) {
      ENGINE_LOG(error, "core::storage::CacheBucket(%d)::Open file(%s) to write failed, mode(0x%x) (%u:%s)", __LINE__,
                 path.c_str(), kWriteMode, static_cast<unsigned>(file.error()), file.failure().c_str());
    } else {
      // The order matters: writing data sets the modification time from the system clock, so the
      // stamp follows it, and it precedes the commit so that the file already has its engine time
      // when it takes the key's name.
      if (file.write(std::string_view(static_cast<const char*>(data), static_cast<size_t>(size))) == 0 &&
          stampNow(file.fd()) && file.commit() == 0) {
        result = true;
      } else {
        // A failed stamp is not recorded in the file object, so its cause comes from errno.
        const int error = file.error() != 0 ? file.error() : errno;
        ENGINE_LOG(error, "core::storage::CacheBucket(%d)::Write file(%s) failed (%u:%s)", __LINE__, path.c_str(),
                   static_cast<unsigned>(error), std::strerror(error));
      }
      if (!file.notice().empty() && ::base::firstTime("owner of " + path))
        ENGINE_LOG(warning, "core::storage::CacheBucket(%d)::File(%s): %s", __LINE__, path.c_str(),
                   file.notice().c_str());
    }
  }

  // Runs after a refused or failed write too, and then spares the key's older file. The outcome of
  // the trim does not affect the result.
  trim(folder.get(), fileName(key));
  return result;
}

bool CacheBucket::remove(const std::string& key) {
  if (!usable(key)) return false;
  const std::string path = filePath(key);
  std::string failure;
  const ::base::Descriptor folder(openFolder(false, failure));
  // A missing file counts as a failure here and is logged, unlike in a read.
  if (folder.get() >= 0 && ::unlinkat(folder.get(), fileName(key).c_str(), 0) == 0) return true;
  const int error = errno;
  // When the folder did open, failure holds no cause yet; otherwise openFolder has already filled
  // it.
  if (folder.get() >= 0) failure = std::strerror(error);
  ENGINE_LOG(error, "core::storage::CacheBucket(%d)::Remove file(%s) failed (%u:%s)", __LINE__, path.c_str(),
             static_cast<unsigned>(error), failure.c_str());
  return false;
}

int CacheBucket::trim(int folder, const std::string& keep) {
  const int64_t started = common::getTimeMicros();
  // With a maximum age of 60 s and a start at 100'000'000 µs the limit is 40'000'000. The cast
  // comes first because the default age in microseconds does not fit 32 bits.
  const int64_t oldestKept = started - static_cast<int64_t>(maxAge_) * 1'000'000;
  // Counted anew below; if the directory cannot be listed, both stay zero.
  used_ = 0;
  count_ = 0;

  std::vector<CacheRecord> records;
  // The listing reads a descriptor of its own of the folder.
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On success the stream owns the descriptor and closedir closes it; only on failure must it be
  // closed here. The caller's folder stays open either way.
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (listing >= 0 && dir == nullptr) ::close(listing);
  if (dir != nullptr) {
    const int dirFd = ::dirfd(dir);
    size_t listed = 0;
    while (listed < kMaxListed) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Status of the entry itself: a link is an entry like any file and is
      // never followed.
      struct stat st;
      const bool known = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (known && ::base::isNewName(name)) {
        // A write's new file: one a kill left is removed, one another
        // writer still makes (its lock held) stays; neither is counted.
        ::base::removeLeftover(dirFd, name);
        continue;
      }
      // Subdirectories and entries without status use up the listing limit too, while new files of
      // writes do not. Entries past the limit are neither counted nor deleted in this pass.
      ++listed;
      if (!known || S_ISDIR(st.st_mode)) continue;
      records.push_back({modificationMicros(st), static_cast<int64_t>(st.st_size), name});
      ++count_;
      used_ += static_cast<int64_t>(st.st_size);
    }

    // Equal times are ordered by name, so the choice of victim does not depend on the listing
    // order.
    std::sort(records.begin(), records.end(), [](const CacheRecord& a, const CacheRecord& b) {
      return a.time != b.time ? a.time < b.time : a.name < b.name;
    });

    int removed = 0;
    for (const CacheRecord& record : records) {
      // The order by age allows stopping here: if this file is young enough, so are all after it.
      // A file exactly at the age limit is kept. With a capacity of 1024 and four files of 300
      // bytes, the total of 1200 costs one file and the loop stops at 900.
      if (record.time >= oldestKept && used_ <= capacity_ && count_ <= maxCount_) break;
      // The spared file still counts towards the totals, so one larger than the capacity drives
      // out all the other listed files.
      if (record.name == keep) continue;
      if (::unlinkat(dirFd, record.name.c_str(), 0) != 0) {
        const common::OsError error;
        ENGINE_LOG(error, "core::storage::CacheBucket(%d)::Remove expired file(%s) failed (%u:%s)", __LINE__,
                   (directory_.path() + "/" + record.name).c_str(), error.code(), error.text.c_str());
      }
      --count_;
      used_ -= record.size;
      ++removed;
    }
    ::closedir(dir);

    const int64_t elapsed = common::getTimeMicros() - started;
    // A pass of half a second or more is logged even when it removed nothing.
    if (elapsed > 499'999 || removed > 0)
      ENGINE_LOG(info, "core::storage::CacheBucket(%d)::Removed %d expire files, now %d items, total %ld bytes, used %ldms",
                 __LINE__, removed, static_cast<int>(count_), static_cast<long>(used_),
                 static_cast<long>(elapsed / 1000));
    return removed;
  }
  return 0;
}

}  // namespace core::storage
