#pragma once
// The WebSocket peer transport of a channel's pool (protocol type 3). It
// finds other viewers of the same stream through the tracker ("/ozm" on the
// selector's "trackerId" host, every heartbeat interval), keeps a table of
// known peers keyed by their lower-cased ids, connects to some of them
// (active sessions, in connect order, up to maxPeers alive), accepts
// connections from others on its share server (passive sessions), asks the
// home router to forward the share port when port mapping is enabled, and
// hands every decoded peer packet to the channel.
//
// An active session counts as connected once its upgrade is answered; the
// connect time-out (10 s) covers the upgrade. An attempt that ends without an
// upgrade is tried again after a back-off that doubles from 2 s up to 60 s,
// with jitter (a session that opened waits 60 s as before). When two peers
// connect to each other at once, the connection opened by the peer with the
// smaller id stays: the other side closes its own attempt, uncounted, and
// takes the arriving one; a connection beside an upgraded session is still
// refused. What a tracker answer may make the loop read is bounded:
// kMaxTrackerAnswerBytes (refused while it arrives) and the first
// kTrackerEntriesPerPeer x maxPeers entries of its list (the rest are only
// checked).
//
// Peers are untrusted: addresses the tracker lists that lead to this device
// (loopback, "this network", multicast, broadcast) are skipped unless the
// tracker itself is local or loopback peers are allowed, and so are the
// addresses a listed name resolves to when a session connects; a frame that does
// not decode whole is dropped; the share server bounds what peers can make
// it hold: "protocol.websocket.shareServer.maxConnections" connections (64
// by default), at most "...maxConnectionsPerAddress" of them from one remote
// address (8), each with "...upgradeTimeout" seconds (5) from its accept to
// complete its upgrade request, and 1 MiB of unfinished frame or fragments
// per connection. Which pieces are taken from peers, and their checks, are
// the channel's.
//
// Held by std::shared_ptr in the pool's manager list; timers reach it through
// its weak self reference. Event-loop thread only.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/websocket_client.h"
#include "engine/core/supernode/websocket_connection.h"
#include "engine/protocol/base/manager.h"
#include "engine/tools/upnp/map_info.h"

namespace json {
class Value;
}

namespace core::supernode {
class Context;
class MetaData;
}  // namespace core::supernode

namespace tools::upnp {
class MapService;
}

namespace protocol::websocket {

class Manager;
class Server;
class Session;

// One known peer: what the tracker listed, or what a connecting client
// showed, and its current session.
class Peer {
 public:
  virtual ~Peer();

  // Fills the record from one "peerlist" element of a tracker answer.
  void fillFromTracker(const json::Value& entry);
  // Replaces the session by a new active one and opens it; its result.
  int32_t connect(Manager& manager);
  // Closes an active session still awaiting its upgrade without counting
  // it, as if it had never been tried (another connection takes its place).
  void yieldAttempt();
  // Replaces the session by a passive one on the connection.
  void accept(Manager& manager, const std::shared_ptr<core::supernode::WebSocketConnection>& connection);
  void closeSession();
  // A session whose socket is open is alive until 60 s without activity; a
  // session still connecting until the connect time-out.
  bool isAlive(int64_t now, int64_t connectTimeout) const;
  // Where other peers can reach this one.
  std::string connectUrl() const;
  // Connect order: fewer attempts, then fewer closes, then the smaller
  // tie-breaker read as a signed number.
  static bool connectsBefore(const Peer& a, const Peer& b);

  int32_t protocol = 0;
  int32_t weight = 0;
  uint32_t termId = 0;
  std::string peerId;
  std::string address;
  std::string innerIp;
  uint16_t port = 0;
  uint16_t innerPort = 0;
  bool listed = false;
  int64_t listedTime = 0;
  int64_t lastActivity = 0;
  int64_t lastConnect = 0;
  int64_t lastPeerListSent = 0;
  bool answerWithJson = false;
  int32_t connectAttempts = 0;  // since the last session that opened
  int32_t closeCount = 0;
  uint32_t tieBreaker = 0;
  bool connecting = false;
  // The upkeep connects no sooner: 60 s after a connect or accept, or the
  // back-off after an attempt that ended without an upgrade.
  int64_t nextConnect = 0;
  std::shared_ptr<Session> session;
};

class Manager : public protocol::base::Manager,
                public core::supernode::HttpDownloaderListener,
                public core::supernode::WebSocketClientListener,
                public core::supernode::WebSocketConnectionListener,
                public tools::upnp::MapEventListener {
 public:
  enum TimerType : int32_t { kTrackerTimer = 1, kUpkeepTimer = 2, kSessionTimer = 3 };

  static constexpr const char* kTrackerTag = "websocket::tracker";
  static constexpr const char* kMaxConnectionsKey = "protocol.websocket.shareServer.maxConnections";
  static constexpr size_t kDefaultMaxConnections = 64;
  static constexpr const char* kMaxConnectionsPerAddressKey =
      "protocol.websocket.shareServer.maxConnectionsPerAddress";
  static constexpr size_t kDefaultMaxConnectionsPerAddress = 8;
  static constexpr const char* kUpgradeTimeoutKey = "protocol.websocket.shareServer.upgradeTimeout";
  static constexpr int64_t kDefaultUpgradeTimeoutSeconds = 5;
  static constexpr uint16_t kDefaultSharePort = 1443;
  // What one peer connection may make us hold: a piece answer is far
  // smaller than a frame of this length.
  static constexpr uint64_t kMaxFrameBytes = 1 << 20;
  static constexpr size_t kMaxQueuedBytes = 16 << 20;
  static constexpr int64_t kConnectTimeout = 10'000'000;    // µs
  static constexpr int64_t kIdleTimeout = 60'000'000;       // µs without activity
  static constexpr int64_t kReconnectAfter = 60'000'000;    // µs since the last connect
  // After an attempt that ended without an upgrade: 2 s, doubling with each
  // attempt since the last session that opened, up to kReconnectAfter, plus
  // up to half as much again at random (within kReconnectAfter).
  static constexpr int64_t kFirstRetryAfter = 2'000'000;  // µs
  // A longer tracker answer is refused while it arrives; of its peer list,
  // at most this many entries per peer slot (maxPeers) are read.
  static constexpr size_t kMaxTrackerAnswerBytes = 1 << 20;
  static constexpr int32_t kTrackerEntriesPerPeer = 4;
  static constexpr int64_t kPeerListInterval = 10'000'000;  // µs between unforced peer lists
  static constexpr int64_t kUpkeepMillis = 5000;
  static constexpr int64_t kSessionMillis = 10;
  static constexpr uint32_t kLeaseSeconds = 43200;
  static constexpr int32_t kMaxPeerLimit = 1000;

  // Makes the manager of protocol type 3 for every pool (engine start).
  static void registerTransport();

  // The pool (whose context and meta the manager reads and writes) and the
  // channel's listener are not owned.
  Manager(boost::asio::io_context& io, protocol::base::Pool* pool, protocol::base::EventListener* listener);
  ~Manager() override;

  int32_t open() override;
  int32_t close() override;
  // Kept within 1 to 1000: the table holds at most twice as many records.
  void setMaxPeers(int32_t count) override;
  void onTimer(int32_t timerType, core::common::EngineTimer* timer, const boost::system::error_code& error) override;

  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;
  // Active sessions.
  void onWebSocketOpen(core::supernode::WebSocketClient* client, int error) override;
  void onWebSocketMessage(core::supernode::WebSocketClient* client, const char* data, size_t length) override;
  void onWebSocketClose(core::supernode::WebSocketClient* client) override;
  // Passive sessions: true accepts the upgrade.
  // Decision 68.
  bool onWebSocketOpen(core::supernode::WebSocketConnection* connection) override;
  void onWebSocketClose(core::supernode::WebSocketConnection* connection) override;
  void onWebSocketMessage(core::supernode::WebSocketConnection* connection, const char* data, size_t length) override;
  void onMapCompleted(const tools::upnp::MapInfo& info, bool ok) override;

  // Our handshake values: header name -> value, and the same as JSON.
  std::map<std::string, std::string> handshakeHeaders() const;
  json::Value handshakeJson() const;
  // The peer-list packet from the records that are listed and alive.
  void rebuildPeerList();
  // Sends it to the peer; unless forced at most once per 10 s.
  void sendPeerList(Peer& peer, bool forced);
  void upkeep();
  // How long to wait before the next try after the attempts-th attempt in a
  // row ended without an upgrade.
  // Decision 69.
  static int64_t retryDelay(int32_t attempts);
  // What the tracker query's completion does with a 2xx body (public for
  // tests): peers are refused at local addresses unless the tracker host
  // (the context's trackerServerHost) is itself local.
  // Decision 71.
  void readTrackerAnswer(const std::string& body);

  // Replaces the port-mapping service (tests; null: no mapping).
  void setMapService(std::shared_ptr<tools::upnp::MapService> service);

  bool opened() const { return opened_; }
  bool registered() const { return registered_; }
  const std::map<std::string, std::shared_ptr<Peer>>& peers() const { return peers_; }
  uint32_t sharePort() const { return sharePort_; }
  int32_t activeCount() const { return activeCount_; }
  const std::string& innerIp() const { return innerIp_; }
  const std::string& internetIp() const { return internetIp_; }
  const std::string& peerListPacket() const { return peerListPacket_; }
  uint32_t mapAttempts() const { return mapAttempts_; }
  Server& shareServer() { return *shareServer_; }
  core::supernode::Context& context() const;
  core::supernode::MetaData& meta() const;

 private:
  using PeerPointer = std::shared_ptr<Peer>;

  void queryTracker();
  void dropTracker(const char* reason);
  void startMapping();
  void processSessions();
  // An active session ended, or timed out, without an upgrade: logged with
  // its cause, reported closed, and the peer tried again after the back-off.
  // Decisions 69 and 70.
  void endAttempt(const PeerPointer& peer, const std::string& cause);
  // Ends the session of a peer no longer alive and reports it closed.
  void closeDeadSession(const PeerPointer& peer);
  // Stores the table size in the context, then tells the channel.
  void announceOpen(const std::shared_ptr<Session>& session);
  void announceClose(const std::shared_ptr<Session>& session);
  template <typename Transport>
  PeerPointer findPeer(const Transport* transport) const;
  template <typename Transport>
  void onSessionClosed(const Transport* transport, bool passive);
  template <typename Transport>
  void onSessionMessage(const Transport* transport, bool passive, const char* data, size_t length);
  const char* channelId() const;

  bool opened_ = false;
  std::shared_ptr<core::supernode::HttpDownloader> tracker_;
  std::unique_ptr<Server> shareServer_;
  std::map<std::string, PeerPointer> peers_;
  std::list<PeerPointer> acceptedSessions_;
  std::list<PeerPointer> rejectedSessions_;
  core::common::EngineTimer trackerTimer_;
  core::common::EngineTimer upkeepTimer_;
  core::common::EngineTimer sessionTimer_;
  std::string innerIp_;
  std::string internetIp_;
  std::shared_ptr<tools::upnp::MapService> mapService_;
  tools::upnp::MapInfo mapInfo_;
  std::string peerListPacket_;
  bool mapping_ = false;
  int64_t trackerQueryTime_ = 0;
  int64_t connectTimeout_ = kConnectTimeout;
  bool registered_ = false;
  int32_t activeCount_ = 0;
  uint32_t sharePort_ = kDefaultSharePort;
  int32_t mappedPort_ = 0;
  int32_t trackerInterval_ = 30;
  uint32_t mapAttempts_ = 0;
};

}  // namespace protocol::websocket
