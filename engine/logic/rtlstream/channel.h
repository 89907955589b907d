#pragma once
// The real-time stream channel: one live RTMP source that the engine relays
// to local outputs (HTTP FLV and MPEG-TS, RTP) and shares with other
// viewers. It stores no segments: the source's media arrive as FLV tag
// bodies, one media channel (track) per elementary stream, and leave again
// in play-time order through the fan-out (RTMPSourceForMultiMediaAdapter)
// that the outputs attach to.
//
// The source may split its stream into sub-streams. Payloads of the whole
// stream come from the stable peer (the RTMP source, through an RtlSession
// of the content-delivery manager); payloads of single sub-streams may come
// from other peers. Every payload gets a 64-bit play time (the source's
// 32-bit millisecond timestamp with a count of its wraps), is held for
// 1800 ms of play time and then dispatched, the oldest first (a peer's
// payload before the source's on a tie). A dispatch timer at the stream's
// largest frame interval flushes a track that stalled.
//
// Time bases. A publisher that reconnects to the source starts its clock
// again, and the channel then starts a new time base: the source's
// timestamps from then on map to play times that go on from the stream's
// newest, so the held payloads, the dispatch order and the outputs' clocks
// carry on, and the new session reaches the outputs after the hold time
// like any other media. The step is logged once. A source payload that
// steps back (not a wrap) right after new metadata starts the new time base
// at once. One that steps back by more than kTimeBaseRewindMillis, or as a
// sequence header, may be the first of a new session: it and the source's
// next payloads wait (kMaxRestartBytes and kMaxRestartPayloads at most)
// until every track that ran up to the step came among them, two at least,
// or their own clock went kRestartSpanMillis past the first (a track that
// no longer comes), which starts the new time base with them; a payload at
// or past its track's newest and near the old clock's front before that
// shows them to be late frames. Late payloads, stepping back or not, are
// dropped: the first is logged, and then a line at most every
// kLateLogMillis counts those that came since.
//
// Opening: with "debuglink" in the URL the URL without its query is the
// source; otherwise a signed load-balancing request names it. The channel
// then opens its transport pool, the stable peer's session asks the source
// for the whole stream, and the channel answers its opener with an SDP
// description of its tracks (200 "OK", "application/sdp") once the stream's
// metadata and the sequence headers of its tracks are known (or 1800 ms of
// the stream went by without them). An open that fails is answered with the
// cause, as "/play" answers ("502 - Stream not opened: connection refused by
// 127.0.0.1:1935"): 502 "Bad Gateway" at once when the source's connection
// ends before the stream began (refused, host name not found, not RTMP, a
// command or the stream refused, closed), and when the stream is not
// described 10 s after the pool opened, 504 "Gateway Timeout" naming what
// the source still waits for ("no stream cam from 127.0.0.1:1935 yet (no
// publisher?)"), or 502 when its only metadata was not AMF. A failed open
// ends every output first (a begun answer with its last chunk). Metadata
// that is not AMF never reaches the outputs.
//
// Sub-streams and peers. Each sub-stream comes either from the stable peer
// or from one other peer that serves it. A peer that says it can serve a
// sub-stream is first tried (a detection: its media flow through a
// PeerDetector for the hold time, and count); one that kept up is applied:
// it serves the sub-stream and the source stops sending it. A serving peer
// that lags a check interval more than before, says it can no longer serve,
// or goes, is dropped: the sub-stream switches to another peer that passed
// a trial, or goes back to the source. A source that lags is rotated behind
// the next stable peer; one that timed out more than 3 times is dropped and
// the load balancer (or the source) asked again. The channel in turn shares
// one sub-stream, its upload sub-stream, with up to as many peers as there
// are sub-streams, once its tracks hold 5.4 s of it.
//
// Peers are not trusted. Their statuses are checked against the sub-stream
// count. Their payloads pass the source's checks (channel index, sub-stream
// range); a payload of a sub-stream older than its track's newest of that
// sub-stream, or taken before (the source and a peer on trial both send
// it), is dropped, and so is a peer's payload a minute or more away from
// the stream's newest play time. Their media is not authenticated, though:
// a peer serving a sub-stream can send forged frames of that sub-stream,
// which reach the outputs; signing sub-streams is left to the stream's
// source.
//
// Transport sessions are handed sink(), a logic::base::Media that forwards
// to the channel's media operations below. Held by std::shared_ptr;
// event-loop thread only.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/timer.h"
#include "engine/core/media/media.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/rtlstream/metadata_from_rtmp.h"
#include "engine/logic/rtlstream/multi_media_adapter.h"

namespace logic::base {
class Peer;
}

namespace logic::rtlstream {

class TSRunWriter;

// Registers the real-time stream channel as the channel manager's maker for
// logic::base::Channel::kStream. Call once, before the engine starts.
void registerChannelKind();

class Channel : public logic::base::Channel, public MetadatafromRTMP {
 public:
  static constexpr int32_t kScheduleTimer = 1;
  // Hold time: the dispatch delay, and the period of the schedule (ms).
  static constexpr uint32_t kHoldMillis = 1800;
  // How much of the upload sub-stream each track keeps (ms).
  static constexpr uint32_t kHistoryWindowMillis = 30000;
  // The open waits this long for the stream's metadata once the pool opened.
  static constexpr int64_t kOpenTimeoutMillis = 10000;
  // A track is stalled once its newest payload is this much (ms) plus its
  // frame interval behind the estimated play time.
  static constexpr uint32_t kStallMarginMillis = 10;
  // Frame intervals (ms) of tracks whose metadata gives none.
  static constexpr uint32_t kDefaultVideoInterval = 30;
  static constexpr uint32_t kDefaultAudioInterval = 20;
  // No stable peer: the load balancer (or the source) is asked again at
  // most this often (µs).
  static constexpr int64_t kCdnRefreshInterval = 5'000'000;
  // How long after the service's clock a load-balancing signature holds (s).
  static constexpr int64_t kSignatureLifetime = 300;
  static constexpr uint32_t kNoUploadSubStream = 0xFFFF;
  // The peer-to-peer resource id is the stream id followed by this.
  static constexpr const char* kResourceSuffix = "_stream_v1_1.3m3u8_12272000";
  // Payload bytes the tracks' queues may hold in all; past it a payload is
  // dropped (a source whose timestamps do not advance would fill them).
  static constexpr uint64_t kMaxQueuedBytes = 64u << 20;
  // A source timestamp more than this (ms) behind its track's newest starts
  // a new time base.
  // Decisions 37 and 80.
  static constexpr uint32_t kTimeBaseRewindMillis = 3000;
  // The first payload of a new time base lands this much (ms) past the
  // stream's newest play time plus the stream's largest frame interval, or
  // its own timestamp past it when that is smaller (a session that starts
  // its clock at 0 keeps its first frames' spacing; payloads of other
  // tracks a little older than the first still land after the old ones).
  static constexpr uint32_t kTimeBaseLeadMillis = 1000;
  // What may wait to show whether the source started again: bytes, and how
  // far its own clock may go past the first of them before it counts as a
  // new session.
  static constexpr uint64_t kMaxRestartBytes = 4u << 20;
  static constexpr size_t kMaxRestartPayloads = 4096;
  static constexpr uint32_t kRestartSpanMillis = 1000;
  // How long after outputs that held much memory went it is given back.
  static constexpr int64_t kTrimDelayMillis = 1000;
  // Late payloads are counted in a line at most this often (engine clock).
  static constexpr int64_t kLateLogMillis = 10000;

  // Peers: a peer or stable peer that timed out more often than this is
  // closed or dropped; one that timed out is not tried again for the
  // cool-down; a peer's passed trial expires after the passed expiry of
  // silence; a peer hears again that it may ask for the upload sub-stream
  // after the notice interval (ms).
  static constexpr int32_t kTimeoutLimit = 3;
  static constexpr int64_t kCoolDownMillis = 60000;
  static constexpr int64_t kPassedExpiryMillis = 120000;
  static constexpr int64_t kNoticeIntervalMillis = kCoolDownMillis + 3000;
  // Stream-control orders (protocol::base::StreamControl::operation).
  static constexpr int32_t kHello = 0;
  static constexpr int32_t kRequest = 1;
  static constexpr int32_t kSetSink = 2;
  static constexpr int32_t kStop = 3;
  static constexpr int32_t kDrop = 4;

  using PayloadEntry = std::pair<uint64_t, logic::base::PayloadBufferPtr>;
  using PeerPtr = std::shared_ptr<logic::base::Peer>;

  // One media channel of the stream.
  struct Track {
    uint32_t type = 0;
    // Payloads of sub-streams from peers, by play time (equal play times in
    // arrival order), and of the whole stream from the source, in arrival
    // order.
    std::multimap<uint64_t, logic::base::PayloadBufferPtr> peerQueue;
    std::deque<PayloadEntry> sourceQueue;
    // Payloads of the upload sub-stream, in play-time order, trimmed to the
    // history window.
    std::deque<PayloadEntry> uploadHistory;
    // The source's clock on this track in the current time base: the wraps
    // of its 32-bit timestamp (high 32 bits) and the largest timestamp seen
    // (low 32 bits); 0 until the time base's first payload of the track.
    uint64_t sourceTime = 0;
    // The track's newest play time: the time base plus its source time.
    uint64_t playTime = 0;
    // The newest timestamp the source itself (not a peer) sent on the track
    // in the current time base, if any.
    uint32_t lastSourceTimestamp = 0;
    bool sourceSeen = false;
    uint32_t sampleInterval = 0;  // ms
    bool delivered = false;       // a payload came
  };

  // One sub-stream: who serves it (none: the source), how far it got, by
  // how many check intervals it lagged at the last check, and whether a
  // peer is being tried for it.
  struct StreamStatus {
    // How far one track of the sub-stream got, and the payloads taken at
    // that play time (a payload that comes again is dropped).
    struct TrackProgress {
      bool seen = false;
      uint64_t playTime = 0;
      std::vector<logic::base::PayloadBufferPtr> atPlayTime;
    };
    PeerPtr peer;
    uint64_t newestPlayTime = 0;
    uint32_t missed = 0;
    bool detecting = false;
    std::vector<TrackProgress> tracks;
  };

  // A trial of a peer's sub-stream: the peer is asked to send it here from
  // a play time on, and the payloads go on to the channel (and count) while
  // the detector notes the newest play time received. Logs as PeerFilter.
  class PeerDetector final : public logic::base::Media {
   public:
    explicit PeerDetector(Channel& owner);
    ~PeerDetector() override;

    bool supportSubStream() override;
    bool isThreadSafe() override;
    bool acceptSharedPayload() override;
    void pushPayload(const logic::base::PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                     uint32_t subStream) override;
    using logic::base::Media::pushPayload;
    // Stops the trial.
    void close() override;

    // Asks the peer for its sub-stream from the play time mark; false when
    // its session refused (the detector then holds no peer).
    bool start(const PeerPtr& peer, uint64_t mark);
    // The peer's media go to the channel directly from now on.
    void handOver();
    // The peer stops sending.
    void stop();
    // A payload of the peer at this play time reached the channel.
    void notePlayTime(uint64_t playTime);

    const PeerPtr& peer() const { return peer_; }
    int32_t subStream() const { return subStream_; }
    uint64_t mark() const { return mark_; }
    uint64_t lastPlayTime() const { return lastPlayTime_; }
    int64_t startTime() const { return startTime_; }

   private:
    Channel& owner_;
    PeerPtr peer_;
    int32_t subStream_ = -1;
    uint64_t mark_ = 0;
    uint64_t lastPlayTime_ = 0;
    int64_t startTime_ = 0;
  };

  Channel(const std::string& urlText, const core::supernode::Url& parsedUrl, logic::base::Manager& manager,
          boost::asio::io_context& io, logic::base::EventListener* listener);
  ~Channel() override;

  // The base open, then the URL's "stream_id", "p2prole" and "debuglink",
  // and the signed load-balancing request (or, with "debuglink", the
  // source at once).
  bool open() override;
  // The base close; the timers stop, the queues empty and every output is
  // told the stream ended.
  bool close() override;
  // Opens the transport pool (or, once answered, renews its
  // content-delivery side); 500 "Internal Protocol Failed" without a pool.
  void requestMeta() override;
  // No answer in time: 504 naming what the source waits for (502 after
  // metadata that was not AMF).
  void onMetaTimeout(const boost::system::error_code& error) override;
  // What keeps the open from answering: metadata that was not AMF, else
  // what the stable peer's session waits for, else the last failure.
  logic::base::OpenPipeline::TryFailure openProblem() const override;
  // Reopens the peer-to-peer side for the stream's resource id and answers
  // the opener with the SDP of the tracks.
  bool openP2p() override;
  // The periodic round (every 1800 ms): keeps the channel active while
  // outputs are attached; closes peers that timed out too often, applies
  // peers that passed a trial, starts trials and tells peers that they may
  // ask for the upload sub-stream; unless shareOnly, checks the sub-streams
  // when the stream stalled, measures the peers, drops a stable peer that
  // timed out too often and asks for a new one (at most every 5 s) when none
  // is left.
  void schedule(bool shareOnly) override;
  void onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) override;
  // A stable session's peer is filed; the first one is asked for the whole
  // stream. Another peer hears which sub-stream this engine shares and
  // whether it may ask for it.
  void onProtocolSessionOpen(const std::shared_ptr<protocol::base::Session>& session) override;
  // The session's peer leaves its trial, the upload peers and the
  // sub-stream it served. The last stable session ending before the answer
  // fails the open with its problem.
  void onProtocolSessionClose(const std::shared_ptr<protocol::base::Session>& session) override;
  void onProtocolManagerClose(const std::shared_ptr<protocol::base::Manager>& manager) override;
  // What another peer said: it can or cannot serve a sub-stream, it asks
  // for or gives up the upload sub-stream, a thumb.
  void onProtocolSessionStreamStatus(const std::shared_ptr<protocol::base::Session>& session,
                                     const protocol::base::SubStreamStatus& status) override;

  // An output joins (detach false) or leaves the fan-out. MPEG-TS outputs
  // (TSHttpOut) join the stream's one TS writer instead, which joins the
  // fan-out with the first of them and leaves it with the last. Outputs
  // that left with many bytes unsent have the memory given back to the
  // system (off the event loop) a second later, or, when the channel has
  // closed, as its last output leaves.
  void attachOutput(logic::base::Media* output, bool detach);

  // The media sink transport sessions deliver into.
  logic::base::Media& sink();

  // The media operations (what the source and peers deliver).
  //
  // The channel types: they size the tracks before the answer; afterwards
  // a different count is only logged.
  void setChannels(uint32_t count, const uint32_t* types);
  // The sub-stream count; picks the upload sub-stream when "p2prole" named
  // none below it.
  void setSubStreamCnt(uint32_t count);
  // Per-channel configuration: not used by this channel (logged before the
  // answer).
  void updateMeta(uint32_t channel, const uint8_t* data, uint32_t length);
  // The onMetaData values: the metadata, the tracks' frame intervals, and
  // the answer once the tracks are known.
  void updateMeta(const uint8_t* data, uint32_t length);
  // One payload of a track, of a sub-stream or of the whole stream
  // (logic::base::kNoSubStream).
  void pushPayload(const logic::base::PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream);
  // Raw bytes are never this channel's entry: logged and ignored.
  void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp, uint32_t subStream);

  // Peer selection.
  //
  // Starts a trial of the peer's sub-stream from the newest play time.
  void addPeerDetector(const PeerPtr& peer);
  // Checks the stream at play time T: trials that ran for the hold time
  // end (the peer passed when it kept within a check interval of T); a
  // serving peer whose sub-stream lags more check intervals than at the
  // last check is dropped; a lagging source is rotated. byTimeout: the
  // stream stalled (every sub-stream is checked).
  void investigate(uint64_t playTime, bool byTimeout);
  // The peer serves its sub-stream and the source stops sending it; false
  // when the sub-stream has a serving peer.
  bool applyPeer(const PeerPtr& peer);
  // The sub-stream's serving peer stops; the sub-stream switches to a peer
  // that passed a trial, else goes back to the source.
  void dropPeer(uint32_t subStream);
  // Asks the front stable peer for the whole stream (minus the sub-streams
  // peers serve).
  void requestFromStablePeer();
  // The front stable peer pauses and goes to the back; the next one is
  // asked for the stream.
  void rotateStablePeer();

  const std::string& streamId() const { return streamId_; }
  bool debugLink() const { return debugLink_; }
  uint32_t uploadSubStream() const { return uploadSubStream_; }
  uint32_t subStreamCount() const { return subStreamCount_; }
  uint32_t uploadLimit() const { return uploadLimit_; }
  uint32_t detectorLimit() const { return detectorLimit_; }
  uint32_t readyBits() const { return readyBits_; }
  uint32_t maxSampleInterval() const { return maxSampleInterval_; }
  uint32_t checkInterval() const { return checkInterval_; }
  uint64_t newestPlayTime() const { return newestPlayTime_; }
  // What the current time base adds to a source time (modulo 2^64).
  uint64_t timeBase() const { return timeBase_; }
  uint32_t dispatchStage() const { return dispatchStage_; }
  const std::vector<Track>& tracks() const { return tracks_; }
  const std::vector<StreamStatus>& subStreams() const { return subStreams_; }
  size_t outputCount() const;
  uint64_t queuedBytes() const { return queuedBytes_; }
  // Source payloads dropped as late so far.
  uint64_t lateDropped() const { return lateDropped_; }
  // Source payloads waiting to show whether the source started again.
  size_t restartHeld() const { return restart_.held.size(); }
  const std::list<PeerPtr>& uploadPeers() const { return uploadPeers_; }
  const std::list<std::unique_ptr<PeerDetector>>& detectors() const { return detectors_; }

 private:
  class Source;

  // The answer is due: the metadata is known and every track delivered (or
  // the stream ran for the hold time without that).
  void initWhenReady();
  void initFromSource();
  // The open failed: every output ends, and the opener hears the status
  // with "<status> - Stream not opened: <cause>".
  void failOpen(int32_t status, const std::string& cause);
  // The source's URL without its query (which may hold a signature).
  std::string sourceText() const;
  // Hands the track's payloads held past the hold time before playTime to
  // the outputs.
  void dispatchChannel(uint32_t index, uint64_t playTime);
  void armDispatch(uint32_t stage);
  void dispatchByTimeout(uint32_t stage);
  // pushPayload's work; trial: the detector of the peer on trial the
  // payload comes from, or null. A trial's detector hears the payload's play
  // time (also of one the source sent too) before the trials are checked,
  // unless the payload was refused for its index or sub-stream, or came a
  // minute or more away from the stream's newest play time. The check may
  // destroy that detector.
  // Decision 26.
  void takePayload(const logic::base::PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream, PeerDetector* trial);
  // What a source payload's timestamp means for the time base.
  // Decisions 37 and 80.
  enum class SourceClock { kOn, kNewBase, kHeld, kRestart };
  SourceClock checkSourceClock(uint32_t channel, uint32_t timestamp, const logic::base::PayloadBufferPtr& payload,
                               uint32_t subStream, int64_t now);
  // Outputs went: the memory they held goes back to the system
  // kTrimDelayMillis later, off the event loop.
  void trimLater();
  // The payloads that waited start a new time base and are taken.
  void restartTimeBase(int64_t now);
  // The payloads that waited were late after all.
  void cancelRestart(int64_t now);
  // A late source payload is dropped (counted and logged now and then).
  // Decision 80.
  void dropLate(uint64_t playTime, uint64_t current, int64_t now);
  void logLateCount(int64_t now);
  // Maps the source's timestamps from here on so that timestamp lands just
  // past the newest play time; every track counts its source time afresh.
  // Decisions 37 and 80.
  void beginTimeBase(uint32_t channel, uint32_t timestamp, int64_t now);
  // Less than a minute (twice the history window) away from the newest
  // play time.
  bool nearStream(uint64_t playTime) const;
  // Whether a payload of a sub-stream is new: not older than the track's
  // newest of the sub-stream, not one taken before.
  bool acceptSubStreamPayload(uint32_t subStream, uint32_t channel, uint64_t playTime,
                              const logic::base::PayloadBufferPtr& payload);
  // Sends a payload of the upload sub-stream to every upload peer.
  void uploadPayload(uint32_t channel, const logic::base::PayloadBufferPtr& payload, uint32_t timestamp);
  bool validSubStream(int64_t subStream) const {
    return subStream >= 0 && subStream < static_cast<int64_t>(subStreamCount_);
  }
  // Sends the peer a stream-control order; whether its session took it.
  bool sendOrder(const PeerPtr& peer, int32_t operation, int32_t mark, int64_t subStream, logic::base::Media* sink,
                 bool oneSubStream);
  // A hello naming the upload sub-stream.
  bool sendHello(const PeerPtr& peer, bool available);
  // The peer leaves its trial, the upload peers and the sub-stream it
  // serves (its session is gone or going).
  void forgetPeer(const PeerPtr& peer);
  // Closes the other peer's session and drops it.
  void closeOtherPeer(const PeerPtr& peer);
  void removeQueued(const logic::base::PayloadBufferPtr& payload);
  std::shared_ptr<logic::base::Peer> frontStablePeer() const;

  std::unique_ptr<Source> source_;
  std::string streamId_;
  bool debugLink_ = false;
  bool initialized_ = false;
  // The only metadata so far was not AMF.
  bool badMetadata_ = false;
  core::common::EngineTimer dispatchTimer_;
  core::common::EngineTimer scheduleTimer_;
  // Gives memory back to the system a while after outputs that held much of
  // it went (once for a burst of them).
  core::common::EngineTimer trimTimer_;
  bool trimArmed_ = false;
  std::vector<Track> tracks_;
  std::vector<StreamStatus> subStreams_;
  uint32_t subStreamCount_ = 0;
  uint32_t detectorLimit_ = 0;
  uint32_t uploadSubStream_ = kNoUploadSubStream;
  uint32_t uploadLimit_ = 0;
  uint32_t readyBits_ = 0;
  uint32_t holdTime_ = kHoldMillis;
  uint32_t historyWindow_ = kHistoryWindowMillis;
  uint32_t maxSampleInterval_ = 0;
  uint32_t checkInterval_ = kHoldMillis + 2;
  uint32_t lagDivisor_ = 1;
  int64_t lastCdnRefresh_ = 0;
  int64_t lastRefresh_ = 0;
  uint64_t newestPlayTime_ = 0;
  uint64_t timeBase_ = 0;
  // Metadata came after the stream began: a new publisher session may be
  // opening. The next source payload decides.
  bool sessionHint_ = false;
  // Source payloads that stepped back, waiting to show a new session.
  struct Restart {
    struct Held {
      logic::base::PayloadBufferPtr payload;
      uint32_t channel = 0;
      uint32_t timestamp = 0;
      uint32_t subStream = 0;
    };
    bool active = false;
    std::vector<Held> held;
    uint64_t bytes = 0;
    // The tracks whose payloads came since, and those that ran up to
    // within kTimeBaseRewindMillis of the old clock's front.
    std::vector<bool> back;
    std::vector<bool> running;
    uint32_t front = 0;   // the old clock's newest timestamp
    uint32_t newest = 0;  // the newest timestamp among those waiting
  };
  Restart restart_;
  uint64_t lateDropped_ = 0;
  uint64_t lateUnlogged_ = 0;
  uint64_t lateBehind_ = 0;  // ms, the last late payload's distance
  int64_t lateLoggedAt_ = 0;
  bool lateLogged_ = false;
  uint64_t firstPlayTime_ = 0;
  uint64_t lastCheckPlayTime_ = 0;
  uint32_t dispatchStage_ = 0;
  uint64_t stageStartPlayTime_ = 0;
  int64_t stageStartClock_ = 0;
  uint64_t queuedBytes_ = 0;
  bool queueFullLogged_ = false;
  uint64_t expectedPlayTime_ = 0;
  int64_t lastInvestigation_ = 0;
  int64_t lastLimitNotice_ = 0;
  std::list<PeerPtr> uploadPeers_;
  std::list<std::unique_ptr<PeerDetector>> detectors_;
  // The MPEG-TS writer the TS outputs share (a sink of the fan-out while
  // one is attached).
  std::shared_ptr<TSRunWriter> tsWriter_;
  // The latest sequence headers the source sent (they describe the tracks
  // in the answer before they reach the outputs).
  logic::base::PayloadBufferPtr videoSequenceHeader_;
  logic::base::PayloadBufferPtr audioSequenceHeader_;
};

}  // namespace logic::rtlstream
