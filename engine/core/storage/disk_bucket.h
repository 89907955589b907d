#pragma once
// The bucket that keeps every block in a file of its own: the key with the
// unsafe file-name characters replaced by '-' and ".block" appended, inside
// the bucket's directory. Opening sizes it from the free space of that
// directory's file system (a fifth, kept between 30 MiB and 1000 MiB); it
// holds at most 200 blocks. Closing deletes the directory with every block
// file, so nothing survives a run; a closed disk bucket cannot be reopened.
//
// The directory is one of the engine's own folders (core::common's
// FolderPath): it is held open while the bucket is, and every block file is
// made, opened and removed in it by name from its descriptor, so a link put
// at the directory's name is never followed.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/folder.h"
#include "engine/core/common/file.h"
#include "engine/core/storage/bucket.h"

namespace core::storage {

// One block file, open for reading and writing while the block is in use.
// Its logical size is the file's length.
class DiskBlock : public std::enable_shared_from_this<DiskBlock> {
 public:
  DiskBlock() = default;
  virtual ~DiskBlock();
  DiskBlock(const DiskBlock&) = delete;
  DiskBlock& operator=(const DiskBlock&) = delete;

  // Opens the file name in the folder held by folder, made when missing (a
  // file there keeps its bytes); path names it in messages. False with errno
  // set when it cannot be opened as a file of the block's own.
  bool open(const std::shared_ptr<const ::base::Descriptor>& folder, const std::string& name,
            const std::string& path);
  // -1 when not open; with a null buffer the bytes available from offset.
  int64_t read(uint64_t offset, void* buffer, uint64_t length);
  bool write(uint64_t offset, const void* data, uint64_t length);
  bool reserve(uint64_t length);
  // A read-only descriptor of its own on the block file and the block's
  // length, as a read would see it; false when not open or the file is
  // shorter than the block.
  bool openRegion(FileRegion& region);
  bool close();
  // Closes and deletes the file.
  bool remove();

  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  int64_t lastAccess() const { return lastAccess_; }
  int64_t lastWrite() const { return lastWrite_; }
  bool marked() const { return marked_; }
  void setMarked(bool marked) { marked_ = marked; }

 private:
  bool marked_ = false;
  int64_t lastAccess_ = 0;
  int64_t lastWrite_ = 0;
  uint64_t size_ = 0;
  std::shared_ptr<const ::base::Descriptor> folder_;
  std::string name_;
  std::string path_;
  common::File file_;
};

class DiskBucket : public Bucket {
 public:
  static constexpr uint64_t kMaxBlocks = 200;

  // A directory named as a whole.
  explicit DiskBucket(const std::string& directory);
  explicit DiskBucket(const common::FolderPath& directory);
  ~DiskBucket() override;

  // True without opening when the directory text is empty. Makes the
  // directory when missing; false, with an error line, when it cannot be
  // opened (a name on its way that is not a directory of its own).
  bool open() override;
  bool close() override;
  bool exists(const std::string& key) override;
  bool isMarked(const std::string& key) override;
  int64_t read(const std::string& key, uint64_t offset, void* buffer, uint64_t length) override;
  bool write(const std::string& key, uint64_t offset, const void* data, int64_t length) override;
  bool reserve(const std::string& key, uint64_t length) override;
  // Disk blocks keep the flag like memory blocks, so a channel sees the same
  // marks whichever bucket holds its data.
  bool mark(const std::string& key, int32_t flag) override;
  bool remove(const std::string& key) override;
  std::vector<std::string> keysBeginningWith(const std::string& prefix) const override {
    return keysIn(blocks_, prefix);
  }
  bool openRegion(const std::string& key, FileRegion& region) override;

  std::string directory() const { return directory_.path(); }
  size_t blockCount() const { return blocks_.size(); }
  // The file that holds key's block, and its name in the directory.
  std::string blockPath(const std::string& key) const;
  static std::string blockName(const std::string& key);

 protected:
  bool evictOne(const std::string& key) override;

 private:
  std::shared_ptr<DiskBlock> findBlock(const std::string& key) const;
  // True, with an error line, when another key's block uses key's file.
  bool fileTaken(const std::string& key) const;
  // Evicts down to the block limit (the new block counted) and opens the
  // key's file; null on failure.
  std::shared_ptr<DiskBlock> createBlock(const std::string& key);
  void clearOverflow(const std::string& key);

  // Opens the directory (made when missing) as folder_: false, with an error
  // line naming what, when it cannot be.
  bool openFolder(const char* what);

  common::FolderPath directory_;
  std::shared_ptr<const ::base::Descriptor> folder_;
  std::map<std::string, std::shared_ptr<DiskBlock>> blocks_;
};

}  // namespace core::storage
