#pragma once
// The engine's TCP acceptor for WebSocket peers. It listens on a numeric
// address, makes a WebSocketConnection for every accepted socket, keeps the
// live ones in accept order, takes out idle and closed ones whenever an
// accept completes (and, when sweepInterval is set, on a timer), and passes
// their events to one listener. What peers may make it hold can be bounded:
// the number of connections, the connections of one remote address, the time
// a connection has to complete its upgrade request, and per connection the
// length of a frame or message and the bytes queued for writing. Refused
// connections are logged at most once a second, with their count. The peer
// exchange's share server derives from it.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/websocket_connection.h"

namespace core::supernode {

class WebSocketServer {
 public:
  WebSocketServer(const std::string& name, boost::asio::io_context& io, WebSocketConnectionListener* listener);
  // Runs stop.
  virtual ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Listens on address (numeric IPv4 or IPv6) and port. A port of 0, or a
  // busy port with randomPortFallback, binds a port the system picks, which
  // is written back to port.
  virtual bool start(const std::string& address, uint16_t& port, bool randomPortFallback, bool reuseAddress);
  // Stops accepting and closes every connection without callbacks.
  virtual bool stop();
  // Called by a connection that closed itself: unlinks it, reporting
  // onWebSocketClose first unless the server is stopped.
  virtual void remove(WebSocketConnection* connection);

  boost::asio::io_context& ioContext() { return io_; }

  std::string name;
  int64_t idleTimeout = 300000000;  // µs
  // 0: idle connections go only when a connection is accepted; else also
  // every sweepInterval µs.
  int64_t sweepInterval = 0;
  // 0: no limit; else a connection accepted while this many are open is
  // closed at once.
  size_t maxConnections = 0;
  // 0: no limit; else a connection accepted while this many are open from
  // its remote address (an IPv6 address counts by its /64 prefix) is closed
  // at once. Every address of 127.0.0.0/8 is an address of its own.
  // Decision 28.
  size_t maxConnectionsPerAddress = 0;
  // 0: none; else µs a connection has from its accept until its upgrade
  // request (or "/crossdomain.xml") has been answered; a connection still
  // without an answer then is closed, however much it sent.
  // Decision 27.
  int64_t upgradeTimeout = 0;
  // Connections refused by the two caps since the start (the log counts
  // them in lines at most a second apart).
  uint64_t refusedConnections = 0;
  // Per connection, taken when it starts.
  uint64_t maxMessageLength = websocket::kMaxPayloadLength;
  size_t maxPendingBytes = websocket::kMaxPendingBytes;
  std::list<std::shared_ptr<WebSocketConnection>> connections;
  std::shared_ptr<WebSocketConnection> pendingConnection;
  WebSocketConnectionListener* listener;
  bool stopped = false;

 private:
  using tcp = boost::asio::ip::tcp;

  void acceptNext();
  void onAccepted(const std::shared_ptr<WebSocketConnection>& connection, const boost::system::error_code& error);
  enum class Refusal { kNone, kFull, kOverShare };

  // Whether an accepted connection must be closed at once, and why.
  Refusal refusalOf(const std::string& addressKey) const;
  // Counts a refused connection; logs the count at once after a quiet
  // second, else when the second is over.
  // Decision 29.
  void noteRefusal(const tcp::endpoint& peer, bool overShare);
  void reportRefusals();
  bool isExpired(const WebSocketConnection& connection, int64_t now) const;
  void sweep();
  void armSweep();
  // Wakes the sweep when the earliest upgrade deadline of a connection is
  // due.
  void armUpgradeCheck();

  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  common::EngineTimer acceptPause_;
  common::EngineTimer sweepTimer_;
  common::EngineTimer upgradeTimer_;
  int64_t upgradeCheckDue_ = 0;  // 0: not armed
  uint64_t upgradeCheckGeneration_ = 0;
  common::EngineTimer refusalTimer_;
  bool refusalReported_ = false;  // a line went out less than a second ago
  uint64_t unreportedRefusals_ = 0;
  uint64_t unreportedOverShare_ = 0;
  std::string lastRefusedPeer_;
  // Completions hold a weak reference: they do nothing once the server is
  // gone.
  std::shared_ptr<char> alive_;
};

}  // namespace core::supernode
