#pragma once
// One content-delivery node of a channel. The channel sends piece requests
// (protocol::base::Message); the session groups them per segment, downloads
// one contiguous run of requested pieces at a time with an HTTP range
// request, cuts the body into pieces while it arrives, checks their sizes and
// offsets against the meta, and hands them back through
// EventListener::onProtocolSessionMessage.
//
// The primary session (index 0) fetches from the URLs of the channel's own
// meta. Every further session stands for one more node of the load-balancing
// answer: it first loads that node's playlist (after 5 s, then up to three
// requests of 10 s each), or attaches to a backup path of the channel's meta
// when its URL carries "__ozm_attach__=N".
//
// Requests the meta does not hold, and duplicates, are released at once (a
// response with piece id -1). A run that fails reports its pieces with empty
// data (at most ten such reports at once, then one per 5 s) and wakes the
// manager's idle sessions; a run that gets no byte for 30 s is abandoned
// and its pieces released. A run that failed early (refused, an error
// status, an empty or short body) leaves its segment alone for the rest of
// its 30 s: the next try of that segment waits, so a failing origin sees
// one request per segment per 30 s, while other segments go on. The bytes
// a whole segment of unknown size brought before its try ended early are
// kept, and its next try asks only for the rest. Event-loop
// thread only. While an answer keeps arriving without completing a piece
// (a whole segment of unknown size, a slow node), the channel hears a
// message without pieces once a second, so it does not take the node for
// silent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/playlist_worker.h"
#include "engine/core/supernode/url.h"
#include "engine/protocol/base/session.h"

namespace protocol::base {
class EventListener;
class Message;
class Pool;
}  // namespace protocol::base

namespace protocol::cdn {

class Manager;

// A run of pieces of one segment, pending or being downloaded.
struct RangeRequest {
  bool inFlight = false;
  int64_t segmentOffset = -1;  // the segment's offset in its resource; -1: a resource of its own
  int64_t rangeStart = -1;     // first byte asked for with "Range"; -1: no "Range"
  int64_t segmentId = -1;
  int32_t segmentSize = 0;
  int32_t runOffset = 0;  // offset of the run in the segment
  int32_t runLength = 0;  // bytes of the run; 0: the whole segment without "Range"
  int32_t deliveredBytes = 0;
  int32_t deliveredCount = 0;
  // Bytes of the whole segment kept from an earlier try that this run
  // continues with "Range: bytes=<resumeFrom>-".
  int64_t resumeFrom = 0;
  std::string url;
  std::vector<core::supernode::MetaPiece> pieces;  // in run order
};

class Session : public protocol::base::Session, public core::supernode::HttpDownloaderListener {
 public:
  enum TimerType : int32_t { kMetaTimer = 1, kRangeTimer = 2, kHoldTimer = 3 };

  static constexpr int32_t kRangeTimeoutMillis = 30000;
  static constexpr int64_t kMetaStartDelayMillis = 5000;
  static constexpr int64_t kMetaTimeoutMillis = 10000;
  static constexpr int32_t kMetaMaxTries = 3;
  static constexpr int64_t kDefaultSpeed = 200000;
  static constexpr int32_t kFailureReportsAtOnce = 10;
  static constexpr int64_t kFailureReportPauseMicros = 5000000;
  static constexpr int64_t kProgressNoteMicros = 1000000;

  // An empty url makes the primary session (index 0) on the channel's meta.
  Session(Manager& manager, const std::string& url, int32_t index);
  ~Session() override;

  void onTimer(int32_t timerType, core::common::EngineTimer* timer, const boost::system::error_code& error) override;
  int32_t open() override;
  int32_t close() override;
  // Takes the message's requests; ranges and responses are ignored. 1.
  int32_t send(protocol::base::Message& message) override;
  int64_t speed() const override { return speed_; }
  int64_t measureSpeed(int64_t nowMicros, bool busy) override;

  int32_t onHttpDownloadData(core::supernode::HttpDownloader* downloader) override;
  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;

  // Starts the meta fetch now unless the session is primary, connected, or
  // has fetched before.
  void triggerActive();

  bool primary() const { return primary_; }
  int32_t index() const { return index_; }
  // The session's meta: a node's own playlist; for the primary and an
  // attached session, the channel's header without segments (they read the
  // channel's segments).
  const core::supernode::MetaData& meta() const { return meta_; }
  const core::supernode::Url& nodeUrl() const { return nodeUrl_; }
  const RangeRequest& request() const { return request_; }
  const std::map<int64_t, RangeRequest>& pending() const { return pending_; }
  int32_t rangeTimeout() const { return rangeTimeout_; }
  // When the next try of a segment may start (µs, engine clock); 0: now.
  int64_t heldUntil(int64_t segmentId) const;

 private:
  // The owning manager and its pool; null once the manager is gone (the
  // session is closed by then).
  std::shared_ptr<Manager> cdnManager() const;
  protocol::base::Pool* pool() const;
  protocol::base::EventListener* listener() const;
  const char* kindName() const;
  std::string addressOf(const std::string& serverAddress) const;

  std::string chooseUrl(const core::supernode::MetaSegment& segment);
  void buildRun();
  void startNext();
  // Takes the first pending run whose segment is not held into request_;
  // false when none may start now (the hold timer then wakes startNext).
  bool takeNextPending();
  // The try of request_ failed before its time-out: hold its segment.
  void holdFailedSegment(const core::supernode::HttpDownloader& done);
  // True when request_ is a whole segment of one piece of unknown size.
  bool wholeUnknownSegment() const;
  // A try of such a segment ended before its end: keeps what it brought
  // (joined to what an earlier try kept) for the next try.
  void keepPartialBody(core::supernode::HttpDownloader& done);
  // A finished try: puts the kept bytes before the rest it brought; false
  // when its answer does not continue them.
  bool joinPartialBody(core::supernode::HttpDownloader& done);
  // Cuts every piece the body holds from deliveredCount on into the
  // message; at completion (final) a piece without size takes the whole body
  // and a short body ends the cutting with a log line.
  // final: the download is over and the last piece may take the body over.
  void cutPieces(core::supernode::HttpDownloader& downloader, protocol::base::Message& message, bool final);
  // Adds a response with empty data for every piece of the run from
  // deliveredCount on that is not complete.
  void addFailedPieces(protocol::base::Message& message) const;
  void releasePieces(int32_t count);
  void notify(protocol::base::Message& message);
  void startMetaFetch();
  // Reads the node's playlist the meta fetch brought into meta_: on the
  // pool's playlist worker when it has one (at once for a small one), then
  // onNodeMetaRead.
  void readNodeMeta(protocol::base::Pool& owner, core::supernode::HttpDownloader& done);
  // The node's playlist is in meta_: the session connects when it can serve.
  void onNodeMetaRead(const std::string& url, size_t size);
  void cleanPending();
  void dropDownloader(const char* reason);
  bool refusedUrl(const std::string& url) const;

  core::supernode::Url nodeUrl_;
  core::supernode::Url firstSegmentUrl_;
  core::supernode::MetaData meta_;
  std::shared_ptr<core::supernode::HttpDownloader> downloader_;
  core::common::EngineTimer timer_;
  RangeRequest request_;
  std::map<int64_t, RangeRequest> pending_;
  // The host the session's URLs came from: the channel's meta server for
  // the primary and attached sessions, the node for the others.
  std::string originHost_;
  bool primary_ = false;
  int32_t index_ = 0;
  int32_t metaTries_ = 0;
  // The node playlist's readings: one that comes back after the next fetch
  // or a close is dropped.
  core::supernode::PlaylistReadings metaReads_;
  // An attached session ("__ozm_attach__=N") fetches the channel's segments
  // from their backup path N (from their own URL when they list none).
  bool attached_ = false;
  int32_t attachPath_ = -1;
  int32_t failureReports_ = 0;
  int32_t rangeTimeout_ = kRangeTimeoutMillis;
  int64_t metaFetchTime_ = 0;
  int64_t speed_ = 0;
  int64_t windowStart_ = 0;
  int64_t windowBytes_ = 0;
  int64_t lastFailureReport_ = 0;
  // Segments whose last try failed early, with the engine time (µs) their
  // next try may start.
  std::map<int64_t, int64_t> heldUntil_;
  // What a whole segment's interrupted tries brought so far.
  struct PartialBody {
    int64_t segmentId = -1;
    std::string url;
    std::string bytes;
  };
  PartialBody partial_;
  // When the channel last heard that bytes are arriving (µs).
  int64_t lastProgressNote_ = 0;
  core::common::EngineTimer holdTimer_;
};

}  // namespace protocol::cdn
