#pragma once
// An image view: an image with a content mode, and a frame animation over a
// list of images that follows the main run loop's clock.
#include <memory>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace platform {

enum class ContentMode {
  ScaleToFill,
  ScaleAspectFit,
  ScaleAspectFill,
  Redraw,
  Center,
  Top,
  Bottom,
  Left,
  Right,
  TopLeft,
  TopRight,
  BottomLeft,
  BottomRight,
};

class ImageView : public View {
 public:
  ImageView() { setUserInteractionEnabled(false); }
  explicit ImageView(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }
  explicit ImageView(const std::shared_ptr<Image>& image);

  std::shared_ptr<Image> image() const { return image_; }
  void setImage(const std::shared_ptr<Image>& image);
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode) { contentMode_ = mode; }

  const std::vector<std::shared_ptr<Image>>& animationImages() const { return animationImages_; }
  void setAnimationImages(std::vector<std::shared_ptr<Image>> images) { animationImages_ = std::move(images); }
  // Seconds for one pass over the images; 0 means 1/30 s per image.
  double animationDuration() const { return animationDuration_; }
  void setAnimationDuration(double seconds) { animationDuration_ = seconds > 0 ? seconds : 0.0; }
  // 0 repeats without end.
  int animationRepeatCount() const { return repeatCount_; }
  void setAnimationRepeatCount(int count) { repeatCount_ = count > 0 ? count : 0; }
  void startAnimating();
  void stopAnimating();
  // True from startAnimating() until stopAnimating() or the last repeat.
  bool isAnimating() const;
  // The animation image on show now, or image() when not animating.
  std::shared_ptr<Image> displayedImage() const;

  Size intrinsicContentSize() const override;

 private:
  double passSeconds() const;

  std::shared_ptr<Image> image_;
  ContentMode contentMode_ = ContentMode::ScaleToFill;
  std::vector<std::shared_ptr<Image>> animationImages_;
  double animationDuration_ = 0.0;
  int repeatCount_ = 0;
  bool animating_ = false;
  double startedAt_ = 0.0;
};

}  // namespace platform
