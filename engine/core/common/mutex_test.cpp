#include "engine/core/common/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/core/common/process.h"

namespace core::common {
namespace {

TEST(MutexTest, CreateTwiceAndUseAfterDestroy) {
  Mutex mutex;
  EXPECT_FALSE(mutex.create());
  EXPECT_EQ(getLastError(), 17);
  EXPECT_TRUE(mutex.destroy());
  EXPECT_FALSE(mutex.lock());
  EXPECT_EQ(getLastError(), 2);
  EXPECT_FALSE(mutex.unlock());
  EXPECT_FALSE(mutex.destroy());
  EXPECT_TRUE(mutex.create());
  EXPECT_TRUE(mutex.lock());
  EXPECT_TRUE(mutex.unlock());
}

TEST(MutexTest, ErrorCheckingRefusesRelockAndForeignUnlock) {
  Mutex mutex;
  ASSERT_TRUE(mutex.lock());
  EXPECT_FALSE(mutex.lock());  // the holder locking again is refused at once
  bool foreignUnlock = true;
  std::thread([&] { foreignUnlock = mutex.unlock(); }).join();
  EXPECT_FALSE(foreignUnlock);
  EXPECT_TRUE(mutex.unlock());
}

TEST(MutexTest, ScopedLock) {
  Mutex mutex;
  {
    ScopedLock lock(mutex);
    EXPECT_TRUE(lock.locked());
    // A second scoped lock by the holder fails and does not unlock at its end.
    {
      ScopedLock again(mutex);
      EXPECT_FALSE(again.locked());
    }
    EXPECT_FALSE(mutex.lock());  // still held by the outer lock
  }
  EXPECT_TRUE(mutex.lock());
  {
    ScopedLock notLocking(mutex, false);
    EXPECT_FALSE(notLocking.locked());
  }
  EXPECT_FALSE(mutex.lock());  // not unlocked by the scope that never locked
  EXPECT_TRUE(mutex.unlock());
}

}  // namespace
}  // namespace core::common
