/*
 * Checks both incremental parsers by feeding literal HTTP text, mostly cut at many offsets, and
 * comparing what comes out. Two helpers carry the split tests: parseAll() appends the two halves
 * and drains complete requests after each, flattening them to strings through describe(), while
 * parseReply() feeds the halves until the parser finishes and returns the reply, the outcome and
 * the number of body steps. A split test passes only if the result is the same wherever the cut
 * falls, which shows that state left from one call is resumed correctly in the next. Other tests
 * call parseRequestHead() alone or drive a parser by hand, mainly for limits and for behaviour
 * after an error. Limits are tested with sizes built from the header's constants, so they follow a
 * change there.
 */
#include "engine/core/supernode/http_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/common/text.h"

namespace core::supernode {
namespace {

// Feeds the text in two parts split at every offset and collects the
// requests (each as "method url version|params|headers|body").
std::string describe(const HttpRequest& request) {
  // The expected strings of several tests depend on this exact layout: url, version and path, then
  // parameters, headers and body between bars. Both maps iterate in byte order of their keys, so
  // the order in the input is lost and upper case comes before lower case.
  std::string text = request.method + " " + request.url + " " + request.version + " path=" + request.path + "|";
  for (const auto& [key, value] : request.queryParams) text += key + "=" + value + ";";
  text += "|";
  for (const auto& [key, value] : request.headers) text += key + ":" + value + ";";
  text += "|" + request.body;
  return text;
}

// Splits from 0 to input.size() are allowed; at either end one of the two appends is empty. The
// status stored in *last is the one that ended the second drain, so it tells whether the parser is
// waiting or has failed after its last request.
std::vector<std::string> parseAll(const std::string& input, size_t split, HttpRequestParser::Status* last = nullptr) {
  HttpRequestParser parser;
  std::vector<std::string> out;
  HttpRequestParser::Status status = HttpRequestParser::Status::kNeedMore;
  // One append can complete several pipelined requests, so next() is repeated until it returns
  // something else. Each request is turned into a string before the next call, because request()
  // is valid only until then.
  auto drain = [&]() {
    while ((status = parser.next()) == HttpRequestParser::Status::kRequest) out.push_back(describe(parser.request()));
  };
  parser.append(input.data(), split);
  drain();
  parser.append(input.data() + split, input.size() - split);
  drain();
  if (last != nullptr) *last = status;
  return out;
}

TEST(HttpRequestParserTest, ReadsPathQueryAndHeaders) {
  const std::string input =
      "GET /play?url=a%20b&x=1 HTTP/1.1\r\nHost: 127.0.0.1:6990\r\nConnection: keep-alive\r\n\r\n";
  HttpRequestParser parser;
  parser.append(input.data(), input.size());
  ASSERT_EQ(parser.next(), HttpRequestParser::Status::kRequest);
  const HttpRequest& request = parser.request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/play");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.queryParams.at("url"), "a b");
  EXPECT_EQ(request.queryParams.at("x"), "1");
  EXPECT_EQ(request.headers.at("host"), "127.0.0.1:6990");
  EXPECT_EQ(request.headers.at("connection"), "keep-alive");
  EXPECT_TRUE(request.keepAliveAsked);
  // The request took all the bytes, so a second call must ask for more instead of handing out the
  // same request again.
  EXPECT_EQ(parser.next(), HttpRequestParser::Status::kNeedMore);
}

TEST(HttpRequestParserTest, HeadForms) {
  struct Case {
    const char* head;
    const char* expected;  // describe() of the request, or "" for a first line error
  };
  // In the first row the double slash becomes one, "." goes and "b/.." cancels out, leaving /a/c;
  // the fragment stays in the url but is in neither path nor parameters. In the second row '?'
  // comes after '#', so it starts no query. With a=1&a=2&B=%41&c the later a wins, %41 decodes to
  // A, c gets an empty value, and B is listed first by byte order.
  const Case cases[] = {
      {"GET //a/./b/../c?k=1#f HTTP/1.1", "GET /a/c?k=1#f HTTP/1.1 path=/a/c|k=1;||"},
      {"GET /p#f?x=1 HTTP/1.1", "GET /p#f?x=1 HTTP/1.1 path=/p|||"},
      {"GET /p? HTTP/1.1", "GET /p? HTTP/1.1 path=/p|||"},
      {"GET /p?a=1&a=2&B=%41&c HTTP/1.1", "GET /p?a=1&a=2&B=%41&c HTTP/1.1 path=/p|B=A;a=2;c=;||"},
      {"DESCRIBE rtsp://h/s RTSP/1.0", "DESCRIBE rtsp://h/s RTSP/1.0 path=rtsp://h/s|||"},
      // The third part takes the rest of the line.
      {"GET /a b HTTP/1.1", "GET /a b HTTP/1.1 path=/a|||"},
      {"GET /p HTTP/1.1\r\nX-A:  1 \r\nnocolon\r\n:empty\r\nx-a: 2",
       "GET /p HTTP/1.1 path=/p||:empty;nocolon:;x-a:2;|"},
      {"GET /p", ""},
      {"GET", ""},
      {"GET  HTTP/1.1", "GET  HTTP/1.1 path=|||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    HttpRequest request;
    const HttpHeadError error = parseRequestHead(c.head, request);
    // An empty expected string marks a row that must fail. Nothing is asserted about the request's
    // fields after a failure.
    if (*c.expected == '\0') {
      EXPECT_EQ(error, HttpHeadError::kFirstLineError);
      continue;
    }
    ASSERT_EQ(error, HttpHeadError::kNone);
    EXPECT_EQ(describe(request), c.expected);
  }
  HttpRequest request;
  // An empty head has its own error, distinct from a request line with too few parts.
  EXPECT_EQ(parseRequestHead("", request), HttpHeadError::kNoLine);
}

TEST(HttpRequestParserTest, ConnectionHeaderOtherThanKeepAliveAsksToClose) {
  // The value is compared without regard to case, and a missing header counts as keep-alive. The
  // last row shows that the flag sticks: after "close", a later "keep-alive" does not set it back,
  // although for the header map the later duplicate wins.
  const struct {
    const char* head;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive", true},
      {"GET / HTTP/1.1", true},
      {"GET / HTTP/1.1\r\nConnection: close", false},
      {"GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive", false},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    ASSERT_EQ(parseRequestHead(c.head, request), HttpHeadError::kNone);
    EXPECT_EQ(request.keepAliveAsked, c.keepAlive) << c.head;
  }
}

TEST(HttpRequestParserTest, BodiesAndPipelinedRequestsAtEverySplit) {
  // No separator follows a body: "hello" runs straight into "GET", so only the content length
  // tells where the next request begins. Taking one byte too many or too few would spoil the
  // following request line.
  const std::string input =
      "POST /a?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /b?y=2 HTTP/1.1\r\nHost: h\r\n\r\n"
      "PUT /c HTTP/1.1\r\ncontent-length: 1\r\n\r\nZ";
  const std::vector<std::string> expected = {
      "POST /a?x=1 HTTP/1.1 path=/a|x=1;|content-length:5;|hello",
      "GET /b?y=2 HTTP/1.1 path=/b|y=2;|host:h;|",
      "PUT /c HTTP/1.1 path=/c||content-length:1;|Z",
  };
  // The upper bound is included so that the whole input also arrives in the first append.
  for (size_t split = 0; split <= input.size(); ++split) {
    HttpRequestParser::Status last;
    EXPECT_EQ(parseAll(input, split, &last), expected) << "split at " << split;
    EXPECT_EQ(last, HttpRequestParser::Status::kNeedMore);
  }
}

TEST(HttpRequestParserTest, BareLineFeedHeadsEndAtTheirEmptyLineAtEverySplit) {
  // The heads end in "\n\n", "\n\r\n" and "\r\n\r\n". A search for the last form alone would find
  // it only at the very end and take all three requests as one head. Some splits cut inside these
  // endings, so the resumed search must still see the bytes before the cut.
  const std::string input =
      "GET /a HTTP/1.0\nHost: h\n\n"
      "POST /b HTTP/1.1\r\nContent-Length: 2\n\r\nok"
      "GET /c HTTP/1.1\r\n\r\n";
  const std::vector<std::string> expected = {
      "GET /a HTTP/1.0 path=/a||host:h;|",
      "POST /b HTTP/1.1 path=/b||content-length:2;|ok",
      "GET /c HTTP/1.1 path=/c|||",
  };
  for (size_t split = 0; split <= input.size(); ++split) {
    HttpRequestParser::Status last;
    EXPECT_EQ(parseAll(input, split, &last), expected) << "split at " << split;
    EXPECT_EQ(last, HttpRequestParser::Status::kNeedMore);
  }
}

TEST(HttpRequestParserTest, AmbiguousBodyLengthsAreRefused) {
  const struct {
    const char* head;
    HttpRequestParser::Status status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HttpRequestParser::Status::kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       HttpRequestParser::Status::kBadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n", HttpRequestParser::Status::kRequest},
  };
  for (const auto& c : cases) {
    HttpRequestParser parser;
    parser.append(c.head, std::strlen(c.head));
    EXPECT_EQ(parser.next(), c.status) << c.head;
  }
}

TEST(HttpRequestParserTest, BodyCompletesOnlyWithItsLastByte) {
  HttpRequestParser parser;
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd";
  parser.append(head.data(), head.size());
  // Four of the five announced bytes are there; the parser must hold the request back and not hand
  // out a short body.
  EXPECT_EQ(parser.next(), HttpRequestParser::Status::kNeedMore);
  parser.append("e", 1);
  ASSERT_EQ(parser.next(), HttpRequestParser::Status::kRequest);
  EXPECT_EQ(parser.request().body, "abcde");
}

TEST(HttpRequestParserTest, ContentLengthChecks) {
  const struct {
    const char* value;
    HttpRequestParser::Status status;
  } cases[] = {
      {"0", HttpRequestParser::Status::kRequest},
      {"65536", HttpRequestParser::Status::kNeedMore},
      {"65537", HttpRequestParser::Status::kBodyTooLarge},
      {"99999999999999999999999", HttpRequestParser::Status::kBodyTooLarge},
      {"-1", HttpRequestParser::Status::kBadContentLength},
      {"abc", HttpRequestParser::Status::kBadContentLength},
      {"5x", HttpRequestParser::Status::kBadContentLength},
      {"", HttpRequestParser::Status::kBadContentLength},
      {"0x10", HttpRequestParser::Status::kBadContentLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    HttpRequestParser parser;
    const std::string input = std::string("POST / HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\n";
    parser.append(input.data(), input.size());
    EXPECT_EQ(parser.next(), c.status);
    // For both kinds of failure the refused text is kept as it was written and the head remains
    // readable, so the owner can log them and still knows the version.
    if (c.status != HttpRequestParser::Status::kRequest && c.status != HttpRequestParser::Status::kNeedMore) {
      EXPECT_EQ(parser.badContentLength(), c.value);
      EXPECT_EQ(parser.request().version, "HTTP/1.1");
      // A failed parser stays failed.
      parser.append("GET / HTTP/1.1\r\n\r\n", 18);
      // The bytes just appended form a valid request, yet the old error comes back: after a
      // refused length there is no known point at which to resume.
      EXPECT_EQ(parser.next(), c.status);
    }
  }
}

TEST(HttpRequestParserTest, HeadLengthLimit) {
  // Exactly the limit without a blank line waits; one byte more fails.
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(kHttpMaxHeadLength - 19, 'a');
  ASSERT_EQ(head.size(), kHttpMaxHeadLength);
  HttpRequestParser parser;
  parser.append(head.data(), head.size());
  EXPECT_EQ(parser.next(), HttpRequestParser::Status::kNeedMore);
  parser.append("\r\n\r\n", 4);
  EXPECT_EQ(parser.next(), HttpRequestParser::Status::kRequest);

  HttpRequestParser tooLong;
  head.push_back('a');
  // No blank line is needed for the failure: once more than the limit is at hand without one, the
  // head cannot fit. The reported length is the number of bytes at hand, 102401.
  tooLong.append(head.data(), head.size());
  EXPECT_EQ(tooLong.next(), HttpRequestParser::Status::kHeadTooLarge);
  EXPECT_EQ(tooLong.errorLength(), kHttpMaxHeadLength + 1);
}

TEST(HttpRequestParserTest, ManySmallAppendsFindTheBlankLine) {
  // The blank line split over appends is found without rescanning from the
  // start each time.
  const std::string input = "GET /x HTTP/1.1\r\nA: b\r\n\r\n";
  HttpRequestParser parser;
  for (size_t i = 0; i < input.size(); ++i) {
    parser.append(input.data() + i, 1);
    const HttpRequestParser::Status status = parser.next();
    EXPECT_EQ(status, i + 1 == input.size() ? HttpRequestParser::Status::kRequest : HttpRequestParser::Status::kNeedMore);
  }
  // Still valid here, since the loop's last call to next() was the one that produced the request.
  EXPECT_EQ(parser.request().path, "/x");
}

// Reply parsing.

struct ReplyResult {
  HttpReplyParser::Feed feed = HttpReplyParser::Feed::kNeedMore;
  HttpReply reply;
  // How often the body callback ran. It stays 0 for a reply with a content encoding.
  int bodySteps = 0;
  HttpReplyParser::Error error = HttpReplyParser::Error::kNone;
};

// With head set, the reply is treated as the answer to a HEAD request; with atEnd set, the end of
// the stream is signalled after the last byte. The parser writes through a pointer into result,
// which is declared first and so outlives it.
ReplyResult parseReply(const std::string& input, size_t split, bool head = false, bool atEnd = false) {
  ReplyResult result;
  HttpReplyParser parser;
  parser.reset(&result.reply, head);
  auto step = [&result]() {
    ++result.bodySteps;
    return true;
  };
  result.feed = parser.feed(input.data(), split, step);
  // The second part is fed only if the first left the reply unfinished. A late split may complete
  // the reply early, and the bytes behind it are then never fed.
  if (result.feed == HttpReplyParser::Feed::kNeedMore) result.feed = parser.feed(input.data() + split, input.size() - split, step);
  if (atEnd && result.feed == HttpReplyParser::Feed::kNeedMore && parser.finishAtEnd()) {
    result.feed = HttpReplyParser::Feed::kComplete;
  }
  // The feed result says only that something failed; the reason has to be fetched from the parser
  // before it goes out of scope.
  result.error = parser.error();
  return result;
}

TEST(HttpReplyParserTest, StatusLineAndHeaders) {
  // The length of 3 ends the body at "abc", and "EXTRA" must not leak into it. The encoding name
  // is lower-cased, but the body is stored as received and not inflated.
  const std::string input =
      "HTTP/1.1 206 Partial Content\r\nServer: nginx\r\nContent-Length: 3\r\nContent-Range: bytes 0-2/10\r\n"
      "Content-Encoding: GZIP\r\n\r\nabcEXTRA";
  for (size_t split = 0; split <= input.size(); ++split) {
    const ReplyResult result = parseReply(input, split);
    ASSERT_EQ(result.feed, HttpReplyParser::Feed::kComplete) << split;
    EXPECT_EQ(result.reply.version, "HTTP/1.1");
    EXPECT_EQ(result.reply.statusCode, 206);
    EXPECT_EQ(result.reply.statusText, "Partial Content");
    EXPECT_EQ(result.reply.serverName, "nginx");
    EXPECT_EQ(result.reply.contentLength, 3);
    EXPECT_EQ(result.reply.contentEncoding, "gzip");
    EXPECT_EQ(result.reply.headers.at("content-range"), "bytes 0-2/10");
    EXPECT_EQ(result.reply.body, "abc");
    EXPECT_EQ(result.bodySteps, 0);  // encoded bodies are not handed out in steps
  }
}

TEST(HttpReplyParserTest, StatusLineForms) {
  const struct {
    const char* line;
    int code;
    const char* text;
    bool ok;
  } cases[] = {
      {"HTTP/1.0 200", 200, "", true},
      {"HTTP/1.1 404 Not  Found ", 404, "Not  Found", true},
      {"HTTP/1.1 abc OK", 0, "OK", true},
      {"HTTP/1.1", -1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The zero length lets the reply complete with its head; without it the body would run to the
    // end of the stream and the feed would ask for more.
    const ReplyResult result = parseReply(std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n", 0);
    EXPECT_EQ(result.feed, c.ok ? HttpReplyParser::Feed::kComplete : HttpReplyParser::Feed::kError);
    EXPECT_EQ(result.reply.statusCode, c.code);
    EXPECT_EQ(result.reply.statusText, c.text);
    if (!c.ok) {
      EXPECT_EQ(result.error, HttpReplyParser::Error::kFirstLineError);
    }
  }
  EXPECT_EQ(parseReply("\r\n\r\n", 0).error, HttpReplyParser::Error::kNoLine);
}

TEST(HttpReplyParserTest, ChunkedBodyAtEverySplit) {
  // The zero chunk completes the body without its final line end.
  const std::string input =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n5;name=value\r\nHELLO\r\n0\r\n";
  for (size_t split = 0; split <= input.size(); ++split) {
    const ReplyResult result = parseReply(input, split);
    ASSERT_EQ(result.feed, HttpReplyParser::Feed::kComplete) << split;
    EXPECT_TRUE(result.reply.chunked);
    EXPECT_EQ(result.reply.body, "abcdefghijklmnopqrstuvwxyzHELLO");
    // The count is the same at every split, so a chunk cut in two is reported once, when it is
    // whole, and not once per feed.
    EXPECT_EQ(result.bodySteps, 3);  // two chunks and the last chunk
  }
}

// A chunk's extensions are skipped within the bound of its line, fed in
// the client's reads; a longer line fails as soon as it passes the bound.
TEST(HttpReplyParserTest, ChunkExtensionsWithinTheLineBound) {
  // This text is 30 bytes long, written as "1e" in hexadecimal. Two digits and the ';' take 3
  // bytes of the chunk line, which is where the 3 in the sizes below comes from; a body needing
  // another number of digits would shift the bound.
  const std::string body = "{\"location\":\"http://a/b.m3u8\"}";
  const auto answer = [&](size_t extension) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + core::common::format("%zx", body.size()) + ";" +
           std::string(extension, 'e') + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  // The lines come to exactly 4096 bytes, to 4097, and to far more than the bound.
  for (const size_t extension : {kHttpMaxChunkLineLength - 3, kHttpMaxChunkLineLength - 2, size_t{200 * 1024}}) {
    SCOPED_TRACE(extension);
    const std::string input = answer(extension);
    const bool within = extension < kHttpMaxChunkLineLength - 2;  // with the size and the ';'
    for (const size_t piece : {size_t{1000}, size_t{10240}, input.size()}) {
      HttpReply reply;
      HttpReplyParser parser;
      parser.reset(&reply, false);
      HttpReplyParser::Feed feed = HttpReplyParser::Feed::kNeedMore;
      size_t at = 0;
      for (; at < input.size() && feed == HttpReplyParser::Feed::kNeedMore; at += piece)
        feed = parser.feed(input.data() + at, std::min(piece, input.size() - at));
      if (within) {
        EXPECT_EQ(feed, HttpReplyParser::Feed::kComplete) << piece;
        EXPECT_EQ(reply.body, body);
      } else {
        EXPECT_EQ(feed, HttpReplyParser::Feed::kError) << piece;
        EXPECT_EQ(parser.error(), HttpReplyParser::Error::kChunkLineTooLong);
        // The reply head takes 47 bytes, so the line passes its bound within the first 48 + 4096 +
        // 1 bytes. The counter moves in whole pieces, which allows one piece more. With pieces of
        // 1000 the feed must fail by 5000 bytes, even when the line is 200 KiB long.
        EXPECT_LE(at, 48 + kHttpMaxChunkLineLength + 1 + piece) << "not refused once past the bound";
      }
    }
  }
}

// A body of announced length ends with it: a length that is no number, or
// more than any body may hold, fails with the head (read to the end of the
// stream instead, it would wait for a close); a chunked body ends by itself
// whatever length stands beside it.
TEST(HttpReplyParserTest, ContentLengthForms) {
  struct Row {
    std::string length;
    bool chunked;
    HttpReplyParser::Error error;
    int32_t contentLength;
  };
  // A list of equal values such as "5, 5" counts as one length, while differing values or a sign
  // are refused. 2147483648 is one more than the int32_t field can hold, so it is too large, as is
  // a number with more digits. Beside chunking even a bad length is ignored and the field stays
  // -1.
  const Row rows[] = {
      {"5", false, HttpReplyParser::Error::kNone, 5},
      {"005", false, HttpReplyParser::Error::kNone, 5},
      {"5, 5", false, HttpReplyParser::Error::kNone, 5},
      {"5, 6", false, HttpReplyParser::Error::kBadContentLength, -1},
      {"-1", false, HttpReplyParser::Error::kBadContentLength, -1},
      {"+5", false, HttpReplyParser::Error::kBadContentLength, -1},
      {"5 bytes", false, HttpReplyParser::Error::kBadContentLength, -1},
      {"", false, HttpReplyParser::Error::kBadContentLength, -1},
      {"12345678901234567890123456", false, HttpReplyParser::Error::kBodyTooLarge, -1},
      {"2147483648", false, HttpReplyParser::Error::kBodyTooLarge, -1},
      {"-1", true, HttpReplyParser::Error::kNone, -1},
      {"12345678901234567890123456", true, HttpReplyParser::Error::kNone, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length + (row.chunked ? ", chunked" : ""));
    const std::string head = "HTTP/1.1 200 OK\r\n" + std::string(row.chunked ? "Transfer-Encoding: chunked\r\n" : "") +
                             "Content-Length: " + row.length + "\r\n\r\n";
    const std::string input = head + (row.chunked ? "5\r\nhello\r\n0\r\n" : "hello");
    // The cuts put everything in the second feed, hold back the last byte of the blank line, part
    // head from body, and put everything in the first feed.
    for (const size_t split : {size_t{0}, head.size() - 1, head.size(), input.size()}) {
      HttpReply reply;
      HttpReplyParser parser;
      parser.reset(&reply, false);
      HttpReplyParser::Feed feed = parser.feed(input.data(), split);
      if (feed == HttpReplyParser::Feed::kNeedMore) feed = parser.feed(input.data() + split, input.size() - split);
      EXPECT_EQ(parser.error(), row.error) << split;
      if (row.error == HttpReplyParser::Error::kNone) {
        EXPECT_EQ(feed, HttpReplyParser::Feed::kComplete) << split;
        EXPECT_EQ(reply.body, "hello");
        EXPECT_EQ(reply.contentLength, row.chunked ? -1 : row.contentLength);
        EXPECT_EQ(parser.contentLengthText(), "");
      } else {
        EXPECT_EQ(feed, HttpReplyParser::Feed::kError) << split;
        // Even when "hello" arrives in the same feed as the head, none of it is stored, because
        // the failure comes at the head.
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(parser.contentLengthText(), row.length);
      }
    }
  }
}

TEST(HttpReplyParserTest, BodyToTheEndOfTheStream) {
  const std::string input = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\npart one, part two";
  const ReplyResult waiting = parseReply(input, 10);
  EXPECT_EQ(waiting.feed, HttpReplyParser::Feed::kNeedMore);
  // The body is already in the reply while the parser still waits; only the end of the stream can
  // tell that nothing more follows.
  EXPECT_EQ(waiting.reply.body, "part one, part two");
  const ReplyResult ended = parseReply(input, 10, false, true);
  EXPECT_EQ(ended.feed, HttpReplyParser::Feed::kComplete);

  // The end of the stream before the head, or inside a chunked or sized
  // body, completes nothing.
  for (const std::string& cut : {std::string("HTTP/1.1 200 OK\r\n"),
                                 std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
                                 std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n")}) {
    // In the last text the chunk itself is whole, but the zero chunk has not come, so the reply
    // counts as cut off.
    EXPECT_EQ(parseReply(cut, 0, false, true).feed, HttpReplyParser::Feed::kNeedMore) << cut;
  }
}

TEST(HttpReplyParserTest, HeadRequestCompletesWithItsHead) {
  for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    const ReplyResult result = parseReply(head, 0, true);
    EXPECT_EQ(result.feed, HttpReplyParser::Feed::kComplete) << head;
    // The announced 1000 is replaced by 0, as no body follows; the chunked head gives 0 as well,
    // not the usual -1 for a length that was not announced.
    EXPECT_EQ(result.reply.contentLength, 0);
    EXPECT_EQ(result.reply.body, "");
  }
}

TEST(HttpReplyParserTest, HeadLengthLimit) {
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(kHttpMaxHeadLength, 'a');
  const ReplyResult result = parseReply(head, 0);
  EXPECT_EQ(result.feed, HttpReplyParser::Feed::kError);
  EXPECT_EQ(result.error, HttpReplyParser::Error::kHeadTooLarge);
}

TEST(HttpReplyParserTest, BodyLimitIs64MiB) {
  const std::string chunk(1 << 20, 'x');
  for (const size_t length : {kHttpMaxReplyBodyLength, kHttpMaxReplyBodyLength + 1}) {
    SCOPED_TRACE(length);
    HttpReply reply;
    HttpReplyParser parser;
    parser.reset(&reply, false);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    HttpReplyParser::Feed feed = parser.feed(head.data(), head.size());
    size_t sent = 0;
    while (feed == HttpReplyParser::Feed::kNeedMore && sent < length) {
      // At the limit 64 pieces of 1 MiB fill the body exactly; for one byte more the last piece
      // would be a single byte. The loop also ends as soon as the parser fails, so the test does
      // not rely on when the excess is noticed.
      const size_t n = std::min(chunk.size(), length - sent);
      feed = parser.feed(chunk.data(), n);
      sent += n;
    }
    if (length == kHttpMaxReplyBodyLength) {
      EXPECT_EQ(feed, HttpReplyParser::Feed::kComplete);
      EXPECT_EQ(reply.body.size(), length);
    } else {
      EXPECT_EQ(feed, HttpReplyParser::Feed::kError);
      EXPECT_EQ(parser.error(), HttpReplyParser::Error::kBodyTooLarge);
    }
  }

  // A chunk announcing more than the limit fails before its data arrives,
  // and so does a body without length that grows beyond it.
  const ReplyResult chunked =
      parseReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nabc", 0);
  // Hexadecimal 4000001 is 67108865, one more than the limit, and only three bytes of data were
  // fed.
  EXPECT_EQ(chunked.error, HttpReplyParser::Error::kChunkTooLarge);
  // Twenty hexadecimal digits need 80 bits. The size must be refused as too large and must not
  // wrap to a small number that would pass the limit.
  const ReplyResult huge = parseReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", 0);
  EXPECT_EQ(huge.error, HttpReplyParser::Error::kChunkTooLarge);

  HttpReply reply;
  HttpReplyParser parser;
  parser.reset(&reply, false);
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  parser.feed(head.data(), head.size());
  HttpReplyParser::Feed feed = HttpReplyParser::Feed::kNeedMore;
  // Because the comparison includes the limit, up to 65 pieces are fed: the 64th fills the body to
  // the limit and the 65th goes beyond it. The bound also keeps the loop from running on if the
  // parser never failed.
  for (size_t sent = 0; feed == HttpReplyParser::Feed::kNeedMore && sent <= kHttpMaxReplyBodyLength; sent += chunk.size()) {
    feed = parser.feed(chunk.data(), chunk.size());
  }
  EXPECT_EQ(parser.error(), HttpReplyParser::Error::kEofBodyTooLarge);
}

TEST(HttpReplyParserTest, StoppingInsideABodyStepLeavesTheRest) {
  HttpReply reply;
  HttpReplyParser parser;
  parser.reset(&reply, false);
  const std::string input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n";
  int steps = 0;
  // The callback counts to 1 and returns false on its first run. The second chunk is in the same
  // buffer, but it must neither reach the body nor cause another call.
  EXPECT_EQ(parser.feed(input.data(), input.size(), [&steps]() { return ++steps < 1; }), HttpReplyParser::Feed::kStopped);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(reply.body, "a");
}

}  // namespace
}  // namespace core::supernode
