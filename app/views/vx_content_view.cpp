#include "app/views/vx_content_view.h"

#include "app/data/menu_item.h"
#include "app/views/vx_collection_view_flow_layout.h"
#include "app/views/vx_ui_setting.h"
#include "platform/foundation/environment.h"
#include "platform/runloop/run_loop.h"

using platform::IndexPath;

void VXContentView::build() {
  auto self = std::static_pointer_cast<VXContentView>(shared_from_this());
  indexPathOfShowCell_ = IndexPath{0, 0};
  mainCollctionView_ = std::make_shared<platform::CollectionView>(platform::Rect(),
                                                                  std::make_shared<VXCollectionViewFlowLayout>());
  mainCollctionView_->setBackgroundColor(platform::Color::whiteColor());
  mainCollctionView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  addSubview(mainCollctionView_);
  VXUISetting::constraintsWithVFL(*this, "H:|[mainCollctionView]|", {{"mainCollctionView", mainCollctionView_}});
  VXUISetting::constraintsWithVFL(*this, "V:|[mainCollctionView]|", {{"mainCollctionView", mainCollctionView_}});
  mainCollctionView_->setDataSource(std::weak_ptr<platform::CollectionViewDataSource>(self));
  mainCollctionView_->setDelegate(std::weak_ptr<platform::CollectionViewDelegate>(self));
  mainCollctionView_->setScrollsToTop(false);
  mainCollctionView_->setBounces(false);
  mainCollctionView_->setShowsHorizontalScrollIndicator(false);
  mainCollctionView_->setPagingEnabled(true);
  registerPageClass<VXContentCollectionCell>();
}

std::shared_ptr<VXCollectionCellStatus> VXContentView::statusForItem(
    const IndexPath& indexPath, const VXGlobleVariate::CollectionStatus& states) const {
  if (indexPath.row < 0 || indexPath.row >= static_cast<int64_t>(itemArray_.size())) return nullptr;
  const auto& menu = itemArray_[static_cast<size_t>(indexPath.row)];
  if (!menu) return nullptr;
  auto found = states.find(menu->name().value_or(""));
  return found == states.end() ? nullptr : found->second;
}

void VXContentView::bindPage(const std::shared_ptr<VXContentCollectionCell>& page,
                             std::shared_ptr<VXCollectionCellStatus> status, PageAsk ask,
                             std::function<void(VXContentCollectionCell& page)> failed) {
  std::weak_ptr<VXContentView> weakView = std::static_pointer_cast<VXContentView>(shared_from_this());
  std::weak_ptr<VXContentCollectionCell> weakPage = page;
  std::weak_ptr<VXCollectionCellStatus> weakStatus = status;
  page->setFetchDataBlock([weakView, weakPage, weakStatus, ask = std::move(ask), failed = std::move(failed)](
                              int64_t number, int64_t size, bool ended) {
    auto view = weakView.lock();
    auto fetching = weakPage.lock();
    if (!view || !fetching) return;
    // The answer belongs to the state the page showed when it asked; a page
    // bound to another state since then has dropped that fetch.
    auto complete = [weakPage, weakStatus, failed](bool pictures, const std::shared_ptr<VXCollectionCellStatus>& state,
                                                   int64_t count, int64_t code) {
      auto page = weakPage.lock();
      if (!page || page->status() != weakStatus.lock()) return;
      if (code != ContentFetchCodeSucceeded) {
        failed(*page);
      } else if (pictures) {
        page->setPicsArray(state ? state->picArray() : std::vector<std::shared_ptr<FocusItem>>{});
      } else {
        page->getDataWithCount(count);
      }
    };
    auto delegate = view->delegate();
    if (!delegate || !ask(*delegate, number, size, ended, complete)) fetching->endGetData(PageFetchFailed);
  });
  page->setStatus(std::move(status));
}

void VXContentView::setItemArray(std::vector<std::shared_ptr<MenuItem>> items) {
  itemArray_ = std::move(items);
  mainCollctionView_->reloadData();
  if (!itemArray_.empty() && indexPathOfShowCell_.row >= static_cast<int64_t>(itemArray_.size())) {
    indexPathOfShowCell_ = IndexPath{0, 0};
    mainCollctionView_->setContentOffset(platform::Point{0, 0});
  }
}

int64_t VXContentView::collectionViewNumberOfItemsInSection(platform::CollectionView&, int64_t) {
  return static_cast<int64_t>(itemArray_.size());
}

std::shared_ptr<platform::CollectionViewCell> VXContentView::collectionViewCellForItemAtIndexPath(
    platform::CollectionView& collectionView, const IndexPath& indexPath) {
  auto page = std::dynamic_pointer_cast<VXContentCollectionCell>(
      collectionView.dequeueReusableCellWithReuseIdentifier(kPageIdentifier, indexPath));
  if (!page) return nullptr;
  std::weak_ptr<VXContentView> weak = std::static_pointer_cast<VXContentView>(shared_from_this());
  page->setSelectCellBlock([weak](const IndexPath& row, const VXRowModel& model) {
    if (auto self = weak.lock()) self->didSelectedCell(row, model);
  });
  page->setCollectionCellBlock([weak](const IndexPath& item, const std::shared_ptr<FocusItem>& focus) {
    if (auto self = weak.lock()) self->didSelectedCollectionCell(item, focus);
  });
  return page;
}

platform::Size VXContentView::collectionViewLayoutSizeForItemAtIndexPath(platform::CollectionView& collectionView,
                                                                        platform::CollectionViewLayout&,
                                                                        const IndexPath&) {
  return collectionView.frame().size;
}

std::shared_ptr<VXContentCollectionCell> VXContentView::shownPage() const { return pageAt(indexPathOfShowCell_); }

void VXContentView::selectItemWithIndex(const IndexPath& indexPath) {
  if (itemArray_.empty()) return;
  indexPathOfShowCell_ = indexPath;
  mainCollctionView_->selectItemAtIndexPath(indexPath, false,
                                            platform::CollectionViewScrollPositionCenteredHorizontally);
  std::weak_ptr<VXContentView> weak = std::static_pointer_cast<VXContentView>(shared_from_this());
  platform::RunLoop::main().after(0.3, [weak] {
    if (auto self = weak.lock()) self->cellStartData();
  });
}

void VXContentView::cellStartData() {
  std::weak_ptr<VXContentView> weak = std::static_pointer_cast<VXContentView>(shared_from_this());
  platform::RunLoop::main().after(0.3, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto page = self->shownPage();
    if (!page) return;
    auto status = page->status();
    auto flag = status ? status->flag() : nullptr;
    if (flag && flag->hasRefresh()) {
      page->refreshFooterStatus();
    } else {
      page->startGetData();
    }
  });
}

void VXContentView::scrollViewDidEndDecelerating(platform::ScrollView& scrollView) {
  const double width = platform::Screen::mainScreen().width;
  if (&scrollView != mainCollctionView_.get() || !(width > 0)) return;
  const double page = scrollView.contentOffset().x / width;
  if (page == static_cast<double>(indexPathOfShowCell_.row)) return;
  auto keep = shared_from_this();
  indexPathOfShowCell_ = IndexPath{0, static_cast<int64_t>(page)};
  if (auto d = delegate()) d->changedItemIndex(indexPathOfShowCell_);
  cellStartData();
}

void VXContentView::didSelectedCell(const IndexPath& indexPath, const VXRowModel& model) {
  if (auto d = delegate()) d->VXContentViewDidSelectAtItemIndexPath(indexPathOfShowCell_, indexPath, model);
}

void VXContentView::didSelectedCollectionCell(const IndexPath& indexPath, const std::shared_ptr<FocusItem>& item) {
  if (auto d = delegate()) d->collectionCellDidSelect(indexPath, item);
}
