#include "engine/core/supernode/bitmap.h"

#include <gtest/gtest.h>

namespace core::supernode {
namespace {

TEST(BitmapTest, NumbersFoldModuloTheBitCount) {
  Bitmap bitmap;
  EXPECT_FALSE(bitmap.test(5));
  EXPECT_FALSE(bitmap.set(80005));
  EXPECT_TRUE(bitmap.test(5));
  EXPECT_TRUE(bitmap.test(160005));
  EXPECT_TRUE(bitmap.set(5));  // already set through 80005
  EXPECT_FALSE(bitmap.test(4));
  EXPECT_FALSE(bitmap.test(6));
  EXPECT_EQ(bitmap.bytes(), std::string("\x20", 1));  // bit 5 of byte 0

  EXPECT_FALSE(bitmap.test(79999));  // beyond the stored bytes
  EXPECT_FALSE(bitmap.set(79999));
  EXPECT_EQ(bitmap.bytes().size(), 10000u);
  EXPECT_EQ(static_cast<unsigned char>(bitmap.bytes()[9999]), 0x80);
  EXPECT_TRUE(bitmap.test(79999));
}

TEST(BitmapTest, NegativeNumbersHaveNoBit) {
  Bitmap bitmap;
  EXPECT_FALSE(bitmap.set(-1));
  EXPECT_TRUE(bitmap.bytes().empty());
  EXPECT_FALSE(bitmap.test(-1));
  EXPECT_FALSE(bitmap.set(-80000));  // remainder 0, but the number is not stored
  EXPECT_FALSE(bitmap.set(INT64_MIN));
  EXPECT_FALSE(bitmap.test(INT64_MAX));
  EXPECT_FALSE(bitmap.set(INT64_MAX));
  EXPECT_TRUE(bitmap.test(INT64_MAX));
}

TEST(BitmapTest, ClearKeepsOrDropsTheBytes) {
  Bitmap bitmap;
  bitmap.set(3);
  bitmap.set(100);
  bitmap.clear(true);
  EXPECT_EQ(bitmap.bytes(), std::string(13, '\0'));
  EXPECT_FALSE(bitmap.test(3));
  EXPECT_FALSE(bitmap.test(100));
  bitmap.set(100);
  bitmap.clear(false);
  EXPECT_TRUE(bitmap.bytes().empty());
  EXPECT_FALSE(bitmap.test(100));
}

}  // namespace
}  // namespace core::supernode
