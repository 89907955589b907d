// The news page, its header and the news rows, against the sports and
// comments fixtures on 127.0.0.1, on simulated time, a 320 x 568 screen and
// the recording player.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "app/analytics/recording_provider_test_support.h"
#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service_settings.h"
#include "app/playback/play_log.h"
#include "app/social/vx_news_detail_header_view.h"
#include "app/social/vx_news_detail_view_controller.h"
#include "app/social/vx_news_list_table_cell.h"
#include "app/social/vx_relation_news_table_cell.h"
#include "app/social/vx_reviews_tips_view.h"
#include "app/social/vx_sport_reviews_view_controller.h"
#include "app/views/player_view_test_support.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_alert_view.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "platform/app/comments_service.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/net/reachability.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"
#include "testing/comments_fixture.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace {

using platform::Rect;
using platform::Size;
using platform::Value;
using testing_support::CommentsFixture;
using views_test::FakePlayer;

// The page asks the first path for the item by its id and type, then the second for related news
// by the item's video id. The two are kept apart so that each can be answered and counted on its
// own.
constexpr const char* kDetails = "/sis-web/app/news/getNewsById";
constexpr const char* kRelated = "/sis-web/app/news/getByNewsId";

std::string envelope(const Value& data) {
  Value reply = Value::object();
  reply.set("result", 1);
  reply.set("msgs", Value::array());
  reply.set("data", data);
  return reply.toJson();
}

// A news item as the service sends it; fields given as JSON members.
Value newsItem(int id, const std::string& title, int type, const std::string& more = "{}") {
  // The extra members are read first, so id, title and type from the arguments win over them,
  // while context and createTime are filled in just where they are missing. The parse result is
  // used unchecked: more has to be valid JSON.
  Value item = *Value::parseJson(more);
  item.set("id", id);
  item.set("title", title);
  item.set("type", type);
  if (!item.contains("context")) item.set("context", "正文");
  if (!item.contains("createTime")) item.set("createTime", "2015-06-01 20:00:00");
  return item;
}

// A list entry as the service sends it.
Value entry(int id, const std::string& title, int type, const std::string& large = "",
            const std::string& small = "") {
  Value e = Value::object();
  e.set("id", id);
  e.set("nameCn", title);
  e.set("type", type);
  e.set("createTime", "2015-06-01 20:00:00");
  // imageUrl is left out altogether when there is no picture. The two sizes matter to different
  // rows: the news list asks for the 960*540 picture, the related news for the 400*300 one, so a
  // test picks its case by which address it gives.
  if (!large.empty() || !small.empty()) {
    Value pictures = Value::object();
    if (!large.empty()) pictures.set("960*540", large);
    if (!small.empty()) pictures.set("400*300", small);
    e.set("imageUrl", pictures);
  }
  return e;
}

Value list(std::initializer_list<Value> entries) {
  Value a = Value::array();
  for (const auto& e : entries) a.append(e);
  return a;
}

// Holds a window with a navigation controller, local sports and comments services, an object store
// and a recording player. Tests set the replies first, then push a page, usually through open(),
// and read what the page did from the recorded requests, player calls and analytics calls.
class NewsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SportsServiceSettings settings;
    settings.resourceHost = sports_.baseUrl();
    settings.stagingHost = sports_.baseUrl();
    SportsServiceSettings::install(settings);
    // Has to follow the installation of the settings, because the data manager's clients take
    // their hosts when they are made.
    SportsNetworkingDataManager::shareManager()->setUseDebugNetworkingInterface(false);
    platform::CommentsServiceSettings comments;
    comments.host = comments_.baseUrl();
    platform::CommentsServiceSettings::install(comments);
    platform::CommentsService::shared().reset();
    platform::Reachability::setStatusOverride(platform::ReachableViaWiFi);
    // A fixed zone keeps the expected time texts the same whatever zone the machine is set to.
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
    platform::ImageLoader::shared().reset();
    // The share button takes its size from this image, so the 30 x 30 registered here is what the
    // loading test expects of its frame.
    platform::Image::registerNamedImage("News_navigationbar_icon_share", Size{30, 30});
    platform::Image::registerNamedImage("News_icon_image_loading", Size{40, 40});
    VXReplyDataManager::instance().resetForTesting();
    VXUserSingleton::resetForTesting();
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
  }
  void TearDown() override {
    // Alerts go first and the loop is drained next, while services and settings still stand, so
    // that nothing left over from a page runs against state already reset.
    platform::AlertView::dismissAllForTesting();
    platform::RunLoop::main().runUntilIdle();
    ORAnalytics::resetForTesting();
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    platform::CommentsService::shared().reset();
    platform::ImageLoader::shared().reset();
    // The network status sits in a shared instance that outlives the fixture, so it goes back to
    // the value that the share test also starts from.
    VXGlobleVariate::sharedInstance().setNetworkStatus(0);
    platform::TimeZone::setDefaultTimeZone(std::nullopt);
    platform::Reachability::setStatusOverride(std::nullopt);
    platform::CommentsServiceSettings::install(std::nullopt);
    SportsServiceSettings::install(std::nullopt);
  }

  // May be called again during a test: the next request gets the new item, which is how the
  // related-news test changes the answer under an open page.
  void setItem(const Value& item) { sports_.setJson(kDetails, envelope(item)); }
  void setRelated(const Value& entries) { sports_.setJson(kRelated, envelope(entries)); }
  // The id and type of the last request to the path (absent ones left out).
  std::map<std::string, std::string> lastQuery(const std::string& path) const {
    auto sent = sports_.requestsFor(path);
    std::map<std::string, std::string> out;
    // Without a request the map stays empty, so a lookup with at() fails the test and does not
    // read a missing entry.
    if (sent.empty()) return out;
    for (const char* key : {"id", "type"}) {
      if (auto it = sent.back().queryParameters.find(key); it != sent.back().queryParameters.end()) {
        out[key] = it->second;
      }
    }
    return out;
  }
  static void runUntil(const std::function<bool()>& done) {
    // A failed wait ends this helper and not the test. In open() the page then comes back without
    // its header, so a null header in a later check can mean that the item did not load.
    ASSERT_TRUE(platform::RunLoop::main().runUntil(done));
    platform::RunLoop::main().runUntilIdle();
  }
  // The page pushed over the root, once its item has loaded.
  std::shared_ptr<VXNewsDetailViewController> open(const std::string& vid, uint64_t type) {
    auto page = std::make_shared<VXNewsDetailViewController>(vid, type, false);
    navigation_->pushViewController(page, false);
    // The header is made once the item has arrived, which makes it the sign to wait for. The
    // layout pass after it gives the new views their frames before a test measures them.
    runUntil([&] { return page->headerView() != nullptr; });
    window_->layoutIfNeeded();
    return page;
  }
  // The news item of the service's JSON, as the object store keeps it.
  std::shared_ptr<News> stored(const Value& item) {
    std::shared_ptr<News> news;
    // The object is made inside the store's main context, and the call returns after the block has
    // run, so news is set by the time it is returned.
    store_.main()->performBlockAndWait([&] { news = News::managedObjectWithMetadata(item, store_.main()); });
    return news;
  }
  std::shared_ptr<NewsDescriptor> storedEntry(const Value& e) {
    std::shared_ptr<NewsDescriptor> d;
    store_.main()->performBlockAndWait([&] { d = NewsDescriptor::managedObjectWithMetadata(e, store_.main()); });
    return d;
  }
  std::vector<std::string> events() const {
    // Submitted events appear by their bare name, such as "iosapp.post_comments"; other calls
    // carry the operation in front, as in "didEnterPage 新闻详情". Page visits and events can so be
    // checked in one ordered list.
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      if (call.operation != "submitEvent") out.push_back(call.operation + " " + call.argument);
      else out.push_back(call.argument);
    }
    return out;
  }
  static std::vector<std::string> imageRequests() {
    std::vector<std::string> urls;
    for (const auto& r : platform::ImageLoader::shared().requests()) urls.push_back(r.url);
    return urls;
  }

  views_test::PhoneScreen phone_;
  // home_ takes the path of dir_ and so must come after it. In the same way navigation_ is built
  // from root_, further down; reordering these members would use one before it exists.
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  views_test::MatchStore store_;
  testing_support::SportsFixture sports_;
  CommentsFixture comments_;
  // Pages get their players from the maker this installs. A test reaches the latest one through
  // last(), and made() shows how many there have been.
  views_test::ScopedFakePlayers players_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
  std::shared_ptr<platform::NavigationController> navigation_ =
      std::make_shared<platform::NavigationController>(root_);
};

// ------------------------------------------------------------------ loading

TEST_F(NewsPageTest, TheItemLoadsUnderTheOverlayWithItsRelatedNewsCommentBarAndCount) {
  // The item's id, 71, and its video id, v71, differ so that the queries show which was used: the
  // item and the comment topic are asked for with 71, the related news with v71.
  setItem(newsItem(71, "德比战报", 1, R"({"vid": "v71", "source": "新华社"})"));
  setRelated(list({entry(72, "赛后发布会", 0, "", "http://img.test/72s.jpg"), entry(73, "球员评分", 1)}));
  comments_.setJson("/topic/load", R"({"topic_id": "t71", "cmt_sum": 12})");

  auto page = std::make_shared<VXNewsDetailViewController>("71", 1, false);
  navigation_->pushViewController(page, false);
  EXPECT_EQ(page->title(), "新闻");
  // These checks come before the loop has run, so they show the page as it is while loading:
  // overlay up and share button in place. There is no close button, as the page was made with
  // false for its last argument.
  EXPECT_TRUE(platform::ProgressOverlay::overlayForView(*page->view()));
  ASSERT_TRUE(page->shareButton());
  EXPECT_EQ(page->shareButton()->frame().size, (Size{30, 30}));
  EXPECT_EQ(page->shareButton()->imageForState(platform::ControlStateNormal)->name(), "News_navigationbar_icon_share");
  EXPECT_FALSE(page->closeButton());

  runUntil([&] { return page->relevantNewsArray().size() == 2; });
  // The overlay takes time to go away, and time here is simulated, so it has to be moved on by the
  // length of the animation before the overlay can be gone.
  platform::RunLoop::main().advance(platform::ProgressOverlay::kAnimationSeconds);
  EXPECT_FALSE(platform::ProgressOverlay::overlayForView(*page->view()));
  EXPECT_EQ(lastQuery(kDetails), (std::map<std::string, std::string>{{"id", "71"}, {"type", "1"}}));
  // Related news are asked for with the item's video id.
  EXPECT_EQ(lastQuery(kRelated).at("id"), "v71");
  EXPECT_EQ(lastQuery(kRelated).at("type"), "1");
  ASSERT_TRUE(page->newsModel());
  EXPECT_EQ(page->newsModel()->newsId(), "71");
  EXPECT_EQ(page->tableView()->tableHeaderView(), page->headerView());
  // The header starts with this label hidden; it shows here because related news have arrived.
  EXPECT_FALSE(page->headerView()->promptLabel()->isHidden());
  window_->layoutIfNeeded();
  const Size size = page->view()->frame().size;
  // The table leaves 50 points free at the bottom for the comment bar.
  EXPECT_EQ(page->tableView()->frame(), Rect(0, 0, size.width, size.height - 50));
  ASSERT_EQ(page->tableView()->numberOfRowsInSection(0), 2);
  auto cell = std::dynamic_pointer_cast<VXRelationNewsTableCell>(
      page->tableView()->cellForRowAtIndexPath(platform::IndexPath::indexPathForRow(0, 0)));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->frame().size.height, 100);
  EXPECT_EQ(cell->titleL()->text(), "赛后发布会");
  EXPECT_EQ(cell->timeL()->text(), "2015-06-01 20:00:00");
  EXPECT_EQ(cell->iconImage()->frame(), Rect(15, 9, 100, 75));
  // The picture ends at 15 + 100 = 115 and the title begins 12 points further on. Title and
  // separator both end at 305, 15 short of the screen's edge.
  EXPECT_EQ(cell->titleL()->frame().minX(), 127);
  EXPECT_EQ(cell->titleL()->frame().maxX(), 305);
  EXPECT_EQ(cell->bottomView()->frame(), Rect(15, 98.5, 290, 1));
  EXPECT_NE(std::find(imageRequests().begin(), imageRequests().end(), "http://img.test/72s.jpg"),
            imageRequests().end());

  // The bar along the bottom, and the count on the first visit.
  auto bar = page->reviewView();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->mBackView()->superview(), page->view());
  EXPECT_FALSE(bar->isInReviewsViewController());
  EXPECT_FALSE(bar->isHavePlayer());
  EXPECT_TRUE(bar->isObserving());
  // The label does not exist until the count has been answered, so its presence is the thing to
  // wait for. Its 12 is the cmt_sum of the reply.
  runUntil([&] { return bar->numberLabel() != nullptr; });
  EXPECT_EQ(bar->numberLabel()->text(), "12");
  EXPECT_EQ(CommentsFixture::parameters(comments_.requestsFor("/topic/load").back())["topic_source_id"], "71");
  EXPECT_EQ(VXReplyDataManager::instance().currentSourceName(), "德比战报");
  const auto seen = events();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "didEnterPage 新闻详情"), seen.end());

  // A post goes to the item's topic as news.
  platform::TextView text;
  text.setText("好球");
  comments_.setJson("/comment/submit", R"({"status": 0})");
  // Loading the topic has already been counted as an answer, so the number is noted before posting
  // and the wait is for a higher one; waiting for a fixed count could end before the post is
  // answered.
  const size_t answered = platform::CommentsService::shared().answersDelivered();
  page->pushBtnClick(text);
  runUntil([&] { return platform::CommentsService::shared().answersDelivered() > answered; });
  // t71 is the topic id from the answer to /topic/load, not the news id: a post depends on the
  // topic having been loaded first.
  EXPECT_EQ(CommentsFixture::parameters(comments_.requestsFor("/comment/submit")[0])["topic_id"], "t71");
  EXPECT_EQ(events().back(), "iosapp.post_comments");
  EXPECT_EQ(analytics_->calls.back().parameters["source_type"], Value(0));

  // The bar's comment page for the item.
  page->pushReviewsViewController();
  auto comments = std::dynamic_pointer_cast<VXSportReviewsViewController>(navigation_->topViewController());
  ASSERT_TRUE(comments);
  EXPECT_EQ(comments->commentsSourceType(), 0);
}

TEST_F(NewsPageTest, AFailedLoadOnlyTakesTheOverlayAway) {
  testing_support::FixtureReply broken;
  broken.status = 500;
  sports_.setReply(kDetails, broken);
  auto page = std::make_shared<VXNewsDetailViewController>("71", 2, false);
  navigation_->pushViewController(page, false);
  // The first wait shows that the request was sent, the second that its failure was dealt with.
  // Just the overlay's going marks the end, since a failed load builds no views and shows no
  // alert.
  runUntil([&] { return sports_.requestsFor(kDetails).size() == 1; });
  runUntil([&] { return platform::ProgressOverlay::overlayForView(*page->view()) == nullptr; });
  EXPECT_FALSE(page->headerView());
  EXPECT_FALSE(page->tableView());
  EXPECT_FALSE(page->reviewView());
  EXPECT_TRUE(platform::AlertView::visibleAlerts().empty());
  EXPECT_TRUE(sports_.requestsFor(kRelated).empty());
}

// ------------------------------------------------------------------ header

TEST_F(NewsPageTest, TheHeaderLaysItselfOutFromItsTexts) {
  const double W = 320;
  const platform::Font titleFont = platform::Font::systemFontOfSize(21);
  std::string longTitle;
  for (int i = 0; i < 60; ++i) longTitle += "长";
  struct Row {
    const char* name;
    Value item;
    double mediaHeight;  // the room the media takes, gap included
    bool article;
  };
  // The video is 0.56 of the 290-point width, 162.4 points, plus a gap of 19: 181.4 in all. A
  // picture takes 19 + 194 = 213. As the two differ, mediaHeight also tells further down which
  // kind of view a row should have.
  const double video = 19 + (W - 30) * 0.56;
  const std::vector<Row> rows = {
      {"text only", newsItem(1, "标题", 0), 0, false},
      {"text only, article", newsItem(2, "标题", 0, R"({"origUrl": "http://news.test/2"})"), 0, true},
      {"picture", newsItem(3, "标题", 0, R"({"images": [{"imgPathWeb": "http://img.test/3"}]})"), 19 + 194, false},
      {"video", newsItem(4, "标题", 1, R"({"vid": "v4"})"), video, false},
      {"long title", newsItem(5, longTitle, 0), 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto news = stored(row.item);
    ASSERT_TRUE(news);
    // The title is measured with a height limit of 100. The row of sixty characters is there to
    // try that limit, and everything below the title moves with the resulting height.
    const Size title = platform::boundingSizeForText(news->title().value_or(""), titleFont, Size{W - 30, 100});
    const double th = std::ceil(title.height);
    EXPECT_LE(th, 100);
    const double content =
        std::ceil(platform::boundingSizeForText("正文", platform::Font::systemFontOfSize(16), Size{W - 30, 0}).height);

    // The frame handed in is ignored: the header is expected at the origin, 320 wide and as high
    // as its content, which is why such an odd one is passed.
    auto header = VXNewsDetailHeaderView::create(Rect(1, 2, 3, 4), news);
    EXPECT_EQ(header->titleLabel()->frame(), Rect(15, 19, std::ceil(title.width), th));
    EXPECT_EQ(header->timeLabel()->frame(), Rect(15, th + 23, W - 30, 20));
    // With th as the title's height, the content of a text-only item begins at th + 38 + 14 = th +
    // 52. With a picture it begins 213 points lower, at th + 265, which is 14 below the picture's
    // bottom at th + 251.
    const double y = th + 38 + row.mediaHeight;
    EXPECT_EQ(header->contentLabel()->frame().minY(), y + 14);
    // The prompt stands 20 points below the content, except for an item with an article address,
    // where it follows directly. The header ends 30 below the prompt's top, so it shrinks by the
    // same 20 points.
    const double p = y + 14 + content + (row.article ? 0 : 20);
    EXPECT_EQ(header->promptLabel()->frame(), Rect(15, p, 100, 20));
    EXPECT_TRUE(header->promptLabel()->isHidden());
    EXPECT_EQ(header->promptLabel()->text(), "相关新闻：");
    EXPECT_EQ(header->frame(), Rect(0, 0, W, p + 30));
    EXPECT_EQ(header->newsVideoImageView() != nullptr, row.mediaHeight == 19 + 194);
    EXPECT_EQ(header->newsplayer() != nullptr, row.mediaHeight == video);

    header->refreshView(news);
    EXPECT_EQ(header->titleLabel()->text(), news->title());
    // The space at the end belongs to the header's text, also for these items, which have no
    // source. The time in the news rows has none.
    EXPECT_EQ(header->timeLabel()->text(), "2015-06-01 20:00:00 ");
    EXPECT_EQ(header->contentLabel()->text(), "正文");
    if (header->newsVideoImageView()) {
      EXPECT_EQ(header->newsVideoImageView()->frame(), Rect(15, th + 57, W - 30, 194));
      auto requests = platform::ImageLoader::shared().requests();
      ASSERT_FALSE(requests.empty());
      // The address in the item is a base: the header adds a file name to it before asking for the
      // picture.
      EXPECT_EQ(requests.back().url, "http://img.test/3/11_100_100.jpg");
      EXPECT_EQ(requests.back().buttonState, platform::ControlStateNormal);
    }
    header->showPromptLabel();
    EXPECT_FALSE(header->promptLabel()->isHidden());
  }
  // The article address makes the header 20 points shorter.
  EXPECT_EQ(VXNewsDetailHeaderView::create(Rect(), stored(rows[0].item))->frame().size.height -
                VXNewsDetailHeaderView::create(Rect(), stored(rows[1].item))->frame().size.height,
            20);
}

TEST_F(NewsPageTest, AVideoItemHandsThePlayerItsRequestAndAnEmptyIdIsLogged) {
  struct Row {
    const char* name;
    const char* more;
    const char* loaded;
    bool logged;
  };
  // An empty id and a missing one look the same to the player, which loads "" in both cases. Just
  // the empty one is written to the play log, and the last column keeps that difference.
  const std::vector<Row> rows = {
      {"with an id", R"({"vid": "v9", "source": "新华社"})", "load v9", false},
      {"empty id", R"({"vid": ""})", "load ", true},
      {"no id", "{}", "load ", false},
  };
  int id = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto news = stored(newsItem(++id, "视频", 1, row.more));
    auto header = VXNewsDetailHeaderView::create(Rect(), news);
    // The loop is drained before the player's calls are read, so that anything the header put off
    // is among them.
    platform::RunLoop::main().runUntilIdle();
    auto player = players_.last();
    ASSERT_TRUE(player);
    EXPECT_EQ(header->newsplayer(), player);
    EXPECT_EQ(player->superview(), header);
    // The time label begins at th + 23, so the player begins at th + 57, where a picture would,
    // and is 290 x 162.4.
    EXPECT_EQ(player->frame(), Rect(15, header->timeLabel()->frame().minY() + 15 + 19, 290, 290 * 0.56));
    EXPECT_EQ(player->delegate(), header);
    EXPECT_EQ(player->takeCalls(), (std::vector<std::string>{"setPlayInfo", row.loaded}));
    ASSERT_TRUE(player->playInfo());
    EXPECT_EQ(player->playInfo()->playId(), news->videoID().value_or(""));
    EXPECT_EQ(player->playInfo()->title(), "");
    EXPECT_FALSE(player->playInfo()->isLive());
    EXPECT_EQ(player->playInfo()->playType(), 1);
    const std::string log = read_today_play_log().value_or("");
    EXPECT_EQ(log.find("［error］ playInfo: title::id ") != std::string::npos, row.logged);
    // The log is one file for the whole day, so the line from this row would still be there for
    // the next one, which expects none. Where no log exists yet, the reading above falls back to
    // an empty text.
    if (row.logged) std::filesystem::remove(play_day_log_path());

    header->quitPlayer();
    EXPECT_EQ(player->takeCalls(), std::vector<std::string>{"quit"});
    EXPECT_FALSE(header->newsplayer());
  }

  // Without a player installed the video's room stays empty.
  VXPlayerView::installMaker(nullptr);
  auto plain = VXNewsDetailHeaderView::create(Rect(), stored(newsItem(20, "视频", 1, R"({"vid": "v20"})")));
  EXPECT_FALSE(plain->newsplayer());
  // The text begins where it would below a player, 14 points under the empty 162.4, so the layout
  // does not depend on whether a player could be made.
  EXPECT_EQ(plain->contentLabel()->frame().minY(),
            plain->timeLabel()->frame().minY() + 15 + 19 + 290 * 0.56 + 14);
}

// ----------------------------------------------------------- the video

TEST_F(NewsPageTest, TurningTheDeviceTakesThePlayerToFullScreenInTheKeyWindowAndBack) {
  setItem(newsItem(81, "视频新闻", 1, R"({"vid": "v81"})"));
  setRelated(list({}));
  auto page = open("81", 1);
  auto player = players_.last();
  ASSERT_TRUE(player);
  auto header = page->headerView();
  // takeCalls() also empties the list, so the calls from loading are dropped here and each check
  // below sees just what the last turn caused.
  player->takeCalls();
  using platform::Device;
  using platform::DeviceOrientation;

  Device::setOrientation(DeviceOrientation::LandscapeLeft);
  EXPECT_EQ(player->takeCalls(), std::vector<std::string>{"fullScreen 1"});
  EXPECT_EQ(player->superview(), window_);
  EXPECT_TRUE(page->prefersStatusBarHidden());
  EXPECT_EQ(page->statusBarAppearanceUpdates(), 1);

  player->orientation = 3;
  Device::setOrientation(DeviceOrientation::LandscapeRight);
  // The player already fills the screen, so turning to the other landscape side converts it and
  // does not enter full screen a second time.
  EXPECT_EQ(player->takeCalls(), std::vector<std::string>{"convert 1"});
  // Neither of these is a side the page follows: the player stays as it is, in full screen, until
  // the device is upright.
  Device::setOrientation(DeviceOrientation::FaceUp);
  Device::setOrientation(DeviceOrientation::PortraitUpsideDown);
  EXPECT_TRUE(player->takeCalls().empty());

  Device::setOrientation(DeviceOrientation::Portrait);
  EXPECT_EQ(player->takeCalls(), std::vector<std::string>{"fullScreen 0"});
  EXPECT_EQ(player->superview(), header);
  EXPECT_FALSE(page->prefersStatusBarHidden());
  EXPECT_EQ(page->statusBarAppearanceUpdates(), 3);

  // Not while the bar is raised.
  page->reviewView()->showkeyboard();
  ASSERT_TRUE(page->reviewView()->isTop());
  Device::setOrientation(DeviceOrientation::LandscapeLeft);
  EXPECT_TRUE(player->takeCalls().empty());
  page->reviewView()->hideView();
  platform::RunLoop::main().runUntilIdle();
  // Brings the device back upright, so that the next LandscapeLeft is a real turn and not the
  // orientation it already has.
  Device::setOrientation(DeviceOrientation::Portrait);

  // Not while another screen covers the page; the player pauses and hears
  // when the page is back.
  player->playing = true;
  navigation_->pushViewController(std::make_shared<platform::ViewController>(), false);
  EXPECT_TRUE(page->isleaveDetailPage());
  EXPECT_EQ(player->takeCalls(), (std::vector<std::string>{"pause", "willDisappear"}));
  EXPECT_FALSE(page->reviewView()->isObserving());
  // The page still exists under the other screen, so without its own check it would pull the
  // player into the window over a screen that has nothing to do with it.
  Device::setOrientation(DeviceOrientation::LandscapeLeft);
  EXPECT_TRUE(player->takeCalls().empty());
  navigation_->popViewControllerAnimated(false);
  EXPECT_FALSE(page->isleaveDetailPage());
  // The device is still in landscape when the page returns, yet the player is just told of the
  // return and not taken to full screen.
  EXPECT_EQ(player->takeCalls(), std::vector<std::string>{"willappear 0"});
  EXPECT_TRUE(page->reviewView()->isObserving());
}

TEST_F(NewsPageTest, ARelatedTapPausesEndsTheOldPlayerAndReloadsInPlace) {
  setItem(newsItem(91, "第一条", 1, R"({"vid": "v91"})"));
  setRelated(list({entry(92, "第二条", 0)}));
  auto page = open("91", 1);
  runUntil([&] { return page->relevantNewsArray().size() == 1; });
  auto player = players_.last();
  player->playing = true;
  player->takeCalls();
  // The number of screens is noted to show that the tapped item replaces the content of this page
  // and no second page is pushed.
  const size_t depth = navigation_->viewControllers().size();
  auto oldBar = page->reviewView();

  // Both replies are exchanged before the tap, because the tap itself starts the loading.
  setItem(newsItem(92, "第二条", 0));
  setRelated(list({}));  // the second item's list is empty: the first one's stays
  ASSERT_TRUE(page->tableView()->simulateTapRowAtIndexPath(platform::IndexPath::indexPathForRow(0, 0)));
  // The tap only pauses the old player; "quit" is expected further down, once the new item has
  // loaded.
  EXPECT_EQ(player->takeCalls(), std::vector<std::string>{"pause"});
  // The page's item and the header's are separate, so both are awaited: the page could already
  // hold 92 while the old header is still on screen.
  runUntil([&] { return page->newsModel()->newsId() == "92" && page->headerView()->newsModel()->newsId() == "92"; });
  runUntil([&] { return sports_.requestsFor(kRelated).size() == 2; });
  platform::RunLoop::main().runUntilIdle();

  EXPECT_EQ(player->takeCalls(), std::vector<std::string>{"quit"});
  EXPECT_FALSE(page->headerView()->newsplayer());
  // The second item is of type 0 and brings no video, so the first item's player stays the only
  // one made.
  EXPECT_EQ(players_.made().size(), 1u);
  EXPECT_EQ(navigation_->viewControllers().size(), depth);
  EXPECT_EQ(page->vid(), "92");
  EXPECT_EQ(page->type(), 0u);
  EXPECT_EQ(lastQuery(kDetails), (std::map<std::string, std::string>{{"id", "92"}, {"type", "0"}}));
  EXPECT_EQ(lastQuery(kRelated).count("id"), 0u);  // an item without a video id
  ASSERT_EQ(page->relevantNewsArray().size(), 1u);
  EXPECT_EQ(page->relevantNewsArray()[0]->newsId(), "92");
  // The new item's bar replaces the old one on screen.
  EXPECT_NE(page->reviewView(), oldBar);
  EXPECT_FALSE(oldBar->mBackView()->superview());

  const auto& related = *std::find_if(analytics_->calls.begin(), analytics_->calls.end(),
                                      [](const auto& c) { return c.argument == "iosapp.read_related_news"; });
  EXPECT_EQ(related.parameters["target_news_id"], Value("92"));
  EXPECT_EQ(related.parameters["position"], Value(0));
  // The page name carries the title of the item being left, 第一条, so the event has to be put
  // together before the new item takes its place.
  EXPECT_EQ(related.parameters["page_name"], Value("新闻详情：第一条"));
}

// ------------------------------------------------------------------ leaving

TEST_F(NewsPageTest, TheNotificationPathClosesWithItsOwnButtonAndTheLongPressDoesNothing) {
  setItem(newsItem(95, "推送新闻", 1, R"({"vid": "v95"})"));
  setRelated(list({}));
  // The last argument marks the notification path. It gives the page its own close button in place
  // of the back button, since the page is the first in its navigation controller and has nothing
  // to go back to.
  auto page = std::make_shared<VXNewsDetailViewController>("95", 1, true);
  auto modal = VXNavigationController::create(page);
  root_->presentViewController(modal, false);
  runUntil([&] { return page->headerView() != nullptr; });
  // Player and bar are held here because the page lets go of them on closing; the checks
  // afterwards could not reach them through it.
  auto player = players_.last();
  auto bar = page->reviewView();

  ASSERT_TRUE(page->closeButton());
  EXPECT_EQ(page->closeButton()->frame().size, (Size{40, 30}));
  EXPECT_EQ(page->closeButton()->titleForState(platform::ControlStateNormal), "关闭");
  EXPECT_EQ(page->navigationItem()->leftBarButtonItem()->customView(), page->closeButton());
  // The page is the only one in its stack, so the long press's action must neither change the
  // stack nor close the presented screen.
  page->backToRootView();
  EXPECT_EQ(modal->viewControllers().size(), 1u);
  EXPECT_EQ(navigation_->presentedViewController(), modal);

  page->closeButton()->simulateTap();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(navigation_->presentedViewController());
  EXPECT_EQ(player->calls.back(), "quit");
  EXPECT_FALSE(bar->mBackView()->superview());
  EXPECT_FALSE(page->reviewView());
  EXPECT_FALSE(page->headerView());

  // Pushed, the back button pops and its long press goes to the root.
  auto pushed = open("95", 1);
  navigation_->pushViewController(std::make_shared<VXNewsDetailViewController>("95", 1, false), false);
  // The third request for an item in this test: one came from the presented page, one from the
  // page pushed by open() and one from this page on top.
  runUntil([&] { return sports_.requestsFor(kDetails).size() == 3; });
  auto top = std::dynamic_pointer_cast<VXNewsDetailViewController>(navigation_->topViewController());
  ASSERT_TRUE(top);
  // With two news pages on the stack the two ways back can be told apart: the back button returns
  // to the page below, while backToRootView goes to root_.
  top->backBtnAction();
  EXPECT_EQ(navigation_->topViewController(), pushed);
  pushed->backToRootView();
  EXPECT_EQ(navigation_->topViewController(), root_);
}

TEST_F(NewsPageTest, TheShareButtonShowsTheUpgradePrompt) {
  setItem(newsItem(97, "新闻", 0));
  setRelated(list({}));
  auto page = open("97", 0);
  VXGlobleVariate::sharedInstance().setNetworkStatus(0);
  page->shareButton()->simulateTap();
  std::shared_ptr<VXAlertView> prompt;
  // Searches all views below the window, since the prompt need not be inside the page. The
  // function calls itself by name, which is why it is a std::function and captures by reference.
  std::function<void(const platform::View&)> find = [&](const platform::View& v) {
    for (const auto& sub : v.subviews()) {
      if (auto a = std::dynamic_pointer_cast<VXAlertView>(sub)) prompt = a;
      find(*sub);
    }
  };
  find(*window_);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->alertTitleLabel()->text(), "升级吧");
  EXPECT_EQ(prompt->alertContentLabel()->text(), "我们看球都不干了,赶紧升级吧!");
  EXPECT_EQ(page->newsSmallImageURL(), "");
  page->setNewsSmallImageURL("http://img.test/97s.jpg");
  EXPECT_EQ(page->newsSmallImageURL(), "http://img.test/97s.jpg");
}

// --------------------------------------------------------------- news rows

TEST_F(NewsPageTest, NewsRowsAreMeasuredFromTheirTitleTimeAndPicture) {
  const double W = 320;
  const platform::Font titleFont = platform::Font::systemFontOfSize(17);
  const platform::Font timeFont = platform::Font::systemFontOfSize(11);
  const Size time = platform::boundingSizeForText("2015-06-01 20:00:00", timeFont, Size{W - 40, 1000});
  struct Row {
    const char* name;
    Value entry;
    bool picture;
  };
  const std::vector<Row> rows = {
      {"no picture", entry(201, "短标题", 0), false},
      {"two lines", entry(202, "一二三四五六七八九十一二三四五六七八九", 0), false},
      {"picture", entry(203, "短标题", 1, "http://img.test/203.jpg"), true},
      {"small picture only", entry(204, "短标题", 0, "", "http://img.test/204s.jpg"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto model = storedEntry(row.entry);
    // A height limit of 1000 leaves room for titles of more than one line, and the row's height
    // grows with them; the header's title, by contrast, is limited to 100.
    const double t = platform::boundingSizeForText(model->title().value_or(""), titleFont, Size{W - 40, 1000}).height;
    const double picture = (W - 40) * 9 / 16;
    // The 26 is made up of 15 above the title, 5 between title and time, 5 below the time and 1
    // for the line. A picture of 280 x 157.5 and its gap of 10 make the row 167.5 points higher.
    const double expected = t + time.height + 26 + (row.picture ? picture + 10 : 0);
    EXPECT_DOUBLE_EQ(VXNewsListTableCell::coculationCellHeightWithData(model), expected);

    // Clears the recorded requests, so that the list below holds those of this row's cell alone.
    platform::ImageLoader::shared().reset();
    VXNewsListTableCell cell;
    cell.setModel(model);
    EXPECT_EQ(cell.reuseIdentifier(), "news");
    EXPECT_EQ(cell.titleL()->frame(), Rect(20, 15, W - 40, t));
    EXPECT_EQ(cell.timeL()->frame(), Rect(20, t + 20, time.width, time.height));
    EXPECT_EQ(cell.timeL()->text(), "2015-06-01 20:00:00");
    const double y = t + 20 + time.height + 5;
    // A row without a picture keeps its placeholder at height 0. That includes the one with just a
    // small picture: the list neither makes room for it nor asks for it.
    EXPECT_EQ(cell.placeholderView()->frame(), Rect(20, y, W - 40, row.picture ? picture : 0));
    EXPECT_EQ(cell.imgThumbnail()->frame().size, cell.placeholderView()->frame().size);
    EXPECT_EQ(cell.BottomLine()->frame(), Rect(20, y + (row.picture ? picture + 10 : 0), W - 40, 0.5));
    EXPECT_EQ(imageRequests(), row.picture ? std::vector<std::string>{"http://img.test/203.jpg"}
                                           : std::vector<std::string>{});
    EXPECT_EQ(cell.placeholderView()->image()->name(), "News_icon_image_loading");
  }
}

}  // namespace
