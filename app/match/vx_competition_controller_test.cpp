/*
 * Drives the competition screen against canned service replies and a run loop whose time the tests
 * advance by hand. The fixture constructor installs a good reply for each board, and open() builds
 * a screen for competition "7" and makes it load. Loading starts the requests, so a test that
 * wants a failure or no network arranges it before calling open(). runUntil then waits for
 * replies, while advance steps past the pointer and overlay animations.
 */
#include "app/match/vx_competition_controller.h"

#include "app/match/match_test_support.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/toast.h"
#include "platform/ui/view_description.h"
#include "platform/ui/window.h"

namespace {

using match_test::envelope;
using platform::Point;
using platform::Rect;

constexpr const char* kStandings = "/sis-web/score/get";
constexpr const char* kScorers = "/sis-web/shooterScore/get";
constexpr const char* kAssists = "/sis-web/assistsScore/get";

class VXCompetitionControllerTest : public match_test::MatchScreensTest {
 protected:
  VXCompetitionControllerTest() {
    // The first team has full figures for the record and goal difference checks. The second gives
    // little more than an order of 4, which is enough to check a rank drawn without rounding.
    service_.setJson(kStandings, envelope(R"([{"teamId": 1, "teamName": "利物浦", "teamOrder": 1, "viewOrder": 1,)"
                                          R"( "matchSum": 10, "successMatch": 5, "flatMatch": 2, "faildMatch": 3,)"
                                          R"( "goal": 10, "fumble": 14, "teamScore": 17},)"
                                          R"( {"teamId": 2, "teamName": "埃弗顿", "teamOrder": 4, "viewOrder": 4}])"));
    service_.setJson(kScorers, envelope(R"([{"playerName": "鲁尼", "teamName": "曼联", "goalNum": 7,)"
                                        R"( "penaltyNum": 2, "scoreOrder": 1, "viewOrder": 1}])"));
    service_.setJson(kAssists, envelope(R"([{"playerName": "法布雷加斯", "teamName": "切尔西", "assists": 9,)"
                                        R"( "playerOrder": 5, "viewOrder": 5}])"));
  }

  std::shared_ptr<VXCompetitionController> open() {
    auto screen = std::make_shared<VXCompetitionController>();
    // The menu has to be set before view() is touched, because viewDidLoad reads it once for the
    // title and for the id passed to the boards.
    screen->setMatchMenu(menus_.menu("英超", "7"));
    screen->view()->layoutIfNeeded();
    return screen;
  }
  bool allAnswered(const VXCompetitionController& screen) const {
    // Rows are the sign of an answer, so this becomes true only if each of the three replies holds
    // at least one. A test with a failing or empty board has to wait for something else.
    return !screen.scoreVC()->scoreArray().empty() && !screen.shooterVC()->shooterArray().empty() &&
           !screen.assistVC()->assistArray().empty();
  }
  static std::string cellText(platform::TableView& table, int64_t row, int64_t labelIndex) {
    auto cell = table.cellForRowAtIndexPath(platform::IndexPath{0, row});
    auto label = std::dynamic_pointer_cast<platform::Label>(cell->contentView()->subviews().at(labelIndex));
    return label ? label->text() : "<not a label>";
  }
};

TEST_F(VXCompetitionControllerTest, OpeningLoadsEachBoardOnceWithTheCompetitionId) {
  auto screen = open();
  EXPECT_EQ(screen->currentTitle(), "英超排行榜");
  // Checked before the run loop turns, while the standings are still being fetched.
  EXPECT_NE(platform::ProgressOverlay::overlayForView(*screen->scoreVC()), nullptr);
  runUntil([&] { return allAnswered(*screen); });
  // The overlay leaves with an animation, so its full duration must pass before it can be expected
  // gone.
  platform::RunLoop::main().advance(platform::ProgressOverlay::kAnimationSeconds);
  EXPECT_EQ(platform::ProgressOverlay::overlayForView(*screen->scoreVC()), nullptr);
  for (const char* path : {kStandings, kScorers, kAssists}) {
    const auto sent = service_.requestsFor(path);
    // Exactly one request shows that no board loads twice, and the assertion also guards the
    // sent[0] access below.
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].queryParameters.at("id"), "7") << path;
  }

  // Standings: rank, logo, team, played, won/drawn/lost, goal difference, points.
  auto& standings = *screen->scoreVC()->mTB();
  ASSERT_EQ(standings.numberOfRowsInSection(0), 2);
  auto first = std::static_pointer_cast<VXScoreTableViewCell>(standings.cellForRowAtIndexPath({0, 0}));
  EXPECT_EQ(first->teamNameL()->text(), "利物浦");
  // Won, drawn and lost, from successMatch 5, flatMatch 2 and faildMatch 3.
  EXPECT_EQ(first->recordL()->text(), "5/2/3");
  // Goal difference: goal 10 less fumble 14.
  EXPECT_EQ(first->goldDifferentL()->text(), "-4");
  EXPECT_EQ(first->scoreL()->text(), "17");
  EXPECT_EQ(first->rankingL()->cornerRadius(), 10);
  auto fourth = std::static_pointer_cast<VXScoreTableViewCell>(standings.cellForRowAtIndexPath({0, 1}));
  // Rank 1 above has a corner radius of 10 and rank 4 has none, so the two rows cover both looks
  // of the rank label.
  EXPECT_EQ(fourth->rankingL()->cornerRadius(), 0);
  EXPECT_EQ(standings.rectForRowAtIndexPath({0, 1})->size.height, 44);

  auto scorer = std::static_pointer_cast<VXShooterBoardCell>(screen->shooterVC()->mTB()->cellForRowAtIndexPath({0, 0}));
  // Seven goals, with the two penalties in brackets.
  EXPECT_EQ(scorer->recordL()->text(), "7(2)");
  EXPECT_EQ(scorer->recordL()->frame(), platform::Rect(244, 0, 60, 44));
  auto assist = std::static_pointer_cast<VXAssistBoardCell>(screen->assistVC()->mTB()->cellForRowAtIndexPath({0, 0}));
  EXPECT_EQ(assist->recordL()->text(), "9");
  EXPECT_EQ(assist->rankingL()->text(), "5");
  EXPECT_EQ(assist->rankingL()->cornerRadius(), 0);
  const std::string header = platform::describeViewTree(*screen->assistVC()->headerView());
  EXPECT_EQ(header, "label \"排行\"\nlabel \"球员\"\nlabel \"球队\"\nlabel \"助攻\"\n");
}

TEST_F(VXCompetitionControllerTest, TabsAndPagingMoveThePointerAndNeverLoadAgain) {
  auto screen = open();
  runUntil([&] { return allAnswered(*screen); });
  auto pointer = screen->indicateLine();
  const auto& tabs = screen->tabs();
  EXPECT_EQ(pointer->center().x, tabs[0]->center().x);
  // Centring the pointer under a tab changes its x only; the y of 36 from its initial frame must
  // survive.
  EXPECT_EQ(pointer->frame().origin.y, 36);

  // Touching the third tab.
  tabs[2]->simulateTap();
  EXPECT_EQ(screen->selelctedBtn(), tabs[2]);
  EXPECT_TRUE(tabs[2]->isSelected());
  EXPECT_FALSE(tabs[0]->isSelected());
  // The third page starts at 2 * 320. The offset reads as its target at once, unlike the pointer,
  // whose centre keeps the old value until the animation ends.
  EXPECT_EQ(screen->bgView()->contentOffset(), (Point{640, 0}));
  // 0.39 s falls just short of kPointerSeconds, and the further 0.02 s makes 0.41 s, just past it.
  // Together they pin the duration at 0.4 s.
  platform::RunLoop::main().advance(0.39);
  EXPECT_EQ(pointer->center().x, tabs[0]->center().x);  // still on its way
  platform::RunLoop::main().advance(0.02);
  EXPECT_EQ(pointer->center().x, tabs[2]->center().x);

  // Touching it again changes nothing.
  tabs[2]->simulateTap();
  platform::RunLoop::main().advance(0.5);
  EXPECT_EQ(pointer->center().x, tabs[2]->center().x);
  EXPECT_EQ(screen->bgView()->contentOffset(), (Point{640, 0}));

  // Paging by hand to the second page.
  screen->bgView()->simulateScroll(Point{320, 0});
  // 320 / 320 is page 1, which maps to tag 101 and so to the second tab.
  EXPECT_EQ(screen->selelctedBtn(), tabs[1]);
  EXPECT_FALSE(tabs[2]->isSelected());
  platform::RunLoop::main().advance(0.5);
  EXPECT_EQ(pointer->center().x, tabs[1]->center().x);
  // Ending on the page already selected changes nothing.
  screen->bgView()->simulateScroll(Point{320, 0});
  EXPECT_EQ(screen->selelctedBtn(), tabs[1]);

  // Swipes (no recogniser calls them) step one tab at a time, within the three.
  screen->swipGesture(VXCompetitionController::SwipeDirection::Right);
  // The first swipe went from the second tab to the first; this one works out index -1 and must
  // change nothing.
  screen->swipGesture(VXCompetitionController::SwipeDirection::Right);
  EXPECT_EQ(screen->selelctedBtn(), tabs[0]);
  EXPECT_EQ(screen->bgView()->contentOffset(), (Point{0, 0}));

  // A minute of run loop time gives any delayed reload the chance to show up in the count, which
  // must stay at one request for each of the three boards.
  platform::RunLoop::main().advance(60);
  EXPECT_EQ(service_.requestCount(), 3u);
  EXPECT_EQ(tabs[0]->currentTitle(), "积分榜");
  EXPECT_EQ(tabs[0]->currentTitleColor(), platform::Color::whiteColor());
  EXPECT_EQ(tabs[1]->currentTitleColor(), platform::Color::colorWithWhite(1, 0.3f));
}

TEST_F(VXCompetitionControllerTest, PushedItClearsTheBarsShadowWhileShown) {
  auto root = std::make_shared<VXViewController>();
  auto navigation = std::make_shared<platform::NavigationController>(root);
  auto window = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  window->setRootViewController(navigation);
  window->makeKeyAndVisible();
  auto screen = std::make_shared<VXCompetitionController>();
  screen->setMatchMenu(menus_.menu("西甲", "8"));
  screen->setHidesBottomBarWhenPushed(true);
  // The push brings the screen on, which runs viewDidLoad and viewWillAppear; the checks below
  // rely on both.
  navigation->pushViewController(screen, true);
  auto bar = navigation->navigationBar();
  ASSERT_TRUE(bar->shadowImage());
  // The shadow is a real image of zero size, not null. Null is the value it returns to once the
  // screen is popped.
  EXPECT_EQ(bar->shadowImage()->size(), (platform::Size{0, 0}));
  ASSERT_TRUE(bar->backgroundImageForBarMetrics(platform::BarMetrics::Default));
  auto title = std::dynamic_pointer_cast<platform::Label>(screen->navigationItem()->titleView());
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "西甲排行榜");
  navigation->popViewControllerAnimated(true);
  EXPECT_EQ(bar->shadowImage(), nullptr);
  // Leaving the screen resets the shadow alone, so the background image is expected to remain.
  EXPECT_TRUE(bar->backgroundImageForBarMetrics(platform::BarMetrics::Default));
  // Keeps the test running until all three board requests have reached the service.
  runUntil([&] { return service_.requestCount() == 3u; });
}

TEST_F(VXCompetitionControllerTest, OfflineOnlyTheStandingsTellTheUser) {
  // Must come before open(), since the boards start loading as the view is built.
  setOnline(false);
  auto screen = open();
  platform::RunLoop::main().advance(platform::ProgressOverlay::kAnimationSeconds);
  EXPECT_EQ(platform::ProgressOverlay::overlayForView(*screen->scoreVC()), nullptr);
  // Comparing the whole list proves that the scorers and assists boards fail without a message of
  // their own.
  EXPECT_EQ(platform::Toast::shownMessages(), std::vector<std::string>{"积分榜数据请求失败"});
  EXPECT_EQ(service_.requestCount(), 0u);
  for (const auto& board : screen->vcArray()) {
    EXPECT_EQ(board->mTB()->numberOfRowsInSection(0), 0);
    // The column headers stay visible even though the tables have no rows.
    EXPECT_FALSE(board->headerView()->isHidden());
  }
}

TEST_F(VXCompetitionControllerTest, AFailedStandingsReplyHidesTheOverlayAndShowsTheToast) {
  testing_support::FixtureReply broken;
  broken.status = 500;
  broken.body = "{}";
  // Replaces the standings reply only; the other two boards keep the good replies from the
  // constructor.
  service_.setReply(kStandings, broken);
  auto screen = open();
  // Waits for the toast instead of allAnswered, which needs standings rows that this reply does
  // not bring.
  runUntil([&] { return !platform::Toast::shownMessages().empty(); });
  platform::RunLoop::main().advance(platform::ProgressOverlay::kAnimationSeconds);
  EXPECT_EQ(platform::ProgressOverlay::overlayForView(*screen->scoreVC()), nullptr);
  EXPECT_EQ(platform::Toast::shownMessages(), std::vector<std::string>{"积分榜数据请求失败"});
}

}  // namespace
