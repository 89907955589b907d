/*
 * Stores each block of a keyed cache as one file in a directory held open by descriptor. Calls on
 * the bucket look the key up in a map of blocks and pass the work to the block, which does the
 * file access and records when it was last read and written. A write first makes room, then
 * creates the block if the key has none, then adds the block's growth to the bucket's byte total.
 * Eviction picks its victim by last write time and deletes that file. The bucket must be opened
 * before it can create blocks, and closing it clears the map, the total and the directory name
 * together.
 */
#include "engine/core/storage/disk_bucket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/own_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/process.h"
#include "engine/core/common/system_stats.h"

namespace core::storage {

namespace {

constexpr int64_t kDiskLowCapacity = 31'457'280;      // 30 MiB
constexpr int64_t kDiskHighCapacity = 1'048'576'000;  // 1000 MiB
constexpr int kCreateRetryEvictions = 10;
constexpr mode_t kBlockDirectoryMode = 0755;

}  // namespace

// ---------------------------------------------------------------------------
// DiskBlock

DiskBlock::~DiskBlock() { close(); }

// Folder, name and path are stored only once the file is open, so a block that never opened has no
// folder and remove() has nothing to unlink.
bool DiskBlock::open(const std::shared_ptr<const ::base::Descriptor>& folder, const std::string& name,
                     const std::string& path) {
  if (file_.isOpen()) file_.close();

  // Files of the block's own only: whatever else was left at its name (a
  // link, a FIFO, a second link of a file elsewhere) is neither written nor
  // waited for, and the block is not made.
  std::string failure;
  const uint32_t mode = common::File::Read | common::File::Write | common::File::Binary | common::File::Own;
  bool opened = file_.openAt(folder->get(), name, mode, &failure);
  // The first open does not make a missing file, so a plain write open creates it, is closed, and
  // the first open is repeated. If the folder itself is gone, creating fails with ENOENT too,
  // which createBlock takes as its cue to make the directory again.
  if (!opened && errno == ENOENT) {
    common::File creator;
    opened = creator.openAt(folder->get(), name, common::File::Write | common::File::Binary, &failure) &&
             creator.close() && file_.openAt(folder->get(), name, mode, &failure);
  }
  if (!opened) {
    // Logging may change errno, so it is kept here and put back before returning; createBlock
    // tests it for ENOENT.
    const int error = errno;
    ENGINE_LOG(error, "core::storage::DiskBlock(%d)::Open file(%s) failed, mode(0x%x) (%u:%s)", __LINE__, path.c_str(),
               mode, static_cast<unsigned>(error), failure.c_str());
    errno = error;
    return false;
  }
  folder_ = folder;
  name_ = name;
  path_ = path;
  // A file that was already there keeps its bytes, and the block its length.
  const int64_t length = file_.size();
  size_ = length > 0 ? static_cast<uint64_t>(length) : 0;
  return true;
}

// With a null buffer this is a size query: nothing is read, though the access time still moves.
// Otherwise 0 means the offset is at or past the end, and -1 means a closed block or a failed
// seek.
int64_t DiskBlock::read(uint64_t offset, void* buffer, uint64_t length) {
  if (!file_.isOpen()) return -1;
  lastAccess_ = common::getTimeMicros();
  // The comparison comes first because the subtraction is unsigned: with a size of 20, offset 25
  // must give 0 rather than wrap to a huge count.
  const uint64_t available = offset < size_ ? size_ - offset : 0;
  if (buffer == nullptr) return static_cast<int64_t>(available);
  if (available == 0) return 0;
  if (!file_.seek(static_cast<int64_t>(offset), 0)) {
    const common::OsError error;
    ENGINE_LOG(error, "core::storage::DiskBlock(%d)::Seek read file(%s) to %lu failed (%u:%s)", __LINE__,
               path_.c_str(), static_cast<unsigned long>(offset), error.code(), error.text.c_str());
    return -1;
  }
  // Reads are cut at the block's end: 20 bytes stored, offset 15 and length 10 read 5 bytes.
  const uint64_t wanted = available < length ? available : length;
  return static_cast<int64_t>(file_.read(buffer, 1, static_cast<size_t>(wanted)));
}

// The file is grown before the data goes in, so a gap before the offset reads as zeros: 100 bytes
// at offset 500 of a new block make a 600-byte file. Growth stays in size_ even if the data write
// then fails, which is why the bucket measures the size before and after.
bool DiskBlock::write(uint64_t offset, const void* data, uint64_t length) {
  if (!file_.isOpen()) return false;
  const int64_t now = common::getTimeMicros();
  lastAccess_ = now;
  lastWrite_ = now;
  const uint64_t end = offset + length;
  if (end > size_) {
    if (!file_.truncate(static_cast<int64_t>(end))) {
      const common::OsError error;
      ENGINE_LOG(error, "core::storage::DiskBlock(%d)::Set write file(%s) size to %lu failed (%u:%s)", __LINE__,
                 path_.c_str(), static_cast<unsigned long>(end), error.code(), error.text.c_str());
      return false;
    }
    size_ = end;
  }
  if (!file_.seek(static_cast<int64_t>(offset), 0)) {
    const common::OsError error;
    ENGINE_LOG(error, "core::storage::DiskBlock(%d)::Seek write file(%s) to %lu failed (%u:%s)", __LINE__,
               path_.c_str(), static_cast<unsigned long>(offset), error.code(), error.text.c_str());
    return false;
  }
  // The check below expects one whole item to be written, which an empty write cannot be relied on
  // to report, so it succeeds here. The growth above has already happened by then.
  if (length == 0) return true;
  // Flushed at once: a full disk must fail this write, not a later one.
  return file_.write(data, static_cast<size_t>(length), 1) == 1 && file_.flush();
}

// Grows the file but never shrinks it; a smaller length only refreshes the times. As the write
// time moves as well, a reserved block counts as newly written when eviction looks for the oldest.
bool DiskBlock::reserve(uint64_t length) {
  if (!file_.isOpen()) return false;
  const int64_t now = common::getTimeMicros();
  lastAccess_ = now;
  lastWrite_ = now;
  if (length > size_) {
    if (!file_.truncate(static_cast<int64_t>(length))) {
      const common::OsError error;
      ENGINE_LOG(error, "core::storage::DiskBlock(%d)::Set reserve file(%s) size to %lu failed (%u:%s)", __LINE__,
                 path_.c_str(), static_cast<unsigned long>(length), error.code(), error.text.c_str());
      return false;
    }
    size_ = length;
  }
  return true;
}

// The caller's region is emptied first and filled only at the very end, so after any failure it
// holds nothing from an earlier call.
bool DiskBlock::openRegion(FileRegion& region) {
  region.reset();
  if (!file_.isOpen()) return false;
  lastAccess_ = common::getTimeMicros();
  // A descriptor of its own: evicting or removing the block later closes
  // and unlinks the block's file, never this one.
  std::string failure;
  const int fd = ::base::openOwnFileAt(folder_->get(), name_, O_RDONLY, failure);
  if (fd < 0) {
    const unsigned error = static_cast<unsigned>(errno);
    ENGINE_LOG(error, "core::storage::DiskBlock(%d)::Open region of file(%s) failed (%u:%s)", __LINE__, path_.c_str(),
               error, failure.c_str());
    return false;
  }
  // The region owns the descriptor from here, so the failing return below needs no close of its
  // own.
  FileRegion opened(fd, size_);
  struct stat status {};
  // The name may now lead to a different or shorter file than the one the block has open. A 4-byte
  // block whose file was cut to 2 bytes is refused; a longer file passes, with the region still
  // covering size_ bytes.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) < size_) {
    ENGINE_LOG(error, "core::storage::DiskBlock(%d)::Region of file(%s) is not the block's %lu bytes", __LINE__,
               path_.c_str(), static_cast<unsigned long>(size_));
    return false;
  }
  region = std::move(opened);
  return true;
}

// The size drops to 0 here, so callers that account for the bytes must read it first. Folder and
// name are kept, because remove() unlinks after closing.
bool DiskBlock::close() {
  if (file_.isOpen()) file_.close();
  size_ = 0;
  return true;
}

// A file that is already gone counts as removed.
bool DiskBlock::remove() {
  close();
  if (folder_ && ::unlinkat(folder_->get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
    const common::OsError error;
    ENGINE_LOG(error, "core::storage::DiskBlock(%d)::Remove file(%s) failed (%u:%s)", __LINE__, path_.c_str(),
               error.code(), error.text.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// DiskBucket

DiskBucket::DiskBucket(const std::string& directory) : DiskBucket(common::FolderPath(directory)) {}

DiskBucket::DiskBucket(const common::FolderPath& directory) : Bucket("disk"), directory_(directory) {
  maxBlocks_ = kMaxBlocks;
}

DiskBucket::~DiskBucket() { close(); }

bool DiskBucket::openFolder(const char* what) {
  std::string failure;
  const int fd = common::openFolder(directory_, true, kBlockDirectoryMode, failure);
  if (fd < 0) {
    const unsigned error = static_cast<unsigned>(errno);
    ENGINE_LOG(error, "core::storage::DiskBucket(%d)::%s block directory(%s) failed (%u:%s)", __LINE__, what,
               directory_.path().c_str(), error, failure.c_str());
    return false;
  }
  // Blocks opened earlier share ownership of the previous descriptor, so replacing it here leaves
  // them working in the folder they were made in.
  folder_ = std::make_shared<const ::base::Descriptor>(fd);
  return true;
}

bool DiskBucket::open() {
  if (opened_) return true;
  // Also the path taken after close(), which empties the name: the call returns true but opened_
  // stays false, so createBlock refuses new blocks.
  if (directory_.empty()) return true;
  if (!openFolder("Open to create")) return false;

  common::DiskInfo disk;
  // A failed query is treated as no free space, which ends at the 30 MiB floor below.
  if (!common::System::getDiskInfo(directory_.path(), disk)) disk = common::DiskInfo();
  // Free space of 200 MiB gives 40 MiB for both limits, and 100 MiB gives 20, raised to 30. With
  // 10240 MiB the share is 2048 MiB: capacity_ is cut to 1000 MiB while maxCapacity_ keeps the
  // 2048.
  const int64_t share = static_cast<int64_t>(disk.availableBytes / 5);
  used_ = 0;
  capacity_ = share;
  maxCapacity_ = share;
  if (share < kDiskLowCapacity) {
    capacity_ = kDiskLowCapacity;
    maxCapacity_ = kDiskLowCapacity;
  } else if (share > kDiskHighCapacity) {
    capacity_ = kDiskHighCapacity;
  }

  opened_ = true;
  ENGINE_LOG(info, "core::storage::DiskBucket(%d)::Open block path(%s) successfully, data capacity(%ld bytes)",
             __LINE__, directory_.path().c_str(), static_cast<long>(capacity_));
  return true;
}

bool DiskBucket::close() {
  opened_ = false;
  if (blocks_.empty() && directory_.empty()) return true;

  ENGINE_LOG(info, "core::storage::DiskBucket(%d)::Closing....", __LINE__);
  for (auto& entry : blocks_) entry.second->close();
  blocks_.clear();
  used_ = 0;
  // The folder is set only after a successful open, so a bucket that never opened its directory
  // does not delete whatever has that name.
  if (folder_) {
    folder_.reset();
    std::string failure;
    if (!common::removeFolder(directory_, failure)) {
      const unsigned error = static_cast<unsigned>(errno);
      ENGINE_LOG(error, "core::storage::DiskBucket(%d)::Remove block directory(%s) failed (%u:%s)", __LINE__,
                 directory_.path().c_str(), error, failure.c_str());
    }
  }
  // Emptied even when the removal failed, which makes closing final and a second close() return
  // early.
  directory_ = common::FolderPath();
  ENGINE_LOG(info, "core::storage::DiskBucket(%d)::Closed", __LINE__);
  return true;
}

bool DiskBucket::exists(const std::string& key) { return findBlock(key) != nullptr; }

bool DiskBucket::isMarked(const std::string& key) {
  const std::shared_ptr<DiskBlock> block = findBlock(key);
  return block && block->marked();
}

int64_t DiskBucket::read(const std::string& key, uint64_t offset, void* buffer, uint64_t length) {
  const std::shared_ptr<DiskBlock> block = findBlock(key);
  if (!block) return -1;
  return block->read(offset, buffer, length);
}

bool DiskBucket::openRegion(const std::string& key, FileRegion& region) {
  const std::shared_ptr<DiskBlock> block = findBlock(key);
  if (!block) {
    region.reset();
    return false;
  }
  return block->openRegion(region);
}

bool DiskBucket::write(const std::string& key, uint64_t offset, const void* data, int64_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return false;
  const uint64_t bytes = static_cast<uint64_t>(length);
  if (!checkExtent(key, offset, bytes, __LINE__)) return false;
  std::shared_ptr<DiskBlock> block = findBlock(key);
  // Checked before making room, so a key refused for its file name costs no other block its place.
  // createBlock checks again because reserve() reaches it directly.
  if (!block && fileTaken(key)) return false;
  makeRoom(key, length);  // never evicts key's own block

  if (!block) {
    block = createBlock(key);
    if (!block) {
      // Perhaps out of descriptors or space: give some back and try again.
      for (int i = 0; i < kCreateRetryEvictions; ++i) evictOne(key);
      block = createBlock(key);
    }
    if (!block) {
      clearOverflow(key);
      return false;
    }
  }

  // Only the change in size is added, since createBlock has already counted bytes found in the
  // file. A leftover 600-byte file adds 600 there, and writing 100 bytes at offset 0 then adds
  // nothing.
  const uint64_t before = block->size();
  const bool ok = block->write(offset, data, bytes);
  used_ += static_cast<int64_t>(block->size()) - static_cast<int64_t>(before);
  if (!ok) clearOverflow(key);
  return ok;
}

// Makes no call to makeRoom, unlike write(); blocks are evicted here only through createBlock, for
// the block count.
bool DiskBucket::reserve(const std::string& key, uint64_t length) {
  if (!checkExtent(key, 0, length, __LINE__)) return false;
  std::shared_ptr<DiskBlock> block = findBlock(key);
  if (!block) block = createBlock(key);
  if (!block) return false;
  const uint64_t before = block->size();
  const bool ok = block->reserve(length);
  used_ += static_cast<int64_t>(block->size()) - static_cast<int64_t>(before);
  return ok;
}

bool DiskBucket::mark(const std::string& key, int32_t flag) {
  const std::shared_ptr<DiskBlock> block = findBlock(key);
  if (!block) return false;
  block->setMarked(flag != 0);
  return true;
}

bool DiskBucket::remove(const std::string& key) {
  const auto found = blocks_.find(key);
  if (found == blocks_.end()) return false;
  // Taken off before the block is removed, because removing closes it and sets its size to 0.
  used_ -= static_cast<int64_t>(found->second->size());
  found->second->remove();
  blocks_.erase(found);
  return true;
}

std::string DiskBucket::blockName(const std::string& key) {
  return common::sanitizedFileName(key, "-") + ".block";
}

std::string DiskBucket::blockPath(const std::string& key) const {
  return directory_.path() + "/" + blockName(key);
}

// Scans all blocks for the smallest last write time among those evictable() allows; reads do not
// protect a block. On equal times the first key in map order goes. False means nothing could be
// evicted, which ends the callers' loops.
bool DiskBucket::evictOne(const std::string& key) {
  auto oldest = blocks_.end();
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (!evictable(it->first, key)) continue;
    if (oldest == blocks_.end() || it->second->lastWrite() < oldest->second->lastWrite()) oldest = it;
  }
  if (oldest == blocks_.end()) return false;
  const std::shared_ptr<DiskBlock> block = oldest->second;
  ENGINE_LOG(info, "core::storage::DiskBucket(%d)::Clear expire block(%s), size(%d), last write(%s)", __LINE__,
             oldest->first.c_str(), static_cast<int>(block->size()),
             common::formatMicroTime(block->lastWrite(), false).c_str());
  used_ -= static_cast<int64_t>(block->size());
  block->remove();
  blocks_.erase(oldest);
  return true;
}

std::shared_ptr<DiskBlock> DiskBucket::findBlock(const std::string& key) const {
  const auto found = blocks_.find(key);
  return found == blocks_.end() ? nullptr : found->second;
}

// Meant for a key without a block: one that has a block would match its own entry.
bool DiskBucket::fileTaken(const std::string& key) const {
  // Keys that differ only in replaced characters share a file name; two
  // blocks on one file would overwrite and delete each other's bytes.
  const std::string path = blockPath(key);
  for (const auto& entry : blocks_) {
    if (entry.second->path() == path) {
      ENGINE_LOG(error, "core::storage::DiskBucket(%d)::Block file(%s) of object(%s) already holds object(%s)",
                 __LINE__, path.c_str(), key.c_str(), entry.first.c_str());
      return true;
    }
  }
  return false;
}

// Callers look the key up first, as the new block is stored over any entry the key already has.
std::shared_ptr<DiskBlock> DiskBucket::createBlock(const std::string& key) {
  if (!opened_) return nullptr;
  // With 200 blocks held, 201 exceeds the limit and one is evicted. When none may go, as when all
  // are pinned, the loop stops and the new block is made beyond the limit.
  while (blocks_.size() + 1 > maxBlocks_) {
    if (!evictOne(key)) break;
  }
  noteRoom(key, kBlockLimit, blocks_.size() + 1 <= maxBlocks_);
  if (fileTaken(key)) return nullptr;
  auto block = std::make_shared<DiskBlock>();
  bool opened = block->open(folder_, blockName(key), blockPath(key));
  // The directory was removed under the bucket: it is made again, as the
  // bucket's own, for this block and the next.
  if (!opened && errno == ENOENT && openFolder("Make again")) opened = block->open(folder_, blockName(key), blockPath(key));
  if (!opened) {
    ENGINE_LOG(error, "core::storage::DiskBucket(%d)::Open bucket to reserve failed, object(%s)", __LINE__,
               key.c_str());
    return nullptr;
  }
  // A file that was already there may bring bytes with it, and these count from the start.
  used_ += static_cast<int64_t>(block->size());
  blocks_[key] = block;
  return block;
}

// Runs after a failed write and evicts only while the block count is over its limit; it does not
// look at the bytes used.
void DiskBucket::clearOverflow(const std::string& key) {
  ENGINE_LOG(info, "core::storage::DiskBucket(%d)::Start to clear overflow blocks, max reserved(%d), current(%s)...",
             __LINE__, static_cast<int>(maxBlocks_), key.c_str());
  int removed = 0;
  while (blocks_.size() > maxBlocks_ && evictOne(key)) ++removed;
  ENGINE_LOG(info, "core::storage::DiskBucket(%d)::Clear completed, removed %d non-urgent blocks, current(%s)",
             __LINE__, removed, key.c_str());
}

}  // namespace core::storage
