#pragma once
// One stream the engine serves: the media URL a player (or a stream output)
// asked for, identified by the lower-case MD5 hex of that URL. This is the
// base of the channel kinds (on demand, live, real-time stream); the channel
// manager creates, keeps and closes channels.
//
// Every kind opens through the same pipeline here: the load-balancing
// ("GSLB") request that names the node holding the stream's meta (5 s per
// try, 100 tries), the meta request (8 s per try, 100 tries, rotating over
// the answer's node list), the parse of the meta into segments and pieces,
// the opening of the kind's peer-to-peer side (openP2p), and one answer for
// the waiting player: 200 with the local playlist, 302 "Moved" to the meta
// URL, or an error status with a short text. The answer is kept in the
// channel and announced to the listener with onChannelData(channel, -1, -1).
//
// A kind overrides open (building its load-balancing URL after the base
// open), openP2p and schedule. Fields are public: the kinds, the manager and
// the local server read and write them directly.
//
// Held by std::shared_ptr; every timer and posted call holds the channel and
// does nothing once it is closed. Event-loop thread only.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/kinds.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/url.h"
#include "engine/json/value.h"
#include "engine/logic/base/event_listener.h"
#include "engine/logic/base/stat_data.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/tools/collector/client_traffic.h"

namespace core::storage {
class Bucket;
class FileRegion;
}
namespace core::supernode {
class Enviroment;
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

class Manager;
class Peer;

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
  static constexpr int64_t kGslbTimeoutMillis = 5000;
  static constexpr int64_t kMetaTimeoutMillis = 8000;
  static constexpr int64_t kProtocolRetryMillis = 10000;
  // Requests of one step that may time out before the step fails.
  static constexpr int32_t kMaxTryTimes = 100;
  // The most bytes a stored piece may hold (a piece of unknown size is a
  // whole segment); the content-delivery download stops at the same bound.
  static constexpr int64_t kMaxPieceBytes = 64 << 20;
  // At most one owner count per second, and one schedule per 300 ms
  // triggered by range announcements (µs).
  static constexpr int64_t kOwnerCountInterval = 1'000'000;
  static constexpr int64_t kRangeScheduleInterval = 300'000;
  // What another peer may send in one message: each announced range sets
  // at most kMaxRangeBits bits, an announcement carries at most
  // kMaxAnnouncedRanges ranges and sets at most kMaxAnnouncedBits bits in
  // all (two full bitmaps); at most kMaxServedRequests requests are
  // answered, with at most kMaxServedBytes of data (the requests past that
  // get answers without data).
  static constexpr uint32_t kMaxRangeBits = 80'001;
  static constexpr size_t kMaxAnnouncedRanges = 1024;
  static constexpr int64_t kMaxAnnouncedBits = 2 * 80'001;
  static constexpr size_t kMaxServedRequests = 64;
  static constexpr int64_t kMaxServedBytes = 8 << 20;
  // Another peer whose outstanding piece timed out more often than this is
  // not asked for pieces.
  static constexpr int32_t kMaxPeerTimeouts = 5;
  // Requests of one message to a stable peer.
  static constexpr size_t kMaxStableRequests = 50;
  static constexpr int64_t kMinGslbReloadInterval = 120'000'000;  // µs
  // Load-balancing failures of our own: the answer was not a JSON object,
  // or it named no meta URL.
  static constexpr int32_t kGslbErrorNotJson = 52001;
  static constexpr int32_t kGslbErrorNoMetaUrl = 52002;
  static constexpr const char* kGslbTag = "base::gslb";
  static constexpr const char* kMetaTag = "base::meta";

  // parsedUrl is the URL text parsed. Nothing is owned; the manager and the
  // listener must outlive the channel's open life (until close).
  Channel(Type type, const std::string& urlText, const core::supernode::Url& parsedUrl, Manager& manager,
          boost::asio::io_context& io, logic::base::EventListener* listener);
  // Closes the channel.
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // "vod", "live", "download", "stream", or "unknown".
  const char* typeName() const;

  // Dispatches a finished request of the open pipeline by its tag; answers
  // of a request that is no longer current are logged and ignored.
  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;

  // The open pipeline's steps.
  virtual void requestGslb();
  virtual void requestMeta();
  // Direct meta mode: the meta URL is the channel URL itself, and the node
  // list holds that one node.
  virtual void buildDirectNodeList();
  // Reads a load-balancing answer (text, or the downloader's body when the
  // text is empty); true when it names a meta URL.
  virtual bool onGslbResponse(core::supernode::HttpDownloader* downloader, const std::string& text);
  virtual bool onMetaResponse(core::supernode::HttpDownloader* downloader);
  virtual void onGslbTimeout(const boost::system::error_code& error);
  virtual void onMetaTimeout(const boost::system::error_code& error);
  virtual void onProtocolTimeout(const boost::system::error_code& error,
                                 const std::shared_ptr<protocol::base::Manager>& manager);
  // Records the open answer and tells the listener. Ends the pipeline.
  virtual void completeOpen(int32_t status, const std::string& text, const std::string& body);
  // Arms a timer the kind owns to call onScheduleTimeout(timerType, &timer)
  // after the milliseconds (0 or less: 1 ms).
  virtual void startTimer(int32_t timerType, core::common::EngineTimer& timer, int64_t milliseconds);
  virtual void chooseGslbServerAddress();
  virtual void detectMetaMode();
  // Serves the meta from the environment's data cache ("key" of the meta
  // URL's query).
  virtual void loadCachedMeta();
  // Where the channel's segments are stored: the storage pool's data bucket
  // (null without a storage pool).
  virtual std::shared_ptr<core::storage::Bucket> bucket();

  // The kind's peer-to-peer side and piece scheduling.
  virtual bool openP2p() = 0;
  virtual void schedule(bool shareOnly) = 0;
  virtual void onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer);
  // Posted after every failed open answer; nothing in the base.
  virtual void onChannelError(int32_t code, const std::string& text);

  // Transport events (protocol::base::EventListener).
  void onSelectorOpen(int32_t code) override;
  void onProtocolManagerOpen(const std::shared_ptr<protocol::base::Manager>& manager, int32_t code) override;
  void onProtocolManagerClose(const std::shared_ptr<protocol::base::Manager>& manager) override;
  void onProtocolSessionOpen(const std::shared_ptr<protocol::base::Session>& session) override;
  void onProtocolSessionClose(const std::shared_ptr<protocol::base::Session>& session) override;
  void onProtocolSessionMessage(const std::shared_ptr<protocol::base::Session>& session,
                                protocol::base::Message& message) override;
  void onProtocolSessionStreamStatus(const std::shared_ptr<protocol::base::Session>& session, int32_t status) override;

  // The base part of opening (always true); the kinds build and send their
  // load-balancing request after it.
  virtual bool open();
  // Stops everything, drops the transports and removes the channel's
  // segments from storage (a download channel keeps them). True.
  virtual bool close();
  virtual bool pause();
  virtual bool resume();
  // The player's request parameters (query items as a JSON object), the
  // environment's custom context parameters and the request headers.
  virtual void setParams(const json::Value& params, const json::Value& globalParams,
                         const std::map<std::string, std::string>& headers);
  // Marks activity; a player's activity also brings peer-to-peer back.
  virtual void activate(bool playerActive);
  virtual void markPlayerRequest(int64_t now);
  // The content type of a 200 answer: "text/plain" in debug mode, else
  // "application/x-mpegURL".
  virtual void fillContentType();
  // Posts schedule(shareOnly) onto the event loop.
  virtual void postSchedule(bool shareOnly);
  virtual void onParamsChanged(const json::Value& params);
  virtual bool activateP2p();
  virtual bool deactivateP2p();
  virtual bool isP2pActive() const;
  virtual bool hasP2p() const;

  // The segment store and the player's reads.
  //
  // The player's read of a segment (urgentId: the segment the player is
  // at, -1 for a read that is not the player's own). pieceIndex is in and
  // out: -1 asks for the whole segment and comes back -1 with the whole
  // segment, or as the index of the last piece of the stored head of the
  // segment, or -1 with empty data when nothing is stored yet; n >= 0 asks
  // for piece n (empty data while it is missing; n at the piece count: the
  // whole stored entry). totalSize receives the segment's size from the
  // meta (0 when unknown). False only when the meta has segments and none
  // with this id. With a region, a whole stored segment asked for with -1
  // may come back as the open file region of its entry instead, with empty
  // data (when the bucket can hand one out); it counts as played all the
  // same.
  virtual bool readSegmentData(int64_t segmentId, int64_t urgentId, int32_t& pieceIndex, int64_t& totalSize,
                               std::string& data, core::storage::FileRegion* region = nullptr);
  // With apply, the segment becomes the player's and the urgent one.
  virtual void setUrgentSegment(bool apply, int64_t segmentId);
  // Counts the incomplete segments of the urgent window into
  // urgentIncompleteCount and answers it.
  virtual int32_t countUrgentPending();
  // The urgent window in ms: "p2pUrgentSize" x factor, or the urgent segment
  // and the next one when the urgent segment alone is that long.
  virtual int64_t urgentWindow(int64_t factor);
  // Where the complete segments from the urgent one on end (ms of media).
  virtual int64_t bufferedTime();
  // Publish the buffered time and the download rates to the channel's
  // progress slot.
  virtual void updateProgress();
  virtual void updateTraffic();
  // Checks and stores the pieces of a message from a session and tells the
  // listener of every newly stored piece. Answers the changes (newly stored
  // pieces and segments found dropped by the store).
  virtual int32_t onPieceResponse(int64_t now, const std::shared_ptr<Peer>& peer, protocol::base::Message& message);
  // Rebuilds the message's ranges from what is stored: the runs of stored
  // pieces per kind, or one tn range of one piece at 0 while uploads are off.
  virtual void buildShareRanges(protocol::base::Message& message);

  // The peers.
  //
  // The first stable peer with no pending request, or null.
  virtual std::shared_ptr<Peer> findIdleStablePeer();
  // Stable peers silent past the receive time-out (half of it for a meta not
  // of our own flavour) while they hold requests, or busy behind the urgent
  // segment, have their requests taken back; another peer's outstanding
  // piece is given up after the receive time-out.
  virtual void checkPeerTimeouts(int64_t now);
  // Pieces requested from a stable peer longer than the receive time-out ago
  // may be requested again.
  virtual void checkPieceStableTimeout(int64_t now);
  // Gives back the pieces requested from the peer with that serial number.
  virtual void releasePeerRequests(int64_t peerSerial);
  // Tells the peer to drop everything it was asked for.
  virtual void cancelPeerRequests(int64_t now, bool resetSpeed, const std::shared_ptr<Peer>& peer);
  // The first other peer that announced the piece, did not deliver it
  // wrongly before, has no piece outstanding and timed out at most
  // kMaxPeerTimeouts times; null when none.
  virtual std::shared_ptr<Peer> findPeerForPiece(core::common::PieceKind kind, int64_t pieceId);
  // Other peers with a piece outstanding.
  virtual int32_t countBusyPeers();
  // Whether the first stable peer with pending requests (speed 0 without
  // one) receives slower than the urgent segment's byte rate times
  // "cdnSlowThresholdRate". False when the urgent segment is unknown or has
  // no size or duration.
  virtual bool isStableSlow();
  // Each peer of the list measures its receive speed.
  virtual void refreshPeers(int64_t now, std::list<std::shared_ptr<Peer>>& peers);
  // Sends the share message's ranges to every other peer that has not heard
  // them for "p2pShareRangeInterval" seconds.
  virtual void announceRanges(int64_t now);
  // An announcement of another peer replaces what it announced before;
  // answers the number of newly set bits. The peer hears the channel's own
  // ranges in return, at most once per "p2pShareRangeInterval" seconds.
  virtual int32_t onPeerRanges(int64_t now, const std::shared_ptr<Peer>& peer, protocol::base::Message& message);
  // Answers the pieces another peer asks for, one response per request, in
  // order: stored pieces with their bytes, the others without data. The
  // answer goes through the upload schedule when "p2pUploadLimit" is on.
  virtual void onPeerRequest(int64_t now, const std::shared_ptr<Peer>& peer,
                             const std::vector<protocol::base::PieceRequest>& requests);
  // Each piece's shareInRanges becomes the number of other peers that can
  // serve it (from the urgent segment on, or from the first).
  virtual void countPieceOwners(bool fromUrgent);
  // A schedule round's care of the peers: stale stable requests and silent
  // peers timed out, the ranges announced, both peer lists fastest first and
  // the traffic figures refreshed.
  void tendPeers(int64_t now);
  // A request for a piece of the segment: kind 1 to a stable peer, 0 to
  // another peer.
  static protocol::base::PieceRequest pieceRequest(int32_t kind, const core::supernode::MetaSegment& segment,
                                                   const core::supernode::MetaPiece& piece);
  // Sends a stable peer a round's piece requests. A peer with nothing
  // pending, or none known, takes the first segment asked for as its first
  // pending one, whatever it delivered last.
  void sendStableRequests(const std::shared_ptr<Peer>& peer, protocol::base::Message& message, int64_t firstSegment,
                          int64_t now);
  // Asks the stable peer for the missing pieces of the first segment in the
  // urgent window (from urgentIndex, window ms long) that misses any, at
  // most kMaxStableRequests; nothing while a piece asked of a stable peer is
  // still on its way. Each piece is expected after the ones before it, by
  // its share of its segment's duration. Answers the pieces asked for.
  int32_t requestUrgentWindow(const std::shared_ptr<Peer>& peer, int64_t urgentIndex, int64_t window, int64_t now);
  // Asks another peer for one piece; the piece and the peer wait for it.
  void requestFromPeer(const std::shared_ptr<Peer>& peer, core::supernode::MetaSegment& segment,
                       core::supernode::MetaPiece& piece, int64_t now);

  // The pipeline's time-out: each cancels the open timer's pending wait.
  void armGslbTimer(int64_t milliseconds);
  void armMetaTimer(int64_t milliseconds);
  void armProtocolTimer(const std::shared_ptr<protocol::base::Manager>& manager, int64_t milliseconds);
  void cancelOpenTimer();

  Manager& manager() { return manager_; }
  core::supernode::Enviroment& environment() { return environment_; }
  boost::asio::io_context& io() { return io_; }
  logic::base::EventListener* listener() const { return listener_; }
  const std::shared_ptr<core::supernode::HttpDownloader>& downloader() const { return downloader_; }
  const std::shared_ptr<protocol::base::Pool>& pool() const { return pool_; }
  const std::shared_ptr<UploadSchedule>& uploadSchedule() const { return uploadSchedule_; }
  const std::shared_ptr<tools::collector::ReportClient>& reportClient() const { return reportClient_; }
  // The meta URL the pipeline asks (meta.metaUrl).
  const std::string& metaUrl() const { return meta.metaUrl; }

  Type type;
  int32_t groupType = 0;
  int32_t progressSlot = -1;
  std::string urlText;  // the URL as the player sent it
  std::string id;
  std::string taskId;
  std::string playerHistoryKey;
  std::string gslbRequestUrl;
  std::string gslbEncryptUrl;
  json::Value params;
  core::supernode::Context context;
  core::supernode::Url url;  // the channel URL; open adds parameters
  core::supernode::MetaData meta;
  StatData stat;
  tools::collector::ClientTraffic traffic;
  std::shared_ptr<protocol::base::Message> shareMessage;
  std::list<std::shared_ptr<Peer>> stablePeers;
  std::list<std::shared_ptr<Peer>> otherPeers;

  bool opened = false;
  bool paused = false;
  bool openedBySegmentRequest = false;
  bool redirectMode = false;
  bool directMetaMode = false;
  uint32_t icpCode = 0;

  // Engine clock, µs.
  int64_t createTime = 0;
  int64_t openTime = 0;
  int64_t activeTime = 0;
  int64_t lastCheckTime = 0;  // µs, the last round that tended the peers
  int64_t closeTime = 0;
  int64_t urlTagTime = 0;
  int64_t channelOpenedTime = 0;
  int64_t mediaStartTime = 0;
  int64_t maxSleepTime = kDefaultMaxSleepTime;
  int64_t p2pIdleLimit = kP2pIdleLimit;
  int64_t peerReceiveTimeout = kPeerReceiveTimeout;

  int32_t gslbTryTimes = 0;
  int32_t metaTryTimes = 0;
  int32_t gslbServerResponseCode = 0;  // -1: no answer came
  int32_t gslbServerErrorCode = -1;
  std::string gslbServerErrorDetails;
  std::string serverAddressOverride;  // connect address of the next request
  int32_t checksumServerResponseCode = 0;
  int32_t metaServerResponseCode = 0;  // -1: no answer came
  int64_t gslbReloadInterval = 0;      // µs
  int64_t gslbLoadTime = 0;
  int64_t checksumLoadTime = 0;
  int64_t metaLoadTime = 0;
  int64_t metaLastLoadTime = 0;
  int64_t firstSegmentLoadTime = 0;
  int32_t gslbReloadTimes = 0;
  int32_t metaLoadCount = 0;

  // The open answer.
  bool answered = false;
  int32_t metaResponseCode = 0;
  std::string metaResponseDetails;
  std::string metaResponseType;
  std::string metaResponseBody;  // the local playlist, the redirect URL or the text
  // When the owners of pieces were last counted and when a range
  // announcement last led to a schedule (engine clock, µs).
  int64_t lastOwnerCountTime = 0;
  int64_t lastRangeScheduleTime = 0;
  // Stage reports already sent, one bit per act code.
  uint32_t stagesSent = 0;

  // The player's position and skip range (ms) and the segments it concerns.
  int64_t playerInitialPosition = -1;
  int64_t playerSkipPosition = -1;
  int64_t playerSkipDuration = 0;
  int64_t playerSkipBeginSegmentId = -1;
  int64_t playerSkipEndSegmentId = -1;
  int64_t playerSkipInitSegmentId = -1;  // the first segment the player read
  bool playerSkipDone = false;           // the on-demand skip was applied
  int64_t playerSegmentId = -1;          // the segment the player asked for last
  int64_t urgentSegmentId = -1;          // the segment scheduling must fetch first
  int64_t urgentSegmentEndId = -1;       // the last segment of the urgent window
  int64_t urgentSegmentIndex = 0;        // its position in the meta
  int32_t urgentIncompleteCount = 0;
  // Other peers busy after the kind's last scheduling pass.
  int32_t otherPeerRequestCount = 0;
  int64_t completedSegmentId = -1;
  int64_t playerFlushTime = 0;
  int64_t playerFlushInterval = 0;
  int64_t playerFlushMaxInterval = 0;

 protected:
  // True the first time a stage report of that act code is due.
  bool firstStage(uint32_t act);
  // Logs the summary of the request in flight with the reason, closes and
  // drops it.
  void dropRequest(const char* reason);
  // Copies cached segments of the storage pool's cache bucket into the
  // channel's bucket (on-demand channels, after a 200 answer).
  void preloadCachedSegments();
  std::shared_ptr<UploadSchedule> makeUploadSchedule();
  void onGslbCompleted(core::supernode::HttpDownloader& done);
  void onMetaCompleted(core::supernode::HttpDownloader& done);

  core::common::EngineTimer openTimer_;
  core::common::EngineTimer protocolTimer_;
  // The one request of the pipeline in flight.
  std::shared_ptr<core::supernode::HttpDownloader> downloader_;

 private:
  Manager& manager_;
  core::supernode::Enviroment& environment_;
  boost::asio::io_context& io_;
  logic::base::EventListener* listener_;
  std::shared_ptr<protocol::base::Pool> pool_;
  std::shared_ptr<UploadSchedule> uploadSchedule_;
  std::shared_ptr<tools::collector::ReportClient> reportClient_;
};

}  // namespace logic::base
