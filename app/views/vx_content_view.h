#pragma once
// The horizontally paging view of the match and news tabs: one list page
// (VXContentCollectionCell) per menu, a page as large as the view. It tells
// its delegate which page the user swiped to and what was tapped, and starts
// a page's first load the first time the page is shown (0.3 s after it
// comes to rest); a page shown again only refreshes its footer.
//
// Derived views register their own page class (registerPageClass) and give
// every page its fetch callback, page state and texts in
// collectionViewCellForItemAtIndexPath, after this class's version.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/views/vx_content_collection_cell.h"
#include "app/views/vx_globle_variate.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/table_view.h"

class MenuItem;

// The completion of a page fetch: (pictures flag, page state, row count,
// result code: ContentFetchCodeSucceeded or a failure code of the
// services).
using VXContentFetchCompletion = std::function<void(bool pictures, const std::shared_ptr<VXCollectionCellStatus>& status,
                                                    int64_t count, int64_t code)>;

// Every operation is optional.
class VXContentViewDelegate {
 public:
  virtual ~VXContentViewDelegate() = default;
  // Fetches one page of a menu's list (the news tab answers the first form,
  // the match tab the second). A delegate that does not fetch answers false
  // (the default); the content view then ends the page's fetch as failed.
  virtual bool addDataWithIndex(const platform::IndexPath& indexPath, int64_t cachePolicy, int64_t page,
                                int64_t size, VXContentFetchCompletion complete) {
    (void)indexPath, (void)cachePolicy, (void)page, (void)size, (void)complete;
    return false;
  }
  virtual bool addDataWithIndex(const platform::IndexPath& indexPath, int64_t cachePolicy, int64_t page,
                                int64_t size, bool chooseHasEndedMatch, VXContentFetchCompletion complete) {
    (void)indexPath, (void)cachePolicy, (void)page, (void)size, (void)chooseHasEndedMatch, (void)complete;
    return false;
  }
  // The user swiped to another page.
  virtual void changedItemIndex(const platform::IndexPath& indexPath) { (void)indexPath; }
  // No screen sends it.
  virtual std::shared_ptr<platform::TableViewCell> cellCreateByModel(const VXRowModel& model) {
    (void)model;
    return nullptr;
  }
  // A row of the shown page was tapped.
  virtual void VXContentViewDidSelectAtItemIndexPath(const platform::IndexPath& itemIndexPath,
                                                     const platform::IndexPath& cellIndexPath,
                                                     const VXRowModel& model) {
    (void)itemIndexPath, (void)cellIndexPath, (void)model;
  }
  // A focus picture was tapped.
  virtual void collectionCellDidSelect(const platform::IndexPath& indexPath, const std::shared_ptr<FocusItem>& item) {
    (void)indexPath, (void)item;
  }
};

class VXContentView : public platform::View,
                      public platform::CollectionViewDataSource,
                      public platform::CollectionViewDelegateFlowLayout {
 public:
  static constexpr const char* kPageIdentifier = "main_collection_cell";

  // Builds the paging view with VXContentCollectionCell pages; a derived
  // view builds itself with create<Derived>() and registers its page class.
  template <typename ContentView = VXContentView>
  static std::shared_ptr<ContentView> create() {
    auto view = std::make_shared<ContentView>();
    view->build();
    return view;
  }
  VXContentView() = default;

  // Pages of class Page from now on (built with Page's create).
  template <typename Page>
  void registerPageClass() {
    mainCollctionView_->registerCellFactory(
        kPageIdentifier, [](const platform::Rect& frame) { return VXContentCollectionCell::create<Page>(frame); });
  }

  const std::vector<std::shared_ptr<MenuItem>>& itemArray() const { return itemArray_; }
  // Stores the menus, one page each, and reloads. When the shown page is
  // beyond a new, shorter menu list, the first page is shown in its place
  // (its data is not started); without menus the shown index is kept.
  void setItemArray(std::vector<std::shared_ptr<MenuItem>> items);
  // Shows that page (nothing without menus) and starts its data 0.3 s later.
  void selectItemWithIndex(const platform::IndexPath& indexPath);
  // 0.3 s later: the shown page's first load, or its footer refresh once it
  // has loaded.
  void cellStartData();
  // Pass a tap on the shown page to the delegate.
  void didSelectedCell(const platform::IndexPath& indexPath, const VXRowModel& model);
  void didSelectedCollectionCell(const platform::IndexPath& indexPath, const std::shared_ptr<FocusItem>& item);

  std::shared_ptr<VXContentViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VXContentViewDelegate> delegate) { delegate_ = std::move(delegate); }

  const std::shared_ptr<platform::CollectionView>& mainCollctionView() const { return mainCollctionView_; }
  const platform::IndexPath& indexPathOfShowCell() const { return indexPathOfShowCell_; }
  // The page shown now, when it is on screen.
  std::shared_ptr<VXContentCollectionCell> shownPage() const;
  // The page of the item when it is on screen, as the page class of the
  // derived view.
  template <typename Page = VXContentCollectionCell>
  std::shared_ptr<Page> pageAt(const platform::IndexPath& indexPath) const {
    return std::dynamic_pointer_cast<Page>(mainCollctionView_->cellForItemAtIndexPath(indexPath));
  }

  // The paging view. Derived views extend the page set-up: call this
  // version first, then bind the page.
  int64_t collectionViewNumberOfItemsInSection(platform::CollectionView& collectionView, int64_t section) override;
  std::shared_ptr<platform::CollectionViewCell> collectionViewCellForItemAtIndexPath(
      platform::CollectionView& collectionView, const platform::IndexPath& indexPath) override;
  platform::Size collectionViewLayoutSizeForItemAtIndexPath(platform::CollectionView& collectionView,
                                                            platform::CollectionViewLayout& layout,
                                                            const platform::IndexPath& indexPath) override;
  void scrollViewDidEndDecelerating(platform::ScrollView& scrollView) override;

 protected:
  void build();

  // The state kept in states under the name of the menu at the item's row,
  // or none (a row beyond the menus, a menu without a state).
  std::shared_ptr<VXCollectionCellStatus> statusForItem(const platform::IndexPath& indexPath,
                                                        const VXGlobleVariate::CollectionStatus& states) const;
  // Binds a page to its state and gives it its fetch callback, for the
  // derived views' collectionViewCellForItemAtIndexPath. The callback sends
  // the delegate the derived view's fetch through ask (page, size and ended
  // flag of the page's request, and the completion). The answer reaches the
  // page only while it is still bound to the state it asked for: a failure
  // code runs failed, pictures show the state's pictures, rows are counted
  // (getDataWithCount). Without a delegate that fetches, the page ends its
  // fetch as failed.
  using PageAsk = std::function<bool(VXContentViewDelegate& delegate, int64_t page, int64_t size, bool ended,
                                     VXContentFetchCompletion complete)>;
  void bindPage(const std::shared_ptr<VXContentCollectionCell>& page, std::shared_ptr<VXCollectionCellStatus> status,
                PageAsk ask, std::function<void(VXContentCollectionCell& page)> failed);

 private:
  std::shared_ptr<platform::CollectionView> mainCollctionView_;
  platform::IndexPath indexPathOfShowCell_{0, 0};
  std::vector<std::shared_ptr<MenuItem>> itemArray_;
  std::weak_ptr<VXContentViewDelegate> delegate_;
};
