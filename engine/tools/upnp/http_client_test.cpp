#include "engine/tools/upnp/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/supernode/http_test_support.h"
#include "engine/tools/upnp/upnp_test_support.h"

namespace tools::upnp {
namespace {

using core::supernode::testing_http::ScriptedServer;

struct CompletionRecorder : HttpClientListener {
  void onHttpClientCompleted(HttpClient* client) override {
    // A count rather than a flag, so that a second report of the same exchange would show.
    ++completions;
    ok = client->ok();
    timedOut = client->timedOut();
    status = client->statusCode();
    body = client->responseBody();
    localAddress = client->localAddress();
    redirects = client->redirectCount();
  }
  int completions = 0;
  bool ok = false;
  bool timedOut = false;
  int status = 0;
  std::string body;
  std::string localAddress;
  int redirects = 0;
};

class HttpClientTest : public ::testing::Test, public testing_upnp::PortMappingTestBase {
 protected:
  std::shared_ptr<HttpClient> makeClient() { return std::make_shared<HttpClient>(io, recorder); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  // Starts one exchange and runs the loop until it completes.
  void fetch(const std::string& target = "/") {
    client = makeClient();
    client->start(url(target));
    // The recorder is shared by successive fetches, so its count must be back at 0 before each: a
    // leftover 1 would end the wait at once. A failed assertion here leaves only this helper, not
    // the calling test.
    ASSERT_TRUE(runUntil([&] { return recorder->completions > 0; }));
  }

  ScriptedServer server{io};
  std::shared_ptr<CompletionRecorder> recorder = std::make_shared<CompletionRecorder>();
  std::shared_ptr<HttpClient> client;
};

TEST_F(HttpClientTest, SendsAnHttp10RequestWithTheGatewayDefaults) {
  server.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  client = makeClient();
  client->requestHeaders["SOAPACTION"] = "\"urn:x#Y\"";
  client->requestHeaders["Content-Type"] = "text/xml";
  client->requestBody = "<a/>";
  client->start("http://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(runUntil([&] { return recorder->completions > 0; }));
  ASSERT_EQ(server.requests.size(), 1u);
  // The URL had no path, yet "/" is requested, and the unset method became POST. The two added
  // headers come out in map order, Content-Type before SOAPACTION, although they were set the
  // other way round. The length 4 is that of "<a/>".
  EXPECT_EQ(server.requests[0],
            "POST / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nAccept: */*\r\nUser-Agent: SuperNode Downloader/0.9.76\r\nAccept-Encoding: none\r\n"
                "Connection: close\r\nContent-Type: text/xml\r\nSOAPACTION: \"urn:x#Y\"\r\nContent-Length: 4\r\n\r\n<a/>");
  EXPECT_TRUE(recorder->ok);
  EXPECT_EQ(recorder->status, 200);
  EXPECT_EQ(recorder->body, "ok");
  EXPECT_EQ(recorder->localAddress, "127.0.0.1");
}

TEST_F(HttpClientTest, AnswerForms) {
  // An answer that ends early still hands over what came: "cut short" promises 9 bytes and
  // delivers 5, so ok is false while the body is "hello".
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool keepOpen;
    bool ok;
    std::string body;
  } cases[] = {
      // Complete by its length while the connection stays open.
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hel", "lo"}, true, true, "hello"},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n", "0\r\n\r\n"}, true, true,
       "hello"},
      {"end of stream", {"HTTP/1.0 200 OK\r\n\r\nhel", "lo"}, false, true, "hello"},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello"}, false, false, "hello"},
      {"no status", {"HTTP/1.1\r\n\r\n"}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.pieces = c.pieces;
    server.keepOpen = c.keepOpen;
    recorder->completions = 0;
    fetch();
    EXPECT_EQ(recorder->ok, c.ok);
    EXPECT_EQ(recorder->body, c.body);
    EXPECT_FALSE(recorder->timedOut);
  }
}

TEST_F(HttpClientTest, HeadsLongerThan102400BytesAreRefused) {
  for (const size_t headLength : {size_t{102400}, size_t{102401}}) {
    const std::string first = "HTTP/1.1 200 OK\r\nX-Pad: ";
    // Pads the head to exactly headLength bytes, not counting the blank line added below. The last
    // accepted length is thus 102400, and one byte more fails.
    std::string head = first + std::string(headLength - first.size(), 'a');
    server.pieces = {head + "\r\n\r\n"};
    recorder->completions = 0;
    fetch();
    EXPECT_EQ(recorder->ok, headLength == 102400) << headLength;
  }
}

TEST_F(HttpClientTest, FollowsTwentyRedirectsAndReportsTheTwentyFirst) {
  // Each answer is another redirect, so only the client's own limit can end the chain.
  server.answer = [this](const std::string&) {
    return std::vector<std::string>{"HTTP/1.1 302 Found\r\nLocation: /next" + std::to_string(server.requests.size()) +
                                    "\r\nContent-Length: 0\r\n\r\n"};
  };
  fetch("/start");
  // The first request plus 20 followed redirects make 21. The 302 that answers the last one is
  // reported as it stands, and url() still gives the address passed to start.
  EXPECT_EQ(server.requests.size(), 21u);
  EXPECT_EQ(recorder->status, 302);
  EXPECT_EQ(recorder->redirects, 20);
  EXPECT_EQ(client->url(), url("/start"));
}

TEST_F(HttpClientTest, ASilentServerFailsTheExchangeAfterTenSeconds) {
  server.keepOpen = true;  // accepts, reads, never answers
  client = makeClient();
  client->tag = "task::type-1";
  client->start(url());
  ASSERT_TRUE(runUntil([&] { return server.requests.size() == 1; }));
  clock->advanceSeconds(9.9);
  // A context that has stopped returns from run_for at once, so it is restarted first. The 20 ms
  // are real time, enough for a timer that fired too early to show, while the simulated clock
  // stands at 9.9 of 10 seconds.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder->completions, 0);
  clock->advanceSeconds(0.1);
  ASSERT_TRUE(runUntil([&] { return recorder->completions > 0; }));
  EXPECT_TRUE(recorder->timedOut);
  EXPECT_FALSE(recorder->ok);
  EXPECT_EQ(recorder->status, -1);
  EXPECT_TRUE(log.contains("tools::upnp::HttpClient(")) << log.all();
  EXPECT_TRUE(log.contains("]Download timeout after 10000 ms"));
  // Closing it afterwards, or its going away, reports nothing more.
  client->close();
  client.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder->completions, 1);
}

}  // namespace
}  // namespace tools::upnp
