// The match detail screen against the sports and comments fixtures on
// 127.0.0.1, on simulated time, a 320 x 568 screen and the recording player.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/analytics/recording_provider_test_support.h"
#include "app/data/sports_resource.h"
#include "app/match/match_test_support.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/social/vx_news_detail_view_controller.h"
#include "app/social/vx_news_list_table_cell.h"
#include "app/social/vx_reviews_tips_view.h"
#include "app/views/player_view_test_support.h"
#include "app/views/vx_alert_view.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_team_view.h"
#include "app/views/vx_user_singleton.h"
#include "platform/app/application.h"
#include "platform/app/comments_service.h"
#include "platform/foundation/environment.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/window.h"
#include "testing/comments_fixture.h"

namespace {

using match_test::envelope;
using platform::Device;
using platform::DeviceOrientation;
using platform::Rect;
using platform::Value;
using views_test::FakePlayer;

// Drives the match detail screen inside a real navigation stack while a local fixture answers its
// requests, a recording player logs what it is told and simulated time replaces waiting. A test
// sets the canned answers first, opens the screen, which returns once the header is built, and
// then advances the clock, taps or navigates. Results are read from the screen's views, the
// player's call log, the analytics log and the number of requests per path. That nothing was sent
// is proved by a later request that has been answered, not by a pause. Singletons, alerts and the
// device orientation outlive one test, so the fixture resets them before or after each.
constexpr const char* kDetail = "/sis-web/app/match/get";
constexpr const char* kScores = "/sis-web/app/match/getMatchStatusByMatchIds";
constexpr const char* kNews = "/sis-web/app/news/getAll";

// A match reply: a head-to-head match of 英超 at 21:00 today (now is 20:00),
// home 曼联 (2) against away 切尔西 (1); extra members replace the defaults.
std::string matchJson(const std::string& id, int state, const std::string& extra = "{}") {
  // The extra members are parsed first and form the base object; a default is added where its key
  // is absent.
  Value match = *Value::parseJson(extra);
  // Set after the extras, so the two arguments win over an "id" or "matchState" given there.
  match.set("id", id);
  match.set("matchState", state);
  // Team ids derive from the match id ("160" gives "160h" and "160a"), so a score answer can name
  // the same teams. An extra "homeTeam" or "awayTeam" replaces the whole array, including its name
  // and score.
  const std::pair<const char*, Value> defaults[] = {
      {"name", Value("曼联VS切尔西")},
      {"isVs", Value(1)},
      {"matchTime", Value("2015-06-01 21:00:00")},
      {"gameSType", Value("英超")},
      {"homeTeam", *Value::parseJson(R"([{"id": ")" + id + R"(h", "name": "曼联", "score": 2}])")},
      {"awayTeam", *Value::parseJson(R"([{"id": ")" + id + R"(a", "name": "切尔西", "score": 1}])")},
  };
  for (const auto& [key, value] : defaults) {
    // A key given as null counts as present and keeps its default out; the header test relies on
    // this to get a match without a competition type.
    if (!match.contains(key)) match.set(key, value);
  }
  return match.toJson();
}

// Builds a news reply in the order of the ids. An empty list still yields a successful answer with
// an empty "newsInfos" array, which is how a match without news is played.
std::string newsList(std::initializer_list<int> ids) {
  Value infos = Value::array();
  for (int id : ids) {
    Value entry = Value::object();
    entry.set("id", id);
    entry.set("nameCn", "新闻" + std::to_string(id));
    entry.set("type", 1);
    entry.set("createTime", "2015-06-01 19:00:00");
    Value pictures = Value::object();
    // The id is part of the picture's file name, so 72 gives "72s.jpg" and a page can be checked
    // for the picture of its own row.
    pictures.set("400*300", "http://img.test/" + std::to_string(id) + "s.jpg");
    entry.set("imageUrl", pictures);
    infos.append(entry);
  }
  Value data = Value::object();
  data.set("newsInfos", infos);
  return envelope(data.toJson());
}

class MatchDetailTest : public match_test::MatchScreensTest {
 protected:
  // The base fixture covers the sports service; this adds comments, user, application and
  // analytics state. It ends with the navigation stack in a key window, so pushed screens get
  // their appearance calls and a layout.
  MatchDetailTest() {
    platform::CommentsServiceSettings comments;
    comments.host = comments_.baseUrl();
    platform::CommentsServiceSettings::install(comments);
    platform::CommentsService::shared().reset();
    VXReplyDataManager::instance().resetForTesting();
    VXUserSingleton::resetForTesting();
    platform::Application::sharedApplication().resetForTesting();
    ORAnalytics::resetForTesting();
    platform::Error error;
    // Registered after the analytics reset, so that the reset cannot undo it.
    ORAnalytics::registerProvider(analytics_, &error);
    // The stream images are as large as the 100 x 36 button frames that the stream test expects.
    for (const char* name : {"News_navigationbar_icon_share", "match_live_frame_stream", "match_live_frame_stream_select",
                             "match_live_frame_stream_disable", "match_live_frame_playback",
                             "match_live_frame_playback_select", "match_live_frame_playback_disable"}) {
      platform::Image::registerNamedImage(name, platform::Size{100, 36});
    }
    // Defaults for tests that care about neither: no related news, and a topic with 12 comments. A
    // test that needs news rows replaces the first answer before it opens its screen.
    service_.setJson(kNews, newsList({}));
    comments_.setJson("/topic/load", R"({"topic_id": "t9", "cmt_sum": 12})");
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
  }
  // Alerts go and queued work runs before the singletons are reset, so a late callback cannot
  // write into state that was just cleared. The members, fixtures included, are still alive here
  // because they are destroyed after this body.
  ~MatchDetailTest() override {
    platform::AlertView::dismissAllForTesting();
    platform::RunLoop::main().runUntilIdle();
    // The orientation belongs to the device and not to a screen, so a rotation test would
    // otherwise leave it turned for the next test.
    Device::setOrientation(DeviceOrientation::Portrait);
    ORAnalytics::resetForTesting();
    platform::Application::sharedApplication().resetForTesting();
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    platform::CommentsService::shared().reset();
    platform::CommentsServiceSettings::install(std::nullopt);
  }

  // The screen pushed over the root (or over another screen first), once
  // the first answer for the match has been applied.
  std::shared_ptr<VXMatchDetailController> open(const std::string& json, int64_t kind = MatchDetailFromList,
                                                bool overMiddle = false) {
    // Set before the push, since loading the screen sends the first fetch. The answer stays in
    // force for later polls until a test replaces it.
    service_.setJson(kDetail, envelope(json));
    auto screen = std::make_shared<VXMatchDetailController>(store_.match(json), kind);
    // With the extra screen below, popping one level ends at middle_ and popping to the root at
    // root_; without it the two could not be told apart.
    if (overMiddle) navigation_->pushViewController(middle_, false);
    navigation_->pushViewController(screen, false);
    // The header is also built when the fetch fails, from the match passed in, so this wait ends
    // offline too.
    runUntil([&] { return screen->header() != nullptr; });
    // Frames are compared right after opening, so the layout pass must have run.
    window_->layoutIfNeeded();
    return screen;
  }
  // Waits until the path has had count requests in all.
  void waitForRequests(const std::string& path, size_t count) {
    // The count is a total since the requests were last cleared, and more than count also ends the
    // wait. That no extra request went out needs sentMoreThan.
    runUntil([&] { return requestsTo(path) >= count; });
  }
  // Waits until an answer of the sports fixture, asked for now, has been
  // handled: whatever a timer sent before it has gone out by then.
  void barrier() {
    bool answered = false;
    // Network only, because an answer from the cache would come without a round trip and prove
    // nothing about requests sent earlier.
    SportsResource::sharedResource()->newService()->newsDescriptorsWithChannelType(
        6, "barrier", 0, 1, SportsCachePolicyNetworkOnly, nullptr,
        [&answered](const std::optional<SportsList<NewsDescriptor>>&) { answered = true; }, nullptr);
    runUntil([&] { return answered; });
  }
  // Runs the barrier before counting, so false means that nothing more was sent and not that a
  // request is still on its way. The count is a running total, as in waitForRequests.
  bool sentMoreThan(const std::string& path, size_t count) {
    barrier();
    return requestsTo(path) > count;
  }
  // Looks at direct subviews only and compares the whole text.
  static bool showsTip(const platform::View& view, const std::string& text) {
    return std::any_of(view.subviews().begin(), view.subviews().end(), [&](const auto& v) {
      auto tip = std::dynamic_pointer_cast<VXReviewsTipsView>(v);
      return tip && tip->text() == text;
    });
  }
  // Null when the screen has no player, so it serves both to reach the recorder and to check that
  // there is none. The returned pointer keeps the call log readable after the screen has dropped
  // its player.
  std::shared_ptr<FakePlayer> player(const VXMatchDetailController& screen) const {
    return std::dynamic_pointer_cast<FakePlayer>(screen.player());
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      // The recorder logs other operations as well; only submitted events are kept, in the order
      // they were sent.
      if (call.operation == "submitEvent") out.push_back(call.argument);
    }
    return out;
  }
  static std::vector<std::string> titles(const VXMatchDetailController& screen) {
    std::vector<std::string> out;
    // A button without a title shows up as an empty string, so positions still match
    // narrateBtnArray.
    for (const auto& b : screen.narrateBtnArray()) out.push_back(b->titleForState(platform::ControlStateNormal).value_or(""));
    return out;
  }

  testing_support::CommentsFixture comments_;
  // Its made() list shows whether a player was created at all, even one the screen no longer
  // holds.
  views_test::ScopedFakePlayers players_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  // The 320 width is behind the expected frames: the player is 320 * 0.56 = 179.2 high, and a
  // single 100 wide button sits at (320 - 100) / 2 = 110.
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
  std::shared_ptr<platform::ViewController> middle_ = std::make_shared<platform::ViewController>();
  // Built from root_, which must stay declared above it because members are initialised in
  // declaration order.
  std::shared_ptr<VXNavigationController> navigation_ = VXNavigationController::create(root_);
};

// ---------------------------------------------------------- opening, leaving

TEST_F(MatchDetailTest, EntryKindsLeaveTheirOwnWay) {
  const std::string live = matchJson("101", 1, R"({"liveInfo": {"a": "高清"}})");
  struct Row {
    int64_t kind;
    const char* leavesTo;  // "middle", "root", "dismissed" or "stays"
  };
  // Kinds 1 and 7 have no enumerator: 1 leaves like 0, and 7 stands for the kinds that clean up
  // but stay on the stack. Kind 2 needs a presentation and is handled after the loop.
  for (const Row& row : {Row{0, "middle"}, Row{1, "middle"}, Row{3, "root"}, Row{7, "stays"}}) {
    SCOPED_TRACE(row.kind);
    auto screen = open(live, row.kind, true);
    // Held separately, since the screen has let go of its player by the time the last call is
    // read.
    auto p = player(*screen);
    ASSERT_TRUE(p);
    EXPECT_TRUE(navigation_->isNavigationBarHidden());
    EXPECT_FALSE(screen->closeButton());
    screen->backBtnAction();
    // The player is told to quit for each kind in the table, also for 7, where the screen itself
    // remains on top.
    EXPECT_EQ(p->calls.back(), "quit");
    EXPECT_FALSE(screen->player());
    const std::string where = row.leavesTo;
    EXPECT_EQ(navigation_->topViewController(),
              where == "middle" ? middle_ : where == "root" ? root_ : std::shared_ptr<platform::ViewController>(screen));
    // Kind 3 has to bring the bar back itself, as the player had hidden it.
    if (row.kind == 3) {
      EXPECT_FALSE(navigation_->isNavigationBarHidden());
    }
    // Kind 7 is still on the stack here, and the others may have left the bar hidden or middle_ on
    // top. Starting each round at the root with the bar shown is what gives the next check for a
    // hidden bar its meaning.
    navigation_->popToRootViewControllerAnimated(false);
    navigation_->setNavigationBarHidden(false, false);
  }

  // Presented from a notification: "关闭" in place of the back button.
  service_.setJson(kDetail, envelope(live));
  // Built by hand because open() pushes, while this kind expects to be the root of a presented
  // navigation controller.
  auto screen = std::make_shared<VXMatchDetailController>(store_.match(live), MatchDetailFromNotification);
  auto modal = VXNavigationController::create(screen);
  root_->presentViewController(modal, false);
  runUntil([&] { return screen->header() != nullptr; });
  ASSERT_TRUE(screen->closeButton());
  EXPECT_EQ(screen->closeButton()->frame().size, (platform::Size{40, 30}));
  EXPECT_EQ(screen->closeButton()->titleForState(platform::ControlStateNormal), "关闭");
  EXPECT_EQ(screen->navigationItem()->leftBarButtonItem()->customView(), screen->closeButton());
  // The player's back button, as the bar is hidden over the player.
  screen->player()->delegate()->backAction();
  EXPECT_FALSE(navigation_->presentedViewController());
}

TEST_F(MatchDetailTest, ANotStartedMatchHasNoPlayerItsTitleASubscribeButtonAndDisabledStreams) {
  auto screen = open(matchJson("102", 0, R"({"liveInfo": {"x": "直播一", "y": ""}})"));
  EXPECT_FALSE(screen->player());
  // Stronger than the line before it: no player was created and then thrown away either.
  EXPECT_TRUE(players_.made().empty());
  EXPECT_EQ(screen->title(), "比赛详情");
  EXPECT_EQ(screen->mtbTopConstraint()->constant(), 0);
  EXPECT_FALSE(screen->prefersStatusBarHidden());
  // The table stops 50 points above the bottom to leave room for the comment bar.
  EXPECT_EQ(screen->mTb()->frame(), Rect(0, 0, 320, screen->view()->frame().size.height - 50));
  EXPECT_EQ(screen->mTb()->tableHeaderView(), screen->header());

  // Head-to-head: the time and competition, home team left, no score yet.
  EXPECT_EQ(screen->titleLabel()->frame(), Rect(15, 15, 290, 30));
  // The start time loses its seconds, and the text ends with a space after the competition.
  EXPECT_EQ(screen->titleLabel()->text(), "2015-06-01 21:00 英超 ");
  EXPECT_EQ(std::dynamic_pointer_cast<VXTeamView>(screen->leftTeamView())->nameL()->text(), "曼联");
  // The team views mirror each other around the middle of the screen: 70 from the left edge, and
  // 320 - 70 = 250.
  EXPECT_EQ(screen->leftTeamView()->center().x, 70);
  EXPECT_EQ(screen->rightTeamView()->center().x, 250);
  // The label exists but stays empty before the start, although the fixture's teams already carry
  // 2 and 1.
  EXPECT_EQ(screen->scoreL()->text(), "");
  ASSERT_TRUE(screen->orderBtn());
  EXPECT_EQ(screen->orderBtn()->frame(), Rect(135, 60, 48, 48));
  EXPECT_EQ(screen->orderBtn()->superview(), screen->header());

  // A key with an empty text still gives a stream, under the default title.
  ASSERT_EQ(titles(*screen), (std::vector<std::string>{"直播一", "视频直播"}));
  for (const auto& button : screen->narrateBtnArray()) EXPECT_FALSE(button->isEnabled());
  // The first stream is chosen but cannot be shown selected.
  EXPECT_EQ(screen->selectedNarrrateBtn(), screen->narrateBtnArray()[0]);
  EXPECT_FALSE(screen->selectedNarrrateBtn()->isSelected());
  // The buttons start at 155 + 16 and one row of them takes 56; after another 10 the strip begins
  // at 237. It keeps its 30 points while hidden, so the header ends at 267.
  EXPECT_EQ(screen->newsTitleView()->frame(), Rect(0, 155 + 16 + 56 + 10, 320, 30));
  EXPECT_TRUE(screen->newsTitleView()->isHidden());
  EXPECT_EQ(screen->header()->frame(), Rect(0, 0, 320, 155 + 16 + 56 + 10 + 30));

  // Appearing again makes no player either.
  navigation_->pushViewController(middle_, false);
  // Coming back runs the appearance path, which can also make a player, but not for a match that
  // has not started.
  navigation_->popViewControllerAnimated(false);
  EXPECT_FALSE(screen->player());
}

TEST_F(MatchDetailTest, HeadersPlaceTheirTeamsTextsAndPicture) {
  struct Row {
    const char* name;
    std::string extra;
    const char* leftTeam;
    bool round;
    const char* title;
  };
  // Away goes left for "NBA" in either case, but "nba " with its trailing space no longer matches
  // and leaves the home team there. Without a competition type, "wq" in gameFType also swaps the
  // sides and makes the left image round. A start time too short to cut is shown whole.
  const std::vector<Row> rows = {
      {"nba in capitals", R"({"gameSType": "NBA"})", "切尔西", false, "2015-06-01 21:00 NBA "},
      {"nba and a space", R"({"gameSType": "nba "})", "曼联", false, "2015-06-01 21:00 nba  "},
      {"no competition type", R"({"gameSType": null, "gameFType": "wq"})", "切尔西", true, "2015-06-01 21:00  "},
      {"short start time", R"({"matchTime": "2015-06"})", "曼联", false, "2015-06 英超 "},
  };
  int id = 110;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto json = *Value::parseJson(matchJson(std::to_string(++id), 1, row.extra));
    // The null was needed to keep the default out; removed now, the member is really absent from
    // the match.
    if (json["gameSType"].isNull()) json.remove("gameSType");
    auto screen = std::make_shared<VXMatchDetailController>(store_.match(json.toJson()), MatchDetailFromList);
    // Called directly on a screen that was never pushed, so the header comes from the given match
    // without navigation or a player.
    screen->createHeaderView();
    auto left = std::dynamic_pointer_cast<VXTeamView>(screen->leftTeamView());
    EXPECT_EQ(left->nameL()->text(), row.leftTeam);
    EXPECT_EQ(left->roundImage(), row.round);
    EXPECT_FALSE(std::dynamic_pointer_cast<VXTeamView>(screen->rightTeamView())->roundImage());
    // The scores change sides with the teams: home 2 and away 1 read "1 - 2" once the away team is
    // on the left.
    EXPECT_EQ(screen->scoreL()->text(), std::string(row.leftTeam) == "曼联" ? "2 - 1" : "1 - 2");
    EXPECT_FALSE(screen->orderBtn());
    EXPECT_EQ(screen->titleLabel()->text(), row.title);
  }

  // Titled: the name measured, the time without its year, the picture with
  // the subscribe button on its top edge.
  const std::string name = "一场很长很长很长很长很长很长很长很长很长很长很长很长的表演赛";
  auto screen = std::make_shared<VXMatchDetailController>(
      store_.match(matchJson("120", 0, R"({"isVs": 0, "name": ")" + name + R"(", "matchPic": "http://img.test/p.jpg"})")), 0);
  screen->createHeaderView();
  // Measured with the same font and the same 290 x 100 limit that the label must use, so the check
  // holds whatever the text metrics are.
  const double h =
      platform::boundingSizeForText(name, platform::Font::systemFontOfSize(16), platform::Size{290, 100}).height;
  EXPECT_EQ(screen->titleLabel()->frame(), Rect(15, 15, 290, h));
  EXPECT_EQ(screen->timeLabel()->frame(), Rect(15, h + 15, 290, 16));
  EXPECT_EQ(screen->timeLabel()->text(), "06-01 21:00");
  // The time starts at h + 15 and is 16 high, so it ends at h + 31; a gap of 14 gives h + 45.
  const double y = h + 45;
  EXPECT_EQ(screen->matchPictureView()->frame(), Rect(0, y, 320, 320 * 0.56));
  // The centre lies on the picture's top edge, so half of the button overlaps the picture; 270 is
  // 50 from the right edge.
  EXPECT_EQ(screen->orderBtn()->center(), (platform::Point{270, y}));
  EXPECT_FALSE(screen->leftTeamView());
  EXPECT_EQ(screen->newsTitleView()->frame().minY(), y + 320 * 0.56 + 15 + 10);  // no streams: no divider
  auto picture = std::dynamic_pointer_cast<platform::ImageView>(screen->matchPictureView());
  EXPECT_EQ(picture->contentMode(), platform::ContentMode::Center);
  // Completes the pending load without a network. The picture is centred until then and fills its
  // frame afterwards.
  platform::ImageLoader::shared().finishRequests("http://img.test/p.jpg", platform::Image::imageWithSize({40, 30}));
  EXPECT_EQ(picture->contentMode(), platform::ContentMode::ScaleAspectFill);
}

// -------------------------------------------------------------------- streams

TEST_F(MatchDetailTest, StreamButtonsFollowTheLiveKeysOrTheReplayIds) {
  struct Row {
    const char* name;
    int state;
    std::string extra;
    std::vector<std::string> titles;
    std::vector<double> xs;
    std::vector<bool> enabled;
    const char* playId;  // nothing: no player
  };
  // Live keys sort by code unit, so "B" comes before "a" and "b". Columns sit at 5, 110 and 215, a
  // fourth key starts a new row, and a single key is centred. The two buttons of an ended match
  // leave equal gaps of 40: 40 + 100 + 40 + 100 + 40 = 320. From "a,b" the first id is played, and
  // an empty id disables its button.
  const std::vector<Row> rows = {
      {"three keys by code unit", 1, R"({"liveInfo": {"b": "乙", "a": "甲", "B": ""}})", {"视频直播", "甲", "乙"},
       {5, 110, 215}, {true, true, true}, "B"},
      {"five keys", 1, R"({"liveInfo": {"k1": "1", "k2": "2", "k3": "3", "k4": "4", "k5": "5"}})",
       {"1", "2", "3", "4", "5"}, {5, 110, 215, 5, 110}, {true, true, true, true, true}, "k1"},
      {"one key", 1, R"({"liveInfo": {"only": "唯一"}})", {"唯一"}, {110}, {true}, "only"},
      {"highlights only", 2, R"({"vid": "a,b", "recordedId": ""})", {"精彩集锦", "比赛回放"}, {40, 180}, {true, false},
       "a"},
      {"nothing to watch", 2, "{}", {"精彩集锦", "比赛回放"}, {40, 180}, {false, false}, nullptr},
  };
  int id = 130;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto screen = open(matchJson(std::to_string(++id), row.state, row.extra));
    EXPECT_EQ(titles(*screen), row.titles);
    ASSERT_EQ(screen->narrateBtnArray().size(), row.xs.size());
    for (size_t i = 0; i < row.xs.size(); ++i) {
      const auto& button = screen->narrateBtnArray()[i];
      EXPECT_EQ(button->tag(), 400 + static_cast<int64_t>(i));
      // The integer division gives the row: index 4 is in row 1, so its y is 155 + 16 + 56 = 227.
      EXPECT_EQ(button->frame(), Rect(row.xs[i], 155 + 16 + 56 * static_cast<double>(i / 3), 100, 36));
      EXPECT_EQ(button->isEnabled(), row.enabled[i]);
      // Only the first button can be selected at opening, and it is not when there is nothing to
      // play.
      EXPECT_EQ(button->isSelected(), row.playId && i == 0);
    }
    auto p = player(*screen);
    EXPECT_EQ(p != nullptr, row.playId != nullptr);
    if (p) {
      EXPECT_EQ(p->frame(), Rect(0, 0, 320, 320 * 0.56));
      EXPECT_EQ(screen->mtbTopConstraint()->constant(), 320 * 0.56);
      EXPECT_EQ(screen->title(), "");
      EXPECT_TRUE(screen->prefersStatusBarHidden());
      ASSERT_TRUE(p->playInfo());
      EXPECT_EQ(p->playInfo()->playId(), row.playId);
      EXPECT_EQ(p->playInfo()->isLive(), row.state != 2);
      EXPECT_EQ(p->playInfo()->title(), "曼联VS切尔西");
      // The order matters: the player has its play info before the stream is loaded. The 0 says
      // that the screen does not come back from a news page.
      EXPECT_EQ(p->takeCalls(),
                (std::vector<std::string>{"willappear 0", "setPlayInfo", "playError 0", "load " + std::string(row.playId)}));
    }
    navigation_->popViewControllerAnimated(false);
  }
}

TEST_F(MatchDetailTest, TappingAStreamSwitchesThePlayerAndTheSelectedOneDoesNothing) {
  auto screen = open(matchJson("140", 1, R"({"liveInfo": {"a": "甲", "b": "乙"}})"));
  auto p = player(*screen);
  // Drops the calls made while opening, so that what follows comes from the taps alone.
  p->takeCalls();
  analytics_->calls.clear();
  // A copy, so the buttons stay comparable whatever the screen does with its own list.
  const auto buttons = screen->narrateBtnArray();

  // The first stream was selected at opening; tapping it again neither reloads the player nor
  // reports an event.
  buttons[0]->simulateTap();
  EXPECT_TRUE(p->takeCalls().empty());
  EXPECT_TRUE(events().empty());

  buttons[1]->simulateTap();
  EXPECT_EQ(p->takeCalls(), (std::vector<std::string>{"playError 0", "load b"}));
  EXPECT_FALSE(buttons[0]->isSelected());
  EXPECT_TRUE(buttons[1]->isSelected());
  EXPECT_EQ(screen->selectedNarrrateBtn(), buttons[1]);
  ASSERT_EQ(events(), std::vector<std::string>{"iosapp.tap_commentary"});
  // The screen with a player has no title.
  EXPECT_EQ(analytics_->calls.back().parameters["commentary"], Value(""));
  EXPECT_EQ(analytics_->calls.back().parameters["page_name"], Value("比赛详情"));

  // A button whose tag lies outside the list only reports.
  auto stray = platform::Button::buttonWithType();
  // Stream tags start at 400, so 3 gives an index below zero, which must not reach the stream
  // list.
  stray->setTag(3);
  screen->narrateAction(stray);
  EXPECT_TRUE(p->takeCalls().empty());
  EXPECT_EQ(screen->selectedNarrrateBtn(), buttons[1]);
}

// ---------------------------------------------------------------- start check

TEST_F(MatchDetailTest, TheStartCheckWaitsUntilTenMinutesBeforeTheStartThenPollsEveryMinute) {
  struct Row {
    const char* matchTime;
    double delay;
  };
  int id = 150;
  // It is 20:00. A start at 20:20 begins the check at 20:10, 600 s away; a start in the past or an
  // unreadable one falls back to the 1 s minimum. The future start must come first, because each
  // round moves the clock on.
  for (const Row& row : {Row{"2015-06-01 20:20:00", 600}, Row{"2015-06-01 19:55:00", 1}, Row{"不是时间", 1}}) {
    SCOPED_TRACE(row.matchTime);
    // Each round counts its requests from zero.
    service_.clearRequests();
    auto screen = open(matchJson(std::to_string(++id), 0, std::string(R"({"matchTime": ")") + row.matchTime + "\"}"));
    EXPECT_EQ(requestsTo(kDetail), 1u);
    // Half a second early there is no timer yet, and the next half second must bring it.
    platform::RunLoop::main().advance(row.delay - 0.5);
    EXPECT_FALSE(screen->checkStartMatchTimer());
    platform::RunLoop::main().advance(0.5);
    ASSERT_TRUE(screen->checkStartMatchTimer());
    // The timer's first poll comes a full interval after the timer is made, not together with it.
    platform::RunLoop::main().advance(59);
    EXPECT_FALSE(sentMoreThan(kDetail, 1));
    platform::RunLoop::main().advance(1);
    waitForRequests(kDetail, 2);

    // Coming back asks at once; the minute rhythm stays.
    platform::RunLoop::main().advance(20);
    // This is 20 s into the second interval. The fetch on return is the third request, and the
    // poll still fires at 20 + 39 + 1 = 60 s, so returning does not restart the interval.
    navigation_->pushViewController(middle_, false);
    navigation_->popViewControllerAnimated(false);
    waitForRequests(kDetail, 3);
    platform::RunLoop::main().advance(39);
    EXPECT_FALSE(sentMoreThan(kDetail, 3));
    platform::RunLoop::main().advance(1);
    waitForRequests(kDetail, 4);
    navigation_->popViewControllerAnimated(false);
  }
}

// The check begins ten minutes before the start by the wall clock: set
// forward past that instant, it begins at once; set back, at the instant.
TEST_F(MatchDetailTest, TheStartCheckKeepsItsInstantWhenTheClockIsSet) {
  int id = 170;
  for (const double set : {3600.0, -3600.0}) {
    SCOPED_TRACE(set);
    // Taken from the current clock, because the first round has already moved it. A start in 1200
    // s puts the beginning of the check 600 s from now.
    const std::string start =
        platform::DateFormatter("yyyy-MM-dd HH:mm:ss").stringFromDate(platform::Date::now().addingTimeInterval(1200));
    auto screen = open(matchJson(std::to_string(++id), 0, R"({"matchTime": ")" + start + "\"}"));
    platform::RunLoop::main().advance(10);
    // Moves the wall clock without letting run loop time pass, unlike advance, which moves both.
    platform::RunLoop::main().moveWallClock(set);
    // The start's text keeps whole seconds: within a second of the instant.
    const double left = set > 0 ? 0 : 600 - 10 - set;
    // Set back an hour, 600 - 10 + 3600 = 4190 s remain; the timer must be missing after 4189 and
    // there after 4190. Set forward, the instant has passed, and advancing by 0 has to be enough.
    platform::RunLoop::main().advance(left > 0 ? left - 1 : 0);
    EXPECT_EQ(screen->checkStartMatchTimer() != nullptr, left == 0);
    platform::RunLoop::main().advance(1);
    EXPECT_TRUE(screen->checkStartMatchTimer());
    navigation_->popViewControllerAnimated(false);
  }
}

TEST_F(MatchDetailTest, TheRefreshThatFindsTheMatchLiveStopsTheCheckShowsThePlayerAndPollsTheScore) {
  // The start is a minute ago, so the check begins after the minimum of 1 s. The stream keys are
  // out of order on purpose: "a" must still be the one loaded.
  const std::string extra = R"({"gameSType": "nba", "matchTime": "2015-06-01 19:59:00", "liveInfo": {"b": "乙", "a": "甲"}})";
  auto screen = open(matchJson("160", 0, extra));
  EXPECT_FALSE(screen->player());
  platform::RunLoop::main().advance(1);
  ASSERT_TRUE(screen->checkStartMatchTimer());

  // Replaced after opening, so the change is found by a poll and not by the first fetch.
  service_.setJson(kDetail, envelope(matchJson("160", 1, extra)));
  service_.setJson(kScores, envelope("[" + matchJson("160", 1, R"({"gameSType": "nba", "homeTeam": [{"id": "160h", "score": 3}], "awayTeam": [{"id": "160a", "score": 4}]})") + "]"));
  platform::RunLoop::main().advance(60);
  runUntil([&] { return screen->player() != nullptr; });

  EXPECT_FALSE(screen->checkStartMatchTimer());
  for (const auto& button : screen->narrateBtnArray()) EXPECT_TRUE(button->isEnabled());
  EXPECT_TRUE(screen->narrateBtnArray()[0]->isSelected());
  auto p = player(*screen);
  // No "willappear" here, unlike at opening, because the screen was already on show when its
  // player was made.
  EXPECT_EQ(p->takeCalls(), (std::vector<std::string>{"setPlayInfo", "playError 0", "load a"}));
  // The player starts one full height above the view and slides down; its final frame and the
  // table's new top are checked after the 0.5 s.
  EXPECT_EQ(p->frame().minY(), -320 * 0.56);
  EXPECT_TRUE(navigation_->isNavigationBarHidden());
  EXPECT_TRUE(screen->reviewView()->isHavePlayer());
  platform::RunLoop::main().advance(VXMatchDetailController::kShowPlayerSeconds);
  EXPECT_EQ(p->frame(), Rect(0, 0, 320, 320 * 0.56));
  EXPECT_EQ(screen->mtbTopConstraint()->constant(), 320 * 0.56);
  // nba: the away score first, before and after each poll.
  EXPECT_EQ(screen->scoreL()->text(), "");
  // The 30 s run from the refresh that found the match live, and the slide has already used 0.5 of
  // them. After 29 more it is 29.5 s, too early, and one second later the first poll is out.
  ASSERT_TRUE(screen->refreshScoreTimer());

  platform::RunLoop::main().advance(29);
  EXPECT_FALSE(sentMoreThan(kScores, 0));
  platform::RunLoop::main().advance(1);
  waitForRequests(kScores, 1);
  // The answer holds home 3 and away 4, and the away score comes first for this competition. The
  // label was still empty until this first poll.
  runUntil([&] { return screen->scoreL()->text() == "4 - 3"; });
  EXPECT_EQ(service_.requestsFor(kScores)[0].queryParameters.at("ids"), "160");
  platform::RunLoop::main().advance(30);
  waitForRequests(kScores, 2);

  // A match that is not head-to-head gets no score poll.
  navigation_->popViewControllerAnimated(false);
  auto titled = open(matchJson("161", 1, R"({"isVs": 0, "liveInfo": {"a": ""}})"));
  EXPECT_FALSE(titled->refreshScoreTimer());
  EXPECT_FALSE(titled->scoreL());
}

TEST_F(MatchDetailTest, AMatchThatEndsUnseenStopsItsStartCheck) {
  auto screen = open(matchJson("165", 0, R"({"matchTime": "2015-06-01 19:00:00"})"));
  platform::RunLoop::main().advance(1);
  // The match goes from not started to ended between two polls, so no refresh ever sees it live.
  service_.setJson(kDetail, envelope(matchJson("165", 2, R"({"vid": "h1"})")));
  platform::RunLoop::main().advance(60);
  waitForRequests(kDetail, 2);
  runUntil([&] { return !screen->checkStartMatchTimer(); });
  // Long enough for ten more polls, had the timer survived.
  platform::RunLoop::main().advance(600);
  EXPECT_FALSE(sentMoreThan(kDetail, 2));
  // The header stays as first built.
  EXPECT_TRUE(screen->orderBtn());
}

TEST_F(MatchDetailTest, LeavingByTheLongPressOrTheRootOfTheStackStopsEveryPoll) {
  const std::string extra = R"({"matchTime": "2015-06-01 19:00:00", "liveInfo": {"a": ""}})";
  auto screen = open(matchJson("170", 0, extra));
  // The long press is the back button's first recognizer; it returns to the root without going
  // through the button's tap.
  ASSERT_TRUE(screen->backButton());
  auto press = std::dynamic_pointer_cast<platform::LongPressGestureRecognizer>(screen->backButton()->gestureRecognizers()[0]);
  ASSERT_TRUE(press);
  // While the delayed start check is pending.
  ASSERT_TRUE(press->simulateLongPress(1));
  EXPECT_EQ(navigation_->topViewController(), root_);
  // The screen was left within its first second, before the timer existed, so the pending delayed
  // start has to be cancelled as well. Ten minutes would show both that timer and its polls.
  platform::RunLoop::main().advance(600);
  EXPECT_FALSE(screen->checkStartMatchTimer());
  EXPECT_FALSE(sentMoreThan(kDetail, 1));

  // Swiped back to the screen below while the score poll runs.
  service_.clearRequests();
  // Started live, so here the score poll is running and not the start check.
  auto swiped = open(matchJson("171", 1, extra), MatchDetailFromList, true);
  ASSERT_TRUE(swiped->refreshScoreTimer());
  // A swipe back calls no back action of the screen, so the polls must stop because the screen
  // leaves its stack.
  ASSERT_TRUE(navigation_->simulateInteractivePop());
  EXPECT_EQ(navigation_->topViewController(), middle_);
  EXPECT_FALSE(swiped->refreshScoreTimer());
  platform::RunLoop::main().advance(600);
  EXPECT_FALSE(sentMoreThan(kScores, 0));
  navigation_->popToRootViewControllerAnimated(false);

  // The player ends when the stack is back at its root.
  auto live = open(matchJson("172", 1, extra), MatchDetailFromList, true);
  auto p = player(*live);
  navigation_->popToRootViewControllerAnimated(false);
  EXPECT_EQ(p->calls.back(), "quit");
  EXPECT_FALSE(live->player());
  EXPECT_FALSE(live->refreshScoreTimer());

  // Going away stops them too.
  std::weak_ptr<VXMatchDetailController> gone;
  {
    // The inner scope drops the test's own reference and the pop drops the stack's. If a timer,
    // observer or pending callback still held the screen, the weak pointer would not expire.
    auto last = open(matchJson("173", 1, extra));
    gone = last;
    navigation_->popViewControllerAnimated(false);
  }
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(gone.expired());
}

// --------------------------------------------------------------- rotation

TEST_F(MatchDetailTest, RotationFollowsTheDeviceOnlyWhileTheScreenShowsAndTheBarIsDown) {
  auto screen = open(matchJson("180", 1, R"({"liveInfo": {"a": ""}})"));
  auto p = player(*screen);
  struct Row {
    const char* name;
    DeviceOrientation orientation;
    bool fullScreen;
    int64_t playerOrientation;
    std::vector<std::string> calls;
  };
  // A turn to LandscapeLeft with the player already at 3 needs nothing, while LandscapeRight from
  // the same 3 makes it convert. Portrait acts only on a full-screen player, and face up is
  // ignored.
  const std::vector<Row> rows = {
      {"portrait leaves full screen", DeviceOrientation::Portrait, true, 1, {"fullScreen 0"}},
      {"portrait, not full screen", DeviceOrientation::Portrait, false, 1, {}},
      {"landscape enters", DeviceOrientation::LandscapeLeft, false, 1, {"fullScreen 1"}},
      {"landscape turns", DeviceOrientation::LandscapeRight, true, 3, {"convert 1"}},
      {"landscape as shown", DeviceOrientation::LandscapeLeft, true, 3, {}},
      {"face up", DeviceOrientation::FaceUp, false, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Turning to a neutral position first makes the row's orientation a real change, also when two
    // rows in a row use the same one. The calls this causes are dropped below.
    Device::setOrientation(DeviceOrientation::FaceDown);
    p->fullScreen = row.fullScreen;
    p->orientation = row.playerOrientation;
    p->takeCalls();
    Device::setOrientation(row.orientation);
    EXPECT_EQ(p->takeCalls(), row.calls);
  }
  // Entering full screen brings the player in front of everything.
  Device::setOrientation(DeviceOrientation::Portrait);
  p->fullScreen = false;
  Device::setOrientation(DeviceOrientation::LandscapeLeft);
  EXPECT_TRUE(screen->isFull());
  EXPECT_EQ(screen->view()->subviews().back(), p);
  Device::setOrientation(DeviceOrientation::Portrait);
  EXPECT_FALSE(screen->isFull());

  // Not while the bar is raised, nor while another screen covers this one.
  p->takeCalls();
  // With the bar raised the turn must be ignored, otherwise the player would go full screen over
  // someone typing.
  screen->reviewView()->showkeyboard();
  ASSERT_TRUE(screen->reviewView()->isTop());
  Device::setOrientation(DeviceOrientation::LandscapeLeft);
  screen->reviewView()->hideView();
  platform::RunLoop::main().runUntilIdle();
  Device::setOrientation(DeviceOrientation::Portrait);
  navigation_->pushViewController(middle_, false);
  Device::setOrientation(DeviceOrientation::LandscapeLeft);
  // One check for both cases: the log holds just the two calls from being covered, and nothing
  // from the turn with the bar raised or from the turn under the other screen.
  EXPECT_EQ(p->takeCalls(), (std::vector<std::string>{"pause", "willDisappear"}));
  Device::setOrientation(DeviceOrientation::Portrait);
}

// ----------------------------------------------------------------- comments

TEST_F(MatchDetailTest, CommentsGoToTheMatchTopicAndASuccessReloadsTheListOnScreenAndTheCount) {
  auto screen = open(matchJson("0190", 1, R"({"liveInfo": {"a": ""}})"));
  auto bar = screen->reviewView();
  ASSERT_TRUE(bar);
  // The count comes from the topic lookup, so this also waits until that lookup has been answered.
  runUntil([&] { return bar->numberLabel() && bar->numberLabel()->text() == "12"; });
  const auto lookup = testing_support::CommentsFixture::parameters(comments_.requestsFor("/topic/load").back());
  // The leading zero of "0190" is gone: the topic is asked for by the id as a number.
  EXPECT_EQ(lookup.at("topic_source_id"), "190");
  EXPECT_EQ(VXReplyDataManager::instance().currentSourceName(), "曼联VS切尔西");
  // The list waits just below the 568 high screen; its vertical position is what later tells
  // whether it is on screen.
  EXPECT_EQ(screen->commentView()->frame(), Rect(0, 568, 320, screen->view()->frame().size.height));
  EXPECT_EQ(screen->commentView()->commentsSourceType(), 1);

  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> topic;
    int status;
    bool listOnScreen;
    const char* alert;  // nothing: sent
  };
  std::string longest;
  // Each character takes three bytes in UTF-8, so 140 of them are 420 bytes; the limit must count
  // characters for this row to be sent.
  for (int i = 0; i < 140; ++i) longest += "好";
  const std::vector<Row> rows = {
      {"140 characters, list below", longest, "t9", 0, false, nullptr},
      {"list on screen", "好球", "t9", 0, true, nullptr},
      {"refused by the service", "好球", "t9", 5, true, nullptr},
      {"141 characters", longest + "好", "t9", 0, true, "评论字数超出最大范围！发送失败"},
      {"empty", "", "t9", 0, true, "评论不能为空"},
      {"no topic", "好球", std::nullopt, 0, true, "获取失败，无法进行评论"},
  };
  auto& service = platform::CommentsService::shared();
  // The service's call log runs through the whole test, so this total goes up only for rows that
  // are really sent.
  size_t submits = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    comments_.setJson("/comment/submit", R"({"status": )" + std::to_string(row.status) + "}");
    // Set by hand for each row; without a topic the comment must be refused before anything is
    // sent.
    VXReplyDataManager::instance().setCurrentTopicID(row.topic);
    screen->commentView()->setFrame(Rect(0, row.listOnScreen ? 0 : 568, 320, 400));
    // Baselines per row, since these logs are running totals too.
    const size_t lookups = service.callsNamed("loadTopic").size();
    const size_t pages = service.callsNamed("topicComments").size();
    analytics_->calls.clear();
    platform::TextView text;
    text.setText(row.text);
    screen->pushBtnClick(text);
    // The player, the list and the bar end up in front, in that order.
    const auto& subviews = screen->view()->subviews();
    ASSERT_GE(subviews.size(), 3u);
    EXPECT_EQ(subviews[subviews.size() - 3], screen->player());
    EXPECT_EQ(subviews[subviews.size() - 2], screen->commentView());
    EXPECT_EQ(subviews.back(), bar->mBackView());
    if (row.alert) {
      platform::RunLoop::main().runUntilIdle();
      ASSERT_EQ(platform::AlertView::visibleAlerts().size(), 1u);
      EXPECT_EQ(platform::AlertView::visibleAlerts()[0]->message(), row.alert);
      // Removed so that the next refused row again finds exactly one alert.
      platform::AlertView::dismissAllForTesting();
      EXPECT_EQ(service.callsNamed("submitComment").size(), submits);
      continue;
    }
    // Counted without waiting: the comment is handed to the service within the click itself.
    ASSERT_EQ(service.callsNamed("submitComment").size(), ++submits);
    EXPECT_EQ(service.callsNamed("submitComment").back().arguments["content"], Value(row.text));
    const std::string tip = row.status == 0 ? "评论发送成功" : "评论发送失败";
    // The tip appears once the service has answered, so the counts below are read after the
    // outcome is known.
    runUntil([&] { return showsTip(*screen->view(), tip); });
    // The count and the list are asked for again only after a success, the
    // list only while it is on screen.
    const bool posted = row.status == 0;
    EXPECT_EQ(service.callsNamed("loadTopic").size(), lookups + (posted ? 1 : 0));
    EXPECT_EQ(service.callsNamed("topicComments").size(), pages + (posted && row.listOnScreen ? 1 : 0));
    const auto seen = events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "iosapp.post_comments"), posted ? 1 : 0);
    if (posted) {
      EXPECT_EQ(analytics_->calls.back().parameters["source_type"], Value(1));
      EXPECT_EQ(analytics_->calls.back().parameters["source_id"], Value("190"));
    }
    // Two successful rows follow each other with the same tip text, and a tip left over from the
    // first would end the second one's wait too early.
    platform::RunLoop::main().advance(2);  // the tip fades out
  }
}

// -------------------------------------------------------------- subscription

TEST_F(MatchDetailTest, SubscribingFromTheHeaderPostsAndRemindsOnlyOnceTheStoreHasIt) {
  auto screen = open(matchJson("200", 0, R"({"matchTime": "2015-06-01 21:00:00"})"));
  std::vector<std::shared_ptr<Match>> posted;
  // The block writes into the local vector, which is why the observer is removed at the end of the
  // test.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, "notificationForSubscribeMatch", nullptr,
      [&](const platform::Notification& n) { posted.push_back(n.objectAs<Match>()); });
  auto& app = platform::Application::sharedApplication();
  auto button = screen->orderBtn();
  analytics_->calls.clear();

  // The next save fails once, so the first tap plays the rollback and the second the success.
  store_.main()->failNextSave(platform::Error("test.store", 1));
  button->orderAction();
  // The button changes at once, before the save is known to have worked, and goes back when the
  // save fails.
  EXPECT_TRUE(button->selected());
  platform::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(button->selected());
  EXPECT_FALSE(screen->match()->isSubscribeValue());
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(app.scheduledLocalNotifications().empty());
  // The event reports the tap, so it is sent even though nothing was stored.
  ASSERT_EQ(events(), std::vector<std::string>{"iosapp.subscription"});
  EXPECT_EQ(analytics_->calls.back().parameters["page_name"], Value("比赛详情"));

  button->orderAction();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(button->selected());
  EXPECT_TRUE(screen->match()->isSubscribeValue());
  // The notification carries the screen's own match object and not a copy.
  EXPECT_EQ(posted, std::vector<std::shared_ptr<Match>>{screen->match()});
  // One subscription schedules two reminders; unsubscribing must remove both and posts the
  // notification a second time.
  EXPECT_EQ(app.scheduledLocalNotifications().size(), 2u);

  button->orderAction();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(button->selected());
  EXPECT_EQ(posted.size(), 2u);
  EXPECT_TRUE(app.scheduledLocalNotifications().empty());
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// -------------------------------------------------------------- related news

// Counts the table's reloads.
class CountingDetail : public VXMatchDetailController {
 public:
  using VXMatchDetailController::VXMatchDetailController;
  int rowCounts = 0;
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override {
    ++rowCounts;
    return VXMatchDetailController::tableViewNumberOfRowsInSection(tableView, section);
  }
};

TEST_F(MatchDetailTest, RelatedNewsShowTheirStripAndRowsAndOpenTheNewsPage) {
  const std::string json = matchJson("210", 2, R"({"vid": "h1", "name": "决赛"})");
  service_.setJson(kDetail, envelope(json));
  // Created by hand because open() makes the plain screen, which does not count.
  auto empty = std::make_shared<CountingDetail>(store_.match(json), 0);
  navigation_->pushViewController(empty, false);
  runUntil([&] { return empty->header() != nullptr && requestsTo(kNews) == 1; });
  window_->layoutIfNeeded();
  // Taken after the layout, since laying out the table asks for row counts as well.
  const int counted = empty->rowCounts;
  // When the barrier's answer has been handled, so has the news answer asked for before it; an
  // unchanged count then means that an empty list causes no reload.
  barrier();
  EXPECT_EQ(empty->rowCounts, counted);
  EXPECT_TRUE(empty->newsTitleView()->isHidden());
  const auto query = service_.requestsFor(kNews)[0].queryParameters;
  EXPECT_EQ(query.at("id"), "210");
  navigation_->popViewControllerAnimated(false);

  service_.setJson(kNews, newsList({71, 72}));
  auto screen = open(json);
  // The header may be ready before the news, so the rows need a wait of their own.
  runUntil([&] { return screen->mTb()->numberOfRowsInSection(0) == 2; });
  EXPECT_FALSE(screen->newsTitleView()->isHidden());
  // Section 0, row 1, the second entry and therefore news 72.
  auto cell = std::dynamic_pointer_cast<VXNewsListTableCell>(screen->mTb()->cellForRowAtIndexPath({0, 1}));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->reuseIdentifier(), "matchNewsCell");
  EXPECT_EQ(cell->titleL()->text(), "新闻72");
  EXPECT_EQ(cell->frame().size.height, VXNewsListTableCell::coculationCellHeightWithData(screen->matchNewsArray()[1]));

  auto p = player(*screen);
  p->takeCalls();
  ASSERT_TRUE(screen->mTb()->simulateTapRowAtIndexPath({0, 1}));
  auto page = std::dynamic_pointer_cast<VXNewsDetailViewController>(navigation_->topViewController());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->vid(), "72");
  EXPECT_EQ(page->type(), 1u);
  EXPECT_FALSE(page->isNotify());
  EXPECT_EQ(page->newsSmallImageURL(), "http://img.test/72s.jpg");
  EXPECT_TRUE(screen->isPushNewsView());
  // Searched by name, because opening the page can log further calls after this event.
  const auto& read = *std::find_if(analytics_->calls.begin(), analytics_->calls.end(),
                                   [](const auto& c) { return c.argument == "iosapp.read_match_news"; });
  EXPECT_EQ(read.parameters["news_id"], Value("72"));
  EXPECT_EQ(read.parameters["match_id"], Value("210"));
  EXPECT_EQ(read.parameters["page_name"], Value("比赛详情:决赛"));
  // The player hears that the screen comes back from a news page.
  navigation_->popViewControllerAnimated(false);
  // The flag is 1 here, where a first appearance passes 0: the screen remembers that it had opened
  // a news page.
  EXPECT_EQ(p->takeCalls(), (std::vector<std::string>{"pause", "willDisappear", "willappear 1"}));
}

// -------------------------------------------------------------------- sharing

TEST_F(MatchDetailTest, TheShareButtonsShowTheUpgradePrompt) {
  const auto prompts = [&] {
    // Counts alerts at any depth below the window, so the check does not depend on which view the
    // prompt is added to. The total includes prompts shown earlier.
    size_t count = 0;
    // A std::function because the search calls itself, which a plain lambda cannot do by its own
    // name.
    std::function<void(const platform::View&)> find = [&](const platform::View& v) {
      for (const auto& sub : v.subviews()) {
        if (auto alert = std::dynamic_pointer_cast<VXAlertView>(sub)) {
          ++count;
          EXPECT_EQ(alert->alertTitleLabel()->text(), "升级吧");
        }
        find(*sub);
      }
    };
    find(*window_);
    return count;
  };
  // Offline, the header comes from the match passed in, and the share button must work all the
  // same.
  setOnline(false);
  auto screen = open(matchJson("220", 0));
  ASSERT_TRUE(screen->shareButton());
  EXPECT_EQ(screen->navigationItem()->rightBarButtonItem()->customView(), screen->shareButton());
  EXPECT_EQ(screen->shareButton()->frame().size, (platform::Size{30, 30}));
  EXPECT_EQ(screen->shareButton()->imageForState(platform::ControlStateNormal)->name(), "News_navigationbar_icon_share");
  ASSERT_TRUE(screen->shareButton()->simulateTap());
  EXPECT_EQ(prompts(), 1u);

  // Over the player the bar is hidden: the player's share button.
  navigation_->popViewControllerAnimated(false);
  // Online again for opening the live match, then offline before sharing, so both prompts are
  // asked for under the same conditions.
  setOnline(true);
  auto live = open(matchJson("221", 1, R"({"liveInfo": {"a": ""}})"));
  setOnline(false);
  live->player()->delegate()->shareViewAppear();
  // The first prompt was never dismissed and still hangs in the window, so the second brings the
  // total to 2.
  EXPECT_EQ(prompts(), 2u);
}

}  // namespace
