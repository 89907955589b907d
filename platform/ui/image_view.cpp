/*
 * Shows a still image or an animation frame worked out from the main run loop's uptime when asked.
 * No timer advances it: startAnimating stores the start time, and isAnimating and displayedImage
 * derive the rest.
 */
#include "platform/ui/image_view.h"

#include <cmath>

#include "platform/runloop/run_loop.h"

namespace platform {

ImageView::ImageView(const std::shared_ptr<Image>& image) : image_(image) {
  setUserInteractionEnabled(false);
  if (image) setFrame(Rect(Point{}, image->size()));
}

void ImageView::setImage(const std::shared_ptr<Image>& image) {
  image_ = image;
  if (auto parent = superview()) parent->setNeedsLayout();
}

double ImageView::passSeconds() const {
  if (animationDuration_ > 0) return animationDuration_;
  return static_cast<double>(animationImages_.size()) / 30.0;
}

void ImageView::startAnimating() {
  if (animationImages_.empty()) return;
  animating_ = true;
  startedAt_ = RunLoop::main().uptime();
}

void ImageView::stopAnimating() { animating_ = false; }

bool ImageView::isAnimating() const {
  if (!animating_ || animationImages_.empty()) return false;
  if (repeatCount_ == 0) return true;
  // With 15 images, no set duration and 2 repeats, a pass takes 0.5 s and this turns false after 1
  // s.
  return RunLoop::main().uptime() - startedAt_ < passSeconds() * repeatCount_;
}

std::shared_ptr<Image> ImageView::displayedImage() const {
  if (!isAnimating()) return image_;
  const double pass = passSeconds();
  const double elapsed = std::fmod(std::max(0.0, RunLoop::main().uptime() - startedAt_), pass);
  // At 1.31 s into endless 0.5 s passes over 15 images, elapsed is 0.31 and the index 9.
  auto index = static_cast<size_t>(elapsed / pass * static_cast<double>(animationImages_.size()));
  if (index >= animationImages_.size()) index = animationImages_.size() - 1;
  return animationImages_[index];
}

Size ImageView::intrinsicContentSize() const {
  if (!image_) return Size{-1, -1};
  return image_->size();
}

}  // namespace platform
