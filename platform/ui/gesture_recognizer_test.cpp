/*
 * Checks recognisers both through taps on a view tree and through their own test entries. The
 * cases cover which view receives a tap, how taps are grouped, how long a press must last, and
 * what happens when an action releases the objects in use. Actions count calls or record states,
 * so a refused gesture shows up as an unchanged counter or list.
 */
#include "platform/ui/gesture_recognizer.h"

#include <gtest/gtest.h>

#include "platform/runloop/run_loop.h"
#include "platform/ui/button.h"
#include "platform/ui/control.h"
#include "platform/ui/view.h"

namespace platform {
namespace {

// A delegate that vetoes every gesture, to show that its answer alone can make a recogniser fail.
class Refusing : public GestureRecognizerDelegate {
 public:
  bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return false; }
};

TEST(GestureRecognizerTest, TapsReachTheRecogniserOfTheViewUnderTheFinger) {
  auto root = std::make_shared<View>(Rect(0, 0, 320, 480));
  auto backdrop = std::make_shared<View>(Rect(0, 0, 320, 480));
  auto card = std::make_shared<Button>(Rect(50, 50, 100, 100));
  root->addSubview(backdrop);
  backdrop->addSubview(card);
  int backdropTaps = 0;
  auto tap = std::make_shared<TapGestureRecognizer>([&](GestureRecognizer& r) {
    // The state is set before the actions run, so a tap action already sees Ended.
    EXPECT_EQ(r.state(), GestureRecognizerState::Ended);
    ++backdropTaps;
  });
  backdrop->addGestureRecognizer(tap);
  EXPECT_EQ(tap->view(), backdrop);

  // This point lies outside the card, so the backdrop is hit and its recogniser takes the tap.
  EXPECT_TRUE(tapAtPoint(*root, Point{10, 300}));
  EXPECT_EQ(backdropTaps, 1);
  EXPECT_TRUE(tapAtPoint(*root, Point{60, 60}));  // the button takes it
  EXPECT_EQ(backdropTaps, 1);

  tap->setEnabled(false);
  // With the recogniser disabled no view up to the root takes the tap, so the walk ends with
  // false.
  EXPECT_FALSE(tapAtPoint(*root, Point{10, 300}));
  tap->setEnabled(true);
  auto refusing = std::make_shared<Refusing>();
  tap->setDelegate(refusing);
  EXPECT_FALSE(tapAtPoint(*root, Point{10, 300}));
  EXPECT_EQ(tap->state(), GestureRecognizerState::Failed);
  // An empty weak pointer removes the delegate, so the next refusal can only come from the hidden
  // view.
  tap->setDelegate(std::weak_ptr<GestureRecognizerDelegate>());
  backdrop->setHidden(true);
  // Called directly rather than through the tree, so that the refusal comes from canBegin and not
  // from hit-testing.
  EXPECT_EQ(tap->simulateTaps(1), 0);
  EXPECT_EQ(backdropTaps, 1);

  // Moving the recogniser to another view takes it from the first.
  auto other = std::make_shared<View>();
  other->addGestureRecognizer(tap);
  EXPECT_TRUE(backdrop->gestureRecognizers().empty());
  EXPECT_EQ(tap->view(), other);
}

TEST(GestureRecognizerTest, MultiTapRecognisersEndOncePerFullGroupOfTaps) {
  auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
  int fired = 0;
  auto fiveTaps = std::make_shared<TapGestureRecognizer>([&](GestureRecognizer&) { ++fired; });
  fiveTaps->setNumberOfTapsRequired(5);
  view->addGestureRecognizer(fiveTaps);
  struct Case {
    int taps;
    int recognised;
  } cases[] = {{1, 0}, {4, 0}, {5, 1}, {11, 2}};
  // The cases run on one recogniser in turn. Taps left over from one call do not carry into the
  // next: the 4 taps of the second case do not help the third.
  for (const auto& c : cases) {
    EXPECT_EQ(fiveTaps->simulateTaps(c.taps), c.recognised) << c.taps;
  }
  // The sum of the table: 0 + 0 + 1 + 2.
  EXPECT_EQ(fired, 3);
  // A single tap through the tree does not reach a five-tap recogniser.
  EXPECT_FALSE(tapAtPoint(*view, Point{5, 5}));

  // An action that lets go of the recogniser's view ends the taps safely.
  std::weak_ptr<GestureRecognizer> weak;
  {
    auto rebuilt = std::make_shared<View>(Rect(0, 0, 100, 100));
    // Resetting the captured pointer destroys the view while simulateTaps is still running on its
    // recogniser.
    auto threeTaps = std::make_shared<TapGestureRecognizer>([&rebuilt](GestureRecognizer&) { rebuilt.reset(); });
    threeTaps->setNumberOfTapsRequired(3);
    rebuilt->addGestureRecognizer(threeTaps);
    weak = threeTaps;
    TapGestureRecognizer& taps = *threeTaps;
    // From here the view alone owns the recogniser; the plain reference stays usable because
    // simulateTaps holds its own strong reference.
    threeTaps.reset();
    EXPECT_EQ(taps.simulateTaps(3), 1);
  }
  // Shows that the strong reference taken during the call was let go again.
  EXPECT_TRUE(weak.expired());
}

TEST(GestureRecognizerTest, LongPressBeginsOnceTheMinimumDurationHasPassed) {
  ScopedSimulatedTime clock;
  auto button = std::make_shared<Button>(Rect(0, 0, 30, 30));
  std::vector<GestureRecognizerState> states;
  auto press = std::make_shared<LongPressGestureRecognizer>([&](GestureRecognizer& r) { states.push_back(r.state()); });
  press->setMinimumPressDuration(0.8);
  button->addGestureRecognizer(press);

  press->touchDown();
  // Short of the 0.8 seconds required, so the timer has not fired when the finger lifts.
  clock->advance(0.7);
  press->touchUp();  // too short
  // Failing runs no action, so the list stays empty although the state changed.
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(press->state(), GestureRecognizerState::Failed);

  press->touchDown();
  clock->advance(0.8);
  EXPECT_EQ(states, (std::vector<GestureRecognizerState>{GestureRecognizerState::Began}));
  // Holding on longer adds no second Began; the next entry comes from touchUp.
  clock->advance(5);
  press->touchUp();
  EXPECT_EQ(states, (std::vector<GestureRecognizerState>{GestureRecognizerState::Began, GestureRecognizerState::Ended}));

  states.clear();
  // This call fails and records nothing, so the two states checked below come from the 0.8 second
  // press alone.
  EXPECT_FALSE(press->simulateLongPress(0.79));
  EXPECT_TRUE(press->simulateLongPress(0.8));
  EXPECT_EQ(states, (std::vector<GestureRecognizerState>{GestureRecognizerState::Began, GestureRecognizerState::Ended}));
}

}  // namespace
}  // namespace platform
