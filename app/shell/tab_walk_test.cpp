// The walk of scripts/app on simulated time: the application launched
// against the sample services of testing/sample_data prints each tab with
// what the services serve.
#include <gtest/gtest.h>

#include "app/shell/app_shell_test_support.h"
#include "app/shell/app_walk.h"
#include "app/shell/vx_tabbar_controller.h"
#include "platform/app/comments_service.h"
#include "platform/ui/view_description.h"
#include "testing/sample_services.h"
#include "testing/source_tree.h"

namespace {

constexpr double kDwell = 5.0;

class TabWalkE2E : public shell_test::ShellTest {
 protected:
  TabWalkE2E() {
    // The program's way: every host from the bundle.
    SportsServiceSettings::install(std::nullopt);
    platform::CommentsServiceSettings::install(std::nullopt);
    auto info = platform::Value::parseJson(services_.bundleSettings().dump());
    setBundleInfo(*info);
  }

  std::string screenText() const {
    delegate_->window()->layoutIfNeeded();
    return platform::describeViewTree(*delegate_->window());
  }
  // Lets the shown tab load on simulated time, short of the dwell, until
  // the screen shows the text; the services answer on their own threads.
  // Answers how much simulated time went by.
  double waitForScreenText(const std::string& text) {
    double elapsed = 0;
    auto shown = [&] { return screenText().find(text) != std::string::npos; };
    while (!shown() && elapsed + 0.1 < kDwell) {
      platform::RunLoop::main().runUntil(shown, 0.5);
      if (shown()) break;
      platform::RunLoop::main().advance(0.1);
      elapsed += 0.1;
    }
    return elapsed;
  }

  testing_support::SampleServices services_{std::string(testing_support::kSourceRoot) + "/testing/sample_data"};
};

TEST_F(TabWalkE2E, EachTabPrintsWhatTheSampleServicesServe) {
  ASSERT_GT(services_.answerCount(), 0u);
  launch();
  std::vector<TabWalkPage> pages;
  bool done = false;
  walkTabs(delegate_, kDwell, [&](const TabWalkPage& page) { pages.push_back(page); }, [&] { done = true; });

  struct Expected {
    const char* title;
    std::vector<std::string> texts;
  };
  const Expected expected[] = {
      {"比赛", {"直播大厅", "英超", "中超", "曼联", "切尔西"}},
      {"新闻", {"推荐新闻", "国际足球", "曼联客场逆转取胜"}},
      {"我的", {"您还没有预约比赛", "开始预约"}},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].title);
    const double elapsed = waitForScreenText(expected[i].texts.back());
    platform::RunLoop::main().advance(kDwell - elapsed + 0.01);
    ASSERT_EQ(pages.size(), i + 1);
    EXPECT_EQ(pages[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(pages[i].title, expected[i].title);
    for (const std::string& text : expected[i].texts) {
      EXPECT_NE(pages[i].text.find(text), std::string::npos) << text << " in\n" << pages[i].text;
    }
    EXPECT_NE(formatTabWalkPage(pages[i]).find("=== tab " + std::to_string(i) + ": " + expected[i].title + " ==="),
              std::string::npos);
  }
  EXPECT_TRUE(done);
}

}  // namespace
