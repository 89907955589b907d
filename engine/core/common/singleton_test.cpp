#include "engine/core/common/singleton.h"

#include <gtest/gtest.h>

namespace core::common {
namespace {

class Counted : public Singleton<Counted> {
 public:
  Counted() { ++made; }
  virtual ~Counted() { ++destroyed; }
  static inline int made = 0;
  static inline int destroyed = 0;
};

TEST(SingletonTest, CreateOnceDestroyAndCreateAgain) {
  EXPECT_EQ(Counted::instance(), nullptr);
  EXPECT_TRUE(Counted::createInstance());
  Counted* first = Counted::instance();
  EXPECT_FALSE(Counted::createInstance());
  EXPECT_EQ(Counted::instance(), first);
  EXPECT_EQ(Counted::made, 1);
  Counted::destroyInstance();
  EXPECT_EQ(Counted::instance(), nullptr);
  EXPECT_EQ(Counted::destroyed, 1);
  Counted::destroyInstance();  // nothing to destroy
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_TRUE(Counted::createInstance());
  EXPECT_EQ(Counted::made, 2);
  Counted::destroyInstance();
}

}  // namespace
}  // namespace core::common
