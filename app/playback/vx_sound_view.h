#pragma once
// The player's volume slider: a narrow box with a slider turned upright
// inside it (minimum at the bottom), drawn over the picture
// "player_landscape_sound_bg". The player shows it above its sound button
// and moves the slider with the output volume. Main thread only.
#include <memory>

#include "platform/ui/image.h"
#include "platform/ui/slider.h"
#include "platform/ui/view.h"

class VXSoundView : public platform::View {
 public:
  // A quarter turn short of a full one, so the slider's minimum is at the
  // bottom.
  static constexpr double kSliderRotation = 4.71238898038469;

  // The slider, 5 points shorter than the box is high and 10 points
  // narrower than it is wide, placed at (-36, 42) before it is turned.
  static std::shared_ptr<VXSoundView> create(const platform::Rect& frame);

  const std::shared_ptr<platform::Slider>& slider() const { return slider_; }
  // Kept for callers; the slider is set directly.
  void setSoundValue(float value) { (void)value; }
  // What its drawing fills the bounds with.
  std::shared_ptr<platform::Image> backgroundImage() const;

  // Only create() makes one.
  class CreateKey {
    friend class VXSoundView;
    CreateKey() = default;
  };
  VXSoundView(const platform::Rect& frame, CreateKey key) : View(frame) { (void)key; }

 private:
  void build();

  std::shared_ptr<platform::Slider> slider_;
};
