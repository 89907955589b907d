/*
 * Holds blocks as strings in an ordered map and keeps used_ in step with their lengths wherever a
 * block grows, is dropped or is cleared. A write checks its extent, makes room, then stamps the
 * block and copies, in that order. Both write and reserve go through touch, so either creates a
 * missing block and renews the time evictOne compares.
 */
#include "engine/core/storage/memory_bucket.h"

#include <cstring>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/process.h"
#include "engine/core/common/system_stats.h"

namespace core::storage {

namespace {

constexpr int64_t kMemoryLowCapacity = MemoryBucket::kLowCapacity;
constexpr int64_t kMemoryHighCapacity = 62'914'560;  // 60 MiB

}  // namespace

MemoryBucket::MemoryBucket() : Bucket("memory") {}

MemoryBucket::~MemoryBucket() = default;

bool MemoryBucket::open() {
  blocks_.clear();
  used_ = 0;

  common::MemoryInfo memory;
  if (!common::System::getMemoryInfo(memory)) {
    const int error = common::getLastError();
    ENGINE_LOG(error, "core::storage::MemoryBucket(%d)::Query system physical memory info failed (%u:%s)", __LINE__,
               static_cast<unsigned>(error), common::getErrorString(error).c_str());
    // Discards whatever the failed call left behind. The share then falls below the floor, so open
    // still succeeds, with 30 MiB and lowMemory_ set.
    memory = common::MemoryInfo();
  }

  lowMemory_ = false;
  const int64_t share = static_cast<int64_t>(memory.availableBytes / 5);
  capacity_ = share;
  maxCapacity_ = share;
  if (share < kMemoryLowCapacity) {
    lowMemory_ = true;
    capacity_ = kMemoryLowCapacity;
    // The ceiling rises with the capacity. With 100 MiB available the share is 20 MiB, and a
    // ceiling left there would lie below the floor.
    maxCapacity_ = kMemoryLowCapacity;
  } else if (share > kMemoryHighCapacity) {
    // maxCapacity_ keeps the whole share: 1 GiB available opens at 62914560 bytes, but setCapacity
    // may go up to 214748364.
    capacity_ = kMemoryHighCapacity;
  }

  ENGINE_LOG(info,
             "core::storage::MemoryBucket(%d)::System physical memory total size(%lu Bytes), available %lu Bytes, "
             "using %ld Bytes",
             __LINE__, static_cast<unsigned long>(memory.totalBytes), static_cast<unsigned long>(memory.availableBytes),
             static_cast<long>(capacity_));
  ENGINE_LOG(info, "core::storage::MemoryBucket(%d)::Open successfully", __LINE__);
  opened_ = true;
  return true;
}

bool MemoryBucket::close() {
  ENGINE_LOG(info, "core::storage::MemoryBucket(%d)::Closing....", __LINE__);
  opened_ = false;
  blocks_.clear();
  used_ = 0;
  ENGINE_LOG(info, "core::storage::MemoryBucket(%d)::Closed", __LINE__);
  return true;
}

bool MemoryBucket::exists(const std::string& key) { return blocks_.count(key) != 0; }

bool MemoryBucket::isMarked(const std::string& key) {
  const auto found = blocks_.find(key);
  return found != blocks_.end() && found->second.marked;
}

// Returns -1 for a missing key and 0 at or past the end. A null buffer ignores length and yields
// the bytes left after offset; otherwise a 10-byte block read at 4 for 20 bytes copies 6.
int64_t MemoryBucket::read(const std::string& key, uint64_t offset, void* buffer, uint64_t length) {
  const auto found = blocks_.find(key);
  if (found == blocks_.end()) return -1;
  MemoryBlock& block = found->second;
  const uint64_t size = block.data.size();
  // Compared before subtracting, because the unsigned difference would wrap for an offset past the
  // end.
  const uint64_t available = offset < size ? size - offset : 0;
  // Even a size query counts as an access, but evictOne compares lastWrite, so reading does not
  // make a block newer there.
  block.lastAccess = common::getTimeMicros();
  if (buffer == nullptr) return static_cast<int64_t>(available);
  const uint64_t count = available < length ? available : length;
  if (count > 0) std::memcpy(buffer, block.data.data() + offset, count);
  return static_cast<int64_t>(count);
}

bool MemoryBucket::write(const std::string& key, uint64_t offset, const void* data, int64_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return false;
  const uint64_t bytes = static_cast<uint64_t>(length);
  if (!checkExtent(key, offset, bytes, __LINE__)) return false;
  // Comes before touch, so a new key is not yet in the map while blocks are being dropped.
  makeRoom(key, length);
  std::string& block = touch(key).data;
  const char* source = static_cast<const char*>(data);
  const uint64_t size = block.size();
  const uint64_t end = offset + bytes;
  // Only growth is counted. Writing 4 bytes at offset 3 of a 5-byte block ends at 7 and adds 2:
  // two bytes are overwritten, two appended.
  if (end > size) used_ += static_cast<int64_t>(end - size);
  // Bytes past the old end are appended rather than zeroed and overwritten.
  if (offset >= size) {
    // Fills the gap with zeros; at offset == size there is none and this changes nothing.
    block.resize(offset, '\0');
    block.append(source, bytes);
  } else if (end > size) {
    std::memcpy(block.data() + offset, source, size - offset);
    block.append(source + (size - offset), end - size);
  } else if (bytes > 0) {
    std::memcpy(block.data() + offset, source, bytes);
  }
  return true;
}

// Lengthens with zero bytes and never shortens. Unlike write it does not call makeRoom, yet it
// renews both times even when the block is already long enough.
bool MemoryBucket::reserve(const std::string& key, uint64_t length) {
  if (!checkExtent(key, 0, length, __LINE__)) return false;
  grow(touch(key), length);
  return true;
}

bool MemoryBucket::mark(const std::string& key, int32_t flag) {
  const auto found = blocks_.find(key);
  if (found == blocks_.end()) return false;
  found->second.marked = flag != 0;
  return true;
}

bool MemoryBucket::remove(const std::string& key) {
  const auto found = blocks_.find(key);
  if (found == blocks_.end()) return false;
  // Must precede the erase, which invalidates found.
  used_ -= static_cast<int64_t>(found->second.data.size());
  blocks_.erase(found);
  return true;
}

// Changes only the limit; blocks already held beyond a lowered capacity are not dropped here.
int64_t MemoryBucket::setCapacity(int64_t bytes) {
  const int64_t old = capacity_;
  if (bytes > maxCapacity_)
    capacity_ = maxCapacity_;
  else if (bytes <= kMemoryLowCapacity)
    capacity_ = kMemoryLowCapacity;
  else
    capacity_ = bytes;
  return old;
}

// Scans the whole map for the least recently written block that evictable admits for this key.
// False means there was none, so a caller repeating the call has to stop.
bool MemoryBucket::evictOne(const std::string& key) {
  auto oldest = blocks_.end();
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (!evictable(it->first, key)) continue;
    // Strictly older only: among equal times the first in key order stays
    // the choice.
    if (oldest == blocks_.end() || it->second.lastWrite < oldest->second.lastWrite) oldest = it;
  }
  if (oldest == blocks_.end()) return false;
  const int64_t size = static_cast<int64_t>(oldest->second.data.size());
  ENGINE_LOG(info, "core::storage::MemoryBucket(%d)::Clear expire block(%s), size(%d), last write(%s)", __LINE__,
             oldest->first.c_str(), static_cast<int>(size),
             common::formatMicroTime(oldest->second.lastWrite, false).c_str());
  used_ -= size;
  blocks_.erase(oldest);
  return true;
}

// A block created here is empty, so used_ needs no change. The reference stays valid while other
// keys come and go, as std::map does not move its nodes.
MemoryBlock& MemoryBucket::touch(const std::string& key) {
  MemoryBlock& block = blocks_[key];
  const int64_t now = common::getTimeMicros();
  block.lastAccess = now;
  block.lastWrite = now;
  return block;
}

void MemoryBucket::grow(MemoryBlock& block, uint64_t size) {
  if (size <= block.data.size()) return;
  // Needs the old length, so it is counted before the resize.
  used_ += static_cast<int64_t>(size - block.data.size());
  block.data.resize(size, '\0');
}

}  // namespace core::storage
