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

std::shared_ptr<VXMatchContentCollectionCell> VXMatchContentView::pageAtIndexPath(const IndexPath& itemIndexPath) const {
  return std::dynamic_pointer_cast<VXMatchContentCollectionCell>(
      mainCollctionView()->cellForItemAtIndexPath(itemIndexPath));
}

std::shared_ptr<platform::CollectionViewCell> VXMatchContentView::collectionViewCellForItemAtIndexPath(
    platform::CollectionView& collectionView, const IndexPath& indexPath) {
  auto cell = VXContentView::collectionViewCellForItemAtIndexPath(collectionView, indexPath);
  auto page = std::dynamic_pointer_cast<VXMatchContentCollectionCell>(cell);
  if (!page) return cell;

  std::shared_ptr<VXCollectionCellStatus> status;
  const auto& menus = itemArray();
  if (indexPath.row >= 0 && indexPath.row < static_cast<int64_t>(menus.size()) && menus[indexPath.row]) {
    const auto& states = VXGlobleVariate::sharedInstance().matchCollectionStatus();
    auto found = states.find(menus[indexPath.row]->name().value_or(""));
    if (found != states.end()) status = found->second;
  }

  std::weak_ptr<VXMatchContentView> weakView = std::static_pointer_cast<VXMatchContentView>(shared_from_this());
  std::weak_ptr<VXMatchContentCollectionCell> weakPage = page;
  std::weak_ptr<VXCollectionCellStatus> weakStatus = status;
  page->setFetchDataBlock([weakView, weakPage, weakStatus, indexPath](int64_t number, int64_t size, bool ended) {
    auto view = weakView.lock();
    auto fetching = weakPage.lock();
    if (!view || !fetching) return;
    auto delegate = view->delegate();
    // The result belongs to the state the page showed when it asked; a
    // page bound to another state since then has dropped that fetch.
    auto complete = [weakPage, weakStatus](bool pictures, const std::shared_ptr<VXCollectionCellStatus>& state,
                                           int64_t count, int64_t code) {
      auto page = weakPage.lock();
      if (!page || !page->status() || page->status() != weakStatus.lock()) return;
      if (code != ContentFetchCodeSucceeded) {
        page->getDataWithCount(-1);
      } else if (pictures) {
        page->setPicsArray(state ? state->picArray() : std::vector<std::shared_ptr<FocusItem>>{});
      } else {
        page->getDataWithCount(count);
      }
    };
    if (!delegate || !delegate->addDataWithIndex(indexPath, SportsCachePolicyNetworkElseCache, number, size, ended,
                                                 complete)) {
      fetching->endGetData(PageFetchFailed);
    }
  });
  page->setStatus(status);
  page->tableLoadingText(1);
  if (needLocal_ && status) page->scrollToIndex(status->setNoBeginMatchAndCoculationNoBeginMatchIndex(), false);
  return page;
}

void VXMatchContentView::liveHallRefreshActivity(const std::shared_ptr<VXSectionDictionary>& sections) {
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
  if (status) page->scrollToIndex(status->setNoBeginMatchAndCoculationNoBeginMatchIndex(), false);
}

void VXMatchContentView::reloadTableViewAtIndexPath(const IndexPath& itemIndexPath) {
  if (auto page = pageAtIndexPath(itemIndexPath)) page->reloadTableView();
}
