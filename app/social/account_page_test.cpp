// The account page in the tab bar, against the sports fixture on 127.0.0.1,
// on simulated time and a 320 x 568 screen.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/analytics/recording_provider_test_support.h"
#include "app/match/match_screens.h"
#include "app/match/match_test_support.h"
#include "app/match/vx_activity_view_controller.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/social/vx_account_view_controller.h"
#include "app/social/vx_app_about_view_controller.h"
#include "app/social/vx_app_feedback_view_controller.h"
#include "app/views/vx_alert_view.h"
#include "app/views/vx_load_more_cell.h"
#include "app/views/vx_match_screens.h"
#include "app/views/vx_match_table_view_cell.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/application.h"
#include "platform/app/social_service.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/toast.h"
#include "platform/ui/window.h"
#include "testing/temp_dir.h"

namespace {

using match_test::envelope;
using platform::IndexPath;
using platform::Rect;

// The fixture's constructor answers both paths with an empty list, so a test that sets nothing
// gets no campaign and no state change. A test calls setJson again to replace an answer before the
// request it cares about goes out.
constexpr const char* kCampaignPath = "/sis-web/app/extension/getExtension";
constexpr const char* kStatusPath = "/sis-web/app/match/getMatchStatusByMatchIds";

// Splices the arguments into the JSON without escaping, so they must not contain quotes or
// backslashes. The states follow from the section titles checked below: 0 is not started, 1 is
// live and 2 is ended. The record carries no subscription flag, so store_.match() alone leaves a
// match off the page until subscribe() runs.
std::string subscribedMatch(const std::string& id, int state, const std::string& time,
                            const std::string& competition = "中超") {
  return R"({"id": ")" + id + R"(", "isVs": 1, "name": "比赛)" + id + R"(", "matchState": )" + std::to_string(state) +
         R"(, "matchTime": ")" + time + R"(", "gameSType": ")" + competition + R"("})";
}

// Tests first put matches in the store with subscribe(), then call open(), then use settle() or
// runUntil() before reading the table. page_ and navigation_ are null until open(), so the table
// helpers must not be called earlier. The user, reply, analytics and social objects are shared by
// the whole process, which is why they are reset both before and after a test.
class AccountPageTest : public match_test::MatchScreensTest {
 protected:
  // Analytics is reset before the recorder is registered, since the other order would drop the
  // recorder. The two empty answers must be in place before open(), because the page asks for
  // match states while it loads. The images are registered by name because tests compare an
  // image's name, such as the default head's.
  AccountPageTest() {
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    platform::SocialService::shared().reset();
    for (const char* name : {"me_icon_head_default", "me_logout_bgImage", "me_logout_icon_exit", "me_btn_green_2",
                             "me_btn_green", "me_match_delete"}) {
      platform::Image::registerNamedImage(name, platform::Size{20, 20});
    }
    service_.setJson(kCampaignPath, envelope("[]"));
    service_.setJson(kStatusPath, envelope("[]"));
    installMatchScreens();
  }
  // The run loop is drained while the fixture's members still exist, so queued work does not run
  // after they are gone. Removing this object as observer drops the block that the placeholder
  // test adds, which holds a reference to that test's local counter.
  ~AccountPageTest() override {
    platform::AlertView::dismissAllForTesting();
    platform::RunLoop::main().runUntilIdle();
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    VXMatchScreens::install(nullptr);
    platform::SocialService::shared().reset();
    ORAnalytics::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    VXUserSingleton::resetForTesting();
  }

  // Subscribing finishes through a callback, so this runs the loop until the callback has come.
  // Its result is ignored, so a refused subscription would show up later as a missing row. The
  // returned pointer is the stored record, which lets a test check isSubscribeValue() after the
  // page has changed it.
  std::shared_ptr<Match> subscribe(const std::string& json) {
    auto match = store_.match(json);
    bool done = false;
    Match::subscribeToMatch(match, [&done](bool) { done = true; });
    runUntil([&] { return done; });
    return match;
  }
  // The page as the third tab of a tab bar in a window, shown.
  void open() {
    // Two blank controllers fill tabs 0 and 1 so that the page sits at index 2 and a jump to the
    // first tab can be seen. Layout runs twice: the first pass builds the page, the run loop then
    // handles the work this queued, and the second pass lays out whatever that work changed.
    page_ = std::make_shared<VXAccountViewController>();
    navigation_ = VXNavigationController::create(page_);
    tabs_->setViewControllers({std::make_shared<platform::ViewController>(),
                               std::make_shared<platform::ViewController>(), navigation_});
    tabs_->setSelectedIndex(2);
    window_->setRootViewController(tabs_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    platform::RunLoop::main().runUntilIdle();
    window_->layoutIfNeeded();
  }
  // Runs until the page has regrouped after a status answer or a change.
  void settle() {
    platform::RunLoop::main().runUntilIdle();
    window_->layoutIfNeeded();
  }
  platform::TableView& table() const { return *page_->tableView(); }
  // Gives an empty string when the section has no header, so it can be polled before the section
  // exists. The cast is unchecked, so the header's first subview has to stay the title label.
  std::string sectionText(int64_t section) const {
    auto header = table().headerViewForSection(section);
    return header ? std::static_pointer_cast<platform::Label>(header->subviews().at(0))->text() : "";
  }
  // An empty string means that there is no match cell at the path, that the cell has no model, or
  // that the model has no id.
  std::string matchIdAt(const IndexPath& path) const {
    auto cell = std::dynamic_pointer_cast<VXMatchTableViewCell>(table().cellForRowAtIndexPath(path));
    return cell && cell->model() ? cell->model()->matchId().value_or("") : "";
  }
  // Lists the rows from top to bottom as match ids, with "more" for a row that has none. A folded
  // section with n1 on top reads {"n1", "more"}. A match cell without a model would read "more"
  // too, so the grouping test also checks the unfold row's type.
  std::vector<std::string> rowsOfSection(int64_t section) const {
    std::vector<std::string> rows;
    for (int64_t r = 0; r < table().numberOfRowsInSection(section); ++r) {
      const std::string id = matchIdAt(IndexPath{section, r});
      rows.push_back(id.empty() ? "more" : id);
    }
    return rows;
  }
  // Keeps the recorded order and repeats, so comparing the whole list also proves that no extra
  // call was made. The calls' parameters are left out.
  std::vector<std::string> analytics(const std::string& operation) const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      if (call.operation == operation) out.push_back(call.argument);
    }
    return out;
  }
  // Share type 0 stands for an account sign-in and another value for a social one: signIn(6) sets
  // the third-party flag, signIn(0) clears it. saveSelf() comes last so that the archive holds the
  // complete record. The page is not told, so tests call viewWillAppear() afterwards to make it
  // read the user again.
  void signIn(int shareType) {
    auto user = VXUserSingleton::userSingleton();
    user->setUserId("u-1");
    user->setNickName("小王");
    user->setAvatar("http://img.test/wang.jpg");
    user->setThirdLogin(shareType != 0);
    user->setShareType(shareType);
    user->setLoginState(true);
    user->saveSelf();
  }

  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::TabBarController> tabs_ = std::make_shared<platform::TabBarController>();
  std::shared_ptr<VXNavigationController> navigation_;
  std::shared_ptr<VXAccountViewController> page_;
};

TEST_F(AccountPageTest, NoSubscriptionsShowThePlaceholderWhoseButtonOpensTheMatchTab) {
  int startOrders = 0;
  platform::NotificationCenter::defaultCenter().addObserver(this, "startOrderMatch", nullptr,
                                                            [&](const platform::Notification&) { ++startOrders; });
  open();
  EXPECT_EQ(table().numberOfSections(), 0);
  auto header = std::dynamic_pointer_cast<VXAccountHeaderView>(table().tableHeaderView());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->frame(), Rect(0, 0, 320, 150));
  EXPECT_EQ(header->messageLabel()->text(), "您还没有预约比赛");
  EXPECT_EQ(header->beginButton()->currentTitle(), "开始预约");
  // 60 + 200 + 60 = 320, so the button is centred on the screen.
  EXPECT_EQ(header->beginButton()->frame(), Rect(60, 74, 200, 36));
  EXPECT_EQ(requestsTo(kStatusPath), 0u);  // nothing to refresh
  EXPECT_EQ(analytics("didEnterPage"), (std::vector<std::string>{"我的"}));
  EXPECT_EQ(page_->navigationItem()->titleView(), page_->navView());
  EXPECT_FALSE(page_->navigationItem()->leftBarButtonItem());

  // One tap has three effects: the first tab is selected, one "startOrderMatch" notification is
  // posted, and the page reports being left because another tab now covers it.
  EXPECT_TRUE(header->beginButton()->simulateTap());
  EXPECT_EQ(tabs_->selectedIndex(), 0);
  EXPECT_EQ(startOrders, 1);
  EXPECT_EQ(analytics("didLeavePage"), (std::vector<std::string>{"我的"}));
}

TEST_F(AccountPageTest, MatchesGroupByStateWithTheNotStartedSectionFolded) {
  // Added out of time order: the page sorts by start time.
  subscribe(subscribedMatch("n2", 0, "2015-06-03 20:00:00"));
  subscribe(subscribedMatch("n1", 0, "2015-06-02 20:00:00"));
  subscribe(subscribedMatch("e1", 2, "2015-05-30 20:00:00"));
  subscribe(subscribedMatch("l1", 1, "2015-06-01 19:30:00"));
  store_.match(subscribedMatch("x1", 0, "2015-06-02 10:00:00"));  // not subscribed
  open();
  runUntil([&] { return requestsTo(kStatusPath) >= 2; });  // at loading and at appearing
  settle();
  for (const auto& request : service_.requestsFor(kStatusPath)) {
    // Not-started ids come first, sorted by start time, and live ones follow. So n1 (2 June)
    // precedes n2 (3 June), although n2 was subscribed first, and l1 comes last although it
    // started earliest.
    EXPECT_EQ(request.queryParameters.at("ids"), "n1,n2,l1");  // ended matches are not asked for
  }
  EXPECT_FALSE(table().tableHeaderView());
  ASSERT_EQ(table().numberOfSections(), 3);
  EXPECT_EQ(sectionText(0), "  预约比赛-进行中-(1)");
  // The number counts the matches in the group, not the visible rows. It says 2 here while the
  // folded section shows one match and the unfold row.
  EXPECT_EQ(sectionText(1), "  预约比赛-未开始-(2)");
  EXPECT_EQ(sectionText(2), "  预约比赛-已结束-(1)");
  EXPECT_EQ(table().headerViewForSection(1)->frame().size.height, 30);
  EXPECT_EQ(rowsOfSection(0), (std::vector<std::string>{"l1"}));
  // Two are folded as well: the first match and the unfold row.
  EXPECT_EQ(rowsOfSection(1), (std::vector<std::string>{"n1", "more"}));
  EXPECT_EQ(rowsOfSection(2), (std::vector<std::string>{"e1"}));
  EXPECT_EQ(table().rectForRowAtIndexPath(IndexPath{1, 1})->size.height, 30);
  EXPECT_EQ(table().rectForRowAtIndexPath(IndexPath{1, 0})->size.height, 157);
  EXPECT_FALSE(table().simulateSwipeToDelete(IndexPath{1, 1}));  // the unfold row cannot be deleted

  // A third one elsewhere regroups the page, still folded; the unfold row
  // shows all three and the section stays open.
  subscribe(subscribedMatch("n3", 0, "2015-06-04 20:00:00"));
  VXMatchSubscription::postChange(nullptr);
  settle();
  EXPECT_EQ(sectionText(1), "  预约比赛-未开始-(3)");
  EXPECT_EQ(rowsOfSection(1), (std::vector<std::string>{"n1", "more"}));
  auto more = std::dynamic_pointer_cast<VXLoadMoreCell>(table().cellForRowAtIndexPath(IndexPath{1, 1}));
  ASSERT_TRUE(more);
  EXPECT_EQ(more->reuseIdentifier(), "VXLoadMoreCellID");
  // The tap clears the page's fold flag and changes the row count. The layout pass after it is
  // needed before the new cells can be read.
  EXPECT_TRUE(more->loadMoreButton()->simulateTap());
  window_->layoutIfNeeded();
  EXPECT_EQ(rowsOfSection(1), (std::vector<std::string>{"n1", "n2", "n3"}));
  // The flag belongs to the page and outlives a regrouping, which is why n2 and n3 are both listed
  // further down without a second tap.
  EXPECT_FALSE(page_->isHideNotBegin());

  // A status answer that moves n1 to live regroups; one without news does not.
  service_.setJson(kStatusPath, envelope(R"([{"id": "n1", "matchState": 1}])"));
  service_.clearRequests();
  page_->refreshMatchStatus();
  // Waits for the title and not for the request, because the regrouping happens after the answer
  // has arrived. The 2 counts l1 and the newly live n1.
  runUntil([&] { return sectionText(0) == "  预约比赛-进行中-(2)"; });
  EXPECT_EQ(rowsOfSection(0), (std::vector<std::string>{"l1", "n1"}));  // by start time
  EXPECT_EQ(rowsOfSection(1), (std::vector<std::string>{"n2", "n3"}));
  // n1 has moved from the not-started ids at the front to the live ids at the back. There it
  // follows l1, which started on 1 June, a day earlier.
  EXPECT_EQ(page_->currentMatchIDArray(), (std::vector<std::string>{"n2", "n3", "l1", "n1"}));
}

TEST_F(AccountPageTest, ARowOpensTheCampaignPageOrTheMatchDetail) {
  // Two campaigns are offered, and the page keeps p1, whose status is 1 and whose match is
  // subscribed.
  service_.setJson(kCampaignPath, envelope(R"([{"matchId": "p1", "status": 1}, {"matchId": "p9", "status": 0}])"));
  subscribe(subscribedMatch("p1", 0, "2015-06-02 20:00:00", "英超"));
  open();
  // The campaign list arrives asynchronously. The loop below dereferences activityData(), so it
  // must be present before the first case runs.
  runUntil([&] { return page_->activityData() != nullptr; });
  EXPECT_EQ(page_->activityData()->matchId(), "p1");

  struct Case {
    const char* name;
    bool signedIn;
    int state;
    bool campaignOn;
    const char* competition;
    bool campaignPage;
  };
  // The first case meets the conditions for the campaign page: signed out, campaign on, match not
  // ended, competition 英超. The live case shows that state 1 is accepted as well. The four cases
  // that expect the match detail each change one field of the first, so a failure points to the
  // condition that broke.
  const Case cases[] = {
      {"signed out, campaign on", false, 0, true, "英超", true},
      {"live match", false, 1, true, "英超", true},
      {"signed in", true, 0, true, "英超", false},
      {"ended", false, 2, true, "英超", false},
      {"campaign off", false, 0, false, "英超", false},
      {"other competition", false, 0, true, "西甲", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Id p1 is used again on purpose: the page keeps its one row, and the opened screen is
    // expected to hold the very object returned here. The subscription made before the loop
    // therefore serves the later cases too.
    auto match = store_.match(subscribedMatch("p1", c.state, "2015-06-02 20:00:00", c.competition));
    page_->activityData()->setStatus(c.campaignOn);
    VXUserSingleton::userSingleton()->setLoginState(c.signedIn);
    VXMatchSubscription::postChange(nullptr);
    settle();
    // A single match gives a single section whatever its state, because empty groups get no
    // section. Row {0, 0} is therefore the match in each case, and one not-started match is not
    // hidden by the fold.
    ASSERT_EQ(table().numberOfSections(), 1);
    ASSERT_TRUE(table().simulateTapRowAtIndexPath(IndexPath{0, 0}));
    auto top = navigation_->topViewController();
    ASSERT_NE(top, page_);
    EXPECT_TRUE(top->hidesBottomBarWhenPushed());
    // The selection is cleared on a tap, so the row is not still highlighted when the user comes
    // back.
    EXPECT_FALSE(table().indexPathForSelectedRow());
    if (c.campaignPage) {
      auto campaign = std::dynamic_pointer_cast<VXActivityViewController>(top);
      ASSERT_TRUE(campaign);
      EXPECT_EQ(campaign->matchObject(), match);
      EXPECT_EQ(campaign->extensionData(), page_->activityData());
    } else {
      auto detail = std::dynamic_pointer_cast<VXMatchDetailController>(top);
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->match(), match);
      EXPECT_EQ(detail->fromType(), 0);
    }
    // Going back without animation makes the page the top screen at once. The next case relies on
    // that when it checks that its own tap pushed something.
    navigation_->popToRootViewControllerAnimated(false);
    settle();
  }

  // Without the match screens installed a row opens nothing.
  VXMatchScreens::install(nullptr);
  // The row still accepts the tap, so the result is true. What shows that nothing was opened is
  // the unchanged top screen.
  EXPECT_TRUE(table().simulateTapRowAtIndexPath(IndexPath{0, 0}));
  EXPECT_EQ(navigation_->topViewController(), page_);
}

TEST_F(AccountPageTest, ASwipeUnsubscribesAndRegroups) {
  auto kept = subscribe(subscribedMatch("n1", 0, "2015-06-02 20:00:00"));
  auto gone = subscribe(subscribedMatch("e1", 2, "2015-05-30 20:00:00"));
  auto& application = platform::Application::sharedApplication();
  VXUtitiesMethod::addMatchLocalNotification(VXMatchInfo::fromMatch(*kept));
  // Both reminders belong to n1: two remain after e1 is removed, and none after n1 is.
  ASSERT_EQ(application.scheduledLocalNotifications().size(), 2u);
  open();
  // Not started is section 0 and ended is section 1, since the empty live group takes up no index.
  // That makes {1, 0} the path of e1.
  ASSERT_EQ(table().numberOfSections(), 2);
  EXPECT_EQ(table().simulateSwipeToDelete(IndexPath{1, 0}), "删除");
  auto cell = std::static_pointer_cast<VXMatchTableViewCell>(table().cellForRowAtIndexPath(IndexPath{1, 0}));
  // The cell laid its delete strip out beside the row.
  EXPECT_EQ(cell->contentView()->viewWithTag(VXMatchTableViewCell::kDeleteStripTag)->frame().size.height,
            cell->contentView()->frame().size.height);
  EXPECT_TRUE(table().simulateConfirmDelete(IndexPath{1, 0}));
  // Unsubscribing is asynchronous, so the test waits for the section to vanish before it reads the
  // record or the rows.
  runUntil([&] { return table().numberOfSections() == 1; });
  EXPECT_FALSE(gone->isSubscribeValue());
  EXPECT_EQ(rowsOfSection(0), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(application.scheduledLocalNotifications().size(), 2u);

  // The last one empties the list: the placeholder comes back.
  EXPECT_TRUE(table().simulateConfirmDelete(IndexPath{0, 0}));
  runUntil([&] { return table().numberOfSections() == 0; });
  EXPECT_FALSE(kept->isSubscribeValue());
  // Its reminders went with it.
  EXPECT_TRUE(application.scheduledLocalNotifications().empty());
  EXPECT_TRUE(std::dynamic_pointer_cast<VXAccountHeaderView>(table().tableHeaderView()));
  EXPECT_TRUE(page_->isHideNotBegin());
}

TEST_F(AccountPageTest, TheHeaderSignsInThroughTheUpgradePromptAndSignsOut) {
  open();
  auto nav = page_->navView();
  EXPECT_EQ(nav->nameButton()->currentTitle(), "登录");
  EXPECT_EQ(nav->avatarButton()->currentBackgroundImage()->name(), "me_icon_head_default");
  EXPECT_EQ(nav->avatarButton()->frame(), Rect(15, 6, 32, 32));
  // 305 is 320 - 15, the same margin that the avatar keeps on the left.
  EXPECT_EQ(nav->aboutButton()->frame().maxX(), 305);
  EXPECT_EQ(nav->aboutButton()->frame().minX() - nav->feedbackButton()->frame().maxX(), 20);

  // Signed out, the name shows the upgrade prompt (fixed texts offline).
  setOnline(false);
  EXPECT_TRUE(nav->nameButton()->simulateTap());
  std::shared_ptr<VXAlertView> prompt;
  // A lambda cannot call itself by name, so it is held in a std::function that it captures by
  // reference. The walk covers the whole window and does not depend on where the prompt was added.
  // If several prompts were present, the last one found would be kept.
  std::function<void(const platform::View&)> find = [&](const platform::View& v) {
    for (const auto& sub : v.subviews()) {
      if (auto alert = std::dynamic_pointer_cast<VXAlertView>(sub)) prompt = alert;
      find(*sub);
    }
  };
  find(*window_);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->alertTitleLabel()->text(), "升级吧");
  EXPECT_TRUE(page_->logoutView()->isHidden());
  prompt->removeFromSuperview();

  // Signed in with QQ: the nickname and the avatar, loaded over the default head.
  signIn(6);
  // The page is already on screen and would not notice the changed record. Calling this by hand
  // makes it read the user again, as a return to the page would.
  page_->viewWillAppear(false);
  EXPECT_EQ(nav->nameButton()->currentTitle(), "小王");
  const auto loads = platform::ImageLoader::shared().requests();
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.back().url, "http://img.test/wang.jpg");
  EXPECT_EQ(loads.back().target.lock(), nav->avatarButton());
  EXPECT_EQ(loads.back().placeholder->name(), "me_icon_head_default");

  // The name shows and hides the strip; its text signs out.
  EXPECT_TRUE(nav->avatarButton()->simulateTap());
  EXPECT_FALSE(page_->logoutView()->isHidden());
  EXPECT_TRUE(nav->nameButton()->simulateTap());
  EXPECT_TRUE(page_->logoutView()->isHidden());
  EXPECT_TRUE(nav->nameButton()->simulateTap());
  EXPECT_TRUE(page_->logoutView()->titleButton()->simulateTap());
  // The platform read before the record was cleared.
  EXPECT_EQ(platform::SocialService::shared().callsNamed("cancelAuthorization"),
            (std::vector<platform::SdkCall>{{"cancelAuthorization", objectValue({{"platform", 6}})}}));
  auto user = VXUserSingleton::userSingleton();
  EXPECT_FALSE(user->loginState());
  EXPECT_EQ(user->shareType(), 0);
  // The archived copy has to go too, because a record left in the archive would sign the user in
  // again.
  EXPECT_FALSE(VXUserSingleton::unarchiveObject());
  settle();
  EXPECT_TRUE(page_->logoutView()->isHidden());
  EXPECT_EQ(nav->nameButton()->currentTitle(), "登录");
  EXPECT_EQ(platform::Toast::visibleMessage(), "已成功退出");
  EXPECT_EQ(analytics("submitEvent"), (std::vector<std::string>{"iosapp.signout"}));

  // An account sign-in cancels no social authorisation.
  signIn(0);
  page_->viewWillAppear(false);
  EXPECT_TRUE(nav->nameButton()->simulateTap());
  // The strip's icon signs out just as its text does. The count stays at 1 from the earlier
  // sign-out because this user has share type 0.
  EXPECT_TRUE(page_->logoutView()->iconButton()->simulateTap());
  EXPECT_EQ(platform::SocialService::shared().callsNamed("cancelAuthorization").size(), 1u);
  EXPECT_FALSE(VXUserSingleton::userSingleton()->loginState());

  // A sign-out the home does not keep (moved away while the application
  // runs, so the archive would sign the user in again) is not shown done:
  // the user stays signed in, and is told.
  settle();
  // The earlier sign-outs' toasts are over.
  platform::RunLoop::main().advance(10 * platform::Toast::kSeconds);
  // Nothing may be pending here, or the failure message expected below could be waiting behind an
  // older toast.
  ASSERT_EQ(platform::Toast::pendingCount(), 0u);
  signIn(6);
  page_->viewWillAppear(false);
  const testing_support::TempDir elsewhere;
  // With the home directory gone the sign-out cannot update the archive. Only EXPECT checks stand
  // between this move and the one back, so a failed check does not leave the test before the
  // directory is restored.
  std::filesystem::rename(home_.path(), elsewhere.file("home"));
  EXPECT_TRUE(nav->nameButton()->simulateTap());
  EXPECT_TRUE(page_->logoutView()->titleButton()->simulateTap());
  settle();
  std::filesystem::rename(elsewhere.file("home"), home_.path());
  EXPECT_TRUE(VXUserSingleton::userSingleton()->loginState());
  EXPECT_EQ(nav->nameButton()->currentTitle(), "小王");
  EXPECT_TRUE(page_->logoutView()->isHidden());
  EXPECT_EQ(platform::Toast::visibleMessage(), "退出失败");
  // Still 1 although this user has share type 6, so a failed sign-out leaves the social
  // authorisation in place.
  EXPECT_EQ(platform::SocialService::shared().callsNamed("cancelAuthorization").size(), 1u);
  // One event for each of the two sign-outs that succeeded. The failed one adds none.
  EXPECT_EQ(analytics("submitEvent"), (std::vector<std::string>{"iosapp.signout", "iosapp.signout"}));
}

TEST_F(AccountPageTest, FeedbackAndAboutArePushedWithoutTheTabBar) {
  open();
  struct Case {
    std::shared_ptr<platform::Button> button;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one tests
    // for its own screen class, so one loop can serve both buttons.
    bool (*isExpected)(const std::shared_ptr<platform::ViewController>&);
  };
  const Case cases[] = {
      {page_->navView()->feedbackButton(),
       [](const std::shared_ptr<platform::ViewController>& top) {
         return std::dynamic_pointer_cast<VXAppFeedbackViewController>(top) != nullptr;
       }},
      {page_->navView()->aboutButton(),
       [](const std::shared_ptr<platform::ViewController>& top) {
         return std::dynamic_pointer_cast<VXAppAboutViewController>(top) != nullptr;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.button->simulateTap());
    settle();
    EXPECT_TRUE(c.isExpected(navigation_->topViewController()));
    EXPECT_TRUE(navigation_->topViewController()->hidesBottomBarWhenPushed());
    EXPECT_TRUE(tabs_->tabBar()->isHidden());
    // The screen is popped before the next case so that the second button is also tapped with the
    // page on top.
    navigation_->popViewControllerAnimated(false);
    settle();
  }
}

}  // namespace
