/*
 * Drives a tabbed list screen in which a channel bar and a paged content view follow one selected
 * menu. Menus arrive through getMenu and are installed by refreshMenuView, which puts the menus
 * and one page state per menu name into VXGlobleVariate; later steps look them up there by row and
 * by name. Page fetches go through addDataWithIndex to insertDataArray, which groups and sorts
 * rows into the state's current list, and a first live hall page then asks for the campaign
 * banner. A delayed call starts a repeating score timer, and a menu change stops both. Service
 * replies, timers and notifications reach the screen through weak pointers, so it must be owned by
 * a shared_ptr.
 */
#include "app/match/vx_match_view_controller.h"

#include <algorithm>
#include <map>
#include <string>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/analytics/or_analytics.h"
#include "app/data/app_service.h"
#include "app/data/extension_data.h"
#include "app/data/match.h"
#include "app/data/match_service.h"
#include "app/data/menu_item.h"
#include "app/data/sports_resource.h"
#include "app/match/vx_activity_view_controller.h"
#include "app/match/vx_competition_controller.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/date.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/notification_center.h"
#include "platform/net/reachability.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/toast.h"

using platform::IndexPath;

namespace {

// A menu without an id compares unequal here and is therefore treated as an ordinary competition
// menu.
bool isLiveHall(const MenuItem& menu) { return menu.menuID() == kLiveHallMenuID; }

std::string todayForMatchQuery() { return VXUtitiesMethod::dateStringFromDate(platform::Date::now(), "yyyyMMdd"); }

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so match rows
// simply answer false. Only the held type is tested: a row holding an empty ExtensionData pointer
// still counts as a banner.
bool isBannerRow(const VXRowModel& row) { return std::any_cast<std::shared_ptr<ExtensionData>>(&row) != nullptr; }

// Start time (ascending on the not-ended list, descending on the ended
// one), then state descending (live first), then position ascending.
bool matchRowComesFirst(const Match& a, const Match& b, bool ended) {
  const auto ta = a.matchTime(), tb = b.matchTime();
  if (ta != tb) return ended ? ta > tb : ta < tb;
  const auto sa = a.matchState(), sb = b.matchState();
  // The ended flag turns only the time order round. At the same start time a match in state 1
  // precedes one in state 0 on both lists.
  if (sa != sb) return sa > sb;
  return a.position() < b.position();
}

// Sorts the matches of a section; other rows (the banner) keep their index.
std::vector<VXRowModel> sortedSectionRows(const std::vector<VXRowModel>& rows, bool ended) {
  std::vector<std::shared_ptr<Match>> matches;
  // Each non-match row is kept with its index in the unsorted rows, so that it can be put back
  // once the matches have been sorted without it.
  std::vector<std::pair<size_t, VXRowModel>> pinned;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto match = matchOfRow(rows[i])) {
      matches.push_back(match);
    } else {
      pinned.emplace_back(i, rows[i]);
    }
  }
  // Stability matters when time, state and position are all equal: such rows keep the order in
  // which they arrived and don't swap places on a later merge.
  std::stable_sort(matches.begin(), matches.end(),
                   [ended](const auto& a, const auto& b) { return matchRowComesFirst(*a, *b, ended); });
  std::vector<VXRowModel> sorted(matches.begin(), matches.end());
  // Indices were collected in ascending order, so each insertion lands at its old place with the
  // earlier pinned rows already back. For rows A 15:00, banner, B 18:00, C 14:00 on the not-ended
  // list, the matches sort to C, A, B and the banner returns to index 1, giving C, banner, A, B.
  for (const auto& [index, row] : pinned) sorted.insert(sorted.begin() + static_cast<ptrdiff_t>(std::min(index, sorted.size())), row);
  return sorted;
}

// The distinct ids of the unfinished matches among the rows, in row order.
void appendUnfinishedMatchIds(const std::vector<VXRowModel>& rows, std::vector<std::string>& ids) {
  // Marks where this call's ids begin. The duplicate search starts here, so ids left by an earlier
  // call are not compared.
  const auto firstNew = static_cast<ptrdiff_t>(ids.size());
  for (const auto& row : rows) {
    auto match = matchOfRow(row);
    // Rows that hold no match, such as the banner, are skipped together with matches whose state
    // value is 2 or more.
    if (!match || match->matchStateValue() >= 2) continue;
    const std::string id = match->matchId().value_or("");
    if (std::find(ids.begin() + firstNew, ids.end(), id) == ids.end()) ids.push_back(id);
  }
}

// The key under which the delayed start of the score refresh is queued. refreshMenuView and
// stopScoreRefresh must use the same one, or the cancellation would not find the pending call.
constexpr const char* kRefreshScoreSelector = "refreshScore";

}  // namespace

// Ends what was registered under this object's address: observers, delayed calls and the repeating
// timer. weakSelf must not be used from here on, since shared_from_this no longer has an owner
// during destruction.
VXMatchViewController::~VXMatchViewController() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  platform::RunLoop::main().cancelPreviousPerformRequests(this);
  if (refreshScoreTimer_) refreshScoreTimer_->invalidate();
}

// ------------------------------------------------------------------- screen

void VXMatchViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  addNotification();
  auto root = view();
  root->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#dfdfdf"));
  // shared_from_this needs an existing shared_ptr owner, so the screen can't be loaded as a stack
  // object or from its own constructor.
  auto self = std::static_pointer_cast<VXMatchViewController>(shared_from_this());

  categoriesView_ = VXNavigationCategoriesView::create(
      platform::Rect(0, 0, platform::Screen::mainScreen().width, 44), AppMenuTypeMatch);
  categoriesView_->setDelegate(std::weak_ptr<VXNavigationCategoriesViewDelegate>(self));
  navigationItem()->setTitleView(categoriesView_);

  ccv_ = VXMatchContentView::create();
  // Shows whatever menus the shared state already holds until the first installation replaces
  // them.
  ccv_->setItemArray(VXGlobleVariate::sharedInstance().matchMenus());
  ccv_->setDelegate(std::weak_ptr<VXContentViewDelegate>(self));
  ccv_->setTranslatesAutoresizingMaskIntoConstraints(false);
  root->addSubview(ccv_);
  VXUISetting::constraintsWithVFL(*root, "H:|[ccv]|", {{"ccv", ccv_}});
  VXUISetting::constraintsWithVFL(*root, "V:|[ccv]|", {{"ccv", ccv_}});

  detailBtn_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
  detailBtn_->setBackgroundImage(platform::Image::imageNamed(kRankingImage), platform::ControlStateNormal);
  // Starts at 0 because detailBtnStatusChangeByIndex compares the current alpha with its target
  // and animates only on a difference.
  detailBtn_->setAlpha(0);
  // The screen owns the button and the button owns its action, so a strong capture would form a
  // cycle and the destructor would never run.
  std::weak_ptr<VXMatchViewController> weak = self;
  detailBtn_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto tab = weak.lock()) tab->detailCompetely();
      },
      platform::ControlEventTouchUpInside);
  detailBtn_->setTranslatesAutoresizingMaskIntoConstraints(false);
  // Added after the content view so that the button is drawn above the lists and receives the taps
  // in its corner.
  root->addSubview(detailBtn_);
  VXUISetting::constraintsWithVFL(*root, "H:[detailBtn(60)]|", {{"detailBtn", detailBtn_}});
  VXUISetting::constraintsWithVFL(*root, "V:[detailBtn(60)]|", {{"detailBtn", detailBtn_}});

  // Asked for after the bar and the content view exist, because refreshMenuView skips a view that
  // is still null and would not come back to fill it.
  getMenu(SportsCachePolicyCacheThenNetwork);
  if (!bIsBeginOrder_) navigationItem()->setLeftBarButtonItem(nullptr);

  // Fetches the campaign for the row taps, which read activityData_ even when no banner has been
  // inserted. An empty or failed reply leaves the field as it was.
  SportsResource::sharedResource()->appService()->spreadingAdvertisementInfoWithSuccessHandler(
      [weak](const std::optional<SportsList<ExtensionData>>& records) {
        auto tab = weak.lock();
        if (tab && records && !records->empty()) tab->activityData_ = records->front();
      },
      nullptr);
}

void VXMatchViewController::viewWillAppear(bool animated) {
  VXViewController::viewWillAppear(animated);
  // Taken anew on each appearance, so the session time reported by viewWillDisappear covers only
  // the latest stay and not the time spent on a pushed screen.
  enterDate_ = platform::Date::now();
}

void VXMatchViewController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  ORAnalytics::pageDidAppear(kPageName);
}

void VXMatchViewController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  AppAnalyticsDispatcher::liveMatchRoomSessionTimeInSeconds(platform::Date::now().timeIntervalSinceDate(enterDate_));
  ORAnalytics::pageWillDisappear(kPageName);
}

void VXMatchViewController::addNotification() {
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  center.addObserver(this, kRefreshLiveRoomNotification, nullptr, [weak](const platform::Notification&) {
    auto tab = weak.lock();
    if (tab && VXGlobleVariate::sharedInstance().networkStatus() != VXGlobleVariate::kNetworkNone) {
      tab->getMenu(SportsCachePolicyNetworkElseCache);
    }
  });
  center.addObserver(this, platform::Reachability::kReachabilityChangedNotification, nullptr,
                     [weak](const platform::Notification& notification) {
                       auto tab = weak.lock();
                       auto monitor = notification.objectAs<platform::Reachability>();
                       // hasGetMenu_ stays false when only cached menus were delivered, so a start
                       // without a network still fetches the menus once a connection appears.
                       if (tab && monitor && monitor->isReachable() && !tab->hasGetMenu_) {
                         tab->getMenu(SportsCachePolicyNetworkElseCache);
                       }
                     });
  center.addObserver(this, kSubscribeMatchNotification, nullptr, [weak](const platform::Notification&) {
    if (auto tab = weak.lock()) tab->refreshSubscribeMatch();
  });
  center.addObserver(this, kStartOrderMatchNotification, nullptr, [weak](const platform::Notification&) {
    if (auto tab = weak.lock()) tab->reLocationMatch();
  });
}

// -------------------------------------------------------------------- menus

void VXMatchViewController::getMenu(SportsCachePolicy cachePolicy) {
  // The first handler receives cached menus and the second the service's. Both queue their work on
  // the main run loop, where the views and the shared state are changed, and a reply without a
  // list is installed as an empty one.
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  SportsResource::sharedResource()->appService()->appMenusWithType(
      AppMenuTypeMatch, cachePolicy,
      [weak](const std::optional<SportsList<MenuItem>>& menus) {
        platform::RunLoop::main().async([weak, menus] {
          if (auto tab = weak.lock()) tab->refreshMenuView(menus.value_or(SportsList<MenuItem>{}));
        });
      },
      [weak](const std::optional<SportsList<MenuItem>>& menus) {
        platform::RunLoop::main().async([weak, menus] {
          auto tab = weak.lock();
          if (!tab) return;
          // Must be set before the installation, because refreshMenuView returns early while it is
          // false. It is not reset, so a later installation from the cache also loads the shown
          // page and schedules the score refresh.
          tab->hasGetMenu_ = true;
          tab->refreshMenuView(menus.value_or(SportsList<MenuItem>{}));
        });
      },
      nullptr);
}

void VXMatchViewController::refreshMenuView(const std::vector<std::shared_ptr<MenuItem>>& menus) {
  // A selection beyond a shorter menu list goes back to the first menu
  // (the channel bar keeps the selection it has as it takes new channels).
  const platform::IndexPath first{0, 0};
  // With row 5 selected, a list of 6 menus keeps the selection and a list of 5 resets it to row 0.
  // An empty list also takes this path, and menuAt then answers null for the selection.
  if (selectedMenuIndexPath_ && selectedMenuIndexPath_->row >= static_cast<int64_t>(menus.size())) {
    selectedMenuIndexPath_ = first;
    if (categoriesView_) categoriesView_->selectItemWithIndex(first);
  }
  if (categoriesView_) categoriesView_->setCategories(menus);
  auto& global = VXGlobleVariate::sharedInstance();
  // The menus go in before the page states, and both before the content view is told, since menuAt
  // and addDataWithIndex find a menu by row and then its state by that menu's name.
  global.setMatchMenus(menus);
  // Built completely and then swapped in as a whole. The key is the menu's name, so two menus with
  // one name would share the later one's state, and menus without a name share the empty key.
  VXGlobleVariate::CollectionStatus states;
  for (const auto& menu : menus) {
    if (menu) states[menu->name().value_or("")] = statusWithCachedMatchesForMenu(menu);
  }
  global.setMatchCollectionStatus(std::move(states));
  if (!selectedMenuIndexPath_) selectedMenuIndexPath_ = first;
  if (ccv_) ccv_->setItemArray(global.matchMenus());
  if (!hasGetMenu_) return;
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  // Several installations within the delay may each queue a start. That leaves one running timer,
  // because refreshScore invalidates the previous one before it makes another.
  platform::RunLoop::main().performAfter(this, kRefreshScoreSelector, kScoreRefreshDelay, [weak] {
    if (auto tab = weak.lock()) tab->refreshScore();
  });
  if (ccv_) ccv_->cellStartData();
}

platform::IndexPath VXMatchViewController::selectedMenu() const {
  return selectedMenuIndexPath_.value_or(platform::IndexPath{0, 0});
}

// Callers must check for null: it stands for a negative row, a row past the end of the menus (any
// row when there are none) and an empty entry in the list.
std::shared_ptr<MenuItem> VXMatchViewController::menuAt(const platform::IndexPath& indexPath) const {
  const auto& menus = VXGlobleVariate::sharedInstance().matchMenus();
  if (indexPath.row < 0 || indexPath.row >= static_cast<int64_t>(menus.size())) return nullptr;
  return menus[static_cast<size_t>(indexPath.row)];
}

// The content view reports its own page change here, so only the bar has to be moved.
// didSelectItemIndex is the mirror case, where the bar reports and the content view is moved.
void VXMatchViewController::changedItemIndex(const platform::IndexPath& indexPath) {
  if (categoriesView_) categoriesView_->selectItemWithIndex(indexPath);
  menuChanged(indexPath);
}

void VXMatchViewController::didSelectItemIndex(const platform::IndexPath& indexPath) {
  if (ccv_) ccv_->selectItemWithIndex(indexPath);
  menuChanged(indexPath);
}

void VXMatchViewController::menuChanged(const platform::IndexPath& indexPath) {
  // Stored before the other steps, so that whatever reads selectedMenu afterwards, such as the
  // ranking button's action, sees the new menu.
  selectedMenuIndexPath_ = indexPath;
  detailBtnStatusChangeByIndex(indexPath);
  auto menu = menuAt(indexPath);
  AppAnalyticsDispatcher::selectAppMenuWithName(menu ? menu->name().value_or("") : "", kMenuPageName);
}

std::shared_ptr<platform::View> VXMatchViewController::addSuperViewOfLauchView() { return view(); }

void VXMatchViewController::pushViewController(const std::shared_ptr<platform::ViewController>& viewController) {
  if (auto navigation = navigationController()) navigation->pushViewController(viewController, true);
}

// ---------------------------------------------------------- ranking button

void VXMatchViewController::detailBtnStatusChangeByIndex(const platform::IndexPath& indexPath) {
  // Comes before both early returns, so the score refresh stops even when there is no button or
  // its alpha already fits. Moving from one menu with submenus to another changes no alpha but
  // still stops the timer.
  stopScoreRefresh();
  if (!detailBtn_) return;
  auto menu = menuAt(indexPath);
  const double target = menu && !menu->submenus().empty() ? 1.0 : 0.0;
  if (detailBtn_->alpha() == target) return;
  // The animation holds the button itself rather than the screen, so it needs no weak pointer and
  // the button lives as long as the block does.
  auto button = detailBtn_;
  platform::View::animateWithDuration(kRankingFadeSeconds, [button, target] { button->setAlpha(target); });
}

void VXMatchViewController::detailCompetely() {
  auto boards = std::make_shared<VXCompetitionController>();
  boards->setMatchMenu(menuAt(selectedMenu()));
  pushHidingBottomBar(boards);
}

void VXMatchViewController::pushHidingBottomBar(const std::shared_ptr<platform::ViewController>& screen) {
  screen->setHidesBottomBarWhenPushed(true);
  if (auto navigation = navigationController()) navigation->pushViewController(screen, true);
}

// ----------------------------------------------------------------- row taps

void VXMatchViewController::VXContentViewDidSelectAtItemIndexPath(const platform::IndexPath&,
                                                                  const platform::IndexPath&,
                                                                  const VXRowModel& model) {
  if (auto match = matchOfRow(model)) {
    selectedMatch_ = match;
    // All conditions must hold for the campaign page; otherwise the match detail opens. With a
    // signed-in user, a match in state 2, or no campaign record fetched yet, a tap on a match of
    // this game type goes to the detail screen.
    const bool campaign = match->gameSType().value_or("") == kCampaignGameType &&
                          !VXUserSingleton::userSingleton()->loginState() && match->matchStateValue() != 2 &&
                          activityData_ && activityData_->status();
    if (campaign) {
      auto page = std::make_shared<VXActivityViewController>();
      page->setMatchObject(match);
      page->setExtensionData(activityData_);
      pushHidingBottomBar(page);
    } else {
      pushHidingBottomBar(std::make_shared<VXMatchDetailController>(match, MatchDetailFromList));
    }
    return;
  }
  const auto* banner = std::any_cast<std::shared_ptr<ExtensionData>>(&model);
  // The row may be of another type, or be a banner holding an empty pointer; both end the tap
  // without opening anything.
  if (!banner || !*banner) return;
  if ((*banner)->isAct()) {
    auto page = std::make_shared<VXActivityViewController>();
    page->setExtensionData(*banner);
    pushHidingBottomBar(page);
    return;
  }
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  // The banner carries just a match id, while the detail screen is built from a Match, so the
  // match is fetched first. The push happens in the reply, and a failure or an empty match leaves
  // the user on the list.
  SportsResource::sharedResource()->matchService()->matchDetailsWithID(
      (*banner)->matchId().value_or(""), SportsCachePolicyNetworkOnly, [](const std::shared_ptr<Match>&) {},
      [weak](const std::shared_ptr<Match>& match) {
        auto tab = weak.lock();
        if (tab && match) tab->pushHidingBottomBar(std::make_shared<VXMatchDetailController>(match, MatchDetailFromList));
      },
      [](SportsServiceErrorCode) {});
}

// ------------------------------------------------------------ live hall

void VXMatchViewController::reLocationMatch() {
  auto& global = VXGlobleVariate::sharedInstance();
  if (global.matchMenus().empty()) return;
  std::shared_ptr<VXCollectionCellStatus> state;
  if (auto found = global.matchCollectionStatus().find(kLiveHallMenuName);
      found != global.matchCollectionStatus().end()) {
    state = found->second;
  }
  // Switched before any reload or scroll below, so that the content view already finds the
  // not-ended list when it redraws.
  if (state) state->setChooseHasEndedMatch(false);
  const platform::IndexPath first{0, 0};
  // The live hall is already selected, so its page is reloaded in place and the menu switch and
  // the row calculation below are skipped.
  if (selectedMenuIndexPath_ && selectedMenuIndexPath_->row < 1) {
    if (ccv_) ccv_->reloadAtIndexPath(*selectedMenuIndexPath_);
    return;
  }
  selectedMenuIndexPath_ = first;
  if (ccv_) ccv_->selectItemWithIndex(first);
  if (categoriesView_) categoriesView_->selectItemWithIndex(first);
  detailBtnStatusChangeByIndex(first);
  // The menu switch above has been made by now. Without a state or a row to aim at, only the
  // scrolling is left out.
  if (!state) return;
  if (auto row = state->setNoBeginMatchAndCoculationNoBeginMatchIndex(); row && ccv_) {
    ccv_->scrollViewIndex(first, row, false);
  }
}

// ------------------------------------------------------------ score refresh

void VXMatchViewController::stopScoreRefresh() {
  if (refreshScoreTimer_) refreshScoreTimer_->invalidate();
  refreshScoreTimer_ = nullptr;
  // The timer may not exist yet: a menu change 1 s after an installation finds only the queued
  // start, which would otherwise create the timer 2 s later.
  platform::RunLoop::main().cancelPreviousPerformRequests(this, kRefreshScoreSelector);
}

void VXMatchViewController::refreshScore() {
  if (refreshScoreTimer_) refreshScoreTimer_->invalidate();
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  // The first tick comes one full interval after this call, so about 63 s after the installation
  // that scheduled it.
  refreshScoreTimer_ = platform::Timer::scheduledTimer(kScoreRefreshInterval, true, [weak](platform::Timer&) {
    if (auto tab = weak.lock()) tab->scoreRefresh();
  });
}

void VXMatchViewController::scoreRefresh() {
  const auto& global = VXGlobleVariate::sharedInstance();
  auto menu = menuAt(selectedMenu());
  if (!menu) return;
  auto found = global.matchCollectionStatus().find(menu->name().value_or(""));
  if (found == global.matchCollectionStatus().end() || !found->second) return;
  // flag() gives the list the state currently shows, so ids are collected from the ended or the
  // not-ended list, whichever the user has chosen.
  auto list = found->second->flag();
  if (!list) return;

  const auto now = platform::Date::now();
  std::vector<std::string> ids;
  // A match is filed under the day it starts, so one that kicks off at 23:00 is in yesterday's
  // section when it is still being played at 00:30. 86400 is the number of seconds in a day.
  for (const auto& day : {now, now.addingTimeInterval(-86400)}) {
    auto rows = list->data()->find(VXUtitiesMethod::dateStringFromDate(day, "yyy-MM-dd"));
    if (rows != list->data()->end()) appendUnfinishedMatchIds(rows->second, ids);
  }
  // Without unfinished matches no request is sent, but the timer keeps running and looks again at
  // the next tick.
  if (ids.empty()) return;
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  SportsResource::sharedResource()->matchService()->liveMatchStatusWithIDArray(
      ids,
      [weak](const std::optional<SportsList<Match>>&) {
        auto tab = weak.lock();
        // The reply's records are not read here; the page is redrawn from the rows it holds. The
        // menu is looked up when the reply arrives, so after a menu change the page now selected
        // is reloaded.
        if (tab && tab->ccv_) tab->ccv_->reloadTableViewAtIndexPath(tab->selectedMenu());
      },
      [](SportsServiceErrorCode) {});
}

// -------------------------------------------------------------------- lists

std::weak_ptr<VXMatchViewController> VXMatchViewController::weakSelf() {
  return std::static_pointer_cast<VXMatchViewController>(shared_from_this());
}

std::shared_ptr<VXCollectionCellStatus> VXMatchViewController::statusWithCachedMatchesForMenu(
    const std::shared_ptr<MenuItem>& menu) {
  auto status = std::make_shared<VXCollectionCellStatus>();
  status->setMenu(menu);
  // A missing menu still gets a state, but one without a cell type and without a cache read.
  if (!menu) return status;
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  // The local shared_ptr keeps the state alive while this function runs, which is enough for a
  // cache read answered at once. The handler keeps no state alive after the global map has dropped
  // it.
  std::weak_ptr<VXCollectionCellStatus> weakStatus = status;
  auto cached = [weak, weakStatus](const std::optional<SportsList<Match>>& rows) {
    auto self = weak.lock();
    auto state = weakStatus.lock();
    // Position 0 makes insertDataArray start from an empty dictionary. When the cache gives no
    // list at all, the new state's list is left untouched.
    if (self && state && rows) self->insertDataArray(*rows, state, false, 0, IndexPath{0, 0});
  };
  auto service = SportsResource::sharedResource()->matchService();
  if (isLiveHall(*menu)) {
    status->setCellType(0);
    service->liveMatchesWithPageNumber(0, ContentPageSize, SportsCachePolicyCacheOnly, false, cached, nullptr, nullptr);
  } else {
    status->setCellType(1);
    auto query = std::make_shared<PageableMatchQuery>();
    query->setEventID(menu->menuID().value_or(""));
    query->setLimit(std::to_string(ContentPageSize));
    query->setPosition("0");
    query->setNowTime(todayForMatchQuery());
    service->matchesWithQuery(query, false, SportsCachePolicyCacheOnly, cached, nullptr, nullptr);
  }
  return status;
}

bool VXMatchViewController::addDataWithIndex(const IndexPath& indexPath, int64_t cachePolicy, int64_t page,
                                             int64_t size, bool chooseHasEndedMatch,
                                             VXContentFetchCompletion complete) {
  const auto& global = VXGlobleVariate::sharedInstance();
  const auto& menus = global.matchMenus();
  // False means that no usable menu is at this row, and complete is not called. Past this point
  // the method returns true, including when it has already completed with a failure.
  if (indexPath.row < 0 || indexPath.row >= static_cast<int64_t>(menus.size()) || !menus[indexPath.row]) return false;
  const auto menu = menus[static_cast<size_t>(indexPath.row)];
  std::weak_ptr<VXCollectionCellStatus> weakStatus;
  if (auto found = global.matchCollectionStatus().find(menu->name().value_or(""));
      found != global.matchCollectionStatus().end()) {
    weakStatus = found->second;
  }
  // Page 20 of the ended list becomes -20, but page 0 is 0 for both lists. That is why the ended
  // flag is handed to the service separately as well.
  const int64_t position = chooseHasEndedMatch ? -page : page;
  std::weak_ptr<VXMatchViewController> weak = weakSelf();

  auto failed = [complete](SportsServiceErrorCode code) {
    if (complete) complete(false, nullptr, -1, code);
  };
  auto delivered = [weak, weakStatus, complete, position, indexPath, live = isLiveHall(*menu)](
                       const std::optional<SportsList<Match>>& rows) {
    auto self = weak.lock();
    auto state = weakStatus.lock();
    // A reply whose screen or page state has gone, for instance after a new menu installation,
    // touches no list and does not call complete.
    if (!self || !state) return;
    // A reply without a list counts as an empty one, so at position 0 it clears the shown list and
    // completes with 0 rows.
    const SportsList<Match> matches = rows.value_or(SportsList<Match>{});
    self->insertDataArray(matches, state, state->chooseHasEndedMatch(), position, indexPath);
    // Replacing the list at position 0 drops the banner, so it is asked for again. This has to
    // follow insertDataArray, because getActivityWithStatus gives up on a list without sections.
    if (live && position == 0 && !matches.empty()) self->getActivityWithStatus(state);
    // The count is that of this reply's entries, not of the merged list, so the caller can tell
    // how much the page brought.
    if (complete) complete(false, state, static_cast<int64_t>(matches.size()), ContentFetchCodeSucceeded);
  };

  auto service = SportsResource::sharedResource()->matchService();
  if (isLiveHall(*menu)) {
    if (global.networkStatus() == VXGlobleVariate::kNetworkNone) {
      platform::Toast::show(kNoNetworkToast);
      failed(SportsServiceErrorNotReachable);
      return true;
    }
    // The cache handler is left null, so only the other handler can insert rows; the cached ones
    // were already put in by statusWithCachedMatchesForMenu.
    service->liveMatchesWithPageNumber(position, size, cachePolicy, chooseHasEndedMatch, nullptr, delivered, failed);
    return true;
  }
  auto query = std::make_shared<PageableMatchQuery>();
  query->setEventID(menu->menuID().value_or(""));
  query->setLimit(std::to_string(size));
  query->setPosition(std::to_string(position));
  query->setNowTime(todayForMatchQuery());
  service->matchesWithQuery(query, chooseHasEndedMatch, cachePolicy, nullptr, delivered, failed);
  return true;
}

void VXMatchViewController::insertDataArray(const SportsList<Match>& array,
                                            const std::shared_ptr<VXCollectionCellStatus>& status, bool, int64_t withPage,
                                            const IndexPath&) {
  auto list = status ? status->flag() : nullptr;
  if (!list) return;
  const bool ended = status->chooseHasEndedMatch();

  std::vector<std::string> keys;
  std::map<std::string, std::vector<VXRowModel>> groups;
  for (const auto& match : array) {
    if (!match) continue;
    const std::string key = matchSectionKey(*match);
    auto& group = groups[key];
    // An empty group means that the key is met for the first time, so each key is listed once
    // however many matches share it.
    if (group.empty()) keys.push_back(key);
    group.emplace_back(match);
  }

  // Works on a new dictionary instead of the list's own, so a holder of the old data sees no
  // half-merged sections. Position 0 starts empty, and any other position, negative ones included,
  // starts from a copy.
  auto base = std::make_shared<VXSectionDictionary>(withPage != 0 ? *list->data() : VXSectionDictionary{});
  for (const auto& key : keys) {
    // New rows go behind the existing ones, which leaves the banner's index as it was before
    // sortedSectionRows reads it. Sections that receive no rows are not sorted again.
    auto rows = (*base)[key];
    rows.insert(rows.end(), groups[key].begin(), groups[key].end());
    (*base)[key] = sortedSectionRows(rows, ended);
  }
  std::vector<std::string> titles;
  for (const auto& [key, rows] : *base) titles.push_back(key);
  // Titles are taken in the dictionary's key order, and the ended list shows them backwards:
  // sections k1, k2 become k2, k1. The dictionary itself is not turned, so display order must be
  // read from the titles.
  if (ended) std::reverse(titles.begin(), titles.end());
  list->setSectionTitles(std::move(titles));
  list->setData(std::move(base));
}

void VXMatchViewController::getActivityWithStatus(const std::shared_ptr<VXCollectionCellStatus>& status) {
  auto list = status ? status->flag() : nullptr;
  if (!list || list->sectionTitles().empty()) return;
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  std::weak_ptr<VXCollectionCellStatus> weakStatus = status;
  // Remembers the list shown at the time of asking, not just the state, so a switch between the
  // ended and not-ended lists meanwhile doesn't send the banner into the other one.
  std::weak_ptr<VXCollectionCellFlagModel> weakList = list;
  SportsResource::sharedResource()->appService()->spreadingAdvertisementInfoWithSuccessHandler(
      [weak, weakStatus, weakList](const std::optional<SportsList<ExtensionData>>& records) {
        auto self = weak.lock();
        if (!self || !records || records->empty()) return;
        const auto banner = records->front();
        // Stored before the checks below, so row taps see the latest campaign even if it is off or
        // its list has gone.
        self->activityData_ = banner;
        auto list = weakList.lock();
        if (!banner || !banner->status() || !list || list->sectionTitles().empty()) return;
        // Into the list as it is now: rows fetched while the campaign was
        // asked for stay, and an earlier banner gives way.
        auto data = std::make_shared<VXSectionDictionary>(*list->data());
        for (auto& [key, rows] : *data) rows.erase(std::remove_if(rows.begin(), rows.end(), isBannerRow), rows.end());
        // The first section is found through the titles and not as the dictionary's first key,
        // because on the ended list the two differ.
        auto& first = (*data)[list->sectionTitles().front()];
        // Rows A, B become A, banner, B, and an empty section gets the banner alone. Index 1 would
        // lie past the end there, hence the choice.
        first.insert(first.begin() + (first.empty() ? 0 : 1), VXRowModel(banner));
        list->setData(data);
        auto state = weakStatus.lock();
        // The view is given the list shown now, which may not be the one that just received the
        // banner if the user switched in between.
        auto shown = state ? state->flag() : nullptr;
        if (self->ccv_ && shown) self->ccv_->liveHallRefreshActivity(shown->data());
      },
      nullptr);
}
