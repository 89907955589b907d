#pragma once
// The paged lists of the news tab: one VXNewsContentCollectionCell page per
// news menu, each bound to its menu's page state (kept in the global state
// by menu name) and fetching through the delegate's addDataWithIndex
// (without the ended flag) with cache policy 16. A failed fetch only ends
// the page's refreshing; headline pictures go to the page's carousel.
#include <memory>

#include "app/social/vx_news_content_collection_cell.h"
#include "app/views/vx_content_view.h"

class VXNewsContentView : public VXContentView {
 public:
  static std::shared_ptr<VXNewsContentView> create();

  // The page on screen for the item, if any.
  std::shared_ptr<VXNewsContentCollectionCell> pageAtIndexPath(const platform::IndexPath& itemIndexPath) const {
    return pageAt<VXNewsContentCollectionCell>(itemIndexPath);
  }

  std::shared_ptr<platform::CollectionViewCell> collectionViewCellForItemAtIndexPath(
      platform::CollectionView& collectionView, const platform::IndexPath& indexPath) override;
};
