#include "engine/core/common/engine_folders.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/folder.h"
#include "testing/temp_dir.h"

namespace core::common {
namespace {

// The lock of a data directory refuses a second engine as in use, and only
// that: a lock that cannot be taken for another cause (descriptors run out)
// says that cause.
TEST(EngineFoldersLock, InUseOnlyWhenAnotherEngineHoldsIt) {
  testing_support::TempDir dir;
  std::string failure;
  const auto first = EngineFolders::open(dir.path(), failure);
  ASSERT_TRUE(first) << failure;
  ASSERT_TRUE(first->lock(failure)) << failure;
  const auto second = EngineFolders::open(dir.path(), failure);
  ASSERT_TRUE(second) << failure;
  EXPECT_FALSE(second->lock(failure));
  EXPECT_EQ(failure,
            "data directory " + dir.path() + " is in use by another engine (11:Resource temporarily unavailable)");
  first->unlock();

  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit few = was;
  few.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<::base::Descriptor> filler;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler.emplace_back(fd);
  const bool locked = second->lock(failure);
  filler.clear();
  ::setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_FALSE(locked);
  EXPECT_EQ(failure, "data directory " + dir.path() + " cannot be locked (24:Too many open files)");
  EXPECT_TRUE(second->lock(failure)) << failure;
}

}  // namespace
}  // namespace core::common
