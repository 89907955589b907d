#pragma once
// One news item: loaded by id from the news service (under the progress
// overlay), shown in a table whose header is VXNewsDetailHeaderView, with
// the item's related news as rows (asked for with the item's video id, as
// the service expects) and the comment bar along the bottom with the
// item's comment count. A related row loads that item into the same page.
// The share button shows the upgrade prompt.
//
// The news lists push the page; for a push notification the application
// presents it in a navigation controller of its own (the notify flag), with
// "关闭" in place of the back button.
//
// A video item plays in the header's player: the page pauses it when it
// goes off screen or a related row is tapped, tells it when the page is
// back, turns it to full screen and back as the device turns (not while
// the bar is raised or the page is covered) and hides the status bar while
// it is full screen. Posting and the sign-in gate are VXCommentPosting's
// (source type 0). Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/news.h"
#include "app/social/vx_comment_posting.h"
#include "app/social/vx_news_detail_header_view.h"
#include "app/social/vx_sport_reviews.h"
#include "app/views/vx_view_controller.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/table_view.h"

class VXNewsDetailViewController : public VXViewController,
                                   public VXNewsDetailHeaderViewDelegate,
                                   public platform::TableViewDataSource,
                                   public platform::TableViewDelegate,
                                   public VXSportReviewsDelegate {
 public:
  static inline const char* const kTitle = "新闻";
  static inline const char* const kCloseTitle = "关闭";
  static inline const char* const kPageName = "新闻详情";
  static inline const char* const kRelatedPageNameFormat = "新闻详情：%@";
  static inline const char* const kShareImage = "News_navigationbar_icon_share";
  static constexpr double kBarHeight = 50;

  // initWithVid:newsType:notifyFlag:
  VXNewsDetailViewController(std::string vid, uint64_t newsType, bool notifyFlag);
  ~VXNewsDetailViewController() override;

  const std::string& vid() const { return vid_; }
  uint64_t type() const { return type_; }
  bool isNotify() const { return isNotify_; }
  const std::shared_ptr<News>& newsModel() const { return newsModel_; }
  const std::vector<std::shared_ptr<NewsDescriptor>>& relevantNewsArray() const { return relevantNewsArray_; }
  bool isleaveDetailPage() const { return isleaveDetailPage_; }
  // The opener's picture of the item, kept for a share sheet; nothing reads
  // it while the share button shows the upgrade prompt.
  const std::string& newsSmallImageURL() const { return newsSmallImageURL_; }
  void setNewsSmallImageURL(std::string url) { newsSmallImageURL_ = std::move(url); }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  // While the video is full screen.
  bool prefersStatusBarHidden() const override;

  // Loads the item named by vid and type.
  void requestData();
  // Builds the page for a loaded item.
  void refreshSubView(const std::shared_ptr<News>& news);
  // Asks for the loaded item's comment count and shows it on the bar.
  void requestReviewsNum();

  // The back button or "关闭": ends the player, takes the bar away and
  // leaves (dismissed on the notification path, else popped).
  void backBtnAction() override;
  // A long press on the back button: to the root of the stack, except on
  // the notification path.
  void backToRootView();
  void shareViewControllerAppear();
  // The device turned.
  void rotatePlayer(const platform::Notification& notification);
  // The header's: the video entered or left full screen.
  void changeScreen() override;

  // The bar's host.
  void pushBtnClick(platform::TextView& textView) override;
  void hideView() override {}
  bool respondsToPauseNewsPlay() const override { return true; }
  void pauseNewsPlay() override;
  void unLoginBtn() override;
  // Pushes the comment page for the item (source type 0).
  void pushReviewsViewController() override;
  // The alerts (VXCommentPosting's).
  void showReviewsErrorAlert();
  void showAlertView();
  void showAlertTextLengthView();

  // Related rows.
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                          const platform::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;

  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }
  const std::shared_ptr<VXNewsDetailHeaderView>& headerView() const { return headerView_; }
  const std::shared_ptr<VXSportReviews>& reviewView() const { return reviewView_; }
  const std::shared_ptr<VXCommentPosting>& posting() const { return posting_; }
  // The navigation bar's buttons, once the view has loaded.
  const std::shared_ptr<platform::Button>& shareButton() const { return shareButton_; }
  // Only on the notification path.
  const std::shared_ptr<platform::Button>& closeButton() const { return closeButton_; }

 private:
  std::shared_ptr<VXNewsDetailViewController> self();
  std::shared_ptr<VXPlayerView> player() const;
  void requestRelatedNews(const std::shared_ptr<News>& news);

  std::string vid_;
  uint64_t type_;
  bool isNotify_;
  std::string newsSmallImageURL_;
  std::shared_ptr<News> newsModel_;
  std::vector<std::shared_ptr<NewsDescriptor>> relevantNewsArray_;
  std::shared_ptr<platform::TableView> tableView_;
  std::shared_ptr<VXNewsDetailHeaderView> headerView_;
  std::shared_ptr<VXSportReviews> reviewView_;
  std::shared_ptr<VXCommentPosting> posting_;
  std::shared_ptr<platform::Button> shareButton_;
  std::shared_ptr<platform::Button> closeButton_;
  bool isleaveDetailPage_ = false;
};
