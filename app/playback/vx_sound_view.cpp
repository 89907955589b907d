/*
 * Builds a volume slider inside a view with a clear background. create() makes the view and then
 * runs build(), so callers get it with the slider already in place.
 */
#include "app/playback/vx_sound_view.h"

#include "app/views/vx_utities_method.h"

std::shared_ptr<VXSoundView> VXSoundView::create(const platform::Rect& frame) {
  auto view = std::make_shared<VXSoundView>(frame, CreateKey());
  view->build();
  return view;
}

void VXSoundView::build() {
  const platform::Size size = frame().size;
  setBackgroundColor(platform::Color::clearColor());
  // This is the slider lying flat, before the turn, so its length comes from the box's height: a
  // box 40 by 140 gives a slider 135 long and 30 thick.
  slider_ = std::make_shared<platform::Slider>(platform::Rect(-36, 42, size.height - 5, size.width - 10));
  slider_->setAutoresizingMask(platform::AutoresizingFlexibleLeftMargin | platform::AutoresizingFlexibleRightMargin);
  slider_->setMinimumValue(0);
  slider_->setMaximumValue(1);
  slider_->setMinimumTrackTintColor(VXUtitiesMethod::colorWithHexColorString("1ea2ff"));
  slider_->setMaximumTrackTintColor(VXUtitiesMethod::colorWithHexColorString("000000"));
  slider_->setThumbImage(platform::Image::imageNamed("player_landscape_point"), platform::ControlStateNormal);
  slider_->setTransformRotation(kSliderRotation);
  addSubview(slider_);
}

std::shared_ptr<platform::Image> VXSoundView::backgroundImage() const {
  return platform::Image::imageNamed("player_landscape_sound_bg");
}
