#pragma once
// The machinery of an RTMFP manager, and its discovery variant.
//
// ManagerImpl holds the process's stack holder, the server connection and
// the peer listener, and the peers in four tables: ids waiting for a play
// (first in, first out; at most 4 x maxPeers, with the ids waiting to be
// tried again), streams being played (at most 15), sessions whose far peer
// has not identified itself yet (at most 3 x maxPeers) and admitted sessions
// (at most maxPeers). A peer moves from one table to the next; an id already
// in any of them, or waiting to be tried again, is not added again.
//
// A play that ends without a session (the stack gives a handshake up after
// its connect time-out of 10 s, or gave its own way to the peer's crossing
// one) is logged with its cause and tried again after a back-off of 4 s,
// doubled after each failure in a row up to 60 s, each wait drawn between
// half of it and all of it; an id that failed kMaxPlayTries times in a row is
// forgotten until discovery names it again. An id whose session came up
// meanwhile (the far peer's own) is not tried again.
// While connected it makes and drops a stream object every 10 s: the client
// gives up incoming sessions that never asked for a stream only when
// something happens on the connection.
//
// ManagerImplv1 finds the servers and the peers over HTTP. When the channel's
// context already names the rtmfp server and the gather host (the pool's
// selector answer), it connects at once; otherwise it asks the selector
// ("/query") first. Once connected it sends a heart beat to the gather host
// ("/heartBeat") every interval (at least 30 s, doubled while the manager is
// full), whose answer lists peer ids. A failed request (no answer within
// 10 s, an error status, an answer it cannot use) is tried again after 3 s
// more per failure in a row, up to 120 s; a "failed" answer waits 120 s; a
// redirect asks the named selector after 5 ms. Hosts an answer names must be
// "host" or "host:port" text, and restricted addresses (loopback and kin)
// are refused unless the selector is itself local or loopback peers are
// allowed; the same holds for what the rtmfp server's name resolves to,
// which the engine resolves and checks before the stack gets the address.
// Numbers an answer sets are clamped as the pool clamps them.
//
// Destroying an implementation (or shutdown) releases every stream, takes
// the streams away from every session and drops the stack holder, without
// telling the listener. Event-loop thread only.
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/host_resolver.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/protocol/rtmfp/peer_id.h"
#include "rtmfplib/source/client/source/rtmfp_client.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"

namespace protocol::rtmfp {

class Manager;
class RtmfpStackHolder;
class Session;

// Gives the connection every local IPv4 address except 0.0.0.0,
// 255.255.255.255 and 127.0.0.1, in dotted form, for "setPeerInfo".
void addLocalAddresses(rtmfplib_client::server_connection& connection);

class ManagerImpl : public rtmfplib_client::net_status_event, public std::enable_shared_from_this<ManagerImpl> {
 public:
  static constexpr int64_t kUpkeepMillis = 10000;
  // Back-off of a play that ended without a session: the first wait, the
  // longest, and the tries an id gets in a row.
  static constexpr int64_t kFirstRetryMillis = 4000;
  static constexpr int64_t kMaxRetryMillis = 60000;
  static constexpr int32_t kMaxPlayTries = 6;

  explicit ManagerImpl(Manager& owner);
  ~ManagerImpl() override;
  ManagerImpl(const ManagerImpl&) = delete;
  ManagerImpl& operator=(const ManagerImpl&) = delete;

  // Takes the process's stack: 1 when there is one, else 0.
  virtual int32_t init();
  // The server connection is up: discovery starts here.
  virtual void on_open();
  // Releases everything; the implementation stays silent from then on.
  virtual void shutdown();

  // Connects to the rtmfp server at "host[:port]" (port 1935 unless
  // given): 1 started, 0 without a stack, outside state 1 or when the
  // address is a restricted one refused (refuseRestricted). A name is
  // resolved first, its restricted addresses refused the same way, and the
  // stack is handed the IPv4 address checked; a name that leads nowhere
  // else ends like a failed connection (on_server_connection(-1)).
  int32_t run_server(const std::string& address, bool refuseRestricted);
  void add_peer(const PeerId& id);
  void add_peer_hex(const std::string& text);
  // Admits an opened session whose far peer identified itself: 1, or 0 when
  // it is not among the opened sessions, the id is admitted already or the
  // manager is full (the caller then closes it).
  int32_t pin_peer(const PeerId& id, const Session& session);
  // Forgets the session (admitted or opened) under the id, only where the
  // table holds that very session.
  void close_peer(const PeerId& id, const Session& session);
  void update_node_count();
  // Work was queued on the stack (a message, a play): poll it now rather
  // than after the rest of an idle wait.
  void wakeStack();

  void on_server_connection(int32_t code) override;
  void on_peer_stream(rtmfplib_client::peer_stream2* stream, int32_t code) override;
  void on_disconnected(rtmfplib_client::peer_stream2* stream, int32_t code) override;

  static std::shared_ptr<RtmfpStackHolder> getStack(boost::asio::io_context& io);

  Manager& owner() { return owner_; }
  const std::shared_ptr<RtmfpStackHolder>& holder() const { return holder_; }
  bool isShutDown() const { return shutDown_; }
  rtmfplib_client::server_connection* connection() const { return connection_; }
  size_t pendingCount() const { return pending_.size(); }
  size_t connectingCount() const { return connecting_.size(); }
  // Ids waiting for their next try after a failed play.
  size_t retryingCount() const;
  const std::map<PeerId, std::shared_ptr<Session>>& openedSessions() const { return opened_; }
  const std::map<PeerId, std::shared_ptr<Session>>& admittedSessions() const { return admitted_; }

 protected:
  // Plays pending ids while fewer than 15 plays are in flight.
  void connect();
  // Whether this implementation is still its manager's and running.
  bool current() const;
  void startUpkeep();
  // Whether the id has a session, a play under way or waits for one.
  bool known(const PeerId& id) const;
  // A play of ours ended without a session: logs why and schedules the next
  // try, or forgets the id.
  // Decision 74.
  void playFailed(const PeerId& id, int32_t code);
  // Moves the ids whose next try is due to the pending ones and arms the
  // timer for the next.
  void retryDue();

  // Whether a server host from the pool's selector answer (or our own) may
  // be used: "host" or "host:port" text, and no restricted address unless
  // the selector itself is local or loopback peers are allowed.
  static bool acceptableServerHost(const std::string& host, const std::string& selectorHost);
  // Whether the addresses a server host named by that selector resolves to
  // must not be restricted ones.
  static bool refusesLocalServer(const std::string& selectorHost);

  Manager& owner_;
  std::shared_ptr<RtmfpStackHolder> holder_;
  rtmfplib_client::server_connection* connection_ = nullptr;
  rtmfplib_client::peer_listener* listener_ = nullptr;
  std::deque<PeerId> pending_;
  std::list<rtmfplib_client::peer_stream2*> connecting_;
  std::map<PeerId, std::shared_ptr<Session>> opened_;
  std::map<PeerId, std::shared_ptr<Session>> admitted_;
  // Ids whose plays failed in a row: how often, and when the next try is due
  // (engine clock, microseconds; -1 while that try is pending or under way).
  struct Retry {
    int32_t failures = 0;
    int64_t dueMicros = -1;
  };
  std::map<PeerId, Retry> retries_;
  int64_t timeStamp_ = 0;  // engine clock, for the context's connect times
  core::common::EngineTimer upkeepTimer_;
  core::common::EngineTimer retryTimer_;
  core::supernode::HostResolver serverResolver_;
  bool shutDown_ = false;

 private:
  // Hands the stack the server's checked address.
  void connectServer(const boost::asio::ip::tcp::endpoint& endpoint);
};

class ManagerImplv1 : public core::supernode::HttpDownloaderListener, public ManagerImpl {
 public:
  // Stops discovery for good.
  class StopTask : public std::exception {
   public:
    const char* what() const noexcept override { return "rtmfp discovery stopped"; }
  };

  static constexpr int64_t kRequestTimeoutMillis = 10000;

  explicit ManagerImplv1(Manager& owner);
  ~ManagerImplv1() override;

  int32_t init() override;
  void on_open() override;
  void shutdown() override;
  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;

  // The answers: 0 success, -1 redirected, -2 failure, -3 refused.
  int32_t parse_selector(const std::string& body);
  int32_t parse_gather(const std::string& body);
  // What an answer's code leads to: true to go on, false when a retry was
  // scheduled; throws StopTask for any other code.
  bool handle_result(int32_t code);
  // Runs the current state's request after max(ms, 5) milliseconds.
  void schedule(int64_t milliseconds);

  int32_t retryCount() const { return retryCount_; }
  int64_t lastScheduleMillis() const { return lastScheduleMillis_; }
  uint32_t heartbeatInterval() const { return heartbeatInterval_; }
  const std::string& selectorHost() const { return selectorHost_; }
  const std::string& rtmfpServer() const { return rtmfpServer_; }
  const std::string& gatherHost() const { return gatherHost_; }

 private:
  void dispatch();
  void onRequestTimeout();
  // The request failed or its answer was unusable: back off.
  void failRequest(int32_t status);
  // A host named by the selector (or by the pool's answer) that may be used.
  bool usableHost(const std::string& host, const char* tag);

  std::shared_ptr<core::supernode::HttpDownloader> download_;
  core::common::EngineTimer timer_;
  core::common::EngineTimer requestTimer_;
  int32_t retryCount_ = 0;
  int64_t lastScheduleMillis_ = -1;
  std::string selectorHost_;
  std::string rtmfpServer_;
  std::string gatherHost_;
  uint32_t heartbeatInterval_ = 30000;
};

// ManagerImplv2 finds the peers through the rtmfp server itself: once
// connected it registers with "setMorePeerInfo" (an information object about
// this engine and its group), asks "getPeerList" about 1 s later and then
// every interval (at least 30 s, doubled while the manager is full, when it
// asks nothing), and takes the ids of the server's "setPeerList" answers (at
// most twice the places per answer). Without an rtmfp server host, init
// returns 0 and the manager takes ManagerImplv1 instead.
class ManagerImplv2 : public rtmfplib_client::farpeer_invoke_handler, public ManagerImpl {
 public:
  static constexpr int64_t kFirstRequestMillis = 1000;

  explicit ManagerImplv2(Manager& owner);
  ~ManagerImplv2() override;

  int32_t init() override;
  void on_open() override;
  void shutdown() override;

  // The server's "setPeerList" call: one object {status, peerlist}.
  uint32_t param_count() override { return 1; }
  rtmfplib::amf::amf_type_base* assign_param(uint32_t index, rtmfplib::amf::amf_serialize_runtime* store) override;
  void f(uint32_t count, rtmfplib::amf::amf_type_base** params) override;

  // Registers or asks for peers, and arms the next tick.
  void tick();

  bool registered() const { return registered_; }
  int64_t lastIntervalMillis() const { return lastIntervalMillis_; }

 private:
  core::common::EngineTimer timer_;
  bool registered_ = false;
  int64_t lastIntervalMillis_ = -1;
  rtmfplib::amf::amf_object peerList_;
  rtmfplib::amf::amf_serialize_runtime* infoStore_;
};

}  // namespace protocol::rtmfp
