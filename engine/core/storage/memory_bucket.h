#pragma once
// The bucket that keeps its blocks in memory. Opening sizes it from the
// host's available memory (a fifth of it, kept between 30 MiB and 60 MiB,
// with the fifth itself as the ceiling for setCapacity); it starts empty at
// every open and is empty again after close.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/storage/bucket.h"

namespace core::storage {

struct MemoryBlock {
  bool marked = false;
  int64_t lastAccess = 0;  // engine clock, µs
  int64_t lastWrite = 0;   // engine clock, µs
  std::string data;        // its length is the block's size
};

class MemoryBucket : public Bucket {
 public:
  MemoryBucket();
  ~MemoryBucket() override;

  bool open() override;
  bool close() override;
  bool exists(const std::string& key) override;
  bool isMarked(const std::string& key) override;
  int64_t read(const std::string& key, uint64_t offset, void* buffer, uint64_t length) override;
  // Succeeds even when eviction cannot bring the bucket within its capacity;
  // fails only for a negative length, missing data or a block that would end
  // beyond the maximum capacity.
  bool write(const std::string& key, uint64_t offset, const void* data, int64_t length) override;
  bool reserve(const std::string& key, uint64_t length) override;
  bool mark(const std::string& key, int32_t flag) override;
  bool remove(const std::string& key) override;
  std::vector<std::string> keysBeginningWith(const std::string& prefix) const override {
    return keysIn(blocks_, prefix);
  }

  // The floor of the capacity: 30 MiB.
  static constexpr int64_t kLowCapacity = 31'457'280;
  // Clamps to [kLowCapacity, maximum capacity] and returns the old capacity.
  int64_t setCapacity(int64_t bytes);
  // Set by open when a fifth of the available memory is below 30 MiB.
  bool lowMemory() const { return lowMemory_; }
  const std::map<std::string, MemoryBlock>& blocks() const { return blocks_; }

 protected:
  bool evictOne(const std::string& key) override;

 private:
  MemoryBlock& touch(const std::string& key);
  void grow(MemoryBlock& block, uint64_t size);

  std::map<std::string, MemoryBlock> blocks_;
  bool lowMemory_ = false;
};

}  // namespace core::storage
