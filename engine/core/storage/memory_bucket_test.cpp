/*
 * Checks how a memory bucket picks and clamps its capacity, and how it treats blocks beyond it.
 * Tests that depend on the machine's memory install fixed figures before calling open, since that
 * is when the share is worked out. The scoped helpers are declared ahead of the bucket and
 * therefore outlast it.
 */
#include "engine/core/storage/memory_bucket.h"

#include <gtest/gtest.h>

#include "engine/core/common/clock.h"
#include "engine/core/common/system_stats.h"

namespace core::storage {
namespace {


// The rows sit on both sides of the limits. Both comparisons in open are strict, so a share of
// exactly 30 MiB is not low memory and one of exactly 60 MiB is not cut.
TEST(MemoryBucketTest, OpenSizesFromAvailableMemory) {
  struct Case {
    uint64_t available;
    bool fail;
    int64_t capacity;
    int64_t maxCapacity;
    bool low;
  } cases[] = {
      {100 * kMiB, false, 30 * kMiB, 30 * kMiB, true},           // a fifth is 20 MiB
      {150 * kMiB, false, 30 * kMiB, 30 * kMiB, false},          // exactly 30 MiB
      {200 * kMiB, false, 40 * kMiB, 40 * kMiB, false},          //
      {300 * kMiB, false, 60 * kMiB, 60 * kMiB, false},          // exactly 60 MiB
      {1024 * kMiB, false, 60 * kMiB, 214'748'364, false},       // 204.8 MiB ceiling
      {1024 * kMiB, true, 30 * kMiB, 30 * kMiB, true},           // failed query
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.available << (c.fail ? " failing" : ""));
    common::FixedSystemFacts facts;
    facts.memoryFigures.availableBytes = c.available;
    // The failing row still offers 1 GiB, which shows that figures from a failed query are not
    // used.
    facts.failMemory = c.fail;
    common::ScopedSystemFacts installed(facts);
    MemoryBucket bucket;
    EXPECT_EQ(bucket.name(), "memory");
    EXPECT_TRUE(bucket.open());
    EXPECT_TRUE(bucket.opened());
    EXPECT_EQ(bucket.capacity(), c.capacity);
    EXPECT_EQ(bucket.maxCapacity(), c.maxCapacity);
    EXPECT_EQ(bucket.lowMemory(), c.low);
  }
}

TEST(MemoryBucketTest, SetCapacityClampsAndReturnsTheOldValue) {
  common::FixedSystemFacts facts;
  facts.memoryFigures.availableBytes = 1024 * kMiB;
  common::ScopedSystemFacts installed(facts);
  MemoryBucket bucket;
  bucket.open();
  // The value returned is the capacity open chose, 60 MiB, not the ceiling of 204.8 MiB.
  EXPECT_EQ(bucket.setCapacity(10 * kMiB), 60 * kMiB);
  EXPECT_EQ(bucket.capacity(), 30 * kMiB);
  // One byte above the floor is the smallest request that is neither raised nor cut.
  EXPECT_EQ(bucket.setCapacity(30 * kMiB + 1), 30 * kMiB);
  EXPECT_EQ(bucket.capacity(), 30 * kMiB + 1);
  EXPECT_EQ(bucket.setCapacity(500 * kMiB), 30 * kMiB + 1);
  EXPECT_EQ(bucket.capacity(), 214'748'364);
  EXPECT_EQ(bucket.setCapacity(-1), 214'748'364);
  EXPECT_EQ(bucket.capacity(), 30 * kMiB);
}

TEST(MemoryBucketTest, LoneBlockBeyondCapacityIsStillWritten) {
  common::ScopedManualClock clock;
  common::FixedSystemFacts facts;
  facts.memoryFigures.availableBytes = 1024 * kMiB;
  common::ScopedSystemFacts installed(facts);
  MemoryBucket bucket;
  bucket.open();  // at most 204.8 MiB
  // Puts the limit below the 31 MiB block while the ceiling stays above it, so the write exceeds
  // the capacity without being refused.
  bucket.setCapacity(30 * kMiB);
  const std::string big(31 * kMiB, 'h');
  ASSERT_TRUE(bucket.write("huge", 0, big.data(), static_cast<int64_t>(big.size())));
  EXPECT_EQ(bucket.used(), 31 * kMiB);
  // Growing it further still works; nothing else is there to evict.
  ASSERT_TRUE(bucket.write("huge", big.size(), "tail", 4));
  // Only the four appended bytes are added: 32505856 becomes 32505860.
  EXPECT_EQ(bucket.used(), 31 * kMiB + 4);
  // The next write under another key evicts it.
  clock->advanceSeconds(1);
  ASSERT_TRUE(bucket.write("small", 0, "s", 1));
  EXPECT_FALSE(bucket.exists("huge"));
  EXPECT_EQ(bucket.used(), 1);
  // A block that could never fit under the maximum capacity is refused.
  EXPECT_FALSE(bucket.reserve("vast", bucket.maxCapacity() + 1));
  // The same key is accepted at a smaller size, so the refusal came from the length and left the
  // key usable.
  EXPECT_TRUE(bucket.reserve("vast", 1000));
}

TEST(MemoryBucketTest, OpenStartsEmpty) {
  MemoryBucket bucket;
  // Writing works before open; the block is there only so that open has something to clear.
  ASSERT_TRUE(bucket.write("k", 0, "abc", 3));
  EXPECT_TRUE(bucket.open());
  EXPECT_FALSE(bucket.exists("k"));
  EXPECT_EQ(bucket.used(), 0);
}

TEST(MemoryBucketTest, HandsOutNoFileRegions) {
  MemoryBucket bucket;
  ASSERT_TRUE(bucket.open());
  ASSERT_TRUE(bucket.write("k", 0, "abc", 3));
  FileRegion region;
  EXPECT_FALSE(bucket.openRegion("k", region));
  // The refused call must leave the region unset as well as return false.
  EXPECT_FALSE(region.valid());
  std::string bytes;
  EXPECT_EQ(bucket.readAll("k", 0, bytes), 3);  // the bytes are read instead
}

}  // namespace
}  // namespace core::storage
