#pragma once
// One stream the engine serves: the media URL a player (or a stream output)
// asked for, identified by the lower-case MD5 hex of that URL. This is the
// base of the channel kinds (on demand, live, real-time stream); the channel
// manager creates, keeps and closes channels.
//
// A channel is made of three parts, each with a contract of its own:
//
//   - the open pipeline (OpenPipeline): what the open learned from the load
//     balancer ("GSLB", which names the node holding the stream's meta) and
//     the meta request, the rotation over the answer's nodes, and the one
//     answer the waiting player gets: 200 with the local playlist, 302
//     "Moved" to the meta URL, or an error status with a short text;
//   - the segment store (SegmentStore): the meta's segments and pieces, the
//     checks and the storage of pieces, the player's reads and place;
//   - the peer set (PeerSet): the sessions of the transports as stable peers
//     (content-delivery nodes) and other peers, the requests in flight to
//     them, their time-outs and what they announced.
//
// The channel itself does the I/O of the open (the requests, 5 s per load-
// balancing try and 8 s per meta try, 100 tries each), hears the transports
// and hands what they deliver to the parts, and reports progress, traffic
// and stages. The answer is kept in the pipeline and announced to the
// listener with onChannelData(channel, -1, -1).
//
// A kind decides through a few virtual operations: open (building its
// load-balancing URL after the base open), openP2p, schedule and its timers,
// the player's place (setUrgentSegment, onPlayerRead), where segments are
// stored (bucket), the answer's body (fillContentType), and, for a kind with
// requests of its own, requestMeta and onHttpDownloadCompleted. The schedules
// of the kinds share the base's steps: the care of the peers each round, the
// urgent window asked of one idle stable peer, and one routine that asks
// other peers for pieces, all with one set of window factors.
//
// Held by std::shared_ptr; every timer and posted call holds the channel and
// does nothing once it is closed. Event-loop thread only; the operations of
// an event read the engine clock once and pass it on as `now`.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/kinds.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/core/supernode/url.h"
#include "engine/json/value.h"
#include "engine/logic/base/event_listener.h"
#include "engine/logic/base/open_pipeline.h"
#include "engine/logic/base/peer_set.h"
#include "engine/logic/base/segment_store.h"
#include "engine/logic/base/stat_data.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/tools/collector/client_traffic.h"

namespace core::storage {
class Bucket;
class FileRegion;
}  // namespace core::storage
namespace core::supernode {
class Enviroment;
struct GslbAnswerText;
}
namespace protocol::base {
class Manager;
class Message;
class Pool;
struct PieceRequest;
}  // namespace protocol::base
namespace tools::collector {
class ReportClient;
}

namespace logic::base {

class Channel;
class Manager;
class Peer;

// A player's wait for one segment of a channel (Channel::waitForSegment);
// it ends when this goes, and may outlive the channel.
class SegmentWait {
 public:
  SegmentWait(const std::shared_ptr<Channel>& channel, int64_t segmentId);
  ~SegmentWait();
  SegmentWait(const SegmentWait&) = delete;
  SegmentWait& operator=(const SegmentWait&) = delete;

  int64_t segmentId() const { return segmentId_; }

 private:
  std::weak_ptr<Channel> channel_;
  int64_t segmentId_;
  uint64_t round_;
};

// Paces a channel's answers to the piece requests of peers. A new one is
// made at every open through the maker the upload pacing module installs
// (Channel::setUploadScheduleMaker); without a maker the channel has none.
class UploadSchedule {
 public:
  virtual ~UploadSchedule() = default;
  // Takes one answer to a peer (size: its data bytes, or -1 to count them);
  // false when it took nothing and the channel sends the answer itself.
  virtual bool schedule(int64_t now, const std::shared_ptr<Peer>& peer,
                        const std::shared_ptr<protocol::base::Message>& message, int64_t size) = 0;
  virtual void close() = 0;
};

class Channel : public core::supernode::HttpDownloaderListener,
                public protocol::base::EventListener,
                public std::enable_shared_from_this<Channel> {
 public:
  using Type = core::common::ChannelKind;
  static constexpr Type kVod = Type::kVod;
  static constexpr Type kLive = Type::kLive;
  static constexpr Type kDownload = Type::kDownload;
  static constexpr Type kStream = Type::kStream;

  using UploadScheduleMaker = std::function<std::shared_ptr<UploadSchedule>(Channel& channel)>;
  // Installs (or, with an empty maker, removes) the maker of every channel's
  // upload schedule. Called at engine start, before channels open.
  static void setUploadScheduleMaker(UploadScheduleMaker maker);

  static constexpr int64_t kDefaultMaxSleepTime = 7'200'000'000;  // µs
  static constexpr int64_t kLiveMaxSleepTime = 60'000'000;        // µs
  static constexpr int64_t kP2pIdleLimit = 120'000'000;           // µs
  static constexpr int64_t kPeerReceiveTimeout = 30'000'000;      // µs
  static constexpr int64_t kGslbTimeoutMillis = OpenPipeline::kGslbTimeoutMillis;
  static constexpr int64_t kMetaTimeoutMillis = OpenPipeline::kMetaTimeoutMillis;
  static constexpr int64_t kProtocolRetryMillis = 10000;
  static constexpr int32_t kMaxTryTimes = OpenPipeline::kMaxTryTimes;
  static constexpr int64_t kMaxPieceBytes = SegmentStore::kMaxPieceBytes;
  // At most one owner count per second, and one schedule per 300 ms
  // triggered by range announcements (µs).
  static constexpr int64_t kOwnerCountInterval = 1'000'000;
  static constexpr int64_t kRangeScheduleInterval = 300'000;
  // What another peer may ask for in one message: at most kMaxServedRequests
  // requests are answered, with at most kMaxServedBytes of data (the
  // requests past that get answers without data). What it may announce is
  // bounded by the peer set.
  static constexpr uint32_t kMaxRangeBits = PeerSet::kMaxRangeBits;
  static constexpr size_t kMaxAnnouncedRanges = PeerSet::kMaxAnnouncedRanges;
  static constexpr int64_t kMaxAnnouncedBits = PeerSet::kMaxAnnouncedBits;
  static constexpr size_t kMaxServedRequests = 64;
  static constexpr int64_t kMaxServedBytes = 8 << 20;
  static constexpr int32_t kMaxPeerTimeouts = PeerSet::kMaxPeerTimeouts;
  static constexpr size_t kMaxStableRequests = PeerSet::kMaxStableRequests;
  static constexpr int32_t kGslbErrorNotJson = OpenPipeline::kGslbErrorNotJson;
  static constexpr int32_t kGslbErrorNoMetaUrl = OpenPipeline::kGslbErrorNoMetaUrl;
  static constexpr const char* kGslbTag = "base::gslb";
  static constexpr const char* kMetaTag = "base::meta";
  // Closing a channel whose meta held at least this many segments gives
  // the freed memory back to the system.
  static constexpr size_t kTrimMemorySegments = 10000;
  // The window factors of every kind's schedule (ms per second of
  // "p2pUrgentSize"): the window asked of a stable peer, and where other
  // peers begin, on a mobile network and otherwise.
  static constexpr int64_t kStableWindowFactorMobile = 1000;
  static constexpr int64_t kStableWindowFactor = 1500;
  static constexpr int64_t kOtherWindowFactorMobile = 1500;
  static constexpr int64_t kOtherWindowFactor = 2000;

  // parsedUrl is the URL text parsed. Nothing is owned; the manager and the
  // listener must outlive the channel's open life (until close).
  Channel(Type type, const std::string& urlText, const core::supernode::Url& parsedUrl, Manager& manager,
          boost::asio::io_context& io, logic::base::EventListener* listener);
  // Closes the channel.
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // What the channel is.
  Type type() const { return type_; }
  // "vod", "live", "download", "stream", or "unknown".
  const char* typeName() const;
  const std::string& id() const { return id_; }
  // The URL as the player sent it, and parsed (open adds query items).
  const std::string& urlText() const { return urlText_; }
  const core::supernode::Url& url() const { return url_; }
  // The player's request parameters (setParams).
  const json::Value& params() const { return params_; }
  const std::string& taskId() const { return taskId_; }
  uint32_t icpCode() const { return icpCode_; }
  const std::string& playerHistoryKey() const { return playerHistoryKey_; }
  // The manager's group and tag time, and whether a segment request made
  // the channel.
  int32_t groupType() const { return groupType_; }
  void setGroupType(int32_t group) { groupType_ = group; }
  int64_t urlTagTime() const { return urlTagTime_; }
  void setUrlTagTime(int64_t tagTime) { urlTagTime_ = tagTime; }
  bool openedBySegmentRequest() const { return openedBySegmentRequest_; }
  void setOpenedBySegmentRequest(bool bySegmentRequest) { openedBySegmentRequest_ = bySegmentRequest; }

  // Its life (engine clock, µs).
  bool opened() const { return opened_; }
  bool paused() const { return paused_; }
  int64_t createTime() const { return createTime_; }
  int64_t openTime() const { return openTime_; }
  int64_t activeTime() const { return activeTime_; }
  int64_t closeTime() const { return closeTime_; }
  // The first successful open answer, and the first piece stored.
  int64_t channelOpenedTime() const { return channelOpenedTime_; }
  int64_t mediaStartTime() const { return mediaStartTime_; }
  // The last round that tended the peers.
  int64_t lastCheckTime() const { return lastCheckTime_; }
  // Idle time after which the manager closes the channel, and switches its
  // peer-to-peer side off.
  int64_t maxSleepTime() const { return maxSleepTime_; }
  int64_t p2pIdleLimit() const { return p2pIdleLimit_; }
  int64_t peerReceiveTimeout() const { return peerReceiveTimeout_; }
  // The channel's slot among the environment's progress slots (-1 none).
  int32_t progressSlot() const { return progressSlot_; }
  // Other peers busy after the kind's last schedule round.
  int32_t otherPeerRequestCount() const { return otherPeerRequestCount_; }
  // The player's start position (ms, -1 none; "playpos" at open): an
  // on-demand channel starts fetching there. And its request times.
  int64_t playerInitialPosition() const { return playerInitialPosition_; }
  void setPlayerInitialPosition(int64_t position) { playerInitialPosition_ = position; }
  int64_t playerFlushTime() const { return playerFlushTime_; }
  int64_t playerFlushInterval() const { return playerFlushInterval_; }
  int64_t playerFlushMaxInterval() const { return playerFlushMaxInterval_; }
  // Stage reports already sent, one bit per act code.
  uint32_t stagesSent() const { return stagesSent_; }

  // Its parts and records.
  SegmentStore& store() { return store_; }
  const SegmentStore& store() const { return store_; }
  PeerSet& peers() { return peers_; }
  const PeerSet& peers() const { return peers_; }
  OpenPipeline& pipeline() { return pipeline_; }
  const OpenPipeline& pipeline() const { return pipeline_; }
  // What keeps the open from answering, for a player that waited long
  // enough: the pipeline's last failed try (a kind whose source reports its
  // state names what it waits for).
  virtual OpenPipeline::TryFailure openProblem() const { return pipeline_.lastFailure(); }
  // The store's meta.
  core::supernode::MetaData& meta() { return store_.meta(); }
  const core::supernode::MetaData& meta() const { return store_.meta(); }
  // The open answer.
  const OpenPipeline::Answer& answer() const { return pipeline_.answer(); }
  // The meta URL the pipeline asks.
  const std::string& metaUrl() const { return store_.meta().metaUrl; }
  // The channel's settings and results.
  core::supernode::Context& context() { return context_; }
  const core::supernode::Context& context() const { return context_; }
  StatData& stat() { return stat_; }
  const StatData& stat() const { return stat_; }
  tools::collector::ClientTraffic& traffic() { return traffic_; }
  const tools::collector::ClientTraffic& traffic() const { return traffic_; }
  // The channel's own announcement of what it holds, built anew when what it
  // holds changed since it was last built.
  protocol::base::Message& shareMessage();
  // What the channel holds changed: the share message is built anew when it
  // is next needed (a walk of every piece, so not for every piece stored).
  void rebuildShareMessage() { shareStale_ = true; }

  Manager& manager() { return manager_; }
  core::supernode::Enviroment& environment() { return environment_; }
  boost::asio::io_context& io() { return io_; }
  logic::base::EventListener* listener() const { return listener_; }
  const std::shared_ptr<core::supernode::HttpDownloader>& downloader() const { return downloader_; }
  const std::shared_ptr<protocol::base::Pool>& pool() const { return pool_; }
  const std::shared_ptr<UploadSchedule>& uploadSchedule() const { return uploadSchedule_; }
  const std::shared_ptr<tools::collector::ReportClient>& reportClient() const { return reportClient_; }

  // Its life.
  //
  // The base part of opening (always true); the kinds build and send their
  // load-balancing request after it.
  virtual bool open();
  // Stops everything, drops the transports and removes the channel's
  // segments from storage (a download channel keeps them). True.
  virtual bool close();
  // Pausing takes back what stable peers were asked for and switches
  // peer-to-peer off; resuming schedules again.
  bool pause();
  bool resume();
  // The player's request parameters (query items as a JSON object), the
  // environment's custom context parameters and the request headers.
  void setParams(const json::Value& params, const json::Value& globalParams,
                 const std::map<std::string, std::string>& headers);
  // Marks activity; a player's activity also brings peer-to-peer back.
  void activate(int64_t now, bool playerActive);
  void markPlayerRequest(int64_t now);
  // The content type of a 200 answer ("text/plain" in debug mode, else
  // "application/x-mpegURL"); a kind may also renew its body.
  virtual void fillContentType();
  // Posts schedule(shareOnly) onto the event loop.
  void postSchedule(bool shareOnly);
  virtual void onParamsChanged(const json::Value& params);

  // The state reports (texts pass through the log's redaction of secret
  // query values).
  //
  // The full diagnostic object. Options: "simple" (stop after the open's
  // times), "gslb" (add the load-balancing answer as "gslbData"),
  // "segmentStartWithPlayer" (list the meta from the urgent segment on) and
  // "maxDuration" (ms of segments listed; 300,000 when below 1 and listing
  // from the player). A kind adds its own members after the base's.
  virtual void stateJson(const json::Value& options, json::Value& out) const;
  // The short and the long object of the older task format.
  virtual void taskStateJson(const json::Value& options, json::Value& out) const;
  virtual void taskStateJsonFull(json::Value& out) const;
  bool activateP2p();
  bool deactivateP2p();
  bool isP2pActive() const;
  bool hasP2p() const;

  // The open pipeline's steps (the state is the pipeline's).
  //
  // Dispatches a finished request of the open pipeline by its tag; answers
  // of a request that is no longer current are logged and ignored.
  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;
  void requestGslb();
  virtual void requestMeta();
  void buildDirectNodeList();
  // Reads a load-balancing answer (text, or the downloader's body when the
  // text is empty); true when it names a meta URL.
  bool onGslbResponse(core::supernode::HttpDownloader* downloader, const std::string& text);
  // Work on a large meta alone, done on the playlist worker's thread once it
  // is read (none by default); it must not touch the channel.
  virtual core::supernode::PlaylistWorker::Then metaPreparation() const { return {}; }
  // Reads a meta answer into the meta on the loop; false when it is no
  // playlist or is beyond the playlist limits (*refusal then names the
  // bound).
  bool onMetaResponse(core::supernode::HttpDownloader* downloader, std::string* refusal = nullptr);
  void onGslbTimeout(const boost::system::error_code& error);
  virtual void onMetaTimeout(const boost::system::error_code& error);
  void onProtocolTimeout(const boost::system::error_code& error,
                         const std::shared_ptr<protocol::base::Manager>& manager);
  // Records the open answer (the body taken over) and tells the listener.
  // Ends the pipeline.
  void completeOpen(int32_t status, const std::string& text, std::string body);
  void chooseGslbServerAddress();
  void detectMetaMode();
  // Serves the meta from the environment's data cache ("key" of the meta
  // URL's query).
  void loadCachedMeta();
  // The pipeline's time-out: each cancels the open timer's pending wait.
  void armGslbTimer(int64_t milliseconds);
  void armMetaTimer(int64_t milliseconds);
  void armProtocolTimer(const std::shared_ptr<protocol::base::Manager>& manager, int64_t milliseconds);
  void cancelOpenTimer();
  // Arms a timer the kind owns to call onScheduleTimeout(timerType, &timer)
  // after the milliseconds (0 or less: 1 ms).
  void startTimer(int32_t timerType, core::common::EngineTimer& timer, int64_t milliseconds);

  // The kind's decisions.
  //
  // The kind's peer-to-peer side and piece scheduling.
  virtual bool openP2p() = 0;
  virtual void schedule(bool shareOnly) = 0;
  virtual void onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer);
  // Posted after every failed open answer; nothing in the base.
  virtual void onChannelError(int32_t code, const std::string& text);
  // Where the channel's segments are stored: the storage pool's data bucket
  // (null without a storage pool).
  virtual std::shared_ptr<core::storage::Bucket> bucket();
  // With apply, the segment becomes the player's and the urgent one.
  virtual void setUrgentSegment(int64_t now, bool apply, int64_t segmentId);
  // A player's read of the segment, before the urgent segment moves to it;
  // true when the kind answers it with nothing. The base reads every one.
  virtual bool onPlayerRead(int64_t segmentId);

  // The player's reads.
  //
  // The player's read of a segment (urgentId: the segment the player is
  // at, -1 for a read that is not the player's own); see SegmentStore::read
  // for pieceIndex, data and region. totalSize receives the segment's size
  // from the meta (0 when unknown). False only when the meta has segments
  // and none with this id. Every read but that of one piece that is not the
  // last of its segment is followed by a schedule round.
  bool readSegmentData(int64_t now, int64_t segmentId, int64_t urgentId, int32_t& pieceIndex, int64_t& totalSize,
                       std::string& data, core::storage::FileRegion* region = nullptr);
  // A read of stored piece pieceIndex that is not the player's own, as the
  // open file region of its bytes (SegmentStore::readPieceRegion), counted
  // as readSegmentData counts it. False, with the region invalid, when the
  // bytes must be read with readSegmentData.
  bool readPieceRegion(int64_t now, int64_t segmentId, int32_t pieceIndex, core::storage::FileRegion& region);
  // A player's wait for the segment (its request is pending at the local
  // server), for as long as the caller keeps the answer: the segment's
  // entry is never evicted and its fetch never cancelled for another
  // segment meanwhile (SegmentStore). Null once the channel is closed.
  std::shared_ptr<SegmentWait> waitForSegment(int64_t segmentId);
  // Counts the incomplete segments of the urgent window ("p2pUrgentSize").
  int32_t countUrgentPending();
  // The urgent window in ms: "p2pUrgentSize" x factor, or the urgent segment
  // and the next one when the urgent segment alone is that long.
  int64_t urgentWindow(int64_t factor) const;
  // Where the complete segments from the urgent one on end (ms of media).
  int64_t bufferedTime() const;
  // Publish the buffered time and the download rates to the channel's
  // progress slot.
  void updateProgress();
  void updateTraffic();

  // The transports (protocol::base::EventListener).
  void onSelectorOpen(int32_t code) override;
  void onProtocolManagerOpen(const std::shared_ptr<protocol::base::Manager>& manager, int32_t code) override;
  void onProtocolManagerClose(const std::shared_ptr<protocol::base::Manager>& manager) override;
  void onProtocolSessionOpen(const std::shared_ptr<protocol::base::Session>& session) override;
  void onProtocolSessionClose(const std::shared_ptr<protocol::base::Session>& session) override;
  void onProtocolSessionMessage(const std::shared_ptr<protocol::base::Session>& session,
                                protocol::base::Message& message) override;
  void onProtocolSessionStreamStatus(const std::shared_ptr<protocol::base::Session>& session,
                                     const protocol::base::SubStreamStatus& status) override;

  // What peers send.
  //
  // Checks and stores the pieces of a message from a session and tells the
  // listener of every newly stored piece. Answers the changes (newly stored
  // pieces and segments found dropped by the store).
  int32_t onPieceResponse(int64_t now, const std::shared_ptr<Peer>& peer, protocol::base::Message& message);
  // An announcement of another peer replaces what it announced before;
  // answers the number of newly set bits. The peer hears the channel's own
  // ranges in return, at most once per "p2pShareRangeInterval" seconds.
  int32_t onPeerRanges(int64_t now, const std::shared_ptr<Peer>& peer, protocol::base::Message& message);
  // Answers the pieces another peer asks for, one response per request, in
  // order: stored pieces with their bytes, the others without data. The
  // answer goes through the upload schedule when "p2pUploadLimit" is on.
  virtual void onPeerRequest(int64_t now, const std::shared_ptr<Peer>& peer,
                             const std::vector<protocol::base::PieceRequest>& requests);
  // Sends an answer to a peer, counting its bytes for the channel, the
  // traffic report and the peer.
  void sendPeerAnswer(Peer& peer, protocol::base::Message& answer, int64_t bytes);
  // The upload schedule's allowed speed, for the state reports.
  void setRestrictedSendSpeed(uint32_t speed);
  // Rebuilds the message's ranges from what is stored (one tn range of one
  // piece at 0 while uploads are off).
  void buildShareRanges(protocol::base::Message& message);
  // Sends the share message's ranges to every other peer that has not heard
  // them for "p2pShareRangeInterval" seconds.
  void announceRanges(int64_t now);
  // Each piece's owner count becomes the number of other peers that can
  // serve it (from the urgent segment on, or from the first).
  void countPieceOwners(bool fromUrgent);

  // The schedule steps every kind shares.
  //
  // A round's care of the peers: stale stable requests and silent peers
  // timed out, the ranges announced, both peer lists fastest first and the
  // traffic figures refreshed.
  void tendPeers(int64_t now);
  // Stable peers silent past the receive time-out, or busy behind the
  // urgent segment, and other peers' outstanding pieces (PeerSet).
  void checkPeerTimeouts(int64_t now);
  void checkPieceStableTimeout(int64_t now);
  // The window asked of a stable peer, and the media before other peers
  // are asked, by the network.
  int64_t stableWindow() const;
  int64_t otherWindow() const;
  // How many other peers may be busy: "p2pMaxUrgentRequestPieces" while the
  // urgent window is incomplete, else "p2pMaxParallelRequestPieces".
  int32_t otherPeerLimit() const;
  // Whether the stable peer receives slower than the urgent segment plays
  // ("cdnSlowThresholdRate").
  bool isStableSlow() const;
  // Asks the stable peer for the urgent window (PeerSet::requestUrgentWindow).
  int32_t requestUrgentWindow(const std::shared_ptr<Peer>& peer, int64_t urgentIndex, int64_t window, int64_t now);
  // Asks other peers for the pieces of one segment: the one routine of
  // every kind (PeerSet::requestFromOthers); a piece asked for before is
  // asked again after half of "p2pUrgentSize".
  int32_t requestFromOtherPeers(bool stableSlow, int32_t busy, int32_t limit, core::supernode::MetaSegment& segment,
                                int64_t now);

 protected:
  // For the kinds.
  core::supernode::Url& mutableUrl() { return url_; }
  void setMaxSleepTime(int64_t time) { maxSleepTime_ = time; }
  void setPlayerHistoryKey(const std::string& key) { playerHistoryKey_ = key; }
  void setOtherPeerRequestCount(int32_t count) { otherPeerRequestCount_ = count; }
  // A kind that stores no pieces says when its media began.
  void setMediaStartTime(int64_t time) { mediaStartTime_ = time; }
  // A new request replacing the one in flight (logged and closed as
  // cancelled); the channel hears its end. The caller starts it.
  core::supernode::HttpDownloader& newRequest(const char* tag);
  // newRequest for a playlist: refused while it arrives when it passes the
  // environment's playlist limits.
  core::supernode::HttpDownloader& newPlaylistRequest(const char* tag);
  // The cause a failed playlist request gives the player: "playlist too
  // large: ..." when it was refused for its size, else what went wrong.
  static std::string playlistFailureCause(const core::supernode::HttpDownloader& done);
  // The same for a load-balancing request: "load-balancing answer too large:
  // ...".
  static std::string gslbFailureCause(const core::supernode::HttpDownloader& done);
  // The channel's playlist readings (its open's meta, a kind's refreshes):
  // only the newest comes back.
  core::supernode::PlaylistReadings& metaReadings() { return metaReads_; }
  // The finished request in flight, taken over; null for any other.
  std::shared_ptr<core::supernode::HttpDownloader> takeRequest(core::supernode::HttpDownloader* done);
  // Logs the summary of the request in flight with the reason, closes and
  // drops it.
  void dropRequest(const char* reason);
  // Drops the request in flight that timed out after seconds and notes the
  // try's failure (its name look-up's, when that never answered); answers
  // the server it was connected to (kept in serverAddress), or the one known
  // before.
  std::string dropTimedOutRequest(std::string& serverAddress, int64_t seconds);
  // True the first time a stage report of that act code is due.
  bool firstStage(uint32_t act);
  std::shared_ptr<UploadSchedule> makeUploadSchedule();
  // The open timer, which kinds reuse as their schedule timer once open.
  core::common::EngineTimer& openTimer() { return openTimer_; }

 private:
  void onGslbCompleted(core::supernode::HttpDownloader& done);
  // The rest of the load-balancing step once the answer is read (on the
  // loop, or on the playlist worker); size: the body's; redirected: the
  // redirects its request followed, as the cause of a failure names them.
  void onGslbRead(core::supernode::GslbAnswerText read, size_t size, const std::string& url,
                  const std::string& redirected);
  void onMetaCompleted(core::supernode::HttpDownloader& done);
  // The rest of the open once the meta answer is read (on the loop, or on
  // the playlist worker): the answer the player gets. refusal: the bound a
  // playlist passed; source: the address the meta came from.
  void onMetaRead(bool read, const std::string& refusal, const std::string& source);
  // A load-balancing or meta try that failed before its time-out: the cause
  // is kept for the time-out's log line and recorded in the pipeline (with
  // the status the host gave, 0 for none), and the listener hears of it. The
  // next try waits for the time-out, so a failing server sees one request
  // per try interval.
  void noteEarlyFailure(int32_t status, const std::string& cause, bool definite = false);
  // A try that ran out of time (after seconds) with no earlier failure;
  // lookup names the request's name look-up that never answered, if so.
  void noteTimedOutTry(int64_t seconds, const std::string& lookup);
  // "timeout", or the cause of the early failure of the try just ended.
  std::string takeTryOutcome();
  // Copies cached segments of the storage pool's cache bucket into the
  // channel's bucket (on-demand channels, after a 200 answer).
  void preloadCachedSegments(int64_t now);
  // Adds what a read counted as played to the statistics and schedules when
  // it asks for it.
  void countRead(const SegmentStore::Read& read);

  const Type type_;
  const std::string urlText_;
  const std::string id_;
  Manager& manager_;
  core::supernode::Enviroment& environment_;
  boost::asio::io_context& io_;
  logic::base::EventListener* listener_;

  core::supernode::Url url_;
  json::Value params_;
  std::string taskId_;
  std::string playerHistoryKey_;
  uint32_t icpCode_ = 0;
  int32_t groupType_ = 0;
  bool openedBySegmentRequest_ = false;
  int64_t urlTagTime_ = 0;

  core::supernode::Context context_;
  SegmentStore store_;
  PeerSet peers_;
  OpenPipeline pipeline_;
  StatData stat_;
  tools::collector::ClientTraffic traffic_;
  std::shared_ptr<protocol::base::Message> shareMessage_;
  bool shareStale_ = false;

  bool opened_ = false;
  // The load-balancing answers and playlists read off the loop: a reading
  // that comes back after a newer one, or after the open, try or close that
  // dropped it, is dropped.
  core::supernode::PlaylistReadings gslbReads_;
  core::supernode::PlaylistReadings metaReads_;
  bool paused_ = false;
  int32_t progressSlot_ = -1;
  uint32_t stagesSent_ = 0;
  int64_t createTime_ = 0;
  int64_t openTime_ = 0;
  int64_t activeTime_ = 0;
  int64_t closeTime_ = 0;
  int64_t channelOpenedTime_ = 0;
  int64_t mediaStartTime_ = 0;
  int64_t lastCheckTime_ = 0;
  int64_t maxSleepTime_ = kDefaultMaxSleepTime;
  int64_t p2pIdleLimit_ = kP2pIdleLimit;
  int64_t peerReceiveTimeout_ = kPeerReceiveTimeout;
  int64_t playerInitialPosition_ = -1;
  int64_t playerFlushTime_ = 0;
  int64_t playerFlushInterval_ = 0;
  int64_t playerFlushMaxInterval_ = 0;
  int32_t otherPeerRequestCount_ = 0;
  // When the owners of pieces were last counted and when a range
  // announcement last led to a schedule.
  int64_t lastOwnerCountTime_ = 0;
  int64_t lastRangeScheduleTime_ = 0;

  core::common::EngineTimer openTimer_;
  core::common::EngineTimer protocolTimer_;
  // The one request of the pipeline in flight.
  std::shared_ptr<core::supernode::HttpDownloader> downloader_;
  // Why the current load-balancing or meta try failed early; empty while it
  // runs or when it timed out.
  std::string earlyFailure_;
  std::shared_ptr<protocol::base::Pool> pool_;
  std::shared_ptr<UploadSchedule> uploadSchedule_;
  std::shared_ptr<tools::collector::ReportClient> reportClient_;
};

}  // namespace logic::base
