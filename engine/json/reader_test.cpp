/*
 * Drives json::Reader with tables of documents and compares whole results, not fragments. An
 * accepted document is written back through FastWriter, so one string shows every value that was
 * read, while a rejected one is judged by the complete error report. Several tests use one Reader
 * for calls in sequence, which shows that errors, streaming and prefix settings do not leak from a
 * call into the next. The streaming test takes its expectations from a plain parse of the same
 * document, so the two ways of reading cannot drift apart.
 */
#include "engine/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/json/writer.h"

namespace json {
namespace {

// One accepted document. The root type is stated beside the written text because the text alone
// hides it: 42 is read as int64Value and 0x10 as uint64Value, yet both are written as plain
// decimal digits.
struct ParseCase {
  // Goes into the failure trace, which is how a failing row of the table is found.
  const char* label;
  std::string document;
  ValueType rootType;
  std::string written;  // FastWriter text of the root
};

// The integer rows mark where reading switches type. 9223372036854775807 is the last int64Value,
// 18446744073709551609 the last uint64Value, and 18446744073709551615 already becomes a real that
// is written with ten digits. On the negative side -9223372036854775799 is still an integer and
// -9223372036854775808 is not. In an object, the token that follows a comment after a member's
// value is dropped whatever it is, so a stray x there passes just as a comma does.
TEST(JsonReaderTest, AcceptsDocumentsWithTheEngineLeniencies) {
  const ParseCase cases[] = {
      {"bare number", "42", int64Value, "42"},
      {"bare true", "true", booleanValue, "true"},
      {"bare null", " null ", nullValue, "null"},
      {"bare string", "\"x\"", stringValue, "\"x\""},
      {"negative", "-17", int64Value, "-17"},
      {"hex", "0x10", uint64Value, "16"},
      {"hex upper", "0X1f", uint64Value, "31"},
      {"hex mixed case", "0xaBcD", uint64Value, "43981"},
      {"0x alone at the end", "0x", int64Value, "0"},
      {"int64 max", "9223372036854775807", int64Value, "9223372036854775807"},
      {"2^63", "9223372036854775808", uint64Value, "9223372036854775808"},
      {"largest integer", "18446744073709551609", uint64Value, "18446744073709551609"},
      {"2^64-1 is a real", "18446744073709551615", realValue, "1.844674407e+19"},
      {"-2^63 is a real", "-9223372036854775808", realValue, "-9.223372037e+18"},
      {"-2^63+9 is an integer", "-9223372036854775799", int64Value, "-9223372036854775799"},
      {"lone minus", "-", int64Value, "0"},
      {"minus zero", "-0", int64Value, "0"},
      {"leading zeros", "007", int64Value, "7"},
      {"real", "2.5", realValue, "2.5"},
      {"exponent", "1e3", realValue, "1000"},
      {"plus exponent", "1E+2", realValue, "100"},
      {"two dots", "1.5.2", realValue, "1.5"},
      {"huge real", "1e999", realValue, "inf"},
      {"tiny real", "-1e-999", realValue, "-0"},
      {"trailing text after object", "{\"a\":1} trailing ]]", objectValue, "{\"a\":1}"},
      {"trailing text after number", "12abc", int64Value, "12"},
      {"empty array", "[ \n ]", arrayValue, "[]"},
      {"empty object", "{ }", objectValue, "{}"},
      {"repeated member keeps the last", "{\"a\":1,\"a\":[2]}", objectValue, "{\"a\":[2]}"},
      {"comments everywhere", "/*a*/ // b\n {/*c*/ \"k\" : /*d*/ [ 1 /*e*/ , //f\n 2 /*g*/ ] /*h*/ } // i",
       objectValue, "{\"k\":[1,2]}"},
      {"comment then comma in object", "{\"a\":1 /*c*/ , \"b\":2}", objectValue, "{\"a\":1,\"b\":2}"},
      {"comment then brace in object", "{\"a\":1 //c\n}", objectValue, "{\"a\":1}"},
      {"token after a comment is dropped", "{\"a\":1 /*c*/ x \"b\":2}", objectValue, "{\"a\":1,\"b\":2}"},
      {"trailing comma after an empty name", "{\"\":1,}", objectValue, "{\"\":1}"},
      {"escapes", R"("\"\\\/\b\f\n\r\t")", stringValue, R"("\"\\/\b\f\n\r\t")"},
      {"two-byte escape", "\"\\u00e9\"", stringValue, "\"\xC3\xA9\""},
      {"three-byte escape", "\"\\u20AC\"", stringValue, "\"\xE2\x82\xAC\""},
      {"surrogate pair", "\"\\ud83d\\ude00\"", stringValue, "\"\xF0\x9F\x98\x80\""},
      {"lone low surrogate", "\"\\udc00\"", stringValue, "\"\xED\xB0\x80\""},
      {"escaped NUL ends the text", "\"ab\\u0000cd\"", stringValue, "\"ab\""},
      {"raw control and high bytes", "\"a\x01\xFF\"", stringValue, "\"a\\u0001\xFF\""},
      {"escaped names", "{\"\\u0041\\n\":true}", objectValue, "{\"A\\n\":true}"},
  };
  // Each row gets its own Reader and root, so no row depends on the one before it.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    Reader reader;
    Value root;
    // ASSERT leaves the whole test at the first rejected document, since the checks below mean
    // nothing for a root that was not fully read. The report is printed to tell why.
    ASSERT_TRUE(reader.parse(c.document, root, false)) << reader.getFormattedErrorMessages();
    EXPECT_EQ(root.type(), c.rootType);
    EXPECT_EQ(root.toFastString(), c.written);
    // Success must leave no report at all, including for the lenient forms.
    EXPECT_EQ(reader.getFormattedErrorMessages(), "");
  }
}

// One rejected document with its entire report. Matching the full text pins the wording, the line
// and column, and whether a "See Line" part follows.
struct ErrorCase {
  const char* label;
  // A std::string rather than a pointer, because the row with a NUL byte needs an explicit length:
  // its 7 bytes go on after the NUL, where a plain literal would be cut short.
  std::string document;
  std::string report;
};

TEST(JsonReaderTest, ReportsTheFirstErrorWithItsLocation) {
  const ErrorCase cases[] = {
      {"empty", "", "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
      {"only blanks and comments", "  \n // c\n /* d */ ",
       "* Line 3, Column 10\n  Syntax error: value, object or array expected.\n"},
      {"trailing comma in object", "{\"a\":1,}", "* Line 1, Column 8\n  Missing '}' or object member name\n"},
      {"name not a string", "{a:1}", "* Line 1, Column 2\n  Missing '}' or object member name\n"},
      {"comment before the colon", "{\"a\" /*c*/ : 1}",
       "* Line 1, Column 6\n  Missing ':' after object member name\n"},
      {"members without comma", "{\"a\":1 \"b\":2}",
       "* Line 1, Column 8\n  Missing ',' or '}' in object declaration\n"},
      {"member right after a comment", "{\"a\":1 /*c*/ \"b\":2}",
       "* Line 1, Column 17\n  Missing '}' or object member name\n"},
      {"unclosed object", "{\"a\":1", "* Line 1, Column 7\n  Missing ',' or '}' in object declaration\n"},
      {"entries without comma", "[1 2]", "* Line 1, Column 4\n  Missing ',' or ']' in array declaration\n"},
      {"trailing comma in array", "[1,]", "* Line 1, Column 4\n  Syntax error: value, object or array expected.\n"},
      {"comment in an empty array", "[/*c*/]",
       "* Line 1, Column 7\n  Syntax error: value, object or array expected.\n"},
      {"third byte of the second line", "[\n1 x]",
       "* Line 2, Column 3\n  Missing ',' or ']' in array declaration\n"},
      {"CR, CRLF and LF end lines", "\r\n \r \n  @", "* Line 4, Column 3\n  Syntax error: value, object or array expected.\n"},
      {"NUL ends the text", std::string("[1,\0 2]", 7),
       "* Line 1, Column 4\n  Syntax error: value, object or array expected.\n"},
      {"bad literal", "tru", "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
      {"unterminated string", "\"abc", "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
      {"unterminated comment", "/* x", "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
      {"slash alone", "/x 1", "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
      {"minus twice", "--1", "* Line 1, Column 1\n  '--1' is not a number.\n"},
      {"bad hex digit", "0xZZ", "* Line 1, Column 1\n  '0xZ' is not a number.\n"},
      {"hex with a sign", "[0x1-2]", "* Line 1, Column 2\n  '0x1-2' is not a number.\n"},
      {"bad escape", "[\"ab\\q\"]",
       "* Line 1, Column 2\n  Bad escape sequence in string\nSee Line 1, Column 6 for detail.\n"},
      {"short unicode escape", "\"\\u12\"",
       "* Line 1, Column 1\n  Bad unicode escape sequence in string: four digits expected.\n"
       "See Line 1, Column 4 for detail.\n"},
      {"non-hex unicode escape", "\"\\u12G4\"",
       "* Line 1, Column 1\n  Bad unicode escape sequence in string: hexadecimal digit expected.\n"
       "See Line 1, Column 6 for detail.\n"},
      {"high surrogate alone", "\"\\ud83d\"",
       "* Line 1, Column 1\n  additional six characters expected to parse unicode surrogate pair.\n"
       "See Line 1, Column 8 for detail.\n"},
      {"high surrogate without second escape", "\"\\ud83dxxxxxx\"",
       "* Line 1, Column 1\n  expecting another \\u token to begin the second half of a unicode surrogate pair\n"
       "See Line 1, Column 8 for detail.\n"},
      {"bad escape in a member name", "{\"\\x\":1}",
       "* Line 1, Column 2\n  Bad escape sequence in string\nSee Line 1, Column 4 for detail.\n"},
  };
  // EXPECT is used throughout this loop, so one wrong report does not hide the rows after it.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    Reader reader;
    Value root;
    EXPECT_FALSE(reader.parse(c.document, root, false));
    EXPECT_EQ(reader.getFormattedErrorMessages(), c.report);
  }
}

// A failure must leave a usable partial root, and the next parse must start afresh on the same
// objects.
TEST(JsonReaderTest, FailedParseKeepsWhatWasReadAndTheReaderIsReusable) {
  Reader reader;
  Value root;
  EXPECT_FALSE(reader.parse("{\"a\":1,\"b\":[true,x],\"c\":2}", root));
  // The x stops the parse inside b. Its array already has a slot for the entry being read, which
  // shows up as null, and c is absent because nothing after the error is read.
  EXPECT_EQ(root.toFastString(), "{\"a\":1,\"b\":[true,null]}");

  // The second document must replace the old object completely and clear the stored error, or the
  // two checks below would see leftovers.
  ASSERT_TRUE(reader.parse("[1]", root));
  EXPECT_EQ(reader.getFormattedErrorMessages(), "");
  EXPECT_EQ(root.toFastString(), "[1]");
}

// The end pointer is a hard limit even when readable bytes follow it, so callers may pass a slice
// of a larger buffer.
TEST(JsonReaderTest, PointerFormReadsOnlyItsRange) {
  const std::string text = "12345";
  Reader reader;
  Value root;
  // Only "12" lies in the range; the digits 345 directly behind it must not be taken into the
  // number.
  ASSERT_TRUE(reader.parse(text.data(), text.data() + 2, root));
  EXPECT_EQ(root.asInt(), 12);
  // A string that runs into the end of the range is unterminated.
  const std::string quoted = "\"abc\"";
  // Four bytes cover the opening quote and abc. The closing quote is next in memory but out of
  // range, so it must not be found.
  EXPECT_FALSE(reader.parse(quoted.data(), quoted.data() + 4, root));
}

// Checks both sides of the limit: kMaxDepth levels pass and one more fails, for arrays and for
// objects alike.
TEST(JsonReaderTest, NestingIsLimited) {
  // Wraps inner in depth brackets on each side: depth 2 with '[' and ']' around 1 gives [[1]].
  const auto nested = [](int depth, char open, char close, const std::string& inner) {
    return std::string(static_cast<size_t>(depth), open) + inner + std::string(static_cast<size_t>(depth), close);
  };
  Reader reader;
  Value root;
  EXPECT_TRUE(reader.parse(nested(Reader::kMaxDepth, '[', ']', "1"), root));

  // Of the 257 opening brackets the last is the one too many, which is why the report names column
  // 257.
  const std::string tooDeep = nested(Reader::kMaxDepth + 1, '[', ']', "1");
  EXPECT_FALSE(reader.parse(tooDeep, root));
  EXPECT_EQ(reader.getFormattedErrorMessages(),
            "* Line 1, Column 257\n  Syntax error: arrays and objects nest deeper than 256 levels.\n");

  // The loop runs while i <= kMaxDepth and so opens 257 objects, matched by kMaxDepth + 1 closing
  // braces. The text is well formed apart from its depth, so depth alone can make it fail.
  std::string objects;
  for (int i = 0; i <= Reader::kMaxDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(Reader::kMaxDepth + 1, '}');
  EXPECT_FALSE(reader.parse(objects, root));

  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(reader.parse(std::string(1000000, '['), root));
}

// An entry counts as skipped once it has been checked in full, so an entry with an error in it
// does not: [1,2,"a\qb"] with one wanted skips 1, the entry 2. A repeated member goes on with the
// same handler state: for [1,2] and then [3] with one wanted, 1 is taken and both 2 and 3 are
// skipped.
TEST(JsonReaderTest, StreamedEntriesComeOneByOneAndTheRestIsOnlyChecked) {
  // parseEntries reads what parse reads: the same result, the same errors
  // (an error among the entries no longer wanted included), the same root
  // but for the streamed member, which stays an empty array; its entries
  // come in order until the handler has had enough.
  struct Case {
    const char* label;
    std::string document;
    int wanted;              // entries the handler takes
    std::string taken;       // FastWriter texts of them, joined by spaces
    size_t skipped;
  };
  const Case cases[] = {
      {"every entry", R"({"a":1,"items":[1,"t",{"k":[true]},null],"z":2})", 9, "1 \"t\" {\"k\":[true]} null", 0},
      {"two wanted", R"({"items":[{"id":"a"},{"id":"b"},{"id":"c"},[1,{}],"x\u00e9"],"lastSaveTime":5})", 2,
       R"({"id":"a"} {"id":"b"})", 3},
      {"comments between entries", "{\"items\":[1 /*c*/, //d\n 2, 3]}", 1, "1", 2},
      {"empty", R"({"items":[]})", 1, "", 0},
      {"not an array", R"({"items":{"a":[1,2]}})", 1, "", 0},
      {"only the root's member", R"({"x":{"items":[1,2]}})", 1, "", 0},
      {"repeated member", R"({"items":[1,2],"items":[3]})", 1, "1", 2},
      {"root not an object", R"([{"items":[1]}])", 1, "", 0},
      {"bad escape past the wanted", R"({"items":[1,2,"a\qb"]})", 1, "1", 1},
      {"bad number past the wanted", R"({"items":[1,{"a":--1}]})", 1, "1", 0},
      {"too deep past the wanted", "{\"items\":[1," + std::string(300, '[') + std::string(300, ']') + "]}", 1, "1",
       0},
      {"unclosed", R"({"items":[1,2,3)", 1, "1", 2},
      {"bad member name past it", R"({"items":[1],"\x":2})", 1, "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The reference reading: a separate Reader parses the same document in full.
    Reader whole;
    Value expected;
    const bool expectedOk = whole.parse(c.document, expected);
    Reader reader;
    Value root;
    std::vector<std::string> taken;
    // The handler returns false on the call that brings the number taken up to wanted. With two
    // wanted out of five entries it runs twice and the other three are skipped.
    const bool ok = reader.parseEntries(c.document.data(), c.document.data() + c.document.size(), root, "items",
                                        [&](Value& entry) {
                                          taken.push_back(entry.toFastString());
                                          return static_cast<int>(taken.size()) < c.wanted;
                                        });
    EXPECT_EQ(ok, expectedOk);
    EXPECT_EQ(reader.getFormattedErrorMessages(), whole.getFormattedErrorMessages());
    std::string joined;
    for (const std::string& text : taken) joined += (joined.empty() ? "" : " ") + text;
    EXPECT_EQ(joined, c.taken);
    EXPECT_EQ(reader.skippedEntries(), c.skipped);
    // Brings the reference into the shape parseEntries promises. Only an array under the root's
    // own items is emptied; an object under that name is not streamed and must stay whole. get is
    // used for the test because writing through operator[] would add the member when it is
    // missing.
    if (expectedOk && expected.type() == objectValue && expected.get("items").type() == arrayValue)
      expected["items"] = Value(arrayValue);
    // Roots are compared for complete documents only. After an error the reference may hold
    // entries that the streamed root never keeps.
    if (ok) {
      EXPECT_EQ(root.toFastString(), expected.toFastString());
    }
  }
  // A reader used for a whole parse afterwards streams nothing.
  Reader reader;
  // The same Reader parses this text twice. If the member name or handler of the first call
  // survived, the second root would show an empty items array instead of [1,2].
  const std::string text = R"({"items":[1,2]})";
  Value root;
  ASSERT_TRUE(reader.parseEntries(text.data(), text.data() + text.size(), root, "items", [](Value&) { return true; }));
  ASSERT_TRUE(reader.parse(text, root));
  EXPECT_EQ(root.toFastString(), text);
}

// stop is counted from begin, so leading white space is included: two blanks plus the nine bytes
// of {"a":[1]} give 11. That value needs depth 2, one level for the object and one for the array,
// and the same object is refused at depth 1.
TEST(JsonReaderTest, APrefixIsOneValueWithoutCommentsAndWithinItsDepth) {
  struct Case {
    std::string text;
    int maxDepth;
    bool ok;
    size_t stop;  // bytes read (when ok)
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x"},{"c":2})", 1, true, 15},
      {R"(  {"a":[1]} tail)", 2, true, 11},
      {R"({"a":[1]})", 1, false, 0},
      {R"({"a":{"b":1}})", 1, false, 0},
      {R"({"a":1 /* note */})", 1, false, 0},
      {R"({"a":"open)", 1, false, 0},
      {"", 1, false, 0},
  };
  // Shared by all rows and by the parse after the loop, so the depth and comment settings of one
  // call are carried into the next if they are not reset.
  Reader reader;
  for (const Case& row : cases) {
    Value value;
    const char* stop = nullptr;
    const char* begin = row.text.data();
    EXPECT_EQ(reader.parsePrefix(begin, begin + row.text.size(), value, stop, row.maxDepth), row.ok) << row.text;
    // The stop position is compared only for values that were read; the 0 in the failing rows is a
    // filler.
    if (row.ok) {
      EXPECT_EQ(static_cast<size_t>(stop - begin), row.stop) << row.text;
    }
  }
  // Comments stay with the other readings.
  Value value;
  // This text was refused by parsePrefix above. The same Reader must accept it here, so turning
  // comments off may last only for the prefix call.
  EXPECT_TRUE(reader.parse(R"({"a":1 /* note */})", value));
}

}  // namespace
}  // namespace json
