/*
 * Runs a page that lists subscribed matches by state and handles signing out, opening matches and
 * unsubscribing. Data flows one way: the stored matches are split into three groups, the non-empty
 * groups give the section titles, and the table callbacks find their matches through those titles.
 * A subscription notification or a status answer repeats that regrouping and then queues a table
 * reload on the main loop. The groups must be rebuilt before the match ids are collected, because
 * the ids are read from the groups. Callbacks that outlive a call hold the page weakly, so a late
 * answer finds either a live page or nothing.
 */
#include "app/social/vx_account_view_controller.h"

#include <algorithm>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/analytics/or_analytics.h"
#include "app/data/app_service.h"
#include "app/data/match_service.h"
#include "app/data/sports_resource.h"
#include "app/social/vx_app_about_view_controller.h"
#include "app/social/vx_app_feedback_view_controller.h"
#include "app/views/vx_load_more_cell.h"
#include "app/views/vx_match_screens.h"
#include "app/views/vx_match_subscription.h"
#include "app/views/vx_match_table_view_cell.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_upgrade_prompt.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/social_service.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/format.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/toast.h"

using platform::IndexPath;
using platform::Rect;
using platform::TableView;

namespace {

// These are the Match::matchState() values the page groups by; a match with another state, or with
// none, gets no section.
constexpr int32_t kAccountNotBegin = 0;
constexpr int32_t kAccountOngoing = 1;
constexpr int32_t kAccountEnded = 2;

double accountScreenWidth() { return platform::Screen::mainScreen().width; }

// Runs fn with the page on a later turn of the main loop, if it still exists.
void onAccountPage(const std::weak_ptr<VXAccountViewController>& weak,
                   std::function<void(VXAccountViewController&)> fn) {
  // The closure owns fn but holds the page weakly, so queued work does not prolong the page's
  // life. fn sees the page's state at the time it runs, not at the time it was queued.
  platform::RunLoop::main().async([weak, fn = std::move(fn)] {
    if (auto page = weak.lock()) fn(*page);
  });
}

}  // namespace

// The observer was registered in viewDidLoad under the raw this pointer, so the same pointer is
// the key that removes it before the object goes away.
VXAccountViewController::~VXAccountViewController() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// Needs the page to be owned by a shared_ptr already, so it cannot be used in the constructor or
// the destructor.
std::shared_ptr<VXAccountViewController> VXAccountViewController::self() {
  return std::static_pointer_cast<VXAccountViewController>(shared_from_this());
}

// ------------------------------------------------------------------ life cycle

void VXAccountViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  auto keep = self();
  std::weak_ptr<VXAccountViewController> weak = keep;

  // The first record becomes the campaign that tableViewDidSelectRowAtIndexPath checks. Until the
  // answer comes, and after a failure or an empty list, activityData_ stays null and taps lead to
  // the match detail screen.
  SportsResource::sharedResource()->appService()->spreadingAdvertisementInfoWithSuccessHandler(
      [weak](const std::optional<SportsList<ExtensionData>>& records) {
        auto page = weak.lock();
        if (page && records && !records->empty()) page->activityData_ = records->front();
      },
      [](SportsServiceErrorCode) {});

  bIsHideNotBegin_ = true;

  // The block takes a weak pointer because the notification centre keeps it for as long as the
  // registration lasts; a strong one would keep the page alive and its destructor, which ends the
  // registration, would not run.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, VXMatchSubscription::kSubscribeMatchNotification, nullptr,
      [weak](const platform::Notification& notification) {
        if (auto page = weak.lock()) page->refreshSubscribenMatch(notification);
      });

  const double W = accountScreenWidth();
  navView_ = VXAccountNavView::create(Rect(0, 0, W, VXAccountNavView::kHeight));
  // The page owns navView_ and navView_ owns this block, so a strong capture would form a cycle.
  navView_->setCallBackBlock([weak](int64_t code) {
    if (auto page = weak.lock()) page->navViewBlockResponder(code);
  });
  navigationItem()->setTitleView(navView_);
  navigationItem()->setLeftBarButtonItem(nullptr);

  tableView_ = std::make_shared<TableView>(Rect(), platform::TableViewStyle::Plain);
  tableView_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#DFDFDF"));
  tableView_->setSeparatorStyle(platform::TableViewCellSeparatorStyle::None);
  tableView_->setTableFooterView(std::make_shared<platform::View>());
  // The page is handed over as weak pointers, since it already owns the table.
  tableView_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(keep));
  tableView_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(keep));
  // Both cell classes must be registered under these identifiers before the first reload:
  // tableViewCellForRowAtIndexPath casts the dequeued cells to them without a check.
  tableView_->registerClass<VXMatchTableViewCell>(kMatchCellIdentifier);
  tableView_->registerClass<VXLoadMoreCell>(kLoadMoreCellIdentifier);
  // The table starts with an empty frame and gets its size from the two constraints below, which
  // pin it to the edges of the view. Leaving the autoresizing translation on would add constraints
  // that conflict with them.
  tableView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  view()->addSubview(tableView_);
  const std::map<std::string, std::shared_ptr<platform::View>> views = {{"_tableView", tableView_}};
  VXUISetting::constraintsWithVFL(*view(), "H:|[_tableView]|", views);
  VXUISetting::constraintsWithVFL(*view(), "V:|[_tableView]|", views);

  // Fills the groups that refreshMatchIDString reads on the next line, so the two calls must stay
  // in this order.
  refreshSubscribeMatch();
  refreshMatchIDString();
  // There are three cases. With live or not-started matches the page asks for their status; with
  // no sections at all it shows the placeholder header. With ended matches alone it does neither:
  // for two ended matches the id list is empty but titleArray_ holds one title, so the table
  // simply shows them.
  if (!currentMatchIDArray_.empty()) {
    refreshMatchStatus();
  } else if (titleArray_.empty()) {
    onAccountPage(weak, [](VXAccountViewController& page) { page.refreshTableViewHeaderView(); });
  }

  // Added after the table so that it lies above it, and hidden until the header sends code 1.
  logoutView_ = VXLogoutView::create(Rect(0, 0, W, VXLogoutView::kHeight));
  logoutView_->setLogoutBlock([weak](int64_t) {
    if (auto page = weak.lock()) page->logout();
  });
  logoutView_->setHidden(true);
  view()->addSubview(logoutView_);
}

void VXAccountViewController::viewWillAppear(bool animated) {
  VXViewController::viewWillAppear(animated);
  // The sign-in state may have changed while another screen was in front, so the header reads it
  // again on each appearance.
  updateLoginState();
  if (!currentMatchIDArray_.empty()) refreshMatchStatus();
}

void VXAccountViewController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  ORAnalytics::pageDidAppear(kPageName);
}

void VXAccountViewController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  ORAnalytics::pageWillDisappear(kPageName);
}

// ---------------------------------------------------------- grouping, refresh

void VXAccountViewController::refreshSubscribenMatch(const platform::Notification& notification) {
  (void)notification;
  refreshSubscribeMatch();
  // The reload is only queued here and runs on a later turn, so the ids collected on the next line
  // are already current by then.
  refreshTableView();
  refreshMatchIDString();
}

// Rebuilds the three groups and the titles from the stored matches, without touching the table.
// Callers that want the change on screen follow it with refreshTableView. A store that returns
// nothing counts as an empty list, which clears all groups.
void VXAccountViewController::refreshSubscribeMatch() {
  std::vector<std::shared_ptr<Match>> matches = Match::loadSubscribedMatches().value_or(std::vector<std::shared_ptr<Match>>{});
  // "yyyy-MM-dd HH:mm:ss" texts sort in time order.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    // A match without a time compares as "" and so comes first in its group. The sort is stable,
    // so matches with equal times keep the order they were loaded in.
    return a->matchTime().value_or("") < b->matchTime().value_or("");
  });
  notBeginArray_.clear();
  ongoingArray_.clear();
  endedArray_.clear();
  for (const auto& match : matches) {
    const std::optional<int32_t> state = match->matchState();
    if (state == kAccountNotBegin) {
      notBeginArray_.push_back(match);
    } else if (state == kAccountOngoing) {
      ongoingArray_.push_back(match);
    } else if (state == kAccountEnded) {
      endedArray_.push_back(match);
    }
  }
  // An index into titleArray_ is also the table's section number, which is why empty groups add no
  // title. With no live match, three not started and one ended, section 0 is the not-started group
  // and section 1 the ended one.
  titleArray_.clear();
  if (!ongoingArray_.empty()) titleArray_.push_back(kOngoingTitle);
  if (!notBeginArray_.empty()) titleArray_.push_back(kNotBeginTitle);
  if (!endedArray_.empty()) titleArray_.push_back(kEndedTitle);
}

// Collects ids from the not-started and live groups. Ended matches are left out, so a list holding
// nothing else leads to no status request.
void VXAccountViewController::refreshMatchIDString() {
  currentMatchIDArray_.clear();
  for (const auto* list : {&notBeginArray_, &ongoingArray_}) {
    for (const auto& match : *list) currentMatchIDArray_.push_back(match->matchId().value_or(""));
  }
}

void VXAccountViewController::refreshMatchStatus() {
  if (currentMatchIDArray_.empty()) return;
  std::weak_ptr<VXAccountViewController> weak = self();
  SportsResource::sharedResource()->matchService()->liveMatchStatusWithIDArray(
      currentMatchIDArray_,
      [weak](const std::optional<SportsList<Match>>& updated) {
        auto page = weak.lock();
        if (!page || !updated || updated->empty()) return;
        // The answer serves as a signal that something changed: the groups are rebuilt from the
        // stored matches, not from the returned list. An empty answer or a failure leaves the page
        // as it was.
        page->refreshSubscribeMatch();
        page->refreshTableView();
        page->refreshMatchIDString();
      },
      [](SportsServiceErrorCode) {});
}

// Queues the switch between list and placeholder together with the reload. titleArray_ is examined
// when the queued work runs, so several regroupings in one turn all end up showing the latest one.
void VXAccountViewController::refreshTableView() {
  onAccountPage(self(), [](VXAccountViewController& page) {
    if (!page.titleArray_.empty()) {
      if (page.tableView_->tableHeaderView()) page.tableView_->setTableHeaderView(nullptr);
    } else {
      // An empty list folds the not-started section again, so matches subscribed later start out
      // folded.
      page.bIsHideNotBegin_ = true;
      page.refreshTableViewHeaderView();
    }
    page.tableView_->reloadData();
  });
}

void VXAccountViewController::refreshTableViewHeaderView() {
  auto header = VXAccountHeaderView::create(Rect(0, 0, accountScreenWidth(), VXAccountHeaderView::kHeight));
  std::weak_ptr<VXAccountViewController> weak = self();
  // The table owns the header and the page owns the table, so the block holds the page weakly to
  // avoid a cycle.
  header->setBeginOrderMatchBlock([weak](int64_t) {
    if (auto page = weak.lock()) page->beginOrderMatch();
  });
  tableView_->setTableHeaderView(header);
}

// Returns a reference to the member vector itself, which tableViewNumberOfRowsInSection relies on
// when it compares addresses. The reference follows later regroupings, so it should not be kept
// across a refresh. An index outside titleArray_ gives the shared empty vector.
const std::vector<std::shared_ptr<Match>>& VXAccountViewController::getSourceArray(int64_t section) const {
  static const std::vector<std::shared_ptr<Match>> none;
  if (section < 0 || static_cast<size_t>(section) >= titleArray_.size()) return none;
  const std::string& title = titleArray_[static_cast<size_t>(section)];
  if (title == kOngoingTitle) return ongoingArray_;
  if (title == kNotBeginTitle) return notBeginArray_;
  // refreshSubscribeMatch adds no more than three titles, so what remains here is the ended group.
  // A fourth group would need its own test above this line.
  return endedArray_;
}

// ------------------------------------------------------- header and the strip

void VXAccountViewController::navViewBlockResponder(int64_t code) {
  // The codes come from VXAccountNavView: 0 for a tap on the avatar or name while signed out, 1
  // for the same tap while signed in, 2 for feedback and 3 for about.
  switch (code) {
    case 0:
      login();
      break;
    case 1:
      logoutView_->setHidden(!logoutView_->isHidden());
      break;
    case 2: {
      auto feedback = std::make_shared<VXAppFeedbackViewController>();
      pushScreen(feedback);
      break;
    }
    case 3: {
      auto about = std::make_shared<VXAppAboutViewController>();
      pushScreen(about);
      break;
    }
    default:
      break;
  }
}

void VXAccountViewController::login() { VXUpgradePrompt::show(); }

// Clears the user record first and cancels the social authorisation only once that has succeeded.
// A failed clearing therefore leaves the authorisation in place, along with the sign-in.
void VXAccountViewController::logout() {
  auto user = VXUserSingleton::userSingleton();
  // Both values are taken before cleanSelf so that the later cancelAuthorization does not depend
  // on what is left in the record.
  const bool thirdLogin = user->thirdLogin();
  const int32_t shareType = user->shareType();
  // A sign-out the archive does not keep is not shown as done: the user
  // stays signed in, and is told.
  if (!user->cleanSelf()) {
    onAccountPage(self(), [](VXAccountViewController& page) {
      page.logoutView_->setHidden(true);
      platform::Toast::show(kSignOutFailedToast);
    });
    return;
  }
  if (thirdLogin) platform::SocialService::shared().cancelAuthorization(shareType);
  platform::UserDefaults::standardUserDefaults()->synchronize();
  onAccountPage(self(), [](VXAccountViewController& page) {
    // The header reads the user record again, so this must come after cleanSelf; it then shows the
    // sign-in title and default head.
    page.navView_->refreshUserState();
    page.logoutView_->setHidden(true);
    AppAnalyticsDispatcher::signoutEvent();
    platform::Toast::show(kSignedOutToast);
  });
}

void VXAccountViewController::beginOrderMatch() {
  if (auto tabs = tabBarController()) tabs->setSelectedIndex(0);
  // Posted even when the page has no tab bar controller, in which case no tab is selected.
  platform::NotificationCenter::defaultCenter().postNotificationName(kStartOrderMatchNotification);
}

void VXAccountViewController::updateLoginState() {
  // The header does not exist before viewDidLoad, so an earlier call does nothing.
  if (navView_) navView_->refreshUserState();
}

void VXAccountViewController::pushScreen(const std::shared_ptr<platform::ViewController>& screen) {
  if (!screen) return;
  // Must be set before the push, because the navigation controller consults it while pushing.
  screen->setHidesBottomBarWhenPushed(true);
  if (auto navigation = navigationController()) navigation->pushViewController(screen, true);
}

// ------------------------------------------------------------------- the table

bool VXAccountViewController::isLoadMoreRow(const IndexPath& indexPath) const {
  const int64_t section = indexPath.section;
  if (section < 0 || static_cast<size_t>(section) >= titleArray_.size()) return false;
  // With a single not-started match there is nothing to fold, so no unfold row appears. With three
  // and the fold on, row 0 is the first match and row 1 the unfold row.
  return titleArray_[static_cast<size_t>(section)] == kNotBeginTitle && bIsHideNotBegin_ &&
         notBeginArray_.size() > 1 && indexPath.row == 1;
}

std::shared_ptr<Match> VXAccountViewController::matchAtIndexPath(const IndexPath& indexPath) const {
  // This test has to come before the lookup: in a folded section row 1 is also a valid index into
  // notBeginArray_, and the lookup would return the hidden second match.
  if (isLoadMoreRow(indexPath)) return nullptr;
  const auto& matches = getSourceArray(indexPath.section);
  if (indexPath.row < 0 || static_cast<size_t>(indexPath.row) >= matches.size()) return nullptr;
  return matches[static_cast<size_t>(indexPath.row)];
}

int64_t VXAccountViewController::numberOfSectionsInTableView(TableView& tableView) {
  (void)tableView;
  return static_cast<int64_t>(titleArray_.size());
}

int64_t VXAccountViewController::tableViewNumberOfRowsInSection(TableView& tableView, int64_t section) {
  (void)tableView;
  const auto& matches = getSourceArray(section);
  // Compares addresses, not contents, to learn whether this is the not-started group. Five matches
  // give 2 rows while folded and 5 once unfolded; a single match gives 1 row either way.
  if (&matches == &notBeginArray_ && bIsHideNotBegin_ && matches.size() > 1) return 2;
  return static_cast<int64_t>(matches.size());
}

std::shared_ptr<platform::TableViewCell> VXAccountViewController::tableViewCellForRowAtIndexPath(
    TableView& tableView, const IndexPath& indexPath) {
  std::weak_ptr<VXAccountViewController> weak = self();
  if (isLoadMoreRow(indexPath)) {
    auto cell = std::static_pointer_cast<VXLoadMoreCell>(tableView.dequeueReusableCellWithIdentifier(kLoadMoreCellIdentifier));
    cell->contentView()->setBackgroundColor(tableView.backgroundColor());
    cell->setLoadMoreBlock([weak](const std::shared_ptr<VXLoadMoreCell>&) {
      auto page = weak.lock();
      if (!page) return;
      // The flag is cleared before the reload because the row count and isLoadMoreRow both depend
      // on it. It is set again when refreshTableView finds no sections.
      page->bIsHideNotBegin_ = false;
      page->tableView_->reloadData();
    });
    return cell;
  }
  auto cell = std::static_pointer_cast<VXMatchTableViewCell>(tableView.dequeueReusableCellWithIdentifier(kMatchCellIdentifier));
  cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  cell->updateMatchModel(matchAtIndexPath(indexPath), true, kMatchRowPageName);
  // A tap reported by the cell itself takes the same path as a row selection, so both open the
  // same screen.
  cell->setLoadMatchDetailBlock([weak](const IndexPath& path) {
    auto page = weak.lock();
    if (page) page->tableViewDidSelectRowAtIndexPath(*page->tableView_, path);
  });
  return cell;
}

double VXAccountViewController::tableViewHeightForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
  (void)tableView;
  // Tested first because matchAtIndexPath returns null for the unfold row, which would otherwise
  // get height 0.
  if (isLoadMoreRow(indexPath)) return kLoadMoreRowHeight;
  auto match = matchAtIndexPath(indexPath);
  return match ? VXMatchTableViewCell::coculationCellHight(*match) : 0;
}

double VXAccountViewController::tableViewHeightForHeaderInSection(TableView& tableView, int64_t section) {
  (void)tableView, (void)section;
  return kSectionHeaderHeight;
}

std::shared_ptr<platform::View> VXAccountViewController::tableViewViewForHeaderInSection(TableView& tableView,
                                                                                         int64_t section) {
  const double W = tableView.frame().size.width;
  auto header = std::make_shared<platform::View>(Rect(0, 0, W, kSectionHeaderHeight));
  auto label = std::make_shared<platform::Label>(Rect(0, 0, W, kSectionHeaderHeight));
  const auto& matches = getSourceArray(section);
  // The index is not checked here, so section must be one that numberOfSectionsInTableView
  // counted. The number shown is the size of the whole group: a folded section with five matches
  // shows 5 above its two rows.
  label->setText(platform::formatText(kSectionTitleFormat, titleArray_[static_cast<size_t>(section)],
                                      static_cast<int64_t>(matches.size())));
  label->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#DFDFDF").colorWithAlphaComponent(0.9f));
  label->setTextColor(VXUtitiesMethod::colorWithHexColorString("#5E5E5E"));
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setFont(platform::Font::systemFontOfSize(13));
  label->setAutoresizingMask(platform::AutoresizingFlexibleWidth);
  header->addSubview(label);
  return header;
}

void VXAccountViewController::tableViewDidSelectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
  tableView.deselectRowAtIndexPath(indexPath, true);
  auto match = matchAtIndexPath(indexPath);
  // The unfold row has no match, so selecting it opens nothing; its own block does the unfolding.
  if (!match) return;
  auto screens = VXMatchScreens::installed();
  if (!screens) return;
  // All of these must hold for the campaign page: a Premier League match, a signed-out user, a
  // match not ended, and a loaded record whose status is on. Testing activityData_ before calling
  // status() covers the time before the record arrives. A signed-in user therefore gets the match
  // detail screen.
  const bool campaign = match->gameSType() == kPremierLeague && !VXUserSingleton::userSingleton()->loginState() &&
                        match->matchStateValue() != kAccountEnded && activityData_ && activityData_->status();
  if (campaign) {
    pushScreen(screens->activityViewController(match, activityData_));
  } else {
    pushScreen(screens->matchDetailController(match, 0));
  }
}

bool VXAccountViewController::tableViewCanEditRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
  (void)tableView;
  // The unfold row yields no match and so cannot be swiped.
  return matchAtIndexPath(indexPath) != nullptr;
}

platform::TableViewCellEditingStyle VXAccountViewController::tableViewEditingStyleForRowAtIndexPath(
    TableView& tableView, const IndexPath& indexPath) {
  // The checked cast skips the unfold cell and a row that has no cell at present.
  if (auto cell = std::dynamic_pointer_cast<VXMatchTableViewCell>(tableView.cellForRowAtIndexPath(indexPath))) {
    cell->refreshDeleteView();
  }
  return platform::TableViewCellEditingStyle::Delete;
}

std::string VXAccountViewController::tableViewTitleForDeleteConfirmationButtonForRowAtIndexPath(
    TableView& tableView, const IndexPath& indexPath) {
  (void)tableView, (void)indexPath;
  return kDeleteTitle;
}

void VXAccountViewController::tableViewCommitEditingStyle(TableView& tableView,
                                                          platform::TableViewCellEditingStyle style,
                                                          const IndexPath& indexPath) {
  if (style != platform::TableViewCellEditingStyle::Delete) return;
  auto cell = std::dynamic_pointer_cast<VXMatchTableViewCell>(tableView.cellForRowAtIndexPath(indexPath));
  // The match is taken from the cell rather than from the groups, so a row without a cell or a
  // model changes nothing.
  if (!cell || !cell->model()) return;
  // The match's reminders go with its subscription.
  VXMatchSubscription::change(cell->model(), false, [](bool succeeded) {
    if (!succeeded) return;
    // Posts on a later turn of the main loop. The block captures no page, so other observers are
    // told even if this page has gone.
    platform::RunLoop::main().async([] {
      platform::NotificationCenter::defaultCenter().postNotificationName(
          VXMatchSubscription::kSubscribeMatchNotification);
    });
  });
}
