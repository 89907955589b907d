#pragma once
// One list page of the match and news tabs: a refreshable table of sections
// with pull-down reload and pull-up paging, an optional carousel of focus
// pictures above the rows, and an empty state ("暂无比赛"). The page owns the
// paging rules and leaves the fetching to its fetch callback:
//
//  - a head fetch (pull-down, or startGetData) asks for page 0; a foot fetch
//    asks for the list's page counter; both for 20 rows;
//  - the owner stores the fetched rows into the bound list and reports the
//    row count with getDataWithCount: more than 0 rows shows them and counts
//    the page, 0 rows ends the list, a negative count is a failure that
//    keeps rows and counter (the footer shows again for a retry);
//  - a list ends after the page numbered 7 at the latest: at most eight
//    pages, 0 to 7, are fetched; an ended list hides its footer.
//
// The page is bound to a page state (VXCollectionCellStatus) that the tab
// keeps across page reuse; below, "the list" is that state's shown list.
// Derived pages lay the table out and supply the rows (table cells and
// heights); build any page with create<Page>() so it is wired as the table's
// and the carousel's data source and delegate.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/views/vx_collection_cell_status.h"
#include "app/views/vx_refresh_table_view.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/page_control.h"

// The result kinds of a fetch, from the count given to getDataWithCount.
enum PageFetchResult : int64_t { PageFetchMore = 0, PageFetchEnd = 1, PageFetchFailed = 2 };
inline constexpr int64_t ContentPageSize = 20;
// The list ends once a fetch of a page numbered above this has come back.
inline constexpr int64_t ContentPageCounterLimit = 6;
// The result code of a successful fetch in the content views' completions.
inline constexpr int64_t ContentFetchCodeSucceeded = 1000;
// The result code of a fetch for a page beyond the menus.
inline constexpr int64_t ContentFetchCodeMenuOutOfRange = 1005;

class VXContentCollectionCell : public platform::CollectionViewCell,
                                public platform::TableViewDataSource,
                                public platform::TableViewDelegate,
                                public VXRefreshTableViewDelegate,
                                public platform::CollectionViewDataSource,
                                public platform::CollectionViewDelegateFlowLayout {
 public:
  using SelectCellBlock = std::function<void(const platform::IndexPath& indexPath, const VXRowModel& model)>;
  using CollectionCellBlock =
      std::function<void(const platform::IndexPath& indexPath, const std::shared_ptr<FocusItem>& item)>;
  using FetchDataBlock = std::function<void(int64_t page, int64_t size, bool chooseHasEndedMatch)>;

  // Builds a page of class Page (this class or a derived one) and makes it
  // the data source and delegate of its table and carousel.
  template <typename Page = VXContentCollectionCell>
  static std::shared_ptr<Page> create(const platform::Rect& frame) {
    auto page = std::make_shared<Page>(frame);
    page->attachDelegates();
    return page;
  }
  // Builds the views; create() wires them.
  explicit VXContentCollectionCell(const platform::Rect& frame = platform::Rect());

  // Binds the page state: shows its list's sections and its pictures. A
  // page bound to another state while it fetches drops that fetch's
  // refreshing.
  virtual void setStatus(std::shared_ptr<VXCollectionCellStatus> status);
  const std::shared_ptr<VXCollectionCellStatus>& status() const { return status_; }

  // The refresh texts: 1 match lists, 2 news lists (other kinds only clear
  // the refreshing texts).
  void tableLoadingText(int64_t kind);
  // The first load, unless a head fetch runs.
  void startGetData();
  // Ends a fetch with its row count (negative: it failed).
  void getDataWithCount(int64_t count);
  // Ends the refreshing of whichever fetch runs (the kind is not read).
  void endGetData(int64_t kind);
  // Shows or hides the footer (ended list) and the empty state (no sections).
  void refreshFooterStatus();
  // Shows these sections (the list's shared dictionary); hides the empty
  // state.
  void setDataDictionary(std::shared_ptr<VXSectionDictionary> sections);
  const std::shared_ptr<VXSectionDictionary>& dataDictionary() const { return dataDictionary_; }
  // Shows the carousel for the items, or removes it when there are none.
  void setPicsArray(std::vector<std::shared_ptr<FocusItem>> items);
  const std::vector<std::shared_ptr<FocusItem>>& picsArray() const { return picsArray_; }
  void reloadTableView();
  // Scrolls the row to the top of the table; nothing for a row that does
  // not exist or without an index path.
  void scrollToIndex(const std::optional<platform::IndexPath>& indexPath, bool animated);
  // Acts exactly as a tap on the row.
  void didSelectedIndexPatch(const platform::IndexPath& indexPath);

  const SelectCellBlock& selectCellBlock() const { return selectCellBlock_; }
  void setSelectCellBlock(SelectCellBlock block) { selectCellBlock_ = std::move(block); }
  const CollectionCellBlock& collectionCellBlock() const { return collectionCellBlock_; }
  void setCollectionCellBlock(CollectionCellBlock block) { collectionCellBlock_ = std::move(block); }
  const FetchDataBlock& fetchDataBlock() const { return fetchDataBlock_; }
  void setFetchDataBlock(FetchDataBlock block) { fetchDataBlock_ = std::move(block); }

  // Parts of the page.
  const std::shared_ptr<VXRefreshTableView>& mTb() const { return mTb_; }
  bool isHeaderRefresh() const { return isHeaderRefresh_; }
  bool isFooterRefresh() const { return isFooterRefresh_; }
  const std::shared_ptr<platform::ImageView>& noDataIv() const { return noDataIv_; }
  const std::shared_ptr<platform::View>& headerContentView() const { return headerContentView_; }
  const std::shared_ptr<platform::CollectionView>& collctionV() const { return collctionV_; }
  const std::shared_ptr<platform::Label>& focusLabel() const { return focusLabel_; }
  const std::shared_ptr<platform::PageControl>& focusPageControl() const { return focusPageControl_; }

  // The refresh table's callbacks.
  void startHeadRefreshToDo(VXRefreshTableView& tableView) override;
  void startFootRefreshToDo(VXRefreshTableView& tableView) override;

  // The table: sections and rows of the list; derived pages supply the
  // cells (the base gives empty rows).
  int64_t numberOfSectionsInTableView(platform::TableView& tableView) override;
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;

  // The carousel.
  int64_t collectionViewNumberOfItemsInSection(platform::CollectionView& collectionView, int64_t section) override;
  std::shared_ptr<platform::CollectionViewCell> collectionViewCellForItemAtIndexPath(
      platform::CollectionView& collectionView, const platform::IndexPath& indexPath) override;
  platform::Size collectionViewLayoutSizeForItemAtIndexPath(platform::CollectionView& collectionView,
                                                            platform::CollectionViewLayout& layout,
                                                            const platform::IndexPath& indexPath) override;
  void collectionViewDidSelectItemAtIndexPath(platform::CollectionView& collectionView,
                                              const platform::IndexPath& indexPath) override;
  // Scroll views of both the table and the carousel report here; only the
  // carousel is followed.
  void scrollViewDidEndDecelerating(platform::ScrollView& scrollView) override;

  // The row model at the index path of the list's sections, if any.
  const VXRowModel* modelAtIndexPath(const platform::IndexPath& indexPath) const;

 protected:
  std::shared_ptr<VXCollectionCellFlagModel> list() const;
  void attachDelegates();
  // Ends the refreshing of a running fetch without touching any list, for
  // a page that is bound to another state before the fetch came back.
  void abandonFetch();

 private:
  void showFocusItem(int64_t index);

  std::shared_ptr<VXRefreshTableView> mTb_;
  bool isHeaderRefresh_ = false;
  bool isFooterRefresh_ = false;
  std::shared_ptr<platform::ImageView> noDataIv_;
  std::shared_ptr<platform::View> headerContentView_;
  std::shared_ptr<platform::CollectionView> collctionV_;
  std::shared_ptr<platform::Label> focusLabel_;
  std::shared_ptr<platform::PageControl> focusPageControl_;
  std::shared_ptr<VXSectionDictionary> dataDictionary_;
  std::vector<std::shared_ptr<FocusItem>> picsArray_;
  SelectCellBlock selectCellBlock_;
  CollectionCellBlock collectionCellBlock_;
  FetchDataBlock fetchDataBlock_;
  std::shared_ptr<VXCollectionCellStatus> status_;
};
