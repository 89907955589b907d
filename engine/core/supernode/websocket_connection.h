#pragma once
// One accepted connection of the engine's WebSocket server. It reads the
// upgrade request and answers it with 101 once the server's listener agrees,
// or answers a Flash socket-policy request or "/crossdomain.xml" instead;
// then it exchanges messages, sending unmasked frames and accepting masked
// and unmasked ones. Pings are consumed without a pong; a close frame ends
// the connection without an echo. A connection that fails or ends closes
// itself and asks its server to remove it; it is never reused.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/websocket_protocol.h"

namespace json {
class Value;
}

namespace core::supernode {

class WebSocketConnection;
class WebSocketServer;

class WebSocketConnectionListener {
 public:
  virtual ~WebSocketConnectionListener() = default;
  // An upgrade request was read: true accepts it (headers added to the
  // connection's responseHeaders go into the answer), false refuses it.
  virtual bool onWebSocketOpen(WebSocketConnection* connection) = 0;
  virtual void onWebSocketClose(WebSocketConnection* connection) = 0;
  virtual void onWebSocketMessage(WebSocketConnection* connection, const char* data, size_t length) = 0;
};

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  // The socket policy answer (sent with a terminating zero byte) and the
  // "/crossdomain.xml" document.
  static const char kSocketPolicy[];
  static const char kCrossDomainDocument[];

  WebSocketConnection(WebSocketServer* server, boost::asio::io_context& io);
  virtual ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // After the accept: resets the state, turns on TCP keep-alive and starts
  // reading.
  void start();
  // Closes the socket; no callback follows.
  void close();
  bool isOpen() const;
  // One unmasked frame, opcode 2 when binary else 1. False before the
  // upgrade, after close, or when more than 64 MiB wait to be written.
  bool send(bool binary, const char* data, size_t length);
  bool send(bool binary, const std::string& payload) { return send(binary, payload.data(), payload.size()); }
  bool sendJson(const json::Value& value);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The server forgets the connection (it stopped): no further calls to it.
  void detach() { server = nullptr; }

  WebSocketServer* server;

  int64_t createdTime = 0;
  int64_t handshakeTime = 0;
  int64_t lastActiveTime = 0;
  bool closed = false;
  bool handshakeDone = false;
  bool closeAfterWrite = false;
  bool reading = false;
  uint64_t readCount = 0;

  int32_t version = 0;
  std::string method;
  std::string target;  // normalised
  std::string path;    // target without query and fragment
  std::string protocol;
  std::string remoteAddress;
  // The remote address as the server counts connections per address.
  std::string addressKey;
  std::string key;
  std::map<std::string, std::string> query;            // decoded
  std::map<std::string, std::string> requestHeaders;   // lower-case names
  std::map<std::string, std::string> responseHeaders;  // added to the 101 answer

 private:
  enum class Step { kNeedMore, kConsumed, kFailed };

  const char* serverName() const;
  void closeSocket();
  void removeFromServer();
  void startRead();
  void onRead(const boost::system::error_code& error, size_t bytes);
  Step firstStep(char* data, size_t size, size_t& consumed);
  bool answerRequest(std::string_view block);
  Step frameStep(char* data, size_t size, size_t& consumed);
  bool queueBytes(const char* data, size_t length);
  void flush();
  void onWritten(const boost::system::error_code& error, size_t bytes);

  boost::asio::ip::tcp::socket socket_;
  std::array<char, websocket::kBufferSize> readBuffer_{};
  websocket::InputBuffer input_;
  websocket::OutputQueue output_;
  websocket::FrameDecoder decoder_;
};

}  // namespace core::supernode
