/*
 * Shows pages of comments in a refreshable table and keeps the rows that the table's data source
 * answers from. The loader fetches and hands each answer to takePage, which updates the rows and
 * the refresh controls at once and leaves the drawing to redraw in a later turn of the main loop.
 * Between those two steps the table can still hold an older row count, so the row methods check
 * their index. The comment count is shared with other code through the data manager.
 */
#include "app/social/vx_comment_view.h"

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

using platform::Rect;

namespace {

// Room the match detail screen keeps: its player above the list (0.56 x the
// screen width high) and its comment bar below.
constexpr double kCommentPlayerHeightShare = 0.56;
constexpr double kCommentBarHeight = 50;

double commentScreenWidth() { return platform::Screen::mainScreen().width; }

}  // namespace

VXCommentView::VXCommentView(Token, const Rect& frame, int64_t sourceType)
    : platform::View(frame), commentsSourceType_(sourceType) {}

std::shared_ptr<VXCommentView> VXCommentView::create(const Rect& frame, int64_t sourceType) {
  auto view = std::make_shared<VXCommentView>(Token{}, frame, sourceType);
  // Building is a separate step because build() calls shared_from_this(), which works only once a
  // shared_ptr owns the view.
  view->build();
  return view;
}

void VXCommentView::build() {
  setBackgroundColor(platform::Color::clearColor());
  auto self = std::static_pointer_cast<VXCommentView>(shared_from_this());
  std::weak_ptr<VXCommentView> weak = self;
  // The view owns the loader, so a strong capture in the loader's callback could tie the two into
  // a cycle that never ends.
  loader_ = VXCommentPageLoader::create([weak](int64_t page, const VXCommentPage& answer) {
    if (auto view = weak.lock()) view->takePage(page, answer);
  });
  tableView_ = VXRefreshTableView::create(Rect(), platform::TableViewStyle::Plain, false,
                                          VXRefreshTableView::RefreshViewTypeBoth,
                                          std::weak_ptr<platform::TableViewDelegate>(self));
  tableView_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(self));
  tableView_->setBackgroundColor(platform::Color::whiteColor());
  tableView_->setSeparatorStyle(platform::TableViewCellSeparatorStyle::None);
  tableView_->setAutomaticallyRefresh(true);
  const double playerHeight = kCommentPlayerHeightShare * commentScreenWidth();
  // For a match, on a screen 375 wide and in a view 667 high, the player takes 0.56 x 375 = 210,
  // and the list gets 667 - 210 - 50 = 407 points starting at y 210.
  tableView_->setFrame(commentsSourceType_ == VXReplyDataManager::SourceTypeMatch
                           ? Rect(0, playerHeight, frame().size.width,
                                  frame().size.height - playerHeight - kCommentBarHeight)
                           : bounds());
  tableView_->showFooter();
  addSubview(tableView_);
}

// ------------------------------------------------------------------ loading

void VXCommentView::firstRefreshData() {
  // Holds the view until the method ends, in case a callback set off by the refresh lets go of the
  // last other reference.
  auto keep = shared_from_this();
  tableView_->startHeadRefresh();
  initData();
}

void VXCommentView::refreshData() { loader_->refreshData(); }

void VXCommentView::initData() { loader_->initData(); }

void VXCommentView::requestTopicId() { loader_->requestTopicId(); }

void VXCommentView::takePage(int64_t page, const VXCommentPage& answer) {
  auto keep = shared_from_this();
  if (page == 1) {
    auto& manager = VXReplyDataManager::instance();
    // The new count is stored before the block runs, so the block can read it from the manager.
    // With 12 stored and 15 brought, 15 is stored and the block runs; a second answer of 15 does
    // neither. Without a block the stored count stays as it is.
    if (answer.commentSum && answer.commentSum != manager.currentNum() && refreshCommentNumberBlock_) {
      manager.setCurrentNum(answer.commentSum);
      auto block = refreshCommentNumberBlock_;
      block();
    }
    // Only a first page empties the list; later pages are appended below.
    status_.clear();
  }
  tableView_->endHeadRefresh();
  tableView_->endFootFefresh();
  if (answer.delivered == 0 && page == 1) tableView_->hiddenHeader();
  // A full page means that more may follow. With exactly 40 comments the footer still shows after
  // page 2 and goes when page 3 brings none.
  if (answer.delivered == static_cast<size_t>(kPageSize)) {
    tableView_->showFooter();
  } else {
    tableView_->hiddenFooter();
  }
  status_.insert(status_.end(), answer.reviews.begin(), answer.reviews.end());

  std::weak_ptr<platform::View> weak = weak_from_this();
  // The page number travels along because redraw treats the first page differently; the weak
  // reference lets a view removed in the meantime skip the drawing.
  platform::RunLoop::main().async([weak, page] {
    if (auto self = std::static_pointer_cast<VXCommentView>(weak.lock())) self->redraw(page);
  });
}

void VXCommentView::redraw(int64_t page) {
  auto& manager = VXReplyDataManager::instance();
  // The read event goes out for each page drawn, not just the first, provided both the source's id
  // and name are known.
  if (manager.topicSourceID() && manager.currentSourceName()) {
    AppAnalyticsDispatcher::readCommentsEventWithSourceType(commentsSourceType_, *manager.topicSourceID(),
                                                           *manager.currentSourceName());
  }
  if (!status_.empty()) {
    // Comments have arrived, so an empty state left from an earlier answer must not show behind
    // the rows.
    if (tableView_->backgroundView()) tableView_->setBackgroundView(nullptr);
  } else {
    refreshBackgroundView();
  }
  tableView_->reloadData();
  // A new first page starts at the top, while a further page leaves the reader's position alone.
  // The test for rows is needed because an empty table has no row 0 to scroll to.
  if (page == 1 && !status_.empty()) {
    tableView_->scrollToRowAtIndexPath(platform::IndexPath::indexPathForRow(0, 0),
                                       platform::TableViewScrollPosition::Top, false);
  }
}

void VXCommentView::startHeadRefreshToDo(VXRefreshTableView&) { refreshData(); }

void VXCommentView::startFootRefreshToDo(VXRefreshTableView&) { loader_->loadNextPage(status_.size()); }

// ------------------------------------------------------------------ showing

void VXCommentView::scrollViewTop() {
  if (status_.empty()) return;
  tableView_->scrollToRowAtIndexPath(platform::IndexPath::indexPathForRow(0, 0),
                                     platform::TableViewScrollPosition::Top, true);
}

void VXCommentView::refreshBackgroundView() { tableView_->setBackgroundView(makeEmptyStateView()); }

std::shared_ptr<platform::View> VXCommentView::makeEmptyStateView() {
  const double width = commentScreenWidth();
  auto empty = std::make_shared<platform::View>(Rect(0, 125, width, 202));
  // The picture is centred: on a screen 375 wide it starts at x 111.5. The label begins 20 points
  // below it and ends at 202, the height of the whole view.
  auto sofa = std::make_shared<platform::ImageView>(Rect((width - 152) / 2, 0, 152, 152));
  sofa->setImage(platform::Image::imageNamed("Comments_icon_sofa"));
  empty->addSubview(sofa);
  auto label = std::make_shared<platform::Label>(Rect(0, 172, width, 30));
  label->setText(kEmptyText);
  label->setFont(platform::Font::systemFontOfSize(16));
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setTextColor(VXUtitiesMethod::colorWithHexColorString("3c3c3c"));
  empty->addSubview(label);
  return empty;
}

void VXCommentView::touchesBegan(const platform::Touch&) {
  // The block is the owner's code and may drop the view or replace hideBlock_, so the view is held
  // here and a copy of the block is run.
  auto keep = shared_from_this();
  if (hideBlock_) {
    auto block = hideBlock_;
    block();
  }
  const Rect now = frame();
  const double screenHeight = platform::Screen::mainScreen().height;
  View::animateWithDuration(0.5, [this, now, screenHeight] {
    // Only the position changes to just below the screen's lower edge; the height is kept.
    setFrame(Rect(0, screenHeight, commentScreenWidth(), now.size.height));
  });
}

// -------------------------------------------------------------------- rows

int64_t VXCommentView::tableViewNumberOfRowsInSection(platform::TableView&, int64_t) {
  return static_cast<int64_t>(status_.size());
}

std::shared_ptr<platform::TableViewCell> VXCommentView::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  // A negative row becomes a huge unsigned number, so the single comparison below catches it along
  // with rows past the end. Either gives the cell a null review.
  const auto row = static_cast<size_t>(indexPath.row);
  return VXSportReviewsTableViewCell::cellForReview(
      tableView, row < status_.size() ? status_[row] : nullptr,
      std::dynamic_pointer_cast<VXSportReviewsTableViewCellDelegate>(shared_from_this()));
}

double VXCommentView::tableViewHeightForRowAtIndexPath(platform::TableView&, const platform::IndexPath& indexPath) {
  const auto row = static_cast<size_t>(indexPath.row);
  // Uses the same bounds rule as the cell method, so height and cell are worked out from the same
  // review, or both from null.
  return VXSportReviewsTableViewCell::refreshSelfHeight(row < status_.size() ? status_[row] : nullptr);
}
