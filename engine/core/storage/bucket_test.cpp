// Behaviour the memory and the disk bucket share: blocks at offsets, reads,
// marks, removal and eviction of the oldest-written block that is not
// pinned.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/common/clock.h"
#include "engine/core/common/system_stats.h"
#include "engine/core/storage/disk_bucket.h"
#include "engine/core/storage/memory_bucket.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace core::storage {
namespace {


// Both buckets open at a capacity of 30 MiB: the memory bucket through
// setCapacity, the disk bucket on a small file system.
template <typename B>
struct Maker;

template <>
struct Maker<MemoryBucket> {
  static std::shared_ptr<MemoryBucket> make(const testing_support::TempDir&) {
    auto bucket = std::make_shared<MemoryBucket>();
    bucket->open();
    bucket->setCapacity(30 * kMiB);
    return bucket;
  }
};

template <>
struct Maker<DiskBucket> {
  static std::shared_ptr<DiskBucket> make(const testing_support::TempDir& dir) {
    auto bucket = std::make_shared<DiskBucket>(dir.file("ozm-buckets"));
    bucket->open();
    return bucket;
  }
};

template <typename B>
class BucketTest : public ::testing::Test {
 protected:
  BucketTest() : installed_(facts_) {
    facts_.memoryFigures.totalBytes = 4096 * kMiB;
    facts_.memoryFigures.availableBytes = 1024 * kMiB;
    facts_.diskFigures.availableBytes = 100 * kMiB;
    bucket = Maker<B>::make(dir);
  }

  bool put(const std::string& key, uint64_t offset, const std::string& data) {
    return bucket->write(key, offset, data.data(), static_cast<int64_t>(data.size()));
  }
  std::string whole(const std::string& key) {
    std::string out;
    bucket->readAll(key, 0, out);
    return out;
  }

  common::ScopedManualClock clock;
  common::FixedSystemFacts facts_;
  common::ScopedSystemFacts installed_;
  testing_support::TempDir dir;
  std::shared_ptr<B> bucket;
};

using BucketKinds = ::testing::Types<MemoryBucket, DiskBucket>;
TYPED_TEST_SUITE(BucketTest, BucketKinds);

TYPED_TEST(BucketTest, WriteAtOffsetZeroFillsTheGap) {
  ASSERT_EQ(this->bucket->capacity(), 30 * kMiB);
  ASSERT_TRUE(this->put("k", 1000, std::string(100, 'x')));
  const std::string data = this->whole("k");
  ASSERT_EQ(data.size(), 1100u);
  EXPECT_EQ(data.substr(0, 1000), std::string(1000, '\0'));
  EXPECT_EQ(data.substr(1000), std::string(100, 'x'));
  EXPECT_EQ(this->bucket->used(), 1100);

  // Writing inside the block changes bytes, not its size.
  ASSERT_TRUE(this->put("k", 10, "abc"));
  EXPECT_EQ(this->whole("k").substr(10, 3), "abc");
  EXPECT_EQ(this->bucket->used(), 1100);

  // Across the end: the overlap is replaced, the rest appended.
  ASSERT_TRUE(this->put("k", 1098, "WXYZ"));
  EXPECT_EQ(this->whole("k").substr(1096), "xxWXYZ");
  EXPECT_EQ(this->bucket->used(), 1102);

  // Reserve grows and never shrinks.
  EXPECT_TRUE(this->bucket->reserve("k", 500));
  EXPECT_EQ(this->bucket->used(), 1102);
  EXPECT_TRUE(this->bucket->reserve("k", 2000));
  EXPECT_EQ(this->bucket->used(), 2000);
  EXPECT_EQ(this->whole("k").substr(1096), "xxWXYZ" + std::string(898, '\0'));
  EXPECT_TRUE(this->bucket->reserve("fresh", 64));
  EXPECT_EQ(this->whole("fresh"), std::string(64, '\0'));
  EXPECT_EQ(this->bucket->used(), 2064);
}

TYPED_TEST(BucketTest, ReadsReportWhatIsAvailable) {
  ASSERT_TRUE(this->put("k", 0, "0123456789"));
  char buffer[16] = {};
  struct Case {
    uint64_t offset;
    void* buffer;
    uint64_t length;
    int64_t result;
    std::string bytes;
  } cases[] = {
      {0, nullptr, 0, 10, ""},          // null buffer: bytes from the offset
      {4, nullptr, 0, 6, ""},           //
      {10, nullptr, 0, 0, ""},          // offset at the end
      {99, nullptr, 0, 0, ""},          // offset beyond the end
      {2, buffer, 3, 3, "234"},         // shorter than available
      {7, buffer, 16, 3, "789"},        // longer than available
      {10, buffer, 16, 0, ""},          //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(this->bucket->read("k", c.offset, c.buffer, c.length), c.result);
    if (!c.bytes.empty()) {
      EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes);
    }
  }
  EXPECT_EQ(this->bucket->read("missing", 0, nullptr, 0), -1);
  EXPECT_EQ(this->bucket->read("missing", 0, buffer, sizeof buffer), -1);

  std::string out = "untouched";
  EXPECT_EQ(this->bucket->readAll("missing", 0, out), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(this->bucket->readAll("k", 0, out), 10);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(this->bucket->readAll("k", 6, out), 4);
  EXPECT_EQ(out, "6789");
}

TYPED_TEST(BucketTest, MarksAndRemoval) {
  EXPECT_FALSE(this->bucket->mark("missing", 1));
  EXPECT_FALSE(this->bucket->isMarked("missing"));
  ASSERT_TRUE(this->put("k", 0, "abc"));
  EXPECT_TRUE(this->bucket->exists("k"));
  EXPECT_FALSE(this->bucket->isMarked("k"));
  EXPECT_TRUE(this->bucket->mark("k", 7));
  EXPECT_TRUE(this->bucket->isMarked("k"));
  EXPECT_TRUE(this->bucket->mark("k", 0));
  EXPECT_FALSE(this->bucket->isMarked("k"));

  ASSERT_TRUE(this->put("other", 0, std::string(40, 'o')));
  EXPECT_EQ(this->bucket->used(), 43);
  EXPECT_TRUE(this->bucket->remove("k"));
  EXPECT_FALSE(this->bucket->exists("k"));
  EXPECT_FALSE(this->bucket->remove("k"));
  EXPECT_EQ(this->bucket->used(), 40);
}

TYPED_TEST(BucketTest, FullBucketEvictsOldestWrittenFirst) {
  const std::string mib(kMiB, 'm');
  auto key = [](int i) {
    char text[8];
    std::snprintf(text, sizeof text, "b%02d", i);
    return std::string(text);
  };
  // b00..b27 at seconds 0..27, b05 rewritten in place at 28, then "t1" and
  // "t0" at 29 with one write time: 30 MiB, a full bucket.
  for (int i = 0; i < 28; ++i) {
    ASSERT_TRUE(this->put(key(i), 0, mib));
    this->clock->advanceSeconds(1);
  }
  ASSERT_TRUE(this->put("b05", 0, "x"));
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("t1", 0, mib));
  ASSERT_TRUE(this->put("t0", 0, mib));
  ASSERT_EQ(this->bucket->used(), 30 * kMiB);
  this->clock->advanceSeconds(1);

  ASSERT_TRUE(this->put("new", 0, mib));
  EXPECT_FALSE(this->bucket->exists("b00"));
  EXPECT_TRUE(this->bucket->exists("b01"));
  EXPECT_EQ(this->bucket->used(), 30 * kMiB);

  // 2.5 MiB more evicts the next three oldest.
  ASSERT_TRUE(this->put("big", 0, std::string(5 * kMiB / 2, 'g')));
  for (int i : {1, 2, 3}) EXPECT_FALSE(this->bucket->exists(key(i))) << i;
  for (int i : {4, 5, 6, 27}) EXPECT_TRUE(this->bucket->exists(key(i))) << i;
  EXPECT_EQ(this->bucket->used(), 30 * kMiB - kMiB / 2);

  // b05's rewrite made it newer than b06..b27; among equal write times the
  // first in key order goes first.
  for (int i = 4; i < 28; ++i) {
    if (i != 5) {
      ASSERT_TRUE(this->bucket->remove(key(i)));
    }
  }
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("fill", 0, std::string(this->bucket->capacity() - this->bucket->used(), 'f')));
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("last", 0, std::string(kMiB + 1, 'z')));
  EXPECT_FALSE(this->bucket->exists("b05"));
  EXPECT_FALSE(this->bucket->exists("t0"));
  EXPECT_TRUE(this->bucket->exists("t1"));
  EXPECT_EQ(this->bucket->used(), 29 * kMiB + 1);
}

TYPED_TEST(BucketTest, BlockBeingWrittenIsNeverEvicted) {
  // "own" is the oldest block, but a write to it evicts the other one.
  ASSERT_TRUE(this->put("own", 0, std::string(kMiB, 'a')));
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("other", 0, std::string(29 * kMiB, 'b')));
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("own", 0, std::string(kMiB, 'c')));
  EXPECT_TRUE(this->bucket->exists("own"));
  EXPECT_FALSE(this->bucket->exists("other"));
  EXPECT_EQ(this->whole("own"), std::string(kMiB, 'c'));
  EXPECT_EQ(this->bucket->used(), kMiB);
}

TYPED_TEST(BucketTest, PinnedBlocksAreNeverEvicted) {
  testing_support::LogCapture logs;
  const std::string tenMib(10 * kMiB, 'p');
  // "waited" is the oldest block and pinned twice; "early" is pinned before
  // it has a block.
  ASSERT_TRUE(this->put("waited", 0, tenMib));
  this->bucket->pin("waited");
  this->bucket->pin("waited");
  this->bucket->pin("early");
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("a", 0, tenMib));
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("early", 0, tenMib));
  this->clock->advanceSeconds(1);
  // Room comes from "a", the oldest block nobody waits for.
  ASSERT_TRUE(this->put("b", 0, tenMib));
  EXPECT_TRUE(this->bucket->exists("waited"));
  EXPECT_FALSE(this->bucket->exists("a"));
  EXPECT_TRUE(this->bucket->exists("early"));
  EXPECT_EQ(this->bucket->pinnedCount(), 2u);
  EXPECT_FALSE(logs.contains("goes beyond"));

  // With only pinned blocks besides its own, a write still goes in: the
  // bucket goes beyond its capacity by one block, says so once, and drops
  // the block nobody waits for at the next write.
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("c", 0, tenMib));
  EXPECT_FALSE(this->bucket->exists("b"));
  this->clock->advanceSeconds(1);
  this->bucket->pin("c");
  ASSERT_TRUE(this->put("d", 0, tenMib));
  ASSERT_TRUE(this->put("d", 10 * kMiB, "more"));
  EXPECT_EQ(this->bucket->used(), 40 * kMiB + 4);
  EXPECT_EQ(this->whole("waited"), tenMib);
  EXPECT_EQ(logs.count("goes beyond its capacity for block(d): the blocks left are waited for by players (3 pinned)"),
            1)
      << logs.all();

  // One unpin of two leaves "waited" pinned; the blocks nobody waits for go,
  // "c" first, and the bucket is back within its capacity.
  this->bucket->unpin("waited");
  this->bucket->unpin("c");
  this->clock->advanceSeconds(1);
  ASSERT_TRUE(this->put("e", 0, "e"));
  EXPECT_FALSE(this->bucket->exists("c"));
  EXPECT_FALSE(this->bucket->exists("d"));
  EXPECT_TRUE(this->bucket->exists("waited"));
  EXPECT_TRUE(this->bucket->exists("early"));
  EXPECT_EQ(this->bucket->used(), 20 * kMiB + 1);
  EXPECT_EQ(logs.count("has room again within its capacity, block(e)"), 1);
  this->bucket->unpin("waited");
  EXPECT_EQ(this->bucket->pinnedCount(), 1u);
  // Remove drops a pinned block all the same.
  EXPECT_TRUE(this->bucket->remove("early"));
  EXPECT_FALSE(this->bucket->exists("early"));
}

TYPED_TEST(BucketTest, RefusesBrokenExtentsWithoutStoringAnything) {
  const char byte = 'x';
  EXPECT_FALSE(this->bucket->write("k", 0, &byte, -1));
  EXPECT_FALSE(this->bucket->write("k", 0, nullptr, 1));
  EXPECT_FALSE(this->bucket->write("k", UINT64_MAX, &byte, 1));
  EXPECT_FALSE(this->bucket->write("k", uint64_t{1} << 62, &byte, 1));
  EXPECT_FALSE(this->bucket->reserve("k", uint64_t{1} << 62));
  EXPECT_FALSE(this->bucket->exists("k"));
  EXPECT_EQ(this->bucket->used(), 0);
  // A zero-length write makes an empty block.
  EXPECT_TRUE(this->bucket->write("empty", 0, nullptr, 0));
  EXPECT_EQ(this->bucket->read("empty", 0, nullptr, 0), 0);
}

TYPED_TEST(BucketTest, CloseDropsEveryBlock) {
  ASSERT_TRUE(this->put("k", 0, "abc"));
  EXPECT_TRUE(this->bucket->close());
  EXPECT_FALSE(this->bucket->opened());
  EXPECT_FALSE(this->bucket->exists("k"));
  EXPECT_EQ(this->bucket->used(), 0);
}

}  // namespace
}  // namespace core::storage
