/*
 * Keeps the loaded comments in status_, from which the rows, the title and the empty view follow.
 * The pull callbacks and a finished post go to the page loader, whose answer comes back in
 * takePage; that updates status_ at once and leaves the drawing to redraw, queued on the main run
 * loop. posting_ and loader_ are made in viewDidLoad, and the refresh and alert methods use them
 * unchecked, so those may be called only after it.
 */
#include "app/social/vx_sport_reviews_view_controller.h"

#include <string>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/social/vx_comment_view.h"
#include "app/views/vx_reply_data_manager.h"
#include "platform/foundation/format.h"
#include "platform/runloop/run_loop.h"

using platform::Rect;

// The type may be set before or after viewDidLoad: it is kept for the posting object made there,
// and handed on when that object already exists.
void VXSportReviewsViewController::setCommentsSourceType(int64_t type) {
  commentsSourceType_ = type;
  if (posting_) posting_->setSourceType(type);
}

platform::Rect VXSportReviewsViewController::tableFrame() {
  const platform::Size size = view()->frame().size;
  return Rect(0, 0, size.width, size.height - kBarHeight);
}

void VXSportReviewsViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  auto self = std::static_pointer_cast<VXSportReviewsViewController>(shared_from_this());
  // The callbacks hold the page weakly because the page owns posting_ and loader_; a strong
  // pointer in them would form a cycle that keeps the page alive.
  std::weak_ptr<VXSportReviewsViewController> weak = self;
  posting_ = VXCommentPosting::create(commentsSourceType_, weak, VXCommentPosting::AlertHandling::OnClick);
  posting_->setAfterPost([weak](bool) {
    if (auto page = weak.lock()) page->reloadAfterPost();
  });
  loader_ = VXCommentPageLoader::create([weak](int64_t page, const VXCommentPage& answer) {
    if (auto screen = weak.lock()) screen->takePage(page, answer);
  });

  setTitle(kTitle);
  view()->setBackgroundColor(platform::Color::whiteColor());
  status_.clear();

  tableView_ = VXRefreshTableView::create(tableFrame(), platform::TableViewStyle::Plain, false,
                                          VXRefreshTableView::RefreshViewTypeBoth,
                                          std::weak_ptr<platform::TableViewDelegate>(self));
  tableView_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(self));
  tableView_->setBackgroundColor(platform::Color::whiteColor());
  tableView_->setSeparatorStyle(platform::TableViewCellSeparatorStyle::None);
  tableView_->setAutomaticallyRefresh(true);

  tableView_->showFooter();
  tableView_->startHeadRefresh();
  view()->addSubview(tableView_);
  initData();
}

// ------------------------------------------------------------------ loading

void VXSportReviewsViewController::initData() { loader_->initData(); }

void VXSportReviewsViewController::requestTopicId() { loader_->requestTopicId(); }

void VXSportReviewsViewController::refreshData() { loader_->refreshData(); }

void VXSportReviewsViewController::startHeadRefreshToDo(VXRefreshTableView&) { refreshData(); }

void VXSportReviewsViewController::startFootRefreshToDo(VXRefreshTableView&) {
  loader_->loadNextPage(status_.size());
}

// Emptying status_ and reloading the table together keeps the row count in step while the new page
// 1 is on its way.
void VXSportReviewsViewController::reloadAfterPost() {
  status_.clear();
  tableView_->reloadData();
  refreshData();
}

void VXSportReviewsViewController::takePage(int64_t page, const VXCommentPage& answer) {
  auto keep = shared_from_this();
  // Page 1 replaces the list and later pages are appended, so after two pages of 20 the list holds
  // 40.
  if (page == 1) status_.clear();
  tableView_->endHeadRefresh();
  tableView_->endFootFefresh();
  status_.insert(status_.end(), answer.reviews.begin(), answer.reviews.end());

  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  const size_t delivered = answer.delivered;
  // The block copies page and delivered because answer is a reference that may be gone when it
  // runs. The weak pointer drops the redraw if the page has been closed and freed.
  platform::RunLoop::main().async([weak, page, delivered] {
    if (auto self = std::static_pointer_cast<VXSportReviewsViewController>(weak.lock())) self->redraw(page, delivered);
  });
}

void VXSportReviewsViewController::redraw(int64_t page, size_t delivered) {
  auto keep = shared_from_this();
  const auto& manager = VXReplyDataManager::instance();
  // Both values are dereferenced below, so both must be set. The event goes out on each redraw,
  // not once per visit.
  if (manager.topicSourceID() && manager.currentSourceName()) {
    AppAnalyticsDispatcher::readCommentsEventWithSourceType(commentsSourceType_, *manager.topicSourceID(),
                                                           *manager.currentSourceName());
  }
  // The count of the comments loaded so far, not the topic's total.
  setTitle(status_.empty() ? std::string(kTitle)
                           : platform::formatText(kCountTitleFormat, static_cast<int64_t>(status_.size())));
  showNoDataView();
  if (delivered > 0) {
    tableView_->showHeader();
  } else if (page == 1) {
    tableView_->hiddenHeader();
  }
  // A full page suggests that more follow. With 27 comments at 20 a page, page 2 brings 7 and
  // hides the footer; with 40, it takes the empty page 3 to hide it.
  if (delivered == static_cast<size_t>(VXCommentPageLoader::kPageSize)) {
    tableView_->showFooter();
  } else {
    tableView_->hiddenFooter();
  }
  tableView_->setFrame(tableFrame());
  tableView_->reloadData();
  // The scroll comes after reloadData and only for a filled list, since row 0 must exist in the
  // table. Later pages do not scroll.
  if (page == 1 && !status_.empty()) {
    tableView_->scrollToRowAtIndexPath(platform::IndexPath::indexPathForRow(0, 0),
                                       platform::TableViewScrollPosition::Top, false);
  }
  // Only the first redraw makes the bar; later ones leave it, and any text in it, alone.
  if (!reviewView_) {
    reviewView_ = VXSportReviews::create();
    reviewView_->addKeyBoardNSNotification();
    auto self = std::static_pointer_cast<VXSportReviewsViewController>(shared_from_this());
    reviewView_->textViewShowView(self, std::weak_ptr<VXSportReviewsDelegate>(self), true, false, false);
    posting_->setBar(reviewView_);
  }
}

void VXSportReviewsViewController::showNoDataView() {
  if (!status_.empty()) {
    if (noDataView_ && noDataView_->superview()) noDataView_->setHidden(true);
    return;
  }
  // The view is made once and from then on only hidden or shown.
  if (!noDataView_) {
    noDataView_ = VXCommentView::makeEmptyStateView();
    view()->addSubview(noDataView_);
  }
  noDataView_->setHidden(false);
}

// --------------------------------------------------------------------- rows

int64_t VXSportReviewsViewController::tableViewNumberOfRowsInSection(platform::TableView&, int64_t) {
  return static_cast<int64_t>(status_.size());
}

std::shared_ptr<platform::TableViewCell> VXSportReviewsViewController::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  const auto row = static_cast<size_t>(indexPath.row);
  // The dynamic cast goes sideways, from the view controller base to the cell delegate base.
  return VXSportReviewsTableViewCell::cellForReview(
      tableView, row < status_.size() ? status_[row] : nullptr,
      std::dynamic_pointer_cast<VXSportReviewsTableViewCellDelegate>(shared_from_this()));
}

double VXSportReviewsViewController::tableViewHeightForRowAtIndexPath(platform::TableView&,
                                                                      const platform::IndexPath& indexPath) {
  // Between takePage and redraw the table may still have its old row count. If a refresh cuts 40
  // rows to 20, row 30 then gets a null comment and a height of 10 instead of a read past the end.
  const auto row = static_cast<size_t>(indexPath.row);
  return VXSportReviewsTableViewCell::refreshSelfHeight(row < status_.size() ? status_[row] : nullptr);
}

// ---------------------------------------------------------------- the bar

void VXSportReviewsViewController::pushBtnClick(platform::TextView& textView) { posting_->pushBtnClick(textView); }

void VXSportReviewsViewController::unLoginBtn() { posting_->unLoginBtn(); }

void VXSportReviewsViewController::btnClickContentWithNil() { posting_->showAlertView(); }

void VXSportReviewsViewController::showAlertView() { posting_->showAlertView(); }

void VXSportReviewsViewController::showAlertTextLengthView() { posting_->showAlertTextLengthView(); }

void VXSportReviewsViewController::showReviewsErrorAlert() { posting_->showReviewsErrorAlert(); }

void VXSportReviewsViewController::showCommentsServiceAlertView() { posting_->showCommentsServiceAlertView(); }

void VXSportReviewsViewController::showLoginAlertView() { posting_->showLoginAlertView(); }

// isReview_ tells which target is current, since currentReply_ keeps its earlier value. Before the
// first redraw there is no bar, so the target is only noted.
void VXSportReviewsViewController::sendReviewsContent(const std::shared_ptr<VXReviews>& review) {
  isReview_ = true;
  currentReviews_ = review;
  if (reviewView_) reviewView_->showkeyboard();
}

void VXSportReviewsViewController::sendReplyContent(const std::shared_ptr<VxReply>& reply) {
  isReview_ = false;
  currentReply_ = reply;
  if (reviewView_) reviewView_->showkeyboard();
}
