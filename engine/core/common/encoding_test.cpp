#include "engine/core/common/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace core::common {
namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
  struct Row {
    std::string data, text;
  };
  const Row rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base64Encode(row.data), row.text);
    EXPECT_EQ(base64Decode(row.text), row.data) << row.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(base64Decode(base64Encode(all.substr(0, n))), all.substr(0, n)) << n;
  }
}

TEST(Base64, EncodeBufferNeedsRoomForTheGroupsOnly) {
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  size_t length = 7;
  EXPECT_FALSE(base64EncodeBuffer("fooba", 5, buffer, length));  // needs 8
  EXPECT_EQ(length, 7u);

  length = 8;  // exactly the groups: no terminating zero is written
  ASSERT_TRUE(base64EncodeBuffer("fooba", 5, buffer, length));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::string(buffer, 9), "Zm9vYmE=#");

  length = sizeof buffer;
  ASSERT_TRUE(base64EncodeBuffer("fooba", 5, buffer, length));
  EXPECT_EQ(length, 8u);
  EXPECT_STREQ(buffer, "Zm9vYmE=");
}

TEST(Base64, DecodeBufferStopsAtGroupEndsAndFailsInsideAGroup) {
  uint8_t buffer[16];
  std::memset(buffer, '#', sizeof buffer);

  // Full at the end of a group: stops there and succeeds.
  size_t length = 3;
  ASSERT_TRUE(base64DecodeBuffer("Zm9vYmFy", 8, buffer, length));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "foo#");

  // The second byte of the next group does not fit.
  length = 4;
  EXPECT_FALSE(base64DecodeBuffer("Zm9vYmFy", 8, buffer, length));
  length = 5;
  EXPECT_FALSE(base64DecodeBuffer("Zm9vYmFy", 8, buffer, length));

  // Length 0 means up to the terminating zero; a zero is added with room.
  length = sizeof buffer;
  ASSERT_TRUE(base64DecodeBuffer("Zm9vYmFy", 0, buffer, length));
  EXPECT_EQ(length, 6u);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "foobar");

  length = sizeof buffer;
  ASSERT_TRUE(base64DecodeBuffer("", 0, buffer, length));
  EXPECT_EQ(length, 0u);
}

TEST(Base64, InvalidInputEndsTheTextWhereItStands) {
  struct Row {
    std::string text, data;
  };
  const Row rows[] = {
      {"Zm9vYg", "foob"},       // short final group of two: one byte
      {"Zm9vYmE", "fooba"},     // three: two bytes
      {"Zm9vY", "foo"},         // one character carries no whole byte
      {"Zm9v*mFy", "foo"},      // a character outside the alphabet
      {"Zm9vY*Fy", "foo"},
      {"Zm9vYm*y", "foob"},
      {"Zg==Zm8=", "f"},        // padding ends the text
      {"Zm 9v", "f"},
      {"====", ""},
      {"Zm9v\n", "foo"},
  };
  for (const Row& row : rows) EXPECT_EQ(base64Decode(row.text), row.data) << row.text;
}

TEST(Base64, DecodeReadsNothingPastTheGivenLength) {
  // No terminating zero after the four characters: an over-read would show
  // under AddressSanitizer.
  std::vector<char> text = {'Z', 'm', '9', 'v', 'Y'};
  uint8_t buffer[8];
  size_t length = sizeof buffer;
  ASSERT_TRUE(base64DecodeBuffer(text.data(), 4, buffer, length));
  EXPECT_EQ(length, 3u);
  length = sizeof buffer;
  ASSERT_TRUE(base64DecodeBuffer(text.data(), text.size(), buffer, length));
  EXPECT_EQ(length, 3u);
}

TEST(PercentEncoding, ThreeVariants) {
  EXPECT_EQ(urlEncode("aZ09 -_.~/\xC3\x84"), "aZ09%20%2D%5F%2E%7E%2F%C3%84");
  EXPECT_EQ(urlEscape("a=b&c d"), "a%3Db%26c%20d");
  EXPECT_EQ(urlEscape("http://h:1/p?q#f+x-y"), "http://h:1/p?q#f+x-y");
  EXPECT_EQ(urlEscape(std::string("%\x7f\x80\x01\0", 5)), "%25%7F%80%01%00");

  struct Row {
    std::string text, decoded;
  };
  const Row rows[] = {
      {"a%4", "a"},  {"a%zz1", "a"}, {"a+b", "a b"}, {"%41%6a%6A", "Ajj"},
      {"%", ""},     {"100%", "100"}, {"x%4g", "x"},  {"%00z", std::string("\0z", 2)},
      {"plain/text?", "plain/text?"},
  };
  for (const Row& row : rows) EXPECT_EQ(urlDecode(row.text), row.decoded) << row.text;

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(urlDecode(urlEncode(all)), all);
}

struct UrlRow {
  std::string url;
  bool pathWithQuery;
  std::string scheme, host;
  uint16_t port;
  std::string directory, path, fragment;
  std::map<std::string, std::string> query;
};

TEST(UrlSplit, Examples) {
  const UrlRow rows[] = {
      {"http://Host:8080/a/b.m3u8?x=1&y=%20#f", false, "http", "Host", 8080, "/a/", "/a/b.m3u8", "f",
       {{"x", "1"}, {"y", " "}}},
      {"http://Host:8080/a/b.m3u8?x=1&y=%20#f", true, "http", "Host", 8080, "/a/",
       "/a/b.m3u8?x=1&y=%20#f", "f", {{"x", "1"}, {"y", " "}}},
      {"host.com:80/x", false, "", "host.com", 80, "/", "/x", "", {}},
      {"localhost:8080/x", false, "localhost", "8080", 0, "/", "/x", "", {}},
      {"http://host", false, "http", "host", 0, "/", "/", "", {}},
      {"HTTP://h/a//b/./c.ts?", false, "http", "h", 0, "/a/b/", "/a/b/c.ts", "", {}},
      {"rtmp://h:1935/live/abc", false, "rtmp", "h", 1935, "/live/", "/live/abc", "", {}},
      {"http://h:99999/", false, "http", "h", 34463, "/", "/", "", {}},
      {"http://h:abc/p", false, "http", "h", 0, "/", "/p", "", {}},
      {"http://h/p#frag?x=1", false, "http", "h", 0, "/", "/p", "frag?x=1", {}},
      {"http://h/p?a%3Db=c%26d&a%3Db=2&flag&=v", false, "http", "h", 0, "/", "/p", "",
       {{"a=b", "2"}, {"flag", ""}, {"", "v"}}},
      {"/only/path.ts?k=v", false, "", "", 0, "/only/", "/only/path.ts", "", {{"k", "v"}}},
      // An IPv6 address keeps its brackets; its colons end nothing.
      {"http://[::1]:8090/live/a.m3u8?x=1", false, "http", "[::1]", 8090, "/live/", "/live/a.m3u8", "", {{"x", "1"}}},
      {"http://[2001:db8::7]/a", false, "http", "[2001:db8::7]", 0, "/", "/a", "", {}},
      {"http://[::1]", false, "http", "[::1]", 0, "/", "/", "", {}},
      // A '[' that closes after the first '/' is no bracketed host.
      {"http://[::1/a]:80", false, "http", "[", 0, "/", "/a]:80", "", {}},
      {"", false, "", "", 0, "/", "/", "", {}},
  };
  for (const UrlRow& row : rows) {
    std::string scheme = "s", host = "h", directory = "d", path = "p", fragment;
    uint16_t port = 1;
    std::map<std::string, std::string> query;
    EXPECT_TRUE(parseUrlFull(row.url, scheme, host, port, directory, path, fragment, query,
                             row.pathWithQuery));
    EXPECT_EQ(scheme, row.scheme) << row.url;
    EXPECT_EQ(host, row.host) << row.url;
    EXPECT_EQ(port, row.port) << row.url;
    EXPECT_EQ(directory, row.directory) << row.url;
    EXPECT_EQ(path, row.path) << row.url;
    EXPECT_EQ(fragment, row.fragment) << row.url;
    EXPECT_EQ(query, row.query) << row.url;
  }
}

TEST(UrlSplit, ParseUrlDropsFragmentAndQuery) {
  std::string scheme, host, directory, path;
  uint16_t port = 0;
  EXPECT_TRUE(parseUrl("http://h:81/live/list.m3u8?a=1", scheme, host, port, directory, path, false));
  EXPECT_EQ(host, "h");
  EXPECT_EQ(port, 81);
  EXPECT_EQ(directory, "/live/");
  EXPECT_EQ(path, "/live/list.m3u8");
}

TEST(UrlNormalize, DotSegmentsAndDoubledSlashes) {
  struct Row {
    std::string in, out;
    size_t changes;
  };
  const Row rows[] = {
      {"http://h/a/./b//c/../d", "http://h/a/b/d", 3},
      {"/a/b/../c", "/a/c", 1},
      {"/../c", "/c", 1},
      {"/../../c", "/c", 2},
      {"/a/b/c/../../d", "/a/d", 2},
      {"/a/./../b", "/b", 2},
      {"/././x", "/x", 2},
      {"////x", "/x", 3},
      {"/a//b?x=//y/../z#/./", "/a/b?x=//y/../z#/./", 1},
      {"http://h", "http://h", 0},
      {"http://h?x=/./", "http://h?x=/./", 0},
      {"//cdn.example/a//b/../c", "//cdn.example/a/c", 2},
      {"//cdn.example", "//cdn.example", 0},
      {"///a", "/a", 2},
      {"http://h/x/..", "http://h/x/..", 0},
      {"/a/b/", "/a/b/", 0},
      {"", "", 0},
  };
  for (const Row& row : rows) {
    std::string text = row.in;
    EXPECT_EQ(normalizeUrlPath(text), row.changes) << row.in;
    EXPECT_EQ(text, row.out) << row.in;
  }
}

TEST(UrlResolve, AgainstABase) {
  struct Row {
    std::string reference, base, out;
  };
  const std::string base = "http://h:81/live/list.m3u8?a=1";
  const Row rows[] = {
      {"seg1.ts", base, "http://h:81/live/seg1.ts"},
      {"/x.ts", base, "http://h:81/x.ts"},
      {"//cdn/x.ts", base, "http://cdn/x.ts"},
      {"http://other/y.ts", base, "http://other/y.ts"},
      {"../up/./z.ts", base, "http://h:81/live/../up/./z.ts"},
      {"seg.ts?k=1", "http://h/a/b/list.m3u8", "http://h/a/b/seg.ts?k=1"},
      {"/abs", "http://h/list", "http://h/abs"},
      {"", "http://h/a/list", "http://h/a/"},
      {"seg.ts", "http://[::1]:8090/live/a.m3u8", "http://[::1]:8090/live/seg.ts"},
      {"/", "x", "://x/"},
  };
  for (const Row& row : rows) EXPECT_EQ(resolveUrl(row.reference, row.base), row.out) << row.reference;
}

TEST(Redact, SecretQueryValuesBecomeStars) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"GET /x?key=abc&a=1 HTTP/1.1", "GET /x?key=***&a=1 HTTP/1.1"},
      {"http://h/p?Token=T1#frag", "http://h/p?Token=***#frag"},
      {"sig=abc&tm=123", "sig=***&tm=***"},
      {"u?a=1&UUID=0a1b&PassWord=x y", "u?a=1&UUID=***&PassWord=*** y"},
      {"{\"url\":\"http://h/?access_token=zz\"}", "{\"url\":\"http://h/?access_token=***\"}"},
      {"http://h:8080/proxy?enc=base64&username=YWJj&password=", "http://h:8080/proxy?enc=base64&username=***&password="},
      {"/p?monkey=1&keyframe=2&tokens=3", "/p?monkey=1&keyframe=2&tokens=3"},
      {"/p?key=&x=1", "/p?key=&x=1"},
      {"/p?key", "/p?key"},
      {"a=b c=d key=e", "a=b c=d key=e"},
      {"url(http://user:pa55word@host/p.m3u8), to(http://h/)", "url(http://user:***@host/p.m3u8), to(http://h/)"},
      {"http://u:p@q:w@h:80/?key=1 and ftp://anon@h/ x://:@h", "http://u:***@h:80/?key=*** and ftp://anon@h/ x://:@h"},
      {"mail me@host, see http://h/a@b", "mail me@host, see http://h/a@b"},
      {"no query here", "no query here"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(redactSecrets(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace core::common
