#pragma once
// A channel's transport pool. It asks the load-balancing service where the
// client is ("/recommend?format=1", only while the channel's context has no
// geo), asks the peer selector which peer servers and settings to use
// ("/query?...", only when the meta has a P2P group id), writes what it
// learns into the channel's Context and the process-wide Enviroment, and owns
// the channel's transport managers: content delivery first, opened at once,
// then the peer managers (RTMFP, WebSocket) once the selector has answered.
//
// The managers come from factories that the transports register by protocol
// type (registerManagerFactory): the pool depends on no transport. A type
// without a factory is treated as switched off. A load-balancing query gets
// 5 s and three tries before a default geo is used (a try that fails early
// still takes its 5 s); selector queries get 10 s each and are retried
// without end; at most one query is in flight. A load balancer or selector
// whose host is a placeholder (not configured) is never asked: the default
// geo stands at once, and no peer servers are learned.
//
// Held by std::shared_ptr in its channel; timers and completions reach it
// through its weak self reference. Event-loop thread only.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/core/common/kinds.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/playlist_worker.h"

namespace json {
class Value;
}

namespace core::supernode {
class Context;
class Enviroment;
struct GslbAnswerText;
class MetaData;
}  // namespace core::supernode

namespace protocol::base {

class EventListener;
class Manager;

class Pool : public core::supernode::HttpDownloaderListener, public std::enable_shared_from_this<Pool> {
 public:
  using ManagerFactory =
      std::function<std::shared_ptr<Manager>(boost::asio::io_context& io, Pool& pool, EventListener* listener)>;

  // Registers the maker of a transport's manager (kProtocolCdn,
  // kProtocolRtmfp, kProtocolWebsocket); an empty factory removes it. Called
  // at engine start, before any pool opens.
  static void registerManagerFactory(core::common::ProtocolType protocolType, ManagerFactory factory);
  static bool hasManagerFactory(core::common::ProtocolType protocolType);

  // Nothing is owned; the environment, context, meta and listener must
  // outlive the pool.
  Pool(core::supernode::Enviroment& environment, core::supernode::Context& context, core::supernode::MetaData& meta,
       boost::asio::io_context& io, EventListener* listener);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens the content-delivery manager and starts the queries. 1.
  int32_t open();
  // Closes every manager and drops the query in flight. 1.
  int32_t close();
  // Replaces the content-delivery manager by a new, opened one (kept first). 1.
  int32_t reopenCdn();
  // Closes the peer managers and asks the selector again. 1.
  int32_t reopenP2p();
  // Closes the peer managers (content delivery stays). 1.
  int32_t deactivateP2p();
  // Opens the peer managers again when they are closed. 1.
  int32_t activateP2p();

  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;

  // Reads a load-balancing answer into the context (keeping a node list the
  // context already holds, else the first nodes of the answer's) and syncs
  // the geo with the environment; false when the body is not JSON.
  bool parseGslb(const std::string& body);
  // The same for an answer read elsewhere (off the loop), taken over; size:
  // the body's, for the log.
  bool takeGslbAnswer(core::supernode::GslbAnswerText read, size_t size);
  // Reads a selector answer from the server at serverAddress ("host:port"):
  // "success" fills the context and environment, "redirect" sets the next
  // selector host. False for anything else (logged). Unless the server is
  // itself local, a redirect to a restricted address is refused, and so is
  // a restricted "rtmfpId", "proxyId" or "trackerId" (left empty).
  bool parseSelector(const std::string& body, const std::string& serverAddress);

  core::supernode::Enviroment& environment() { return environment_; }
  core::supernode::Context& context() { return context_; }
  core::supernode::MetaData& meta() { return meta_; }
  boost::asio::io_context& io() { return io_; }
  EventListener* listener() const { return listener_; }
  // Where the transports read large playlists (a node's own), off the loop;
  // null: on the loop. Set by the channel, whose manager owns it and
  // outlives the pool.
  core::supernode::PlaylistWorker* playlistWorker() const { return playlistWorker_; }
  void setPlaylistWorker(core::supernode::PlaylistWorker* worker) { playlistWorker_ = worker; }
  const std::list<std::shared_ptr<Manager>>& managers() const { return managers_; }

  uint32_t redirectCount() const { return redirectCount_; }
  uint32_t gslbTries() const { return gslbTries_; }
  uint32_t selectorTimeouts() const { return selectorTimeouts_; }
  const std::string& gslbAddress() const { return gslbAddress_; }
  const std::string& redirectHost() const { return redirectHost_; }
  const std::string& selectorResult() const { return selectorResult_; }

  // Read by the channel: it ignores protocol events while opened is false,
  // has peers while p2pOpened, and can have peers once selectorAnswerTime > 0
  // (engine clock, µs of the last "success" answer; 0 = none since open,
  // close or reopenP2p).
  bool opened = false;
  bool p2pOpened = false;
  int64_t selectorAnswerTime = 0;

  static constexpr int64_t kGslbTimeoutMillis = 5000;
  static constexpr int64_t kSelectorTimeoutMillis = 10000;
  static constexpr uint32_t kGslbMaxTries = 3;
  static constexpr uint32_t kSelectorMaxRedirects = 3;
  // Bounds on values the selector's answer may set.
  static constexpr int32_t kMaxPeerCount = 1000;
  static constexpr int32_t kMaxIntervalSeconds = 86400;

 private:
  enum class Waiting { kNone, kGslb, kSelector };

  void queryGslb();
  void querySelector();
  void onGslbTimeout(const boost::system::error_code& error);
  // The default geo in place of a load-balancing answer, then the selector.
  void takeDefaultGslbAnswer();
  void onSelectorTimeout(const boost::system::error_code& error);
  void applySelectorValue(const json::Value& value, const std::string& originHost);
  void openP2pManagers();
  std::shared_ptr<Manager> makeManager(core::common::ProtocolType protocolType);
  // Logs the summary of the query in flight with the reason, closes and
  // drops it.
  void dropQuery(const char* reason);
  void armTimer(int64_t milliseconds, Waiting waiting);
  void cancelTimer();
  const std::string& channelId() const;

  core::supernode::Enviroment& environment_;
  core::supernode::Context& context_;
  core::supernode::MetaData& meta_;
  std::shared_ptr<core::supernode::HttpDownloader> query_;
  boost::asio::io_context& io_;
  core::common::EngineTimer timer_;
  EventListener* listener_;
  core::supernode::PlaylistWorker* playlistWorker_ = nullptr;
  // Load-balancing answers read off the loop: one that comes back after the
  // next try or the close is dropped.
  core::supernode::PlaylistReadings gslbReads_;
  std::list<std::shared_ptr<Manager>> managers_;
  uint32_t redirectCount_ = 0;
  uint32_t gslbTries_ = 0;
  uint32_t selectorTimeouts_ = 0;
  bool redirecting_ = false;
  std::string gslbAddress_;
  std::string redirectHost_;
  std::string redirectOrigin_;  // host of the selector that named redirectHost_
  std::string selectorResult_;
  std::string lastGslbUrl_;
};

}  // namespace protocol::base
