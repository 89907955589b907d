#pragma once
// The engine's owner of piece storage. At engine start it opens a memory
// bucket, a disk bucket under "<data directory>/ozm-buckets" when a fifth of
// that file system's free space is above 30 MiB, and, when the configuration
// enables it, the persistent cache bucket; at engine stop it closes them.
// Channels keep their pieces in dataBucket() (the disk bucket when it is
// open, else the memory bucket) and copy finished segments to and from
// cacheBucket() when there is one.
#include <list>
#include <memory>

#include "engine/core/common/engine_folders.h"
#include "engine/core/common/singleton.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/storage/cache_bucket.h"
#include "engine/core/storage/disk_bucket.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/json/value.h"

namespace core::storage {

class Pool : public common::Singleton<Pool> {
 public:
  Pool();
  virtual ~Pool();

  // Reads the "core.data." and "core.storage." keys of the engine
  // configuration. False when a bucket fails to open (the later steps are
  // skipped). folders: what the start took (its data directory and the
  // cache directory a setting names, held); null: the data directory is
  // opened here, once, and held by the buckets.
  virtual bool initialize(const json::Value& configuration,
                          std::shared_ptr<const common::EngineFolders> folders = nullptr);
  // Closes every bucket: the disk bucket deletes its directory, the cache
  // bucket's files stay.
  virtual bool exit();

  std::shared_ptr<Bucket> dataBucket() const;
  std::shared_ptr<MemoryBucket> memoryBucket() const { return memoryBucket_; }
  std::shared_ptr<DiskBucket> diskBucket() const { return diskBucket_; }
  // Null unless the cache is enabled and opened.
  std::shared_ptr<CacheBucket> cacheBucket() const { return cacheBucket_; }
  // The memory bucket, then the disk bucket.
  const std::list<std::shared_ptr<Bucket>>& buckets() const { return buckets_; }

 private:
  std::list<std::shared_ptr<Bucket>> buckets_;
  std::shared_ptr<MemoryBucket> memoryBucket_;
  std::shared_ptr<DiskBucket> diskBucket_;
  std::shared_ptr<CacheBucket> cacheBucket_;
};

}  // namespace core::storage
