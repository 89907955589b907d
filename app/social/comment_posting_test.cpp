// Posting a comment, the sign-in gate, the tip and the comment page, against
// the comments fixture on 127.0.0.1, on simulated time and a 320 x 568
// screen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/analytics/recording_provider_test_support.h"
#include "app/social/vx_comment_interaction_view.h"
#include "app/social/vx_comment_posting.h"
#include "app/social/vx_login_view_controller.h"
#include "app/social/vx_reviews_tips_view.h"
#include "app/social/vx_sport_reviews_view_controller.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "platform/app/comments_service.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"
#include "testing/comments_fixture.h"
#include "testing/temp_dir.h"

namespace {

using platform::Rect;
using platform::Value;
using testing_support::CommentsFixture;

// Repeats the unit whole, so count is a number of characters even where one takes several bytes in
// UTF-8; a count of 0 gives an empty string.
std::string repeated(const std::string& unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// A page answer of count comments numbered from first.
std::string commentsJson(int first, int count) {
  Value comments = Value::array();
  // Runs from first up to but not including first + count: commentsJson(21, 15) gives the ids 21
  // to 35. The answer carries no total, so a count in the page's title has to come from the
  // comments themselves.
  for (int i = first; i < first + count; ++i) {
    Value c = Value::object();
    c.set("comment_id", i);
    c.set("content", "评论" + std::to_string(i));
    comments.append(c);
  }
  Value answer = Value::object();
  answer.set("comments", comments);
  return answer.toJson();
}

// A screen in a navigation controller in the key window, the comments
// service on the fixture and analytics recorded.
class CommentHostTest : public ::testing::Test {
 protected:
  // The service, the managers and analytics are shared by the whole process, so they are reset
  // before the screen goes up. The provider is registered after the analytics reset, and the
  // window is laid out last so that tests find the host's view at its final size.
  void SetUp() override {
    platform::CommentsServiceSettings settings;
    settings.host = comments_.baseUrl();
    platform::CommentsServiceSettings::install(settings);
    service().reset();
    manager().resetForTesting();
    VXUserSingleton::resetForTesting();
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
  }
  // Alerts are dismissed and the loop is drained first, while the fixture's members and the shared
  // objects that a late callback may touch are still there. The settings that point at the fixture
  // are taken out last.
  void TearDown() override {
    platform::AlertView::dismissAllForTesting();
    platform::RunLoop::main().runUntilIdle();
    ORAnalytics::resetForTesting();
    VXUserSingleton::resetForTesting();
    manager().resetForTesting();
    service().reset();
    // Undoes setCurrentDevice, which the sign-in test uses to pretend an older system; without
    // this the last version set there would carry over into the next test.
    platform::Device::resetCurrentDevice();
    platform::CommentsServiceSettings::install(std::nullopt);
  }

  static platform::CommentsService& service() { return platform::CommentsService::shared(); }
  static VXReplyDataManager& manager() { return VXReplyDataManager::instance(); }
  // Waits until the service has handed over count answers in all, then lets
  // the screens redraw.
  static void waitForAnswers(size_t count) {
    // The count runs from the reset in SetUp and not from the previous wait, so callers keep a
    // running total. A failed ASSERT here leaves only this helper, and the calling test goes on to
    // its own checks.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return service().answersDelivered() >= count; }));
    platform::RunLoop::main().runUntilIdle();
  }
  static std::vector<std::string> alertMessages() {
    std::vector<std::string> out;
    for (const auto& alert : platform::AlertView::visibleAlerts()) {
      // Every visible alert is also checked for an empty title, so a test that only compares
      // messages covers the titles too.
      EXPECT_EQ(alert->title(), "");
      out.push_back(alert->message());
    }
    return out;
  }
  static std::shared_ptr<platform::AlertView> onlyAlert() {
    auto alerts = platform::AlertView::visibleAlerts();
    // Null for no alert and also for two or more, so asserting the result also catches an alert
    // that was put up twice.
    return alerts.size() == 1 ? alerts.front() : nullptr;
  }
  // The events submitted, by name.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      // The provider records other operations as well; only the submitted events count here, in
      // the order they were made.
      if (call.operation == "submitEvent") out.push_back(call.argument);
    }
    return out;
  }
  // The texts of the tips in the view.
  static std::vector<std::string> tips(const platform::View& view) {
    std::vector<std::string> out;
    for (const auto& v : view.subviews()) {
      // Looks at the direct subviews only, so a tip has to be added to this very view to be found.
      // An empty list means that none is showing.
      if (auto tip = std::dynamic_pointer_cast<VXReviewsTipsView>(v)) out.push_back(tip->text());
    }
    return out;
  }
  // A missing value is passed on as missing and not as an empty string, a difference the rows
  // about source names rely on. The topic id is not set here.
  void setSource(const std::optional<std::string>& id, const std::optional<std::string>& name) {
    manager().setTopicSourceID(id);
    manager().setCurrentSourceName(name);
  }

  views_test::PhoneScreen phone_;
  // Members are built in the order they are declared: home_ needs the path of dir_, and
  // navigation_ further down needs host_. Reordering them would use a member before it exists.
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  CommentsFixture comments_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> host_ = std::make_shared<platform::ViewController>();
  std::shared_ptr<platform::NavigationController> navigation_ =
      std::make_shared<platform::NavigationController>(host_);
};

// ------------------------------------------------------------------ posting

class CommentPostingTest : public CommentHostTest {
 protected:
  // The base SetUp has to come first, since the bar is put into the view of a host that is already
  // on screen. The bar then starts following the keyboard, which the sign-in test takes as its
  // starting state.
  void SetUp() override {
    CommentHostTest::SetUp();
    bar_->textViewShowView(host_, {}, false, false, false);
    bar_->addKeyBoardNSNotification();
    posting_->setBar(bar_);
    // Stands in for the page's reload: it counts the calls and keeps the last result, so a test
    // can tell whether it ran and with what.
    posting_->setAfterPost([this](bool posted) {
      ++reloads_;
      lastPosted_ = posted;
    });
  }

  std::shared_ptr<VXSportReviews> bar_ = VXSportReviews::create();
  std::shared_ptr<VXCommentPosting> posting_ =
      VXCommentPosting::create(VXReplyDataManager::SourceTypeMatch, host_, VXCommentPosting::AlertHandling::OnDismiss);
  // Counts over the whole test and is not cleared between rows, so tests compare it with a total
  // of their own.
  int reloads_ = 0;
  bool lastPosted_ = false;
};

// Each row sets one text, topic and source name and taps post once. A row with an alert must stop
// before the service is asked; the others must send exactly one request and end in a tip.
TEST_F(CommentPostingTest, TextsAreCheckedCountedInUtf16AndSentToTheTopic) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> topic;
    std::optional<std::string> sourceName;
    int status;              // the service's answer
    const char* alert;       // nothing: sent
    const char* tip;
    bool event;
  };
  // 138 characters of one UTF-16 unit plus an emoji of two make 140, the longest text allowed. The
  // next row has 139 + 2 = 141 units but only 140 characters, so counting characters instead of
  // units would let it through and fail the test.
  const std::string longest = repeated("好", 138) + "😀";  // 140 units
  // A missing topic id is stopped with an alert, while an empty one is sent and left to the
  // service to refuse. A missing source name does not stop the post; it only means that no event
  // is recorded.
  const std::vector<Row> rows = {
      {"140 units", longest, "t1", "新闻标题", 0, nullptr, "评论发送成功", true},
      {"141 units", repeated("好", 139) + "😀", "t1", "新闻标题", 0, "评论字数超出最大范围！发送失败", nullptr, false},
      {"empty", "", "t1", "新闻标题", 0, "评论不能为空", nullptr, false},
      {"no topic id", "好球", std::nullopt, "新闻标题", 0, "获取失败，无法进行评论", nullptr, false},
      {"empty topic id, refused", "好球", "", "新闻标题", 3, nullptr, "评论发送失败", false},
      {"no source name", "好球", "t1", std::nullopt, 0, nullptr, "评论发送成功", false},
  };
  // Grows only for rows that reach the service, since a row that ends in an alert delivers no
  // answer to wait for.
  size_t answers = 0;
  int reloads = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    comments_.clearRequests();
    analytics_->calls.clear();
    comments_.setJson("/comment/submit", R"({"status": )" + std::to_string(row.status) + "}");
    manager().setCurrentTopicID(row.topic);
    setSource(std::string("3001"), row.sourceName);
    platform::TextView textView;
    textView.setText(row.text);

    posting_->pushBtnClick(textView);
    if (row.alert) {
      platform::RunLoop::main().runUntilIdle();
      EXPECT_EQ(alertMessages(), std::vector<std::string>{row.alert});
      auto alert = onlyAlert();
      ASSERT_TRUE(alert);
      EXPECT_EQ(alert->numberOfButtons(), 1);
      EXPECT_EQ(alert->buttonTitleAtIndex(0), "确定");
      alert->tapButtonAtIndex(0);
      // A text that is turned away sends nothing and does not run the after-post callback, so the
      // reload total stays where the last sent row left it.
      EXPECT_TRUE(comments_.requestsFor("/comment/submit").empty());
      EXPECT_EQ(reloads_, reloads);
      continue;
    }
    waitForAnswers(++answers);
    EXPECT_TRUE(platform::AlertView::visibleAlerts().empty());
    const auto sent = comments_.requestsFor("/comment/submit");
    ASSERT_EQ(sent.size(), 1u);
    auto parameters = CommentsFixture::parameters(sent[0]);
    // Reading the topic is fine here, because the one row without a topic expects an alert and has
    // already left through continue.
    EXPECT_EQ(parameters["topic_id"], *row.topic);
    EXPECT_EQ(parameters["content"], row.text);
    EXPECT_EQ(parameters["reply_id"], "");
    EXPECT_EQ(parameters["score"], "0");
    EXPECT_EQ(parameters["app_type"], "40");
    // The pictures are left out altogether, unlike reply_id, which is sent but empty.
    EXPECT_EQ(parameters.count("pic_urls"), 0u);
    EXPECT_EQ(tips(*host_->view()), std::vector<std::string>{row.tip});
    EXPECT_EQ(reloads_, ++reloads);  // the host reloads after every answer
    EXPECT_EQ(lastPosted_, row.status == 0);
    if (row.event) {
      ASSERT_EQ(events(), std::vector<std::string>{"iosapp.post_comments"});
      // The source type is the one posting_ was created with, SourceTypeMatch, and it is sent as
      // the number 1; the news page below records 0.
      EXPECT_EQ(analytics_->calls.back().parameters["source_type"], Value(1));
      EXPECT_EQ(analytics_->calls.back().parameters["source_id"], Value("3001"));
      EXPECT_EQ(analytics_->calls.back().parameters["source_name"], Value("新闻标题"));
    } else {
      EXPECT_TRUE(events().empty());
    }
    // Moves simulated time on until the tip has gone, so the next row finds only its own tip in
    // the host's view.
    platform::RunLoop::main().advance(VXReviewsTipsView::kFadeOutSeconds);
  }
}

// signedOn is the manager's flag for the comments service and signedIn is the user's own login
// state. With the first set the gate opens without a request; with only the second it asks
// /user/sso first and opens if the answer's status is 0.
TEST_F(CommentPostingTest, TheGateLetsASignedOnUserWriteAndSignsASignedInUserOnFirst) {
  struct Row {
    const char* name;
    bool signedOn, signedIn;
    std::optional<std::string> sourceName;
    int ssoStatus;
    bool writes;
    std::vector<std::string> alerts;
    std::vector<std::string> events;
  };
  // The prepare event is expected only for a user who was already signed on and has a source name;
  // the row whose sign-on succeeds opens the bar without one.
  const std::vector<Row> rows = {
      {"signed on", true, false, "比赛", 0, true, {}, {"iosapp.prepare_post_comments"}},
      {"signed on, no source name", true, false, std::nullopt, 0, true, {}, {}},
      {"signed in, sign-on succeeds", false, true, "比赛", 0, true, {}, {}},
      {"signed in, sign-on fails", false, true, "比赛", 5, false, {"评论接口失败，请稍后再试。"}, {}},
  };
  size_t answers = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    comments_.clearRequests();
    analytics_->calls.clear();
    comments_.setJson("/user/sso", R"({"status": )" + std::to_string(row.ssoStatus) + "}");
    // A sign-on that succeeds leaves the manager's flag set, as checked further down, so every row
    // starts from a reset manager and sets its own flag. Otherwise the last row could pass the
    // gate without asking.
    manager().resetForTesting();
    manager().setIsLoginSSO(row.signedOn);
    setSource(std::string("88"), row.sourceName);
    auto user = VXUserSingleton::userSingleton();
    user->setLoginState(row.signedIn);
    user->setUserId("u7");
    user->setNickName("小明");
    user->setAvatar("http://img.test/u7.png");

    posting_->unLoginBtn();
    // Only signed-in rows send a request, so only they add to the running total; the signed-on
    // rows have no answer to wait for.
    if (row.signedIn) waitForAnswers(++answers);
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(bar_->mTextView()->isFirstResponder(), row.writes);
    EXPECT_EQ(bar_->isTop(), row.writes);
    EXPECT_EQ(alertMessages(), row.alerts);
    EXPECT_EQ(events(), row.events);
    if (row.signedIn) {
      const auto sso = comments_.requestsFor("/user/sso");
      ASSERT_EQ(sso.size(), 1u);
      auto parameters = CommentsFixture::parameters(sso[0]);
      EXPECT_EQ(parameters["user_id"], "u7");
      EXPECT_EQ(parameters["user_name"], "小明");
      EXPECT_EQ(parameters["img_url"], "http://img.test/u7.png");
      EXPECT_EQ(parameters["profile_url"], "");
      // A refused sign-on must leave the flag off, so that the next tap asks the service again.
      EXPECT_EQ(manager().isLoginSSO(), row.ssoStatus == 0);
    } else {
      EXPECT_TRUE(comments_.requestsFor("/user/sso").empty());
    }
    // The alert and the keyboard focus would otherwise last into the next row: a bar still focused
    // after the third row would make the failing sign-on look as if it had opened the gate.
    platform::AlertView::dismissAllForTesting();
    bar_->mTextView()->resignFirstResponder();
    platform::RunLoop::main().runUntilIdle();
  }
}

// No user or flag is set here, so the gate meets the state the resets in SetUp leave behind,
// neither signed in nor signed on.
TEST_F(CommentPostingTest, ASignedOutUserIsAskedToSignInAndTheSignInScreenStopsTheBar) {
  struct Row {
    const char* name;
    const char* systemVersion;
    VXCommentPosting::AlertHandling handling;
    platform::ModalPresentationStyle style;
    platform::Color background;
  };
  // The first row expects a screen laid over the host with half-transparent black behind it, the
  // second a full-screen one on opaque light grey. The handling decides whether the sign-in screen
  // is opened once the alert has gone or on the tap itself.
  const std::vector<Row> rows = {
      {"system 9, after the alert", "9.0", VXCommentPosting::AlertHandling::OnDismiss,
       platform::ModalPresentationStyle::OverFullScreen, platform::Color::blackColor().colorWithAlphaComponent(0.5f)},
      {"system 7, on the tap", "7.1", VXCommentPosting::AlertHandling::OnClick,
       platform::ModalPresentationStyle::FullScreen, platform::Color::colorWithWhite(2.0f / 3.0f, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Works on a copy of the current device, so only the system version changes and the screen
    // stays as it is.
    platform::DeviceInfo device = platform::Device::currentDevice();
    device.systemVersion = row.systemVersion;
    platform::Device::setCurrentDevice(device);
    analytics_->calls.clear();
    // A new object for each row, because the handling is given at creation. It drives the same
    // bar_ as the fixture's posting_ and has no after-post callback.
    auto posting = VXCommentPosting::create(VXReplyDataManager::SourceTypeNews, host_, row.handling);
    posting->setBar(bar_);

    // "下次再说" does nothing.
    posting->unLoginBtn();
    auto alert = onlyAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), "只要登录就可以发表评论啦！");
    ASSERT_EQ(alert->numberOfButtons(), 2);
    // The button that leads to signing in is the cancel button at index 0, and the one that
    // declines is at index 1, so a handler must not take the cancel index for a refusal.
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "立即登录");
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "下次再说");
    alert->tapButtonAtIndex(1);
    platform::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(navigation_->presentedViewController());
    EXPECT_TRUE(bar_->isObserving());

    // "立即登录" presents the sign-in screen with the bar not following the
    // keyboard until the screen has gone.
    posting->unLoginBtn();
    onlyAlert()->tapButtonAtIndex(0);
    platform::RunLoop::main().runUntilIdle();
    auto login = std::dynamic_pointer_cast<VXLoginViewController>(navigation_->presentedViewController());
    ASSERT_TRUE(login);
    EXPECT_EQ(login->modalPresentationStyle(), row.style);
    EXPECT_EQ(login->view()->backgroundColor(), row.background);
    EXPECT_FALSE(bar_->isObserving());
    // The alert was shown twice in this row but there is only one event, so it belongs to choosing
    // to sign in and not to showing the alert.
    EXPECT_EQ(events(), std::vector<std::string>{"iosapp.prepare_signin"});

    login->dismissSelfView();
    platform::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(navigation_->presentedViewController());
    EXPECT_TRUE(bar_->isObserving());
    // The gate is not run again.
    EXPECT_FALSE(bar_->mTextView()->isFirstResponder());
    EXPECT_TRUE(platform::AlertView::visibleAlerts().empty());
  }
}

TEST_F(CommentPostingTest, ATipFadesInAndOutAndLeavesAndAnEmptyOneShowsNothing) {
  auto view = host_->view();
  // The host's view already holds what SetUp put there, so the check compares counts and does not
  // expect an empty view.
  const size_t before = view->subviews().size();
  VXReviewsTipsView::showVXReviewsTips(std::string(), view);
  VXReviewsTipsView::showVXReviewsTips(std::nullopt, view);
  // A missing view is put up with too, even when there is a text to show.
  VXReviewsTipsView::showVXReviewsTips(std::string("评论发送成功"), nullptr);
  EXPECT_EQ(view->subviews().size(), before);

  VXReviewsTipsView::showVXReviewsTips(std::string("评论发送成功"), view);
  auto tip = std::dynamic_pointer_cast<VXReviewsTipsView>(view->subviews().back());
  ASSERT_TRUE(tip);
  const platform::Size size = view->frame().size;
  // Centred across and a quarter of the way down: in a view 320 wide, x is 320 / 2 - 100 = 60,
  // which leaves 60 on the right of the 200 as well.
  EXPECT_EQ(tip->frame(), Rect(size.width / 2 - 100, size.height / 4, 200, 50));
  EXPECT_EQ(tip->alpha(), 0);
  ASSERT_EQ(tip->subviews().size(), 2u);
  // The see-through black is a view of its own beside the label, so its alpha of 0.8 does not dim
  // the text.
  EXPECT_EQ(tip->subviews()[0]->alpha(), 0.8);
  EXPECT_EQ(tip->subviews()[0]->backgroundColor(), platform::Color::blackColor());
  auto label = std::dynamic_pointer_cast<platform::Label>(tip->subviews()[1]);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "评论发送成功");
  EXPECT_EQ(label->frame(), Rect(5, 0, 190, 50));

  // Fully shown by 0.4 seconds; the further 1.1 take the time to 1.5, by when the tip must have
  // removed itself and not merely turned invisible.
  platform::RunLoop::main().advance(0.4);
  EXPECT_EQ(tip->alpha(), 1);
  EXPECT_EQ(tip->superview(), view);
  platform::RunLoop::main().advance(1.1);
  EXPECT_FALSE(tip->superview());
}

TEST_F(CommentPostingTest, TheUnusedInputStripRunsItsBlocks) {
  auto strip = VXCommentInteractionView::create();
  int posts = 0, lists = 0;
  // Tapped before any block is set, which must do nothing. The same button is tapped again below,
  // so posts ends at 1.
  strip->placeholderButton()->simulateTap();
  strip->setPostCommentBlock([&] { ++posts; });
  strip->setCommentListBlock([&] { ++lists; });
  strip->placeholderButton()->simulateTap();
  strip->commentButton()->simulateTap();
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(strip->placeholderButton()->titleForState(platform::ControlStateNormal), "  我来说两句......");
  EXPECT_EQ(strip->commentLabel()->text(), "111");
}

// ---------------------------------------------------------- the comment page

class CommentPageTest : public CommentHostTest {
 protected:
  // The page as the opener pushes it.
  std::shared_ptr<VXSportReviewsViewController> open(int64_t sourceType) {
    auto page = std::make_shared<VXSportReviewsViewController>();
    // The type is set before the push, as the push and the layout bring up the view and start
    // loading. For the same reason tests set the topic, the source and the fixture's answers
    // before calling open.
    page->setCommentsSourceType(sourceType);
    navigation_->pushViewController(page, false);
    window_->layoutIfNeeded();
    return page;
  }
  std::vector<std::string> pagesAsked() const {
    std::vector<std::string> pages;
    for (const auto& r : comments_.requestsFor("/topic/comments")) {
      // Keeps the order of the requests and any repeats, so a page asked for twice shows up twice.
      pages.push_back(CommentsFixture::parameters(r)["page_no"]);
    }
    return pages;
  }
  static bool footerShown(const VXSportReviewsViewController& page) {
    return !page.tableView()->refreshFooter()->isHidden();
  }
  static bool headerShown(const VXSportReviewsViewController& page) {
    return !page.tableView()->refreshHeader()->isHidden();
  }
};

TEST_F(CommentPageTest, ThirtyFiveCommentsComeInTwoPagesAndTheTitleCountsThem) {
  manager().setCurrentTopicID(std::string("t1"));
  setSource(std::string("3001"), std::string("新闻标题"));
  comments_.setJsonFor("/topic/comments", "page_no", "1", commentsJson(1, 20));
  comments_.setJsonFor("/topic/comments", "page_no", "2", commentsJson(21, 15));
  auto page = open(VXReplyDataManager::SourceTypeNews);
  EXPECT_EQ(page->title(), "评论");
  EXPECT_FALSE(page->reviewView());

  waitForAnswers(2);  // the header's page 1 and the direct one
  EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(page->title(), "20条评论");
  // Page 1 was answered twice and there are still 20 comments, so a second answer for page 1
  // replaces the list and does not add to it.
  EXPECT_EQ(page->status().size(), 20u);
  EXPECT_TRUE(footerShown(*page));
  EXPECT_TRUE(headerShown(*page));
  const platform::Size size = page->view()->frame().size;
  // The table stops 50 short of the bottom, which leaves room for the bar.
  EXPECT_EQ(page->tableView()->frame(), Rect(0, 0, size.width, size.height - 50));
  ASSERT_TRUE(page->reviewView());
  EXPECT_TRUE(page->reviewView()->isInReviewsViewController());
  EXPECT_EQ(page->reviewView()->mBackView()->superview(), page->view());
  EXPECT_TRUE(page->reviewView()->isObserving());
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back(), "iosapp.read_comments");
  EXPECT_EQ(analytics_->calls.back().parameters["source_type"], Value(0));

  // Stands for scrolling to the end, which asks for the next page. Its 15 comments are added to
  // the 20, making 35, and the footer then hides because the short page was the last.
  page->tableView()->refreshFooter()->simulateScrolledIntoView();
  waitForAnswers(3);
  EXPECT_EQ(pagesAsked().back(), "2");
  EXPECT_EQ(page->title(), "35条评论");
  // The fixture sends the id as a number and the page hands it out as text. The last entry being
  // 35 shows that page 2 went after page 1.
  EXPECT_EQ(page->status().back()->comment_id(), "35");
  EXPECT_EQ(page->tableView()->numberOfRowsInSection(0), 35);
  EXPECT_FALSE(footerShown(*page));
  EXPECT_FALSE(page->noDataView());
}

TEST_F(CommentPageTest, WithoutCommentsTheSofaShowsAndWithoutATopicItIsLookedUpFirst) {
  // Only the source is set and the topic id is left missing, so the page has to find the topic
  // from 3001 before it can ask for comments.
  setSource(std::string("3001"), std::string("新闻标题"));
  comments_.setJson("/topic/load", R"({"topic_id": "t9", "cmt_sum": 0})");
  comments_.setJson("/topic/comments", R"({"comments": []})");
  auto page = open(VXReplyDataManager::SourceTypeNews);
  waitForAnswers(4);  // two lookups, then a page for each
  const auto lookups = comments_.requestsFor("/topic/load");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(CommentsFixture::parameters(lookups[0])["topic_source_id"], "3001");
  for (const auto& request : comments_.requestsFor("/topic/comments")) {
    EXPECT_EQ(CommentsFixture::parameters(request)["topic_id"], "t9");
    EXPECT_EQ(CommentsFixture::parameters(request)["page_no"], "1");
  }

  EXPECT_EQ(page->title(), "评论");
  EXPECT_FALSE(headerShown(*page));
  EXPECT_FALSE(footerShown(*page));
  ASSERT_TRUE(page->noDataView());
  EXPECT_FALSE(page->noDataView()->isHidden());
  EXPECT_EQ(page->noDataView()->superview(), page->view());
  EXPECT_EQ(page->noDataView()->frame(), Rect(0, 125, 320, 202));
  auto label = std::dynamic_pointer_cast<platform::Label>(page->noDataView()->subviews().at(1));
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "暂无评论，快去抢沙发！");
  ASSERT_TRUE(page->reviewView());
  // The bar is there even with no comments, so that the first one can be written.
  EXPECT_EQ(page->reviewView()->mBackView()->superview(), page->view());
}

TEST_F(CommentPageTest, APostThroughTheBarReloadsFromPageOne) {
  manager().setCurrentTopicID(std::string("t1"));
  comments_.setJsonFor("/topic/comments", "page_no", "1", commentsJson(1, 2));
  comments_.setJson("/comment/submit", R"({"status": 0})");
  auto page = open(VXReplyDataManager::SourceTypeMatch);
  waitForAnswers(2);
  EXPECT_EQ(page->title(), "2条评论");
  comments_.clearRequests();

  // The answer grows from 2 comments to 3 after the first load, so the new title can only come
  // from a fresh request. The requests were cleared just before, so a single page 1 must be left.
  comments_.setJsonFor("/topic/comments", "page_no", "1", commentsJson(1, 3));
  auto bar = page->reviewView();
  bar->showkeyboard();
  // Gives the keyboard's animation its simulated time before anything is typed.
  platform::RunLoop::main().advance(0.3);
  ASSERT_TRUE(bar->mTextView()->simulateType("好球"));
  bar->mTextView()->simulateReturn();
  // The total includes the two answers from opening the page: 2, then the post, then the reload
  // make 4.
  waitForAnswers(4);  // the post, then page 1 again
  EXPECT_EQ(CommentsFixture::parameters(comments_.requestsFor("/comment/submit").at(0))["content"], "好球");
  EXPECT_EQ(pagesAsked(), std::vector<std::string>{"1"});
  EXPECT_EQ(page->pageNo(), 1);
  EXPECT_EQ(page->title(), "3条评论");
  EXPECT_EQ(tips(*page->view()), std::vector<std::string>{"评论发送成功"});

  EXPECT_TRUE(bar->isPlaceholderShown());  // the posted text has gone

  // A reply target is noted and brings the keyboard up.
  page->sendReviewsContent(page->status().front());
  EXPECT_TRUE(page->isReview());
  EXPECT_EQ(page->currentReviews(), page->status().front());
  EXPECT_TRUE(bar->mTextView()->isFirstResponder());
}

// The typed text stays in the bar while the post is under way and after
// every answer that is not a success, to be sent again as it is; a success
// clears it.
TEST_F(CommentPageTest, AFailedPostLeavesTheTextInTheBarAndAGoodOneClearsIt) {
  manager().setCurrentTopicID(std::string("t1"));
  comments_.setJsonFor("/topic/comments", "page_no", "1", commentsJson(1, 2));
  auto page = open(VXReplyDataManager::SourceTypeMatch);
  waitForAnswers(2);
  auto bar = page->reviewView();
  ASSERT_TRUE(bar);
  struct Row {
    const char* name;
    testing_support::FixtureAnswer answer;
    bool posted;
  };
  // The order matters: the text is typed once and each failure has to leave it for the next row.
  // The success clears it, so that row has to be last.
  const std::vector<Row> rows = {
      {"refused", {200, "application/json", R"({"status": 3})"}, false},
      {"500", {500, "application/json", "{}"}, false},
      {"garbage", {200, "text/html", "<html>busy</html>"}, false},
      {"posted", {200, "application/json", R"({"status": 0})"}, true},
  };
  bool typed = false;
  size_t posts = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    comments_.setAnswer("/comment/submit", row.answer);
    bar->showkeyboard();
    platform::RunLoop::main().advance(0.3);
    if (!typed) {
      ASSERT_TRUE(bar->mTextView()->simulateType("好球"));
      typed = true;
    }
    EXPECT_EQ(bar->mTextView()->text(), "好球");  // as it was left
    bar->mTextView()->simulateReturn();
    // Waits for the tip and not for a number of answers, so a row does not depend on how many
    // deliveries a failed post and its follow-up make.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !tips(*page->view()).empty(); }));
    platform::RunLoop::main().runUntilIdle();
    const auto sent = comments_.requestsFor("/comment/submit");
    // Requests are not cleared between rows, so the total must grow by exactly one each time and
    // the last entry is this row's post.
    ASSERT_EQ(sent.size(), ++posts);
    EXPECT_EQ(CommentsFixture::parameters(sent.back())["content"], "好球");
    EXPECT_EQ(tips(*page->view()), std::vector<std::string>{row.posted ? "评论发送成功" : "评论发送失败"});
    if (row.posted) {
      EXPECT_TRUE(bar->isPlaceholderShown());
      // The placeholder is held as the text view's own text, so a cleared bar does not read as
      // empty; isPlaceholderShown is what tells it from typed words.
      EXPECT_EQ(bar->mTextView()->text(), "写评论");
    } else {
      EXPECT_FALSE(bar->isPlaceholderShown());
      EXPECT_EQ(bar->mTextView()->text(), "好球");
      EXPECT_EQ(bar->mTextView()->textColor(), platform::Color::blackColor());
    }
    // The tip has to be gone before the next row, or the wait above would end at once on the old
    // one.
    platform::RunLoop::main().advance(VXReviewsTipsView::kFadeOutSeconds);
    platform::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(tips(*page->view()).empty());
  }
}

}  // namespace
