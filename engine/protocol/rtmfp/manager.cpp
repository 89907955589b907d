#include "engine/protocol/rtmfp/manager.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/meta.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/rtmfp/manager_impl.h"
#include "engine/protocol/rtmfp/session.h"
#include "engine/protocol/rtmfp/stack_holder.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace protocol::rtmfp {

using rtmfplib_client::peer_stream2;

namespace {

// The stack's port when a server address names none.
constexpr uint16_t kDefaultServerPort = 1935;

// Why a play of ours ended without a session, from its code.
std::string playFailure(int32_t code) {
  if (code == static_cast<int32_t>(rtmfplib::CLOSE_TIMEOUT)) {
    return core::common::format("no handshake answer within %u ms",
                                unsigned{rtmfplib::current_settings().peer_connect_timeout_ms});
  }
  if (code == static_cast<int32_t>(rtmfplib::CLOSE_DUPLICATE)) {
    return "the peer's own session to us went on instead";
  }
  if (code == static_cast<int32_t>(rtmfplib::CLOSE_FAILED)) return "the handshake or the play failed";
  return "the session or the play ended";
}

}  // namespace

void addLocalAddresses(rtmfplib_client::server_connection& connection) {
  std::vector<core::common::NetworkInterface> interfaces;
  core::common::NetworkHelper::listInterfaces(interfaces);
  for (const core::common::NetworkInterface& card : interfaces) {
    for (const core::common::Ipv4Address& address : card.address) {
      if (address.isAny() || address.isNone() || address.isLoopback()) continue;
      connection.add_local_address(address.ipString().c_str());
    }
  }
}

// ---------------------------------------------------------------- Manager

void Manager::registerTransport() {
  protocol::base::Pool::registerManagerFactory(
      protocol::base::kProtocolRtmfp,
      [](boost::asio::io_context& io, protocol::base::Pool& pool, protocol::base::EventListener* listener) {
        return std::make_shared<Manager>(io, &pool, listener);
      });
}

Manager::Manager(boost::asio::io_context& io, protocol::base::Pool* pool, protocol::base::EventListener* listener)
    : protocol::base::Manager(io, pool, listener, protocol::base::kProtocolRtmfp) {}

Manager::~Manager() {
  if (impl_) impl_->shutdown();
}

core::supernode::Context& Manager::context() const { return pool_->context(); }

core::supernode::MetaData& Manager::meta() const { return pool_->meta(); }

core::supernode::Enviroment& Manager::environment() const { return pool_->environment(); }

const std::string& Manager::groupId() const { return pool_->meta().p2pGroupId; }

void Manager::setMaxPeers(int32_t count) {
  protocol::base::Manager::setMaxPeers(std::clamp(count, 1, protocol::base::Pool::kMaxPeerCount));
}

int32_t Manager::open() {
  if (state != 0 && state != 4) return 0;
  state = 0;
  ENGINE_LOG(trace, "protocol::rtmfp::Manager(%d)::open is called", __LINE__);
  if (impl_) impl_->shutdown();
  if (context().rtmfpManagerVersion > 1) {
    impl_ = std::make_shared<ManagerImplv2>(*this);
    if (impl_->init() == 1) return 1;
    impl_->shutdown();
  }
  impl_ = std::make_shared<ManagerImplv1>(*this);
  return impl_->init();
}

int32_t Manager::close() {
  ENGINE_LOG(trace, "protocol::rtmfp::Manager(%d)::close is called", __LINE__);
  if (impl_) {
    const std::shared_ptr<ManagerImpl> closing = std::move(impl_);
    closing->shutdown();
  }
  state = 0;
  peerId.clear();
  extraText1.clear();
  extraText2.clear();
  return 1;
}

// ---------------------------------------------------------------- ManagerImpl

ManagerImpl::ManagerImpl(Manager& owner)
    : owner_(owner), upkeepTimer_(owner.io()), retryTimer_(owner.io()), serverResolver_(owner.io()) {}

ManagerImpl::~ManagerImpl() { ManagerImpl::shutdown(); }

std::shared_ptr<RtmfpStackHolder> ManagerImpl::getStack(boost::asio::io_context& io) { return acquireStackHolder(io); }

bool ManagerImpl::acceptableServerHost(const std::string& host, const std::string& selectorHost) {
  return protocol::base::isHostAndPort(host) &&
         !protocol::base::refusesRemoteHost(host, protocol::base::hostOfUrl(selectorHost));
}

bool ManagerImpl::refusesLocalServer(const std::string& selectorHost) {
  return protocol::base::refusesLocalAddresses(protocol::base::hostOfUrl(selectorHost));
}

bool ManagerImpl::current() const { return !shutDown_ && owner_.impl() == this; }

int32_t ManagerImpl::init() {
  if (holder_) return 1;
  holder_ = owner_.ownStack() ? owner_.ownStack() : getStack(owner_.io());
  if (holder_->stack() != nullptr) return 1;
  holder_.reset();
  return 0;
}

void ManagerImpl::on_open() {}

void ManagerImpl::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  upkeepTimer_.cancel();
  retryTimer_.cancel();
  serverResolver_.cancel();
  std::list<peer_stream2*> connecting;
  connecting.swap(connecting_);
  for (peer_stream2* stream : connecting) stream->release();
  std::map<PeerId, std::shared_ptr<Session>> sessions;
  sessions.swap(opened_);
  for (auto& [id, session] : admitted_) sessions.emplace(id, session);
  admitted_.clear();
  for (auto& [id, session] : sessions) {
    if (peer_stream2* stream = session->takeStream()) stream->release();
  }
  pending_.clear();
  retries_.clear();
  if (listener_ != nullptr) {
    listener_->release();
    listener_ = nullptr;
  }
  if (connection_ != nullptr) {
    connection_->release();
    connection_ = nullptr;
  }
  holder_.reset();
}

int32_t ManagerImpl::run_server(const std::string& address, bool refuseRestricted) {
  if (!holder_ || holder_->stack() == nullptr || owner_.state != 1) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "run_server", __LINE__);
    return 0;
  }
  ENGINE_LOG(trace, "protocol::rtmfp::ManagerImpl(%d)::Connect to rtmfp server %s", __LINE__, address.c_str());
  const std::string host = protocol::base::hostOfUrl(address);
  uint16_t port = kDefaultServerPort;
  if (address.size() > host.size() + 1 && address[host.size()] == ':')
    port = static_cast<uint16_t>(core::common::toUInt(address.substr(host.size() + 1)));
  // Only the address checked here reaches the stack: it never resolves the
  // name again.
  const auto refused = [host](const std::string& local) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImpl(%d)::Connect to local address(%s) of rtmfp server(%s) refused",
               __LINE__, local.c_str(), host.c_str());
  };
  boost::asio::ip::tcp::endpoint numeric;
  if (core::supernode::HostResolver::numericEndpoint(host, port, numeric)) {
    if (!numeric.address().is_v4()) {
      ENGINE_LOG(error, "protocol::rtmfp::ManagerImpl(%d)::Rtmfp server(%s) is no IPv4 address", __LINE__,
                 address.c_str());
      return 0;
    }
    const auto answer = core::supernode::HostResolver::filter({numeric}, refuseRestricted);
    if (answer.endpoints.empty()) {
      refused(answer.refusedAddress);
      return 0;
    }
    connectServer(numeric);
    return 1;
  }
  std::weak_ptr<ManagerImpl> weak = weak_from_this();
  serverResolver_.resolve(host, port, refuseRestricted, [weak, refused, host](const auto& answer) {
    const std::shared_ptr<ManagerImpl> self = weak.lock();
    if (!self || !self->current() || self->owner_.state != 1) return;
    const auto v4 = std::find_if(answer.endpoints.begin(), answer.endpoints.end(),
                                 [](const auto& endpoint) { return endpoint.address().is_v4(); });
    if (v4 != answer.endpoints.end()) {
      self->connectServer(*v4);
      return;
    }
    if (!answer.refusedAddress.empty()) {
      refused(answer.refusedAddress);
    } else {
      ENGINE_LOG(error, "protocol::rtmfp::ManagerImpl(%d)::Resolve rtmfp server(%s) failed (%d:%s)", __LINE__,
                 host.c_str(), answer.error.value(), answer.error.message().c_str());
    }
    self->on_server_connection(-1);
  });
  return 1;
}

void ManagerImpl::connectServer(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (connection_ != nullptr) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "run_server", __LINE__);
    connection_->release();
    connection_ = nullptr;
  }
  connection_ = rtmfplib_client::create_server_connection(holder_->stack());
  connection_->set_handler(this);
  addLocalAddresses(*connection_);
  connection_->connect(core::common::format("rtmfp://%s:%u", endpoint.address().to_string().c_str(),
                                            unsigned{endpoint.port()}));
}

void ManagerImpl::on_server_connection(int32_t code) {
  if (shutDown_) return;
  const std::shared_ptr<ManagerImpl> keep = shared_from_this();
  const std::shared_ptr<protocol::base::Manager> manager = owner_.shared_from_this();
  if (code != 0) {
    ENGINE_LOG(error, "protocol::rtmfp::ManagerImpl(%d)::Connect to server failed %d", __LINE__, code);
    owner_.state = 4;
    if (connection_ != nullptr) {
      connection_->release();
      connection_ = nullptr;
    }
    if (owner_.listener() != nullptr) owner_.listener()->onProtocolManagerOpen(manager, code);
    return;
  }
  if (listener_ != nullptr) listener_->release();
  listener_ = connection_->create_listener();
  if (listener_ != nullptr) {
    listener_->listen(owner_.groupId(), connection_);
    listener_->set_handler(this);
  }
  if (const uint8_t* id = connection_->peer_id()) {
    owner_.peerId = peerIdText(peerIdOf(id));
  } else {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "on_server_connection", __LINE__);
  }
  ENGINE_LOG(info, "protocol::rtmfp::ManagerImpl(%d)::Connect to server, ID: %s; Listen with group id %s", __LINE__,
             owner_.peerId.c_str(), owner_.groupId().c_str());
  startUpkeep();
  on_open();
  // Discovery may have failed at once (it then told the listener).
  if (!current() || owner_.state == 4) return;
  if (owner_.listener() != nullptr) owner_.listener()->onProtocolManagerOpen(manager, 0);
}

void ManagerImpl::startUpkeep() {
  upkeepTimer_.expires_after(std::chrono::milliseconds(kUpkeepMillis));
  std::weak_ptr<ManagerImpl> weak = weak_from_this();
  upkeepTimer_.async_wait([weak](const boost::system::error_code& error) {
    const std::shared_ptr<ManagerImpl> self = weak.lock();
    if (error || !self || !self->current() || self->connection_ == nullptr) return;
    // An incoming session that never asked for a stream is given up only
    // when something happens on the connection: making a stream is enough.
    if (peer_stream2* probe = self->connection_->create_stream()) probe->release();
    self->startUpkeep();
  });
}

void ManagerImpl::add_peer_hex(const std::string& text) {
  if (const std::optional<PeerId> id = parsePeerId(text)) add_peer(*id);
}

bool ManagerImpl::known(const PeerId& id) const {
  if (admitted_.count(id) != 0 || opened_.count(id) != 0 || retries_.count(id) != 0) return true;
  for (peer_stream2* stream : connecting_) {
    if (peerIdOf(stream->far_peer_id()) == id) return true;
  }
  return std::find(pending_.begin(), pending_.end(), id) != pending_.end();
}

size_t ManagerImpl::retryingCount() const {
  return static_cast<size_t>(std::count_if(retries_.begin(), retries_.end(),
                                           [](const auto& entry) { return entry.second.dueMicros >= 0; }));
}

void ManagerImpl::add_peer(const PeerId& id) {
  if (shutDown_ || static_cast<int32_t>(admitted_.size()) >= owner_.maxPeers) return;
  // An id waiting for its next try keeps its back-off.
  if (known(id)) return;
  // Ids come from other peers and from answers: a bounded number waits.
  if (pending_.size() + retryingCount() >=
      static_cast<size_t>(Settings::pendingIdsPerPeer()) * static_cast<size_t>(owner_.maxPeers)) {
    ENGINE_LOG(trace, "protocol::rtmfp::ManagerImpl(%d)::Drop peer id %s: %d ids wait already", __LINE__,
               peerIdText(id).c_str(), static_cast<int>(pending_.size()));
    return;
  }
  ENGINE_LOG(trace, "protocol::rtmfp::ManagerImpl(%d)::Add new peer id: %s", __LINE__, peerIdText(id).c_str());
  pending_.push_back(id);
  connect();
}

void ManagerImpl::connect() {
  if (connection_ == nullptr || !connection_->is_connected()) return;
  while (!pending_.empty() && connecting_.size() < Settings::maxConnectingStreams()) {
    peer_stream2* stream = connection_->create_stream();
    if (stream == nullptr) return;
    const PeerId id = pending_.front();
    pending_.pop_front();
    stream->set_handler(this);
    connecting_.push_back(stream);
    stream->play(id.data(), owner_.groupId(), connection_);
    wakeStack();
  }
}

void ManagerImpl::on_peer_stream(peer_stream2* stream, int32_t code) {
  if (shutDown_ || stream == nullptr) return;
  const std::shared_ptr<ManagerImpl> keep = shared_from_this();
  const auto playing = std::find(connecting_.begin(), connecting_.end(), stream);
  const bool ours = playing != connecting_.end();
  if (ours) {
    connecting_.erase(playing);
    connect();
  } else {
    // A stream a far peer asked for through the listener.
    stream->set_handler(this);
  }
  const PeerId id = peerIdOf(stream->far_peer_id());
  // 1: the session to the peer had a stream of the group already.
  if (code == 0 || code == 1) {
    retries_.erase(id);
  } else if (ours) {
    playFailed(id, code);
  }
  if (code == 0 && opened_.size() < 3 * static_cast<size_t>(owner_.maxPeers)) {
    auto session = std::make_shared<Session>(owner_, *this, stream);
    if (session->open() == 1 && current()) {
      // A second stream of a far peer that has one is dropped with its session.
      opened_.emplace(id, session);
      update_node_count();
    }
    return;
  }
  ENGINE_LOG(trace, "protocol::rtmfp::ManagerImpl(%d)::Drop an new peer: %s with code %d", __LINE__,
             peerIdText(id).c_str(), code);
  stream->release();
  update_node_count();
}

void ManagerImpl::playFailed(const PeerId& id, int32_t code) {
  const std::string text = peerIdText(id);
  const std::string cause = playFailure(code);
  if (admitted_.count(id) != 0 || opened_.count(id) != 0) {
    retries_.erase(id);
    ENGINE_LOG(info, "protocol::rtmfp::ManagerImpl(%d)::Play of peer %s failed: %s (code %d); its session stands",
               __LINE__, text.c_str(), cause.c_str(), code);
    return;
  }
  Retry& retry = retries_[id];
  ++retry.failures;
  if (retry.failures >= kMaxPlayTries) {
    ENGINE_LOG(info,
               "protocol::rtmfp::ManagerImpl(%d)::Play of peer %s failed: %s (code %d); given up after %d tries in a "
               "row",
               __LINE__, text.c_str(), cause.c_str(), code, retry.failures);
    retries_.erase(id);
    return;
  }
  const int64_t ceiling = std::min(kFirstRetryMillis << (retry.failures - 1), kMaxRetryMillis);
  const int64_t wait = core::common::randomInRange(ceiling / 2, ceiling);
  retry.dueMicros = core::common::getTimeMicros() + wait * 1000;
  ENGINE_LOG(info, "protocol::rtmfp::ManagerImpl(%d)::Play of peer %s failed: %s (code %d); try %d in %lld ms",
             __LINE__, text.c_str(), cause.c_str(), code, retry.failures + 1, static_cast<long long>(wait));
  retryDue();
}

void ManagerImpl::retryDue() {
  if (shutDown_) return;
  const int64_t now = core::common::getTimeMicros();
  int64_t next = -1;
  bool queued = false;
  for (auto it = retries_.begin(); it != retries_.end();) {
    Retry& retry = it->second;
    if (retry.dueMicros < 0) {
      ++it;
      continue;
    }
    if (retry.dueMicros > now) {
      next = next < 0 ? retry.dueMicros : std::min(next, retry.dueMicros);
      ++it;
      continue;
    }
    // The far peer's session came up meanwhile, or there is no room left.
    if (admitted_.count(it->first) != 0 || opened_.count(it->first) != 0 ||
        static_cast<int32_t>(admitted_.size()) >= owner_.maxPeers) {
      it = retries_.erase(it);
      continue;
    }
    retry.dueMicros = -1;
    pending_.push_back(it->first);
    queued = true;
    ++it;
  }
  if (queued) connect();
  if (next < 0) return;
  retryTimer_.expires_at(core::common::EngineClock::time_point(std::chrono::microseconds(next)));
  std::weak_ptr<ManagerImpl> weak = weak_from_this();
  retryTimer_.async_wait([weak](const boost::system::error_code& error) {
    const std::shared_ptr<ManagerImpl> self = weak.lock();
    if (!error && self && self->current()) self->retryDue();
  });
}

int32_t ManagerImpl::pin_peer(const PeerId& id, const Session& session) {
  const auto opened = opened_.find(id);
  if (opened == opened_.end() || opened->second.get() != &session) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "pin_peer", __LINE__);
    return 0;
  }
  if (static_cast<int32_t>(admitted_.size()) < owner_.maxPeers) {
    const std::shared_ptr<Session> admitted = opened->second;
    if (!admitted_.emplace(id, admitted).second) return 0;
    opened_.erase(opened);
    update_node_count();
    const std::shared_ptr<ManagerImpl> keep = shared_from_this();
    if (owner_.listener() != nullptr) owner_.listener()->onProtocolSessionOpen(admitted);
    return 1;
  }
  ENGINE_LOG(info, "protocol::rtmfp::ManagerImpl(%d)::Drop an fixed peer: %s", __LINE__, session.id.c_str());
  update_node_count();
  return 0;
}

void ManagerImpl::close_peer(const PeerId& id, const Session& session) {
  // Only the closing session's own entry goes: a refused second session of
  // an admitted peer must not take the admitted one with it.
  const auto admitted = admitted_.find(id);
  const auto opened = opened_.find(id);
  if (admitted != admitted_.end() && admitted->second.get() == &session) {
    admitted_.erase(admitted);
  } else if (opened != opened_.end() && opened->second.get() == &session) {
    opened_.erase(opened);
  } else {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "close_peer", __LINE__);
  }
  update_node_count();
}

void ManagerImpl::on_disconnected(peer_stream2* stream, int32_t code) {
  if (shutDown_) return;
  const std::shared_ptr<ManagerImpl> keep = shared_from_this();
  const std::shared_ptr<protocol::base::Manager> manager = owner_.shared_from_this();
  if (stream == nullptr) {
    ENGINE_LOG(info, "protocol::rtmfp::ManagerImpl(%d)::server session disconnect: %d", __LINE__, code);
    owner_.state = 4;
    if (owner_.listener() != nullptr) owner_.listener()->onProtocolManagerClose(manager);
    return;
  }
  const PeerId id = peerIdOf(stream->far_peer_id());
  const auto holds = [stream](const std::map<PeerId, std::shared_ptr<Session>>& table, const PeerId& key) {
    const auto found = table.find(key);
    return found != table.end() && found->second->stream() == stream ? found : table.end();
  };
  bool told = false;
  std::shared_ptr<Session> session;
  if (const auto admitted = holds(admitted_, id); admitted != admitted_.end()) {
    session = admitted->second;
    admitted_.erase(admitted);
    told = true;
  } else if (const auto opened = holds(opened_, id); opened != opened_.end()) {
    session = opened->second;
    opened_.erase(opened);
  }
  if (session) {
    if (peer_stream2* taken = session->takeStream()) taken->release();
    ENGINE_LOG(info, "protocol::rtmfp::ManagerImpl(%d)::peer stream [%s] disconnect: %d", __LINE__,
               session->id.c_str(), code);
    if (told && owner_.listener() != nullptr) owner_.listener()->onProtocolSessionClose(session);
  } else {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "on_disconnected", __LINE__);
    stream->close(false);
  }
  if (!shutDown_) update_node_count();
}

void ManagerImpl::wakeStack() {
  if (holder_) holder_->core().wake();
}

void ManagerImpl::update_node_count() {
  owner_.context().rtmfpTotalNodeCount = static_cast<int32_t>(pending_.size() + retryingCount() + connecting_.size() +
                                                               opened_.size() + admitted_.size());
}

}  // namespace protocol::rtmfp
