#include "engine/core/storage/bucket.h"

#include <unistd.h>

#include "engine/core/common/log.h"

namespace core::storage {

FileRegion& FileRegion::operator=(FileRegion&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    offset_ = other.offset_;
    length_ = other.length_;
    other.fd_ = -1;
    other.offset_ = 0;
    other.length_ = 0;
  }
  return *this;
}

bool FileRegion::narrow(uint64_t offset, uint64_t length) {
  if (offset > length_ || length > length_ - offset) return false;
  offset_ += offset;
  length_ = length;
  return true;
}

void FileRegion::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  offset_ = 0;
  length_ = 0;
}

int FileRegion::release() {
  const int fd = fd_;
  fd_ = -1;
  offset_ = 0;
  length_ = 0;
  return fd;
}

Bucket::Bucket(std::string name) : name_(std::move(name)) {}

Bucket::~Bucket() = default;

int64_t Bucket::readAll(const std::string& key, uint64_t offset, std::string& out) {
  const int64_t available = read(key, offset, nullptr, 0);
  if (available < 0) return -1;
  std::string bytes(static_cast<size_t>(available), '\0');
  const int64_t count = available == 0 ? 0 : read(key, offset, bytes.data(), bytes.size());
  if (count < 0) return -1;
  bytes.resize(static_cast<size_t>(count));
  out.swap(bytes);
  return count;
}

bool Bucket::openRegion(const std::string&, FileRegion& region) {
  region.reset();
  return false;
}

void Bucket::pin(const std::string& key) { ++pins_[key]; }

void Bucket::unpin(const std::string& key) {
  const auto found = pins_.find(key);
  if (found != pins_.end() && --found->second <= 0) pins_.erase(found);
}

void Bucket::makeRoom(const std::string& key, int64_t length) {
  while (capacity_ < used_ + length) {
    if (!evictOne(key)) break;
  }
  noteRoom(key, kCapacityLimit, capacity_ >= used_ + length);
}

void Bucket::noteRoom(const std::string& key, Limit limit, bool room) {
  const char* what = limit == kCapacityLimit ? "capacity" : "block limit";
  if (room) {
    if ((beyond_ & limit) == 0) return;
    beyond_ &= ~static_cast<uint32_t>(limit);
    ENGINE_LOG(info, "core::storage::Bucket(%d)::Bucket(%s) has room again within its %s, block(%s)", __LINE__,
               name_.c_str(), what, key.c_str());
    return;
  }
  if ((beyond_ & limit) != 0 || pins_.empty()) return;
  beyond_ |= limit;
  ENGINE_LOG(warning,
             "core::storage::Bucket(%d)::Bucket(%s) goes beyond its %s for block(%s): the blocks left are waited "
             "for by players (%d pinned), used(%ld of %ld bytes)",
             __LINE__, name_.c_str(), what, key.c_str(), static_cast<int>(pins_.size()), static_cast<long>(used_),
             static_cast<long>(capacity_));
}

bool Bucket::checkExtent(const std::string& key, uint64_t offset, uint64_t length, int line) const {
  const uint64_t most = maxCapacity_ > 0 ? static_cast<uint64_t>(maxCapacity_) : 0;
  if (offset <= most && length <= most - offset) return true;
  ENGINE_LOG(error, "core::storage::Bucket(%d)::Refused block(%s) of bucket(%s), offset(%lu) length(%lu) beyond %ld bytes",
             line, key.c_str(), name_.c_str(), static_cast<unsigned long>(offset),
             static_cast<unsigned long>(length), static_cast<long>(maxCapacity_));
  return false;
}

}  // namespace core::storage
