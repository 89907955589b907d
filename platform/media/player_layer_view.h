#pragma once
// A view that shows a media player's video (the layer of the phone's player
// view). Nothing is drawn: it counts the frames the player presents to it and
// keeps the last one's size and time, and gives the rectangle the video
// takes in its bounds under its gravity. It holds its player; main loop only.
#include <cstdint>
#include <memory>

#include "platform/media/media_player.h"
#include "platform/ui/view.h"

namespace platform {

enum class VideoGravity {
  ResizeAspect,      // the whole video, as large as fits, centred
  ResizeAspectFill,  // filling the bounds, centred, the rest cut off
  Resize,            // stretched to the bounds
};

// The rectangle a video of videoSize takes in bounds under gravity; empty
// when the video has no size.
Rect videoRectForGravity(VideoGravity gravity, const Size& videoSize, const Rect& bounds);

class PlayerLayerView : public View {
 public:
  PlayerLayerView() = default;
  explicit PlayerLayerView(const Rect& frame) : View(frame) {}
  ~PlayerLayerView() override;

  const std::shared_ptr<MediaPlayer>& player() const { return player_; }
  void setPlayer(std::shared_ptr<MediaPlayer> player);
  VideoGravity videoGravity() const { return gravity_; }
  void setVideoGravity(VideoGravity gravity) { gravity_ = gravity; }

  // The rectangle the current item's video takes in the bounds; empty
  // without a player, an item or video.
  Rect videoRect() const;
  // A frame has been shown since the player was set.
  bool isReadyForDisplay() const { return presentedFrameCount_ > 0; }
  int64_t presentedFrameCount() const { return presentedFrameCount_; }
  Size lastFrameSize() const { return lastFrameSize_; }
  // Item time of the last frame shown.
  double lastFrameTime() const { return lastFrameTime_; }

 private:
  friend class MediaPlayer;
  void framePresented(const Size& size, double time);

  std::shared_ptr<MediaPlayer> player_;
  VideoGravity gravity_ = VideoGravity::ResizeAspect;
  int64_t presentedFrameCount_ = 0;
  Size lastFrameSize_;
  double lastFrameTime_ = 0.0;
};

}  // namespace platform
