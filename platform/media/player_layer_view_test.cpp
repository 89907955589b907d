/*
 * Checks the gravity arithmetic against worked rectangles in 320 by 180 bounds, and that a layer
 * without a player, or with a player that has no item, reports an empty video rectangle.
 */
#include "platform/media/player_layer_view.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// The 90 by 160 rows show both scales: 320/90 is about 3.56 and 180/160 is 1.125. Aspect takes the
// smaller, giving 101.25 by 180 at x (320 - 101.25) / 2 = 109.375; fill takes the larger and
// overflows the height, hence the negative y.
TEST(PlayerLayerViewTest, GravityPlacesTheVideoInTheBounds) {
  struct Row {
    VideoGravity gravity;
    Size video;
    Rect expected;
  } rows[] = {
      {VideoGravity::ResizeAspect, {160, 120}, Rect(40, 0, 240, 180)},
      {VideoGravity::ResizeAspectFill, {160, 120}, Rect(0, -30, 320, 240)},
      {VideoGravity::Resize, {160, 120}, Rect(0, 0, 320, 180)},
      {VideoGravity::ResizeAspect, {640, 360}, Rect(0, 0, 320, 180)},
      {VideoGravity::ResizeAspect, {90, 160}, Rect(109.375, 0, 101.25, 180)},
      {VideoGravity::ResizeAspectFill, {90, 160}, Rect(0, -194.44444444444446, 320, 568.8888888888889)},
      {VideoGravity::ResizeAspect, {0, 0}, Rect()},  // no video
  };
  for (const Row& row : rows) {
    const Rect rect = videoRectForGravity(row.gravity, row.video, Rect(0, 0, 320, 180));
    EXPECT_DOUBLE_EQ(rect.origin.x, row.expected.origin.x);
    EXPECT_DOUBLE_EQ(rect.origin.y, row.expected.origin.y);
    EXPECT_DOUBLE_EQ(rect.size.width, row.expected.size.width);
    EXPECT_DOUBLE_EQ(rect.size.height, row.expected.size.height);
  }
}

TEST(PlayerLayerViewTest, WithoutAnItemThereIsNoVideo) {
  auto layer = std::make_shared<PlayerLayerView>(Rect(0, 0, 320, 180));
  EXPECT_EQ(layer->videoRect(), Rect());
  layer->setPlayer(MediaPlayer::create());
  EXPECT_EQ(layer->videoRect(), Rect());
  EXPECT_FALSE(layer->isReadyForDisplay());
}

}  // namespace
}  // namespace platform
