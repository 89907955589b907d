#pragma once
// The list of the comments of one source, 20 a page, with pull-down refresh
// and pull-up loading of the next page. The match detail screen lays it over
// its lower part, under its player (source type 1 leaves 0.56 x the screen
// width free above the list and 50 points below it for the comment bar);
// otherwise the list fills the view.
//
// Pages come from the comments service for the data manager's topic (looked
// up first when there is none). Each answer belongs to the page it was asked
// for: an answer for another page than the one now wanted (a late page 2
// after a pull-down) is dropped. A first page empties the list, updates the
// manager's count when it brings a different one (then refreshCommentNumber
// Block runs), and with no comments shows the empty state and hides the
// pull-down header for good. The pull-up footer shows while the last page
// was full. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/social/vx_comment_page_loader.h"
#include "app/social/vx_reviews.h"
#include "app/social/vx_sport_reviews_table_view_cell.h"
#include "app/views/vx_refresh_table_view.h"
#include "platform/ui/view.h"

class VXCommentView : public platform::View,
                      public platform::TableViewDataSource,
                      public platform::TableViewDelegate,
                      public VXRefreshTableViewDelegate,
                      public VXSportReviewsTableViewCellDelegate {
 public:
  static constexpr int64_t kPageSize = VXCommentPageLoader::kPageSize;
  static inline const char* const kEmptyText = "暂无评论，快去抢沙发！";

  // initWithFrame:andWithSourceType: (0 news, 1 match); nothing is loaded yet.
  static std::shared_ptr<VXCommentView> create(const platform::Rect& frame, int64_t sourceType);

  // Starts the header's refreshing (which loads page 1) and loads page 1 as
  // well.
  void firstRefreshData();
  // Page 1, then initData.
  void refreshData();
  // Loads the page wanted now, looking the topic up first when there is none.
  void initData();
  // Asks the comments service for the page wanted now.
  void requestTopicId();
  void scrollViewTop();
  // Shows the empty state as the table's background.
  void refreshBackgroundView();
  // The empty state of the comment lists, a screen wide: the sofa picture
  // over "暂无评论，快去抢沙发！", at (0, 125) and 202 points high.
  static std::shared_ptr<platform::View> makeEmptyStateView();
  // A touch on the view outside its list (the list takes its own):
  // hideBlock, then the view slides below the screen over 0.5 s.
  void touchesBegan(const platform::Touch& touch) override;

  using Block = std::function<void()>;
  const Block& hideBlock() const { return hideBlock_; }
  void setHideBlock(Block block) { hideBlock_ = std::move(block); }
  const Block& refreshCommentNumberBlock() const { return refreshCommentNumberBlock_; }
  void setRefreshCommentNumberBlock(Block block) { refreshCommentNumberBlock_ = std::move(block); }

  const std::shared_ptr<VXRefreshTableView>& tableView() const { return tableView_; }
  const std::vector<std::shared_ptr<VXReviews>>& status() const { return status_; }
  int64_t pageNo() const { return loader_->pageNo(); }
  int64_t commentsSourceType() const { return commentsSourceType_; }

  // The refresh table's callbacks.
  void startHeadRefreshToDo(VXRefreshTableView& tableView) override;
  void startFootRefreshToDo(VXRefreshTableView& tableView) override;
  // The table's answers.
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                          const platform::IndexPath& indexPath) override;

  struct Token {
    explicit Token() = default;
  };
  VXCommentView(Token, const platform::Rect& frame, int64_t sourceType);

 private:
  void build();
  void takePage(int64_t page, const VXCommentPage& answer);
  void redraw(int64_t page);

  std::shared_ptr<VXRefreshTableView> tableView_;
  std::vector<std::shared_ptr<VXReviews>> status_;
  std::shared_ptr<VXCommentPageLoader> loader_;
  int64_t commentsSourceType_ = 0;
  Block hideBlock_;
  Block refreshCommentNumberBlock_;
};
