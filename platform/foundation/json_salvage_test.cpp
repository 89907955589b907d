#include "platform/foundation/json_salvage.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// A settings file as the defaults write it (members in name order, one
// nested value), and the same text damaged in the ways files are.
TEST(JsonSalvageTest, TheObjectsWholeMembersAreKept) {
  const std::string whole =
      R"({"LaunchTime":"2015-06-01 20:00:00.000","cdn":{"host":"a","ports":[1,2]},"stream":"hd",)"
      R"("vendor":"E4429C90-1","count":12.5,"write_play_log":true})";
  const auto at = [&](const std::string& part) { return whole.find(part); };
  std::string zeroedMiddle = whole;
  std::fill(zeroedMiddle.begin() + static_cast<long>(at("\"stream")),
            zeroedMiddle.begin() + static_cast<long>(at("\"vendor")), '\0');
  std::string strayQuote = whole;
  strayQuote.replace(at("hd"), 2, "h\"");
  struct Row {
    const char* name;
    std::string text;
    std::string kept;
  };
  const Row rows[] = {
      {"whole", whole, whole},
      {"cut inside a text", whole.substr(0, at("E4429C90") + 3),
       R"({"LaunchTime":"2015-06-01 20:00:00.000","cdn":{"host":"a","ports":[1,2]},"stream":"hd"})"},
      // A number the text ends in may have been longer.
      {"cut after a number", whole.substr(0, at("12.5") + 2),
       R"({"LaunchTime":"2015-06-01 20:00:00.000","cdn":{"host":"a","ports":[1,2]},"stream":"hd",)"
       R"("vendor":"E4429C90-1"})"},
      {"cut inside a nested value", whole.substr(0, at("[1,2]") + 2), R"({"LaunchTime":"2015-06-01 20:00:00.000"})"},
      {"zeros over a member", zeroedMiddle,
       R"({"LaunchTime":"2015-06-01 20:00:00.000","cdn":{"host":"a","ports":[1,2]},"vendor":"E4429C90-1",)"
       R"("count":12.5,"write_play_log":true})"},
      // A quote in a text ends it early: that member alone is lost.
      {"a stray quote", strayQuote,
       R"({"LaunchTime":"2015-06-01 20:00:00.000","cdn":{"host":"a","ports":[1,2]},"vendor":"E4429C90-1",)"
       R"("count":12.5,"write_play_log":true})"},
      {"bytes that are not text", R"({"a":"x)" + std::string("\xff\xfe") + R"(y","b":2})", R"({"b":2})"},
      // The broken value is passed over whole: none of its members is taken.
      {"bytes that are not text in a nested value", R"({"a":{"b":")" + std::string("\xff") + R"(","c":1},"d":2})",
       R"({"d":2})"},
      {"its head overwritten", "garbage\xff,\"b\":2}", R"({"b":2})"},
      {"all zeros", std::string(64, '\0'), "{}"},
      {"empty", "", "{}"},
      {"not an object", "[1,2,3]", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(salvageJsonObjectMembers(row.text), *Value::parseJson(row.kept));
  }
}

TEST(JsonSalvageTest, TheWholeRecordsOfAnArrayMemberAreKept) {
  const std::string whole =
      R"({"notifications":[{"id":1,"body":"a, b"},{"id":2,"info":{"x":[1]}},{"id":3,"info":{"id":9},"body":"c"}]})";
  const auto at = [&](const std::string& part) { return whole.find(part); };
  std::string secondOverwritten = whole;
  secondOverwritten.replace(at("{\"id\":2") + 2, 6, "\xff\x01\"\x00\x00z");
  struct Row {
    const char* name;
    std::string text;
    std::vector<int> ids;
  };
  const Row rows[] = {
      {"whole", whole, {1, 2, 3}},
      // Not the nested value before the cut either.
      {"cut inside the third record", whole.substr(0, at("\"c\"")), {1, 2}},
      {"cut after the second record", whole.substr(0, at("{\"id\":3") - 1), {1}},
      {"the second record overwritten", secondOverwritten, {1, 3}},
      {"cut before the array", whole.substr(0, 10), {}},
      {"another member", R"({"other":[{"id":1},)", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> ids;
    for (const Value& record : salvageJsonArrayMember(row.text, "notifications")) {
      ids.push_back(record["id"].intValue());
    }
    EXPECT_EQ(ids, row.ids);
  }
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Nested values that each close and are then broken ({"a":{"a":1}x}x) have
// every level tried, each over the rest of the text: without a bound on the
// looks, 100,000 levels would take some 10^10 of them.
TEST(JsonSalvageTest, ADamagedTextCostsABoundedNumberOfLooks) {
  constexpr int kLevels = 100000;
  std::string text;
  for (int i = 0; i < kLevels; ++i) text += R"({"a":)";
  text += "1";
  for (int i = 0; i < kLevels; ++i) text += "}x";
  const double start = threadCpuSeconds();
  EXPECT_EQ(salvageJsonObjectMembers(text), Value::object());
  EXPECT_LT(threadCpuSeconds() - start, 5.0);
}

}  // namespace
}  // namespace platform
