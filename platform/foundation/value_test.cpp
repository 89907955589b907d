/*
 * Pins down how Value reads and converts data, how Error takes its texts from user info, and how
 * keyed archives survive a round trip or reject damage. The conversion tests walk tables of value
 * and expected result, printing the value's JSON when a row fails. The archive tests go through
 * the full path: fill a KeyedCoder, archive it to a string, unarchive it and decode by key. A
 * theme shared by the tests is that an absent Value and a JSON null are two different things, and
 * that unreadable input gives an empty result. The tests share no state, so their order does not
 * matter.
 */
#include "platform/foundation/value.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/error.h"
#include "platform/foundation/keyed_archive.h"

namespace platform {
namespace {

// Booleans read as 1 and 0, a whole double drops its fraction (3.0 gives "3"), and containers give
// their JSON. Absent and null have different texts, "(null)" and "<null>", so the two can be told
// apart in output.
TEST(ValueTest, TextFormFollowsThePlatformRules) {
  struct Row {
    Value value;
    std::string text;
  } rows[] = {
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(1234), "1234"},
      {Value(-7), "-7"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value("abc"), "abc"},
      {Value(""), ""},
      {Value(), "(null)"},
      {Value::null(), "<null>"},
      {*Value::parseJson(R"([1,"a"])"), R"([1,"a"])"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value.textForm(), row.text) << row.value.toJson();
}

// Text is read like C's strtoll: leading spaces and a sign are accepted, and reading stops at the
// first character that is not a digit, so "1.9" gives 1. Numbers out of range stick at the nearest
// limit instead of wrapping. The 32-bit reading has its own limits: "3000000000" fits the 64-bit
// column but gives 2147483647 as int32. Doubles are cut toward zero, so -12.9 gives -12, not -13.
TEST(ValueTest, IntegerReadingTakesTheLeadingDigits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    Value value;
    int64_t integer;
    int32_t int32;
  } rows[] = {
      {Value("12abc"), 12, 12},
      {Value("abc"), 0, 0},
      {Value(""), 0, 0},
      {Value("-5"), -5, -5},
      {Value("+7x"), 7, 7},
      {Value("  42"), 42, 42},
      {Value("1.9"), 1, 1},
      {Value("9223372036854775807"), kMax, std::numeric_limits<int32_t>::max()},
      {Value("99999999999999999999"), kMax, std::numeric_limits<int32_t>::max()},
      {Value("-99999999999999999999"), kMin, std::numeric_limits<int32_t>::min()},
      {Value("3000000000"), 3000000000LL, std::numeric_limits<int32_t>::max()},
      {Value(12.9), 12, 12},
      {Value(-12.9), -12, -12},
      {Value(1e30), kMax, std::numeric_limits<int32_t>::max()},
      {Value(true), 1, 1},
      {Value(), 0, 0},
      {Value::null(), 0, 0},
      {Value::object(), 0, 0},
      {Value(18446744073709551615ULL), kMax, std::numeric_limits<int32_t>::max()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.value.integerValue(), row.integer) << row.value.toJson();
    EXPECT_EQ(row.value.intValue(), row.int32) << row.value.toJson();
  }
}

// Digits count by their numeric value, so "00" is false although it is not empty. 0.5 is true even
// though cutting it to an integer would give 0, so the boolean reading must not go through
// integerValue.
TEST(ValueTest, BoolReading) {
  struct Row {
    Value value;
    bool expected;
  } rows[] = {{Value("0"), false}, {Value("2"), true},   {Value("00"), false}, {Value("true"), true},
              {Value("YES"), true}, {Value("no"), false}, {Value(""), false},   {Value(0.5), true},
              {Value(0), false},    {Value(true), true},  {Value(), false},     {Value::null(), false}};
  for (const auto& row : rows) EXPECT_EQ(row.value.boolValue(), row.expected) << row.value.toJson();
}

// A key holding null is present, while a missing key, a text key on an array and an index past the
// end all give an absent value. Because lookups on an absent value are absent again, chains and
// key paths need no check at each step.
TEST(ValueTest, LookupsOfMissingMembersAreAbsentAndNullsStay) {
  auto v = Value::parseJson(R"({"a": null, "data": {"title": "T", "list": [1, 2]}})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["a"].isNull());
  EXPECT_FALSE((*v)["a"].isAbsent());
  EXPECT_TRUE((*v)["missing"].isAbsent());
  EXPECT_TRUE((*v)["data"]["list"]["x"].isAbsent());
  EXPECT_TRUE((*v)["data"]["list"].at(5).isAbsent());
  EXPECT_EQ((*v)["data"]["list"].at(1), Value(2));
  EXPECT_EQ(v->valueForKeyPath("data.title"), Value("T"));
  // "data.title" is a string, so the path cannot go a step deeper and ends absent.
  EXPECT_TRUE(v->valueForKeyPath("data.title.more").isAbsent());
  EXPECT_TRUE(v->valueForKeyPath("nothing.title").isAbsent());
}

TEST(ValueTest, ParsingRejectsBadInputAndDeepNesting) {
  std::string error;
  EXPECT_FALSE(Value::parseJson("{\"a\":", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(Value::parseJson("{} trailing"));
  // The byte 0xFF can never occur in UTF-8, so the string is refused even though its quotes match.
  EXPECT_FALSE(Value::parseJson("\"\xff\""));
  EXPECT_FALSE(Value::parseJson(""));
  EXPECT_EQ(*Value::parseJson(" 3 "), Value(3));

  // Nesting is accepted up to and including 256 levels; one more is refused, and the message names
  // the limit. Both texts are well formed, so depth alone decides.
  const std::string ok = std::string(256, '[') + std::string(256, ']');
  const std::string deep = std::string(257, '[') + std::string(257, ']');
  EXPECT_TRUE(Value::parseJson(ok));
  EXPECT_FALSE(Value::parseJson(deep, &error));
  EXPECT_NE(error.find("256"), std::string::npos);
  // Brackets inside strings do not count.
  EXPECT_TRUE(Value::parseJson("\"" + std::string(1000, '[') + "\""));
}

// An absent value becomes an object on the first set and an array on the first append. Absent
// arguments differ by container: set removes the key, while append stores null so that later
// elements keep their positions.
TEST(ValueTest, ChangesBuildObjectsAndArrays) {
  Value v;
  v.set("a", Value(1));
  v.set("b", Value("x"));
  v.set("b", Value());  // absent removes
  EXPECT_EQ(v.toJson(), R"({"a":1})");
  Value list;
  list.append(Value("x"));
  list.append(Value());
  EXPECT_EQ(list.toJson(), R"(["x",null])");
  EXPECT_EQ(Value::fromStrings({"a", "b"}).toJson(), R"(["a","b"])");
}

TEST(ErrorTest, DescriptionAndFailureReasonComeFromUserInfo) {
  Error withText("d", 3, *Value::parseJson(R"({"description": "broken", "failureReason": "disk full"})"));
  EXPECT_EQ(withText.localizedDescription(), "broken");
  EXPECT_EQ(withText.localizedFailureReason(), "disk full");
  Error plain("com.example", 7);
  // Without a description in user info the text is built from the domain and the code.
  EXPECT_NE(plain.localizedDescription().find("com.example error 7"), std::string::npos);
  EXPECT_EQ(plain.localizedFailureReason(), std::nullopt);
  // A failure reason that is not a string is treated as missing, not converted to "5".
  EXPECT_EQ(Error("d", 1, *Value::parseJson(R"({"failureReason": 5})")).localizedFailureReason(), std::nullopt);
}

TEST(KeyedArchiveTest, RoundTripKeepsKeysKindsAndFullWidthIntegers) {
  KeyedCoder item("Item");
  // The largest int64 is 9223372036854775807, which a double cannot hold exactly; a path through
  // double would round it and fail the comparison below.
  item.encodeInt64(std::numeric_limits<int64_t>::max(), "_id");
  item.encodeInt64(-1, "_negative");
  item.encodeObject(Value("title"), "_title");
  item.encodeObject(Value(""), "_empty");
  // Encoding an absent value writes no entry, unlike the empty string above, which must come back
  // as present and empty.
  item.encodeObject(Value(), "_missing");
  item.encodeBool(true, "_flag");
  item.encodeDouble(2.5, "_ratio");
  KeyedCoder second("Item");

  const std::string data = KeyedArchiver::archivedDataWithRootObjects({item, second});
  auto back = KeyedUnarchiver::unarchiveObjectsWithData(data);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  const KeyedCoder& first = (*back)[0];
  EXPECT_EQ(first.className(), "Item");
  EXPECT_EQ(first.decodeInt64ForKey("_id"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(first.decodeInt64ForKey("_negative"), -1);
  EXPECT_EQ(first.decodeObjectForKey("_title"), Value("title"));
  EXPECT_EQ(first.decodeObjectForKey("_empty"), Value(""));
  EXPECT_FALSE(first.containsValueForKey("_missing"));
  EXPECT_TRUE(first.decodeObjectForKey("_missing").isAbsent());
  EXPECT_TRUE(first.decodeBoolForKey("_flag"));
  EXPECT_DOUBLE_EQ(first.decodeDoubleForKey("_ratio"), 2.5);
  // Reading a key as another kind gives the empty value of that kind.
  EXPECT_EQ(first.decodeInt64ForKey("_title"), 0);
  EXPECT_TRUE(first.decodeObjectForKey("_id").isAbsent());
  // Both objects have the class name "Item"; the second was given no values and must not pick up
  // those of the first.
  EXPECT_FALSE((*back)[1].containsValueForKey("_id"));
}

// Unarchiving is all or nothing: one bad entry makes the whole result empty. The rows cover the
// wrong top-level kind, a foreign archiver name, another version, objects that are not a list, a
// missing class, a value without its kind tag, a tag whose content has the wrong type, and a value
// with two tags.
TEST(KeyedArchiveTest, DamagedArchivesReadAsNothing) {
  const std::string good = KeyedArchiver::archivedDataWithRootObjects({KeyedCoder("Item")});
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"$archiver":"other","$version":1,"$objects":[]})",
      R"({"$archiver":"platform.KeyedArchiver","$version":2,"$objects":[]})",
      R"({"$archiver":"platform.KeyedArchiver","$version":1,"$objects":{}})",
      R"({"$archiver":"platform.KeyedArchiver","$version":1,"$objects":[{"$values":{}}]})",
      R"({"$archiver":"platform.KeyedArchiver","$version":1,"$objects":[{"$class":"I","$values":{"k":5}}]})",
      R"({"$archiver":"platform.KeyedArchiver","$version":1,"$objects":[{"$class":"I","$values":{"k":{"$int":"5"}}}]})",
      R"({"$archiver":"platform.KeyedArchiver","$version":1,"$objects":[{"$class":"I","$values":{"k":{"$int":1,"$bool":true}}}]})",
  };
  for (const char* data : bad) EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectsWithData(data)) << data;
  EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectsWithData(good.substr(0, good.size() - 1)));
  // The undamaged archive has to read, or the refusals above would prove nothing.
  EXPECT_TRUE(KeyedUnarchiver::unarchiveObjectsWithData(good));
}

}  // namespace
}  // namespace platform
