/*
 * Tests the small helpers behind the screens: emoji ranges, service times, frame setters,
 * constraints from format strings, the paging layout, the auto-layout scroll view and the scroll
 * view check. Some of them rest on process-wide state, namely the default time zone, the clock and
 * the log sink, and those tests put back what they changed. The layout test works through a class
 * that is both data source and delegate, so it can count how often the layout asks for sizes.
 */
#include <gtest/gtest.h>

#include "app/views/emoji.h"
#include "app/views/vx_autolayout_scroll_view.h"
#include "app/views/vx_collection_view_flow_layout.h"
#include "app/views/vx_date.h"
#include "app/views/vx_table_view_cell.h"
#include "app/views/vx_ui_setting.h"
#include "platform/foundation/log.h"
#include "platform/runloop/run_loop.h"

namespace {

using platform::NotFound;
using platform::Range;

TEST(EmojiTest, TheLastEmojiSequenceWins) {
  struct Case {
    const char* text;
    bool contains;
    // Location and length in UTF-16 units, although the texts are spelled as UTF-8 bytes. In the
    // case with two emoji, U+263A, a space, x and a space fill units 0 to 3, so the surrogate pair
    // of U+1F600 is at {4, 2}.
    Range range;
  } cases[] = {
      {"", false, {NotFound, NotFound}},
      {"plain text 比赛", false, {NotFound, NotFound}},
      {"a\xC2\xA9" "b", true, {1, 1}},                                      // a © b
      {"\xE2\x98\xBA x \xF0\x9F\x98\x80", true, {4, 2}},                    // two emoji: the second
      {"1\xE2\x83\xA3", true, {0, 2}},                                      // keycap alone
      {"\xE2\x98\xBA" "1\xE2\x83\xA3", true, {0, 1}},                       // keycap after an emoji: ignored
      {"1\xE2\x83\xA3\xE2\x98\xBA", true, {2, 1}},                          // an emoji after a keycap wins
      {"\xE2\x98\xBB", false, {NotFound, NotFound}},                        // U+263B black smiling face
      {"\xE2\x98\xBA", true, {0, 1}},                                       // U+263A
      {"\xF0\x9D\x90\x80", true, {0, 2}},                                   // U+1D400 mathematical bold A
      {"\xF0\x9F\xA4\x80", false, {NotFound, NotFound}},                    // U+1F900
      {"\xF0\x9F\x9D\xBF", true, {0, 2}},                                   // U+1F77F, the last one
      {"\xE2\xAC\x85\xE3\x80\xB0\xE2\xA4\xB4", true, {2, 1}},               // U+2B05, U+3030, U+2934
      {"x\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", true, {1, 4}},                 // with a skin tone: one sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Emoji::isContainsEmoji(c.text), c.contains) << c.text;
    EXPECT_EQ(Emoji::rangeForEmojiInString(c.text), c.range) << c.text;
  }
}

class VXDateTest : public ::testing::Test {
 protected:
  // The service's times carry no zone, so the same text means different instants on different
  // machines. A fixed zone makes the expected numbers hold everywhere.
  void SetUp() override { platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00")); }
  void TearDown() override { platform::TimeZone::setDefaultTimeZone(std::nullopt); }
};

TEST_F(VXDateTest, ServiceTimesParseInTheDefaultZone) {
  // The offset is in seconds: -600 moves 20:00:00 back ten minutes to 19:50:00.
  const auto fire = VXDate::getNotificationMatchDate("2015-06-01 20:00:00", -600);
  ASSERT_TRUE(fire);
  EXPECT_EQ(VXDate::stringPresentation(*fire), "2015-06-01 19:50:00");
  EXPECT_EQ(fire->timeIntervalSince1970, 1433159400.0);  // 11:50 UTC
  // A text must match the full format. Missing seconds or slashes give no date rather than a
  // guessed one.
  EXPECT_FALSE(VXDate::getNotificationMatchDate("2015-06-01 20:00", -600));
  EXPECT_FALSE(VXDate::getMatchDate("2015/06/01 20:00:00"));
  EXPECT_EQ(VXDate::stringPresentation(platform::Date{1433142309.0}), "2015-06-01 15:05:09");  // 24-hour
}

TEST_F(VXDateTest, MinutesSinceTheStart) {
  platform::ScopedSimulatedTime time(1433160000.0);  // 2015-06-01 20:00:00 here
  EXPECT_EQ(VXDate::getMatchStartedMinute("2015-06-01 18:30:00"), 90);
  // 45 seconds have passed, and a part of a minute does not count, so the result is 0.
  EXPECT_EQ(VXDate::getMatchStartedMinute("2015-06-01 19:59:15"), 0);
  // A match still to come gives a negative number, here half an hour ahead.
  EXPECT_EQ(VXDate::getMatchStartedMinute("2015-06-01 20:30:00"), -30);
  // An unreadable time also gives 0, so a caller cannot tell it from a match that has just begun.
  EXPECT_EQ(VXDate::getMatchStartedMinute("not a time"), 0);
}

TEST(VXUISettingTest, FrameAccessorsReplaceOnlyTheirPart) {
  auto view = std::make_shared<platform::View>(platform::Rect(10, 20, 30, 40));
  VXUISetting::setVX_width(*view, 100);
  EXPECT_EQ(view->frame(), platform::Rect(10, 20, 100, 40));
  VXUISetting::setVX_left(*view, 1);
  VXUISetting::setVX_top(*view, 2);
  VXUISetting::setVX_height(*view, 3);
  EXPECT_EQ(view->frame(), platform::Rect(1, 2, 100, 3));
  // The far edges are derived from the frame: 1 + 100 = 101 and 2 + 3 = 5.
  EXPECT_EQ(VXUISetting::VX_right(*view), 101);
  EXPECT_EQ(VXUISetting::VX_bottom(*view), 5);
  VXUISetting::setVX_size(*view, platform::Size{7, 8});
  EXPECT_EQ(view->frame(), platform::Rect(1, 2, 7, 8));
  VXUISetting::setVX_origin(*view, platform::Point{5, 6});
  EXPECT_EQ(view->frame(), platform::Rect(5, 6, 7, 8));
}

TEST(VXUISettingTest, LayoutHelperAddsTheFormatsConstraintsOrReportsAnError) {
  std::vector<std::string> log;
  // The sink writes into a local vector, so it has to be removed again before this test ends.
  platform::setLogSink([&](const std::string& line) { log.push_back(line); });
  auto bar = std::make_shared<platform::View>(platform::Rect(0, 0, 320, 44));
  auto collctionV = std::make_shared<platform::View>();
  auto accowBtn = std::make_shared<platform::View>();
  for (const auto& v : {collctionV, accowBtn}) {
    // Without this the autoresizing mask would add constraints of its own, which would compete
    // with those from the format.
    v->setTranslatesAutoresizingMaskIntoConstraints(false);
    bar->addSubview(v);
  }
  // The keys are the names the format strings use; a name that is missing here cannot be resolved.
  const std::map<std::string, std::shared_ptr<platform::View>> views{{"collctionV", collctionV},
                                                                     {"accowBtn", accowBtn}};
  auto ok = VXUISetting::constraintsWithVFL(*bar, "H:|-5-[collctionV]-3-[accowBtn(30)]-5-|", views);
  EXPECT_TRUE(ok.ok());
  // One constraint each for the leading 5, the gap of 3, the width of 30 and the trailing 5.
  EXPECT_EQ(ok.constraints.size(), 4u);
  EXPECT_EQ(bar->constraints().size(), 4u);
  VXUISetting::constraintsWithVFL(*bar, "V:|[collctionV]|", views);
  bar->layoutIfNeeded();
  // The first view takes what is left of the bar: 320 - 5 - 3 - 30 - 5 = 277. The button then
  // starts at 5 + 277 + 3 = 285.
  EXPECT_EQ(collctionV->frame(), platform::Rect(5, 0, 277, 44));
  EXPECT_EQ(accowBtn->frame().origin.x, 285);

  auto bad = VXUISetting::constraintsWithVFL(*bar, "H:|[collctionV][lauchView]|", views);
  EXPECT_FALSE(bad.ok());
  // A format with an unknown name adds nothing, not even the part before that name: the 4
  // horizontal and 2 vertical constraints are still all there is.
  EXPECT_EQ(bar->constraints().size(), 6u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("lauchView"), std::string::npos);
  platform::setLogSink(nullptr);
}

// Pages as large as their collection view; counts how often sizes are asked.
class Pages : public platform::CollectionViewDataSource, public platform::CollectionViewDelegateFlowLayout {
 public:
  int sizeQueries = 0;
  int64_t collectionViewNumberOfItemsInSection(platform::CollectionView&, int64_t) override { return 3; }
  std::shared_ptr<platform::CollectionViewCell> collectionViewCellForItemAtIndexPath(
      platform::CollectionView& cv, const platform::IndexPath& p) override {
    return cv.dequeueReusableCellWithReuseIdentifier("main_collection_cell", p);
  }
  platform::Size collectionViewLayoutSizeForItemAtIndexPath(platform::CollectionView& cv,
                                                            platform::CollectionViewLayout&,
                                                            const platform::IndexPath&) override {
    ++sizeQueries;
    // The size is read from the view at the moment of asking, so the pages follow a new frame only
    // if the layout asks again.
    return cv.frame().size;
  }
};

TEST(VXCollectionViewFlowLayoutTest, PagesSideBySideFollowingTheirViewsBounds) {
  auto layout = std::make_shared<VXCollectionViewFlowLayout>();
  EXPECT_EQ(layout->scrollDirection(), platform::CollectionViewScrollDirection::Horizontal);
  EXPECT_EQ(layout->minimumLineSpacing(), 0);
  // The layout has no collection view yet, so the answer cannot come from comparing old and new
  // bounds.
  EXPECT_TRUE(layout->shouldInvalidateLayoutForBoundsChange(platform::Rect(10, 0, 320, 400)));

  auto cv = std::make_shared<platform::CollectionView>(platform::Rect(0, 0, 320, 400), layout);
  cv->registerClass<platform::CollectionViewCell>("main_collection_cell");
  auto pages = std::make_shared<Pages>();
  cv->setDataSource(pages);
  cv->setDelegate(pages);
  cv->reloadData();
  // With no spacing, the third page starts at 2 * 320 = 640.
  EXPECT_EQ(cv->frameForItemAtIndexPath({0, 2}), platform::Rect(640, 0, 320, 400));
  // Every move of the bounds places the pages again, a scroll included.
  const int before = pages->sizeQueries;
  cv->setContentOffset(platform::Point{320, 0});
  // One query for each of the 3 pages.
  EXPECT_EQ(pages->sizeQueries, before + 3);
  cv->setFrame(platform::Rect(0, 0, 375, 300));
  EXPECT_EQ(cv->frameForItemAtIndexPath({0, 2}), platform::Rect(750, 0, 375, 300));
}

TEST(VXAutolayoutScrollViewTest, TheContainerIsPinnedToAllEdgesAndSetsTheScrollableArea) {
  auto scroll = VXAutolayoutScrollView::create();
  ASSERT_TRUE(scroll->containerView());
  EXPECT_EQ(scroll->subviews(), (std::vector<std::shared_ptr<platform::View>>{scroll->containerView()}));
  EXPECT_EQ(scroll->constraints().size(), 4u);
  scroll->setFrame(platform::Rect(0, 0, 320, 480));
  scroll->layoutIfNeeded();
  EXPECT_EQ(scroll->containerView()->frame(), platform::Rect(0, 0, 320, 480));
  // The container is empty, so it takes the scroll view's own size and there is nothing to scroll.
  EXPECT_EQ(scroll->contentSize(), (platform::Size{320, 480}));
}

TEST(VXUISettingTest, ConflictCheckReadsScrollViewsDepthFirstAndChangesNothing) {
  auto root = std::make_shared<platform::View>();
  auto outer = std::make_shared<platform::ScrollView>();
  auto inner = std::make_shared<platform::ScrollView>();
  auto plain = std::make_shared<platform::View>();
  auto last = std::make_shared<platform::ScrollView>();
  // One view differs from the others, so a check that evened out the flags would be noticed below.
  inner->setScrollsToTop(false);
  root->addSubview(outer);
  outer->addSubview(plain);
  plain->addSubview(inner);
  root->addSubview(last);
  const auto read = VXUISetting::checkConflictScrollViews(*root);
  // Nested scroll views come before the one around them, and the search passes through plain
  // views: inner is found inside plain and listed ahead of outer.
  EXPECT_EQ(read, (std::vector<std::shared_ptr<platform::ScrollView>>{inner, outer, last}));
  EXPECT_TRUE(outer->scrollsToTop());
  EXPECT_FALSE(inner->scrollsToTop());

  VXTableViewCell cell(platform::TableViewCellStyle::Default, "scoreCell");
  EXPECT_FALSE(cell.didSetupConstraints());
  EXPECT_EQ(cell.reuseIdentifier(), "scoreCell");
}

}  // namespace
