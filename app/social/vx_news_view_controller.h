#pragma once
// The news tab's screen: the channel bar of the news menus in the
// navigation bar's title position and one page of news entries per menu
// below it. The first menu is the recommended news ("推荐新闻", id "-99"),
// whose page also shows the headline pictures above its entries. A tapped
// entry or picture opens the news page.
//
// Menus. At load the tab installs the cached menus and then the service's
// (policy 4); until a network fetch of the menus has succeeded, a change of
// reachability to reachable fetches them again (policy 16). Every
// installation starts the page states afresh, filled from the cache (a menu
// without a name gets none: its page stays empty and its answers are
// dropped); one that follows a network fetch also loads the shown page
// 0.3 s later. Outside the "AppStore" publish channel every installation
// writes the menu log.
//
// Pages. A page asks for 20 entries at a time (the recommended menu's first
// page asks for the headlines too, so its fetch completes twice), keeps
// them in one section in the order received and ends after its eighth
// page or an empty one. Without a network a pull says "网络似乎不给力，请稍后
// 重试" and asks nothing.
//
// The selected menu survives installations unless a new menu list is too
// short for it: then the first menu is selected. Callbacks hold the screen
// and the page states weakly. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/data/news.h"
#include "app/data/sports_service_types.h"
#include "app/social/vx_news_content_view.h"
#include "app/views/vx_navigation_categories_view.h"
#include "app/views/vx_view_controller.h"

class MenuItem;

// The id and name of the recommended news, the first news menu.
inline constexpr const char* kRecommendNewsMenuID = "-99";
inline constexpr const char* kRecommendNewsMenuName = "推荐新闻";

class VXNewsViewController : public VXViewController,
                             public VXContentViewDelegate,
                             public VXNavigationCategoriesViewDelegate {
 public:
  static inline const char* const kPageName = "新闻列表";
  static inline const char* const kMenuPageName = "新闻";
  static inline const char* const kPublishChannelKey = "AXPublishChannelKey";
  static inline const char* const kAppStoreChannel = "AppStore";
  // The cell type of a news page state.
  static constexpr int64_t kNewsCellType = 5;
  // How far back the recommended news' day lies (the service reads it only
  // under cache-reading policies).
  static constexpr double kRecommendDayOffset = 1880000;

  VXNewsViewController() = default;
  ~VXNewsViewController() override;

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  // Loads the news menus with the cache policy; a failure changes nothing.
  void getMenu(SportsCachePolicy cachePolicy);
  // Installs the menus: channel bar, global menus, menu log, fresh page
  // states filled from the cache, pages; after a network fetch, the shown
  // page's load.
  void refreshMenuView(const std::vector<std::shared_ptr<MenuItem>>& menus);
  // Merges a page of entries into the state's one section: page 0 replaces
  // what was there, a later page appends (the index path is not read).
  void insertNewsData(const SportsList<NewsDescriptor>& array, const std::shared_ptr<VXCollectionCellStatus>& status,
                      const platform::IndexPath& indexPath, int64_t page);

  // The paged lists.
  // Fetches one page of the menu at the index path's row and completes with
  // (headlines?, state, items, 1000) per answer, or (.., none, -1, code):
  // 1001 without a network (headlines flag set, nothing asked), the
  // service's code on a failed request, 1005 for a row beyond the menus.
  using VXContentViewDelegate::addDataWithIndex;
  bool addDataWithIndex(const platform::IndexPath& indexPath, int64_t cachePolicy, int64_t page, int64_t size,
                        VXContentFetchCompletion complete) override;
  void changedItemIndex(const platform::IndexPath& indexPath) override;
  void VXContentViewDidSelectAtItemIndexPath(const platform::IndexPath& itemIndexPath,
                                             const platform::IndexPath& cellIndexPath,
                                             const VXRowModel& model) override;
  void collectionCellDidSelect(const platform::IndexPath& indexPath, const std::shared_ptr<FocusItem>& item) override;
  // The channel bar.
  void didSelectItemIndex(const platform::IndexPath& indexPath) override;
  std::shared_ptr<platform::View> addSuperViewOfLauchView() override;
  void pushViewController(const std::shared_ptr<platform::ViewController>& viewController) override;

  const std::shared_ptr<VXNavigationCategoriesView>& categoriesView() const { return categoriesView_; }
  const std::shared_ptr<VXNewsContentView>& ccv() const { return ccv_; }
  const std::optional<platform::IndexPath>& selectedMenuIndexPath() const { return selectedMenuIndexPath_; }
  bool hasGetMenu() const { return hasGetMenu_; }

 private:
  std::weak_ptr<VXNewsViewController> weakSelf();
  void menuChanged(const platform::IndexPath& indexPath);
  // The name of the selected menu, or "推荐新闻" when there is none.
  std::string selectedPageName() const;
  void openNewsPage(const std::string& newsId, uint64_t newsType, const std::string& smallImageURL);

  std::shared_ptr<VXNavigationCategoriesView> categoriesView_;
  std::shared_ptr<VXNewsContentView> ccv_;
  std::optional<platform::IndexPath> selectedMenuIndexPath_;
  bool hasGetMenu_ = false;
};
