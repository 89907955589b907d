#include "engine/core/storage/cache_bucket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/folder.h"
#include "base/whole_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace core::storage {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int32_t kDay = 86'400;

class CacheBucketTest : public ::testing::Test {
 protected:
  std::string cacheDir() const { return dir.file("cache"); }

  bool put(CacheBucket& bucket, const std::string& key, const std::string& data) {
    return bucket.write(key, data.data(), static_cast<int64_t>(data.size()));
  }
  std::string get(CacheBucket& bucket, const std::string& key) {
    std::string out;
    return bucket.readAll(key, out) < 0 ? "<none>" : out;
  }
  std::map<std::string, common::FileInfo> listing(const std::string& path) {
    std::map<std::string, common::FileInfo> files;
    common::listDirectory(path, files, true);
    return files;
  }

  common::ScopedManualClock clock;
  testing_support::TempDir dir;
};

TEST_F(CacheBucketTest, OpenKeepsDefaultsForValuesNotPositive) {
  CacheBucket bucket(cacheDir());
  ASSERT_TRUE(bucket.open(0, 0, -5));
  EXPECT_TRUE(bucket.opened());
  EXPECT_TRUE(common::getFileInfo(cacheDir()).isDirectory);
  EXPECT_EQ(bucket.capacity(), 52'428'800);
  EXPECT_EQ(bucket.maxCount(), 10'000);
  EXPECT_EQ(bucket.maxAge(), 2'678'400);

  CacheBucket tuned(dir.file("other\\cache"));
  EXPECT_EQ(tuned.directory(), dir.file("other/cache"));
  ASSERT_TRUE(tuned.open(kKiB, 3, 60));
  EXPECT_EQ(tuned.capacity(), kKiB);
  EXPECT_EQ(tuned.maxCount(), 3);
  EXPECT_EQ(tuned.maxAge(), 60);
  EXPECT_TRUE(tuned.close());
  EXPECT_FALSE(tuned.opened());

  CacheBucket unnamed("");
  EXPECT_TRUE(unnamed.open(0, 0, 0));
  EXPECT_FALSE(unnamed.opened());
  EXPECT_FALSE(put(unnamed, "k", "data"));

  testing_support::writeFile(dir.file("file"), "in the way");
  CacheBucket blocked(dir.file("file/cache"));
  EXPECT_FALSE(blocked.open(0, 0, 0));
}

TEST_F(CacheBucketTest, WholeFilesByKey) {
  CacheBucket bucket(cacheDir());
  ASSERT_TRUE(bucket.open(0, 0, 0));
  ASSERT_TRUE(put(bucket, "segment-1", "0123456789"));
  EXPECT_TRUE(bucket.exists("segment-1"));
  EXPECT_EQ(get(bucket, "segment-1"), "0123456789");
  EXPECT_EQ(bucket.count(), 1);
  EXPECT_EQ(bucket.used(), 10);

  char buffer[4];
  EXPECT_EQ(bucket.read("segment-1", buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");

  // A rewrite replaces the whole file.
  ASSERT_TRUE(put(bucket, "segment-1", "new"));
  EXPECT_EQ(get(bucket, "segment-1"), "new");

  // Empty keys and empty data are refused; a refused write leaves the old
  // file as it was and makes none for a new key.
  EXPECT_FALSE(put(bucket, "", "data"));
  EXPECT_FALSE(bucket.exists(""));
  EXPECT_EQ(bucket.read("", buffer, sizeof buffer), -1);
  EXPECT_FALSE(bucket.remove(""));
  EXPECT_FALSE(put(bucket, "segment-1", ""));
  EXPECT_EQ(get(bucket, "segment-1"), "new");
  EXPECT_FALSE(put(bucket, "segment-2", ""));
  EXPECT_FALSE(bucket.exists("segment-2"));
  EXPECT_EQ(listing(cacheDir()).size(), 1u);

  EXPECT_EQ(bucket.read("missing", buffer, sizeof buffer), -1);
  std::string out = "untouched";
  EXPECT_EQ(bucket.readAll("missing", out), -1);
  EXPECT_EQ(out, "untouched");

  EXPECT_TRUE(bucket.remove("segment-1"));
  EXPECT_FALSE(bucket.exists("segment-1"));
  EXPECT_FALSE(bucket.remove("segment-1"));
}

TEST_F(CacheBucketTest, KeysNeverLeaveTheDirectory) {
  const std::string cache = dir.file("a/b/cache");
  CacheBucket bucket(cache);
  ASSERT_TRUE(bucket.open(0, 0, 0));
  const std::string keys[] = {"../../x", "../x", "..", ".", "/etc/x", dir.file("abs"), "a/../../../y",
                              "sub/dir/key", std::string("nul\0key", 7)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(put(bucket, key, "data of " + key));
    EXPECT_TRUE(bucket.exists(key));
    EXPECT_EQ(get(bucket, key), "data of " + key);
  }
  // Every file lies directly in the cache directory, one per key...
  const auto files = listing(cache);
  EXPECT_EQ(files.size(), std::size(keys));
  for (const auto& [name, info] : files) {
    EXPECT_FALSE(info.isDirectory) << name;
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
  // ...and nothing appeared beside it or above it.
  EXPECT_EQ(listing(dir.file("a/b")).size(), 1u);
  EXPECT_EQ(listing(dir.file("a")).size(), 1u);
  EXPECT_EQ(listing(dir.path()).size(), 1u);
  EXPECT_FALSE(common::pathExists(dir.file("abs")));

  for (const std::string& key : keys) EXPECT_TRUE(bucket.remove(key)) << key;
  EXPECT_TRUE(listing(cache).empty());
}

TEST_F(CacheBucketTest, OverCapacityDeletesOldestButNeverTheNewFile) {
  CacheBucket bucket(cacheDir());
  ASSERT_TRUE(bucket.open(kKiB, 0, 0));
  const std::string third(300, 'x');
  for (const char* key : {"k1", "k2", "k3"}) {
    ASSERT_TRUE(put(bucket, key, third));
    clock->advanceSeconds(1);
  }
  EXPECT_EQ(bucket.used(), 900);
  ASSERT_TRUE(put(bucket, "k4", third));  // 1200 bytes: k1 goes
  EXPECT_FALSE(bucket.exists("k1"));
  EXPECT_EQ(bucket.count(), 3);
  EXPECT_EQ(bucket.used(), 900);
  clock->advanceSeconds(1);

  // A file larger than the whole capacity stays; every other one goes.
  ASSERT_TRUE(put(bucket, "huge", std::string(2 * kKiB, 'h')));
  EXPECT_TRUE(bucket.exists("huge"));
  for (const char* key : {"k2", "k3", "k4"}) EXPECT_FALSE(bucket.exists(key)) << key;
  EXPECT_EQ(bucket.count(), 1);
  EXPECT_EQ(bucket.used(), 2 * kKiB);
}

TEST_F(CacheBucketTest, OverCountDeletesOldest) {
  CacheBucket bucket(cacheDir());
  ASSERT_TRUE(bucket.open(0, 3, 0));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(put(bucket, "k" + std::to_string(i), "data"));
    clock->advanceSeconds(1);
  }
  EXPECT_EQ(bucket.count(), 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bucket.exists("k" + std::to_string(i)), i >= 2) << i;
}

TEST_F(CacheBucketTest, FilesOlderThanTheMaximumAgeGoAtTheNextTrim) {
  {
    CacheBucket bucket(cacheDir());
    ASSERT_TRUE(bucket.open(0, 0, 2 * kDay));
    ASSERT_TRUE(put(bucket, "old", "o"));
    clock->advanceSeconds(kDay);
    ASSERT_TRUE(put(bucket, "young", "y"));
    clock->advanceSeconds(kDay);  // "old" is exactly at the limit: kept
    ASSERT_TRUE(put(bucket, "trigger", "t"));
    EXPECT_TRUE(bucket.exists("old"));
    clock->advanceSeconds(1);
    ASSERT_TRUE(put(bucket, "trigger", "t"));  // well within size and count
    EXPECT_FALSE(bucket.exists("old"));
    EXPECT_TRUE(bucket.exists("young"));
    EXPECT_EQ(bucket.count(), 2);
  }
  // Opening trims too, with the default 31 days.
  clock->advanceSeconds(31.0 * kDay);
  CacheBucket reopened(cacheDir());
  ASSERT_TRUE(reopened.open(0, 0, 0));
  EXPECT_FALSE(reopened.exists("young"));
  EXPECT_TRUE(reopened.exists("trigger"));
  EXPECT_EQ(reopened.count(), 1);
}

TEST_F(CacheBucketTest, RestartFindsDataAndDropsHalfWrittenFiles) {
  {
    CacheBucket bucket(cacheDir());
    ASSERT_TRUE(bucket.open(0, 0, 0));
    ASSERT_TRUE(put(bucket, "done", "complete data"));
    ASSERT_TRUE(bucket.close());
  }
  // A run that died while writing "partial" left its new file, and a file
  // of a user's named like an older version's temporary file is there.
  const std::string temporary = cacheDir() + "/" + ::base::kCopyPrefix + CacheBucket::fileName("partial") + ".Ab12Cd";
  testing_support::writeFile(temporary, "half of it");
  const std::string users = cacheDir() + "/" + CacheBucket::fileName("partial") + ".tmp";
  testing_support::writeFile(users, "a user's");

  CacheBucket bucket(cacheDir());
  ASSERT_TRUE(bucket.open(0, 0, 0));
  EXPECT_EQ(get(bucket, "done"), "complete data");
  EXPECT_FALSE(bucket.exists("partial"));
  EXPECT_EQ(get(bucket, "partial"), "<none>");
  EXPECT_FALSE(common::pathExists(temporary));
  EXPECT_EQ(testing_support::readFile(users), "a user's");
  EXPECT_EQ(bucket.count(), 2);
  EXPECT_EQ(bucket.used(), 13 + 8);

  // One appearing later is dropped and not counted at the next write's
  // trim either; one another writer is still making (its lock held) stays,
  // not counted.
  testing_support::writeFile(temporary, "half of it");
  const std::string underWay = cacheDir() + "/" + ::base::kCopyPrefix + CacheBucket::fileName("other") + ".Ef34Gh";
  testing_support::writeFile(underWay, "being written");
  const ::base::Descriptor writer(::open(underWay.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  ASSERT_TRUE(put(bucket, "more", "x"));
  EXPECT_FALSE(common::pathExists(temporary));
  EXPECT_EQ(testing_support::readFile(underWay), "being written");
  EXPECT_EQ(bucket.count(), 3);
  EXPECT_EQ(bucket.used(), 13 + 8 + 1);
}

TEST_F(CacheBucketTest, TrimRemovesLinksWithoutFollowingThem) {
  CacheBucket bucket(cacheDir());
  ASSERT_TRUE(bucket.open(0, 1, 0));
  testing_support::writeFile(dir.file("outside"), "keep me");
  const std::string link = cacheDir() + "/planted";
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), link.c_str()), 0);
  // The link's own time is old, so it is the first to go.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  // A subdirectory is neither counted nor descended into.
  ASSERT_TRUE(common::makeDirectory(cacheDir() + "/sub"));
  testing_support::writeFile(cacheDir() + "/sub/inner", "inner");

  ASSERT_TRUE(put(bucket, "k", "data"));
  EXPECT_EQ(bucket.count(), 1);
  struct stat st;
  EXPECT_NE(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(testing_support::readFile(dir.file("outside")), "keep me");
  EXPECT_EQ(testing_support::readFile(cacheDir() + "/sub/inner"), "inner");
}

// What is left at a cached file's names: what an older version's temporary
// name holds (a link, a second link of a file elsewhere or a FIFO) is neither
// written through nor waited for, and a cached file that is not a regular
// file is not read, nor waited for.
TEST_F(CacheBucketTest, WhatIsLeftAtItsNamesIsNeverWrittenThroughOrWaitedFor) {
  testing_support::LogCapture logs;
  CacheBucket bucket(cacheDir());
  ASSERT_TRUE(bucket.open(0, 0, 0));
  const std::string outside = dir.file("outside");
  testing_support::writeFile(outside, "outside bytes");
  const auto temporaryOf = [&](const std::string& key) {
    return cacheDir() + "/" + CacheBucket::fileName(key) + ".tmp";
  };
  ::alarm(60);  // an open that waits for a FIFO ends the program
  ASSERT_EQ(::link(outside.c_str(), temporaryOf("hard").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), temporaryOf("soft").c_str()), 0);
  ASSERT_EQ(::mkfifo(temporaryOf("fifo").c_str(), 0600), 0);
  for (const char* key : {"hard", "soft", "fifo"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(put(bucket, key, "cached"));
    EXPECT_EQ(get(bucket, key), "cached");
    EXPECT_EQ(testing_support::readFile(outside), "outside bytes");
  }
  const std::string planted = cacheDir() + "/" + CacheBucket::fileName("planted");
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  EXPECT_EQ(get(bucket, "planted"), "<none>");
  char byte = 0;
  EXPECT_EQ(bucket.read("planted", &byte, 1), -1);
  EXPECT_EQ(logs.count("Open file(" + planted + ") to read failed (22:not a regular file)"), 2) << logs.all();
  ::alarm(0);
}

// A cache directory a setting names is opened as named, a link included. The
// one the engine makes in its data directory is its own: a link put at its
// name while the engine runs is never followed, by a read, a write or a
// trim; each refusal says why.
TEST_F(CacheBucketTest, ItsOwnFolderIsNeverReachedThroughALink) {
  testing_support::LogCapture logs;
  testing_support::TempDir outside;
  testing_support::writeFile(outside.file(CacheBucket::fileName("key")), "outside");
  testing_support::writeFile(outside.file("movie.mp4.tmp"), "outside");
  const std::string named = dir.file("named");
  ASSERT_EQ(::symlink(outside.path().c_str(), named.c_str()), 0);
  CacheBucket chosen(named);
  ASSERT_TRUE(chosen.open(0, 0, 0));
  EXPECT_EQ(get(chosen, "key"), "outside");
  EXPECT_EQ(testing_support::readFile(outside.file("movie.mp4.tmp")), "outside");  // a trim leaves a user's file
  const std::map<std::string, common::FileInfo> before = listing(outside.path());

  const std::string own = dir.file("ozm-dcaches");
  CacheBucket bucket(common::FolderPath(dir.path(), "ozm-dcaches"));
  ASSERT_TRUE(bucket.open(0, 0, 0));
  EXPECT_EQ(bucket.directory(), own);
  ASSERT_TRUE(put(bucket, "key", "own"));
  ASSERT_EQ(::rename(own.c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), own.c_str()), 0);
  const std::string cause = "\"" + own + "\" is not a directory of its own)";
  EXPECT_FALSE(put(bucket, "key", "new"));
  EXPECT_EQ(logs.count("Create directory(" + own + ") to write failed ("), 1) << logs.all();
  EXPECT_EQ(get(bucket, "key"), "<none>");
  EXPECT_EQ(logs.count("Open file(" + bucket.filePath("key") + ") to read failed ("), 1) << logs.all();
  EXPECT_FALSE(bucket.exists("key"));
  EXPECT_FALSE(bucket.remove("key"));
  EXPECT_EQ(logs.count(cause), 3) << logs.all();
  EXPECT_EQ(listing(outside.path()).size(), before.size());
  EXPECT_EQ(testing_support::readFile(outside.file(CacheBucket::fileName("key"))), "outside");
  EXPECT_EQ(testing_support::readFile(outside.file("movie.mp4.tmp")), "outside");
  EXPECT_EQ(testing_support::readFile(dir.file("moved/" + CacheBucket::fileName("key"))), "own");
}

TEST_F(CacheBucketTest, ReadAllStopsAt64MiB) {
  CacheBucket bucket(cacheDir());
  ASSERT_TRUE(bucket.open(0, 0, 0));
  const std::string path = bucket.filePath("big");
  testing_support::writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), 67'108'864), 0);
  std::string out = "untouched";
  EXPECT_EQ(bucket.readAll("big", out), 67'108'864);
  EXPECT_EQ(out.size(), 67'108'864u);
  out = "untouched";
  ASSERT_EQ(::truncate(path.c_str(), 67'108'865), 0);
  EXPECT_EQ(bucket.readAll("big", out), -1);
  EXPECT_EQ(out, "untouched");
}

TEST_F(CacheBucketTest, TrimListsAtMost10000Entries) {
  const std::string cache = cacheDir();
  ASSERT_TRUE(common::makeDirectory(cache));
  for (int i = 0; i < 10'001; ++i) {
    const std::string path = cache + "/f" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  CacheBucket bucket(cache);
  ASSERT_TRUE(bucket.open(0, 0, 0));
  EXPECT_EQ(bucket.count(), 10'000);
  EXPECT_EQ(bucket.used(), 10'000);
  EXPECT_EQ(listing(cache).size(), 10'001u);
}

}  // namespace
}  // namespace core::storage
