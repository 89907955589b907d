#pragma once
// The full-screen page of all comments on one source (a news item or a
// match), pushed by the screen that shows the source after it has set the
// source in the comments data manager. It lists the comments 20 a page with
// pull-down refresh and pull-up loading (VXCommentPageLoader), titles
// itself with the number of comments loaded ("%lu条评论", "评论" while
// there are none), shows the sofa while the list is empty and, from the
// first answer on, the comment bar along the bottom. Posting and the
// sign-in gate are VXCommentPosting's; a post the service answered reloads
// the list from page 1. Main thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "app/social/vx_comment_page_loader.h"
#include "app/social/vx_comment_posting.h"
#include "app/social/vx_reviews.h"
#include "app/social/vx_sport_reviews.h"
#include "app/social/vx_sport_reviews_table_view_cell.h"
#include "app/views/vx_refresh_table_view.h"
#include "app/views/vx_view_controller.h"

class VXSportReviewsViewController : public VXViewController,
                                     public platform::TableViewDataSource,
                                     public platform::TableViewDelegate,
                                     public VXRefreshTableViewDelegate,
                                     public VXSportReviewsTableViewCellDelegate,
                                     public VXSportReviewsDelegate {
 public:
  static inline const char* const kTitle = "评论";
  static inline const char* const kCountTitleFormat = "%lu条评论";
  static constexpr double kBarHeight = 50;

  // The source's kind: 0 news, 1 match; set by the opener before it pushes
  // the page.
  int64_t commentsSourceType() const { return commentsSourceType_; }
  void setCommentsSourceType(int64_t type);

  void viewDidLoad() override;
  // Loads the page wanted now (a topic lookup first when there is none).
  void initData();
  void requestTopicId();
  // Page 1, then initData.
  void refreshData();
  void showNoDataView();

  // The refresh table's callbacks.
  void startHeadRefreshToDo(VXRefreshTableView& tableView) override;
  void startFootRefreshToDo(VXRefreshTableView& tableView) override;
  // The table's answers.
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                          const platform::IndexPath& indexPath) override;

  // The bar's host.
  void pushBtnClick(platform::TextView& textView) override;
  void unLoginBtn() override;
  void hideView() override {}
  void pushReviewsViewController() override {}
  // The empty-text alert.
  void btnClickContentWithNil();

  // The alerts (VXCommentPosting's).
  void showAlertView();
  void showAlertTextLengthView();
  void showReviewsErrorAlert();
  void showCommentsServiceAlertView();
  void showLoginAlertView();

  // Reply targets: noted, then the keyboard comes up. Posts carry no reply
  // id whatever is noted.
  void sendReviewsContent(const std::shared_ptr<VXReviews>& review) override;
  void sendReplyContent(const std::shared_ptr<VxReply>& reply);

  const std::shared_ptr<VXRefreshTableView>& tableView() const { return tableView_; }
  const std::vector<std::shared_ptr<VXReviews>>& status() const { return status_; }
  int64_t pageNo() const { return loader_ ? loader_->pageNo() : 1; }
  // Made after the first page answer.
  const std::shared_ptr<VXSportReviews>& reviewView() const { return reviewView_; }
  // Made when the list is first empty.
  const std::shared_ptr<platform::View>& noDataView() const { return noDataView_; }
  bool isReview() const { return isReview_; }
  const std::shared_ptr<VXReviews>& currentReviews() const { return currentReviews_; }
  const std::shared_ptr<VxReply>& currentReply() const { return currentReply_; }
  const std::shared_ptr<VXCommentPosting>& posting() const { return posting_; }

 private:
  void takePage(int64_t page, const VXCommentPage& answer);
  void redraw(int64_t page, size_t delivered);
  void reloadAfterPost();
  platform::Rect tableFrame();

  std::shared_ptr<VXRefreshTableView> tableView_;
  std::vector<std::shared_ptr<VXReviews>> status_;
  std::shared_ptr<VXCommentPageLoader> loader_;
  int64_t commentsSourceType_ = 0;
  std::shared_ptr<VXSportReviews> reviewView_;
  std::shared_ptr<platform::View> noDataView_;
  bool isReview_ = false;
  std::shared_ptr<VXReviews> currentReviews_;
  std::shared_ptr<VxReply> currentReply_;
  std::shared_ptr<VXCommentPosting> posting_;
};
