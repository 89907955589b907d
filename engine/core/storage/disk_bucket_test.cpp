#include "engine/core/storage/disk_bucket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/system_stats.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace core::storage {
namespace {


class DiskBucketTest : public ::testing::Test {
 protected:
  DiskBucketTest() : installed_(facts) { facts.diskFigures.availableBytes = 200 * kMiB; }

  common::ScopedManualClock clock;
  common::FixedSystemFacts facts;
  common::ScopedSystemFacts installed_;
  testing_support::TempDir dir;
};

TEST_F(DiskBucketTest, OpenSizesFromFreeDiskSpace) {
  struct Case {
    uint64_t available;
    bool fail;
    int64_t capacity;
    int64_t maxCapacity;
  } cases[] = {
      {10240 * kMiB, false, 1000 * kMiB, 2048 * kMiB},  // a fifth is 2 GiB
      {5000 * kMiB, false, 1000 * kMiB, 1000 * kMiB},   // exactly 1000 MiB
      {200 * kMiB, false, 40 * kMiB, 40 * kMiB},        //
      {100 * kMiB, false, 30 * kMiB, 30 * kMiB},        // a fifth is 20 MiB
      {10240 * kMiB, true, 30 * kMiB, 30 * kMiB},       // failed query
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    facts.diskFigures.availableBytes = c.available;
    facts.failDisk = c.fail;
    DiskBucket bucket(dir.file("sub\\ozm-buckets"));
    EXPECT_EQ(bucket.name(), "disk");
    EXPECT_EQ(bucket.maxBlocks(), 200u);
    EXPECT_EQ(bucket.directory(), dir.file("sub/ozm-buckets"));
    ASSERT_TRUE(bucket.open());
    EXPECT_TRUE(bucket.opened());
    EXPECT_TRUE(common::getFileInfo(bucket.directory()).isDirectory);
    EXPECT_EQ(bucket.capacity(), c.capacity);
    EXPECT_EQ(bucket.maxCapacity(), c.maxCapacity);
    EXPECT_TRUE(bucket.open());  // already open
  }
}

TEST_F(DiskBucketTest, BlocksAreFilesNamedAfterSanitisedKeys) {
  DiskBucket bucket(dir.file("b"));
  ASSERT_TRUE(bucket.open());
  const std::string data(100, 'd');
  ASSERT_TRUE(bucket.write("a/b:c", 500, data.data(), 100));
  const std::string path = dir.file("b/a-b-c.block");
  EXPECT_EQ(bucket.blockPath("a/b:c"), path);
  EXPECT_EQ(testing_support::readFile(path), std::string(500, '\0') + data);
  EXPECT_EQ(bucket.used(), 600);

  // Nothing in a key leaves the directory.
  ASSERT_TRUE(bucket.write("../../escape", 0, "x", 1));
  EXPECT_EQ(testing_support::readFile(dir.file("b/..-..-escape.block")), "x");
  EXPECT_FALSE(common::pathExists(dir.file("escape.block")));

  // A key whose file name is taken by another key is refused; the block
  // holding the file keeps its bytes.
  EXPECT_FALSE(bucket.write("a\\b|c", 0, "zz", 2));
  EXPECT_FALSE(bucket.reserve("a;b?c", 10));
  EXPECT_FALSE(bucket.exists("a\\b|c"));
  EXPECT_EQ(testing_support::readFile(path), std::string(500, '\0') + data);

  EXPECT_TRUE(bucket.remove("a/b:c"));
  EXPECT_FALSE(common::pathExists(path));
  EXPECT_EQ(bucket.used(), 1);
}

// Every byte of a region's file from its start.
std::string readRegion(const FileRegion& region) {
  std::string bytes(static_cast<size_t>(region.length()), '\0');
  const ssize_t n = ::pread(region.fd(), bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

TEST_F(DiskBucketTest, RegionsStayReadableAfterTheBlockGoes) {
  DiskBucket bucket(dir.file("b"));
  ASSERT_TRUE(bucket.open());
  const std::string data = "segment bytes";
  ASSERT_TRUE(bucket.reserve("seg", 20));
  ASSERT_TRUE(bucket.write("seg", 2, data.data(), static_cast<int64_t>(data.size())));
  const std::string stored = std::string(2, '\0') + data + std::string(5, '\0');

  FileRegion region;
  ASSERT_TRUE(bucket.openRegion("seg", region));
  EXPECT_EQ(region.length(), 20u);
  EXPECT_EQ(readRegion(region), stored);
  EXPECT_EQ(::fcntl(region.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(region.fd(), F_GETFL) & O_ACCMODE, O_RDONLY);

  // Removed (as eviction does): the file is gone, the region still reads.
  ASSERT_TRUE(bucket.remove("seg"));
  EXPECT_FALSE(common::pathExists(bucket.blockPath("seg")));
  EXPECT_EQ(readRegion(region), stored);

  // No block: false, and the region passed in lets go of its file.
  const int previous = region.fd();
  EXPECT_FALSE(bucket.openRegion("seg", region));
  EXPECT_FALSE(region.valid());
  EXPECT_EQ(region.length(), 0u);
  EXPECT_EQ(::fcntl(previous, F_GETFD), -1);

  // Moving hands the file over (with the part it stands for); release gives
  // it away.
  ASSERT_TRUE(bucket.write("other", 0, "abcdef", 6));
  FileRegion first;
  ASSERT_TRUE(bucket.openRegion("other", first));
  // Narrowed to a part: only within what it stands for, offsets add up.
  EXPECT_FALSE(first.narrow(4, 3));
  EXPECT_FALSE(first.narrow(7, 0));
  EXPECT_TRUE(first.narrow(1, 4));
  EXPECT_TRUE(first.narrow(1, 3));
  EXPECT_EQ(first.offset(), 2u);
  EXPECT_EQ(first.length(), 3u);
  FileRegion second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(first.offset(), 0u);
  EXPECT_EQ(second.offset(), 2u);
  EXPECT_EQ(second.length(), 3u);
  std::string part(3, '\0');
  ASSERT_EQ(::pread(second.fd(), part.data(), 3, static_cast<off_t>(second.offset())), 3);
  EXPECT_EQ(part, "cde");
  const int released = second.release();
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(::close(released), 0);
}

TEST_F(DiskBucketTest, RegionCountsAsARead) {
  DiskBlock block;
  const auto folder =
      std::make_shared<const ::base::Descriptor>(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(block.open(folder, "one.block", dir.file("one.block")));
  ASSERT_TRUE(block.write(0, "abcd", 4));
  const int64_t written = block.lastAccess();
  clock->advanceSeconds(30);
  FileRegion region;
  ASSERT_TRUE(block.openRegion(region));
  EXPECT_EQ(region.length(), 4u);
  EXPECT_EQ(block.lastAccess(), written + 30'000'000);
  EXPECT_EQ(block.lastWrite(), written);

  // A file cut shorter behind the block's back is not handed out.
  ASSERT_EQ(::truncate(block.path().c_str(), 2), 0);
  EXPECT_FALSE(block.openRegion(region));
  EXPECT_FALSE(region.valid());
  block.close();
  EXPECT_FALSE(block.openRegion(region));
}

TEST_F(DiskBucketTest, KeepsAtMost200Blocks) {
  DiskBucket bucket(dir.file("b"));
  ASSERT_TRUE(bucket.open());
  auto key = [](int i) { return "k" + std::to_string(i); };
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(bucket.write(key(i), 0, "x", 1));
    clock->advanceSeconds(1);
  }
  ASSERT_TRUE(bucket.write(key(0), 0, "y", 1));  // k0 is now the newest
  clock->advanceSeconds(1);
  ASSERT_TRUE(bucket.write(key(200), 0, "x", 1));
  EXPECT_EQ(bucket.blockCount(), 200u);
  EXPECT_TRUE(bucket.exists(key(0)));
  EXPECT_FALSE(bucket.exists(key(1)));
  EXPECT_FALSE(common::pathExists(bucket.blockPath(key(1))));
  EXPECT_TRUE(bucket.exists(key(200)));
  EXPECT_EQ(bucket.used(), 200);
  std::map<std::string, common::FileInfo> files;
  ASSERT_TRUE(common::listDirectory(bucket.directory(), files, false));
  EXPECT_EQ(files.size(), 200u);
}

TEST_F(DiskBucketTest, PinnedBlocksOverTheBlockLimitStayUntilTheirWaitsEnd) {
  testing_support::LogCapture logs;
  DiskBucket bucket(dir.file("b"));
  ASSERT_TRUE(bucket.open());
  auto key = [](int i) { return "k" + std::to_string(i); };
  // 200 blocks players wait for fill the bucket.
  for (int i = 0; i < 200; ++i) {
    bucket.pin(key(i));
    ASSERT_TRUE(bucket.write(key(i), 0, "x", 1));
    clock->advanceSeconds(1);
  }
  // A write nobody waits for goes beyond the limit by its own block, which
  // is the one to go at the next write, pinned or not.
  ASSERT_TRUE(bucket.write("free1", 0, "f", 1));
  EXPECT_EQ(bucket.blockCount(), 201u);
  ASSERT_TRUE(bucket.write("free2", 0, "f", 1));
  EXPECT_FALSE(bucket.exists("free1"));
  bucket.pin("waited");
  ASSERT_TRUE(bucket.write("waited", 0, "w", 1));
  EXPECT_FALSE(bucket.exists("free2"));
  EXPECT_EQ(bucket.blockCount(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(bucket.exists(key(i))) << i;
  EXPECT_EQ(logs.count("Bucket(disk) goes beyond its block limit for block(free1)"), 1) << logs.all();
  EXPECT_EQ(logs.count("goes beyond"), 1);

  // Once the waits end, the next write evicts back within the limit, oldest
  // first.
  for (int i = 0; i < 200; ++i) bucket.unpin(key(i));
  ASSERT_TRUE(bucket.write("after", 0, "a", 1));
  EXPECT_EQ(bucket.blockCount(), 200u);
  EXPECT_FALSE(bucket.exists(key(1)));
  EXPECT_TRUE(bucket.exists(key(2)));
  EXPECT_TRUE(bucket.exists("waited"));
  EXPECT_EQ(logs.count("Bucket(disk) has room again within its block limit, block(after)"), 1);
}

TEST_F(DiskBucketTest, CloseDeletesTheDirectoryForGood) {
  auto bucket = std::make_shared<DiskBucket>(dir.file("b"));
  ASSERT_TRUE(bucket->open());
  ASSERT_TRUE(bucket->write("k", 0, "abc", 3));
  // A link planted inside is removed, not followed.
  testing_support::writeFile(dir.file("outside"), "keep");
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("b/link").c_str()), 0);
  EXPECT_TRUE(bucket->close());
  EXPECT_FALSE(common::pathExists(dir.file("b")));
  EXPECT_EQ(testing_support::readFile(dir.file("outside")), "keep");
  EXPECT_EQ(bucket->directory(), "");
  EXPECT_EQ(bucket->used(), 0);

  EXPECT_TRUE(bucket->open());
  EXPECT_FALSE(bucket->opened());
  EXPECT_FALSE(bucket->write("k", 0, "abc", 3));
  EXPECT_FALSE(bucket->reserve("k", 3));
  EXPECT_FALSE(common::pathExists(dir.file("b")));
}

TEST_F(DiskBucketTest, DestructorDeletesTheDirectory) {
  {
    DiskBucket bucket(dir.file("b"));
    ASSERT_TRUE(bucket.open());
    ASSERT_TRUE(bucket.write("k", 0, "abc", 3));
  }
  EXPECT_FALSE(common::pathExists(dir.file("b")));
}

TEST_F(DiskBucketTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  testing_support::writeFile(dir.file("file"), "in the way");
  DiskBucket blocked(dir.file("file/b"));
  EXPECT_FALSE(blocked.open());
  EXPECT_FALSE(blocked.opened());

  DiskBucket unnamed("");
  EXPECT_TRUE(unnamed.open());
  EXPECT_FALSE(unnamed.opened());
}

// The bucket's folder in the data directory is held while the bucket is
// open: a link put at its name meanwhile is never followed, by the blocks
// made, read and removed after it nor by the close; a folder removed
// meanwhile is made again for the next block.
TEST_F(DiskBucketTest, TheFolderIsHeldWhileTheBucketIsOpen) {
  testing_support::LogCapture logs;
  const std::string folder = dir.file("ozm-buckets");
  testing_support::TempDir outside;
  testing_support::writeFile(outside.file("precious"), "keep");
  {
    DiskBucket bucket(common::FolderPath(dir.path(), "ozm-buckets"));
    ASSERT_TRUE(bucket.open());
    EXPECT_EQ(bucket.directory(), folder);
    ASSERT_TRUE(bucket.write("one", 0, "first", 5));
    ASSERT_EQ(::rename(folder.c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), folder.c_str()), 0);

    ASSERT_TRUE(bucket.write("two", 0, "second", 6));
    EXPECT_EQ(testing_support::readFile(dir.file("moved/two.block")), "second");
    FileRegion region;
    ASSERT_TRUE(bucket.openRegion("one", region));
    EXPECT_EQ(readRegion(region), "first");
    EXPECT_TRUE(bucket.remove("one"));
    EXPECT_FALSE(common::pathExists(dir.file("moved/one.block")));
    EXPECT_TRUE(bucket.close());
  }
  EXPECT_EQ(logs.count("Remove block directory(" + folder + ") failed ("), 1) << logs.all();
  EXPECT_EQ(logs.count(":\"" + folder + "\" is not a directory of its own)"), 1) << logs.all();
  std::map<std::string, common::FileInfo> files;
  ASSERT_TRUE(common::listDirectory(outside.path(), files, false));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(testing_support::readFile(outside.file("precious")), "keep");
  ASSERT_EQ(::unlink(folder.c_str()), 0);

  DiskBucket bucket(common::FolderPath(dir.path(), "ozm-buckets"));
  ASSERT_TRUE(bucket.open());
  ASSERT_TRUE(bucket.write("one", 0, "first", 5));
  ASSERT_TRUE(common::removeDirectory(folder, true));
  ASSERT_TRUE(bucket.write("two", 0, "second", 6));
  EXPECT_EQ(testing_support::readFile(folder + "/two.block"), "second");
}

// A block's name taken by what is not a file of the block's own, left from
// an earlier run or put there: the block is not made, nothing is written
// through it and nothing waits for it.
TEST_F(DiskBucketTest, BlockFileThatIsNotItsOwnFailsTheWrite) {
  testing_support::LogCapture logs;
  const std::string outside = dir.file("outside");
  testing_support::writeFile(outside, "outside bytes");
  DiskBucket bucket(dir.file("b"));
  ASSERT_TRUE(bucket.open());
  struct Row {
    const char* key;
    std::function<int(const std::string&)> plant;
    const char* cause;
  };
  const Row rows[] = {
      {"dir", [](const std::string& at) { return ::mkdir(at.c_str(), 0700); }, "(21:a directory)"},
      {"fifo", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }, "(22:not a regular file)"},
      {"soft", [&](const std::string& at) { return ::symlink(outside.c_str(), at.c_str()); }, "(40:a link)"},
  };
  ::alarm(60);  // an open that waits for a FIFO ends the program
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const std::string path = dir.file(std::string("b/") + row.key + ".block");
    ASSERT_EQ(row.plant(path), 0);
    EXPECT_FALSE(bucket.write(row.key, 0, "x", 1));
    EXPECT_FALSE(bucket.reserve(row.key, 1));
    EXPECT_FALSE(bucket.exists(row.key));
    EXPECT_EQ(bucket.read(row.key, 0, nullptr, 0), -1);
    // The write tries twice (again after giving room back), the reserve once.
    EXPECT_EQ(logs.count("Open file(" + path + ") failed, mode(0x2b) " + row.cause), 3) << logs.all();
    EXPECT_EQ(testing_support::readFile(outside), "outside bytes");
  }
  ::alarm(0);
  EXPECT_EQ(bucket.blockCount(), 0u);
  EXPECT_EQ(bucket.used(), 0);
  EXPECT_TRUE(bucket.write("own", 0, "x", 1));
  // A second name of a file elsewhere (a backup made with hard links) is no
  // refusal: the block gets a file of its own, the file elsewhere keeps its
  // bytes.
  const std::string hard = dir.file("b/hard.block");
  ASSERT_EQ(::link(outside.c_str(), hard.c_str()), 0);
  EXPECT_TRUE(bucket.write("hard", 0, "x", 1));
  EXPECT_EQ(testing_support::readFile(outside), "outside bytes");
  std::string bytes(1, '\0');
  EXPECT_EQ(bucket.read("hard", 0, bytes.data(), 1), 1);
  EXPECT_EQ(bytes, "x");
}

}  // namespace
}  // namespace core::storage
