#pragma once
// Test helpers shared by the WebSocket tests: a capture of engine log lines,
// a plain TCP peer on the test's event loop, and recording listeners.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/websocket_client.h"
#include "engine/core/supernode/websocket_connection.h"
#include "engine/core/supernode/websocket_server.h"
#include "testing/log_capture.h"

namespace core::supernode::testing_websocket {

using boost::asio::ip::tcp;

using LogCapture = testing_support::LogCapture;

// Runs the loop until pred holds (20 s of wall time at most).
template <typename Pred>
bool runFor(boost::asio::io_context& io, Pred pred) {
  return common::runUntil(io, pred, std::chrono::seconds(20));
}

// Turns the loop for a short while, for checks that something does NOT
// happen after everything that could cause it has been delivered.
inline void settle(boost::asio::io_context& io) {
  if (io.stopped()) io.restart();
  io.run_for(std::chrono::milliseconds(30));
}

// A plain TCP socket on the test's loop that records what it reads. It may
// go while operations of its socket are pending: their completions (queued
// as aborted by its close, or done before it) find the socket and buffer
// still there and the peer gone, and touch nothing of it.
class RawPeer {
 public:
  explicit RawPeer(boost::asio::io_context& io) : io_(io), shared_(std::make_shared<Shared>(tcp::socket(io), this)) {}
  RawPeer(boost::asio::io_context& io, tcp::socket socket)
      : io_(io), shared_(std::make_shared<Shared>(std::move(socket), this)) {
    startReading();
  }
  ~RawPeer() {
    shared_->owner = nullptr;
    close();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Connects to 127.0.0.1:port; from a given local address when from is
  // not empty (any 127.0.0.x on Linux: tests that need many remote
  // addresses use 127.0.0.2, 127.0.0.3, ...).
  bool connect(uint16_t port, const std::string& from = "") {
    tcp::socket& socket = shared_->socket;
    boost::system::error_code result;
    if (!from.empty()) {
      socket.open(tcp::v4(), result);
      if (!result) socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0), result);
      if (result) return false;
    }
    // The outcome outlives a wait that gives up.
    auto outcome = std::make_shared<std::optional<boost::system::error_code>>();
    socket.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                         [shared = shared_, outcome](const boost::system::error_code& error) { *outcome = error; });
    if (!runFor(io_, [&] { return outcome->has_value(); }) || **outcome) return false;
    startReading();
    return true;
  }
  void write(const std::string& bytes) {
    auto copy = std::make_shared<std::string>(bytes);
    boost::asio::async_write(shared_->socket, boost::asio::buffer(*copy),
                             [shared = shared_, copy](const boost::system::error_code&, size_t) {});
  }
  // Waits until at least n bytes have arrived.
  bool waitFor(size_t n) { return runFor(io_, [&] { return received.size() >= n || eof; }) && received.size() >= n; }
  bool waitForEof() { return runFor(io_, [&] { return eof; }); }
  std::string take(size_t n) {
    std::string front = received.substr(0, n);
    received.erase(0, n);
    return front;
  }
  void close() {
    boost::system::error_code ignored;
    shared_->socket.close(ignored);
  }
  uint16_t localPort() {
    boost::system::error_code ignored;
    return shared_->socket.local_endpoint(ignored).port();
  }

  std::string received;
  bool eof = false;

 private:
  // What pending operations hold: the socket, the read buffer, and the peer
  // until the peer goes.
  struct Shared {
    Shared(tcp::socket s, RawPeer* peer) : socket(std::move(s)), owner(peer) {}
    tcp::socket socket;
    std::array<char, 65536> buffer{};
    RawPeer* owner;
  };

  void startReading() {
    shared_->socket.async_read_some(boost::asio::buffer(shared_->buffer),
                                    [shared = shared_](const boost::system::error_code& error, size_t n) {
                                      RawPeer* self = shared->owner;
                                      if (self == nullptr) return;
                                      if (error) {
                                        self->eof = true;
                                        return;
                                      }
                                      self->received.append(shared->buffer.data(), n);
                                      self->startReading();
                                    });
  }
  boost::asio::io_context& io_;
  std::shared_ptr<Shared> shared_;
};

// A one-connection TCP listener on 127.0.0.1 standing in for a WebSocket
// server the client talks to.
class RawServer {
 public:
  explicit RawServer(boost::asio::io_context& io) : io_(io), acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Accepts the next connection and waits for its upgrade request.
  std::unique_ptr<RawPeer> acceptRequest() {
    // The accepted peer lands where a wait that gave up no longer looks.
    auto peer = std::make_shared<std::unique_ptr<RawPeer>>();
    acceptor_.async_accept([peer, &io = io_](const boost::system::error_code& error, tcp::socket socket) {
      if (!error) *peer = std::make_unique<RawPeer>(io, std::move(socket));
    });
    if (!runFor(io_, [&] { return *peer && (*peer)->received.find("\r\n\r\n") != std::string::npos; })) {
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
      return nullptr;
    }
    return std::move(*peer);
  }

 private:
  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
};

// The bytes a peer sees for one frame; empty when incomplete.
struct ParsedFrame {
  bool complete = false;
  bool fin = false;
  bool masked = false;
  uint8_t opcode = 0;
  size_t headerLength = 0;
  std::string payload;  // unmasked
  size_t size = 0;      // whole frame
};
inline ParsedFrame parseFrame(const std::string& bytes) {
  ParsedFrame frame;
  if (bytes.size() < 2) return frame;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  frame.fin = (b[0] & 0x80) != 0;
  frame.opcode = b[0] & 0x0F;
  frame.masked = (b[1] & 0x80) != 0;
  uint64_t length = b[1] & 0x7F;
  size_t header = 2;
  if (length == 126) {
    if (bytes.size() < 4) return frame;
    length = (uint64_t{b[2]} << 8) | b[3];
    header = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return frame;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
    header = 10;
  }
  const size_t maskAt = header;
  if (frame.masked) header += 4;
  if (bytes.size() < header + length) return frame;
  frame.payload = bytes.substr(header, length);
  if (frame.masked) {
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ b[maskAt + (i & 3)]);
  }
  frame.headerLength = header;
  frame.size = header + length;
  frame.complete = true;
  return frame;
}

inline std::string serverFrame(uint8_t opcode, const std::string& payload, bool fin = true) {
  std::string out;
  websocket::appendFrame(out, opcode, payload.data(), payload.size(), nullptr);
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
  return out;
}

inline std::string clientFrame(uint8_t opcode, const std::string& payload, bool fin = true) {
  static const uint8_t kMask[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  std::string out;
  websocket::appendFrame(out, opcode, payload.data(), payload.size(), kMask);
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
  return out;
}

// A short text for a payload in event lists.
inline std::string describe(const char* data, size_t length) {
  if (length <= 64) return std::string(data, length);
  return "#" + std::to_string(length);
}

class ClientRecorder : public WebSocketClientListener {
 public:
  void onWebSocketOpen(WebSocketClient* client, int error) override {
    events.push_back("open:" + std::to_string(error));
    if (onOpen) onOpen(client, error);
  }
  void onWebSocketMessage(WebSocketClient* client, const char* data, size_t length) override {
    events.push_back("msg:" + describe(data, length));
    messages.emplace_back(data, length);
    if (onMessage) onMessage(client, std::string(data, length));
  }
  void onWebSocketClose(WebSocketClient*) override { events.push_back("close"); }

  bool has(const std::string& event) const {
    for (const std::string& e : events) {
      if (e == event) return true;
    }
    return false;
  }

  std::vector<std::string> events;
  std::vector<std::string> messages;
  std::function<void(WebSocketClient*, int)> onOpen;
  std::function<void(WebSocketClient*, const std::string&)> onMessage;
};

class ServerRecorder : public WebSocketConnectionListener {
 public:
  bool onWebSocketOpen(WebSocketConnection* connection) override {
    opened.push_back(connection->shared_from_this());
    for (const auto& [name, value] : addHeaders) connection->responseHeaders[name] = value;
    return accept;
  }
  void onWebSocketClose(WebSocketConnection* connection) override { closed.push_back(connection); }
  void onWebSocketMessage(WebSocketConnection* connection, const char* data, size_t length) override {
    messages.emplace_back(data, length);
    if (onMessage) onMessage(connection, std::string(data, length));
  }

  bool accept = true;
  std::map<std::string, std::string> addHeaders;
  std::vector<std::shared_ptr<WebSocketConnection>> opened;
  std::vector<WebSocketConnection*> closed;
  std::vector<std::string> messages;
  std::function<void(WebSocketConnection*, const std::string&)> onMessage;
};

}  // namespace core::supernode::testing_websocket
