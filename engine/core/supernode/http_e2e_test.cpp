// The engine's HTTP server against curl as a real client.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_server.h"
#include "engine/core/supernode/http_test_support.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace core::supernode {
namespace {

using testing_http::Routes;

// Runs curl as a child process against an HttpServer on a loopback port and checks the status,
// headers and body that a real client sees. SetUp fills the routes; each test then calls
// startServer, which sets base, and curl(), which turns the shared io loop on the test's own
// thread until the child exits, so server handlers run inside that call. Results come back through
// files in the temporary directory. The /parts handler leaves its connection in parked, through
// which a test finishes the body while curl still waits.
class HttpServerCurlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = testing_support::findProgram("curl");
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed";
    // Compression is on for this one send only, so a later request on the same connection doesn't
    // inherit it.
    routes.routes["/text"] = [this](HttpConnection* c) {
      c->compression = true;
      const bool sent = c->sendResponse(200, "OK", "text/plain", text);
      c->compression = false;
      return sent;
    };
    // Sets the same flag as /text, so only the body's length can explain a reply that isn't
    // compressed.
    routes.routes["/small"] = [](HttpConnection* c) {
      c->compression = true;
      const bool sent = c->sendResponse(200, "OK", "text/plain", std::string(100, 's'));
      c->compression = false;
      return sent;
    };
    routes.routes["/chunked"] = [](HttpConnection* c) {
      return c->sendChunkedResponse(200, "OK", "video/x-flv", "first;", {}) && c->writeChunk(std::string(3000, 'c')) &&
             c->writeChunk(";last") && c->writeChunk("");
    };
    routes.routes["/parts"] = [this](HttpConnection* c) {
      // The shared pointer keeps the connection alive after the handler returns, and its being set
      // tells curl() that whileRunning may run.
      parked = c->shared_from_this();
      // Announces 20010 bytes but sends only the 10 of "head-part;"; the other 20000 must follow
      // through writeData.
      return c->sendPieceResponse(200, "OK", "video/mp2t", "head-part;", 10 + 20000, {});
    };
  }
  void TearDown() override {
    // Connection and server go first, while io and routes still exist. A stopped loop runs nothing
    // until restart(), so that must precede the poll() that runs the handlers left ready.
    parked.reset();
    server.reset();
    io.restart();
    io.poll();
  }

  void startServer(bool keepAlive) {
    server = std::make_unique<HttpServer>("HLS", io, &routes);
    server->keepAlive = keepAlive;
    // Port 0 asks for any free port; start() puts the chosen one here, and base is built from it.
    uint32_t port = 0;
    ASSERT_TRUE(server->start("127.0.0.1", port, false, true));
    base = "http://127.0.0.1:" + std::to_string(port);
  }

  // Runs curl with the arguments while the server's loop turns; returns what
  // curl wrote to standard output.
  std::string curl(const std::vector<std::string>& arguments, const std::function<void()>& whileRunning = nullptr) {
    // curl gives up after 20 seconds, before the 30-second limit of the loop below, so a stalled
    // transfer normally ends with curl's own exit.
    std::vector<std::string> argv = {curl_, "-s", "-S", "--max-time", "20"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string output = dir.file("curl-output-" + std::to_string(++runs_));
    testing_support::ChildProcess child(argv, output);
    bool poked = false;
    EXPECT_TRUE(common::runUntil(
        io,
        [&] {
          // The condition is checked repeatedly; poked limits the callback to one call, made once
          // a handler has parked its connection.
          if (whileRunning && !poked && parked) {
            poked = true;
            whileRunning();
          }
          return !child.running();
        },
        std::chrono::seconds(30)));
    return testing_support::readFile(output);
  }

  boost::asio::io_context io;
  testing_http::LogCapture log;
  testing_support::TempDir dir;
  Routes routes;
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<HttpConnection> parked;
  std::string base;
  std::string curl_;
  int runs_ = 0;
  const std::string text = std::string(3000, 'x') + "the end";
};

TEST_F(HttpServerCurlE2E, KeepAliveOffAndOn) {
  for (const bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "keep-alive" : "close");
    startServer(keepAlive);
    // Both URLs go to one curl process, since only then can the second transfer reuse the
    // connection. num_connects counts the new connections of each transfer: 0 for the second means
    // reuse, 1 means a fresh one.
    const std::string connects = curl({"-w", "%{num_connects}:%{http_code};", "-o", dir.file("a"), base + "/text",
                                       "-o", dir.file("b"), base + "/missing"});
    EXPECT_EQ(connects, keepAlive ? "1:200;0:404;" : "1:200;1:404;");
    EXPECT_EQ(testing_support::readFile(dir.file("a")), text);
    EXPECT_EQ(testing_support::readFile(dir.file("b")), "404 - Page Not Found");
    server.reset();
  }
}

TEST_F(HttpServerCurlE2E, CompressedWhenAskedAndLongEnough) {
  startServer(false);
  struct Case {
    std::vector<std::string> options;
    std::string path;
    const char* encoding;  // "" for none
  };
  // The explicit header replaces the list curl would send, while --compressed still makes it
  // decode the reply, so bodies compare with the plain text. With both encodings offered, deflate
  // is expected.
  const Case cases[] = {
      {{"--compressed", "-H", "Accept-Encoding: gzip"}, "/text", "gzip"},
      {{"--compressed", "-H", "Accept-Encoding: deflate"}, "/text", "deflate"},
      {{"--compressed", "-H", "Accept-Encoding: gzip, deflate"}, "/text", "deflate"},
      {{}, "/text", ""},
      {{"--compressed", "-H", "Accept-Encoding: gzip"}, "/small", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.encoding);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-D", dir.file("head"), "-o", dir.file("body"), base + c.path});
    curl(arguments);
    const std::string head = testing_support::readFile(dir.file("head"));
    const std::string body = testing_support::readFile(dir.file("body"));
    EXPECT_EQ(body, c.path == "/text" ? text : std::string(100, 's'));
    if (*c.encoding == '\0') {
      EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
    } else {
      // The line end in the pattern makes the whole header value match, not just its beginning.
      EXPECT_NE(head.find(std::string("Content-Encoding: ") + c.encoding + "\r\n"), std::string::npos) << head;
    }
  }
}

TEST_F(HttpServerCurlE2E, ChunkedAndPartedBodies) {
  startServer(false);
  curl({"-D", dir.file("head"), "-o", dir.file("body"), base + "/chunked"});
  EXPECT_NE(testing_support::readFile(dir.file("head")).find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(testing_support::readFile(dir.file("body")), "first;" + std::string(3000, 'c') + ";last");

  // The rest of the body follows while curl waits.
  const std::string rest(20000, 'r');
  // The callback runs on this thread inside curl(), after the first part was sent, so parked is
  // set when it is used.
  curl({"-D", dir.file("head"), "-o", dir.file("body"), base + "/parts"}, [&] {
    EXPECT_TRUE(parked->writeData(rest));
    EXPECT_TRUE(parked->writeData(""));
  });
  EXPECT_NE(testing_support::readFile(dir.file("head")).find("Content-Length: 20010\r\n"), std::string::npos);
  EXPECT_EQ(testing_support::readFile(dir.file("body")), "head-part;" + rest);
}

TEST_F(HttpServerCurlE2E, OversizedRequestBodyGets413) {
  startServer(false);
  testing_support::writeFile(dir.file("upload"), std::string(70000, 'u'));
  // The body goes to a file and only the status code to standard output, so curl() returns exactly
  // "413". The request parser judges the announced length of 70000 once the head is read, before
  // taking any body bytes.
  EXPECT_EQ(curl({"-w", "%{http_code}", "-o", dir.file("body"), "--data-binary", "@" + dir.file("upload"),
                  base + "/text"}),
            "413");
  EXPECT_EQ(testing_support::readFile(dir.file("body")), "413 - Payload Too Large");
}

}  // namespace
}  // namespace core::supernode
