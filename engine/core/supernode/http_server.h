#pragma once
// The engine's HTTP/1.1 acceptor. It listens on one numeric address and port
// (falling back to a backup port and then to a port the system picks), gives
// every accepted socket to a new HttpConnection and hands each complete
// request to one HttpConnectionListener. A watchdog restarts the server when
// the process comes back from a suspension with a dead listening socket, and
// keeps retrying a restart that failed; idle connections are closed when the
// next connection arrives and on a sweep timer, and so are connections whose
// request head does not arrive in time and connections whose client takes no
// byte of its answer for the send time-out (reset, so the system drops
// what it holds for them); the number of connections is capped, and a
// connection that arrives when the cap is reached takes the place of one
// that waits for a request or holds a long answer, in makeRoom's order (a
// newcomer's request head, and an answer that ends within
// kLeastAgeBeforeMakingRoom, is never taken), or is closed when none can
// go: long answers (streams, playing sessions, requests waiting for their
// answer) hold at most longAnswerShare() of the cap, the rest being kept
// for requests that end by themselves; running out of descriptors pauses
// accepting for a moment.
//
// The engine's local server derives from it and is its listener. Everything
// runs on the engine's event-loop thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/timer.h"

namespace core::supernode {

class HttpConnection;

class HttpConnectionListener {
 public:
  virtual ~HttpConnectionListener() = default;
  // Called once for every complete request (head and body). The listener
  // reads the request from the connection and answers through its response
  // writers, at once or later (connection->shared_from_this() keeps it).
  // False makes the connection answer 404 itself.
  virtual bool onRequest(HttpConnection* connection) = 0;
};

class HttpServer {
 public:
  // The name stands as "[name]" in every log line of the server and its
  // connections and in the "Server" header of every response.
  HttpServer(const std::string& name, boost::asio::io_context& io, HttpConnectionListener* listener);
  // Closes the listening socket and every connection without logging.
  virtual ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on a numeric IPv4 or IPv6 address. With fallback, a port that
  // cannot be bound is replaced by backupPort, then (when backupPort is not
  // 0) by a port the system picks. On success port holds the bound port.
  virtual bool start(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress);
  // Stops accepting and closes every connection. Always true.
  virtual bool stop();
  // Drops a connection that closed itself from the list.
  virtual void removeConnection(HttpConnection* connection);
  // stop() and start() again on the stored address and port (fallback and
  // address reuse on). When the new start fails the server is "down": it is
  // not stopped (isStopped() stays false) and the watchdog retries the
  // restart until one succeeds or the owner calls stop().
  virtual bool restart();
  // True when the listening socket still answers option requests.
  bool probeAcceptor();

  bool isStopped() const { return stopped_; }
  bool isDown() const { return down_; }
  bool isListening() const { return acceptor_.is_open(); }
  uint32_t port() const { return port_; }
  const std::string& address() const { return address_; }
  int64_t lastTick() const { return lastTick_; }
  const std::list<std::shared_ptr<HttpConnection>>& connections() const { return connections_; }
  // When the next sweep is due (engine time, µs); 0 before the first.
  int64_t sweepDue() const { return sweepDue_; }
  boost::asio::io_context& ioContext() { return io_; }

  // Read by connections.
  const std::string name;
  HttpConnectionListener* const listener;
  // "Server: SuperNode <name>/<version>\r\n", the line every response head
  // carries.
  const std::string& serverLine() const { return serverLine_; }

  // Settings, each read at start (keepAlive and maxRequestsPerConnection are
  // copied into every new connection).
  bool keepAlive = false;
  bool autoActive = true;  // watchdog on; accept errors restart the server
  uint32_t maxRequestsPerConnection = 10;
  uint32_t backupPort = 0;
  int64_t idleTimeout = 300'000'000;  // µs
  // A request head must be complete this long after its connection was
  // accepted or after its first byte arrived (µs); a sweep at the moment the
  // first such wait runs out closes the connections that took longer.
  int64_t headTimeout = 10'000'000;
  // A client that takes no byte of what it was sent for this long (µs:
  // nothing it acknowledges while bytes wait for it, here or in the
  // system's send queue) is closed with a reset; a sweep comes at the moment
  // the first such wait runs out.
  int64_t sendTimeout = 60'000'000;
  // The most connections open at once. At the cap a new connection closes
  // one to make room (see above); with none to close, it is closed as soon
  // as it is accepted.
  size_t maxConnections = 256;
  // How often idle connections are swept without waiting for an accept
  // (µs); the sweeps come at least once per head and send time-out.
  int64_t sweepInterval = 5'000'000;

  static constexpr int kBacklog = 64;
  static constexpr int64_t kWatchdogInterval = 500'000;    // µs
  static constexpr int64_t kWatchdogGap = 3'000'000;       // µs between ticks that means a suspension
  static constexpr int64_t kRestartRetryInterval = 1'000'000;  // µs between restart attempts while down
  static constexpr int64_t kAcceptPause = 500'000;         // µs without accepting after EMFILE/ENFILE
  // At the cap, a plain connection idle this long (µs) makes room before a
  // connection carrying a session; the longest idle of all goes when none is.
  static constexpr int64_t kIdleBeforeSessions = 1'000'000;
  // At the cap, a request head younger than this (µs, from the accept or
  // its first byte) never makes room, so a burst of newcomers that send
  // their requests at once are each answered or refused, none closed for a
  // later one; and an answer held this long is a long one (a stream, a
  // playing session, a request waiting for its answer), counted against
  // longAnswerShare(), while one that ends within it is a short one.
  static constexpr int64_t kLeastAgeBeforeMakingRoom = 1'000'000;
  // At the cap, a connection whose client has taken no byte of its answer
  // for this long (µs) while bytes wait for it makes room, the one waiting
  // longest first. A reader at its own pace is acknowledged in steps of its
  // receive window, a 60 KB/s reader about 2 s apart; a player that stopped
  // reading takes nothing at all.
  static constexpr int64_t kStallBeforeMakingRoom = 5'000'000;
  // The most connections long answers may hold at the cap: all but one in
  // sixteen (at least one), which stay for requests that end by themselves
  // ("/state/ok", a playlist, a control request). Past it, the long answer
  // that began last makes room for a newcomer.
  size_t longAnswerShare() const {
    return maxConnections - std::min(maxConnections, std::max<size_t>(1, maxConnections / 16));
  }

 private:
  using tcp = boost::asio::ip::tcp;

  bool bindAndListen(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress);
  void accept();
  void onAccepted(const std::shared_ptr<HttpConnection>& accepted, const boost::system::error_code& error);
  void sweep();
  // At the cap: closes a connection for the one arriving from remote, in
  // this order: the request head that has waited longest, once that is the
  // least age; the plain connection idle longest, once that is
  // kIdleBeforeSessions; the connection whose client has taken no byte for
  // the longest, once that is kStallBeforeMakingRoom; the connection idle
  // longest of any kind; when long answers hold more than their share, the
  // long answer that began last. False when none of them is there.
  bool makeRoom(const tcp::endpoint& remote);
  void armWatchdog();
  void onWatchdog();
  // Arms the sweep for the first head or send wait to run out, or one
  // sweep interval (at most a head or send time-out) from now.
  void armSweep();
  void closeAll();

  bool stopped_ = false;
  bool down_ = false;  // a restart failed; the watchdog retries it
  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  common::EngineTimer watchdog_;
  common::EngineTimer sweepTimer_;
  int64_t sweepDue_ = 0;
  common::EngineTimer acceptPause_;
  std::list<std::shared_ptr<HttpConnection>> connections_;
  std::shared_ptr<HttpConnection> pendingConnection_;
  tcp::endpoint pendingPeer_;  // filled by the outstanding accept
  const std::string serverLine_;
  uint32_t port_ = 0;
  int64_t lastTick_ = 0;
  int64_t lastRestartAttempt_ = 0;
  std::string address_;
  // Completions hold it weakly and do nothing once the server is gone.
  std::shared_ptr<char> alive_;
};

}  // namespace core::supernode
