#include "engine/protocol/websocket/session.h"

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"
#include "engine/json/value.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/websocket/manager.h"
#include "engine/protocol/websocket/packet.h"

namespace protocol::websocket {

Session::Session(Manager& manager, const std::string& peerId, const std::string& peerHost, uint16_t peerPort)
    : protocol::base::Session(manager, peerId), passive(false), host(peerHost), port(peerPort), owner_(manager) {
  address = core::common::format("%s:%u", peerHost.c_str(), unsigned{peerPort});
}

Session::Session(Manager& manager, const std::string& peerId,
                 const std::shared_ptr<core::supernode::WebSocketConnection>& peerConnection)
    : protocol::base::Session(manager, peerId), passive(true), port(0), connection(peerConnection), owner_(manager) {
  address = connection->remoteAddress;
  readHandshake(connection->requestHeaders, connection->query);
}

Session::~Session() { Session::close(); }

int32_t Session::open() {
  protocol::base::Session::open();
  if (passive) return 1;
  // Sessions are opened by their manager only, while it is alive.
  client = std::make_shared<core::supernode::WebSocketClient>(owner_.io(), &owner_);
  client->name = "session";
  client->requestHeaders = owner_.handshakeHeaders();
  client->maxMessageLength = Manager::kMaxFrameBytes;
  client->maxPendingBytes = Manager::kMaxQueuedBytes;
  client->openTimeout = Manager::kConnectTimeout;
  // The tracker named the peer: as with its address text, a name of it that
  // resolves to this device is refused unless the tracker itself is local.
  client->refuseRestrictedAddresses =
      protocol::base::refusesLocalAddresses(protocol::base::hostOfUrl(owner_.context().trackerServerHost));
  client->connect(core::common::format("ws://%s:%u%s", host.c_str(), unsigned{port}, kExchangePath));
  return 1;
}

int32_t Session::close() {
  protocol::base::Session::close();
  if (connection) {
    connection->close();
    connection.reset();
  }
  if (client) {
    client->close();
    client.reset();
  }
  return 1;
}

bool Session::isConnected() const {
  if (passive) return connection && connection->isOpen();
  return client && client->handshakeDone && client->isOpen();
}

int32_t Session::send(protocol::base::Message& message) {
  std::string packet;
  encodePacket(0, message, peerAddresses, packet);
  return sendRaw(packet) ? 1 : 0;
}

bool Session::sendRaw(const std::string& bytes) {
  if (connection) return connection->send(true, bytes);
  if (client) return client->send(true, bytes);
  return false;
}

bool Session::sendJson(const json::Value& value) {
  if (connection) return connection->sendJson(value);
  if (client) return client->sendJson(value);
  return false;
}

void Session::readHandshake(const std::map<std::string, std::string>& headers,
                            const std::map<std::string, std::string>& fallback) {
  const auto take = [&](const char* header, const char* key, std::string& target) {
    if (auto it = headers.find(header); it != headers.end()) {
      target = it->second;
    } else if (auto alt = fallback.find(key); alt != fallback.end()) {
      target = alt->second;
    }
  };
  std::string hardware = "-";
  std::string module = "-";
  std::string version = "NaN";
  std::string business;
  take("x-kzrb-client-id", "xKzrbClientId", remoteClientId);
  take("x-kzrb-hardware-platform", "xKzrbHardwarePlatform", hardware);
  take("x-kzrb-client-module", "xKzrbClientModule", module);
  take("x-kzrb-client-version", "xKzrbClientVersion", version);
  take("x-kzrb-business-params", "xKzrbBusinessParams", business);
  description = hardware + "/" + module + "-" + version;
  peerInfo = description;
  businessParams.clear();
  core::common::parsePairs(business, businessParams, '&', '=', false, false, false);
}

bool Session::checkSameGroup(const std::string& localGroupId) const {
  if (remoteClientId != id) {
    ENGINE_LOG(info, "protocol::websocket::Session(%d)::Check same client failed, remote peer id not match(%s/%s)",
               __LINE__, remoteClientId.c_str(), id.c_str());
    return false;
  }
  const auto group = businessParams.find("p2pGroupId");
  if (group == businessParams.end()) {
    ENGINE_LOG(trace,
               "protocol::websocket::Session(%d)::Check same client failed, id(%s), remote business p2p group id "
               "not found",
               __LINE__, id.c_str());
    return false;
  }
  if (group->second != localGroupId) {
    ENGINE_LOG(trace,
               "protocol::websocket::Session(%d)::Check same client failed, id(%s), remote business p2p group id "
               "not match(%s/%s)",
               __LINE__, id.c_str(), group->second.c_str(), localGroupId.c_str());
    return false;
  }
  return true;
}

Server::Server(Manager& manager) : core::supernode::WebSocketServer("share", manager.io(), &manager), manager_(manager) {}

Server::~Server() = default;

}  // namespace protocol::websocket
