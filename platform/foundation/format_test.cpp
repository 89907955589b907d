/*
 * Checks the formatter through a table of formats, values and expected texts, then percent signs
 * inside values, then markup escaping. The table calls stringWithFormat directly, while the
 * percent test goes through the variadic formatText.
 */
#include "platform/foundation/format.h"

#include <gtest/gtest.h>

namespace {

using platform::Value;

TEST(StringWithFormatTest, ConversionsTakeValuesInOrder) {
  struct Case {
    const char* format;
    std::vector<Value> arguments;
    const char* expected;
  };
  // Rows also fix the lenient readings: "42x" under "%ld" gives 42, 2.9 under "%i" gives 2, and an
  // absent value prints differently from a null one.
  const Case cases[] = {
      {"%@ and %@", {Value("abc"), Value(12.5)}, "abc and 12.5"},
      {"%@", {Value(true)}, "1"},
      {"%@|%@", {Value(), Value(nullptr)}, "(null)|<null>"},
      {"%d/%ld/%lld/%i", {Value(1), Value("42x"), Value(-3), Value(2.9)}, "1/42/-3/2"},
      {"%02ld:%02ld", {Value(5), Value(7)}, "05:07"},
      {"%.3f %f", {Value(1.5), Value("2")}, "1.500 2.000000"},
      {"%u %x %X", {Value(10), Value(255), Value(255)}, "10 ff FF"},
      {"%s!", {Value("text")}, "text!"},
      {"%5s|%-4d|", {Value("ab"), Value(7)}, "   ab|7   |"},
      {"100%% %c", {Value(65)}, "100% A"},
      {"missing %@ %d", {}, "missing (null) 0"},
      {"unknown %k stays", {}, "unknown %k stays"},
      {"trailing %", {}, "trailing %"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::stringWithFormat(c.format, c.arguments), c.expected) << c.format;
  }
}

TEST(StringWithFormatTest, PercentSignsInsideValuesAreNotFormats) {
  EXPECT_EQ(platform::formatText("url=%@ code=%d", "http://h/a%20b?x=%@%d%n", 7), "url=http://h/a%20b?x=%@%d%n code=7");
}

TEST(EscapedForMarkupTest, MarkupCharactersBecomeReferences) {
  EXPECT_EQ(platform::escapedForMarkup(R"(<b onclick='x()'>"A&B"</b>)"),
            "&lt;b onclick=&#39;x()&#39;&gt;&quot;A&amp;B&quot;&lt;/b&gt;");
  // Bytes outside ASCII must pass through unchanged, or UTF-8 names would break.
  EXPECT_EQ(platform::escapedForMarkup("小王的 iPhone"), "小王的 iPhone");
  EXPECT_EQ(platform::escapedForMarkup(""), "");
}

}  // namespace
