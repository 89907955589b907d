/*
 * Fits a video's size into a view's bounds and keeps the view and its player linked. The player is
 * handed a raw pointer to the view, so setPlayer detaches from the old player before it attaches
 * to the new one, and the destructor detaches as well.
 */
#include "platform/media/player_layer_view.h"

#include <algorithm>

namespace platform {

Rect videoRectForGravity(VideoGravity gravity, const Size& videoSize, const Rect& bounds) {
  // Written as negated comparisons so that a NaN size is refused along with zero and negative
  // ones, before the divisions below.
  if (!(videoSize.width > 0.0) || !(videoSize.height > 0.0)) return Rect();
  if (gravity == VideoGravity::Resize) return bounds;
  const double widthScale = bounds.size.width / videoSize.width;
  const double heightScale = bounds.size.height / videoSize.height;
  const double scale =
      gravity == VideoGravity::ResizeAspect ? std::min(widthScale, heightScale) : std::max(widthScale, heightScale);
  const Size size{videoSize.width * scale, videoSize.height * scale};
  return Rect(bounds.origin.x + (bounds.size.width - size.width) / 2,
              bounds.origin.y + (bounds.size.height - size.height) / 2, size.width, size.height);
}

PlayerLayerView::~PlayerLayerView() {
  if (player_) player_->detachLayer(this);
}

void PlayerLayerView::setPlayer(std::shared_ptr<MediaPlayer> player) {
  if (player == player_) return;
  if (player_) player_->detachLayer(this);
  player_ = std::move(player);
  // Cleared before attaching, so that isReadyForDisplay() speaks of the new player's frames alone.
  presentedFrameCount_ = 0;
  lastFrameSize_ = Size();
  lastFrameTime_ = 0.0;
  if (player_) player_->attachLayer(this);
}

Rect PlayerLayerView::videoRect() const {
  if (!player_ || !player_->currentItem()) return Rect();
  return videoRectForGravity(gravity_, player_->currentItem()->presentationSize(), bounds());
}

void PlayerLayerView::framePresented(const Size& size, double time) {
  ++presentedFrameCount_;
  lastFrameSize_ = size;
  lastFrameTime_ = time;
}

}  // namespace platform
