/*
 * Checks the JSON writers against exact expected texts, first for single values and then for
 * containers. Tables and seeded random numbers cover the scalar texts, which both writers share
 * with the free helper functions. The container tests then build values through operator[] and
 * append() and compare the compact and the indented layout, with the one-line limit for arrays
 * tested on both sides. Writers are reused between writes, so text left over from an earlier write
 * would show up as a mismatch.
 */
#include "engine/json/writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace json {
namespace {

struct ScalarCase {
  const char* label;
  Value value;
  std::string text;
};

TEST(JsonWriterTest, ScalarTextsAreTheSameInBothWriters) {
  const ScalarCase cases[] = {
      {"null", Value(), "null"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"int min", Value(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {"uint max", Value(std::numeric_limits<uint32_t>::max()), "4294967295"},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"real 1.0", Value(1.0), "1"},
      {"real 0.1", Value(0.1), "0.1"},
      {"real 1e20", Value(1e20), "1e+20"},
      {"real third", Value(1.0 / 3), "0.3333333333"},
      {"real 12345678901", Value(12345678901.0), "1.23456789e+10"},
      {"real -0.0", Value(-0.0), "-0"},
      {"real inf", Value(std::numeric_limits<double>::infinity()), "inf"},
      {"absent raw", Value(rawValue), "0"},
      {"absent string", Value(stringValue), "\"\""},
      {"tab and 0x01", Value("a\tb\x01"), "\"a\\tb\\u0001\""},
      {"all named escapes", Value("\"\\\b\f\n\r\t"), "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
      {"0x1F", Value("\x1F"), "\"\\u001F\""},
      {"slash and high bytes unchanged", Value("a/b\x7F\xC3\xA9"), "\"a/b\x7F\xC3\xA9\""},
  };
  // One writer of each kind runs through all rows, so a row also proves that nothing of the row
  // before it stays behind.
  FastWriter fast;
  StyledWriter styled;
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fast.write(c.value), c.text);
    EXPECT_EQ(styled.write(c.value), c.text);
  }
}

TEST(JsonWriterTest, ScalarHelpers) {
  EXPECT_EQ(valueToString(int32_t{-5}), "-5");
  EXPECT_EQ(valueToString(uint32_t{5}), "5");
  EXPECT_EQ(valueToString(int64_t{-5000000000}), "-5000000000");
  EXPECT_EQ(valueToString(uint64_t{5000000000}), "5000000000");
  EXPECT_EQ(valueToString(2.5), "2.5");
  EXPECT_EQ(valueToQuotedString("plain"), "\"plain\"");
  EXPECT_EQ(valueToQuotedString("q\""), "\"q\\\"\"");
  // Every byte's escape counted as it is written.
  std::string all;
  // The bytes run from 1 to 255; 0 is left out because the quoted text ends at the first NUL.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  for (const std::string& text : {std::string(), std::string("plain"), std::string("\"\\\b\f\n\r\t\x01\x1f\x7f"), all})
    EXPECT_EQ(quotedLength(text.c_str()), valueToQuotedString(text.c_str()).size()) << text;
}

TEST(JsonWriterTest, RealsMatchTheTenDigitCFormat) {
  // The constant seed gives the same patterns on each run, so a failure can be repeated.
  std::mt19937_64 generator(7);
  std::uniform_int_distribution<uint64_t> bits;
  char expected[64];
  for (int i = 0; i < 20000; ++i) {
    uint64_t pattern = bits(generator);
    double value;
    memcpy(&value, &pattern, sizeof value);
    // Raw bit patterns are mostly huge or tiny numbers, so even rounds use thousandths from -1000
    // to 1000 instead: a remainder of 1234567 becomes 234567 / 1000 = 234.567.
    if (i % 2 == 0) value = static_cast<double>(static_cast<int64_t>(pattern % 2000001) - 1000000) / 1000.0;
    snprintf(expected, sizeof expected, "%.10g", value);
    ASSERT_EQ(valueToString(value), expected) << "bits " << pattern;
  }
}

TEST(JsonWriterTest, FastWriterIsCompact) {
  Value object;
  object["b"] = 1;
  object["a"]["y"] = Value(arrayValue);
  // Setting index 2 of an empty array fills 0 and 1 with null. "b" was set before "a", yet the
  // text has them in name order.
  object["a"]["x"][2] = "s";
  EXPECT_EQ(object.toFastString(), "{\"a\":{\"x\":[null,null,\"s\"],\"y\":[]},\"b\":1}");

  FastWriter writer;
  std::string output = "old";
  writer.write(Value(3), output);
  EXPECT_EQ(output, "3");
  writer.write(Value(objectValue), output);
  EXPECT_EQ(output, "{}");  // each write starts afresh
}

// One-digit entries make the width easy to reckon: n digits, n - 1 separators of two characters
// and four for the brackets with their spaces give 3n + 2.
Value digits(int count) {
  Value array(arrayValue);
  for (int i = 0; i < count; ++i) array.append(Value(i % 10));
  return array;
}

TEST(JsonWriterTest, StyledArraysStayOnOneLineWithinTheMargin) {
  StyledWriter writer;
  EXPECT_EQ(writer.write(Value(objectValue)), "{}");
  EXPECT_EQ(writer.write(Value(arrayValue)), "[]");
  // 23 one-digit entries: 3 x 23 + 2 = 71 characters stay on one line.
  EXPECT_EQ(writer.write(digits(23)), "[ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2 ]");
  // 24 reach the margin of 74.
  std::string expected = "[\n";
  for (int i = 0; i < 24; ++i) expected += "   " + std::to_string(i % 10) + (i < 23 ? ",\n" : "\n");
  expected += "]";
  EXPECT_EQ(writer.write(digits(24)), expected);

  // Measured texts count: two long strings break the line.
  Value strings(arrayValue);
  // With quotes the strings take 32 and 42 characters; brackets and separator add 6, which makes
  // 80 and passes the margin.
  strings.append(Value(std::string(30, 'a')));
  strings.append(Value(std::string(40, 'b')));
  EXPECT_EQ(writer.write(strings),
            "[\n   \"" + std::string(30, 'a') + "\",\n   \"" + std::string(40, 'b') + "\"\n]");

  // Empty containers are scalars for this purpose.
  Value empties(arrayValue);
  empties.append(Value(arrayValue));
  empties.append(Value(objectValue));
  empties.append(Value());
  EXPECT_EQ(writer.write(empties), "[ [], {}, null ]");
}

TEST(JsonWriterTest, StyledLayoutOfNestedValues) {
  Value root;
  root["a"] = 1;
  root["b"]["c"].append(Value(1));
  root["b"]["c"].append(Value(2));
  // append() returns the new element, so the null just added turns into an object when "e" is set
  // on it.
  root["d"].append(Value())["e"] = Value();
  // "f" would fit on one line but holds a non-empty array, so it is broken up, while the inner
  // array of one scalar is not.
  root["f"].append(digits(1));
  EXPECT_EQ(root.toStyledString(),
            "{\n"
            "   \"a\" : 1,\n"
            "   \"b\" : {\n"
            "      \"c\" : [ 1, 2 ]\n"
            "   },\n"
            "   \"d\" : [\n"
            "      {\n"
            "         \"e\" : null\n"
            "      }\n"
            "   ],\n"
            "   \"f\" : [\n"
            "      [ 0 ]\n"
            "   ]\n"
            "}");
}

}  // namespace
}  // namespace json
