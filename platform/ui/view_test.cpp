/*
 * Checks the view kit from the outside: the tree and its coordinates, touch delivery, controls,
 * timed animation, windows and quarter-turn rotation. Input is simulated by tapping or touching a
 * point of a root view, or by asking a control to act as if tapped or dragged, and the results are
 * read from recorded events and from geometry. Tests that depend on time install a simulated clock
 * and move it by hand, so nothing waits in real time. Two small View subclasses record the touches
 * and layout passes they receive.
 */
#include "platform/ui/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/runloop/run_loop.h"
#include "platform/ui/activity_indicator_view.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/slider.h"
#include "platform/ui/switch.h"
#include "platform/ui/window.h"

namespace platform {
namespace {

TEST(ViewTest, TreeTagsAndCoordinates) {
  auto root = std::make_shared<View>(Rect(0, 0, 320, 480));
  auto panel = std::make_shared<View>(Rect(10, 20, 200, 100));
  auto badge = std::make_shared<View>(Rect(5, 5, 20, 20));
  badge->setTag(391);
  root->addSubview(panel);
  panel->addSubview(badge);
  EXPECT_EQ(root->viewWithTag(391), badge);
  EXPECT_EQ(root->viewWithTag(392), nullptr);
  EXPECT_EQ(badge->superview(), panel);
  EXPECT_EQ(badge->rootView(), root);
  // Each step towards the root adds the frame's origin: 1 + 5 + 10 = 16 across and 2 + 5 + 20 = 27
  // down. The next check makes the same conversion from the other side.
  EXPECT_EQ(badge->convertPointToView(Point{1, 2}, root.get()), (Point{16, 27}));
  EXPECT_EQ(root->convertPointFromView(Point{1, 2}, badge.get()), (Point{16, 27}));
  // With no view given, the point counts as lying in the coordinates of the top of the tree, which
  // here is root.
  EXPECT_EQ(badge->convertPointFromView(Point{16, 27}, nullptr), (Point{1, 2}));

  // A view cannot hold its own ancestor; moving a view leaves the old parent.
  badge->addSubview(root);
  // Accepting root would have closed a loop in the tree, so the call changes nothing.
  EXPECT_TRUE(badge->subviews().empty());
  root->addSubview(badge);
  EXPECT_TRUE(panel->subviews().empty());
  // The last subview is the front one: adding puts a view there, and bringSubviewToFront moves an
  // existing one there.
  EXPECT_EQ(root->subviews().back(), badge);
  root->bringSubviewToFront(panel);
  EXPECT_EQ(root->subviews().back(), panel);
  badge->removeFromSuperview();
  EXPECT_EQ(badge->superview(), nullptr);
  EXPECT_EQ(root->subviews().size(), 1u);
}

TEST(ViewTest, ButtonReportsItsTitlePerStateAndRunsItsActionOncePerTap) {
  auto button = Button::buttonWithType(ButtonType::Custom);
  button->setFrame(Rect(10, 10, 60, 30));
  button->setTitle("预约", ControlStateNormal);
  button->setTitle("已预约", ControlStateSelected);
  button->setTitleColor(Color{1, 0, 0, 1}, ControlStateNormal);
  EXPECT_EQ(button->currentTitle(), "预约");
  EXPECT_EQ(button->titleLabel()->text(), "预约");
  button->setSelected(true);
  EXPECT_EQ(button->currentTitle(), "已预约");
  EXPECT_EQ(button->titleLabel()->text(), "已预约");
  EXPECT_EQ(button->currentTitleColor(), (Color{1, 0, 0, 1}));      // falls back to normal
  EXPECT_EQ(button->titleForState(ControlStateHighlighted), "预约");  // unset state: normal's
  // A combined state does not try its parts: selected has a title of its own, yet selected plus
  // highlighted falls back to the normal one.
  EXPECT_EQ(button->titleForState(ControlStateSelected | ControlStateHighlighted), "预约");

  int taps = 0;
  int downs = 0;
  // The first argument is a key for removing the action later; the touch-down action is added
  // under a null key and survives the removal below.
  button->addTarget(this, [&](Control&) { ++taps; }, ControlEventTouchUpInside);
  button->addTarget(nullptr, [&](Control&) { ++downs; }, ControlEventTouchDown);
  EXPECT_TRUE(button->simulateTap());
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(downs, 1);
  EXPECT_TRUE(button->simulateTap());
  EXPECT_EQ(taps, 2);

  button->setEnabled(false);
  // A disabled or hidden button reports that the tap did not happen and runs neither action, so
  // both counts stay at 2.
  EXPECT_FALSE(button->simulateTap());
  button->setEnabled(true);
  button->setHidden(true);
  EXPECT_FALSE(button->simulateTap());
  button->setHidden(false);
  EXPECT_EQ(taps, 2);

  button->removeTarget(this, ControlEventTouchUpInside);
  EXPECT_EQ(button->actionCount(ControlEventTouchUpInside), 0u);
  // The tap still succeeds without a touch-up action. The downs come to 3: two taps before the
  // button was disabled and this one.
  EXPECT_TRUE(button->simulateTap());
  EXPECT_EQ(taps, 2);
  EXPECT_EQ(downs, 3);
}

TEST(ViewTest, TapsFindTheTopmostControlUnderThePoint) {
  auto root = std::make_shared<View>(Rect(0, 0, 320, 480));
  auto lower = Button::buttonWithType();
  auto upper = Button::buttonWithType();
  lower->setFrame(Rect(0, 0, 100, 100));
  upper->setFrame(Rect(50, 50, 100, 100));
  root->addSubview(lower);
  root->addSubview(upper);
  std::vector<std::string> hits;
  lower->addTarget(nullptr, [&](Control&) { hits.push_back("lower"); }, ControlEventTouchUpInside);
  upper->addTarget(nullptr, [&](Control&) { hits.push_back("upper"); }, ControlEventTouchUpInside);
  // (60, 60) lies in both buttons, and the later added one wins; (10, 10) lies only in the lower
  // one, and (300, 300) in neither.
  EXPECT_TRUE(tapAtPoint(*root, Point{60, 60}));
  EXPECT_TRUE(tapAtPoint(*root, Point{10, 10}));
  EXPECT_FALSE(tapAtPoint(*root, Point{300, 300}));
  upper->setUserInteractionEnabled(false);
  // With interaction switched off, the upper button is passed over in the search and the one
  // beneath it gets the tap.
  EXPECT_TRUE(tapAtPoint(*root, Point{60, 60}));
  // A label over the button lets the tap through (labels take no touches).
  auto label = std::make_shared<Label>(Rect(0, 0, 40, 40));
  root->addSubview(label);
  EXPECT_TRUE(tapAtPoint(*root, Point{10, 10}));
  EXPECT_EQ(hits, (std::vector<std::string>{"upper", "lower", "lower", "lower"}));
}

TEST(ViewTest, SwitchFlipsOnATapAndReportsOnlyTheTap) {
  auto root = std::make_shared<View>(Rect(0, 0, 320, 480));
  auto toggle = std::make_shared<Switch>(Rect(260, 15, 60, 30));
  root->addSubview(toggle);
  std::vector<bool> changes;
  toggle->addTarget(
      nullptr, [&](Control& c) { changes.push_back(static_cast<Switch&>(c).isOn()); }, ControlEventValueChanged);
  EXPECT_FALSE(toggle->isOn());
  EXPECT_TRUE(tapAtPoint(*root, Point{270, 20}));
  EXPECT_TRUE(toggle->isOn());
  EXPECT_TRUE(toggle->simulateTap());
  EXPECT_FALSE(toggle->isOn());
  // The switch is on again, but the recorded changes stay at the two taps, true then false.
  toggle->setOn(true, true);  // by code: nobody is told
  EXPECT_TRUE(toggle->isOn());
  toggle->setEnabled(false);
  EXPECT_FALSE(toggle->simulateTap());
  EXPECT_TRUE(toggle->isOn());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  // The natural size is fixed and does not follow the 60 x 30 frame given above.
  EXPECT_EQ(toggle->intrinsicContentSize(), (Size{51, 31}));
}

// Records the phases of the touches it receives, with their points in its
// own coordinates.
class TouchRecordingView : public View {
 public:
  using View::View;
  // Points are converted when the touch arrives, so later movement does not alter what was
  // recorded.
  std::vector<std::pair<std::string, Point>> phases;
  void touchesBegan(const Touch& touch) override { phases.emplace_back("began", touch.locationInView(this)); }
  void touchesMoved(const Touch& touch) override { phases.emplace_back("moved", touch.locationInView(this)); }
  void touchesEnded(const Touch& touch) override { phases.emplace_back("ended", touch.locationInView(this)); }
  void touchesCancelled(const Touch& touch) override { phases.emplace_back("cancelled", touch.locationInView(this)); }
};

TEST(ViewTest, TouchesGoToTheViewTheyBeganOnOrItsNearestTaker) {
  auto root = std::make_shared<View>(Rect(0, 0, 320, 480));
  auto taker = std::make_shared<TouchRecordingView>(Rect(10, 20, 200, 100));
  auto plain = std::make_shared<View>(Rect(5, 5, 50, 50));  // hands touches on
  auto button = Button::buttonWithType();
  button->setFrame(Rect(100, 0, 50, 50));
  root->addSubview(taker);
  taker->addSubview(plain);
  taker->addSubview(button);

  // Began on a plain subview: the taker above it gets every phase, even
  // once the finger has left it.
  auto touch = beginTouchAtPoint(*root, Point{20, 30});
  ASSERT_TRUE(touch);
  // The touch names the view it hit, even though that view passes the phases on to the taker above
  // it.
  EXPECT_EQ(touch->view, plain);
  moveTouch(*root, *touch, Point{400, 10});
  endTouch(*root, *touch, Point{15, 25});
  auto second = beginTouchAtPoint(*root, Point{11, 21});
  cancelTouch(*second);
  // The points are in the taker's coordinates, which means less its origin (10, 20): (20, 30)
  // becomes (10, 10) and (400, 10) becomes (390, -10), outside its bounds. The cancelled touch
  // never moved, so it reports the point it began at.
  const std::vector<std::pair<std::string, Point>> expected = {
      {"began", {10, 10}}, {"moved", {390, -10}}, {"ended", {5, 5}}, {"began", {1, 1}}, {"cancelled", {1, 1}}};
  EXPECT_EQ(taker->phases, expected);

  // A control keeps its touches; nothing is hit outside the tree.
  taker->phases.clear();
  // The button starts at (100, 0) in the taker, so at (110, 20) in the root, and (115, 25) falls
  // inside it.
  auto onButton = beginTouchAtPoint(*root, Point{115, 25});
  ASSERT_TRUE(onButton);
  endTouch(*root, *onButton, Point{115, 25});
  EXPECT_TRUE(taker->phases.empty());
  EXPECT_FALSE(beginTouchAtPoint(*root, Point{500, 500}));
  EXPECT_FALSE(touchAtPoint(*root, Point{500, 500}));
  EXPECT_TRUE(touchAtPoint(*root, Point{300, 300}));  // the root itself, which hands it to nobody
}

TEST(ViewTest, AnimationAppliesItsValuesAndCompletionAfterItsDuration) {
  // Replaces the clock for the length of the test; timed work then happens only when the test
  // advances it.
  ScopedSimulatedTime time;
  auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
  auto label = std::make_shared<Label>();
  view->addSubview(label);
  int completions = 0;
  View::animateWithDuration(
      0.3,
      [&] {
        view->setAlpha(0.0);
        Rect f = view->frame();
        f.origin.x = 50;
        view->setFrame(f);
        f = view->frame();  // the block sees its own change
        f.size.height = 10;
        view->setFrame(f);
        label->setText("now");  // not animatable: at once
      },
      [&](bool finished) {
        EXPECT_TRUE(finished);
        ++completions;
      });
  // The block has already run by now. The label's text changed at once, while alpha and frame read
  // as before until the duration is over.
  EXPECT_EQ(label->text(), "now");
  EXPECT_EQ(view->alpha(), 1.0);
  EXPECT_EQ(view->frame(), Rect(0, 0, 100, 100));
  // 0.29 is just short of 0.3, and nothing is applied part way: alpha is still 1.0, not some value
  // in between.
  time->advance(0.29);
  EXPECT_EQ(view->alpha(), 1.0);
  EXPECT_EQ(completions, 0);
  time->advance(0.01);
  EXPECT_EQ(view->alpha(), 0.0);
  // Both frame changes arrive together. The second was built on the first, so x = 50 and height =
  // 10 are both kept.
  EXPECT_EQ(view->frame(), Rect(50, 0, 100, 10));
  EXPECT_EQ(completions, 1);
  time->advance(1);
  EXPECT_EQ(completions, 1);

  // A delay adds to the duration; zero duration applies at once and
  // completes on the next turn.
  View::animateWithDuration(0.2, 0.5, [&] { view->setAlpha(0.5); }, [&](bool) { ++completions; });
  // The two times add up to 0.7. At 0.6 nothing has changed; another 0.15 makes 0.75 and passes
  // the end.
  time->advance(0.6);
  EXPECT_EQ(view->alpha(), 0.0);
  time->advance(0.15);
  EXPECT_EQ(view->alpha(), 0.5);
  View::animateWithDuration(0, [&] { view->setAlpha(1.0); }, [&](bool) { ++completions; });
  EXPECT_EQ(view->alpha(), 1.0);
  // Still 2: the value is applied, but the completion of a zero-length animation waits for the run
  // loop.
  EXPECT_EQ(completions, 2);
  time->runUntilIdle();
  EXPECT_EQ(completions, 3);
}

TEST(ViewTest, ImageViewAnimationFollowsTheClock) {
  ScopedSimulatedTime time;
  auto imageView = std::make_shared<ImageView>(Rect(0, 0, 200, 100));
  std::vector<std::shared_ptr<Image>> images;
  // Each image gets a different width, 1 to 4.
  for (int i = 1; i <= 4; ++i) images.push_back(Image::imageWithSize(Size{double(i), 1}));
  imageView->setAnimationImages(images);
  imageView->setAnimationDuration(1.2);
  imageView->setAnimationRepeatCount(1);
  EXPECT_FALSE(imageView->isAnimating());
  imageView->startAnimating();
  EXPECT_EQ(imageView->displayedImage(), images[0]);
  time->advance(0.65);
  // Four images share 1.2 seconds, 0.3 each. At 0.65 two have had their turn (0.6), so the third,
  // index 2, is showing.
  EXPECT_EQ(imageView->displayedImage(), images[2]);
  time->advance(0.6);
  // 0.65 + 0.6 = 1.25 is past the single round of 1.2, so the animation has ended by itself,
  // without a call to stop it.
  EXPECT_FALSE(imageView->isAnimating());
}

TEST(ViewTest, KeyWindowIsTheLastMadeKey) {
  auto first = std::make_shared<Window>(Rect(0, 0, 320, 480));
  auto second = std::make_shared<Window>(Rect(0, 0, 320, 480));
  // A new window is hidden until it is made key and visible.
  EXPECT_TRUE(first->isHidden());
  first->makeKeyAndVisible();
  EXPECT_EQ(Window::keyWindow(), first);
  second->makeKeyAndVisible();
  EXPECT_FALSE(first->isKeyWindow());
  EXPECT_EQ(Window::keyWindow(), second);
  // Being the key window does not keep a window alive. Once it is gone there is no key window; the
  // role does not go back to the first one.
  second.reset();
  EXPECT_EQ(Window::keyWindow(), nullptr);
}

TEST(ViewTest, SliderDragSendsItsEventsInOrderWithinItsRange) {
  auto bar = std::make_shared<View>(Rect(0, 0, 320, 40));
  auto slider = std::make_shared<Slider>(Rect(45, 0, 235, 40));
  bar->addSubview(slider);
  slider->setMaximumValue(10);
  slider->setValue(12);  // by code: clamped, and nobody hears
  EXPECT_EQ(slider->value(), 10.0f);
  slider->setValue(2);
  std::vector<std::string> events;
  // Builds a handler that writes its label with the slider's value at that moment, as in
  // "changed@4". The list is captured by reference, so it must outlive the slider's use of the
  // handlers; the value is cut to a whole number.
  const auto record = [&](const char* name) {
    return [&events, name](Control& c) {
      events.push_back(std::string(name) + "@" + std::to_string(static_cast<int>(static_cast<Slider&>(c).value())));
    };
  };
  slider->addTarget(this, record("down"), ControlEventTouchDown);
  slider->addTarget(this, record("changed"), ControlEventValueChanged);
  slider->addTarget(this, record("up"), ControlEventTouchUpInside);
  slider->addTarget(this, record("outside"), ControlEventTouchUpOutside);
  slider->addTarget(this, record("cancel"), ControlEventTouchCancel);

  // Continuous: every move that changes the value; values past the ends stop
  // at them, and a move to the same value says nothing.
  EXPECT_TRUE(slider->simulateDrag({4, 4, 14}));
  // From 2, the first 4 is a change, the second is not, and 14 stops at 10, which is another
  // change. The finger then lifts at 10.
  EXPECT_EQ(events, (std::vector<std::string>{"down@2", "changed@4", "changed@10", "up@10"}));
  events.clear();
  slider->setContinuous(false);
  EXPECT_TRUE(slider->simulateDrag({3, 5, -1}, Slider::DragEnd::TouchUpOutside));
  // When not continuous, the moves through 3 and 5 are silent and one change is reported at the
  // end, before the lift event. The last position, -1, stops at 0.
  EXPECT_EQ(events, (std::vector<std::string>{"down@10", "changed@0", "outside@0"}));
  events.clear();
  // A drag with no moves still goes down and ends, but the value stays the same and no change is
  // reported.
  EXPECT_TRUE(slider->simulateDrag({}, Slider::DragEnd::TouchCancel));
  EXPECT_EQ(events, (std::vector<std::string>{"down@0", "cancel@0"}));
  events.clear();

  // A disabled slider, or one in a hidden bar, takes no finger.
  slider->setEnabled(false);
  EXPECT_FALSE(slider->simulateDrag({5}));
  slider->setEnabled(true);
  bar->setHidden(true);
  EXPECT_FALSE(slider->simulateDrag({5}));
  EXPECT_TRUE(events.empty());
  // The refused drags left the value at 0, where the second drag had put it.
  EXPECT_EQ(slider->value(), 0.0f);

  auto thumb = Image::imageWithSize(Size{12, 12});
  slider->setThumbImage(thumb, ControlStateNormal);
  // Disabled is a state with no thumb image of its own, which makes the lookup fall back.
  slider->setEnabled(false);
  EXPECT_EQ(slider->currentThumbImage(), thumb);  // other states show the normal picture
}

TEST(ViewTest, SpinnerShowsWhileItTurnsAndPatternsReplaceColours) {
  auto spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::WhiteLarge);
  // The style alone decides the size; no frame was given.
  EXPECT_EQ(spinner->frame().size, (Size{37, 37}));
  // A spinner that has not been started counts as stopped, and by default a stopped one hides.
  EXPECT_TRUE(spinner->isHidden());
  spinner->startAnimating();
  EXPECT_TRUE(spinner->isAnimating());
  EXPECT_FALSE(spinner->isHidden());
  spinner->stopAnimating();
  EXPECT_TRUE(spinner->isHidden());
  // Changing the setting acts at once on a spinner that is already stopped: it shows again without
  // turning.
  spinner->setHidesWhenStopped(false);
  EXPECT_FALSE(spinner->isHidden());
  EXPECT_FALSE(spinner->isAnimating());

  auto view = std::make_shared<View>(Rect(0, 0, 320, 40));
  view->setBackgroundColor(Color::whiteColor());
  auto pattern = Image::imageWithSize(Size{1, 40});
  view->setBackgroundPatternImage(pattern);
  EXPECT_EQ(view->backgroundPatternImage(), pattern);
  // A view has either a colour or a pattern as its background. Setting one clears the other, in
  // both directions.
  EXPECT_EQ(view->backgroundColor(), std::nullopt);
  view->setBackgroundColor(Color::blackColor());
  EXPECT_EQ(view->backgroundPatternImage(), nullptr);
}

// Records the bounds its subviews were laid out in.
class LayoutRecordingView : public View {
 public:
  using View::View;
  // One entry per layout pass, so an empty list proves that no pass reached this view.
  std::vector<Size> laidOut;
  void layoutSubviews() override { laidOut.push_back(bounds().size); }
};

TEST(ViewTest, QuarterTurnsSwapTheBoundsAndTurnPointsAndTaps) {
  auto root = std::make_shared<View>(Rect(0, 0, 375, 667));
  auto turned = std::make_shared<LayoutRecordingView>(Rect(0, 0, 375, 210));
  auto corner = std::make_shared<Button>(Rect(0, 0, 40, 40));
  int taps = 0;
  corner->addTarget(nullptr, [&](Control&) { ++taps; }, ControlEventTouchUpInside);
  root->addSubview(turned);
  turned->addSubview(corner);
  root->layoutIfNeeded();
  root->layoutIfNeeded();  // the button builds its own subviews in the first pass
  // Drops the passes of the first layout, leaving only those caused by the turns.
  turned->laidOut.clear();

  // Turning keeps the centre and the bounds; the frame turns around them.
  turned->setTransformRotation(M_PI / 2);
  // The centre stays at (187.5, 105). Around it the turned sides, 210 x 375, start at 187.5 - 105
  // = 82.5 and 105 - 187.5 = -82.5.
  EXPECT_EQ(turned->frame(), Rect(82.5, -82.5, 210, 375));
  EXPECT_EQ(turned->bounds(), Rect(0, 0, 375, 210));
  root->layoutIfNeeded();
  // The bounds kept their size, so the turn alone asks for no new layout of the subviews.
  EXPECT_TRUE(turned->laidOut.empty());

  // A frame given while turned: the bounds are its sides swapped, and the
  // subviews are laid out in them. The top left corner of the content is
  // at the screen's top right; a tap there reaches the button.
  turned->setFrame(Rect(0, 0, 375, 667));
  EXPECT_EQ(turned->bounds(), Rect(0, 0, 667, 375));
  root->layoutIfNeeded();
  EXPECT_EQ(turned->laidOut, (std::vector<Size>{{667, 375}}));
  // The quarter turn carries the content's left edge to the top of the screen and its top edge to
  // the right side.
  EXPECT_EQ(corner->convertPointToView(Point{0, 0}, root.get()), (Point{375, 0}));
  // (370, 5) is 5 in from the right and 5 down, which in the turned content is 5 down and 5 along.
  EXPECT_EQ(corner->convertPointFromView(Point{370, 5}, root.get()), (Point{5, 5}));
  // The opposite corners land at (375, 0) and (335, 40), so the converted rectangle starts at x =
  // 335.
  EXPECT_EQ(corner->convertRectToView(corner->bounds(), root.get()), Rect(335, 0, 40, 40));
  EXPECT_TRUE(tapAtPoint(*root, Point{370, 5}));
  EXPECT_EQ(taps, 1);

  // The other way round: the content's top left is at the bottom left.
  turned->setTransformRotation(-M_PI / 2);
  // Both quarter turns swap the sides around the same centre, so the frame does not change
  // although the content now faces the other way.
  EXPECT_EQ(turned->frame(), Rect(0, 0, 375, 667));
  EXPECT_EQ(corner->convertPointToView(Point{0, 0}, root.get()), (Point{0, 667}));
  // 667 - 662 = 5 up from the bottom and 5 in from the left: the point (5, 5) of the button again.
  EXPECT_TRUE(tapAtPoint(*root, Point{5, 662}));
  EXPECT_EQ(taps, 2);

  // Back to none: the bounds laid out around the centre.
  turned->setTransformRotation(0);
  // The centre of the 375 x 667 frame is (187.5, 333.5). Unturned bounds of 667 x 375 around it
  // start at 187.5 - 333.5 = -146 and 333.5 - 187.5 = 146.
  EXPECT_EQ(turned->frame(), Rect(-146, 146, 667, 375));
  turned->setFrame(Rect(0, 0, 375, 210));
  EXPECT_EQ(turned->bounds(), Rect(0, 0, 375, 210));

  // Three quarter turns as a decimal count; other angles are only recorded.
  auto upright = std::make_shared<View>(Rect(-36, 42, 103, 20));
  upright->setTransformRotation(4.71238898038469);
  // The centre is (-36 + 51.5, 42 + 10) = (15.5, 52), and the swapped sides give 15.5 - 10 = 5.5
  // and 52 - 51.5 = 0.5. The decimal angle need not equal a computed multiple of pi exactly to
  // count as a quarter turn.
  EXPECT_EQ(upright->frame(), Rect(5.5, 0.5, 20, 103));
  EXPECT_EQ(upright->bounds().size, (Size{103, 20}));
  upright->setTransformRotation(M_PI / 4);
  EXPECT_DOUBLE_EQ(upright->transformRotation(), M_PI / 4);
  EXPECT_EQ(upright->bounds().size, (Size{103, 20}));
  // An eighth turn is stored, but the frame is not widened to enclose the slanted view; it has the
  // size of the bounds.
  EXPECT_EQ(upright->frame().size, (Size{103, 20}));
}

TEST(ViewTest, RotationAnimatesWithTheFrame) {
  ScopedSimulatedTime time;
  auto view = std::make_shared<View>(Rect(0, 0, 375, 210));
  View::animateWithDuration(0.2, [&] {
    // The turn must come before the frame: setFrame swaps the sides according to the rotation in
    // force, which inside the block is the new one. In the other order the bounds would first
    // become 375 x 667, and the turn would then keep them.
    view->setTransformRotation(M_PI / 2);
    view->setFrame(Rect(0, 0, 375, 667));
    EXPECT_EQ(view->bounds().size, (Size{667, 375}));  // the block sees its own changes
  });
  // Outside the block both the rotation and the frame still read as before; they take effect
  // together once 0.2 seconds have passed.
  EXPECT_EQ(view->transformRotation(), 0.0);
  EXPECT_EQ(view->frame(), Rect(0, 0, 375, 210));
  time->advance(0.2);
  EXPECT_DOUBLE_EQ(view->transformRotation(), M_PI / 2);
  EXPECT_EQ(view->frame(), Rect(0, 0, 375, 667));
  EXPECT_EQ(view->bounds().size, (Size{667, 375}));
}

}  // namespace
}  // namespace platform
