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
// what it holds for them). A route whose answer will be long (a stream, a
// playing session, a wait for an origin or a channel) asks admitLongAnswer
// once the request is in: long answers hold at most longAnswerShare()
// connections, and one past it is answered 503 at once, the rest of the cap
// being kept for requests that end by themselves. The number of connections
// is capped (by default by what the process may hold: the descriptor limit,
// raised to its hard limit at the start); a connection that arrives at the
// cap takes the place of one that waits for a request, the one that has
// waited longest, or of a client that takes nothing, in makeRoom's order,
// and is answered 503 when none can go. A connection that cannot be kept is
// answered 503 before it is closed; one whose answer is being written is
// reset. Running out of descriptors pauses accepting for a moment.
//
// The engine's local server derives from it and is its listener. Everything
// runs on the engine's event-loop thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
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
  // Decisions 60 and 137.
  int64_t headTimeout = 10'000'000;
  // A client that takes no byte of what it was sent for this long (µs:
  // nothing it acknowledges while bytes wait for it, here or in the
  // system's send queue) is closed with a reset; a sweep comes at the moment
  // the first such wait runs out.
  // Decision 98.
  int64_t sendTimeout = 60'000'000;
  // The most connections open at once; 0 (the default) sizes the cap by the
  // descriptor limit at start (see connectionCap). At the cap a new
  // connection closes one to make room (see above); with none to close, it
  // is answered 503 and closed as soon as it is accepted.
  // Decision 137.
  size_t maxConnections = 0;
  // The most long answers at once (see longAnswerShare).
  // Decision 136.
  size_t maxLongAnswers = 240;
  // How often idle connections are swept without waiting for an accept
  // (µs); the sweeps come at least once per head and send time-out.
  int64_t sweepInterval = 5'000'000;

  static constexpr int kBacklog = 64;
  static constexpr int64_t kWatchdogInterval = 500'000;    // µs
  static constexpr int64_t kWatchdogGap = 3'000'000;       // µs between ticks that means a suspension
  static constexpr int64_t kRestartRetryInterval = 1'000'000;  // µs between restart attempts while down
  static constexpr int64_t kAcceptPause = 500'000;         // µs without accepting after EMFILE/ENFILE
  // At the cap, a plain connection that has waited this long for a request
  // makes room before a connection carrying a session.
  // Decisions 38 and 137.
  static constexpr int64_t kIdleBeforeSessions = 1'000'000;
  // At the cap, and when long answers hold their share, a connection whose
  // client has taken no byte of its answer for this long (µs) while bytes
  // wait for it makes room, the one waiting longest first. A reader at its
  // own pace is acknowledged in steps of its receive window, a 60 KB/s
  // reader about 2 s apart; a player that stopped reading takes nothing at
  // all.
  // Decisions 136 and 137.
  static constexpr int64_t kStallBeforeMakingRoom = 5'000'000;
  // With kCrowd connections or more, the sweeps keep this far apart (µs); so
  // do the sweeps a newcomer makes below the cap.
  // Decision 137.
  static constexpr int64_t kLeastSweepGap = 100'000;
  static constexpr size_t kCrowd = 1024;
  // What a 503 answer asks its client to wait before asking again (s).
  static constexpr int kRetryAfterSeconds = 2;
  // The cap sized by the descriptor limit: the limit less what the process
  // keeps for its files, ports and other sockets (an eighth, at least
  // kReservedDescriptors), within kLeastConnections and kMostConnections.
  // Decision 137.
  static constexpr size_t kReservedDescriptors = 1024;
  static constexpr size_t kLeastConnections = 256;
  static constexpr size_t kMostConnections = 65536;
  static size_t capForDescriptors(uint64_t limit);

  // The cap in force: maxConnections, or the one sized at start.
  size_t connectionCap() const { return maxConnections != 0 ? maxConnections : descriptorCap_; }
  // The most connections long answers may hold: maxLongAnswers, and all
  // but one in sixteen of the cap (at least one), which stay for requests
  // that end by themselves ("/state/ok", a playlist, a control request).
  size_t longAnswerShare() const {
    const size_t cap = connectionCap();
    return std::min(maxLongAnswers, cap - std::min(cap, std::max<size_t>(1, cap / 16)));
  }
  // Called by a route once a request whose answer will be long is in, before
  // its answer begins: true when the connection may hold it (it holds one
  // already, long answers are within their share, or the one whose client
  // has taken no byte for the longest, kStallBeforeMakingRoom at least,
  // made room). Else the request is answered 503 with a Retry-After (and
  // refusalHeaders; an HTTP connection closes after it) and false returns.
  // Decision 136.
  bool admitLongAnswer(HttpConnection& connection, const std::map<std::string, std::string>& refusalHeaders = {});
  // Connections holding a long answer now.
  size_t longAnswers() const;

 private:
  using tcp = boost::asio::ip::tcp;

  bool bindAndListen(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress);
  void accept();
  void onAccepted(const std::shared_ptr<HttpConnection>& accepted, const boost::system::error_code& error);
  void sweep();
  // At the cap: closes a connection for the one arriving from remote, in
  // this order: of the connections waiting for a request (none held for an
  // answer), the one that has waited longest (since its last complete
  // answer, or its accept), a plain one first once it has waited
  // kIdleBeforeSessions, a head still arriving in its socket never;
  // answered 503 before it closes; else the connection whose client has
  // taken no byte for the longest, once that is kStallBeforeMakingRoom,
  // reset. False when none of them is there.
  // Decisions 109 and 137.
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
  int64_t lastSweep_ = 0;
  common::EngineTimer acceptPause_;
  std::list<std::shared_ptr<HttpConnection>> connections_;
  std::shared_ptr<HttpConnection> pendingConnection_;
  tcp::endpoint pendingPeer_;  // filled by the outstanding accept
  const std::string serverLine_;
  uint32_t port_ = 0;
  int64_t lastTick_ = 0;
  int64_t lastRestartAttempt_ = 0;
  size_t descriptorCap_ = kLeastConnections;
  std::string address_;
  // Completions hold it weakly and do nothing once the server is gone.
  std::shared_ptr<char> alive_;
};

}  // namespace core::supernode
