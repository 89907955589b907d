/*
 * Accepts TCP connections on an io_context, holds them in a list and drops those that are closed,
 * idle or too slow to upgrade. start() binds and listens, then acceptNext() and onAccepted() take
 * turns with one accept outstanding. Refusals over the connection limits are gathered into at most
 * one log line per interval. Two timers lead to sweep(): a periodic one, and one set for the
 * earliest upgrade deadline. A listener callback may stop or destroy the server, so handlers hold
 * a weak reference to alive_ and test it before using members. No lock is taken, so calls and
 * handlers must not overlap.
 */
#include "engine/core/supernode/websocket_server.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/tcp_listen.h"

namespace core::supernode {

namespace {

// How long accepting pauses when the process is out of descriptors or
// buffers, so a failing accept cannot spin the loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(500);

// Refused connections are logged at most this often.
constexpr auto kRefusalReportInterval = std::chrono::seconds(1);

// The remote address as connections are counted per address: an IPv4
// address (also one mapped into IPv6) as it is, an IPv6 address by its /64
// prefix, which one host may hold whole.
std::string addressKeyOf(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Clears the lower 8 of 16 bytes, so hosts that differ only there share one key. Rebuilding from
  // bytes also drops a scope id.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool outOfResources(const boost::system::error_code& error) {
  // Error numbers mean something only within their category; the same value from another one must
  // not cause a pause.
  if (error.category() != boost::system::system_category()) return false;
  const int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace

// Nothing listens until start(). alive_ matters only for its lifetime: once it is destroyed, the
// weak copies in pending handlers expire.
WebSocketServer::WebSocketServer(const std::string& name, boost::asio::io_context& io,
                                 WebSocketConnectionListener* listener)
    : name(name),
      listener(listener),
      io_(io),
      acceptor_(io),
      acceptPause_(io),
      sweepTimer_(io),
      upgradeTimer_(io),
      refusalTimer_(io),
      alive_(std::make_shared<char>(0)) {}

// Named in full so that this class's own stop() runs without dynamic dispatch.
WebSocketServer::~WebSocketServer() { WebSocketServer::stop(); }

// port is read and written: when the system picks the port, the caller gets the number back
// through it.
bool WebSocketServer::start(const std::string& address, uint16_t& port, bool randomPortFallback,
                            bool reuseAddress) {
  boost::system::error_code error;
  // Lets start() be called again on a server that already listens.
  if (acceptor_.is_open()) acceptor_.close(error);

  const boost::asio::ip::address ip = boost::asio::ip::make_address(address, error);
  tcp::endpoint endpoint(ip, port);
  // An address that does not parse counts as a failed open, so it ends in the last error branch
  // and never tries a random port.
  ListenStep step = error ? ListenStep::kOpen : listenAt(acceptor_, endpoint, reuseAddress, 64, error);
  if (step == ListenStep::kBind || step == ListenStep::kListen) {
    // The port is taken, at the bind or (by another socket bound to it at
    // the same time) at the listen: a random one serves as well.
    ENGINE_LOG(error, "core::supernode::WebSocketServer(%d)::[%s]Bind tcp port at address %s:%u failed (%u:%s)",
               __LINE__, name.c_str(), address.c_str(), unsigned{port}, static_cast<unsigned>(error.value()),
               error.message().c_str());
    // With port 0 the system was already free to choose, so a second try would ask for the same
    // thing.
    if (!randomPortFallback || port == 0) return false;
    endpoint.port(0);
    step = listenAt(acceptor_, endpoint, reuseAddress, 64, error);
    if (step != ListenStep::kDone) {
      ENGINE_LOG(error,
                 "core::supernode::WebSocketServer(%d)::[%s]Bind tcp random port at address %s:%u failed (%u:%s)",
                 __LINE__, name.c_str(), address.c_str(), 0u, static_cast<unsigned>(error.value()),
                 error.message().c_str());
      return false;
    }
  }
  if (step != ListenStep::kDone) {
    ENGINE_LOG(error, "core::supernode::WebSocketServer(%d)::[%s]Open tcp port at address %s:%u failed (%u:%s)",
               __LINE__, name.c_str(), address.c_str(), unsigned{port}, static_cast<unsigned>(error.value()),
               error.message().c_str());
    return false;
  }
  // True when the caller passed 0 and also after the fallback. Say a taken 8080 led to the system
  // picking 50123: port then becomes 50123, which the log line below shows.
  if (endpoint.port() == 0) {
    const tcp::endpoint bound = acceptor_.local_endpoint(error);
    if (!error) port = bound.port();
  }
  ENGINE_LOG(info, "core::supernode::WebSocketServer(%d)::[%s]Listen at address %s:%u successfully", __LINE__,
             name.c_str(), address.c_str(), unsigned{port});
  // Has to come before the next two calls, which return at once while stopped is set.
  stopped = false;
  acceptNext();
  armSweep();
  return true;
}

bool WebSocketServer::stop() {
  // Set first, so that whatever the closing below sets off finds the server stopped.
  stopped = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  sweepTimer_.cancel();
  upgradeTimer_.cancel();
  upgradeCheckDue_ = 0;
  // Cancelling does not reach a handler that is already queued with success. The new generation
  // makes it return even if start() has cleared stopped by then.
  ++upgradeCheckGeneration_;
  if (pendingConnection) {
    pendingConnection->detach();
    pendingConnection.reset();
  }
  std::list<std::shared_ptr<WebSocketConnection>> doomed;
  // Moved to a local list, so a remove() arriving during the loop finds nothing listed and cannot
  // disturb the iteration. The loop itself does not call onWebSocketClose.
  doomed.swap(connections);
  for (const auto& connection : doomed) {
    connection->detach();
    connection->close();
  }
  return true;
}

void WebSocketServer::remove(WebSocketConnection* connection) {
  bool listed = false;
  // Only pointers are compared, so an address that is no longer listed is not dereferenced. An
  // unlisted connection is ignored, which keeps the listener from being told twice.
  for (const auto& entry : connections) listed = listed || entry.get() == connection;
  if (!listed) return;
  if (!stopped && listener != nullptr) {
    const std::weak_ptr<char> life = alive_;
    listener->onWebSocketClose(connection);
    // The callback may have destroyed the server; no member may be touched then.
    if (life.expired()) return;
  }
  // Searches again instead of reusing a position, as the callback may have changed the list.
  connections.remove_if([connection](const auto& entry) { return entry.get() == connection; });
}

void WebSocketServer::acceptNext() {
  if (stopped || !acceptor_.is_open()) return;
  pendingConnection = std::make_shared<WebSocketConnection>(this, io_);
  // The handler shares ownership of the connection, so its socket outlives the operation even when
  // stop() resets pendingConnection.
  acceptor_.async_accept(pendingConnection->socket(),
                         [this, life = std::weak_ptr<char>(alive_), connection = pendingConnection](
                             const boost::system::error_code& error) {
                           if (life.expired()) return;
                           onAccepted(connection, error);
                         });
}

void WebSocketServer::onAccepted(const std::shared_ptr<WebSocketConnection>& connection,
                                 const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || stopped) return;
  // Compared first, because a newer accept may have put another connection there.
  if (pendingConnection == connection) pendingConnection.reset();
  if (error) {
    ENGINE_LOG(error, "core::supernode::WebSocketServer(%d)::[%s]Accepted new connection failed (%u:%s)", __LINE__,
               name.c_str(), static_cast<unsigned>(error.value()), error.message().c_str());
    // The waiting peer stays in the backlog when no descriptor is free, so accepting again at once
    // would fail again. Other errors do not call for a pause.
    if (outOfResources(error)) {
      acceptPause_.expires_after(kAcceptPause);
      acceptPause_.async_wait([this, life = std::weak_ptr<char>(alive_)](const boost::system::error_code& e) {
        if (life.expired() || e || stopped) return;
        acceptNext();
      });
    } else {
      acceptNext();
    }
    // Closing expired connections can free the very descriptors that were lacking. Nothing follows
    // it, as its callbacks may end the server.
    sweep();
    return;
  }
  boost::system::error_code ignored;
  // With the error argument a peer that has already left gives a default endpoint instead of an
  // exception.
  const tcp::endpoint peer = connection->socket().remote_endpoint(ignored);
  ENGINE_LOG(trace, "core::supernode::WebSocketServer(%d)::[%s]Accepted new connection(%s:%u)", __LINE__,
             name.c_str(), peer.address().to_string().c_str(), unsigned{peer.port()});
  const std::string addressKey = addressKeyOf(peer.address());
  if (maxConnections > 0 || maxConnectionsPerAddress > 0) {
    // Idle, late and closed connections go first, so that only live ones
    // count.
    const std::weak_ptr<char> life = alive_;
    sweep();
    // sweep() calls the listener, which may have destroyed or stopped the server.
    if (life.expired() || stopped) return;
    if (const Refusal refusal = refusalOf(addressKey); refusal != Refusal::kNone) {
      noteRefusal(peer, refusal == Refusal::kOverShare);
      connection->detach();
      connection->close();
      // A refused connection is never listed or started, and accepting goes on so that the backlog
      // keeps draining.
      acceptNext();
      return;
    }
  }
  // Set before listing, because refusalOf() counts listed connections by this key.
  connection->addressKey = addressKey;
  connections.push_back(connection);
  connection->start();
  acceptNext();
  sweep();
  armUpgradeCheck();
}

// A limit of 0 means no limit. The total is tested first, so a full server reports kFull even if
// the address is over its share too.
WebSocketServer::Refusal WebSocketServer::refusalOf(const std::string& addressKey) const {
  if (maxConnections > 0 && connections.size() >= maxConnections) return Refusal::kFull;
  if (maxConnectionsPerAddress == 0) return Refusal::kNone;
  const auto fromAddress = std::count_if(connections.begin(), connections.end(),
                                         [&](const auto& entry) { return entry->addressKey == addressKey; });
  // The new connection is not listed yet, hence >=: with a limit of 4 and four listed, the fifth
  // is refused.
  return static_cast<size_t>(fromAddress) >= maxConnectionsPerAddress ? Refusal::kOverShare : Refusal::kNone;
}

void WebSocketServer::noteRefusal(const tcp::endpoint& peer, bool overShare) {
  // Runs on as a total, while the two unreported counters start again after each report.
  ++refusedConnections;
  ++unreportedRefusals_;
  if (overShare) ++unreportedOverShare_;
  lastRefusedPeer_ = common::format("%s:%u", peer.address().to_string().c_str(), unsigned{peer.port()});
  // The first refusal is logged at once; those that follow while the timer runs are only counted.
  if (!refusalReported_) reportRefusals();
}

void WebSocketServer::reportRefusals() {
  // Also ends the timer chain. One refusal at 0 s is logged at once, 40 more are logged together
  // at 1 s, and if none follow, the call at 2 s returns here without setting the timer.
  if (unreportedRefusals_ == 0) return;
  ENGINE_LOG(error,
             "core::supernode::WebSocketServer(%d)::[%s]Too many connections(%d), closed %llu new connection(s), %llu "
             "of them over %d per address, last(%s)",
             __LINE__, name.c_str(), static_cast<int>(connections.size()),
             static_cast<unsigned long long>(unreportedRefusals_), static_cast<unsigned long long>(unreportedOverShare_),
             static_cast<int>(maxConnectionsPerAddress), lastRefusedPeer_.c_str());
  unreportedRefusals_ = 0;
  unreportedOverShare_ = 0;
  // Refusals within the next second wait for its end.
  refusalReported_ = true;
  refusalTimer_.expires_after(kRefusalReportInterval);
  refusalTimer_.async_wait([this, life = std::weak_ptr<char>(alive_)](const boost::system::error_code& error) {
    if (life.expired() || error) return;
    // Cleared before the report, which sets it again if there was something to log.
    refusalReported_ = false;
    reportRefusals();
  });
}

void WebSocketServer::armSweep() {
  // An interval of 0 or less turns the periodic sweep off.
  if (sweepInterval <= 0 || stopped) return;
  sweepTimer_.expires_after(std::chrono::microseconds(sweepInterval));
  sweepTimer_.async_wait([this, life = std::weak_ptr<char>(alive_)](const boost::system::error_code& error) {
    if (life.expired() || error || stopped) return;
    sweep();
    if (life.expired()) return;
    armSweep();
  });
}

// Times are in microseconds. The idle limit is strict: active at 1000 with a timeout of 500, a
// connection is kept at 1500 and dropped at 1501. The upgrade limit includes its own moment, so a
// check firing exactly when due finds the connection expired instead of setting itself for the
// same time again.
bool WebSocketServer::isExpired(const WebSocketConnection& connection, int64_t now) const {
  if (!connection.isOpen() || connection.lastActiveTime + idleTimeout < now) return true;
  return upgradeTimeout > 0 && !connection.handshakeDone && connection.createdTime + upgradeTimeout <= now;
}

void WebSocketServer::sweep() {
  const std::weak_ptr<char> life = alive_;
  const int64_t now = common::getTimeMicros();
  // Starts from the front after each removal, because the callback may have changed the list and
  // made iterators invalid. now stays fixed for the whole sweep.
  for (;;) {
    auto expired = connections.begin();
    while (expired != connections.end() && !isExpired(**expired, now)) ++expired;
    if (expired == connections.end()) return;
    // Keeps the connection alive once its list entry is gone. Erasing before the callback means a
    // remove() for it finds nothing and does not notify again.
    const std::shared_ptr<WebSocketConnection> connection = *expired;
    connections.erase(expired);
    // Open and not idle leaves the missed upgrade as the only reason for expiry.
    if (connection->isOpen() && connection->lastActiveTime + idleTimeout >= now) {
      ENGINE_LOG(trace,
                 "core::supernode::WebSocketServer(%d)::[%s]Close connection(%s), no upgrade within %ld ms, %d "
                 "connections(s) now",
                 __LINE__, name.c_str(), connection->remoteAddress.c_str(), static_cast<long>(upgradeTimeout / 1000),
                 static_cast<int>(connections.size()));
    } else {
      ENGINE_LOG(trace,
                 "core::supernode::WebSocketServer(%d)::[%s]Close expired connection(%s), active(%s), %d connections(s) "
                 "now",
                 __LINE__, name.c_str(), connection->remoteAddress.c_str(), connection->isOpen() ? "yes" : "no",
                 static_cast<int>(connections.size()));
    }
    if (listener != nullptr) listener->onWebSocketClose(connection.get());
    if (life.expired()) return;
    // Closed even if the callback stopped the server, since stop() could no longer find this
    // connection in the list.
    connection->close();
    if (stopped) return;
  }
}

void WebSocketServer::armUpgradeCheck() {
  if (upgradeTimeout <= 0 || stopped) return;
  // The maximum stands for "nobody is waiting to upgrade", in which case no timer is set.
  int64_t due = std::numeric_limits<int64_t>::max();
  for (const auto& connection : connections) {
    if (!connection->handshakeDone && connection->isOpen())
      due = std::min(due, connection->createdTime + upgradeTimeout);
  }
  if (due == std::numeric_limits<int64_t>::max()) return;
  // An earlier check is enough, as it sets the next one itself: with one pending for 5000, a
  // deadline of 8000 waits until the handler runs at 5000.
  if (upgradeCheckDue_ != 0 && upgradeCheckDue_ <= due) return;
  upgradeCheckDue_ = due;
  const uint64_t generation = ++upgradeCheckGeneration_;
  // Moving the expiry aborts the earlier wait. Its handler carries an old generation and returns
  // before it could clear the new upgradeCheckDue_.
  upgradeTimer_.expires_at(common::EngineClock::time_point(std::chrono::microseconds(due)));
  upgradeTimer_.async_wait(
      [this, life = std::weak_ptr<char>(alive_), generation](const boost::system::error_code& error) {
        if (life.expired() || generation != upgradeCheckGeneration_) return;
        // Cleared before setting the next check; a past due time left here would look like an
        // earlier pending check and block it.
        upgradeCheckDue_ = 0;
        if (error || stopped) return;
        sweep();
        if (life.expired()) return;
        armUpgradeCheck();
      });
}

}  // namespace core::supernode
