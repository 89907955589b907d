// The root tab bar in a window on a 320 x 568 screen.
#include "app/shell/vx_tabbar_controller.h"

#include <gtest/gtest.h>

#include "app/match/vx_match_view_controller.h"
#include "app/shell/app_shell_test_support.h"
#include "app/social/vx_account_view_controller.h"
#include "app/social/vx_account_views.h"
#include "app/social/vx_news_view_controller.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_utities_method.h"
#include "platform/ui/window.h"

namespace {

// Tests start with the tab controller as the root of a key and visible window and with the main
// run loop drained, so its view and item bar already exist. The base class is constructed first,
// so whatever it prepares is in place before the window is.
class TabbarTest : public shell_test::ShellTest {
 protected:
  TabbarTest() {
    tabs_ = std::make_shared<VXTabbarController>();
    window_->setRootViewController(tabs_);
    window_->makeKeyAndVisible();
    platform::RunLoop::main().runUntilIdle();
  }
  // Finds the item by its tag, 391 + index, so index 2 looks for tag 393. The result is null when
  // no view carries the tag or when the view is not a button.
  std::shared_ptr<platform::Button> button(int64_t index) const {
    return std::dynamic_pointer_cast<platform::Button>(tabs_->barCustomView()->viewWithTag(391 + index));
  }
  // The indexes of the buttons shown selected.
  std::vector<int64_t> selectedButtons() const {
    // Dereferences the three buttons without a check, so the bar must hold them all before this is
    // called.
    std::vector<int64_t> out;
    for (int64_t i = 0; i < 3; ++i) {
      if (button(i)->isSelected()) out.push_back(i);
    }
    return out;
  }
  template <typename T>
  std::shared_ptr<T> rootOfTab(size_t index) const {
    // An index beyond the tabs throws here. A tab that is not wrapped in a VXNavigationController,
    // or whose bottom screen is of another type than T, gives null, so one EXPECT_TRUE covers both
    // the wrapper and the screen.
    auto navigation = std::dynamic_pointer_cast<VXNavigationController>(tabs_->viewControllers().at(index));
    return navigation ? std::dynamic_pointer_cast<T>(navigation->viewControllers().front()) : nullptr;
  }

  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(platform::Rect(0, 0, 320, 568));
  std::shared_ptr<VXTabbarController> tabs_;
};

TEST_F(TabbarTest, ThreeTabsUnderTheirItemButtons) {
  ASSERT_EQ(tabs_->viewControllers().size(), 3u);
  // Compares pointers: mvc() must be the very screen at the root of tab 0, not a second one of the
  // same type.
  EXPECT_EQ(rootOfTab<VXMatchViewController>(0), tabs_->mvc());
  EXPECT_TRUE(rootOfTab<VXNewsViewController>(1));
  EXPECT_TRUE(rootOfTab<VXAccountViewController>(2));
  EXPECT_EQ(tabs_->selectedIndex(), 0);
  EXPECT_EQ(tabs_->view()->backgroundColor(), VXUtitiesMethod::colorWithHexColorString("#3370ca"));
  // The custom bar lies inside the platform's tab bar, so the frame expected next is in the tab
  // bar's coordinates and starts at 0, 0.
  EXPECT_EQ(tabs_->barCustomView()->superview(), tabs_->tabBar());
  EXPECT_EQ(tabs_->barCustomView()->frame(), platform::Rect(0, 0, 320, 49));
  EXPECT_EQ(tabs_->barCustomView()->backgroundColor(), platform::Color::whiteColor());

  struct Item {
    const char* title;
    const char* image;
    const char* selectedImage;
  };
  const Item items[] = {{"比赛", "Tabbar_icon_match", "Tabbar_icon_match_focus"},
                        {"新闻", "Tabbar_icon_news", "Tabbar_icon_news_focus"},
                        {"我的", "Tabbar_icon_me", "Tabbar_icon_me_focus"}};
  // The width is left unrounded at about 106.67, which puts the items at x = 0, 106.67 and 213.33.
  const double width = 320.0 / 3;
  for (int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto b = button(i);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tag(), 391 + i);
    EXPECT_EQ(b->frame(), platform::Rect(width * static_cast<double>(i), 0, width, 49));
    EXPECT_EQ(b->titleForState(platform::ControlStateNormal), items[i].title);
    EXPECT_EQ(b->titleColorForState(platform::ControlStateNormal), VXUtitiesMethod::colorWithHexColorString("#bbbbbb"));
    EXPECT_EQ(b->titleColorForState(platform::ControlStateSelected),
              VXUtitiesMethod::colorWithHexColorString("#3370ca"));
    EXPECT_EQ(b->imageForState(platform::ControlStateNormal)->name(), items[i].image);
    EXPECT_EQ(b->imageForState(platform::ControlStateSelected)->name(), items[i].selectedImage);
    EXPECT_EQ(b->titleEdgeInsets(), (platform::EdgeInsets{30, 0, 0, 24}));
    EXPECT_EQ(b->imageEdgeInsets(), (platform::EdgeInsets{3, 24, 19, 0}));
    EXPECT_EQ(b->titleLabel()->font().pointSize, 12);
  }
  EXPECT_EQ(tabs_->titleArray(), (std::vector<std::string>{"比赛", "新闻", "我的"}));
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{0});
  // The controller holds this button weakly, so the match also shows that the button is still
  // alive in the bar.
  EXPECT_EQ(tabs_->selelctedBtn(), button(0));
}

TEST_F(TabbarTest, TapsMoveTheSelectionAndATapOnTheSelectedItemDoesNothing) {
  // Sends the control event itself, so the button's action runs without a touch or hit testing.
  button(2)->sendActionsForControlEvents(platform::ControlEventTouchUpInside);
  EXPECT_EQ(tabs_->selectedIndex(), 2);
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{2});
  EXPECT_EQ(tabs_->selelctedBtn(), button(2));

  // Selected on screen: a second tap changes nothing.
  auto shown = tabs_->selectedViewController();
  button(2)->sendActionsForControlEvents(platform::ControlEventTouchUpInside);
  EXPECT_EQ(tabs_->selectedViewController(), shown);
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{2});

  button(1)->sendActionsForControlEvents(platform::ControlEventTouchUpInside);
  EXPECT_EQ(tabs_->selectedIndex(), 1);
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{1});
}

TEST_F(TabbarTest, ProgrammaticSelectionKeepsExactlyOneButtonSelected) {
  tabs_->selectedItem(1);
  EXPECT_EQ(tabs_->selectedIndex(), 1);
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{1});
  // Selecting the same index twice must leave its button selected rather than toggle it off.
  tabs_->selectedItem(1);
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{1});
  EXPECT_EQ(tabs_->selelctedBtn(), button(1));
  // Screens that select a tab directly (the account page selects the match
  // tab) leave the item bar in step.
  tabs_->setSelectedIndex(0);
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{0});
  // An index outside the tabs changes nothing.
  tabs_->selectedItem(7);
  // Index 7 would need a button tagged 398, while the tags end at 393. Tab 0 and its button stay
  // selected from the step before.
  EXPECT_EQ(tabs_->selectedIndex(), 0);
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{0});
}

TEST_F(TabbarTest, TheAccountPagesStartButtonBringsTheMatchTabAndItsItemForward) {
  // Counting has to start before the button is pressed; the shared counter is read at the end.
  auto orders = countPosts("startOrderMatch");
  // The account tab is brought forward first, then laid out on both sides of a run loop drain, so
  // its table header is in place before it is looked up.
  button(2)->sendActionsForControlEvents(platform::ControlEventTouchUpInside);
  window_->layoutIfNeeded();
  platform::RunLoop::main().runUntilIdle();
  window_->layoutIfNeeded();
  auto account = rootOfTab<VXAccountViewController>(2);
  auto header = std::dynamic_pointer_cast<VXAccountHeaderView>(account->tableView()->tableHeaderView());
  ASSERT_TRUE(header);
  header->beginButton()->sendActionsForControlEvents(platform::ControlEventTouchUpInside);
  // Work that the press queued on the main loop finishes here, before the tab and the count are
  // checked.
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(tabs_->selectedIndex(), 0);
  EXPECT_EQ(selectedButtons(), std::vector<int64_t>{0});
  // One press must post exactly once; a second post would count as 2.
  EXPECT_EQ(*orders, 1);
}

}  // namespace
