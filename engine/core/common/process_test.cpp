#include "engine/core/common/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


namespace core::common {
namespace {

TEST(ProcessTest, ByteOrder) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(readBE16(bytes), 0x0102);
  EXPECT_EQ(readBE32(bytes), 16909060u);
  EXPECT_EQ(readBE64(bytes), 0x0102030405060708ull);
  uint8_t out[8] = {};
  writeBE16(out, 0x1234);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  writeBE64(out, 0x0102030405060708ull);
  EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
  EXPECT_EQ(hton16(0x1234), 0x3412);
  EXPECT_EQ(ntoh32(hton32(0xA1B2C3D4u)), 0xA1B2C3D4u);
  EXPECT_EQ(hton32(0x01020304u), 0x04030201u);
}

TEST(ProcessTest, ErrorsAndEnvironment) {
  FILE* f = std::fopen("/no/such/dir/file", "rb");
  ASSERT_EQ(f, nullptr);
  EXPECT_EQ(getLastError(), ENOENT);
  EXPECT_EQ(getErrorString(-1), std::strerror(ENOENT));
  setLastError(17);
  EXPECT_EQ(getLastError(), 17);

  std::string out = "kept";
  ::unsetenv("SC_PROCESS_TEST_UNSET");
  EXPECT_FALSE(getEnv("SC_PROCESS_TEST_UNSET", out));
  EXPECT_EQ(out, "kept");
  ::setenv("SC_PROCESS_TEST_SET", "v1", 1);
  EXPECT_TRUE(getEnv("SC_PROCESS_TEST_SET", out));
  EXPECT_EQ(out, "v1");
  EXPECT_GT(getProcessId(), 0u);
  EXPECT_GT(getThreadId(), 0u);
}

}  // namespace
}  // namespace core::common
