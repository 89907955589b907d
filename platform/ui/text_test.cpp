#include "platform/ui/text.h"

#include <gtest/gtest.h>

#include "platform/ui/label.h"

namespace platform {
namespace {

TEST(TextTest, LengthsAndSubstringsCountUtf16Units) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("比赛"), 2u);
  EXPECT_EQ(utf16Length("a\xF0\x9F\x98\x80"), 3u);  // U+1F600 is a surrogate pair
  EXPECT_EQ(utf16Length("\xFF"), 1u);                // invalid byte reads as U+FFFD

  EXPECT_EQ(utf16Substring("2015-12-05 20:30:00", 11, 5), "20:30");
  EXPECT_EQ(utf16Substring("2015-12-05", 5, 100), "12-05");  // clamped to the end
  EXPECT_EQ(utf16Substring("abc", 7, 2), "");
  EXPECT_EQ(utf16Substring("a\xF0\x9F\x98\x80" "b", 1, 2), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16Substring("a\xF0\x9F\x98\x80" "b", 1, 1), "\xEF\xBF\xBD");  // half a pair
  EXPECT_EQ(utf8FromUtf16(utf16FromUtf8("né比\xF0\x9F\x98\x80")), "né比\xF0\x9F\x98\x80");
}

TEST(TextTest, ComposedCharacterSequencesKeepAttachedCharactersTogether) {
  struct Case {
    const char* text;
    std::vector<Range> ranges;
  } cases[] = {
      {"ab", {{0, 1}, {1, 1}}},
      {"1\xE2\x83\xA3x", {{0, 2}, {2, 1}}},                       // keycap U+20E3 attaches
      {"e\xCC\x81", {{0, 2}}},                                    // combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {{0, 4}}},             // thumbs up + skin tone
      {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3\xF0\x9F\x87\xA8", {{0, 4}, {4, 2}}},  // flag pair, then a lone indicator
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", {{0, 5}}},  // ZWJ sequence
      {"\r\n", {{0, 2}}},
      {"\xE2\x98\xBA\xEF\xB8\x8F", {{0, 2}}},                     // variation selector
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composedCharacterSequenceRanges(utf16FromUtf8(c.text)), c.ranges) << c.text;
  }
  EXPECT_TRUE(composedCharacterSequenceRanges(u"").empty());

  // A prefix never ends inside a sequence, nor inside a surrogate pair.
  const std::string mixed = "ab\xF0\x9F\x98\x80" "e\xCC\x81";  // a b (emoji: 2 units) e + acute
  EXPECT_EQ(composedPrefix(mixed, 3), "ab");
  EXPECT_EQ(composedPrefix(mixed, 4), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(composedPrefix(mixed, 5), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(composedPrefix(mixed, 6), mixed);
  EXPECT_EQ(composedPrefix(mixed, 0), "");
}

TEST(TextTest, FixedMetricMeasuresNarrowAndWideCharacters) {
  const Font regular = Font::systemFontOfSize(20);
  EXPECT_EQ(boundingSizeForText("", regular), (Size{0, 0}));
  EXPECT_DOUBLE_EQ(boundingSizeForText("ab", regular).width, 22.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("比赛", regular).width, 40.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("ab", Font::boldSystemFontOfSize(20)).width, 24.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("ab", regular).height, 24.0);

  // Breaks before the character that would cross the width; height counts lines.
  const Size wrapped = boundingSizeForText("比赛比赛比", regular, Size{45, 0});
  EXPECT_DOUBLE_EQ(wrapped.width, 40.0);
  EXPECT_DOUBLE_EQ(wrapped.height, 72.0);
  // The height limit keeps whole lines, at least one.
  EXPECT_DOUBLE_EQ(boundingSizeForText("比赛比赛比", regular, Size{45, 50}).height, 48.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("比赛比赛比", regular, Size{45, 5}).height, 24.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("a\nbbb", regular).height, 48.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("a\nbbb", regular).width, 33.0);
}

TEST(TextTest, LineSpacingGoesBetweenLinesAndCountsAgainstTheHeightLimit) {
  const Font regular = Font::systemFontOfSize(20);
  // Three lines of 24 with two gaps of 5; one line has no gap.
  EXPECT_DOUBLE_EQ(boundingSizeForText("比赛比赛比", regular, Size{45, 0}, 5).height, 82.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("比赛", regular, Size{45, 0}, 5).height, 24.0);
  // 53 holds two lines and their gap exactly; 52 holds one.
  EXPECT_DOUBLE_EQ(boundingSizeForText("比赛比赛比", regular, Size{45, 53}, 5).height, 53.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("比赛比赛比", regular, Size{45, 52}, 5).height, 24.0);
  EXPECT_DOUBLE_EQ(boundingSizeForText("a\nb", regular, Size{}, -3).height, 48.0);

  Label label;
  label.setFont(regular);
  label.setNumberOfLines(0);
  label.setText("比赛比赛比");
  label.setLineSpacing(5);
  EXPECT_EQ(label.sizeThatFits(Size{45, 0}), (Size{40, 82}));
  label.setNumberOfLines(2);
  EXPECT_EQ(label.sizeThatFits(Size{45, 0}), (Size{40, 53}));
}

}  // namespace
}  // namespace platform
