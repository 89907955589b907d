#pragma once
// A bucket is a named store of blocks: byte strings addressed by a text key,
// written and read at byte offsets. Channels keep their segments in one (the
// storage pool hands out the disk bucket when it is open, else the memory
// bucket). A bucket is bounded by a byte capacity and makes room for a write
// by evicting the block written least recently, never the one being written
// and never a pinned one (a segment a player waits for).
//
// When every block it could evict is pinned, the write still goes ahead and
// the bucket holds more than its limit: at most the pinned blocks and the
// one being written. It says so once in the log, and once more when a write
// finds room again; the next writes evict it back within its limit once the
// pins are gone. Pins come from players waiting for segments, so the excess
// is bounded by the waiting requests the local server holds.
//
// Buckets live on the engine's event-loop thread and take no locks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace core::storage {

constexpr int64_t kMiB = 1'048'576;

// A stored block handed out as a file: a read-only descriptor of its own and
// the bytes of the block it stands for (from offset, length bytes; the whole
// block as it was when handed out unless narrowed). The descriptor is closed
// with the region unless release() took it over. Reading it does not depend
// on the block staying in its bucket: a block evicted or removed meanwhile
// stays readable through an open region.
class FileRegion {
 public:
  FileRegion() = default;
  FileRegion(int fd, uint64_t length) : fd_(fd), length_(length) {}
  ~FileRegion() { reset(); }
  FileRegion(FileRegion&& other) noexcept : fd_(other.fd_), offset_(other.offset_), length_(other.length_) {
    other.fd_ = -1;
    other.offset_ = 0;
    other.length_ = 0;
  }
  FileRegion& operator=(FileRegion&& other) noexcept;
  FileRegion(const FileRegion&) = delete;
  FileRegion& operator=(const FileRegion&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }
  // Keeps only length bytes from offset of what the region stands for; false,
  // with the region unchanged, when they lie outside it.
  bool narrow(uint64_t offset, uint64_t length);
  // Closes the descriptor.
  void reset();
  // Hands the descriptor over to the caller, who closes it.
  int release();

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

class Bucket : public std::enable_shared_from_this<Bucket> {
 public:
  static constexpr int64_t kDefaultCapacity = 31'457'280;         // 30 MiB
  static constexpr int64_t kDefaultMaxCapacity = 1'048'576'000;   // 1000 MiB
  static constexpr uint64_t kDefaultMaxBlocks = 500;

  explicit Bucket(std::string name);
  virtual ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  virtual bool open() = 0;
  virtual bool close() = 0;
  virtual bool exists(const std::string& key) = 0;
  virtual bool isMarked(const std::string& key) = 0;
  // The block's bytes from offset into out (resized to fit); the count, or
  // -1 with out untouched when the key has no block.
  virtual int64_t readAll(const std::string& key, uint64_t offset, std::string& out);
  // With a null buffer: the bytes available from offset. Otherwise copies at
  // most length of them. -1 when the key has no block.
  virtual int64_t read(const std::string& key, uint64_t offset, void* buffer, uint64_t length) = 0;
  // Grows the block to offset + length when shorter (new bytes are zero).
  virtual bool write(const std::string& key, uint64_t offset, const void* data, int64_t length) = 0;
  // Grows the block to length bytes when shorter.
  virtual bool reserve(const std::string& key, uint64_t length) = 0;
  virtual bool mark(const std::string& key, int32_t flag) = 0;
  virtual bool remove(const std::string& key) = 0;
  // The keys of the blocks held whose key begins with prefix, in key order:
  // what a channel stored, found without naming each of its segments.
  virtual std::vector<std::string> keysBeginningWith(const std::string& prefix) const = 0;
  // Opens key's whole block as a file region, counted as a read of the
  // block. False, with region reset, when the bucket keeps no files (the
  // memory bucket) or has no such block.
  virtual bool openRegion(const std::string& key, FileRegion& region);

  // Keeps key's block from eviction (remove still drops it); a key may be
  // pinned before its block exists. Pins nest: each pin is undone by one
  // unpin. Closing the bucket keeps the pins.
  // Decision 36.
  void pin(const std::string& key);
  void unpin(const std::string& key);
  bool pinned(const std::string& key) const { return pins_.count(key) != 0; }
  // Keys pinned.
  size_t pinnedCount() const { return pins_.size(); }

  const std::string& name() const { return name_; }
  bool opened() const { return opened_; }
  // Sum of the sizes of the bucket's blocks.
  int64_t used() const { return used_; }
  int64_t capacity() const { return capacity_; }
  int64_t maxCapacity() const { return maxCapacity_; }
  uint64_t maxBlocks() const { return maxBlocks_; }

 protected:
  // The limits a write makes room under.
  enum Limit : uint32_t { kCapacityLimit = 1, kBlockLimit = 2 };

  // Evicts the oldest-written block other than key's that is not pinned;
  // false when there is none.
  virtual bool evictOne(const std::string& key) = 0;
  // Whether a block may go to make room for key's write.
  bool evictable(const std::string& blockKey, const std::string& key) const {
    return blockKey != key && !pinned(blockKey);
  }
  // Evicts while the bucket has less than length bytes of room. The check
  // takes the full length whether or not the write grows the block.
  void makeRoom(const std::string& key, int64_t length);
  // The end of a search for room under a limit for key's write: without
  // room while blocks are pinned, the bucket goes beyond the limit (said
  // once); with room again, it is back within it (said once).
  void noteRoom(const std::string& key, Limit limit, bool room);
  // A block may never end beyond what the bucket could ever hold: a larger
  // one could only come from a broken offset and would exhaust memory.
  bool checkExtent(const std::string& key, uint64_t offset, uint64_t length, int line) const;
  // keysBeginningWith over a map from key to block.
  template <typename Blocks>
  static std::vector<std::string> keysIn(const Blocks& blocks, const std::string& prefix) {
    std::vector<std::string> keys;
    for (auto it = blocks.lower_bound(prefix); it != blocks.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
      keys.push_back(it->first);
    return keys;
  }

  std::string name_;
  bool opened_ = false;
  int64_t used_ = 0;
  int64_t capacity_ = kDefaultCapacity;
  int64_t maxCapacity_ = kDefaultMaxCapacity;
  uint64_t maxBlocks_ = kDefaultMaxBlocks;

 private:
  std::map<std::string, int32_t> pins_;
  // The limits the bucket is beyond for pinned blocks.
  uint32_t beyond_ = 0;
};

}  // namespace core::storage
