#pragma once
// The engine's WebSocket client over plain TCP: resolves and connects,
// sends the upgrade request, checks the answer (status 101 and the
// "Sec-WebSocket-Accept" of its own key), then exchanges messages. Every
// frame it sends is one unfragmented text or binary message masked with
// fresh bytes from the operating system's generator. Pings are consumed
// without a pong; a close frame ends the connection without an echo. The
// peer exchange's active sessions and the support session use it.
//
// An owner may bound the whole opening (resolve, connect and the upgrade's
// answer) with openTimeout; failure names why a connection ended by itself.
//
// A client must be held by a std::shared_ptr before connect: outstanding
// operations keep it alive. The listener is not owned; its owner closes the
// client before going away. close() is never followed by a callback.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/host_resolver.h"
#include "engine/core/supernode/websocket_protocol.h"

namespace json {
class Value;
}

namespace core::supernode {

class WebSocketClient;

class WebSocketClientListener {
 public:
  virtual ~WebSocketClientListener() = default;
  // The upgrade finished (error 0) or its answer was refused (error 12).
  virtual void onWebSocketOpen(WebSocketClient* client, int error) = 0;
  // One complete message, text or binary alike.
  virtual void onWebSocketMessage(WebSocketClient* client, const char* data, size_t length) = 0;
  // The connection was not made or is gone.
  virtual void onWebSocketClose(WebSocketClient* client) = 0;
};

class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  static constexpr int kHandshakeFailed = 12;

  WebSocketClient(boost::asio::io_context& io, WebSocketClientListener* listener);
  virtual ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Closes any previous connection and starts a new one to a "ws" URL
  // (port 80 unless given). "wss" is refused with an error line and
  // onWebSocketClose, as no TLS is spoken.
  void connect(const std::string& url);
  void close();
  bool isOpen() const;
  // One masked frame, opcode 2 when binary else 1. False before the upgrade
  // is done, after close, or when more than 64 MiB wait to be written.
  bool send(bool binary, const char* data, size_t length);
  bool send(bool binary, const std::string& payload) { return send(binary, payload.data(), payload.size()); }
  // The value in compact form as one text frame.
  bool sendJson(const json::Value& value);
  // What an opening that ran out of openTimeout still waited for ("no
  // answer to the upgrade from 127.0.0.1:9 within 10 s").
  std::string timeoutCause() const;

  // Set by the owner before connect.
  WebSocketClientListener* listener;
  std::string name;      // shown as "[%s]" in log lines
  std::string method;    // empty: "GET"
  std::string protocol;  // empty: "HTTP/1.1"
  std::string origin;    // empty: "*"
  int32_t version = 0;   // below 1: 13
  std::string key;       // empty: 16 random bytes in base64, fresh per connect
  std::map<std::string, std::string> requestHeaders;  // written in name order
  // What the peer may make this client hold: a longer frame or message
  // ends the connection; past the pending bound a send is refused.
  uint64_t maxMessageLength = websocket::kMaxPayloadLength;
  size_t maxPendingBytes = websocket::kMaxPendingBytes;
  // For hosts named by other machines: never connect to a restricted
  // address (isRestrictedAddress), also not one a name resolves to; a host
  // with no other address fails with a log line.
  bool refuseRestrictedAddresses = false;
  // A connection of the engine's own services: its name look-up runs in
  // their class (NameResolver), never holding a user's.
  bool engineService = false;
  // Engine-clock µs from connect until the upgrade is answered; past it the
  // connection ends as any failed one does (onWebSocketClose). 0: no bound.
  int64_t openTimeout = 0;

  // Filled by connect and the upgrade.
  std::string url;
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string directory;
  std::string pathWithQuery;
  std::string hostHeader;
  std::string remoteAddress;
  std::string responseProtocol;
  int32_t statusCode = 0;
  std::string reason;
  std::map<std::string, std::string> responseHeaders;  // lower-case names
  std::string acceptKey;

  int64_t startTime = 0;
  int64_t resolvedTime = 0;
  int64_t connectedTime = 0;
  int64_t handshakeTime = 0;
  int64_t lastActiveTime = 0;
  int64_t resolveDuration = -1;
  int64_t connectDuration = -1;

  // Why the last connection ended by itself, in a few words ("connection to
  // 127.0.0.1:9 failed: Connection refused", "closed by 127.0.0.1:9 before
  // answering the upgrade"); empty while it runs.
  std::string failure;

  bool closed = false;
  bool handshakeDone = false;
  bool reading = false;
  uint64_t readCount = 0;  // bytes of the last read

 private:
  using tcp = boost::asio::ip::tcp;
  enum class Step { kNeedMore, kConsumed, kFailed };

  void resetState();
  void closeSocket();
  void fail(uint64_t generation, std::string cause);
  void onOpenTimeout(uint64_t generation, const boost::system::error_code& error);
  void onResolved(uint64_t generation, const HostResolver::Answer& answer);
  void onConnected(uint64_t generation, const boost::system::error_code& error);
  void sendUpgradeRequest();
  void startRead();
  void onRead(uint64_t generation, const boost::system::error_code& error, size_t bytes);
  Step upgradeStep(char* data, size_t size, size_t& consumed);
  Step frameStep(char* data, size_t size, size_t& consumed);
  bool queueBytes(const char* data, size_t length);
  void flush();
  void onWritten(uint64_t generation, const boost::system::error_code& error, size_t bytes);
  bool current(uint64_t generation) const { return !closed && generation == generation_; }

  boost::asio::io_context& io_;
  HostResolver resolver_;
  tcp::socket socket_;
  common::EngineTimer openTimer_;
  std::string stepFailure_;  // why the last upgradeStep or frameStep failed
  uint64_t generation_ = 0;  // bumped by connect and close
  std::string generatedKey_;  // the key drawn for the last connection
  std::array<char, websocket::kBufferSize> readBuffer_{};
  websocket::InputBuffer input_;
  websocket::OutputQueue output_;
  websocket::FrameDecoder decoder_;
};

}  // namespace core::supernode
