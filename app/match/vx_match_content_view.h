#pragma once
// The paged lists of the match tab: one VXMatchContentCollectionCell page
// per match menu, each bound to its menu's page state (kept in the global
// state by menu name) and fetching through the delegate's
// addDataWithIndex with the ended flag and cache policy 16.
//
// A scroll to a row asked for a page that is not on screen is remembered
// (needLocal): from then on every page that is bound scrolls to its own
// first not-started match, until a scroll finds its page on screen.
#include <memory>

#include "app/match/vx_match_content_collection_cell.h"
#include "app/views/vx_content_view.h"

class VXMatchContentView : public VXContentView {
 public:
  static std::shared_ptr<VXMatchContentView> create();

  bool needLocal() const { return needLocal_; }

  // The live hall's page (item 0), when on screen, shows these sections.
  void liveHallRefreshActivity(const std::shared_ptr<VXSectionDictionary>& sections);
  // Scrolls the page to the row when the page is on screen, else remembers
  // to (needLocal).
  void scrollViewIndex(const platform::IndexPath& itemIndexPath, const std::optional<platform::IndexPath>& rowIndexPath,
                       bool animated);
  // The page shows its state's switch position and shown list again and
  // scrolls to its first not-started match.
  void reloadAtIndexPath(const platform::IndexPath& itemIndexPath);
  void reloadTableViewAtIndexPath(const platform::IndexPath& itemIndexPath);

  // The page on screen for the item, if any.
  std::shared_ptr<VXMatchContentCollectionCell> pageAtIndexPath(const platform::IndexPath& itemIndexPath) const {
    return pageAt<VXMatchContentCollectionCell>(itemIndexPath);
  }

  std::shared_ptr<platform::CollectionViewCell> collectionViewCellForItemAtIndexPath(
      platform::CollectionView& collectionView, const platform::IndexPath& indexPath) override;

 private:
  bool needLocal_ = false;
};
