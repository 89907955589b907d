#include "engine/core/entrance/front/channel_notify.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/supernode/http_server.h"
#include "engine/core/supernode/http_test_support.h"

namespace core::entrance {
namespace {

using core::supernode::HttpConnection;
using core::supernode::testing_http::LogCapture;
using core::supernode::testing_http::RawClient;
using core::supernode::testing_http::bodyOf;
using core::supernode::testing_http::dechunk;
using core::supernode::testing_http::headerValue;
using core::supernode::testing_http::statusLine;

// Keeps the connection of the last request, unanswered.
struct Catcher : core::supernode::HttpConnectionListener {
  bool onRequest(HttpConnection* connection) override {
    last = connection->shared_from_this();
    return true;
  }
  std::shared_ptr<HttpConnection> last;
};

std::string bodyBytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return out;
}

class ChannelNotifyTest : public ::testing::Test {
 protected:
  ChannelNotifyTest() : server("HLS", io, &catcher) {
    uint32_t port = 0;
    EXPECT_TRUE(server.start("127.0.0.1", port, false, true));
    port_ = static_cast<uint16_t>(port);
  }
  ~ChannelNotifyTest() override {
    server.stop();
    io.restart();
    io.poll();
  }

  // A segment request with the given Range header (none when empty); the
  // notify holds its connection with the range read.
  std::unique_ptr<RawClient> request(const std::string& range, ChannelNotify& notify) {
    catcher.last.reset();
    auto client = std::make_unique<RawClient>(io, port_);
    client->send("GET /play/slices/1.ts?id=c&segment=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                 (range.empty() ? std::string() : "Range: " + range + "\r\n") + "\r\n");
    EXPECT_TRUE(core::common::runUntil(io, [&] { return catcher.last != nullptr; }));
    notify = ChannelNotify("c", 1, 0, catcher.last);
    notify.parseRange(false);
    return client;
  }

  // Sends the body as pieces of the given sizes, as the local server does
  // when they are stored one after another, then ends the response.
  static void sendPieces(ChannelNotify& notify, const std::string& body, const std::vector<size_t>& sizes,
                         int64_t length) {
    size_t offset = 0;
    for (size_t size : sizes) {
      if (notify.complete()) break;
      notify.sendPieceRange(body.substr(offset, size), static_cast<int64_t>(offset), length);
      offset += size;
    }
    notify.finish();
  }

  LogCapture logs;
  boost::asio::io_context io;
  Catcher catcher;
  core::supernode::HttpServer server;
  uint16_t port_ = 0;
};

TEST_F(ChannelNotifyTest, RangesAreServedAlikeWholeAndPieceByPiece) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;  // "" when absent
    size_t first;
    size_t count;
  };
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-4999", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=250-749", 206, "bytes 250-749/1000", 250, 500},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {" bytes = 10 - 19 ", 206, "bytes 10-19/1000", 10, 10},
      // Unsatisfiable: beyond the end, or the last 0 bytes.
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      // Malformed: ignored, the whole body.
      {"bytes=5", 200, "", 0, 1000},
      {"bytes=-", 200, "", 0, 1000},
      {"bytes=9-3", 200, "", 0, 1000},
      {"bytes=a-9", 200, "", 0, 1000},
      {"bytes=0-1,5-6", 200, "", 0, 1000},
      {"bytes=0-99999999999999999999", 200, "", 0, 1000},
      // Other units: ignored.
      {"items=0-9", 200, "", 0, 1000},
      {"lines=-100", 200, "", 0, 1000},
      {"BYTES=0-9", 206, "bytes 0-9/1000", 0, 10},
      {"", 200, "", 0, 1000},
  };
  const std::string body = bodyBytes(1000);
  for (const Case& c : cases) {
    for (const bool pieceMode : {false, true}) {
      SCOPED_TRACE(std::string(c.range) + (pieceMode ? " in pieces" : " whole"));
      ChannelNotify notify;
      auto client = request(c.range, notify);
      if (pieceMode) {
        sendPieces(notify, body, {300, 300, 400}, 1000);
      } else {
        notify.sendRangeData(body);
      }
      const std::string& response = client->readResponses(1);
      const std::string reason = c.status == 206 ? "Partial Content" : c.status == 416 ? "Range Not Satisfiable" : "OK";
      EXPECT_EQ(statusLine(response), "HTTP/1.1 " + std::to_string(c.status) + " " + reason);
      EXPECT_EQ(headerValue(response, "Content-Range"), c.contentRange);
      EXPECT_EQ(headerValue(response, "Accept-Ranges"), c.status == 206 ? "bytes" : "");
      EXPECT_EQ(headerValue(response, "Content-Length"), std::to_string(c.count));
      EXPECT_EQ(bodyOf(response), body.substr(c.first, c.count));
      EXPECT_EQ(notify.bytesSent, static_cast<int64_t>(c.count));
    }
  }
}

TEST_F(ChannelNotifyTest, PieceModeHeadGoesOutWithTheFirstPieceInTheRange) {
  const std::string body = bodyBytes(1000);
  ChannelNotify notify;
  auto client = request("bytes=650-", notify);
  EXPECT_EQ(notify.sendPieceRange(body.substr(0, 300), 0, 1000), 0);
  EXPECT_EQ(notify.sendPieceRange(body.substr(300, 300), 300, 1000), 0);
  client->readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(client->received(), "");
  EXPECT_FALSE(notify.headerSent);

  EXPECT_EQ(notify.sendPieceRange(body.substr(600, 400), 600, 1000), 350);
  EXPECT_TRUE(notify.complete());
  EXPECT_TRUE(notify.finish());
  const std::string& response = client->readResponses(1);
  EXPECT_EQ(statusLine(response), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(headerValue(response, "Content-Range"), "bytes 650-999/1000");
  EXPECT_EQ(headerValue(response, "Content-Length"), "350");
  EXPECT_EQ(bodyOf(response), body.substr(650));
}

TEST_F(ChannelNotifyTest, UnknownLengthGoesOutChunkedWithoutRange) {
  const std::string body = bodyBytes(700);
  ChannelNotify notify;
  auto client = request("bytes=100-199", notify);
  sendPieces(notify, body, {250, 250, 200}, 0);
  client->readUntil([](const std::string& text) { return text.find("\r\n0\r\n\r\n") != std::string::npos; });
  const std::string& response = client->received();
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(headerValue(response, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(headerValue(response, "Content-Length"), "");
  EXPECT_EQ(headerValue(response, "Content-Range"), "");
  EXPECT_EQ(dechunk(bodyOf(response)), body);
}

TEST_F(ChannelNotifyTest, NeverWritesPastTheAnnouncedLength) {
  // The pieces hold more than the segment length the head announced.
  const std::string body = bodyBytes(600);
  ChannelNotify notify;
  auto client = request("", notify);
  EXPECT_EQ(notify.sendPieceRange(body.substr(0, 300), 0, 500), 300);
  EXPECT_EQ(notify.sendPieceRange(body.substr(300, 300), 300, 500), 200);
  EXPECT_TRUE(notify.complete());
  EXPECT_EQ(notify.sendPieceRange(body.substr(0, 100), 600, 500), 0);
  EXPECT_TRUE(notify.finish());
  client->readToEnd();
  EXPECT_EQ(headerValue(client->received(), "Content-Length"), "500");
  EXPECT_EQ(bodyOf(client->received()), body.substr(0, 500));
}

TEST_F(ChannelNotifyTest, ShortResponseClosesTheConnection) {
  const std::string body = bodyBytes(1000);
  ChannelNotify notify;
  auto client = request("", notify);
  notify.sendPieceRange(body.substr(0, 300), 0, 1000);
  EXPECT_FALSE(notify.finish());
  client->readToEnd();
  EXPECT_TRUE(client->closedByPeer());
  EXPECT_EQ(headerValue(client->received(), "Content-Length"), "1000");
  EXPECT_EQ(bodyOf(client->received()), body.substr(0, 300));
  EXPECT_TRUE(logs.contains("ends short"));
}

TEST_F(ChannelNotifyTest, WithoutAConnectionNothingIsWritten) {
  ChannelNotify notify;
  notify.parseRange(true);
  EXPECT_FALSE(notify.rangeFlag);
  EXPECT_EQ(notify.sendRangeData(std::string("abc")), 0);
  EXPECT_EQ(notify.sendPieceRange("abc", 0, 3), 0);
  EXPECT_FALSE(notify.finish());
  EXPECT_EQ(notify.peer(), "none");
}

}  // namespace
}  // namespace core::entrance
