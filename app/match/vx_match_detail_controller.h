#pragma once
// The screen of one match, where watching a live match, its highlights or
// its replay begins: a header (teams and score, or the match name with its
// picture), one button per stream, the player above the header, the
// match's news as table rows, the comment bar with the comment list, a
// status button to subscribe to a match that has not started, and a share
// button.
//
// Opening. The screen fetches the match again (network only) and builds its
// header once, from the first answer, or from the match it was opened with
// when that fetch fails. A match that can be watched gets its player at
// once (live with live keys, ended with a highlights or replay id); the
// player gets the first stream with an id and starts it at the first
// refresh. Without a player the title reads "比赛详情".
//
// Polling. A match that has not started is fetched again from 10 minutes
// before its start (at the earliest 1 s after the first refresh), then
// every 60 s, and at once whenever the screen comes back. The refresh that
// finds it live stops that, enables every stream button, shows the player
// when the screen is on show, and for a head-to-head match polls the score
// every 30 s. A refresh that finds the match ended stops the start check
// too. Both polls and the pending start check stop whenever the screen
// leaves its navigation stack, however it leaves (back button, its long
// press, the player's back button, a dismissal, the stack's return to its
// root), and when it goes away.
//
// Leaving with backAction depends on how the screen was opened (fromType):
// popped one level (0, 1), dismissed (2, presented in a navigation
// controller of its own, with "关闭" as its back button), popped to the root
// with the navigation bar shown again (3, from the campaign page); any other
// kind only cleans up.
//
// Comments post through VXCommentPosting (source type 1, match); the share
// button and the player's share button show the upgrade prompt. The player
// comes from VXPlayerView::make; without a player maker installed the
// screen works as one without a player. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/match.h"
#include "app/data/news.h"
#include "app/social/vx_comment_posting.h"
#include "app/social/vx_comment_view.h"
#include "app/social/vx_sport_reviews.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_order_btn.h"
#include "app/views/vx_player_view.h"
#include "app/views/vx_view_controller.h"
#include "platform/foundation/notification_center.h"
#include "platform/runloop/timer.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/layout_constraint.h"
#include "platform/ui/table_view.h"

// How the match detail screen was opened.
enum MatchDetailFromType : int64_t {
  MatchDetailFromList = 0,
  MatchDetailFromNotification = 2,
  MatchDetailFromActivity = 3,
};

class VXMatchDetailController : public VXViewController,
                                public platform::TableViewDataSource,
                                public platform::TableViewDelegate,
                                public VXPlayerControllerDelegate,
                                public VXSportReviewsDelegate,
                                public VXPlayerReleasing {
 public:
  static inline const char* const kPageName = "比赛详情";
  static inline const char* const kRelatedNewsPageFormat = "比赛详情:%@";
  static inline const char* const kCloseTitle = "关闭";
  static inline const char* const kShareImage = "News_navigationbar_icon_share";
  static inline const char* const kNewsTitle = "比赛新闻";
  static inline const char* const kDefaultStreamTitle = "视频直播";
  static inline const char* const kHighlightsTitle = "精彩集锦";
  static inline const char* const kReplayTitle = "比赛回放";
  static inline const char* const kNewsCellIdentifier = "matchNewsCell";
  static inline const char* const kEmptyPlayIdLog = "［error］ playInfo: title:%@:id ";
  static constexpr int64_t kStreamButtonTagBase = 400;
  static constexpr double kPlayerHeightShare = 0.56;
  static constexpr double kCommentBarRoom = 50;
  static constexpr double kShowPlayerSeconds = 0.5;
  // The start check begins this long before the start, at the earliest
  // kMinimumStartCheckDelay from the first refresh.
  static constexpr double kMatchReminderLeadTime = 600;
  static constexpr double kMinimumStartCheckDelay = 1;
  static constexpr double kStartCheckInterval = 60;
  static constexpr double kScoreInterval = 30;
  static constexpr uint64_t kRelatedNewsChannelType = 6;
  static constexpr int64_t kRelatedNewsPageSize = 100;
  static constexpr double kEstimatedNewsRowHeight = 120;

  // initWithMatch:fromType:
  VXMatchDetailController(std::shared_ptr<Match> match, int64_t fromType);
  ~VXMatchDetailController() override;

  const std::shared_ptr<Match>& match() const { return match_; }
  void setMatch(std::shared_ptr<Match> match) { match_ = std::move(match); }
  int64_t fromType() const { return fromType_; }

  // What the screen offers for a match. The streams: an ended match's
  // highlights and replay (the first id of vid and of recordedId), else one
  // live stream per key of liveinfo, keys in UTF-16 code unit order.
  static std::vector<VXVideoInfo> streamsOfMatch(const Match& match);
  // Whether the screen makes a player when it loads (any state but not
  // started, live without live keys, ended without ids), and when it
  // appears without one (live with live keys, ended with an id).
  static bool wantsPlayerAtLoad(const Match& match);
  static bool wantsPlayerAtAppearance(const Match& match);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  // While a player exists.
  bool prefersStatusBarHidden() const override;

  // The header, built once (later calls rebuild it), then addPlayInfo.
  void createHeaderView();
  // Selects the first stream with an id and hands the player its request.
  void addPlayInfo();
  // Makes the player above the view and slides it in over 0.5 s.
  void showPlayer();
  // A stream button's tap.
  void narrateAction(const std::shared_ptr<platform::Button>& button);
  // The device turned.
  void rotatePlayer(const platform::Notification& notification);

  // Data.
  void getMatchDetailData();
  void headerViewRefresh();
  void timingToStartRefreshMatchStatus();
  void timeToCheckMatchState();
  void timerToRefreshScore();
  void getScoreDetailData();
  void getMatchNewsData();
  void requestReviewsNum();
  // The header's status button.
  void orderAction(const std::shared_ptr<VXOrderBtn>& button);

  // Leaving (see the file comment); also the player's back button.
  void backBtnAction() override;
  void backAction() override;
  // The navigation controller is back at its root: the player ends and the
  // polls stop.
  void releasePlayer() override;

  // The player's.
  void shareViewAppear() override;
  void changeNewsScreen(bool fullScreen) override;

  // The comment bar's and the comment list's.
  void pushBtnClick(platform::TextView& textView) override;
  void hideView() override;
  bool respondsToPlayPause() const override { return true; }
  void playPause() override;
  void unLoginBtn() override;
  void refreshUpButton();

  // Related news.
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  double tableViewEstimatedHeightForRowAtIndexPath(platform::TableView& tableView,
                                                   const platform::IndexPath& indexPath) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                          const platform::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;

  // What the screen shows.
  const std::shared_ptr<VXPlayerView>& player() const { return player_; }
  const std::shared_ptr<platform::TableView>& mTb() const { return mTb_; }
  const std::shared_ptr<platform::View>& header() const { return header_; }
  std::shared_ptr<platform::Label> scoreL() const { return scoreL_.lock(); }
  const std::shared_ptr<platform::Label>& titleLabel() const { return titleLabel_; }
  // The titled header's start time.
  const std::shared_ptr<platform::Label>& timeLabel() const { return timeLabel_; }
  const std::shared_ptr<platform::View>& leftTeamView() const { return leftTeamView_; }
  const std::shared_ptr<platform::View>& rightTeamView() const { return rightTeamView_; }
  // The titled header's picture of a match that has not started.
  const std::shared_ptr<platform::View>& matchPictureView() const { return matchPictureView_; }
  const std::shared_ptr<VXOrderBtn>& orderBtn() const { return orderBtn_; }
  const std::shared_ptr<platform::View>& newsTitleView() const { return newsTitleView_; }
  const std::vector<VXVideoInfo>& pids() const { return pids_; }
  const std::vector<std::shared_ptr<platform::Button>>& narrateBtnArray() const { return narrateBtnArray_; }
  const std::shared_ptr<platform::Button>& selectedNarrrateBtn() const { return selectedNarrrateBtn_; }
  const std::vector<std::shared_ptr<NewsDescriptor>>& matchNewsArray() const { return matchNewsArray_; }
  const std::shared_ptr<VXSportReviews>& reviewView() const { return reviewView_; }
  const std::shared_ptr<VXCommentView>& commentView() const { return commentView_; }
  const std::shared_ptr<platform::LayoutConstraint>& mtbTopConstraint() const { return mtbTopConstraint_; }
  const std::shared_ptr<platform::Timer>& checkStartMatchTimer() const { return checkStartMatchTimer_; }
  const std::shared_ptr<platform::Timer>& refreshScoreTimer() const { return refreshScoreTimer_; }
  const std::shared_ptr<platform::Button>& shareButton() const { return shareButton_; }
  // Only for entry kind 2.
  const std::shared_ptr<platform::Button>& closeButton() const { return closeButton_; }
  bool isFirstLoad() const { return isFirstLoad_; }
  bool viewDidDisApper() const { return viewDidDisApper_; }
  bool isleaveMatchDetailView() const { return isleaveMatchDetailView_; }
  bool isPushNewsView() const { return isPushNewsView_; }
  bool isFull() const { return isFull_; }

 private:
  std::shared_ptr<VXMatchDetailController> self();
  // Both polls and the pending start check.
  void stopPolling();
  void endPlayer(bool quit);
  // Removed from its navigation stack (popped or dismissed) right now.
  bool isLeavingStack() const;
  void buildHeadToHead(const Match& match, double width);
  double buildTitled(const Match& match, double width);
  std::shared_ptr<VXOrderBtn> makeOrderButton(const Match& match, const platform::Rect& frame);
  double buildStreamButtons(double y, double width, int32_t state);
  void bringCommentsToFront();

  std::shared_ptr<Match> match_;
  int64_t fromType_;
  std::shared_ptr<VXPlayerView> player_;
  std::shared_ptr<platform::TableView> mTb_;
  std::shared_ptr<platform::View> header_;
  std::weak_ptr<platform::Label> scoreL_;
  std::shared_ptr<platform::Label> titleLabel_;
  std::shared_ptr<platform::Label> timeLabel_;
  std::shared_ptr<platform::View> leftTeamView_;
  std::shared_ptr<platform::View> rightTeamView_;
  std::shared_ptr<platform::View> matchPictureView_;
  std::shared_ptr<VXOrderBtn> orderBtn_;
  std::shared_ptr<platform::View> newsTitleView_;
  std::vector<VXVideoInfo> pids_;
  std::vector<std::shared_ptr<platform::Button>> narrateBtnArray_;
  std::shared_ptr<platform::Button> selectedNarrrateBtn_;
  std::vector<std::shared_ptr<NewsDescriptor>> matchNewsArray_;
  std::shared_ptr<VXSportReviews> reviewView_;
  std::shared_ptr<VXCommentView> commentView_;
  std::shared_ptr<VXCommentPosting> posting_;
  std::shared_ptr<platform::LayoutConstraint> mtbTopConstraint_;
  std::shared_ptr<platform::Timer> checkStartMatchTimer_;
  std::shared_ptr<platform::Timer> refreshScoreTimer_;
  std::shared_ptr<platform::Button> shareButton_;
  std::shared_ptr<platform::Button> closeButton_;
  bool isFirstLoad_ = true;
  bool viewDidDisApper_ = false;
  bool isleaveMatchDetailView_ = false;
  bool isPushNewsView_ = false;
  bool isFull_ = false;
};
