#pragma once
// The system's volume view: a route button, with which the user picks where
// sound and video play (the device or a receiver on the network), and a
// slider for the output volume, which a view may leave out. The slider shows
// the application music player's volume, follows its changes and sets it
// when moved. No route picker opens here: taps on the route button are
// counted for tests to read.
//
// Layout: alone, the route button fills the bounds; beside the slider it
// takes a square of the bounds' height at the right end and the slider the
// rest. Make one with create(). Main thread only.
#include <memory>

#include "platform/ui/button.h"
#include "platform/ui/slider.h"
#include "platform/ui/view.h"

namespace platform {

class VolumeView : public View {
 public:
  static std::shared_ptr<VolumeView> create(const Rect& frame = Rect());
  ~VolumeView() override;

  bool showsRouteButton() const { return !routeButton_->isHidden(); }
  void setShowsRouteButton(bool shows);
  bool showsVolumeSlider() const { return !volumeSlider_->isHidden(); }
  void setShowsVolumeSlider(bool shows);

  const std::shared_ptr<Button>& routeButton() const { return routeButton_; }
  const std::shared_ptr<Slider>& volumeSlider() const { return volumeSlider_; }
  // Taps on the route button since the view was made.
  int routeButtonTaps() const { return routeButtonTaps_; }

  void layoutSubviews() override;

  // Only create() makes one.
  class CreateKey {
    friend class VolumeView;
    CreateKey() = default;
  };
  VolumeView(const Rect& frame, CreateKey key);

 private:
  void build();

  std::shared_ptr<Button> routeButton_;
  std::shared_ptr<Slider> volumeSlider_;
  int routeButtonTaps_ = 0;
};

}  // namespace platform
