// The campaign page against the sports and social fixtures on 127.0.0.1, on
// simulated time and a 320 x 568 screen.
#include <gtest/gtest.h>

#include "app/analytics/recording_provider_test_support.h"
#include "app/data/extension_data.h"
#include "app/data/sports_http_client.h"
#include "app/match/match_test_support.h"
#include "app/match/vx_activity_view_controller.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/social/share_link_settings.h"
#include "app/social/vx_login_view_controller.h"
#include "app/social/vx_share_view_controller.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "platform/app/social_service.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/window.h"
#include "testing/social_fixture.h"

namespace {

using match_test::envelope;
using platform::Rect;
using platform::Value;

constexpr const char* kCampaignDetailPath = "/sis-web/app/match/get";
constexpr const char* kGrantPath = "/sis-web/app/operation/giveSeasonBag";
constexpr const char* kCampaignSignInPath = "/sis-web/user/login/phone";
constexpr const char* kCampaignPicture = "http://img.test/campaign.jpg";

// Kick-off is at 21:00, one hour after the simulated 20:00 the suite starts at. The id is pasted
// into the JSON unescaped, so pass plain text such as digits.
std::string campaignMatch(const std::string& id) {
  return R"({"id": ")" + id + R"(", "name": "曼联VS切尔西", "matchState": 0, "gameSType": "英超",
             "matchTime": "2015-06-01 21:00:00"})";
}

// Adds to the match fixture what the campaign page also touches: a social service, recorded
// analytics, a sign-in reply and a window with a navigation controller. The base constructor has
// already pointed the sports service at its own fixture when this one runs.
class CampaignPageTest : public match_test::MatchScreensTest {
 protected:
  CampaignPageTest() {
    // These objects outlive a single test, so they are reset here as well as in the destructor.
    // The recording provider is registered after the analytics reset, not before it.
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    platform::SocialServiceSettings social;
    // Members are built before this body runs, so the social fixture already has its address.
    social.host = social_.baseUrl();
    social.installedPlatforms = {22, 24};
    platform::SocialServiceSettings::install(social);
    platform::SocialService::shared().reset();
    for (const char* name : {"event_btn_blue", "event_btn_blue_press"}) {
      platform::Image::registerNamedImage(name, platform::Size{20, 20});
    }
    // Signing in through the screen yields u-9, while signIn() below sets u-1, so the uid of a
    // grant request shows which user it was made for.
    service_.setJson(kCampaignSignInPath,
                     R"({"result": 1, "msgs": [], "data": {"user": {"uid": "u-9", "nickname": "小王"}}})");
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
  }
  ~CampaignPageTest() override {
    // Queued work runs out first, while the settings and singletons it may use are still in place.
    platform::RunLoop::main().runUntilIdle();
    platform::SocialServiceSettings::install(std::nullopt);
    platform::SocialService::shared().reset();
    ORAnalytics::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    VXUserSingleton::resetForTesting();
  }

  // The page pushed with the campaign record of the match, and the match
  // itself when withMatch.
  std::shared_ptr<VXActivityViewController> open(const std::string& id, bool withMatch) {
    auto record = ExtensionData::createExtensionDataWithJsonDic(
        *Value::parseJson(R"({"matchId": ")" + id + R"(", "actPicPathWeb": ")" + kCampaignPicture + R"("})"));
    // Served even when the page gets its match directly, so a needless request would be answered
    // and show up in the request count.
    service_.setJson(kCampaignDetailPath, envelope(campaignMatch(id)));
    page_ = std::make_shared<VXActivityViewController>();
    page_->setExtensionData(record);
    // Set before the push, because loading the view decides whether the match is requested.
    if (withMatch) page_->setMatchObject(store_.match(campaignMatch(id)));
    navigation_->pushViewController(page_, false);
    // Constraints are resolved here, so tests can read frames right after opening.
    window_->layoutIfNeeded();
    return page_;
  }
  // Marks the user as signed in directly, without the sign-in screen or any request.
  void signIn() {
    auto user = VXUserSingleton::userSingleton();
    user->setUserId("u-1");
    user->setLoginState(true);
  }
  std::string buttonTitle() const {
    return page_->activityButton()->titleForState(platform::ControlStateNormal).value_or("");
  }
  std::shared_ptr<VXMatchDetailController> detailOnTop() const {
    return std::dynamic_pointer_cast<VXMatchDetailController>(navigation_->topViewController());
  }
  bool overlayShown() const { return platform::ProgressOverlay::overlayForView(*page_->view()) != nullptr; }
  // The arguments of the recorded calls to one operation, in call order, so a comparison with a
  // list checks both number and order.
  std::vector<std::string> events(const std::string& operation) const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      if (call.operation == operation) out.push_back(call.argument);
    }
    return out;
  }
  // Signs in on the sign-in screen the page presented, with an account.
  void signInThroughTheScreen() {
    auto login = std::dynamic_pointer_cast<VXLoginViewController>(navigation_->presentedViewController());
    // An ASSERT leaves only the function it stands in, so a failure here ends this helper and not
    // the test that called it.
    ASSERT_TRUE(login);
    login->accountTextField()->setText("wang@example.com");
    login->passwordTextField()->setText("secret-pass");
    login->loginButton()->simulateTap();
  }

  testing_support::SocialFixture social_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
  // Built from root_, which must therefore stay declared above it: members are initialised in
  // declaration order.
  std::shared_ptr<VXNavigationController> navigation_ = VXNavigationController::create(root_);
  std::shared_ptr<VXActivityViewController> page_;
};

TEST_F(CampaignPageTest, ThePageItsPictureButtonAndMatchRequest) {
  open("61", true);
  EXPECT_EQ(page_->title(), "活动");
  EXPECT_EQ(buttonTitle(), "立即参加");
  const Rect bounds = page_->view()->bounds();
  EXPECT_EQ(page_->activityImageView()->frame(), bounds);
  // The side margins of 42 leave 320 - 84 = 236 for the width, and 40 of height plus 80 below put
  // the top 120 above the bottom.
  EXPECT_EQ(page_->activityButton()->frame(), Rect(42, bounds.size.height - 120, 320 - 84, 40));
  EXPECT_EQ(page_->activityButton()->titleLabel()->font().pointSize, 15);
  EXPECT_EQ(page_->activityButton()->backgroundImageForState(platform::ControlStateHighlighted)->capInsets(),
            (platform::EdgeInsets{4, 4, 4, 4}));
  const auto loads = platform::ImageLoader::shared().requests();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].url, kCampaignPicture);
  EXPECT_FALSE(loads[0].placeholder);
  EXPECT_EQ(loads[0].options, platform::ImageLoaderOptionLowPriority);
  EXPECT_EQ(events("didEnterPage"), (std::vector<std::string>{"活动推广页"}));
  // Popping leads to the page's viewWillDisappear(), which reports the leave event checked next.
  navigation_->popViewControllerAnimated(false);
  EXPECT_EQ(events("didLeavePage"), (std::vector<std::string>{"活动推广页"}));

  // With its match the page asks for nothing; with the record alone it asks
  // once, and ignores its button until the match has come.
  open("62", false);
  // Signed in before the touch, so the missing match is the one thing that can hold the button
  // back.
  signIn();
  page_->activityButton()->simulateTap();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(navigation_->topViewController(), page_);
  // The reply arrives from the fixture's thread, so the loop has to turn until the page has stored
  // the match.
  runUntil([&] { return page_->matchObject() != nullptr; });
  EXPECT_EQ(page_->matchObject()->matchId(), "62");
  const auto asked = service_.requestsFor(kCampaignDetailPath);
  // The count covers both openings: page 61 had its match and asked for nothing, so the single
  // request is page 62's.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].queryParameters.at("id"), "62");
  page_->activityButton()->simulateTap();
  ASSERT_TRUE(detailOnTop());
  EXPECT_EQ(detailOnTop()->fromType(), MatchDetailFromActivity);
}

TEST_F(CampaignPageTest, ASignedInUserGoesStraightToTheMatch) {
  signIn();
  open("63", true);
  page_->activityButton()->simulateTap();
  auto detail = detailOnTop();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->fromType(), MatchDetailFromActivity);
  // Compares pointers: the detail screen must get the very match the page holds, not an equal
  // copy.
  EXPECT_EQ(detail->match(), page_->matchObject());
  EXPECT_TRUE(detail->hidesBottomBarWhenPushed());
  EXPECT_FALSE(navigation_->presentedViewController());
  // A user who is already signed in is not asked about a grant.
  EXPECT_TRUE(service_.requestsFor(kGrantPath).empty());
}

TEST_F(CampaignPageTest, SigningInGrantsTheSeasonTicketAndOnlyOkOffersSharing) {
  // A row is one reply to the grant request and the button title it must leave behind. The
  // "refused" row has "ok" in second place, to show that the first message alone counts.
  struct Row {
    const char* name;
    const char* reply;  // nothing: no answer until the request times out
    const char* title;
  };
  for (const Row& row : {Row{"granted", R"({"result": 1, "msgs": ["ok"], "data": null})", "立即分享"},
                         Row{"refused", R"({"result": 1, "msgs": ["used", "ok"], "data": null})", "立即参加"},
                         Row{"no messages", R"({"result": 1, "data": null})", "立即参加"},
                         Row{"no answer", nullptr, "立即参加"}}) {
    SCOPED_TRACE(row.name);
    // The row before ended with a signed-in user, and only a signed-out one is led to the sign-in
    // screen.
    VXUserSingleton::userSingleton()->cleanSelf();
    testing_support::FixtureReply reply;
    reply.body = row.reply ? row.reply : "";
    reply.noAnswer = !row.reply;
    service_.setReply(kGrantPath, reply);
    // Emptied along with the analytics calls, so the checks below see this row's requests and
    // events and not those of earlier rows.
    service_.clearRequests();
    analytics_->calls.clear();
    open("64", true);

    page_->activityButton()->simulateTap();
    auto login = std::dynamic_pointer_cast<VXLoginViewController>(navigation_->presentedViewController());
    ASSERT_TRUE(login);
    EXPECT_EQ(login->modalPresentationStyle(), platform::ModalPresentationStyle::OverFullScreen);
    EXPECT_EQ(login->view()->backgroundColor(), platform::Color::blackColor().colorWithAlphaComponent(0.5f));
    // Recorded by the completion passed to the presentation, so it also shows that the sign-in
    // screen came up.
    EXPECT_EQ(events("submitEvent"), (std::vector<std::string>{"iosapp.prepare_signin"}));

    signInThroughTheScreen();
    // Signed in, the screen has gone and the grant has begun. A quick answer
    // can take the overlay away within the same turn of the loop, so the
    // request counts as well; without an answer the overlay must stay.
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return overlayShown() || !service_.requestsFor(kGrantPath).empty(); }));
    if (!row.reply) {
      EXPECT_TRUE(overlayShown());
    }
    EXPECT_FALSE(navigation_->presentedViewController());
    // Other screens' requests may come in between.
    for (size_t count = service_.requestCount() + 1; service_.requestsFor(kGrantPath).empty(); ++count) {
      // Each round waits for one request more than the last, until a grant request is among them.
      ASSERT_TRUE(service_.waitForRequests(count));
    }
    EXPECT_EQ(service_.requestsFor(kGrantPath).at(0).queryParameters.at("uid"), "u-9");
    // Moves the simulated clock by the whole timeout, so the unanswered request fails without a
    // real wait of that length.
    if (!row.reply) platform::RunLoop::main().advance(SportsHTTPClient::kResourceTimeout);
    // runUntil() also drains the loop once the overlay is gone, so a title change queued by the
    // reply has taken effect before the title is read.
    runUntil([&] { return !overlayShown(); });
    EXPECT_EQ(buttonTitle(), row.title);

    // Still joining: the next touch opens the match, now signed in.
    if (std::string(row.title) == "立即参加") {
      // The sign-in holds even where the grant did not, so this touch opens the match instead of
      // asking to sign in again.
      page_->activityButton()->simulateTap();
      ASSERT_TRUE(detailOnTop());
    }
    // Back to the root, so the next row's page is not stacked on this one.
    navigation_->popToRootViewControllerAnimated(false);
  }

  // Closing the sign-in screen without signing in changes nothing.
  VXUserSingleton::userSingleton()->cleanSelf();
  // The rows above left grant requests behind, which would spoil the check for none at the end.
  service_.clearRequests();
  open("65", true);
  page_->activityButton()->simulateTap();
  auto login = std::dynamic_pointer_cast<VXLoginViewController>(navigation_->presentedViewController());
  ASSERT_TRUE(login);
  login->closeButton()->simulateTap();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(buttonTitle(), "立即参加");
  EXPECT_TRUE(service_.requestsFor(kGrantPath).empty());
}

TEST_F(CampaignPageTest, SharingTheCampaignThenOpeningItsMatch) {
  // Set up ahead of the tap, with 22 being one of the platforms the fixture's settings list as
  // installed.
  social_.setShared(testing_support::SocialFixture::kSharePath, 22);
  open("66", true);
  // Brings the button to sharing directly, so this test needs neither sign-in nor a grant.
  page_->userLoginState("立即分享");
  EXPECT_EQ(buttonTitle(), "立即参加");  // on a later turn
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(buttonTitle(), "立即分享");

  // Closing the sheet without sharing changes nothing.
  page_->activityButton()->simulateTap();
  auto sheet = std::dynamic_pointer_cast<VXShareViewController>(navigation_->presentedViewController());
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->shareModelType(), VXShareViewController::kShareCampaign);
  EXPECT_EQ(sheet->parentViewTitle(), "活动");
  EXPECT_EQ(sheet->matchModel(), page_->matchObject());
  EXPECT_EQ(sheet->modalPresentationStyle(), platform::ModalPresentationStyle::OverFullScreen);
  // Closing must not report "1", or the page would turn the button back and push the match.
  sheet->dismissButton()->simulateTap();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_FALSE(navigation_->presentedViewController());
  EXPECT_EQ(buttonTitle(), "立即分享");
  EXPECT_EQ(navigation_->topViewController(), page_);

  // A share turns the button back and opens the match.
  page_->activityButton()->simulateTap();
  sheet = std::dynamic_pointer_cast<VXShareViewController>(navigation_->presentedViewController());
  ASSERT_TRUE(sheet);
  sheet->weChatSessionButton()->simulateTap();
  // The title returns one turn after the match is pushed; runUntil() drains the loop after its
  // condition holds, so the check of the title below sees the change.
  runUntil([&] { return detailOnTop() != nullptr; });
  EXPECT_EQ(detailOnTop()->fromType(), MatchDetailFromActivity);
  EXPECT_EQ(buttonTitle(), "立即参加");
  const auto shared = platform::SocialService::shared().callsNamed("share");
  // One call in all: the sheet closed earlier without sharing did not reach the social service.
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].arguments["title"], Value(VXShareViewController::kCampaignTitle));
}

TEST_F(CampaignPageTest, BeforeSystemVersionEightCardsGetALightGreyBackground) {
  platform::DeviceInfo device = platform::Device::currentDevice();
  // Changes a copy of the device record, which takes effect through setCurrentDevice() and must be
  // in place before the touch presents the screen.
  device.systemVersion = "7.1.2";
  platform::Device::setCurrentDevice(device);
  open("67", true);
  page_->activityButton()->simulateTap();
  auto login = navigation_->presentedViewController();
  // Restored before the first assertion that can leave the test, so a failure does not carry
  // version 7.1.2 into the tests after it.
  platform::Device::resetCurrentDevice();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->modalPresentationStyle(), platform::ModalPresentationStyle::FullScreen);
  // An opaque grey of two thirds white, where the sign-in test above expects half-transparent
  // black over the page.
  EXPECT_EQ(login->view()->backgroundColor(), platform::Color::colorWithWhite(2.0f / 3.0f, 1));
}

}  // namespace
