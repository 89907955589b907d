#pragma once
// One connection between this engine and another viewer of the same stream,
// carrying peer-exchange packets as binary frames. An active session is one
// we open to a peer the tracker listed (a WebSocket client to
// "ws://host:port/kzrb-exchange-connection"); a passive session is one a
// peer opened to our share server. To the channel both are
// protocol::base::Session objects; the manager owns them through its peer
// records and hears their transports' callbacks.
//
// Both sides exchange their handshake values as X-KZRB headers (a peer that
// gave its id in the URL query instead also gets them as JSON). A session is
// usable once the values the peer sent pass checkSameGroup: its client id is
// the one expected (byte for byte) and its business text names our P2P group.
//
// The share server is the engine's WebSocket server under the name "share":
// it listens on all interfaces (peers must reach it) and bounds what peers
// can make it hold (connections, frame and message lengths, queued bytes),
// with its idle sweep on a timer. Event-loop thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/supernode/websocket_client.h"
#include "engine/core/supernode/websocket_connection.h"
#include "engine/core/supernode/websocket_server.h"
#include "engine/protocol/base/session.h"

namespace json {
class Value;
}

namespace protocol::websocket {

class Manager;

// The path peers connect to.
inline constexpr const char* kExchangePath = "/kzrb-exchange-connection";

class Session : public protocol::base::Session {
 public:
  // Active: to be opened to host:port, expecting the peer id.
  Session(Manager& manager, const std::string& peerId, const std::string& host, uint16_t port);
  // Passive: on a connection (held by a std::shared_ptr) that reached the
  // share server; reads the peer's handshake values from its request headers,
  // with its URL query as fallback.
  Session(Manager& manager, const std::string& peerId,
          const std::shared_ptr<core::supernode::WebSocketConnection>& connection);
  ~Session() override;

  // Active: connects with our handshake values as request headers, bounded
  // by the manager's connect time-out up to the upgrade's answer. Passive:
  // nothing (the connection is open). 1.
  int32_t open() override;
  // Closes and drops the transport. 1.
  int32_t close() override;
  // The message as one packet in a binary frame; 1 when the transport took it.
  int32_t send(protocol::base::Message& message) override;
  // Passive: the connection is open. Active: the upgrade was answered and
  // the connection is open.
  bool isConnected() const override;
  // An active session whose upgrade has not been answered yet.
  bool awaitingUpgrade() const { return !passive && client && !client->handshakeDone; }

  bool sendRaw(const std::string& bytes);
  bool sendJson(const json::Value& value);

  // Takes the peer's handshake values from headers (lower-case names) or,
  // where a header is missing, from fallback (the JSON key names).
  void readHandshake(const std::map<std::string, std::string>& headers,
                     const std::map<std::string, std::string>& fallback);
  // Whether the peer is the one expected and shares our P2P group.
  bool checkSameGroup(const std::string& localGroupId) const;

  bool isOn(const core::supernode::WebSocketClient* transport) const { return transport != nullptr && client.get() == transport; }
  bool isOn(const core::supernode::WebSocketConnection* transport) const {
    return transport != nullptr && connection.get() == transport;
  }

  const bool passive;
  const std::string host;  // active: the peer's address
  const uint16_t port;     // active: the peer's share port
  std::string remoteClientId;
  std::shared_ptr<core::supernode::WebSocketClient> client;
  std::shared_ptr<core::supernode::WebSocketConnection> connection;
  // The address section of every packet this session sends (left empty).
  std::vector<std::string> peerAddresses;
  std::map<std::string, std::string> businessParams;

 private:
  Manager& owner_;
};

// The share server: the WebSocket server peers connect to.
class Server : public core::supernode::WebSocketServer {
 public:
  explicit Server(Manager& manager);
  ~Server() override;

  Manager& manager() const { return manager_; }

 private:
  Manager& manager_;
};

}  // namespace protocol::websocket
