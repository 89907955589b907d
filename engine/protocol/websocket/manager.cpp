#include "engine/protocol/websocket/manager.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/url.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/websocket/packet.h"
#include "engine/protocol/websocket/session.h"
#include "engine/tools/upnp/map_service.h"

namespace protocol::websocket {
namespace {

// How often the share server looks for idle and closed connections.
constexpr int64_t kShareSweepInterval = 10'000'000;

// A positive whole number of the configuration, else the default.
int64_t configuredCount(const char* key, int64_t fallback) {
  const auto* configure = core::common::GlobalConfigure::instance();
  if (configure == nullptr) return fallback;
  const int64_t value = configure->configuration.get(key).asInt64();
  return value > 0 ? value : fallback;
}

// The host and port of "host:port"; port 0 when there is none.
void splitPeerAddress(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.find(':');
  host = text.substr(0, colon);
  port = colon == std::string::npos ? 0 : static_cast<uint16_t>(core::common::toUInt(text.substr(colon + 1)));
}

bool trackerSkipsAddress(const std::string& address) {
  return address == "127.0.0.1" || address == "0.0.0.0" || address == "255.255.255.255";
}

}  // namespace

// ---------------------------------------------------------------- Peer

Peer::~Peer() { closeSession(); }

void Peer::fillFromTracker(const json::Value& entry) {
  listedTime = core::common::getTimeMicros();
  peerId = entry.get("peerid").asString();
  protocol = entry.get("protocol").asInt();
  weight = entry.get("weight").asInt();
  termId = entry.get("termid").asUInt();
  address = entry.get("userip").asString();
  port = static_cast<uint16_t>(entry.get("pport").asUInt());
  innerIp = entry.get("inip").asString();
  innerPort = static_cast<uint16_t>(entry.get("inport").asUInt());
}

int32_t Peer::connect(Manager& manager) {
  closeSession();
  ENGINE_LOG(trace, "protocol::websocket::Peer(%d)::Try to connect to remote peer(%s), %s:%u ...", __LINE__,
             peerId.c_str(), address.c_str(), unsigned{port});
  connecting = true;
  ++connectAttempts;
  lastActivity = lastConnect = core::common::getTimeMicros();
  nextConnect = lastConnect + Manager::kReconnectAfter;
  session = std::make_shared<Session>(manager, peerId, address, port);
  return session->open();
}

void Peer::yieldAttempt() {
  connecting = false;
  if (!session) return;
  connectAttempts = std::max(0, connectAttempts - 1);
  const std::shared_ptr<Session> closing = std::move(session);
  closing->close();
}

void Peer::accept(Manager& manager, const std::shared_ptr<core::supernode::WebSocketConnection>& connection) {
  closeSession();
  lastActivity = lastConnect = core::common::getTimeMicros();
  nextConnect = lastConnect + Manager::kReconnectAfter;
  session = std::make_shared<Session>(manager, peerId, connection);
  session->open();
}

void Peer::closeSession() {
  connecting = false;
  if (!session) return;
  ++closeCount;
  const std::shared_ptr<Session> closing = std::move(session);
  closing->close();
}

bool Peer::isAlive(int64_t now, int64_t connectTimeout) const {
  if (!session) return false;
  if (session->isConnected()) return now < lastActivity + Manager::kIdleTimeout;
  return connecting && now < lastActivity + connectTimeout;
}

std::string Peer::connectUrl() const {
  return core::common::format("ws://%s:%u%s?inIp=%s&inPort=%u&peerId=%s", address.c_str(), unsigned{port},
                              kExchangePath, innerIp.c_str(), unsigned{innerPort}, peerId.c_str());
}

bool Peer::connectsBefore(const Peer& a, const Peer& b) {
  if (a.connectAttempts != b.connectAttempts) return a.connectAttempts < b.connectAttempts;
  if (a.closeCount != b.closeCount) return a.closeCount < b.closeCount;
  return static_cast<int32_t>(a.tieBreaker) < static_cast<int32_t>(b.tieBreaker);
}

// ---------------------------------------------------------------- Manager

void Manager::registerTransport() {
  protocol::base::Pool::registerManagerFactory(
      protocol::base::kProtocolWebsocket,
      [](boost::asio::io_context& io, protocol::base::Pool& pool, protocol::base::EventListener* listener) {
        return std::make_shared<Manager>(io, &pool, listener);
      });
}

Manager::Manager(boost::asio::io_context& io, protocol::base::Pool* pool, protocol::base::EventListener* listener)
    : protocol::base::Manager(io, pool, listener, protocol::base::kProtocolWebsocket),
      shareServer_(std::make_unique<Server>(*this)),
      trackerTimer_(io),
      upkeepTimer_(io),
      sessionTimer_(io),
      mapService_(tools::upnp::makeMapService(io, this)) {
  // Peers reach the share server: what they can make it hold is bounded.
  shareServer_->maxConnections =
      static_cast<size_t>(configuredCount(kMaxConnectionsKey, static_cast<int64_t>(kDefaultMaxConnections)));
  shareServer_->maxConnectionsPerAddress = static_cast<size_t>(
      configuredCount(kMaxConnectionsPerAddressKey, static_cast<int64_t>(kDefaultMaxConnectionsPerAddress)));
  shareServer_->upgradeTimeout = configuredCount(kUpgradeTimeoutKey, kDefaultUpgradeTimeoutSeconds) *
                                 core::common::kMicrosPerSecond;
  shareServer_->maxMessageLength = kMaxFrameBytes;
  shareServer_->maxPendingBytes = kMaxQueuedBytes;
  shareServer_->idleTimeout = kIdleTimeout;
  shareServer_->sweepInterval = kShareSweepInterval;
}

Manager::~Manager() { Manager::close(); }

core::supernode::Context& Manager::context() const { return pool_->context(); }

core::supernode::MetaData& Manager::meta() const { return pool_->meta(); }

const char* Manager::channelId() const { return meta().channelId.c_str(); }

void Manager::setMapService(std::shared_ptr<tools::upnp::MapService> service) {
  if (mapService_) mapService_->stop();
  mapService_ = std::move(service);
  mapping_ = false;
}

void Manager::setMaxPeers(int32_t count) { protocol::base::Manager::setMaxPeers(std::clamp(count, 1, kMaxPeerLimit)); }

int32_t Manager::open() {
  if (opened_) close();
  opened_ = true;
  const auto randomProduct = [] { return core::common::randomU32() * core::common::randomU32(); };
  const uint32_t first = randomProduct();
  const uint32_t second = randomProduct();
  const uint32_t third = randomProduct();
  peerId = core::common::format("%08x%08x%08x%08x", first, second, third,
                                static_cast<uint32_t>(core::common::getTimeMicros() / core::common::kMicrosPerSecond));
  core::supernode::Context& ctx = context();
  if (ctx.heartbeatInterval > 0) trackerInterval_ = ctx.heartbeatInterval;

  uint16_t port = static_cast<uint16_t>(sharePort_);
  shareServer_->start("0.0.0.0", port, true, true);
  sharePort_ = port;

  innerIp_.clear();
  std::vector<core::common::NetworkInterface> interfaces;
  core::common::NetworkHelper::listInterfaces(interfaces);
  for (const core::common::NetworkInterface& card : interfaces) {
    if (card.address.empty()) continue;
    const core::common::Ipv4Address& address = card.address.front();
    if (address.isNone() || address.isLoopback() || address.isAny()) continue;
    innerIp_ = address.ipString();
  }

  startMapping();
  ENGINE_LOG(info,
             "protocol::websocket::Manager(%d)::Openning channel(%s), self inner ip(%s), peer id(%s), share server "
             "port(%d) ...",
             __LINE__, channelId(), innerIp_.c_str(), peerId.c_str(), static_cast<int>(sharePort_));
  ctx.p2pWebsocketPeerId = peerId;
  startTimer(kUpkeepTimer, upkeepTimer_, kUpkeepMillis);
  queryTracker();
  return 1;
}

int32_t Manager::close() {
  opened_ = false;
  trackerTimer_.cancel();
  upkeepTimer_.cancel();
  sessionTimer_.cancel();
  if (tracker_) {
    tracker_->close();
    tracker_.reset();
  }
  shareServer_->stop();
  if (mapService_) mapService_->stop();
  for (const std::shared_ptr<protocol::base::Session>& session : sessions_) session->close();
  sessions_.clear();
  acceptedSessions_.clear();
  rejectedSessions_.clear();
  std::map<std::string, PeerPointer> closing;
  closing.swap(peers_);
  for (const auto& [key, peer] : closing) peer->closeSession();
  return 1;
}

void Manager::onTimer(int32_t timerType, core::common::EngineTimer* timer, const boost::system::error_code& error) {
  if (error || !opened_) return;
  if (timerType == kTrackerTimer && timer == &trackerTimer_) {
    dropTracker("timeout");
    if (opened_) queryTracker();
  } else if (timerType == kUpkeepTimer && timer == &upkeepTimer_) {
    upkeep();
    if (opened_) startTimer(kUpkeepTimer, upkeepTimer_, kUpkeepMillis);
  } else if (timerType == kSessionTimer && timer == &sessionTimer_) {
    processSessions();
  }
}

// ---------------------------------------------------------------- tracker

void Manager::dropTracker(const char* reason) {
  if (!tracker_) return;
  const std::shared_ptr<core::supernode::HttpDownloader> dropped = std::move(tracker_);
  dropped->logSummary(reason);
  dropped->close();
}

void Manager::queryTracker() {
  dropTracker("cancel");
  tracker_ = std::make_shared<core::supernode::HttpDownloader>(io_, this);
  tracker_->engineService = true;
  startTimer(kTrackerTimer, trackerTimer_, static_cast<int64_t>(trackerInterval_) * 1000);

  const core::supernode::Context& ctx = context();
  core::supernode::Url url;
  url.scheme = "http";
  url.host = ctx.trackerServerHost;
  url.path = "/ozm";
  auto& query = url.query;
  query["termid"] = "2";
  query["format"] = "1";
  query["ver"] = ctx.selectorType + "." + ctx.moduleVersion;
  query["op"] = activeCount_ >= ctx.p2pMaxPeers ? "1" : "3";
  query["ckey"] = meta().p2pGroupId;
  if (!mapInfo_.externalAddress.empty()) query["outip"] = mapInfo_.externalAddress;
  if (!innerIp_.empty()) query["inip"] = innerIp_;
  query["pid"] = core::common::format("33-%s-%d-%d", peerId.c_str(), static_cast<int>(sharePort_),
                                      mappedPort_ > 0 ? mappedPort_ : static_cast<int>(sharePort_));
  query["pos"] = std::to_string(ctx.playingPosition);
  query["ispId"] = std::to_string(ctx.isp);
  query["neighbors"] = std::to_string(activeCount_);
  query["arealevel1"] = ctx.country;
  query["arealevel2"] = std::to_string(ctx.province);
  query["arealevel3"] = std::to_string(ctx.city);
  query["expect"] = std::to_string(2 * ctx.p2pMaxPeers);

  trackerQueryTime_ = core::common::getTimeMicros();
  tracker_->tag = kTrackerTag;
  tracker_->maxBodyLength = kMaxTrackerAnswerBytes;
  // A tracker host that is a name must not lead to this device's own
  // services, unless the host asked is itself local.
  tracker_->refuseRestrictedAddresses =
      protocol::base::refusesLocalAddresses(protocol::base::hostOfUrl(ctx.trackerServerHost));
  tracker_->start(url.toString());
}

void Manager::onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) {
  if (!opened_ || downloader == nullptr || downloader != tracker_.get()) {
    ENGINE_LOG(trace, "protocol::websocket::Manager(%d)::Expired http complete for tag(%s), channel(%s), ignore",
               __LINE__, downloader != nullptr ? downloader->tag.c_str() : "", channelId());
    return;
  }
  const std::shared_ptr<core::supernode::HttpDownloader> done = std::move(tracker_);
  const std::shared_ptr<protocol::base::Manager> self = shared_from_this();
  ENGINE_LOG(info,
             "protocol::websocket::Manager(%d)::Http complete for tag(%s), channel(%s), response code(%d), "
             "details(%s), size(%d)",
             __LINE__, done->tag.c_str(), channelId(), done->response.statusCode, done->response.statusText.c_str(),
             static_cast<int>(done->response.body.size()));
  if (done->tag != kTrackerTag) return;
  if (!done->succeeded()) {
    if (!done->bodyRefusal.empty())
      ENGINE_LOG(error, "protocol::websocket::Manager(%d)::Tracker answer refused: %s, channel(%s)", __LINE__,
                 done->bodyRefusal.c_str(), channelId());
    return;
  }
  readTrackerAnswer(done->response.body);
}

void Manager::readTrackerAnswer(const std::string& body) {
  core::supernode::Context& ctx = context();
  const int64_t now = core::common::getTimeMicros();
  if (ctx.trackerServerConnectedTime <= 0) ctx.trackerServerConnectedTime = now - trackerQueryTime_;
  const std::string oldInternetIp = internetIp_;
  int listedCount = 0;
  bool anyNew = false;

  if (body.size() > kMaxTrackerAnswerBytes) {
    ENGINE_LOG(error, "protocol::websocket::Manager(%d)::Tracker answer refused: more than %zu bytes, channel(%s)",
               __LINE__, kMaxTrackerAnswerBytes, channelId());
    return;
  }
  if (!body.empty()) {
    // Only the first entries of the peer list are built; the others are
    // checked as JSON and counted.
    const size_t entryBound = static_cast<size_t>(kTrackerEntriesPerPeer) * static_cast<size_t>(std::max(maxPeers, 1));
    std::vector<json::Value> entries;
    json::Value answer;
    json::Reader reader;
    const bool parsed =
        reader.parseEntries(body.data(), body.data() + body.size(), answer, "peerlist", [&](json::Value& entry) {
          entries.push_back(std::move(entry));
          return entries.size() < entryBound;
        });
    if (!parsed) {
      ENGINE_LOG(error, "protocol::websocket::Manager(%d)::Parse tracker response data failed:%s, channel(%s)",
                 __LINE__, reader.getFormattedErrorMessages().c_str(), channelId());
      return;
    }
    const int32_t status = answer.get("status").asInt();
    if (status != 200) {
      ENGINE_LOG(error, "protocol::websocket::Manager(%d)::Tracker response status(%d), not 200, channel(%s)",
                 __LINE__, status, channelId());
      return;
    }
    internetIp_ = answer.get("host").asString();
    const std::string trackerHost = protocol::base::hostOfUrl(ctx.trackerServerHost);
    if (answer.get("peerlist").type() == json::arrayValue) {
      listedCount = static_cast<int>(std::min<size_t>(entries.size() + reader.skippedEntries(), INT32_MAX));
      if (reader.skippedEntries() > 0)
        ENGINE_LOG(info, "protocol::websocket::Manager(%d)::Tracker answer lists %d peer(s), the first %d read, "
                   "channel(%s)", __LINE__, listedCount, static_cast<int>(entries.size()), channelId());
      for (const json::Value& entry : entries) {
        const std::string userIp = entry.get("userip").asString();
        const std::string key = core::common::toLowerCopy(entry.get("peerid").asString());
        if ((entry.get("pport").asUInt() == sharePort_ && userIp == innerIp_) || trackerSkipsAddress(userIp) ||
            key == peerId)
          continue;
        // Addresses of this device are taken only from a local tracker.
        if (protocol::base::refusesRemoteHost(userIp, trackerHost)) {
          ENGINE_LOG(trace, "protocol::websocket::Manager(%d)::Tracker peer(%s) at local address(%s) refused, "
                     "channel(%s)", __LINE__, key.c_str(), userIp.c_str(), channelId());
          continue;
        }
        PeerPointer& slot = peers_[key];
        if (!slot) {
          if (peers_.size() > 2 * static_cast<size_t>(std::max(maxPeers, 1))) {
            peers_.erase(key);
            break;
          }
          slot = std::make_shared<Peer>();
          slot->tieBreaker = core::common::randomU32();
          anyNew = true;
        }
        slot->listed = true;
        slot->fillFromTracker(entry);
      }
    }
    ctx.websocketTotalNodeCount = static_cast<int32_t>(peers_.size());
  }

  const char* word = "Query peer from";
  if (!registered_) {
    registered_ = true;
    word = "Register to";
    if (listener_ != nullptr) listener_->onProtocolManagerOpen(shared_from_this(), 0);
    if (!opened_) return;
  }
  if (anyNew) upkeep();
  if (!opened_) return;
  ENGINE_LOG(info,
             "protocol::websocket::Manager(%d)::%s tracker successfully, self internet ip(%s), load %d peer(s), %d "
             "peer(s) now, channel(%s)",
             __LINE__, word, internetIp_.c_str(), listedCount, static_cast<int>(peers_.size()), channelId());
  if (ctx.upnpMapCompleteTime > 0 && ctx.upnpMapSuccess && !oldInternetIp.empty() && oldInternetIp != internetIp_)
    startMapping();
}

// ---------------------------------------------------------------- peer table

void Manager::upkeep() {
  const int64_t now = core::common::getTimeMicros();
  bool changed = false;

  // Records that are gone for good. The channel may act on what it hears,
  // so the table is walked from a list of keys.
  std::vector<std::string> doomed;
  for (const auto& [key, peer] : peers_) {
    if (!peer->isAlive(now, connectTimeout_) &&
        (peer->connectAttempts > 5 || peer->closeCount > 3 || !peer->listed))
      doomed.push_back(key);
  }
  for (const std::string& key : doomed) {
    if (!opened_) return;
    auto it = peers_.find(key);
    if (it == peers_.end()) continue;
    const PeerPointer peer = it->second;
    if (peer->session) announceClose(peer->session);
    if (!opened_) return;
    peer->closeSession();
    peers_.erase(key);
    changed = true;
  }

  activeCount_ = 0;
  std::vector<PeerPointer> records;
  for (const auto& [key, peer] : peers_) records.push_back(peer);
  for (const PeerPointer& peer : records) {
    if (!peer->session) continue;
    if (peer->isAlive(now, connectTimeout_)) {
      ++activeCount_;
      continue;
    }
    closeDeadSession(peer);
    if (!opened_) return;
    changed = true;
  }

  if (activeCount_ < maxPeers) {
    std::vector<PeerPointer> candidates;
    for (const auto& [key, peer] : peers_) {
      if (!peer->isAlive(now, connectTimeout_) && peer->listed && now >= peer->nextConnect)
        candidates.push_back(peer);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const PeerPointer& a, const PeerPointer& b) { return Peer::connectsBefore(*a, *b); });
    for (const PeerPointer& peer : candidates) {
      if (activeCount_ >= maxPeers) break;
      if (peer->connect(*this) != 0) ++activeCount_;
    }
  }
  if (changed) rebuildPeerList();
}

int64_t Manager::retryDelay(int32_t attempts) {
  int64_t delay = kFirstRetryAfter;
  for (int32_t i = 1; i < attempts && delay < kReconnectAfter; ++i) delay *= 2;
  delay = std::min(delay, kReconnectAfter);
  return std::min(delay + core::common::randomInRange(0, delay / 2), kReconnectAfter);
}

void Manager::endAttempt(const PeerPointer& peer, const std::string& cause) {
  const std::shared_ptr<Session> session = peer->session;
  if (!session) return;
  const int64_t delay = retryDelay(peer->connectAttempts);
  ENGINE_LOG(info,
             "protocol::websocket::Manager(%d)::Active session(%s, %s:%u) ended without an upgrade: %s; attempt %d, "
             "next in %.1f s",
             __LINE__, peer->peerId.c_str(), peer->address.c_str(), unsigned{peer->port},
             cause.empty() ? "closed" : cause.c_str(), static_cast<int>(peer->connectAttempts),
             static_cast<double>(delay) / 1e6);
  announceClose(session);
  if (!opened_ || peer->session != session) return;
  peer->closeSession();
  peer->nextConnect = core::common::getTimeMicros() + delay;
}

void Manager::closeDeadSession(const PeerPointer& peer) {
  if (peer->session->awaitingUpgrade()) {
    // The client's own time-out, due at the same time, usually ends it first.
    endAttempt(peer, peer->session->client->timeoutCause());
    return;
  }
  announceClose(peer->session);
  if (!opened_) return;
  peer->closeSession();
}

void Manager::rebuildPeerList() {
  const int64_t now = core::common::getTimeMicros();
  std::vector<std::string> addresses;
  for (const auto& [key, peer] : peers_) {
    if (peer->listed && peer->isAlive(now, connectTimeout_)) addresses.push_back(peer->connectUrl());
  }
  encodePacket(0, protocol::base::Message(), addresses, peerListPacket_);
}

void Manager::sendPeerList(Peer& peer, bool forced) {
  const int64_t now = core::common::getTimeMicros();
  if (!forced && now < peer.lastPeerListSent + kPeerListInterval) return;
  peer.lastPeerListSent = now;
  if (peer.session) peer.session->sendRaw(peerListPacket_);
}

// ---------------------------------------------------------------- port mapping

void Manager::startMapping() {
  if (!mapService_ || mapping_) return;
  mapping_ = true;
  context().upnpMappedInPort = static_cast<int32_t>(sharePort_);
  mapInfo_.protocol = "TCP";
  mapInfo_.internalPort = static_cast<uint16_t>(sharePort_);
  mapInfo_.externalPort = static_cast<uint16_t>(sharePort_);
  mapInfo_.leaseDuration = kLeaseSeconds;
  mapService_->map(mapInfo_);
}

void Manager::onMapCompleted(const tools::upnp::MapInfo& info, bool ok) {
  mapping_ = false;
  ++mapAttempts_;
  ENGINE_LOG(trace, "protocol::websocket::Manager(%d)::Upnp port map completed %s, %d try times, %u => %u, %s",
             __LINE__, ok ? "OK" : "FAILED", static_cast<int>(mapAttempts_), unsigned{info.internalPort},
             unsigned{info.externalPort}, info.deviceModel.c_str());
  core::supernode::Context& ctx = context();
  ctx.upnpMapSuccess = ok;
  ctx.upnpMapCompleteTime = core::common::getTimeMicros();
  if (!ok) return;
  mapInfo_.externalAddress = info.externalAddress;
  ctx.upnpMappedAddress = info.externalAddress;
  mappedPort_ = info.externalPort;
  ctx.upnpMappedOutPort = info.externalPort;
}

// ---------------------------------------------------------------- sessions

std::map<std::string, std::string> Manager::handshakeHeaders() const {
  const core::supernode::Context& ctx = context();
  return {
      {"X-KZRB-Client-Id", peerId},
      {"X-KZRB-Client-Module", "OZM"},
      {"X-KZRB-Client-Version", core::supernode::Enviroment::versionText()},
      {"X-KZRB-Protocol-Version", "1.0"},
      {"X-KZRB-Business-Params", core::common::format("playType=%s&p2pGroupId=%s", ctx.selectorType.c_str(),
                                                      meta().p2pGroupId.c_str())},
      {"X-KZRB-OS-Platform", ctx.osType},
      {"X-KZRB-Hardware-Platform", ctx.deviceType},
  };
}

json::Value Manager::handshakeJson() const {
  static const struct {
    const char* header;
    const char* key;
  } kNames[] = {{"X-KZRB-Client-Id", "xKzrbClientId"},
                {"X-KZRB-Client-Module", "xKzrbClientModule"},
                {"X-KZRB-Client-Version", "xKzrbClientVersion"},
                {"X-KZRB-Protocol-Version", "xKzrbProtocolVersion"},
                {"X-KZRB-Business-Params", "xKzrbBusinessParams"},
                {"X-KZRB-OS-Platform", "xKzrbOsPlatform"},
                {"X-KZRB-Hardware-Platform", "xKzrbHardwarePlatform"}};
  const std::map<std::string, std::string> headers = handshakeHeaders();
  json::Value out(json::objectValue);
  for (const auto& name : kNames) out[name.key] = headers.at(name.header);
  return out;
}

void Manager::announceOpen(const std::shared_ptr<Session>& session) {
  context().websocketTotalNodeCount = static_cast<int32_t>(peers_.size());
  if (listener_ != nullptr) listener_->onProtocolSessionOpen(session);
}

void Manager::announceClose(const std::shared_ptr<Session>& session) {
  context().websocketTotalNodeCount = static_cast<int32_t>(peers_.size());
  if (listener_ != nullptr) listener_->onProtocolSessionClose(session);
}

template <typename Transport>
Manager::PeerPointer Manager::findPeer(const Transport* transport) const {
  for (const auto& [key, peer] : peers_) {
    if (peer->session && peer->session->isOn(transport)) return peer;
  }
  return nullptr;
}

void Manager::processSessions() {
  const std::shared_ptr<protocol::base::Manager> self = shared_from_this();
  std::list<PeerPointer> accepted;
  accepted.swap(acceptedSessions_);
  for (const PeerPointer& peer : accepted) {
    if (!opened_) return;
    if (!peer->session) continue;
    const std::shared_ptr<Session> session = peer->session;
    if (peer->answerWithJson) session->sendJson(handshakeJson());
    sendPeerList(*peer, true);
    announceOpen(session);
  }
  std::list<PeerPointer> rejected;
  rejected.swap(rejectedSessions_);
  for (const PeerPointer& peer : rejected) {
    if (!opened_) return;
    if (!peer->session) continue;
    announceClose(peer->session);
    if (!opened_) return;
    peer->closeSession();
  }
}

void Manager::onWebSocketOpen(core::supernode::WebSocketClient* client, int error) {
  if (!opened_) return;
  const PeerPointer peer = findPeer(client);
  if (!peer) return;
  ENGINE_LOG(info, "protocol::websocket::Manager(%d)::Active session(%s, %s:%u) opened, error code(%d)", __LINE__,
             peer->peerId.c_str(), peer->address.c_str(), unsigned{peer->port}, error);
  // A failed upgrade is closed by the upkeep once it is no longer alive.
  if (error != 0) return;
  peer->connectAttempts = 0;
  peer->lastActivity = core::common::getTimeMicros();
  const std::shared_ptr<Session> session = peer->session;
  session->readHandshake(client->responseHeaders, client->responseHeaders);
  if (session->checkSameGroup(meta().p2pGroupId)) {
    announceOpen(session);
  } else {
    rejectedSessions_.push_back(peer);
    startTimer(kSessionTimer, sessionTimer_, kSessionMillis);
  }
}

bool Manager::onWebSocketOpen(core::supernode::WebSocketConnection* connection) {
  if (!opened_ || connection == nullptr) return false;
  const int64_t now = core::common::getTimeMicros();
  activeCount_ = 0;
  std::vector<PeerPointer> records;
  for (const auto& [key, peer] : peers_) records.push_back(peer);
  for (const PeerPointer& peer : records) {
    if (!peer->session) continue;
    if (peer->session->isOn(connection)) {
      ENGINE_LOG(trace, "protocol::websocket::Manager(%d)::Exists passive session(%s, %s:%u) opened", __LINE__,
                 peer->peerId.c_str(), peer->address.c_str(), unsigned{peer->port});
      peer->connectAttempts = 0;
      return true;
    }
    if (peer->isAlive(now, connectTimeout_)) {
      ++activeCount_;
      continue;
    }
    closeDeadSession(peer);
    if (!opened_) return false;
  }

  std::string id;
  bool fromQuery = false;
  if (auto header = connection->requestHeaders.find("x-kzrb-client-id"); header != connection->requestHeaders.end()) {
    id = core::common::toLowerCopy(header->second);
  } else {
    fromQuery = true;
    if (auto item = connection->query.find("xKzrbClientId"); item != connection->query.end())
      id = core::common::toLowerCopy(item->second);
  }
  if (id.empty()) {
    ENGINE_LOG(trace, "protocol::websocket::Manager(%d)::Invalid kzrb request, no peer id, refused from(%s)",
               __LINE__, connection->remoteAddress.c_str());
    return false;
  }
  // Two peers that learnt of each other at once connect to each other at
  // once. Both keep the connection opened by the one with the smaller id:
  // the other closes its attempt and takes the arriving connection.
  PeerPointer peer;
  bool yields = false;
  const auto known = peers_.find(id);
  if (known != peers_.end() && known->second->isAlive(now, connectTimeout_)) {
    const Peer& record = *known->second;
    if (!record.session->awaitingUpgrade()) {
      ENGINE_LOG(info, "protocol::websocket::Manager(%d)::X-KZRB-Client-Id: %s already connected, refused from(%s)",
                 __LINE__, id.c_str(), connection->remoteAddress.c_str());
      return false;
    }
    if (peerId < id) {
      ENGINE_LOG(info,
                 "protocol::websocket::Manager(%d)::Connection from(%s) of peer(%s) refused: it crosses ours to "
                 "%s:%u, which stays (the smaller id's)",
                 __LINE__, connection->remoteAddress.c_str(), id.c_str(), record.address.c_str(),
                 unsigned{record.port});
      return false;
    }
    yields = true;
  }
  // An attempt the arriving connection replaces leaves its place to it.
  if (activeCount_ - (yields ? 1 : 0) >= maxPeers) {
    ENGINE_LOG(trace, "protocol::websocket::Manager(%d)::Too many active session, refused id(%s) from(%s)", __LINE__,
               id.c_str(), connection->remoteAddress.c_str());
    return false;
  }
  if (known == peers_.end()) {
    peer = std::make_shared<Peer>();
    peer->peerId = id;
    peer->lastActivity = peer->lastConnect = now;
    peer->tieBreaker = core::common::randomU32();
    splitPeerAddress(connection->remoteAddress, peer->address, peer->port);
    peers_[id] = peer;
  } else {
    peer = known->second;
  }
  if (yields) {
    ENGINE_LOG(info,
               "protocol::websocket::Manager(%d)::Connection from(%s) of peer(%s) crosses ours to %s:%u: ours closed, "
               "its connection stays (the smaller id's)",
               __LINE__, connection->remoteAddress.c_str(), id.c_str(), peer->address.c_str(), unsigned{peer->port});
    peer->yieldAttempt();
  }

  peer->answerWithJson = fromQuery;
  peer->accept(*this, connection->shared_from_this());
  for (const auto& [name, value] : handshakeHeaders()) connection->responseHeaders[name] = value;
  if (peer->session->checkSameGroup(meta().p2pGroupId)) {
    rebuildPeerList();
    acceptedSessions_.push_back(peer);
  } else {
    rejectedSessions_.push_back(peer);
  }
  startTimer(kSessionTimer, sessionTimer_, kSessionMillis);
  return true;
}

template <typename Transport>
void Manager::onSessionClosed(const Transport* transport, bool passive) {
  if (!opened_) return;
  const PeerPointer peer = findPeer(transport);
  if (!peer) return;
  if (peer->session->awaitingUpgrade()) {
    endAttempt(peer, peer->session->client->failure);
    if (opened_) rebuildPeerList();
    return;
  }
  ENGINE_LOG(trace, "protocol::websocket::Manager(%d)::%s session(%s, %s:%u) closed", __LINE__,
             passive ? "Passive" : "Active", peer->peerId.c_str(), peer->address.c_str(), unsigned{peer->port});
  const std::shared_ptr<Session> session = peer->session;
  announceClose(session);
  if (!opened_) return;
  if (peer->session == session) peer->closeSession();
  rebuildPeerList();
}

template <typename Transport>
void Manager::onSessionMessage(const Transport* transport, bool passive, const char* data, size_t length) {
  if (!opened_) return;
  const PeerPointer peer = findPeer(transport);
  if (!peer) return;
  const char* side = passive ? "Passive" : "Active";
  ENGINE_LOG(trace, "protocol::websocket::Manager(%d)::%s session(%s, %s:%u) message arrive", __LINE__, side,
             peer->peerId.c_str(), peer->address.c_str(), unsigned{peer->port});
  peer->lastActivity = core::common::getTimeMicros();
  Packet packet;
  const int64_t consumed = decodePacket(data, length, packet);
  if (consumed != static_cast<int64_t>(length)) {
    // What a broken frame seems to carry is not trusted: it is dropped whole.
    ENGINE_LOG(error, "protocol::websocket::Manager(%d)::%s session(%s, %s:%u) message decode not completed, size %d/%d",
               __LINE__, side, peer->peerId.c_str(), peer->address.c_str(), unsigned{peer->port},
               static_cast<int>(consumed), static_cast<int>(std::min<size_t>(length, INT32_MAX)));
    return;
  }
  protocol::base::Message& message = packet.message;
  if (message.ranges.empty() && message.requests.empty() && message.responses.empty()) return;
  const std::shared_ptr<Session> session = peer->session;
  const std::shared_ptr<protocol::base::Manager> self = shared_from_this();
  if (listener_ != nullptr) listener_->onProtocolSessionMessage(session, message);
  if (!opened_ || message.ranges.empty() || peer->session != session) return;
  sendPeerList(*peer, false);
}

void Manager::onWebSocketMessage(core::supernode::WebSocketClient* client, const char* data, size_t length) {
  onSessionMessage(client, false, data, length);
}

void Manager::onWebSocketClose(core::supernode::WebSocketClient* client) { onSessionClosed(client, false); }

void Manager::onWebSocketClose(core::supernode::WebSocketConnection* connection) { onSessionClosed(connection, true); }

void Manager::onWebSocketMessage(core::supernode::WebSocketConnection* connection, const char* data, size_t length) {
  onSessionMessage(connection, true, data, length);
}

}  // namespace protocol::websocket
