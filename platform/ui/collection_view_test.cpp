#include "platform/ui/collection_view.h"

#include <gtest/gtest.h>

#include "platform/ui/control.h"
#include "platform/ui/page_control.h"

namespace platform {
namespace {

class CountingItemCell : public CollectionViewCell {
 public:
  explicit CountingItemCell(const Rect& frame) : CollectionViewCell(frame) { ++made; }
  static inline int made = 0;
  IndexPath shown;
};

// Items whose sizes are given, or as large as the collection view.
class ItemSource : public CollectionViewDataSource, public CollectionViewDelegateFlowLayout {
 public:
  int64_t items = 5;
  std::vector<double> widths;  // empty: each item fills the view
  std::vector<std::string> events;

  int64_t collectionViewNumberOfItemsInSection(CollectionView&, int64_t) override { return items; }
  std::shared_ptr<CollectionViewCell> collectionViewCellForItemAtIndexPath(CollectionView& cv,
                                                                           const IndexPath& p) override {
    auto cell = std::static_pointer_cast<CountingItemCell>(cv.dequeueReusableCellWithReuseIdentifier("MY_CELL", p));
    cell->shown = p;
    return cell;
  }
  Size collectionViewLayoutSizeForItemAtIndexPath(CollectionView& cv, CollectionViewLayout&,
                                                  const IndexPath& p) override {
    if (widths.empty()) return cv.frame().size;
    return Size{widths[static_cast<size_t>(p.row)], 44};
  }
  void collectionViewDidSelectItemAtIndexPath(CollectionView&, const IndexPath& p) override {
    events.push_back("select " + std::to_string(p.row));
  }
  void scrollViewWillBeginDragging(ScrollView&) override { events.push_back("drag"); }
  void scrollViewDidEndDragging(ScrollView&, bool decelerate) override {
    events.push_back(decelerate ? "release, decelerating" : "release");
  }
  void scrollViewDidEndDecelerating(ScrollView& sv) override {
    events.push_back("rest at " + std::to_string(static_cast<int>(sv.contentOffset().x)));
  }
};

std::shared_ptr<CollectionViewFlowLayout> horizontalLayout() {
  auto layout = std::make_shared<CollectionViewFlowLayout>();
  layout->setScrollDirection(CollectionViewScrollDirection::Horizontal);
  layout->setMinimumLineSpacing(0);
  return layout;
}

class CollectionViewTest : public ::testing::Test {
 protected:
  void SetUp() override { CountingItemCell::made = 0; }

  std::shared_ptr<CollectionView> make(const Rect& frame) {
    auto cv = std::make_shared<CollectionView>(frame, horizontalLayout());
    cv->registerClass<CountingItemCell>("MY_CELL");
    cv->setDataSource(source_);
    cv->setDelegate(source_);
    return cv;
  }

  std::vector<int64_t> visibleItems(const CollectionView& cv) {
    std::vector<int64_t> items;
    for (const auto& p : cv.indexPathsForVisibleItems()) items.push_back(p.row);
    return items;
  }

  std::shared_ptr<ItemSource> source_ = std::make_shared<ItemSource>();
};

TEST_F(CollectionViewTest, PagesHaveCellsOnlyOnScreenAndSwipesRestOnAPage) {
  auto cv = make(Rect(0, 0, 320, 400));
  cv->setPagingEnabled(true);
  cv->reloadData();
  EXPECT_EQ(cv->contentSize(), (Size{1600, 400}));
  EXPECT_EQ(cv->frameForItemAtIndexPath({0, 3}), Rect(960, 0, 320, 400));
  EXPECT_EQ(visibleItems(*cv), (std::vector<int64_t>{0}));
  EXPECT_EQ(cv->cellForItemAtIndexPath({0, 1}), nullptr);
  EXPECT_EQ(CountingItemCell::made, 1);

  // A flick to 400 shows pages 1 and 2 under the finger and comes to rest
  // on page 1; the cell of page 0 serves page 1, page 2 needs a second.
  cv->simulateScroll(Point{400, 0});
  EXPECT_EQ(source_->events, (std::vector<std::string>{"drag", "release, decelerating", "rest at 320"}));
  EXPECT_EQ(visibleItems(*cv), (std::vector<int64_t>{1}));
  EXPECT_EQ(std::static_pointer_cast<CountingItemCell>(cv->cellForItemAtIndexPath({0, 1}))->shown, (IndexPath{0, 1}));
  EXPECT_EQ(CountingItemCell::made, 2);

  // Past the end the view rests on the last page; no more cells are made.
  cv->simulateScroll(Point{2000, 0});
  EXPECT_EQ(cv->contentOffset(), (Point{1280, 0}));
  EXPECT_EQ(visibleItems(*cv), (std::vector<int64_t>{4}));
  EXPECT_EQ(CountingItemCell::made, 2);

  // Fewer pages: the offset comes back inside the content.
  source_->items = 2;
  cv->reloadData();
  EXPECT_EQ(cv->contentOffset(), (Point{320, 0}));
  EXPECT_EQ(visibleItems(*cv), (std::vector<int64_t>{1}));

  // A new size places the pages again at the new width.
  cv->setFrame(Rect(0, 0, 375, 400));
  EXPECT_EQ(cv->frameForItemAtIndexPath({0, 1}), Rect(375, 0, 375, 400));
}

TEST_F(CollectionViewTest, SelectingAnItemCentresItAsTheFlowLayoutPlacesIt) {
  source_->widths = {60, 80, 40, 100, 30};  // at x 0, 60, 140, 180, 280; 310 in all
  auto cv = make(Rect(0, 0, 200, 44));
  cv->reloadData();
  EXPECT_EQ(cv->contentSize(), (Size{310, 44}));
  EXPECT_EQ(visibleItems(*cv), (std::vector<int64_t>{0, 1, 2, 3}));

  struct Case {
    int64_t item;
    double offset;
  } cases[] = {
      {2, 60},   // centre 160 - 100
      {3, 110},  // centre 230 - 100 = 130, past the end (310 - 200)
      {0, 0},    // centre 30 - 100, before the start
  };
  for (const auto& c : cases) {
    cv->selectItemAtIndexPath({0, c.item}, true, CollectionViewScrollPositionCenteredHorizontally);
    EXPECT_EQ(cv->contentOffset().x, c.offset) << c.item;
    EXPECT_EQ(cv->indexPathsForSelectedItems(), (std::vector<IndexPath>{{0, c.item}}));
    for (const auto& cell : cv->visibleCells()) {
      EXPECT_EQ(cell->isSelected(), (cv->indexPathForCell(*cell) == IndexPath{0, c.item}));
    }
  }
  EXPECT_TRUE(source_->events.empty());  // selection by code tells nobody

  // A tap selects and tells the delegate; items off screen cannot be
  // tapped.
  EXPECT_TRUE(cv->simulateTapItemAtIndexPath({0, 1}));
  EXPECT_FALSE(cv->simulateTapItemAtIndexPath({0, 4}));
  EXPECT_EQ(source_->events, (std::vector<std::string>{"select 1"}));
  EXPECT_EQ(cv->indexPathsForSelectedItems(), (std::vector<IndexPath>{{0, 1}}));
  cv->setAllowsSelection(false);
  EXPECT_FALSE(cv->simulateTapItemAtIndexPath({0, 2}));
  cv->setAllowsSelection(true);

  // Through the view tree: a finger on the third item.
  EXPECT_TRUE(tapAtPoint(*cv, Point{150, 20}));
  EXPECT_EQ(source_->events.back(), "select 2");
}

TEST_F(CollectionViewTest, VerticalFlowWrapsLinesWithinTheInsets) {
  auto layout = std::make_shared<CollectionViewFlowLayout>();
  layout->setItemSize(Size{100, 50});
  layout->setSectionInset(EdgeInsets{5, 5, 5, 5});
  auto cv = std::make_shared<CollectionView>(Rect(0, 0, 320, 480), layout);
  cv->registerClass<CountingItemCell>("MY_CELL");
  auto source = std::make_shared<ItemSource>();
  cv->setDataSource(source);  // no flow delegate: the layout's item size
  EXPECT_FALSE(cv->hasLoadedData());
  cv->layoutIfNeeded();  // loads on the first layout pass
  ASSERT_TRUE(cv->hasLoadedData());
  // Two items fit a line: 5 + 100 + 10 + 100, a third would end at 325.
  EXPECT_EQ(cv->frameForItemAtIndexPath({0, 1}), Rect(115, 5, 100, 50));
  EXPECT_EQ(cv->frameForItemAtIndexPath({0, 2}), Rect(5, 65, 100, 50));
  EXPECT_EQ(cv->frameForItemAtIndexPath({0, 4}), Rect(5, 125, 100, 50));
  EXPECT_EQ(cv->contentSize(), (Size{320, 180}));
  EXPECT_EQ(cv->visibleCells().size(), 5u);
}

TEST(PageControlTest, CurrentPageStaysWithinThePages) {
  PageControl dots;
  dots.setCurrentPage(2);
  EXPECT_EQ(dots.currentPage(), 0);
  dots.setNumberOfPages(3);
  dots.setCurrentPage(2);
  EXPECT_EQ(dots.currentPage(), 2);
  dots.setCurrentPage(7);
  EXPECT_EQ(dots.currentPage(), 2);
  dots.setNumberOfPages(1);
  EXPECT_EQ(dots.currentPage(), 0);
  EXPECT_TRUE(dots.showsDots());
  dots.setHidesForSinglePage(true);
  EXPECT_FALSE(dots.showsDots());
  dots.setNumberOfPages(-4);
  EXPECT_EQ(dots.numberOfPages(), 0);
  EXPECT_EQ(dots.intrinsicContentSize(), (Size{0, 0}));
}

}  // namespace
}  // namespace platform
