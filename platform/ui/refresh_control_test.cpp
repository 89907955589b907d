#include "platform/ui/refresh_control.h"

#include <gtest/gtest.h>

#include "platform/ui/table_view.h"

namespace platform {
namespace {

class Rows : public TableViewDataSource {
 public:
  int64_t rows = 20;
  int64_t tableViewNumberOfRowsInSection(TableView&, int64_t) override { return rows; }
  std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView&, const IndexPath&) override {
    return std::make_shared<TableViewCell>();
  }
};

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_->setDataSource(rows_);
    table_->reloadData();  // 20 rows of 44: 880 high in a 400-high table
  }

  std::shared_ptr<Rows> rows_ = std::make_shared<Rows>();
  std::shared_ptr<TableView> table_ = std::make_shared<TableView>(Rect(0, 0, 320, 400));
  int refreshes_ = 0;
};

TEST_F(RefreshTest, PullAndReleaseStartsTheHeaderOnceItWasPulledFarEnough) {
  auto header = RefreshHeader::headerWithRefreshingBlock([this] { ++refreshes_; });
  header->setTitle("下拉可以刷新", RefreshHeaderState::Idle);
  header->setTitle("松开立即刷新", RefreshHeaderState::Pulling);
  table_->setRefreshHeader(header);
  EXPECT_EQ(header->frame(), Rect(0, -54, 320, 54));
  EXPECT_EQ(header->stateLabel()->text(), "下拉可以刷新");

  // A short pull springs back.
  header->simulatePullAndRelease(30);
  EXPECT_EQ(refreshes_, 0);
  EXPECT_EQ(header->state(), RefreshHeaderState::Idle);
  EXPECT_EQ(table_->contentOffset(), (Point{0, 0}));

  // The state follows the finger until it lets go.
  table_->beginDragging();
  table_->dragToContentOffset(Point{0, -60});
  EXPECT_EQ(header->state(), RefreshHeaderState::Pulling);
  EXPECT_EQ(header->stateLabel()->text(), "松开立即刷新");
  table_->dragToContentOffset(Point{0, -20});
  EXPECT_EQ(header->state(), RefreshHeaderState::Idle);
  table_->dragToContentOffset(Point{0, -70});
  table_->endDragging();
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(header->state(), RefreshHeaderState::Refreshing);
  EXPECT_EQ(header->stateLabel()->text(), "");
  EXPECT_EQ(table_->contentInset().top, 54);
  EXPECT_EQ(table_->contentOffset(), (Point{0, -54}));  // the header stays in view

  // Pulling again while it refreshes starts nothing.
  header->simulatePullAndRelease(120);
  EXPECT_EQ(refreshes_, 1);

  header->endRefreshing();
  EXPECT_EQ(header->state(), RefreshHeaderState::Idle);
  EXPECT_EQ(table_->contentInset().top, 0);
  EXPECT_EQ(table_->contentOffset(), (Point{0, 0}));
  header->simulatePullAndRelease(80);
  EXPECT_EQ(refreshes_, 2);
  header->endRefreshing();

  // beginRefreshing runs the callback at once; a callback may end it there.
  header->setRefreshingBlock([&] {
    ++refreshes_;
    header->endRefreshing();
  });
  header->beginRefreshing();
  EXPECT_EQ(refreshes_, 3);
  EXPECT_EQ(header->state(), RefreshHeaderState::Idle);
  EXPECT_EQ(table_->contentInset().top, 0);

  // Taking the header off while it refreshes gives its inset back.
  header->setRefreshingBlock(nullptr);
  header->beginRefreshing();
  table_->setRefreshHeader(nullptr);
  EXPECT_EQ(table_->contentInset().top, 0);
}

TEST_F(RefreshTest, FooterStartsWhenItsShareComesIntoView) {
  auto footer = RefreshFooter::footerWithRefreshingBlock([this] { ++refreshes_; });
  footer->setTriggerAutomaticallyRefreshPercent(0.2);
  table_->setRefreshFooter(footer);
  EXPECT_EQ(footer->frame(), Rect(0, 880, 320, 44));
  EXPECT_EQ(table_->contentInset().bottom, 44);

  // The footer's top is at 880, the view's bottom at offset + 400; 20% of 44
  // is 8.8 points.
  struct Case {
    double offset;
    int refreshes;
  } cases[] = {{100, 0}, {488, 0}, {489, 1}, {524, 1}};
  for (const auto& c : cases) {
    table_->setContentOffset(Point{0, c.offset});
    EXPECT_EQ(refreshes_, c.refreshes) << c.offset;
  }
  EXPECT_EQ(footer->state(), RefreshFooterState::Refreshing);
  footer->endRefreshing();
  EXPECT_EQ(footer->state(), RefreshFooterState::Idle);

  // More rows move the footer down with the content.
  rows_->rows = 30;
  table_->reloadData();
  EXPECT_EQ(footer->frame().origin.y, 1320);
  footer->simulateScrolledIntoView();
  EXPECT_EQ(refreshes_, 2);
  footer->endRefreshing();
}

TEST_F(RefreshTest, HiddenOrExhaustedFootersNeverStart) {
  auto footer = RefreshFooter::footerWithRefreshingBlock([this] { ++refreshes_; });
  footer->setTriggerAutomaticallyRefreshPercent(0.2);
  footer->setTitle("", RefreshFooterState::Idle);
  footer->setTitle("没有更多", RefreshFooterState::NoMoreData);
  table_->setRefreshFooter(footer);

  footer->setHidden(true);
  EXPECT_EQ(table_->contentInset().bottom, 0);
  footer->simulateScrolledIntoView();
  footer->beginRefreshing();
  EXPECT_FALSE(footer->handleTap());
  EXPECT_EQ(refreshes_, 0);

  footer->setHidden(false);
  table_->setContentOffset(Point{0, 0});
  footer->endRefreshingWithNoMoreData();
  EXPECT_EQ(footer->stateLabel()->text(), "没有更多");
  footer->simulateScrolledIntoView();
  EXPECT_EQ(refreshes_, 0);
  footer->resetNoMoreData();
  table_->setContentOffset(Point{0, 0});
  footer->simulateScrolledIntoView();
  EXPECT_EQ(refreshes_, 1);

  // Hiding a refreshing footer ends its refresh.
  footer->setHidden(true);
  EXPECT_EQ(footer->state(), RefreshFooterState::Idle);

  // Without the automatic refresh only a tap on the idle footer starts it.
  footer->setHidden(false);
  footer->setAutomaticallyRefresh(false);
  table_->setContentOffset(Point{0, 0});
  footer->simulateScrolledIntoView();
  EXPECT_EQ(refreshes_, 1);
  EXPECT_TRUE(footer->handleTap());
  EXPECT_EQ(refreshes_, 2);
  EXPECT_FALSE(footer->handleTap());  // refreshing already
}

TEST_F(RefreshTest, AFooterUnderShortContentStartsOnlyWhenADragPushesUp) {
  rows_->rows = 3;
  table_->reloadData();
  auto footer = RefreshFooter::footerWithRefreshingBlock([this] { ++refreshes_; });
  footer->setTriggerAutomaticallyRefreshPercent(0.2);
  table_->setRefreshFooter(footer);  // in view from the start, at 132
  table_->reloadData();
  table_->setContentOffset(Point{0, 10});
  EXPECT_EQ(refreshes_, 0);
  table_->simulateScroll(Point{0, -30});  // a pull down is no push up
  EXPECT_EQ(refreshes_, 0);
  footer->simulateScrolledIntoView();
  EXPECT_EQ(refreshes_, 1);
}

}  // namespace
}  // namespace platform
