// The loopback server under every HTTP fixture: what it records, what it
// hangs up on, and that stopping it ends every connection.
#include "testing/http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace testing_support {
namespace {

// A client socket on the fixture's port.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  void hangUp() { ::shutdown(fd_, SHUT_WR); }
  // Everything up to the end of the stream; "<timeout>" appended when it did
  // not end within millis.
  std::string readToEnd(int millis = 5000) {
    std::string out;
    for (;;) {
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, millis) <= 0) return out + "<timeout>";
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Answers every request with its body (or "-") as a 200.
HttpFixture::Handler echo() {
  return [](const RecordedRequest& request, HttpFixtureConnection& connection) {
    const std::string body = request.body.empty() ? "-" : request.body;
    connection.send(answerHead(200, {{"Content-Type", "text/plain"}}, body.size()) + body);
  };
}

TEST(HttpFixtureTest, RecordsEachRequestAndSendsTheHandlersAnswer) {
  HttpFixture server(echo());
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));

  const std::string form = "name=J%C3%B6rg+M&flag&=x&name=last";
  {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // Head and body in pieces, as a slow client sends them.
    client.send("POST /sis-web/a?x=1&y=%2F%zz+b&&z HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    client.send("Content-Type:  application/x-www-form-urlencoded; charset=utf-8 \r\nContent-Length: " +
                std::to_string(form.size()) + "\r\nno colon here\r\n\r\n" + form.substr(0, 5));
    client.send(form.substr(5));
    EXPECT_EQ(client.readToEnd(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(form.size()) +
                  "\r\nConnection: close\r\n\r\n" + form);
  }
  {
    Client client(server.port());
    client.send("GET /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readToEnd(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\nConnection: close\r\n\r\n-");
  }

  ASSERT_TRUE(server.waitForRequests(2));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/sis-web/a?x=1&y=%2F%zz+b&&z");
  EXPECT_EQ(post.path, "/sis-web/a");
  EXPECT_EQ(post.query, "x=1&y=%2F%zz+b&&z");
  EXPECT_EQ(post.queryParameters, (std::map<std::string, std::string>{{"x", "1"}, {"y", "/%zz b"}, {"z", ""}}));
  EXPECT_EQ(post.header("CONTENT-type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(post.header("missing"), "");
  EXPECT_EQ(post.headers.size(), 3u);  // the line without a colon is not a header
  EXPECT_EQ(post.body, form);
  EXPECT_EQ(post.formParameters,
            (std::map<std::string, std::string>{{"name", "last"}, {"flag", ""}, {"", "x"}}));
  EXPECT_EQ(requests[1].path, "/other");
  EXPECT_TRUE(requests[1].formParameters.empty());

  EXPECT_EQ(server.requestsFor("/other").size(), 1u);
  server.clearRequests();
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(server.waitForRequests(1, 0.05));
}

TEST(HttpFixtureTest, HangsUpWithoutARecordOnWhatIsNotAnAcceptableRequest) {
  HttpFixtureLimits limits;
  limits.maxHeadBytes = 1024;
  limits.maxBodyBytes = 16;
  HttpFixture server(echo(), limits);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"TLS handshake", std::string("\x16\x03\x01\x02\x00", 5) + "\r\n\r\n"},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n"},
      {"head never ends", "GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a')},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n12345678901234567"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Client client(server.port());
    client.send(row.bytes);
    EXPECT_EQ(client.readToEnd(), "");
  }
  // A body cut short by the client's hang-up is not a request either.
  {
    Client client(server.port());
    client.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    client.hangUp();
    EXPECT_EQ(client.readToEnd(), "");
  }
  EXPECT_EQ(server.requestCount(), 0u);

  // At the limit the request goes through.
  Client client(server.port());
  client.send("POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n1234567890123456");
  EXPECT_NE(client.readToEnd().find("\r\n\r\n1234567890123456"), std::string::npos);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(HttpFixtureTest, WithoutBodyReadingTheHandlerAnswersOnceTheHeadIsIn) {
  HttpFixtureLimits limits;
  limits.readBody = false;
  HttpFixture server(echo(), limits);
  Client client(server.port());
  // The announced body never comes, and is far over the body limit.
  client.send("PUT /x?a=%41 HTTP/1.1\r\nContent-Length: 50000000\r\n\r\n");
  EXPECT_EQ(client.readToEnd(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\nConnection: close\r\n\r\n-");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].queryParameters.at("a"), "A");
  EXPECT_EQ(server.requests()[0].body, "");
}

TEST(HttpFixtureTest, ConnectionWaitsEndWhenThePeerHangsUpTimeRunsOutOrTheServerStops) {
  // Each request names how its handler waits: "/idle/<millis>" or
  // "/read/<millis>"; the handler then answers with what the wait gave.
  HttpFixture server([](const RecordedRequest& request, HttpFixtureConnection& connection) {
    const int millis = std::stoi(request.path.substr(6));
    const bool result = request.path.rfind("/idle/", 0) == 0 ? connection.waitIdle(millis) : connection.readSome(millis);
    connection.send(answerHead(200, {}, 1) + (result ? "1" : "0"));
    connection.shutdownWrite();
  });
  const struct {
    const char* path;
    const char* after;  // sent once the request is in
    bool hangUp;
    const char* answer;
  } cases[] = {
      {"/idle/30", "", false, "0"},           // the time ran out
      {"/idle/60000", "more", true, "0"},     // the peer hung up; what it sent first is dropped
      {"/read/30", "", false, "0"},           // nothing came in time
      {"/read/60000", "more", false, "1"},    // something came
      {"/read/60000", "", true, "0"},         // the peer hung up
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& row = cases[i];
    SCOPED_TRACE(std::string(row.path) + " " + row.after);
    Client client(server.port());
    client.send("GET " + std::string(row.path) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(server.waitForRequests(i + 1));
    if (*row.after != '\0') client.send(row.after);
    if (row.hangUp) client.hangUp();
    const std::string answer = client.readToEnd();
    ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(answer.substr(answer.size() - 1), row.answer);
  }

  // A waiting connection and one that never finishes its head both end
  // when the server stops; a second stop does nothing.
  auto stopping = std::make_unique<HttpFixture>([](const RecordedRequest&, HttpFixtureConnection& connection) {
    if (connection.waitIdle(-1)) connection.send("stopped");
  });
  Client waiting(stopping->port());
  waiting.send("GET / HTTP/1.1\r\n\r\n");
  Client halfHead(stopping->port());
  halfHead.send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(stopping->waitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  stopping->stop();
  stopping->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(waiting.readToEnd(), "stopped");
  EXPECT_EQ(halfHead.readToEnd(), "");
  stopping.reset();
}

TEST(HttpFixtureTest, WaitingForReadsEndsOnceEveryConnectionsRequestIsReadNotAnswered) {
  // Handlers stay busy until the client hangs up.
  HttpFixture server([](const RecordedRequest&, HttpFixtureConnection& connection) { connection.waitIdle(-1); });
  Client first(server.port());
  first.send("GET /first HTTP/1.1\r\n");
  EXPECT_FALSE(server.waitUntilRequestsRead(0.05));  // half a head
  first.send("\r\n");
  ASSERT_TRUE(server.waitUntilRequestsRead());
  EXPECT_EQ(server.requestCount(), 1u);

  // Requests whose clients are gone at once are counted all the same, and
  // a connection that sends nothing is not a request.
  for (const char* path : {"/second", "/third"}) {
    Client dropped(server.port());
    dropped.send("GET " + std::string(path) + " HTTP/1.1\r\n\r\n");
  }
  { Client silent(server.port()); }
  ASSERT_TRUE(server.waitUntilRequestsRead());
  ASSERT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(server.requestsFor("/third").size(), 1u);
}

TEST(HttpFixtureTest, AnswerHeadNamesTheReasonOfEachStatusItKnows) {
  const struct {
    int status;
    const char* line;
  } cases[] = {{200, "HTTP/1.1 200 OK"},
               {206, "HTTP/1.1 206 Partial Content"},
               {401, "HTTP/1.1 401 Unauthorized"},
               {404, "HTTP/1.1 404 Not Found"},
               {416, "HTTP/1.1 416 Range Not Satisfiable"},
               {500, "HTTP/1.1 500 Internal Server Error"},
               {503, "HTTP/1.1 503 Status"}};
  for (const auto& row : cases) {
    EXPECT_EQ(answerHead(row.status, {{"A", "1"}, {"B", "2"}}, 7),
              std::string(row.line) + "\r\nA: 1\r\nB: 2\r\nContent-Length: 7\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace
}  // namespace testing_support
