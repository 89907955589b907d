#pragma once
// The match tab's screen, the first screen a user sees: the channel bar of
// the match menus in the navigation bar's title position, one list page per
// menu below it (the live hall first), and a ranking button in the
// bottom-right corner that fades in for a competition with submenus and
// opens its boards.
//
// Menus. At load the tab installs the cached menus and then the service's
// (getMenu with policy 4); "refreshLiveRoomFromZero" (while there is a
// network) and, until a network fetch of the menus has succeeded, a change
// of reachability to reachable fetch them from the service again (policy
// 16). Every installation starts every page afresh from the cache; one
// that follows a successful network fetch also loads the shown page (0.3 s
// later) and starts the score refresh (3.0 s later).
//
// Score refresh. Every 60 s the live states and scores of the unfinished
// matches that the shown list holds under today's and yesterday's dates
// are asked for, and the shown page reloads on the answer. Any change of
// menu stops it until the next network installation; leaving the screen
// does not.
//
// Taps. A match row opens the match detail screen, or the campaign page in
// its place for a signed-out user's not-ended "英超" match while the
// campaign is on; the campaign banner opens the campaign page, or the
// banner's match once it has been fetched. "startOrderMatch" brings the
// live hall's not-ended list back with its first not-started match at the
// top.
//
// Lists. A row is a Match (or, in the live hall, the campaign banner). Rows
// are grouped by the date of their start time; a fetch at position 0 (a
// first load or a pull-down) replaces the list, a later page merges into
// it. The not-ended list runs from the earliest date and time, the ended
// list from the latest; at one time live matches come before not-started
// ones, then the lower position. Rows delivered twice are shown twice. The
// banner keeps its place in the first section through merges.
//
// The selected menu survives menu installations, unless a new menu list is
// too short for it: then the first menu is selected. Callbacks hold the
// screen and the page states weakly: a reply that comes after either has
// gone changes nothing. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/data/sports_service_types.h"
#include "app/match/vx_match_content_view.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_navigation_categories_view.h"
#include "app/views/vx_view_controller.h"
#include "platform/foundation/date.h"
#include "platform/runloop/timer.h"
#include "platform/ui/button.h"

class ExtensionData;
class Match;
class MenuItem;

// The id and name of the live hall, the first match menu.
inline constexpr const char* kLiveHallMenuID = "-98";
inline constexpr const char* kLiveHallMenuName = "直播大厅";

class VXMatchViewController : public VXViewController,
                              public VXContentViewDelegate,
                              public VXNavigationCategoriesViewDelegate {
 public:
  static inline const char* const kNoNetworkToast = VXGlobleVariate::kNoNetworkToast;
  static inline const char* const kPageName = "比赛列表";
  static inline const char* const kMenuPageName = "比赛";
  static inline const char* const kRankingImage = "match_icon_ranking";
  static inline const char* const kCampaignGameType = "英超";
  // Notifications the screen answers.
  static inline const char* const kRefreshLiveRoomNotification = "refreshLiveRoomFromZero";
  static inline const char* const kSubscribeMatchNotification = "notificationForSubscribeMatch";
  static inline const char* const kStartOrderMatchNotification = "startOrderMatch";
  static constexpr double kRankingButtonSide = 60;
  static constexpr double kRankingFadeSeconds = 0.3;
  static constexpr double kScoreRefreshDelay = 3.0;
  static constexpr double kScoreRefreshInterval = 60.0;

  VXMatchViewController() = default;
  ~VXMatchViewController() override;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  // Loads the match menus with the cache policy: cached ones (policies 2,
  // 4, 8, 32) and the service's are installed as they come; a failure
  // changes nothing.
  void getMenu(SportsCachePolicy cachePolicy);
  // Installs the menus: channel bar, global menus, fresh page states from
  // the cache, pages; after a network fetch, the shown page's load and the
  // score refresh.
  void refreshMenuView(const std::vector<std::shared_ptr<MenuItem>>& menus);
  void addNotification();
  // The ranking button's action: the boards of the selected menu.
  void detailCompetely();
  // On every change of menu: stops the score refresh and fades the ranking
  // button in (menu with submenus) or out over 0.3 s.
  void detailBtnStatusChangeByIndex(const platform::IndexPath& indexPath);
  // Starts (or restarts) the 60 s score refresh.
  void refreshScore();
  // One tick of it.
  void scoreRefresh();
  // Back to the live hall's not-ended list at its first not-started match.
  void reLocationMatch();
  // "notificationForSubscribeMatch": the rows follow the subscription
  // themselves, so there is nothing to do.
  void refreshSubscribeMatch() {}

  // The paged lists.
  void changedItemIndex(const platform::IndexPath& indexPath) override;
  void VXContentViewDidSelectAtItemIndexPath(const platform::IndexPath& itemIndexPath,
                                             const platform::IndexPath& cellIndexPath,
                                             const VXRowModel& model) override;
  // The channel bar.
  void didSelectItemIndex(const platform::IndexPath& indexPath) override;
  std::shared_ptr<platform::View> addSuperViewOfLauchView() override;
  void pushViewController(const std::shared_ptr<platform::ViewController>& viewController) override;

  // The first record of the latest campaign reply, or none.
  const std::shared_ptr<ExtensionData>& activityData() const { return activityData_; }
  void setActivityData(std::shared_ptr<ExtensionData> data) { activityData_ = std::move(data); }
  // The paged lists.
  const std::shared_ptr<VXMatchContentView>& ccv() const { return ccv_; }
  void setCcv(std::shared_ptr<VXMatchContentView> view) { ccv_ = std::move(view); }
  const std::shared_ptr<VXNavigationCategoriesView>& categoriesView() const { return categoriesView_; }
  const std::shared_ptr<platform::Button>& detailBtn() const { return detailBtn_; }
  // Row = the shown menu; none until the first installation, the first
  // menu after an installation too short for it.
  const std::optional<platform::IndexPath>& selectedMenuIndexPath() const { return selectedMenuIndexPath_; }
  bool hasGetMenu() const { return hasGetMenu_; }
  const std::shared_ptr<platform::Timer>& refreshScoreTimer() const { return refreshScoreTimer_; }
  const std::shared_ptr<Match>& selectedMatch() const { return selectedMatch_; }
  // Nothing sets it; while it is false the tab root has no back button.
  bool bIsBeginOrder() const { return bIsBeginOrder_; }
  void setBIsBeginOrder(bool on) { bIsBeginOrder_ = on; }

  // A new page state for the menu (cell type 0 for the live hall, else 1)
  // whose not-ended list holds the menu's cached matches, read at once.
  std::shared_ptr<VXCollectionCellStatus> statusWithCachedMatchesForMenu(const std::shared_ptr<MenuItem>& menu);

  // Fetches one page of the list of the menu at the index path's row
  // (position page, or -page for the ended list) and completes with
  // (false, state, rows, 1000) or (false, none, -1, failure code). The live
  // hall checks the network itself: without one it shows the toast
  // "网络似乎不给力，请稍后重试" and completes with 1001 at once.
  using VXContentViewDelegate::addDataWithIndex;
  bool addDataWithIndex(const platform::IndexPath& indexPath, int64_t cachePolicy, int64_t page, int64_t size,
                        bool chooseHasEndedMatch, VXContentFetchCompletion complete) override;
  // Groups the matches into the state's shown list (see the file comment);
  // the ended flag and the index path are not read.
  void insertDataArray(const SportsList<Match>& array, const std::shared_ptr<VXCollectionCellStatus>& status,
                       bool chooseHasEndedMatch, int64_t withPage, const platform::IndexPath& indexPath);
  // Asks for the campaign; when its first record is on (status), puts it
  // as the banner row into the first section of the list shown now: after
  // the first row, or at the top of an empty section. A list holds one
  // banner at most.
  void getActivityWithStatus(const std::shared_ptr<VXCollectionCellStatus>& status);

 private:
  std::weak_ptr<VXMatchViewController> weakSelf();
  // The selected menu's index path ((0, 0) before the first installation).
  platform::IndexPath selectedMenu() const;
  // The menu at the index path's row, or none.
  std::shared_ptr<MenuItem> menuAt(const platform::IndexPath& indexPath) const;
  void menuChanged(const platform::IndexPath& indexPath);
  void stopScoreRefresh();
  void pushHidingBottomBar(const std::shared_ptr<platform::ViewController>& screen);

  std::shared_ptr<ExtensionData> activityData_;
  std::shared_ptr<VXMatchContentView> ccv_;
  std::shared_ptr<VXNavigationCategoriesView> categoriesView_;
  std::shared_ptr<platform::Button> detailBtn_;
  std::optional<platform::IndexPath> selectedMenuIndexPath_;
  bool hasGetMenu_ = false;
  platform::Date enterDate_;
  std::shared_ptr<platform::Timer> refreshScoreTimer_;
  bool bIsBeginOrder_ = false;
  std::shared_ptr<Match> selectedMatch_;
};
