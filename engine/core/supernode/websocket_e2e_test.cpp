// The WebSocket client and server against a strict real peer: the npm
// package ws run with node, on 127.0.0.1. curl asks for "/crossdomain.xml".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/supernode/websocket_client.h"
#include "engine/core/supernode/websocket_server.h"
#include "engine/core/supernode/websocket_test_support.h"
#include "testing/process.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace core::supernode {
namespace {

// The node script that plays the far side with the ws package.
std::string peerScript() {
  return std::string(testing_support::kSourceRoot) + "/engine/core/supernode/testdata/ws_peer.js";
}

using namespace testing_websocket;

const std::vector<size_t> kSizes = {0, 125, 126, 65535, 65536, 1048576};

std::string nodeProgram() {
  const std::string node = testing_support::findProgram("node");
  EXPECT_FALSE(node.empty()) << "node is needed: run scripts/install-deps";
  return node;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  common::splitToVector(text, out, '\n', -1, true);
  return out;
}

bool hasLine(const std::string& output, const std::string& line) {
  for (const std::string& l : lines(output)) {
    if (l == line) return true;
  }
  return false;
}

// ---------------------------------------------------------------- our client, ws as the server

class WebSocketClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string node = nodeProgram();
    ASSERT_FALSE(node.empty());
    const std::string portFile = dir.file("port");
    peer = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{node, peerScript(), testing_support::kNodeModules, "server", portFile}, dir.file("node.log"));
    ASSERT_TRUE(runFor(io, [&] { return !testing_support::readFile(portFile).empty() || !peer->running(); }));
    port = static_cast<uint16_t>(std::stoi("0" + testing_support::readFile(portFile)));
    ASSERT_NE(port, 0) << testing_support::readFile(dir.file("node.log"));
  }

  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
  std::string nodeOutput() const { return testing_support::readFile(dir.file("node.log")); }

  bool open(const std::string& path) {
    client->connect(url(path));
    return runFor(io, [&] { return !recorder.events.empty(); }) && recorder.events[0] == "open:0";
  }

  testing_support::TempDir dir;
  LogCapture log;
  boost::asio::io_context io;
  std::unique_ptr<testing_support::ChildProcess> peer;
  uint16_t port = 0;
  ClientRecorder recorder;
  std::shared_ptr<WebSocketClient> client = std::make_shared<WebSocketClient>(io, &recorder);
};

TEST_F(WebSocketClientE2E, EchoesTextAndBinaryMessagesOfEverySize) {
  ASSERT_TRUE(open("/echo")) << nodeOutput();
  // node writes its log line on its own schedule: wait for it.
  EXPECT_TRUE(runFor(io, [&] { return hasLine(nodeOutput(), "CONNECTION /echo SuperNode WebSocket Client/0.9.76"); }))
      << nodeOutput();
  EXPECT_EQ(client->responseHeaders["sec-websocket-protocol"], "chat");
  std::vector<std::string> sent;
  for (const size_t size : kSizes) {
    std::string text(size, 'q');
    std::string binary(size, '\0');
    for (size_t i = 0; i < size; ++i) binary[i] = static_cast<char>(i * 13 + 200);
    // ws fails the connection on an unmasked client frame or on invalid
    // UTF-8 in a text frame, so an echo proves both were sent right.
    ASSERT_TRUE(client->send(false, text));
    ASSERT_TRUE(client->send(true, binary));
    sent.push_back(text);
    sent.push_back(binary);
  }
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == sent.size() || recorder.has("close"); }))
      << nodeOutput();
  EXPECT_FALSE(recorder.has("close"));
  ASSERT_EQ(recorder.messages.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(recorder.messages[i], sent[i]) << "message " << i;
}

TEST_F(WebSocketClientE2E, JoinsFragmentsAndConsumesControlAndReservedFrames) {
  ASSERT_TRUE(open("/fragments")) << nodeOutput();
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 3 || recorder.has("close"); })) << nodeOutput();
  EXPECT_EQ(recorder.messages, (std::vector<std::string>{"frag-mented", "\x80\x81\x82", "after-reserved"}));
  EXPECT_TRUE(client->isOpen());
}

TEST_F(WebSocketClientE2E, AnswersNoPingAndStaysOpen) {
  ASSERT_TRUE(open("/ping")) << nodeOutput();
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 1; }));
  EXPECT_EQ(recorder.messages[0], "after-ping");
  ASSERT_TRUE(client->send(false, "report"));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 2 || recorder.has("close"); }));
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[1], "pongs=0");
  EXPECT_TRUE(client->isOpen());
}

TEST_F(WebSocketClientE2E, CloseFromThePeerEndsTheConnectionAtOnce) {
  ASSERT_TRUE(open("/close")) << nodeOutput();
  ASSERT_TRUE(runFor(io, [&] { return recorder.has("close"); }));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"open:0", "msg:bye", "close"}));
  EXPECT_FALSE(client->isOpen());
  // ws sees the connection end without a close frame from us (1006).
  ASSERT_TRUE(runFor(io, [&] { return nodeOutput().find("CLOSED ") != std::string::npos; }));
  EXPECT_TRUE(hasLine(nodeOutput(), "CLOSED 1006")) << nodeOutput();
}

TEST_F(WebSocketClientE2E, RefusesAFrameOverTheSizeLimit) {
  ASSERT_TRUE(open("/oversize")) << nodeOutput();
  ASSERT_TRUE(runFor(io, [&] { return recorder.has("close"); }));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"open:0", "close"}));
  EXPECT_TRUE(log.contains("Read invalid payload length(67108865) from(127.0.0.1:" + std::to_string(port) + ")"));
}

// ---------------------------------------------------------------- ws as the client of our server

// Echoes every message as a binary frame, and as a text frame too when it
// is ASCII (text frames must be UTF-8).
class EchoListener : public ServerRecorder {
 public:
  EchoListener() {
    onMessage = [](WebSocketConnection* connection, const std::string& data) {
      connection->send(true, data);
      bool ascii = true;
      for (const char c : data) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (ascii) connection->send(false, data);
    };
  }
};

class WebSocketServerE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start("127.0.0.1", port, false, true)); }

  // Runs node in the given mode until it exits; returns its output.
  std::string runPeer(const std::vector<std::string>& arguments) {
    const std::string node = nodeProgram();
    if (node.empty()) return "";
    std::vector<std::string> argv = {node, peerScript(), testing_support::kNodeModules};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string logPath = dir.file("node-" + std::to_string(++runs) + ".log");
    testing_support::ChildProcess child(argv, logPath);
    EXPECT_TRUE(common::runUntil(io, [&] { return !child.running(); }, std::chrono::seconds(60)));
    return testing_support::readFile(logPath);
  }
  std::string runClient(const std::string& scenario) {
    return runPeer({"client", "ws://127.0.0.1:" + std::to_string(port) + "/kzrb-exchange-connection", scenario});
  }

  testing_support::TempDir dir;
  LogCapture log;
  boost::asio::io_context io;
  EchoListener listener;
  WebSocketServer server{"share", io, &listener};
  uint16_t port = 0;
  int runs = 0;
};

TEST_F(WebSocketServerE2E, EchoesTextAndBinaryMessagesOfEverySize) {
  const std::string output = runClient("echo");
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  for (const size_t size : kSizes) {
    EXPECT_TRUE(hasLine(output, "OK text " + std::to_string(size))) << output;
    EXPECT_TRUE(hasLine(output, "OK binary " + std::to_string(size))) << output;
  }
  ASSERT_EQ(listener.messages.size(), 2 * kSizes.size());
  for (size_t i = 0; i < kSizes.size(); ++i) {
    EXPECT_EQ(listener.messages[2 * i], std::string(kSizes[i], 't'));
    EXPECT_EQ(listener.messages[2 * i + 1].size(), kSizes[i]);
  }
  // ws closed with a close frame: our side ended at once.
  EXPECT_TRUE(hasLine(output, "CLOSED 1006")) << output;
  ASSERT_TRUE(runFor(io, [&] { return server.connections.empty(); }));
  EXPECT_EQ(listener.closed.size(), 1u);
}

TEST_F(WebSocketServerE2E, JoinsFragmentsAndConsumesControlAndReservedFrames) {
  const std::string output = runClient("fragments");
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  EXPECT_TRUE(hasLine(output, "OK fragmented text")) << output;
  EXPECT_TRUE(hasLine(output, "OK fragmented binary")) << output;
  EXPECT_TRUE(hasLine(output, "OK after reserved")) << output;
  EXPECT_EQ(listener.messages, (std::vector<std::string>{"frag-mented", "\x80\x81\x82", "done"}));
}

TEST_F(WebSocketServerE2E, AnswersNoPingAndEndsOnClose) {
  std::string output = runClient("ping");
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  EXPECT_TRUE(hasLine(output, "OK no pong")) << output;

  output = runClient("close");
  EXPECT_TRUE(hasLine(output, "CLOSED 1006")) << output;
  ASSERT_TRUE(runFor(io, [&] { return listener.closed.size() == 2; }));
  EXPECT_TRUE(server.connections.empty());
}

TEST_F(WebSocketServerE2E, RefusesAFrameOverTheSizeLimit) {
  const std::string output = runClient("oversize");
  EXPECT_TRUE(hasLine(output, "CLOSED 1006")) << output;
  EXPECT_TRUE(log.contains("::[share]Read invalid payload length(67108865) from(127.0.0.1:")) << log.all();
  ASSERT_TRUE(runFor(io, [&] { return listener.closed.size() == 1; }));
}

TEST_F(WebSocketServerE2E, AnswersPolicyRequestsAndCrossDomainDocuments) {
  const std::string output = runPeer({"policy", std::to_string(port)});
  EXPECT_TRUE(hasLine(output, "OK policy")) << output;

  const std::string curl = testing_support::findProgram("curl");
  ASSERT_FALSE(curl.empty()) << "curl is needed: run scripts/install-deps";
  const std::string answer = dir.file("curl.out");
  testing_support::ChildProcess child(
      {curl, "-sS", "-i", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/crossdomain.xml?x=1"},
      answer);
  ASSERT_TRUE(common::runUntil(io, [&] { return !child.running(); }, std::chrono::seconds(30)));
  const std::string text = testing_support::readFile(answer);
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Content-Length: 98\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Access-Control-Allow-Credentials"), std::string::npos);
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n<cross-domain-policy><allow-access-from domain=\"*\" /></cross-domain-policy>";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), body.size())), body);
}

}  // namespace
}  // namespace core::supernode
