// The share sheet and the Sina Weibo compose screen against the social
// fixture on 127.0.0.1, on simulated time and a 320 x 568 screen.
#include <gtest/gtest.h>

#include <functional>

#include "app/analytics/recording_provider_test_support.h"
#include "app/social/share_link_settings.h"
#include "app/social/vx_share_input_view_controller.h"
#include "app/social/vx_share_view_controller.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "platform/app/social_service.h"
#include "platform/foundation/files.h"
#include "platform/net/reachability.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/toast.h"
#include "platform/ui/window.h"
#include "testing/media.h"
#include "testing/social_fixture.h"
#include "testing/temp_dir.h"

namespace {

using platform::Rect;
using platform::Value;
using testing_support::SocialFixture;

constexpr const char* kMatchName = "曼联VS切尔西";

// The rows below use matchState 0 for a match not started, 1 for a live one and 2 for an ended
// one. The fixed fields are set over extra, so an "id" in extra would be replaced. extra must be
// valid JSON, as the parse result is dereferenced unchecked.
std::string matchJson(const std::string& id, int state, const std::string& extra = "{}") {
  Value match = *Value::parseJson(extra);
  match.set("id", id);
  match.set("matchState", state);
  match.set("name", kMatchName);
  match.set("matchTime", "2015-06-01 21:00:00");
  return match.toJson();
}

Value newsJson(const std::string& id, int kind, const std::string& content) {
  Value news = Value::object();
  news.set("id", id);
  news.set("type", kind);
  news.set("title", "新闻标题");
  news.set("context", content);
  return news;
}

// Service settings, link hosts, reachability, share record, user and analytics are process-wide,
// so SetUp puts them into a known state and TearDown undoes that; otherwise one test would leak
// into the next. A typical test calls open(), then share(), then checks lastShare(), results_,
// events() and the toasts.
class ShareSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SocialServiceSettings social;
    social.host = social_.baseUrl();
    // 22 is the platform behind the WeChat session button, 24 the one behind the QQ button. Sina
    // Weibo, 1, is left out, so its button leads to the compose screen unless a test installs it.
    social.installedPlatforms = {22, 24};
    platform::SocialServiceSettings::install(social);
    ShareLinkSettings links;
    links.appWebHost = "http://m.app.test";
    links.liveWebHost = "http://m.live.test";
    links.videoWebHost = "http://www.video.test";
    ShareLinkSettings::install(links);
    // The sheet ignores taps while offline, so the tests must not depend on the machine's own
    // network.
    platform::Reachability::setStatusOverride(platform::ReachableViaWiFi);
    platform::SocialService::shared().reset();
    VXReplyDataManager::instance().resetForTesting();
    VXUserSingleton::resetForTesting();
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    // Success is the default answer on the direct path and on the web path that the compose screen
    // uses. Tests override single entries with setFailure or setCancelled.
    for (int platformNumber : {1, 22, 23, 24}) {
      social_.setShared(SocialFixture::kSharePath, platformNumber);
      social_.setShared(SocialFixture::kWebSharePath, platformNumber);
    }
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
  }
  void TearDown() override {
    // Work still queued on the main loop may touch the singletons, so it runs before they are
    // reset.
    platform::RunLoop::main().runUntilIdle();
    ORAnalytics::resetForTesting();
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    platform::Reachability::setStatusOverride(std::nullopt);
    ShareLinkSettings::install(std::nullopt);
    platform::SocialServiceSettings::install(std::nullopt);
    platform::SocialService::shared().reset();
  }

  // Changes a copy of the current settings rather than new ones, so the host keeps pointing at the
  // fixture server.
  void setInstalled(std::set<int> installed) {
    platform::SocialServiceSettings social = platform::SocialServiceSettings::current();
    social.installedPlatforms = std::move(installed);
    platform::SocialServiceSettings::install(social);
  }
  // A new sheet, presented as openers do.
  std::shared_ptr<VXShareViewController> open(int64_t type, std::shared_ptr<Match> match,
                                              std::shared_ptr<News> news = nullptr, const std::string& thumbnail = "") {
    // Type 0 shares the match, 1 the news item and 2 the campaign.
    sheet_ = std::make_shared<VXShareViewController>();
    sheet_->setShareModelType(type);
    sheet_->setMatchModel(std::move(match));
    sheet_->setNewsModel(std::move(news));
    sheet_->setNewsSmallImageURL(thumbnail);
    sheet_->setParentViewTitle("活动");
    sheet_->setShareResultBlock([this](const std::string& result) { results_.push_back(result); });
    presentOverFullScreen(*root_, sheet_);
    return sheet_;
  }
  std::shared_ptr<platform::Button> button(int64_t tag) const {
    for (const auto& b : {sheet_->sinaWeiboButton(), sheet_->weChatSessionButton(), sheet_->weChatTimelineButton(),
                          sheet_->qqSpaceButton()}) {
      if (b->tag() == tag) return b;
    }
    // An unknown tag gives null, which callers dereference, so pass 100 to 103: Sina Weibo, WeChat
    // session, WeChat timeline, QQ.
    return nullptr;
  }
  // Taps a platform button and waits until the service has reported the
  // end of the share.
  void share(int64_t tag) {
    ASSERT_TRUE(button(tag)->simulateTap());
    // The sheet's progress overlay stands for a share in flight. sheet_ keeps the view alive after
    // a success has dismissed the sheet, so the lookup stays valid. The compose screen has its own
    // view, which this wait does not watch.
    runUntil([&] { return !platform::ProgressOverlay::overlayForView(*sheet_->view()); });
  }
  Value lastShare() const {
    const auto calls = platform::SocialService::shared().callsNamed("share");
    return calls.empty() ? Value() : calls.back().arguments;
  }
  std::shared_ptr<News> news(const Value& json) {
    std::shared_ptr<News> item;
    // The object is created on its context's own queue. The call blocks until that is done, so
    // item is set when it is returned.
    store_.main()->performBlockAndWait([&] { item = News::managedObjectWithMetadata(json, store_.main()); });
    return item;
  }
  std::shared_ptr<VXShareInputViewController> composeScreen() const {
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(sheet_->presentedViewController());
    return navigation ? std::dynamic_pointer_cast<VXShareInputViewController>(navigation->topViewController())
                      : nullptr;
  }
  bool sheetShown() const { return root_->presentedViewController() == sheet_; }
  // Flattens each submitted event to name:id:platform:page, for example
  // "iosapp.share_match:43:weixin_timeline:活动". Other analytics operations are skipped, and the id
  // comes from news_id when there is no match_id.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      if (call.operation != "submitEvent") continue;
      const Value& p = call.parameters;
      out.push_back(call.argument + ":" + (p.contains("match_id") ? p["match_id"] : p["news_id"]).textForm() + ":" +
                    p["platform"].textForm() + ":" + p["page_name"].textForm());
    }
    return out;
  }
  static void runUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(platform::RunLoop::main().runUntil(done, 20.0));
    // The condition can turn true in the middle of a chain of callbacks; draining the loop lets
    // follow-up work finish before the checks.
    platform::RunLoop::main().runUntilIdle();
  }

  views_test::PhoneScreen phone_;
  // Declaration order matters: home_ takes dir_'s path, so dir_ must be built first, and as
  // members are destroyed in reverse, the directory outlives home_. store_ is then created under
  // the temporary home.
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  views_test::MatchStore store_;
  SocialFixture social_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
  std::shared_ptr<VXShareViewController> sheet_;
  std::vector<std::string> results_;
};

// ---------------------------------------------------------------- composition

TEST_F(ShareSheetTest, ContentIsComposedPerObjectAndPlatform) {
  // "a1" is listed second but is the stream the link must carry, so the choice does not follow the
  // order in the JSON.
  const std::string live = matchJson("31", 1, R"({"liveInfo": {"b2": "标清", "a1": "高清"}})");
  const std::string sina =
      std::string("【Arenix超级直播】") + kMatchName + " http://m.live.test/live/play_sports.html?id=a1 ";
  // Text over 20 UTF-16 units is cut to 20 and gets "..."; exactly 20 stays whole. With the emoji,
  // the cut would fall between its two units, so it moves back to 19 and the emoji is dropped.
  const std::string twentyOne = "一二三四五六七八九十一二三四五六七八九十x";
  const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
  // 19 units, then an emoji of two units across the twentieth.
  const std::string emoji = "abcdefghijklmnopqrs\xF0\x9F\x98\x80tail";
  struct Row {
    const char* name;
    int64_t type;
    // An empty string here, or a newsItem that is not an object, makes the loop pass null to
    // open().
    std::string match;
    Value newsItem;
    int64_t tag;
    std::set<int> installed;
    // Some rows point into the strings around this struct through c_str(), so those must outlive
    // the table.
    const char* text;
    const char* title;
    const char* url;
    // 4 goes with a link to a live or video page, 2 with the app download page.
    int media;
    const char* image;  // the picture's name, "" for none
  };
  const std::string appSina = std::string(VXShareViewController::kAppSinaText) + "http://m.app.test/app ";
  // A live match links to a stream and an ended one to its recording, with recordedId used when
  // vid is empty. A live match without streams, one not started and text news fall back to the app
  // page. Ids are escaped: "a&b=c" becomes a%26b%3Dc and "88/7&x" becomes 88%2F7%26x. Sina Weibo
  // rows install platform 1, so the share goes out without the compose screen.
  const Row rows[] = {
      {"live to the timeline", 0, live, Value(), 102, {22, 24}, "Arenix超级直播",
       "【Arenix超级直播】曼联VS切尔西", "http://m.live.test/live/play_sports.html?id=a1", 4, "share_icon"},
      {"live to Sina Weibo with its app", 0, live, Value(), 100, {1, 22, 24}, sina.c_str(), "曼联VS切尔西",
       "http://m.live.test/live/play_sports.html?id=a1", 4, ""},
      {"live without streams", 0, matchJson("32", 1, R"({"liveInfo": {}})"), Value(), 101, {22, 24}, "",
       VXShareViewController::kAppTitle, "http://m.app.test/app", 2, "share_icon"},
      {"live id escaped", 0, matchJson("33", 1, R"({"liveInfo": {"a&b=c": ""}})"), Value(), 101, {22, 24},
       "Arenix超级直播", "曼联VS切尔西", "http://m.live.test/live/play_sports.html?id=a%26b%3Dc", 4, "share_icon"},
      {"ended, no vid", 0, matchJson("34", 2, R"({"vid": "", "recordedId": "88/7&x"})"), Value(), 103, {22, 24},
       "Arenix", "曼联VS切尔西", "http://www.video.test/ptv/vplay/88%2F7%26x.html", 4, "share_icon"},
      {"not started", 0, matchJson("35", 0), Value(), 103, {22, 24}, "", VXShareViewController::kAppTitle,
       "http://m.app.test/app", 2, "share_icon"},
      {"not started to Sina Weibo", 0, matchJson("36", 0), Value(), 100, {1}, appSina.c_str(), "",
       "http://m.app.test/app", 2, ""},
      {"campaign", 2, matchJson("37", 0), Value(), 101, {22, 24}, "", VXShareViewController::kCampaignTitle,
       "http://m.app.test/app", 2, "share_icon"},
      {"news of 21 characters", 1, "", newsJson("n1", 1, twentyOne), 101, {22, 24},
       "一二三四五六七八九十一二三四五六七八九十...", "新闻标题", "http://www.video.test/ptv/vplay/n1.html", 4,
       "share_icon"},
      {"news of 20 characters", 1, "", newsJson("n2", 1, twenty), 101, {22, 24}, twenty.c_str(), "新闻标题",
       "http://www.video.test/ptv/vplay/n2.html", 4, "share_icon"},
      {"news cut before an emoji", 1, "", newsJson("n3", 1, emoji), 101, {22, 24}, "abcdefghijklmnopqrs...",
       "新闻标题", "http://www.video.test/ptv/vplay/n3.html", 4, "share_icon"},
      {"news to Sina Weibo", 1, "", newsJson("n4", 1, twenty), 100, {1},
       "新闻标题 http://www.video.test/ptv/vplay/n4.html ", "", "http://www.video.test/ptv/vplay/n4.html", 4, ""},
      {"text news", 1, "", newsJson("n5", 2, twenty), 101, {22, 24}, "", VXShareViewController::kAppTitle,
       "http://m.app.test/app", 2, "share_icon"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setInstalled(row.installed);
    open(row.type, row.match.empty() ? nullptr : store_.match(row.match),
         row.newsItem.isObject() ? news(row.newsItem) : nullptr);
    share(row.tag);
    const Value sent = lastShare();
    EXPECT_EQ(sent["text"], Value(row.text));
    EXPECT_EQ(sent["title"], Value(row.title));
    EXPECT_EQ(sent["url"], Value(row.url));
    EXPECT_EQ(sent["mediaType"], Value(row.media));
    // A missing picture reads as "" here, and so would an empty name. The next check tells them
    // apart: Sina Weibo rows must have no "image" key at all.
    EXPECT_EQ(sent["image"]["name"].stringValue().value_or(""), row.image);
    EXPECT_EQ(sent.contains("image"), *row.image != '\0');
    EXPECT_FALSE(sheetShown());
  }
  EXPECT_EQ(results_, std::vector<std::string>(std::size(rows), "1"));
}

// ---------------------------------------------------------------------- sheet

TEST_F(ShareSheetTest, ButtonsFollowTheInstalledAppsAndOfflineTapsAreIgnored) {
  // With no apps installed Sina Weibo stays available, since it can post through the compose
  // screen; the WeChat and QQ buttons are disabled.
  setInstalled({});
  open(0, store_.match(matchJson("41", 0)));
  EXPECT_TRUE(sheet_->sinaWeiboButton()->isEnabled());
  EXPECT_FALSE(sheet_->weChatSessionButton()->isEnabled());
  EXPECT_FALSE(sheet_->weChatTimelineButton()->isEnabled());
  EXPECT_FALSE(sheet_->qqSpaceButton()->isEnabled());
  EXPECT_EQ(sheet_->view()->backgroundColor(), platform::Color::blackColor().colorWithAlphaComponent(0.5f));
  for (int64_t tag = 100; tag <= 103; ++tag) EXPECT_EQ(button(tag)->tag(), tag);
  root_->dismissViewControllerAnimated(false);

  // Two entries are enough for three buttons: the WeChat timeline needs none of its own.
  setInstalled({22, 24});
  open(0, store_.match(matchJson("41", 0)));
  EXPECT_TRUE(sheet_->weChatSessionButton()->isEnabled() && sheet_->weChatTimelineButton()->isEnabled());
  EXPECT_TRUE(sheet_->qqSpaceButton()->isEnabled());

  // Going offline after the sheet has opened shows that the network state counts at the tap. The
  // tap must leave no selection, no service call and no mark in the reply data.
  platform::Reachability::setStatusOverride(platform::NotReachable);
  sheet_->weChatSessionButton()->simulateTap();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(sheet_->shareButtonSelected());
  EXPECT_TRUE(platform::SocialService::shared().calls().empty());
  EXPECT_FALSE(VXReplyDataManager::instance().isToShare());
  EXPECT_TRUE(sheetShown());
}

TEST_F(ShareSheetTest, FailuresAndCancellationsKeepTheSheetAndCloseAsNotShared) {
  social_.setFailure(SocialFixture::kSharePath, 22, 20003, "expired");
  social_.setCancelled(SocialFixture::kSharePath, 24);
  open(2, store_.match(matchJson("42", 0)));
  share(VXShareViewController::kWeChatSessionButtonTag);
  // The flag is set for a share that was attempted, even though this one failed; the offline tap
  // leaves it unset.
  EXPECT_TRUE(VXReplyDataManager::instance().isToShare());
  EXPECT_EQ(platform::Toast::shownMessages(), (std::vector<std::string>{"分享失败"}));
  EXPECT_TRUE(sheetShown());
  share(VXShareViewController::kQQButtonTag);  // cancelled: nothing to see
  // Toasts can wait in a queue, so visible and pending ones are added up; a total of 1 means the
  // cancellation added none.
  EXPECT_EQ(platform::Toast::shownMessages().size() + platform::Toast::pendingCount(), 1u);
  EXPECT_TRUE(sheetShown());
  EXPECT_TRUE(sheet_->shareButtonSelected());
  EXPECT_TRUE(events().empty());

  // Neither share went out, so closing says so.
  sheet_->dismissButton()->simulateTap();
  EXPECT_TRUE(sheetShown());  // on the next turn of the main loop
  platform::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(sheetShown());
  EXPECT_EQ(results_, (std::vector<std::string>{"0"}));

  // A touch outside the panel closes the sheet as well.
  open(2, store_.match(matchJson("42", 0)));
  EXPECT_TRUE(platform::touchAtPoint(*window_, platform::Point{160, 100}));
  platform::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(sheetShown());
  EXPECT_EQ(results_, (std::vector<std::string>{"0", "0"}));
}

TEST_F(ShareSheetTest, ASuccessClosesTheSheetTellsTheOpenerAndReportsTheShare) {
  open(2, store_.match(matchJson("43", 1, R"({"liveInfo": {"a": ""}})")));
  share(VXShareViewController::kWeChatTimelineButtonTag);
  EXPECT_FALSE(sheetShown());
  EXPECT_EQ(results_, (std::vector<std::string>{"1"}));
  EXPECT_EQ(platform::Toast::shownMessages(), (std::vector<std::string>{"分享成功"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"iosapp.share_match:43:weixin_timeline:活动"}));

  const Value item = newsJson("n9", 1, "内容");
  open(1, nullptr, news(item));
  share(VXShareViewController::kQQButtonTag);
  EXPECT_EQ(events().back(), "iosapp.share_news:n9:qq:活动");
  EXPECT_EQ(results_, (std::vector<std::string>{"1", "1"}));
}

// -------------------------------------------------------------------- compose

TEST_F(ShareSheetTest, SinaWeiboWithoutItsAppSendsThroughTheComposeScreen) {
  setInstalled({22, 24});
  // The compose screen posts through the web path, so the failure is set there; the direct path
  // still answers success.
  social_.setFailure(SocialFixture::kWebSharePath, 1, 21332, "expired token");
  open(2, store_.match(matchJson("44", 0)));
  sheet_->sinaWeiboButton()->simulateTap();
  auto compose = composeScreen();
  ASSERT_TRUE(compose);
  EXPECT_EQ(compose->textView()->text(), std::string(VXShareViewController::kCampaignSinaText) +
                                             "http://m.app.test/app ");
  EXPECT_EQ(compose->shareTitle(), VXShareViewController::kCampaignTitle);
  EXPECT_EQ(compose->shareUrl(), "http://m.app.test/app");
  EXPECT_EQ(compose->mediaType(), 2);
  EXPECT_TRUE(compose->textView()->isFirstResponder());

  // Cancel: back to the sheet, which hears nothing.
  compose->cancelButton()->simulateTap();
  EXPECT_FALSE(composeScreen());
  EXPECT_TRUE(sheetShown());
  EXPECT_TRUE(results_.empty());

  // A failed post keeps the text; any report marks the record.
  sheet_->sinaWeiboButton()->simulateTap();
  compose = composeScreen();
  ASSERT_TRUE(compose->textView()->simulateType("!"));
  compose->sendButton()->simulateTap();
  // The toast marks the end of the failed post. share() would not do here, as it watches the
  // sheet's view and not the compose view.
  runUntil([&] { return !platform::Toast::shownMessages().empty(); });
  EXPECT_EQ(platform::Toast::shownMessages(), (std::vector<std::string>{"分享失败"}));
  EXPECT_EQ(composeScreen(), compose);
  EXPECT_FALSE(platform::ProgressOverlay::overlayForView(*compose->view()));
  // A failed post still sets the flag, both on the singleton in memory and in the copy read back
  // from the archive.
  EXPECT_TRUE(VXUserSingleton::userSingleton()->sinaWeiboShared());
  EXPECT_TRUE(VXUserSingleton::unarchiveObject()->sinaWeiboShared());
  const auto sent = social_.requestsFor(SocialFixture::kWebSharePath).at(0).formParameters;
  EXPECT_EQ(sent.at("text"), compose->textView()->text());
  EXPECT_EQ(sent.at("url"), "http://m.app.test/app");
  EXPECT_EQ(platform::SocialService::shared().callsNamed("shareWeb").at(0).arguments["viewStyle"], Value(2));

  // A success closes the compose screen, then the sheet; the opener gets "1".
  social_.setShared(SocialFixture::kWebSharePath, 1);
  compose->sendButton()->simulateTap();
  runUntil([&] { return !results_.empty(); });
  EXPECT_FALSE(sheetShown());
  EXPECT_EQ(results_, (std::vector<std::string>{"1"}));
  platform::RunLoop::main().advance(platform::Toast::kSeconds);  // the failure's toast goes first
  EXPECT_EQ(platform::Toast::shownMessages().back(), "分享成功");
}

TEST_F(ShareSheetTest, TheComposeCounterAndEditingRules) {
  auto compose = std::make_shared<VXShareInputViewController>();
  compose->setShareType(1);
  compose->setShareContent(std::string(56, 'a'));
  root_->presentViewController(VXNavigationController::create(compose), false);
  // The counter shows 134 minus the length: 56 units leave 78, and the "b" typed below leaves 77.
  // Typing is stopped later, at 138, so the counter can go down to -4.
  EXPECT_EQ(compose->promptLabel()->text(), "还剩78字");
  EXPECT_EQ(compose->textView()->selectedRange(), (platform::Range{0, 0}));
  EXPECT_EQ(compose->promptLabel()->frame(), Rect(20, 145, 200, 20));
  EXPECT_EQ(compose->textView()->frame(), Rect(5, 15, 310, 120));
  EXPECT_EQ(compose->currentTitle(), "分享至新浪微博");
  EXPECT_EQ(compose->cancelButton()->frame().size, (platform::Size{40, 30}));
  ASSERT_TRUE(compose->textView()->simulateType("b"));
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(compose->promptLabel()->text(), "还剩77字");

  // Return only hides the keyboard.
  EXPECT_FALSE(compose->textView()->simulateReturn());
  // 56 units plus the "b" make 57, so Return added no line break.
  EXPECT_EQ(compose->textView()->text().size(), 57u);
  EXPECT_FALSE(compose->textView()->isFirstResponder());

  // At 138 units typing stops; deleting goes on, an emoji included.
  ASSERT_TRUE(compose->textView()->becomeFirstResponder());
  // 136 letters and an emoji of two units come to exactly 138. Deleting removes the emoji as a
  // whole, leaving 136, and "dd" fills the text up to 138 again, where the counter reads 134 - 138
  // = -4.
  compose->textView()->setText(std::string(136, 'c') + "\xF0\x9F\x98\x80");
  EXPECT_FALSE(compose->textView()->simulateType("d"));
  EXPECT_FALSE(compose->textView()->simulatePaste("de"));
  EXPECT_TRUE(compose->textView()->simulateDeleteBackward());
  EXPECT_EQ(compose->textView()->text(), std::string(136, 'c'));
  EXPECT_TRUE(compose->textView()->simulateType("dd"));
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(compose->promptLabel()->text(), "还剩-4字");

  // Sending an empty text does nothing.
  compose->textView()->setText("");
  compose->sendButton()->simulateTap();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(platform::SocialService::shared().calls().empty());
}

// ------------------------------------------------------------------ thumbnails

class ShareThumbnailE2E : public ShareSheetTest {};

// Follows a thumbnail address to the picture in the share request. A usable JPEG is sent as the
// bytes of a small square one; in the other cases the share still goes out, with the icon's name
// in place of bytes.
TEST_F(ShareThumbnailE2E, FetchedPicturesBecomeSmallJpegsAnythingElseTheAppIcon) {
  std::string pattern, noise, png, error;
  ASSERT_TRUE(testing_support::makeImageFile({320, 240, false, "jpg"}, pattern, error)) << error;
  ASSERT_TRUE(testing_support::makeImageFile({150, 150, true, "jpg"}, noise, error)) << error;
  ASSERT_TRUE(testing_support::makeImageFile({64, 48, false, "png"}, png, error)) << error;
  const auto serve = [this](const std::string& path, const std::string& body, bool silent = false) {
    testing_support::FixtureAnswer answer;
    // The PNG is served under this type too, so that row falls back because of its bytes, not its
    // header.
    answer.contentType = "image/jpeg";
    answer.body = body;
    answer.silent = silent;
    social_.server().setAnswer(path, answer);
    return social_.baseUrl() + path;
  };
  const std::string patternBytes = platform::readFile(pattern).value_or("");
  struct Row {
    const char* name;
    std::string url;
    // The 320 x 240 pattern comes out as 150 x 150. Noise hardly compresses, so it is sent at 100
    // instead, which keeps it within kThumbnailMaximumBytes.
    size_t side;  // 0: the application's picture
    bool silent;
    size_t requests;  // the thumbnail's (none for a file) and the share's
  };
  // serve() runs while the table is built, so the answers are in place before the first sheet
  // opens. The file row names a valid JPEG on disk and still gets the icon, with no thumbnail
  // request made.
  const Row rows[] = {
      {"test pattern", serve("/pattern.jpg", patternBytes), 150, false, 2},
      {"noise", serve("/noise.jpg", platform::readFile(noise).value_or("")), 100, false, 2},
      {"png", serve("/picture.png", platform::readFile(png).value_or("")), 0, false, 2},
      {"truncated", serve("/truncated.jpg", patternBytes.substr(0, patternBytes.size() / 2)), 0, false, 2},
      {"file address", "file://" + pattern, 0, false, 1},
      {"no reply", serve("/silent.jpg", "", true), 0, true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open(0, store_.match(matchJson("51", 1, R"({"liveInfo": {"a": ""}})")), nullptr, row.url);
    // The server's count runs on from row to row, so the check below works with the difference.
    const size_t asked = social_.server().requestCount();
    ASSERT_TRUE(sheet_->weChatSessionButton()->simulateTap());
    if (row.silent) {
      // The request must have reached the server before simulated time moves on; advancing earlier
      // could run out the timeout first and make the expected count of two unreliable.
      ASSERT_TRUE(social_.server().waitForRequests(asked + 1));
      platform::RunLoop::main().advance(VXShareViewController::kThumbnailTimeout);
    }
    runUntil([&] { return !platform::ProgressOverlay::overlayForView(*sheet_->view()); });
    EXPECT_EQ(social_.server().requestCount(), asked + row.requests);
    const auto requests = social_.requestsFor(SocialFixture::kSharePath);
    ASSERT_FALSE(requests.empty());
    // Shares from earlier rows stay in the list, so the last one is this row's. The reference
    // points into requests, which must outlive it.
    const auto& form = requests.back().formParameters;
    if (!row.side) {
      EXPECT_EQ(form.at("imageName"), "share_icon");
      EXPECT_EQ(form.count("image"), 0u);
      continue;
    }
    const auto thumbnail = platform::Image::imageWithJPEGData(form.at("image"));
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->pixelWidth(), row.side);
    EXPECT_EQ(thumbnail->pixelHeight(), row.side);
    EXPECT_LE(form.at("image").size(), VXShareViewController::kThumbnailMaximumBytes);
  }
}

}  // namespace
