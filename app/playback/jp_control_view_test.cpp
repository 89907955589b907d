/*
 * Tests the control bar, its scrubber, the video surface and the box blur through their public
 * calls and through simulated taps and touches. Bar tests start from makeBar, which lays the bar
 * out first because the expected frames exist only after layout. Button requests are read back
 * from a recording delegate, and drag notifications from changes_, which the fixture fills from
 * the default centre. The expected numbers follow from the frame sizes chosen here, so changing a
 * frame means working them out again.
 */
#include "app/playback/jp_control_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/playback/playback_test_support.h"
#include "platform/foundation/notification_center.h"

namespace {

using platform::Point;
using platform::Rect;
using platform::Value;

// Writes each request down as text in the order it arrives, so one vector comparison checks the
// calls, their order and the pause argument together.
class RecordingControlDelegate : public JPControlViewControlDelegate {
 public:
  std::vector<std::string> calls;
  void seekForward() override { calls.push_back("seekForward"); }
  void seekBackward() override { calls.push_back("seekBackward"); }
  void playPause(bool pause) override { calls.push_back(pause ? "playPause:YES" : "playPause:NO"); }
  void sliderToTime(int64_t time) override { calls.push_back("sliderToTime:" + std::to_string(time)); }
};

// A missing image gives "(none)", so a failed comparison shows a readable name instead of
// dereferencing null.
std::string imageName(const std::shared_ptr<platform::Image>& image) { return image ? image->name() : "(none)"; }

class JPControlViewTest : public playback_test::PlaybackTest {
 protected:
  // The null object accepts the notification from any sender, which is needed because the scrubber
  // posts it with no object. The closure captures this, so the destructor has to remove the
  // observer before the fixture goes away.
  JPControlViewTest() {
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kProgressBarChangeNotification, nullptr,
        [this](const platform::Notification& n) { changes_.push_back(n.userInfo); });
  }
  ~JPControlViewTest() override { platform::NotificationCenter::defaultCenter().removeObserver(this); }

  // A bar of the player's width and 60 points, laid out.
  static std::shared_ptr<JPControlView> makeBar() {
    auto bar = JPControlView::create(Rect(0, 0, 375, 60));
    bar->layoutIfNeeded();
    return bar;
  }
  // The normal picture comes first and the selected one second.
  static std::pair<std::string, std::string> playImages(const JPControlView& bar) {
    return {imageName(bar.playPauseButton()->imageForState(platform::ControlStateNormal)),
            imageName(bar.playPauseButton()->imageForState(platform::ControlStateSelected))};
  }

  std::vector<Value> changes_;
};

TEST_F(JPControlViewTest, BarHasABlurredBackgroundAndPlacesItsControls) {
  auto bar = makeBar();
  auto background = bar->backgroundView()->image();
  ASSERT_TRUE(background);
  // Size is in points and pixelWidth in pixels: 375 points at a scale of 2 give 750.
  EXPECT_EQ(background->size(), (platform::Size{375, 60}));
  EXPECT_EQ(background->pixelWidth(), 750u);  // the main screen's scale
  const platform::Color shade = background->colorAtPixel(10, 10);
  EXPECT_EQ(shade.red + shade.green + shade.blue, 0.0f);
  // The tolerance of 0.003 is less than one step of an eight-bit channel, which is 1/255 or about
  // 0.0039.
  EXPECT_NEAR(shade.alpha, 0.61, 0.003);
  EXPECT_EQ(bar->playerProgress()->frame(), Rect(0, 5, 375, 10));
  // The button is centred across the bar: 177.5 plus half of 20 is 187.5, half of 375. All three
  // buttons share the vertical centre 37.5, as 25 + 12.5 and 27.5 + 10 show.
  EXPECT_EQ(bar->playPauseButton()->frame(), Rect(177.5, 25, 20, 25));
  EXPECT_EQ(bar->seekForwardButton()->frame(), Rect(237.5, 27.5, 36, 20));
  EXPECT_EQ(bar->seekBackwardButton()->frame(), Rect(97.5, 27.5, 36, 20));
  EXPECT_EQ(imageName(bar->seekForwardButton()->currentImage()), "button_foreward");
  EXPECT_EQ(imageName(bar->seekBackwardButton()->currentImage()), "button_backward");
  EXPECT_EQ(playImages(*bar), std::make_pair(std::string("button_pause"), std::string("button_play")));
  EXPECT_FALSE(bar->isPlay());
  EXPECT_FALSE(bar->bitstreamBtn() || bar->airPlayBtn() || bar->startTime() || bar->endTime());

  auto surface = std::make_shared<JPBackView>(Rect(0, 0, 320, 180));
  surface->setVideoFillMode(platform::VideoGravity::ResizeAspectFill);
  EXPECT_EQ(surface->videoGravity(), platform::VideoGravity::ResizeAspectFill);
  // No layout is left pending, which shows that the fill mode change laid the surface out within
  // the call.
  EXPECT_FALSE(surface->needsLayout());
}

// The bar flips isPlay on each tap and sends the opposite as the pause argument: the first tap
// turns it true and asks playPause(false), the second turns it false and asks playPause(true). The
// picture names differ between the first tap, the second tap and setPlayBtnState, so each step
// compares exact strings.
TEST_F(JPControlViewTest, ButtonsAskTheDelegateAndChangeTheirPictures) {
  auto bar = makeBar();
  auto delegate = std::make_shared<RecordingControlDelegate>();
  bar->setPlayDelegate(delegate);
  ASSERT_TRUE(bar->playPauseButton()->simulateTap());
  EXPECT_TRUE(bar->isPlay());
  EXPECT_EQ(playImages(*bar), std::make_pair(std::string("button_pause.png"), std::string("button_play.png")));
  ASSERT_TRUE(bar->playPauseButton()->simulateTap());
  EXPECT_FALSE(bar->isPlay());
  EXPECT_EQ(playImages(*bar), std::make_pair(std::string("button_play"), std::string("button_pause")));
  bar->seekForwardButton()->simulateTap();
  bar->seekBackwardButton()->simulateTap();
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"playPause:NO", "playPause:YES", "seekForward", "seekBackward"}));

  bar->setPlayBtnState();
  EXPECT_TRUE(bar->isPlay());
  EXPECT_EQ(playImages(*bar), std::make_pair(std::string("button_pause"), std::string("button_play")));

  // The delegate is not kept; without one only the pictures change.
  delegate.reset();
  EXPECT_EQ(bar->playDelegate(), nullptr);
  bar->playPauseButton()->simulateTap();
  bar->seekForwardButton()->simulateTap();
  EXPECT_FALSE(bar->isPlay());
  EXPECT_EQ(playImages(*bar), std::make_pair(std::string("button_play"), std::string("button_pause")));
}

TEST_F(JPControlViewTest, ProgressUpdatesPlaceTheBarsAndTimes) {
  auto bar = makeBar();
  const auto& progress = bar->playerProgress();
  // 375 less the 70 points kept outside the track.
  EXPECT_EQ(progress->getProgressWidth(), 305);
  // Widths are the share of the 305-point track: 25 of 100 seconds gives 76.25 and 50 gives 152.5.
  // The knob starts at x 27 and moves by the played width, and its x is a whole number, so 27 +
  // 76.25 shows as 103. The times read hours, minutes, seconds: 3725 is 01:02:05.
  struct Row {
    double duration, current, playable;
    double playedWidth, bufferedWidth, knobX;
    std::string total, played;
  } rows[] = {
      {100, 25, 50, 76.25, 152.5, 103, "00:01:40", "00:00:25"},
      {0, 0, 0, 0, 0, 27, "00:00:00", "00:00:00"},
      {0, 12, 30, 0, 0, 27, "00:00:00", "00:00:12"},  // no finite share counts as 0
      {3725, 3725, 3725, 305, 305, 332, "01:02:05", "01:02:05"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.duration);
    bar->updatePlayProgressWithDuration(row.duration, row.current, row.playable);
    EXPECT_EQ(progress->playView()->frame(), Rect(35, 7, row.playedWidth, 3));
    EXPECT_EQ(progress->cacheView()->frame(), Rect(35, 7, row.bufferedWidth, 3));
    EXPECT_EQ(progress->bkView()->frame(), Rect(35, 7, 305, 3));
    EXPECT_EQ(progress->slider()->frame(), Rect(row.knobX, 0, 15, 15));
    EXPECT_EQ(progress->totalTimeLabel1()->text(), row.total);
    EXPECT_EQ(progress->totalTimeLabel2()->text(), row.played);
  }
  progress->resetStatus();
  EXPECT_EQ(progress->playProgress(), 0.0f);
  // After a reset the bars stand at y 5, while an update with times puts them at y 7.
  EXPECT_EQ(progress->playView()->frame(), Rect(35, 5, 0, 3));
  EXPECT_EQ(progress->totalTimeLabel1()->frame(), Rect(345, 2, 30, 10));
}

// Touch points are in the root's coordinates; the scrubber sits at x 0, so x is the same in both.
// The share is x over the track width, not counted from the track's left edge at 35: 150 / 300 is
// 0.5, and the knob moves to 27 + 150 = 177.
TEST_F(JPControlViewTest, DraggingTheKnobSetsTheShareAndPostsEachPhase) {
  auto root = std::make_shared<platform::View>(Rect(0, 0, 400, 100));
  auto progress = JPProgress::create(Rect(0, 40, 370, 10));  // a 300-point track
  root->addSubview(progress);
  root->layoutIfNeeded();
  EXPECT_EQ(imageName(progress->slider()->image()), "progress_knob");

  // Not draggable by default.
  ASSERT_TRUE(platform::touchAtPoint(*root, Point{30, 45}));
  EXPECT_TRUE(changes_.empty());

  progress->setDragEnable(true);
  auto touch = platform::beginTouchAtPoint(*root, Point{30, 45});
  ASSERT_TRUE(touch);
  EXPECT_TRUE(progress->dragFlag());
  EXPECT_EQ(imageName(progress->slider()->image()), "progress_knob_pressed");
  platform::moveTouch(*root, *touch, Point{150, 45});
  EXPECT_FLOAT_EQ(progress->playProgress(), 0.5f);
  EXPECT_EQ(progress->slider()->frame(), Rect(177, 0, 15, 15));
  EXPECT_EQ(progress->playView()->frame(), Rect(35, 5, 150, 3));
  // Lifted 300 points past the end of the track: the whole duration.
  platform::endTouch(*root, *touch, Point{635, 45});
  EXPECT_FALSE(progress->dragFlag());
  EXPECT_FLOAT_EQ(progress->playProgress(), 1.0f);
  // The stored point stops at the scrubber's width, 370, and the share stops at 1 although 370 /
  // 300 is more.
  EXPECT_FLOAT_EQ(progress->movedLastPointX(), 370.0f);
  EXPECT_EQ(imageName(progress->slider()->image()), "progress_knob");

  // A cancelled drag keeps the last point; a touch far from the knob is not
  // a drag; moves without a drag change nothing.
  auto cancelled = platform::beginTouchAtPoint(*root, Point{320, 45});
  ASSERT_TRUE(cancelled);
  platform::cancelTouch(*cancelled);
  auto far = platform::beginTouchAtPoint(*root, Point{5, 45});
  platform::moveTouch(*root, *far, Point{10, 45});

  std::vector<std::pair<int, double>> phases;
  for (const Value& change : changes_) phases.emplace_back(change["state"].intValue(), change["posValue"].doubleValue());
  // The far touch adds no pair, and the cancel reports state 2 with the point where its drag
  // began.
  const std::vector<std::pair<int, double>> expected = {{0, 30}, {1, 150}, {2, 370}, {0, 320}, {2, 320}};
  EXPECT_EQ(phases, expected);
  EXPECT_FLOAT_EQ(progress->playProgress(), 1.0f);
}

TEST_F(JPControlViewTest, ScrubberInsideTheBarNeverDrags) {
  auto bar = makeBar();
  const auto& progress = bar->playerProgress();
  EXPECT_FALSE(progress->dragEnable());
  // The point lies on the knob, which covers x 27 to 42. Checking that the scrubber received the
  // touch proves that the silence comes from dragging being off and not from a missed hit.
  auto touch = platform::beginTouchAtPoint(*bar, Point{28, 10});
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->view, progress);
  platform::endTouch(*bar, *touch, Point{300, 10});
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(progress->playProgress(), 0.0f);
}

TEST_F(JPControlViewTest, BlurBoxOfLevelPointNineIsEightyNinePixels) {
  // One row, black on the left half and white on the right: the box reaches
  // 44 pixels each way.
  std::vector<uint8_t> pixels(200 * 4, 255);
  // Only the three colour bytes of each pixel are cleared; the fourth stays 255, so the black half
  // is opaque.
  for (size_t x = 0; x < 100; ++x) std::fill_n(pixels.begin() + static_cast<ptrdiff_t>(x * 4), 3, 0);
  auto halves = platform::Image::imageWithPixels(200, 1, 800, pixels);
  auto blurred = JPControlView::blurryImage(halves, 0.9);
  ASSERT_TRUE(blurred);
  const auto red = [&](size_t x) { return blurred->colorAtPixel(x, 0).red; };
  // White starts at pixel 100. The box around 55 ends at 99 and sees only black, while the one
  // around 56 takes in one white pixel. On the other side, 143 still reaches black pixel 99 and
  // 144 begins at 100.
  EXPECT_EQ(red(55), 0.0f);
  EXPECT_GT(red(56), 0.0f);
  EXPECT_LT(red(143), 1.0f);
  EXPECT_EQ(red(144), 1.0f);
  // A level whose box is below 1 leaves the image as it is.
  EXPECT_EQ(JPControlView::blurryImage(halves, 0.01), halves);
}

}  // namespace
