/*
 * Hosts the match pages in a collection view and connects each one to its status and to the
 * delegate that fetches its data. Binding happens as a cell is requested; the remaining methods
 * act on a page found by index path and, if there is none, do nothing beyond what scrollViewIndex
 * remembers in needLocal_. That flag lets a scroll asked for too early take place when the page is
 * bound.
 */
#include "app/match/vx_match_content_view.h"

#include "app/data/menu_item.h"
#include "app/data/sports_service_types.h"
#include "app/views/vx_globle_variate.h"

using platform::IndexPath;

std::shared_ptr<VXMatchContentView> VXMatchContentView::create() {
  auto view = VXContentView::create<VXMatchContentView>();
  view->registerPageClass<VXMatchContentCollectionCell>();
  return view;
}

std::shared_ptr<platform::CollectionViewCell> VXMatchContentView::collectionViewCellForItemAtIndexPath(
    platform::CollectionView& collectionView, const IndexPath& indexPath) {
  auto cell = VXContentView::collectionViewCellForItemAtIndexPath(collectionView, indexPath);
  auto page = std::dynamic_pointer_cast<VXMatchContentCollectionCell>(cell);
  if (!page) return cell;

  // The status comes from the shared instance and not from the cell, so a page's list choice does
  // not depend on which cell shows it.
  auto status = statusForItem(indexPath, VXGlobleVariate::sharedInstance().matchCollectionStatus());
  // The fetch callback copies indexPath because it can run long after this method has returned.
  bindPage(
      page, status,
      [indexPath](VXContentViewDelegate& delegate, int64_t number, int64_t size, bool ended,
                  VXContentFetchCompletion complete) {
        return delegate.addDataWithIndex(indexPath, SportsCachePolicyNetworkElseCache, number, size, ended,
                                         std::move(complete));
      },
      [](VXContentCollectionCell& failed) { failed.getDataWithCount(-1); });
  page->tableLoadingText(1);
  // Runs after bindPage, so the scroll acts on the page's own status. The flag stays set until
  // scrollViewIndex finds a page.
  if (needLocal_ && status) page->scrollToIndex(status->setNoBeginMatchAndCoculationNoBeginMatchIndex(), false);
  return page;
}

void VXMatchContentView::liveHallRefreshActivity(const std::shared_ptr<VXSectionDictionary>& sections) {
  // Only the first page takes these sections.
  auto page = pageAtIndexPath(IndexPath{0, 0});
  if (!page) return;
  page->setDataDictionary(sections);
  page->reloadTableView();
}

void VXMatchContentView::scrollViewIndex(const IndexPath& itemIndexPath, const std::optional<IndexPath>& rowIndexPath,
                                         bool animated) {
  auto page = pageAtIndexPath(itemIndexPath);
  if (!page) {
    needLocal_ = true;
    return;
  }
  needLocal_ = false;
  page->scrollToIndex(rowIndexPath, animated);
}

void VXMatchContentView::reloadAtIndexPath(const IndexPath& itemIndexPath) {
  auto page = pageAtIndexPath(itemIndexPath);
  if (!page) return;
  auto status = page->status();
  page->changeBtnWithAnimation(false);
  auto shown = status ? status->flag() : nullptr;
  page->setDataDictionary(shown ? shown->data() : nullptr);
  page->reloadTableView();
  // Comes last because the index refers to the rows just bound and reloaded.
  if (status) page->scrollToIndex(status->setNoBeginMatchAndCoculationNoBeginMatchIndex(), false);
}

void VXMatchContentView::reloadTableViewAtIndexPath(const IndexPath& itemIndexPath) {
  if (auto page = pageAtIndexPath(itemIndexPath)) page->reloadTableView();
}
