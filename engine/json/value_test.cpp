/*
 * Exercises json::Value through its public interface: conversions, reshaping by writable access,
 * sparse arrays, member order, copying, iteration and parsing. Each test builds its own values, so
 * the tests share no changing state and can run in any order. Conversions run from one table whose
 * rows give the expected result of every accessor. Container tests often compare the compact text
 * from toFastString, which checks content, order and gaps at once, while checks for absent entries
 * compare addresses with Value::null.
 */
#include "engine/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace json {
namespace {

// Subtracting from this gives the unsigned pattern of a negative number: kU64Max - 4 is 2^64 - 5,
// which is what -5 becomes as uint64_t.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Yields one name per stored entry. An array entry contributes the empty text, so for arrays the
// length of the result counts stored entries, not size().
std::vector<std::string> visitedNames(const Value& value) {
  std::vector<std::string> names;
  for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.memberName());
  return names;
}

struct ConversionCase {
  const char* label;
  Value value;
  int32_t asInt;
  uint32_t asUInt;
  int64_t asInt64;
  uint64_t asUInt64;
  double asDouble;
  bool asBool;
  std::string asString;
};

Value arrayOfOne() {
  Value array(arrayValue);
  array.append(Value(5));
  return array;
}

// Integers narrow by keeping the low bits: 4000000000 read as int32_t is 4000000000 - 2^32 =
// -294967296. Reals clamp to the target's range instead, so 2.5e9 gives the int32_t maximum and
// -3.9 gives 0 as unsigned.
TEST(JsonValueTest, ConversionsAreLenientAndNeverFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Decimal text mixes both rules: "99999999999999999999" clamps to the int64_t maximum, whose low
  // 32 bits read as -1, but wraps modulo 2^64 to 7766279631452241919 as uint64_t. Text with a
  // leading sign, "-7" or "+7", gives 0 from the unsigned accessors, and hex text gives false even
  // when its number is not zero.
  const ConversionCase cases[] = {
      {"null", Value(), 0, 0, 0, 0, 0.0, false, ""},
      {"int -5", Value(int32_t{-5}), -5, 4294967291u, -5, kU64Max - 4, -5.0, true, "-5"},
      {"uint 4e9", Value(uint32_t{4000000000u}), -294967296, 4000000000u, 4000000000, 4000000000u, 4e9, true,
       "4000000000"},
      {"int64 2^40+7", Value(int64_t{(int64_t{1} << 40) + 7}), 7, 7u, (int64_t{1} << 40) + 7,
       (uint64_t{1} << 40) + 7, 1099511627783.0, true, "1099511627783"},
      {"uint64 max", Value(kU64Max), -1, 4294967295u, -1, kU64Max, 18446744073709551616.0, true,
       "18446744073709551615"},
      {"real -3.9", Value(-3.9), -3, 0u, -3, 0u, -3.9, true, "-3.9"},
      {"real 2.5e9", Value(2.5e9), std::numeric_limits<int32_t>::max(), 2500000000u, 2500000000, 2500000000u, 2.5e9,
       true, "2500000000"},
      {"real 1e30", Value(1e30), std::numeric_limits<int32_t>::max(), 4294967295u,
       std::numeric_limits<int64_t>::max(), kU64Max, 1e30, true, "1e+30"},
      {"real -1e30", Value(-1e30), std::numeric_limits<int32_t>::min(), 0u, std::numeric_limits<int64_t>::min(), 0u,
       -1e30, true, "-1e+30"},
      {"real 0.0", Value(0.0), 0, 0u, 0, 0u, 0.0, false, "0"},
      {"text 0x1A", Value("0x1A"), 26, 26u, 26, 26u, 26.0, false, "0x1A"},
      {"text 0X1f", Value("0X1f"), 31, 31u, 31, 31u, 31.0, false, "0X1f"},
      {"text hex with blank", Value("0x  ff!"), 255, 255u, 255, 255u, 255.0, false, "0x  ff!"},
      {"text hex 2^32", Value("0x100000000"), 0, 0u, 4294967296, 4294967296u, 4294967296.0, false, "0x100000000"},
      {"text hex wraps", Value("0x1ffffffffffffffff"), -1, 4294967295u, -1, kU64Max, 18446744073709551616.0, false,
       "0x1ffffffffffffffff"},
      {"text true", Value("true"), 0, 0u, 0, 0u, 0.0, false, "true"},
      {"text 1", Value("1"), 1, 1u, 1, 1u, 1.0, true, "1"},
      {"text blank 42abc", Value(" 42abc"), 42, 42u, 42, 42u, 42.0, true, " 42abc"},
      {"text -7", Value("-7"), -7, 0u, -7, 0u, -7.0, true, "-7"},
      {"text +7", Value("+7"), 7, 0u, 7, 0u, 7.0, true, "+7"},
      {"text 3e9", Value("3000000000"), -1294967296, 3000000000u, 3000000000, 3000000000u, 3e9, true,
       "3000000000"},
      {"text 12.5e1", Value("  12.5e1"), 12, 12u, 12, 12u, 125.0, true, "  12.5e1"},
      {"text huge", Value("99999999999999999999"), -1, 1661992959u, std::numeric_limits<int64_t>::max(),
       7766279631452241919u, 1e20, true, "99999999999999999999"},
      {"text empty", Value(""), 0, 0u, 0, 0u, 0.0, false, ""},
      {"absent string", Value(stringValue), 0, 0u, 0, 0u, 0.0, false, ""},
      {"absent raw", Value(rawValue), 0, 0u, 0, 0u, 0.0, false, "0"},
      {"bool true", Value(true), 1, 1u, 1, 1u, 1.0, true, "true"},
      {"bool false", Value(false), 0, 0u, 0, 0u, 0.0, false, "false"},
      {"array of one", arrayOfOne(), 0, 0u, 0, 0u, 0.0, true, "[object Array]"},
      {"empty array", Value(arrayValue), 0, 0u, 0, 0u, 0.0, false, "[object Array]"},
      {"empty object", Value(objectValue), 0, 0u, 0, 0u, 0.0, false, "[object]"},
      {"real NaN", Value(nan), 0, 0u, 0, 0u, nan, true, "nan"},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value.asInt(), c.asInt);
    EXPECT_EQ(c.value.asUInt(), c.asUInt);
    EXPECT_EQ(c.value.asInt64(), c.asInt64);
    EXPECT_EQ(c.value.asUInt64(), c.asUInt64);
    // NaN compares unequal to itself, so EXPECT_DOUBLE_EQ would fail on the NaN row even for a
    // correct result.
    if (std::isnan(c.asDouble))
      EXPECT_TRUE(std::isnan(c.value.asDouble()));
    else
      EXPECT_DOUBLE_EQ(c.value.asDouble(), c.asDouble);
    EXPECT_EQ(c.value.asBool(), c.asBool);
    EXPECT_EQ(c.value.asString(), c.asString);
  }
}

// A raw value without text reads as "0", a string value without text as "". Numbers and null have
// no text to point at, hence "" rather than their digits.
TEST(JsonValueTest, CStringOfRawAndStringValues) {
  EXPECT_STREQ(Value(rawValue).asCString(), "0");
  EXPECT_STREQ(Value(stringValue).asCString(), "");
  EXPECT_STREQ(Value("abc").asCString(), "abc");
  EXPECT_STREQ(Value(12).asCString(), "");
  EXPECT_STREQ(Value().asCString(), "");
  // Texts end at their first NUL byte, however they were made.
  EXPECT_EQ(Value(std::string("ab\0cd", 5)).asString(), "ab");
}

TEST(JsonValueTest, TypesAndSizes) {
  const Value null;
  EXPECT_TRUE(null.isNull());
  EXPECT_TRUE(null.isArray());
  EXPECT_TRUE(null.isObject());
  EXPECT_EQ(null.size(), 0u);
  EXPECT_TRUE(null.getMemberNames().empty());

  EXPECT_EQ(Value(int32_t{1}).type(), intValue);
  EXPECT_EQ(Value(uint32_t{1}).type(), uintValue);
  EXPECT_EQ(Value(int64_t{1}).type(), int64Value);
  EXPECT_EQ(Value(uint64_t{1}).type(), uint64Value);
  EXPECT_EQ(Value(1.0).type(), realValue);
  // Without the const char* constructor the literal would convert to bool, as a pointer does, and
  // the type would be booleanValue.
  EXPECT_EQ(Value("x").type(), stringValue);
  EXPECT_EQ(Value(rawValue).type(), rawValue);
  EXPECT_EQ(Value(true).type(), booleanValue);
  EXPECT_FALSE(Value(arrayValue).isObject());
  EXPECT_FALSE(Value(objectValue).isArray());
  EXPECT_FALSE(Value(3).isArray());
  EXPECT_EQ(Value("abc").size(), 0u);
  EXPECT_FALSE(Value(3).isValidIndex(0));
}

TEST(JsonValueTest, WritableAccessReshapesTheValue) {
  Value number(7);
  // The bare index expression is the action under test: it drops the 7, makes the value an object
  // and inserts a null member.
  number["a"];
  EXPECT_EQ(number.type(), objectValue);
  EXPECT_EQ(number.getMemberNames(), std::vector<std::string>{"a"});
  EXPECT_TRUE(number.get("a").isNull());
  EXPECT_TRUE(number.isMember("a"));  // a member holding null still counts

  Value object(objectValue);
  object["x"] = 1;
  object["y"] = 2;
  // Indexing by number discards both members; the new array then gets a null entry at index 0,
  // hence size 1.
  object[0];
  EXPECT_EQ(object.type(), arrayValue);
  EXPECT_EQ(object.size(), 1u);
  EXPECT_TRUE(object[0].isNull());
}

TEST(JsonValueTest, ArraysAreSparse) {
  Value array(arrayValue);
  array[2] = 7;
  EXPECT_EQ(array.size(), 3u);
  EXPECT_TRUE(array.isValidIndex(2));
  EXPECT_FALSE(array.isValidIndex(3));
  // Reads go through a const reference, because the writable operator[] would insert the missing
  // entries and spoil the later checks.
  const Value& view = array;
  // Comparing addresses shows that the shared null came back, not a stored entry that happens to
  // be null.
  EXPECT_EQ(&view[0], &Value::null);
  EXPECT_EQ(&view[1], &Value::null);
  EXPECT_EQ(view[2].asInt(), 7);
  EXPECT_EQ(&view[5], &Value::null);
  // Only the stored entry is visited.
  EXPECT_EQ(visitedNames(array), std::vector<std::string>{""});

  // Inserting below the highest index keeps entries in index order.
  array[0] = "zero";
  array[1] = "one";
  std::vector<std::string> texts;
  for (const Value& entry : view) texts.push_back(entry.asString());
  EXPECT_EQ(texts, (std::vector<std::string>{"zero", "one", "7"}));
  EXPECT_EQ(array.toFastString(), "[\"zero\",\"one\",7]");
}

TEST(JsonValueTest, MembersAreOrderedByBytes) {
  Value object;
  object["b"] = 1;
  object["a"] = 2;
  object["B"] = 3;
  // 'B' is byte 0x42 and 'a' is 0x61, so the capital comes first whatever the order of insertion.
  EXPECT_EQ(object.getMemberNames(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(visitedNames(object), (std::vector<std::string>{"B", "a", "b"}));
  object[std::string("a")] = 4;  // existing member, same entry
  EXPECT_EQ(object.size(), 3u);
  EXPECT_EQ(object.get(std::string("a")).asInt(), 4);
}

TEST(JsonValueTest, ReadOnlyAccessAndDefaults) {
  const Value text("abc");
  EXPECT_EQ(&text.get("a"), &Value::null);
  EXPECT_FALSE(text.isMember("a"));
  EXPECT_EQ(text.get("a", Value(9)).asInt(), 9);

  Value object;
  object["present"] = Value();
  object["n"] = 5;
  EXPECT_EQ(object.get("n", Value(9)).asInt(), 5);
  EXPECT_EQ(object.get("missing", Value("d")).asString(), "d");
  // A member that holds null is found: its copy is returned, not the default.
  EXPECT_TRUE(object.get("present", Value(9)).isNull());
  // A missing member reads as null and converts to 0, false and "".
  EXPECT_EQ(object.get("missing").asInt(), 0);
  EXPECT_FALSE(object.get("missing").asBool());
  EXPECT_EQ(object.get("missing").asString(), "");
}

TEST(JsonValueTest, AppendFollowsTheWritableIndexAccess) {
  Value object;
  object["a"] = 1;
  object["b"] = 2;
  // The size is taken while the value is still an object with two members, so "x" goes to index 2.
  // The members are then lost, leaving size 3 with one stored entry.
  object.append(Value("x"));
  EXPECT_EQ(object.type(), arrayValue);
  EXPECT_EQ(object.size(), 3u);
  EXPECT_EQ(object[2].asString(), "x");
  EXPECT_EQ(visitedNames(object).size(), 1u);

  Value null;
  null.append(Value(1));
  EXPECT_EQ(null.toFastString(), "[1]");

  Value scalar(5);
  scalar.append(Value(6));
  EXPECT_EQ(scalar.toFastString(), "[6]");

  Value array(arrayValue);
  array.append(Value(1));
  // The argument refers into the array being extended, so its content has to be copied before the
  // storage changes. The next line copies the array while it is still [1,1], which gives the
  // nested entry.
  array.append(array[0]);  // an entry of itself
  array.append(array);     // itself
  EXPECT_EQ(array.toFastString(), "[1,1,[1,1]]");
}

TEST(JsonValueTest, ClearKeepsContainerType) {
  Value array;
  array.append(Value(1));
  array.clear();
  EXPECT_EQ(array.type(), arrayValue);
  EXPECT_EQ(array.size(), 0u);
  Value object;
  object["a"] = 1;
  object.clear();
  EXPECT_EQ(object.type(), objectValue);
  Value number(3);
  number.clear();
  EXPECT_EQ(number.asInt(), 3);
}

TEST(JsonValueTest, CopiesAreDeepAndSelfAssignmentIsSafe) {
  Value original;
  original["list"].append(Value("a"));
  original["name"] = "n";
  Value copy = original;
  copy["list"][0] = "changed";
  copy["name"] = 1;
  EXPECT_EQ(original.toFastString(), "{\"list\":[\"a\"],\"name\":\"n\"}");

  const Value& alias = original;
  original = alias;
  EXPECT_EQ(original.toFastString(), "{\"list\":[\"a\"],\"name\":\"n\"}");
  // The source lives inside the target, so it must be copied in full before the old object is
  // destroyed, or the copy would read freed memory.
  original = original["list"];  // a member replaces its parent
  EXPECT_EQ(original.toFastString(), "[\"a\"]");
  // The same holds for a move: the entry's payload has to be taken out before the array that owns
  // it is released.
  original = std::move(original[0]);
  EXPECT_EQ(original.asString(), "a");

  Value moved(std::move(copy));
  EXPECT_TRUE(copy.isNull());  // NOLINT: the moved-from value is null
  EXPECT_EQ(moved.get("name").asInt(), 1);
}

TEST(JsonValueTest, IteratorsOfScalarsAreEmpty) {
  const Value number(3);
  // Both iterators have the empty kind, which is enough for equality, so a range-for over a scalar
  // ends before its first pass.
  EXPECT_TRUE(number.begin() == number.end());
  EXPECT_TRUE(Value().begin() == Value(7).end());  // two empty iterators compare equal
  const Value array = arrayOfOne();
  EXPECT_FALSE(number.begin() == array.begin());
  EXPECT_FALSE(array.begin() == array.end());
  int visits = 0;
  for (const Value& entry : number) {
    (void)entry;
    ++visits;
  }
  EXPECT_EQ(visits, 0);

  Value object;
  object["k"] = 1;
  for (auto it = object.begin(); it != object.end(); ++it) *it = 2;  // writable iteration
  EXPECT_EQ(object.get("k").asInt(), 2);
}

TEST(JsonValueTest, ParseAndTextForms) {
  Value value;
  // The text lists b before a, but members are stored by name, so both written forms put a first.
  ASSERT_TRUE(value.parse("{\"b\": [1, 2.5], \"a\": \"x\"}"));
  EXPECT_EQ(value.toFastString(), "{\"a\":\"x\",\"b\":[1,2.5]}");
  EXPECT_EQ(value.toStyledString(), "{\n   \"a\" : \"x\",\n   \"b\" : [ 1, 2.5 ]\n}");
  EXPECT_FALSE(value.parse("{"));
}

}  // namespace
}  // namespace json
