/*
 * Runs the pool against real temporary directories, with fixed memory and disk figures and the log
 * captured as text. Between them the tests cover which bucket becomes the data bucket, how
 * settings reach the memory and cache buckets, and what happens when a directory cannot be used.
 * Many checks read the captured log, because a store that is turned off does not always make
 * initialize fail. Tests that go through several cases build a new pool for each one, since
 * initialize appends to the pool's bucket list.
 */
#include "engine/core/storage/pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/system_stats.h"
#include "testing/temp_dir.h"

namespace core::storage {
namespace {


// The default figures give shares of 204.8 MiB of memory and 40 MiB of disk, so with the fixture's
// configuration the disk bucket is enabled. Tests change facts afterwards to get other shares.
class PoolTest : public ::testing::Test {
 protected:
  // The figures are filled in after facts is installed; this works because the installed object is
  // consulted when a pool initializes.
  PoolTest() : installed_(facts) {
    facts.memoryFigures.availableBytes = 1024 * kMiB;
    facts.diskFigures.availableBytes = 200 * kMiB;
    configuration["core.data.directory"] = dir.path();
    common::Log::createInstance();
    common::Log::instance()->setTypes(0);
    common::Log::instance()->setOutputCallback(&PoolTest::collect, &lines_);
  }
  // Runs before the members are destroyed, so the log that holds a pointer to lines_ is gone while
  // lines_ still exists.
  ~PoolTest() override { common::Log::destroyInstance(); }

  // Static, so that it can be passed as a plain function; the string to append to arrives through
  // userData. Each message becomes one line that starts with its level name, which is what
  // searches for "WRN " and "ERR " rely on.
  static void collect(void* userData, uint32_t level, const char* format, va_list args) {
    char text[1024];
    // Cuts a message at 1023 characters, so text expected in the log has to come before that.
    vsnprintf(text, sizeof text, format, args);
    *static_cast<std::string*>(userData) += std::string(common::logLevelName(level)) + " " + text + "\n";
  }

  common::ScopedManualClock clock;
  common::FixedSystemFacts facts;
  // Has to follow facts, from which it is constructed; members are built in the order they are
  // declared.
  common::ScopedSystemFacts installed_;
  testing_support::TempDir dir;
  json::Value configuration;
  std::string lines_;
  // Declared last and so destroyed first, while the directory and the figures it used still exist.
  Pool pool;
};

TEST_F(PoolTest, DiskBucketBecomesTheDataBucketWhenThereIsRoom) {
  // Left-overs of an earlier run, with a link that must not be followed.
  const std::string buckets = dir.file("ozm-buckets");
  ASSERT_TRUE(common::makeDirectory(buckets));
  testing_support::writeFile(buckets + "/stale.block", "old");
  testing_support::TempDir outside;
  testing_support::writeFile(outside.file("precious"), "keep");
  // If emptying the folder followed this link, the file in the other directory would be deleted;
  // the check on its content below would then fail.
  ASSERT_EQ(::symlink(outside.path().c_str(), (buckets + "/link").c_str()), 0);

  ASSERT_TRUE(pool.initialize(configuration));
  ASSERT_EQ(pool.buckets().size(), 2u);
  EXPECT_EQ(pool.buckets().front(), pool.memoryBucket());
  EXPECT_EQ(pool.buckets().back(), pool.diskBucket());
  EXPECT_EQ(pool.dataBucket(), pool.diskBucket());
  EXPECT_EQ(pool.diskBucket()->directory(), buckets);
  // A fifth of the 200 MiB of free disk space.
  EXPECT_EQ(pool.diskBucket()->capacity(), 40 * kMiB);
  EXPECT_TRUE(common::getFileInfo(buckets).isDirectory);
  // The folder exists again but its old block does not: it was removed and then made anew when the
  // bucket opened.
  EXPECT_FALSE(common::pathExists(buckets + "/stale.block"));
  EXPECT_EQ(testing_support::readFile(outside.file("precious")), "keep");
  EXPECT_EQ(pool.cacheBucket(), nullptr);

  EXPECT_NE(lines_.find("::Device local memory capacity(214748364 bytes), disk capacity(41943040 bytes)"),
            std::string::npos);
  EXPECT_NE(lines_.find("::Enable disk bucket as default"), std::string::npos);
  EXPECT_NE(lines_.find("::Initialize successfully"), std::string::npos);

  // Leaves a block in the bucket, so exit has to delete a directory that is not empty.
  ASSERT_TRUE(pool.dataBucket()->write("channel://c/1", 0, "abc", 3));
  EXPECT_TRUE(pool.exit());
  EXPECT_FALSE(common::pathExists(buckets));
  EXPECT_FALSE(pool.memoryBucket()->opened());
  // dataBucket looks at whether the disk bucket is open, so after exit it falls back to the memory
  // bucket, although that one is closed too.
  EXPECT_EQ(pool.dataBucket(), pool.memoryBucket());
}

// The threshold is strict: 150 MiB free gives a share of exactly 30 MiB, which is not enough.
// Without a data directory the free space does not matter, however large.
TEST_F(PoolTest, PieceDataStaysInMemoryWithoutDiskRoom) {
  struct Case {
    std::string directory;
    uint64_t available;
  } cases[] = {
      {dir.path(), 150 * kMiB},  // a fifth is exactly 30 MiB
      {dir.path(), 0},
      {"", 10240 * kMiB},  // no data directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory + " " + std::to_string(c.available));
    facts.diskFigures.availableBytes = c.available;
    json::Value settings;
    settings["core.data.directory"] = c.directory;
    Pool local;
    ASSERT_TRUE(local.initialize(settings));
    // The disk bucket object exists in these cases too, but it was given an empty path and stays
    // closed; initialize still succeeds.
    EXPECT_FALSE(local.diskBucket()->opened());
    EXPECT_EQ(local.dataBucket(), local.memoryBucket());
    EXPECT_TRUE(local.memoryBucket()->opened());
    EXPECT_FALSE(common::pathExists(dir.file("ozm-buckets")));
    EXPECT_TRUE(local.exit());
  }
}

// The setting counts MiB and is clamped by the bucket, with a warning whenever the result differs
// from the request. For 2^62 the product with 1 MiB would overflow, so the pool first holds it at
// the largest int64_t and the bucket then cuts it to 214748364.
TEST_F(PoolTest, MemoryCapacityFromConfiguration) {
  struct Case {
    uint64_t available;
    json::Value megabytes;
    int64_t capacity;
    std::string warning;  // "": none
  } cases[] = {
      {300 * kMiB, 40, 40 * kMiB, ""},  // memory allows 60 MiB
      // capped at the maximum capacity
      {1024 * kMiB, 500, 214'748'364,
       "::Memory storage bucket data capacity(524288000 bytes: start item mmdsize, setting "
       "core.storage.maxMemoryDataSize) is out of range (31457280 to 214748364 bytes), taken as 214748364 bytes"},
      {1024 * kMiB, "10", 30 * kMiB, "(10485760 bytes: start item"},  // text values are read too
      {1024 * kMiB, int64_t{1} << 62, 214'748'364, "taken as 214748364 bytes"},
      {1024 * kMiB, json::Value(), 30 * kMiB, "(0 bytes: start item"},  // present but null: 0 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.megabytes.toFastString());
    facts.memoryFigures.availableBytes = c.available;
    json::Value settings;
    settings["core.storage.maxMemoryDataSize"] = c.megabytes;
    // Without this, a warning from the previous case could satisfy or spoil the checks of the
    // next.
    lines_.clear();
    Pool local;
    ASSERT_TRUE(local.initialize(settings));
    EXPECT_EQ(local.memoryBucket()->capacity(), c.capacity);
    const size_t warned = lines_.find("::Memory storage bucket data capacity(");
    if (c.warning.empty()) {
      EXPECT_EQ(warned, std::string::npos) << lines_;
      continue;
    }
    ASSERT_NE(warned, std::string::npos) << lines_;
    // Start of the line that holds the warning. If it is the first line, rfind returns npos and
    // adding 1 wraps to 0, which is the right start.
    const size_t begin = lines_.rfind('\n', warned) + 1;
    const std::string line = lines_.substr(begin, lines_.find('\n', warned) - begin);
    // rfind with position 0 can match only at the start, so this is a prefix test for the level.
    EXPECT_EQ(line.rfind("WRN ", 0), 0u) << line;
    EXPECT_NE(line.find(c.warning), std::string::npos) << line;
  }
  // Absent: the capacity open chose stays.
  facts.memoryFigures.availableBytes = 1024 * kMiB;
  Pool local;
  ASSERT_TRUE(local.initialize(json::Value()));
  EXPECT_EQ(local.memoryBucket()->capacity(), 60 * kMiB);
}

TEST_F(PoolTest, CacheBucketFromConfiguration) {
  configuration["core.data.cacheEnabled"] = true;
  // With zero here and the count and age settings absent, the cache bucket reports 50 MiB, 10000
  // items and 31 days (2678400 seconds), as checked below.
  configuration["core.data.cacheDataCapacity"] = 0;
  ASSERT_TRUE(pool.initialize(configuration));
  ASSERT_NE(pool.cacheBucket(), nullptr);
  EXPECT_EQ(pool.cacheBucket()->directory(), dir.file("ozm-dcaches"));
  EXPECT_TRUE(pool.cacheBucket()->opened());
  EXPECT_EQ(pool.cacheBucket()->capacity(), 52'428'800);
  EXPECT_EQ(pool.cacheBucket()->maxCount(), 10'000);
  EXPECT_EQ(pool.cacheBucket()->maxAge(), 2'678'400);
  ASSERT_TRUE(pool.cacheBucket()->write("key", "data", 4));
  // The pool keeps its pointer to the closed cache bucket, which is why it can still be questioned
  // afterwards.
  ASSERT_TRUE(pool.exit());
  // The cache outlives the run; the disk bucket does not.
  EXPECT_FALSE(pool.cacheBucket()->opened());
  EXPECT_TRUE(common::getFileInfo(dir.file("ozm-dcaches")).isDirectory);
  EXPECT_TRUE(pool.cacheBucket()->exists("key"));
  EXPECT_FALSE(common::pathExists(dir.file("ozm-buckets")));

  json::Value settings;
  // Given as text, which is also read as a boolean.
  settings["core.data.cacheEnabled"] = "1";
  // The surrounding blanks and the tab are trimmed before the path is used. No data directory is
  // set here, so the named one is enough for the cache.
  settings["core.data.cacheDirectory"] = "  " + dir.file("own") + "\t";
  settings["core.data.cacheDataCapacity"] = 10;
  settings["core.data.cacheMaxItemCount"] = 5;
  // Days, turned into seconds by the pool: 2 becomes 172800.
  settings["core.data.cacheMaxReserveTime"] = 2;
  Pool tuned;
  ASSERT_TRUE(tuned.initialize(settings));
  ASSERT_NE(tuned.cacheBucket(), nullptr);
  EXPECT_EQ(tuned.cacheBucket()->directory(), dir.file("own"));
  EXPECT_EQ(tuned.cacheBucket()->capacity(), 10 * kMiB);
  EXPECT_EQ(tuned.cacheBucket()->maxCount(), 5);
  EXPECT_EQ(tuned.cacheBucket()->maxAge(), 2 * 86'400);
}

// An unusable cache is not an error for the pool: initialize returns true, logs the directory and
// leaves cacheBucket null.
TEST_F(PoolTest, CacheThatCannotOpenIsDropped) {
  // A regular file cannot have entries below it, so "file/cache" cannot be made.
  testing_support::writeFile(dir.file("file"), "in the way");
  struct Case {
    std::string data;
    std::string cache;
  } cases[] = {
      {dir.path(), dir.file("file/cache")},  // cannot be created
      {"", ""},                              // nowhere to put it
  };
  for (const Case& c : cases) {
    json::Value settings;
    settings["core.data.directory"] = c.data;
    settings["core.data.cacheEnabled"] = true;
    settings["core.data.cacheDirectory"] = c.cache;
    Pool local;
    EXPECT_TRUE(local.initialize(settings));
    EXPECT_EQ(local.cacheBucket(), nullptr);
    // The log is not cleared between cases, but the directory in the message differs, so one case
    // cannot pass on the other's line.
    EXPECT_NE(lines_.find("::Open cache bucket failed, directory(" + c.cache + ")"), std::string::npos);
    local.exit();
  }
  // With both directories empty, joining the default name to nothing would give a path in the
  // file-system root.
  EXPECT_FALSE(common::pathExists("/ozm-dcaches"));
}

// Buckets open in list order, so the memory bucket is already open when the disk bucket fails. The
// cache step comes later and is skipped, even though its directory could be used.
TEST_F(PoolTest, FailingBucketStopsInitialize) {
  // The data directory is a file: the disk bucket cannot make its directory.
  testing_support::writeFile(dir.file("file"), "in the way");
  configuration["core.data.directory"] = dir.file("file");
  configuration["core.data.cacheEnabled"] = true;
  configuration["core.data.cacheDirectory"] = dir.file("cache");
  EXPECT_FALSE(pool.initialize(configuration));
  EXPECT_NE(lines_.find("core::storage::Pool("), std::string::npos);
  EXPECT_NE(lines_.find(")::Open bucket(disk) failed"), std::string::npos) << lines_;
  EXPECT_EQ(lines_.find("Initialize successfully"), std::string::npos);
  EXPECT_EQ(pool.cacheBucket(), nullptr);
  EXPECT_EQ(pool.dataBucket(), pool.memoryBucket());
  // Closing works after a failed start as well, with one bucket open and one not.
  EXPECT_TRUE(pool.exit());
}

// Each file of a folder, by name: its bytes and modification time.
std::map<std::string, std::pair<std::string, time_t>> snapshot(const std::string& folder) {
  // Ordered by name, so two snapshots can be compared with ==.
  std::map<std::string, std::pair<std::string, time_t>> files;
  std::map<std::string, common::FileInfo> entries;
  common::listDirectory(folder, entries, true);
  for (const auto& [name, info] : entries)
    files[name] = {testing_support::readFile(folder + "/" + name), info.mtime};
  return files;
}

// What another program, a restored backup or a user may leave at the name of
// a folder the pool makes in the data directory: a link to a folder outside
// holding files of the names the store would use, old files and "*.tmp"
// files; a FIFO; a file. The store is off for the run with one error line,
// the other store works, and nothing at the name or behind it changes.
TEST_F(PoolTest, AFolderOfItsOwnThatIsNotADirectoryOfItsOwnIsLeftAndItsStoreIsOff) {
  enum class Plant { kLink, kFifo, kFile };
  struct Row {
    const char* folder;
    Plant plant;
  };
  const Row rows[] = {
      {"ozm-buckets", Plant::kLink}, {"ozm-buckets", Plant::kFifo}, {"ozm-buckets", Plant::kFile},
      {"ozm-dcaches", Plant::kLink}, {"ozm-dcaches", Plant::kFifo}, {"ozm-dcaches", Plant::kFile},
  };
  int index = 0;
  for (const Row& row : rows) {
    // A new data directory for each row, so that nothing planted or made for one row is present in
    // the next.
    const std::string data = dir.file("data" + std::to_string(++index));
    SCOPED_TRACE(std::string(row.folder) + " " + std::to_string(index));
    ASSERT_TRUE(common::makeDirectory(data));
    testing_support::TempDir outside;
    // The first two names are those of the keys written further down. A store that followed the
    // link would overwrite or delete these very files.
    for (const std::string& name : {DiskBucket::blockName("channel://c/1"), CacheBucket::fileName("key"),
                                    std::string("holiday.jpg"), std::string("movie.mp4.tmp")})
      testing_support::writeFile(outside.file(name), "outside " + name);
    // A time far in the past makes a rewrite visible even within the same second and with the same
    // bytes.
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, outside.file("holiday.jpg").c_str(), old, 0), 0);
    const auto before = snapshot(outside.path());
    const std::string at = data + "/" + row.folder;
    if (row.plant == Plant::kLink) {
      ASSERT_EQ(::symlink(outside.path().c_str(), at.c_str()), 0);
    } else if (row.plant == Plant::kFifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
      testing_support::writeFile(at, "a file");
    }
    struct stat planted {};
    // lstat describes the entry itself; stat would follow the link and describe the folder behind
    // it.
    ASSERT_EQ(::lstat(at.c_str(), &planted), 0);

    json::Value settings;
    settings["core.data.directory"] = data;
    // No cache directory is named, so the cache takes "ozm-dcaches" in the data directory, where
    // half of the rows have put something.
    settings["core.data.cacheEnabled"] = true;
    lines_.clear();
    Pool local;
    ASSERT_TRUE(local.initialize(settings));
    // Tells which store the row turns off: the disk bucket if true, the cache otherwise. The
    // checks below expect the other one to work.
    const bool buckets = std::string(row.folder) == "ozm-buckets";
    EXPECT_EQ(local.diskBucket()->opened(), !buckets);
    // The first branch is converted by hand because pointers to the two bucket types have no
    // common type for the conditional operator.
    EXPECT_EQ(local.dataBucket(), buckets ? std::shared_ptr<Bucket>(local.memoryBucket()) : local.diskBucket());
    EXPECT_EQ(local.cacheBucket() == nullptr, !buckets);
    // Whichever bucket holds the pieces must accept data: memory when the disk folder is blocked,
    // disk when only the cache is.
    EXPECT_TRUE(local.dataBucket()->write("channel://c/1", 0, "piece", 5));
    if (local.cacheBucket()) {
      EXPECT_TRUE(local.cacheBucket()->write("key", "cached", 6));
    }
    // The comparisons come after exit, since closing the disk bucket deletes its directory and
    // must not touch what was planted either.
    EXPECT_TRUE(local.exit());

    // One error line, with its cause.
    const std::string cause = "\"" + at + "\" is not a directory of its own";
    size_t errors = 0;
    // Restarts one character after each hit and so counts the occurrences of the level name, to
    // catch a second error line about the same cause.
    for (size_t line = lines_.find("ERR "); line != std::string::npos; line = lines_.find("ERR ", line + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << lines_;
    EXPECT_NE(lines_.find(buckets ? "::Disk bucket directory(" + at + ") not used, blocks are kept in memory"
                                  : "::Open to create block directory(" + at + ") failed"),
              std::string::npos)
        << lines_;
    EXPECT_NE(lines_.find(cause), std::string::npos) << lines_;
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    // The same inode number shows that the entry was left in place and not replaced by another of
    // the same kind.
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(snapshot(outside.path()), before);
  }
}

// A second createInstance is refused while an instance exists, and destroyInstance sets the
// pointer back to null. This instance is separate from the fixture's own pool, which is not
// initialized here.
TEST_F(PoolTest, LivesAsTheEngineSingleton) {
  ASSERT_TRUE(Pool::createInstance());
  EXPECT_FALSE(Pool::createInstance());
  EXPECT_TRUE(Pool::instance()->initialize(configuration));
  EXPECT_TRUE(Pool::instance()->exit());
  Pool::destroyInstance();
  EXPECT_EQ(Pool::instance(), nullptr);
}

}  // namespace
}  // namespace core::storage
