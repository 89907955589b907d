// The match tab's screen as the application shows it: the root of a
// navigation controller in a visible window, against the sports fixture on
// 127.0.0.1, on simulated time (2015-06-01 20:00 in GMT+8) with a
// reachability override.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/analytics/recording_provider_test_support.h"
#include "app/data/app_service.h"
#include "app/data/extension_data.h"
#include "app/data/sports_resource.h"
#include "app/match/match_test_support.h"
#include "app/match/vx_activity_view_controller.h"
#include "app/match/vx_competition_controller.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/match/vx_match_view_controller.h"
#include "app/views/player_view_test_support.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_user_singleton.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/window.h"

namespace {

using match_test::envelope;
using platform::IndexPath;
using platform::Rect;
using platform::Value;

constexpr const char* kTabMenuPath = "/sis-web/app/setting/getMenu";
constexpr const char* kTabLivePath = "/sis-web/app/match/getLiveMatch";
constexpr const char* kTabLeaguePath = "/sis-web/app/match/getAll";
constexpr const char* kTabScorePath = "/sis-web/app/match/getMatchStatusByMatchIds";
constexpr const char* kTabCampaignPath = "/sis-web/app/extension/getExtension";
constexpr const char* kTabMatchPath = "/sis-web/app/match/get";

// The service's match menus: a competition with a submenu, one without.
constexpr const char* kTabMenus =
    R"([{"id": 7, "name": "英超", "type": 1, "level": 1,
         "submenus": [{"id": 71, "name": "英超杯", "type": 1, "level": 2}]},
        {"id": 8, "name": "西甲", "type": 1, "level": 1}])";

// The JSON is put together by plain concatenation with nothing escaped, so the arguments must hold
// no quotes or backslashes.
std::string tabMatchJson(const std::string& id, const std::string& time, int state,
                         const std::string& gameType = "") {
  return R"({"id": ")" + id + R"(", "isVs": 1, "matchState": )" + std::to_string(state) + R"(, "matchTime": ")" +
         time + R"(", "gameSType": ")" + gameType + R"("})";
}

// A page of the live hall around today (2015-06-01): sections 05-30,
// 05-31, 06-01 (ended t3, live t1, not started t2) and 06-02.
std::string tabLiveHallPage() {
  // The order fixes the index paths the tests use: 06-01 is section 2 with t3, t1 and t2 as rows
  // 0, 1 and 2, so t2 is {2, 2}.
  std::string infos = tabMatchJson("o1", "2015-05-30 10:00:00", 1) + "," +
                      tabMatchJson("y1", "2015-05-31 22:00:00", 1) + "," +
                      tabMatchJson("t3", "2015-06-01 10:00:00", 2) + "," +
                      tabMatchJson("t1", "2015-06-01 19:00:00", 1) + "," + tabMatchJson("t2", "2015-06-01 21:00:00", 0);
  // The digit is appended to "1" to form the hour, giving 11:00 to 16:00. A count above 9 would
  // yield hours such as "110".
  for (int i = 1; i <= 6; ++i) infos += "," + tabMatchJson("m" + std::to_string(i), "2015-06-02 1" + std::to_string(i) + ":00:00", 0);
  return envelope(R"({"limit": 20, "position": 0, "matchInfos": [)" + infos + "]}");
}

// Joins the tab, its navigation controller, a window, the HTTP fixture and a recording analytics
// provider. A test first changes the canned answers it needs, then calls show() or
// showWithNetworkMenus(), and usually loadShownPage() after that. Simulated time moves through
// RunLoop::advance(), while runUntil() waits for fixture traffic without adding to that clock,
// which is why the tests can check delays to a hundredth of a second.
class MatchTabTest : public match_test::MatchScreensTest {
 protected:
  // The members below are already built when this body runs. The singletons are process-wide, so
  // they are reset before the provider is registered; resetting the analytics afterwards would
  // throw the registration away.
  MatchTabTest() {
    VXUserSingleton::resetForTesting();
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    platform::Image::registerNamedImage(VXMatchViewController::kRankingImage, platform::Size{60, 60});
    service_.setJson(kTabMenuPath, envelope(kTabMenus));
    service_.setJson(kTabLivePath, tabLiveHallPage());
    service_.setJson(kTabLeaguePath, envelope(R"({"limit": 20, "position": 0, "matchInfos": []})"));
    service_.setJson(kTabScorePath, envelope("[]"));
    // This campaign has status 0, so it is switched off. Tests that need an active one set or pass
    // their own record made by campaign().
    service_.setJson(kTabCampaignPath, envelope(R"([{"status": 0, "isAct": 1}])"));
  }
  ~MatchTabTest() override {
    // Queued work runs while the tab, window and provider still exist, since members are destroyed
    // after this body. Resetting the singletons first would let late callbacks write into the
    // state the next test starts from.
    platform::RunLoop::main().runUntilIdle();
    ORAnalytics::resetForTesting();
    VXUserSingleton::resetForTesting();
  }

  // Shows the tab in its navigation controller: the screen loads and asks
  // for its menus.
  void show() {
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    platform::RunLoop::main().runUntilIdle();
  }
  // Shows the tab and waits for the service's menus to be installed.
  void showWithNetworkMenus() {
    show();
    // hasGetMenu() turns true with the service's answer, not with cached menus, so this does not
    // return early when the store already holds a list.
    runUntil([&] { return tab_->hasGetMenu(); });
    window_->layoutIfNeeded();
  }
  // Lets the shown page start its first load (0.3 s) and waits for it.
  std::shared_ptr<VXMatchContentCollectionCell> loadShownPage() {
    // The page's load is scheduled 0.3 s after the menus are installed or the page changes.
    // Without this step isHeaderRefresh() could still be false because nothing has started, and
    // the wait below would end at once.
    platform::RunLoop::main().advance(0.31);
    auto page = tab_->ccv()->pageAtIndexPath(tab_->ccv()->indexPathOfShowCell());
    // Null means the shown index path has no page cell, so callers assert on the result before
    // they use it.
    if (!page) return nullptr;
    runUntil([&] { return !page->isHeaderRefresh(); });
    return page;
  }
  // The notification carries no network state of its own; setOnline() decides that. Posting while
  // offline is therefore a valid case, and it must cause no request.
  void postReachability() {
    platform::NotificationCenter::defaultCenter().postNotificationName(
        platform::Reachability::kReachabilityChangedNotification, monitor_);
    platform::RunLoop::main().runUntilIdle();
  }
  std::vector<std::string> menuNames() const {
    std::vector<std::string> names;
    for (const auto& menu : tab_->ccv()->itemArray()) names.push_back(menu->name().value_or(""));
    return names;
  }
  // Gives one string per score request, with the ids joined by commas as sent. A comparison
  // therefore checks the number of requests, the chosen matches and their order together.
  std::vector<std::string> sentIds() const {
    std::vector<std::string> ids;
    for (const auto& request : service_.requestsFor(kTabScorePath)) ids.push_back(request.queryParameters.at("ids"));
    return ids;
  }
  // Analytics calls as "operation argument" (events by identifier and
  // parameters in JSON).
  std::vector<std::string> analytics(const std::string& operation, const std::string& containing = "") const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      // An empty filter is found in every string, so the default lets each call of the operation
      // through.
      if (call.operation != operation || call.argument.find(containing) == std::string::npos) continue;
      out.push_back(call.argument + (call.parameters.isObject() ? " " + call.parameters.toJson() : ""));
    }
    return out;
  }
  std::shared_ptr<platform::ViewController> top() const { return navigation_->topViewController(); }
  // Builds the record through the same JSON factory that takes a dictionary, with the flags as 1
  // or 0. Mind the order of the two booleans: isAct comes first, then status.
  std::shared_ptr<ExtensionData> campaign(bool isAct, bool status, const std::string& matchId = "") {
    auto json = Value::object();
    json.set("isAct", isAct ? 1 : 0);
    json.set("status", status ? 1 : 0);
    json.set("matchId", matchId);
    return ExtensionData::createExtensionDataWithJsonDic(json);
  }

  // Members are built in this order and destroyed in reverse. The fake players therefore exist
  // before the screens and outlast them, and tab_ has to stay above navigation_, whose initializer
  // uses it as root.
  views_test::ScopedFakePlayers players_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<platform::Reachability> monitor_ = platform::Reachability::reachabilityForInternetConnection();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<VXMatchViewController> tab_ = std::make_shared<VXMatchViewController>();
  std::shared_ptr<VXNavigationController> navigation_ = VXNavigationController::create(tab_);
};

// ------------------------------------------------------------------- menus

TEST_F(MatchTabTest, AFirstStartOfflineWaitsForReachabilityThenLoadsThePageAndStartsTheScores) {
  setOnline(false);
  show();
  ASSERT_TRUE(tab_->categoriesView());
  EXPECT_EQ(tab_->navigationItem()->titleView(), tab_->categoriesView());
  EXPECT_FALSE(tab_->navigationItem()->leftBarButtonItem());
  // 70 s is longer than the 3.0 s start delay plus one 60 s tick, so a load or timer scheduled
  // without menus would show up in the checks below.
  platform::RunLoop::main().advance(70);
  EXPECT_TRUE(menuNames().empty());
  EXPECT_EQ(tab_->selectedMenuIndexPath(), (IndexPath{0, 0}));
  EXPECT_FALSE(tab_->refreshScoreTimer());
  EXPECT_EQ(service_.requestCount(), 0u);
  postReachability();  // still unreachable
  EXPECT_EQ(service_.requestCount(), 0u);

  setOnline(true);
  postReachability();
  runUntil([&] { return tab_->hasGetMenu(); });
  EXPECT_EQ(service_.requestsFor(kTabMenuPath).at(0).queryParameters.at("type"), "1");
  // The service names two top-level menus, yet three are shown: the live hall is put in front, and
  // the submenu 英超杯 gets no entry of its own.
  EXPECT_EQ(menuNames(), (std::vector<std::string>{"直播大厅", "英超", "西甲"}));
  EXPECT_EQ(tab_->categoriesView()->categories().size(), 3u);
  EXPECT_EQ(VXGlobleVariate::sharedInstance().matchCollectionStatus().size(), 3u);
  // The shown page loads 0.3 s after the installation.
  platform::RunLoop::main().advance(0.29);
  EXPECT_EQ(requestsTo(kTabLivePath), 0u);
  auto page = loadShownPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(requestsTo(kTabLivePath), 1u);
  EXPECT_EQ(page->mTb()->numberOfSections(), 4);
  // The score refresh starts 3.0 s after it, and ticks every 60 s.
  platform::RunLoop::main().advance(2.39);
  // The clock stands at 0.29 + 0.31 + 2.39 = 2.99 s after the installation, just short of 3.0 s.
  // The next 0.02 s crosses it.
  EXPECT_FALSE(tab_->refreshScoreTimer());
  platform::RunLoop::main().advance(0.02);
  ASSERT_TRUE(tab_->refreshScoreTimer());
  EXPECT_EQ(tab_->refreshScoreTimer()->timeInterval(), 60.0);
  platform::RunLoop::main().advance(60);
  runUntil([&] { return requestsTo(kTabScorePath) == 1; });

  // Once the service's menus have come, reachability asks for none.
  postReachability();
  // The count is still the one request made when the network came back, although reachability has
  // been posted again.
  EXPECT_EQ(requestsTo(kTabMenuPath), 1u);
}

// Covers two installations in a row, first from the cache and then from the service. The cached
// one shows the menus but must start neither the page load nor the score refresh, or both would
// run twice.
TEST_F(MatchTabTest, CachedMenusInstallFirstAndOnlyTheServicesInstallationLoads) {
  // The menus of an earlier run are in the store.
  bool stored = false;
  SportsResource::sharedResource()->appService()->appMenusWithType(
      AppMenuTypeMatch, SportsCachePolicyNetworkElseCache, nullptr,
      [&](const std::optional<SportsList<MenuItem>>&) { stored = true; }, nullptr);
  // The priming request has to finish before the log is cleared and the blocking handler set;
  // otherwise it would be counted below or get stuck in the handler.
  runUntil([&] { return stored; });
  service_.clearRequests();
  // The service's answer waits until the test lets it go.
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by more than one request, which a
  // plain future does not allow.
  std::shared_future<void> released = release.get_future().share();
  service_.setHandler(kTabMenuPath, [released](const testing_support::RecordedRequest&) {
    // This waits in real time, outside the simulated clock, so advancing the run loop cannot let
    // the answer go. The limit keeps the handler from blocking forever.
    released.wait_for(std::chrono::seconds(20));
    testing_support::FixtureReply reply;
    reply.body = envelope(kTabMenus);
    return reply;
  });

  show();
  EXPECT_EQ(menuNames(), (std::vector<std::string>{"直播大厅", "英超", "西甲"}));
  const auto cachedState = VXGlobleVariate::sharedInstance().matchCollectionStatus().at("英超");
  // 5 s is past both the 0.3 s page load and the 3.0 s score start, so the silence shows that
  // neither was scheduled.
  platform::RunLoop::main().advance(5);
  EXPECT_EQ(requestsTo(kTabLivePath), 0u);
  EXPECT_FALSE(tab_->refreshScoreTimer());

  release.set_value();
  runUntil([&] { return tab_->hasGetMenu(); });
  // The names are the same in both lists, but the service's installation still puts in a new state
  // object. State taken from the map before an installation must not be used as the current one
  // afterwards.
  EXPECT_NE(VXGlobleVariate::sharedInstance().matchCollectionStatus().at("英超"), cachedState);
  ASSERT_TRUE(loadShownPage());
  EXPECT_EQ(requestsTo(kTabLivePath), 1u);
  platform::RunLoop::main().advance(3);
  EXPECT_TRUE(tab_->refreshScoreTimer());
}

// ---------------------------------------------------------- ranking button

TEST_F(MatchTabTest, TheRankingButtonFollowsTheMenusSubmenusAndOpensTheSelectedBoards) {
  showWithNetworkMenus();
  auto button = tab_->detailBtn();
  const Rect bounds = tab_->view()->bounds();
  // The side of 60 matches the size of the image registered in the constructor, and the button
  // sits in the bottom right corner of the view.
  EXPECT_EQ(button->frame(), Rect(bounds.size.width - 60, bounds.size.height - 60, 60, 60));
  EXPECT_EQ(button->backgroundImageForState(platform::ControlStateNormal)->name(), "match_icon_ranking");
  EXPECT_EQ(button->alpha(), 0);

  // A tap on a competition with submenus fades the button in over 0.3 s.
  tab_->didSelectItemIndex(IndexPath{0, 1});
  EXPECT_EQ(tab_->selectedMenuIndexPath(), (IndexPath{0, 1}));
  EXPECT_EQ(tab_->ccv()->indexPathOfShowCell(), (IndexPath{0, 1}));
  platform::RunLoop::main().advance(0.29);
  // The alpha read here keeps its old value until the animation ends, so it is still 0 at 0.29 s
  // and becomes 1 at 0.31 s.
  EXPECT_EQ(button->alpha(), 0);
  platform::RunLoop::main().advance(0.02);
  EXPECT_EQ(button->alpha(), 1);
  button->simulateTap();
  auto boards = std::dynamic_pointer_cast<VXCompetitionController>(top());
  ASSERT_TRUE(boards);
  EXPECT_EQ(boards->matchMenu()->name(), "英超");
  EXPECT_TRUE(boards->hidesBottomBarWhenPushed());
  navigation_->popViewControllerAnimated(false);

  // A swipe to a menu without submenus fades it out.
  tab_->changedItemIndex(IndexPath{0, 2});
  EXPECT_EQ(tab_->categoriesView()->selelctedIndexPath(), (IndexPath{0, 2}));
  platform::RunLoop::main().advance(0.29);
  EXPECT_EQ(button->alpha(), 1);
  platform::RunLoop::main().advance(0.02);
  EXPECT_EQ(button->alpha(), 0);
  // Tap and swipe report the same event, once per menu change, with the name of the menu that was
  // reached.
  EXPECT_EQ(analytics("submitEvent", "switch_appmenu"),
            (std::vector<std::string>{R"(iosapp.switch_appmenu {"menu_name":"英超","page_name":"比赛"})",
                                      R"(iosapp.switch_appmenu {"menu_name":"西甲","page_name":"比赛"})"}));
}

// ---------------------------------------------------------------- row taps

TEST_F(MatchTabTest, AMatchRowOpensTheCampaignPageOnlyForASignedOutUsersNotEndedLeagueMatch) {
  showWithNetworkMenus();
  enum Opens { Campaign, Detail };
  struct Row {
    const char* name;
    const char* gameType;
    int state;
    bool signedIn;
    int campaignStatus;  // -1: no campaign record
    Opens opens;
  } rows[] = {
      {"signed out, not started, campaign on", "英超", 0, false, 1, Campaign},
      {"a live match has not ended either", "英超", 1, false, 1, Campaign},
      {"ended", "英超", 2, false, 1, Detail},
      {"signed in", "英超", 0, true, 1, Detail},
      {"campaign off", "英超", 0, false, 0, Detail},
      {"no campaign record", "英超", 0, false, -1, Detail},
      {"another competition", "西甲", 0, false, 1, Detail},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the screens would pile up and the check for exactly two controllers would fail
    // from the second row on.
    navigation_->popToRootViewControllerAnimated(false);
    VXUserSingleton::userSingleton()->setLoginState(row.signedIn);
    tab_->setActivityData(row.campaignStatus < 0 ? nullptr : campaign(true, row.campaignStatus == 1));
    auto match = store_.match(tabMatchJson("r" + std::to_string(++n), "2015-06-01 21:00:00", row.state, row.gameType));
    // The index paths are the same for every row, so the outcome can't come from the selected
    // menu; the match's own game type decides, as the last row shows.
    tab_->VXContentViewDidSelectAtItemIndexPath(IndexPath{0, 1}, IndexPath{0, 0}, VXRowModel(match));
    EXPECT_EQ(tab_->selectedMatch(), match);
    ASSERT_EQ(navigation_->viewControllers().size(), 2u);
    EXPECT_TRUE(top()->hidesBottomBarWhenPushed());
    if (row.opens == Campaign) {
      auto page = std::dynamic_pointer_cast<VXActivityViewController>(top());
      ASSERT_TRUE(page);
      EXPECT_EQ(page->matchObject(), match);
      EXPECT_EQ(page->extensionData(), tab_->activityData());
    } else {
      auto detail = std::dynamic_pointer_cast<VXMatchDetailController>(top());
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->match(), match);
      EXPECT_EQ(detail->fromType(), MatchDetailFromList);
    }
  }
}

TEST_F(MatchTabTest, TheBannerOpensTheCampaignOrItsMatchOnceFetched) {
  showWithNetworkMenus();
  // A campaign banner opens the campaign page with the record alone.
  auto record = campaign(true, true, "b0");
  tab_->VXContentViewDidSelectAtItemIndexPath(IndexPath{0, 0}, IndexPath{0, 1}, VXRowModel(record));
  auto page = std::dynamic_pointer_cast<VXActivityViewController>(top());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->extensionData(), record);
  EXPECT_FALSE(page->matchObject());
  navigation_->popToRootViewControllerAnimated(false);
  // Waiting here keeps the page's late request for b0 out of the counts that follow the clearing
  // of the log.
  runUntil([&] { return requestsTo(kTabMatchPath) == 1; });  // the page's own fetch of its match
  service_.clearRequests();

  // A plain banner opens its match's detail once the match has come (always
  // from the network); without a network nothing happens.
  setOnline(false);
  tab_->VXContentViewDidSelectAtItemIndexPath(IndexPath{0, 0}, IndexPath{0, 1}, VXRowModel(campaign(false, true, "b1")));
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(navigation_->viewControllers().size(), 1u);
  setOnline(true);
  // b2 fails with a 500 and b3 succeeds, so a detail screen showing b3 proves that a failed fetch
  // opens nothing and does not block the next tap.
  service_.setHandler(kTabMatchPath, [](const testing_support::RecordedRequest& request) {
    testing_support::FixtureReply reply;
    if (request.queryParameters.at("id") == "b3") {
      reply.body = envelope(tabMatchJson("b3", "2015-06-01 21:00:00", 0));
    } else {
      reply.status = 500;
    }
    return reply;
  });
  tab_->VXContentViewDidSelectAtItemIndexPath(IndexPath{0, 0}, IndexPath{0, 1}, VXRowModel(campaign(false, true, "b2")));
  runUntil([&] { return requestsTo(kTabMatchPath) == 1; });
  tab_->VXContentViewDidSelectAtItemIndexPath(IndexPath{0, 0}, IndexPath{0, 1}, VXRowModel(campaign(false, true, "b3")));
  // The wait above ends when b2's request arrives, and b3 has just been asked for, so nothing may
  // be pushed yet: the detail screen waits for the answer.
  EXPECT_EQ(navigation_->viewControllers().size(), 1u);
  runUntil([&] { return navigation_->viewControllers().size() == 2; });
  auto detail = std::dynamic_pointer_cast<VXMatchDetailController>(top());
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->match()->matchId(), "b3");
  EXPECT_EQ(detail->fromType(), MatchDetailFromList);
  std::vector<std::string> asked;
  for (const auto& request : service_.requestsFor(kTabMatchPath)) asked.push_back(request.queryParameters.at("id"));
  // Just the first two requests are compared, which leaves room for later ones from the opened
  // detail screen. b1 is missing because it was tapped offline.
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 2), (std::vector<std::string>{"b2", "b3"}));

  // Any other row opens nothing.
  navigation_->popToRootViewControllerAnimated(false);
  tab_->VXContentViewDidSelectAtItemIndexPath(IndexPath{0, 0}, IndexPath{0, 0}, VXRowModel(std::string("x")));
  EXPECT_EQ(navigation_->viewControllers().size(), 1u);
}

// ----------------------------------------------------------- score refresh

TEST_F(MatchTabTest, TheScoreTickAsksForTodaysAndYesterdaysUnfinishedMatchesUntilTheMenuChanges) {
  showWithNetworkMenus();
  auto page = loadShownPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(analytics("didEnterPage"), std::vector<std::string>{"比赛列表"});
  platform::RunLoop::main().advance(3);
  ASSERT_TRUE(tab_->refreshScoreTimer());

  // A match that joined the list since the last reload shows once the
  // answer has come.
  auto live = VXGlobleVariate::sharedInstance().matchCollectionStatus().at("直播大厅")->flag();
  const auto today = live->sectionTitles()[2];
  ASSERT_EQ(today, "2015-06-01");
  (*live->data())[today].emplace_back(store_.match(tabMatchJson("t9", "2015-06-01 22:00:00", 0)));
  // The match was added straight to the list behind the table, without a reload, so the table
  // still reports its old three rows.
  EXPECT_EQ(page->mTb()->numberOfRowsInSection(2), 3);
  // The refresh goes on while another screen covers the tab.
  navigation_->pushViewController(std::make_shared<platform::ViewController>(), false);
  EXPECT_EQ(analytics("didLeavePage"), std::vector<std::string>{"比赛列表"});
  EXPECT_EQ(analytics("submitTimingEvent"), std::vector<std::string>{"iosapp.live_match_room_session"});
  for (const auto& call : analytics_->calls) {
    if (call.operation == "submitTimingEvent") {
      // The session lasted 0.31 s in loadShownPage() plus the 3 s advanced after it. The tolerance
      // absorbs floating-point rounding.
      EXPECT_NEAR(call.duration, 3.31, 1e-6);
    }
  }
  // 3.31 + 59.7 = 63.01 s after the installation, just past the first tick at 3.0 + 60 s.
  platform::RunLoop::main().advance(59.7);
  runUntil([&] { return requestsTo(kTabScorePath) == 1; });
  // t3 has ended, o1 is two days old and m1 to m6 are tomorrow's, so they are left out. Today's
  // matches come before yesterday's y1.
  EXPECT_EQ(sentIds(), std::vector<std::string>{"t1,t2,t9,y1"});
  // The score answer is an empty list, yet the table reloads and picks up t9 as its fourth row.
  runUntil([&] { return page->mTb()->numberOfRowsInSection(2) == 4; });
  navigation_->popViewControllerAnimated(false);
  window_->layoutIfNeeded();

  // A channel tap stops it; a swipe would too.
  tab_->didSelectItemIndex(IndexPath{0, 1});
  EXPECT_FALSE(tab_->refreshScoreTimer());
  platform::RunLoop::main().advance(0.3);
  ASSERT_TRUE(loadShownPage());
  // Three tick intervals pass on the new menu without a request, so the timer is really stopped
  // and has not merely been dropped by the accessor.
  platform::RunLoop::main().advance(180);
  EXPECT_EQ(requestsTo(kTabScorePath), 1u);

  // The next network installation starts it again on the selected menu,
  // whose list holds no unfinished match of today or yesterday.
  service_.setJson(kTabLeaguePath,
                   envelope(R"({"limit": 20, "position": 0, "matchInfos": [)" +
                            tabMatchJson("e1", "2015-06-01 10:00:00", 2) + "," +
                            tabMatchJson("f1", "2015-06-03 10:00:00", 0) + "]}"));
  const auto before = VXGlobleVariate::sharedInstance().matchCollectionStatus().at("英超");
  setOnline(false);
  platform::NotificationCenter::defaultCenter().postNotificationName("refreshLiveRoomFromZero");
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(requestsTo(kTabMenuPath), 1u);
  setOnline(true);
  platform::NotificationCenter::defaultCenter().postNotificationName("refreshLiveRoomFromZero");
  // hasGetMenu() has been true since the first installation and can't signal the second one, so
  // the wait looks for the replaced state object instead.
  runUntil([&] { return VXGlobleVariate::sharedInstance().matchCollectionStatus().at("英超") != before; });
  EXPECT_EQ(tab_->selectedMenuIndexPath(), (IndexPath{0, 1}));
  ASSERT_TRUE(loadShownPage());
  EXPECT_EQ(requestsTo(kTabLeaguePath), 2u);
  platform::RunLoop::main().advance(63);
  EXPECT_TRUE(tab_->refreshScoreTimer());
  // The timer runs and its tick at 63 s has passed, but e1 has ended and f1 is two days ahead.
  // With no ids to ask for, no request is sent.
  EXPECT_EQ(requestsTo(kTabScorePath), 1u);
}

// --------------------------------------------------------------- relocation

TEST_F(MatchTabTest, StartOrderMatchBringsBackTheLiveHallsNotEndedListAtItsFirstNotStartedMatch) {
  showWithNetworkMenus();
  auto page = loadShownPage();
  ASSERT_TRUE(page);
  auto state = VXGlobleVariate::sharedInstance().matchCollectionStatus().at("直播大厅");
  const double firstNotStarted = page->mTb()->rectForRowAtIndexPath({2, 2})->origin.y;  // t2
  // With an offset of 0 the later comparisons would pass even if the list had never been scrolled.
  ASSERT_GT(firstNotStarted, 0);

  // On the live hall: back to its not-ended list, without paging.
  page->endedButton()->simulateTap();
  runUntil([&] { return !page->isHeaderRefresh(); });
  ASSERT_TRUE(state->chooseHasEndedMatch());
  platform::NotificationCenter::defaultCenter().postNotificationName("startOrderMatch");
  // The checks follow the post directly, with no turn of the run loop between them, so they also
  // require that the observer does its work synchronously.
  EXPECT_FALSE(state->chooseHasEndedMatch());
  EXPECT_TRUE(page->notEndedButton()->isSelected());
  EXPECT_EQ(page->mTb()->contentOffset().y, firstNotStarted);
  EXPECT_EQ(tab_->ccv()->indexPathOfShowCell(), (IndexPath{0, 0}));

  // From another menu: pages to the live hall and stops the score refresh.
  page->mTb()->setContentOffset(platform::Point{0, 0});
  tab_->didSelectItemIndex(IndexPath{0, 2});
  platform::RunLoop::main().advance(1);
  window_->layoutIfNeeded();
  // Called by hand because just 1.31 s have passed since the installation, short of the 3.0 s
  // after which the refresh starts on its own.
  tab_->refreshScore();
  platform::NotificationCenter::defaultCenter().postNotificationName("startOrderMatch");
  EXPECT_EQ(tab_->selectedMenuIndexPath(), (IndexPath{0, 0}));
  EXPECT_EQ(tab_->ccv()->indexPathOfShowCell(), (IndexPath{0, 0}));
  EXPECT_EQ(tab_->categoriesView()->selelctedIndexPath(), (IndexPath{0, 0}));
  EXPECT_FALSE(tab_->refreshScoreTimer());
  // The page cell for the live hall has to be laid out before it can be looked up. It is fetched
  // anew because the cell may differ from the earlier one, while the state behind it must be the
  // same.
  window_->layoutIfNeeded();
  auto shown = tab_->ccv()->pageAtIndexPath(IndexPath{0, 0});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status(), state);
  EXPECT_EQ(shown->mTb()->contentOffset().y, firstNotStarted);
}

// The selected item 2 no longer exists once the list has shrunk to one entry. The bar, the pages
// and the stored selection must all return to item 0, or later lookups by the old index would run
// past the end.
TEST_F(MatchTabTest, AShorterMenuListAfterASelectionFurtherRightFallsBackToTheFirstMenu) {
  showWithNetworkMenus();
  tab_->didSelectItemIndex(IndexPath{0, 2});
  platform::RunLoop::main().advance(1);
  // The league page's request has to arrive before the log is cleared, or it would break the count
  // of zero further down.
  runUntil([&] { return requestsTo(kTabLeaguePath) == 1; });

  // The service now names no competition: only the live hall is left.
  service_.setJson(kTabMenuPath, envelope("[]"));
  service_.clearRequests();
  platform::NotificationCenter::defaultCenter().postNotificationName("refreshLiveRoomFromZero");
  runUntil([&] { return menuNames().size() == 1; });
  EXPECT_EQ(tab_->selectedMenuIndexPath(), (IndexPath{0, 0}));
  EXPECT_EQ(tab_->ccv()->indexPathOfShowCell(), (IndexPath{0, 0}));
  platform::RunLoop::main().advance(0.3);
  EXPECT_EQ(tab_->categoriesView()->selelctedIndexPath(), (IndexPath{0, 0}));
  // The live hall loads, ticks refresh it, and its boards open.
  ASSERT_TRUE(loadShownPage());
  platform::RunLoop::main().advance(63);
  runUntil([&] { return requestsTo(kTabScorePath) == 1; });
  EXPECT_EQ(sentIds(), std::vector<std::string>{"t1,t2,y1"});
  EXPECT_EQ(requestsTo(kTabLeaguePath), 0u);
  // Called directly instead of through a tap, since the button starts out at alpha 0 on the live
  // hall. The menu it opens must come from the corrected selection.
  tab_->detailCompetely();
  auto boards = std::dynamic_pointer_cast<VXCompetitionController>(top());
  ASSERT_TRUE(boards);
  EXPECT_EQ(boards->matchMenu()->name(), "直播大厅");
}

}  // namespace
