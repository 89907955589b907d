/*
 * Fixes the exact behaviour of the text helpers, mostly through tables of inputs and expected
 * results, with the edge cases as rows. Each loop feeds the rows to the function under test and
 * prints the input or a label when a row fails. The splitting table runs through both the vector
 * and the list functions, and the signed number table through both widths, so the variants cannot
 * drift apart unnoticed. Output containers often start with old content, to show whether a call
 * clears them or adds to them.
 */
#include "engine/core/common/text.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace core::common {
namespace {

TEST(TextFormat, FormatsAppendsAndGrowsPastAnyFixedBuffer) {
  // The width 5 includes the point and the decimal, so the number is padded to "002.2". 2.25 lies
  // exactly between two results and is rounded to the even digit.
  EXPECT_EQ(format("%s:%d/%05.1f", "host", 80, 2.25), "host:80/002.2");
  std::string text = "a";
  EXPECT_EQ(appendFormat(text, "-%u-%s", 7u, "b"), "a-7-b");
  EXPECT_EQ(text, "a-7-b");
  const std::string big(5000, 'x');
  EXPECT_EQ(format("[%s]", big.c_str()), "[" + big + "]");
  EXPECT_EQ(format("%s", ""), "");
}

TEST(TextFormat, LibraryFormattingErrorGivesEmptyText) {
  // A wide character that the C locale cannot convert makes vsnprintf fail.
  const wchar_t wide[] = {0x00e9, 0};
  // The test program sets no locale, so the conversion runs in the C locale; vsnprintf returns a
  // negative length and vformat stops after measuring.
  EXPECT_EQ(format("%ls", wide), "");
  std::string text = "kept";
  appendFormat(text, "%ls", wide);
  EXPECT_EQ(text, "kept");
}

TEST(TextFormat, NumbersAndHex) {
  EXPECT_EQ(toString(-5L), "-5");
  // Too large for an int, so this shows that the unsigned overload prints without a sign change.
  EXPECT_EQ(toString(4000000000u), "4000000000");
  // Written as a subtraction because 2147483648 does not fit an int; with the plain literal the
  // argument would be a long and another overload would be tested.
  EXPECT_EQ(toString(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(toString(1.0), "1");
  EXPECT_EQ(toString(1.0 / 3.0), "0.3333333333");
  const uint8_t bytes[] = {0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(toHexString(bytes, sizeof bytes), "00ab7fff");
  EXPECT_EQ(toHexString(bytes, sizeof bytes, true), "00AB7FFF");
  EXPECT_EQ(toHexString(bytes, 0), "");
}

TEST(TextClassify, CLocaleOnlyAndHighBytesAreNeitherSpaceNorDigit) {
  EXPECT_TRUE(isSpace(' '));
  EXPECT_TRUE(isSpace('\t'));
  EXPECT_TRUE(isSpace('\n'));
  EXPECT_FALSE(isSpace(0));
  EXPECT_FALSE(isSpace(static_cast<signed char>(0xA0)));  // a byte from 128 up, read as char
  // The same byte as above in its unsigned form: 160 is turned away by the upper bound, while -96
  // fails the lower one.
  EXPECT_FALSE(isSpace(0xA0));
  EXPECT_TRUE(isDigit('0'));
  EXPECT_TRUE(isDigit('9'));
  EXPECT_FALSE(isDigit('a'));
  EXPECT_FALSE(isDigit(static_cast<signed char>(0xB2)));
}

TEST(TextCase, ChangesAsciiLettersOnly) {
  // 0xE9 is a letter in some single-byte character sets, but it must come through both case
  // changes as it is.
  std::string text = "aZ9-\xE9x";
  toUpper(text);
  EXPECT_EQ(text, "AZ9-\xE9X");
  toLower(text);
  EXPECT_EQ(text, "az9-\xE9x");
  EXPECT_EQ(toUpperCopy("mixed Case"), "MIXED CASE");
  EXPECT_EQ(toLowerCopy("MIXED Case"), "mixed case");
}

TEST(TextTrim, RemovesOnlyTheEnds) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"   ", ""},          {"", ""},           {" a b ", "a b"},
      {"\t\r\nx\n", "x"},   {"x", "x"},         {"a  \t b", "a  \t b"},
  };
  // Rows are copied first because trim works in place and the message still needs the input.
  for (const Row& row : rows) {
    std::string text = row.in;
    trim(text);
    EXPECT_EQ(text, row.out) << "[" << row.in << "]";
  }
}

TEST(TextCompare, CaseSensitiveAndNot) {
  // The explicit strings select the std::string overload; the bare literals further down select
  // the one for C strings.
  EXPECT_EQ(compare(std::string("Abc"), std::string("abc"), true), 0);
  EXPECT_LT(compare(std::string("Abc"), std::string("abc"), false), 0);
  EXPECT_GT(compare("b", "a", false), 0);
  EXPECT_LT(compare("A", "b", true), 0);
}

TEST(TextReplaceAll, ResumesAfterInsertedText) {
  struct Row {
    std::string text, from, to, out;
    size_t count;
  };
  // The first row would not end if the search resumed inside the inserted text. The third shows
  // that an empty pattern changes nothing and counts 0.
  const Row rows[] = {
      {"aaa", "a", "aa", "aaaaaa", 3},
      {"abcabc", "bc", "", "aa", 2},
      {"abc", "", "x", "abc", 0},
      {"abc", "z", "x", "abc", 0},
      {"a.b.c", ".", "::", "a::b::c", 2},
  };
  for (const Row& row : rows) {
    std::string text = row.text;
    EXPECT_EQ(replaceAll(text, row.from, row.to), row.count) << row.text;
    EXPECT_EQ(text, row.out) << row.text;
  }
}

TEST(TextUtf8, OnlyWellFormedSequencesStay) {
  struct Row {
    const char* what;
    std::string text, out;
  };
  // The length 6 in the first row takes in the null inside the text and the literal's own
  // terminator, and both must survive. In the overlong row five bytes give five '?': 0xC0 starts
  // nothing, 0x80 is too low after 0xE0, and the bytes left over are stray continuations.
  const Row rows[] = {
      {"ascii and controls", std::string("a\tb\0c", 6), std::string("a\tb\0c", 6)},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a lone lead byte before a quote", "\xC5\"", "?\""},
      {"a stray continuation byte", "a\x80" "b", "a?b"},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF", "?????"},
      {"a surrogate", "\xED\xA0\x80", "???"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"cut at the end", "ok\xE2\x82", "ok??"},
      {"invalid lead bytes", "\xF8\xFF", "??"},
  };
  for (const Row& row : rows) EXPECT_EQ(validUtf8Copy(row.text), row.out) << row.what;
}

TEST(TextSplit, PiecesFromTheWalk) {
  struct Row {
    std::string text;
    std::string sep;
    int most;
    bool skipEmpty;
    long limit;
    std::vector<std::string> pieces;
  };
  // With most 1 and limit 3 the cut comes first, so "a,b,c" gives "a,b" in one piece. A lone ","
  // gives one empty piece, not two, since nothing follows the separator. In "a::b::::c" the two
  // adjacent separators enclose the one empty piece.
  const Row rows[] = {
      {"a,,b", ",", -1, false, -1, {"a", "", "b"}},
      {"a,,b", ",", -1, true, -1, {"a", "b"}},
      {"host:80:x", ":", 2, false, -1, {"host", "80:x"}},
      {"a,b,c", ",", 1, false, -1, {"a,b,c"}},
      {"a,b,c", ",", 1, false, 3, {"a,b"}},
      {"ab,cd,ef", ",", -1, false, 4, {"ab", "c"}},
      {"ab,cd", ",", -1, false, 0, {"ab", "cd"}},
      {"ab,cd", ",", -1, false, 99, {"ab", "cd"}},
      {"a,", ",", -1, false, -1, {"a"}},
      {",a", ",", -1, false, -1, {"", "a"}},
      {",", ",", -1, false, -1, {""}},
      {",", ",", -1, true, -1, {}},
      {",,a,b,c", ",", 2, true, -1, {"a", "b,c"}},
      {"", ",", -1, false, -1, {}},
      {"abc", "", -1, false, -1, {}},
      {"a::b::::c", "::", -1, false, -1, {"a", "b", "", "c"}},
      {"a:b", "::", -1, false, -1, {"a:b"}},
  };
  for (const Row& row : rows) {
    // The old element must be gone even in the rows that expect no pieces, so clearing cannot
    // depend on finding any.
    std::vector<std::string> out = {"stale"};
    // One-character separators go through the char overload here and through the string overload
    // in the list check below, so both face the same expectations. The empty separator can be
    // passed as a string alone.
    const int count = row.sep.size() == 1
                          ? splitToVector(row.text, out, row.sep[0], row.most, row.skipEmpty, row.limit)
                          : splitToVector(row.text, out, row.sep, row.most, row.skipEmpty, row.limit);
    EXPECT_EQ(out, row.pieces) << row.text << " / " << row.sep;
    EXPECT_EQ(count, static_cast<int>(row.pieces.size())) << row.text;

    std::list<std::string> list = {"stale"};
    splitToList(row.text, list, row.sep, row.most, row.skipEmpty, row.limit);
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), row.pieces) << row.text;
  }
}

TEST(TextSplit, SetCountsEveryPieceAddedIncludingDuplicates) {
  std::set<std::string> out = {"stale"};
  EXPECT_EQ(splitToSet("b,a,b", out, ','), 3);
  EXPECT_EQ(out, (std::set<std::string>{"a", "b"}));
  // The second call reuses the set, so "a" and "b" must have been cleared away.
  EXPECT_EQ(splitToSet("x--y", out, std::string("--")), 2);
  EXPECT_EQ(out, (std::set<std::string>{"x", "y"}));
}

TEST(TextParsePairs, QueryStringsAndOptions) {
  std::map<std::string, std::string> out;
  // The walk finds four pieces, "a=1", "", "b=" and "c"; the empty one is neither stored nor
  // counted.
  EXPECT_EQ(parsePairs("a=1&&b=&c", out), 3);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", ""}}));

  // The map is not emptied, values keep later separators, later keys win.
  EXPECT_EQ(parsePairs("x=a=b&a=2&a=3", out), 3);
  EXPECT_EQ(out["x"], "a=b");
  EXPECT_EQ(out["a"], "3");
  EXPECT_EQ(out.count("c"), 1u);

  std::map<std::string, std::string> header;
  // The first colon divides, so the host value keeps ":80". Trimming works on key and value after
  // the cut, which removes the blanks on both sides of the first colon.
  EXPECT_EQ(parsePairs(" Content-Type : text/plain ;Host:h:80", header, ';', ':', true, true, true), 2);
  EXPECT_EQ(header, (std::map<std::string, std::string>{{"content-type", "text/plain"}, {"host", "h:80"}}));

  std::map<std::string, std::string> untouched;
  EXPECT_EQ(parsePairs(" K = v ", untouched), 1);
  EXPECT_EQ(untouched.begin()->first, " K ");
  EXPECT_EQ(untouched.begin()->second, " v ");
}

TEST(TextNumbers, LenientSignedReading) {
  struct Row {
    std::string text;
    int64_t value;  // expected with default -99
  };
  // The values fit in 32 bits because the same rows check toInt and toInt64. The prefixes are
  // upper case only, so "xff" and "b101" fall back to the default, while "X", "B" and "-" count as
  // numbers without digits and give 0.
  const Row rows[] = {
      {"X1f", 31},     {"B101", 5},      {" 42", 42},     {"abc", -99},   {"X", 0},
      {"B", 0},        {"", -99},        {"0x1f", 0},     {"-17", -17},   {"+8", 8},
      {"xff", -99},    {"b101", -99},    {"Xff", 255},    {"XFFzz", 255}, {"B1021", 2},
      {"12ab", 12},    {"\t-3 4", -3},   {"-", 0},        {"X7FFFFFFF", 2147483647},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(toInt(row.text, -99), static_cast<int32_t>(row.value)) << "[" << row.text << "]";
    EXPECT_EQ(toInt64(row.text, -99), row.value) << "[" << row.text << "]";
  }
  EXPECT_EQ(toInt("XFFFFFFFF"), -1);  // 32 bits, read as signed
  // Lies outside the 32-bit range, so it would fail if toInt64 went through a 32-bit value.
  EXPECT_EQ(toInt64("-9000000000"), -9000000000LL);
  EXPECT_EQ(toInt64("X7fffffffffffffff"), INT64_MAX);
}

TEST(TextNumbers, LenientUnsignedReading) {
  struct Row {
    std::string text;
    uint32_t value;  // expected with default 7
  };
  // Unlike the signed readers, this one takes no sign or leading blank, so "-5", "+5" and " 5"
  // give the default. 4294967297 is 2^32 + 1 and wraps to 1.
  const Row rows[] = {
      {"12ab", 12},          {"-5", 7},        {"+5", 7},  {" 5", 7},  {"", 7},
      {"4294967297", 1},     {"XFFFFFFFF", 4294967295u},    {"B11", 3}, {"q", 7},
  };
  for (const Row& row : rows) EXPECT_EQ(toUInt(row.text, 7), row.value) << "[" << row.text << "]";
}

TEST(TextNumbers, Doubles) {
  EXPECT_EQ(toDouble("", 1.5), 1.5);
  EXPECT_EQ(toDouble("2.5x", 1.5), 2.5);
  // Text without a number is not the same as empty text: the result is 0.0 and the default of 1.5
  // is not used.
  EXPECT_EQ(toDouble("abc", 1.5), 0.0);
  EXPECT_EQ(toDouble(" -1e3"), -1000.0);
}

}  // namespace
}  // namespace core::common
