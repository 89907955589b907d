#include "app/views/vx_content_collection_cell.h"

#include <cmath>

#include "app/data/focus_item.h"
#include "app/views/vx_collection_view_flow_layout.h"
#include "app/views/vx_pics_collection_cell.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image_loader.h"

using platform::IndexPath;
using platform::LayoutAttribute;
using platform::LayoutConstraint;
using platform::LayoutRelation;
using platform::Rect;
using platform::Size;
using platform::View;

namespace {

constexpr const char* kPictureIdentifier = "pic_collection_cell";

double screenWidth() { return platform::Screen::mainScreen().width; }

// Runs fn with the page on a later turn of the main loop, if it still exists.
void onMainQueue(const std::weak_ptr<View>& weak, std::function<void(VXContentCollectionCell&)> fn) {
  platform::RunLoop::main().async([weak, fn = std::move(fn)] {
    if (auto page = std::dynamic_pointer_cast<VXContentCollectionCell>(weak.lock())) fn(*page);
  });
}

}  // namespace

VXContentCollectionCell::VXContentCollectionCell(const Rect& frame)
    : platform::CollectionViewCell(frame), dataDictionary_(std::make_shared<VXSectionDictionary>()) {
  const double width = screenWidth();
  auto content = contentView();

  // The table; the derived page pins it.
  mTb_ = VXRefreshTableView::create(Rect(), platform::TableViewStyle::Plain, false,
                                    VXRefreshTableView::RefreshViewTypeBoth);
  mTb_->setTranslatesAutoresizingMaskIntoConstraints(false);
  mTb_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#dfdfdf"));
  mTb_->setSeparatorStyle(platform::TableViewCellSeparatorStyle::None);
  mTb_->setAutomaticallyRefresh(true);
  mTb_->hiddenFooter();
  content->addSubview(mTb_);

  // The empty state: the picture with the text under it.
  const auto picture = platform::Image::imageNamed("match_live_default");
  const Size pictureSize = picture ? picture->size() : Size{};
  noDataIv_ = std::make_shared<platform::ImageView>(picture);
  noDataIv_->setTranslatesAutoresizingMaskIntoConstraints(false);
  noDataIv_->setContentMode(platform::ContentMode::Top);
  noDataIv_->setHidden(true);
  content->addSubview(noDataIv_);
  noDataIv_->addConstraint(LayoutConstraint::constraintWithItem(noDataIv_, LayoutAttribute::Width,
                                                                LayoutRelation::Equal, nullptr,
                                                                LayoutAttribute::NotAnAttribute, 1, pictureSize.width));
  noDataIv_->addConstraint(LayoutConstraint::constraintWithItem(noDataIv_, LayoutAttribute::Height,
                                                                LayoutRelation::Equal, nullptr,
                                                                LayoutAttribute::NotAnAttribute, 1,
                                                                pictureSize.height + 30));
  content->addConstraint(LayoutConstraint::constraintWithItem(noDataIv_, LayoutAttribute::CenterX,
                                                              LayoutRelation::Equal, content,
                                                              LayoutAttribute::CenterX, 1, 0));
  content->addConstraint(LayoutConstraint::constraintWithItem(noDataIv_, LayoutAttribute::Top, LayoutRelation::Equal,
                                                              content, LayoutAttribute::Top, 1, 100));
  auto emptyText = std::make_shared<platform::Label>();
  emptyText->setTranslatesAutoresizingMaskIntoConstraints(false);
  emptyText->setText("暂无比赛");
  emptyText->setFont(platform::Font::systemFontOfSize(16));
  emptyText->setTextColor(VXUtitiesMethod::colorWithHexColorString("#bbbbbb"));
  emptyText->setTextAlignment(platform::TextAlignment::Center);
  noDataIv_->addSubview(emptyText);
  VXUISetting::constraintsWithVFL(*noDataIv_, "H:|[l]|", {{"l", emptyText}});
  VXUISetting::constraintsWithVFL(*noDataIv_, "V:[l(20)]|", {{"l", emptyText}});

  // The carousel header.
  headerContentView_ = std::make_shared<View>(Rect(0, 0, width, width * 0.5));
  collctionV_ = std::make_shared<platform::CollectionView>(Rect(0, 0, width, width * 0.5),
                                                           std::make_shared<VXCollectionViewFlowLayout>());
  collctionV_->setBounces(false);
  collctionV_->setScrollsToTop(false);
  collctionV_->setShowsHorizontalScrollIndicator(false);
  collctionV_->setPagingEnabled(true);
  collctionV_->registerClass<VXPicsCollectionCell>(kPictureIdentifier);
  headerContentView_->addSubview(collctionV_);
  auto shade = std::make_shared<platform::ImageView>(Rect(0, width * 0.5 - 44, width, 44));
  shade->setImage(platform::Image::imageNamed("News_banner_cover.png"));
  shade->setContentMode(platform::ContentMode::ScaleToFill);
  headerContentView_->addSubview(shade);
  focusLabel_ = std::make_shared<platform::Label>();
  focusLabel_->setTranslatesAutoresizingMaskIntoConstraints(false);
  focusLabel_->setFont(platform::Font::systemFontOfSize(16));
  focusLabel_->setTextColor(VXUtitiesMethod::colorWithHexColorString("#ffffff"));
  focusLabel_->setNumberOfLines(0);
  focusLabel_->setTextAlignment(platform::TextAlignment::Left);
  headerContentView_->addSubview(focusLabel_);
  VXUISetting::constraintsWithVFL(*headerContentView_, "H:|-5-[focusLabel]", {{"focusLabel", focusLabel_}});
  VXUISetting::constraintsWithVFL(*headerContentView_, "V:[focusLabel]-5-|", {{"focusLabel", focusLabel_}});
  focusPageControl_ = std::make_shared<platform::PageControl>();
  focusPageControl_->setTranslatesAutoresizingMaskIntoConstraints(false);
  focusPageControl_->setNumberOfPages(0);
  focusPageControl_->setCurrentPageIndicatorTintColor(VXUtitiesMethod::colorWithHexColorString("#3370ca"));
  focusPageControl_->setPageIndicatorTintColor(VXUtitiesMethod::colorWithHexColorString("#ffffff"));
  focusPageControl_->setHidden(true);
  headerContentView_->addSubview(focusPageControl_);
  VXUISetting::constraintsWithVFL(*headerContentView_, "H:[focusPageControl]-15-|",
                                  {{"focusPageControl", focusPageControl_}});
  VXUISetting::constraintsWithVFL(*headerContentView_, "V:[focusPageControl(5)]-9-|",
                                  {{"focusPageControl", focusPageControl_}});
}

void VXContentCollectionCell::attachDelegates() {
  auto self = std::static_pointer_cast<VXContentCollectionCell>(shared_from_this());
  mTb_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(self));
  mTb_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(self));
  collctionV_->setDataSource(std::weak_ptr<platform::CollectionViewDataSource>(self));
  collctionV_->setDelegate(std::weak_ptr<platform::CollectionViewDelegate>(self));
}

std::shared_ptr<VXCollectionCellFlagModel> VXContentCollectionCell::list() const {
  return status_ ? status_->flag() : nullptr;
}

// ------------------------------------------------------------------- binding

void VXContentCollectionCell::setStatus(std::shared_ptr<VXCollectionCellStatus> status) {
  // A fetch made for the state bound before has nowhere to go now.
  if (status != status_ && (isHeaderRefresh_ || isFooterRefresh_)) abandonFetch();
  status_ = std::move(status);
  auto flag = list();
  setDataDictionary(flag ? flag->data() : nullptr);
  reloadTableView();
  setPicsArray(status_ ? status_->picArray() : std::vector<std::shared_ptr<FocusItem>>{});
}

void VXContentCollectionCell::tableLoadingText(int64_t kind) {
  constexpr int64_t header = VXRefreshTableView::RefreshViewKindHeader;
  constexpr int64_t footer = VXRefreshTableView::RefreshViewKindFooter;
  if (kind == 1) {
    mTb_->setView(header, "下拉可观看更多比赛", VXRefreshTableView::RefreshStatusIdle);
    mTb_->setView(header, "松开可观看更多比赛", VXRefreshTableView::RefreshStatusPulling);
  } else if (kind == 2) {
    mTb_->setView(header, "下拉可以刷新", VXRefreshTableView::RefreshStatusIdle);
    mTb_->setView(header, "松开立即刷新", VXRefreshTableView::RefreshStatusPulling);
  }
  mTb_->setView(header, "", VXRefreshTableView::RefreshStatusRefreshing);
  mTb_->setView(footer, "", VXRefreshTableView::RefreshStatusRefreshing);
}

// ------------------------------------------------------------------- fetches

void VXContentCollectionCell::startGetData() {
  if (isHeaderRefresh_) return;
  isHeaderRefresh_ = true;
  onMainQueue(weak_from_this(), [](VXContentCollectionCell& page) { page.mTb_->startHeadRefresh(); });
}

void VXContentCollectionCell::startHeadRefreshToDo(VXRefreshTableView&) {
  auto keep = shared_from_this();
  isHeaderRefresh_ = true;
  noDataIv_->setHidden(true);
  if (auto flag = list()) flag->setPage(0);
  if (fetchDataBlock_) {
    auto block = fetchDataBlock_;
    block(0, ContentPageSize, status_ && status_->chooseHasEndedMatch());
  }
}

void VXContentCollectionCell::startFootRefreshToDo(VXRefreshTableView&) {
  auto keep = shared_from_this();
  isFooterRefresh_ = true;
  auto flag = list();
  if (fetchDataBlock_) {
    auto block = fetchDataBlock_;
    block(flag ? flag->page() : 0, ContentPageSize, status_ && status_->chooseHasEndedMatch());
  }
}

void VXContentCollectionCell::getDataWithCount(int64_t count) {
  auto keep = shared_from_this();
  const PageFetchResult kind = count > 0 ? PageFetchMore : (count == 0 ? PageFetchEnd : PageFetchFailed);
  auto flag = list();
  if (flag) {
    flag->setEndRequest(kind == PageFetchEnd);
    // The counter still holds the number of the page just fetched.
    if (flag->page() > ContentPageCounterLimit) flag->setEndRequest(true);
  }
  endGetData(kind);
  refreshFooterStatus();
  if (kind == PageFetchFailed || !flag) return;
  setDataDictionary(flag->data());
  reloadTableView();
  flag->setPage(flag->page() + 1);
}

void VXContentCollectionCell::endGetData(int64_t kind) {
  (void)kind;
  if (isHeaderRefresh_) {
    if (auto flag = list()) flag->setHasRefresh(true);
  }
  abandonFetch();
}

void VXContentCollectionCell::abandonFetch() {
  if (isHeaderRefresh_) {
    isHeaderRefresh_ = false;
    onMainQueue(weak_from_this(), [](VXContentCollectionCell& page) { page.mTb_->endHeadRefresh(); });
  }
  if (isFooterRefresh_) {
    isFooterRefresh_ = false;
    onMainQueue(weak_from_this(), [](VXContentCollectionCell& page) { page.mTb_->endFootFefresh(); });
  }
}

void VXContentCollectionCell::refreshFooterStatus() {
  onMainQueue(weak_from_this(), [](VXContentCollectionCell& page) {
    auto flag = page.list();
    if (flag && flag->endRequest()) {
      page.mTb_->hiddenFooter();
    } else {
      page.mTb_->showFooter();
    }
    page.noDataIv_->setHidden(flag && !flag->sectionTitles().empty());
  });
}

void VXContentCollectionCell::setDataDictionary(std::shared_ptr<VXSectionDictionary> sections) {
  dataDictionary_ = sections ? std::move(sections) : std::make_shared<VXSectionDictionary>();
  noDataIv_->setHidden(true);
}

void VXContentCollectionCell::reloadTableView() { mTb_->reloadData(); }

void VXContentCollectionCell::scrollToIndex(const std::optional<IndexPath>& indexPath, bool animated) {
  if (!indexPath || !modelAtIndexPath(*indexPath)) return;
  mTb_->scrollToRowAtIndexPath(*indexPath, platform::TableViewScrollPosition::Top, animated);
}

void VXContentCollectionCell::didSelectedIndexPatch(const IndexPath& indexPath) {
  tableViewDidSelectRowAtIndexPath(*mTb_, indexPath);
}

// --------------------------------------------------------------------- table

const VXRowModel* VXContentCollectionCell::modelAtIndexPath(const IndexPath& indexPath) const {
  auto flag = list();
  if (!flag || !dataDictionary_) return nullptr;
  const auto& titles = flag->sectionTitles();
  if (indexPath.section < 0 || indexPath.section >= static_cast<int64_t>(titles.size())) return nullptr;
  auto rows = dataDictionary_->find(titles[static_cast<size_t>(indexPath.section)]);
  if (rows == dataDictionary_->end()) return nullptr;
  if (indexPath.row < 0 || indexPath.row >= static_cast<int64_t>(rows->second.size())) return nullptr;
  return &rows->second[static_cast<size_t>(indexPath.row)];
}

int64_t VXContentCollectionCell::numberOfSectionsInTableView(platform::TableView&) {
  auto flag = list();
  return flag ? static_cast<int64_t>(flag->sectionTitles().size()) : 0;
}

int64_t VXContentCollectionCell::tableViewNumberOfRowsInSection(platform::TableView&, int64_t section) {
  auto flag = list();
  if (!flag || !dataDictionary_) return 0;
  const auto& titles = flag->sectionTitles();
  if (section < 0 || section >= static_cast<int64_t>(titles.size())) return 0;
  auto rows = dataDictionary_->find(titles[static_cast<size_t>(section)]);
  return rows == dataDictionary_->end() ? 0 : static_cast<int64_t>(rows->second.size());
}

std::shared_ptr<platform::TableViewCell> VXContentCollectionCell::tableViewCellForRowAtIndexPath(platform::TableView&,
                                                                                                 const IndexPath&) {
  return std::make_shared<platform::TableViewCell>();
}

void VXContentCollectionCell::tableViewDidSelectRowAtIndexPath(platform::TableView&, const IndexPath& indexPath) {
  const VXRowModel* model = modelAtIndexPath(indexPath);
  if (!model || !selectCellBlock_) return;
  auto keep = shared_from_this();
  const VXRowModel row = *model;  // the callback may change the sections
  auto block = selectCellBlock_;
  block(indexPath, row);
}

// ------------------------------------------------------------------ carousel

void VXContentCollectionCell::setPicsArray(std::vector<std::shared_ptr<FocusItem>> items) {
  onMainQueue(weak_from_this(), [items = std::move(items)](VXContentCollectionCell& page) {
    page.picsArray_ = items;
    if (items.empty()) {
      page.mTb_->setTableHeaderView(nullptr);
      return;
    }
    page.focusPageControl_->setNumberOfPages(static_cast<int64_t>(items.size()));
    page.focusPageControl_->setHidden(false);
    onMainQueue(page.weak_from_this(), [](VXContentCollectionCell& p) { p.showFocusItem(0); });
    page.collctionV_->reloadData();
    page.collctionV_->setContentOffset(platform::Point{0, 0});
    page.mTb_->setTableHeaderView(page.headerContentView_);
  });
}

void VXContentCollectionCell::showFocusItem(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(picsArray_.size())) return;
  const auto& item = picsArray_[static_cast<size_t>(index)];
  focusLabel_->setText(item ? item->title().value_or("") : "");
  focusPageControl_->setCurrentPage(index);
}

int64_t VXContentCollectionCell::collectionViewNumberOfItemsInSection(platform::CollectionView&, int64_t) {
  return static_cast<int64_t>(picsArray_.size());
}

std::shared_ptr<platform::CollectionViewCell> VXContentCollectionCell::collectionViewCellForItemAtIndexPath(
    platform::CollectionView& collectionView, const IndexPath& indexPath) {
  auto cell = std::dynamic_pointer_cast<VXPicsCollectionCell>(
      collectionView.dequeueReusableCellWithReuseIdentifier(kPictureIdentifier, indexPath));
  if (!cell) return nullptr;
  const auto row = static_cast<size_t>(indexPath.row);
  const auto& item = row < picsArray_.size() ? picsArray_[row] : nullptr;
  platform::ImageLoader::shared().setImageWithURL(*cell->picIV(), item ? item->mobilePic().value_or("") : "",
                                                  nullptr, platform::ImageLoaderOptionLowPriority);
  return cell;
}

Size VXContentCollectionCell::collectionViewLayoutSizeForItemAtIndexPath(platform::CollectionView& collectionView,
                                                                         platform::CollectionViewLayout&,
                                                                         const IndexPath&) {
  return collectionView.bounds().size;
}

void VXContentCollectionCell::collectionViewDidSelectItemAtIndexPath(platform::CollectionView&,
                                                                    const IndexPath& indexPath) {
  const auto row = static_cast<size_t>(indexPath.row);
  if (row >= picsArray_.size() || !collectionCellBlock_) return;
  auto keep = shared_from_this();
  auto block = collectionCellBlock_;
  block(indexPath, picsArray_[row]);
}

void VXContentCollectionCell::scrollViewDidEndDecelerating(platform::ScrollView& scrollView) {
  if (&scrollView != collctionV_.get() || !(screenWidth() > 0)) return;
  const auto index = static_cast<int64_t>(std::floor(scrollView.contentOffset().x) / screenWidth());
  onMainQueue(weak_from_this(), [index](VXContentCollectionCell& page) { page.showFocusItem(index); });
}
