/*
 * Drives real tables with simulated pulls and scrolls, then checks which callbacks reached the
 * owner and which state the header or footer is left in. The fixture's owner only counts callbacks
 * and never ends a refresh, so a component stays refreshing until the test ends it. The last test
 * covers the load-more cell, which shares no fixture with the others.
 */
#include "app/views/vx_refresh_table_view.h"

#include <gtest/gtest.h>

#include "app/views/views_test_support.h"
#include "app/views/vx_load_more_cell.h"
#include "platform/ui/refresh_control.h"

namespace {

using platform::RefreshFooterState;
using platform::RefreshHeaderState;
using platform::TableViewStyle;

// An owner with twenty rows that records the refresh callbacks and leaves
// the refreshing running, as a fetch would.
class RefreshOwner : public platform::TableViewDataSource, public platform::TableViewDelegate, public VXRefreshTableViewDelegate {
 public:
  int64_t tableViewNumberOfRowsInSection(platform::TableView&, int64_t) override { return rows; }
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView&,
                                                                          const platform::IndexPath&) override {
    return std::make_shared<platform::TableViewCell>();
  }
  // Only counts; ending the refresh here would hide the Refreshing state that the tests check.
  void startHeadRefreshToDo(VXRefreshTableView&) override { ++heads; }
  void startFootRefreshToDo(VXRefreshTableView&) override { ++foots; }
  int64_t rows = 20;
  int heads = 0;
  int foots = 0;
};

// A table delegate that does not take the refresh callbacks.
class PlainOwner : public platform::TableViewDelegate {};

class VXRefreshTableViewTest : public ::testing::Test {
 protected:
  // A delegate passed in reaches create and can receive a refresh started there. Without one,
  // owner_ becomes the delegate only after create has returned, so it would miss such a refresh.
  // owner_ supplies the rows in both cases.
  std::shared_ptr<VXRefreshTableView> make(int64_t type, bool refreshNow = false,
                                           std::weak_ptr<platform::TableViewDelegate> delegate = {}) {
    auto table = VXRefreshTableView::create(platform::Rect(0, 0, 320, 400), TableViewStyle::Plain, refreshNow, type,
                                            delegate);
    table->setDataSource(owner_);
    if (delegate.expired()) table->setDelegate(owner_);
    table->reloadData();
    return table;
  }

  views_test::PhoneScreen screen_;
  // The fixture holds the strong reference to the owner, since the delegate is handed to create as
  // a weak pointer.
  std::shared_ptr<RefreshOwner> owner_ = std::make_shared<RefreshOwner>();
};

TEST_F(VXRefreshTableViewTest, PullingAndReachingTheEndReachTheOwnerUntilItEndsTheRefresh) {
  auto table = make(VXRefreshTableView::RefreshViewTypeBoth);
  auto header = table->refreshHeader();
  auto footer = table->refreshFooter();
  ASSERT_TRUE(header && footer);
  EXPECT_TRUE(header->stateLabel()->isHidden());
  EXPECT_TRUE(header->lastUpdatedTimeLabel()->isHidden());
  EXPECT_DOUBLE_EQ(footer->triggerAutomaticallyRefreshPercent(), 0.2);
  // The plain view installed as table footer takes up no height.
  EXPECT_EQ(table->tableFooterView()->frame().size.height, 0);

  // The pull enters the refreshing state and reaches the owner once; the state returns to idle
  // only through endHeadRefresh.
  header->simulatePullAndRelease(100);
  EXPECT_EQ(owner_->heads, 1);
  EXPECT_EQ(header->state(), RefreshHeaderState::Refreshing);
  table->endHeadRefresh();
  EXPECT_EQ(header->state(), RefreshHeaderState::Idle);

  // The footer starts hidden and never refreshes while it is.
  EXPECT_TRUE(footer->isHidden());
  // The same scroll is made twice, so the count going from 0 to 1 comes from showing the footer
  // and turning automatic refresh on.
  footer->simulateScrolledIntoView();
  EXPECT_EQ(owner_->foots, 0);
  table->showFooter();
  table->setAutomaticallyRefresh(true);
  footer->simulateScrolledIntoView();
  EXPECT_EQ(owner_->foots, 1);
  EXPECT_EQ(footer->state(), RefreshFooterState::Refreshing);
  table->endFootFefresh();
  EXPECT_EQ(footer->state(), RefreshFooterState::Idle);
  table->hiddenFooter();
  EXPECT_TRUE(footer->isHidden());
}

TEST_F(VXRefreshTableViewTest, ViewTypesAttachTheirComponentsAndRefreshNowStartsOnlyAHeader) {
  // refreshNow is true here, yet no head refresh may start because this type has no header.
  auto footerOnly = make(VXRefreshTableView::RefreshViewTypeFooter, true);
  EXPECT_EQ(footerOnly->refreshHeader(), nullptr);
  ASSERT_TRUE(footerOnly->refreshFooter());
  // With no header attached, these calls must pass without effect or crash.
  footerOnly->startHeadRefresh();
  footerOnly->hiddenHeader();
  footerOnly->showHeader();
  EXPECT_EQ(owner_->heads, 0);
  EXPECT_TRUE(footerOnly->refreshFooter()->isHidden());
  footerOnly->showFooter();
  EXPECT_FALSE(footerOnly->refreshFooter()->isHidden());

  // 7 is none of the three view types, so neither component is attached, even with refreshNow set.
  auto none = make(7, true);
  EXPECT_EQ(none->refreshHeader(), nullptr);
  EXPECT_EQ(none->refreshFooter(), nullptr);
  EXPECT_FALSE(none->automaticallyRefresh());

  // The owner goes in through create this time, so the count rises from 0 to 1 before make
  // returns, and the header is still refreshing because the owner hasn't ended it.
  auto headerOnly = make(VXRefreshTableView::RefreshViewTypeHeader, true, owner_);
  EXPECT_EQ(owner_->heads, 1);  // during creation
  EXPECT_EQ(headerOnly->refreshFooter(), nullptr);
  EXPECT_EQ(headerOnly->refreshHeader()->state(), RefreshHeaderState::Refreshing);
}

TEST_F(VXRefreshTableViewTest, AnOwnerWithoutTheRefreshCallbacksEndsEachRefreshAtOnce) {
  // This local keeps the delegate alive for the whole test; an expired one would make the fixture
  // fall back to owner_.
  auto plain = std::make_shared<PlainOwner>();
  auto table = make(VXRefreshTableView::RefreshViewTypeBoth, false, plain);
  table->showFooter();
  table->startHeadRefresh();
  // Idle straight after the start shows that the block ended the refresh within the same call.
  EXPECT_EQ(table->refreshHeader()->state(), RefreshHeaderState::Idle);
  table->startFootRefresh();
  EXPECT_EQ(table->refreshFooter()->state(), RefreshFooterState::Idle);
  // owner_ is still the data source here, but refreshes go by the delegate alone, so both of its
  // counts stay 0.
  EXPECT_EQ(owner_->heads + owner_->foots, 0);
}

TEST_F(VXRefreshTableViewTest, StateTextsGoToTheirComponentStates) {
  auto table = make(VXRefreshTableView::RefreshViewTypeBoth);
  auto header = table->refreshHeader();
  auto footer = table->refreshFooter();
  // Pairs each kind and status with a distinct text. The rows "h-none", "f-none" and "other" are
  // combinations setView ignores, so none of these texts may turn up in the checks below.
  struct Case {
    int64_t kind, status;
    const char* text;
  } cases[] = {{1, 1, "h-idle"}, {1, 2, "h-pulling"}, {1, 3, "h-refreshing"}, {1, 4, "h-none"},
               {2, 1, "f-idle"}, {2, 2, "f-none"},    {2, 3, "f-refreshing"}, {2, 4, "f-nomore"},
               {3, 1, "other"}};
  for (const auto& c : cases) table->setView(c.kind, c.text, c.status);
  EXPECT_EQ(header->titleForState(RefreshHeaderState::Idle), "h-idle");
  EXPECT_EQ(header->titleForState(RefreshHeaderState::Pulling), "h-pulling");
  EXPECT_EQ(header->titleForState(RefreshHeaderState::Refreshing), "h-refreshing");
  EXPECT_EQ(footer->titleForState(RefreshFooterState::Idle), "f-idle");
  EXPECT_EQ(footer->titleForState(RefreshFooterState::Refreshing), "f-refreshing");
  EXPECT_EQ(footer->titleForState(RefreshFooterState::NoMoreData), "f-nomore");
}

TEST(VXLoadMoreCellTest, BothButtonsRunTheCallbackWithTheRow) {
  auto cell = std::make_shared<VXLoadMoreCell>(platform::TableViewCellStyle::Default, "more");
  cell->setFrame(platform::Rect(0, 0, 320, 44));
  cell->layoutIfNeeded();
  EXPECT_EQ(cell->loadMoreButton()->titleForState(platform::ControlStateNormal), "更多");
  EXPECT_EQ(cell->loadMoreButton()->titleForState(platform::ControlStateSelected), "收起");
  // The sign button ends 8 points from the right edge of the 320-point cell, at 312, and the text
  // button ends 8 points before the sign button starts.
  EXPECT_DOUBLE_EQ(cell->loadMoreSignButton()->frame().maxX(), 320 - 8);
  EXPECT_DOUBLE_EQ(cell->loadMoreButton()->frame().maxX(), cell->loadMoreSignButton()->frame().minX() - 8);
  EXPECT_DOUBLE_EQ(cell->loadMoreButton()->frame().size.height, 44);

  // Without a callback a tap does nothing.
  EXPECT_TRUE(cell->loadMoreButton()->simulateTap());
  EXPECT_TRUE(cell->loadMoreSignButton()->simulateTap());

  std::vector<std::shared_ptr<VXLoadMoreCell>> taps;
  cell->setLoadMoreBlock([&](const std::shared_ptr<VXLoadMoreCell>& c) { taps.push_back(c); });
  cell->loadMoreButton()->simulateTap();
  cell->loadMoreSignButton()->simulateTap();
  // One entry for each button, both holding this same cell, so the callback can't tell from its
  // argument which button was tapped.
  EXPECT_EQ(taps, (std::vector<std::shared_ptr<VXLoadMoreCell>>{cell, cell}));
  // Tapping doesn't switch the button to its "收起" state by itself.
  EXPECT_FALSE(cell->loadMoreButton()->isSelected());
  // The cell refuses selection: it stays unselected even when told to select.
  cell->setSelected(true, false);
  EXPECT_FALSE(cell->isSelected());
}

}  // namespace
