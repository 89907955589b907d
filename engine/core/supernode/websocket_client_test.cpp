#include "engine/core/supernode/websocket_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/common/encoding.h"
#include "engine/core/supernode/websocket_test_support.h"
#include "engine/json/value.h"

namespace core::supernode {
namespace {

using namespace testing_websocket;

// The last "\r\n" is the blank line that ends the head, so extra must hold complete header lines,
// each with its own "\r\n". A string appended after the returned text is already frame data.
std::string upgradeAnswer(const std::string& key, const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         websocket::acceptKey(key) + "\r\n" + extra + "\r\n";
}

// The member order matters at teardown. The client's reference goes first, then the recorder it
// points to, then the server, and the io_context after all of them. An operation still pending at
// that point may hold the client a little longer, but the io_context destroys its handler without
// running it, so the dead recorder is not called.
class WebSocketClientTest : public ::testing::Test {
 protected:
  // Connects a client to the raw server and completes the upgrade.
  std::unique_ptr<RawPeer> connectAndUpgrade(const std::string& path = "/") {
    client->connect("ws://127.0.0.1:" + std::to_string(server.port()) + path);
    std::unique_ptr<RawPeer> peer = server.acceptRequest();
    if (!peer) return nullptr;
    // The 4 is the length of the "\r\n\r\n" that ends the request head, so what follows in
    // received begins with the client's first frame.
    peer->take(peer->received.find("\r\n\r\n") + 4);
    // The key is read after connect, because connect draws a new one unless the owner set it; a
    // value saved earlier would give a wrong accept.
    peer->write(upgradeAnswer(client->key));
    // Waiting for the callback lets the caller send at once. An "open:0" left from an earlier
    // connection would satisfy the wait too early, so tests that call this again clear
    // recorder.events first.
    if (!runFor(io, [&] { return recorder.has("open:0"); })) return nullptr;
    return peer;
  }

  LogCapture log;
  boost::asio::io_context io;
  RawServer server{io};
  ClientRecorder recorder;
  std::shared_ptr<WebSocketClient> client = std::make_shared<WebSocketClient>(io, &recorder);
};

TEST_F(WebSocketClientTest, SendsTheUpgradeRequestWithAFreshRandomKey) {
  client->name = "test";
  client->requestHeaders["X-KZRB-Client-Id"] = "0123abcd";
  // A line break in a value must not start a header of its own. The expected request below shows
  // it written as the visible characters \r\n within the same line.
  client->requestHeaders["X-Break"] = "one\r\ntwo: three";
  client->connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/kzrb-exchange-connection?a=1 b");
  std::unique_ptr<RawPeer> peer = server.acceptRequest();
  ASSERT_TRUE(peer);

  // The key is 16 random bytes in base64, as strict servers require.
  ASSERT_EQ(client->key.size(), 24u);
  // 16 bytes are five groups of three and one byte over, which base64 writes as six groups of four
  // characters, the last padded with "==".
  EXPECT_EQ(client->key.substr(22), "==");
  EXPECT_EQ(common::base64Decode(client->key).size(), 16u);
  // The whole request is compared, so header order counts too. The owner's headers follow the
  // fixed ones in the map's name order, "X-Break" before "X-KZRB-Client-Id", and the space in the
  // URL arrives as %20.
  const std::string expected =
      "GET /kzrb-exchange-connection?a=1%20b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nUser-Agent: SuperNode WebSocket Client/0.9.76\r\n"
      "Sec-WebSocket-Key: " +
      client->key +
      "\r\nOrigin: *\r\nSec-WebSocket-Protocol: chat, superchat\r\nSec-WebSocket-Version: 13\r\n"
      "X-Break: one\\r\\ntwo: three\r\nX-KZRB-Client-Id: 0123abcd\r\n\r\n";
  EXPECT_EQ(peer->received, expected);
  EXPECT_TRUE(log.contains("core::supernode::WebSocketClient("));
  EXPECT_TRUE(log.contains("::[test]Start connect url(ws://127.0.0.1:"));
  EXPECT_EQ(client->remoteAddress, "127.0.0.1:" + std::to_string(server.port()));

  // Reconnecting draws a new key; a key the owner set is kept.
  const std::string firstKey = client->key;
  // There is no close() before this connect, which has to drop the running connection by itself
  // and without telling the listener.
  client->connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  peer = server.acceptRequest();
  ASSERT_TRUE(peer);
  EXPECT_NE(client->key, firstKey);
  EXPECT_TRUE(recorder.events.empty());  // the first connection went without a callback
  client->key = "dGhlIHNhbXBsZSBub25jZQ==";
  client->connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  peer = server.acceptRequest();
  ASSERT_TRUE(peer);
  EXPECT_NE(peer->received.find("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);
}

// Every field is read straight after connect, without turning the loop, so the URL has to be split
// synchronously. The rows show that port 80 is left out of the Host header while 81 is kept, that
// a missing path becomes "/", and that a doubled slash is folded into one.
TEST_F(WebSocketClientTest, SplitsTheUrlIntoHostHeaderPortAndTarget) {
  struct Row {
    const char* url;
    uint16_t port;
    const char* hostHeader;
    const char* target;
  };
  const Row rows[] = {
      {"ws://127.0.0.1/p?x=1", 80, "127.0.0.1", "/p?x=1"},
      {"ws://127.0.0.1:81/", 81, "127.0.0.1:81", "/"},
      {"ws://127.0.0.1", 80, "127.0.0.1", "/"},
      {"http://127.0.0.1/a//b", 80, "127.0.0.1", "/a/b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    client->connect(row.url);
    EXPECT_EQ(client->host, "127.0.0.1");
    EXPECT_EQ(client->port, row.port);
    EXPECT_EQ(client->hostHeader, row.hostHeader);
    EXPECT_EQ(client->pathWithQuery, row.target);
    // Closing before the loop turns abandons the attempt, so the test does not depend on what
    // listens on ports 80 and 81 of the machine.
    client->close();
  }
  // Lets the abandoned operations complete, which is when a wrong late callback would show up.
  settle(io);
  EXPECT_TRUE(recorder.events.empty());  // close is never followed by a callback
}

TEST_F(WebSocketClientTest, WssIsRefusedWithAnErrorLine) {
  client->name = "tls";
  client->connect("wss://127.0.0.1/secure");
  // The URL is still split before the refusal, so the default port of the scheme is filled in.
  EXPECT_EQ(client->port, 443);
  EXPECT_TRUE(recorder.events.empty());  // reported from the loop, not from connect
  ASSERT_TRUE(runFor(io, [&] { return recorder.has("close"); }));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"close"});
  EXPECT_TRUE(log.contains("::[tls]Refused url(wss://127.0.0.1/secure), wss needs TLS"));
  EXPECT_FALSE(client->isOpen());
  // The missing line shows that the refusal comes before any connection attempt.
  EXPECT_FALSE(log.contains("Start connect"));
}

TEST_F(WebSocketClientTest, ConnectFailureIsReportedAsClose) {
  uint16_t freePort = 0;
  {
    // Binding port 0 lets the system choose a free port. The acceptor closes at the end of the
    // block, which leaves a port number with no listener behind it, so the connection is refused.
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    freePort = probe.local_endpoint().port();
  }
  client->connect("ws://127.0.0.1:" + std::to_string(freePort) + "/");
  ASSERT_TRUE(runFor(io, [&] { return recorder.has("close"); }));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"close"});
  EXPECT_TRUE(log.contains("Connect to server failed, host(127.0.0.1)"));
  EXPECT_FALSE(client->isOpen());
  // Both durations start at -1, so zero or more proves that the look-up and the connection attempt
  // were each timed, even though the attempt failed.
  EXPECT_GE(client->resolveDuration, 0);
  EXPECT_GE(client->connectDuration, 0);
  EXPECT_FALSE(client->send(false, "x"));
}

// Each row breaks one thing. The "wrong status" answer carries the right accept value, so the
// status alone must be enough to refuse it, and the "endless head" has no blank line, so the
// client has to give up on its size.
TEST_F(WebSocketClientTest, RefusesAnswersThatAreNotAnUpgradeOfItsKey) {
  struct Row {
    const char* what;
    std::function<std::string(const std::string& key)> answer;
    const char* logLine;
  };
  const Row rows[] = {
      {"no accept", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"); },
       "Invalid server accept() from(127.0.0.1:"},
      {"wrong status",
       [](const std::string& key) {
         return "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + websocket::acceptKey(key) + "\r\n\r\n";
       },
       "Invalid server status(200 OK)"},
      {"wrong accept", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: bm90IGl0\r\n\r\n"); },
       "Invalid server accept(bm90IGl0)"},
      {"short first line", [](const std::string&) { return std::string("HTTP/1.1\r\nSec-WebSocket-Accept: x\r\n\r\n"); },
       "first line error"},
      {"endless head", [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(102400, 'a'); },
       "Read invalid shakehand header length("},
  };
  // The same client object connects again for each row, so a refusal must leave nothing behind
  // that spoils the next attempt. The log is not cleared between rows; the searched fragments
  // differ, so an earlier row cannot satisfy a later one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.events.clear();
    client->connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
    std::unique_ptr<RawPeer> peer = server.acceptRequest();
    ASSERT_TRUE(peer);
    // Drops the request, so that the empty check at the end of the loop covers what the client
    // sends after it.
    peer->received.clear();
    peer->write(row.answer(client->key));
    ASSERT_TRUE(runFor(io, [&] { return recorder.has("close"); }));
    // A refused answer gives two callbacks in this order: open with kHandshakeFailed (12), then
    // close.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"open:12", "close"}));
    EXPECT_TRUE(log.contains(row.logLine)) << log.all();
    EXPECT_FALSE(client->isOpen());
    EXPECT_FALSE(client->handshakeDone);
    ASSERT_TRUE(peer->waitForEof());
    EXPECT_EQ(peer->received, "");
  }
}

TEST_F(WebSocketClientTest, ExchangesMaskedFramesAfterTheUpgrade) {
  client->connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  std::unique_ptr<RawPeer> peer = server.acceptRequest();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(client->send(false, "early"));  // nothing before the upgrade
  peer->received.clear();
  // The answer and the first frame arrive in one piece.
  peer->write(upgradeAnswer(client->key, "Sec-WebSocket-Protocol: chat\r\n") + serverFrame(websocket::kText, "welcome"));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 1; }));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"open:0", "msg:welcome"}));
  EXPECT_EQ(client->statusCode, 101);
  EXPECT_EQ(client->reason, "Switching Protocols");
  EXPECT_EQ(client->responseHeaders["sec-websocket-protocol"], "chat");

  struct Row {
    size_t length;
    size_t header;
  };
  // A client frame has two bytes of header and four of mask, 6 in all up to a length of 125. From
  // 126 to 65535 two length bytes are added, giving 8, and from 65536 eight are added, giving 14.
  // The rows sit on both sides of each step.
  const Row rows[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  std::string previousMask;
  for (const Row& row : rows) {
    for (const bool binary : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.length << (binary ? " binary" : " text"));
      const std::string payload(row.length, binary ? '\x9c' : 't');
      ASSERT_TRUE(client->send(binary, payload));
      ASSERT_TRUE(peer->waitFor(row.header + row.length));
      const ParsedFrame frame = parseFrame(peer->received);
      ASSERT_TRUE(frame.complete);
      EXPECT_EQ(frame.size, peer->received.size());
      EXPECT_TRUE(frame.fin);
      EXPECT_TRUE(frame.masked);
      EXPECT_EQ(frame.opcode, binary ? 2 : 1);
      EXPECT_EQ(frame.headerLength, row.header);
      EXPECT_EQ(frame.payload, payload);
      // The mask is the last four bytes of the header, whatever the size of the length field
      // before it.
      const std::string mask = peer->received.substr(row.header - 4, 4);
      // The empty initial value lets the first frame pass. Two random 32-bit masks could be equal
      // by chance, about once in four billion pairs.
      EXPECT_NE(mask, previousMask);  // a fresh mask for every frame
      previousMask = mask;
      peer->received.clear();
    }
  }
  // The keys are set in reverse order on purpose; the compact text has them sorted by name and
  // without spaces.
  json::Value value;
  value["b"] = 2;
  value["a"] = "x";
  ASSERT_TRUE(client->sendJson(value));
  ASSERT_TRUE(peer->waitFor(2 + 4 + 13));
  EXPECT_EQ(parseFrame(peer->received).opcode, 1);
  EXPECT_EQ(parseFrame(peer->received).payload, R"({"a":"x","b":2})");
}

TEST_F(WebSocketClientTest, DecodesFramesWhateverTheReadBoundaries) {
  std::unique_ptr<RawPeer> peer = connectAndUpgrade();
  ASSERT_TRUE(peer);
  // Two frames in one read give two messages.
  peer->write(serverFrame(websocket::kText, "one") + serverFrame(websocket::kBinary, "two"));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 2; }));
  // A frame split over three reads gives one.
  const std::string frame = serverFrame(websocket::kBinary, std::string(3000, 'z'));
  // These are end offsets, not sizes: the pieces are 1 byte, 1499 bytes and the rest. The first is
  // shorter than the smallest frame header, which takes two bytes.
  const size_t cuts[] = {1, 1500, frame.size()};
  size_t sent = 0;
  for (const size_t cut : cuts) {
    peer->write(frame.substr(sent, cut - sent));
    const uint64_t expected = cut - sent;
    // Waiting until the client has read exactly this piece keeps the pieces from merging into one
    // read. The second condition covers the last piece, which completes the third message.
    ASSERT_TRUE(runFor(io, [&] { return client->readCount == expected || recorder.messages.size() == 3; }));
    sent = cut;
  }
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 3; }));
  EXPECT_EQ(recorder.messages[2], std::string(3000, 'z'));
  // Masked frames from a server are accepted too.
  peer->write(clientFrame(websocket::kText, "masked"));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 4; }));
  // The recorder shortens a long payload to its length, hence "#3000".
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"open:0", "msg:one", "msg:two", "msg:#3000", "msg:masked"}));
}

TEST_F(WebSocketClientTest, SwallowsControlFramesAndEndsOnClose) {
  std::unique_ptr<RawPeer> peer = connectAndUpgrade();
  ASSERT_TRUE(peer);
  peer->received.clear();
  // The false argument leaves a frame unfinished, so "frag", "ment" and "ed" form one message. A
  // ping, the unassigned opcode 3 and the unassigned control opcode 0xB stand around the pieces
  // and must neither break the message nor appear as one.
  peer->write(serverFrame(websocket::kText, "frag", false) + serverFrame(websocket::kPing, "are you there") +
              serverFrame(websocket::kContinuation, "ment", false) + serverFrame(3, "reserved") +
              serverFrame(websocket::kContinuation, "ed") + serverFrame(0xB, ""));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 1; }));
  EXPECT_EQ(recorder.messages[0], "fragmented");
  // No pong went out: the next bytes the server sees are our own message.
  ASSERT_TRUE(client->send(false, "after"));
  // Two header bytes, four mask bytes and the five letters of "after".
  ASSERT_TRUE(peer->waitFor(2 + 4 + 5));
  EXPECT_EQ(parseFrame(peer->received).opcode, 1);
  EXPECT_EQ(parseFrame(peer->received).payload, "after");
  peer->received.clear();

  // A close frame ends the connection at once and is not echoed.
  peer->write(serverFrame(websocket::kClose, "\x03\xe8") + serverFrame(websocket::kText, "too late"));
  // The text frame behind the close arrived in the same write, so decoding past the close would
  // add "msg:too late" to the events.
  ASSERT_TRUE(runFor(io, [&] { return recorder.has("close"); }));
  EXPECT_FALSE(client->isOpen());
  ASSERT_TRUE(peer->waitForEof());
  EXPECT_EQ(peer->received, "");
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"open:0", "msg:fragmented", "close"}));
}

TEST_F(WebSocketClientTest, OversizedFramesEndTheConnectionCleanly) {
  struct Row {
    std::string bytes;
    const char* logLine;
  };
  // 0x82 is a final binary frame and 0x7f announces an eight-byte length. The first row declares
  // 64 MiB plus one byte and the second 2^63. In the third, a 64 MiB continuation is allowed by
  // itself but makes 67108964 bytes with the 100 already held. The announced payloads are not
  // sent, so the refusal must come from the header alone. The explicit size 10 keeps the zero
  // bytes in the strings.
  const Row rows[] = {
      {std::string("\x82\x7f\0\0\0\0\x04\0\0\x01", 10), "Read invalid payload length(67108865) from(127.0.0.1:"},
      {std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), "Read invalid payload length(9223372036854775808)"},
      {serverFrame(websocket::kText, std::string(100, 'a'), false) + std::string("\x80\x7f\0\0\0\0\x04\0\0\0", 10),
       "Too large payload total length(67108964)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logLine);
    // connectAndUpgrade waits for "open:0", which the previous row left in the list.
    recorder.events.clear();
    std::unique_ptr<RawPeer> peer = connectAndUpgrade();
    ASSERT_TRUE(peer);
    peer->write(row.bytes);
    ASSERT_TRUE(runFor(io, [&] { return recorder.has("close"); }));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"open:0", "close"}));
    EXPECT_TRUE(log.contains(row.logLine)) << log.all();
    EXPECT_FALSE(client->isOpen());
  }
}

// The test peers themselves: one may go while its read is pending (a test
// ends, or moves on to the next row, before the peer saw its connection
// close) or while a write is half done, and what completes after it touches
// nothing of it.
TEST(WebSocketTestPeerTest, APeerGoesWhileItsOperationsArePending) {
  boost::asio::io_context io;
  RawServer server(io);
  auto connecting = std::make_unique<RawPeer>(io);
  ASSERT_TRUE(connecting->connect(server.port()));
  // acceptRequest returns once it has a request head, so this peer writes a minimal one by hand.
  connecting->write("GET / HTTP/1.1\r\n\r\n");
  std::unique_ptr<RawPeer> accepted = server.acceptRequest();
  ASSERT_TRUE(accepted);
  // More than the socket buffers hold: the first part goes out at once and
  // the rest would follow from its completion.
  accepted->write(std::string(size_t{16} << 20, 'x'));
  // The accepting side goes with its write half done, the connecting side with a read pending. The
  // loop has not turned in between, so their completions arrive in settle, after both objects are
  // gone.
  accepted.reset();
  connecting.reset();
  settle(io);
}

TEST_F(WebSocketClientTest, DiscardsSendsBeyondThePendingLimitAndStaysOpen) {
  std::unique_ptr<RawPeer> peer = connectAndUpgrade();
  ASSERT_TRUE(peer);
  // Without turning the loop nothing drains: the queue only grows.
  const std::string megabyte(1 << 20, 'm');
  // The limit of 100 ends the loop even if no send were ever refused.
  int accepted = 0;
  while (accepted < 100 && client->send(true, megabyte)) ++accepted;
  EXPECT_EQ(accepted, 65);  // 65 MiB queued behind the first write, more than the 64 MiB allowed
  EXPECT_TRUE(log.contains("write byts failed, too much pending data(now:"));
  EXPECT_TRUE(log.contains("/max:67108864), discard"));
  // A refused send costs that message but not the connection.
  EXPECT_TRUE(client->isOpen());
  EXPECT_FALSE(recorder.has("close"));
}

TEST_F(WebSocketClientTest, OwnerSetBoundsApplyToEachConnection) {
  // Both bounds are set before the connection is made, as the header asks of the owner.
  client->maxMessageLength = 1024;
  client->maxPendingBytes = 4096;
  std::unique_ptr<RawPeer> peer = connectAndUpgrade();
  ASSERT_TRUE(peer);
  const std::string block(3000, 'm');
  int accepted = 0;
  while (accepted < 10 && client->send(true, block)) ++accepted;
  // Each block takes 3008 bytes with its header and mask. The bound is compared with what already
  // waits: 3008 is below 4096, so the third block is accepted and raises the queue to 6016, and
  // the fourth is refused.
  EXPECT_EQ(accepted, 3);  // two blocks queued behind the first write reach the bound
  EXPECT_TRUE(log.contains("/max:4096), discard"));

  // A length equal to the bound is still accepted; the 1025 bytes below are the first size past
  // it.
  peer->write(serverFrame(websocket::kBinary, std::string(1024, 'a')));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 1; }));
  peer->write(serverFrame(websocket::kBinary, std::string(1025, 'b')));
  ASSERT_TRUE(runFor(io, [&] { return recorder.has("close"); }));
  EXPECT_TRUE(log.contains("Read invalid payload length(1025) from(127.0.0.1:"));
}

TEST_F(WebSocketClientTest, OwnerMayCloseOrReconnectInsideACallback) {
  std::unique_ptr<RawPeer> peer = connectAndUpgrade();
  ASSERT_TRUE(peer);
  recorder.onMessage = [](WebSocketClient* c, const std::string&) { c->close(); };
  // Both frames go out in one write, so the second may already be in the client's buffer when the
  // callback closes the connection; it must not be delivered.
  peer->write(serverFrame(websocket::kText, "first") + serverFrame(websocket::kText, "second"));
  ASSERT_TRUE(runFor(io, [&] { return !recorder.messages.empty(); }));
  settle(io);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"open:0", "msg:first"}));
  EXPECT_FALSE(client->isOpen());

  // Reconnecting from a callback starts a clean connection; the old one's
  // completions do not reach it.
  recorder.events.clear();
  // The wait further down counts messages, so the list starts again from zero.
  recorder.messages.clear();
  peer = connectAndUpgrade();
  ASSERT_TRUE(peer);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/again";
  bool reconnected = false;
  recorder.onMessage = [&](WebSocketClient* c, const std::string&) {
    // The handler also runs for "fresh" on the new connection and would otherwise reconnect once
    // more.
    if (reconnected) return;
    reconnected = true;
    c->connect(url);
  };
  // "stale" belongs to the connection that the callback for "go" replaces, so it must be dropped
  // although it may already have been read.
  peer->write(serverFrame(websocket::kText, "go") + serverFrame(websocket::kText, "stale"));
  std::unique_ptr<RawPeer> second = server.acceptRequest();
  ASSERT_TRUE(second);
  EXPECT_NE(second->received.find("GET /again HTTP/1.1"), std::string::npos);
  second->take(second->received.size());
  second->write(upgradeAnswer(client->key) + serverFrame(websocket::kText, "fresh"));
  // The two messages are "go" from the old connection and "fresh" from the new one.
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 2; }));
  settle(io);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"open:0", "msg:go", "open:0", "msg:fresh"}));
}

TEST_F(WebSocketClientTest, KeepsItselfAliveWhileOperationsArePending) {
  std::weak_ptr<WebSocketClient> weak = client;
  client->connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
  // Drops the owner's reference, so from here the pending operation alone keeps the client alive.
  client.reset();
  ASSERT_FALSE(weak.expired());
  std::unique_ptr<RawPeer> peer = server.acceptRequest();
  ASSERT_TRUE(peer);
  const std::string key = weak.lock()->key;
  peer->write(upgradeAnswer(key) + serverFrame(websocket::kText, "still here"));
  ASSERT_TRUE(runFor(io, [&] { return recorder.messages.size() == 1; }));
  // close() cancels the pending read. Its completion, run by settle, releases the last reference,
  // which the expired weak pointer then confirms.
  weak.lock()->close();
  settle(io);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace core::supernode
