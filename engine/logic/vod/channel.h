#pragma once
// The on-demand channel: one replay or highlight URL. Its open asks the
// load balancer with the play URL itself (or, when the URL names a playlist,
// loads that playlist at once) and answers the player with the local
// playlist of every segment, or with a redirect to the source for plain MP4
// media. Once open it follows the player: the segment a request names
// becomes urgent when the player seeks, and otherwise the urgent segment
// moves forward with the elapsed play time, never past a segment that is
// not complete yet. Every 3 s, and after reads and
// answers, it schedules pieces: the urgent window goes to one idle
// content-delivery session (stable peer), the pieces beyond it one at a time
// to other peers. A piece another peer delivered wrongly is left to the
// content-delivery sessions.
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
  // Window factors (ms per second of "p2pUrgentSize"): the stable window
  // and the other-peer window, on a mobile network and otherwise.
  static constexpr int64_t kStableFactorMobile = 1000;
  static constexpr int64_t kStableFactor = 1500;
  static constexpr int64_t kOtherFactorMobile = 1500;
  static constexpr int64_t kOtherFactor = 2000;
  // The urgent segment follows the play time with this much lead (ms).
  static constexpr int64_t kPlayLeadMillis = 60000;

  Channel(const std::string& urlText, const core::supernode::Url& parsedUrl, logic::base::Manager& manager,
          boost::asio::io_context& io, logic::base::EventListener* listener);
  ~Channel() override;

  bool open() override;
  bool close() override;
  bool openP2p() override;
  void schedule(bool shareOnly) override;
  void onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) override;
  void setUrgentSegment(bool request, int64_t segmentId) override;
  std::shared_ptr<core::storage::Bucket> bucket() override;
  bool readSegmentData(int64_t segmentId, int64_t urgentId, int32_t& pieceIndex, int64_t& totalSize,
                       std::string& data, core::storage::FileRegion* region = nullptr) override;

  // Decides from the player parameters ("mediatype", "ext") and the URL's
  // "vtype" whether the player is redirected to the source.
  void detectMediaType();
  // Cancels the stable peers busy away from an incomplete urgent segment,
  // then asks the first idle stable peer for the incomplete pieces of the
  // urgent window. Answers the number of pieces asked for.
  int32_t cancelFarStablePeers(int64_t urgentIndex);
  // Asks other peers for pieces from the segment at startIndex on; answers
  // the number of busy other peers.
  int32_t scheduleOtherPeers(int64_t startIndex);

  // Engine clock (µs) when a request last placed the urgent segment, and
  // that segment's start in the media (ms).
  int64_t urgentSetTime = 0;
  int64_t urgentStartOffset = 0;
  // The segment the player asked for last.
  int64_t lastPlayerSegment = 0;
  // The player asked for a segment inside the range it skips.
  bool playerAskedInSkip = false;
  int64_t lastScheduleTime = 0;

 private:
  // Asks other peers for the qualifying pieces of one segment, one piece
  // per peer, while fewer than limit are busy; answers the busy count.
  int32_t requestFromOtherPeers(bool stableSlow, int32_t busy, int32_t limit, core::supernode::MetaSegment& segment);
  // Finds the urgent segment's index (-1 when it is unknown), the play
  // position and the end of the urgent window.
  void locateUrgentSegment();
  // Whether another peer delivered the piece wrongly before.
  bool rejectedByPeer(const core::supernode::MetaPiece& piece) const;
};

}  // namespace logic::vod
