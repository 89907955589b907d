#include "testing/kernel_backlog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testing_support {
namespace {

TEST(KernelBacklogTest, SumsTheBacklogColumnOfEveryCpu) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<uint64_t> backlog;
  };
  const Row rows[] = {
      {"queue lengths after the index",
       "00121cde 00000000 00000003 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
       "00000000 00000000 00000000\n"
       "000fc31c 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 0000001a "
       "00000001 00000010 0000000a\n",
       26},
      {"backlog and index only",
       "0000a001 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000002 "
       "00000000\n"
       "0000a002 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000003 "
       "00000001\n",
       5},
      {"no backlog column",
       "0000a001 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n",
       std::nullopt},
      {"one line short of it",
       "0000a001 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000002 "
       "00000000\n"
       "0000a001 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n",
       std::nullopt},
      {"not hexadecimal",
       "0000a001 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 -0000002 "
       "00000000\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_softnet_backlog(row.text), row.backlog) << row.name;
  }
}

}  // namespace
}  // namespace testing_support
