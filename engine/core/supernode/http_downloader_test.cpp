/*
 * Drives the downloader through one event loop, mostly against servers on the loopback address,
 * and checks the bytes it sends, the reply it hands over and the lines it logs. The fixture owns
 * the loop, a listener that records callbacks, and two servers started on first use: one plays
 * back scripted raw bytes, the other runs route handlers. A test asks for a URL first, which
 * starts the server, then sets the script or the routes, then starts the download and turns the
 * loop until the listener has heard the result. Settings made on a task stay for its later
 * downloads, so tests that reuse one reset what the next step must not inherit.
 */
#include "engine/core/supernode/http_downloader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/compression.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_server.h"
#include "engine/core/supernode/http_test_support.h"
#include "engine/core/supernode/playlist_limits.h"

namespace core::supernode {
namespace {

using testing_http::LogCapture;
using testing_http::ScriptedServer;
using testing_http::Routes;

// Keeps what the task reported and then runs an optional hook. The hook comes last in both
// callbacks, so the counters are already up to date when it closes or restarts the task.
class Recorder : public HttpDownloaderListener {
 public:
  int32_t onHttpDownloadData(HttpDownloader* downloader) override {
    // Stores the whole body length so far, not the size of the new piece, so the last entry equals
    // the full body once a plain reply is complete. The list is not cleared between downloads.
    dataSizes.push_back(downloader->response.body.size());
    if (onData) onData(downloader);
    return 0;
  }
  void onHttpDownloadCompleted(HttpDownloader* downloader) override {
    ++completions;
    // Sampled before the hook runs, because a hook that restarts the task would change the answer.
    closedAtCompletion = downloader->isClosed();
    if (onCompleted) onCompleted(downloader);
  }
  int completions = 0;
  bool closedAtCompletion = false;
  std::vector<size_t> dataSizes;
  // Both hooks may stay empty; they are tested before each call, since calling an empty
  // std::function throws.
  std::function<void(HttpDownloader*)> onData;
  std::function<void(HttpDownloader*)> onCompleted;
};

// Member order matters here: members are destroyed in reverse, so the downloader declared last
// goes before the servers, the listener and the loop it refers to.
class HttpDownloaderTest : public ::testing::Test {
 protected:
  // Drops the task and the servers while the loop still exists, then lets the loop run what their
  // closing left queued. An outstanding operation can hold its object beyond the reset, and poll
  // gives such handlers a chance to finish.
  void TearDown() override {
    downloader.reset();
    server.reset();
    scripted.reset();
    // A loop that has stopped runs nothing until it is restarted, so without this the poll would
    // return at once.
    io.restart();
    io.poll();
  }

  // The server is created by the first call and kept, so later calls give the same port. Calling
  // it with an empty path is the way to start the server before its script is filled in.
  std::string scriptedUrl(const std::string& path) {
    if (!scripted) scripted = std::make_unique<ScriptedServer>(io);
    return "http://127.0.0.1:" + std::to_string(scripted->port()) + path;
  }
  // Starts the routing server once and remembers its port. It holds a pointer to routes, so
  // handlers added after the start are still found.
  std::string serverUrl(const std::string& path) {
    if (!server) {
      server = std::make_unique<HttpServer>("TEST", io, &routes);
      uint32_t port = 0;
      // Port 0 leaves the choice to the system, and start writes the chosen port back into the
      // variable. EXPECT is used because ASSERT can only return from a void function.
      EXPECT_TRUE(server->start("127.0.0.1", port, false, true));
      serverPort = static_cast<uint16_t>(port);
    }
    return "http://127.0.0.1:" + std::to_string(serverPort) + path;
  }
  // Starts the download and runs the loop until the listener heard of it.
  void fetch(const std::string& url) {
    downloader->start(url);
    // The condition looks at the counter, not at this particular download: a count left over from
    // an earlier fetch is met at once, before anything has happened. Tests that fetch again
    // therefore set completions to 0 first.
    EXPECT_TRUE(common::runUntil(io, [&] { return recorder.completions > 0; })) << url;
  }
  // The request line and head lines the scripted server saw last.
  std::string lastRequest() const { return scripted->requests.empty() ? std::string() : scripted->requests.back(); }

  LogCapture log;
  boost::asio::io_context io;
  Recorder recorder;
  Routes routes;
  std::unique_ptr<HttpServer> server;
  uint16_t serverPort = 0;
  std::unique_ptr<ScriptedServer> scripted;
  // Held by a shared_ptr because the task needs shared ownership of itself before start. The
  // initialiser uses io and recorder, which are declared above and so exist already.
  std::shared_ptr<HttpDownloader> downloader = std::make_shared<HttpDownloader>(io, &recorder);
};

TEST_F(HttpDownloaderTest, SendsTheRequestHead) {
  const std::string base = scriptedUrl("");
  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  const std::string host = "127.0.0.1:" + std::to_string(scripted->port());
  struct Case {
    std::string url;
    std::function<void(HttpDownloader&)> setup;
    std::string expected;
  };
  // Each expected text is compared as a prefix. The rows that end in a blank line pin the whole
  // head and its order, the others only the lines they are about: an empty path becomes "/", a
  // space becomes %20, and a direct host replaces the URL's host in the Host header too.
  const Case cases[] = {
      {base + "/x?y=1", nullptr,
       "GET /x?y=1 HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: */*\r\nUser-Agent: SuperNode Downloader/0.9.76\r\nAccept-Encoding: gzip,deflate\r\n"
           "Connection: close\r\n\r\n"},
      {base, nullptr, "GET / HTTP/1.1\r\nHost: " + host + "\r\n"},
      {base + "/a b/c d.ts", nullptr, "GET /a%20b/c%20d.ts HTTP/1.1\r\n"},
      {base + "/h",
       [](HttpDownloader& d) {
         d.method = "HEAD";
         d.requestVersion = "HTTP/1.0";
         d.acceptEncoding = false;
         // The headers sit in a std::map, so they go out sorted by name after the task's own:
         // A-First precedes Range although it is written second here.
         d.requestHeaders = {{"Range", "bytes=0-1"}, {"A-First", "1"}};
       },
       "HEAD /h HTTP/1.0\r\nHost: " + host +
           "\r\nAccept: */*\r\nUser-Agent: SuperNode Downloader/0.9.76\r\nAccept-Encoding: none\r\nConnection: "
           "close\r\nA-First: 1\r\nRange: bytes=0-1\r\n\r\n"},
      {"http://media.example:" + std::to_string(scripted->port()) + "/d",
       [](HttpDownloader& d) { d.directHost = "127.0.0.1"; }, "GET /d HTTP/1.1\r\nHost: " + host + "\r\n"},
      {base + "/p", [](HttpDownloader& d) { d.method = "POST"; d.requestBody = "k=v"; },
       "POST /p HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: */*\r\nUser-Agent: SuperNode Downloader/0.9.76\r\nAccept-Encoding: gzip,deflate\r\n"
           "Connection: close\r\nContent-Length: 3\r\n\r\nk=v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new task for each row, since the method, version and headers set by one row would
    // otherwise carry over to the next.
    downloader = std::make_shared<HttpDownloader>(io, &recorder);
    if (c.setup) c.setup(*downloader);
    recorder.completions = 0;
    fetch(c.url);
    EXPECT_TRUE(downloader->success);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(lastRequest().rfind(c.expected, 0), 0u) << lastRequest();
  }
}

// A reply to HEAD may announce a length without sending a body. The task must finish with the head
// and report length 0, not wait for the 1000 bytes announced.
TEST_F(HttpDownloaderTest, HeadRequestCompletesWithTheHead) {
  const std::string url = scriptedUrl("/h");
  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"};
  // With the connection left open, the completion can't come from the server closing it; it has to
  // come from the head alone.
  scripted->keepOpen = true;
  downloader->method = "HEAD";
  fetch(url);
  EXPECT_TRUE(downloader->success);
  EXPECT_EQ(downloader->response.contentLength, 0);
  EXPECT_EQ(downloader->response.body, "");
}

// The scripted server plays the proxy here. The request line must carry the absolute URL, and
// media.example is never looked up on this side because the connection goes to the proxy's
// address.
TEST_F(HttpDownloaderTest, GoesThroughTheGlobalProxy) {
  const std::string proxyUrl = scriptedUrl("");
  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  // The proxy setting lives in a process-wide instance, so it is created for this test and
  // destroyed at its end; left behind, it would send the downloads of later tests through a proxy
  // that is gone.
  ASSERT_TRUE(Enviroment::createInstance());
  Enviroment::instance()->setGlobalProxy(proxyUrl);
  struct Case {
    std::string url;
    std::string directHost;
    std::string expected;
  };
  // The third row shows that a direct host rewrites the absolute URL as well as the Host header,
  // and that its query goes out sorted: "b=2&a=1" becomes "a=1&b=2".
  const Case cases[] = {
      {"http://media.example/x?y=1", "", "GET http://media.example/x?y=1 HTTP/1.1\r\nHost: media.example\r\n"},
      {"http://media.example:8080/x", "", "GET http://media.example:8080/x HTTP/1.1\r\nHost: media.example:8080\r\n"},
      {"http://media.example:8080/x?b=2&a=1", "10.1.2.3",
       "GET http://10.1.2.3:8080/x?a=1&b=2 HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    recorder.completions = 0;
    // Set for every row, the empty ones included, because all rows share one task and would
    // inherit the previous host.
    downloader->directHost = c.directHost;
    fetch(c.url);
    EXPECT_TRUE(downloader->success);
    EXPECT_TRUE(downloader->usingProxy);
    EXPECT_EQ(lastRequest().rfind(c.expected, 0), 0u) << lastRequest();
    EXPECT_NE(lastRequest().find("\r\nProxy-Connection: close\r\n"), std::string::npos);
    // The leading line break is part of the search on purpose: "Proxy-Connection:" contains
    // "Connection:" and would otherwise match.
    EXPECT_EQ(lastRequest().find("\r\nConnection:"), std::string::npos);
  }
  // Without the proxy the URL's own host is asked.
  downloader->useProxy = false;
  downloader->directHost.clear();
  recorder.completions = 0;
  fetch(proxyUrl + "/direct");
  EXPECT_FALSE(downloader->usingProxy);
  EXPECT_EQ(lastRequest().rfind("GET /direct HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(log.contains("proxy(disabled)"));
  Enviroment::destroyInstance();
}

// A chain of 302 and 303 is followed to its end, while a 301 is delivered as it is. The relative
// target "next?step=2" is read against "/start" and becomes "/next?step=2".
TEST_F(HttpDownloaderTest, FollowsFoundAndSeeOtherRedirects) {
  serverUrl("");
  routes.routes["/start"] = [](HttpConnection* c) { return c->sendRedirect(302, "Found", "", "next?step=2"); };
  routes.routes["/next"] = [](HttpConnection* c) { return c->sendRedirect(303, "See Other", "", "/final"); };
  routes.routes["/final"] = [](HttpConnection* c) { return c->sendResponse(200, "OK", "", "arrived"); };
  routes.routes["/moved"] = [](HttpConnection* c) { return c->sendRedirect(301, "Moved Permanently", "", "/final"); };
  fetch(serverUrl("/start"));
  EXPECT_TRUE(downloader->success);
  EXPECT_EQ(downloader->response.statusCode, 200);
  EXPECT_EQ(downloader->response.body, "arrived");
  EXPECT_EQ(downloader->url, serverUrl("/final"));
  EXPECT_EQ(downloader->redirectCount, 2);
  // Three exchanges took place, but the listener hears one completion for the whole chain.
  EXPECT_EQ(recorder.completions, 1);
  EXPECT_TRUE(log.contains("Download auto redirect, url(" + serverUrl("/start") + ") to(" + serverUrl("/next?step=2") +
                           "), redirect 1 times"));

  recorder.completions = 0;
  fetch(serverUrl("/moved"));
  EXPECT_EQ(downloader->response.statusCode, 301);
  // The count is 0 again although the earlier chain reached 2: a start by the caller clears it,
  // only the task's own redirects carry it on.
  EXPECT_EQ(downloader->redirectCount, 0);

  recorder.completions = 0;
  downloader->autoRedirect = false;
  fetch(serverUrl("/start"));
  // With following switched off, even a 302 is the final result.
  EXPECT_EQ(downloader->response.statusCode, 302);
}

// A URL whose host is an IPv6 address in its brackets is fetched from that
// address at once, the brackets kept in the Host header and in the
// redirects read against it.
TEST_F(HttpDownloaderTest, FetchesFromAnIPv6AddressInBrackets) {
  // Built by hand because serverUrl binds the IPv4 loopback address. It goes into the fixture's
  // member so that TearDown still releases it.
  server = std::make_unique<HttpServer>("TEST", io, &routes);
  uint32_t port = 0;
  // A machine without an IPv6 loopback can't run this test, so a failed start skips it instead of
  // failing.
  if (!server->start("::1", port, false, true)) GTEST_SKIP() << "no IPv6 loopback here";
  std::vector<std::string> hosts;
  routes.routes["/start"] = [&hosts](HttpConnection* c) {
    hosts.push_back(c->headers["host"]);
    return c->sendRedirect(302, "Found", "", "next");
  };
  routes.routes["/next"] = [&hosts](HttpConnection* c) {
    hosts.push_back(c->headers["host"]);
    return c->sendResponse(200, "OK", "", "arrived");
  };
  const std::string authority = "[::1]:" + std::to_string(port);
  fetch("http://" + authority + "/start");
  EXPECT_TRUE(downloader->success) << log.all();
  EXPECT_EQ(downloader->response.body, "arrived");
  EXPECT_EQ(downloader->url, "http://" + authority + "/next");
  // One entry per request, so this checks the brackets both in the first Host header and in the
  // one after the redirect.
  EXPECT_EQ(hosts, (std::vector<std::string>{authority, authority}));
  EXPECT_EQ(downloader->serverAddress, authority);
  // An address literal needs no look-up, so the duration is a measured 0 and not the -1 that means
  // unmeasured.
  EXPECT_EQ(downloader->resolveDuration, 0);
}

TEST(HttpDownloaderAddressTest, RestrictedAddresses) {
  const struct {
    const char* address;
    bool restricted;
  } cases[] = {
      {"127.0.0.1", true},   {"127.3.4.5", true},    {"0.0.0.0", true},        {"0.1.2.3", true},
      {"224.0.0.1", true},   {"239.255.255.250", true}, {"255.255.255.255", true}, {"::1", true},
      {"::", true},          {"ff02::1", true},      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},
      {"192.168.1.1", false}, {"8.8.8.8", false},    {"240.0.0.1", false},     {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRestrictedAddress(boost::asio::ip::make_address(c.address)), c.restricted) << c.address;
  }
}

// The limit counts redirects followed, not requests: the first request plus 20 followed redirects
// make 21 hops. The 302 of the last hop is then handed over as an ordinary reply, with success
// true because it arrived whole.
TEST_F(HttpDownloaderTest, TheTwentyFirstRedirectIsDelivered) {
  int hops = 0;
  serverUrl("");
  routes.routes["/loop"] = [&hops](HttpConnection* c) {
    ++hops;
    return c->sendRedirect(302, "Found", "", "/loop");
  };
  fetch(serverUrl("/loop"));
  EXPECT_EQ(hops, 21);
  EXPECT_TRUE(downloader->success);
  EXPECT_EQ(downloader->response.statusCode, 302);
  EXPECT_EQ(downloader->redirectCount, 20);
  EXPECT_EQ(recorder.completions, 1);
}

TEST_F(HttpDownloaderTest, RefusesHttpsAndControlBytesWithoutSending) {
  const std::string base = scriptedUrl("");
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    const char* line;
  };
  // The URLs point at the scripted server, even the https one, so a request sent by mistake would
  // show up in its connection count. The rows put the bad bytes in the target, in a header value
  // and in a header name, where a space is enough to refuse it.
  const Case cases[] = {
      {"https://127.0.0.1:" + std::to_string(scripted->port()) + "/x", {}, "https is not supported"},
      {base + "/x\r\nX-Injected: 1", {}, "control bytes in the request"},
      {base + "/x", {{"Range", "bytes=0-1\r\nX-Injected: 1"}}, "control bytes in the request"},
      {base + "/x", {{"Bad Name", "1"}}, "control bytes in the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    recorder.completions = 0;
    downloader->requestHeaders = c.headers;
    downloader->start(c.url);
    EXPECT_EQ(recorder.completions, 0);  // never from inside start
    EXPECT_TRUE(common::runUntil(io, [&] { return recorder.completions == 1; }));
    EXPECT_FALSE(downloader->success);
    // Status -1 is what a task shows when no reply head was read.
    EXPECT_EQ(downloader->response.statusCode, -1);
    EXPECT_TRUE(log.contains(c.line)) << log.all();
  }
  io.restart();
  // Gives a stray connection 20 ms to arrive before the count is checked; checked at once, a late
  // one would go unnoticed.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(scripted->connections, 0);
  EXPECT_TRUE(log.contains("Download FAILED, url(https://127.0.0.1:"));
  // The line break inside the URL is logged as %0D%0A, so a URL can't start a log line of its own.
  EXPECT_TRUE(log.contains("Refused url(" + base + "/x%0D%0AX-Injected: 1)"));

  // A redirect to https fails the task the same way.
  scripted->pieces = {"HTTP/1.1 302 Found\r\nLocation: https://example.invalid/\r\nContent-Length: 0\r\n\r\n"};
  // The last row left a header with a bad name, which would get this request refused before it
  // reached the server.
  downloader->requestHeaders.clear();
  recorder.completions = 0;
  fetch(base + "/r");
  EXPECT_FALSE(downloader->success);
  // The task has already taken over the redirect target as its URL when the scheme is refused, so
  // the caller can see which address failed.
  EXPECT_EQ(downloader->url, "https://example.invalid/");
}

TEST_F(HttpDownloaderTest, ChunkedRepliesAreJoined) {
  const std::string url = scriptedUrl("/c");
  // The pieces break the framing at awkward places: the size line "1A" is split between two
  // pieces, and the line break after the first chunk is split between CR and LF. 1A is 26 in
  // hexadecimal, so the letters a to z fill that chunk, and the 3 bytes that follow bring the body
  // to 29.
  scripted->pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1", "A\r\nabcdefghij", "klmnopqrstuvwxyz\r",
                      "\n3\r\n!!!\r\n0\r\n"};
  scripted->keepOpen = true;  // the zero chunk ends the body; no close needed
  fetch(url);
  EXPECT_TRUE(downloader->success);
  EXPECT_TRUE(downloader->response.chunked);
  EXPECT_EQ(downloader->response.body, "abcdefghijklmnopqrstuvwxyz!!!");
  ASSERT_FALSE(recorder.dataSizes.empty());
  EXPECT_EQ(recorder.dataSizes.back(), 29u);
}

TEST_F(HttpDownloaderTest, BodyWithoutLengthEndsWithTheStream) {
  const std::string url = scriptedUrl("/e");
  // With no length and no chunking, the end of the stream is the only end of the body, so the
  // server's close counts as success here.
  scripted->pieces = {"HTTP/1.0 200 OK\r\nServer: fixture\r\n\r\n", "first ", "second"};
  fetch(url);
  EXPECT_TRUE(downloader->success);
  EXPECT_EQ(downloader->response.body, "first second");
  EXPECT_EQ(downloader->response.serverName, "fixture");
  EXPECT_TRUE(recorder.closedAtCompletion);

  // The same end before the head is a failure.
  scripted->pieces = {"HTTP/1.0 200 OK\r\n"};
  recorder.completions = 0;
  fetch(url);
  EXPECT_FALSE(downloader->success);
  EXPECT_EQ(downloader->response.statusCode, -1);
  EXPECT_TRUE(log.contains("Read failed from(127.0.0.1:"));
}

TEST_F(HttpDownloaderTest, CompressedBodiesAreInflatedAtTheEnd) {
  serverUrl("");
  const std::string text(5000, 'w');
  routes.routes["/z"] = [&text](HttpConnection* c) {
    c->compression = true;
    // The result is kept so that compression can be switched off again before the handler returns
    // it.
    const bool sent = c->sendResponse(200, "OK", "application/json", text);
    c->compression = false;
    return sent;
  };
  fetch(serverUrl("/z"));
  EXPECT_TRUE(downloader->success);
  EXPECT_EQ(downloader->response.contentEncoding, "deflate");  // preferred when both are accepted
  EXPECT_EQ(downloader->response.body, text);
  // An encoded body is not handed out piece by piece; the listener gets it only with the
  // completion.
  EXPECT_TRUE(recorder.dataSizes.empty());

  // gzip from a server that only knows gzip; a broken body stays as it came.
  std::string packed;
  // The last argument selects gzip, which the reply below then announces as its encoding.
  ASSERT_EQ(compressData(text.data(), text.size(), packed, 9, true), 0);
  const std::string url = scriptedUrl("/g");
  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
                      "\r\n\r\n" + packed};
  recorder.completions = 0;
  fetch(url);
  EXPECT_EQ(downloader->response.contentEncoding, "gzip");
  EXPECT_EQ(downloader->response.body, text);

  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 4\r\n\r\nnope"};
  recorder.completions = 0;
  fetch(url);
  // "nope" is no valid deflate stream, yet the exchange succeeds, since the reply came whole. The
  // failed inflation shows only in the log and in the body being left encoded.
  EXPECT_TRUE(downloader->success);
  EXPECT_EQ(downloader->response.body, "nope");
  EXPECT_TRUE(log.contains("Decompress response data failed, result("));
}

// Sends a body of 200000 bytes in two halves and holds the second back, which proves that the
// listener sees the first half before the reply is complete.
TEST_F(HttpDownloaderTest, PlainBodiesAreHandedOutAsTheyArrive) {
  serverUrl("");
  const std::string first(100000, 'a');
  const std::string second(100000, 'b');
  std::shared_ptr<HttpConnection> parked;
  routes.routes["/parts"] = [&](HttpConnection* c) {
    // The shared pointer keeps the connection alive after the handler returns, so the test can
    // write the second half later.
    parked = c->shared_from_this();
    // Announces the length of both halves but sends only the first, so the task must go on
    // waiting.
    return c->sendPieceResponse(200, "OK", "video/mp2t", first, first.size() + second.size(), {});
  };
  downloader->start(serverUrl("/parts"));
  ASSERT_TRUE(common::runUntil(io, [&] { return !recorder.dataSizes.empty() && recorder.dataSizes.back() == first.size(); }));
  EXPECT_EQ(recorder.completions, 0);
  EXPECT_TRUE(parked->writeData(second));
  EXPECT_TRUE(parked->writeData(""));
  ASSERT_TRUE(common::runUntil(io, [&] { return recorder.completions == 1; }));
  EXPECT_EQ(downloader->response.body, first + second);
  EXPECT_EQ(recorder.dataSizes.back(), first.size() + second.size());
  // The read buffer holds 10240 bytes, so 200000 bytes can't arrive in two reads; the test only
  // asks for more than two steps and leaves the exact number open.
  EXPECT_GT(recorder.dataSizes.size(), 2u);
  // Head and body bytes as they came.
  EXPECT_GT(downloader->bytesReceived, static_cast<int64_t>(first.size() + second.size()));
  EXPECT_GE(downloader->speed, 0);
}

TEST_F(HttpDownloaderTest, PlaylistsBeyondTheirLimitsAreRefusedWhileTheyArrive) {
  PlaylistLimits limits;
  limits.maxBytes = 4096;
  limits.maxLineLength = 1024;
  limits.maxSegments = 3;
  std::string fourSegments = "#EXTM3U\n";
  for (int i = 0; i < 4; ++i) fourSegments += "#EXTINF:2,\ns" + std::to_string(i) + ".ts\n";
  // Cuts before the last "#EXTINF", which leaves the opening line and exactly three segments, the
  // most the limit allows.
  const std::string threeSegments = fourSegments.substr(0, fourSegments.rfind("#EXTINF"));
  // Builds a complete reply around the gzip form of a text, its length being that of the packed
  // bytes.
  const auto gzip = [](const std::string& text) {
    std::string packed;
    compressData(text.data(), text.size(), packed, 9, true);
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
           "\r\n\r\n" + packed;
  };
  std::string shortLines;
  while (shortLines.size() < 5000) shortLines += "#X\n";
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    bool keepOpen;     // the rest never comes: only a refusal ends the task
    std::string refusal;  // empty: taken whole
  };
  // Every limit is tried through a different framing. The size 7d0 is 2000 in hexadecimal, above
  // the line limit of 1024. In the row that announces 5000 bytes the refusal text names no
  // Content-Length: it comes from the bytes that arrived, not from the head. The last row sits
  // exactly on the segment limit and must pass.
  const Row rows[] = {
      {"a fourth segment line, the rest announced", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", fourSegments},
       true, "more than 3 segments"},
      {"a line of 2000 bytes in a chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'l') + "\r\n"}, true,
       "a line longer than 1024 bytes"},
      {"5000 bytes of short lines without a length", {"HTTP/1.0 200 OK\r\n\r\n", shortLines}, true,
       "more than 4096 bytes"},
      {"a length beyond the byte bound", {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", shortLines.substr(0, 5000)},
       false, "more than 4096 bytes"},
      {"gzip that inflates beyond the byte bound", {gzip(shortLines)}, false, "more than 4096 bytes"},
      {"gzip of four segment lines", {gzip(fourSegments)}, false, "more than 3 segments"},
      {"three segment lines", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(threeSegments.size()) +
                                   "\r\n\r\n" + threeSegments},
       false, ""},
  };
  const std::string url = scriptedUrl("/index.m3u8");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scripted->pieces = row.pieces;
    scripted->keepOpen = row.keepOpen;
    downloader = std::make_shared<HttpDownloader>(io, &recorder);
    // Has to come after the new task is made and before fetch, since it sets the limits on that
    // task.
    limitPlaylistDownload(*downloader, limits);
    recorder.completions = 0;
    fetch(url);
    EXPECT_EQ(downloader->bodyRefusal, row.refusal);
    EXPECT_TRUE(recorder.closedAtCompletion);
    if (row.refusal.empty()) {
      EXPECT_TRUE(downloader->succeeded());
      EXPECT_EQ(downloader->response.body, threeSegments);
    } else {
      EXPECT_FALSE(downloader->success);
      EXPECT_NE(downloader->failure.find("refused: " + row.refusal), std::string::npos) << downloader->failure;
      // Also on a refusal the caller gets no more than the limit, although a single read has room
      // for all of the 5000 or so bytes sent.
      EXPECT_LE(downloader->response.body.size(), limits.maxBytes);
    }
  }
  EXPECT_TRUE(log.contains("Refused answer from(127.0.0.1:"));
}

TEST_F(HttpDownloaderTest, ChunkedRepliesFromTheServer) {
  serverUrl("");
  routes.routes["/live"] = [](HttpConnection* c) {
    c->setKeepAlive(false, -1);
    // Stops at the first write that fails. The empty chunk is the zero-size one that ends a
    // chunked body, and "FLV" from the opening call counts as body too.
    return c->sendChunkedResponse(200, "OK", "video/x-flv", "FLV", {}) && c->writeChunk(std::string(20000, 'v')) &&
           c->writeChunk("");
  };
  fetch(serverUrl("/live"));
  EXPECT_TRUE(downloader->success);
  EXPECT_TRUE(downloader->response.chunked);
  EXPECT_EQ(downloader->response.body, "FLV" + std::string(20000, 'v'));
}

// A head over its bound is refused as soon as it passes it, whether one
// line or many make it, and the refusal names the bound.
TEST_F(HttpDownloaderTest, OversizedHeadIsRefused) {
  // Starts with 17 bytes and grows by lines of 11 until it passes 102400, so it ends at 102405,
  // just over the bound. Like the single long line, it has no closing blank line, so the head
  // never completes.
  std::string manyLines = "HTTP/1.1 200 OK\r\n";
  while (manyLines.size() <= kHttpMaxHeadLength) manyLines += "X-Line: 1\r\n";
  const std::string heads[] = {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(kHttpMaxHeadLength + 10, 'h'), manyLines};
  const std::string url = scriptedUrl("/big");
  for (const std::string& head : heads) {
    scripted->pieces = {head};
    // The server neither ends the head nor closes, so only the refusal can finish the task.
    scripted->keepOpen = true;
    recorder.completions = 0;
    fetch(url);
    EXPECT_FALSE(downloader->success);
    EXPECT_TRUE(downloader->refused());
    EXPECT_EQ(downloader->headRefusal, "a head longer than 102400 bytes");
    EXPECT_EQ(downloader->failure, "answer from 127.0.0.1:" + std::to_string(scripted->port()) +
                                       " refused: a head longer than 102400 bytes");
  }
  EXPECT_TRUE(log.contains("Read invalid shakehand header length("));
}

// An answer whose framing cannot be read is refused with its head or its
// chunk line, never read on until a close that need not come (the server
// here keeps the connection open), and the refusal names what it saw: a
// Content-Length that is no number or more than the body bound, a chunk
// line longer than its bound. A length repeated alike and a short chunk
// extension are read.
TEST_F(HttpDownloaderTest, AnswersWhoseFramingCannotBeReadAreRefusedAtOnce) {
  struct Row {
    const char* name;
    std::string head;  // after the status line
    std::string body;
    std::string framingRefusal;
    std::string bodyRefusal;
  };
  // 12 bytes long, so the chunk size below is "c" and the repeated length reads "12, 12".
  const std::string json = "{\"ercode\":0}";
  const std::string chunkSize = common::format("%zx", json.size());
  // A refusal is either about framing or about size. "-1" and a run of letters are no numbers and
  // count as framing, the letters being shown cut to 40 with dots after them. The 26 digits are
  // too many for a 64-bit integer, yet they are a number, so they are refused as a body over the
  // bound and shown in full.
  const Row rows[] = {
      {"a negative length", "Content-Length: -1\r\n", json, "a Content-Length that is not a number (-1)", ""},
      {"a length that is no number, cut", "Content-Length: " + std::string(100, 'x') + "\r\n", json,
       "a Content-Length that is not a number (" + std::string(40, 'x') + "...)", ""},
      {"a 26-digit length", "Content-Length: 12345678901234567890123456\r\n", json, "",
       "Content-Length 12345678901234567890123456, more than 67108864 bytes"},
      {"a chunk extension of 200 KB", "Transfer-Encoding: chunked\r\n",
       chunkSize + ";" + std::string(200 * 1024, 'e') + "\r\n" + json + "\r\n0\r\n\r\n",
       "a chunk line longer than 4096 bytes", ""},
      {"a length repeated alike", "Content-Length: " + std::to_string(json.size()) + ", " +
                                      std::to_string(json.size()) + "\r\n",
       json, "", ""},
      {"a short chunk extension", "Transfer-Encoding: chunked\r\n",
       chunkSize + ";name=\"value\"\r\n" + json + "\r\n0\r\n\r\n", "", ""},
  };
  const std::string url = scriptedUrl("/framing");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scripted->pieces = {"HTTP/1.1 200 OK\r\n" + row.head + "\r\n", row.body};
    scripted->keepOpen = true;
    recorder.completions = 0;
    fetch(url);
    EXPECT_EQ(downloader->framingRefusal, row.framingRefusal);
    EXPECT_EQ(downloader->bodyRefusal, row.bodyRefusal);
    if (row.framingRefusal.empty() && row.bodyRefusal.empty()) {
      EXPECT_TRUE(downloader->success);
      EXPECT_EQ(downloader->response.body, json);
    } else {
      EXPECT_FALSE(downloader->success);
      EXPECT_TRUE(downloader->refused());
      // In each refused row exactly one of the two texts is filled, so joining them gives the one
      // that applies.
      EXPECT_EQ(downloader->failure, "answer from 127.0.0.1:" + std::to_string(scripted->port()) + " refused: " +
                                         row.framingRefusal + row.bodyRefusal);
    }
  }
}

// An encoded body is inflated while it arrives, a bounded step per turn of
// the loop, and refused as soon as its inflation passes the body bound: a
// gzip bomb whose sender never finishes is not waited for, and the loop's
// other work runs between the steps.
TEST_F(HttpDownloaderTest, EncodedBodiesAreInflatedInStepsWhileTheyArrive) {
  std::string bomb;
  // 64 MiB of a single repeated byte packs into very little, so a small transfer inflates to eight
  // times the body bound set below.
  const std::string lines(64 << 20, '\n');
  ASSERT_EQ(compressData(lines.data(), lines.size(), bomb, 9, true), 0);
  const std::string url = scriptedUrl("/bomb");
  // The announced 900000000 bytes are far over the bound too, but the expected refusal doesn't
  // name the length: for this encoded body it is the inflated size that counts.
  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 900000000\r\n\r\n", bomb};
  scripted->keepOpen = true;
  downloader->maxBodyLength = 8 << 20;
  std::vector<size_t> pieces;
  std::vector<int> turnsAtPiece;
  int turns = 0;
  bool spinning = true;
  // Posts itself again each time it runs, so it is called about once per turn of the loop and
  // turns works as a clock for the steps.
  std::function<void()> spin = [&]() {
    ++turns;
    if (spinning) boost::asio::post(io, spin);
  };
  // Sees the inflated bytes of each step and accepts them all by returning an empty text; it is
  // here only to note how large each step was and at which turn it came.
  downloader->bodyCheck = [&](std::string_view bytes) {
    pieces.push_back(bytes.size());
    turnsAtPiece.push_back(turns);
    return std::string();
  };
  boost::asio::post(io, spin);
  fetch(url);
  spinning = false;
  EXPECT_FALSE(downloader->success);
  EXPECT_EQ(downloader->bodyRefusal, "more than 8388608 bytes");
  // Neither the packed bytes nor the part already inflated is handed over after the refusal.
  EXPECT_TRUE(downloader->response.body.empty());
  // 8 MiB in steps of 256 KiB makes about 32 steps, so 8 is a loose lower bound.
  ASSERT_GE(pieces.size(), 8u);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The extra 16384 bytes allow a step to overshoot its size somewhat, so a step may reach
    // 278528 bytes.
    EXPECT_LE(pieces[i], HttpDownloader::kInflateStepBytes + 16384) << i;
    if (i > 0) {
      // Strictly later turns mean that other work ran between two steps; two steps in the same
      // turn would fail here.
      EXPECT_GT(turnsAtPiece[i], turnsAtPiece[i - 1]) << "no turn of the loop before step " << i;
    }
  }
}

TEST_F(HttpDownloaderTest, ConnectFailureIsReported) {
  // A port that was just free.
  uint16_t port = 0;
  {
    // Bound to port 0 to learn a free port. The inner scope closes the acceptor before the
    // download; while it was listening, the system could complete the connection and nothing would
    // fail.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  fetch("http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_FALSE(downloader->success);
  EXPECT_EQ(downloader->response.statusCode, -1);
  EXPECT_TRUE(log.contains("Connect to server failed, host(127.0.0.1)"));
  EXPECT_TRUE(log.contains("]Download FAILED, url("));
}

TEST_F(HttpDownloaderTest, ResolvesHostNames) {
  scriptedUrl("");
  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"};
  fetch("http://localhost:" + std::to_string(scripted->port()) + "/n");
  EXPECT_TRUE(downloader->success) << log.all();
  EXPECT_EQ(downloader->response.body, "hi");
  // Pins the address really used, since localhost may resolve to more than one.
  EXPECT_EQ(downloader->serverAddress, "127.0.0.1:" + std::to_string(scripted->port()));
  EXPECT_GE(downloader->resolveDuration, 0);
}

TEST_F(HttpDownloaderTest, SecondStartSilencesTheFirst) {
  const std::string url = scriptedUrl("/s");
  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"};
  downloader->tag = "test::first";
  downloader->start(url);
  // The loop has not run since the first start, so the first exchange still has operations
  // outstanding. Their completions belong to an older generation and must be dropped.
  downloader->start(url + "?again=1");
  ASSERT_TRUE(common::runUntil(io, [&] { return recorder.completions > 0; }));
  io.restart();
  // Runs on after the completion so that a second report from the abandoned exchange would have
  // time to show up in the count.
  io.run_for(std::chrono::milliseconds(30));
  EXPECT_EQ(recorder.completions, 1);
  EXPECT_EQ(downloader->url, url + "?again=1");

  // close() silences a task entirely.
  recorder.completions = 0;
  downloader->start(url);
  // The summary comes before close, the order callers use when they give up on a task. It must
  // name the URL although no reply has arrived.
  downloader->logSummary("cancel");
  downloader->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(30));
  EXPECT_EQ(recorder.completions, 0);
  EXPECT_TRUE(log.contains("[test::first]Download cancel, url(" + url + ")"));
}

TEST_F(HttpDownloaderTest, ListenerMayCloseOrRestartFromItsCallbacks) {
  serverUrl("");
  routes.routes["/one"] = [](HttpConnection* c) { return c->sendResponse(200, "OK", "", "one"); };
  routes.routes["/two"] = [](HttpConnection* c) { return c->sendResponse(200, "OK", "", "two"); };
  // Restarted from the completion callback: the second exchange runs fully.
  std::vector<std::string> bodies;
  // Restarting from inside the callback works because the task has already closed itself when it
  // reports. The size check restarts only once; without it the second completion would start a
  // third exchange.
  recorder.onCompleted = [&](HttpDownloader* d) {
    bodies.push_back(d->response.body);
    if (bodies.size() == 1) d->start(serverUrl("/two"));
  };
  downloader->start(serverUrl("/one"));
  ASSERT_TRUE(common::runUntil(io, [&] { return bodies.size() == 2; }));
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));

  // Closed from the data callback: nothing more is heard.
  recorder.onCompleted = nullptr;
  recorder.completions = 0;
  // The reply is plain, so the data callback runs before the completion, and closing there must
  // suppress the completion.
  recorder.onData = [](HttpDownloader* d) { d->close(); };
  downloader->start(serverUrl("/one"));
  // Waits on the closed state, because no completion will come to wait for.
  ASSERT_TRUE(common::runUntil(io, [&] { return downloader->isClosed(); }));
  io.restart();
  io.run_for(std::chrono::milliseconds(30));
  EXPECT_EQ(recorder.completions, 0);
}

TEST_F(HttpDownloaderTest, SummaryLinesRedactSecretsAndSplitLongUrls) {
  serverUrl("");
  routes.routes["/s"] = [](HttpConnection* c) { return c->sendResponse(200, "OK", "", "body"); };
  downloader->tag = "base::meta";
  // No secrets are named here: the log hides the values of token and key by their names alone and
  // leaves id readable.
  fetch(serverUrl("/s?id=7&token=abc123&key=k1"));
  EXPECT_TRUE(log.contains("[base::meta]Download OK, url(" + serverUrl("/s?id=7&token=***&key=***")));
  EXPECT_TRUE(log.contains("name(SuperNode TEST/0.9.76), response code(200), version(HTTP/1.1), details(OK), "
                           "data(4/4 Bytes), transfer(normal), encoding(), resolved time(0 ms)"))
      << log.all();
  EXPECT_FALSE(log.contains("abc123"));
  EXPECT_FALSE(log.contains("k1"));

  recorder.completions = 0;
  // 600 letters plus the rest of the URL exceed kSummaryUrlLimit, so the summary goes out as two
  // lines, the second starting with the server's response.
  fetch(serverUrl("/s?pad=" + std::string(600, 'p')));
  EXPECT_TRUE(log.contains("[base::meta]Download OK, url(" + serverUrl("/s?pad=")));
  EXPECT_TRUE(log.contains("[base::meta]Response server(127.0.0.1:"));
}

TEST_F(HttpDownloaderTest, SecretsTheCallerNamesReachNoLogLine) {
  // A secret inside another query value, percent-encoded, and once more as
  // written; the redirect target and the verbose lines carry it too.
  const std::string secret = "ab+cd/ef-42";
  const std::string encoded = common::urlEncode(secret);
  // The secret holds "+" and "/", which percent-encoding changes. Were both forms equal, the test
  // would no longer cover the encoded one.
  ASSERT_NE(encoded, secret);
  serverUrl("");
  routes.routes["/r"] = [&](HttpConnection* c) {
    return c->sendRedirect(302, "Found", "", "/final?data=u%3D" + encoded + "&again=" + secret);
  };
  routes.routes["/final"] = [](HttpConnection* c) { return c->sendResponse(200, "OK", "", "done"); };
  downloader->verbose = true;
  downloader->secrets = {secret, ""};
  fetch(serverUrl("/r?data=u%3D" + encoded + "%26v%3D1&plain=" + secret));
  EXPECT_TRUE(downloader->success);
  // Masking touches only the log: the url member keeps the secret, as the request needs it.
  EXPECT_EQ(downloader->url, serverUrl("/final?data=u%3D" + encoded + "&again=" + secret));
  EXPECT_TRUE(log.contains("Download OK, url(" + serverUrl("/final?data=u%3D***&again=***)"))) << log.all();
  EXPECT_TRUE(log.contains("Send request: GET /r?data=u%3D***%26v%3D1&plain=*** HTTP/1.1"));
  int taskLines = 0;
  for (const std::string& line : log.lines()) {
    // The log is shared with the server in this process, which prints request URLs unmasked, so
    // only lines of the downloader are checked.
    if (line.find("core::supernode::HttpDownloader(") == std::string::npos) continue;  // the server's own lines
    ++taskLines;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(encoded), std::string::npos) << line;
  }
  // Makes sure the loop above really looked at lines; if the filter matched none, its checks would
  // pass without testing anything.
  EXPECT_GE(taskLines, 10);
}

TEST_F(HttpDownloaderTest, RefusesRestrictedAddressesBehindHostNamesWhenAsked) {
  scriptedUrl("");
  const std::string port = std::to_string(scripted->port());
  scripted->pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  // Gives the test names fixed addresses while this object lives, so no real look-up decides the
  // outcome. Both addresses of group.test are restricted, one multicast and one loopback, so
  // skipping the first doesn't help. nothing.test has none and fails as an unresolved name.
  const ScopedHostAddressOverrides hosts(HostAddressTable{
      {"media.test", {"127.0.0.1"}}, {"group.test", {"224.0.0.1", "127.0.0.2"}}, {"nothing.test", {}}});
  struct Case {
    std::string host;
    bool refuse;
    bool connects;
    std::string line;  // the error line, when the task fails
  };
  const Case cases[] = {
      // Off by default: local uses of the downloader keep working.
      {"media.test", false, true, ""},
      {"media.test", true, false, "]Connect to local address(127.0.0.1:" + port + ") of host(media.test) refused, url("},
      {"group.test", true, false, "]Connect to local address(224.0.0.1:" + port + ") of host(group.test) refused"},
      {"127.0.0.1", true, false, "]Connect to local address(127.0.0.1:" + port + ") of host(127.0.0.1) refused"},
      {"nothing.test", true, false, "]Resolve domain failed, host(nothing.test)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.refuse ? " refused" : " allowed"));
    // The rows expect similar lines, so each must find its own and not one left by an earlier row.
    log.clear();
    recorder.completions = 0;
    const size_t before = scripted->requests.size();
    downloader->refuseRestrictedAddresses = c.refuse;
    fetch("http://" + c.host + ":" + port + "/x");
    EXPECT_EQ(recorder.completions, 1);
    EXPECT_EQ(downloader->success, c.connects);
    // Compared with the count before the fetch, because the server keeps its requests across rows;
    // a refused row must add none.
    EXPECT_EQ(scripted->requests.size(), before + (c.connects ? 1 : 0));
    if (!c.connects) {
      EXPECT_EQ(downloader->serverAddress, "");  // no answer came from anywhere
      EXPECT_TRUE(log.contains(c.line)) << log.all();
      EXPECT_TRUE(log.contains("]Download FAILED, url(http://" + c.host + ":" + port + "/x)"));
    }
  }

  // The proxy resolves names itself: the check does not apply to it.
  ASSERT_TRUE(Enviroment::createInstance());
  // The proxy itself sits on a restricted address and must still be reached, even with the refusal
  // switched on.
  Enviroment::instance()->setGlobalProxy("http://127.0.0.1:" + port);
  recorder.completions = 0;
  downloader->refuseRestrictedAddresses = true;
  fetch("http://media.test/x");
  EXPECT_TRUE(downloader->success);
  EXPECT_TRUE(downloader->usingProxy);
  Enviroment::destroyInstance();
}

}  // namespace
}  // namespace core::supernode
