/*
 * Drives SpeedTest against HTTP servers inside the process, under a clock that moves only when a
 * test advances it, so speeds and timeouts come out as exact numbers. The fixture's service plays
 * the list server and some of the nodes; PacedNodes plays nodes whose replies are held back until
 * the clock has been moved. Each test sets its replies first, calls start(), and then runs the
 * event loop until a condition holds. The outcome is read from the records, the JSON and XML
 * results, the log, and the requests that reached the servers.
 */
#include "engine/tools/speedtest/speed_test.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/reader.h"
#include "testing/http_fixture.h"
#include "testing/log_capture.h"
#include "testing/nginx.h"
#include "testing/sports_fixture.h"

namespace tools::speedtest {
namespace {

using testing_support::FixtureReply;

// A reply head plus body of exactly `total` bytes whose head announces
// `announced` body bytes (0: the body sent is the whole body).
std::string rawReply(size_t total, size_t announced) {
  std::string head;
  size_t body = total;
  // The head's length depends on the digits of the number inside it, so the sizes are settled by
  // repetition. For 10,240 the first pass announces 10240 and gets a 61-byte head, leaving 10,179
  // for the body; the second announces 10179, again 61 bytes, and nothing changes any more. A
  // single pass would announce 61 bytes that never come.
  for (int i = 0; i < 3; ++i) {
    head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced != 0 ? announced : body) +
           "\r\nConnection: close\r\n\r\n";
    // Unsigned, so total must be at least the length of the head.
    body = total - head.size();
  }
  return head + std::string(body, 'x');
}

// Nodes whose reply waits until the test opens their gate (after it moved the
// clock on), so that the measured speed is exact: every path sends its bytes,
// then holds the connection.
class PacedNodes {
 public:
  explicit PacedNodes(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)),
        server_([this](const testing_support::RecordedRequest& request, testing_support::HttpFixtureConnection& c) {
          serve(request, c);
        }) {}
  ~PacedNodes() {
    // Wakes the handlers still waiting at a gate; otherwise they would sit out their 20 seconds
    // while the server is being stopped.
    open("");
    server_.stop();
  }
  std::string url(const std::string& path) const { return server_.baseUrl() + path; }
  size_t requestCount() const { return server_.requestCount(); }
  // Lets the reply of path go (all of them for "").
  void open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path.empty()) {
      all_ = true;
    } else {
      // An opened path is remembered, so opening it before its request has reached the wait is not
      // lost.
      opened_.push_back(path);
    }
    changed_.notify_all();
  }

 private:
  void serve(const testing_support::RecordedRequest& request, testing_support::HttpFixtureConnection& connection) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait releases the mutex, which lets open() get in from the test's thread. The bound
      // keeps a gate that is never opened from holding the handler forever.
      const bool opened = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
        return all_ || std::find(opened_.begin(), opened_.end(), request.path) != opened_.end();
      });
      // Opening everything, as the destructor does, ends the handler without a reply.
      if (!opened || all_) return;
    }
    // Sent outside the locked block, so a slow send does not hold up open().
    connection.send(replies_.at(request.path));
    connection.waitIdle(20'000);
  }

  const std::map<std::string, std::string> replies_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> opened_;
  bool all_ = false;
  // Declared last: its handlers use the members above, which are thus built before it and
  // destroyed after it.
  testing_support::HttpFixture server_;
};

FixtureReply fileReply(const std::string& body) {
  FixtureReply reply;
  reply.contentType = "application/octet-stream";
  reply.body = body;
  return reply;
}

// Each node carries six attributes, one more than a record takes, and they are named differently
// from the record's fields. The URLs go in unescaped, so they must not contain & or <.
std::string nodeList(const std::vector<std::string>& urls) {
  std::string text =
      "<?xml version=\"1.0\"?><root><host>gslb.example</host><geo>CN.1.2.3</geo><ipstart>10.0.0.0</ipstart>"
      "<ipend>10.0.0.255</ipend><desc>test list</desc><nodelist>";
  for (size_t i = 0; i < urls.size(); ++i)
    text += core::common::format("<node gone=\"g%zu\" name=\"node%zu\" isp=\"1\" area=\"2\" weight=\"3\" extra=\"4\">",
                                 i, i) +
            urls[i] + "</node>";
  return text + "</nodelist></root>";
}

class SpeedTestTest : public ::testing::Test {
 protected:
  SpeedTestTest() {
    json::Value config(json::objectValue);
    // The list host is a loopback address, and that is what permits the loopback nodes used by
    // most tests here.
    config["core.envoriment.serviceHost.speedTestGslb"] = "127.0.0.1:" + std::to_string(service.port());
    environment.load(config);
    test = std::make_shared<SpeedTest>(io, environment);
  }
  ~SpeedTestTest() override {
    // Dropping the test closes its download and cancels its timer. The loop then runs once more,
    // so that handlers left over from this finish while the other members still exist; restart()
    // is needed because a context that ran out of work stays stopped.
    test.reset();
    io.restart();
    io.poll();
  }

  void serveList(const std::string& body) {
    FixtureReply reply;
    reply.contentType = "text/xml";
    reply.body = body;
    service.setReply("/recommend", reply);
  }
  template <typename Pred>
  bool runUntil(Pred pred) {
    return core::common::runUntil(io, pred, std::chrono::seconds(20));
  }
  bool awaitEnd() { return runUntil([&] { return !test->testing(); }); }
  // Reads the result back through the JSON reader, so each use also checks that the text is well
  // formed.
  json::Value jsonResult() const {
    json::Value value;
    EXPECT_TRUE(json::Reader().parse(test->result("json"), value));
    return value;
  }

  // First member, so the manual clock is in place before the objects that read the time and goes
  // away after them.
  core::common::ScopedManualClock clock;
  testing_support::LogCapture log;
  testing_support::SportsFixture service;
  core::supernode::Enviroment environment;
  boost::asio::io_context io;
  std::shared_ptr<SpeedTest> test;
};

TEST_F(SpeedTestTest, AsksTheListOnceForTheSameValuesAndRestartsForOthers) {
  // A list that is never answered keeps the test in its first step, where the repeated starts can
  // be observed.
  FixtureReply silent;
  silent.noAnswer = true;
  service.setReply("/recommend", silent);
  EXPECT_TRUE(test->start(2, 100, 6));
  ASSERT_TRUE(runUntil([&] { return service.requestCount() == 1; }));
  const auto request = service.requestsFor("/recommend").at(0);
  EXPECT_EQ(request.target, "/recommend?format=2&mode=1&random=0&size=2");

  EXPECT_TRUE(test->start(2, 100, 6));
  EXPECT_TRUE(log.contains("INF tool::speedtest::start("));
  EXPECT_TRUE(log.contains(")::has a testing now"));
  // The message for a restart begins with the same words as the one for an untouched test, so only
  // its absence shows that nothing was stopped.
  EXPECT_FALSE(log.contains("has a testing now,stop first"));
  EXPECT_TRUE(test->testing());

  EXPECT_TRUE(test->start(3, 100, 6));
  EXPECT_TRUE(log.contains("has a testing now,stop first"));
  ASSERT_TRUE(runUntil([&] { return service.requestCount() == 2; }));
  // The second request already carries the new size, which proves that the repeated start with
  // equal values sent none.
  EXPECT_EQ(service.requestsFor("/recommend").at(1).queryParameters.at("size"), "3");
  EXPECT_TRUE(log.contains("tool::SpeedTest::start("));
  EXPECT_TRUE(log.contains("::timeout(100),size(3),node(6)"));
}

TEST_F(SpeedTestTest, ASilentListTimesOutAfterTenSeconds) {
  FixtureReply silent;
  silent.noAnswer = true;
  service.setReply("/recommend", silent);
  ASSERT_TRUE(test->start(2, 100, 6));
  ASSERT_TRUE(runUntil([&] { return service.requestCount() == 1; }));
  // One millisecond short of the limit. The loop then gets 20 ms to run a handler that might be
  // due too early.
  clock->advanceMillis(SpeedTest::kListTimeoutMillis - 1);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(test->testing());
  EXPECT_EQ(test->status(), SpeedTest::kStatusNeverAsked);

  // The last millisecond completes the 10,000.
  clock->advanceMillis(1);
  ASSERT_TRUE(awaitEnd());
  EXPECT_EQ(test->status(), SpeedTest::kStatusTimedOut);
  EXPECT_TRUE(log.contains("downLoad K7 url(" + test->listUrl() + ") is timeout "));
  const json::Value result = jsonResult();
  EXPECT_EQ(result.get("status").asInt(), -1);
  EXPECT_EQ(result.get("allfinish").asInt(), 1);
  EXPECT_EQ(result.get("items").size(), 0u);
}

// Every way a node can end, in one run: measured at an exact pace, refused
// with 404, refused at connect, timed out after some bytes, timed out silent.
TEST_F(SpeedTestTest, EachNodeEndsOkFailedOrTimeout) {
  // "/ok" sends a complete reply of 10,240 bytes. "/stall" announces 100,000 body bytes but sends
  // 5,000 in all, head included, so its download can end only by timeout.
  PacedNodes paced({{"/ok", rawReply(10240, 0)}, {"/stall", rawReply(5000, 100000)}});
  FixtureReply silent;
  silent.noAnswer = true;
  service.setReply("/silent", silent);
  // Supplies a port where connecting is refused.
  const testing_support::ClosedTcpPort closed;
  const int closedPort = closed.port();
  ASSERT_NE(closedPort, 0);
  serveList(nodeList({paced.url("/ok"), service.baseUrl() + "/missing",
                      "http://127.0.0.1:" + std::to_string(closedPort) + "/file", paced.url("/stall"),
                      service.baseUrl() + "/silent"}));
  const int32_t timeout = 30;
  ASSERT_TRUE(test->start(2, timeout, 6));

  // Node 0: 10,240 bytes (head included) one second after the request.
  ASSERT_TRUE(runUntil([&] { return paced.requestCount() == 1; }));
  // The clock moves before the gate opens, so the whole reply counts as taking one second: 10,240
  // bytes per second.
  clock->advanceSeconds(1);
  paced.open("/ok");
  // Nodes 1 and 2 fail at once; node 3 sends 5,000 bytes in a second, then
  // nothing.
  ASSERT_TRUE(runUntil([&] { return paced.requestCount() == 2; })) << log.all();
  clock->advanceSeconds(1);
  paced.open("/stall");
  // "Testing" appears once data has been taken in. Moving the clock before that would spread the
  // 5,000 bytes over more than one second.
  ASSERT_TRUE(runUntil([&] { return test->nodes().at(3).result == "Testing"; }));
  EXPECT_FALSE(test->nodes().at(3).failed);
  // Together with the second above this makes the full 30. The speed remains the 5,000 measured
  // when the data came, not 5,000 / 30 = 166.
  clock->advanceSeconds(timeout - 1);
  // Node 4 says nothing at all.
  ASSERT_TRUE(runUntil([&] { return service.requestsFor("/silent").size() == 1; }));
  EXPECT_TRUE(test->testing());
  // Only after the request has arrived: the node's own time limit has to be running before the
  // clock jumps over it.
  clock->advanceSeconds(timeout);
  ASSERT_TRUE(awaitEnd());

  struct Expected {
    const char* result;
    bool failed;
    int64_t speed;
    const char* xmlSpeed;
  };
  // A speed of -1 means that the JSON speed is not compared; the XML speed is checked for every
  // node, and 5,000 / 1,024 is cut to 4.
  const Expected expected[] = {
      {"OK", false, 10240, "10"},    {"Failed", true, -1, "0"},  {"Failed", true, -1, "0"},
      {"Timeout", false, 5000, "4"}, {"Timeout", true, -1, "0"},
  };
  const json::Value result = jsonResult();
  EXPECT_EQ(result.get("status").asInt(), 1);
  EXPECT_EQ(result.get("allfinish").asInt(), 1);
  EXPECT_EQ(result.get("host").asString(), "gslb.example");
  EXPECT_EQ(result.get("geo").asString(), "CN.1.2.3");
  EXPECT_EQ(result.get("desc").asString(), "test list");
  const json::Value& items = result.get("items");
  ASSERT_EQ(items.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const json::Value& item = items[i];
    EXPECT_EQ(item.get("result").asString(), expected[i].result) << i;
    EXPECT_EQ(item.get("failed").asBool(), expected[i].failed) << i;
    EXPECT_EQ(item.get("gone").asString(), "g" + std::to_string(i));
    EXPECT_EQ(item.get("name").asString(), "node" + std::to_string(i));
    if (expected[i].speed >= 0) {
      EXPECT_EQ(item.get("speed").asInt64(), expected[i].speed) << i;
    }
  }
  EXPECT_EQ(items[0].get("utime").asInt(), 1'000'000);
  // The size is the announced body length, not the bytes received: 10,240 less the 61-byte head
  // gives 10,179.
  EXPECT_EQ(items[0].get("size").asInt(), 10240 - static_cast<int>(rawReply(10240, 0).find("\r\n\r\n")) - 4);
  // Still the announced figure, although fewer than 5,000 body bytes came.
  EXPECT_EQ(items[3].get("size").asInt(), 100000);
  EXPECT_TRUE(log.contains("Test case(4), url(" + service.baseUrl() + "/silent) is timeout "));
  EXPECT_TRUE(log.contains("Http complete for tag(speedtest::download::node),  response code(404)"));

  // The XML form parses back, with the node attributes in their order.
  TiXmlDocument document;
  const std::string xml = test->result("xml");
  document.Parse(xml.c_str());
  ASSERT_FALSE(document.Error()) << xml;
  const TiXmlElement* root = document.RootElement();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->Value(), "root");
  std::vector<std::string> children;
  for (const TiXmlElement* child = root->FirstChildElement(); child; child = child->NextSiblingElement())
    children.push_back(child->Value());
  // The order of the children is part of the check, and so is the count: five nodeinfo elements
  // for five finished nodes. The loop below relies on that count to stay inside expected.
  EXPECT_EQ(children, (std::vector<std::string>{"type", "host", "ipstart", "ipend", "geo", "desc", "status",
                                                "allfinish", "nodeinfo", "nodeinfo", "nodeinfo", "nodeinfo",
                                                "nodeinfo"}));
  EXPECT_STREQ(root->FirstChildElement("type")->GetText(), "testspeed");
  EXPECT_STREQ(root->FirstChildElement("allfinish")->GetText(), "1");
  int i = 0;
  for (const TiXmlElement* info = root->FirstChildElement("nodeinfo"); info;
       info = info->NextSiblingElement("nodeinfo"), ++i) {
    EXPECT_STREQ(info->FirstChildElement("ipstart")->GetText(), "10.0.0.0");
    const TiXmlElement* node = info->FirstChildElement("node");
    ASSERT_NE(node, nullptr);
    std::vector<std::string> names;
    for (const TiXmlAttribute* a = node->FirstAttribute(); a; a = a->Next()) names.push_back(a->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"failed", "gone", "speed", "utime", "size", "url", "name", "result"}));
    EXPECT_STREQ(node->Attribute("speed"), expected[i].xmlSpeed) << i;
    EXPECT_STREQ(node->Attribute("failed"), expected[i].failed ? "1" : "0") << i;
    EXPECT_STREQ(node->Attribute("result"), expected[i].result) << i;
  }
  // rfind() with position 0 tests for a prefix: the declaration must open the text.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>", 0), 0u) << xml;
}

TEST_F(SpeedTestTest, ATestOfFewerNodesThanListedEndsWithAllFinished) {
  service.setReply("/file", fileReply(std::string(4096, 'f')));
  struct Case {
    size_t listed;
    int32_t nodeCount;
    size_t tested;
  };
  // More nodes allowed than listed, fewer allowed than listed, and none allowed. All must end with
  // allfinish 1, since pollers wait for that value.
  for (const Case c : {Case{1, 6, 1}, Case{3, 2, 2}, Case{2, 0, 0}}) {
    // The service is shared by the three runs, so old requests would spoil the counts.
    service.clearRequests();
    // Every node has the same URL, so the number of requests for it equals the number of nodes
    // tested.
    serveList(nodeList(std::vector<std::string>(c.listed, service.baseUrl() + "/file")));
    ASSERT_TRUE(test->start(2, 100, c.nodeCount));
    ASSERT_TRUE(awaitEnd()) << c.listed;
    EXPECT_EQ(service.requestsFor("/file").size(), c.tested) << c.listed;
    const json::Value result = jsonResult();
    EXPECT_EQ(result.get("allfinish").asInt(), 1) << c.listed;
    EXPECT_EQ(result.get("items").size(), c.tested) << c.listed;
    EXPECT_NE(test->result("xml").find("<allfinish>1</allfinish>"), std::string::npos);
    if (c.tested > 0) {
      EXPECT_EQ(result.get("items")[0].get("result").asString(), "OK");
    }
  }
}

TEST_F(SpeedTestTest, UnreadableListsEndTheTestWithStatusZero) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  struct Case {
    const char* what;
    std::string body;
    int32_t status;
    const char* line;
  };
  // The last case is readable XML without nodes: it counts as received and ends at once. As one
  // SpeedTest runs all the cases, it also shows the status going from 0 back to 1.
  const Case cases[] = {
      {"not xml", "no xml at all <", 0, "parse xml failed"},
      {"nested 300 deep", deep, 0, "parse xml failed"},
      {"empty", "", 0, "parse xml failed"},
      {"no node list", "<root><host>h</host></root>", 1, ""},
  };
  for (const Case& c : cases) {
    // Otherwise a line logged by an earlier case could satisfy this one.
    log.clear();
    serveList(c.body);
    ASSERT_TRUE(test->start(2, 100, 6));
    ASSERT_TRUE(awaitEnd()) << c.what;
    EXPECT_EQ(test->status(), c.status) << c.what;
    EXPECT_TRUE(test->nodes().empty()) << c.what;
    // An empty line means that the case expects no particular message.
    if (*c.line != '\0') {
      EXPECT_TRUE(log.contains(c.line)) << c.what << log.all();
    }
    EXPECT_EQ(jsonResult().get("allfinish").asInt(), 1) << c.what;
  }
}

TEST_F(SpeedTestTest, NodesOfARemoteListMayNotBeLocal) {
  // The list comes from a host by name; its nodes name loopback addresses,
  // literally or through a name.
  core::supernode::ScopedHostAddressOverrides overrides(
      {{"gslb.example", {"127.0.0.1"}}, {"node.example", {"127.0.0.1"}}});
  json::Value config(json::objectValue);
  config["core.envoriment.serviceHost.speedTestGslb"] = "gslb.example:" + std::to_string(service.port());
  // The service host is looked up in start(), so reloading the environment reaches the SpeedTest
  // that the fixture has already built.
  environment.load(config);
  service.setReply("/file", fileReply("data"));
  const std::string port = std::to_string(service.port());
  serveList(nodeList({"http://127.0.0.1:" + port + "/file", "http://node.example:" + port + "/file"}));
  ASSERT_TRUE(test->start(2, 100, 6));
  ASSERT_TRUE(awaitEnd());
  // Neither node was contacted, although the service had a reply ready for both.
  EXPECT_TRUE(service.requestsFor("/file").empty());
  ASSERT_EQ(test->nodes().size(), 2u);
  for (const NodeRecord& node : test->nodes()) {
    EXPECT_TRUE(node.failed) << node.url;
    EXPECT_EQ(node.result, "Failed") << node.url;
  }
  EXPECT_TRUE(log.contains("node url(http://127.0.0.1:" + port + "/file) names a local address, refused"));
}

TEST_F(SpeedTestTest, AnUnconfiguredServiceIsNeverAsked) {
  // An environment of its own, because the fixture's has the service configured.
  core::supernode::Enviroment unconfigured;
  unconfigured.load(json::Value(json::objectValue));
  auto idle = std::make_shared<SpeedTest>(io, unconfigured);
  EXPECT_FALSE(idle->start(2, 100, 6));
  EXPECT_FALSE(idle->testing());
  EXPECT_TRUE(log.contains("ERR tool::speedtest::start("));
  json::Value result;
  // Parsed here by hand, since jsonResult() reads the fixture's test and not this one.
  ASSERT_TRUE(json::Reader().parse(idle->result("json"), result));
  EXPECT_EQ(result.get("status").asInt(), SpeedTest::kStatusNeverAsked);
}

}  // namespace
}  // namespace tools::speedtest
