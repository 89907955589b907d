/*
 * Runs the navigation controller in a real window and checks player release, the edge swipe, the
 * back button, the title label and the bar's look. A last test covers the shared state object.
 * Pushes and pops are followed directly by their expectations, with no run loop step, so the
 * did-show callback has to have run by the time each call returns. PlayerScreen stands for a
 * screen with a player and counts its releases across a whole test.
 */
#include "app/views/vx_navigation_controller.h"

#include <gtest/gtest.h>

#include "app/views/views_test_support.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_view_controller.h"
#include "platform/ui/label.h"
#include "platform/ui/window.h"

namespace {

using platform::Color;
using platform::LongPressGestureRecognizer;
using platform::Rect;
using platform::ViewController;

// A screen with a player to give up, as the match detail screen has.
class PlayerScreen : public VXViewController, public VXPlayerReleasing {
 public:
  void releasePlayer() override { ++released; }
  // A running total that is not reset between steps, so a release too many shows in the later
  // checks as well.
  int released = 0;
};

class VXNavigationControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<VXNavigationController> shown(const std::shared_ptr<ViewController>& root) {
    // The controller goes into a visible window so that the root really appears; the window then
    // keeps it alive for the rest of the test.
    auto nav = VXNavigationController::create(root);
    window_->setRootViewController(nav);
    window_->makeKeyAndVisible();
    return nav;
  }
  // Returns the first long-press recogniser on the back button, or null if it has none, so callers
  // assert the result before using it.
  static std::shared_ptr<LongPressGestureRecognizer> longPressOf(VXViewController& screen) {
    for (const auto& r : screen.backButton()->gestureRecognizers()) {
      if (auto press = std::dynamic_pointer_cast<LongPressGestureRecognizer>(r)) return press;
    }
    return nullptr;
  }

  views_test::PhoneScreen screen_;
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<VXViewController> root_ = std::make_shared<VXViewController>();
};

TEST_F(VXNavigationControllerTest, BackAtTheRootReleasesThePlayerOfTheScreenShownLast) {
  auto nav = shown(root_);
  // The root showing for the first time leaves no record, so there is no player to release.
  EXPECT_EQ(nav->currentShowVC(), nullptr);

  auto detail = std::make_shared<PlayerScreen>();
  nav->pushViewController(detail, true);
  EXPECT_EQ(nav->currentShowVC(), detail);
  nav->popToRootViewControllerAnimated(true);
  EXPECT_EQ(detail->released, 1);
  EXPECT_EQ(nav->currentShowVC(), nullptr);

  // Another screen on top: the one shown last has no player, nothing is
  // released.
  auto other = std::make_shared<VXViewController>();
  nav->pushViewController(detail, true);
  nav->pushViewController(other, true);
  nav->popToRootViewControllerAnimated(true);
  // The count stays at 1: the record had moved on to the screen above, and the player screen
  // beneath it is not looked up.
  EXPECT_EQ(detail->released, 1);

  // A single pop back to the root counts as well; the controller is not
  // kept alive by the navigation controller.
  nav->pushViewController(detail, true);
  nav->popViewControllerAnimated(true);
  EXPECT_EQ(detail->released, 2);
  std::weak_ptr<PlayerScreen> gone = detail;
  detail.reset();
  // The pop dropped the stack's reference and the navigation controller's record is weak, so
  // detail was the last owner.
  EXPECT_TRUE(gone.expired());
}

TEST_F(VXNavigationControllerTest, TheEdgeSwipeBeginsOnlyOverAPushedScreen) {
  auto nav = shown(root_);
  EXPECT_FALSE(nav->simulateInteractivePop());
  // Asked directly as well, so the refusal is seen to come from the delegate method and not just
  // from the simulated swipe.
  EXPECT_FALSE(nav->gestureRecognizerShouldBegin(*nav->interactivePopGestureRecognizer()));
  // Other recognisers are not held back.
  platform::GestureRecognizer other;
  EXPECT_TRUE(nav->gestureRecognizerShouldBegin(other));

  nav->pushViewController(std::make_shared<VXViewController>(), true);
  EXPECT_TRUE(nav->simulateInteractivePop());
  EXPECT_EQ(nav->topViewController(), root_);
  // The swipe brought the root back, which cleared the record, so the next swipe is refused again.
  EXPECT_FALSE(nav->simulateInteractivePop());
}

TEST_F(VXNavigationControllerTest, BackButtonTapPopsOneLevelAndAPressOfPointEightSecondsPopsToTheRoot) {
  auto nav = shown(root_);
  auto middle = std::make_shared<VXViewController>();
  auto detail = std::make_shared<PlayerScreen>();
  // Three screens deep, so that popping one level and popping to the root end in different places.
  nav->pushViewController(middle, true);
  nav->pushViewController(detail, true);

  EXPECT_EQ(detail->navigationItem()->leftBarButtonItem()->customView(), detail->backButton());
  EXPECT_EQ(detail->backButton()->frame().size, (platform::Size{30, 30}));
  EXPECT_TRUE(detail->backButton()->simulateTap());
  EXPECT_EQ(nav->topViewController(), middle);

  nav->pushViewController(detail, true);
  auto press = longPressOf(*detail);
  ASSERT_TRUE(press);
  // 0.7 s falls short of the 0.8 s threshold, so the press is not recognised and the stack stays
  // as it is.
  EXPECT_FALSE(press->simulateLongPress(0.7));
  EXPECT_EQ(nav->topViewController(), detail);
  EXPECT_TRUE(press->simulateLongPress(0.8));
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  // The one release comes from the long press. The earlier tap ended on the middle screen, where
  // nothing is released.
  EXPECT_EQ(detail->released, 1);
}

TEST_F(VXNavigationControllerTest, TitleLabelIsAsWideAsTheTextAtTwentyPointsAtMostScreenWidthLessTwenty) {
  auto nav = shown(root_);
  // Twenty CJK characters measure 400 points at 20 pt.
  const std::string longTitle = "中国足球超级联赛第二十八轮焦点战全场比赛实况";
  root_->setCurrentTitle(longTitle);
  auto label = std::dynamic_pointer_cast<platform::Label>(root_->navigationItem()->titleView());
  ASSERT_TRUE(label);
  // The measured text is wider than the limit of 320 - 20 = 300, so the limit decides the width.
  EXPECT_EQ(label->frame().size, (platform::Size{300, 44}));  // the bar centres it
  EXPECT_EQ(label->text(), longTitle);
  // The text is drawn in bold 18 although the width is measured at 20 points.
  EXPECT_EQ(label->font(), platform::Font::boldSystemFontOfSize(18));
  EXPECT_EQ(label->textColor(), Color::whiteColor());
  EXPECT_EQ(label->textAlignment(), platform::TextAlignment::Center);

  // A short title: measured in the regular 20 pt font (2 x 0.55 x 20).
  root_->setCurrentTitle("ab");
  label = std::dynamic_pointer_cast<platform::Label>(root_->navigationItem()->titleView());
  ASSERT_TRUE(label);
  EXPECT_DOUBLE_EQ(label->frame().size.width, 22.0);

  // An empty title, or a screen outside a navigation controller, only
  // stores the text.
  root_->setCurrentTitle("");
  EXPECT_EQ(root_->currentTitle(), "");
  // The label made for "ab" stays in place, because an empty title does not touch the title view.
  EXPECT_EQ(root_->navigationItem()->titleView(), label);
  auto loose = std::make_shared<VXViewController>();
  loose->setCurrentTitle("比赛");
  EXPECT_EQ(loose->currentTitle(), "比赛");
  EXPECT_EQ(loose->navigationItem()->titleView(), nullptr);
  (void)nav;
}

TEST_F(VXNavigationControllerTest, BlueBarWithWhiteTextOverWhiteScreens) {
  // Old systems lay the screens out twice; the second pass must not recurse.
  platform::Device::setCurrentDevice(platform::DeviceInfo{"iPhone", "iPhone OS", "7.1.2", "iPhone"});
  auto nav = shown(root_);
  nav->view()->setNeedsLayout();
  nav->view()->layoutIfNeeded();
  // The device is process-wide state, so it is put back before later tests run.
  platform::Device::resetCurrentDevice();

  auto bar = nav->navigationBar();
  // The three bytes of "#3370ca" as fractions of 255; 0x33, for example, is 51 and gives 0.2.
  const Color blue = Color::colorWithRGBA(0x33 / 255.0f, 0x70 / 255.0f, 0xca / 255.0f, 1);
  EXPECT_EQ(bar->barTintColor(), blue);
  EXPECT_EQ(bar->backgroundColor(), blue);
  EXPECT_FALSE(bar->isTranslucent());
  EXPECT_EQ(bar->barStyle(), platform::BarStyle::Black);
  EXPECT_EQ(bar->titleTextColor(), Color::whiteColor());
  EXPECT_EQ(nav->preferredStatusBarStyle(), platform::StatusBarStyle::LightContent);
  EXPECT_EQ(root_->view()->backgroundColor(), Color::whiteColor());
  EXPECT_EQ(root_->edgesForExtendedLayout(), platform::RectEdgeNone);
  EXPECT_FALSE(root_->shouldAutorotate());
}

TEST(VXGlobleVariateTest, OneInstanceKeepsTheLastValues) {
  auto& state = VXGlobleVariate::sharedInstance();
  EXPECT_EQ(&state, &VXGlobleVariate::sharedInstance());
  state.setNetworkStatus(VXGlobleVariate::kNetworkWiFi);
  state.setLocationRefreshTime(1433160000.0);
  auto status = std::make_shared<VXCollectionCellStatus>();
  state.setMatchCollectionStatus({{"直播大厅", status}});
  // Read through sharedInstance() again instead of state, to show that the values live in the one
  // instance. They stay there after this test ends.
  EXPECT_EQ(VXGlobleVariate::sharedInstance().networkStatus(), 2);
  EXPECT_EQ(VXGlobleVariate::sharedInstance().locationRefreshTime(), 1433160000.0);
  // Compares pointers: the map has to give back the same status object, not an equal copy.
  EXPECT_EQ(VXGlobleVariate::sharedInstance().matchCollectionStatus().at("直播大厅"), status);
}

}  // namespace
