// The about, feedback and diagnostics pages in a navigation stack, on
// simulated time and a 320 x 568 screen, with the device, the bundle, the
// user defaults and the mail composer set by each test.
#include <gtest/gtest.h>

#include <cmath>

#include "app/analytics/recording_provider_test_support.h"
#include "app/playback/play_log.h"
#include "app/social/about_pages_settings.h"
#include "app/social/vx_app_about_view_controller.h"
#include "app/social/vx_app_feedback_view_controller.h"
#include "app/social/vx_privacy_view_controller.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_navigation_controller.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"
#include "platform/foundation/network_interfaces.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"
#include "testing/temp_dir.h"

namespace {

using platform::Rect;
using platform::Size;
using platform::Value;

using Rows = std::vector<std::pair<std::string, std::string>>;

// The fixture replaces process-wide state: analytics, the bundle dictionary, the device, the
// network addresses and the installed settings. The destructor puts these back, so a test may
// change them freely without affecting the next one.
class AboutPagesTest : public ::testing::Test {
 protected:
  AboutPagesTest() {
    // Clears providers left from earlier before registering this fixture's own, whose recorded
    // calls the page tests read.
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    // Must be taken before the dictionary is replaced below, since the destructor restores this
    // copy.
    savedInfo_ = platform::Bundle::mainBundle().infoDictionary();
    // Begins with an empty object, so the keys that AboutPagesSettings reads are absent until a
    // test adds them.
    Value info = Value::object();
    info.set("CFBundleShortVersionString", "2.1.0");
    info.set("CFBundleVersion", "2105");
    platform::Bundle::mainBundle().setInfoDictionary(info);
    // The device name contains angle brackets on purpose: the rows show it as it is, while the
    // report mail must escape it.
    platform::Device::setCurrentDevice(platform::DeviceInfo{"iPhone", "iPhone OS", "8.4", "iPhone", "小王的<iPhone>"});
    platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{
        {"lo", 0, platform::InterfaceAddress::Family::IPv4, "127.0.0.1", {}, true, true},
        {"wlan0", 0, platform::InterfaceAddress::Family::IPv4, "192.168.1.23", {}, true, false}});
    AboutPagesSettings settings;
    settings.reportRecipient = "report@example.test";
    settings.reportCopyRecipients = {"c1@example.test", "c2@example.test", "c3@example.test", "c4@example.test",
                                     "c5@example.test"};
    settings.feedbackGroupNumber = "123456789";
    settings.legalNotice = "Copyright © 2015 Example";
    // Installed values win over the bundle, so the pages show these texts whatever the dictionary
    // holds.
    AboutPagesSettings::install(settings);
    platform::Image::registerNamedImage("appAboutIcon", Size{100, 100});
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
  }
  ~AboutPagesTest() override {
    // Alerts are closed and queued work is run while the test's settings, device and addresses are
    // still in force; these are reset afterwards.
    platform::AlertView::dismissAllForTesting();
    platform::RunLoop::main().runUntilIdle();
    platform::MailSupport::install(std::nullopt);
    AboutPagesSettings::install(std::nullopt);
    platform::NetworkInterfaces::setAddresses(std::nullopt);
    platform::Device::resetCurrentDevice();
    platform::Bundle::mainBundle().setInfoDictionary(savedInfo_);
    ORAnalytics::resetForTesting();
  }

  template <typename Page>
  std::shared_ptr<Page> push() {
    // Pushes without animation and lays out at once, so the caller can read frames and rows
    // straight away.
    auto page = std::make_shared<Page>();
    navigation_->pushViewController(page, false);
    window_->layoutIfNeeded();
    return page;
  }
  // Reduces the rows to name and information pairs for comparison; the row type is dropped and has
  // to be checked separately.
  static Rows rowsOf(const VXPrivacyViewController& page) {
    Rows rows;
    for (const auto& row : page.dataArray()) rows.emplace_back(row->name(), row->info());
    return rows;
  }
  // Looks through the cell's direct subviews by tag. A null result means that the cell carries no
  // switch, which the reuse test relies on.
  static std::shared_ptr<platform::View> switchOf(const platform::TableViewCell& cell) {
    for (const auto& sub : cell.subviews()) {
      if (sub->tag() == VXPrivacyViewController::kSwitchTag) return sub;
    }
    return nullptr;
  }
  // The cast is unchecked: the view's first gesture recognizer must be a tap recognizer. A view
  // without recognizers throws at at(0).
  static platform::TapGestureRecognizer& tapsOf(const platform::View& view) {
    return static_cast<platform::TapGestureRecognizer&>(*view.gestureRecognizers().at(0));
  }
  static void setDefault(const std::string& key, const Value& value) {
    platform::UserDefaults::standardUserDefaults()->setObject(value, key);
  }

  views_test::PhoneScreen screen_;
  testing_support::TempDir home_;
  // Declared after home_ because it takes that directory's path. Members are destroyed in reverse
  // order, so the home setting is undone before the directory object goes.
  platform::ScopedHomeDirectory scopedHome_{home_.path()};
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  Value savedInfo_;
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
  // Needs root_ to be initialised already, so it has to stay below it in the class.
  std::shared_ptr<VXNavigationController> navigation_ = VXNavigationController::create(root_);
};

// ------------------------------------------------------------------ about

TEST_F(AboutPagesTest, TheAboutHeaderFitsTheScreenOrTheStory) {
  const std::string story = VXAppAboutViewController::kStoryText;
  // Counted in UTF-16 units. The string's size() counts bytes instead, and common Chinese
  // characters take three bytes each in UTF-8.
  EXPECT_EQ(platform::utf16Length(story), 428u);
  EXPECT_EQ(std::count(story.begin(), story.end(), '\n'), 9);
  EXPECT_EQ(story.substr(0, story.find('\n')), "       一切，始于3月9日，我们敲下第一行代码的时候。");

  // Expected header height with the story shown: the text's height at font size 14 and line
  // spacing 5, rounded up, plus 201 for the rest. The text is measured at the width less 30, so
  // 290 on a 320 point screen, although the label itself is laid out 300 wide there.
  const auto storyHeader = [&](double width) {
    const double h = platform::boundingSizeForText(story, platform::Font::systemFontOfSize(14), Size{width - 30, 0}, 5)
                         .height;
    return std::ceil(h) + 201;
  };
  struct Case {
    platform::ScreenInfo screen;
    bool storyShown;
    double height;
  };
  // The fixed heights are the screen's less 64: 568 - 64 = 504 and 736 - 64 = 672. With the story
  // shown, the 320 and 375 point screens expect the story's height, while the 414 point screen has
  // room for it and stays at 672.
  const Case cases[] = {
      {{320, 568, 2}, false, 504},
      {{320, 568, 2}, true, storyHeader(320)},
      {{375, 667, 2}, true, storyHeader(375)},
      {{414, 736, 3}, true, 672},
      {{414, 736, 3}, false, 672},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen.width);
    // The screen is set before the page is created, so the header is built for this case's size.
    // The page is in no window, hence the explicit view load.
    platform::Screen::setMainScreen(c.screen);
    auto page = std::make_shared<VXAppAboutViewController>();
    page->loadViewIfNeeded();
    if (c.storyShown) {
      // Three taps count as one recognised gesture, so the action runs once and toggles the story.
      EXPECT_EQ(tapsOf(*page->iconImageView()).simulateTaps(3), 1);
    }
    EXPECT_EQ(page->isHideContent(), !c.storyShown);
    EXPECT_DOUBLE_EQ(page->tableView()->tableHeaderView()->frame().size.height, c.height);
    EXPECT_EQ(page->contentLabel() != nullptr, c.storyShown);
  }
  // Guards the table above: if the story fitted into 504 points, the second case could not tell
  // the story's height from the screen's. The narrower screen must also need the taller header,
  // because the text wraps into more lines.
  EXPECT_GT(storyHeader(320), 504);
  EXPECT_GT(storyHeader(320), storyHeader(375));
}

TEST_F(AboutPagesTest, TheAboutPageShowsTheAppAndItsHiddenGesturesOpenTheStoryAndTheDiagnostics) {
  auto page = push<VXAppAboutViewController>();
  EXPECT_EQ(page->title(), "关于");
  EXPECT_EQ(page->tableView()->numberOfSections(), 1);
  // The table has a section but no rows; the whole content sits in its header view.
  EXPECT_EQ(page->tableView()->numberOfRowsInSection(0), 0);
  auto header = page->tableView()->tableHeaderView();
  // The frames checked below are valid only after the header has been laid out.
  header->layoutIfNeeded();
  EXPECT_EQ(page->appNameLabel()->text(), "ArenixDudo");
  EXPECT_EQ(page->appVersionLabel()->text(), "版本：2.1.0");
  EXPECT_EQ(page->copyrightLabel()->text(), "Copyright © 2015 Example");
  // Centred on the 320 point screen: (320 - 100) / 2 = 110.
  EXPECT_EQ(page->iconImageView()->frame(), Rect(110, 20, 100, 100));
  EXPECT_EQ(page->iconImageView()->cornerRadius(), 15);
  // The notice ends 10 points above the bottom of the 504 point header.
  EXPECT_DOUBLE_EQ(page->copyrightLabel()->frame().maxY(), 504 - 10);
  EXPECT_DOUBLE_EQ(page->copyrightLabel()->frame().midX(), 160);
  EXPECT_EQ(analytics_->calls.back().operation, "didEnterPage");
  EXPECT_EQ(analytics_->calls.back().argument, "关于");

  // Three taps show the story above the icon, three more hide it; the
  // header is new each time.
  EXPECT_EQ(tapsOf(*page->iconImageView()).simulateTaps(3), 1);
  auto shown = page->tableView()->tableHeaderView();
  // The old header is still held by the local variable, so its address cannot have been reused and
  // different pointers do mean a new view.
  EXPECT_NE(shown, header);
  shown->layoutIfNeeded();
  ASSERT_TRUE(page->contentLabel());
  EXPECT_EQ(page->contentLabel()->lineSpacing(), 5);
  EXPECT_EQ(page->contentLabel()->numberOfLines(), 0);
  EXPECT_EQ(page->contentLabel()->frame().minX(), 10);
  EXPECT_EQ(page->contentLabel()->frame().size.width, 300);
  // The story pushes the icon down: it now starts 10 points below the text instead of at 20.
  EXPECT_DOUBLE_EQ(page->iconImageView()->frame().minY(), page->contentLabel()->frame().maxY() + 10);
  // The icon is fetched from the page again, because the header was rebuilt by the previous taps.
  EXPECT_EQ(tapsOf(*page->iconImageView()).simulateTaps(3), 1);
  EXPECT_FALSE(page->contentLabel());
  EXPECT_DOUBLE_EQ(page->tableView()->tableHeaderView()->frame().size.height, 504);

  // Four taps on the name do nothing; five open the diagnostics page.
  EXPECT_EQ(tapsOf(*page->appNameLabel()).simulateTaps(4), 0);
  EXPECT_EQ(navigation_->topViewController(), page);
  EXPECT_EQ(tapsOf(*page->appNameLabel()).simulateTaps(5), 1);
  auto diagnostics = std::dynamic_pointer_cast<VXPrivacyViewController>(navigation_->topViewController());
  ASSERT_TRUE(diagnostics);
  EXPECT_TRUE(diagnostics->hidesBottomBarWhenPushed());
  EXPECT_EQ(diagnostics->title(), "彩蛋");
}

TEST_F(AboutPagesTest, TheFeedbackPageInvitesToTheGroup) {
  auto page = push<VXAppFeedbackViewController>();
  page->view()->layoutIfNeeded();
  EXPECT_EQ(page->title(), "反馈");
  EXPECT_EQ(page->firstLabel()->text(), "       各位亲，快来成为ArenixAPP粉丝，加入“Arenix用户反馈QQ群”吧！");
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // text is left open.
  EXPECT_EQ(page->secondLabel()->text().rfind("       群内有工作人员解答任何产品使用问题", 0), 0u);
  // The number comes from the settings installed by the fixture, not from the default group
  // number.
  EXPECT_EQ(page->qqLabel()->text(), "用户反馈QQ群号码：123456789");
  EXPECT_EQ(page->qqLabel()->font().pointSize, 15);
  EXPECT_EQ(page->firstLabel()->frame().origin, (platform::Point{15, 20}));
  // Margins of 15 on both sides: 320 - 2 * 15 = 290.
  EXPECT_EQ(page->firstLabel()->frame().size.width, 290);
  EXPECT_EQ(page->bottomView()->frame().size.height, 1);
  EXPECT_EQ(page->bottomView()->frame().minY(), page->qqLabel()->frame().maxY() + 20);
  EXPECT_EQ(analytics_->calls.back().argument, "反馈");
}

TEST_F(AboutPagesTest, SettingsComeFromTheBundleElsePlaceholders) {
  // Removes the fixture's set, which would otherwise hide both the bundle and the defaults. The
  // dictionary has none of the settings keys yet, so the next call returns pure defaults.
  AboutPagesSettings::install(std::nullopt);
  const AboutPagesSettings defaults = AboutPagesSettings::current();
  EXPECT_EQ(defaults.reportRecipient, "report@diagnostics.invalid");
  ASSERT_EQ(defaults.reportCopyRecipients.size(), 5u);
  for (const auto& copy : defaults.reportCopyRecipients) EXPECT_TRUE(copy.ends_with(".invalid")) << copy;

  // Extends the fixture's dictionary. No reset is needed in between, since current() reads the
  // bundle again on each call while nothing is installed.
  Value info = platform::Bundle::mainBundle().infoDictionary();
  info.set("DiagnosticsReportRecipient", "ops@example.test");
  info.set("DiagnosticsReportCopyRecipients", Value::fromStrings({"a@example.test", "", "b@example.test"}));
  info.set("FeedbackGroupNumber", "42");
  info.set("AboutLegalNotice", "");  // empty: the default stays
  platform::Bundle::mainBundle().setInfoDictionary(info);
  const AboutPagesSettings read = AboutPagesSettings::current();
  EXPECT_EQ(read.reportRecipient, "ops@example.test");
  // The empty entry is skipped and the order kept. The two addresses replace the five defaults
  // instead of being added to them.
  EXPECT_EQ(read.reportCopyRecipients, (std::vector<std::string>{"a@example.test", "b@example.test"}));
  EXPECT_EQ(read.feedbackGroupNumber, "42");
  EXPECT_EQ(read.legalNotice, defaults.legalNotice);
}

// ------------------------------------------------------------ diagnostics

TEST_F(AboutPagesTest, DiagnosticRowsFollowWhatWasWritten) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    Rows rows;
  };
  // The rows that open the list in every case. The application version here is the build number
  // 2105, whereas the about page shows the short version 2.1.0.
  const Rows device = {{"设备名称", "小王的<iPhone>"},
                       {"系统名称", "iPhone OS"},
                       {"系统版本", "8.4"},
                       {"手机模式", "iPhone"},
                       {"应用程序版本", "2105"}};
  // Builds a full expected list: the device rows, the case's own rows, then the mail and play log
  // rows, which carry no information text and always come last.
  const auto with = [&device](Rows more) {
    Rows rows = device;
    rows.insert(rows.end(), more.begin(), more.end());
    rows.emplace_back("点击发送系统报告", "");
    rows.emplace_back("卡播log记录", "");
    return rows;
  };
  const Case cases[] = {
      {"nothing written",
       [] {},
       with({{"IP  --", "192.168.1.23"}, {"当前码流", "直播码流:flv_1000 点播码流：mp4_800"}})},
      {"everything written",
       [] {
         // The ratio row needs both counters as numbers. The later cases leave one out or store it
         // as text, and the row disappears.
         setDefault("record_play_kabob_count", 3);
         setDefault("record_play__count", 10);
         // Seconds, shown as hours with two decimals: 5400 / 3600 = 1.50.
         setDefault("record_play_time", 5400);
         // Expected as 120 milliseconds, so the fraction is cut off; rounding would give 121.
         setDefault("record_request_time", 120.7);
         // Stored as text and still shown as 35, unlike the play counters, for which text is not
         // accepted.
         setDefault("record_ozm_play_time", "35");
         setDefault("record_ozm_end_play_time", 900);
         setDefault("record_preparePlay", 4);
         // The row keeps the angle brackets as they are; escaping belongs to the mail body.
         setDefault("current_cdn_info", "node 1.2.3.4 <ok>");
         setDefault("LaunchTime", "2015-06-01 20:00:05.005");
         // The second argument picks the stream: 1 stores the live key and 0 the on-demand key, so
         // the row reads flv_1300 first and mp4_350 second.
         save_preferred_stream_key(Value("flv_1300"), 1);
         save_preferred_stream_key(Value("mp4_350"), 0);
       },
       with({{"IP  --", "192.168.1.23"},
             {"卡播比", "播放次数:10－－－－－卡顿次数:3"},
             {"累计播放时长", "－－－－－1.50小时－－－－－"},
             {"最后一次播放统计--请求播放地址时间", "--------120毫秒"},
             {"最后一次播放统计--请求ozm-准备播放函数时间", "--------35毫秒"},
             {"最后一次播放统计--OZM-开始播放第一帧时间", "--------900毫秒"},
             {"最后一次播放统计--准备播放函数时间", "--------4毫秒"},
             {"CDN 调度信息", "node 1.2.3.4 <ok>"},
             {"启动时间", "2015-06-01 20:00:05.005"},
             {"当前码流", "直播码流:flv_1300 点播码流：mp4_350"}})},
      {"no Wi-Fi, a counter missing, no play time",
       [] {
         // With loopback alone there is no address to show, and the IP row is left out rather than
         // shown empty.
         platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{
             {"lo", 0, platform::InterfaceAddress::Family::IPv4, "127.0.0.1", {}, true, true}});
         setDefault("record_play__count", 10);
         // A play time of zero counts as none, so its row is missing as well.
         setDefault("record_play_time", 0);
       },
       with({{"当前码流", "直播码流:flv_1000 点播码流：mp4_800"}})},
      {"a play time that is not a number, counters that are not numbers",
       [] {
         setDefault("record_play_time", "abc");
         setDefault("record_play_kabob_count", "3");
         setDefault("record_play__count", 10);
       },
       with({{"IP  --", "192.168.1.23"}, {"当前码流", "直播码流:flv_1000 点播码流：mp4_800"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir home;  // fresh user defaults
    // Moves to an empty home before setUp writes, so that defaults stored by one case cannot add
    // rows to the next.
    platform::setHomeDirectory(home.path());
    c.setUp();
    auto page = push<VXPrivacyViewController>();
    EXPECT_EQ(rowsOf(*page), c.rows);
    EXPECT_EQ(page->listTable()->frame(), Rect(0, 0, 320, 568 - 60));
    for (size_t r = 0; r < c.rows.size(); ++r) {
      // The CDN row is twice as tall as the others.
      const double height = c.rows[r].first == "CDN 调度信息" ? 120 : 60;
      EXPECT_EQ(page->listTable()->rectForRowAtIndexPath({0, static_cast<int64_t>(r)})->size.height, height);
    }
    // Takes the page off again, so each case pushes onto the bare root screen.
    navigation_->popViewControllerAnimated(false);
    // Brings back the Wi-Fi address that the third case removed; the fourth expects its row again.
    // Loopback can be left out, as it yields no row.
    platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{
        {"wlan0", 0, platform::InterfaceAddress::Family::IPv4, "192.168.1.23", {}, true, false}});
    // Returns to the fixture's home before this pass's directory goes out of scope.
    platform::setHomeDirectory(home_.path());
  }
}

TEST_F(AboutPagesTest, OnlyThePlayLogRowCarriesTheSwitchWhichWritesTheDefault) {
  auto page = push<VXPrivacyViewController>();
  auto& table = *page->listTable();
  // The switch row closes the list, and the mail row stands just before it.
  const int64_t last = table.numberOfRowsInSection(0) - 1;
  auto switchCell = table.cellForRowAtIndexPath({0, last});
  auto cell = std::static_pointer_cast<VXPrivacyTableViewCell>(switchCell);
  EXPECT_EQ(cell->nameLabel()->text(), "卡播log记录");
  EXPECT_EQ(cell->nameLabel()->frame(), Rect(10, 0, 310, 20));
  // Name and information fill the row's 60 points, 20 + 40, and the separator takes the last
  // point, from 59.
  EXPECT_EQ(cell->infoLabel()->frame(), Rect(10, 20, 310, 40));
  EXPECT_FALSE(cell->infoLabel()->isEditable());
  EXPECT_EQ(cell->seperateLine()->frame(), Rect(0, 59, 320, 1));
  auto toggle = std::dynamic_pointer_cast<platform::Switch>(switchOf(*switchCell));
  ASSERT_TRUE(toggle);
  // Flush with the right edge, 260 + 60 = 320, and vertically centred: 15 + 30 + 15 = 60.
  EXPECT_EQ(toggle->frame(), Rect(260, 15, 60, 30));
  EXPECT_FALSE(toggle->isOn());

  // The switch writes the player's flag as a boolean.
  EXPECT_TRUE(toggle->simulateTap());
  EXPECT_TRUE(toggle->isOn());
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->objectForKey("write_play_log"), Value(true));
  // The player's own check must see the value that the switch wrote, so both have to use the same
  // key.
  EXPECT_TRUE(play_log_enabled());

  // A reload hands the switch row's cell to the first row: it loses the
  // switch, which the last row gets again, on as the default now says.
  table.reloadData();
  EXPECT_EQ(table.cellForRowAtIndexPath({0, 0}), switchCell);
  // Checks both directions: the last row has a switch, and no other row kept one from a reused
  // cell.
  for (int64_t r = 0; r <= last; ++r) {
    EXPECT_EQ(switchOf(*table.cellForRowAtIndexPath({0, r})) != nullptr, r == last) << r;
  }
  // The switch is looked up again, because the last row may now be shown by another cell than
  // before the reload.
  toggle = std::dynamic_pointer_cast<platform::Switch>(switchOf(*table.cellForRowAtIndexPath({0, last})));
  ASSERT_TRUE(toggle);
  EXPECT_TRUE(toggle->isOn());
  EXPECT_TRUE(toggle->simulateTap());
  // Switching off stores false; the key is not removed.
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->objectForKey("write_play_log"), Value(false));
  EXPECT_FALSE(play_log_enabled());

  // Selecting an information row or the switch row does nothing.
  EXPECT_TRUE(table.simulateTapRowAtIndexPath({0, 0}));
  EXPECT_TRUE(table.simulateTapRowAtIndexPath({0, last}));
  EXPECT_FALSE(page->presentedViewController());
  EXPECT_TRUE(platform::AlertView::visibleAlerts().empty());
  // Neither tap leaves its row selected.
  EXPECT_FALSE(table.indexPathForSelectedRow());
}

TEST_F(AboutPagesTest, TheReportMailNeedsTheComposerAndAnAccount) {
  // Written before the page is pushed, so that the page's rows include it. The markup in it checks
  // the escaping of the mail body.
  setDefault("current_cdn_info", "<script>alert('x')</script> & more");
  auto page = push<VXPrivacyViewController>();
  auto& table = *page->listTable();
  const int64_t mailRow = table.numberOfRowsInSection(0) - 2;
  // Makes sure that the row tapped below is the mail row; a changed row order stops the test here.
  ASSERT_EQ(page->dataArray().at(static_cast<size_t>(mailRow))->type(), VXPrivacyInfo::kTypeMailReport);

  struct Case {
    platform::MailSupport support;
    const char* message;
  };
  // The first refusal lacks the composer although an account exists; the second has the composer
  // but no account. Each has its own message, and neither may present anything.
  const Case refusals[] = {
      {{false, true}, "当前系统版本不支持应用内发送邮件功能"},
      {{true, false}, "需要设置邮件帐号"},
  };
  for (const Case& c : refusals) {
    platform::MailSupport::install(c.support);
    EXPECT_TRUE(table.simulateTapRowAtIndexPath({0, mailRow}));
    const auto alerts = platform::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->title(), "");
    EXPECT_EQ(alerts[0]->message(), c.message);
    EXPECT_EQ(alerts[0]->numberOfButtons(), 1);
    EXPECT_EQ(alerts[0]->buttonTitleAtIndex(0), "确定");
    // Closes the alert, so that the next pass again finds exactly one.
    alerts[0]->tapButtonAtIndex(0);
    EXPECT_FALSE(page->presentedViewController());
  }
  platform::MailSupport::install(std::nullopt);  // this machine has no mail account
  EXPECT_FALSE(platform::MailComposer::canSendMail());

  // With an account: the report, without a log file to attach.
  platform::MailSupport::install(platform::MailSupport{true, true});
  EXPECT_TRUE(table.simulateTapRowAtIndexPath({0, mailRow}));
  auto composer = std::dynamic_pointer_cast<platform::MailComposer>(page->presentedViewController());
  ASSERT_TRUE(composer);
  EXPECT_EQ(composer->subject(), "系统报告");
  EXPECT_EQ(composer->toRecipients(), (std::vector<std::string>{"report@example.test"}));
  EXPECT_EQ(composer->ccRecipients(), AboutPagesSettings::current().reportCopyRecipients);
  EXPECT_TRUE(composer->attachments().empty());
  EXPECT_TRUE(composer->isBodyHTML());
  // Rebuilds the expected body from the page's own rows: name, colon, line break, information,
  // line break, both texts escaped. Rows of other types are skipped, which keeps the mail and
  // switch rows out of the report.
  std::string body;
  for (const auto& row : page->dataArray()) {
    if (row->type() != VXPrivacyInfo::kTypeInformation) continue;
    body += platform::escapedForMarkup(row->name()) + ": \n" + platform::escapedForMarkup(row->info()) + "\n";
  }
  EXPECT_EQ(composer->messageBody(), body);
  // Literal texts back up the rebuilt body, which uses the escaping helper itself and so could not
  // show a mistake in it.
  EXPECT_NE(body.find("设备名称: \n小王的&lt;iPhone&gt;\n"), std::string::npos);
  EXPECT_NE(body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(body.find("点击发送系统报告"), std::string::npos);
  EXPECT_EQ(body.find("卡播log记录"), std::string::npos);
  // The composer has to be dismissed before a second one can be presented below.
  composer->finishWithResult(platform::MailComposeResult::Cancelled);
  EXPECT_FALSE(page->presentedViewController());

  // With the player's log file: attached under its name, once, on a new
  // composer.
  const std::string log = "play 1\n时间戳:1433160000\n";
  // The log is written only now, which is why the first mail had no attachment; the file is looked
  // for when a mail is prepared.
  ASSERT_TRUE(platform::writeFileAtomically(play_default_log_path(), log));
  page->mail();
  auto second = std::dynamic_pointer_cast<platform::MailComposer>(page->presentedViewController());
  ASSERT_TRUE(second);
  // The first composer is still held here, so unequal pointers prove that a new one was made.
  EXPECT_NE(second, composer);
  EXPECT_EQ(second->attachments(),
            (std::vector<platform::MailComposer::Attachment>{{log, "", "vx_play_default.log"}}));
  second->finishWithResult(platform::MailComposeResult::Sent);
  EXPECT_FALSE(page->presentedViewController());
  // After sending, the page drops its own reference to the composer as well as dismissing it.
  EXPECT_FALSE(page->mailPicker());
}

}  // namespace
