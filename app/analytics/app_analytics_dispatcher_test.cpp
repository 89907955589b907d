/*
 * Checks the dispatcher from the outside: each test calls its static operations and reads what a
 * recording provider received through ORAnalytics. One test walks a table of the operations that
 * submit plain events, comparing name and parameters; the other covers the timing event and the
 * calls that must send nothing. ORAnalytics keeps its providers for the whole process, so the
 * fixture resets it around each test.
 */
#include "app/analytics/app_analytics_dispatcher.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/analytics/recording_provider_test_support.h"

namespace {

using platform::Value;

// Gives each test a fresh recording provider as the sole one registered, so whatever appears in
// its calls came from the operation under test.
class AppAnalyticsDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before registration: registerProvider refuses a second provider of the same class,
    // so one left from an earlier test would keep this one out and its calls would stay empty.
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(provider_, &error);
    // Registration already calls startupWithConfiguration on the provider. Clearing afterwards
    // starts the test from an empty list, whatever that start recorded.
    provider_->calls.clear();
  }
  // Drops the shared reference ORAnalytics holds to this test's provider, so later tests do not
  // deliver to it.
  void TearDown() override { ORAnalytics::resetForTesting(); }
  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>();
};

TEST_F(AppAnalyticsDispatcherTest, EachOperationSubmitsItsNamedEventWithItsKeys) {
  using D = AppAnalyticsDispatcher;
  // One expected event per row. A new operation that submits a plain event needs a row here, since
  // nothing else checks its name and keys.
  struct Row {
    // Wrapped in a lambda so that building the table sends nothing; the event goes out when the
    // loop runs the row.
    std::function<void()> call;
    std::string identifier;
    Value parameters;  // absent: no parameter dictionary
  } rows[] = {
      {[] { D::watchVideoEventWithVideoID("v1", 2, "p"); }, "iosapp.watch_video",
       objectValue({{"video_id", "v1"}, {"video_type", 2}, {"page_name", "p"}})},
      {[] { D::subscriptionEventWithMatchID("m1", "英超 第1轮", "比赛列表"); }, "iosapp.subscription",
       objectValue({{"match_id", "m1"}, {"match_name", "英超 第1轮"}, {"page_name", "比赛列表"}})},
      {[] { D::readMatchDetailsEventWithMatchID("m1", "menu", "p"); }, "iosapp.see_match",
       objectValue({{"match_id", "m1"}, {"menu_name", "menu"}, {"page_name", "p"}})},
      {[] { D::selectAppMenuWithName("英超", "比赛"); }, "iosapp.switch_appmenu",
       objectValue({{"menu_name", "英超"}, {"page_name", "比赛"}})},
      {[] { D::selectCommentaryEventWithName("", "比赛详情"); }, "iosapp.tap_commentary",
       objectValue({{"commentary", ""}, {"page_name", "比赛详情"}})},
      {[] { D::prepareToPostCommentsEventWithSourceType(1, "s", "n"); }, "iosapp.prepare_post_comments",
       objectValue({{"source_type", 1}, {"source_id", "s"}, {"source_name", "n"}})},
      {[] { D::postCommentsCompletionEventWithSourceType(0, "s", "n"); }, "iosapp.post_comments",
       objectValue({{"source_type", 0}, {"source_id", "s"}, {"source_name", "n"}})},
      {[] { D::readCommentsEventWithSourceType(1, "s", "n"); }, "iosapp.read_comments",
       objectValue({{"source_type", 1}, {"source_id", "s"}, {"source_name", "n"}})},
      // The fourth argument is the source id, the third the source name.
      {[] { D::replyCommentsCompletionEventWithID("c", 1, "name", "id"); }, "iosapp.reply_comments",
       objectValue({{"comments_id", "c"}, {"source_type", 1}, {"source_id", "id"}, {"source_name", "name"}})},
      {[] { D::prepareToReplyCommentsEventWithID("c", 0, "name", "id"); }, "iosapp.prepare_reply_comments",
       objectValue({{"comments_id", "c"}, {"source_type", 0}, {"source_id", "id"}, {"source_name", "name"}})},
      {[] { D::readMatchRelatedNewsEventWithID("n1", "m1", "比赛详情"); }, "iosapp.read_match_news",
       objectValue({{"news_id", "n1"}, {"match_id", "m1"}, {"page_name", "比赛详情"}})},
      // The channel goes under "platform", the page under "page_name".
      {[] { D::prepareToShareMatchEventWithID("m1", "wechat", "比赛详情"); }, "iosapp.prepare_share_match",
       objectValue({{"match_id", "m1"}, {"page_name", "比赛详情"}, {"platform", "wechat"}})},
      {[] { D::shareMatchCompletionEventWithID("m1", "qq", "p"); }, "iosapp.share_match",
       objectValue({{"match_id", "m1"}, {"page_name", "p"}, {"platform", "qq"}})},
      {[] { D::prepareToShareNewsEventWithID("n1", "sina", "p"); }, "iosapp.prepare_share_news",
       objectValue({{"news_id", "n1"}, {"page_name", "p"}, {"platform", "sina"}})},
      {[] { D::shareNewsCompletionEventWithID("n1", "sina", "p"); }, "iosapp.share_news",
       objectValue({{"news_id", "n1"}, {"page_name", "p"}, {"platform", "sina"}})},
      {[] { D::reportPushActiveWithID(std::nullopt); }, "iosapp.report_PushActive", objectValue({{"pushID", ""}})},
      {[] { D::reportPushActiveWithID("991"); }, "iosapp.report_PushActive", objectValue({{"pushID", "991"}})},
      {[] { D::readMatchEventNewsEventWithID("n1", "通知"); }, "iosapp.read_matchevent_news",
       objectValue({{"news_id", "n1"}, {"page_name", "通知"}})},
      {[] { D::readHeadlineImageNewsEventWithID("n1", 3, "新闻列表"); }, "iosapp.read_headline_news",
       objectValue({{"news_id", "n1"}, {"position", 3}, {"page_name", "新闻列表"}})},
      {[] { D::readRelatedNewsWithID("n2", 1, "新闻详情"); }, "iosapp.read_related_news",
       objectValue({{"target_news_id", "n2"}, {"position", 1}, {"page_name", "新闻详情"}})},
      {[] { D::prepareToSigninEvent(); }, "iosapp.prepare_signin", Value()},
      {[] { D::signinEventViaChannel("qq"); }, "iosapp.signin", objectValue({{"platform", "qq"}})},
      {[] { D::signinEventFailedViaChannel("weixin"); }, "iosapp.signin_failed", objectValue({{"platform", "weixin"}})},
      {[] { D::signinEventSuccessViaChannel("sina"); }, "iosapp.signin_success", objectValue({{"platform", "sina"}})},
      {[] { D::cancelSiginEvent(); }, "iosapp.signin_cancel", Value()},
      {[] { D::signoutEvent(); }, "iosapp.signout", Value()},
  };
  for (const auto& row : rows) {
    // Removes the previous row's event, so that index 0 below is this row's own.
    provider_->calls.clear();
    row.call();
    // Stops the test when the count is wrong, since the lines below read element 0. The identifier
    // is added to the message because all rows share these lines.
    ASSERT_EQ(provider_->calls.size(), 1u) << row.identifier;
    // Shows that the event took the plain route; a timing event would be recorded as
    // "submitTimingEvent".
    EXPECT_EQ(provider_->calls[0].operation, "submitEvent") << row.identifier;
    EXPECT_EQ(provider_->calls[0].argument, row.identifier);
    // Compares the parameters as one value, so a surplus key shows up as well as a missing one.
    // For the events without parameters the expected value is absent, not an empty object.
    EXPECT_EQ(provider_->calls[0].parameters, row.parameters) << row.identifier;
  }
}

// Covers the two operations the table leaves out, the session length and the unsubscription, along
// with the empty-text check of readMatchEventNewsEventWithID.
TEST_F(AppAnalyticsDispatcherTest, SessionLengthIsATimingEventAndSomeCallsSendNothing) {
  AppAnalyticsDispatcher::liveMatchRoomSessionTimeInSeconds(42.5);
  ASSERT_EQ(provider_->calls.size(), 1u);
  EXPECT_EQ(provider_->calls[0].operation, "submitTimingEvent");
  EXPECT_EQ(provider_->calls[0].argument, "iosapp.live_match_room_session");
  // The duration travels in the event itself, so it is checked apart from the parameters, which
  // must be absent.
  EXPECT_DOUBLE_EQ(provider_->calls[0].duration, 42.5);
  EXPECT_TRUE(provider_->calls[0].parameters.isAbsent());

  // Without this the timing event would still be in the list and the check for emptiness below
  // would fail.
  provider_->calls.clear();
  // Each of the two texts is left empty in turn, since either one alone must stop the event. The
  // unsubscription is given three filled texts, so its silence does not depend on missing input.
  AppAnalyticsDispatcher::readMatchEventNewsEventWithID("n1", "");
  AppAnalyticsDispatcher::readMatchEventNewsEventWithID("", "通知");
  AppAnalyticsDispatcher::unsubscriptionEventWithMatchID("m1", "name", "比赛列表");
  EXPECT_TRUE(provider_->calls.empty());
}

}  // namespace
