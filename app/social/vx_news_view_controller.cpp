/*
 * Runs the news tab: a channel bar in the title view and, below it, a page of news for each menu.
 * getMenu fetches the menus, and refreshMenuView puts them in VXGlobleVariate together with a
 * status per named menu, which holds that menu's rows and pictures. addDataWithIndex finds the
 * status by the menu's name, fills it from the news service and reports through the completion. A
 * selection in the bar moves the pages and the reverse, both ending in menuChanged, and a tapped
 * row or headline picture opens the detail page. Service callbacks hold the screen and the
 * statuses weakly, so a late answer keeps neither alive.
 */
#include "app/social/vx_news_view_controller.h"

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/analytics/or_analytics.h"
#include "app/data/app_service.h"
#include "app/data/focus_item.h"
#include "app/data/menu_item.h"
#include "app/data/news_service.h"
#include "app/data/sports_resource.h"
#include "app/social/vx_news_detail_view_controller.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_ui_setting.h"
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

bool isRecommendMenu(const MenuItem& menu) { return menu.menuID() == kRecommendNewsMenuID; }

// The news menu at the row, or none.
std::shared_ptr<MenuItem> newsMenuAt(int64_t row) {
  // A refresh can shorten the shared list while a row of the older one is still in use, so the
  // range is checked on each lookup. The entry found may itself be null.
  const auto& menus = VXGlobleVariate::sharedInstance().newsMenus();
  if (row < 0 || row >= static_cast<int64_t>(menus.size())) return nullptr;
  return menus[static_cast<size_t>(row)];
}

}  // namespace

// Takes out the observer that viewDidLoad registered under this pointer.
VXNewsViewController::~VXNewsViewController() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

std::weak_ptr<VXNewsViewController> VXNewsViewController::weakSelf() {
  // Needs a shared_ptr that already owns the controller, so it cannot be called from the
  // constructor or the destructor.
  return std::static_pointer_cast<VXNewsViewController>(shared_from_this());
}

// ------------------------------------------------------------------- screen

void VXNewsViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  navigationItem()->setLeftBarButtonItem(nullptr);
  std::weak_ptr<VXNewsViewController> weak = weakSelf();
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::Reachability::kReachabilityChangedNotification, nullptr,
      [weak](const platform::Notification& notification) {
        auto tab = weak.lock();
        auto monitor = notification.objectAs<platform::Reachability>();
        // Tries again only while no getMenu call has reached its second callback. Once hasGetMenu_
        // is set, a returning network does not reload the menus.
        if (tab && monitor && monitor->isReachable() && !tab->hasGetMenu_) {
          tab->getMenu(SportsCachePolicyNetworkElseCache);
        }
      });
  auto self = weak.lock();

  categoriesView_ = VXNavigationCategoriesView::create(
      platform::Rect(0, 0, platform::Screen::mainScreen().width, 44), AppMenuTypeNews);
  categoriesView_->setDelegate(std::weak_ptr<VXNavigationCategoriesViewDelegate>(self));
  navigationItem()->setTitleView(categoriesView_);

  auto root = view();
  ccv_ = VXNewsContentView::create();
  // Starts with the menus the shared object already holds, before getMenu has answered.
  ccv_->setItemArray(VXGlobleVariate::sharedInstance().newsMenus());
  ccv_->setDelegate(std::weak_ptr<VXContentViewDelegate>(self));
  // The constraints below place the view; those made from its autoresizing mask would conflict
  // with them.
  ccv_->setTranslatesAutoresizingMaskIntoConstraints(false);
  root->addSubview(ccv_);
  VXUISetting::constraintsWithVFL(*root, "H:|[ccv]|", {{"ccv", ccv_}});
  VXUISetting::constraintsWithVFL(*root, "V:|[ccv]|", {{"ccv", ccv_}});

  // Comes last, so that the bar and the pages exist by the time refreshMenuView fills them.
  getMenu(SportsCachePolicyCacheThenNetwork);
}

void VXNewsViewController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  ORAnalytics::pageDidAppear(kPageName);
}

void VXNewsViewController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  ORAnalytics::pageWillDisappear(kPageName);
}

// -------------------------------------------------------------------- menus

void VXNewsViewController::getMenu(SportsCachePolicy cachePolicy) {
  std::weak_ptr<VXNewsViewController> weak = weakSelf();
  SportsResource::sharedResource()->appService()->appMenusWithType(
      AppMenuTypeNews, cachePolicy,
      [weak](const std::optional<SportsList<MenuItem>>& menus) {
        platform::RunLoop::main().async([weak, menus] {
          if (auto tab = weak.lock()) tab->refreshMenuView(menus.value_or(SportsList<MenuItem>{}));
        });
      },
      [weak](const std::optional<SportsList<MenuItem>>& menus) {
        // Set before the refresh is posted, so that refreshMenuView sees it and calls
        // cellStartData. The first callback leaves the flag alone and no failure callback is
        // given, so a failed first load leaves it false and the reachability observer can try
        // again.
        if (auto tab = weak.lock()) tab->hasGetMenu_ = true;
        platform::RunLoop::main().async([weak, menus] {
          if (auto tab = weak.lock()) tab->refreshMenuView(menus.value_or(SportsList<MenuItem>{}));
        });
      },
      nullptr);
}

void VXNewsViewController::refreshMenuView(const std::vector<std::shared_ptr<MenuItem>>& menus) {
  // A selection beyond a shorter menu list goes back to the first menu, as
  // the pages do (the channel bar keeps the selection it has as it takes
  // new channels).
  const IndexPath first{0, 0};
  // With row 5 selected and four menus arriving, 5 >= 4 and the selection becomes row 0; row 3
  // would be kept.
  if (selectedMenuIndexPath_ && selectedMenuIndexPath_->row >= static_cast<int64_t>(menus.size())) {
    selectedMenuIndexPath_ = first;
    if (categoriesView_) categoriesView_->selectItemWithIndex(first);
  }
  if (categoriesView_) categoriesView_->setCategories(menus);
  auto& global = VXGlobleVariate::sharedInstance();
  global.setNewsMenus(menus);
  if (platform::Bundle::mainBundle().objectForInfoDictionaryKey(kPublishChannelKey).stringValue() !=
      kAppStoreChannel) {
    std::vector<std::string> names;
    // A null or unnamed menu still adds an empty string, so the names keep the positions of the
    // menus.
    for (const auto& menu : menus) names.push_back(menu ? menu->name().value_or("") : "");
    VXUtitiesMethod::writeMenuLog(names);
  }

  VXGlobleVariate::CollectionStatus states;
  std::weak_ptr<VXNewsViewController> weak = weakSelf();
  auto news = SportsResource::sharedResource()->newService();
  for (size_t i = 0; i < menus.size(); ++i) {
    const auto& menu = menus[i];
    if (!menu) continue;
    auto status = std::make_shared<VXCollectionCellStatus>();
    status->setCellType(kNewsCellType);
    status->setMenu(menu);
    // The name is the key addDataWithIndex looks the status up by, so a menu without one gets no
    // status and no cached rows. Of two menus with the same name, the later one's status stays in
    // the map.
    const std::string name = menu->name().value_or("");
    if (name.empty()) continue;
    states[name] = status;
    std::weak_ptr<VXCollectionCellStatus> weakStatus = status;
    const IndexPath indexPath{0, static_cast<int64_t>(i)};
    auto cachedEntries = [weak, weakStatus, indexPath](const std::optional<SportsList<NewsDescriptor>>& entries) {
      auto tab = weak.lock();
      auto state = weakStatus.lock();
      // Cached rows go in as page 0, so they replace what the status holds. An answer without a
      // list changes nothing.
      if (tab && state && entries) tab->insertNewsData(*entries, state, indexPath, 0);
    };
    // The recommend menu draws on two sources: the headlines fill the status's pictures and the
    // recommended entries its rows. Other menus have rows only, asked for by channel type and menu
    // id.
    if (isRecommendMenu(*menu)) {
      news->headlinesWithCachePolicy(
          SportsCachePolicyCacheOnly,
          [weakStatus](const std::optional<SportsList<FocusItem>>& items) {
            if (auto state = weakStatus.lock(); state && items) state->setPicArray(*items);
          },
          nullptr, nullptr);
      news->recommendNewsDescriptorsForDay(std::nullopt, 0, ContentPageSize, SportsCachePolicyCacheOnly,
                                           cachedEntries, nullptr, nullptr);
    } else {
      news->newsDescriptorsWithChannelType(static_cast<uint64_t>(menu->channelTypeValue()), menu->menuID().value_or(""),
                                           0, ContentPageSize, SportsCachePolicyCacheOnly, cachedEntries, nullptr,
                                           nullptr);
    }
  }
  // The new map takes the place of the old statuses and the rows in them, which is why the cached
  // rows are asked for again above. When no menu has a name, the old map stays.
  if (!states.empty()) global.setNewsCollectionStatus(std::move(states));

  // Done after the menus and statuses are stored, because addDataWithIndex reads both from the
  // shared object.
  if (ccv_) ccv_->setItemArray(global.newsMenus());
  if (!selectedMenuIndexPath_) selectedMenuIndexPath_ = first;
  // Held back until the second menu callback has come; a refresh before that shows only cached
  // rows.
  if (hasGetMenu_ && ccv_) ccv_->cellStartData();
}

// -------------------------------------------------------------------- pages

bool VXNewsViewController::addDataWithIndex(const IndexPath& indexPath, int64_t cachePolicy, int64_t page,
                                            int64_t size, VXContentFetchCompletion complete) {
  // The completion gets whether the result is for the headline pictures, the status, the number of
  // entries (-1 on failure) and a code.
  auto finish = [complete](bool headlines, const std::shared_ptr<VXCollectionCellStatus>& state, int64_t count,
                           int64_t code) {
    if (complete) complete(headlines, state, count, code);
  };
  auto menu = newsMenuAt(indexPath.row);
  if (!menu) {
    finish(false, nullptr, -1, ContentFetchCodeMenuOutOfRange);
    return true;
  }
  const auto& global = VXGlobleVariate::sharedInstance();
  std::weak_ptr<VXCollectionCellStatus> weakStatus;
  // The status is chosen now, not when the answer comes. If a refresh replaces the map in between,
  // the rows go to the old status or, once that is gone, nowhere.
  if (auto found = global.newsCollectionStatus().find(menu->name().value_or(""));
      found != global.newsCollectionStatus().end()) {
    weakStatus = found->second;
  }
  if (global.networkStatus() == VXGlobleVariate::kNetworkNone) {
    platform::Toast::show(VXGlobleVariate::kNoNetworkToast);
    finish(true, nullptr, -1, SportsServiceErrorNotReachable);
    return true;
  }

  std::weak_ptr<VXNewsViewController> weak = weakSelf();
  auto delivered = [weak, weakStatus, finish, indexPath, page](const std::optional<SportsList<NewsDescriptor>>& rows) {
    auto tab = weak.lock();
    auto state = weakStatus.lock();
    // A missing list counts as a successful empty one. The rows are stored before finish runs, so
    // the completion finds them in the status. The count is of this answer alone: a third page of
    // 7 entries reports 7, not the total.
    const SportsList<NewsDescriptor> entries = rows.value_or(SportsList<NewsDescriptor>{});
    if (tab && state) tab->insertNewsData(entries, state, indexPath, page);
    finish(false, state, static_cast<int64_t>(entries.size()), ContentFetchCodeSucceeded);
  };
  auto failed = [finish](SportsServiceErrorCode code) { finish(false, nullptr, -1, code); };

  auto news = SportsResource::sharedResource()->newService();
  if (!isRecommendMenu(*menu)) {
    // The first callback is null, so rows reach the status only through delivered.
    news->newsDescriptorsWithChannelType(static_cast<uint64_t>(menu->channelTypeValue()), menu->menuID().value_or(""),
                                         page, size, cachePolicy, nullptr, delivered, failed);
    return true;
  }
  // Only the first page asks for the pictures. The completion then runs for the pictures and for
  // the rows separately, in an order not fixed here, so its first argument has to be used to tell
  // them apart.
  if (page == 0) {
    auto pictures = [weakStatus, finish](const std::optional<SportsList<FocusItem>>& items) {
      auto state = weakStatus.lock();
      const SportsList<FocusItem> list = items.value_or(SportsList<FocusItem>{});
      if (state) state->setPicArray(list);
      finish(true, state, static_cast<int64_t>(list.size()), ContentFetchCodeSucceeded);
    };
    // The same function serves both result callbacks, and each call replaces the pictures, so a
    // later list takes over from an earlier one.
    news->headlinesWithCachePolicy(cachePolicy, pictures, pictures,
                                   [finish](SportsServiceErrorCode code) { finish(true, nullptr, -1, code); });
  }
  // Asks for a day counted back from now by kRecommendDayOffset seconds, whereas the cache-only
  // request in refreshMenuView names no day.
  news->recommendNewsDescriptorsForDay(platform::Date::now().addingTimeInterval(-kRecommendDayOffset), page, size,
                                       cachePolicy, nullptr, delivered, failed);
  return true;
}

void VXNewsViewController::insertNewsData(const SportsList<NewsDescriptor>& array,
                                          const std::shared_ptr<VXCollectionCellStatus>& status, const IndexPath&,
                                          int64_t page) {
  auto list = status ? status->flag() : nullptr;
  if (!list) return;
  std::vector<VXRowModel> rows;
  // Page 0 starts from an empty list and so replaces the rows; later pages add to those held. With
  // 20 rows held, a page 1 of 20 makes 40, a page 0 of 20 leaves 20, and an empty page 0 clears
  // the section.
  if (page != 0) {
    if (auto found = list->data()->find(kNewsSectionKey); found != list->data()->end()) rows = found->second;
  }
  for (const auto& entry : array) rows.emplace_back(entry);
  // Changes a copy and then swaps it in, so whoever still holds the old dictionary sees its rows
  // unchanged.
  auto data = std::make_shared<VXSectionDictionary>(*list->data());
  (*data)[kNewsSectionKey] = std::move(rows);
  list->setData(std::move(data));
  list->setSectionTitles({kNewsSectionKey});
}

// ------------------------------------------------------------ menu changes

void VXNewsViewController::didSelectItemIndex(const IndexPath& indexPath) {
  // Moves only the pages, as changedItemIndex moves only the bar: each handler brings the other
  // view into line and leaves the one that reported the change.
  if (ccv_) ccv_->selectItemWithIndex(indexPath);
  menuChanged(indexPath);
}

void VXNewsViewController::changedItemIndex(const IndexPath& indexPath) {
  if (categoriesView_) categoriesView_->selectItemWithIndex(indexPath);
  menuChanged(indexPath);
}

void VXNewsViewController::menuChanged(const IndexPath& indexPath) {
  // Kept even when the row has no menu; analytics then gets an empty name, and refreshMenuView
  // puts the row right if it lies beyond the next list.
  selectedMenuIndexPath_ = indexPath;
  auto menu = newsMenuAt(indexPath.row);
  AppAnalyticsDispatcher::selectAppMenuWithName(menu ? menu->name().value_or("") : "", kMenuPageName);
}

std::shared_ptr<platform::View> VXNewsViewController::addSuperViewOfLauchView() { return view(); }

void VXNewsViewController::pushViewController(const std::shared_ptr<platform::ViewController>& viewController) {
  if (auto navigation = navigationController()) navigation->pushViewController(viewController, true);
}

// ---------------------------------------------------------------- the news page

std::string VXNewsViewController::selectedPageName() const {
  // Falls back to the recommend name when nothing is selected yet or the row has no menu. A menu
  // that is there but unnamed gives an empty string.
  auto menu = selectedMenuIndexPath_ ? newsMenuAt(selectedMenuIndexPath_->row) : nullptr;
  return menu ? menu->name().value_or("") : kRecommendNewsMenuName;
}

void VXNewsViewController::openNewsPage(const std::string& newsId, uint64_t newsType,
                                        const std::string& smallImageURL) {
  // The false is the notify flag: pushed from here, the page has a back button and is popped, not
  // dismissed.
  auto page = std::make_shared<VXNewsDetailViewController>(newsId, newsType, false);
  page->setNewsSmallImageURL(smallImageURL);
  // Has to be set before the push, which is when the navigation controller reads it.
  page->setHidesBottomBarWhenPushed(true);
  if (auto navigation = navigationController()) navigation->pushViewController(page, true);
}

void VXNewsViewController::VXContentViewDidSelectAtItemIndexPath(const IndexPath&, const IndexPath&,
                                                                 const VXRowModel& model) {
  auto entry = newsOfRow(model);
  // A row that holds no news entry is ignored.
  if (!entry) return;
  const std::string newsId = entry->newsId().value_or("");
  AppAnalyticsDispatcher::readMatchEventNewsEventWithID(newsId, selectedPageName());
  // Missing fields do not stop the page from opening: the id and picture become empty strings and
  // the type 0.
  openNewsPage(newsId, static_cast<uint64_t>(entry->kind().value_or(0)), entry->smallImageURL().value_or(""));
}

void VXNewsViewController::collectionCellDidSelect(const IndexPath& indexPath, const std::shared_ptr<FocusItem>& item) {
  if (!item) return;
  const std::string newsId = std::to_string(item->focusId());
  AppAnalyticsDispatcher::readHeadlineImageNewsEventWithID(newsId, indexPath.row, selectedPageName());
  // A headline picture carries no type of its own here, so the page is opened with type 1 whatever
  // the item, and with the focus id as the news id.
  openNewsPage(newsId, 1, item->mobilePic().value_or(""));
}
