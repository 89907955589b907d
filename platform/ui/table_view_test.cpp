/*
 * Drives a TableView through a scripted source and checks cell pooling, row layout, selection,
 * swipe to delete and scrolling. One RowSource answers as both data source and delegate: a test
 * changes its public fields, reloads or taps the table, then reads back what the table asked or
 * what it now shows. CountingRowCell counts constructions and reuses in statics, so they have to
 * be zeroed before each test. The fixture registers the cell class before a test triggers the
 * first load, because RowSource uses each dequeued cell without a null check.
 */
#include "platform/ui/table_view.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/ui/button.h"
#include "platform/ui/control.h"

namespace platform {
namespace {

// A cell that counts how many were ever made and remembers its last row.
class CountingRowCell : public TableViewCell {
 public:
  // Counts constructions only, so a cell that comes back from the pool leaves the number
  // unchanged; that is how a test tells a new cell from a reused one.
  CountingRowCell(TableViewCellStyle style, const std::string& id) : TableViewCell(style, id) { ++made; }
  void prepareForReuse() override { ++reused; }
  // Static because the table makes the cells itself and a test has no instance to ask beforehand.
  static inline int made = 0;
  static inline int reused = 0;
  IndexPath shown;
};

// Sections of rows; rows of section 1 use a second identifier.
class RowSource : public TableViewDataSource, public TableViewDelegate {
 public:
  // The index is the section and the value its row count. The default gives 3 + 3 = 6 rows, the
  // number the cell counts below build on.
  std::vector<int64_t> rows{3, 3};
  // Holds exceptions only: a row with no entry gets the delegate's default height, which the
  // layout test expects to be 44.
  std::map<IndexPath, double> heights;
  std::map<int64_t, std::shared_ptr<View>> headers;
  std::vector<IndexPath> selected;
  std::vector<std::string> calls;
  bool editable = true;

  int64_t numberOfSectionsInTableView(TableView&) override { return static_cast<int64_t>(rows.size()); }
  int64_t tableViewNumberOfRowsInSection(TableView&, int64_t section) override {
    return rows[static_cast<size_t>(section)];
  }
  std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& table, const IndexPath& p) override {
    // The cast is not checked at run time, so both identifiers must stay registered to
    // CountingRowCell.
    auto cell = std::static_pointer_cast<CountingRowCell>(
        table.dequeueReusableCellWithIdentifier(p.section == 0 ? "againstMatch" : "activityCellID", p));
    // Written on every request, since a pooled cell still carries the path of the row it showed
    // before.
    cell->shown = p;
    return cell;
  }
  double tableViewHeightForRowAtIndexPath(TableView& table, const IndexPath& p) override {
    auto it = heights.find(p);
    return it == heights.end() ? TableViewDelegate::tableViewHeightForRowAtIndexPath(table, p) : it->second;
  }
  std::shared_ptr<View> tableViewViewForHeaderInSection(TableView&, int64_t section) override {
    auto it = headers.find(section);
    return it == headers.end() ? nullptr : it->second;
  }
  double tableViewHeightForHeaderInSection(TableView&, int64_t section) override {
    // Follows the same map as the header views, so a section without a header view takes no header
    // space either.
    return headers.count(section) ? 30 : 0;
  }
  void tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& p) override { selected.push_back(p); }
  bool tableViewCanEditRowAtIndexPath(TableView&, const IndexPath&) override {
    // The three editing questions and the commit write to one log, which lets a test check their
    // order and not just that they happened.
    calls.push_back("canEdit");
    return editable;
  }
  TableViewCellEditingStyle tableViewEditingStyleForRowAtIndexPath(TableView&, const IndexPath&) override {
    calls.push_back("style");
    return TableViewCellEditingStyle::Delete;
  }
  std::string tableViewTitleForDeleteConfirmationButtonForRowAtIndexPath(TableView&, const IndexPath&) override {
    calls.push_back("title");
    return "删除";
  }
  void tableViewCommitEditingStyle(TableView&, TableViewCellEditingStyle style, const IndexPath& p) override {
    // Only the row is logged, not the section; a style other than Delete shows up as "?".
    calls.push_back(style == TableViewCellEditingStyle::Delete ? "commit delete " + std::to_string(p.row) : "?");
  }
};

class TableViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are statics and outlive the fixture, so without this a test would start from
    // the totals of the one before.
    CountingRowCell::made = 0;
    CountingRowCell::reused = 0;
    table_ = std::make_shared<TableView>(Rect(0, 0, 320, 200));
    // Both identifiers map to the same class, so cells differ by reuseIdentifier and not by type.
    // This lets the reuse test see that the two pools stay apart.
    table_->registerClass<CountingRowCell>("againstMatch");
    table_->registerClass<CountingRowCell>("activityCellID");
    table_->setDataSource(source_);
    table_->setDelegate(source_);
  }

  std::shared_ptr<RowSource> source_ = std::make_shared<RowSource>();
  std::shared_ptr<TableView> table_;
};

TEST_F(TableViewTest, ReloadBuildsEveryRowAndReusesCellsByIdentifier) {
  table_->reloadData();
  // Six rows of 44 need 264 points and the table is 200 high, so cells are built for rows below
  // the visible part too.
  EXPECT_EQ(CountingRowCell::made, 6);
  ASSERT_EQ(table_->numberOfSections(), 2);
  for (int64_t s = 0; s < 2; ++s) {
    for (int64_t r = 0; r < 3; ++r) {
      auto cell = std::static_pointer_cast<CountingRowCell>(table_->cellForRowAtIndexPath({s, r}));
      ASSERT_TRUE(cell);
      EXPECT_EQ(cell->shown, (IndexPath{s, r}));
      EXPECT_EQ(cell->reuseIdentifier(), s == 0 ? "againstMatch" : "activityCellID");
      EXPECT_EQ(cell->tableView(), table_);
      EXPECT_EQ(table_->indexPathForCell(*cell), (IndexPath{s, r}));
    }
  }
  auto first = table_->cellForRowAtIndexPath({0, 0});

  // The same rows again: every cell comes back from the pool.
  table_->reloadData();
  // The first load built its cells without reuse, so six reuses here mean one for each row of the
  // second load.
  EXPECT_EQ(CountingRowCell::made, 6);
  EXPECT_EQ(CountingRowCell::reused, 6);

  // Section 0 grows by two and section 1 shrinks to one: only the two extra
  // "againstMatch" rows need new cells; two "activityCellID" cells stay
  // pooled, unseen.
  source_->rows = {5, 1};
  table_->reloadData();
  // 6 + 2 = 8: the "againstMatch" pool holds three cells for five rows, while the other holds
  // three for one row and cannot lend its spare ones.
  EXPECT_EQ(CountingRowCell::made, 8);
  EXPECT_EQ(table_->numberOfRowsInSection(1), 1);
  EXPECT_EQ(table_->cellForRowAtIndexPath({1, 1}), nullptr);
  // Eight cells exist but only 5 + 1 = 6 have rows. Counting subviews shows that the two left over
  // are out of the view tree.
  size_t shownCells = 0;
  for (const auto& v : table_->subviews()) shownCells += std::dynamic_pointer_cast<CountingRowCell>(v) ? 1 : 0;
  EXPECT_EQ(shownCells, 6u);

  // Without a registered class and with an empty pool, nothing.
  EXPECT_EQ(table_->dequeueReusableCellWithIdentifier("unknown"), nullptr);
}

TEST_F(TableViewTest, RowsLieUnderTheirSectionHeadersBetweenTableHeaderAndFooter) {
  // The width of 10 is there to be overridden: the table stretches header and footer to its own
  // 320 and keeps only their heights.
  auto tableHeader = std::make_shared<View>(Rect(0, 0, 10, 160));
  auto tableFooter = std::make_shared<View>(Rect(0, 0, 10, 5));
  table_->setTableHeaderView(tableHeader);
  table_->setTableFooterView(tableFooter);
  source_->headers[1] = std::make_shared<View>();
  source_->heights[{0, 1}] = 157;
  table_->reloadData();

  EXPECT_EQ(tableHeader->frame(), Rect(0, 0, 320, 160));
  // Each top is the sum of the heights above it: 160, then 160 + 44 = 204, 204 + 157 = 361, 361 +
  // 44 = 405 for the section header, and 405 + 30 = 435 for section 1. Three more rows end at 567,
  // and the footer brings the content to 572.
  EXPECT_EQ(table_->rectForRowAtIndexPath({0, 0}), Rect(0, 160, 320, 44));
  EXPECT_EQ(table_->rectForRowAtIndexPath({0, 1}), Rect(0, 204, 320, 157));
  EXPECT_EQ(table_->rectForRowAtIndexPath({0, 2}), Rect(0, 361, 320, 44));
  EXPECT_EQ(source_->headers[1]->frame(), Rect(0, 405, 320, 30));
  EXPECT_EQ(table_->headerViewForSection(1), source_->headers[1]);
  EXPECT_EQ(table_->rectForRowAtIndexPath({1, 0}), Rect(0, 435, 320, 44));
  EXPECT_EQ(tableFooter->frame(), Rect(0, 567, 320, 5));
  EXPECT_EQ(table_->contentSize(), (Size{320, 572}));

  // Removing the header moves everything up; a wider table widens the rows.
  table_->setTableHeaderView(nullptr);
  EXPECT_EQ(tableHeader->superview(), nullptr);
  EXPECT_EQ(table_->rectForRowAtIndexPath({0, 0}), Rect(0, 0, 320, 44));
  table_->setFrame(Rect(0, 0, 375, 200));
  table_->layoutIfNeeded();
  // Without the table header the last row starts at 44 + 157 + 44 + 30 + 44 + 44 = 363.
  EXPECT_EQ(table_->rectForRowAtIndexPath({1, 2}), Rect(0, 363, 375, 44));
}

TEST_F(TableViewTest, ATableNeverReloadedLoadsOnItsFirstLayoutPass) {
  EXPECT_FALSE(table_->hasLoadedData());
  // No reloadData comes first: the layout pass itself has to query the source and build the six
  // cells.
  table_->layoutIfNeeded();
  EXPECT_TRUE(table_->hasLoadedData());
  EXPECT_EQ(CountingRowCell::made, 6);
}

TEST_F(TableViewTest, SelectingARowTellsTheDelegateItsIndexPath) {
  table_->reloadData();
  EXPECT_TRUE(table_->simulateTapRowAtIndexPath({1, 2}));
  EXPECT_EQ(source_->selected, (std::vector<IndexPath>{{1, 2}}));
  EXPECT_EQ(table_->indexPathForSelectedRow(), (IndexPath{1, 2}));
  EXPECT_TRUE(std::static_pointer_cast<CountingRowCell>(table_->cellForRowAtIndexPath({1, 2}))->isSelected());
  table_->deselectRowAtIndexPath({1, 2}, true);
  EXPECT_FALSE(table_->indexPathForSelectedRow());
  EXPECT_FALSE(table_->cellForRowAtIndexPath({1, 2})->isSelected());

  // A finger on the second row's content, through the view tree.
  auto content = std::make_shared<View>(Rect(0, 0, 320, 44));
  table_->cellForRowAtIndexPath({0, 1})->contentView()->addSubview(content);
  // Row 1 spans y 44 to 88, so a tap at 50 lands on it, by way of the view just added to its
  // content.
  EXPECT_TRUE(tapAtPoint(*table_, Point{100, 50}));
  EXPECT_EQ(source_->selected.back(), (IndexPath{0, 1}));

  // A button inside a row takes the tap itself.
  auto button = std::make_shared<Button>(Rect(0, 0, 48, 44));
  int taps = 0;
  button->addTarget(nullptr, [&](Control&) { ++taps; }, ControlEventTouchUpInside);
  table_->cellForRowAtIndexPath({0, 2})->contentView()->addSubview(button);
  // Row 2 spans y 88 to 132 and the button covers its first 48 points, so (10, 100) hits the
  // button.
  EXPECT_TRUE(tapAtPoint(*table_, Point{10, 100}));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(source_->selected.size(), 2u);

  // Sections are 0 and 1, so this path names no row and the tap is refused without telling the
  // delegate.
  EXPECT_FALSE(table_->simulateTapRowAtIndexPath({2, 0}));
  table_->setAllowsSelection(false);
  EXPECT_FALSE(table_->simulateTapRowAtIndexPath({0, 0}));
  EXPECT_EQ(source_->selected.size(), 2u);
}

TEST_F(TableViewTest, SwipeToDeleteAsksInOrderAndCommitsOnlyWhenConfirmed) {
  table_->reloadData();
  EXPECT_EQ(table_->simulateSwipeToDelete({0, 1}), "删除");
  EXPECT_EQ(source_->calls, (std::vector<std::string>{"canEdit", "style", "title"}));
  // Cleared so that the last entry checked below can come only from the confirmation.
  source_->calls.clear();
  EXPECT_TRUE(table_->simulateConfirmDelete({0, 1}));
  EXPECT_EQ(source_->calls.back(), "commit delete 1");

  source_->editable = false;
  source_->calls.clear();
  EXPECT_EQ(table_->simulateSwipeToDelete({0, 1}), std::nullopt);
  EXPECT_FALSE(table_->simulateConfirmDelete({0, 1}));
  // One "canEdit" comes from the swipe and one from the confirmation. A refusal ends each of them
  // there, so style, title and commit are not reached.
  EXPECT_EQ(source_->calls, (std::vector<std::string>{"canEdit", "canEdit"}));
}

TEST_F(TableViewTest, ScrollingToARowStaysWithinTheContent) {
  table_->reloadData();  // 6 rows of 44 in a 200-high table: offsets 0 ... 64
  table_->scrollToRowAtIndexPath({1, 0}, TableViewScrollPosition::Top, false);
  // Row {1, 0} starts at 3 * 44 = 132, but the offset stops at 264 - 200 = 64, where the last row
  // meets the table's bottom edge.
  EXPECT_EQ(table_->contentOffset(), (Point{0, 64}));  // 132 is past the end
  table_->scrollToRowAtIndexPath({0, 1}, TableViewScrollPosition::Top, false);
  EXPECT_EQ(table_->contentOffset(), (Point{0, 44}));
  table_->scrollToRowAtIndexPath({0, 9}, TableViewScrollPosition::Top, false);  // no such row
  table_->scrollToRowAtIndexPath({-1, 0}, TableViewScrollPosition::Top, false);
  // Still the offset of the last valid request: a path outside the table is ignored, not moved to
  // the nearest row.
  EXPECT_EQ(table_->contentOffset(), (Point{0, 44}));
}

}  // namespace
}  // namespace platform
