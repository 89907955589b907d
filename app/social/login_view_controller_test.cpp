// The sign-in screen against the sports, social and comments fixtures on
// 127.0.0.1, on simulated time and a 320 x 568 screen.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/analytics/recording_provider_test_support.h"
#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service_settings.h"
#include "app/social/social_sign_in_settings.h"
#include "app/social/vx_login_view_controller.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_web_view_controller.h"
#include "platform/app/comments_service.h"
#include "platform/app/social_service.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/reachability.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/toast.h"
#include "platform/ui/window.h"
#include "testing/comments_fixture.h"
#include "testing/social_fixture.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace {

using platform::Rect;
using platform::Value;
using testing_support::CommentsFixture;

// The account card posts to the first path and the platform buttons to the second, so a test that
// counts the requests to one path can tell which kind of sign-in reached the sports service.
constexpr const char* kAccountPath = "/sis-web/user/login/phone";
constexpr const char* kOAuthPath = "/sis-web/user/oauth/phone";
// One constant serves three ends: SetUp installs it as a setting, the WeChat test expects it as
// the appkey form field, and the same test searches the log lines for it.
constexpr const char* kWeChatSecret = "0123456789abcdef0123456789abcdef";

// Builds an accepted reply: result 1, no messages, and the user nested under data. The uid is a
// text here; the replies with a numeric or malformed uid are written out by hand in the test that
// needs them.
std::string userReply(const std::string& uid, const std::string& nickname, const std::string& avatar) {
  Value user = Value::object();
  user.set("uid", uid);
  user.set("nickname", nickname);
  user.set("avatar", avatar);
  Value data = Value::object();
  data.set("user", user);
  Value reply = Value::object();
  reply.set("result", 1);
  reply.set("msgs", Value::array());
  reply.set("data", data);
  return reply.toJson();
}

// The message in msgs differs from what the card is expected to show: the tests look for the
// screen's own wording, 帐号或者密码不正确, so the service's text must not reach the label.
constexpr const char* kRefusedReply = R"({"result": 0, "msgs": ["密码错误"], "data": null})";

// The settings, the signed-in user, the analytics providers and the log sink are process-wide, so
// SetUp installs or resets them and TearDown puts them back; otherwise one test's state would
// reach the next. A screen is already presented when a test body begins, and a test that needs a
// fresh one calls open() again.
class LoginScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SportsServiceSettings sports;
    sports.userHost = user_.baseUrl();
    SportsServiceSettings::install(sports);
    // The data manager's clients take their hosts when they are made.
    SportsNetworkingDataManager::shareManager()->setUseDebugNetworkingInterface(false);
    platform::SocialServiceSettings social;
    social.host = social_.baseUrl();
    // Lists the applications for WeChat (22) and QQ (24), which is what enables their two buttons.
    // The first test installs settings without this list to see them disabled.
    social.installedPlatforms = {22, 24};
    platform::SocialServiceSettings::install(social);
    platform::CommentsServiceSettings comments;
    comments.host = comments_.baseUrl();
    platform::CommentsServiceSettings::install(comments);
    SocialSignInSettings keys;
    keys.sinaWeiboAppKey = "123456789";
    keys.qqAppId = "1234567890";
    keys.weChatAppSecret = kWeChatSecret;
    keys.accountWebHost = "https://account.test";
    SocialSignInSettings::install(keys);
    // Fixes the network state, so that the outcome does not depend on the machine running the
    // tests. The table of account errors overrides it row by row, and its last row puts Wi-Fi
    // back.
    platform::Reachability::setStatusOverride(platform::ReachableViaWiFi);
    platform::SocialService::shared().reset();
    VXReplyDataManager::instance().resetForTesting();
    VXUserSingleton::resetForTesting();
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    // The sink captures this and appends to logLines_, so it must be taken out before the fixture
    // object is destroyed; TearDown does that.
    platform::setLogSink([this](const std::string& line) { logLines_.push_back(line); });

    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    open();
  }
  void TearDown() override {
    // The loop is drained before anything is reset, so that callbacks still queued run while the
    // fixtures, the settings and the log sink they may use are in place.
    platform::RunLoop::main().runUntilIdle();
    platform::setLogSink(nullptr);
    ORAnalytics::resetForTesting();
    VXUserSingleton::resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    platform::Reachability::setStatusOverride(std::nullopt);
    SocialSignInSettings::install(std::nullopt);
    platform::CommentsServiceSettings::install(std::nullopt);
    platform::SocialServiceSettings::install(std::nullopt);
    SportsServiceSettings::install(std::nullopt);
  }

  // A new sign-in screen, presented as the openers do.
  void open() {
    screen_ = std::make_shared<VXLoginViewController>();
    // Cleared for each new screen, so that a test which opens several can expect exactly one
    // result from each and not a running total.
    results_.clear();
    // Each call is appended, not just remembered, so a block called twice would show as a second
    // entry. A completed sign-in arrives as "1", a screen closed without one as nullopt.
    screen_->setLoginBlock([this](const std::optional<std::string>& result) { results_.push_back(result); });
    screen_->view()->setBackgroundColor(platform::Color::blackColor().colorWithAlphaComponent(0.5f));
    screen_->setModalPresentationStyle(platform::ModalPresentationStyle::OverFullScreen);
    root_->presentViewController(screen_, false);
  }
  // Sets the texts directly and gives neither field the focus; a test about return, typing or the
  // keyboard makes the field first responder itself.
  void fill(const std::string& account, const std::string& password) {
    screen_->accountTextField()->setText(account);
    screen_->passwordTextField()->setText(password);
  }
  // Waits for the condition, then drains the loop so that work following the awaited change is
  // done before the caller checks. ASSERT_TRUE needs a void function and leaves just this helper:
  // after a failed wait the test body goes on, and its later checks may fail as well.
  static void runUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(platform::RunLoop::main().runUntil(done));
    platform::RunLoop::main().runUntilIdle();
  }
  // Renders the submitted events as "event:platform", for example "iosapp.signin:vexa" for the
  // account card. Calls of other kinds are skipped and the order is kept, so comparing the whole
  // list also proves that nothing was sent twice or out of turn.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      if (call.operation == "submitEvent") out.push_back(call.argument + ":" + call.parameters["platform"].textForm());
    }
    return out;
  }
  // Compares with the current screen_, so after another open() it speaks of the new screen and not
  // of the one before.
  bool presented() const { return root_->presentedViewController() == screen_; }
  // Toasts shown or waiting for their turn.
  static size_t toastsPosted() { return platform::Toast::shownMessages().size() + platform::Toast::pendingCount(); }

  views_test::PhoneScreen phone_;
  // dir_ has to be declared before home_, which takes its path. Members are destroyed in reverse
  // order, so the home directory override ends before the directory object goes.
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  testing_support::SportsFixture user_;
  testing_support::SocialFixture social_;
  testing_support::CommentsFixture comments_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
  std::shared_ptr<VXLoginViewController> screen_;
  std::vector<std::optional<std::string>> results_;
  std::vector<std::string> logLines_;
};

TEST_F(LoginScreenTest, TheCardAndItsPlatformButtons) {
  // The card is centred on the 320 x 568 screen: 22 + 276 + 22 = 320 across and 59 + 450 + 59 =
  // 568 down.
  EXPECT_EQ(screen_->card()->frame(), Rect(22, 59, 276, 450));
  // Frames inside the card count from its own corner: the close button ends at 234 + 32 = 266, 10
  // points short of the card's 276 and as far as it is from the top.
  EXPECT_EQ(screen_->closeButton()->frame(), Rect(234, 10, 32, 32));
  EXPECT_EQ(screen_->closeButton()->tag(), 103);
  EXPECT_EQ(screen_->accountTextField()->placeholder(), "请输入邮箱/手机号");
  EXPECT_TRUE(screen_->passwordTextField()->isSecureTextEntry());
  EXPECT_EQ(screen_->accountTextField()->frame().size.height, 40);
  EXPECT_EQ(screen_->weixinButton()->tag(), 100);
  EXPECT_EQ(screen_->sinaWeiboButton()->tag(), 101);
  EXPECT_EQ(screen_->qqButton()->tag(), 102);
  EXPECT_LT(screen_->weixinButton()->frame().maxX(), screen_->sinaWeiboButton()->frame().minX());
  // 138 is half of the card's width of 276, so the Sina Weibo button stands in the middle, with
  // WeChat to its left.
  EXPECT_EQ(screen_->sinaWeiboButton()->frame().midX(), 138);
  EXPECT_EQ(screen_->weixinLabel()->text(), "微  信");
  EXPECT_TRUE(screen_->weixinButton()->isEnabled() && screen_->qqButton()->isEnabled());

  // Without the WeChat (22) and QQ (24) applications only Sina Weibo stays.
  platform::SocialServiceSettings none;
  none.host = social_.baseUrl();
  platform::SocialServiceSettings::install(none);
  // root_ is still presenting the first screen, so that one is dismissed before open() presents
  // another. The new screen is made after the settings have changed.
  root_->dismissViewControllerAnimated(false);
  open();
  EXPECT_FALSE(screen_->weixinButton()->isEnabled());
  EXPECT_FALSE(screen_->qqButton()->isEnabled());
  EXPECT_TRUE(screen_->sinaWeiboButton()->isEnabled());
}

TEST_F(LoginScreenTest, AccountSignInErrorsAndTheEditingRules) {
  user_.setJson(kAccountPath, kRefusedReply);
  struct Row {
    const char* name;
    const char* account;
    const char* password;
    bool online;
    const char* message;
    // The number of requests the service has seen so far, not those of this row. The rows stopped
    // on the device therefore come first with 0, and the refused one ends the table with 1.
    size_t requests;
  };
  const std::vector<Row> rows = {
      {"both empty", "", "", true, "帐号不能为空", 0},
      {"no password", "li@example.com", "", true, "密码不能为空", 0},
      {"no network", "li@example.com", "secret-pass", false, "", 0},
      {"refused", "li@example.com", "secret-pass", true, "帐号或者密码不正确", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the message of the row before could satisfy the wait below, or hide that the
    // row without a network puts no text on the label.
    screen_->errorPromptLabel()->setText("");
    platform::Reachability::setStatusOverride(row.online ? platform::ReachableViaWiFi : platform::NotReachable);
    fill(row.account, row.password);
    screen_->loginButton()->simulateTap();
    // Just the row that reaches the service has an answer to wait for; for the others, draining
    // the loop is enough.
    if (row.requests) runUntil([&] { return screen_->errorPromptLabel()->text() == row.message; });
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(screen_->errorPromptLabel()->text(), row.message);
    EXPECT_EQ(user_.requestCount(), row.requests);
  }
  EXPECT_FALSE(screen_->errorPromptLabel()->isHidden());
  // Four taps but a single pair of events: empty fields and a missing network stop the attempt
  // before it is counted as a sign-in.
  EXPECT_EQ(events(), (std::vector<std::string>{"iosapp.signin:vexa", "iosapp.signin_failed:vexa"}));
  EXPECT_FALSE(VXUserSingleton::userSingleton()->loginState());
  EXPECT_TRUE(presented());
  // The password was typed in two of the rows and sent in one; no captured log line may contain
  // it.
  for (const auto& line : logLines_) EXPECT_EQ(line.find("secret-pass"), std::string::npos) << line;

  // Deleting keeps the message, typing hides it.
  ASSERT_TRUE(screen_->accountTextField()->becomeFirstResponder());
  EXPECT_TRUE(screen_->accountTextField()->simulateDeleteBackward());
  EXPECT_FALSE(screen_->errorPromptLabel()->isHidden());
  EXPECT_TRUE(screen_->accountTextField()->simulateType("m"));
  EXPECT_TRUE(screen_->errorPromptLabel()->isHidden());

  // Return moves from the account to the password; on an empty account it
  // says so.
  EXPECT_FALSE(screen_->accountTextField()->simulateReturn());
  EXPECT_TRUE(screen_->passwordTextField()->isFirstResponder());
  screen_->accountTextField()->setText("");
  // The return before this moved the focus to the password, so the account field has to take it
  // back before return can be pressed in it again.
  ASSERT_TRUE(screen_->accountTextField()->becomeFirstResponder());
  screen_->accountTextField()->simulateReturn();
  EXPECT_EQ(screen_->errorPromptLabel()->text(), "帐号不能为空");
  EXPECT_TRUE(screen_->accountTextField()->isFirstResponder());
}

TEST_F(LoginScreenTest, AnAccountSignInSavesTheUserAndTellsTheOpenerAfterClosing) {
  user_.setJson(kAccountPath, userReply("u-7", "小李", "http://img.test/li.png"));
  // A completed sign-in also signs the user on to the comments service, so that request is given
  // an answer here.
  comments_.setJson("/user/sso", R"({"status": 0})");
  fill("li@example.com", "secret-pass");
  ASSERT_TRUE(screen_->passwordTextField()->becomeFirstResponder());
  EXPECT_FALSE(screen_->passwordTextField()->simulateReturn());  // return in the password signs in
  EXPECT_FALSE(screen_->passwordTextField()->isFirstResponder());
  runUntil([&] { return !results_.empty(); });

  EXPECT_EQ(results_, (std::vector<std::optional<std::string>>{"1"}));
  EXPECT_FALSE(presented());
  auto user = VXUserSingleton::userSingleton();
  EXPECT_EQ(user->userId(), "u-7");
  EXPECT_EQ(user->nickName(), "小李");
  EXPECT_EQ(user->avatar(), "http://img.test/li.png");
  EXPECT_TRUE(user->loginState());
  // The account card leaves thirdLogin false, while the WeChat test expects it true; the two tests
  // together hold this difference.
  EXPECT_FALSE(user->thirdLogin());
  EXPECT_TRUE(platform::fileExists(dir_.path() + "/AppGroups/group./Library/UserSingleton"));
  EXPECT_EQ(events(), (std::vector<std::string>{"iosapp.signin:vexa", "iosapp.signin_success:vexa"}));
  const auto sent = user_.requestsFor(kAccountPath).at(0).formParameters;
  EXPECT_EQ(sent.at("loginname"), "li@example.com");
  EXPECT_EQ(sent.at("password"), "secret-pass");
}

// A reply that names no user is a failed sign-in, told as a refused one: on
// the account card the error text, on a platform's button the toast; the
// user stays signed out, nothing is archived and nobody signs on to the
// comments service.
TEST_F(LoginScreenTest, AReplyWithoutAUserIsAFailedSignIn) {
  comments_.setJson("/user/sso", R"({"status": 0})");
  social_.setUser(22, "wx-openid", "wx-token", "{}");
  const std::string archive = dir_.path() + "/AppGroups/group./Library/UserSingleton";
  // Wraps the data in a reply whose result is 1. The service thus reports success in each row, and
  // the failure has to come from the screen's own look at the user.
  const auto withData = [](const std::string& data) { return R"({"result": 1, "msgs": [], "data": )" + data + "}"; };
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"no user", "{}"},
      {"user a text", R"({"user": "x", "tvToken": "tv"})"},
      {"user without a uid", R"({"user": {"nickname": "小李", "avatar": "http://img.test/li.png"}})"},
      {"uid empty", R"({"user": {"uid": ""}})"},
      {"uid null", R"({"user": {"uid": null}})"},
      {"uid a flag", R"({"user": {"uid": true}})"},
      {"uid a list", R"({"user": {"uid": ["u-7"]}})"},
      {"uid a dictionary", R"({"user": {"uid": {"id": "u-7"}}})"},
  };
  // Toasts add up over the loop, so each row waits for one more than the last: the first for 1,
  // the eighth for 8. Waiting for a fixed number would let later rows pass on an old toast.
  size_t toasts = 0;
  for (const auto& [name, data] : rows) {
    SCOPED_TRACE(name);
    user_.setJson(kAccountPath, withData(data));
    user_.setJson(kOAuthPath, withData(data));
    screen_->errorPromptLabel()->setText("");
    fill("li@example.com", "secret-pass");
    screen_->loginButton()->simulateTap();
    runUntil([&] { return !screen_->errorPromptLabel()->text().empty(); });
    EXPECT_EQ(screen_->errorPromptLabel()->text(), "帐号或者密码不正确");

    screen_->weixinButton()->simulateTap();
    runUntil([&] { return toastsPosted() == toasts + 1; });
    ++toasts;
    const auto shown = platform::Toast::shownMessages();
    EXPECT_EQ(shown.empty() ? "" : shown.back(), "登录失败");

    EXPECT_TRUE(presented());
    EXPECT_TRUE(results_.empty());
    EXPECT_FALSE(VXUserSingleton::userSingleton()->loginState());
    EXPECT_EQ(VXUserSingleton::userSingleton()->userId(), "");
    EXPECT_FALSE(platform::fileExists(archive));
    EXPECT_FALSE(platform::ProgressOverlay::overlayForView(*screen_->view()));
  }
  // Checked before the numeric uid below, because that sign-in succeeds and does sign on to the
  // comments service.
  EXPECT_TRUE(comments_.requestsFor("/user/sso").empty());
  std::vector<std::string> expected;
  // Each row makes an account attempt and then a WeChat one, with a start and a failure each:
  // eight rows give 32 events.
  for (size_t i = 0; i < rows.size(); ++i) {
    expected.insert(expected.end(), {"iosapp.signin:vexa", "iosapp.signin_failed:vexa", "iosapp.signin:weixin",
                                     "iosapp.signin_failed:weixin"});
  }
  EXPECT_EQ(events(), expected);

  // A uid given as a number names a user.
  user_.setJson(kAccountPath, withData(R"({"user": {"uid": 42, "nickname": "小李"}})"));
  // The fields still hold the account and password of the last row, so a tap is enough. The uid 42
  // is then kept as the text "42".
  screen_->loginButton()->simulateTap();
  runUntil([&] { return !results_.empty(); });
  EXPECT_EQ(results_, (std::vector<std::optional<std::string>>{"1"}));
  EXPECT_EQ(VXUserSingleton::userSingleton()->userId(), "42");
  EXPECT_TRUE(platform::fileExists(archive));
  // The sign-on to the comments service is awaited separately, since the opener's result says
  // nothing about whether that request has arrived.
  runUntil([&] { return !comments_.requestsFor("/user/sso").empty(); });
  EXPECT_EQ(CommentsFixture::parameters(comments_.requestsFor("/user/sso").at(0))["user_id"], "42");
}

// A sign-in whose archive is not written (a full disk, the home moved away
// while the application runs) is not one the next start finds: it is told
// as a failed sign-in, the screen stays, the user signed in before stays
// signed in, as the archive has it, and nobody new signs on to the comments
// service.
TEST_F(LoginScreenTest, ASignInWhoseArchiveIsNotWrittenIsAFailedSignIn) {
  comments_.setJson("/user/sso", R"({"status": 0})");
  social_.setUser(22, "wx-openid", "wx-token", R"({"nickname": "微信用户"})");
  user_.setJson(kAccountPath, userReply("u-7", "小李", "http://img.test/li.png"));
  user_.setJson(kOAuthPath, userReply("u-22", "service name", "http://img.test/service.png"));
  const std::string archive = dir_.path() + "/AppGroups/group./Library/UserSingleton";
  // An earlier user is saved for real first, which writes the archive and causes one sign-on to
  // the comments service. That count of 1 and the archive's content are the marks the failed
  // attempts must leave unchanged.
  auto before = VXUserSingleton::userSingleton();
  before->setUserId("u-1");
  before->setNickName("小王");
  before->setLoginState(true);
  ASSERT_TRUE(before->saveSelf());
  runUntil([&] { return comments_.requestsFor("/user/sso").size() == 1; });
  const std::string saved = testing_support::readFile(archive);

  const testing_support::TempDir elsewhere;
  size_t toasts = 0;
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the home moved away" : "a full disk");
    if (moved) {
      std::filesystem::rename(dir_.path(), elsewhere.file("home"));
    } else {
      // The fault is limited to writes of the archive itself, with 0 for everything else, so other
      // file work goes on as usual and the failure can be put down to this one file.
      platform::setFileFaultForTesting([archive](const std::string& path, platform::FileOperation operation) {
        return path == archive && operation == platform::FileOperation::kWrite ? ENOSPC : 0;
      });
    }
    fill("li@example.com", "secret-pass");
    screen_->loginButton()->simulateTap();
    // This failure is told by a toast on the account card too, unlike a refused password, which
    // goes to the label. Each pass therefore adds two toasts.
    runUntil([&] { return toastsPosted() == toasts + 1; });
    screen_->weixinButton()->simulateTap();
    runUntil([&] { return toastsPosted() == toasts + 2; });
    toasts += 2;
    for (const auto& shown : platform::Toast::shownMessages()) EXPECT_EQ(shown, "登录失败");
    EXPECT_TRUE(presented());
    EXPECT_TRUE(results_.empty());
    EXPECT_FALSE(platform::ProgressOverlay::overlayForView(*screen_->view()));
    auto user = VXUserSingleton::userSingleton();
    EXPECT_EQ(user->userId(), "u-1");
    EXPECT_EQ(user->nickName(), "小王");
    EXPECT_TRUE(user->loginState());
    EXPECT_FALSE(user->thirdLogin());
    // The WeChat attempt got as far as a user from the service, so this and thirdLogin show that
    // its platform, 22, was not left behind on the earlier user.
    EXPECT_EQ(user->shareType(), 0);
    platform::setFileFaultForTesting(nullptr);
    // The home goes back before the archive is read, as its path lies inside. The comparison with
    // the saved content then shows that neither attempt altered the file.
    if (moved) std::filesystem::rename(elsewhere.file("home"), dir_.path());
    EXPECT_EQ(testing_support::readFile(archive), saved);
  }
  // Gives a wrongly sent sign-on the chance to arrive; counting without draining the loop could
  // miss it.
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(comments_.requestsFor("/user/sso").size(), 1u);
  std::vector<std::string> expected;
  for (int row = 0; row < 2; ++row) {
    expected.insert(expected.end(), {"iosapp.signin:vexa", "iosapp.signin_failed:vexa", "iosapp.signin:weixin",
                                     "iosapp.signin_failed:weixin"});
  }
  EXPECT_EQ(events(), expected);
}

TEST_F(LoginScreenTest, AWeChatSignInPostsTheCredentialAndStoresTheProfile) {
  social_.setUser(22, "wx-openid", "wx-token", R"({"nickname": "微信用户", "headimgurl": "http://img.test/wx.png"})");
  // The service's nickname and avatar differ from the WeChat profile's, so the checks below show
  // where each value comes from: the uid is the service's u-22, the name and picture are WeChat's.
  user_.setJson(kOAuthPath, userReply("u-22", "service name", "http://img.test/service.png"));
  comments_.setJson("/user/sso", R"({"status": 0})");
  screen_->weixinButton()->simulateTap();
  runUntil([&] { return !results_.empty(); });

  EXPECT_EQ(results_, (std::vector<std::optional<std::string>>{"1"}));
  const auto sent = user_.requestsFor(kOAuthPath).at(0).formParameters;
  EXPECT_EQ(sent.at("provider"), "weixin");
  EXPECT_EQ(sent.at("appkey"), kWeChatSecret);
  EXPECT_EQ(sent.at("openid"), "wx-openid");
  EXPECT_EQ(sent.at("access_token"), "wx-token");
  auto user = VXUserSingleton::userSingleton();
  EXPECT_EQ(user->userId(), "u-22");
  EXPECT_EQ(user->nickName(), "微信用户");
  EXPECT_EQ(user->avatar(), "http://img.test/wx.png");
  EXPECT_EQ(user->shareType(), 22);
  EXPECT_TRUE(user->thirdLogin() && user->loginState());
  EXPECT_EQ(user->thirdUid(), "wx-openid");
  EXPECT_EQ(events(), (std::vector<std::string>{"iosapp.signin:weixin", "iosapp.signin_success:weixin"}));
  const auto asked = platform::SocialService::shared().callsNamed("getUserInfo").at(0).arguments;
  EXPECT_EQ(asked["platform"], Value(22));
  EXPECT_EQ(asked["viewStyle"], Value(2));
  for (const auto& line : logLines_) {
    EXPECT_EQ(line.find("wx-token"), std::string::npos) << line;
    EXPECT_EQ(line.find(kWeChatSecret), std::string::npos) << line;
  }
}

TEST_F(LoginScreenTest, RefusedSocialSignInsToastAndCancelTheAuthorisation) {
  // The sports service refuses the WeChat credential: the authorisation goes.
  social_.setUser(22, "wx-openid", "wx-token", "{}");
  user_.setJson(kOAuthPath, kRefusedReply);
  screen_->weixinButton()->simulateTap();
  runUntil([&] { return toastsPosted() == 1; });
  EXPECT_EQ(platform::Toast::shownMessages(), (std::vector<std::string>{"登录失败"}));
  // Signing in with WeChat succeeded before the sports service refused, so there is an
  // authorisation to take back, and just the one for platform 22.
  const auto cancelled = platform::SocialService::shared().callsNamed("cancelAuthorization");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].arguments["platform"], Value(22));
  EXPECT_FALSE(platform::ProgressOverlay::overlayForView(*screen_->view()));
  EXPECT_FALSE(VXUserSingleton::userSingleton()->loginState());
  EXPECT_TRUE(presented());

  // QQ refuses on its side: a toast, and the sports service is not asked.
  social_.setCancelled(6);
  screen_->qqButton()->simulateTap();
  runUntil([&] { return toastsPosted() == 2; });
  // The one request is still the WeChat attempt's. The event list is unchanged as well: a sign-in
  // that ends on the QQ side is not counted as started or failed.
  EXPECT_EQ(user_.requestsFor(kOAuthPath).size(), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{"iosapp.signin:weixin", "iosapp.signin_failed:weixin"}));

  // After a share to Sina Weibo its authorisation is cancelled first.
  VXUserSingleton::userSingleton()->setSinaWeiboShared(true);
  social_.setCancelled(1);
  // Drops the calls of the two attempts above, so that the list can be compared as exactly two
  // calls in their order, the cancellation before the request for the user.
  platform::SocialService::shared().clearCalls();
  screen_->sinaWeiboButton()->simulateTap();
  runUntil([&] { return toastsPosted() == 3; });
  const auto calls = platform::SocialService::shared().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "cancelAuthorization");
  EXPECT_EQ(calls[0].arguments["platform"], Value(1));
  EXPECT_EQ(calls[1].operation, "getUserInfo");
  EXPECT_EQ(calls[1].arguments["platform"], Value(1));
}

TEST_F(LoginScreenTest, ClosingAndTouchesOutsideTheCardTellTheOpenerNothing) {
  ASSERT_TRUE(screen_->accountTextField()->becomeFirstResponder());
  // The card covers x 22 to 298 and y 59 to 509, so this point is inside it. A touch there ends
  // editing and leaves the screen up; the next one, at y 20, is above the card and closes it.
  EXPECT_TRUE(platform::touchAtPoint(*window_, platform::Point{82, 299}));  // on the card, between its parts
  EXPECT_FALSE(screen_->accountTextField()->isFirstResponder());           // the keyboard went down
  EXPECT_TRUE(presented());
  EXPECT_TRUE(platform::touchAtPoint(*window_, platform::Point{100, 20}));  // outside it
  EXPECT_FALSE(presented());
  // Closing does call the block, once, with nullopt; the opener can tell this from the "1" of a
  // completed sign-in.
  EXPECT_EQ(results_, (std::vector<std::optional<std::string>>{std::nullopt}));

  open();
  screen_->closeButton()->simulateTap();
  EXPECT_FALSE(presented());
  EXPECT_EQ(results_, (std::vector<std::optional<std::string>>{std::nullopt}));

  // The forgotten-password page opens over the card.
  open();
  screen_->forgetPasswordButton()->simulateTap();
  // The page is presented inside a navigation controller, so it has to be taken from there. Its
  // address is the accountWebHost set in SetUp followed by the path.
  auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(screen_->presentedViewController());
  ASSERT_TRUE(navigation);
  auto page = std::dynamic_pointer_cast<VXWebViewController>(navigation->topViewController());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->urlString(), "https://account.test/user/mbackpwd");
  EXPECT_EQ(page->currentTitle(), "忘记密码");
}

}  // namespace
