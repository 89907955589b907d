// The engine's TCP servers when another program takes their port between
// their bind and their listen (two sockets with SO_REUSEADDR may be bound to
// one port at once): they fall back as for a taken port when allowed to.
#include "engine/core/supernode/tcp_listen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/http_server.h"
#include "engine/core/supernode/websocket_server.h"
#include "engine/core/supernode/websocket_test_support.h"
#include "testing/log_capture.h"

namespace core::supernode {
namespace {

using boost::asio::ip::tcp;

// Another program's socket, bound to a port of its own with SO_REUSEADDR and
// not listening yet; it listens as soon as our server has bound that port.
class Rival {
 public:
  explicit Rival(boost::asio::io_context& io) : acceptor_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor_.local_endpoint().port();
    setAfterBindForTesting([this](uint16_t bound) {
      if (bound != port || listening) return;
      acceptor_.listen();
      listening = true;
    });
  }
  ~Rival() { setAfterBindForTesting(nullptr); }

  uint16_t port = 0;
  bool listening = false;

 private:
  tcp::acceptor acceptor_;
};

bool accepts(boost::asio::io_context& io, uint32_t port) {
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), error);
  return !error;
}

TEST(TcpListenTest, TheShareServerTakesARandomPortWhenItsOwnIsTakenAtTheListen) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "no fallback");
    testing_support::LogCapture log;
    boost::asio::io_context io;
    Rival rival(io);
    testing_websocket::ServerRecorder recorder;
    WebSocketServer server("share", io, &recorder);
    uint16_t port = rival.port;
    const bool started = server.start("127.0.0.1", port, fallback, true);
    EXPECT_TRUE(rival.listening);
    EXPECT_TRUE(log.contains("[share]Bind tcp port at address 127.0.0.1:" + std::to_string(rival.port) + " failed"))
        << log.all();
    if (!fallback) {
      EXPECT_FALSE(started);
      EXPECT_EQ(port, rival.port);
      continue;
    }
    ASSERT_TRUE(started) << log.all();
    EXPECT_NE(port, rival.port);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(accepts(io, port));
  }
}

TEST(TcpListenTest, TheHttpServerWalksItsFallbackWhenItsPortIsTakenAtTheListen) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "no fallback");
    testing_support::LogCapture log;
    boost::asio::io_context io;
    Rival rival(io);
    HttpServer server("TEST", io, nullptr);
    server.backupPort = 0;
    uint32_t port = rival.port;
    const bool started = server.start("127.0.0.1", port, fallback, true);
    EXPECT_TRUE(rival.listening);
    EXPECT_TRUE(log.contains("[TEST]Bind tcp port at address 127.0.0.1:" + std::to_string(rival.port) + " failed"))
        << log.all();
    EXPECT_EQ(started, fallback) << log.all();
    EXPECT_EQ(server.isListening(), fallback);
    if (!fallback) continue;
    EXPECT_NE(port, rival.port);
    EXPECT_NE(port, 0u);
    EXPECT_TRUE(accepts(io, port));
    server.stop();
  }
}

}  // namespace
}  // namespace core::supernode
