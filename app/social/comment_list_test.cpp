// Comment records and the comment list, against the comments fixture on
// 127.0.0.1, on simulated time and a 320-point screen.
#include <gtest/gtest.h>

#include <functional>

#include "app/analytics/recording_provider_test_support.h"
#include "app/social/vx_comment_view.h"
#include "app/social/vx_reviews.h"
#include "app/social/vx_sport_reviews_table_view_cell.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_reply_data_manager.h"
#include "platform/app/comments_service.h"
#include "platform/foundation/date.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/text.h"
#include "testing/comments_fixture.h"

namespace {

using platform::Rect;
using platform::Value;
using testing_support::FixtureAnswer;
using testing_support::CommentsFixture;

// Simulated now: 2015-06-01 12:00:00 UTC.
constexpr double kNow = 1433160000.0;

// The product is about 1.4 * 10^12, beyond 32 bits, hence the 64-bit cast, which also drops any
// fraction. A negative argument gives a time in the future.
std::string millisAgo(double seconds) { return std::to_string(static_cast<int64_t>((kNow - seconds) * 1000)); }

// A page answer of count comments numbered from first, with an optional
// "cmt_sum".
std::string pageJson(int first, int count, const std::optional<int>& sum = std::nullopt) {
  // The ids run from first to first + count - 1, so pageJson(21, 7) holds 21 to 27 and continues a
  // first page of 20. The id is written as a number, although the records hand it back as text.
  // Without a sum the key is left out, which the list treats differently from a count that is
  // present.
  Value comments = Value::array();
  for (int i = first; i < first + count; ++i) {
    Value c = Value::object();
    c.set("comment_id", i);
    Value passport = Value::object();
    passport.set("nickname", "用户" + std::to_string(i));
    passport.set("img_url", "http://img.test/" + std::to_string(i) + ".png");
    c.set("passport", passport);
    c.set("create_time", millisAgo(30));
    c.set("content", "评论" + std::to_string(i));
    comments.append(c);
  }
  Value answer = Value::object();
  answer.set("comments", comments);
  if (sum) answer.set("cmt_sum", *sum);
  return answer.toJson();
}

// The expected dates depend on both the clock and the time zone, so both are pinned: simulated
// noon UTC is 20:00 in the zone set here. TearDown clears the zone because it is a process-wide
// default that would otherwise reach other tests.
class CommentRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00")); }
  void TearDown() override { platform::TimeZone::setDefaultTimeZone(std::nullopt); }
  platform::ScopedSimulatedTime time_{kNow};
};

TEST_F(CommentRecordsTest, RelativeTimesFromJustNowToTheDate) {
  struct Row {
    double age;
    const char* text;
  };
  // The rows stand on both sides of each limit. Below 120 seconds, and for a time in the future,
  // the text is 刚刚. Minutes and hours are rounded down, so 3599 s gives 59 minutes and 86399 s
  // gives 23 hours. From 86400 s on the date is shown: one day before 1 June 20:00 local time is
  // 31 May.
  const std::vector<Row> rows = {
      {0, "刚刚"},         {59, "刚刚"},         {119, "刚刚"},          {120, "2分钟前"},
      {3599, "59分钟前"},  {3600, "1小时前"},    {86399, "23小时前"},    {86400, "2015-05-31"},
      {-3600, "刚刚"},     {2 * 86400.0 + 5, "2015-05-30"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VXReviews::returnCreateTime(millisAgo(row.age)), row.text) << row.age;
  }
  // Not a number reads as 0 ms: the first day of 1970 in the device's zone.
  EXPECT_EQ(VXReviews::returnCreateTime("soon"), "1970-01-01");
  // This number is too large for a double. It is shown like a time in the future and does not
  // fail.
  EXPECT_EQ(VXReviews::returnCreateTime("1e400"), "刚刚");
}

TEST_F(CommentRecordsTest, CommentObjectsAreReadByKindAndReplyLinesHaveTwoForms) {
  auto full = VXReviews::statusWithDictionary(*Value::parseJson(
      R"({"comment_id": 42, "passport": {"nickname": "小明", "img_url": "http://img.test/a.png"},
          "mbtype": 3, "create_time": ")" + millisAgo(2 * 86400) + R"(", "source": "iPhone", "content": "好球",
          "other": true})"));
  // The numeric id and mbtype become text, and the name and picture come from the nested passport.
  // createAt() holds the finished display text and not the milliseconds, because the time is
  // converted while the record is read. The unknown key "other" is ignored.
  EXPECT_EQ(full->comment_id(), "42");
  EXPECT_EQ(full->userName(), "小明");
  EXPECT_EQ(full->profileImageUrl(), "http://img.test/a.png");
  EXPECT_EQ(full->mbtype(), "3");
  EXPECT_EQ(full->createAt(), "2015-05-30");
  EXPECT_EQ(full->source(), "iPhone");
  EXPECT_EQ(full->text(), "好球");
  EXPECT_FALSE(full->replyArray());

  // A passport that is not an object, values of other kinds, a missing time.
  auto odd = VXReviews::statusWithDictionary(*Value::parseJson(
      R"({"comment_id": "c-7", "passport": "小明", "content": 5, "source": null, "mbtype": {"a": 1}})"));
  // Fields differ in what they accept. comment_id may be text or a number, while a numeric content
  // is not taken as text. A value of an unsuitable kind gives an empty string, so one odd field
  // does not cost the whole comment.
  EXPECT_EQ(odd->comment_id(), "c-7");
  EXPECT_EQ(odd->userName(), "");
  EXPECT_EQ(odd->profileImageUrl(), "");
  EXPECT_EQ(odd->text(), "");
  EXPECT_EQ(odd->source(), "");
  EXPECT_EQ(odd->mbtype(), "");
  EXPECT_EQ(odd->createAt(), "");
  auto nickless = VXReviews::statusWithDictionary(*Value::parseJson(R"({"passport": {"nickname": null}})"));
  EXPECT_EQ(nickless->userName(), "");

  // The reply name is optional and decides the form: with it the line says who answers whom,
  // without it only the author and the text are shown.
  VxReply reply;
  reply.setReplyName(std::string("A"));
  reply.setUserName("B");
  reply.setText("hi");
  EXPECT_EQ(reply.line(), "A回复B:hi");
  reply.setReplyName(std::nullopt);
  EXPECT_EQ(reply.line(), "B:hi");

  // Page answers: elements that are not objects count as delivered only.
  auto page = VXCommentPage::fromAnswer(R"({"comments": [{"comment_id": 1}, 7, null], "cmt_sum": 12})");
  EXPECT_EQ(page.delivered, 3u);
  ASSERT_EQ(page.reviews.size(), 1u);
  EXPECT_EQ(page.commentSum, "12");
  // An empty body, HTML, a "comments" value that is an object, and a top-level array are handled
  // alike: nothing delivered and no sum. A missing sum stays distinct from a sum of zero.
  for (const char* unreadable : {"", "<html>", R"({"comments": {}})", "[1,2]"}) {
    auto empty = VXCommentPage::fromAnswer(std::string(unreadable));
    EXPECT_EQ(empty.delivered, 0u) << unreadable;
    EXPECT_FALSE(empty.commentSum) << unreadable;
  }
  EXPECT_EQ(VXCommentPage::fromAnswer(std::nullopt).delivered, 0u);
}

// ---------------------------------------------------------------- the list

void expectFrame(const platform::View& view, const Rect& expected) {
  // Positions are sums such as 10 + 19.2 + 6, which binary floating point does not hold exactly.
  // Hence the small tolerance in place of Rect's equality.
  const Rect f = view.frame();
  EXPECT_NEAR(f.minX(), expected.minX(), 1e-9);
  EXPECT_NEAR(f.minY(), expected.minY(), 1e-9);
  EXPECT_NEAR(f.size.width, expected.size.width, 1e-9);
  EXPECT_NEAR(f.size.height, expected.size.height, 1e-9);
}

// The list asks the shared service, the service asks the local fixture, and the answers come back
// through the main run loop. The tests can look at three places: the requests the fixture
// received, the rows the view holds, and the topic and count kept by the shared manager.
class CommentListTest : public ::testing::Test {
 protected:
  // The settings are installed first so that requests go to the fixture and not to a default host.
  // The topic id is set after the manager's reset, which would otherwise clear it. With an id
  // known the list asks for comments directly, without a topic lookup.
  void SetUp() override {
    platform::CommentsServiceSettings settings;
    settings.host = comments_.baseUrl();
    platform::CommentsServiceSettings::install(settings);
    service().reset();
    manager().resetForTesting();
    manager().setCurrentTopicID(std::string("t1"));
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
  }
  void TearDown() override {
    ORAnalytics::resetForTesting();
    manager().resetForTesting();
    service().reset();
    platform::CommentsServiceSettings::install(std::nullopt);
  }

  static platform::CommentsService& service() { return platform::CommentsService::shared(); }
  static VXReplyDataManager& manager() { return VXReplyDataManager::instance(); }
  // Waits until the service has handed over count answers in all, then lets
  // the list redraw.
  static void waitForAnswers(size_t count) {
    // The count is a running total since SetUp, not the number of new answers, so a test with
    // several loads passes 1, 2, 3. The ASSERT leaves only this helper: after a timeout the
    // calling test goes on and fails at its next check.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return service().answersDelivered() >= count; }));
    platform::RunLoop::main().runUntilIdle();
  }
  // Keeps the order and the repeats, so a doubled or needless request shows up in a comparison.
  std::vector<std::string> pagesAsked() const {
    std::vector<std::string> pages;
    for (const auto& r : comments_.requestsFor("/topic/comments")) {
      pages.push_back(CommentsFixture::parameters(r)["page_no"]);
    }
    return pages;
  }
  static bool footerShown(const VXCommentView& view) { return !view.tableView()->refreshFooter()->isHidden(); }
  static bool headerShown(const VXCommentView& view) { return !view.tableView()->refreshHeader()->isHidden(); }

  views_test::PhoneScreen screen_;
  CommentsFixture comments_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
};

TEST_F(CommentListTest, AFullPageShowsTheFooterAndPullingUpAppendsTheLastPage) {
  comments_.setJsonFor("/topic/comments", "page_no", "1", pageJson(1, 20));
  comments_.setJsonFor("/topic/comments", "page_no", "2", pageJson(21, 7));
  // Before anything is loaded the footer is already visible. It is a short page that hides it
  // later.
  auto view = VXCommentView::create(Rect(0, 0, 320, 568), VXReplyDataManager::SourceTypeNews);
  EXPECT_EQ(view->tableView()->frame(), Rect(0, 0, 320, 568));
  EXPECT_TRUE(footerShown(*view));

  view->firstRefreshData();
  waitForAnswers(2);
  EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"1", "1"}));  // the header's load and the direct one
  // Both loads ask for page 1, and the second answer replaces the first: there are 20 comments and
  // not 40.
  ASSERT_EQ(view->status().size(), 20u);
  EXPECT_EQ(view->tableView()->numberOfRowsInSection(0), 20);
  EXPECT_TRUE(footerShown(*view));
  EXPECT_FALSE(view->tableView()->refreshHeader()->isRefreshing());

  view->tableView()->refreshFooter()->simulateScrolledIntoView();
  waitForAnswers(3);
  EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"1", "1", "2"}));
  // Page 2 is appended to the 20 already there. It brings 7 comments, fewer than the page size of
  // 20, so it counts as the last page and the footer disappears.
  ASSERT_EQ(view->status().size(), 27u);
  EXPECT_EQ(view->status().front()->comment_id(), "1");
  EXPECT_EQ(view->status().back()->comment_id(), "27");
  EXPECT_EQ(view->tableView()->numberOfRowsInSection(0), 27);
  EXPECT_FALSE(footerShown(*view));
  EXPECT_EQ(view->pageNo(), 2);
  for (const auto& request : comments_.requestsFor("/topic/comments")) {
    EXPECT_EQ(CommentsFixture::parameters(request)["topic_id"], "t1");
    EXPECT_EQ(CommentsFixture::parameters(request)["page_size"], "20");
  }
}

TEST_F(CommentListTest, AnEmptyFirstPageShowsTheSofaAndHidesHeaderAndFooterForGood) {
  // Without a topic id the list has to look one up from the source first. The request for comments
  // must then use the t9 from that answer, which would fail if both requests were sent at once.
  manager().setCurrentTopicID(std::nullopt);
  manager().setTopicSourceID(std::string("3001"));
  manager().setCurrentSourceName(std::string("新闻标题"));
  comments_.setJson("/topic/load", R"({"topic_id": "t9", "cmt_sum": 0})");
  comments_.setJson("/topic/comments", R"({"comments": [], "cmt_sum": 0})");
  auto view = VXCommentView::create(Rect(0, 0, 320, 568), VXReplyDataManager::SourceTypeNews);
  view->refreshData();
  waitForAnswers(2);  // the topic lookup, then the page
  EXPECT_EQ(CommentsFixture::parameters(comments_.requestsFor("/topic/comments").at(0))["topic_id"], "t9");

  EXPECT_TRUE(view->status().empty());
  EXPECT_FALSE(headerShown(*view));
  EXPECT_FALSE(footerShown(*view));
  auto empty = view->tableView()->backgroundView();  // the table sizes it to fill itself
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->subviews().size(), 2u);
  // 84 + 152 + 84 = 320 centres the picture. The label starts at 172, which is 20 points below it.
  EXPECT_EQ(empty->subviews()[0]->frame(), Rect(84, 0, 152, 152));
  auto label = std::dynamic_pointer_cast<platform::Label>(empty->subviews()[1]);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "暂无评论，快去抢沙发！");
  EXPECT_EQ(label->frame(), Rect(0, 172, 320, 30));

  ASSERT_FALSE(analytics_->calls.empty());
  EXPECT_EQ(analytics_->calls.back().argument, "iosapp.read_comments");
  EXPECT_EQ(analytics_->calls.back().parameters["source_id"], Value("3001"));
  EXPECT_EQ(analytics_->calls.back().parameters["source_name"], Value("新闻标题"));

  // Pulling up on an empty list asks for nothing.
  view->startFootRefreshToDo(*view->tableView());
  platform::RunLoop::main().runUntilIdle();
  // The page number must not move either, or the next load would skip a page.
  EXPECT_EQ(view->pageNo(), 1);
  EXPECT_EQ(comments_.requestsFor("/topic/comments").size(), 1u);
}

TEST_F(CommentListTest, AFirstPageWithAnotherCountUpdatesItOnce) {
  struct Row {
    const char* name;
    std::optional<int> sum;
    bool withBlock;
    const char* num;
    int calls;
  };
  // The stored count starts at 5 and changes only if the answer has a sum, the sum differs, and a
  // block is set. The row without a block shows that the number is left alone too, and not merely
  // unannounced.
  const std::vector<Row> rows = {
      {"new count", 8, true, "8", 1},
      {"same count", 5, true, "5", 0},
      {"no block", 8, false, "5", 0},
      {"no count", std::nullopt, true, "5", 0},
  };
  // Declared outside the loop because waitForAnswers() expects the total over all rows.
  size_t answers = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    comments_.setJson("/topic/comments", pageJson(1, 3, row.sum));
    // The manager outlives the views, so the 8 stored by the first row has to be set back before
    // the next one runs.
    manager().setCurrentNum(std::string("5"));
    auto view = VXCommentView::create(Rect(0, 0, 320, 568), VXReplyDataManager::SourceTypeMatch);
    int calls = 0;
    if (row.withBlock) view->setRefreshCommentNumberBlock([&] { ++calls; });
    view->refreshData();
    waitForAnswers(++answers);
    EXPECT_EQ(manager().currentNum(), row.num);
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(view->status().size(), 3u);
  }
}

TEST_F(CommentListTest, ALatePageTwoAfterAPullDownIsDropped) {
  comments_.setJsonFor("/topic/comments", "page_no", "1", pageJson(1, 20));
  FixtureAnswer slow;
  slow.body = pageJson(21, 7);
  // The fixture keeps this answer back until releaseHeld(), which makes it certain that it arrives
  // after the reload of page 1.
  slow.held = true;
  comments_.setAnswer("/topic/comments", slow, std::make_pair("page_no", "2"));
  auto view = VXCommentView::create(Rect(0, 0, 320, 568), VXReplyDataManager::SourceTypeNews);
  view->refreshData();
  waitForAnswers(1);
  view->tableView()->refreshFooter()->simulateScrolledIntoView();
  // Page 2 must have reached the fixture before the pull down starts. Otherwise the two requests
  // could arrive in either order and the late answer would not be tested.
  ASSERT_TRUE(comments_.waitForHeld(1));
  view->tableView()->refreshHeader()->beginRefreshing();
  waitForAnswers(2);
  comments_.releaseHeld();
  // The service still delivers and counts the late answer. It is the list that has to ignore it,
  // since by then it has gone back to page 1. If it were appended there would be 27 comments.
  waitForAnswers(3);

  EXPECT_EQ(view->pageNo(), 1);
  ASSERT_EQ(view->status().size(), 20u);
  EXPECT_EQ(view->status().front()->comment_id(), "1");
  EXPECT_TRUE(footerShown(*view));
}

TEST_F(CommentListTest, RowsAreSizedFromTheCommentAndTextWrapsAtTheScreenLessFiftySeven) {
  // A row without a comment still has a height of 10, and one with an empty comment 33, so the
  // table can ask before the data is complete.
  EXPECT_EQ(VXSportReviewsTableViewCell::refreshSelfHeight(nullptr), 10);
  EXPECT_EQ(VXSportReviewsTableViewCell::refreshSelfHeight(std::make_shared<VXReviews>()), 33);

  auto review = std::make_shared<VXReviews>();
  review->setUserName("小明");
  review->setCreateAt("刚刚");
  review->setText("一二三四五六七八九十一二三四五六七八九十");
  review->setProfileImageUrl("http://img.test/a.png");
  const platform::Size text =
      platform::boundingSizeForText(review->text(), platform::Font::systemFontOfSize(15), platform::Size{263, 0});
  EXPECT_EQ(text.height, 36);  // 20 characters of 15 points take two lines in 263

  VXSportReviewsTableViewCell cell;
  cell.setReview(review);
  // The values build on one another. Across, 13 + 30 + 6 = 49 is where the texts start. Down, the
  // name ends at 29.2, the time follows 6 lower at 35.2 and ends at 48.4, and the text follows 11
  // lower at 59.4. It ends at 95.4, the line comes 5.5 below it, and its 0.5 makes the total
  // 101.4.
  expectFrame(*cell.avatar(), Rect(13, 10, 30, 30));
  expectFrame(*cell.userNameLabel(), Rect(49, 10, 32, 19.2));
  expectFrame(*cell.createAtLabel(), Rect(49, 35.2, 22, 13.2));
  expectFrame(*cell.textLabel(), Rect(49, 59.4, 263, 36));
  expectFrame(*cell.line(), Rect(13, 100.9, 294, 0.5));
  EXPECT_NEAR(cell.height(), 101.4, 1e-9);
  // The height computed without a cell has to match the one laid out by a cell. If the two drift
  // apart, rows are cut off or leave gaps, so a change to the layout has to be made in both.
  EXPECT_DOUBLE_EQ(VXSportReviewsTableViewCell::refreshSelfHeight(review), cell.height());
  EXPECT_EQ(cell.textLabel()->numberOfLines(), 0);
}

TEST_F(CommentListTest, AMatchListLeavesRoomForThePlayerAndATouchSlidesItAway) {
  auto view = VXCommentView::create(Rect(0, 0, 320, 568), VXReplyDataManager::SourceTypeMatch);
  const Rect table = view->tableView()->frame();
  // 0.56 * 320 = 179.2 points are left free at the top and 50 at the bottom, so the table is 338.8
  // high and ends at 518.
  EXPECT_DOUBLE_EQ(table.minY(), 0.56 * 320);
  EXPECT_DOUBLE_EQ(table.size.height, 568 - 0.56 * 320 - 50);
  EXPECT_EQ(table.size.width, 320);

  int hidden = 0;
  view->setHideBlock([&] { ++hidden; });
  // y = 300 lies within the table, which runs from 179.2 to 518, so the hide block must stay
  // silent. y = 50 falls in the free area above and triggers it.
  EXPECT_TRUE(platform::touchAtPoint(*view, platform::Point{100, 300}));  // the list takes its own
  EXPECT_EQ(hidden, 0);
  EXPECT_TRUE(platform::touchAtPoint(*view, platform::Point{100, 50}));  // above it, where the player is
  EXPECT_EQ(hidden, 1);
  // The slide is animated, so the frame is read after half a simulated second. The view has then
  // moved down by its own height of 568 and keeps its size.
  platform::RunLoop::main().advance(0.5);
  EXPECT_EQ(view->frame(), Rect(0, 568, 320, 568));
}

}  // namespace
