/*
 * Drives the HTTP server through real loopback connections, with recording fakes in place of its
 * optional parts, and checks replies, routing, configuration and life cycle. Most tests plug in
 * the fakes, start the service on a port the system picks, send one request per connection and
 * compare status line, headers and body; others call the server's methods directly. The fakes
 * append to one shared call list, so a test can compare the exact order in which the server used
 * them. Time-dependent tests install a manual clock first and advance it by hand while the shared
 * io_context runs. The environment is a process-wide instance that exists for the length of each
 * fixture test, so settings made there last until that test ends.
 */
#include "engine/core/entrance/hls_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/network.h"
#include "engine/core/common/system_stats.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/compression.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_test_support.h"
#include "engine/json/reader.h"

namespace core::entrance {
namespace {

using core::supernode::HttpConnection;
using core::supernode::testing_http::LogCapture;
using core::supernode::testing_http::RawClient;
using Route = HlsServer::Route;

// What the server asked of its optional parts, in order.
struct Calls {
  // Entries are compared as a whole list, order included, so a test clears it before the step it
  // wants to look at.
  std::vector<std::string> list;
  // Idle checks are counted apart from the list: the tick and each network change cause one, and
  // an entry for them would upset tests that expect an exact or an empty list.
  int idleChecks = 0;
};

// Stands in for the channel side. It keeps a reference to the fixture's Calls, which must
// therefore outlive it, because stopping the server still records into it.
struct FakeManager : ChannelManagerInterface {
  explicit FakeManager(Calls& c) : calls(c) {}
  bool start() override {
    calls.list.push_back("manager.start");
    // A test sets startResult to false to make startService fail after the port is already bound.
    return startResult;
  }
  bool stop() override {
    calls.list.push_back("manager.stop");
    return true;
  }
  void checkIdle() override { ++calls.idleChecks; }
  void sweepNotifiers() override { calls.list.push_back("manager.sweepNotifiers"); }
  void expireNotifiers(int64_t timeout) override {
    calls.list.push_back("manager.expireNotifiers(" + std::to_string(timeout) + ")");
  }
  bool handlePlayStop(HttpConnection* connection) override { return answer(connection, "stop"); }
  bool handlePlayPause(HttpConnection* connection) override { return answer(connection, "pause"); }
  bool handlePlayResume(HttpConnection* connection) override { return answer(connection, "resume"); }
  bool handlePlaySlice(HttpConnection* connection) override { return answer(connection, "slice"); }
  // The play handlers differ just in this text, so the body of a reply tells which of them the
  // route reached.
  bool answer(HttpConnection* connection, const std::string& what) {
    connection->sendResponse(200, "OK", "text/plain", what);
    return true;
  }
  void stateJson(const json::Value& options, json::Value& out) override {
    // Echoes one option back, so a test can see what the server passed on; an option that was not
    // given comes back as null, which reads as an empty string.
    out["manager"]["simple"] = options.get("simple");
    out["channels"] = json::Value(json::arrayValue);
  }
  void globalStateJson(json::Value& out) override {
    out["global"]["timeserver_time"] = 1;
    out["resources"] = json::Value(json::arrayValue);
  }
  // Keeps each set of items it is handed, so a test can count the calls and look at the values as
  // they arrived.
  void applyParams(const json::Value& params) override { applied.push_back(params); }
  void setCapacity(int32_t value) override { capacity = value; }
  void setDefaultMultiMode(bool value) override { multi = value; }
  void setPlayedHistoryKey(const std::string& key) override { historyKey = key; }
  Calls& calls;
  bool startResult = true;
  std::vector<json::Value> applied;
  // -1 lies outside the range 1 to 10 that configure clamps to, so finding it unchanged proves
  // that setCapacity was not called.
  int32_t capacity = -1;
  bool multi = false;
  std::string historyKey;
};

struct FakeDownloads : DownloadManagerInterface {
  explicit FakeDownloads(Calls& c) : calls(c) {}
  bool initialize() override {
    calls.list.push_back("downloads.initialize");
    return true;
  }
  bool stop() override {
    calls.list.push_back("downloads.stop");
    return true;
  }
  Calls& calls;
};

struct FakeSpeedTest : SpeedTestInterface {
  explicit FakeSpeedTest(Calls& c) : calls(c) {}
  bool stop() override {
    calls.list.push_back("speed.stop");
    return true;
  }
  bool start(int32_t size, int32_t timeout, int32_t nodeCount) override {
    // The arguments become part of the entry, which is how the tests see the defaults and the node
    // limit the route applied before calling.
    calls.list.push_back(common::format("speed.start(%d,%d,%d)", size, timeout, nodeCount));
    return startResult;
  }
  // Repeats the format it was given, so a request without a "format" item can be seen to pass an
  // empty string.
  std::string result(const std::string& format) override { return "result of " + format; }
  Calls& calls;
  bool startResult = true;
};

struct FakeSupport : SupportSessionInterface {
  explicit FakeSupport(Calls& c) : calls(c) {}
  // The two spellings let a test tell a stop that clears the logs from one that keeps them.
  void stop(bool clearLogs) override { calls.list.push_back(clearLogs ? "support.stop(clear)" : "support.stop"); }
  // A value other than 0 shows that the route and the system report carry the session's own status
  // and not a fixed success reply.
  void status(json::Value& out) override { out["errorCode"] = 14; }
  bool open(HttpConnection* connection, const json::Value& params) override {
    // The compact text lists the members sorted by name, so the expected entry does not depend on
    // the order of the items in the request.
    calls.list.push_back("support.open(" + params.toFastString() + ")");
    connection->sendResponse(200, "OK", "application/json; charset=utf-8", "{\"errorCode\":0}");
    return true;
  }
  Calls& calls;
};

// Its two handlers answer with different texts, since a path under "/stream" alone does not say
// which of them should be called.
struct FakeStreamFront : StreamFrontInterface {
  bool handleRtsp(HttpConnection* connection) override {
    connection->sendResponse(200, "OK", "text/plain", "rtsp front");
    return true;
  }
  bool handleHttpStream(HttpConnection* connection) override {
    connection->sendResponse(200, "OK", "text/plain", "http front");
    return true;
  }
};

// Finds a header by its exact spelling and returns its value, or an empty string when it is
// absent, so comparing with "" is how the tests assert that a header was not sent. Searching from
// the preceding line break keeps the name from matching the tail of a longer one.
std::string headerValue(const std::string& response, const std::string& name) {
  const size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the name and four more characters: the line break before it and the colon and space
  // after it.
  const size_t start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Everything after the first blank line, or an empty string when the response has no complete
// head.
std::string bodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Shared set-up of the server tests. The order of the members matters: they are destroyed in
// reverse, so calls and io outlive the server and the fakes that refer to them.
class HlsServerTest : public ::testing::Test {
 protected:
  HlsServerTest() {
    // The server works on the environment instance through a plain pointer, so the instance is
    // created before the server and destroyed after it.
    core::supernode::Enviroment::createInstance();
    pipe = std::make_shared<LogPipe>(io);
    server = std::make_shared<HlsServer>(1'700'000'000, io, pipe);
  }
  ~HlsServerTest() override {
    // Releasing the server runs its shutdown while the environment and the fakes' call list still
    // exist.
    server.reset();
    // An io_context that has run out of work stays stopped, and poll would return at once without
    // this restart; the poll then runs handlers that the shutdown left queued, before the
    // environment goes.
    io.restart();
    io.poll();
    core::supernode::Enviroment::destroyInstance();
  }

  // Must be called before startServer, because startService starts the parts it finds plugged in.
  // The manager is also kept in a member, so tests can set its start result and read what it
  // received.
  void plugAll() {
    manager = std::make_shared<FakeManager>(calls);
    server->setChannelManager(manager);
    server->setDownloadManager(std::make_shared<FakeDownloads>(calls));
    server->setSpeedTest(std::make_shared<FakeSpeedTest>(calls));
    server->setSupportSession(std::make_shared<FakeSupport>(calls));
  }

  uint16_t startServer() {
    // Port 0 leaves the choice to the system, so tests do not compete for a fixed port;
    // startService writes the bound port back into the variable.
    uint32_t port = 0;
    EXPECT_TRUE(server->startService("127.0.0.1", port, true, true));
    return static_cast<uint16_t>(port);
  }

  // One request on a new connection; the whole response.
  std::string get(uint16_t port, const std::string& target, const std::string& extraHeaders = "",
                  const std::string& version = "HTTP/1.1") {
    RawClient client(io, port);
    EXPECT_TRUE(client.connected());
    // The Host header names the server's address without a port, which the host check accepts.
    // Each line in extraHeaders must bring its own line break, since just the blank line that ends
    // the head is added here.
    client.send("GET " + target + " " + version + "\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    return client.readResponses(1);
  }

  LogCapture logs;
  Calls calls;
  boost::asio::io_context io;
  std::shared_ptr<LogPipe> pipe;
  std::shared_ptr<HlsServer> server;
  std::shared_ptr<FakeManager> manager;
};

// Calls the static matcher directly, so neither a server nor a connection is needed.
TEST(HlsServerRoutes, MatchExactlyAndCaseSensitively) {
  struct Case {
    const char* path;
    Route route;
    const char* action;
    bool media;
  };
  // The rows set exact paths against prefixes. "/play/slices/" matches with or without a name
  // after it, while "/play/slices" lacks the slash and matches nothing; "/stream" is a bare
  // prefix, so "/streamlive.flv" belongs to it as well. The rows also show that "/play/stop" and
  // "/play/file" are not media routes although they lie under "/play".
  const Case cases[] = {
      {"/play", Route::kPlay, "", true},
      {"/play/", Route::kNone, "", false},
      {"/Play", Route::kNone, "", false},
      {"/play/slice", Route::kPlaySlice, "", true},
      {"/play/slices/12.ts", Route::kPlaySlice, "", true},
      {"/play/slices/", Route::kPlaySlice, "", true},
      {"/play/slices", Route::kNone, "", false},
      {"/play/cache", Route::kPlayCache, "", true},
      {"/play/caches/key", Route::kPlayCache, "", true},
      {"/play/stop", Route::kPlayStop, "", false},
      {"/play/file", Route::kPlayFile, "", false},
      {"/stream", Route::kStream, "", true},
      {"/streamlive.flv", Route::kStream, "", true},
      {"/stream/abc/track1", Route::kStream, "", true},
      {"/state/ok", Route::kStateOk, "", false},
      {"/STATE/OK", Route::kNone, "", false},
      {"/state/ok/", Route::kNone, "", false},
      {"/state/all", Route::kStateAll, "", false},
      {"/state/list", Route::kStateList, "", false},
      {"/state/resource", Route::kStateResource, "", false},
      {"/ozm", Route::kShowConsole, "", false},
      {"/show-console", Route::kShowConsole, "", false},
      {"/download/readd", Route::kDownloadAdd, "", false},
      {"/download/deleteall", Route::kDownloadAction, "deleteall", false},
      {"/download/up", Route::kDownloadAction, "up", false},
      {"/log/pipe", Route::kLogPipe, "", false},
      {"/crossdomain.xml", Route::kCrossDomain, "", false},
      {"/speed/result", Route::kSpeedResult, "", false},
      {"", Route::kNone, "", false},
      {"/", Route::kNone, "", false},
  };
  for (const Case& c : cases) {
    const HlsServer::RouteMatch match = HlsServer::matchRoute(c.path);
    EXPECT_EQ(match.route, c.route) << c.path;
    // The action word is filled for the download actions alone; "/download/readd" leaves it empty
    // because it shares the route of "/download/add".
    EXPECT_EQ(match.action, c.action) << c.path;
    EXPECT_EQ(match.media, c.media) << c.path;
  }
}

TEST_F(HlsServerTest, StateRoutesAnswerWithoutWildcardOrigin) {
  const uint16_t port = startServer();
  const std::string ok = get(port, "/state/ok");
  EXPECT_EQ(ok.substr(0, ok.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(headerValue(ok, "Content-Type"), "text/plain");
  EXPECT_EQ(headerValue(ok, "Access-Control-Allow-Origin"), "");
  EXPECT_EQ(bodyOf(ok), "OK");

  // With no channel manager plugged in these routes are still known. Their text "NOT FOUND"
  // differs from the "404 - Page Not Found" of an unknown path, so the two cases can be told
  // apart.
  for (const char* path : {"/state/all", "/state/list", "/state/resource"}) {
    const std::string answer = get(port, path);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 404 NOT FOUND") << path;
    EXPECT_EQ(headerValue(answer, "Content-Type"), "text/plain") << path;
    EXPECT_EQ(bodyOf(answer), "NOT FOUND") << path;
  }
}

// Starts the server without any optional part, so a known route whose part is missing gives the
// same answer as a path that no route knows.
TEST_F(HlsServerTest, UnknownPathsAndMissingPartsAnswerPageNotFound) {
  const uint16_t port = startServer();
  // The first three paths match no route. "/stream/live.ts" and "/support/open" do match, but need
  // the stream front and the support session, which are not plugged in here.
  for (const char* path : {"/STATE/OK", "/state/ok/", "/nothing", "/stream/live.ts", "/support/open"}) {
    const std::string answer = get(port, path);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 404 Not Found") << path;
    EXPECT_EQ(bodyOf(answer), "404 - Page Not Found") << path;
  }
  EXPECT_TRUE(logs.contains("Request uri(/STATE/OK) not support now"));
  // A media route keeps the wildcard origin that browser players need.
  EXPECT_EQ(headerValue(get(port, "/play?url=x"), "Access-Control-Allow-Origin"), "*");
  // No route matched, so the media flag keeps its default of false and the header is left out.
  EXPECT_EQ(headerValue(get(port, "/nothing"), "Access-Control-Allow-Origin"), "");
}

TEST_F(HlsServerTest, StreamPathsGoToTheStreamFrontByProtocol) {
  server->setStreamFront(std::make_shared<FakeStreamFront>());
  const uint16_t port = startServer();
  EXPECT_EQ(bodyOf(get(port, "/streamlive.flv?id=1")), "http front");
  // Both requests match the same route; the protocol in the request line makes the difference, and
  // the reply's status line repeats RTSP/1.0.
  const std::string rtsp = get(port, "/stream/abc", "CSeq: 1\r\n", "RTSP/1.0");
  EXPECT_EQ(rtsp.substr(0, rtsp.find("\r\n")), "RTSP/1.0 200 OK");
  EXPECT_EQ(bodyOf(rtsp), "rtsp front");
}

// Each route must reach its own handler of the channel manager, which the body of the fake's reply
// shows. Both forms of the slice path lead to the same handler.
TEST_F(HlsServerTest, PlayRoutesGoToTheChannelSide) {
  plugAll();
  const uint16_t port = startServer();
  for (const char* route : {"stop", "pause", "resume"})
    EXPECT_EQ(bodyOf(get(port, std::string("/play/") + route + "?url=x")), route);
  EXPECT_EQ(bodyOf(get(port, "/play/slice?id=a&segment=1")), "slice");
  EXPECT_EQ(bodyOf(get(port, "/play/slices/1.ts?id=a&segment=1")), "slice");
}

// Runs without a channel manager, since the 404 comes from the server itself and waits for
// nothing.
TEST_F(HlsServerTest, PlayFileIsAnsweredAtOnce) {
  const uint16_t port = startServer();
  const std::string answer = get(port, "/play/file?url=x");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(bodyOf(answer), "404 - Page Not Found");
}

TEST_F(HlsServerTest, CacheRoutesServeTheDataCache) {
  const uint16_t port = startServer();
  // The entry goes straight into the environment's data cache, where the server looks it up by the
  // "key" item; the file name in the path, such as "x.xml", plays no part.
  core::supernode::Enviroment::instance()->cacheData("k", "<meta>1</meta>");
  struct Case {
    const char* target;
    const char* status;
    const char* type;
    const char* body;
  };
  // The rows cover a given type, the default "text/plain", a type that is not usable, an unknown
  // key and a missing key. Failures carry the wildcard origin too, because it belongs to the route
  // and not to the outcome.
  const Case cases[] = {
      {"/play/caches/x.xml?key=k&mime=text/xml", "HTTP/1.1 200 OK", "text/xml", "<meta>1</meta>"},
      {"/play/cache?key=k", "HTTP/1.1 200 OK", "text/plain", "<meta>1</meta>"},
      // A type that would add header lines of its own is not used.
      {"/play/caches/x.xml?key=k&mime=text/xml%0d%0aSet-Cookie:%20a=1", "HTTP/1.1 200 OK", "text/plain",
       "<meta>1</meta>"},
      {"/play/caches/x.xml?key=other&mime=text/xml", "HTTP/1.1 404 Not Found", "text/plain", "Cache Not Found"},
      {"/play/cache", "HTTP/1.1 404 Not Found", "text/plain", "Cache Not Found"},
  };
  for (const Case& c : cases) {
    const std::string answer = get(port, c.target);
    EXPECT_EQ(statusLine(answer), c.status) << c.target;
    EXPECT_EQ(headerValue(answer, "Content-Type"), c.type) << c.target;
    // In the third row the decoded "mime" item contains a line break followed by a Set-Cookie
    // line; an empty value here shows that it did not become a header.
    EXPECT_EQ(headerValue(answer, "Set-Cookie"), "") << c.target;
    EXPECT_EQ(headerValue(answer, "Access-Control-Allow-Origin"), "*") << c.target;
    EXPECT_EQ(bodyOf(answer), c.body) << c.target;
  }
}

TEST_F(HlsServerTest, LogRoutesServeThePipe) {
  // With the clock moved by hand, 1 ms between the records gives them distinct, rising times.
  common::ScopedManualClock clock;
  const uint16_t port = startServer();
  pipe->append(common::LOG_INF, "", "first line");
  clock->advanceMillis(1);
  pipe->append(common::LOG_TRC, "", "trace line");
  clock->advanceMillis(1);
  pipe->append(common::LOG_ERR, "", "second line");

  // Although the limit has room for all three records, two come back: without a "level" item the
  // mask is 254, which lacks the bit of value 1 that trace records carry.
  const std::string json = get(port, "/log/pipe?limit=10");
  EXPECT_EQ(headerValue(json, "Content-Type"), "application/json");
  EXPECT_EQ(headerValue(json, "Access-Control-Allow-Origin"), "");
  json::Value records;
  ASSERT_TRUE(records.parse(bodyOf(json)));
  ASSERT_EQ(records.size(), 2u);
  // The JSON list runs from the newest record to the oldest.
  EXPECT_EQ(records[0]["content"].asString(), "second line");
  EXPECT_EQ(records[1]["content"].asString(), "first line");
  // Defaults: limit 1, level 254.
  ASSERT_TRUE(records.parse(bodyOf(get(port, "/log/pipe"))));
  ASSERT_EQ(records.size(), 1u);
  // Record numbers start at 1, so the third appended record has number 3, and the default limit of
  // 1 picks that newest one.
  EXPECT_EQ(records[0]["id"].asInt(), 3);
  // The level is a mask and not a threshold. Records 2 and 3 are newer than number 1, but level 1
  // selects trace records alone, so the error record is left out.
  ASSERT_TRUE(records.parse(bodyOf(get(port, "/log/pipe?level=1&limit=5&id=1"))));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["content"].asString(), "trace line");

  const std::string text = get(port, "/log/text?limit=10&compress=0");
  EXPECT_EQ(headerValue(text, "Content-Type"), "text/plain");
  const std::string body = bodyOf(text);
  // The text form runs from the oldest record to the newest, the reverse of the JSON form.
  EXPECT_LT(body.find("INF] first line\r\n"), body.find("ERR] second line\r\n"));
  EXPECT_EQ(body.find("trace line"), std::string::npos);

  // Compressed by default when the client takes it and the body is long enough.
  for (int i = 0; i < 20; ++i) pipe->append(common::LOG_INF, "", "filler line " + std::to_string(i));
  // The limit of 30 leaves room for the 20 filler lines and the 2 earlier records that pass the
  // level, so the last filler line must be in the unpacked text.
  const std::string packed = get(port, "/log/text?limit=30", "Accept-Encoding: deflate\r\n");
  EXPECT_EQ(headerValue(packed, "Content-Encoding"), "deflate");
  std::string inflated;
  const std::string packedBody = bodyOf(packed);
  ASSERT_EQ(core::supernode::decompressData(packedBody.data(), packedBody.size(), inflated, true), 0);
  EXPECT_NE(inflated.find("filler line 19\r\n"), std::string::npos);
  // The "compress" item wins over the Accept-Encoding header: the same request with compress=0
  // gets plain text.
  EXPECT_EQ(headerValue(get(port, "/log/text?limit=30&compress=0", "Accept-Encoding: deflate\r\n"),
                        "Content-Encoding"),
            "");
  // Other routes are never compressed.
  EXPECT_EQ(headerValue(get(port, "/log/pipe?limit=30", "Accept-Encoding: deflate\r\n"), "Content-Encoding"), "");
}

TEST_F(HlsServerTest, LogRoutesWithoutAPipeAnswerEmpty) {
  // Replaces the fixture's server before either has been started. A null pipe is allowed, and both
  // routes then answer 200 with nothing in them.
  server = std::make_shared<HlsServer>(1, io, nullptr);
  const uint16_t port = startServer();
  EXPECT_EQ(bodyOf(get(port, "/log/pipe")), "[]");
  const std::string text = get(port, "/log/text");
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(text), "");
}

// One request with exactly the given head lines (no Host header of ours).
std::string rawRequest(boost::asio::io_context& io, uint16_t port, const std::string& head) {
  RawClient client(io, port);
  EXPECT_TRUE(client.connected());
  // The head must end each of its lines with a line break; the one added here is the blank line
  // that closes it.
  client.send(head + "\r\n");
  return client.readResponses(1);
}

TEST_F(HlsServerTest, LocalRoutesRefuseForeignHostHeaders) {
  plugAll();
  const uint16_t port = startServer();
  const std::string own = std::to_string(port);
  // A neighbouring port serves as the wrong one; at 65535 the next number would not be a port any
  // more, so 1 is taken.
  const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
  struct Case {
    std::string target;
    std::string host;  // empty: no Host header (HTTP/1.0)
    const char* status;
  };
  // A refused host is a foreign name, even with the right port, the right address with a wrong or
  // empty port, or another loopback address such as 127.0.0.2. "localhost" matches whatever its
  // letter case, and a request without a Host header passes. The last three rows show routes where
  // the host is not checked.
  const Case cases[] = {
      {"/state/ok", "a.invalid", "403 Forbidden"},
      {"/state/ok", "a.invalid:" + own, "403 Forbidden"},
      {"/state/ok", "127.0.0.1:" + other, "403 Forbidden"},
      {"/state/ok", "127.0.0.1:", "403 Forbidden"},
      {"/state/ok", "127.0.0.2:" + own, "403 Forbidden"},
      {"/state/ok", "localhost:" + own, "200 OK"},
      {"/state/ok", "LocalHost:" + own, "200 OK"},
      {"/state/ok", "127.0.0.1:" + own, "200 OK"},
      {"/state/ok", "127.0.0.1", "200 OK"},
      {"/state/ok", "", "200 OK"},
      {"/control/params?set_net_type=2", "a.invalid", "403 Forbidden"},
      {"/state/current", "evil.example:" + own, "403 Forbidden"},
      {"/log/text", "a.invalid", "403 Forbidden"},
      {"/download/add", "a.invalid", "403 Forbidden"},
      {"/support/open", "a.invalid", "403 Forbidden"},
      {"/speed/start", "a.invalid", "403 Forbidden"},
      // Media routes and pages answer as before.
      {"/play/cache?key=none", "a.invalid", "404 Not Found"},
      {"/play/stop?url=x", "a.invalid", "200 OK"},
      {"/crossdomain.xml", "a.invalid", "200 OK"},
  };
  for (const Case& c : cases) {
    // HTTP/1.1 requires a Host header, so the row without one is sent as HTTP/1.0.
    const std::string head = c.host.empty() ? "GET " + c.target + " HTTP/1.0\r\n"
                                            : "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
    const std::string answer = rawRequest(io, port, head);
    // Cuts the status line after its first space, so "HTTP/1.1 403 Forbidden" becomes "403
    // Forbidden" and the protocol version of the reply does not matter.
    EXPECT_EQ(answer.substr(answer.find(' ') + 1, answer.find("\r\n") - answer.find(' ') - 1), c.status)
        << c.target << " " << c.host;
  }
  EXPECT_TRUE(logs.contains("Refuse request uri(/state/ok) for host(a.invalid)"));
  // The refused control request changed nothing.
  EXPECT_EQ(core::supernode::Enviroment::instance()->networkType.load(), 1);
}

TEST_F(HlsServerTest, CrossDomainPolicyAndConfigAreFixedTexts) {
  const uint16_t port = startServer();
  const std::string policy = get(port, "/crossdomain.xml");
  EXPECT_EQ(statusLine(policy), "HTTP/1.1 200 OK");
  EXPECT_EQ(headerValue(policy, "Content-Type"), "text/xml");
  EXPECT_EQ(bodyOf(policy),
            "<?xml version=\"1.0\"?>\r\n<cross-domain-policy><allow-access-from domain=\"*\" /></cross-domain-policy>");
  // 21 bytes of XML declaration, 2 of line break and 75 of policy make 98, so nothing such as a
  // closing line break follows the text.
  EXPECT_EQ(bodyOf(policy).size(), 98u);

  const std::string config = get(port, "/state/config");
  EXPECT_EQ(headerValue(config, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(bodyOf(config).find('\n'), std::string::npos);  // styled
  json::Value parsed;
  ASSERT_TRUE(parsed.parse(bodyOf(config)));
  // Parsing the styled text and writing it compactly compares the content without depending on the
  // indentation.
  EXPECT_EQ(parsed.toFastString(), R"({"state":{"config":{"running":{"disable_proxy":false}},"type":"config"}})");
}

TEST_F(HlsServerTest, PlayerAndConsolePagesUseTheirSettings) {
  // The signed URL contains a time, so the clock is fixed. The expected "tm" of 1700000300 lies
  // 300 s after this moment.
  common::ScopedManualClock clock(1'700'000'000'000'000);
  json::Value settings(json::objectValue);
  settings[HlsServer::kConsoleHostKey] = "console.example:81";
  settings[HlsServer::kTestStreamHostKey] = "lb.example";
  settings[HlsServer::kTestStreamIdKey] = "demo";
  settings["core.keystore.defaultSecret"] = "s3cret";
  // The signing secret is read from the global configuration, which the fixture does not create,
  // so this test creates it and has to destroy it again below.
  common::GlobalConfigure::createInstance();
  common::GlobalConfigure::instance()->configuration = settings;
  server->configure(settings);
  const uint16_t port = startServer();

  // The signature is the MD5 of the stream id, the "tm" value and the secret, joined by commas;
  // changing any of the three changes "key".
  const std::string signedUrl = "http://lb.example/gslb?stream_id=demo&tag=live&ext=m3u8&sign=live_web&format=2"
                                "&expect=2&scheme=rtmp&termid=1&pay=0&uid=0&ostype=&hwtype=un&platid=10&splatid=1001"
                                "&playid=1&tm=1700000300&key=" +
                                common::md5Hex("demo,1700000300,s3cret") + "&bcloud=";
  EXPECT_EQ(server->testStreamUrl(), signedUrl);
  const std::string page = get(port, "/show-player");
  EXPECT_EQ(headerValue(page, "Content-Type"), "text/html");
  EXPECT_EQ(bodyOf(page),
            "<html><head></head><body width='100%' height='100%' style='margin:0;border:0;'>\t<video controls "
            "autoplay='autoplay' width='100%' height='100%' src='/play?enc=raw&url=" +
                common::urlEncode(signedUrl) + "' autoplay='autoplay'></video></body></html>");
  // The "url" item is passed on still encoded, together with its "enc" item, and is just escaped
  // for the page: the two "=" signs become "%3D%3D". The play route does the decoding later.
  EXPECT_NE(bodyOf(get(port, "/show-player?enc=base64&url=aHR0cA==")).find("src='/play?enc=base64&url=aHR0cA%3D%3D'"),
            std::string::npos);

  // Without a signing secret the key stays empty.
  common::GlobalConfigure::instance()->configuration = json::Value(json::objectValue);
  // The server was not configured again, yet the key is now empty, so the secret is looked up at
  // each call and not kept by configure.
  EXPECT_NE(server->testStreamUrl().find("&tm=1700000300&key=&bcloud="), std::string::npos);
  common::GlobalConfigure::destroyInstance();

  for (const char* path : {"/show-console", "/ozm"}) {
    const std::string console = get(port, path);
    EXPECT_EQ(headerValue(console, "Content-Type"), "text/html") << path;
    EXPECT_NE(bodyOf(console).find("<title>OZM Console</title>"), std::string::npos) << path;
    // The console host comes from the server's own setting, which is why it still works after the
    // global configuration is gone. The "host" item is the address from the request's Host header,
    // with its dots escaped as well.
    EXPECT_NE(bodyOf(console).find("src=\"//console.example:81/?host=127%2E0%2E0%2E1\""), std::string::npos)
        << bodyOf(console);
  }
}

TEST_F(HlsServerTest, ControlParamsApplyKnownKeysInNameOrder) {
  plugAll();
  auto* environment = core::supernode::Enviroment::instance();
  const std::string badJson = "{\"a\":";
  // The same reader parses the same broken text, so the expected error message comes from the JSON
  // library and is not written out by hand.
  json::Reader reader;
  json::Value ignored;
  ASSERT_FALSE(reader.parse(badJson, ignored));
  const std::string readerText = reader.getFormattedErrorMessages();
  struct Case {
    // The map sorts the items by name whatever their order in the rows, which decides which error
    // is left: "aa.unknown" is handled before "zz.unknown", so the details name the latter.
    std::map<std::string, std::string> items;
    const char* reply;  // the reply, compact
  };
  // Values are read differently from key to key: "true" switches p2pEnabled on but counts as false
  // for protocolRtmfpDisabled, which needs a number such as 1. Values that cannot be used fall
  // back, so "0" for defaultGslbExpect gives "1" and an empty downloadSpeedRatio gives -1. The
  // reply shows the value that took effect, not the text that was sent.
  const Case cases[] = {
      {{{"set_net_type", "3"}, {"log.level", "30"}},
       R"({"errorCode":0,"errorDetails":"","log.level":30,"set_net_type":3})"},
      {{{"enviroment.protocolRtmfpDisabled", "true"}, {"enviroment.protocolCdnDisabled", "1"}},
       R"({"enviroment.protocolCdnDisabled":true,"enviroment.protocolRtmfpDisabled":false,"errorCode":0,)"
       R"("errorDetails":""})"},
      {{{"downloader.enable_pp", "0"}}, R"({"downloader.enable_pp":false,"errorCode":0,"errorDetails":""})"},
      {{{"enviroment.p2pEnabled", "true"}, {"enviroment.p2pUploadEnabled", "0"}},
       R"({"enviroment.p2pEnabled":true,"enviroment.p2pUploadEnabled":false,"errorCode":0,"errorDetails":""})"},
      {{{"enviroment.defaultGslbExpect", "0"}, {"gslb.tss", "ios"}},
       R"({"enviroment.defaultGslbExpect":"1","errorCode":0,"errorDetails":"","gslb.tss":"ios"})"},
      {{{"zz.unknown", "1"}, {"aa.unknown", "2"}},
       R"({"errorCode":20,"errorDetails":"Key(zz.unknown) not supported yet"})"},
      // The proxy is the application's to set.
      {{{"network.proxy", "http://u:pw@10.0.0.2:3128"}, {"enviroment.globalProxyUrl", "http://10.0.0.2:3128"}},
       R"({"errorCode":20,"errorDetails":"Key(network.proxy) not supported yet"})"},
      {{{"enviroment.customMediaParams", R"({"k":"v", /* note */ "n":1, "z":null})"}},
       R"({"enviroment.customMediaParams":{"k":"v","n":1,"z":null},"errorCode":0,"errorDetails":""})"},
      {{{"enviroment.downloadSpeedRatio", ""}, {"enviroment.specialPlayerTimeOffset", "-20"}},
       R"({"enviroment.downloadSpeedRatio":-1,"enviroment.specialPlayerTimeOffset":-20,"errorCode":0,)"
       R"("errorDetails":""})"},
  };
  for (const Case& c : cases) {
    json::Value reply(json::objectValue);
    server->applyControlParams(c.items, reply);
    EXPECT_EQ(reply.toFastString(), c.reply);
  }
  // The cases ran one after another on the same environment, so these checks see the sum of their
  // effects.
  EXPECT_EQ(environment->networkType.load(), 3);
  EXPECT_EQ(common::Log::instance()->getLevels(), 30u);
  EXPECT_FALSE(environment->protocolRtmfpDisabled);
  EXPECT_TRUE(environment->p2pEnabled);
  EXPECT_TRUE(environment->protocolCdnDisabled);
  EXPECT_EQ(environment->defaultGslbExpect, "1");
  EXPECT_EQ(environment->globalProxyUrl(), "");
  EXPECT_TRUE(logs.contains("Refuse to set the global proxy through control key(network.proxy)"));
  EXPECT_EQ(environment->customMediaParams.get("k").asString(), "v");
  // The manager hears the items once per call, even when every key in them was refused, so there
  // is one entry for each case.
  ASSERT_EQ(manager->applied.size(), std::size(cases));
  // The channels receive the original text "3", although the reply holds the number 3.
  EXPECT_EQ(manager->applied[0].get("set_net_type").asString(), "3");

  // Custom parameters that are not a small object of plain members are
  // refused and change nothing.
  const std::string context = "Parse custom context json parameters failed: ";
  const std::string media = "Parse custom media json parameters failed: ";
  const struct {
    const char* key;
    // The long text has 6 bytes before the run of x, 5000 in it and 2 after it, which makes the
    // 5008 in the message, above the limit of 4096.
    std::string value;
    std::string details;
  } refused[] = {
      {"enviroment.customContextParams", badJson, context + readerText},
      {"enviroment.customMediaParams", "[1]", media + "not a JSON object"},
      {"enviroment.customMediaParams", R"({"a":{"b":1}})", media + "member(a) is not a number, text, boolean or null"},
      {"enviroment.customContextParams", "{\"a\":\"" + std::string(5000, 'x') + "\"}",
       context + "text of 5008 bytes, more than 4096"},
  };
  for (const auto& r : refused) {
    json::Value reply(json::objectValue);
    server->applyControlParams({{r.key, r.value}}, reply);
    EXPECT_EQ(reply.get("errorCode").asInt(), 2) << r.value;
    EXPECT_EQ(reply.get("errorDetails").asString(), r.details);
    // A refused key is missing from the reply, so a client can tell the applied keys by their
    // presence.
    EXPECT_FALSE(reply.isMember(r.key));
  }
  // The media parameters are still those of the earlier accepted case, while the context
  // parameters were refused each time and so stay empty.
  EXPECT_EQ(environment->customMediaParams.toFastString(), R"({"k":"v","n":1,"z":null})");
  EXPECT_EQ(environment->customContextParams.toFastString(), "{}");

  // Over HTTP.
  const uint16_t port = startServer();
  // "enviroment.networkType" is a second name for the setting that "set_net_type" changes, and the
  // reply uses the name that was sent.
  const std::string answer = get(port, "/control/params?enviroment.networkType=2&log.level=254");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(headerValue(answer, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(bodyOf(answer), R"({"enviroment.networkType":2,"errorCode":0,"errorDetails":"","log.level":254})");
  EXPECT_EQ(environment->networkType.load(), 2);
}

TEST_F(HlsServerTest, StateCurrentTellsTheRunningTimeCompressed) {
  plugAll();
  common::FixedSystemFacts facts;
  facts.boot = 1'700'000'000;
  common::ScopedSystemFacts installed(facts);
  // The clock stands 3723 s after the engine start given in the fixture: 3600 + 120 + 3, hence the
  // "01:02:03.0" expected below.
  common::ScopedManualClock clock((1'700'000'000 + 3723) * common::kMicrosPerSecond);
  const uint16_t port = startServer();
  const std::string answer = get(port, "/state/current", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(headerValue(answer, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(headerValue(answer, "Content-Encoding"), "gzip");
  std::string text;
  const std::string packed = bodyOf(answer);
  ASSERT_EQ(core::supernode::decompressData(packed.data(), packed.size(), text, true), 0);
  json::Value reply;
  ASSERT_TRUE(reply.parse(text));
  const json::Value& state = reply.get("state");
  EXPECT_EQ(state.get("type").asString(), "current");
  EXPECT_EQ(state.get("app").get("running_time").asString(), "01:02:03.0");
  EXPECT_EQ(state.get("app").get("version").asString(), "0.9.76");
  // The expected text goes through the same local-time formatting, so the test holds in any time
  // zone.
  EXPECT_EQ(state.get("app").get("start_time").asString(), common::formatLocalDateTime(1'700'000'000));
  EXPECT_EQ(state.get("global").get("timeserver_time").asInt(), 1);
  EXPECT_EQ(state.get("resources").type(), json::arrayValue);

  // With "ozm" the system report; the connection's compression setting is
  // left as it was.
  const std::string report = get(port, "/state/current?ozm=1");
  EXPECT_EQ(headerValue(report, "Content-Encoding"), "");
  ASSERT_TRUE(reply.parse(bodyOf(report)));
  for (const char* member : {"module", "system", "enviroment", "support", "manager", "channels"})
    EXPECT_TRUE(reply.isMember(member)) << member;
  // The request had no "simple" item, so the manager was given none and echoes null, which reads
  // as an empty string.
  EXPECT_EQ(reply.get("manager").get("simple").asString(), "");
}

TEST_F(HlsServerTest, SystemReportFollowsItsFlags) {
  plugAll();
  common::FixedSystemFacts facts;
  facts.cpus = 4;
  // These counters add up to 1000 ticks and are the base from which the later sample is measured.
  facts.ticks = {100, 0, 50, 850, 0, 0, 0};
  facts.memoryFigures.totalBytes = 1000;
  facts.memoryFigures.availableBytes = 250;
  facts.processFigures.userTime = 3000;
  facts.processFigures.usagePercent = -1;  // the facts give no usage of their own
  common::ScopedSystemFacts installedSystem(facts);
  common::FixedNetworkFacts network;
  common::NetworkInterface eth;
  eth.enabled = true;
  eth.name = "eth0";
  eth.physicalAddress = "02-00-00-00-00-01";
  eth.address.emplace_back("192.168.1.20", 0);
  common::NetworkInterface down = eth;
  // A copy of eth0 that is switched off; it must not appear in the report's network list.
  down.enabled = false;
  down.name = "eth1";
  network.interfaces = {eth, down};
  network.counters["eth0"].sentBytes = 77;
  common::ScopedNetworkFacts installedNetwork(network);
  common::ScopedManualClock clock;
  auto* environment = core::supernode::Enviroment::instance();
  // The proxy URL carries a user name and a password, to check that the report masks both.
  environment->setGlobalProxy("http://10.0.0.2:8080/proxy?enc=base64&username=dXNlcg==&password=c2VjcmV0");

  int64_t lastLogTime = 0;
  json::Value plain(json::objectValue);
  server->onSupportReport(json::Value(json::objectValue), plain, lastLogTime);
  EXPECT_EQ(plain.get("module").get("version").asString(), "0.9.76");
  EXPECT_EQ(plain.get("support").get("errorCode").asInt(), 14);
  const json::Value& system = plain.get("system");
  // These parts are included on request, and the first report is asked for with no flags at all.
  for (const char* absent : {"networks", "processes", "process"}) EXPECT_FALSE(system.isMember(absent)) << absent;
  EXPECT_FALSE(plain.isMember("logs"));
  EXPECT_EQ(system.get("cpu").get("coreCount").asInt(), 4);
  // 250 of 1000 bytes are available, so 750 are in use, which is 75 percent.
  EXPECT_DOUBLE_EQ(system.get("memory").get("usagePercent").asDouble(), 75.0);
  // Searches the entire report, so the password must not turn up in another member either.
  EXPECT_EQ(plain.toFastString().find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(plain.get("enviroment").get("globalProxyUrl").asString(),
            "http://10.0.0.2:8080/proxy?enc=base64&username=***&password=***");

  // Within 0.5 s the CPU figures stay; after it they are sampled again.
  facts.ticks = {300, 0, 100, 1000, 0, 0, 0};
  // The third report expects a process usage of 1250 percent, which is 5000 over 400 ticks. All
  // 5000 count, and not the 2000 above the figure set earlier, because the first report did not
  // ask for the process and so took no sample of it.
  facts.processFigures.userTime = 5000;
  json::Value params(json::objectValue);
  params["needProcessList"] = "1";
  params["needCurrentProcess"] = "1";
  params["needNetworkList"] = "1";
  json::Value soon(json::objectValue);
  // 400 ms after the first sample is still within the refresh interval of 500 ms, so this report
  // must repeat the old CPU figures although the counters have changed.
  clock->advanceMillis(400);
  server->onSupportReport(params, soon, lastLogTime);
  EXPECT_EQ(soon.get("system").get("cpu").toFastString(), system.get("cpu").toFastString());
  // Now 600 ms have passed since the first sample, so the next report reads the counters again.
  clock->advanceMillis(200);
  json::Value later(json::objectValue);
  server->onSupportReport(params, later, lastLogTime);
  const json::Value& sampled = later.get("system");
  EXPECT_EQ(sampled.get("cpu").get("userTime").asInt64(), 300);
  // The counters grew from 1000 to 1400 ticks in total; the idle one took 150 of these, which
  // leaves 250 busy.
  EXPECT_DOUBLE_EQ(sampled.get("cpu").get("usagePercent").asDouble(), 62.5);  // 250 of 400 ticks busy
  EXPECT_TRUE(sampled.isMember("processes"));
  // The member is there because it was asked for, but null because the fixed facts were given no
  // process list.
  EXPECT_TRUE(sampled.get("processes").isNull());
  const json::Value& process = sampled.get("process");
  EXPECT_FALSE(process.get("binaryPath").asString().empty());
  // The process's growth (5000 µs since its first sample) over the
  // machine's (400 ticks).
  EXPECT_DOUBLE_EQ(process.get("usagePercent").asDouble(), 1250.0);
  ASSERT_EQ(sampled.get("networks").size(), 1u);
  EXPECT_EQ(sampled.get("networks")[0].get("name").asString(), "eth0");
  EXPECT_EQ(sampled.get("networks")[0].get("address").asString(), "192.168.1.20");
  EXPECT_EQ(sampled.get("networks")[0].get("status").get("sentBytes").asUInt64(), 77u);

  // Log records on request: a limit of 0 asks for one.
  pipe->append(common::LOG_INF, "", "older");
  clock->advanceMillis(1);
  pipe->append(common::LOG_INF, "", "newer");
  json::Value withLogs(json::objectValue);
  params = json::Value(json::objectValue);
  // The flag is a JSON boolean here and was the text "1" above; the report accepts both.
  params["needLogPipe"] = true;
  params["logPipeLevel"] = 254;
  params["logPipeLimit"] = 0;
  // Starting from 0, both records count as new, so the limit alone decides that just the newer one
  // is returned.
  lastLogTime = 0;
  server->onSupportReport(params, withLogs, lastLogTime);
  ASSERT_EQ(withLogs.get("logs").size(), 1u);
  EXPECT_EQ(withLogs.get("logs")[0].get("content").asString(), "newer");
  // The time is raised to that of the newest record, which equals the clock because it has not
  // moved since that record was appended. Passing it in again would ask for later records.
  EXPECT_EQ(lastLogTime, core::common::getTimeMicros());
}

TEST_F(HlsServerTest, SupportAndSpeedRoutesReachTheirParts) {
  plugAll();
  auto speed = std::make_shared<FakeSpeedTest>(calls);
  // Replaces the speed test that plugAll set, so the test keeps a pointer to the fake and can make
  // its start fail at the end.
  server->setSpeedTest(speed);
  const uint16_t port = startServer();
  struct Case {
    const char* target;
    const char* call;
    const char* contentType;
    const char* body;
  };
  // Missing items take the defaults 2, 100 and 6, and a "node" of 10 is cut to 6. Results are sent
  // as JSON for the format "json" and as XML for another format or none.
  const Case cases[] = {
      {"/speed/start", "speed.start(2,100,6)", "application/json", "{\"result\":\"success\"}"},
      {"/speed/start?size=5&timeout=30&node=10", "speed.start(5,30,6)", "application/json", "{\"result\":\"success\"}"},
      {"/speed/start?node=3", "speed.start(2,100,3)", "application/json", "{\"result\":\"success\"}"},
      {"/speed/result?format=json", "", "application/json", "result of json"},
      {"/speed/result", "", "text/xml", "result of "},
      {"/speed/result?format=xml", "", "text/xml", "result of xml"},
      {"/speed/stop", "speed.stop", "application/json", "{\"result\":\"success\"}"},
      {"/support/stop", "support.stop(clear)", "application/json; charset=utf-8", "{\"errorCode\":0}"},
      {"/support/state", "", "application/json; charset=utf-8", "{\"errorCode\":14}"},
      {"/support/open?contact=c&nnl=0", "support.open({\"contact\":\"c\",\"nnl\":\"0\"})",
       "application/json; charset=utf-8", "{\"errorCode\":0}"},
  };
  for (const Case& c : cases) {
    // Starting the service and the earlier rows left entries behind, and the comparison below is
    // with the whole list.
    calls.list.clear();
    const std::string answer = get(port, c.target);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << c.target;
    EXPECT_EQ(headerValue(answer, "Content-Type"), c.contentType) << c.target;
    EXPECT_EQ(headerValue(answer, "Access-Control-Allow-Origin"), "") << c.target;
    EXPECT_EQ(bodyOf(answer), c.body) << c.target;
    // An empty call text stands for no recorded call, which holds for the result and state routes
    // because the fakes do not record those queries.
    EXPECT_EQ(calls.list, *c.call != '\0' ? std::vector<std::string>{c.call} : std::vector<std::string>{})
        << c.target;
  }
  speed->startResult = false;
  // A speed test that does not start is still a 200 reply; the failure is told in the body.
  EXPECT_EQ(bodyOf(get(port, "/speed/start")), "{\"result\":\"failed\"}");
}

TEST_F(HlsServerTest, StartServiceStartsThePartsAndTicksEveryFiveSeconds) {
  // Installed before the server starts, so that the tick is armed on this clock and real time
  // cannot fire it.
  common::ScopedManualClock clock;
  plugAll();
  const uint16_t port = startServer();
  EXPECT_GT(port, 0);
  EXPECT_EQ(server->listenPort(), port);
  EXPECT_EQ(core::supernode::Enviroment::instance()->hlsServerPort.load(), port);
  // The channel manager comes first because its failure aborts the start; the download manager is
  // initialised after it.
  EXPECT_EQ(calls.list, (std::vector<std::string>{"manager.start", "downloads.initialize"}));

  io.restart();
  io.poll();
  // Handlers ran but the clock did not move, so the first tick comes after a full interval and not
  // at the start.
  EXPECT_EQ(calls.idleChecks, 0);
  calls.list.clear();
  clock->advanceSeconds(5);
  ASSERT_TRUE(common::runUntil(io, [&] { return calls.idleChecks == 1; }));
  // After the idle check, the waiting player requests are swept and expired.
  EXPECT_EQ(calls.list,
            (std::vector<std::string>{"manager.sweepNotifiers", "manager.expireNotifiers(300000000)"}));
  // 4.9 s after the first tick nothing may happen yet. The loop runs for 20 ms of real time so
  // that a tick that came too early would be seen, and the last 0.1 s then completes the interval.
  clock->advanceSeconds(4.9);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.idleChecks, 1);
  clock->advanceSeconds(0.1);
  ASSERT_TRUE(common::runUntil(io, [&] { return calls.idleChecks == 2; }));

  calls.list.clear();
  EXPECT_TRUE(server->shutdown());
  // The support session stops before the managers, and its logs are cleared; the speed test comes
  // last.
  EXPECT_EQ(calls.list, (std::vector<std::string>{"support.stop(clear)", "downloads.stop", "manager.stop",
                                                  "speed.stop"}));
  EXPECT_TRUE(server->isStopped());
  // Two whole intervals pass after the shutdown, so a tick that was still armed would raise the
  // count above 2.
  clock->advanceSeconds(10);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.idleChecks, 2);
  RawClient late(io, port);
  EXPECT_FALSE(late.connected());
}

TEST_F(HlsServerTest, FailedChannelManagerStartLeavesNoReadyPort) {
  plugAll();
  manager->startResult = false;
  uint32_t port = 0;
  EXPECT_FALSE(server->startService("127.0.0.1", port, true, true));
  // The port was bound before the manager failed, and the variable still holds it. That number is
  // needed below to show that nothing listens there any more.
  ASSERT_GT(port, 0u);
  // Both places that publish the port, the server and the environment, must read 0, so that no one
  // takes the port for a ready service.
  EXPECT_EQ(server->listenPort(), 0u);
  EXPECT_EQ(core::supernode::Enviroment::instance()->hlsServerPort.load(), 0);
  EXPECT_FALSE(server->isListening());
  RawClient client(io, static_cast<uint16_t>(port));
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(logs.contains("Channel manager start failed"));
}

TEST_F(HlsServerTest, ConfigureReadsItsKeysWhenPresent) {
  plugAll();
  struct Case {
    const char* capacity;
    int32_t expected;
  };
  // Values outside 1 to 10 are clamped to the nearer end, and text that is not a number ends up at
  // 1, as "0" does.
  for (const Case& c : {Case{"0", 1}, Case{"50", 10}, Case{"4", 4}, Case{"-3", 1}, Case{"many", 1}}) {
    json::Value params(json::objectValue);
    params["logic.channel.channelCapacity"] = c.capacity;
    server->configure(params);
    EXPECT_EQ(manager->capacity, c.expected) << c.capacity;
  }

  json::Value params(json::objectValue);
  params["logic.channel.defaultMultiMode"] = "1";
  params["logic.channel.playedHistoryKey"] = "*";
  params["core.entrance.hlsServer.autoActive"] = "true";
  server->configure(params);
  EXPECT_TRUE(manager->multi);
  EXPECT_EQ(manager->historyKey, "*");
  EXPECT_FALSE(server->autoActive);  // "true" is not a non-zero number

  // The two values are swapped against the first round, so each switch is seen to turn both on and
  // off, and "true" fails to count as on for either.
  params["logic.channel.defaultMultiMode"] = "true";
  params["core.entrance.hlsServer.autoActive"] = "1";
  server->configure(params);
  EXPECT_FALSE(manager->multi);
  EXPECT_TRUE(server->autoActive);

  // The head and send time-outs, seconds and at least one; 60 s to send
  // when the key is absent.
  EXPECT_EQ(server->sendTimeout, 60'000'000);
  // Settings are in seconds and the fields in microseconds: 25 becomes 25,000,000, and 0 is raised
  // to 1 s, which is 1,000,000.
  for (const auto& [seconds, micros] : {std::pair<const char*, int64_t>{"25", 25'000'000}, {"0", 1'000'000}}) {
    json::Value timeouts(json::objectValue);
    timeouts["core.entrance.hlsServer.headTimeout"] = seconds;
    timeouts["core.entrance.hlsServer.sendTimeout"] = seconds;
    server->configure(timeouts);
    EXPECT_EQ(server->headTimeout, micros) << seconds;
    EXPECT_EQ(server->sendTimeout, micros) << seconds;
  }

  // Puts the marker back, so that a call with no keys can be seen to leave the manager alone; the
  // server's own settings must likewise keep their last values.
  manager->capacity = -1;
  server->configure(json::Value(json::objectValue));
  EXPECT_EQ(manager->capacity, -1);
  EXPECT_TRUE(server->autoActive);
  EXPECT_EQ(server->sendTimeout, 1'000'000);
}

TEST_F(HlsServerTest, NetworkTypeChangesStopSupportOnlyWhenTurningMobile) {
  plugAll();
  auto* environment = core::supernode::Enviroment::instance();
  struct Case {
    int32_t from, to;
    bool stopsSupport;
  };
  // Types 2 and 6 count as mobile, so the support session stops on 3 to 2 and on 1 to 6. Going
  // from 2 to 4 starts on a mobile type and stops nothing, and type 9 is not accepted at all.
  for (const Case& c : {Case{3, 2, true}, Case{2, 4, false}, Case{1, 6, true}, Case{2, 3, false}, Case{3, 9, false}}) {
    // Sets the starting type directly on the environment, so that the server's reaction to it does
    // not mix with the step under test.
    environment->setNetworkType(c.from);
    calls.list.clear();
    const int before = calls.idleChecks;
    server->setNetworkType(c.to);
    EXPECT_EQ(!calls.list.empty(), c.stopsSupport) << c.from << " -> " << c.to;
    // The channel manager is told to look again on each call, even when the new type was ignored.
    EXPECT_EQ(calls.idleChecks, before + 1);
    EXPECT_TRUE(logs.contains("Set network type to(" + std::to_string(c.to) + "), old type(" +
                              std::to_string(c.from) + ")."));
  }
  EXPECT_EQ(environment->networkType.load(), 3);  // 9 was ignored
  server->setNetworkType(2);
  // The network type also steers this switch: turning mobile clears it, and leaving the mobile
  // network sets it again.
  EXPECT_FALSE(environment->p2pEnabled);
  server->setNetworkType(3);
  EXPECT_TRUE(environment->p2pEnabled);
}

// The descriptor of the socket listening on the port, found among the
// process's open descriptors.
int listeningDescriptor(uint16_t port) {
  // This directory lists the process's own descriptors on Linux; where it cannot be opened, the
  // result is -1 and the test fails at its check.
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(directory)) {
    // The entries "." and ".." give 0 here and are dropped below together with the three standard
    // descriptors.
    const int fd = std::atoi(entry->d_name);
    sockaddr_in address{};
    // getsockname overwrites the length, so it is set anew for each descriptor.
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t optionLength = sizeof listening;
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
    // Accepted connections have the same local port as the listening socket; this option picks out
    // the one that listens.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 && listening) found = fd;
  }
  ::closedir(directory);
  return found;
}

TEST_F(HlsServerTest, ActivateRestartsADeadListeningSocketOnly) {
  // Switches the watchdog off, so that a restart seen below can come from activate() alone.
  server->autoActive = false;
  const uint16_t port = startServer();
  server->activate();
  // activate() just posts the check, so the loop has to run until the message appears.
  ASSERT_TRUE(common::runUntil(io, [&] { return logs.contains("Sync restart, but acceptor still active, ignore"); }));
  EXPECT_FALSE(logs.contains("Restarting at address"));

  // The socket dies under the server, as after a long suspension.
  const int fd = listeningDescriptor(port);
  ASSERT_GE(fd, 0);
  const int devNull = ::open("/dev/null", O_RDONLY);
  // Puts /dev/null in place of the listening socket under the same descriptor number. Closing the
  // descriptor instead would free the number, and the next opened file or socket could take it
  // while the server still uses it.
  ASSERT_EQ(::dup2(devNull, fd), fd);
  ::close(devNull);
  server->activate();
  ASSERT_TRUE(common::runUntil(io, [&] { return logs.contains("Restarting at address"); }));
  // The restart listens on the same port again, so clients that know the address keep working.
  EXPECT_EQ(server->listenPort(), port);
  EXPECT_EQ(bodyOf(get(port, "/state/ok")), "OK");

  // A stopped server is left alone.
  server->stop();
  // The earlier messages would otherwise satisfy the searches below, which must find nothing.
  logs.clear();
  server->activate();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(logs.contains("Restarting at address"));
  EXPECT_FALSE(logs.contains("acceptor still active"));
  EXPECT_FALSE(server->restart());
}

TEST(HlsServerParams, ParseParamsCopiesEveryQueryItemAsText) {
  boost::asio::io_context io;
  // The connection has no server behind it and is not opened; just its query items are used.
  auto connection = std::make_shared<HttpConnection>(nullptr, io);
  connection->queryParams = {{"stream", "1"}, {"url", "a b"}, {"Multi", ""}};
  json::Value out;
  HlsServer::parseParams(connection.get(), out);
  // An item with an empty value is kept as an empty string, and names keep their letter case.
  // Capital letters sort before small ones, which puts "Multi" first.
  EXPECT_EQ(out.toFastString(), R"({"Multi":"","stream":"1","url":"a b"})");
}

TEST(HlsServerParams, DecodePlayUrl) {
  const std::string real = "http://cdn.example/live/x.m3u8?stream_id=7&p=>>>";
  const std::string real64 = common::base64Encode(real);
  // The Base64 text must contain a "+", or replacing it by a space would change nothing and the
  // repair would go untested.
  ASSERT_NE(real64.find('+'), std::string::npos);  // shows the space repair
  std::string spaced = real64;
  std::replace(spaced.begin(), spaced.end(), '+', ' ');

  std::string deflated;
  ASSERT_EQ(core::supernode::compressData(real.data(), real.size(), deflated, 6, false), 0);
  // 100 KiB of one letter compress to very little but inflate past the limit of 64 KiB, so the
  // inflated size is what has to be checked.
  const std::string big(100 * 1024, 'a');
  std::string bomb;
  ASSERT_EQ(core::supernode::compressData(big.data(), big.size(), bomb, 9, false), 0);

  const std::string wrapped = "http://127.0.0.1:6990/play?enc=base64&url=" + common::urlEncode(real64);
  const std::string wrappedRaw = "http://127.0.0.1:6990/play?enc=raw&url=" + common::urlEncode(real);
  const std::string wrappedNoEnc = "http://127.0.0.1:6990/play?url=" + common::urlEncode(real64);
  const std::string cache = "http://127.0.0.1:6990/play/caches/k1.m3u8?url=" + common::urlEncode(real64);
  const std::string cacheExact = "http://127.0.0.1:6990/play/cache?key=k1&url=abc";
  const std::string noInner = "http://127.0.0.1:6990/play?enc=base64";
  // A loopback URL inside a loopback URL. Taking off one layer leaves the inner one as the result,
  // which shows that the unwrapping does not repeat.
  const std::string twice = "http://127.0.0.1:6990/play?url=" + common::urlEncode(common::base64Encode(wrapped));

  struct Case {
    const char* name;
    std::map<std::string, std::string> query;
    std::string url, encoding;
  };
  // The reported encoding is the inner URL's when a layer was taken off, and the request's own
  // otherwise: the wrapper without an inner URL says "base64" itself, yet the result stays empty.
  // A "defb64" text that does not inflate, or grows too large, comes back exactly as given,
  // without even the Base64 step.
  const std::vector<Case> cases = {
      {"no url", {{"enc", "base64"}}, "", "base64"},
      {"base64 by default", {{"url", real64}}, real, ""},
      {"base64 whose plus became a space", {{"url", spaced}, {"enc", "base64"}}, real, "base64"},
      {"raw", {{"url", real}, {"enc", "raw"}}, real, "raw"},
      {"deflated", {{"url", common::base64Encode(deflated)}, {"enc", "defb64"}}, real, "defb64"},
      {"deflated that does not inflate", {{"url", real64}, {"enc", "defb64"}}, real64, "defb64"},
      {"deflated beyond the size cap", {{"url", common::base64Encode(bomb)}, {"enc", "defb64"}},
       common::base64Encode(bomb), "defb64"},
      {"wrapped loopback play URL", {{"url", common::base64Encode(wrapped)}}, real, "base64"},
      {"wrapped with a raw inner URL", {{"url", common::base64Encode(wrappedRaw)}}, real, "raw"},
      {"wrapped without inner encoding", {{"url", common::base64Encode(wrappedNoEnc)}}, real, ""},
      {"wrapped data-cache URL kept", {{"url", common::base64Encode(cache)}}, cache, ""},
      {"wrapped data-cache URL kept (exact path)", {{"url", common::base64Encode(cacheExact)}}, cacheExact, ""},
      {"wrapped without an inner url", {{"url", common::base64Encode(noInner)}}, noInner, ""},
      {"unwrapped once only", {{"url", common::base64Encode(twice)}}, wrapped, ""},
  };
  for (const Case& c : cases) {
    // Old contents show that both results are overwritten, also when there is no "url" item.
    std::string url = "stale", encoding = "stale";
    HlsServer::decodePlayUrl(c.query, url, encoding);
    EXPECT_EQ(url, c.url) << c.name;
    EXPECT_EQ(encoding, c.encoding) << c.name;
  }
}

// The local server's port order: 6990 from the start string, then 6188, then
// a port the system picks.
class HlsServerFixedPort : public HlsServerTest {
 protected:
  // Holds a port on 127.0.0.1 the way another program would.
  bool occupy(uint16_t port) {
    // Opens, binds and listens step by step, each step running just while no error has occurred,
    // and returns false when the port cannot be had.
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(io);
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol(), error);
    // Reuse lets it bind over connections of an earlier test still in
    // TIME_WAIT, never over a listening socket.
    if (!error) acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(5, error);
    if (error) return false;
    // The port stays taken as long as the acceptor lives, so it is stored for the rest of the
    // test.
    held.push_back(std::move(acceptor));
    return true;
  }
  // Belongs to the derived class, so it is destroyed before the io_context in the base class that
  // the acceptors use.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> held;
};

TEST_F(HlsServerFixedPort, FallsBackTo6188ThenToASystemPort) {
  if (!occupy(6990)) GTEST_SKIP() << "port 6990 is in use by another program";
  // The variable carries the wanted port in and the bound port out, which is why it is set to 6990
  // again before the second start.
  uint32_t port = 6990;
  ASSERT_TRUE(server->startService("127.0.0.1", port, true, true));
  EXPECT_EQ(port, 6188u);
  EXPECT_EQ(server->listenPort(), 6188u);
  EXPECT_EQ(bodyOf(get(6188, "/state/ok")), "OK");
  // Frees 6188, so that the test can occupy it itself and force the next fall-back.
  server->shutdown();

  if (!occupy(6188)) GTEST_SKIP() << "port 6188 is in use by another program";
  server = std::make_shared<HlsServer>(1, io, pipe);
  port = 6990;
  ASSERT_TRUE(server->startService("127.0.0.1", port, true, true));
  // With both fixed ports held by the test, a successful start must have ended on one the system
  // picked.
  EXPECT_NE(port, 6990u);
  EXPECT_NE(port, 6188u);
  EXPECT_EQ(server->listenPort(), port);
  EXPECT_EQ(bodyOf(get(static_cast<uint16_t>(port), "/state/ok")), "OK");

  // Without fall-back a taken port is a failure.
  auto strict = std::make_shared<HlsServer>(1, io, pipe);
  uint32_t taken = 6990;
  // The test still holds 6990, and with fall-back off neither 6188 nor a system port is tried, so
  // the start fails and no port is published.
  EXPECT_FALSE(strict->startService("127.0.0.1", taken, false, true));
  EXPECT_EQ(strict->listenPort(), 0u);
}

}  // namespace
}  // namespace core::entrance
