/*
 * Turns the base view's pages into news pages: it registers the news page class, lets the base
 * supply the cell, then binds that page to its menu's stored state and to the delegate's fetch.
 */
#include "app/social/vx_news_content_view.h"

#include "app/data/sports_service_types.h"

using platform::IndexPath;

std::shared_ptr<VXNewsContentView> VXNewsContentView::create() {
  auto view = VXContentView::create<VXNewsContentView>();
  view->registerPageClass<VXNewsContentCollectionCell>();
  return view;
}

std::shared_ptr<platform::CollectionViewCell> VXNewsContentView::collectionViewCellForItemAtIndexPath(
    platform::CollectionView& collectionView, const IndexPath& indexPath) {
  auto cell = VXContentView::collectionViewCellForItemAtIndexPath(collectionView, indexPath);
  auto page = std::dynamic_pointer_cast<VXNewsContentCollectionCell>(cell);
  // The cast relies on the class registered in create(); another kind of cell goes back unbound.
  if (!page) return cell;
  bindPage(
      page, statusForItem(indexPath, VXGlobleVariate::sharedInstance().newsCollectionStatus()),
      [indexPath](VXContentViewDelegate& delegate, int64_t number, int64_t size, bool,
                  VXContentFetchCompletion complete) {
        return delegate.addDataWithIndex(indexPath, SportsCachePolicyNetworkElseCache, number, size,
                                         std::move(complete));
      },
      [](VXContentCollectionCell& failed) { failed.endGetData(PageFetchFailed); });
  page->tableLoadingText(2);
  return page;
}
