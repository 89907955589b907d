// The walk of scripts/app on simulated time: the application launched
// against the sample services of testing/sample_data prints each tab with
// what the services serve, the live match's screen with its player playing
// the sample stream through the engine, the player's position as it plays,
// and a news item's screen.
#include <gtest/gtest.h>

#include <set>

#include "app/match/vx_match_detail_controller.h"
#include "app/playback/vx_player.h"
#include "app/shell/app_shell_test_support.h"
#include "app/shell/app_walk.h"
#include "app/shell/vx_tabbar_controller.h"
#include "platform/app/comments_service.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/view_description.h"
#include "testing/media.h"
#include "testing/sample_services.h"
#include "testing/source_tree.h"

namespace {

constexpr double kDwell = 5.0;

class TabWalkE2E : public shell_test::ShellTest {
 protected:
  static void SetUpTestSuite() {
    testing_support::HlsStreamSpec spec;
    spec.seconds = 10;
    streamReady_ = testing_support::makeHlsStream(spec, stream_, skipReason_);
  }

  TabWalkE2E() {
    // The program's way: every host from the bundle.
    SportsServiceSettings::install(std::nullopt);
    platform::CommentsServiceSettings::install(std::nullopt);
    auto info = platform::Value::parseJson(services_.bundleSettings().dump());
    setBundleInfo(*info);
    // Where the sample play-URL answer of match 9001 points.
    if (streamReady_) services_.media().addDirectory(stream_.directory, "/9001/");
  }

  void SetUp() override {
    if (!streamReady_) GTEST_SKIP() << skipReason_;
  }

  std::string screenText() const {
    delegate_->window()->layoutIfNeeded();
    return platform::describeViewTree(*delegate_->window());
  }

  // The player of the match screen on top of the shown tab, if any.
  std::shared_ptr<VXPlayer> shownPlayer() const {
    auto navigation =
        std::dynamic_pointer_cast<platform::NavigationController>(delegate_->tabbarC()->selectedViewController());
    auto screen = navigation ? std::dynamic_pointer_cast<VXMatchDetailController>(navigation->topViewController())
                             : nullptr;
    return screen ? std::dynamic_pointer_cast<VXPlayer>(screen->player()) : nullptr;
  }

  // Moves simulated time on in steps until `pages` holds count pages. While
  // ready() does not hold (the services, the engine and the media reader
  // answer on their own threads, in real time) each step first waits for
  // it a little. Fails with what was printed when the walk does not get
  // there within the bound.
  void advanceUntilPages(size_t count, const std::function<bool()>& ready, double bound = 60) {
    double elapsed = 0;
    while (pages_.size() < count && elapsed < bound) {
      if (!ready()) platform::RunLoop::main().runUntil(ready, 0.5);
      platform::RunLoop::main().advance(0.1);
      elapsed += 0.1;
    }
    ASSERT_GE(pages_.size(), count) << "after " << elapsed << " s the walk printed:\n" << printed();
  }
  std::function<bool()> shows(const std::string& text) {
    return [this, text] { return screenText().find(text) != std::string::npos; };
  }
  std::string printed() const {
    std::string text;
    for (const auto& page : pages_) text += formatTabWalkPage(page);
    return text;
  }

  static inline testing_support::HlsStream stream_;
  static inline bool streamReady_ = false;
  static inline std::string skipReason_;
  testing_support::SampleServices services_{std::string(testing_support::kSourceRoot) + "/testing/sample_data"};
  std::vector<TabWalkPage> pages_;
};

// "hh:mm:ss" in seconds.
int secondsOf(const std::string& clock) {
  if (clock.size() != 8) return -1;
  return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 + std::stoi(clock.substr(6, 2));
}

TEST_F(TabWalkE2E, TheWalkPrintsTheTabsTheLiveMatchPlayingAndANewsItem) {
  ASSERT_GT(services_.answerCount(), 0u);
  launch();
  bool done = false;
  walkTabs(delegate_, kDwell, [&](const TabWalkPage& page) { pages_.push_back(page); }, [&] { done = true; });

  using Kind = TabWalkPage::Kind;
  // The match tab, then the live match's screen once its player plays the
  // whole sample stream it has read.
  advanceUntilPages(1, shows("切尔西"));
  const auto playsWhatItRead = [&] {
    auto player = shownPlayer();
    auto core = player ? player->JDPlayer() : nullptr;
    return core && core->isPlaying() && core->playerItem() && core->playerItem()->isReadingFinished() &&
           screenText().find("高清直播") != std::string::npos;
  };
  advanceUntilPages(2, playsWhatItRead);
  advanceUntilPages(2 + kPlayerSamples, [] { return true; });
  // Back on the list, the news tab and its first item's screen.
  advanceUntilPages(3 + kPlayerSamples, shows("国安主帅赛前发布会"));
  advanceUntilPages(4 + kPlayerSamples, shows("比赛回顾"));
  advanceUntilPages(5 + kPlayerSamples, shows("开始预约"));
  platform::RunLoop::main().advance(1);
  EXPECT_TRUE(done);

  struct Expected {
    Kind kind;
    int64_t index;
    const char* title;
    const char* detail;
    std::vector<std::string> texts;
  };
  std::vector<Expected> expected = {
      {Kind::Tab, 0, "比赛", "", {"直播大厅", "英超", "中超", "曼联", "切尔西"}},
      // Match 9001 with its stream button, under the player's controls.
      {Kind::Detail, 0, "比赛", "曼联VS切尔西", {"英超", "曼联", "切尔西", "高清直播", "player_landscape_icon_pause"}},
  };
  for (int i = 0; i < kPlayerSamples; ++i) expected.push_back({Kind::Player, 0, "比赛", "曼联VS切尔西", {", playing"}});
  expected.push_back({Kind::Tab, 1, "新闻", "", {"推荐新闻", "国际足球", "曼联客场逆转取胜", "国安主帅赛前发布会"}});
  // News 7101's own answer, its text as plain text.
  expected.push_back({Kind::Detail, 1, "新闻", "曼联客场逆转取胜", {"曼联客场逆转取胜", "比赛回顾：切尔西上半场先入一球"}});
  expected.push_back({Kind::Tab, 2, "我的", "", {"您还没有预约比赛", "开始预约"}});
  ASSERT_EQ(pages_.size(), expected.size()) << printed();

  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& want = expected[i];
    const TabWalkPage& page = pages_[i];
    SCOPED_TRACE(formatTabWalkPage(page));
    EXPECT_EQ(page.kind, want.kind);
    EXPECT_EQ(page.index, want.index);
    EXPECT_EQ(page.title, want.title);
    EXPECT_EQ(page.detail, want.detail);
    for (const std::string& text : want.texts) EXPECT_NE(page.text.find(text), std::string::npos) << text;
    EXPECT_EQ(page.text.find("<p>"), std::string::npos);
  }
  EXPECT_NE(formatTabWalkPage(pages_[0]).find("=== tab 0: 比赛 ==="), std::string::npos);
  EXPECT_NE(formatTabWalkPage(pages_[1]).find("=== tab 0: 比赛 > 曼联VS切尔西 ==="), std::string::npos);

  // The position moves with the clock, a second per sample (give or take
  // the rounding to whole seconds), through the 10 s stream.
  std::vector<int> positions;
  for (int i = 0; i < kPlayerSamples; ++i) {
    const std::string& line = pages_[2 + static_cast<size_t>(i)].text;
    SCOPED_TRACE(line);
    ASSERT_EQ(line.substr(8, 12), " / 00:00:10,");
    positions.push_back(secondsOf(line.substr(0, 8)));
    if (i > 0) {
      EXPECT_GE(positions[i] - positions[i - 1], 0);
      EXPECT_LE(positions[i] - positions[i - 1], 2);
    }
  }
  EXPECT_GE(positions.back() - positions.front(), kPlayerSamples - 2);
  // Each screen asked for its own item, and the engine fetched the stream
  // the play-URL answer named from the sample stream server.
  const auto idsAskedFor = [&](const std::string& path) {
    std::set<std::string> ids;
    for (const auto& request : services_.sports().requestsFor(path)) ids.insert(request.queryParameters.at("id"));
    return ids;
  };
  EXPECT_EQ(idsAskedFor("/sis-web/app/match/get"), std::set<std::string>{"9001"});
  EXPECT_EQ(idsAskedFor("/sis-web/app/news/getNewsById"), std::set<std::string>{"7101"});
  EXPECT_FALSE(services_.media().requestsFor("/9001/index.m3u8").empty());
}

TEST_F(TabWalkE2E, ATabIsPrintedOnceItsListHasItsAnswer) {
  constexpr const char* kLiveList = "/sis-web/app/match/getLiveMatch";
  testing_support::FixtureReply silent;
  silent.noAnswer = true;
  services_.sports().setReply(kLiveList, silent);
  launch();
  walkTabs(delegate_, kDwell, [&](const TabWalkPage& page) { pages_.push_back(page); }, nullptr);
  // The screen laid out as its refresh would: the list's page shows and
  // asks for its rows.
  const auto asked = [&] {
    screenText();
    return !services_.sports().requestsFor(kLiveList).empty();
  };
  for (double elapsed = 0; !asked() && elapsed < 10; elapsed += 0.1) {
    platform::RunLoop::main().runUntil(asked, 0.5);
    platform::RunLoop::main().advance(0.1);
  }
  ASSERT_TRUE(asked());
  // Well past the dwell the live list still waits: the tab is not printed.
  platform::RunLoop::main().advance(3 * kDwell);
  EXPECT_TRUE(pages_.empty()) << printed();
  // The request's 20 s without progress end it: the tab is printed with
  // the list's failure.
  advanceUntilPages(1, shows("暂无比赛"));
  EXPECT_EQ(pages_[0].kind, TabWalkPage::Kind::Tab);
  EXPECT_NE(pages_[0].text.find("暂无比赛"), std::string::npos) << printed();
}

}  // namespace
