/*
 * Checks how a URL splits into fields and how toString puts it together again. A table covers
 * parsing and rebuilding in one pass, and two further tests cover fields changed by hand and an
 * object that is parsed twice. Expected queries are compared as one joined text, made by
 * queryText.
 */
#include "engine/core/supernode/url.h"

#include <gtest/gtest.h>

#include <string>

namespace core::supernode {
namespace {

// Joins the decoded entries in map order, so that an expected text also fixes the order of the
// keys: "b=2&a=1" gives "a=1;b=2;".
std::string queryText(const Url& url) {
  std::string text;
  for (const auto& [key, value] : url.query) text += key + "=" + value + ";";
  return text;
}

// One row: the text to parse, the fields expected from it, and what toString makes of them.
struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* directory;
  const char* path;
  const char* fragment;
  const char* query;  // decoded entries as "k=v;"
  const char* rebuilt;
};

// Among the rows: of two entries with one key the last counts (a=1&a=2 gives a=2), a key without
// '=' gets an empty value, and "." and ".." parts and doubled slashes leave the path.
TEST(UrlTest, ParsesAndRebuilds) {
  const UrlCase cases[] = {
      {"http://h:80/a", "http", "h", 80, "/", "/a", "", "", "http://h/a"},
      {"http://h:8080/a", "http", "h", 8080, "/", "/a", "", "", "http://h:8080/a"},
      {"https://h:443/", "https", "h", 443, "/", "/", "", "", "https://h/"},
      {"https://h:80/", "https", "h", 80, "/", "/", "", "", "https://h:80/"},
      {"ws://h:80/x", "ws", "h", 80, "/", "/x", "", "", "ws://h:80/x"},
      {"host/path", "", "host", 0, "/", "/path", "", "", "http://host/path"},
      {"HTTP://Host.Example/P", "http", "Host.Example", 0, "/", "/P", "", "", "http://Host.Example/P"},
      {"http://h/p?b=2&a=1#top", "http", "h", 0, "/", "/p", "top", "a=1;b=2;", "http://h/p?a=1&b=2#top"},
      {"http://h?x=1", "http", "h?x=1", 0, "/", "/", "", "", "http://h?x=1/"},
      {"http://h/a/./b//c/../d.m3u8", "http", "h", 0, "/a/b/", "/a/b/d.m3u8", "", "", "http://h/a/b/d.m3u8"},
      {"http://h/p?v=%41&w=a+b", "http", "h", 0, "/", "/p", "", "v=A;w=a b;", "http://h/p?v=A&w=a%20b"},
      {"http://h/p?k&=v&&a=1&a=2", "http", "h", 0, "/", "/p", "", "=v;a=2;k=;", "http://h/p?=v&a=2&k="},
      {"http://h/p?", "http", "h", 0, "/", "/p", "", "", "http://h/p"},
      {"http://h/p#f?a=1", "http", "h", 0, "/", "/p", "f?a=1", "", "http://h/p#f?a=1"},
      {"http://h:1935/live/x/y.ts?k=v", "http", "h", 1935, "/live/x/", "/live/x/y.ts", "", "k=v;",
       "http://h:1935/live/x/y.ts?k=v"},
      {"http://[::1]:8090/live/a.m3u8", "http", "[::1]", 8090, "/live/", "/live/a.m3u8", "", "",
       "http://[::1]:8090/live/a.m3u8"},
      {"rtmp://[2001:db8::7]/live/x", "rtmp", "[2001:db8::7]", 0, "/live/", "/live/x", "", "",
       "rtmp://[2001:db8::7]/live/x"},
      // A text without "//" whose first part is a word reads as a scheme.
      {"localhost:8080/x", "localhost", "8080", 0, "/", "/x", "", "", "localhost://8080/x"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    Url url;
    EXPECT_TRUE(url.parse(c.text));
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.directory, c.directory);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.fragment, c.fragment);
    EXPECT_EQ(queryText(url), c.query);
    EXPECT_EQ(url.toString(), c.rebuilt);
    // The rebuilt text parses to the same URL.
    Url again;
    // Compares texts and not fields, because a field may differ: "host/path" has an empty scheme
    // at first, and "http" once rebuilt and parsed again.
    again.parse(url.toString());
    EXPECT_EQ(again.toString(), url.toString());
  }
}

TEST(UrlTest, CallersChangeFieldsBeforeRebuilding) {
  Url url;
  url.parse("http://cdn.test:8080/live/abc.m3u8?tm=1&key=k#frag");
  // ".m3u8" is 5 characters long: of the 14 in "/live/abc.m3u8" the first 9 stay and ".xml"
  // follows them.
  url.path.replace(url.path.size() - 5, 5, ".xml");
  url.query.clear();
  url.fragment.clear();
  EXPECT_EQ(url.toString(), "http://cdn.test:8080/live/abc.xml");
  EXPECT_EQ(url.queryString(), "");

  url.path = "/slave.m3u8";
  url.query["v"] = "a b&c=d%";
  url.query["w"] = "x/y+z:?#";
  // The key byte 0xE9 sorts after "v" and "w" because std::string compares bytes as unsigned.
  url.query["\xE9"] = "\x01";
  EXPECT_EQ(url.queryString(), "?v=a%20b%26c%3Dd%25&w=x/y+z:?#&%E9=%01");
  EXPECT_EQ(url.toString(), "http://cdn.test:8080/slave.m3u8?v=a%20b%26c%3Dd%25&w=x/y+z:?#&%E9=%01");

  url.query.clear();
  url.fragment = "only";
  EXPECT_EQ(url.queryString(), "#only");
  // An entry with an empty value still writes its key and '='.
  url.query["e"] = "";
  EXPECT_EQ(url.queryString(), "?e=#only");
}

// The second text has no scheme, port, query or fragment, so anything left over from the first
// would show.
TEST(UrlTest, ParseReplacesEveryField) {
  Url url;
  url.parse("https://a:8443/x/y?k=v#f");
  url.parse("h/z");
  EXPECT_EQ(url.scheme, "");
  EXPECT_EQ(url.host, "h");
  EXPECT_EQ(url.port, 0);
  EXPECT_TRUE(url.query.empty());
  EXPECT_EQ(url.fragment, "");
  EXPECT_EQ(url.toString(), "http://h/z");
}

}  // namespace
}  // namespace core::supernode
