#include "engine/core/supernode/websocket_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/supernode/websocket_test_support.h"

namespace core::supernode {
namespace {

using namespace testing_websocket;

const char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

std::string upgradeRequest(const std::string& target = "/kzrb-exchange-connection", const std::string& key = kSampleKey,
                           int version = 13) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  if (!key.empty()) request += "Sec-WebSocket-Key: " + key + "\r\n";
  request += "Sec-WebSocket-Version: " + std::to_string(version) + "\r\nX-KZRB-Client-Id: Peer-1\r\n\r\n";
  return request;
}

const std::string kPolicyAnswer =
    std::string("<cross-domain-policy>\r\n<site-control permitted-cross-domain-policies=\"master-only\"/>"
                "<allow-access-from domain=\"*\" to-ports=\"*\"/></cross-domain-policy>") +
    std::string(1, '\0');

class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start("127.0.0.1", port, false, true));
    ASSERT_NE(port, 0);
  }

  std::unique_ptr<RawPeer> connectPeer() {
    auto peer = std::make_unique<RawPeer>(io);
    if (!peer->connect(port)) return nullptr;
    const std::string accepted = "Accepted new connection(127.0.0.1:" + std::to_string(peer->localPort()) + ")";
    if (!runFor(io, [&] { return log.contains(accepted); })) return nullptr;
    return peer;
  }

  // A peer that went through the upgrade.
  std::unique_ptr<RawPeer> upgradedPeer() {
    std::unique_ptr<RawPeer> peer = connectPeer();
    if (!peer) return nullptr;
    peer->write(upgradeRequest());
    if (!peer->waitFor(1) || !runFor(io, [&] { return peer->received.find("\r\n\r\n") != std::string::npos; })) {
      return nullptr;
    }
    peer->take(peer->received.find("\r\n\r\n") + 4);
    return peer;
  }

  LogCapture log;
  boost::asio::io_context io;
  ServerRecorder recorder;
  WebSocketServer server{"share", io, &recorder};
  uint16_t port = 0;
};

TEST_F(WebSocketServerTest, AnswersTheUpgradeWithTheRfcAcceptAndListenerHeaders) {
  recorder.addHeaders = {{"X-KZRB-Client-Id", "0123abcd"}, {"X-Note", "a\r\nb"}};
  std::unique_ptr<RawPeer> peer = connectPeer();
  ASSERT_TRUE(peer);
  peer->write(upgradeRequest("//kzrb-exchange-connection?xKzrbClientId=ab%20c&n=1"));
  ASSERT_TRUE(runFor(io, [&] { return peer->received.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(peer->received,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Server: SuperNode WebSocket Server/0.9.76\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Access-Control-Allow-Origin: *\r\nX-KZRB-Client-Id: 0123abcd\r\nX-Note: a\\r\\nb\r\n\r\n");
  ASSERT_EQ(recorder.opened.size(), 1u);
  const WebSocketConnection& connection = *recorder.opened[0];
  EXPECT_EQ(connection.method, "GET");
  EXPECT_EQ(connection.target, "/kzrb-exchange-connection?xKzrbClientId=ab%20c&n=1");
  EXPECT_EQ(connection.path, "/kzrb-exchange-connection");
  EXPECT_EQ(connection.query, (std::map<std::string, std::string>{{"n", "1"}, {"xKzrbClientId", "ab c"}}));
  EXPECT_EQ(connection.requestHeaders.at("x-kzrb-client-id"), "Peer-1");
  EXPECT_EQ(connection.version, 13);
  EXPECT_EQ(connection.key, kSampleKey);
  EXPECT_EQ(connection.remoteAddress, "127.0.0.1:" + std::to_string(peer->localPort()));
  EXPECT_TRUE(connection.handshakeDone);
  EXPECT_TRUE(log.contains("core::supernode::WebSocketConnection("));
  EXPECT_TRUE(log.contains("::[share]Version(13) client key(dGhlIHNhbXBsZSBub25jZQ==) from(127.0.0.1:"));
  EXPECT_TRUE(log.contains("::[share]Listen at address 127.0.0.1:" + std::to_string(port) + " successfully"));
}

TEST_F(WebSocketServerTest, ExchangesFramesMaskedOrNotAndSendsUnmasked) {
  std::unique_ptr<RawPeer> peer = upgradedPeer();
  ASSERT_TRUE(peer);
  WebSocketConnection& connection = *recorder.opened.at(0);
  peer->write(clientFrame(websocket::kText, "hello") + serverFrame(websocket::kBinary, "plain") +
              clientFrame(websocket::kText, "frag", false) + clientFrame(websocket::kPing, "") +
              clientFrame(websocket::kContinuation, "ment"));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 3; }));
  EXPECT_EQ(recorder.messages, (std::vector<std::string>{"hello", "plain", "fragment"}));

  for (const size_t length : {size_t{0}, size_t{125}, size_t{126}, size_t{65536}}) {
    SCOPED_TRACE(length);
    const std::string payload(length, 'r');
    ASSERT_TRUE(connection.send(length % 2 == 0, payload));
    const size_t header = websocket::frameHeaderLength(length, false);
    ASSERT_TRUE(peer->waitFor(header + length));
    const ParsedFrame frame = parseFrame(peer->received);
    EXPECT_TRUE(frame.complete);
    EXPECT_FALSE(frame.masked);
    EXPECT_EQ(frame.headerLength, header);
    EXPECT_EQ(frame.opcode, length % 2 == 0 ? 2 : 1);
    EXPECT_EQ(frame.payload, payload);
    peer->take(frame.size);
  }
  EXPECT_EQ(peer->received, "");  // no pong for the ping

  // A close frame ends the connection without an echo.
  peer->write(clientFrame(websocket::kClose, ""));
  ASSERT_TRUE(peer->waitForEof());
  EXPECT_EQ(peer->received, "");
  EXPECT_EQ(recorder.closed, std::vector<WebSocketConnection*>{&connection});
  EXPECT_TRUE(server.connections.empty());
}

TEST_F(WebSocketServerTest, RefusedRequestsGetNoAnswerAndAreRemoved) {
  struct Row {
    const char* what;
    std::string request;
    bool accept;
    const char* logLine;  // empty: none expected
  };
  const Row rows[] = {
      {"version 12", upgradeRequest("/x", kSampleKey, 12), true, "Invalid version(12) client key(dGhlIHNhbXBsZSBub25jZQ==) from(127.0.0.1:"},
      {"no key", upgradeRequest("/x", "", 13), true, "Invalid version(13) client key() from(127.0.0.1:"},
      {"listener refuses", upgradeRequest(), false, ""},
      {"bad first line", "GARBAGE\r\n\r\n", true, "first line error"},
      {"endless head", "GET / HTTP/1.1\r\nX: " + std::string(110000, 'h'), true, "Read invalid shakehand header length("},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.closed.clear();
    recorder.accept = row.accept;
    std::unique_ptr<RawPeer> peer = connectPeer();
    ASSERT_TRUE(peer);
    peer->write(row.request);
    ASSERT_TRUE(peer->waitForEof());
    EXPECT_EQ(peer->received, "");
    ASSERT_TRUE(runFor(io, [&] { return server.connections.empty(); }));
    EXPECT_EQ(recorder.closed.size(), 1u);
    if (*row.logLine != '\0') {
      EXPECT_TRUE(log.contains(row.logLine)) << log.all();
    }
  }
  EXPECT_TRUE(log.contains(", url(/x)"));
}

TEST_F(WebSocketServerTest, AnswersCrossDomainRequestsAndClosesOnceWritten) {
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n<cross-domain-policy><allow-access-from domain=\"*\" /></cross-domain-policy>";
  ASSERT_EQ(document.size(), 98u);
  for (const char* target : {"/crossdomain.xml", "/crossdomain.xml?x=1"}) {
    SCOPED_TRACE(target);
    recorder.closed.clear();
    std::unique_ptr<RawPeer> peer = connectPeer();
    ASSERT_TRUE(peer);
    peer->write(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /more HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(peer->waitForEof());
    EXPECT_EQ(peer->received,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: SuperNode WebSocket Server/0.9.76\r\n"
              "Content-Length: 98\r\nContent-Type: text/xml\r\nAccess-Control-Allow-Origin: *\r\n\r\n" +
                  document);
    // The wildcard origin never comes with credentials.
    EXPECT_EQ(peer->received.find("Credentials"), std::string::npos);
    ASSERT_TRUE(runFor(io, [&] { return server.connections.empty(); }));
    EXPECT_EQ(recorder.closed.size(), 1u);
    EXPECT_TRUE(recorder.opened.empty());
  }
}

TEST_F(WebSocketServerTest, AnswersSocketPolicyRequestsAndStaysOpen) {
  ASSERT_EQ(kPolicyAnswer.size(), 151u);
  std::unique_ptr<RawPeer> peer = connectPeer();
  ASSERT_TRUE(peer);
  peer->write("<policy-file-request/>");
  settle(io);
  EXPECT_EQ(peer->received, "");  // nothing until the zero byte
  peer->write(std::string(1, '\0'));
  ASSERT_TRUE(peer->waitFor(151));
  EXPECT_EQ(peer->take(151), kPolicyAnswer);
  // The connection stays and keeps reading requests: another policy
  // request, then an upgrade.
  peer->write(std::string("<policy-file-request/>\0", 23) + upgradeRequest());
  ASSERT_TRUE(peer->waitFor(151));
  EXPECT_EQ(peer->take(151), kPolicyAnswer);
  ASSERT_TRUE(runFor(io, [&] { return peer->received.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(peer->received.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  EXPECT_EQ(recorder.opened.size(), 1u);
  EXPECT_FALSE(peer->eof);

  // A policy request that never ends is bounded like an upgrade head.
  std::unique_ptr<RawPeer> endless = connectPeer();
  ASSERT_TRUE(endless);
  endless->write("<pol" + std::string(110000, 'x'));
  ASSERT_TRUE(endless->waitForEof());
  EXPECT_EQ(endless->received, "");
  EXPECT_TRUE(log.contains("Read invalid shakehand header length("));
}

TEST_F(WebSocketServerTest, OversizedFramesEndTheConnection) {
  std::unique_ptr<RawPeer> peer = upgradedPeer();
  ASSERT_TRUE(peer);
  peer->write(std::string("\x82\xff\0\0\0\0\x04\0\0\x01\x11\x22\x33\x44", 14));
  ASSERT_TRUE(peer->waitForEof());
  EXPECT_TRUE(log.contains("::[share]Read invalid payload length(67108865) from(127.0.0.1:"));
  EXPECT_EQ(recorder.closed.size(), 1u);
  EXPECT_TRUE(server.connections.empty());
}

TEST_F(WebSocketServerTest, StartWritesBackThePortAndFallsBackWhenBusy) {
  ServerRecorder other;
  WebSocketServer second("second", io, &other);
  uint16_t busy = port;
  EXPECT_FALSE(second.start("127.0.0.1", busy, false, true));
  EXPECT_EQ(busy, port);
  EXPECT_TRUE(log.contains("::[second]Bind tcp port at address 127.0.0.1:" + std::to_string(port) + " failed ("));
  EXPECT_FALSE(log.contains("::[second]Listen at address"));

  EXPECT_TRUE(second.start("127.0.0.1", busy, true, true));
  EXPECT_NE(busy, port);
  EXPECT_NE(busy, 0);
  auto peer = std::make_unique<RawPeer>(io);
  ASSERT_TRUE(peer->connect(busy));
  ASSERT_TRUE(runFor(io, [&] { return second.connections.size() == 1; }));

  uint16_t any = 0;
  WebSocketServer third("third", io, &other);
  EXPECT_FALSE(third.start("localhost", any, true, true));
  EXPECT_TRUE(log.contains("::[third]Open tcp port at address localhost:0 failed ("));
}

TEST_F(WebSocketServerTest, IdleConnectionsAreSweptWhenTheNextPeerConnects) {
  common::ScopedManualClock clock;
  std::unique_ptr<RawPeer> idle = upgradedPeer();
  ASSERT_TRUE(idle);
  std::unique_ptr<RawPeer> closedByOwner = upgradedPeer();
  ASSERT_TRUE(closedByOwner);
  WebSocketConnection* idleConnection = server.connections.front().get();
  WebSocketConnection* ownerClosed = server.connections.back().get();
  ownerClosed->close();

  clock->advanceSeconds(301);
  settle(io);
  // No timer: without a new connection nothing is swept.
  EXPECT_EQ(server.connections.size(), 2u);
  EXPECT_FALSE(idle->eof);
  EXPECT_TRUE(recorder.closed.empty());

  std::unique_ptr<RawPeer> fresh = connectPeer();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(idle->waitForEof());
  EXPECT_EQ(server.connections.size(), 1u);
  EXPECT_EQ(recorder.closed, (std::vector<WebSocketConnection*>{idleConnection, ownerClosed}));
  EXPECT_TRUE(log.contains("Close expired connection(127.0.0.1:" + std::to_string(idle->localPort()) +
                           "), active(yes), 2 connections(s) now"));
  EXPECT_TRUE(log.contains("), active(no), 1 connections(s) now"));

  // A connection active within the last 300 s stays.
  clock->advanceSeconds(299);
  std::unique_ptr<RawPeer> another = connectPeer();
  ASSERT_TRUE(another);
  EXPECT_EQ(server.connections.size(), 2u);
}

TEST_F(WebSocketServerTest, BoundsWhatPeersCanMakeItHold) {
  // The bounds of a server other machines reach: two connections, frames and
  // joined fragments of at most 1 KiB, idle ones swept every 10 s.
  common::ScopedManualClock clock;
  server.maxConnections = 2;
  server.maxMessageLength = 1024;
  server.sweepInterval = 10'000'000;
  server.idleTimeout = 60'000'000;
  uint16_t boundedPort = 0;
  ASSERT_TRUE(server.start("127.0.0.1", boundedPort, false, true));
  port = boundedPort;

  std::unique_ptr<RawPeer> first = upgradedPeer();
  std::unique_ptr<RawPeer> second = upgradedPeer();
  ASSERT_TRUE(first && second);
  auto third = std::make_unique<RawPeer>(io);
  ASSERT_TRUE(third->connect(port));
  ASSERT_TRUE(third->waitForEof());
  EXPECT_TRUE(log.contains("::[share]Too many connections(2), closed 1 new connection(s), 0 of them over 0 per "
                           "address, last(127.0.0.1:" +
                           std::to_string(third->localPort()) + ")"));
  EXPECT_EQ(server.connections.size(), 2u);

  // A frame of exactly the bound passes; one byte more, announced alone or
  // reached by fragments, ends that connection.
  first->write(clientFrame(websocket::kBinary, std::string(1024, 'a')));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 1; }));
  first->write(std::string("\x82\xff\0\0\0\0\x03\xc0\0\0\x11\x22\x33\x44", 14));
  ASSERT_TRUE(first->waitForEof());
  EXPECT_TRUE(log.contains("::[share]Read invalid payload length(62914560) from(127.0.0.1:"));
  second->write(clientFrame(websocket::kBinary, std::string(1000, 'b'), false) +
                clientFrame(websocket::kContinuation, std::string(25, 'c')));
  ASSERT_TRUE(second->waitForEof());
  EXPECT_TRUE(log.contains("::[share]Too large payload total length(1025) from(127.0.0.1:"));
  EXPECT_EQ(recorder.messages.size(), 1u);
  EXPECT_TRUE(server.connections.empty());

  // Idle connections go on the timer, with no new connection needed.
  std::unique_ptr<RawPeer> idle = upgradedPeer();
  ASSERT_TRUE(idle);
  clock->advanceSeconds(55);
  settle(io);
  EXPECT_FALSE(idle->eof);
  clock->advanceSeconds(10);
  ASSERT_TRUE(idle->waitForEof());
  EXPECT_TRUE(server.connections.empty());
  EXPECT_EQ(recorder.closed.size(), 3u);
}

TEST_F(WebSocketServerTest, AConnectionHasTheUpgradeTimeoutFromItsAcceptToCompleteItsRequest) {
  common::ScopedManualClock clock;
  server.upgradeTimeout = 5'000'000;
  ASSERT_TRUE(server.start("127.0.0.1", port, false, true));
  std::unique_ptr<RawPeer> silent = connectPeer();
  std::unique_ptr<RawPeer> drip = connectPeer();
  std::unique_ptr<RawPeer> upgraded = upgradedPeer();
  std::unique_ptr<RawPeer> justInTime = connectPeer();
  ASSERT_TRUE(silent && drip && upgraded && justInTime);
  const std::string request = upgradeRequest();
  // The drip sends a byte of its request every second; activity does not
  // move the deadline.
  size_t dripped = 0;
  for (int second = 1; second <= 4; ++second) {
    drip->write(request.substr(dripped++, 1));
    clock->advanceSeconds(1);
    settle(io);
  }
  std::unique_ptr<RawPeer> later = connectPeer();  // accepted at 4 s
  ASSERT_TRUE(later);
  clock->advanceMillis(900);
  justInTime->write(request);
  ASSERT_TRUE(justInTime->waitFor(1));
  EXPECT_EQ(server.connections.size(), 5u);

  clock->advanceMillis(100);  // 5 s after the first accepts
  ASSERT_TRUE(silent->waitForEof());
  ASSERT_TRUE(drip->waitForEof());
  settle(io);
  EXPECT_FALSE(upgraded->eof);
  EXPECT_FALSE(justInTime->eof);
  EXPECT_FALSE(later->eof);
  EXPECT_EQ(server.connections.size(), 3u);
  EXPECT_EQ(recorder.closed.size(), 2u);
  EXPECT_TRUE(log.contains("Close connection(127.0.0.1:" + std::to_string(silent->localPort()) +
                           "), no upgrade within 5000 ms, 4 connections(s) now"));

  clock->advanceSeconds(4);  // 9 s: the later one's deadline passed too
  ASSERT_TRUE(later->waitForEof());
  settle(io);
  EXPECT_EQ(server.connections.size(), 2u);
  EXPECT_FALSE(upgraded->eof);
  EXPECT_FALSE(justInTime->eof);
}

TEST_F(WebSocketServerTest, EachAddressHoldsItsShareAndRefusalsAreLoggedAtMostOnceASecond) {
  common::ScopedManualClock clock;
  server.maxConnections = 4;
  server.maxConnectionsPerAddress = 2;
  ASSERT_TRUE(server.start("127.0.0.1", port, false, true));
  const auto connectFrom = [&](const std::string& from) {
    auto peer = std::make_unique<RawPeer>(io);
    EXPECT_TRUE(peer->connect(port, from));
    const std::string accepted = "Accepted new connection(" + from + ":" + std::to_string(peer->localPort()) + ")";
    EXPECT_TRUE(runFor(io, [&] { return log.contains(accepted); }));
    settle(io);
    return peer;
  };
  const std::string line = "::[share]Too many connections(";
  std::vector<std::unique_ptr<RawPeer>> kept;
  kept.push_back(connectFrom("127.0.0.1"));
  kept.push_back(connectFrom("127.0.0.1"));
  // A third from the same address is refused and logged at once.
  std::unique_ptr<RawPeer> third = connectFrom("127.0.0.1");
  ASSERT_TRUE(third->waitForEof());
  EXPECT_TRUE(log.contains(line + "2), closed 1 new connection(s), 1 of them over 2 per address, last(127.0.0.1:" +
                           std::to_string(third->localPort()) + ")"));
  kept.push_back(connectFrom("127.0.0.2"));
  kept.push_back(connectFrom("127.0.0.2"));
  EXPECT_EQ(server.connections.size(), 4u);
  for (const auto& peer : kept) EXPECT_FALSE(peer->eof);

  // A burst within the same second: counted, one line when the second is
  // over.
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<RawPeer> refused = connectFrom("127.0.0." + std::to_string(3 + i % 2));
    ASSERT_TRUE(refused->waitForEof());
  }
  EXPECT_EQ(log.count(line), 1);
  EXPECT_EQ(server.refusedConnections, 21u);
  clock->advanceMillis(1000);
  ASSERT_TRUE(runFor(io, [&] { return log.count(line) == 2; }));
  EXPECT_TRUE(log.contains(line + "4), closed 20 new connection(s), 0 of them over 2 per address, last(127.0.0.4:"));
  // A quiet second logs nothing; the next refusal is logged at once.
  clock->advanceMillis(1000);
  settle(io);
  EXPECT_EQ(log.count(line), 2);
  std::unique_ptr<RawPeer> late = connectFrom("127.0.0.9");
  ASSERT_TRUE(late->waitForEof());
  EXPECT_EQ(log.count(line), 3);
}

TEST_F(WebSocketServerTest, StopClosesConnectionsWithoutCallbacksAndCanStartAgain) {
  std::unique_ptr<RawPeer> first = upgradedPeer();
  std::unique_ptr<RawPeer> second = upgradedPeer();
  ASSERT_TRUE(first && second);
  const std::shared_ptr<WebSocketConnection> kept = recorder.opened.at(0);
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE(server.connections.empty());
  ASSERT_TRUE(first->waitForEof());
  ASSERT_TRUE(second->waitForEof());
  server.remove(kept.get());  // a late removal after stop
  settle(io);
  EXPECT_TRUE(recorder.closed.empty());
  EXPECT_FALSE(kept->send(false, "gone"));

  uint16_t again = 0;
  ASSERT_TRUE(server.start("127.0.0.1", again, false, true));
  auto peer = std::make_unique<RawPeer>(io);
  ASSERT_TRUE(peer->connect(again));
  ASSERT_TRUE(runFor(io, [&] { return server.connections.size() == 1; }));
}

TEST_F(WebSocketServerTest, ListenerMayStopTheServerFromACallback) {
  std::unique_ptr<RawPeer> peer = upgradedPeer();
  ASSERT_TRUE(peer);
  recorder.onMessage = [&](WebSocketConnection*, const std::string&) { server.stop(); };
  peer->write(clientFrame(websocket::kText, "stop") + clientFrame(websocket::kText, "ignored"));
  ASSERT_TRUE(peer->waitForEof());
  EXPECT_EQ(recorder.messages, std::vector<std::string>{"stop"});
  EXPECT_TRUE(recorder.closed.empty());
}

// Out of descriptors, a failing accept must not spin the loop: accepting
// pauses and resumes once descriptors are free again. Runs in a child so
// the descriptor limit stays there; the exit code tells which step failed.
int acceptPauseChild() {
  LogCapture log;
  common::ScopedManualClock clock;
  boost::asio::io_context io;
  ServerRecorder recorder;
  WebSocketServer server("share", io, &recorder);
  uint16_t port = 0;
  if (!server.start("127.0.0.1", port, false, true)) return 2;
  tcp::socket client(io);
  client.open(tcp::v4());
  const rlimit limit{256, 256};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  std::vector<int> spare;
  for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
  boost::system::error_code connectError;
  client.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), connectError);
  if (connectError) return 4;
  const char* failed = "::[share]Accepted new connection failed (24:";
  if (!runFor(io, [&] { return log.contains(failed); })) return 5;
  settle(io);
  if (log.count(failed) != 1) return 6;
  for (const int fd : spare) ::close(fd);
  clock->advanceMillis(500);
  if (!runFor(io, [&] { return server.connections.size() == 1; })) return 7;
  return 0;
}

TEST(WebSocketServerDeathTest, AcceptPausesWhileOutOfDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(acceptPauseChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core::supernode
