#include "engine/core/storage/pool.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/folder.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/system_stats.h"
#include "engine/core/common/text.h"

namespace core::storage {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kDiskBucketThreshold = 31'457'280;  // 30 MiB
// The folders the pool makes in the data directory.
constexpr const char* kDiskDirectoryName = "ozm-buckets";
constexpr const char* kCacheDirectoryName = "ozm-dcaches";

// value × unit, held within the type's range (the settings are counts of
// MiB and days; a huge one means "as much as possible").
int64_t scaled(int64_t value, int64_t unit) {
  if (value > std::numeric_limits<int64_t>::max() / unit) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min() / unit) return std::numeric_limits<int64_t>::min();
  return value * unit;
}

int32_t clampToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

Pool::Pool() = default;

Pool::~Pool() = default;

bool Pool::initialize(const json::Value& configuration, std::shared_ptr<const common::EngineFolders> folders) {
  const std::string dataDirectory = configuration.get("core.data.directory").asString();
  common::FolderPath diskDirectory;
  if (!folders) {
    // A data directory that cannot be opened fails the disk bucket's open
    // below, by its path.
    std::string failure;
    folders = common::EngineFolders::open(dataDirectory, failure, false);
  }

  if (!dataDirectory.empty()) {
    common::MemoryInfo memory;
    common::System::getMemoryInfo(memory);
    common::DiskInfo disk;
    common::System::getDiskInfo(dataDirectory, disk);
    const int64_t memoryShare = static_cast<int64_t>(memory.availableBytes / 5);
    const int64_t diskShare = static_cast<int64_t>(disk.availableBytes / 5);
    ENGINE_LOG(info, "core::storage::Pool(%d)::Device local memory capacity(%ld bytes), disk capacity(%ld bytes)",
               __LINE__, static_cast<long>(memoryShare), static_cast<long>(diskShare));
    if (diskShare > kDiskBucketThreshold) {
      const common::FolderPath blocks =
          folders && folders->data() >= 0 ? folders->own(kDiskDirectoryName)
                                           : common::FolderPath(dataDirectory, kDiskDirectoryName);
      ENGINE_LOG(info, "core::storage::Pool(%d)::Enable disk bucket as default", __LINE__);
      // Left over from an earlier run; links inside are removed, never
      // followed. Anything at its name but a directory of its own is left
      // as it is, and the blocks stay in memory for this run. (A data
      // directory that cannot be opened fails the disk bucket's open.)
      std::string failure;
      const int data = folders ? folders->data() : -1;
      const bool emptied = data < 0 || ::base::removeFolderAt(data, dataDirectory, kDiskDirectoryName, failure);
      const int error = errno;
      if (emptied || !::base::notOwnFolder(error)) {
        diskDirectory = blocks;
      } else {
        ENGINE_LOG(error,
                   "core::storage::Pool(%d)::Disk bucket directory(%s) not used, blocks are kept in memory (%d:%s)",
                   __LINE__, blocks.path().c_str(), error, failure.c_str());
      }
    }
  }

  memoryBucket_ = std::make_shared<MemoryBucket>();
  buckets_.push_back(memoryBucket_);
  diskBucket_ = std::make_shared<DiskBucket>(diskDirectory);
  buckets_.push_back(diskBucket_);

  for (const std::shared_ptr<Bucket>& bucket : buckets_) {
    if (!bucket->open()) {
      ENGINE_LOG(error, "core::storage::Pool(%d)::Open bucket(%s) failed", __LINE__, bucket->name().c_str());
      return false;
    }
  }

  if (configuration.isMember("core.storage.maxMemoryDataSize")) {
    const int64_t requested = scaled(configuration.get("core.storage.maxMemoryDataSize").asInt64(), kMiB);
    const int64_t old = memoryBucket_->setCapacity(requested);
    ENGINE_LOG(info, "core::storage::Pool(%d)::Set memory storage bucket data capacity(%ld to %ld bytes)...",
               __LINE__, static_cast<long>(old), static_cast<long>(requested));
    // The bucket holds its capacity between a floor and a share of the
    // machine's memory.
    if (memoryBucket_->capacity() != requested)
      ENGINE_LOG(warning,
                 "core::storage::Pool(%d)::Memory storage bucket data capacity(%ld bytes: start item mmdsize, "
                 "setting core.storage.maxMemoryDataSize) is out of range (%ld to %ld bytes), taken as %ld bytes",
                 __LINE__, static_cast<long>(requested), static_cast<long>(MemoryBucket::kLowCapacity),
                 static_cast<long>(memoryBucket_->maxCapacity()), static_cast<long>(memoryBucket_->capacity()));
  }

  if (configuration.get("core.data.cacheEnabled").asBool()) {
    std::string named = configuration.get("core.data.cacheDirectory").asString();
    common::trim(named);
    // Without any directory the cache would land in the file-system root.
    common::FolderPath cacheDirectory = folders && !named.empty() ? folders->named(named) : common::FolderPath(named);
    if (named.empty() && !dataDirectory.empty())
      cacheDirectory = folders && folders->data() >= 0 ? folders->own(kCacheDirectoryName)
                                                        : common::FolderPath(dataDirectory, kCacheDirectoryName);
    const int64_t capacity = scaled(configuration.get("core.data.cacheDataCapacity").asInt64(), kMiB);
    const int32_t maxCount = clampToInt32(configuration.get("core.data.cacheMaxItemCount").asInt64());
    const int32_t maxAge =
        clampToInt32(scaled(configuration.get("core.data.cacheMaxReserveTime").asInt64(), kSecondsPerDay));
    auto cache = std::make_shared<CacheBucket>(cacheDirectory);
    if (!cacheDirectory.empty() && cache->open(capacity, maxCount, maxAge)) {
      cacheBucket_ = cache;
    } else {
      ENGINE_LOG(info, "core::storage::Pool(%d)::Open cache bucket failed, directory(%s)", __LINE__,
                 cacheDirectory.path().c_str());
    }
  }

  ENGINE_LOG(info, "core::storage::Pool(%d)::Initialize successfully", __LINE__);
  return true;
}

bool Pool::exit() {
  ENGINE_LOG(info, "core::storage::Pool(%d)::Exiting....", __LINE__);
  for (const std::shared_ptr<Bucket>& bucket : buckets_) bucket->close();
  if (cacheBucket_) cacheBucket_->close();
  ENGINE_LOG(info, "core::storage::Pool(%d)::Exited", __LINE__);
  return true;
}

std::shared_ptr<Bucket> Pool::dataBucket() const {
  if (diskBucket_ && diskBucket_->opened()) return diskBucket_;
  return memoryBucket_;
}

}  // namespace core::storage
