#pragma once
// The live channel: one live stream ("stream_id" in the URL, or a "stream"
// request). Its open signs the load-balancing request with a key that
// expires five minutes after the service's clock ("tm", and "key" = MD5 of
// "<stream_id>,<tm>,<secret>" with the platform's signing secret from the
// manager's key store), then loads the stream's playlist from the absolute
// time the player is placed at ("abtimeshift"). From then on a 5 s live
// timer keeps the playlist moving: every tick asks the meta again from the
// newest known segment on and merges the new segments in, or, once the
// load-balancing answer has expired, asks the load balancer again (keeping
// the segments in a backup meta and merging them back when the stream's
// peer-to-peer group stayed the same). Segments older than the kept window
// leave the meta and the storage bucket. The player is answered with a
// window of the playlist that ends at its pseudo play time: the stream's
// current time when the meta was first asked, plus the time since, minus
// the play offset.
//
// Its schedule splits the work between peers: the urgent window near the
// player goes to one idle content-delivery session (stable peer), at most
// 50 piece requests a message and one message a round; pieces beyond it go
// one at a time to other peers; and a "random fetch" asks the stable peer
// for a share of the pieces no other peer has, so that the channel has
// something to share.
//
// Held by std::shared_ptr; event-loop thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/meta.h"
#include "engine/logic/base/channel.h"

namespace logic::live {

// Registers the live channel as the channel manager's maker for
// logic::base::Channel::kLive. Call once, before the engine starts.
void registerChannelKind();

class Channel : public logic::base::Channel {
 public:
  // The live timer's type (meta refreshes and load-balancing reloads).
  static constexpr int32_t kLiveTimer = 0;
  static constexpr const char* kLiveMetaTag = "live::meta";
  static constexpr int32_t kDefaultPlayOffset = 120;       // s
  static constexpr int64_t kDefaultMaxTimeLength = 200;    // s
  static constexpr int32_t kDefaultRefreshInterval = 5000;  // ms
  // How long after the service's clock a load-balancing signature holds (s).
  static constexpr int64_t kSignatureLifetime = 300;
  // How long a change of the peer-to-peer group waits for the urgent
  // segments to complete (µs).
  static constexpr int64_t kGroupChangeWait = 120'000'000;
  // At most this much of the skipped media moves the pseudo play time (s).
  static constexpr int64_t kMaxSkipSeconds = 60;

  Channel(const std::string& urlText, const core::supernode::Url& parsedUrl, logic::base::Manager& manager,
          boost::asio::io_context& io, logic::base::EventListener* listener);
  ~Channel() override;

  // The base open, then the signed load-balancing request.
  bool open() override;
  // Cancels the live timer and closes; the backup meta's segments leave the
  // bucket too.
  bool close() override;
  // Refresh answers (tag "live::meta") are read here, the rest by the base.
  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;
  // The meta request with the time-shift query; the first one of an open
  // also reads the stream's times from the load-balancing answer.
  void requestMeta() override;
  // The first segment the player asks for also fixes how much media lies
  // before it (liveSkipSegmentTime).
  void setUrgentSegment(int64_t now, bool apply, int64_t segmentId) override;
  std::shared_ptr<core::storage::Bucket> bucket() override;
  bool openP2p() override;
  void schedule(bool shareOnly) override;
  void onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) override;
  // A 200 answer gets the playlist window at the current pseudo play time.
  void fillContentType() override;
  // The base's state report, then the live members.
  void stateJson(const json::Value& options, json::Value& out) const override;

  // Signs the load-balancing query (a new "tm" and "key" unless the URL
  // holds a valid pair and force is false) and adds the live parameters.
  void buildGslbQuery(bool force);
  // The meta URL with this request's time-shift items.
  std::string timeShiftQuery(int64_t now);
  // A live timer tick: the next meta refresh, or a new load-balancing
  // request once the last answer expired.
  void reloadGslb();
  // Reads a refresh answer (a large one on the playlist worker), merges it
  // into the meta and counts it, or moves to the next node.
  void readRefresh(core::supernode::HttpDownloader& done);
  // Reads a refresh answer on the loop (taking its body) and merges it into
  // the meta; false when it is no playlist or is beyond the playlist limits.
  bool parseMeta(core::supernode::HttpDownloader* downloader);
  // An empty meta of this channel's kind and ids, for a refresh from url.
  core::supernode::MetaData freshMeta(const std::string& url);
  // Folds a read refresh into the meta; false when it was no playlist or
  // was refused (refusal names the bound); url and size for the log.
  bool mergeMeta(core::supernode::MetaData& fresh, bool read, const std::string& refusal, const std::string& url,
                 size_t size);
  // Drops the segments older than the kept window from the meta and the
  // bucket, and the oldest beyond the playlist limits' maxSegments.
  void expireSegments();
  // Moves the next meta request to another node of the load-balancing
  // answer.
  void onMetaError();
  // Reads the stream's times from the load-balancing answer, as the first
  // meta request of an open does.
  void readStreamTimes(int64_t now);
  // The player's pseudo play time (Unix seconds of the stream).
  int64_t pseudoPlayTime(int64_t now) const;
  // Rebuilds the local playlist: the window ending at the pseudo play time.
  void buildPlaylistWindow(int64_t now);

  // The schedule's parts; each answers the number of requests sent (the
  // other-peer part: the number of busy other peers).
  int32_t scheduleStablePeers(int64_t urgentIndex, int64_t now);
  int32_t scheduleOtherPeers(int64_t urgentIndex, int64_t now);
  int32_t randomFetch(int64_t urgentIndex, int64_t now);

  int32_t livePlayOffset = kDefaultPlayOffset;              // s
  int64_t livePlayMaxTimeLength = kDefaultMaxTimeLength;    // s
  bool firstUrgentSeen = false;
  int32_t liveSkipSegmentTime = 0;                          // ms
  int32_t liveMetaRefreshInterval = kDefaultRefreshInterval;  // ms
  int32_t metaErrorCount = 0;
  int32_t timeShiftLimit = -1;  // s; the answer's "livesftime"
  int64_t livePlayerShift = 0;  // s; the URL's "timeshift"
  int64_t liveCurrentTime = 0;  // Unix s
  int64_t liveStartTime = 0;    // Unix s
  int64_t liveAbTimeShift = 0;  // Unix s
  int64_t liveNowPlayOffset = 0;  // s
  int64_t metaStartTime = 0;      // µs, engine clock
  int64_t metaRequestTime = 0;    // µs, engine clock
  int64_t newestSegmentTime = 0;  // ms
  int64_t lastRandomFetchSegment = 0;
  int64_t groupChangeTime = 0;  // µs, 0 when no group change waits
  int64_t lastScheduleTime = 0;
  std::string liveStreamId;
  std::string redirectedMetaUrl;
  std::string lastLiveMetaUrl;
  core::supernode::MetaData backupMeta;

 private:
  void updateNewestSegmentTime();
  // How many of the oldest held segments pass the playlist limits'
  // maxSegments.
  size_t segmentsOverBound();
  // Drops the count oldest segments from the meta and the bucket.
  void dropOldestSegments(size_t count);
  // Whether a segment from the urgent one on is still incomplete.
  bool urgentRangeIncomplete() const;
  // Removes the stored blocks of the backup meta's segments that the meta
  // does not hold, and empties the backup.
  void dropBackup();

  // The play offset when the open began: the first meta request computes
  // the offset and the kept length from it, however often it is retried.
  int32_t openPlayOffset_ = kDefaultPlayOffset;
  core::common::EngineTimer liveTimer_;
};

}  // namespace logic::live
