// The news tab as the application shows it: the root of a navigation
// controller in a visible window, against the sports fixture on 127.0.0.1,
// on simulated time (2015-06-01 20:00 in GMT+8) with a reachability
// override.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/analytics/recording_provider_test_support.h"
#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service_settings.h"
#include "app/social/vx_news_detail_view_controller.h"
#include "app/social/vx_news_list_table_cell.h"
#include "app/social/vx_news_view_controller.h"
#include "app/views/player_view_test_support.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_navigation_controller.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/notification_center.h"
#include "platform/net/reachability.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/toast.h"
#include "platform/ui/window.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace {

using platform::IndexPath;
using platform::Rect;
using platform::Value;
using testing_support::FixtureReply;
using testing_support::RecordedRequest;

constexpr const char* kTabNewsMenus = "/sis-web/app/setting/getMenu";
constexpr const char* kTabRecommend = "/sis-web/app/news/getRecommendNews";
constexpr const char* kTabChannel = "/sis-web/app/news/getAll";
constexpr const char* kTabHeadlines = "/sis-web/app/news/getFocusPic";

// The data argument is spliced in as raw JSON text, so it must already be valid JSON: "[]" gives
// an empty list.
std::string tabEnvelope(const std::string& data) { return R"({"result": 1, "msgs": [], "data": )" + data + "}"; }

// count entries with ids first, first + 1, ...; entry n is of kind n % 3
// and has a small picture.
std::string tabEntries(int first, int count) {
  // A count of 0 skips the loop and gives "[]", the empty page that ends paging. tabEntries(21,
  // 20) gives ids 21 to 40.
  std::string out = "[";
  for (int n = first; n < first + count; ++n) {
    if (n > first) out += ",";
    // The kind and the picture's file name follow from the id, so a test can work out what a
    // tapped row must open: entry 5 has type 5 % 3 = 2 and the picture 5s.jpg.
    out += R"({"id": )" + std::to_string(n) + R"(, "nameCn": "新闻)" + std::to_string(n) + R"(", "type": )" +
           std::to_string(n % 3) + R"(, "createTime": "2015-06-01 18:00:00", "imageUrl": {"400*300": "http://img.test/)" +
           std::to_string(n) + R"(s.jpg"}})";
  }
  return out + "]";
}

// One completion of a page fetch: "H"/"L" (headlines or list), whether a
// state came, the count and the code.
struct TabCompletion {
  std::string kind;
  bool hasState;
  // In the failed completions expected below the count is -1. An answer dropped for want of a
  // state still reports its real count.
  int64_t count, code;
  friend bool operator==(const TabCompletion&, const TabCompletion&) = default;
  // Gives fetch a fixed order to sort by. Fields compare left to right and false sorts before
  // true, so a headline failure without a state comes before a headline success, whichever arrived
  // first.
  friend bool operator<(const TabCompletion& a, const TabCompletion& b) {
    return std::tie(a.kind, a.hasState, a.count, a.code) < std::tie(b.kind, b.hasState, b.count, b.code);
  }
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TabCompletion. Without it a failed comparison would print raw bytes.
void PrintTo(const TabCompletion& c, std::ostream* os) {
  *os << "{" << c.kind << ", " << c.hasState << ", " << c.count << ", " << c.code << "}";
}

// Much of what a test sets up is process-wide: service settings, reachability, time zone,
// analytics, bundle info and the shared news state. The constructor installs it and the destructor
// takes it back, so a new global set here needs its reset there.
class NewsTabTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the fixture service has its address and
  // info_ holds the bundle's dictionary as it was before setPublishChannel changes it.
  NewsTabTest() {
    SportsServiceSettings settings;
    // Both hosts lead to the fixture, so a request to either one stays on the local machine.
    settings.resourceHost = service_.baseUrl();
    settings.stagingHost = service_.baseUrl();
    SportsServiceSettings::install(settings);
    SportsNetworkingDataManager::shareManager()->setUseDebugNetworkingInterface(false);
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
    setOnline(true);
    platform::ImageLoader::shared().reset();
    platform::Image::registerNamedImage("News_icon_image_loading", platform::Size{40, 40});
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    setPublishChannel("InHouse");

    // The recommended menu is not part of this answer, yet the tab shows it first, which makes
    // three menus. The empty name of menu 12 is deliberate: that menu gets a place and can be
    // fetched, but has no state.
    service_.setJson(kTabNewsMenus,
                     tabEnvelope(R"([{"id": 11, "name": "中超", "type": 2, "level": 1, "channelType": 3},
                                     {"id": 12, "name": "", "type": 2, "level": 1, "channelType": 4}])"));
    service_.setJson(kTabHeadlines, tabEnvelope(R"({"blockContent": [
        {"id": 501, "mobilePic": "http://img.test/h1.jpg", "title": "头条一"},
        {"id": 502, "mobilePic": "http://img.test/h2.jpg", "title": "头条二"}]})"));
    // Pages of 20 unless a page is given another size.
    const auto page = [this](const RecordedRequest& request, bool channel) {
      // The page number is worked back from the offset: start 40 is page 2. The handler relies on
      // the request carrying a start parameter.
      const int start = std::atoi(request.queryParameters.at("start").c_str());
      int count = 20;
      {
        // Taken for the lookup alone. setPageSize writes the map under the same mutex, so a test
        // can change a size while requests are being served.
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = pageSizes_.find(start / 20); it != pageSizes_.end()) count = it->second;
      }
      FixtureReply reply;
      // Channel ids are shifted by 1000 so that the two lists cannot be mistaken for each other:
      // start 40 begins at 41 for the recommended news and at 1041 for a channel.
      const std::string entries = tabEntries((channel ? 1000 : 0) + start + 1, count);
      // The two paths answer in different shapes: a channel wraps its entries in an object under
      // newsInfos, the recommended news is the bare array.
      reply.body = tabEnvelope(channel ? R"({"newsInfos": )" + entries + "}" : entries);
      return reply;
    };
    // The lambda page is local to the constructor, so the handlers keep copies of it. The copies
    // still reach pageSizes_ and mutex_ through this.
    service_.setHandler(kTabRecommend, [page](const RecordedRequest& r) { return page(r, false); });
    service_.setHandler(kTabChannel, [page](const RecordedRequest& r) { return page(r, true); });
  }
  ~NewsTabTest() override {
    // Work still queued on the main loop runs first, while the settings and overrides it may
    // depend on are in place. The resets below would otherwise pull them away from under it.
    platform::RunLoop::main().runUntilIdle();
    auto& global = VXGlobleVariate::sharedInstance();
    global.setNewsMenus({});
    global.setNewsCollectionStatus({});
    global.setNetworkStatus(VXGlobleVariate::kNetworkNone);
    platform::Bundle::mainBundle().setInfoDictionary(info_);
    ORAnalytics::resetForTesting();
    platform::ImageLoader::shared().reset();
    platform::Reachability::setStatusOverride(std::nullopt);
    platform::TimeZone::setDefaultTimeZone(std::nullopt);
    SportsServiceSettings::install(std::nullopt);
  }

  // The network state is kept in two places, the reachability override and the application's own
  // status, and both change together here. No notification is posted, so a test that wants the tab
  // to react has to post one itself.
  static void setOnline(bool online) {
    platform::Reachability::setStatusOverride(online ? platform::ReachableViaWiFi : platform::NotReachable);
    VXGlobleVariate::sharedInstance().setNetworkStatus(online ? VXGlobleVariate::kNetworkWiFi
                                                              : VXGlobleVariate::kNetworkNone);
  }
  void setPublishChannel(const std::string& channel) {
    // Starts from the saved dictionary and changes a copy, so info_ stays as it was for the
    // destructor, and a second call replaces the channel of the first.
    Value info = info_.isObject() ? info_ : Value::object();
    info.set("AXPublishChannelKey", channel);
    platform::Bundle::mainBundle().setInfoDictionary(info);
  }
  // Pages count from 0. A size holds for both news paths and stays until it is set again.
  void setPageSize(int page, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    pageSizes_[page] = count;
  }
  static void runUntil(const std::function<bool()>& done) {
    // ASSERT_TRUE needs a void function, and on a timeout it leaves just this helper: the calling
    // test carries on with the failure recorded. Going idle afterwards lets work queued behind the
    // awaited change finish too.
    ASSERT_TRUE(platform::RunLoop::main().runUntil(done, 20.0));
    platform::RunLoop::main().runUntilIdle();
  }
  size_t requestsTo(const std::string& path) const { return service_.requestsFor(path).size(); }
  std::vector<std::string> sent(const std::string& path, const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& request : service_.requestsFor(path)) {
      auto it = request.queryParameters.find(key);
      values.push_back(it == request.queryParameters.end() ? "<none>" : it->second);
    }
    return values;
  }

  // Shows a tab in a navigation controller of its own: it loads and asks
  // for its menus.
  std::shared_ptr<VXNewsViewController> show() {
    // The menus from the service may still be on their way when this returns. Tests that need them
    // wait for hasGetMenu, as showLoaded does.
    auto tab = std::make_shared<VXNewsViewController>();
    navigation_ = VXNavigationController::create(tab);
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    platform::RunLoop::main().runUntilIdle();
    return tab;
  }
  // A tab with the service's menus installed and its first page loaded.
  std::shared_ptr<VXNewsViewController> showLoaded() {
    auto tab = show();
    runUntil([&] { return tab->hasGetMenu(); });
    window_->layoutIfNeeded();
    // Time has to move on before the wait below. A page that has not begun its refresh has both
    // flags clear, so the wait would end at once with nothing loaded.
    platform::RunLoop::main().advance(0.31);
    auto page = tab->ccv()->pageAtIndexPath(IndexPath{0, 0});
    // A missing page is passed over here, and the tests that use the page assert it themselves.
    if (page) runUntil([&] { return !page->isHeaderRefresh() && !page->isFooterRefresh(); });
    return tab;
  }
  // States are keyed by menu name, and the name asked for must already have one.
  std::shared_ptr<VXCollectionCellStatus> state(const std::string& name) const {
    return VXGlobleVariate::sharedInstance().newsCollectionStatus().at(name);
  }
  // Reads the stored entries, not the table. No "NewsKey" yet and an empty list both give an empty
  // result, and an entry without an id shows as "?".
  static std::vector<std::string> rowIds(const VXCollectionCellStatus& status) {
    std::vector<std::string> ids;
    auto rows = status.flag()->data()->find("NewsKey");
    if (rows == status.flag()->data()->end()) return ids;
    for (const auto& row : rows->second) ids.push_back(newsOfRow(row)->newsId().value_or("?"));
    return ids;
  }
  // The completions of one fetch once there are calls of them, in a
  // stable order; `arrival`, when given, gets them in the order they came.
  static std::vector<TabCompletion> fetch(VXNewsViewController& tab, int64_t row, int64_t page, size_t calls,
                                          std::vector<TabCompletion>* arrival = nullptr) {
    // The completion shares ownership of the list, so one that arrives after this function has
    // returned still has somewhere to write.
    auto seen = std::make_shared<std::vector<TabCompletion>>();
    // The call is expected to return true in each use, even offline or for a row beyond the menus:
    // those failures are reported through the completion.
    EXPECT_TRUE(tab.addDataWithIndex(IndexPath{0, row}, 16, page, 20,
                                     [seen](bool headlines, const std::shared_ptr<VXCollectionCellStatus>& s,
                                            int64_t count, int64_t code) {
                                       seen->push_back({headlines ? "H" : "L", s != nullptr, count, code});
                                     }));
    // The wait ends at the expected number, but runUntil then drains the loop. A surplus
    // completion that arrives in that time lands in the list and makes the comparison fail.
    runUntil([&] { return seen->size() >= calls; });
    // Copied before the sort, which would lose the order of arrival.
    if (arrival != nullptr) *arrival = *seen;
    std::sort(seen->begin(), seen->end());
    return *seen;
  }
  // Covers the calls since the test began, because nothing clears them in between. Expected lists
  // therefore hold earlier events too, and their text depends on the key order of toJson.
  std::vector<std::string> events(const std::string& containing) const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      if (call.operation == "submitEvent" && call.argument.find(containing) != std::string::npos) {
        out.push_back(call.parameters.toJson());
      }
    }
    return out;
  }

  views_test::PhoneScreen phone_;
  // Members are built in this order and destroyed in reverse. The directory must exist before
  // home_ takes its path, and home_ gives the old home back before the directory goes.
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  views_test::MatchStore store_;
  testing_support::SportsFixture service_;
  views_test::ScopedFakePlayers players_;
  std::mutex mutex_;
  std::map<int, int> pageSizes_;
  // Saved before the constructor body sets a publish channel, and put back by the destructor.
  Value info_ = platform::Bundle::mainBundle().infoDictionary();
  // Shared with ORAnalytics, which records into the same object that events reads.
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<VXNavigationController> navigation_;
};

// ------------------------------------------------------------------- menus

TEST_F(NewsTabTest, MenusComeFromTheCacheThenTheServiceAndPagesStartFromTheStore) {
  const std::string menuLog = platform::documentsDirectory() + "/menuLog.plist";
  auto tab = showLoaded();
  EXPECT_EQ(tab->navigationItem()->titleView(), tab->categoriesView());
  EXPECT_FALSE(tab->navigationItem()->leftBarButtonItem());
  EXPECT_EQ(sent(kTabNewsMenus, "type"), std::vector<std::string>{"2"});
  std::vector<std::string> names;
  for (const auto& menu : tab->ccv()->itemArray()) names.push_back(menu->name().value_or("?"));
  EXPECT_EQ(names, (std::vector<std::string>{"推荐新闻", "中超", ""}));
  // No state for the menu without a name.
  EXPECT_EQ(VXGlobleVariate::sharedInstance().newsCollectionStatus().size(), 2u);
  EXPECT_EQ(state("中超")->cellType(), 5);
  // The recommended page loaded its headlines and its first entries.
  auto page = tab->ccv()->pageAtIndexPath(IndexPath{0, 0});
  ASSERT_TRUE(page);
  EXPECT_EQ(sent(kTabRecommend, "start"), std::vector<std::string>{"0"});
  EXPECT_EQ(requestsTo(kTabHeadlines), 1u);
  EXPECT_EQ(page->picsArray().size(), 2u);
  EXPECT_EQ(page->mTb()->numberOfRowsInSection(0), 20);
  // Ties the table's row height to what the cell computes for the same entry, so the two cannot
  // drift apart.
  EXPECT_EQ(page->mTb()->rectForRowAtIndexPath({0, 3})->size.height,
            VXNewsListTableCell::coculationCellHeightWithData(newsOfRow(page->dataDictionary()->at("NewsKey")[3])));
  EXPECT_TRUE(std::filesystem::exists(menuLog));
  EXPECT_TRUE(std::any_of(analytics_->calls.begin(), analytics_->calls.end(), [](const RecordedAnalyticsCall& c) {
    return c.operation == "didEnterPage" && c.argument == "新闻列表";
  }));

  // The next start, offline and published through the store: the cached
  // menus, with pages filled from the store and the headline archive, and
  // no menu log.
  std::filesystem::remove(menuLog);
  // The first start, under "InHouse", wrote the menu log, and it has just been removed. A file
  // found later could then come only from this start.
  setPublishChannel("AppStore");
  setOnline(false);
  service_.clearRequests();
  // show and not showLoaded: offline hasGetMenu stays false, and showLoaded would wait for it
  // until the timeout.
  auto next = show();
  names.clear();
  for (const auto& menu : next->ccv()->itemArray()) names.push_back(menu->name().value_or("?"));
  EXPECT_EQ(names, (std::vector<std::string>{"推荐新闻", "中超", ""}));
  // The menus are on screen while this is still false, which tells cached menus from those of the
  // service.
  EXPECT_FALSE(next->hasGetMenu());
  EXPECT_EQ(rowIds(*state("推荐新闻")).size(), 20u);
  EXPECT_EQ(state("推荐新闻")->picArray().size(), 2u);
  // The channel was not opened during the first start, so the store has no entries for it.
  EXPECT_TRUE(rowIds(*state("中超")).empty());
  EXPECT_FALSE(std::filesystem::exists(menuLog));
  // A second is longer than the delay after which a page fetch starts, so a fetch that was merely
  // postponed would show up in the count.
  platform::RunLoop::main().advance(1);
  EXPECT_EQ(service_.requestCount(), 0u);

  // Reachability coming back fetches the service's menus, then the page.
  setOnline(true);
  platform::NotificationCenter::defaultCenter().postNotificationName(
      platform::Reachability::kReachabilityChangedNotification, platform::Reachability::reachabilityForInternetConnection());
  runUntil([&] { return next->hasGetMenu(); });
  EXPECT_EQ(sent(kTabNewsMenus, "type"), std::vector<std::string>{"2"});
  platform::RunLoop::main().advance(0.31);
  runUntil([&] { return requestsTo(kTabRecommend) == 1; });
}

// Row 1 no longer exists once the list shrinks to one menu. The position is held in three places,
// the controller, the content view and the category bar, and each must return to row 0.
TEST_F(NewsTabTest, AShorterMenuListAfterASelectionFurtherRightShowsTheFirstMenu) {
  auto tab = showLoaded();
  tab->didSelectItemIndex(IndexPath{0, 1});
  platform::RunLoop::main().advance(0.61);
  runUntil([&] { return requestsTo(kTabChannel) == 1; });

  // The service now names no channel: only the recommended news is left.
  service_.setJson(kTabNewsMenus, tabEnvelope("[]"));
  service_.clearRequests();
  tab->getMenu(SportsCachePolicyNetworkElseCache);
  // The cached or previous list has three menus, so a size of 1 marks the arrival of the new
  // answer.
  runUntil([&] { return tab->ccv()->itemArray().size() == 1; });
  EXPECT_EQ(tab->selectedMenuIndexPath(), (IndexPath{0, 0}));
  EXPECT_EQ(tab->ccv()->indexPathOfShowCell(), (IndexPath{0, 0}));
  EXPECT_EQ(tab->categoriesView()->selelctedIndexPath(), (IndexPath{0, 0}));
  window_->layoutIfNeeded();
  platform::RunLoop::main().advance(0.31);
  auto page = tab->ccv()->pageAtIndexPath(IndexPath{0, 0});
  ASSERT_TRUE(page);
  runUntil([&] { return !page->isHeaderRefresh() && !page->isFooterRefresh(); });
  // Counted since clearRequests, so it shows that the reload did not fetch the channel that was
  // selected before.
  EXPECT_EQ(requestsTo(kTabChannel), 0u);
  // The event names the menu a tap belongs to, which shows that taps follow the corrected
  // selection. Row 0 of the recommended news is entry 1.
  page->mTb()->simulateTapRowAtIndexPath({0, 0});
  EXPECT_EQ(events("read_matchevent_news"), std::vector<std::string>{R"({"news_id":"1","page_name":"推荐新闻"})"});
}

// ------------------------------------------------------------------- fetches

TEST_F(NewsTabTest, FetchesAnswerPerRequestWithTheirCodes) {
  auto tab = showLoaded();
  // showLoaded has already asked for page 0, and the exact request lists below must not include
  // that.
  service_.clearRequests();
  using C = TabCompletion;
  // The recommended menu's first page completes for the headlines and for
  // the list; later pages for the list alone.
  EXPECT_EQ(fetch(*tab, 0, 0, 2), (std::vector<C>{{"H", true, 2, 1000}, {"L", true, 20, 1000}}));
  EXPECT_EQ(fetch(*tab, 0, 1, 1), (std::vector<C>{{"L", true, 20, 1000}}));
  // Page 0 replaced the 20 entries showLoaded had brought and page 1 was added to them: 20 + 20 =
  // 40, not 60.
  EXPECT_EQ(rowIds(*state("推荐新闻")).size(), 40u);
  // The day handed over is 1,880,000 s before now; the service sends none.
  EXPECT_EQ(sent(kTabRecommend, "start"), (std::vector<std::string>{"0", "20"}));
  EXPECT_EQ(requestsTo(kTabHeadlines), 1u);
  // A channel menu asks for its channel's news.
  EXPECT_EQ(fetch(*tab, 1, 2, 1), (std::vector<C>{{"L", true, 20, 1000}}));
  // The menu's channelType goes out as type and its id as id. The menu's own type, 2, is not what
  // is sent.
  EXPECT_EQ(sent(kTabChannel, "type"), std::vector<std::string>{"3"});
  EXPECT_EQ(sent(kTabChannel, "id"), std::vector<std::string>{"11"});
  EXPECT_EQ(sent(kTabChannel, "start"), std::vector<std::string>{"40"});
  // No earlier page of this channel was loaded, so page 2 stands at the front: 1000 + 40 + 1 =
  // 1041.
  EXPECT_EQ(rowIds(*state("中超")).front(), "1041");
  // A menu without a name is asked for, but its answer is dropped.
  EXPECT_EQ(fetch(*tab, 2, 0, 1), (std::vector<C>{{"L", false, 20, 1000}}));
  EXPECT_EQ(sent(kTabChannel, "id").back(), "12");
  // A page beyond the menus.
  EXPECT_EQ(fetch(*tab, 3, 0, 1), (std::vector<C>{{"L", false, -1, 1005}}));

  // A failing headline request shows the archived pictures, then fails.
  FixtureReply failure;
  failure.status = 500;
  service_.setReply(kTabHeadlines, failure);
  std::vector<C> arrival;
  // Three completions are expected: archived pictures, headline failure and list. The list path
  // still answers, so its page succeeds regardless of the headlines.
  EXPECT_EQ(fetch(*tab, 0, 0, 3, &arrival),
            (std::vector<C>{{"H", false, -1, 1002}, {"H", true, 2, 1000}, {"L", true, 20, 1000}}));
  // The list is a separate request and may finish before, between or after the headline
  // completions, so just the order of those two is compared.
  std::erase_if(arrival, [](const C& c) { return c.kind != "H"; });
  EXPECT_EQ(arrival, (std::vector<C>{{"H", true, 2, 1000}, {"H", false, -1, 1002}}));
  EXPECT_EQ(state("推荐新闻")->picArray().size(), 2u);

  // Offline: the toast, and nothing asked.
  setOnline(false);
  service_.clearRequests();
  // Offline there is a single completion, marked as headlines even though a channel menu was asked
  // for.
  EXPECT_EQ(fetch(*tab, 1, 0, 1), (std::vector<C>{{"H", false, -1, 1001}}));
  EXPECT_EQ(platform::Toast::shownMessages(), std::vector<std::string>{"网络似乎不给力，请稍后重试"});
  EXPECT_EQ(service_.requestCount(), 0u);
}

// One page object is followed through two rounds of paging. The channel's requests are not cleared
// until the offline part, so the list of starts covers both rounds.
TEST_F(NewsTabTest, PagesAppendUntilAnEmptyOrTheEighthPageAndAPullStartsOver) {
  auto tab = showLoaded();
  tab->didSelectItemIndex(IndexPath{0, 1});
  platform::RunLoop::main().advance(0.61);
  auto page = tab->ccv()->pageAtIndexPath(IndexPath{0, 1});
  ASSERT_TRUE(page);
  // Waits for both refresh controls, so it serves pulls and footer loads alike.
  const auto finish = [&] { runUntil([&] { return !page->isHeaderRefresh() && !page->isFooterRefresh(); }); };
  finish();
  EXPECT_EQ(page->mTb()->numberOfRowsInSection(0), 20);
  EXPECT_EQ(events("switch_appmenu"), std::vector<std::string>{R"({"menu_name":"中超","page_name":"新闻"})"});
  const auto foot = [&] {
    page->mTb()->refreshFooter()->simulateScrolledIntoView();
    // Lets the footer begin its refresh before finish looks at the flags, which would otherwise
    // still be clear and end the wait early.
    platform::RunLoop::main().runUntilIdle();
    finish();
  };
  // An empty page ends the paging.
  setPageSize(2, 0);
  // The first call brings page 1 and the list grows to 40. The second asks for page 2, gets
  // nothing and leaves it at 40.
  foot();
  foot();
  EXPECT_EQ(page->mTb()->numberOfRowsInSection(0), 40);
  EXPECT_TRUE(state("中超")->flag()->endRequest());
  EXPECT_TRUE(page->mTb()->refreshFooter()->isHidden());
  // A pull starts over at page 0 and replaces the list.
  setPageSize(2, 20);
  // Page 2 has its 20 entries back by now, so the second round can run past the point where the
  // first one ended.
  page->mTb()->refreshHeader()->simulatePullAndRelease(100);
  finish();
  EXPECT_EQ(page->mTb()->numberOfRowsInSection(0), 20);
  EXPECT_EQ(rowIds(*state("中超")).front(), "1001");
  // The eighth page (page 7) ends it, full as it is.
  for (int i = 1; i < 8; ++i) foot();
  EXPECT_EQ(sent(kTabChannel, "start"), (std::vector<std::string>{"0", "20", "40", "0", "20", "40", "60", "80",
                                                                     "100", "120", "140"}));
  EXPECT_EQ(rowIds(*state("中超")).size(), 160u);
  EXPECT_TRUE(page->mTb()->refreshFooter()->isHidden());

  // Offline, a pull says so and asks nothing.
  setOnline(false);
  service_.clearRequests();
  page->mTb()->refreshHeader()->simulatePullAndRelease(100);
  finish();
  EXPECT_EQ(platform::Toast::shownMessages(), std::vector<std::string>{"网络似乎不给力，请稍后重试"});
  EXPECT_EQ(service_.requestCount(), 0u);
  // The old entries survive a pull that cannot be served: the list is not emptied when the pull
  // begins.
  EXPECT_EQ(rowIds(*state("中超")).size(), 160u);
}

// ---------------------------------------------------------------------- taps

TEST_F(NewsTabTest, RowsAndPicturesOpenTheNewsPage) {
  auto tab = showLoaded();
  auto page = tab->ccv()->pageAtIndexPath(IndexPath{0, 0});
  ASSERT_TRUE(page);
  // A row: the entry's id and kind, named after the menu.
  page->mTb()->simulateTapRowAtIndexPath({0, 4});  // entry 5, kind 2
  auto news = std::dynamic_pointer_cast<VXNewsDetailViewController>(navigation_->topViewController());
  ASSERT_TRUE(news);
  EXPECT_EQ(news->vid(), "5");
  EXPECT_EQ(news->type(), 2u);
  EXPECT_FALSE(news->isNotify());
  EXPECT_TRUE(news->hidesBottomBarWhenPushed());
  EXPECT_EQ(news->newsSmallImageURL(), "http://img.test/5s.jpg");
  // Without animation the tab is on top again at once, so the next topViewController cannot be the
  // page just closed.
  navigation_->popToRootViewControllerAnimated(false);

  // A headline picture: type 1 with the focus id, at its position.
  page->collectionViewDidSelectItemAtIndexPath(*page->collctionV(), {0, 1});
  news = std::dynamic_pointer_cast<VXNewsDetailViewController>(navigation_->topViewController());
  ASSERT_TRUE(news);
  EXPECT_EQ(news->vid(), "502");
  EXPECT_EQ(news->type(), 1u);
  EXPECT_EQ(news->newsSmallImageURL(), "http://img.test/h2.jpg");
  navigation_->popToRootViewControllerAnimated(false);

  // On another menu, rows are named after it.
  tab->changedItemIndex(IndexPath{0, 1});
  EXPECT_EQ(tab->categoriesView()->selelctedIndexPath(), (IndexPath{0, 1}));
  // The entry is borrowed from the recommended page while the menu path names the channel. The
  // event must carry the channel's name, which shows that it comes from the menu path and not from
  // the entry.
  tab->VXContentViewDidSelectAtItemIndexPath(IndexPath{0, 1}, IndexPath{0, 0}, page->dataDictionary()->at("NewsKey")[0]);
  EXPECT_EQ(std::dynamic_pointer_cast<VXNewsDetailViewController>(navigation_->topViewController())->vid(), "1");
  EXPECT_EQ(events("read_matchevent_news"), (std::vector<std::string>{R"({"news_id":"5","page_name":"推荐新闻"})",
                                                                     R"({"news_id":"1","page_name":"中超"})"}));
  // Opening a picture is reported under an event of its own, which is why 502 is absent from the
  // list above.
  EXPECT_EQ(events("read_headline_news"),
            std::vector<std::string>{R"({"news_id":"502","page_name":"推荐新闻","position":1})"});
}

}  // namespace
