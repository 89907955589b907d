/*
 * Drives one list page, then the paging view around it, by simulated scrolls, pulls and taps, and
 * checks what is asked for, shown and reported. No data is really fetched: the fetch callbacks
 * only record each request, and a test answers by storing rows in the bound list and then calling
 * getDataWithCount. That order matters, as the page reads its rows from the list and gets only
 * their count with the call. Deferred work runs only when a test turns the main run loop, so
 * delays are stepped by hand.
 */
#include "app/views/vx_content_view.h"

#include <gtest/gtest.h>

#include "app/data/focus_item.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_ui_setting.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/refresh_control.h"

namespace {

using platform::IndexPath;
using platform::Point;
using platform::Rect;

// A page as the tabs derive it: the table fills the page, rows are plain
// 44-point cells.
class TestPage : public VXContentCollectionCell {
 public:
  // Pins the table to all four edges of the content view, so its visible area follows the page's
  // frame.
  explicit TestPage(const Rect& frame) : VXContentCollectionCell(frame) {
    auto table = mTb();
    VXUISetting::constraintsWithVFL(*contentView(), "H:|[t]|", {{"t", table}});
    VXUISetting::constraintsWithVFL(*contentView(), "V:|[t]|", {{"t", table}});
  }
};

// One recorded request; the defaulted equality lets a test compare a request, or the whole log, in
// one expectation.
struct Fetch {
  int64_t page, size;
  bool ended;
  friend bool operator==(const Fetch&, const Fetch&) = default;
};

// The rows a fetch of a page brings: one section per page.
void storeRows(VXCollectionCellFlagModel& list, int64_t page, int64_t count) {
  // Page 2 with 3 rows gives section "page-2" holding "page-2/0" to "page-2/2". The models are
  // stored as std::string because the tests read them with any_cast<std::string>, which throws on
  // another type.
  const std::string key = "page-" + std::to_string(page);
  for (int64_t i = 0; i < count; ++i) (*list.data())[key].push_back(std::string(key + "/" + std::to_string(i)));
  // An empty page adds neither key nor title, so the list keeps the sections it had.
  if (count > 0) {
    auto titles = list.sectionTitles();
    titles.push_back(key);
    list.setSectionTitles(titles);
  }
}

// Only the title, which the label shows, and the picture address, which the loader is asked for,
// are set.
std::shared_ptr<FocusItem> focus(const std::string& title, const std::string& picture) {
  auto item = std::make_shared<FocusItem>();
  item->setTitle(title);
  item->setMobilePic(picture);
  return item;
}

// Holds a single page bound to one page state, without a paging view around it.
class VXContentCollectionCellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = VXContentCollectionCell::create<TestPage>(Rect(0, 0, 320, 500));
    page_->setStatus(status_);
    page_->tableLoadingText(1);
    // Only records the request, so a fetch stays open until the test answers it; this is what lets
    // a test look at the page while a fetch runs.
    page_->setFetchDataBlock([this](int64_t page, int64_t size, bool ended) { fetches_.push_back({page, size, ended}); });
    page_->layoutIfNeeded();
    platform::RunLoop::main().runUntilIdle();
  }
  std::shared_ptr<VXCollectionCellFlagModel> list() { return status_->flag(); }
  // Answers the last fetch with count rows (negative: a failure).
  void answer(int64_t count) {
    // A failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_FALSE(fetches_.empty());
    // Rows are filed under the page number last asked for and must be in the list before the count
    // is handed over. A negative count stores nothing and goes to the page as it is.
    if (count > 0) storeRows(*list(), fetches_.back().page, count);
    page_->getDataWithCount(count);
    platform::RunLoop::main().runUntilIdle();
  }
  void headFetch() {
    page_->startGetData();
    platform::RunLoop::main().runUntilIdle();
  }
  void footFetch() {
    // The foot fetch is triggered as a user would, by the footer coming into view, so a page that
    // has hidden its footer can refuse it.
    footer()->simulateScrolledIntoView();
    platform::RunLoop::main().runUntilIdle();
  }
  std::shared_ptr<platform::RefreshFooter> footer() { return page_->mTb()->refreshFooter(); }
  std::shared_ptr<platform::RefreshHeader> header() { return page_->mTb()->refreshHeader(); }
  // Sums over all sections, since each stored page is a section of its own: two pages of 20 rows
  // count as 40.
  int64_t shownRows() {
    int64_t rows = 0;
    for (int64_t s = 0; s < page_->mTb()->numberOfSections(); ++s) rows += page_->mTb()->numberOfRowsInSection(s);
    return rows;
  }

  // Declared first, so it is made before the other members and destroyed after them.
  views_test::PhoneScreen screen_;
  std::shared_ptr<VXCollectionCellStatus> status_ = std::make_shared<VXCollectionCellStatus>();
  std::shared_ptr<TestPage> page_;
  std::vector<Fetch> fetches_;
};

// The answer brings as many rows as were asked for, 20 of 20, so the list stays open. The counter
// goes from 0 to 1 and names the page that the next foot fetch asks for.
TEST_F(VXContentCollectionCellTest, AFirstFullPageShowsTheFooterAndCountsThePage) {
  EXPECT_EQ(header()->titleForState(platform::RefreshHeaderState::Idle), "下拉可观看更多比赛");
  EXPECT_EQ(header()->titleForState(platform::RefreshHeaderState::Pulling), "松开可观看更多比赛");
  EXPECT_TRUE(footer()->isHidden());
  headFetch();
  EXPECT_EQ(fetches_, (std::vector<Fetch>{{0, 20, false}}));
  EXPECT_TRUE(page_->isHeaderRefresh());
  page_->startGetData();  // a head fetch runs: nothing more
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(fetches_.size(), 1u);

  answer(20);
  EXPECT_FALSE(footer()->isHidden());
  EXPECT_EQ(list()->page(), 1);
  EXPECT_TRUE(list()->hasRefresh());
  EXPECT_FALSE(list()->endRequest());
  EXPECT_TRUE(page_->noDataIv()->isHidden());
  EXPECT_EQ(header()->state(), platform::RefreshHeaderState::Idle);
  EXPECT_FALSE(page_->isHeaderRefresh());
  EXPECT_EQ(shownRows(), 20);
}

// A count of 0 is a valid answer, not a failure: it ends the list and brings up the empty state.
TEST_F(VXContentCollectionCellTest, NoRowsHideTheFooterAndShowTheEmptyState) {
  headFetch();
  answer(0);
  EXPECT_TRUE(footer()->isHidden());
  EXPECT_TRUE(list()->endRequest());
  EXPECT_FALSE(page_->noDataIv()->isHidden());
  // The message is expected as the first subview; the cast gives null for another kind of view,
  // which the assertion catches before the text is read.
  auto text = std::dynamic_pointer_cast<platform::Label>(page_->noDataIv()->subviews().at(0));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(), "暂无比赛");
  EXPECT_EQ(page_->noDataIv()->frame().origin.y, 100);

  // A pull starts over and hides the empty state until the answer.
  header()->simulatePullAndRelease(100);
  EXPECT_EQ(fetches_.back(), (Fetch{0, 20, false}));
  EXPECT_TRUE(page_->noDataIv()->isHidden());
}

// One head fetch and seven foot fetches make 8 requests for pages 0 to 7, and 8 x 20 = 160 rows.
// The list ends by page number here, although the last page came back full.
TEST_F(VXContentCollectionCellTest, TheEighthPageIsTheLast) {
  headFetch();
  answer(20);
  for (int64_t page = 1; page <= 7; ++page) {
    footFetch();
    ASSERT_EQ(fetches_.back(), (Fetch{page, 20, false}));
    answer(20);
    // The footer has to be idle again after every answer, or the next turn of the loop could not
    // start its fetch.
    EXPECT_EQ(footer()->state(), platform::RefreshFooterState::Idle);
  }
  // The page numbered 7 came back full: shown, and the list ends.
  EXPECT_EQ(shownRows(), 160);
  EXPECT_TRUE(list()->endRequest());
  EXPECT_TRUE(footer()->isHidden());
  EXPECT_EQ(list()->page(), 8);
  // The ended list ignores the footer, so the log stays at 8 requests.
  footFetch();
  EXPECT_EQ(fetches_.size(), 8u);

  // A head fetch's result opens the list again.
  header()->simulatePullAndRelease(100);
  EXPECT_EQ(fetches_.back().page, 0);
  answer(20);
  EXPECT_FALSE(list()->endRequest());
  EXPECT_FALSE(footer()->isHidden());
}

// The counter moves only on success: it is 1 after page 0 and still 1 after page 1 fails, which is
// why the retry asks for page 1 and no page is skipped.
TEST_F(VXContentCollectionCellTest, AFailedFootFetchKeepsRowsAndCounterAndOffersTheFooterAgain) {
  headFetch();
  answer(20);
  footFetch();
  ASSERT_EQ(fetches_.back().page, 1);
  answer(-1);
  EXPECT_EQ(shownRows(), 20);
  EXPECT_EQ(list()->page(), 1);
  EXPECT_FALSE(list()->endRequest());
  EXPECT_FALSE(footer()->isHidden());
  EXPECT_EQ(footer()->state(), platform::RefreshFooterState::Idle);
  footFetch();
  EXPECT_EQ(fetches_.back().page, 1);  // the retry asks for the same page

  // The ended list of the same page state fetches with the ended flag.
  status_->setChooseHasEndedMatch(true);
  // The flag on the state selects which list flag() returns, so the page has to be given the state
  // again to show the other list.
  EXPECT_EQ(status_->flag(), status_->leftFlag());
  page_->setStatus(status_);
  // The retry of page 1 was never answered, so it is ended as failed before the head fetch of the
  // other list starts.
  page_->endGetData(PageFetchFailed);
  headFetch();
  EXPECT_EQ(fetches_.back(), (Fetch{0, 20, true}));
  // The same failure code that left 20 rows standing above shows the empty state here, because
  // this list has no rows to keep.
  answer(-1);
  EXPECT_FALSE(page_->noDataIv()->isHidden());  // no sections in this list
  EXPECT_EQ(shownRows(), 0);
}

// A table tap and a direct call both reach the callback with the path and its model. With three
// rows in section 0, row 3 and section 1 do not exist and are dropped without a call.
TEST_F(VXContentCollectionCellTest, RowTapsHandTheRowModelOver) {
  headFetch();
  answer(3);
  std::vector<std::pair<IndexPath, std::string>> taps;
  page_->setSelectCellBlock([&](const IndexPath& path, const VXRowModel& model) {
    taps.emplace_back(path, std::any_cast<std::string>(model));
  });
  page_->mTb()->simulateTapRowAtIndexPath({0, 1});
  page_->didSelectedIndexPatch({0, 2});
  page_->didSelectedIndexPatch({0, 3});  // no such row
  page_->didSelectedIndexPatch({1, 0});
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[0], (std::pair<IndexPath, std::string>{{0, 1}, "page-0/1"}));
  EXPECT_EQ(taps[1], (std::pair<IndexPath, std::string>{{0, 2}, "page-0/2"}));
}

// Rows run from 0 to 19 in section 0, so row 20 is the first one out of range; a missing path and
// a missing section must leave the offset alone too.
TEST_F(VXContentCollectionCellTest, ScrollingToARowMovesOnlyForRowsThatExist) {
  headFetch();
  answer(20);
  const Point start = page_->mTb()->contentOffset();
  page_->scrollToIndex(std::nullopt, false);
  page_->scrollToIndex(IndexPath{0, 20}, false);
  page_->scrollToIndex(IndexPath{1, 0}, false);
  EXPECT_EQ(page_->mTb()->contentOffset(), start);
  page_->scrollToIndex(IndexPath{0, 5}, false);
  // Five rows of 44 points lie above row 5, so its top is at 220.
  EXPECT_EQ(page_->mTb()->contentOffset().y, 5 * 44);
}

TEST_F(VXContentCollectionCellTest, FocusPicturesShowAsACarouselAboveTheRows) {
  // The loader is shared by the whole process; clearing it first makes requests[0] below the first
  // picture of this test.
  platform::ImageLoader::shared().reset();
  status_->setPicArray({focus("first", "http://pics.test/1.jpg"), focus("second", "http://pics.test/2.jpg"),
                        focus("third", "http://pics.test/3.jpg")});
  // The pictures were added after SetUp had bound the state, so binding it again makes the page
  // take them up.
  page_->setStatus(status_);
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(page_->mTb()->tableHeaderView(), page_->headerContentView());
  EXPECT_EQ(page_->headerContentView()->frame(), Rect(0, 0, 320, 160));
  EXPECT_EQ(page_->focusPageControl()->numberOfPages(), 3);
  EXPECT_FALSE(page_->focusPageControl()->isHidden());
  EXPECT_EQ(page_->focusLabel()->text(), "first");
  EXPECT_EQ(page_->focusPageControl()->currentPage(), 0);

  auto requests = platform::ImageLoader::shared().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].url, "http://pics.test/1.jpg");
  EXPECT_EQ(requests[0].options, platform::ImageLoaderOptionLowPriority);
  EXPECT_EQ(requests[0].placeholder, nullptr);

  // One picture is as wide as the page, so an offset of 320 / 320 = 1 selects the second one.
  page_->collctionV()->simulateScroll(Point{320, 0});
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(page_->focusLabel()->text(), "second");
  EXPECT_EQ(page_->focusPageControl()->currentPage(), 1);

  std::vector<std::string> tapped;
  page_->setCollectionCellBlock([&](const IndexPath&, const std::shared_ptr<FocusItem>& item) {
    tapped.push_back(item->title().value_or(""));
  });
  page_->collctionV()->simulateTapItemAtIndexPath({0, 1});
  EXPECT_EQ(tapped, (std::vector<std::string>{"second"}));

  // Without pictures the table must lose its header view altogether, not keep an empty 160-point
  // gap.
  page_->setPicsArray({});
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(page_->mTb()->tableHeaderView(), nullptr);
}

// ------------------------------------------------------------ the paging view

class Tab : public VXContentViewDelegate {
 public:
  void changedItemIndex(const IndexPath& indexPath) override { changed.push_back(indexPath.row); }
  void VXContentViewDidSelectAtItemIndexPath(const IndexPath& item, const IndexPath& cell,
                                             const VXRowModel& model) override {
    // The first path names the page and the second the row inside it, so both row numbers are
    // kept, in that order.
    selected.push_back({item.row, cell.row, std::any_cast<std::string>(model)});
  }
  struct Selection {
    int64_t page, row;
    std::string model;
    friend bool operator==(const Selection&, const Selection&) = default;
  };
  std::vector<int64_t> changed;
  std::vector<Selection> selected;
};

// A content view as a tab derives it: every page gets its menu's state and
// a fetch callback that records which menu asked for which page.
class TestContentView : public VXContentView {
 public:
  // The base version supplies the page and this one binds it. States are kept per menu row and
  // made once, so a page built again for the same menu gets its old list and counter back.
  std::shared_ptr<platform::CollectionViewCell> collectionViewCellForItemAtIndexPath(
      platform::CollectionView& collectionView, const IndexPath& indexPath) override {
    auto page = std::dynamic_pointer_cast<VXContentCollectionCell>(
        VXContentView::collectionViewCellForItemAtIndexPath(collectionView, indexPath));
    const auto menu = indexPath.row;
    if (!statuses.count(menu)) statuses[menu] = std::make_shared<VXCollectionCellStatus>();
    page->setStatus(statuses[menu]);
    // The menu row is captured by value, so each request is logged under the menu its page was
    // bound to.
    page->setFetchDataBlock([this, menu](int64_t p, int64_t, bool) { fetches.push_back({menu, p}); });
    return page;
  }
  std::map<int64_t, std::shared_ptr<VXCollectionCellStatus>> statuses;
  // Pairs of menu row and page number, in the order asked.
  std::vector<std::pair<int64_t, int64_t>> fetches;
};

// Pages are 320 wide and 455 high, and each test starts on the first of three.
class VXContentViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = VXContentView::create<TestContentView>();
    // The page class is registered before the menus are set, because setting them reloads the view
    // and pages built then must already be of this class.
    view_->registerPageClass<TestPage>();
    // The view keeps its delegate weakly, so the fixture has to own the tab for the whole test.
    view_->setDelegate(tab_);
    view_->setFrame(Rect(0, 0, 320, 455));
    // Null menus are enough, as the derived view looks up states by row and never reads a menu.
    view_->setItemArray({nullptr, nullptr, nullptr});
    view_->layoutIfNeeded();
  }
  std::shared_ptr<VXContentCollectionCell> shown() { return view_->shownPage(); }
  // Moves the loop's clock on, then runs what has come due.
  void settle(double seconds) {
    platform::RunLoop::main().advance(seconds);
    platform::RunLoop::main().runUntilIdle();
  }

  views_test::PhoneScreen screen_;
  std::shared_ptr<Tab> tab_ = std::make_shared<Tab>();
  std::shared_ptr<TestContentView> view_;
};

TEST_F(VXContentViewTest, ASwipeToAnotherPageTellsTheDelegateAndLoadsThePageOnce) {
  EXPECT_EQ(view_->mainCollctionView()->frameForItemAtIndexPath({0, 1}), Rect(320, 0, 320, 455));
  // 640 / 320 = 2, so the third page comes to rest.
  view_->mainCollctionView()->simulateScroll(Point{640, 0});
  EXPECT_EQ(tab_->changed, (std::vector<int64_t>{2}));
  EXPECT_EQ(view_->indexPathOfShowCell(), (IndexPath{0, 2}));
  // The waits of 0.2 and 0.1 s bracket the 0.3 s delay: nothing is asked for before it is over,
  // and one request for page 0 of menu 2 after it.
  settle(0.2);
  EXPECT_TRUE(view_->fetches.empty());
  settle(0.1);
  EXPECT_EQ(view_->fetches, (std::vector<std::pair<int64_t, int64_t>>{{2, 0}}));

  // A swipe that comes back to the same page: nothing.
  view_->mainCollctionView()->simulateScroll(Point{650, 0});
  settle(1);
  EXPECT_EQ(tab_->changed.size(), 1u);
  EXPECT_EQ(view_->fetches.size(), 1u);

  // Rows of the shown page reach the delegate with the page's index path.
  auto page = shown();
  ASSERT_TRUE(page);
  auto list = view_->statuses[2]->flag();
  // Plays the service's answer by hand, rows first and count second, so that there is a row to
  // tap.
  storeRows(*list, 0, 2);
  page->getDataWithCount(2);
  platform::RunLoop::main().runUntilIdle();
  page->mTb()->simulateTapRowAtIndexPath({0, 1});
  EXPECT_EQ(tab_->selected, (std::vector<Tab::Selection>{{2, 1, "page-0/1"}}));
}

// Selecting by code takes two delays of 0.3 s in a row, one before the page's data is started and
// one inside that start, so the fetch is due at 0.6 s.
TEST_F(VXContentViewTest, SelectingALoadedPageOnlyRefreshesItsFooterAfterPointSixSeconds) {
  view_->selectItemWithIndex({0, 1});
  EXPECT_EQ(view_->mainCollctionView()->contentOffset().x, 320);
  settle(0.5);
  EXPECT_TRUE(view_->fetches.empty());
  settle(0.1);
  ASSERT_EQ(view_->fetches, (std::vector<std::pair<int64_t, int64_t>>{{1, 0}}));
  auto page = shown();
  ASSERT_TRUE(page);
  auto list = view_->statuses[1]->flag();
  storeRows(*list, 0, 20);
  page->getDataWithCount(20);
  platform::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(page->mTb()->refreshFooter()->isHidden());

  // Loaded: selecting it again only brings its footer up to date.
  list->setEndRequest(true);
  view_->selectItemWithIndex({0, 1});
  settle(0.6);
  EXPECT_EQ(view_->fetches.size(), 1u);
  EXPECT_TRUE(page->mTb()->refreshFooter()->isHidden());
  // Only a swipe is reported to the delegate, not a selection made by code.
  EXPECT_TRUE(tab_->changed.empty());

  // Without menus nothing is selected.
  view_->setItemArray({});
  view_->selectItemWithIndex({0, 0});
  // The index keeps pointing at the page selected earlier, both when the menus go and when a
  // selection is refused.
  EXPECT_EQ(view_->indexPathOfShowCell(), (IndexPath{0, 1}));
}

}  // namespace
