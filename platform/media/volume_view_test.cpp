/*
 * Drives one volume view through its layouts, the two directions of the volume link and the
 * counting of route button taps, on simulated time and with the shared audio session reset before
 * and after.
 */
#include "platform/media/volume_view.h"

#include <gtest/gtest.h>

#include "platform/media/audio_session.h"
#include "platform/runloop/run_loop.h"

namespace platform {
namespace {

TEST(VolumeViewTest, RouteButtonAloneOrBesideASliderThatFollowsTheMusicPlayersVolume) {
  ScopedSimulatedTime time;
  AudioSession::sharedInstance().resetForTesting();
  auto root = std::make_shared<View>(Rect(0, 0, 320, 100));
  auto view = VolumeView::create(Rect(10, 10, 200, 30));
  root->addSubview(view);
  EXPECT_EQ(view->routeButton()->superview(), view);
  EXPECT_EQ(view->volumeSlider()->superview(), view);
  view->layoutIfNeeded();
  // The button's side is min(30, 200) = 30, which leaves 200 - 30 = 170 for the slider.
  EXPECT_EQ(view->volumeSlider()->frame(), Rect(0, 0, 170, 30));
  EXPECT_EQ(view->routeButton()->frame(), Rect(170, 0, 30, 30));
  EXPECT_FLOAT_EQ(view->volumeSlider()->value(), AudioSession::kDefaultOutputVolume);

  // Moving the slider sets the volume; a change elsewhere moves the slider.
  ASSERT_TRUE(view->volumeSlider()->simulateDrag({0.8f}));
  EXPECT_FLOAT_EQ(MusicPlayerController::applicationMusicPlayer().volume(), 0.8f);
  AudioSession::sharedInstance().changeOutputVolumeForTesting(0.1f);
  // The main loop runs before the slider is read, so that work queued by the volume change is
  // done.
  time->runUntilIdle();
  EXPECT_FLOAT_EQ(view->volumeSlider()->value(), 0.1f);

  // The route button alone fills the view; a tap on it is counted.
  view->setShowsVolumeSlider(false);
  view->layoutIfNeeded();
  EXPECT_FALSE(view->showsVolumeSlider());
  EXPECT_EQ(view->routeButton()->frame(), Rect(0, 0, 200, 30));
  // Root point (20, 20) is (10, 10) in the view. It hits the button now that the button starts at
  // x 0; beside the slider it started at 170.
  EXPECT_TRUE(tapAtPoint(*root, Point{20, 20}));
  EXPECT_EQ(view->routeButtonTaps(), 1);
  view->setShowsRouteButton(false);
  // A hidden button refuses the tap, so the count stays at 1.
  EXPECT_FALSE(view->routeButton()->simulateTap());
  EXPECT_EQ(view->routeButtonTaps(), 1);
  AudioSession::sharedInstance().resetForTesting();
}

}  // namespace
}  // namespace platform
