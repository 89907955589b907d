/*
 * Drives the channel bar with simulated taps and a run loop advanced by hand, and checks its
 * geometry, selection and panel. A recording delegate supplies the host view and collects the rows
 * it is told about, so a missing or repeated notification shows in the vector. Channels are set
 * before the panel is touched, because setting them builds it over the delegate's host. The clock
 * moves in steps that match the bar's delays and animations, so state can be read between two
 * stages.
 */
#include "app/views/vx_navigation_categories_view.h"

#include <gtest/gtest.h>

#include "app/views/views_test_support.h"
#include "platform/ui/gesture_recognizer.h"

namespace {

using platform::Button;
using platform::IndexPath;
using platform::Rect;

class CategoriesOwner : public VXNavigationCategoriesViewDelegate {
 public:
  void didSelectItemIndex(const IndexPath& indexPath) override { picked.push_back(indexPath.row); }
  std::shared_ptr<platform::View> addSuperViewOfLauchView() override { return host; }
  void pushViewController(const std::shared_ptr<platform::ViewController>&) override {}

  std::vector<int64_t> picked;
  std::shared_ptr<platform::View> host = std::make_shared<platform::View>(Rect(0, 0, 320, 504));
};

class VXNavigationCategoriesViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bar_ = VXNavigationCategoriesView::create(Rect(0, 0, 270, 44), 1);
    // The bar holds its delegate weakly, so owner_ keeps the owner alive. It is set before the
    // first setCategories, which needs its host.
    bar_->setDelegate(owner_);
    bar_->layoutIfNeeded();
  }
  // Nine channels, shown and selected as a tab would find them.
  void nine() {
    bar_->setCategories(menus_.menus({"直播大厅", "NBA", "英超", "西甲", "意甲", "德甲", "中超", "CBA", "F1"}));
    bar_->layoutIfNeeded();
    // The panel hangs in the host, outside the bar, so its button frames need a layout pass there
    // too.
    if (owner_->host) owner_->host->layoutIfNeeded();
    platform::RunLoop::main().advance(0.2);
  }
  // Finds a button by its tag, 200 plus the channel index, so channel 5 has tag 205; null when no
  // button matches. Needs a bar with a panel, as lauchView() is dereferenced.
  std::shared_ptr<Button> panelButton(int64_t index) {
    return std::dynamic_pointer_cast<Button>(bar_->lauchView()->viewWithTag(200 + index));
  }
  void openPanel() {
    bar_->accowBtn()->simulateTap();
    platform::RunLoop::main().advance(0.3);
  }

  views_test::PhoneScreen screen_;
  views_test::MenuFactory menus_;
  std::shared_ptr<CategoriesOwner> owner_ = std::make_shared<CategoriesOwner>();
  std::shared_ptr<VXNavigationCategoriesView> bar_;
};

TEST_F(VXNavigationCategoriesViewTest, NineChannelsGiveThreeRowsOfButtonsAtThreeHundredTwentyPoints) {
  nine();
  // Four to a row makes three rows: the last button ends at 24 + 2 x 45 + 25 = 139, and 20 below
  // it gives 159.
  EXPECT_DOUBLE_EQ(bar_->lauchViewHeight(), 159);
  // Four buttons of 60 and five gaps of 16 fill the 320 points.
  const double xs[] = {16, 92, 168, 244};
  for (int64_t i = 0; i < 9; ++i) {
    auto button = panelButton(i);
    ASSERT_TRUE(button) << i;
    EXPECT_EQ(button->frame(), Rect(xs[i % 4], 24 + 45 * static_cast<double>(i / 4), 60, 25)) << i;
  }
  // The first channel shows two characters in the panel, its whole name in
  // the strip; a short name still gets an item 30 wide.
  EXPECT_EQ(panelButton(0)->titleForState(platform::ControlStateNormal), "直播");
  auto first = std::dynamic_pointer_cast<VXCategoryCollectionCell>(bar_->collctionV()->cellForItemAtIndexPath({0, 0}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label()->text(), "直播大厅");
  // Four full-width characters at 16 points plus 6 give 70. "F1" comes to 2 x 0.6 x 16 + 6 = 25.2
  // and is raised to 30, while "NBA" at 34.8 keeps its own width.
  EXPECT_EQ(bar_->collctionV()->frameForItemAtIndexPath({0, 0})->size, (platform::Size{4 * 16 + 6, 44}));
  EXPECT_EQ(bar_->collctionV()->frameForItemAtIndexPath({0, 8})->size, (platform::Size{30, 44}));
  EXPECT_DOUBLE_EQ(bar_->collctionV()->frameForItemAtIndexPath({0, 1})->size.width, 3 * 0.6 * 16 + 6);

  // Channel 0 is selected in the strip and the panel.
  EXPECT_EQ(bar_->selectedBtn(), panelButton(0));
  EXPECT_TRUE(first->isSelected());
  EXPECT_EQ(first->label()->textColor(), platform::Color::whiteColor());

  // The bar: strip and arrow inside 5-point margins, the arrow square.
  EXPECT_EQ(bar_->accowBtn()->frame(), Rect(270 - 5 - 34, 5, 34, 34));
  // The arrow's side is 44 less two margins of 5. It starts at 231, and the strip runs from 5 to
  // 228, leaving the gap of 3.
  EXPECT_EQ(bar_->collctionV()->frame(), Rect(5, 0, 270 - 5 - 3 - 34 - 5, 44));
}

TEST_F(VXNavigationCategoriesViewTest, PicksTellTheDelegateOnceAndFollowingTheContentTellsNobody) {
  nine();
  // The selected channel, in the strip or in the panel: nothing.
  bar_->collctionV()->simulateTapItemAtIndexPath({0, 0});
  panelButton(0)->simulateTap();
  EXPECT_TRUE(owner_->picked.empty());

  bar_->collctionV()->simulateTapItemAtIndexPath({0, 2});
  EXPECT_EQ(owner_->picked, (std::vector<int64_t>{2}));
  EXPECT_EQ(bar_->selelctedIndexPath().row, 2);
  // A pick in the strip moves the panel's selection too, and the button selected before must lose
  // its state.
  EXPECT_EQ(bar_->selectedBtn(), panelButton(2));
  EXPECT_FALSE(panelButton(0)->isSelected());

  // The owner's content was swiped to page 3.
  bar_->selectItemWithIndex({0, 3});
  // Still the one pick from before: the owner moved the page itself and must not be told of it
  // again.
  EXPECT_EQ(owner_->picked.size(), 1u);
  EXPECT_EQ(bar_->selelctedIndexPath().row, 3);
  EXPECT_EQ(bar_->collctionV()->indexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 3}}));
  EXPECT_TRUE(panelButton(3)->isSelected());
  EXPECT_FALSE(panelButton(2)->isSelected());

  // A pick in the open panel selects, tells the delegate and closes it.
  openPanel();
  EXPECT_TRUE(bar_->accowBtn()->isSelected());
  panelButton(5)->simulateTap();
  EXPECT_EQ(owner_->picked, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(bar_->collctionV()->indexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 5}}));
  // No time has passed since the tap, so the arrow changes state at the pick, not when the closing
  // animation ends.
  EXPECT_FALSE(bar_->accowBtn()->isSelected());
}

TEST_F(VXNavigationCategoriesViewTest, ThePanelOpensInTwoStagesAndClosesInReverse) {
  nine();
  auto backdrop = bar_->lauchBgView();
  ASSERT_TRUE(backdrop);
  EXPECT_EQ(backdrop->superview(), owner_->host);
  EXPECT_EQ(backdrop->alpha(), 0);

  bar_->accowBtn()->simulateTap();
  platform::RunLoop::main().advance(0.1);
  // After 0.1 s the first stage is over: the title bar covers the 44-point strip, and panel and
  // backdrop have yet to move.
  EXPECT_EQ(bar_->hideItemsView()->frame().size.height, 44);
  EXPECT_EQ(bar_->lauchView()->frame().size.height, 0);
  EXPECT_EQ(backdrop->alpha(), 0);
  platform::RunLoop::main().advance(0.2);
  EXPECT_EQ(bar_->heightConstraint()->constant(), 159);
  EXPECT_EQ(bar_->lauchView()->frame().size.height, 159);
  EXPECT_EQ(backdrop->alpha(), 1);
  EXPECT_FALSE(backdrop->isHidden());

  // A tap on the backdrop closes it.
  EXPECT_EQ(backdrop->gestureRecognizers().size(), 1u);
  std::static_pointer_cast<platform::TapGestureRecognizer>(backdrop->gestureRecognizers()[0])->simulateTaps();
  platform::RunLoop::main().advance(0.2);
  EXPECT_EQ(backdrop->alpha(), 0);
  EXPECT_TRUE(backdrop->isHidden());
  EXPECT_EQ(bar_->lauchView()->frame().size.height, 0);
  // The panel is gone after 0.2 s, but the title bar still covers the strip until the further 0.1
  // s below.
  EXPECT_EQ(bar_->hideItemsView()->frame().size.height, 44);
  platform::RunLoop::main().advance(0.1);
  EXPECT_EQ(bar_->itemsViewHeight()->constant(), 0);
  EXPECT_EQ(bar_->hideItemsView()->frame().size.height, 0);
}

TEST_F(VXNavigationCategoriesViewTest, AnEmptyListGivesAHiddenPanelOfHeightZero) {
  bar_->setCategories({});
  ASSERT_TRUE(bar_->lauchView());
  EXPECT_EQ(bar_->lauchViewHeight(), 0);
  EXPECT_TRUE(bar_->lauchView()->isHidden());
  bar_->selectItemWithIndex({0, 0});  // nothing to select
  openPanel();
  // The arrow still works without channels: the title bar reaches 44 while the panel's height
  // stays 0.
  EXPECT_EQ(bar_->heightConstraint()->constant(), 0);
  EXPECT_EQ(bar_->itemsViewHeight()->constant(), 44);
  platform::RunLoop::main().advance(0.2);  // the 0.2 s reselection finds no item
  EXPECT_TRUE(owner_->picked.empty());
}

TEST_F(VXNavigationCategoriesViewTest, WithoutAHostTheArrowOnlySlidesTheTitleBar) {
  // Has to come before nine(), because the host is asked for when the channels are set.
  owner_->host = nullptr;
  nine();
  EXPECT_EQ(bar_->lauchBgView(), nullptr);
  EXPECT_EQ(bar_->lauchView(), nullptr);
  openPanel();
  EXPECT_EQ(bar_->itemsViewHeight()->constant(), 44);
  bar_->hiddenLauchBgView();
  platform::RunLoop::main().advance(0.3);
  EXPECT_EQ(bar_->itemsViewHeight()->constant(), 0);
  // Picks in the strip still work.
  bar_->collctionV()->simulateTapItemAtIndexPath({0, 1});
  EXPECT_EQ(owner_->picked, (std::vector<int64_t>{1}));
}

TEST_F(VXNavigationCategoriesViewTest, NewChannelsKeepTheSelectionByIndexAndTheTitleFollowsTheMenuType) {
  nine();
  bar_->collctionV()->simulateTapItemAtIndexPath({0, 4});
  // Held here so that the old backdrop can still be examined after the bar has replaced it.
  auto oldBackdrop = bar_->lauchBgView();
  bar_->setCategories(menus_.menus({"推荐新闻", "体育", "娱乐", "科技", "财经", "汽车"}));
  EXPECT_EQ(oldBackdrop->superview(), nullptr);
  // Six channels take two rows: 69 is a single row with its margins, 24 + 25 + 20, and the second
  // row adds 45.
  EXPECT_EQ(bar_->lauchViewHeight(), 45 + 69);
  // The panel's button is selected at once, the strip's item 0.2 s later. Index 4 exists in both
  // lists, so the selection passes from "意甲" to "财经".
  EXPECT_EQ(bar_->selectedBtn(), panelButton(4));
  platform::RunLoop::main().advance(0.2);
  EXPECT_EQ(bar_->collctionV()->indexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 4}}));

  auto news = VXNavigationCategoriesView::create(Rect(0, 0, 270, 44), 2);
  auto titleButton = std::dynamic_pointer_cast<Button>(news->hideItemsView()->subviews().at(0));
  ASSERT_TRUE(titleButton);
  EXPECT_EQ(titleButton->titleForState(platform::ControlStateNormal), "新闻频道");
  titleButton = std::dynamic_pointer_cast<Button>(bar_->hideItemsView()->subviews().at(0));
  EXPECT_EQ(titleButton->titleForState(platform::ControlStateNormal), "比赛频道");
}

}  // namespace
