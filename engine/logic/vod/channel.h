#pragma once
// The on-demand channel: one replay or highlight URL. Its open asks the
// load balancer with the play URL itself (or, when the URL names a playlist,
// loads that playlist at once) and answers the player with the local
// playlist of every segment, or with a redirect to the source for plain MP4
// media. Once open it follows the player: the segment a request names
// becomes urgent when the player seeks, and otherwise the urgent segment
// moves forward with the elapsed play time, never past a segment that is
// not complete yet. Every 3 s, and after reads and answers, it schedules
// pieces with the base's steps: the segments players wait for and then the
// urgent window go to idle content-delivery sessions (stable peers), the
// pieces beyond it one at a time to other peers. A fetch a player waits for
// is never cancelled to make way for another segment.
//
// Held by std::shared_ptr; event-loop thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/logic/base/channel.h"

namespace logic::vod {

// Registers the on-demand channel as the channel manager's maker for
// logic::base::Channel::kVod. Call once, before the engine starts.
void registerChannelKind();

class Channel : public logic::base::Channel {
 public:
  static constexpr int32_t kScheduleTimer = 1;
  static constexpr int64_t kScheduleMillis = 3000;
  // The urgent segment follows the play time with this much lead (ms).
  static constexpr int64_t kPlayLeadMillis = 60000;

  Channel(const std::string& urlText, const core::supernode::Url& parsedUrl, logic::base::Manager& manager,
          boost::asio::io_context& io, logic::base::EventListener* listener);
  ~Channel() override;

  bool open() override;
  bool close() override;
  bool openP2p() override;
  // The whole local playlist of a large meta is written on the playlist
  // worker's thread, where the meta is read.
  core::supernode::PlaylistWorker::Then metaPreparation() const override;
  void schedule(bool shareOnly) override;
  void onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) override;
  void setUrgentSegment(int64_t now, bool request, int64_t segmentId) override;
  // A player's read inside the range it asked to skip, before the skip was
  // applied: the skip is applied now, the read answers nothing, and from then
  // on the player steers by itself.
  bool onPlayerRead(int64_t segmentId) override;
  std::shared_ptr<core::storage::Bucket> bucket() override;

  // Decides from the player parameters ("mediatype", "ext") and the URL's
  // "vtype" whether the player is redirected to the source.
  void detectMediaType();
  // Cancels the stable peers busy away from an incomplete urgent segment,
  // unless a player waits for what they fetch; then asks idle stable peers
  // for the segments players wait for (requestWaitedSegments) and the first
  // idle one left for the incomplete pieces of the urgent window. Answers
  // the number of pieces asked for.
  int32_t cancelFarStablePeers(int64_t urgentIndex, int64_t now);
  // Asks idle stable peers, one segment each, for the missing pieces of the
  // segments players wait for, the one waited for longest first (several
  // players read one channel, each at a place of its own). Answers the
  // number of pieces asked for.
  int32_t requestWaitedSegments(int64_t now);
  // Asks other peers for pieces from the segment at startIndex on; answers
  // the number of busy other peers.
  int32_t scheduleOtherPeers(int64_t startIndex, int64_t now);

  // The last schedule round (engine clock, µs).
  int64_t lastScheduleTime() const { return lastScheduleTime_; }

 private:
  // Finds the urgent segment's index (-1 when it is unknown), the play
  // position and the end of the urgent window.
  void locateUrgentSegment();

  // Engine clock (µs) when a request last placed the urgent segment, and
  // that segment's start in the media (ms).
  int64_t urgentSetTime_ = 0;
  int64_t urgentStartOffset_ = 0;
  // The segment the player asked for last.
  int64_t lastPlayerSegment_ = 0;
  // The player asked for a segment inside the range it skips.
  bool playerAskedInSkip_ = false;
  int64_t lastScheduleTime_ = 0;
};

}  // namespace logic::vod
