#include "engine/core/supernode/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/compression.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_test_support.h"
#include "testing/temp_dir.h"

namespace core::supernode {
namespace {

using testing_http::LogCapture;
using testing_http::RawClient;
using testing_http::StreamClient;

// A listener whose answer each test chooses; it keeps what it saw.
class Listener : public HttpConnectionListener {
 public:
  bool onRequest(HttpConnection* connection) override {
    ++requests;
    paths.push_back(connection->path);
    bodies.push_back(connection->body);
    last = connection->shared_from_this();
    return answer ? answer(connection) : false;
  }
  std::function<bool(HttpConnection*)> answer;
  int requests = 0;
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  std::shared_ptr<HttpConnection> last;
};

// A server whose start can be made to fail, as a restart after a suspension
// might.
class TestServer : public HttpServer {
 public:
  using HttpServer::HttpServer;
  bool start(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress) override {
    ++starts;
    if (failStarts > 0) {
      --failStarts;
      return false;
    }
    return HttpServer::start(address, port, fallback, reuseAddress);
  }
  int starts = 0;
  int failStarts = 0;
};

// Descriptors the process holds now.
size_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<TestServer>("TEST", io, &listener); }
  void TearDown() override {
    server.reset();
    io.restart();
    io.poll();
  }

  uint16_t startServer() {
    uint32_t port = 0;
    EXPECT_TRUE(server->start("127.0.0.1", port, false, true));
    return static_cast<uint16_t>(port);
  }

  bool runUntil(const std::function<bool()>& predicate,
                std::chrono::milliseconds budget = std::chrono::seconds(10)) {
    return common::runUntil(io, predicate, budget);
  }
  // Runs the loop until the sweeps due by the manual clock's now have run.
  bool sweptToNow() {
    return runUntil([&] { return server->sweepDue() > common::getTimeMicros(); });
  }

  // The connection stays open and nothing more arrives. Checked once the
  // server has done all it will: its loop idle, and all that either side
  // sent acknowledged by the other's kernel (so a request is where the
  // server can read it, and an answer or a close where the client can see
  // it). Then the server still holds the connection open and the client
  // finds nothing new to read.
  ::testing::AssertionResult openAndQuiet(RawClient& client) {
    const auto unacknowledged = [](boost::asio::ip::tcp::socket& socket) {
      int bytes = 0;
      return ::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) == 0 ? bytes : -1;
    };
    std::shared_ptr<HttpConnection> held;
    const auto settled = [&] {
      io.restart();
      if (io.poll() > 0) return false;
      held.reset();
      boost::system::error_code error;
      const auto local = client.socket().local_endpoint(error);
      for (const auto& connection : server->connections()) {
        if (connection->isOpen() && connection->socket().remote_endpoint(error) == local) held = connection;
      }
      if (unacknowledged(client.socket()) != 0 || (held && unacknowledged(held->socket()) != 0)) return false;
      io.restart();
      return io.poll() == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!settled()) {
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "never settled";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!held || held->isClosed()) return ::testing::AssertionFailure() << "closed by the server";
    std::string more;
    for (;;) {
      char buffer[4096];
      boost::system::error_code error;
      more.append(buffer, client.socket().read_some(boost::asio::buffer(buffer), error));
      if (error == boost::asio::error::would_block) break;
      if (error) return ::testing::AssertionFailure() << "closed by the server after " << more.size() << " bytes";
    }
    if (!more.empty()) return ::testing::AssertionFailure() << "received " << more.substr(0, 200);
    return ::testing::AssertionSuccess();
  }

  // The answer a connection that cannot be kept gets before its close.
  static bool refusedWith503(const std::string& text) {
    return text.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
           testing_http::headerValue(text, "Retry-After") == std::to_string(HttpServer::kRetryAfterSeconds) &&
           testing_http::headerValue(text, "Connection") == "close" && RawClient::countResponses(text) == 1;
  }

  // The head of the first response in text.
  static std::string headOf(const std::string& text) { return text.substr(0, text.find("\r\n\r\n") + 2); }
  static std::string bodyOf(const std::string& text) {
    const size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : text.substr(end + 4);
  }

  LogCapture log;
  boost::asio::io_context io;
  Listener listener;
  std::unique_ptr<TestServer> server;
};

TEST_F(HttpServerTest, AnswersUntakenRequestsWith404) {
  const uint16_t port = startServer();
  RawClient client(io, port);
  client.send("GET /nothing?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string reply = client.readToEnd();
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\nServer: SuperNode TEST/0.9.76\r\nDate: ", 0), 0u) << reply;
  const std::string head = headOf(reply);
  EXPECT_NE(head.find("\r\nConnection: close\r\nContent-Length: 20\r\nContent-Type: text/plain\r\n"
                      "Access-Control-Allow-Origin: *\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find(" GMT\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(reply), "404 - Page Not Found");
  EXPECT_EQ(listener.requests, 1);
  EXPECT_TRUE(runUntil([&] { return server->connections().empty(); }));
}

TEST_F(HttpServerTest, KeepAliveSaysCloseOnTheTenthResponse) {
  server->keepAlive = true;
  const uint16_t port = startServer();
  listener.answer = [](HttpConnection* connection) { return connection->sendResponse(200, "OK", "", "ok"); };
  RawClient client(io, port);
  for (int i = 1; i <= 10; ++i) {
    client.send("GET /" + std::to_string(i) + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    client.readResponses(i);
  }
  client.readToEnd();
  EXPECT_TRUE(client.closedByPeer());
  const std::string& all = client.received();
  EXPECT_EQ(RawClient::countResponses(all), 10);
  size_t at = 0;
  for (int i = 1; i <= 10; ++i) {
    at = all.find("Connection: ", at);
    ASSERT_NE(at, std::string::npos);
    const std::string expected = i < 10 ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    EXPECT_EQ(all.compare(at, expected.size(), expected), 0) << i;
    ++at;
  }
}

TEST_F(HttpServerTest, ClientAskingToCloseTurnsKeepAliveOff) {
  server->keepAlive = true;
  const uint16_t port = startServer();
  listener.answer = [](HttpConnection* connection) { return connection->sendResponse(200, "OK", "", "ok"); };
  RawClient client(io, port);
  client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(client.readToEnd().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(HttpServerTest, PipelinedRequestsAndSplitBodies) {
  server->keepAlive = true;
  const uint16_t port = startServer();
  std::vector<std::string> queries;
  listener.answer = [&queries](HttpConnection* connection) {
    std::string text;
    for (const auto& [key, value] : connection->queryParams) text += key + "=" + value + ";";
    for (const auto& [key, value] : connection->headers) text += key + ":" + value + ";";
    queries.push_back(text);
    return connection->sendResponse(200, "OK", "", connection->body);
  };
  RawClient client(io, port);
  client.send("GET /a?x=1 HTTP/1.1\r\nA: 1\r\n\r\nGET /b?y=2 HTTP/1.1\r\nB: 2\r\n\r\n");
  client.readResponses(2);
  client.send("POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd");
  client.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(listener.requests, 2);  // the fifth byte is still missing
  client.send("e");
  client.readResponses(3);
  ASSERT_EQ(listener.requests, 3);
  EXPECT_EQ(queries, (std::vector<std::string>{"x=1;a:1;", "y=2;b:2;", "content-length:5;"}));
  EXPECT_EQ(listener.bodies[2], "abcde");
  EXPECT_EQ(bodyOf(client.received().substr(client.received().rfind("HTTP/1.1 200"))), "abcde");
}

TEST_F(HttpServerTest, MalformedHeadsCloseWithoutAnswer) {
  const uint16_t port = startServer();
  const struct {
    std::string input;
    const char* line;
  } cases[] = {
      {"GET /only-two-parts\r\n\r\n", "first line error"},
      {"GET /bare-lf-two-parts\n\n", "first line error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RawClient client(io, port);
    client.send(c.input);
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(log.contains(c.line)) << log.all();
  }
  EXPECT_EQ(listener.requests, 0);
}

TEST_F(HttpServerTest, RawRequestFormsGetOneClearAnswer) {
  // Every form is answered at once (no wait for the idle sweep) with a
  // status line that never carries the request's own version text unless it
  // is a well-formed one.
  const uint16_t port = startServer();
  listener.answer = [](HttpConnection* connection) { return connection->sendResponse(200, "OK", "", "ok"); };
  const std::string tooLong = "GET / HTTP/1.1\r\nX: " + std::string(kHttpMaxHeadLength, 'a');
  const struct {
    std::string input;
    const char* statusLine;
  } cases[] = {
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / \r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\rX\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / http/1.1 extra\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\n\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.0\nHost: h\n\n", "HTTP/1.0 200 OK\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {tooLong, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    RawClient client(io, port);
    client.send(c.input);
    const std::string reply = client.readToEnd();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply;
    EXPECT_EQ(RawClient::countResponses(reply), 1) << reply;
    // No bare CR or LF in the head.
    const std::string head = headOf(reply);
    for (size_t at = 0; at < head.size(); ++at) {
      if (head[at] == '\r') {
        EXPECT_EQ(head[at + 1], '\n') << at;
      } else if (head[at] == '\n') {
        EXPECT_EQ(head[at - 1], '\r') << at;
      }
    }
  }
  EXPECT_TRUE(log.contains("invalid content length(content-length: 2)"));
  EXPECT_TRUE(log.contains("invalid content length(content-length: 4, transfer-encoding: chunked)"));
  EXPECT_TRUE(log.contains("/102400) from(127.0.0.1:"));
}

TEST_F(HttpServerTest, SlowHeadsAreClosedAfterTheHeadTimeout) {
  // 300 clients trickle a head that never ends, faster than a cap of 256
  // holds them: each that comes at the cap takes the place of the head that
  // has waited longest, which is answered 503 (none is refused), and so
  // does a client that comes a moment later, whose head comes whole and is
  // answered; after the head time-out the sweep frees every slot of theirs
  // and a new client is answered. A kept-alive connection between requests
  // is idle, not late.
  common::ScopedManualClock clock;
  server->keepAlive = true;
  server->maxConnections = 256;
  listener.answer = [](HttpConnection* connection) { return connection->sendResponse(200, "OK", "", "ok"); };
  const uint16_t port = startServer();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawClient>(io, port));
    slow.back()->send("GET / HTTP/1.1\r\nX-Slow: ");
    io.restart();
    io.run_for(std::chrono::milliseconds(1));  // accepts, so the backlog never fills
    clock->advanceMillis(1);
  }
  ASSERT_TRUE(runUntil([&] { return log.count("no complete request head for") == 44; })) << log.all();
  EXPECT_EQ(server->connections().size(), server->maxConnections);
  EXPECT_FALSE(log.contains("Refuse connection("));
  for (auto& client : slow) {
    client->readUntil([](const std::string& text) { return !text.empty(); }, std::chrono::milliseconds(1));
  }
  size_t answered503 = 0;
  for (size_t i = 0; i < slow.size(); ++i) {
    if (slow[i]->received().empty()) continue;
    slow[i]->readToEnd();
    EXPECT_TRUE(refusedWith503(slow[i]->received())) << i << ": " << slow[i]->received();
    EXPECT_LT(i, 60u) << "the heads that came first go first";
    ++answered503;
  }
  EXPECT_EQ(answered503, 44u);
  clock->advanceMillis(10);
  RawClient kept(io, port);
  kept.send("GET /first HTTP/1.1\r\n\r\n");
  kept.readResponses(1);
  EXPECT_EQ(RawClient::countResponses(kept.received()), 1);
  EXPECT_EQ(log.count("no complete request head for"), 45);
  for (int second = 2; second <= 9; ++second) {
    clock->advanceSeconds(1);
    for (auto& client : slow) client->send("a");
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->connections().size(), server->maxConnections);
  clock->advanceSeconds(2);
  RawClient fresh(io, port);
  fresh.send("GET /fresh HTTP/1.1\r\n\r\n");
  fresh.readResponses(1);
  EXPECT_EQ(RawClient::countResponses(fresh.received()), 1);
  EXPECT_TRUE(runUntil([&] { return server->connections().size() == 2; }));
  EXPECT_TRUE(log.contains("no complete request head within 10000 ms"));
  kept.send("GET /again HTTP/1.1\r\n\r\n");
  kept.readResponses(2);
  EXPECT_EQ(RawClient::countResponses(kept.received()), 2);
}

TEST_F(HttpServerTest, ADribbledHeadIsClosedWhenItsTimeOutRunsOut) {
  // A client that sends one header line every 2 s, arriving between two
  // sweeps of the idle timer: the head time-out (10 s) counts from its
  // accept, and the sweep comes when it runs out, not at the next tick.
  common::ScopedManualClock clock;
  const uint16_t port = startServer();
  // Time moves in small steps, each giving the loop a turn, so every timer
  // fires about when it is due.
  const auto moveTo = [&](int64_t micros) {
    while (common::getTimeMicros() < micros) {
      clock->advanceMicros(std::min<int64_t>(100'000, micros - common::getTimeMicros()));
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
  };
  moveTo(common::getTimeMicros() + 2'500'000);
  RawClient client(io, port);
  ASSERT_TRUE(runUntil([&] { return server->connections().size() == 1; }));
  const std::shared_ptr<HttpConnection> connection = server->connections().front();
  const int64_t accepted = connection->acceptedTime;
  client.send("GET /slow HTTP/1.1\r\n");
  for (int line = 1; line <= 4; ++line) {
    moveTo(accepted + line * 2'000'000);
    client.send("X-Line: " + std::to_string(line) + "\r\n");
    // Read by the server at this moment.
    ASSERT_TRUE(runUntil([&] { return connection->lastActivity == common::getTimeMicros(); })) << "line " << line;
    ASSERT_EQ(server->connections().size(), 1u) << "line " << line;
  }
  moveTo(accepted + 9'900'000);
  EXPECT_EQ(server->connections().size(), 1u);
  moveTo(accepted + 11'000'000);
  ASSERT_TRUE(runUntil([&] { return server->connections().empty(); }));
  client.readToEnd();
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(client.received(), "");
  EXPECT_EQ(listener.requests, 0);
  EXPECT_TRUE(log.contains("no complete request head within 10000 ms"));
}

TEST_F(HttpServerTest, RequestBodiesAreCheckedAndCapped) {
  server->keepAlive = true;
  const uint16_t port = startServer();
  listener.answer = [](HttpConnection* connection) { return connection->sendResponse(200, "OK", "", "taken"); };
  const struct {
    const char* length;
    const char* status;
  } cases[] = {
      {"-5", "HTTP/1.1 400 Bad Request\r\n"},
      {"ten", "HTTP/1.1 400 Bad Request\r\n"},
      {"65537", "HTTP/1.1 413 Payload Too Large\r\n"},
      {"4294967301", "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    RawClient client(io, port);
    client.send(std::string("POST /x HTTP/1.1\r\nContent-Length: ") + c.length + "\r\n\r\nsome body bytes");
    const std::string reply = client.readToEnd();
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(client.closedByPeer());
  }
  EXPECT_EQ(listener.requests, 0);

  // 64 KiB is taken.
  RawClient client(io, port);
  client.send("POST /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'));
  client.readResponses(1);
  EXPECT_EQ(listener.requests, 1);
  EXPECT_EQ(listener.bodies[0].size(), 65536u);
}

TEST_F(HttpServerTest, CompressionFollowsTheSwitchTheSizeAndAcceptEncoding) {
  const uint16_t port = startServer();
  struct Case {
    const char* acceptEncoding;  // "" for none
    size_t size;
    const char* type;
    bool compression;
    const char* encoding;  // "" for plain
  };
  const Case cases[] = {
      {"gzip, deflate", 101, "application/json; charset=utf-8", true, "deflate"},
      {"gzip, deflate", 100, "application/json; charset=utf-8", true, ""},
      {"GZIP", 500, "text/plain", true, "gzip"},
      {"gzip, deflate", 500, "application/octet-stream", true, ""},
      {"gzip", 500, "text/plain", false, ""},
      {"", 500, "text/plain", true, ""},
      {"br", 500, "text/plain", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.acceptEncoding) + " " + std::to_string(c.size) + " " + c.type);
    const std::string body(c.size, 'z');
    listener.answer = [&](HttpConnection* connection) {
      connection->compression = c.compression;
      const bool sent = connection->sendResponse(200, "OK", c.type, body);
      connection->compression = false;
      return sent;
    };
    RawClient client(io, port);
    std::string request = "GET /state HTTP/1.1\r\n";
    if (*c.acceptEncoding != '\0') request += std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n";
    client.send(request + "\r\n");
    const std::string reply = client.readToEnd();
    const std::string head = headOf(reply);
    const std::string sent = bodyOf(reply);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(sent.size()) + "\r\n"), std::string::npos) << head;
    if (*c.encoding == '\0') {
      EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
      EXPECT_EQ(sent, body);
      continue;
    }
    EXPECT_NE(head.find(std::string("Content-Encoding: ") + c.encoding + "\r\n"), std::string::npos) << head;
    const bool gzip = std::string(c.encoding) == "gzip";
    EXPECT_EQ(static_cast<unsigned char>(sent[0]), gzip ? 0x1Fu : 0x78u);
    std::string inflated;
    ASSERT_EQ(decompressData(sent.data(), sent.size(), inflated, gzip), 0);
    EXPECT_EQ(inflated, body);
  }
}

TEST_F(HttpServerTest, ResponseWritersAndTheOriginSwitch) {
  const uint16_t port = startServer();
  struct Case {
    const char* name;
    std::function<bool(HttpConnection*)> answer;
    const char* expected;  // the head lines after Connection, then the body
  };
  const HttpConnection::Headers extra = {{"X-B", "2"}, {"X-A", "1"}};
  const Case cases[] = {
      {"whole", [&](HttpConnection* c) { return c->sendResponseWithHeaders(200, "OK", "text/html", "<p>", extra); },
       "Connection: close\r\nContent-Length: 3\r\nContent-Type: text/html\r\nX-A: 1\r\nX-B: 2\r\n%ORIGIN%\r\n<p>"},
      {"redirect", [](HttpConnection* c) { return c->sendRedirect(302, "Found", "", "/next\r\nX-Evil: 1"); },
       "Connection: close\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n%ORIGIN%Location: "
       "/next%0D%0AX-Evil: 1\r\n\r\n"},
      {"piece",
       [&](HttpConnection* c) {
         return c->sendPieceResponse(206, "Partial Content", "video/mp2t", std::string(1000, 'p'), 5000, extra) &&
                c->writeData(std::string(4000, 'q')) && c->writeData("");
       },
       "Connection: close\r\nContent-Length: 5000\r\nContent-Type: video/mp2t\r\n%ORIGIN%X-A: 1\r\nX-B: 2\r\n\r\n"},
      {"chunked",
       [&](HttpConnection* c) {
         return c->sendChunkedResponse(200, "OK", "video/x-flv", "abcdefghijklmnopqrstuvwxyz", extra) &&
                c->writeChunk("!") && c->writeChunk("");
       },
       "Connection: close\r\nTransfer-Encoding: chunked\r\nContent-Type: video/x-flv\r\n%ORIGIN%X-A: 1\r\nX-B: "
       "2\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n1\r\n!\r\n0\r\n\r\n"},
  };
  // A HEAD request gets the same head and no body, whatever the writer;
  // the writers of a body that follows refuse.
  for (const bool head : {false, true})
  for (const bool origin : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (origin ? " with origin" : " without origin") + (head ? ", HEAD" : ""));
      listener.answer = [&](HttpConnection* connection) {
        connection->allowAnyOrigin = origin;
        return c.answer(connection);
      };
      RawClient client(io, port);
      client.send(std::string(head ? "HEAD" : "GET") + " /x HTTP/1.1\r\n\r\n");
      const std::string reply = client.readToEnd();
      std::string expected = c.expected;
      const size_t marker = expected.find("%ORIGIN%");
      expected.replace(marker, 8, origin ? "Access-Control-Allow-Origin: *\r\n" : "");
      const size_t from = reply.find("Connection: ");
      ASSERT_NE(from, std::string::npos) << reply;
      if (head) {
        EXPECT_EQ(reply.substr(from), expected.substr(0, expected.find("\r\n\r\n") + 4));
      } else if (std::string(c.name) == "piece") {
        EXPECT_EQ(reply.substr(from), expected + std::string(1000, 'p') + std::string(4000, 'q'));
      } else {
        EXPECT_EQ(reply.substr(from), expected);
      }
      EXPECT_EQ(reply.find("Access-Control-Allow-Origin") != std::string::npos, origin);
      EXPECT_TRUE(client.closedByPeer());
      if (std::string(c.name) != "whole") {
        EXPECT_NE(reply.find("Last-Modified: "), std::string::npos);
      }
    }
  }
}

// Once a piece or chunked answer has begun, no writer of a head can add a
// second status line to it; the begun answer ends the way it allows.
TEST_F(HttpServerTest, ABegunAnswerTakesNoSecondHeadAndEndsAsItAllows) {
  const uint16_t port = startServer();
  struct Case {
    const char* name;
    std::function<bool(HttpConnection*)> begin;
    const char* tail;  // what the reply ends with
  };
  const Case cases[] = {
      {"chunked", [](HttpConnection* c) { return c->sendChunkedResponse(200, "OK", "video/x-flv", "FLV", {}); },
       "\r\n\r\n3\r\nFLV\r\n0\r\n\r\n"},
      {"piece", [](HttpConnection* c) { return c->sendPieceResponse(200, "OK", "video/mp2t", "ab", 10, {}); },
       "\r\n\r\nab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> refused;
    listener.answer = [&](HttpConnection* connection) {
      EXPECT_TRUE(c.begin(connection));
      EXPECT_TRUE(connection->answerBegun());
      refused = {connection->sendResponse(502, "Bad Gateway", "text/plain", "502 - late"),
                 connection->sendRedirect(302, "Found", "", "/elsewhere"),
                 connection->sendChunkedResponse(200, "OK", "", "again", {}),
                 connection->sendPieceResponse(200, "OK", "", "again", 5, {})};
      EXPECT_TRUE(connection->endBegunAnswer());
      EXPECT_FALSE(connection->answerBegun());
      EXPECT_FALSE(connection->endBegunAnswer());
      return true;
    };
    RawClient client(io, port);
    client.send("GET /x HTTP/1.1\r\n\r\n");
    const std::string reply = client.readToEnd();
    EXPECT_EQ(refused, std::vector<bool>(4, false));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
    ASSERT_GE(reply.size(), std::string(c.tail).size());
    EXPECT_EQ(reply.substr(reply.size() - std::string(c.tail).size()), c.tail) << reply;
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(HttpServerTest, SharedBodiesGoOutWithoutBeingTaken) {
  const uint16_t port = startServer();
  const auto shared = std::make_shared<const std::string>(std::string(300, 'm') + "end");
  listener.answer = [&shared](HttpConnection* connection) {
    connection->compression = connection->path == "/packed";
    return connection->sendResponse(200, "OK", "text/plain", shared);
  };
  for (const char* path : {"/plain", "/plain", "/packed"}) {
    SCOPED_TRACE(path);
    RawClient client(io, port);
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
    const std::string reply = client.readToEnd();
    const std::string body = bodyOf(reply);
    if (std::string(path) == "/packed") {
      std::string inflated;
      ASSERT_EQ(decompressData(body.data(), body.size(), inflated, true), 0);
      EXPECT_EQ(inflated, *shared);
    } else {
      EXPECT_NE(headOf(reply).find("Content-Length: 303\r\n"), std::string::npos);
      EXPECT_EQ(body, *shared);
    }
  }
  EXPECT_EQ(shared->size(), 303u);
  EXPECT_EQ(shared.use_count(), 1);  // the connections let go of it
}

TEST_F(HttpServerTest, PieceResponseStaysPendingUntilEmptyData) {
  const uint16_t port = startServer();
  listener.answer = [](HttpConnection* connection) {
    return connection->sendPieceResponse(200, "OK", "", std::string(1000, 'a'), 5000, {});
  };
  RawClient client(io, port);
  client.send("GET /slice HTTP/1.1\r\n\r\n");
  client.readUntil([](const std::string& text) { return text.size() >= text.find("\r\n\r\n") + 4 + 1000; });
  ASSERT_TRUE(listener.last);
  EXPECT_EQ(listener.last->pendingRequests(), 1);
  EXPECT_NE(client.received().find("Content-Length: 5000\r\n"), std::string::npos);
  // The rest comes later.
  EXPECT_TRUE(listener.last->writeData(std::string(4000, 'b')));
  client.readUntil([](const std::string& text) { return text.size() >= text.find("\r\n\r\n") + 4 + 5000; });
  EXPECT_TRUE(openAndQuiet(client));
  // Finishing with nothing left to write still closes a connection without
  // keep-alive.
  EXPECT_TRUE(listener.last->writeData(""));
  EXPECT_EQ(listener.last->pendingRequests(), 0);
  client.readToEnd();
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_FALSE(listener.last->writeData("late"));
}

// Bodies sent from a file.
class HttpFileBodyTest : public HttpServerTest {
 protected:
  // Bytes whose every offset shows: a shifted region cannot pass for another.
  static std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
  }
  std::string makeFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    testing_support::writeFile(path, bytes);
    return path;
  }
  static int openFile(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
  static bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
  // Small socket buffers on both sides, so a body of a few MiB fills them.
  static void shrinkBuffers(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::send_buffer_size(65536), ignored);
    socket.set_option(boost::asio::socket_base::receive_buffer_size(65536), ignored);
  }
  // Answers every request with the whole of a fresh file of these bytes
  // through small socket buffers; fd is the descriptor of the last answer.
  void answerFromLargeFile(const std::string& bytes, int& fd) {
    const std::string path = makeFile("large", bytes);
    listener.answer = [this, path, &fd, length = bytes.size()](HttpConnection* connection) {
      shrinkBuffers(connection->socket());
      fd = openFile(path);
      return connection->sendFileResponse(200, "OK", "application/octet-stream", fd, 0, length, {});
    };
  }

  testing_support::TempDir dir;
};

TEST_F(HttpFileBodyTest, AClientThatNeverReadsIsNotReadFromEither) {
  // One connection sends thousands of requests for a stored 3.5 MB segment
  // and reads nothing: one answer (one open file) is being written, the
  // rest wait in the client's socket, and another client is answered
  // meanwhile.
  server->keepAlive = true;
  server->maxRequestsPerConnection = 1'000'000;
  const std::string path = makeFile("segment", pattern(3'500'000));
  listener.answer = [&](HttpConnection* connection) {
    if (connection->path == "/other") return connection->sendResponse(200, "OK", "", "other");
    shrinkBuffers(connection->socket());
    return connection->sendFileResponse(200, "OK", "video/mp2t", openFile(path), 0, 3'500'000, {});
  };
  const uint16_t port = startServer();
  const size_t descriptorsBefore = openDescriptors();
  RawClient greedy(io, port);
  shrinkBuffers(greedy.socket());
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET /play/slices/1.ts?segment=1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  // Write until neither the sockets nor the server take more.
  size_t sent = 0;
  int blocked = 0;
  while (blocked < 50) {
    boost::system::error_code error;
    sent += greedy.socket().write_some(boost::asio::buffer(requests.data() + sent % requests.size(),
                                                           requests.size() - sent % requests.size()),
                                       error);
    if (error == boost::asio::error::would_block) {
      ++blocked;
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    } else {
      ASSERT_FALSE(error) << error.message();
      blocked = 0;
    }
  }
  EXPECT_GT(sent, HttpConnection::kReadAheadLimit);
  EXPECT_EQ(listener.requests, 1);
  ASSERT_EQ(server->connections().size(), 1u);
  // One answer's head is held, never one per request sent, and one file is
  // open (beside the two ends of the connection).
  EXPECT_LE(server->connections().front()->queuedBytes(), 1024u);
  EXPECT_LE(openDescriptors(), descriptorsBefore + 3);

  RawClient other(io, port);
  other.send("GET /other HTTP/1.1\r\n\r\n");
  other.readResponses(1);
  EXPECT_EQ(RawClient::countResponses(other.received()), 1);
  EXPECT_EQ(listener.requests, 2);
}

TEST_F(HttpFileBodyTest, WholeFilesAndRegionsGoOutWithTheirHead) {
  const std::string bytes = pattern(300'000);
  const std::string path = makeFile("body", bytes);
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t length;
    const char* type;
    bool compress;
    bool head = false;  // asked with HEAD: the head alone, the file closed all the same
  } cases[] = {
      {"whole", 0, bytes.size(), "application/octet-stream", true},  // octet streams are never packed
      {"region", 1000, 5000, "application/octet-stream", false},
      {"tail", bytes.size() - 7, 7, "video/mp2t", false},
      {"empty", 0, 0, "application/octet-stream", false},
      {"packed", 10, 20'000, "text/plain", true},  // read and compressed like any whole body
      {"region, HEAD", 1000, 5000, "application/octet-stream", false, true},
  };
  const uint16_t port = startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    listener.answer = [&](HttpConnection* connection) {
      connection->compression = c.compress;
      fd = openFile(path);
      return connection->sendFileResponse(206, "Partial Content", c.type, fd, c.offset, c.length,
                                          {{"Content-Range", "bytes x"}});
    };
    RawClient client(io, port);
    client.send(std::string(c.head ? "HEAD" : "GET") + " /file HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
    const std::string reply = client.readToEnd();
    EXPECT_TRUE(client.closedByPeer());
    const std::string head = headOf(reply);
    const std::string expected = bytes.substr(c.offset, c.length);
    EXPECT_EQ(reply.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << head;
    EXPECT_NE(head.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Range: bytes x\r\n"), std::string::npos) << head;
    if (std::string(c.name) == "packed") {
      EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
      std::string inflated;
      const std::string body = bodyOf(reply);
      ASSERT_EQ(decompressData(body.data(), body.size(), inflated, true), 0);
      EXPECT_EQ(inflated, expected);
    } else {
      EXPECT_NE(head.find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
      EXPECT_TRUE(bodyOf(reply) == (c.head ? std::string() : expected));
    }
    EXPECT_TRUE(runUntil([&] { return server->connections().empty(); }));
    EXPECT_TRUE(isClosed(fd));
  }
  EXPECT_EQ(log.count("send response, code(206), details(Partial Content), type(application/octet-stream), "
                      "connection(close), data(300000 bytes)"),
            1);
}

TEST_F(HttpFileBodyTest, RefusedFileResponsesCloseTheFile) {
  const std::string path = makeFile("body", pattern(1000));
  int unread = -1;
  int late = -1;
  bool lateSent = true;
  listener.answer = [&](HttpConnection* connection) {
    connection->compression = true;
    unread = openFile(path);
    // The body must be read for compression but the file ends early: nothing
    // is sent and the request is still open.
    const bool taken = connection->sendFileResponse(200, "OK", "text/plain", unread, 500, 1000, {});
    EXPECT_FALSE(taken);
    EXPECT_EQ(connection->pendingRequests(), 1);
    connection->sendResponse(200, "OK", "text/plain", "fallback");
    late = openFile(path);
    lateSent = connection->sendFileResponse(200, "OK", "", late, 0, 10, {});  // nothing pending any more
    return true;
  };
  const uint16_t port = startServer();
  RawClient client(io, port);
  client.send("GET /file HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(bodyOf(client.readToEnd()), "fallback");
  EXPECT_FALSE(lateSent);
  EXPECT_TRUE(isClosed(unread));
  EXPECT_TRUE(isClosed(late));
  EXPECT_TRUE(log.contains("read file body failed at 500/1000 bytes"));
}

TEST_F(HttpFileBodyTest, LargeBodyWaitsForTheSocketToTakeMore) {
  const std::string bytes = pattern(4 << 20);
  int fd = -1;
  answerFromLargeFile(bytes, fd);
  const uint16_t port = startServer();
  RawClient client(io, port);
  shrinkBuffers(client.socket());
  client.send("GET /large HTTP/1.1\r\n\r\n");
  // The client does not read: the server fills the socket and waits.
  ASSERT_TRUE(runUntil([&] { return listener.requests == 1; }));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(isClosed(fd));
  EXPECT_EQ(server->connections().size(), 1u);
  const std::string reply = client.readToEnd(std::chrono::seconds(30));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(bodyOf(reply) == bytes) << reply.size();
  EXPECT_TRUE(runUntil([&] { return server->connections().empty(); }));
  EXPECT_TRUE(isClosed(fd));
}

TEST_F(HttpFileBodyTest, ClientLeavingMidBodyEndsTheConnectionQuietly) {
  const std::string bytes = pattern(4 << 20);
  int fd = -1;
  answerFromLargeFile(bytes, fd);
  const uint16_t port = startServer();
  {
    RawClient client(io, port);
    shrinkBuffers(client.socket());
    client.send("GET /large HTTP/1.1\r\n\r\n");
    client.readUntil([](const std::string& text) { return text.size() > 100'000; });
    ASSERT_FALSE(client.closedByPeer());
    // Leaves with bytes unread: the server's next send meets a reset or a
    // broken pipe, which must neither raise SIGPIPE nor leave it pending.
  }
  EXPECT_TRUE(runUntil([&] { return server->connections().empty(); }));
  EXPECT_TRUE(isClosed(fd));
  EXPECT_TRUE(log.contains("Write failed to(127.0.0.1:")) << log.all();
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(HttpFileBodyTest, KeepAliveFileBodiesKeepTheirPlaceInTheOutput) {
  server->keepAlive = true;
  const std::string bytes = pattern(2 << 20);
  const std::string path = makeFile("segment", bytes);
  listener.answer = [&](HttpConnection* connection) {
    if (connection->path == "/text") return connection->sendResponse(200, "OK", "", "between");
    const uint64_t offset = connection->path == "/whole" ? 0 : 100;
    const uint64_t length = connection->path == "/whole" ? bytes.size() : 333;
    return connection->sendFileResponse(200, "OK", "application/octet-stream", openFile(path), offset, length, {});
  };
  const uint16_t port = startServer();
  RawClient client(io, port);
  // Pipelined: the later answers queue behind the first file body.
  client.send("GET /whole HTTP/1.1\r\n\r\nGET /text HTTP/1.1\r\n\r\nGET /part HTTP/1.1\r\n\r\n");
  client.readResponses(3);
  client.send("GET /whole HTTP/1.1\r\n\r\n");
  client.readResponses(4);
  EXPECT_TRUE(openAndQuiet(client));
  std::vector<std::string> bodies;
  std::string rest = client.received();
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const size_t field = rest.find("Content-Length: ");
    ASSERT_LT(field, end);
    const size_t length = std::stoul(rest.substr(field + 16));
    EXPECT_NE(rest.substr(0, end).find("Connection: keep-alive"), std::string::npos);
    bodies.push_back(rest.substr(end + 4, length));
    rest = rest.substr(end + 4 + length);
  }
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_TRUE(bodies[0] == bytes);
  EXPECT_EQ(bodies[1], "between");
  EXPECT_TRUE(bodies[2] == bytes.substr(100, 333));
  EXPECT_TRUE(bodies[3] == bytes);
  EXPECT_EQ(listener.last->responsesSent(), 4);
}

TEST_F(HttpFileBodyTest, MemoryBodiesThroughAFullSocketKeepTheirOrder) {
  server->keepAlive = true;
  const std::string big = pattern(3 << 20);
  const auto shared = std::make_shared<const std::string>(pattern(1 << 20));
  const std::string path = makeFile("segment", big);
  listener.answer = [&](HttpConnection* connection) {
    shrinkBuffers(connection->socket());
    if (connection->path == "/owned") return connection->sendResponse(200, "OK", "", big);
    if (connection->path == "/shared") return connection->sendResponse(200, "OK", "", shared);
    if (connection->path == "/file")
      return connection->sendFileResponse(200, "OK", "application/octet-stream", openFile(path), 7, 1000, {});
    // More parts than one write gathers, queued while the socket is full.
    bool sent = connection->sendPieceResponse(200, "OK", "", "p0,", 200 * 3, {});
    for (int i = 1; i < 200; ++i) sent = sent && connection->writeData("p" + std::to_string(i % 10) + ",");
    return sent && connection->writeData("");
  };
  const uint16_t port = startServer();
  RawClient client(io, port);
  shrinkBuffers(client.socket());
  client.send("GET /owned HTTP/1.1\r\n\r\nGET /parts HTTP/1.1\r\n\r\nGET /file HTTP/1.1\r\n\r\n"
              "GET /shared HTTP/1.1\r\n\r\n");
  // While the first answer waits behind a full socket, the requests behind
  // it are not handed over.
  ASSERT_TRUE(runUntil([&] { return listener.requests == 1; }));
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(listener.requests, 1);
  client.readResponses(4);
  EXPECT_EQ(listener.requests, 4);
  std::vector<std::string> bodies;
  std::string rest = client.received();
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const size_t length = std::stoul(rest.substr(rest.find("Content-Length: ") + 16));
    bodies.push_back(rest.substr(end + 4, length));
    rest = rest.substr(end + 4 + length);
  }
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_TRUE(bodies[0] == big);
  std::string parts;
  for (int i = 0; i < 200; ++i) parts += "p" + std::to_string(i % 10) + ",";
  EXPECT_EQ(bodies[1], parts);
  EXPECT_TRUE(bodies[2] == big.substr(7, 1000));
  EXPECT_TRUE(bodies[3] == *shared);
  EXPECT_TRUE(openAndQuiet(client));
}

TEST_F(HttpFileBodyTest, SharedChunksKeepTheirFramingAndAClosedConnectionLetsGoOfThem) {
  // Chunks of a head, 200 KB of shared bytes and a tail, with small chunks
  // between them, queued at once behind full sockets.
  const auto shared = std::make_shared<const std::string>(pattern(200'000));
  std::shared_ptr<HttpConnection> connection;
  listener.answer = [&](HttpConnection* c) {
    shrinkBuffers(c->socket());
    connection = c->shared_from_this();
    bool sent = c->sendChunkedResponse(200, "OK", "", "start", {});
    for (int i = 0; i < 20 && sent; ++i) {
      sent = c->writeChunk("head" + std::to_string(i), {shared, shared->data(), shared->size()}, "tail") &&
             c->writeChunk("small" + std::to_string(i));
    }
    return sent && (c->path != "/whole" || c->writeChunk(""));
  };
  const uint16_t port = startServer();
  std::string expected = "start";
  for (int i = 0; i < 20; ++i) expected += "head" + std::to_string(i) + *shared + "tail" + "small" + std::to_string(i);

  // Read through: the chunks carry the bytes in order.
  RawClient reader(io, port);
  shrinkBuffers(reader.socket());
  reader.send("GET /whole HTTP/1.1\r\n\r\n");
  const std::string reply = reader.readToEnd();
  std::string body;
  for (size_t at = reply.find("\r\n\r\n") + 4;;) {
    const size_t line = reply.find("\r\n", at);
    ASSERT_NE(line, std::string::npos);
    const size_t size = std::stoul(reply.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    body += reply.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  EXPECT_TRUE(body == expected);
  ASSERT_TRUE(runUntil([&] { return connection && connection->queuedBytes() == 0; }));
  connection.reset();
  EXPECT_EQ(shared.use_count(), 1);

  // A client that reads nothing: the shared bytes are counted apart, the
  // small parts join into a few items, and closing lets go of all of it.
  RawClient silent(io, port);
  shrinkBuffers(silent.socket());
  silent.send("GET /held HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return connection != nullptr; }));
  EXPECT_GT(connection->sharedQueuedBytes(), 10 * shared->size());
  EXPECT_LT(connection->queuedBytes() - connection->sharedQueuedBytes(), 2000u);
  EXPECT_LE(connection->queuedItems(), 2u * 20 + 4);
  EXPECT_GT(shared.use_count(), 10);
  connection->close();
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(connection->queuedBytes(), 0u);
  EXPECT_EQ(connection->queuedItems(), 0u);
}

TEST_F(HttpServerTest, AClosingAnswerIsTheLastOne) {
  // Keep-alive off, or the client asks to close: the first answer says
  // "Connection: close" and nothing behind it is answered; an answer given
  // later (as a segment still on its way) keeps the connection until it is
  // written.
  const struct {
    bool keepAlive;
    const char* first;
  } cases[] = {{false, "GET /now HTTP/1.1\r\n\r\n"}, {true, "GET /now HTTP/1.1\r\nConnection: close\r\n\r\n"},
               {false, "GET /later HTTP/1.1\r\n\r\n"}};
  listener.answer = [](HttpConnection* connection) {
    return connection->path == "/now" ? connection->sendResponse(200, "OK", "", connection->path) : true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    server = std::make_unique<TestServer>("TEST", io, &listener);
    server->keepAlive = c.keepAlive;
    listener.requests = 0;
    listener.last.reset();
    const uint16_t port = startServer();
    RawClient client(io, port);
    std::string pipelined = c.first;
    for (int i = 0; i < 100; ++i) pipelined += "GET /now HTTP/1.1\r\n\r\n";
    client.send(pipelined);
    if (std::string(c.first).find("/later") != std::string::npos) {
      ASSERT_TRUE(runUntil([&] { return listener.requests == 1; }));
      EXPECT_TRUE(openAndQuiet(client));
      EXPECT_EQ(listener.last->pendingRequests(), 1);
      EXPECT_TRUE(listener.last->sendResponse(200, "OK", "", "/later"));
    }
    const std::string reply = client.readToEnd();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(RawClient::countResponses(reply), 1) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(listener.requests, 1);
    EXPECT_TRUE(runUntil([&] { return server->connections().empty(); }));
  }
}

TEST_F(HttpServerTest, StatusLineRepeatsTheRequestVersion) {
  const uint16_t port = startServer();
  listener.answer = [](HttpConnection* connection) { return connection->sendResponse(200, "OK", "", ""); };
  RawClient client(io, port);
  client.send("OPTIONS rtsp://127.0.0.1/stream RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(client.readToEnd().rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
}

TEST_F(HttpServerTest, WritersRefuseWithoutAPendingRequest) {
  const uint16_t port = startServer();
  bool second = true;
  listener.answer = [&second](HttpConnection* connection) {
    const bool first = connection->sendResponse(200, "OK", "", "one");
    second = connection->sendResponse(200, "OK", "", "two");
    return first;
  };
  RawClient client(io, port);
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(client.readToEnd()), "one");
  EXPECT_FALSE(second);
  EXPECT_FALSE(listener.last->writeChunk("x"));
  EXPECT_FALSE(listener.last->sendRedirect(302, "Found", "", "/"));
}

TEST_F(HttpServerTest, StateRequestsAreNotLogged) {
  const uint16_t port = startServer();
  listener.answer = [](HttpConnection* connection) { return connection->sendResponse(200, "OK", "", "{}"); };
  for (const char* path : {"/state/current", "/state/play"}) {
    RawClient client(io, port);
    client.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    client.readToEnd();
  }
  EXPECT_FALSE(log.contains("query full url(/state/current)"));
  EXPECT_TRUE(log.contains("query full url(/state/play)"));
  EXPECT_EQ(log.count("send response, code(200)"), 1);
}

// Start, fall-back and restart.

TEST_F(HttpServerTest, StartReportsTheChosenPortAndRestartKeepsIt) {
  uint32_t port = 0;
  ASSERT_TRUE(server->start("127.0.0.1", port, true, true));
  EXPECT_GT(port, 0u);
  EXPECT_EQ(server->port(), port);
  EXPECT_TRUE(log.contains("Listen at address 127.0.0.1:" + std::to_string(port) + " successfully"));
  // A second start leaves the running socket alone.
  uint32_t again = 0;
  EXPECT_FALSE(server->start("127.0.0.1", again, true, true));
  EXPECT_TRUE(server->probeAcceptor());
  ASSERT_TRUE(server->restart());
  EXPECT_EQ(server->port(), port);
  EXPECT_TRUE(log.contains("Restarting at address 127.0.0.1:" + std::to_string(port) + " ..."));
  RawClient client(io, static_cast<uint16_t>(port));
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readToEnd().find("404 - Page Not Found"), std::string::npos);
}

TEST_F(HttpServerTest, BindFailuresWalkTheFallbackChain) {
  // 192.0.2.1 (a documentation address) is on no interface: every bind fails.
  struct Case {
    uint32_t port;
    bool fallback;
    uint32_t backup;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {0, true, 7000, {"Bind tcp port at address 192.0.2.1:0 failed"}},
      {5000, false, 7000, {"Bind tcp port at address 192.0.2.1:5000 failed"}},
      {5000, true, 0, {"Bind tcp port at address 192.0.2.1:5000 failed", "Bind backup tcp random port at address 192.0.2.1:0 failed"}},
      {5000, true, 7000, {"Bind tcp port at address 192.0.2.1:5000 failed", "Bind final tcp random port at address 192.0.2.1:0 failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + "/" + std::to_string(c.backup));
    log.clear();
    server->backupPort = c.backup;
    uint32_t port = c.port;
    EXPECT_FALSE(server->start("192.0.2.1", port, c.fallback, true));
    EXPECT_FALSE(server->isListening());
    EXPECT_EQ(log.count("]Bind "), static_cast<int>(c.lines.size())) << log.all();
    for (const char* line : c.lines) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
  }
  uint32_t port = 0;
  EXPECT_FALSE(server->start("not an address", port, true, true));
  EXPECT_TRUE(log.contains("Open tcp port at address not an address:0 failed"));
}

TEST_F(HttpServerTest, ListensOnIpv6Loopback) {
  uint32_t port = 0;
  if (!server->start("::1", port, false, true)) GTEST_SKIP() << "no IPv6 loopback";
  boost::asio::ip::tcp::socket client(io);
  boost::system::error_code error;
  client.connect({boost::asio::ip::make_address("::1"), static_cast<uint16_t>(port)}, error);
  EXPECT_FALSE(error);
  EXPECT_TRUE(runUntil([&] { return server->connections().size() == 1; }));
}

// Finds the descriptor of the listening socket bound to the port.
int listeningDescriptor(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t optionLength = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 && listening != 0) {
      found = fd;
    }
  }
  ::closedir(dir);
  return found;
}

// What a suspension leaves behind: the listening descriptor no longer is a
// socket (its number now names /dev/null).
void killListeningSocket(uint16_t port) {
  const int fd = listeningDescriptor(port);
  ASSERT_GE(fd, 0);
  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  ASSERT_EQ(::dup2(null, fd), fd);
  ::close(null);
}

TEST_F(HttpServerTest, WatchdogRestartsADeadServerAfterAGap) {
  common::ScopedManualClock clock;
  const uint16_t port = startServer();

  // A gap with a live socket: the probe passes, nothing restarts.
  const int64_t started = server->lastTick();
  clock->advanceSeconds(10);
  EXPECT_TRUE(runUntil([&] { return server->lastTick() != started; }));
  EXPECT_EQ(server->starts, 1);
  EXPECT_FALSE(log.contains("Keep service alive"));

  killListeningSocket(port);
  // Ticks 0.5 s apart never probe.
  for (int i = 0; i < 6; ++i) {
    clock->advanceMillis(500);
    const int64_t before = server->lastTick();
    EXPECT_TRUE(runUntil([&] { return server->lastTick() != before; }));
  }
  EXPECT_EQ(server->starts, 1);
  EXPECT_FALSE(server->probeAcceptor());

  clock->advanceSeconds(10);
  EXPECT_TRUE(runUntil([&] { return server->starts == 2; }));
  EXPECT_TRUE(log.contains("Keep service alive timeout, time diff("));
  EXPECT_TRUE(log.contains("Acceptor detect get option(receive buffer) failed"));
  EXPECT_TRUE(server->probeAcceptor());
  EXPECT_EQ(server->port(), port);
  RawClient client(io, port);
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readToEnd().find("404 - Page Not Found"), std::string::npos);
}

TEST_F(HttpServerTest, FailedRestartKeepsRetryingUntilTheServerIsUp) {
  common::ScopedManualClock clock;
  const uint16_t port = startServer();
  killListeningSocket(port);
  server->failStarts = 2;
  clock->advanceSeconds(10);
  ASSERT_TRUE(runUntil([&] { return server->starts == 2; }));
  EXPECT_TRUE(server->isDown());
  EXPECT_FALSE(server->isStopped());
  EXPECT_TRUE(log.contains("Restart at address 127.0.0.1:" + std::to_string(port) + " failed, retry later"));

  // The watchdog tries again (at most once a second).
  clock->advanceSeconds(3);
  ASSERT_TRUE(runUntil([&] { return server->starts == 3; }));
  EXPECT_TRUE(server->isDown());
  clock->advanceSeconds(3);
  ASSERT_TRUE(runUntil([&] { return server->starts == 4; }));
  EXPECT_FALSE(server->isDown());
  EXPECT_TRUE(server->isListening());
  RawClient client(io, static_cast<uint16_t>(server->port()));
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readToEnd().find("404"), std::string::npos);
}

TEST_F(HttpServerTest, StoppedServerStaysStopped) {
  common::ScopedManualClock clock;
  const uint16_t port = startServer();
  RawClient connected(io, port);
  ASSERT_TRUE(runUntil([&] { return server->connections().size() == 1; }));
  EXPECT_TRUE(server->stop());
  EXPECT_TRUE(server->isStopped());
  EXPECT_TRUE(server->connections().empty());
  connected.readToEnd();
  EXPECT_TRUE(connected.closedByPeer());
  // Neither the cancelled accept nor the watchdog does anything now.
  clock->advanceSeconds(30);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server->starts, 1);
  EXPECT_FALSE(server->isListening());
}

TEST_F(HttpServerTest, IdleConnectionsAreSweptOnTheTimer) {
  common::ScopedManualClock clock;
  server->headTimeout = 3600'000'000;  // only the idle time-out counts here
  const uint16_t port = startServer();
  RawClient idle(io, port);
  ASSERT_TRUE(runUntil([&] { return server->connections().size() == 1; }));
  clock->advanceSeconds(299);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->connections().size(), 1u);
  clock->advanceSeconds(6);  // the next sweep
  EXPECT_TRUE(runUntil([&] { return server->connections().empty(); }));
  idle.readToEnd();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(log.contains("Close expired or inactived connection(127.0.0.1:"));
  EXPECT_TRUE(log.contains("), active(yes), time("));
}

TEST_F(HttpServerTest, IdleConnectionsAreSweptWhenTheNextOneArrives) {
  common::ScopedManualClock clock;
  // The timer stays out of the way: neither its pace nor a head or send
  // time-out brings it.
  server->sweepInterval = 3600'000'000;
  server->headTimeout = 3600'000'000;
  server->sendTimeout = 3600'000'000;
  const uint16_t port = startServer();
  RawClient idle(io, port);
  ASSERT_TRUE(runUntil([&] { return server->connections().size() == 1; }));
  const std::string idlePeer = server->connections().front()->peer;
  clock->advanceSeconds(301);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->connections().size(), 1u);
  RawClient next(io, port);
  EXPECT_TRUE(runUntil([&] {
    return server->connections().size() == 1 && server->connections().front()->peer != idlePeer;
  }));
  idle.readToEnd();
  EXPECT_TRUE(idle.closedByPeer());
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedWhenEveryOneIsBusy) {
  // Time stands still: the held requests are short answers in progress.
  common::ScopedManualClock clock;
  server->maxConnections = 2;
  listener.answer = [](HttpConnection*) { return true; };  // held
  const uint16_t port = startServer();
  RawClient first(io, port);
  RawClient second(io, port);
  first.send("GET /a HTTP/1.1\r\n\r\n");
  second.send("GET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return listener.requests == 2; }));
  RawClient third(io, port);
  third.readToEnd();
  EXPECT_TRUE(third.closedByPeer());
  EXPECT_TRUE(refusedWith503(third.received())) << third.received();
  EXPECT_EQ(server->connections().size(), 2u);
  EXPECT_TRUE(log.contains("Refuse connection(127.0.0.1:"));
}

TEST_F(HttpServerTest, AFullServerClosesTheLongestIdleConnectionThatIsNotBusyToMakeRoom) {
  // Three slots: a client with a session (the oldest), a request the
  // listener holds, and a client that never sent anything.
  common::ScopedManualClock clock;
  server->maxConnections = 3;
  server->keepAlive = true;
  listener.answer = [](HttpConnection* connection) {
    if (connection->path == "/hold") return true;
    connection->carriesSession = connection->path == "/session";
    return connection->sendResponse(200, "OK", "", "ok");
  };
  const uint16_t port = startServer();
  const auto step = [&] {
    clock->advanceSeconds(1);
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  };
  const auto answered = [&](RawClient& client, const std::string& path) {
    client.send("GET " + path + " HTTP/1.1\r\n\r\n");
    client.readResponses(1);
    return RawClient::countResponses(client.received()) == 1;
  };
  RawClient session(io, port);
  ASSERT_TRUE(answered(session, "/session"));
  step();
  RawClient held(io, port);
  held.send("GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return listener.requests == 2; }));
  step();
  RawClient silent(io, port);
  ASSERT_TRUE(runUntil([&] { return server->connections().size() == 3; }));
  step();

  // A newcomer takes the place of the client silent for a second, though
  // the session's is older; the next one takes the first newcomer's.
  RawClient second(io, port);
  EXPECT_TRUE(answered(second, "/"));
  silent.readToEnd();
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(refusedWith503(silent.received())) << silent.received();
  step();
  RawClient third(io, port);
  second.readToEnd();
  EXPECT_TRUE(second.closedByPeer());
  EXPECT_TRUE(answered(third, "/"));
  // A plain connection idle for less than a second is not squeezed out for
  // a session: the longest idle of all, the session's, goes. With every one
  // busy, a newcomer is refused.
  RawClient fourth(io, port);
  session.readToEnd();
  EXPECT_TRUE(session.closedByPeer());
  third.send("GET /hold HTTP/1.1\r\n\r\n");
  fourth.send("GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return listener.requests == 6; }));
  RawClient refused(io, port);
  refused.readToEnd();
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_TRUE(refusedWith503(refused.received())) << refused.received();
  EXPECT_TRUE(log.contains("Refuse connection(127.0.0.1:"));
  EXPECT_EQ(server->connections().size(), 3u);
  // The held request is neither answered nor closed.
  EXPECT_TRUE(openAndQuiet(held));
  EXPECT_EQ(log.count("to make room for connection(127.0.0.1:"), 3);
  EXPECT_TRUE(log.contains("), with a session, last active "));
}

// Streamed answers of a 140 kbit/s stream (a chunk of 17.5 KB a second) on
// simulated time: a client that takes no byte is reset, with its line, once
// the send time-out has passed without it taking any; a client that reads 1
// KB a second (its window opens every few seconds) and one that reads all
// are kept past three time-outs.
TEST_F(HttpServerTest, AClientThatTakesNoByteIsDroppedAtTheSendTimeoutAndSlowReadersAreKept) {
  common::ScopedManualClock clock;
  server->sendTimeout = 20'000'000;
  std::vector<std::shared_ptr<HttpConnection>> streams;
  listener.answer = [&](HttpConnection* connection) {
    streams.push_back(connection->shared_from_this());
    return connection->sendChunkedResponse(200, "OK", "application/octet-stream", "", {});
  };
  const uint16_t port = startServer();
  StreamClient silent(port, "/stream");
  StreamClient slow(port, "/stream");
  StreamClient reader(port, "/stream");
  ASSERT_TRUE(silent.ok() && slow.ok() && reader.ok());
  ASSERT_TRUE(runUntil([&] { return streams.size() == 3; }));
  const std::shared_ptr<HttpConnection> silentConnection = silent.connectionIn(streams);
  ASSERT_TRUE(silentConnection);
  const std::string chunk(17500, 's');
  const int64_t start = common::getTimeMicros();
  int droppedAt = 0;
  int64_t waitSince = 0;  // the silent client's wait as last seen, s from the start
  for (int second = 1; second <= 60; ++second) {
    for (const auto& stream : streams)
      if (stream->isOpen()) stream->writeChunk(chunk);
    // The silent client's system takes what it will of the first chunk
    // (its acknowledgement may wait a moment) before time goes on.
    if (second == 1) {
      ASSERT_TRUE(runUntil([&] { return silent.settled(*silentConnection); }));
    }
    clock->advanceSeconds(1);
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    // A sweep due by now has run, however long a busy machine kept the loop
    // from its timer.
    ASSERT_TRUE(sweptToNow());
    EXPECT_TRUE(reader.read()) << second;
    EXPECT_TRUE(slow.read(1024)) << second;
    if (droppedAt == 0 && !silentConnection->isOpen()) droppedAt = second;
    if (droppedAt == 0 && silentConnection->sendWaitSince != 0)
      waitSince = (silentConnection->sendWaitSince - start) / 1'000'000;
  }
  // Its wait began in its first second, when its system took no more; a
  // sweep saw it within one sweep interval, and it is dropped when the wait
  // reaches the time-out.
  EXPECT_GT(waitSince, 0);
  EXPECT_LE(waitSince, 5);
  EXPECT_EQ(droppedAt, waitSince + 20);
  EXPECT_FALSE(silent.read());
  EXPECT_EQ(log.count("the client took no byte for"), 1) << log.all();
  EXPECT_TRUE(log.contains("Close connection(" + silentConnection->peer + "), the client took no byte for 2"));
  EXPECT_EQ(server->connections().size(), 2u);
  EXPECT_GE(slow.received(), 50'000u);
  EXPECT_GE(reader.received(), 60 * chunk.size());
}

// Long answers past their share (three of four slots here): a stream that
// comes when three hold theirs is answered 503 at once, though a silent
// client has taken nothing for seconds, while none has for
// kStallBeforeMakingRoom; once one has, a newcomer takes its place, the one
// waiting longest first. A client that reads keeps its place throughout.
TEST_F(HttpServerTest, AFullServerOfStreamsMakesRoomFromTheClientThatTookNothingLongest) {
  common::ScopedManualClock clock;
  server->maxConnections = 4;
  server->sweepInterval = 1'000'000;  // the waits are seen within a second
  ASSERT_EQ(server->longAnswerShare(), 3u);
  const int64_t stall = HttpServer::kStallBeforeMakingRoom;
  std::vector<std::shared_ptr<HttpConnection>> streams;
  listener.answer = [&](HttpConnection* connection) {
    if (!server->admitLongAnswer(*connection)) return true;
    streams.push_back(connection->shared_from_this());
    return connection->sendChunkedResponse(200, "OK", "application/octet-stream", "", {});
  };
  const uint16_t port = startServer();
  std::vector<StreamClient*> readers;
  // Each second a chunk for every stream; a silent client that just began
  // first takes what it will of its first one.
  const auto play = [&](int seconds, StreamClient* beginning = nullptr) {
    for (int second = 0; second < seconds; ++second) {
      for (const auto& stream : streams)
        if (stream->isOpen()) stream->writeChunk(std::string(17500, 'p'));
      if (second == 0 && beginning != nullptr) {
        const std::shared_ptr<HttpConnection> connection = beginning->connectionIn(streams);
        ASSERT_TRUE(connection && runUntil([&] { return beginning->settled(*connection); }));
      }
      clock->advanceSeconds(1);
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(sweptToNow());
      for (StreamClient* client : readers) EXPECT_TRUE(client->read());
    }
  };
  // How long a connection's client has taken nothing, as the sweeps saw it.
  const auto waited = [](const std::shared_ptr<HttpConnection>& connection) {
    return connection->sendWaitSince == 0 ? 0 : common::getTimeMicros() - connection->sendWaitSince;
  };
  // A stream asked for past the share: its answer, a 503, and the close.
  const auto refused = [&] {
    RawClient early(io, port);
    early.send("GET /stream HTTP/1.1\r\n\r\n");
    early.readToEnd();
    return refusedWith503(early.received()) && early.closedByPeer();
  };
  StreamClient older(port, "/stream");
  ASSERT_TRUE(runUntil([&] { return streams.size() == 1; }));
  play(2, &older);
  StreamClient reader(port, "/stream");
  readers.push_back(&reader);
  ASSERT_TRUE(runUntil([&] { return streams.size() == 2; }));
  play(1);
  StreamClient newer(port, "/stream");
  ASSERT_TRUE(runUntil([&] { return streams.size() == 3; }));
  play(1, &newer);
  const std::shared_ptr<HttpConnection> olderConnection = older.connectionIn(streams);
  const std::shared_ptr<HttpConnection> newerConnection = newer.connectionIn(streams);
  ASSERT_TRUE(olderConnection && newerConnection);

  // The older silent client has waited seconds, less than the stall.
  ASSERT_GE(waited(olderConnection), 1'000'000);
  ASSERT_LT(waited(olderConnection), stall);
  EXPECT_TRUE(refused());
  EXPECT_TRUE(olderConnection->isOpen());
  EXPECT_EQ(streams.size(), 3u);
  EXPECT_EQ(log.count("Refuse the long answer to connection(127.0.0.1:"), 1) << log.all();

  // Past the next sweep, which sees the newer one wait too, and on until the
  // older one has waited the stall.
  for (int second = 0; second < 20 && waited(olderConnection) < stall; ++second) play(1);
  ASSERT_GE(waited(olderConnection), stall);
  ASSERT_GT(waited(newerConnection), 0);
  ASSERT_LT(waited(newerConnection), stall);

  // The first newcomer takes the older silent client's place, the second
  // the newer's once it has waited as long.
  StreamClient first(port, "/stream");
  readers.push_back(&first);
  ASSERT_TRUE(runUntil([&] { return streams.size() == 4; }));
  EXPECT_FALSE(olderConnection->isOpen());
  EXPECT_TRUE(newerConnection->isOpen());
  for (int second = 0; second < 20 && waited(newerConnection) < stall; ++second) play(1);
  ASSERT_GE(waited(newerConnection), stall);
  StreamClient second(port, "/stream");
  readers.push_back(&second);
  ASSERT_TRUE(runUntil([&] { return streams.size() == 5; }));
  EXPECT_FALSE(newerConnection->isOpen());
  EXPECT_FALSE(older.read());
  EXPECT_FALSE(newer.read());
  EXPECT_EQ(log.count("bytes unsent, to make room for connection(127.0.0.1:"), 2) << log.all();
  EXPECT_EQ(log.count("the client took no byte for"), 2) << "none reached the time-out itself";
  play(2);
  EXPECT_GT(first.received(), 0u);
  EXPECT_GT(second.received(), 0u);

  // Every one reads, within the share: a newcomer is refused.
  EXPECT_TRUE(refused());
  EXPECT_EQ(streams.size(), 5u);
  EXPECT_EQ(server->longAnswers(), 3u);
  EXPECT_FALSE(log.contains("Refuse connection("));
  play(1);
}

// The server's connection of a raw client.
std::shared_ptr<HttpConnection> connectionOf(const HttpServer& server, RawClient& client) {
  boost::system::error_code error;
  const std::string peer = "127.0.0.1:" + std::to_string(client.socket().local_endpoint(error).port());
  for (const auto& connection : server.connections())
    if (connection->peer == peer) return connection;
  return nullptr;
}

// A server full of clients that dribble their request heads (a byte every
// half second, never the end) beside a player that reads its stream in
// steps 3 s apart, as a reader at its own pace is acknowledged: each
// newcomer (another dribbling client) takes the place of the head that has
// waited longest, and the player, whose client has taken nothing for 2 s
// or more each time one comes, keeps its stream.
TEST_F(HttpServerTest, AFullServerOfDribbledHeadsMakesRoomFromTheOldestHeadAndKeepsAPacedReader) {
  common::ScopedManualClock clock;
  server->maxConnections = 4;
  // The server looks at the player's acknowledgements twice a second, as
  // the accepts of returning clients make it do on a busy server.
  server->sweepInterval = 500'000;
  std::shared_ptr<HttpConnection> stream;
  listener.answer = [&](HttpConnection* connection) {
    stream = connection->shared_from_this();
    return connection->sendChunkedResponse(200, "OK", "application/octet-stream", "", {});
  };
  const uint16_t port = startServer();
  StreamClient player(port, "/stream");
  ASSERT_TRUE(player.ok());
  ASSERT_TRUE(runUntil([&] { return stream != nullptr; }));

  struct Head {
    std::unique_ptr<RawClient> client;
    std::shared_ptr<HttpConnection> connection;
    size_t sent = 0;
  };
  std::vector<Head> heads;  // in the order they came
  const std::string text = "GET /dribbled HTTP/1.1\r\nX-Pad: " + std::string(200, 'a');
  const auto dribble = [&](Head& head) {
    if (head.connection->isOpen()) head.client->send(text.substr(head.sent++, 1));
  };
  const auto arrive = [&] {
    Head head;
    head.client = std::make_unique<RawClient>(io, port);
    EXPECT_TRUE(runUntil([&] { return (head.connection = connectionOf(*server, *head.client)) != nullptr; }));
    if (head.connection) dribble(head);
    heads.push_back(std::move(head));
  };
  // Half a second: every open head sends a byte, which the server reads at
  // that moment; a chunk of the stream each second, more than the player's
  // system holds; every 3 s the player first reads all that arrived, and
  // its system takes what follows.
  const std::string chunk(65536, 's');
  int64_t halves = 0;
  const auto step = [&] {
    clock->advanceMillis(500);
    ++halves;
    if (halves % 6 == 0) {
      const size_t before = player.received();
      ASSERT_TRUE(player.read()) << halves;
      EXPECT_GT(player.received(), before) << halves;
    }
    if (halves % 2 == 0) stream->writeChunk(chunk);
    for (Head& head : heads) dribble(head);
    const int64_t now = common::getTimeMicros();
    ASSERT_TRUE(runUntil([&] {
      for (const Head& head : heads)
        if (head.connection->isOpen() && head.connection->lastActivity != now) return false;
      return true;
    }));
    if (halves % 6 == 0) {
      ASSERT_TRUE(runUntil([&] { return player.settled(*stream); })) << halves;
    }
    ASSERT_TRUE(sweptToNow());
  };
  stream->writeChunk(chunk);
  ASSERT_TRUE(runUntil([&] { return player.settled(*stream); }));
  for (int i = 0; i < 3; ++i) {
    step();
    arrive();
  }
  ASSERT_EQ(server->connections().size(), 4u);

  // A newcomer 2.5 s after each of the player's reads, four times.
  size_t closed = 0;
  while (closed < 4) {
    step();
    if (halves % 6 != 5) continue;
    ASSERT_GE(common::getTimeMicros() - stream->sendWaitSince, 2'000'000) << "the player waits, as paced readers do";
    ASSERT_LT(common::getTimeMicros() - stream->sendWaitSince, HttpServer::kStallBeforeMakingRoom);
    arrive();
    EXPECT_TRUE(stream->isOpen()) << halves;
    EXPECT_FALSE(heads[closed].connection->isOpen()) << "the head that came first goes first: " << closed;
    heads[closed].client->readToEnd();
    EXPECT_TRUE(refusedWith503(heads[closed].client->received())) << heads[closed].client->received();
    for (size_t i = closed + 1; i < heads.size(); ++i) EXPECT_TRUE(heads[i].connection->isOpen()) << i;
    ++closed;
  }
  EXPECT_EQ(server->connections().size(), 4u);
  EXPECT_EQ(log.count("), no complete request head for "), 4) << log.all();
  EXPECT_TRUE(log.contains("Close connection(" + heads[0].connection->peer + "), no complete request head for "));
  EXPECT_FALSE(log.contains("the client took no byte for"));
  EXPECT_TRUE(player.read());
  EXPECT_EQ(listener.requests, 1);
}

// The order in which a full server makes room, one newcomer at a time (each
// then holds a request the listener keeps, so it is busy): of the
// connections waiting for a request, the one that has waited longest (from
// its last complete answer, or its accept), a plain one that has waited a
// second first (a dribbled head before a connection accepted earlier but
// answered since; that one, a second on, before an older connection with a
// session), then the one with a session, then one that has just been
// answered, before a stream whose client has taken nothing for seconds but
// less than the stall; then the stream once it has. Each
// one taken that waited for a request is answered 503. A playing session
// and the held requests stay, so with nothing else to take a newcomer is
// refused with a 503, however long they are held.
TEST_F(HttpServerTest, AFullServerMakesRoomInItsOrderAndKeepsLongAnswersWithinTheirShare) {
  common::ScopedManualClock clock;
  server->maxConnections = 5;
  server->keepAlive = true;
  server->sendTimeout = 10'000'000;
  server->sweepInterval = 500'000;
  const int64_t stall = HttpServer::kStallBeforeMakingRoom;
  ASSERT_EQ(server->longAnswerShare(), 4u);
  listener.answer = [&](HttpConnection* connection) {
    if (connection->path == "/hold") return true;
    if (connection->path == "/stream")
      return !server->admitLongAnswer(*connection) ||
             connection->sendChunkedResponse(200, "OK", "application/octet-stream", std::string(65536, 's'), {});
    if (connection->path == "/playing" && !server->admitLongAnswer(*connection)) return true;
    connection->carriesSession = connection->path == "/session" || connection->path == "/playing";
    connection->sessionPlays = connection->path == "/playing";
    return connection->sendResponse(200, "OK", "", "ok");
  };
  const uint16_t port = startServer();
  const auto step = [&] {
    clock->advanceMillis(500);
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(sweptToNow());
  };
  const auto answered = [&](RawClient& client, const std::string& path) {
    client.clear();
    client.send("GET " + path + " HTTP/1.1\r\n\r\n");
    client.readResponses(1);
    return RawClient::countResponses(client.received()) == 1;
  };
  RawClient playing(io, port);
  ASSERT_TRUE(answered(playing, "/playing"));
  RawClient session(io, port);
  ASSERT_TRUE(answered(session, "/session"));
  RawClient plain(io, port);
  ASSERT_TRUE(answered(plain, "/plain"));
  StreamClient silent(port, "/stream");
  ASSERT_TRUE(runUntil([&] { return listener.requests == 4; }));
  const std::shared_ptr<HttpConnection> stream = listener.last;
  // Its system has taken all it will until it reads (on a busy machine that
  // can come late, and what it takes restarts the wait).
  ASSERT_TRUE(runUntil([&] { return silent.settled(*stream) && StreamClient::windowClosed(*stream); }));
  step();
  RawClient head(io, port);
  head.send("GET /dribbled HTTP/1.1\r\n");
  ASSERT_TRUE(runUntil([&] { return server->connections().size() == 5; }));
  const std::shared_ptr<HttpConnection> headConnection = connectionOf(*server, head);
  const std::shared_ptr<HttpConnection> plainConnection = connectionOf(*server, plain);
  const std::shared_ptr<HttpConnection> sessionConnection = connectionOf(*server, session);
  const std::shared_ptr<HttpConnection> playingConnection = connectionOf(*server, playing);
  ASSERT_TRUE(headConnection && plainConnection && sessionConnection && playingConnection);
  for (int i = 0; i < 5; ++i) {
    step();
    head.send("a");
  }
  ASSERT_TRUE(runUntil([&] { return headConnection->lastActivity == common::getTimeMicros(); }));
  // The stream's client has taken nothing for seconds, less than the stall.
  ASSERT_NE(stream->sendWaitSince, 0);
  ASSERT_GE(common::getTimeMicros() - stream->sendWaitSince, 1'000'000);
  ASSERT_LT(common::getTimeMicros() - stream->sendWaitSince, stall);

  std::vector<std::unique_ptr<RawClient>> newcomers;
  const auto arrive = [&](const std::string& path) {
    newcomers.push_back(std::make_unique<RawClient>(io, port));
    const int before = listener.requests;
    newcomers.back()->send("GET " + path + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(runUntil([&] { return listener.requests == before + 1; })) << path;
  };
  const auto answered503 = [&](RawClient& client) {
    client.readToEnd();
    const std::string& text = client.received();
    const size_t last = text.rfind("HTTP/1.1 ");
    return client.closedByPeer() && last != std::string::npos && refusedWith503(text.substr(last));
  };
  // The plain connection, older than the head, asks again: it has waited
  // for its next request since that answer.
  ASSERT_TRUE(answered(plain, "/plain"));
  arrive("/hold");
  EXPECT_FALSE(headConnection->isOpen());
  EXPECT_TRUE(plainConnection->isOpen());
  EXPECT_TRUE(answered503(head)) << head.received();
  step();
  step();
  arrive("/hold");
  EXPECT_FALSE(plainConnection->isOpen());
  EXPECT_TRUE(sessionConnection->isOpen());
  EXPECT_TRUE(answered503(plain)) << plain.received();
  // The third newcomer is answered and stays, waiting for its next request.
  arrive("/plain");
  EXPECT_FALSE(sessionConnection->isOpen());
  EXPECT_TRUE(stream->isOpen());
  newcomers.back()->readResponses(1);
  ASSERT_EQ(RawClient::countResponses(newcomers.back()->received()), 1);
  const std::shared_ptr<HttpConnection> idleConnection = connectionOf(*server, *newcomers.back());
  ASSERT_TRUE(idleConnection);
  arrive("/hold");
  EXPECT_FALSE(idleConnection->isOpen());
  EXPECT_TRUE(stream->isOpen());
  while (common::getTimeMicros() - stream->sendWaitSince < stall) step();
  ASSERT_TRUE(stream->isOpen());
  arrive("/hold");
  EXPECT_FALSE(stream->isOpen());
  EXPECT_FALSE(silent.read());

  // Left: the playing session and four held requests.
  for (int i = 0; i < 3; ++i) {
    RawClient refused(io, port);
    refused.readToEnd(std::chrono::seconds(10));  // a close comes at once
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_TRUE(refusedWith503(refused.received())) << refused.received();
    step();
    step();
  }
  EXPECT_EQ(log.count("Refuse connection(127.0.0.1:"), 3);
  EXPECT_TRUE(playingConnection->isOpen());
  EXPECT_TRUE(answered(playing, "/playing"));
  EXPECT_EQ(log.count("), no complete request head for "), 1) << log.all();
  EXPECT_EQ(log.count("), plain, last active "), 2);
  EXPECT_EQ(log.count("), with a session, last active "), 1);
  EXPECT_EQ(log.count("bytes unsent, to make room for connection(127.0.0.1:"), 1);
  EXPECT_EQ(server->connections().size(), 5u);
  for (const auto& connection : server->connections()) EXPECT_TRUE(connection->isOpen()) << connection->peer;
}

// A server full of one kind of connection, with a short request beside it,
// one kind arriving every half second: long answers (playing sessions,
// streams whose clients never read, readers at their own pace reading all
// they were sent every 3 s, requests waiting for their answer) up to their
// share, seven of the eight slots; request heads that trickle in, and
// kept-alive connections that send the first byte of their next request as
// soon as each answer comes and the rest half a second later (a head always
// younger than a second), until the cap holds eight. The short request is
// answered, and when the heads fill the server the one that has waited
// longest makes room, answered 503. Then a long answer past the share is
// answered 503 at once, no long answer that its client reads being taken
// for it, except a stream whose client has taken nothing for the stall,
// which makes room; the others are served on.
TEST_F(HttpServerTest, AShortRequestIsAnsweredBesideAServerFullOfAnyKind) {
  common::ScopedManualClock clock;
  enum class Kind { kPlaying, kSilent, kPaced, kWaiting, kTrickling, kYoung };
  constexpr size_t kNone = SIZE_MAX;
  struct Row {
    const char* name;
    Kind kind;
    size_t taken;  // the one that makes room for the short request or the late long answer
  };
  const Row rows[] = {
      {"playing sessions", Kind::kPlaying, kNone},
      {"streams whose clients never read", Kind::kSilent, 0},
      {"readers at their own pace", Kind::kPaced, kNone},
      {"requests waiting for their answer", Kind::kWaiting, kNone},
      {"trickling request heads", Kind::kTrickling, 0},
      {"kept-alive connections whose next head is always young", Kind::kYoung, 0},
  };
  constexpr size_t kCap = 8;
  struct Filler {
    std::unique_ptr<RawClient> raw;
    std::unique_ptr<StreamClient> stream;
    std::shared_ptr<HttpConnection> connection;
    size_t sent = 0;
  };
  const std::string trickled = "GET /trickled HTTP/1.1\r\nX-Pad: " + std::string(100, 'a');
  const std::string young = "OPTIONS /young HTTP/1.1\r\n\r\n";
  std::vector<std::shared_ptr<HttpConnection>> answers;  // streams and waits, in the order they came
  listener.answer = [&](HttpConnection* connection) {
    if (connection->path == "/ok" || connection->path == "/young") return connection->sendResponse(200, "OK", "", "OK");
    if (!server->admitLongAnswer(*connection)) return true;
    if (connection->path == "/playing") {
      connection->carriesSession = connection->sessionPlays = true;
      return connection->sendResponse(200, "OK", "", "playing");
    }
    answers.push_back(connection->shared_from_this());
    if (connection->path == "/wait") return true;
    return connection->sendChunkedResponse(200, "OK", "application/octet-stream", "", {});
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answers.clear();
    log.clear();
    server = std::make_unique<TestServer>("TEST", io, &listener);
    server->maxConnections = kCap;
    server->keepAlive = true;
    server->maxRequestsPerConnection = 1000;
    server->sweepInterval = 500'000;
    ASSERT_EQ(server->longAnswerShare(), kCap - 1);
    const bool heads = row.kind == Kind::kTrickling || row.kind == Kind::kYoung;
    const uint16_t port = startServer();
    std::vector<Filler> fillers;
    int64_t halves = 0;
    // Half a second: a chunk for every stream each second; the paced
    // readers read all that came every 3 s, and their systems take what
    // follows before time goes on; every trickling head sends one byte
    // more, and every young one the rest of its request, takes its answer
    // and sends the next one's first byte, which the server reads at that
    // moment.
    const auto step = [&] {
      clock->advanceMillis(500);
      ++halves;
      const bool reads = row.kind == Kind::kPaced && halves % 6 == 0;
      for (Filler& filler : fillers) {
        if (reads && filler.connection->isOpen()) {
          ASSERT_TRUE(filler.stream->read());
        }
      }
      if (halves % 2 == 0)
        for (const auto& answer : answers)
          if (answer->isOpen() && answer->path == "/stream") answer->writeChunk(std::string(32768, 's'));
      for (Filler& filler : fillers) {
        if (!filler.connection->isOpen()) continue;
        if (row.kind == Kind::kTrickling) filler.raw->send(trickled.substr(filler.sent++, 1));
        if (row.kind == Kind::kYoung) {
          filler.raw->send(young.substr(1));
          filler.raw->readResponses(static_cast<int>(++filler.sent));
          ASSERT_EQ(RawClient::countResponses(filler.raw->received()), static_cast<int>(filler.sent));
          filler.raw->send(young.substr(0, 1));
        }
      }
      const int64_t now = common::getTimeMicros();
      ASSERT_TRUE(runUntil([&] {
        for (const Filler& filler : fillers) {
          if (!filler.connection->isOpen()) continue;
          if (heads && (filler.connection->lastActivity != now || filler.connection->headWaitSince == 0))
            return false;
          if (reads && !filler.stream->settled(*filler.connection)) return false;
        }
        return true;
      }));
      ASSERT_TRUE(sweptToNow());
    };
    const auto arrive = [&] {
      Filler filler;
      const size_t before = answers.size();
      if (row.kind == Kind::kSilent || row.kind == Kind::kPaced) {
        filler.stream = std::make_unique<StreamClient>(port, "/stream");
        ASSERT_TRUE(filler.stream->ok());
        ASSERT_TRUE(runUntil([&] { return answers.size() == before + 1; }));
        filler.connection = answers.back();
      } else {
        filler.raw = std::make_unique<RawClient>(io, port);
        if (row.kind == Kind::kPlaying) {
          filler.raw->send("GET /playing HTTP/1.1\r\n\r\n");
          filler.raw->readResponses(1);
          ASSERT_EQ(RawClient::countResponses(filler.raw->received()), 1);
        } else if (row.kind == Kind::kWaiting) {
          filler.raw->send("GET /wait HTTP/1.1\r\n\r\n");
          ASSERT_TRUE(runUntil([&] { return answers.size() == before + 1; }));
        } else if (row.kind == Kind::kTrickling) {
          filler.raw->send(trickled.substr(filler.sent++, 1));
        } else {
          filler.raw->send(young.substr(0, 1));
        }
        ASSERT_TRUE(runUntil([&] { return (filler.connection = connectionOf(*server, *filler.raw)) != nullptr; }));
      }
      fillers.push_back(std::move(filler));
    };
    for (size_t i = 0; i < (heads ? kCap : server->longAnswerShare()); ++i) {
      arrive();
      step();
    }
    while (common::getTimeMicros() - fillers.front().connection->acceptedTime < 8'000'000) step();
    ASSERT_EQ(server->connections().size(), fillers.size());
    if (row.kind == Kind::kSilent) {
      ASSERT_GE(common::getTimeMicros() - fillers.front().connection->sendWaitSince,
                HttpServer::kStallBeforeMakingRoom);
    }
    if (row.kind == Kind::kYoung) {
      ASSERT_LT(common::getTimeMicros() - fillers.front().connection->waitSince, 1'000'000);
    }

    RawClient probe(io, port);
    probe.send("GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n");
    probe.readToEnd();
    EXPECT_EQ(headOf(probe.received()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << probe.received();
    EXPECT_EQ(bodyOf(probe.received()), "OK");
    if (!heads) {
      // A long answer past the share.
      const size_t before = answers.size();
      RawClient late(io, port);
      late.send(std::string(row.kind == Kind::kPlaying ? "GET /playing" : row.kind == Kind::kWaiting ? "GET /wait" : "GET /stream") +
                " HTTP/1.1\r\n\r\n");
      if (row.taken == kNone) {
        late.readToEnd();
        EXPECT_TRUE(refusedWith503(late.received())) << late.received();
        EXPECT_EQ(log.count("Refuse the long answer to connection(127.0.0.1:"), 1) << log.all();
      } else {
        EXPECT_TRUE(runUntil([&] { return answers.size() == before + 1; }));
        EXPECT_EQ(late.readUntil([](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; })
                      .rfind("HTTP/1.1 200 OK\r\n", 0),
                  0u);
      }
    } else {
      // The one taken was told why.
      fillers[row.taken].raw->readToEnd();
      const std::string& text = fillers[row.taken].raw->received();
      const size_t last = text.rfind("HTTP/1.1 ");
      ASSERT_NE(last, std::string::npos);
      EXPECT_TRUE(refusedWith503(text.substr(last))) << text;
    }
    for (size_t i = 0; i < fillers.size(); ++i) EXPECT_EQ(fillers[i].connection->isOpen(), i != row.taken) << i;
    EXPECT_FALSE(log.contains("Refuse connection(")) << log.all();
    EXPECT_EQ(log.count("to make room for connection(127.0.0.1:"), row.taken == kNone ? 0 : 1) << log.all();

    // The first one that is left is served on (the trickling heads would
    // soon reach their time-out, the silent clients take nothing).
    Filler& first = fillers[row.taken == 0 ? 1 : 0];
    if (row.kind != Kind::kTrickling && row.kind != Kind::kSilent)
      for (int i = 0; i < 6; ++i) step();
    if (row.kind == Kind::kPlaying) {
      first.raw->clear();
      first.raw->send("GET /playing HTTP/1.1\r\n\r\n");
      first.raw->readResponses(1);
      EXPECT_EQ(RawClient::countResponses(first.raw->received()), 1);
    } else if (row.kind == Kind::kPaced) {
      const size_t before = first.stream->received();
      EXPECT_TRUE(first.stream->read());
      EXPECT_GT(first.stream->received(), before);
    } else if (row.kind == Kind::kWaiting) {
      EXPECT_TRUE(first.connection->sendResponse(200, "OK", "", "answered"));
      first.raw->readResponses(1);
      EXPECT_EQ(bodyOf(first.raw->received()), "answered");
    } else if (row.kind == Kind::kYoung) {
      EXPECT_TRUE(first.connection->isOpen());
      EXPECT_GE(first.sent, 15u);
    }
    fillers.clear();
    server.reset();
    io.restart();
    io.poll();
  }
}

// A burst of newcomers at a full server (four slots: two requests the
// listener holds, two kept-alive connections idle for 2 s), each sending its
// whole request at once: every one is answered, 200 or 503, none closed
// without an answer; the idle ones make room first, and a head still in its
// socket is never taken. Then a burst of players asking for streams at a
// server of eight slots (a share of seven), each refused one asking again
// after its Retry-After: the first seven play, every other is answered 503
// at once, none of the seven, which read, is reset for them, a short request
// is answered beside them each time, and once a stream ends the next to ask
// again plays.
TEST_F(HttpServerTest, ABurstOfNewcomersIsAnsweredOrRefusedNoneClosedForALaterOne) {
  common::ScopedManualClock clock;
  server->maxConnections = 4;
  server->keepAlive = true;
  listener.answer = [](HttpConnection* connection) {
    return connection->path == "/hold" || connection->sendResponse(200, "OK", "", "ok");
  };
  const uint16_t port = startServer();
  RawClient held(io, port);
  RawClient alsoHeld(io, port);
  held.send("GET /hold HTTP/1.1\r\n\r\n");
  alsoHeld.send("GET /hold HTTP/1.1\r\n\r\n");
  RawClient idle(io, port);
  RawClient alsoIdle(io, port);
  for (RawClient* client : {&idle, &alsoIdle}) {
    client->send("GET /answered HTTP/1.1\r\n\r\n");
    client->readResponses(1);
    ASSERT_EQ(RawClient::countResponses(client->received()), 1);
  }
  ASSERT_TRUE(runUntil([&] { return listener.requests == 4; }));
  clock->advanceSeconds(2);

  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < 6; ++i) {
    const int before = log.count("Refuse connection(127.0.0.1:") + log.count("to make room for connection(");
    burst.push_back(std::make_unique<RawClient>(io, port));
    RawClient& newcomer = *burst.back();
    newcomer.send("GET /burst HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(runUntil([&] {
      return connectionOf(*server, newcomer) != nullptr ||
             log.count("Refuse connection(127.0.0.1:") + log.count("to make room for connection(") > before;
    })) << i;
    clock->advanceMillis(10);
  }
  int answered = 0;
  for (size_t i = 0; i < burst.size(); ++i) {
    burst[i]->readUntil([](const std::string& text) { return RawClient::countResponses(text) >= 1; });
    const std::string& text = burst[i]->received();
    ASSERT_GE(RawClient::countResponses(text), 1) << i << ": " << text;
    if (text.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
      // Answered; taken for a later newcomer once it waited for its next
      // request, it was told so.
      const size_t next = text.find("HTTP/1.1 ", 1);
      EXPECT_EQ(bodyOf(text.substr(0, next)), "ok");
      if (next != std::string::npos) {
        EXPECT_TRUE(refusedWith503(text.substr(next))) << i << ": " << text;
      }
      ++answered;
    } else {
      EXPECT_TRUE(refusedWith503(text)) << i << ": " << text;
    }
  }
  EXPECT_GE(answered, 2);
  for (RawClient* client : {&idle, &alsoIdle}) {
    client->readToEnd();
    EXPECT_TRUE(refusedWith503(client->received().substr(client->received().rfind("HTTP/1.1 "))));
  }
  EXPECT_GE(log.count("), plain, last active "), 2) << log.all();
  EXPECT_FALSE(log.contains("no complete request head for"));
  EXPECT_TRUE(openAndQuiet(held));
  EXPECT_TRUE(openAndQuiet(alsoHeld));

  // Players.
  log.clear();
  server = std::make_unique<TestServer>("TEST", io, &listener);
  server->maxConnections = 8;
  ASSERT_EQ(server->longAnswerShare(), 7u);
  std::vector<std::shared_ptr<HttpConnection>> streams;
  listener.answer = [&](HttpConnection* connection) {
    if (connection->path == "/ok") return connection->sendResponse(200, "OK", "", "OK");
    if (!server->admitLongAnswer(*connection)) return true;
    streams.push_back(connection->shared_from_this());
    return connection->sendChunkedResponse(200, "OK", "application/octet-stream", "first", {});
  };
  const uint16_t playerPort = startServer();
  std::vector<std::unique_ptr<StreamClient>> players;
  for (int i = 0; i < 7; ++i) players.push_back(std::make_unique<StreamClient>(playerPort, "/stream"));
  std::vector<std::unique_ptr<RawClient>> refused;
  const auto askAgain = [&](size_t count) {
    refused.clear();
    for (size_t i = 0; i < count; ++i) {
      refused.push_back(std::make_unique<RawClient>(io, playerPort));
      refused.back()->send("GET /stream HTTP/1.1\r\n\r\n");
    }
    int refusals = 0;
    for (const auto& player : refused) {
      player->readUntil([](const std::string& text) {
        return testing_http::responseComplete(text) ||
               (text.find("\r\n\r\n") != std::string::npos && text.find("\r\n5\r\nfirst") != std::string::npos);
      });
      refusals += refusedWith503(player->received()) ? 1 : 0;
    }
    RawClient probe(io, playerPort);
    probe.send("GET /ok HTTP/1.1\r\n\r\n");
    probe.readToEnd();
    EXPECT_EQ(bodyOf(probe.received()), "OK") << probe.received();
    return refusals;
  };
  ASSERT_TRUE(runUntil([&] { return streams.size() == 7; }));
  EXPECT_EQ(askAgain(5), 5);
  for (int second = 0; second < 3; ++second) {
    clock->advanceSeconds(HttpServer::kRetryAfterSeconds);
    for (const auto& stream : streams) EXPECT_TRUE(stream->writeChunk(std::string(1000, 's')));
    for (const auto& player : players) EXPECT_TRUE(player->read());
    EXPECT_EQ(askAgain(5), 5) << second;
  }
  EXPECT_EQ(streams.size(), 7u);
  for (const auto& stream : streams) EXPECT_TRUE(stream->isOpen());
  EXPECT_EQ(log.count("Refuse the long answer to connection(127.0.0.1:"), 20);
  EXPECT_FALSE(log.contains("to make room for connection("));
  // A stream ends: the next to ask again plays.
  EXPECT_TRUE(streams.front()->writeChunk(std::string()));
  ASSERT_TRUE(runUntil([&] { return server->longAnswers() == 6; }));
  EXPECT_EQ(askAgain(5), 4);
  EXPECT_EQ(streams.size(), 8u);
}

// The cap by default is what the process may hold: the descriptor limit,
// raised to its hard limit at the start, less what the process keeps for
// its files, ports and other sockets, so that a flood of heads that never
// end (1,500 a second) meets the head time-out (10 s) before the cap on a
// usual limit. Long answers keep their share of 240.
TEST_F(HttpServerTest, TheCapIsSizedByWhatTheProcessMayHold) {
  const std::pair<uint64_t, size_t> rows[] = {
      {0, 256}, {300, 256}, {1024, 256}, {4096, 3072}, {20000, 17500}, {65536, 57344}, {uint64_t{1} << 20, 65536},
  };
  for (const auto& [limit, cap] : rows) EXPECT_EQ(HttpServer::capForDescriptors(limit), cap) << limit;
  EXPECT_GE(HttpServer::capForDescriptors(20000), 1500u * 10 + 240);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  startServer();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(server->connectionCap(), HttpServer::capForDescriptors(saved.rlim_max));
  }
  EXPECT_EQ(server->longAnswerShare(), std::min<size_t>(240, server->connectionCap() * 15 / 16));
  EXPECT_TRUE(log.contains("at most " + std::to_string(server->connectionCap()) + " connections, "));
  // A cap set by hand holds, with its share.
  server->maxConnections = 8;
  EXPECT_EQ(server->connectionCap(), 8u);
  EXPECT_EQ(server->longAnswerShare(), 7u);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A head that arrives whole is answered: at a full server (a held request,
// and a connection that has waited longest but whose whole head has just
// arrived and waits in its socket), a newcomer does not take the place of
// the one whose head is there to be read; it is refused with a 503, and
// the head is answered.
TEST_F(HttpServerTest, AHeadWaitingInItsSocketIsAnsweredNotTakenForANewcomer) {
  common::ScopedManualClock clock;
  server->maxConnections = 2;
  listener.answer = [](HttpConnection* connection) {
    return connection->path == "/hold" || connection->sendResponse(200, "OK", "", "ok");
  };
  const uint16_t port = startServer();
  RawClient held(io, port);
  held.send("GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return listener.requests == 1; }));
  RawClient waited(io, port);
  ASSERT_TRUE(runUntil([&] { return connectionOf(*server, waited) != nullptr; }));
  clock->advanceSeconds(2);
  // The newcomer is in the listen queue before the head arrives: the server
  // sees it first.
  RawClient newcomer(io, port);
  waited.send("GET /whole HTTP/1.1\r\n\r\n");
  newcomer.send("GET /later HTTP/1.1\r\n\r\n");
  waited.readToEnd();
  EXPECT_EQ(waited.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << waited.received();
  EXPECT_EQ(bodyOf(waited.received()), "ok");
  newcomer.readToEnd();
  EXPECT_TRUE(refusedWith503(newcomer.received())) << newcomer.received();
  EXPECT_FALSE(log.contains("no complete request head for"));
  EXPECT_TRUE(openAndQuiet(held));
}

TEST_F(HttpServerTest, RunningOutOfDescriptorsPausesAccepting) {
  common::ScopedManualClock clock;
  const uint16_t port = startServer();
  // The client connects before the limit; the server's accept then has no
  // descriptor left.
  RawClient client(io, port);
  ASSERT_TRUE(client.connected());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(probe);  // the lowest free number is now out of range
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const bool paused = runUntil([&] { return log.contains("pause accepting"); }, std::chrono::seconds(5));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(paused) << log.all();
  EXPECT_TRUE(log.contains("Accepted new connection failed (24:"));
  EXPECT_TRUE(server->connections().empty());
  EXPECT_EQ(server->starts, 1);  // no restart, no exit

  clock->advanceMillis(600);
  EXPECT_TRUE(runUntil([&] { return server->connections().size() == 1; }));
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readToEnd().find("404"), std::string::npos);
}

// Port fall-back over fixed ports: the suite holds the fixed-port lock.
class HttpServerFixedPort : public HttpServerTest {};

TEST_F(HttpServerFixedPort, FallsBackToTheBackupPortThenToAChosenOne) {
  constexpr uint16_t kPort = 26990;
  constexpr uint16_t kBackup = 26188;
  auto block = [this](uint16_t port) {
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(io);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    return acceptor;
  };
  const auto first = block(kPort);
  server->backupPort = kBackup;
  uint32_t port = kPort;
  ASSERT_TRUE(server->start("127.0.0.1", port, true, true));
  EXPECT_EQ(port, kBackup);
  EXPECT_TRUE(log.contains("Bind tcp port at address 127.0.0.1:26990 failed"));
  server->stop();

  const auto second = block(kBackup);
  port = kPort;
  ASSERT_TRUE(server->start("127.0.0.1", port, true, true));
  EXPECT_NE(port, kPort);
  EXPECT_NE(port, kBackup);
  EXPECT_GT(port, 0u);
  server->stop();

  // Without fall-back a taken port is a failure.
  port = kPort;
  EXPECT_FALSE(server->start("127.0.0.1", port, false, true));
}

}  // namespace
}  // namespace core::supernode
