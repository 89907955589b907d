#include "engine/core/supernode/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/tcp_listen.h"

namespace core::supernode {
namespace {

bool isSystemError(const boost::system::error_code& error, int number) {
  return error.value() == number && error.category() == boost::asio::error::get_system_category();
}

// What waits for a connection's client: queued, and in the system's send
// queue.
unsigned long long unsentBytes(HttpConnection& connection) {
  return connection.queuedBytes() + connection.unacknowledgedBytes();
}

// Raises the soft descriptor limit to the hard one (a hard limit without
// bound to the kernel's usual most per process) and returns the limit in
// force.
uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

HttpServer::HttpServer(const std::string& name, boost::asio::io_context& io, HttpConnectionListener* listener)
    : name(name),
      listener(listener),
      io_(io),
      acceptor_(io),
      watchdog_(io),
      sweepTimer_(io),
      acceptPause_(io),
      serverLine_("Server: SuperNode " + name + "/" + Enviroment::versionText() + "\r\n"),
      alive_(std::make_shared<char>(0)) {}

HttpServer::~HttpServer() {
  alive_.reset();
  closeAll();
}

void HttpServer::closeAll() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  watchdog_.cancel();
  sweepTimer_.cancel();
  acceptPause_.cancel();
  if (pendingConnection_) {
    pendingConnection_->close();
    pendingConnection_.reset();
  }
  for (const auto& connection : connections_) connection->close();
  connections_.clear();
}

size_t HttpServer::capForDescriptors(uint64_t limit) {
  const uint64_t reserve = std::max<uint64_t>(kReservedDescriptors, limit / 8);
  const uint64_t cap = limit > reserve ? limit - reserve : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(cap, kLeastConnections, kMostConnections));
}

bool HttpServer::start(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress) {
  if (!bindAndListen(address, port, fallback, reuseAddress)) return false;
  if (maxConnections == 0) {
    const uint64_t limit = raiseDescriptorLimit();
    descriptorCap_ = capForDescriptors(limit);
    ENGINE_LOG(info,
               "core::supernode::HttpServer(%d)::[%s]Descriptor limit %llu, at most %d connections, %d of them long "
               "answers",
               __LINE__, name.c_str(), static_cast<unsigned long long>(limit), static_cast<int>(descriptorCap_),
               static_cast<int>(longAnswerShare()));
  }
  stopped_ = false;
  down_ = false;
  port_ = port;
  address_ = address;
  accept();
  lastTick_ = common::getUptimeMicros();
  if (autoActive) armWatchdog();
  armSweep();
  return true;
}

bool HttpServer::bindAndListen(const std::string& address, uint32_t& port, bool fallback, bool reuseAddress) {
  boost::system::error_code error;
  auto giveUp = [this]() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  };
  // what: "Open tcp port", "Bind tcp port", "Bind backup tcp random port" ...
  auto fail = [&](const char* what) {
    ENGINE_LOG(error, "core::supernode::HttpServer(%d)::[%s]%s at address %s:%u failed (%u:%s)", __LINE__,
               name.c_str(), what, address.c_str(), port, static_cast<unsigned>(error.value()),
               error.message().c_str());
    return giveUp();
  };

  if (acceptor_.is_open()) {
    // Already listening: report it and leave the running socket alone.
    error = boost::asio::error::already_open;
    ENGINE_LOG(error, "core::supernode::HttpServer(%d)::[%s]Open tcp port at address %s:%u failed (%u:%s)", __LINE__,
               name.c_str(), address.c_str(), port, static_cast<unsigned>(error.value()), error.message().c_str());
    return false;
  }
  const boost::asio::ip::address ip = boost::asio::ip::make_address(address, error);
  if (error) return fail("Open tcp port");
  if (port > 65535) {
    error = boost::asio::error::invalid_argument;
    return fail("Open tcp port");
  }
  tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  ListenStep step = listenAt(acceptor_, endpoint, reuseAddress, kBacklog, error);
  if (step == ListenStep::kOpen) return fail("Open tcp port");
  if (step != ListenStep::kDone) {
    // The port is taken, at the bind or (by another socket bound to it at
    // the same time) at the listen: the backup port, then a random one.
    ENGINE_LOG(error, "core::supernode::HttpServer(%d)::[%s]Bind tcp port at address %s:%u failed (%u:%s)", __LINE__,
               name.c_str(), address.c_str(), port, static_cast<unsigned>(error.value()), error.message().c_str());
    if (!fallback || port == 0) return giveUp();
    port = backupPort;
    endpoint.port(static_cast<uint16_t>(port));
    step = listenAt(acceptor_, endpoint, reuseAddress, kBacklog, error);
    if (step != ListenStep::kDone && backupPort == 0) return fail("Bind backup tcp random port");
    if (step != ListenStep::kDone) {
      port = 0;
      endpoint.port(0);
      if (listenAt(acceptor_, endpoint, reuseAddress, kBacklog, error) != ListenStep::kDone)
        return fail("Bind final tcp random port");
    }
  }
  if (port < 1) {
    const tcp::endpoint bound = acceptor_.local_endpoint(error);
    if (error) return fail("Open tcp port");
    port = bound.port();
  }
  ENGINE_LOG(info, "core::supernode::HttpServer(%d)::[%s]Listen at address %s:%u successfully", __LINE__,
             name.c_str(), address.c_str(), port);
  return true;
}

bool HttpServer::stop() {
  stopped_ = true;
  down_ = false;
  closeAll();
  return true;
}

void HttpServer::removeConnection(HttpConnection* connection) {
  connections_.remove_if([connection](const std::shared_ptr<HttpConnection>& held) { return held.get() == connection; });
}

bool HttpServer::restart() {
  ENGINE_LOG(info, "core::supernode::HttpServer(%d)::[%s]Restarting at address %s:%u ...", __LINE__, name.c_str(),
             address_.c_str(), port_);
  lastRestartAttempt_ = common::getUptimeMicros();
  stop();
  uint32_t port = port_;
  if (start(address_, port, true, true)) return true;
  // Down, not stopped: the watchdog tries again until a start succeeds or
  // the owner stops the server.
  stopped_ = false;
  down_ = true;
  ENGINE_LOG(error, "core::supernode::HttpServer(%d)::[%s]Restart at address %s:%u failed, retry later", __LINE__,
             name.c_str(), address_.c_str(), port_);
  armWatchdog();
  return false;
}

bool HttpServer::probeAcceptor() {
  boost::system::error_code error;
  boost::asio::socket_base::receive_buffer_size option;
  acceptor_.get_option(option, error);
  if (error) {
    ENGINE_LOG(info,
               "core::supernode::HttpServer(%d)::[%s]Acceptor detect get option(receive buffer) failed, result(%d, "
               "%s) (%u:%s)",
               __LINE__, name.c_str(), error.value(), error.message().c_str(), static_cast<unsigned>(error.value()),
               error.message().c_str());
    return false;
  }
  acceptor_.set_option(option, error);
  if (error) {
    ENGINE_LOG(info,
               "core::supernode::HttpServer(%d)::[%s]Acceptor detect set option(receive buffer) failed, result(%d, "
               "%s) (%u:%s)",
               __LINE__, name.c_str(), error.value(), error.message().c_str(), static_cast<unsigned>(error.value()),
               error.message().c_str());
    return false;
  }
  return true;
}

void HttpServer::accept() {
  pendingConnection_ = std::make_shared<HttpConnection>(this, io_);
  std::weak_ptr<char> alive = alive_;
  // The handler holds the connection: its socket must outlive the accept.
  acceptor_.async_accept(pendingConnection_->socket(), pendingPeer_,
                         [this, alive, connection = pendingConnection_](const boost::system::error_code& error) {
                           if (alive.expired()) return;
                           onAccepted(connection, error);
                         });
}

void HttpServer::onAccepted(const std::shared_ptr<HttpConnection>& accepted, const boost::system::error_code& error) {
  if (!acceptor_.is_open()) return;
  if (error == boost::asio::error::operation_aborted || stopped_) return;
  // An accept of a listening socket that a restart has replaced since.
  if (accepted != pendingConnection_) {
    accepted->close();
    return;
  }
  if (error) {
    ENGINE_LOG(error, "core::supernode::HttpServer(%d)::[%s]Accepted new connection failed (%u:%s)", __LINE__,
               name.c_str(), static_cast<unsigned>(error.value()), error.message().c_str());
    if (isSystemError(error, EMFILE) || isSystemError(error, ENFILE)) {
      // Out of descriptors: wait a moment (connections close meanwhile) and
      // accept again.
      ENGINE_LOG(error, "core::supernode::HttpServer(%d)::[%s]Out of file descriptors, pause accepting for %ld ms",
                 __LINE__, name.c_str(), static_cast<long>(kAcceptPause / 1000));
      pendingConnection_.reset();
      acceptPause_.expires_after(std::chrono::microseconds(kAcceptPause));
      std::weak_ptr<char> alive = alive_;
      acceptPause_.async_wait([this, alive](const boost::system::error_code& waitError) {
        if (alive.expired() || waitError || stopped_ || !acceptor_.is_open()) return;
        accept();
      });
      return;
    }
    if (autoActive || isSystemError(error, EBADF)) {
      restart();
      lastTick_ = common::getUptimeMicros();
      return;
    }
  } else {
    std::shared_ptr<HttpConnection> connection = std::move(pendingConnection_);
    pendingConnection_.reset();
    const tcp::endpoint remote = pendingPeer_;
    ENGINE_LOG(trace, "core::supernode::HttpServer(%d)::[%s]Accepted new connection(%s:%u)", __LINE__, name.c_str(),
               remote.address().to_string().c_str(), unsigned{remote.port()});
    // Swept before the cap is applied, so only live connections count; below
    // it, at most once per kLeastSweepGap (a sweep looks at every
    // connection, and a flood of newcomers comes faster than that).
    if (connections_.size() >= connectionCap() || lastSweep_ + kLeastSweepGap <= common::getTimeMicros()) sweep();
    if (connections_.size() >= connectionCap() && !makeRoom(remote)) {
      ENGINE_LOG(warning,
                 "core::supernode::HttpServer(%d)::[%s]Refuse connection(%s:%u), %d connection(s) already open",
                 __LINE__, name.c_str(), remote.address().to_string().c_str(), unsigned{remote.port()},
                 static_cast<int>(connections_.size()));
      connection->closeUnavailable(kRetryAfterSeconds);
    } else {
      connections_.push_back(connection);
      connection->start(remote);
    }
    accept();
    return;
  }
  accept();
  sweep();
}

void HttpServer::sweep() {
  const int64_t now = common::getTimeMicros();
  lastSweep_ = now;
  for (auto it = connections_.begin(); it != connections_.end();) {
    const std::shared_ptr<HttpConnection> connection = *it;
    const bool open = connection->isOpen();
    const bool headLate = connection->headWaitSince != 0 && connection->headWaitSince + headTimeout <= now;
    if (open) connection->updateSendWait(now);
    const bool sendLate = open && connection->sendWaitSince != 0 && connection->sendWaitSince + sendTimeout <= now;
    if (connection->lastActivity + idleTimeout >= now && open && !headLate && !sendLate) {
      ++it;
      continue;
    }
    if (sendLate) {
      ENGINE_LOG(info,
                 "core::supernode::HttpServer(%d)::[%s]Close connection(%s), the client took no byte for %ld ms, "
                 "%llu bytes unsent, %d connections(s) now",
                 __LINE__, name.c_str(), connection->peer.c_str(),
                 static_cast<long>((now - connection->sendWaitSince) / 1000), unsentBytes(*connection),
                 static_cast<int>(connections_.size()) - 1);
      connection->abort();
      it = connections_.erase(it);
      continue;
    }
    if (headLate && open) {
      ENGINE_LOG(info,
                 "core::supernode::HttpServer(%d)::[%s]Close connection(%s), no complete request head within %ld ms, "
                 "%d connections(s) now",
                 __LINE__, name.c_str(), connection->peer.c_str(), static_cast<long>(headTimeout / 1000),
                 static_cast<int>(connections_.size()) - 1);
      connection->close();
      it = connections_.erase(it);
      continue;
    }
    ENGINE_LOG(info,
               "core::supernode::HttpServer(%d)::[%s]Close expired or inactived connection(%s), active(%s), "
               "time(%s/%s), %d connections(s) now",
               __LINE__, name.c_str(), connection->peer.c_str(), open ? "yes" : "no",
               common::formatMicroTime(connection->lastActivity, true).c_str(),
               common::formatMicroTime(now, true).c_str(), static_cast<int>(connections_.size()) - 1);
    connection->close();
    it = connections_.erase(it);
  }
}

namespace {

// "address:port" of an endpoint.
std::string endpointText(const boost::asio::ip::tcp::endpoint& remote) {
  return remote.address().to_string() + ':' + std::to_string(remote.port());
}

}  // namespace

bool HttpServer::makeRoom(const tcp::endpoint& remote) {
  // A connection that waits for a request costs its client nothing to come
  // back with; a long answer within its share is never taken while its
  // client reads. The send waits were looked at by the sweep before.
  const int64_t now = common::getTimeMicros();
  const auto none = connections_.end();
  using Slot = std::list<std::shared_ptr<HttpConnection>>::iterator;
  std::vector<Slot> waiting;
  auto stalled = none;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const HttpConnection& candidate = **it;
    if (candidate.busy() && candidate.sendWaitSince != 0 && candidate.sendWaitSince + kStallBeforeMakingRoom <= now &&
        (stalled == none || candidate.sendWaitSince < (*stalled)->sendWaitSince))
      stalled = it;
    if (!candidate.holdsAnswer()) waiting.push_back(it);
  }
  // The one that has waited longest first, a plain one that has waited a
  // moment before one carrying a session (a viewer's set-up session
  // outlives a passing client).
  const auto goesFirst = [now](const Slot& a, const Slot& b) {
    const HttpConnection& x = **a;
    const HttpConnection& y = **b;
    const bool xPlain = !x.carriesSession && x.waitSince + kIdleBeforeSessions <= now;
    const bool yPlain = !y.carriesSession && y.waitSince + kIdleBeforeSessions <= now;
    if (xPlain != yPlain) return xPlain;
    return x.waitSince < y.waitSince;
  };
  while (!waiting.empty()) {
    const auto first = std::min_element(waiting.begin(), waiting.end(), goesFirst);
    const Slot slot = *first;
    *first = waiting.back();
    waiting.pop_back();
    const std::shared_ptr<HttpConnection> connection = *slot;
    // A head still in the socket is read and answered on this turn of the
    // loop.
    if (connection->unreadBytes() > 0) continue;
    if (connection->headWaitSince != 0) {
      ENGINE_LOG(info,
                 "core::supernode::HttpServer(%d)::[%s]Close connection(%s), no complete request head for %ld ms, to "
                 "make room for connection(%s)",
                 __LINE__, name.c_str(), connection->peer.c_str(),
                 static_cast<long>((now - connection->waitSince) / 1000), endpointText(remote).c_str());
    } else {
      ENGINE_LOG(info,
                 "core::supernode::HttpServer(%d)::[%s]Close idle connection(%s), %s, last active %s, to make room "
                 "for connection(%s)",
                 __LINE__, name.c_str(), connection->peer.c_str(),
                 connection->carriesSession ? "with a session" : "plain",
                 common::formatMicroTime(connection->lastActivity, true).c_str(), endpointText(remote).c_str());
    }
    connection->closeUnavailable(kRetryAfterSeconds);
    connections_.erase(slot);
    return true;
  }
  if (stalled == none) return false;
  // Reset, as a client dropped for not reading: what the system holds for
  // it goes at once.
  const std::shared_ptr<HttpConnection> connection = *stalled;
  ENGINE_LOG(info,
             "core::supernode::HttpServer(%d)::[%s]Close connection(%s), the client took no byte for %ld ms, %llu "
             "bytes unsent, to make room for connection(%s)",
             __LINE__, name.c_str(), connection->peer.c_str(),
             static_cast<long>((now - connection->sendWaitSince) / 1000), unsentBytes(*connection),
             endpointText(remote).c_str());
  connection->abort();
  connections_.erase(stalled);
  return true;
}

size_t HttpServer::longAnswers() const {
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& connection) { return connection->holdsLongAnswer(); }));
}

bool HttpServer::admitLongAnswer(HttpConnection& connection, const std::map<std::string, std::string>& refusalHeaders) {
  if (connection.holdsLongAnswer()) return true;
  const size_t share = longAnswerShare();
  size_t held = 0;
  const auto none = connections_.end();
  auto stalled = none;
  const int64_t now = common::getTimeMicros();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    HttpConnection& candidate = **it;
    if (&candidate == &connection || !candidate.holdsLongAnswer()) continue;
    ++held;
    if (!candidate.busy()) continue;
    candidate.updateSendWait(now);
    if (candidate.sendWaitSince != 0 && candidate.sendWaitSince + kStallBeforeMakingRoom <= now &&
        (stalled == none || candidate.sendWaitSince < (*stalled)->sendWaitSince))
      stalled = it;
  }
  if (held >= share && stalled != none) {
    // A client that stopped taking its stream gives its place to one that
    // will.
    const std::shared_ptr<HttpConnection> taken = *stalled;
    ENGINE_LOG(info,
               "core::supernode::HttpServer(%d)::[%s]Close connection(%s), the client took no byte for %ld ms, %llu "
               "bytes unsent, to make room for connection(%s)",
               __LINE__, name.c_str(), taken->peer.c_str(), static_cast<long>((now - taken->sendWaitSince) / 1000),
               unsentBytes(*taken), connection.peer.c_str());
    taken->abort();
    connections_.erase(stalled);
    --held;
  }
  if (held < share) {
    connection.longAnswer = true;
    return true;
  }
  ENGINE_LOG(warning,
             "core::supernode::HttpServer(%d)::[%s]Refuse the long answer to connection(%s) for %s, %d long answers "
             "hold their share",
             __LINE__, name.c_str(), connection.peer.c_str(), connection.path.c_str(), static_cast<int>(held));
  std::map<std::string, std::string> headers = refusalHeaders;
  headers["Retry-After"] = std::to_string(kRetryAfterSeconds);
  if (connection.version.rfind("RTSP", 0) != 0) connection.setKeepAlive(false, 0);
  connection.sendResponseWithHeaders(503, "Service Unavailable", "text/plain", "503 - Service Unavailable", headers);
  return false;
}

void HttpServer::armWatchdog() {
  watchdog_.expires_after(std::chrono::microseconds(kWatchdogInterval));
  std::weak_ptr<char> alive = alive_;
  watchdog_.async_wait([this, alive](const boost::system::error_code& error) {
    if (alive.expired() || error || stopped_) return;
    onWatchdog();
    if (!stopped_ && (autoActive || down_)) armWatchdog();
  });
}

void HttpServer::onWatchdog() {
  const int64_t now = common::getUptimeMicros();
  if (down_) {
    if (now - lastRestartAttempt_ >= kRestartRetryInterval) restart();
  } else if (autoActive && lastTick_ + kWatchdogGap < now && !probeAcceptor()) {
    ENGINE_LOG(info,
               "core::supernode::HttpServer(%d)::[%s]Keep service alive timeout, time diff(%ld us) restart service "
               "again ...",
               __LINE__, name.c_str(), static_cast<long>(now - lastTick_));
    restart();
  }
  lastTick_ = now;
}

void HttpServer::armSweep() {
  // The next sweep comes when the first head or send wait runs out, and at
  // the latest one sweep interval from now: idle connections are closed on
  // that pace. A head wait that starts meanwhile (an accept, the first byte
  // of a kept-alive connection's next request) ends no earlier than one
  // head time-out from now, so a pace no slower than the head time-out sees
  // it before it runs out; so with send waits.
  const int64_t now = common::getTimeMicros();
  int64_t due = now + std::max<int64_t>(1, std::min({sweepInterval, headTimeout, sendTimeout}));
  for (const auto& connection : connections_) {
    if (connection->headWaitSince != 0) due = std::min(due, connection->headWaitSince + headTimeout);
    if (connection->sendWaitSince != 0) due = std::min(due, connection->sendWaitSince + sendTimeout);
  }
  due = std::max(due, now + 1);
  // Among many connections the waits run out close together: the sweeps,
  // each a look at every connection, keep kLeastSweepGap apart then (a head
  // or a client that took nothing goes that much late at most).
  if (connections_.size() >= kCrowd) due = std::max(due, lastSweep_ + kLeastSweepGap);
  sweepDue_ = due;
  sweepTimer_.expires_at(common::EngineClock::time_point(std::chrono::microseconds(due)));
  std::weak_ptr<char> alive = alive_;
  sweepTimer_.async_wait([this, alive](const boost::system::error_code& error) {
    if (alive.expired() || error || stopped_ || !acceptor_.is_open()) return;
    sweep();
    armSweep();
  });
}

}  // namespace core::supernode
