/*
 * Checks the shared helpers against a simulated clock, a fixed time zone, a set device version and
 * a temporary home directory, so that results depending on time, system or files come out the same
 * on each run. Reminder tests go through the shared application object: they add or cancel, then
 * read back what is scheduled, and one also lets the clock run to see the reminders fire. The
 * other tests call a helper and compare its result, its file or the views in the key window. The
 * application object outlives a test, so the fixture resets it before and after.
 */
#include "app/views/vx_utities_method.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/app/application.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image_view.h"
#include "platform/ui/window.h"
#include "testing/temp_dir.h"

namespace {

using platform::Application;
using platform::Color;
using platform::LocalNotification;

class VXUtitiesMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone must be set before a test formats or parses a date; the expected texts and instants
    // below hold for GMT+08:00.
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
    // Version 9.0 lies above the 8.0 limit, so early reminders carry their category unless a test
    // sets an older device.
    platform::Device::setCurrentDevice(platform::DeviceInfo{"iPhone", "iOS", "9.0", "iPhone"});
    app().resetForTesting();
  }
  // Undoes the settings that belong to the whole process, so that tests running later do not
  // inherit them.
  void TearDown() override {
    app().resetForTesting();
    platform::Device::resetCurrentDevice();
    platform::TimeZone::setDefaultTimeZone(std::nullopt);
  }
  static Application& app() { return Application::sharedApplication(); }

  // Now is 2015-06-01 20:00:00 in the default zone.
  static VXMatchInfo matchStartingIn(const std::string& id, int seconds) {
    // The time text is written in the default zone and read back in the same one, so the match
    // starts exactly the given number of seconds from the simulated now.
    VXMatchInfo m;
    m.matchId = id;
    m.name = "曼联VS切尔西";
    m.matchTime = VXUtitiesMethod::dateStringFromDate(platform::Date::now().addingTimeInterval(seconds),
                                                      "yyyy-MM-dd HH:mm:ss");
    return m;
  }

  // Order matters: the home directory is made from this directory's path, and since members are
  // destroyed in reverse, it is given up before the directory goes.
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  platform::ScopedSimulatedTime time_{1433160000.0};
};

TEST_F(VXUtitiesMethodTest, AMatchMoreThanTenMinutesAheadGetsTwoRemindersInOrder) {
  // 601 is the first whole second above the limit of 600, so the early reminder is due one second
  // from now.
  const VXMatchInfo match = matchStartingIn("1001", 601);
  VXUtitiesMethod::addMatchLocalNotification(match);
  const auto list = app().scheduledLocalNotifications();
  // Stops the test here when the count is wrong, since the lines below index into the list.
  ASSERT_EQ(list.size(), 2u);

  const LocalNotification& early = list[0];
  EXPECT_EQ(early.fireDate->timeIntervalSince1970, time_->now() + 1);
  EXPECT_EQ(early.alertBody, "您预约的曼联VS切尔西的比赛将于10分钟之后开始，千万不要错过！");
  EXPECT_EQ(early.category, "kUINotificationForSubscribeMatch");
  EXPECT_EQ(early.timeZone, platform::TimeZone::defaultTimeZone());
  platform::Value info = platform::Value::object();
  // The keys are spelled out instead of taken from the class constants, so a change to a stored
  // key name shows up as a failure.
  info.set("kLocalNotifyMatchID", "1001");
  info.set("kLocalNotifyMatchTime", *match.matchTime);
  info.set("notifyType", "LocalNotifyType");
  info.set("kLocalNotifyMatchName", "曼联VS切尔西");
  // The instant the start was read as, beside its text.
  info.set("kLocalNotifyMatchStart", time_->now() + 601);
  EXPECT_EQ(early.userInfo, info);

  const LocalNotification& start = list[1];
  EXPECT_EQ(start.fireDate->timeIntervalSince1970, time_->now() + 601);
  EXPECT_EQ(start.alertBody, "您预约的曼联VS切尔西的比赛已经开始，精彩不容错过！");
  EXPECT_FALSE(start.category);
  // Both reminders carry the same user info: it describes the match and its start, not the lead.
  EXPECT_EQ(start.userInfo, info);

  // They fire on the clock, the ten-minute one first.
  std::vector<std::string> fired;
  struct Delegate : platform::ApplicationDelegate {
    // A local class cannot capture the vector of the enclosing function, so it gets a pointer to
    // it, which must be set before the first notification arrives.
    std::vector<std::string>* fired;
    void applicationDidReceiveLocalNotification(Application&, const LocalNotification& n) override {
      fired->push_back(n.alertBody.value_or(""));
    }
  };
  auto delegate = std::make_shared<Delegate>();
  delegate->fired = &fired;
  // The local pointer keeps the delegate alive until the end of the test, through both moves of
  // the clock below.
  app().setDelegate(delegate);
  app().launch();
  // Reaches the early reminder's fire date exactly; the next step of 600 brings the total to 601,
  // the start of the match.
  time_->advance(1);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], *early.alertBody);
  time_->advance(600);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1], *start.alertBody);
}

TEST_F(VXUtitiesMethodTest, CloserMatchesGetOneReminderAndStartedOnesNone) {
  struct Case {
    int secondsAhead;
    // Both limits from either side: 600 no longer gets the early reminder, and 0 already counts as
    // started.
    size_t reminders;
  } cases[] = {{600, 1}, {10, 1}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    // Clears what the case before scheduled, so that the count belongs to this case alone.
    app().cancelAllLocalNotifications();
    VXUtitiesMethod::addMatchLocalNotification(matchStartingIn("7", c.secondsAhead));
    const auto list = app().scheduledLocalNotifications();
    ASSERT_EQ(list.size(), c.reminders) << c.secondsAhead;
    if (!list.empty()) {
      EXPECT_EQ(list[0].fireDate->timeIntervalSince1970, time_->now() + c.secondsAhead);
      EXPECT_EQ(list[0].alertBody, "您预约的曼联VS切尔西的比赛已经开始，精彩不容错过！");
      EXPECT_FALSE(list[0].category);
    }
  }
  app().cancelAllLocalNotifications();
  VXMatchInfo unparsable = matchStartingIn("8", 3600);
  // Lacks the seconds, so it does not parse even though the match would be an hour ahead.
  unparsable.matchTime = "2015-06-01 21:00";
  VXUtitiesMethod::addMatchLocalNotification(unparsable);
  // Takes the other way in, where the single-reminder builder has to parse the text itself.
  VXUtitiesMethod::addMatchLocalNotification(std::string("8"), "tomorrow", std::string("x"), 600);
  VXMatchInfo noTime = matchStartingIn("9", 3600);
  noTime.matchTime.reset();
  VXUtitiesMethod::addMatchLocalNotification(noTime);
  EXPECT_TRUE(app().scheduledLocalNotifications().empty());
}

TEST_F(VXUtitiesMethodTest, RemindersRepeatPerCallAndFollowTheSystemVersion) {
  VXMatchInfo match = matchStartingIn("5", 3600);
  match.name.reset();  // a missing name leaves its key out
  VXUtitiesMethod::addMatchLocalNotification(match);
  VXUtitiesMethod::addMatchLocalNotification(match);
  auto list = app().scheduledLocalNotifications();
  ASSERT_EQ(list.size(), 4u);  // subscribing twice schedules twice
  for (const auto& n : list) {
    EXPECT_EQ(n.userInfo["notifyType"].textForm(), "LocalNotifyType");
    EXPECT_FALSE(n.userInfo.contains("kLocalNotifyMatchName"));
    // The match id, the time text, the type marker and the start instant; the name would be the
    // fifth.
    EXPECT_EQ(n.userInfo.size(), 4u);
  }
  app().cancelAllLocalNotifications();
  // Below 8.0 the early reminder loses its category but is still scheduled, so the count stays at
  // two.
  platform::Device::setCurrentDevice(platform::DeviceInfo{"iPhone", "iOS", "7.1.2", "iPhone"});
  VXUtitiesMethod::addMatchLocalNotification(matchStartingIn("5", 3600));
  list = app().scheduledLocalNotifications();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].category);
  EXPECT_FALSE(list[1].category);
}

TEST_F(VXUtitiesMethodTest, CancellingAMatchRemovesAllItsRemindersAndKeepsOthers) {
  const VXMatchInfo a = matchStartingIn("100", 3600);
  const VXMatchInfo b = matchStartingIn("200", 7200);
  VXUtitiesMethod::addMatchLocalNotification(a);
  // Has the same match id but a lead outside the rule's 600 and 0, which shows that cancelling
  // goes by id and not by lead.
  VXUtitiesMethod::addMatchLocalNotification(*a.matchId, *a.matchTime, a.name, 300);  // "later" reminder
  VXUtitiesMethod::addMatchLocalNotification(b);
  LocalNotification plain;
  plain.fireDate = platform::Date::now().addingTimeInterval(50);
  plain.alertBody = "not a reminder";
  app().scheduleLocalNotification(plain);
  // Index 2 follows the two reminders of the first match; 300 seconds make 5 minutes.
  EXPECT_EQ(app().scheduledLocalNotifications()[2].alertBody,
            "您预约的曼联VS切尔西的比赛将于5分钟之后开始，千万不要错过！");

  VXUtitiesMethod::cancelMatchLocalNotification(a);
  const auto list = app().scheduledLocalNotifications();
  // The two reminders of the second match and the plain notification are left. The plain one is
  // due first, in 50 seconds, yet stands last: the list keeps the order of scheduling.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].userInfo["kLocalNotifyMatchID"].textForm(), "200");
  EXPECT_EQ(list[1].userInfo["kLocalNotifyMatchID"].textForm(), "200");
  EXPECT_EQ(list[2].alertBody, "not a reminder");
}

TEST_F(VXUtitiesMethodTest, ColoursFromHexadecimalTexts) {
  // Divided in float just as the helper does it, so that the colours can be compared exactly.
  const Color accent{0x33 / 255.0f, 0x70 / 255.0f, 0xca / 255.0f, 1.0f};
  const Color black{0, 0, 0, 1};
  struct Case {
    const char* text;
    Color color;
  } cases[] = {
      {"#3370ca", accent}, {"#3370CA", accent}, {"0X3370CA", accent}, {"0x3370ca", accent}, {"3370ca", accent},
      {"#abc", black},     {"", black},         {"33700", black},     {"0x3370caff", black}, {"#3370c", black},
      {"#3g70ca", Color{3 / 255.0f, 0x70 / 255.0f, 0xca / 255.0f, 1.0f}},  // a pair reads its leading digits
      {"#zz70ca", Color{0, 0x70 / 255.0f, 0xca / 255.0f, 1.0f}},
      {"#比赛70ca", Color{0, 0x70 / 255.0f, 0xca / 255.0f, 1.0f}},  // six UTF-16 units after "#"
      {"#比赛70c", black},
  };
  // The input text is printed with a failure, since the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(VXUtitiesMethod::colorWithHexColorString(c.text), c.color) << c.text;
}

TEST_F(VXUtitiesMethodTest, DateTexts) {
  EXPECT_EQ(VXUtitiesMethod::formatterHHhhDate("2015-12-05 20:30:00"), "20:30");
  EXPECT_EQ(VXUtitiesMethod::formatterHHhhDate("2015-12-05"), "00:00");
  EXPECT_EQ(VXUtitiesMethod::formatterMMDDDate("2015-03-05 20:30:00"), "03月05日");
  EXPECT_EQ(VXUtitiesMethod::formatterMMDDDate("2015-03-05"), "1月1日");
  // The simulated today is Monday 2015-06-01. The same day in 2013 was a Saturday, so the next
  // line shows the weekday coming from the text's own year.
  EXPECT_EQ(VXUtitiesMethod::formatterMMDDDateWithWeek("2015-06-01"), "今天 星期一");
  EXPECT_EQ(VXUtitiesMethod::formatterMMDDDateWithWeek("2013-06-01"), "今天 星期六");  // the year is not compared
  EXPECT_EQ(VXUtitiesMethod::formatterMMDDDateWithWeek("2015-12-05"), "12月5日 星期六");
  // Does not parse as a full date and is handed back as it came.
  EXPECT_EQ(VXUtitiesMethod::formatterMMDDDateWithWeek("06-01"), "06-01");
  EXPECT_EQ(VXUtitiesMethod::totalTimeText(3725.9), "01:02:05");
  EXPECT_EQ(VXUtitiesMethod::totalTimeText(-4), "00:00:00");
  EXPECT_EQ(VXUtitiesMethod::totalTimeText(std::nan("")), "00:00:00");
  EXPECT_EQ(VXUtitiesMethod::weekdayName(7), "星期六");
  EXPECT_EQ(VXUtitiesMethod::weekdayName(0), "星期");
  EXPECT_EQ(VXUtitiesMethod::dateStringDescriptionByTimeOffset(1), "2015-06-02 星期二");

  const auto parsed = VXUtitiesMethod::dateFromString("2015-06-01 20:30:00");
  ASSERT_TRUE(parsed);
  std::tm local{};
  const std::time_t t = static_cast<std::time_t>(parsed->timeIntervalSince1970);
  localtime_r(&t, &local);
  // The day and the minute are compared but not the hour: the helper reads the text as standard
  // time, so the hour can come out one later where the machine's zone is on daylight saving time.
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_min, 30);
  // Each of these three lacks one part: the time, the day of the month, the seconds.
  EXPECT_FALSE(VXUtitiesMethod::dateFromString("2015-06-01"));
  EXPECT_FALSE(VXUtitiesMethod::dateFromString("2015-06 20:30:00"));
  EXPECT_FALSE(VXUtitiesMethod::dateFromString("2015-06-01 20:30"));
  // Midnight in GMT+08:00, which is 20 hours or 72000 seconds before the simulated now of
  // 1433160000.
  EXPECT_EQ(VXUtitiesMethod::dateFromString("20150601", "yyyyMMdd")->timeIntervalSince1970, 1433088000.0);
  EXPECT_FALSE(VXUtitiesMethod::dateFromString("2015-06-01", "yyyyMMdd"));
}

TEST_F(VXUtitiesMethodTest, BlankTextsAndMatchNames) {
  EXPECT_TRUE(VXUtitiesMethod::checkAllIsBlankSpace("   "));
  EXPECT_TRUE(VXUtitiesMethod::checkAllIsBlankSpace(""));
  EXPECT_FALSE(VXUtitiesMethod::checkAllIsBlankSpace(" a "));
  // A tab is not a plain space and so does not count as blank.
  EXPECT_FALSE(VXUtitiesMethod::checkAllIsBlankSpace("\t"));

  VXMatchInfo m;
  m.gameSType = "英超";
  m.stageName = "第5轮";
  // The missing group leaves no trace between the two parts, and the space after the first one
  // stays, as it does in the last check.
  EXPECT_EQ(VXUtitiesMethod::getMatchName(m), "英超 第5轮");
  m.groups = "A组";
  EXPECT_EQ(VXUtitiesMethod::getMatchName(m), "英超 A组第5轮");
  m.groups.reset();
  m.stageName.reset();
  EXPECT_EQ(VXUtitiesMethod::getMatchName(m), "英超 ");
}

TEST_F(VXUtitiesMethodTest, MenuLogKeepsOnlyTheLastWrite) {
  VXUtitiesMethod::writeMenuLog({"直播大厅", "英超"});
  // Gives the second write a different time in its key, which the search for 1433160001.5 below
  // depends on.
  time_->advance(1.5);
  VXUtitiesMethod::writeMenuLog({"推荐新闻", "a<b&c"});
  const auto file = platform::readFile(platform::documentsDirectory() + "/menuLog.plist");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("直播大厅"), std::string::npos);
  // Markup characters come back escaped, and the names keep the order they were passed in.
  EXPECT_NE(file->find("<string>推荐新闻</string>\n\t\t<string>a&lt;b&amp;c</string>"), std::string::npos);
  // The search stops at the dash because a random digit follows it.
  const size_t key = file->find("<key>1433160001.5-");
  ASSERT_NE(key, std::string::npos) << *file;
  // No second key: the later write replaced the file instead of adding to it.
  EXPECT_EQ(file->find("<key>", key + 1), std::string::npos);
}

TEST_F(VXUtitiesMethodTest, BlurKeepsTheImageWhenTheLevelGivesNoKernel) {
  // Pairs of level and expected side. 0.9 gives 90, then 89; 2.0 and -1.0 lie outside 0 to 1 and
  // fall back to 50, then 49; 0.019 gives 1.9, cut to 1, then -1.
  for (auto [level, side] : {std::pair{0.9, 89}, {1.0, 99}, {0.5, 49}, {2.0, 49}, {-1.0, 49}, {0.05, 3},
                             {0.03, 1}, {0.02, 1}, {0.019, -1}, {0.0, -1}}) {
    EXPECT_EQ(VXUtitiesMethod::blurKernelSide(level), side) << level;
  }
  EXPECT_EQ(VXUtitiesMethod::blurKernelSide(std::nan("")), 49);

  const auto solid = VXUtitiesMethod::imageFromColor(Color{0.2f, 0.4f, 0.6f, 1.0f}, 100, 100);
  // Compares pointers: with no kernel the same image object comes back, not an equal copy.
  EXPECT_EQ(VXUtitiesMethod::blurryImage(solid, 0.01), solid);
  EXPECT_EQ(VXUtitiesMethod::blurryImage(solid, 0.0), solid);
  const auto blurred = VXUtitiesMethod::blurryImage(solid, 0.9);
  ASSERT_TRUE(blurred);
  // Here a new object is expected although its pixels are equal, which shows that the blur really
  // ran.
  EXPECT_NE(blurred, solid);
  EXPECT_EQ(blurred->size(), solid->size());
  EXPECT_EQ(blurred->pixelData(), solid->pixelData());  // a solid image stays solid
  EXPECT_EQ(VXUtitiesMethod::blurryImage(nullptr, 0.9), nullptr);

  // Black left half, white right half, 3 x 3 box at the border column.
  std::vector<uint8_t> pixels(4 * 4 * 4, 0);
  for (size_t y = 0; y < 4; ++y) {
    // Columns 2 and 3 of each row get 255 in all four bytes of a pixel, the rest stays 0. The
    // position is row times 4 plus column, times 4 bytes per pixel.
    for (size_t x = 2; x < 4; ++x) std::fill_n(pixels.begin() + static_cast<ptrdiff_t>((y * 4 + x) * 4), 4, 255);
  }
  const auto halves = platform::Image::imageWithPixels(4, 4, 16, pixels);
  // Level 0.05 gives 5 and then a side of 3.
  const auto soft = VXUtitiesMethod::blurryImage(halves, 0.05);
  // The pixel in row 1, column 1 has its whole 3 x 3 box inside the image, so the treatment of
  // edges plays no part: 3 white pixels of 9 give 255 / 3 = 85. One column further there are 6 of
  // 9, which gives 170.
  EXPECT_EQ(soft->pixelData()[(1 * 4 + 1) * 4], 85);   // one white column of three
  EXPECT_EQ(soft->pixelData()[(1 * 4 + 2) * 4], 170);  // two of three

  const std::string jpeg = VXUtitiesMethod::dataWithImage(solid, platform::Size{40, 30});
  ASSERT_GT(jpeg.size(), 2u);
  // The two bytes that open any JPEG stream.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(VXUtitiesMethod::dataWithImage(nullptr, platform::Size{40, 30}), "");
  // The 100 x 100 image keeps its proportions at half the width.
  EXPECT_EQ(VXUtitiesMethod::imageCompressForWidth(solid, 50)->size(), (platform::Size{50, 50}));
}

TEST_F(VXUtitiesMethodTest, LoadingAnimationsLiveInTheKeyWindow) {
  auto window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 667));
  // The helpers look up the key window themselves, so without this call they would return without
  // adding a view.
  window->makeKeyAndVisible();
  VXUtitiesMethod::showLoading();
  auto loading = std::dynamic_pointer_cast<platform::ImageView>(window->viewWithTag(1357896));
  ASSERT_TRUE(loading);
  EXPECT_EQ(loading->frame(), platform::Rect(0, 0, 200, 100));
  ASSERT_EQ(loading->animationImages().size(), 16u);
  EXPECT_EQ(loading->animationImages()[15]->name(), "Loading016");
  EXPECT_TRUE(loading->isAnimating());
  time_->advance(0.65);
  // A frame lasts 1.2 / 16 = 0.075 s. After 0.65 s eight frames are over, and the ninth is
  // showing.
  EXPECT_EQ(loading->displayedImage()->name(), "Loading009");
  VXUtitiesMethod::hiddenLoading();
  EXPECT_FALSE(window->viewWithTag(1357896));
  // The pointer held by the test keeps the removed view alive, so its stopped animation can still
  // be checked.
  EXPECT_FALSE(loading->isAnimating());

  VXUtitiesMethod::loadingAnimation(true);
  VXUtitiesMethod::loadingAnimation(true);
  EXPECT_EQ(window->subviews().size(), 2u);  // untagged, so each call adds one
  VXUtitiesMethod::loadingAnimation(false);
  EXPECT_EQ(window->subviews().size(), 2u);

  // Exactly 0.1 is turned away, since a beat must be longer than that.
  VXUtitiesMethod::heartbeatView(window, 3, 1.4, 0.1);
  EXPECT_FALSE(window->animationForKey("heartbeatView"));
  VXUtitiesMethod::heartbeatView(window, 3, 1.4, 0.5);
  const auto beat = window->animationForKey("heartbeatView");
  ASSERT_TRUE(beat);
  // Written as 1.4 - 0.3 because the comparison of doubles is exact, and that difference is not
  // the same double as 1.1.
  EXPECT_EQ(beat->values, (std::vector<double>{0.8, 1.4, 1.4 - 0.3, 1.0}));
  EXPECT_EQ(beat->keyTimes, (std::vector<double>{0.05, 0.2, 0.6, 1.0}));
  EXPECT_EQ(beat->duration, 0.5);
  EXPECT_EQ(beat->repeatCount, 3);
}

}  // namespace
