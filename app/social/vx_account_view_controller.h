#pragma once
// The account page, the root screen of the third tab: the account header in
// the navigation bar (avatar and name, feedback and about), the matches the
// user subscribed to grouped by state (in progress, not started, ended),
// swipe to unsubscribe, and a sign-out strip under the header.
//
// The page loads the subscribed matches from the object store and regroups
// them whenever a subscription changes anywhere ("notificationForSubscribeMatch")
// and after a status refresh that brought news of any match: the ids of the
// not-started and live matches go to the match service, once at loading and
// at every appearance. The not-started section starts folded to its first
// match and a row that unfolds it; it stays unfolded until the list is next
// empty. An empty list shows VXAccountHeaderView over the table, whose
// button selects the match tab (tab 0 of the page's tab bar controller) and
// posts "startOrderMatch".
//
// A match row opens the match detail screen (kind 0); a Premier League
// match ("英超") that has not ended opens the campaign page instead while
// the user is signed out and the service's first campaign record is on.
// Both come through VXMatchScreens; with none installed a tap opens
// nothing.
//
// The header's sign-in action shows the upgrade prompt; a signed-in user's
// tap on the avatar or name shows or hides the sign-out strip, which signs
// out: a social sign-in's authorisation is cancelled first, then the user
// record is cleared, and the page shows "已成功退出".
//
// Table reloads and the header placeholder run on a later turn of the main
// loop. Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/data/extension_data.h"
#include "app/data/match.h"
#include "app/social/vx_account_views.h"
#include "app/views/vx_view_controller.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/table_view.h"

class VXAccountViewController : public VXViewController,
                                public platform::TableViewDataSource,
                                public platform::TableViewDelegate {
 public:
  static inline const char* const kPageName = "我的";
  static inline const char* const kMatchRowPageName = "我";
  static inline const char* const kStartOrderMatchNotification = "startOrderMatch";
  static inline const char* const kOngoingTitle = "  预约比赛-进行中";
  static inline const char* const kNotBeginTitle = "  预约比赛-未开始";
  static inline const char* const kEndedTitle = "  预约比赛-已结束";
  static inline const char* const kSectionTitleFormat = "%@-(%@)";
  static inline const char* const kPremierLeague = "英超";
  static inline const char* const kDeleteTitle = "删除";
  static inline const char* const kSignedOutToast = "已成功退出";
  // A sign-out that could not be kept (the home lost, the sign-in archive
  // not removed): the user stays signed in.
  static inline const char* const kSignOutFailedToast = "退出失败";
  static inline const char* const kMatchCellIdentifier = "againstMatch";
  static inline const char* const kLoadMoreCellIdentifier = "VXLoadMoreCellID";
  static constexpr double kSectionHeaderHeight = 30;
  static constexpr double kLoadMoreRowHeight = 30;

  ~VXAccountViewController() override;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  // "notificationForSubscribeMatch".
  void refreshSubscribenMatch(const platform::Notification& notification);
  void refreshSubscribeMatch();
  void refreshMatchIDString();
  void refreshMatchStatus();
  void refreshTableView();
  void refreshTableViewHeaderView();
  // The matches of a section (empty for a section that does not exist).
  const std::vector<std::shared_ptr<Match>>& getSourceArray(int64_t section) const;

  void navViewBlockResponder(int64_t code);
  void login();
  void logout();
  void beginOrderMatch();
  void updateLoginState();
  void userLoginState() { updateLoginState(); }

  // Table.
  int64_t numberOfSectionsInTableView(platform::TableView& tableView) override;
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  bool tableViewCanEditRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  void tableViewCommitEditingStyle(platform::TableView& tableView, platform::TableViewCellEditingStyle style,
                                   const platform::IndexPath& indexPath) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  double tableViewHeightForHeaderInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::View> tableViewViewForHeaderInSection(platform::TableView& tableView,
                                                                  int64_t section) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  platform::TableViewCellEditingStyle tableViewEditingStyleForRowAtIndexPath(
      platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  std::string tableViewTitleForDeleteConfirmationButtonForRowAtIndexPath(
      platform::TableView& tableView, const platform::IndexPath& indexPath) override;

  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }
  const std::shared_ptr<VXAccountNavView>& navView() const { return navView_; }
  const std::shared_ptr<VXLogoutView>& logoutView() const { return logoutView_; }
  bool isHideNotBegin() const { return bIsHideNotBegin_; }
  const std::vector<std::string>& titleArray() const { return titleArray_; }
  const std::vector<std::string>& currentMatchIDArray() const { return currentMatchIDArray_; }
  const std::shared_ptr<ExtensionData>& activityData() const { return activityData_; }

 private:
  std::shared_ptr<VXAccountViewController> self();
  // The row shows the unfold cell: row 1 of the folded not-started section.
  bool isLoadMoreRow(const platform::IndexPath& indexPath) const;
  // The match of a match row, or nothing.
  std::shared_ptr<Match> matchAtIndexPath(const platform::IndexPath& indexPath) const;
  void pushScreen(const std::shared_ptr<platform::ViewController>& screen);

  std::shared_ptr<platform::TableView> tableView_;
  std::shared_ptr<VXAccountNavView> navView_;
  std::shared_ptr<VXLogoutView> logoutView_;
  bool bIsHideNotBegin_ = true;
  std::vector<std::string> titleArray_;
  std::vector<std::shared_ptr<Match>> ongoingArray_;
  std::vector<std::shared_ptr<Match>> notBeginArray_;
  std::vector<std::shared_ptr<Match>> endedArray_;
  std::vector<std::string> currentMatchIDArray_;
  std::shared_ptr<ExtensionData> activityData_;
};
