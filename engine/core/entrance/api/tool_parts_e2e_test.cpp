// The speed test and the support session behind the local server's routes,
// against real far ends: nodes served by nginx, and a support service on the
// npm package ws run with node (engine/tools/collector/testdata), on
// 127.0.0.1.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/entrance/api/tool_parts.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/entrance/log_pipe.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_test_support.h"
#include "engine/json/reader.h"
#include "testing/log_capture.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/source_tree.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace core::entrance {
namespace {

using core::supernode::testing_http::RawClient;

std::string replyBody(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string replyHeader(const std::string& response, const std::string& name) {
  const size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

json::Value parseReplyJson(const std::string& text) {
  json::Value value;
  EXPECT_TRUE(json::Reader().parse(text, value)) << text;
  return value;
}

// A local server with the tool parts plugged in, on the test's loop.
class ToolPartsServer : public ::testing::Test {
 protected:
  ~ToolPartsServer() override {
    server.reset();
    io.restart();
    io.poll();
    if (ownsEnvironment) core::supernode::Enviroment::destroyInstance();
  }

  void startServer(const json::Value& config) {
    ownsEnvironment = core::supernode::Enviroment::createInstance();
    core::supernode::Enviroment::instance()->load(config);
    pipe = std::make_shared<LogPipe>(io);
    server = std::make_shared<HlsServer>(1'700'000'000, io, pipe);
    installToolParts(*server);
    ASSERT_TRUE(server->speedTest());
    ASSERT_TRUE(server->supportSession());
    uint32_t listening = 0;
    ASSERT_TRUE(server->startService("127.0.0.1", listening, true, true));
    port = static_cast<uint16_t>(listening);
  }

  std::unique_ptr<RawClient> request(const std::string& target) {
    auto client = std::make_unique<RawClient>(io, port);
    EXPECT_TRUE(client->connected());
    client->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client;
  }
  std::string get(const std::string& target) { return request(target)->readResponses(1); }

  testing_support::LogCapture log;
  testing_support::TempDir dir;
  boost::asio::io_context io;
  bool ownsEnvironment = false;
  std::shared_ptr<LogPipe> pipe;
  std::shared_ptr<HlsServer> server;
  uint16_t port = 0;
};

// ---------------------------------------------------------------- support session

class SupportSessionE2E : public ToolPartsServer {
 protected:
  void SetUp() override {
    const std::string node = testing_support::findProgram("node");
    ASSERT_FALSE(node.empty()) << "node is needed: run scripts/install-deps";
    writeScript(R"({"connections":[]})");
    const std::string portFile = dir.file("port");
    service = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{node,
                                 std::string(testing_support::kSourceRoot) +
                                     "/engine/tools/collector/testdata/support_service.js",
                                 testing_support::kNodeModules, portFile, dir.file("script.json"),
                                 dir.file("records")},
        dir.file("node.log"));
    ASSERT_TRUE(core::common::runUntil(
        io, [&] { return !testing_support::readFile(portFile).empty() || !service->running(); },
        std::chrono::seconds(20)));
    servicePort = std::stoi("0" + testing_support::readFile(portFile));
    ASSERT_NE(servicePort, 0) << testing_support::readFile(dir.file("node.log"));

    core::common::NetworkInterface loopback;
    loopback.enabled = true;
    loopback.name = "lo";
    loopback.physicalAddress = "00-00-00-00-00-00";
    loopback.address.emplace_back("127.0.0.1", 0);
    core::common::NetworkInterface wired;
    wired.enabled = true;
    wired.name = "eth0";
    wired.physicalAddress = "AA-BB-CC-DD-EE-01";
    wired.address.emplace_back("10.1.2.3", 0);
    core::common::NetworkInterface unset = wired;
    unset.name = "eth1";
    unset.physicalAddress = "AA-BB-CC-DD-EE-02";
    unset.address = {core::common::Ipv4Address("0.0.0.0", 0)};
    core::common::NetworkInterface tunnel;
    tunnel.enabled = true;
    tunnel.name = "tun0";
    tunnel.physicalAddress = "00-00-00-00-00-00";
    tunnel.address.emplace_back("192.168.7.9", 0);
    core::common::NetworkInterface down = wired;
    down.enabled = false;
    down.name = "eth2";
    down.physicalAddress = "AA-BB-CC-DD-EE-03";
    down.address = {core::common::Ipv4Address("10.9.9.9", 0)};
    network.interfaces = {loopback, wired, unset, tunnel, down};

    json::Value config(json::objectValue);
    config["core.envoriment.serviceHost.support"] = "127.0.0.1:" + std::to_string(servicePort);
    config["core.envoriment.externalAppId"] = "3003";
    config["core.envoriment.externalAppPackageName"] = "com.example.sports";
    startServer(config);
  }

  // The script is replaced whole, so the service never reads half of one.
  void writeScript(const std::string& text) {
    testing_support::writeFile(dir.file("script.tmp"), text);
    std::rename(dir.file("script.tmp").c_str(), dir.file("script.json").c_str());
  }
  // Every connection answers createSessionRequest with these steps.
  void answerCreate(const std::string& steps) { writeScript(R"({"connections":[{"create":[)" + steps + "]}]}"); }
  static std::string sessionResponse(const std::string& members) {
    return R"({"send":{"action":"createSessionResponse","errorCode":0)" + members + "}}";
  }

  std::vector<json::Value> records() const {
    std::vector<std::string> lines;
    core::common::splitToVector(testing_support::readFile(dir.file("records")), lines, '\n');
    std::vector<json::Value> out;
    for (const std::string& line : lines) {
      json::Value value;
      if (!line.empty() && json::Reader().parse(line, value)) out.push_back(value);
    }
    return out;
  }
  std::vector<json::Value> messages(const std::string& action) const {
    std::vector<json::Value> out;
    for (const json::Value& record : records())
      if (record.get("message").get("action").asString() == action) out.push_back(record);
    return out;
  }
  size_t connectionsOpened() const {
    size_t n = 0;
    for (const json::Value& record : records()) n += record.isMember("open") ? 1 : 0;
    return n;
  }
  template <typename Pred>
  bool runUntil(Pred pred) {
    return core::common::runUntil(io, pred, std::chrono::seconds(20));
  }
  // The JSON answer of an open request; with moveClock the simulated clock
  // moves on 1 ms per turn, so the session's 1 ms timers fire.
  json::Value answerOf(RawClient& client, bool moveClock = false) {
    const auto done = [](const std::string& text) { return RawClient::countResponses(text) >= 1; };
    runUntil([&] {
      if (moveClock) clock->advanceMillis(1);
      client.readUntil(done, std::chrono::milliseconds(2));
      return done(client.received());
    });
    const std::string& response = client.received();
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 200 OK") << response;
    EXPECT_EQ(replyHeader(response, "Content-Type"), "application/json; charset=utf-8");
    return parseReplyJson(replyBody(response));
  }
  json::Value open(const std::string& query, bool moveClock = false) {
    auto client = request("/support/open?" + query);
    return answerOf(*client, moveClock);
  }

  core::common::ScopedManualClock clock;
  core::common::FixedNetworkFacts network;
  core::common::ScopedNetworkFacts installedNetwork{network};
  std::unique_ptr<testing_support::ChildProcess> service;
  int servicePort = 0;
};

TEST_F(SupportSessionE2E, RegistersThenReportsEveryIntervalOnSimulatedTime) {
  answerCreate(sessionResponse(R"(,"sessionId":1234,"reportInterval":0,"serverTime":1700000000,)"
                               R"("expireTime":1700086400)"));
  pipe->append(core::common::LOG_INF, "", "a line before the session");
  const json::Value answer = open("contact=me&remarks=help");
  EXPECT_EQ(answer.get("errorCode").asInt(), 0);
  EXPECT_EQ(answer.get("serviceNumber").asString(), "0000001234");
  EXPECT_EQ(answer.get("reportInterval").asInt(), 5);
  EXPECT_EQ(answer.get("sessionServerTime").asInt64(), 1700000000);

  ASSERT_TRUE(runUntil([&] { return messages("reportLogRequest").size() == 1; }))
      << testing_support::readFile(dir.file("node.log"));
  const json::Value create = messages("createSessionRequest").at(0);
  EXPECT_EQ(create.get("path").asString(), "/ozm-console-connection");
  EXPECT_TRUE(create.get("binary").asBool());
  EXPECT_EQ(create.get("dataLength").asInt(), 0);
  // Its members, in byte order on the wire.
  const std::vector<std::string> keys = {"action",        "appChannel",   "appId",    "appPackageName",
                                         "appVersion",    "clientTime",   "clientVersion", "contact",
                                         "deviceIp",      "deviceMac",    "geo",      "geoName",
                                         "hardwareType",  "remarks",      "softwareType"};
  const json::Value& message = create.get("message");
  EXPECT_EQ(message.getMemberNames(), keys);
  const std::string text = create.get("text").asString();
  size_t last = 0;
  for (const std::string& key : keys) {
    const size_t at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  // Up interfaces only, not loopback, not 0.0.0.0; no all-zero MAC.
  EXPECT_EQ(message.get("deviceMac").asString(), "AA-BB-CC-DD-EE-01");
  EXPECT_EQ(message.get("deviceIp").asString(), "10.1.2.3,192.168.7.9");
  EXPECT_EQ(message.get("contact").asString(), "me");
  EXPECT_EQ(message.get("remarks").asString(), "help");
  EXPECT_EQ(message.get("appId").asString(), "3003");
  EXPECT_EQ(message.get("appPackageName").asString(), "com.example.sports");
  EXPECT_EQ(message.get("clientVersion").asString(), "OZM-0.9.76");

  // The first report at once, gzip-compressed JSON of the server's report.
  const json::Value first = messages("reportLogRequest").at(0);
  EXPECT_EQ(first.get("message").get("contentEncoding").asString(), "gzip");
  const json::Value& report = first.get("report");
  EXPECT_EQ(report.get("module").get("version").asString(), "0.9.76");
  EXPECT_TRUE(report.get("system").isObject() && report.isMember("system"));
  EXPECT_EQ(report.get("support").get("serviceNumber").asString(), "0000001234");
  ASSERT_GE(report.get("logs").size(), 1u);
  EXPECT_NE(report.get("logs").toFastString().find("a line before the session"), std::string::npos);

  // Then one every 5 s of simulated time.
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] { return messages("reportLogRequest").size() == 2; }));
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] { return messages("reportLogRequest").size() == 3; }));
  const json::Value state = parseReplyJson(replyBody(get("/support/state")));
  EXPECT_EQ(state.get("totalSubmitTimes").asInt(), 3);
  EXPECT_EQ(state.get("errorCode").asInt(), 0);

  // "/support/stop" answers {"errorCode":0}; the service number stays.
  EXPECT_EQ(replyBody(get("/support/stop")), "{\"errorCode\":0}");
  const json::Value stopped = parseReplyJson(replyBody(get("/support/state")));
  EXPECT_EQ(stopped.get("errorCode").asInt(), 14);
  EXPECT_EQ(stopped.get("serviceNumber").asString(), "0000001234");
  ASSERT_TRUE(runUntil([&] { return records().back().isMember("close"); }));
}

TEST_F(SupportSessionE2E, JoinsAHealthySessionAndReconnectsForAnotherContactOrWhenIdle) {
  writeScript(R"({"connections":[{"create":[)" + sessionResponse(R"(,"sessionId":1234)") + R"(]},{"create":[)" +
              sessionResponse(R"(,"sessionId":"12345678901")") + R"(]},{"create":[)" +
              sessionResponse(R"(,"sessionId":"7")") + "]}]}");
  EXPECT_EQ(open("contact=me&remarks=help").get("serviceNumber").asString(), "0000001234");
  // Same contact and remarks within 30 s: answered from the open session.
  clock->advanceSeconds(29);
  EXPECT_EQ(open("contact=me&remarks=help").get("serviceNumber").asString(), "0000001234");
  EXPECT_EQ(connectionsOpened(), 1u);
  // Another contact: a new session; an id of 11 characters stays as it is.
  EXPECT_EQ(open("contact=you&remarks=help").get("serviceNumber").asString(), "12345678901");
  EXPECT_EQ(connectionsOpened(), 2u);
  // The same contact after 30 s without a word from the service.
  clock->advanceSeconds(31);
  EXPECT_EQ(open("contact=you&remarks=help").get("serviceNumber").asString(), "0000000007");
  EXPECT_EQ(connectionsOpened(), 3u);
}

TEST_F(SupportSessionE2E, SupersededAndStoppedOpensAreAnsweredWithTheirEnd) {
  writeScript(R"({"connections":[{"create":[]},{"create":[)" + sessionResponse(R"(,"sessionId":7)") +
              R"(]},{"create":[]}]})");
  auto first = request("/support/open?contact=first");
  ASSERT_TRUE(runUntil([&] { return messages("createSessionRequest").size() == 1; }));
  auto second = request("/support/open?contact=second");
  const json::Value superseded = answerOf(*first);
  EXPECT_EQ(superseded.get("errorCode").asInt(), 14);
  const json::Value answered = answerOf(*second);
  EXPECT_EQ(answered.get("errorCode").asInt(), 0);
  EXPECT_EQ(answered.get("serviceNumber").asString(), "0000000007");

  auto third = request("/support/open?contact=third");
  ASSERT_TRUE(runUntil([&] { return messages("createSessionRequest").size() == 3; }));
  EXPECT_EQ(replyBody(get("/support/stop")), "{\"errorCode\":0}");
  EXPECT_EQ(answerOf(*third).get("errorCode").asInt(), 14);
}

TEST_F(SupportSessionE2E, RedirectsEndAfterSixAndWssIsRefused) {
  struct Case {
    const char* what;
    const char* redirect;
    int errorCode;
    size_t connections;
  };
  const Case cases[] = {
      {"seven redirects in a row", "ws://127.0.0.1:{port}", 4, 7},
      {"a redirect to wss", "wss://127.0.0.1:{port}", 12, 1},
  };
  for (const Case& c : cases) {
    const size_t before = connectionsOpened();
    answerCreate(sessionResponse(std::string(R"(,"redirectTo":")") + c.redirect + "\""));
    const json::Value answer = open("contact=" + core::common::urlEncode(c.what), true);
    EXPECT_EQ(answer.get("errorCode").asInt(), c.errorCode) << c.what;
    EXPECT_EQ(connectionsOpened() - before, c.connections) << c.what;
  }
  EXPECT_TRUE(log.contains("Redirect 6 times to open(ws://127.0.0.1:" + std::to_string(servicePort) +
                           "/ozm-console-connection) ..."));
  EXPECT_FALSE(log.contains("Redirect 7 times"));
  EXPECT_TRUE(log.contains("wss needs TLS"));
}

TEST_F(SupportSessionE2E, BadMessagesAreRefusedAndTheSessionGoesOn) {
  struct Case {
    const char* what;
    std::string steps;
    int errorCode;
    const char* serviceNumber;
    const char* logged;
  };
  const Case cases[] = {
      {"two trailing bytes",
       R"({"send":{"action":"createSessionResponse","errorCode":0,"sessionId":55},"trailing":2},)" +
           sessionResponse(R"(,"sessionId":56)"),
       0, "0000000056", "Decode socket message failed, size("},
      {"three bytes", R"({"hex":"000000"},)" + sessionResponse(R"(,"sessionId":57)"), 0, "0000000057",
       "Decode socket message failed, size(3)"},
      {"unknown action", R"({"send":{"action":"hello"}},)" + sessionResponse(R"(,"sessionId":58)"), 0, "0000000058",
       "Socket message action(hello) not support yet"},
      {"a close before the id", R"({"close":1000})", 12, "0000000058", "Socket client closed"},
  };
  for (const Case& c : cases) {
    log.clear();
    answerCreate(c.steps);
    const json::Value answer = open("contact=" + core::common::urlEncode(c.what), true);
    EXPECT_EQ(answer.get("errorCode").asInt(), c.errorCode) << c.what;
    EXPECT_EQ(answer.get("serviceNumber").asString(), c.serviceNumber) << c.what;
    EXPECT_TRUE(log.contains(c.logged)) << c.what << "\n" << log.all();
  }
}

TEST_F(SupportSessionE2E, AnOpeningThatRunsOutOfTimeIsAnsweredWithTheStepThatDidNotEnd) {
  using boost::asio::ip::tcp;
  const tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  // Accepts the connection and reads the upgrade, but never answers it.
  tcp::acceptor quiet(io, loopback);
  tcp::socket held(io);
  std::string upgrade;
  std::array<char, 1024> buffer{};
  std::function<void()> readMore = [&] {
    held.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& error, size_t n) {
      upgrade.append(buffer.data(), n);
      if (!error) readMore();
    });
  };
  quiet.async_accept(held, [&](const boost::system::error_code& error) {
    if (!error) readMore();
  });
  // Its queue of connections is full: a connection is never made.
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(loopback);
  full.listen(0);
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  const auto redirectTo = [](const tcp::acceptor& acceptor) {
    return sessionResponse(R"(,"redirectTo":"ws://127.0.0.1:)" + std::to_string(acceptor.local_endpoint().port()) +
                           "\"");
  };

  struct Case {
    const char* what;
    std::string steps;  // the service's answer to the session request
    std::function<bool()> reached;
    int64_t seconds;
    int errorCode;
    const char* errorText;
  } cases[] = {
      {"no answer to the session request", "", [&] { return !messages("createSessionRequest").empty(); }, 15, 17,
       "the support service did not answer the session request within 15 s"},
      {"no answer to the upgrade", redirectTo(quiet),
       [&] { return upgrade.find("\r\n\r\n") != std::string::npos; }, 10, 16,
       "the support service accepted the connection but did not answer the WebSocket upgrade within 10 s"},
      {"no connection", redirectTo(full), [&] { return log.contains("Redirect 1 times to open("); }, 10, 15,
       "no connection to the support service within 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    answerCreate(c.steps);
    auto client = request("/support/open?contact=" + core::common::urlEncode(c.what));
    // The redirect waits 1 ms of simulated time.
    ASSERT_TRUE(runUntil([&] {
      clock->advanceMillis(1);
      return c.reached();
    })) << log.all();
    clock->advanceSeconds(c.seconds);
    const json::Value answer = answerOf(*client);
    EXPECT_EQ(answer.get("errorCode").asInt(), c.errorCode) << answer.toFastString();
    EXPECT_EQ(answer.get("errorText").asString(), c.errorText);
    // The state keeps naming the failure until the next open or stop.
    const json::Value state = parseReplyJson(replyBody(get("/support/state")));
    EXPECT_EQ(state.get("errorCode").asInt(), c.errorCode);
    EXPECT_EQ(state.get("errorText").asString(), c.errorText);
  }
  EXPECT_EQ(replyBody(get("/support/stop")), "{\"errorCode\":0}");
  EXPECT_FALSE(parseReplyJson(replyBody(get("/support/state"))).isMember("errorText"));
}

TEST_F(SupportSessionE2E, AnExpiredSessionCloses) {
  answerCreate(sessionResponse(R"(,"sessionId":9,"serverTime":2000,"expireTime":1000)"));
  const json::Value answer = open("contact=me", true);
  EXPECT_EQ(answer.get("serviceNumber").asString(), "0000000009");
  ASSERT_TRUE(runUntil([&] {
    clock->advanceMillis(1);
    return records().back().isMember("close");
  }));
  EXPECT_TRUE(log.contains("Session expired, close from action(createSessionResponse)"));
  EXPECT_EQ(parseReplyJson(replyBody(get("/support/state"))).get("errorCode").asInt(), 14);
}

// ---------------------------------------------------------------- speed test

class SpeedTestE2E : public ToolPartsServer {
 protected:
  void SetUp() override {
    const std::string nginx = testing_support::nginxProgram();
    ASSERT_FALSE(nginx.empty()) << "nginx is needed: run scripts/install-deps";
    testing_support::writeFile(dir.file("speedtest.bin"), std::string(kFileSize, 's'));
    nodes = std::make_unique<testing_support::NginxFileServer>(nginx, dir.path(), dir.path());
    ASSERT_NE(nodes->port(), 0);
    json::Value config(json::objectValue);
    config["core.envoriment.serviceHost.speedTestGslb"] = "127.0.0.1:" + std::to_string(list.port());
    startServer(config);
  }

  static constexpr size_t kFileSize = 256 * 1024;
  testing_support::SportsFixture list;
  std::unique_ptr<testing_support::NginxFileServer> nodes;
};

TEST_F(SpeedTestE2E, TestsAtMostSixNodesAndReportsThemAsJsonAndXml) {
  std::string xml = "<root><host>h</host><geo>CN</geo><ipstart>1</ipstart><ipend>2</ipend><desc>d</desc><nodelist>";
  for (int i = 0; i < 8; ++i) {
    const std::string path = i == 1 ? "/missing.bin" : "/speedtest.bin";
    xml += core::common::format("<node gone=\"%d\" name=\"n%d\" a=\"\" b=\"\" c=\"\">", i, i) + nodes->url(path) +
           "</node>";
  }
  testing_support::FixtureReply reply;
  reply.contentType = "text/xml";
  reply.body = xml + "</nodelist></root>";
  list.setReply("/recommend", reply);

  const std::string started = get("/speed/start?node=10&size=2");
  EXPECT_EQ(replyHeader(started, "Content-Type"), "application/json");
  EXPECT_EQ(replyBody(started), "{\"result\":\"success\"}");
  json::Value result;
  ASSERT_TRUE(core::common::runUntil(
      io,
      [&] {
        const std::string answer = get("/speed/result?format=json");
        EXPECT_EQ(replyHeader(answer, "Content-Type"), "application/json");
        result = parseReplyJson(replyBody(answer));
        return result.get("allfinish").asInt() == 1;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(list.requestsFor("/recommend").at(0).queryParameters.at("size"), "2");
  EXPECT_EQ(result.get("status").asInt(), 1);
  const json::Value& items = result.get("items");
  ASSERT_EQ(items.size(), 6u) << result.toStyledString();
  for (int i = 0; i < 6; ++i) {
    const json::Value& item = items[i];
    EXPECT_EQ(item.get("name").asString(), "n" + std::to_string(i));
    if (i == 1) {
      EXPECT_EQ(item.get("result").asString(), "Failed");
      EXPECT_TRUE(item.get("failed").asBool());
    } else {
      EXPECT_EQ(item.get("result").asString(), "OK") << i;
      EXPECT_FALSE(item.get("failed").asBool()) << i;
      EXPECT_EQ(item.get("size").asInt(), static_cast<int>(kFileSize)) << i;
      EXPECT_GT(item.get("speed").asInt64(), 0) << i;
    }
  }

  const std::string answer = get("/speed/result");
  EXPECT_EQ(replyHeader(answer, "Content-Type"), "text/xml");
  TiXmlDocument document;
  document.Parse(replyBody(answer).c_str());
  ASSERT_FALSE(document.Error()) << replyBody(answer);
  int infos = 0;
  for (const TiXmlElement* info = document.RootElement()->FirstChildElement("nodeinfo"); info;
       info = info->NextSiblingElement("nodeinfo"))
    ++infos;
  EXPECT_EQ(infos, 6);
  EXPECT_EQ(replyBody(get("/speed/stop")), "{\"result\":\"success\"}");
}

}  // namespace
}  // namespace core::entrance
