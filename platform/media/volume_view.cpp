/*
 * Builds a volume slider and a route button and ties the slider to the output volume both ways:
 * moving it sets the music player's volume, and the audio session's listener moves it back in
 * step. The listener is registered under the view's address, which the destructor uses to remove
 * it.
 */
#include "platform/media/volume_view.h"

#include <algorithm>

#include "platform/media/audio_session.h"

namespace platform {

VolumeView::VolumeView(const Rect& frame, CreateKey) : View(frame) {}

std::shared_ptr<VolumeView> VolumeView::create(const Rect& frame) {
  auto view = std::make_shared<VolumeView>(frame, CreateKey());
  view->build();
  return view;
}

void VolumeView::build() {
  // shared_from_this() needs an owning shared_ptr, so this cannot run in the constructor; create()
  // calls it afterwards. The callbacks hold the view weakly, since the view owns the button that
  // keeps one of them.
  std::weak_ptr<VolumeView> weak = std::static_pointer_cast<VolumeView>(shared_from_this());

  volumeSlider_ = std::make_shared<Slider>();
  volumeSlider_->setValue(MusicPlayerController::applicationMusicPlayer().volume());
  volumeSlider_->addTarget(
      this,
      [](Control& sender) {
        MusicPlayerController::applicationMusicPlayer().setVolume(static_cast<Slider&>(sender).value());
      },
      ControlEventValueChanged);
  addSubview(volumeSlider_);

  routeButton_ = Button::buttonWithType(ButtonType::Custom);
  routeButton_->addTarget(
      this,
      [weak](Control&) {
        if (auto view = weak.lock()) ++view->routeButtonTaps_;
      },
      ControlEventTouchUpInside);
  addSubview(routeButton_);

  AudioSession::sharedInstance().addOutputVolumeListener(this, [weak](float volume) {
    if (auto view = weak.lock()) view->volumeSlider_->setValue(volume);
  });
}

VolumeView::~VolumeView() { AudioSession::sharedInstance().removeListeners(this); }

void VolumeView::setShowsRouteButton(bool shows) {
  routeButton_->setHidden(!shows);
  setNeedsLayout();
}

void VolumeView::setShowsVolumeSlider(bool shows) {
  volumeSlider_->setHidden(!shows);
  setNeedsLayout();
}

void VolumeView::layoutSubviews() {
  const Rect b = bounds();
  if (!showsVolumeSlider()) {
    routeButton_->setFrame(b);
    return;
  }
  // In bounds 200 by 30 the button is 30 wide and the slider gets 170. With the button hidden its
  // width is 0 and the slider takes everything.
  const double button = showsRouteButton() ? std::min(b.size.height, b.size.width) : 0.0;
  volumeSlider_->setFrame(Rect(b.origin.x, b.origin.y, b.size.width - button, b.size.height));
  routeButton_->setFrame(Rect(b.maxX() - button, b.origin.y, button, b.size.height));
}

}  // namespace platform
