/*
 * Tests the alert card, the upgrade prompt built from it and the web page screen inside a 320 by
 * 568 window. The fixture makes that window key and installs fixed store settings, because the
 * prompt's button forms its addresses from them. The card tests move the main run loop on by 0.3
 * seconds between steps, which lets them compare frames, alphas and lifetimes before and after an
 * animation. Prompts are held through weak pointers, so a test can tell when the screen has let go
 * of one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/views/app_store_settings.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_alert_view.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_web_view_controller.h"
#include "platform/app/application.h"
#include "platform/ui/window.h"

namespace {

using platform::Rect;

class AlertAndWebPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    AppStoreSettings store;
    // Host, slug and id each turn up in the addresses expected below, so a part that was dropped
    // or swapped would fail the comparison.
    store.host = "apps.test";
    store.slug = "sportscast";
    store.storeId = "123";
    AppStoreSettings::install(store);
  }
  // The installed settings are process-wide. Left in place, they would hide the bundle's values
  // from later tests.
  void TearDown() override { AppStoreSettings::install(std::nullopt); }

  // The opened addresses belong to the shared application and may include those of earlier tests,
  // so a test notes the count first and reads just the tail. The count must not exceed the present
  // size.
  std::vector<std::string> urlsOpenedSince(size_t before) {
    auto all = platform::Application::sharedApplication().openedURLs();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // Later subviews are drawn over earlier ones, so comparing two positions compares their
  // stacking. A view that is not a child gives subviews().size().
  static size_t indexIn(const platform::View& parent, const platform::View* child) {
    const auto& subs = parent.subviews();
    return static_cast<size_t>(std::find_if(subs.begin(), subs.end(), [&](auto& v) { return v.get() == child; }) -
                               subs.begin());
  }

  views_test::PhoneScreen screen_;
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
};

TEST_F(AlertAndWebPageTest, CardButtonsWithAndWithoutALeftTitle) {
  auto two = VXAlertView::create("标题", "内容", std::string("取消"), "确定");
  ASSERT_TRUE(two->leftbtn());
  // The card is 220 wide: 25 + 80 + 10 + 80 + 25, so the pair of buttons is centred with a gap of
  // 10.
  EXPECT_EQ(two->leftbtn()->frame(), Rect(25, 150, 80, 40));
  EXPECT_EQ(two->rightbtn()->frame(), Rect(115, 150, 80, 40));
  EXPECT_EQ(two->leftbtn()->titleForState(platform::ControlStateNormal), "取消");
  EXPECT_EQ(two->closeButton()->frame(), Rect(195, 0, 25, 25));
  EXPECT_EQ(two->alertTitleLabel()->frame(), Rect(0, 15, 220, 25));
  // The text ends at 40 + 110 = 150, exactly where the buttons begin, and leaves 18 on both sides.
  EXPECT_EQ(two->alertContentLabel()->frame(), Rect(18, 40, 184, 110));

  // Passing no left title creates no left button, and the right one widens to stay centred: 30 +
  // 160 + 30 = 220.
  auto one = VXAlertView::create("标题", "内容", std::nullopt, "确定");
  EXPECT_EQ(one->leftbtn(), nullptr);
  EXPECT_EQ(one->rightbtn()->frame(), Rect(30, 150, 160, 40));
  EXPECT_EQ(one->rightbtn()->titleForState(platform::ControlStateNormal), "确定");

  // A button runs its own callback first, then the dismissal's.
  std::vector<std::string> calls;
  two->setLeftBlock([&] { calls.push_back("left"); });
  two->setRightBlock([&] { calls.push_back("right"); });
  two->setDismissBlock([&] { calls.push_back("dismiss"); });
  two->show();
  platform::RunLoop::main().advance(0.3);  // an invisible card takes no taps
  two->leftbtn()->simulateTap();
  // "right" must be missing: a tap runs the tapped button's callback and not its neighbour's.
  EXPECT_EQ(calls, (std::vector<std::string>{"left", "dismiss"}));
}

TEST_F(AlertAndWebPageTest, ThePromptSlidesInOverItsBackdropAndItsButtonOpensTheStoreTwice) {
  auto host = root_->view();
  const size_t before = platform::Application::sharedApplication().openedURLs().size();
  std::weak_ptr<VXAlertView> prompt = VXAlertView::showMessage("发现新版本", "新版本更流畅", "立即更新");
  auto alert = prompt.lock();
  ASSERT_TRUE(alert);
  ASSERT_EQ(alert->superview(), host);
  auto backdrop = alert->backimageView();
  ASSERT_TRUE(backdrop);
  EXPECT_EQ(backdrop->superview(), host);
  EXPECT_LT(indexIn(*host, backdrop.get()), indexIn(*host, alert.get()));
  EXPECT_EQ(backdrop->frame(), Rect(0, 0, 320, 568));
  EXPECT_DOUBLE_EQ(backdrop->alpha(), 0.6);
  // The card starts 30 to the left of and 20 above its resting place. That place is the centre of
  // the window: (320 - 220) / 2 = 50 and (568 - 200) / 2 = 184.
  EXPECT_EQ(alert->frame(), Rect(20, 164, 220, 200));
  EXPECT_EQ(alert->alpha(), 0);
  platform::RunLoop::main().advance(0.3);
  EXPECT_EQ(alert->frame(), Rect(50, 184, 220, 200));
  EXPECT_DOUBLE_EQ(alert->alpha(), 0.9);
  alert.reset();  // the screen keeps it

  prompt.lock()->rightbtn()->simulateTap();
  // The order matters: the regional page is opened first and the short address second.
  EXPECT_EQ(urlsOpenedSince(before), (std::vector<std::string>{"https://apps.test/cn/app/sportscast/id123?mt=8",
                                                               "https://apps.test/app/id123"}));
  EXPECT_EQ(backdrop->superview(), nullptr);  // at once
  // The card outlives its backdrop, since it is released only after its closing animation has run.
  ASSERT_FALSE(prompt.expired());
  platform::RunLoop::main().advance(0.3);
  EXPECT_TRUE(prompt.expired());
  EXPECT_TRUE(host->subviews().empty());
}

TEST_F(AlertAndWebPageTest, TheCloseButtonOnlyClosesThePromptAndPromptsGoOverAModalScreen) {
  auto modal = std::make_shared<platform::ViewController>();
  root_->presentViewController(modal, false);
  const size_t before = platform::Application::sharedApplication().openedURLs().size();
  std::weak_ptr<VXAlertView> prompt = VXAlertView::showMessage("发现新版本", "新版本更流畅", "立即更新");
  ASSERT_FALSE(prompt.expired());
  // The prompt must join the presented controller's view. In the root's view it would lie beneath
  // the modal screen.
  EXPECT_EQ(prompt.lock()->superview(), modal->view());
  EXPECT_EQ(prompt.lock()->backimageView()->superview(), modal->view());

  platform::RunLoop::main().advance(0.3);
  prompt.lock()->closeButton()->simulateTap();
  platform::RunLoop::main().advance(0.3);
  EXPECT_TRUE(prompt.expired());
  EXPECT_TRUE(urlsOpenedSince(before).empty());
  EXPECT_TRUE(modal->view()->subviews().empty());
}

TEST_F(AlertAndWebPageTest, TheWebPageLoadsOnlyWebAddressesAndItsBackButtonDismissesIt) {
  // The scheme decides: http and https load, while file, javascript and text without a scheme do
  // not.
  struct Case {
    const char* url;
    bool loads;
  } cases[] = {
      {"https://news.test/article?id=7", true},
      {"http://news.test/a", true},
      {"file:///x", false},
      {"javascript:alert(document.cookie)", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<VXWebViewController>();
    page->setUrlString(c.url);
    root_->presentViewController(VXNavigationController::create(page), true);
    // The web view exists for refused addresses too; they show as an empty list of loads, not as a
    // missing view.
    ASSERT_TRUE(page->webView()) << c.url;
    EXPECT_EQ(page->webView()->loadedURLs(),
              c.loads ? std::vector<std::string>{c.url} : std::vector<std::string>{})
        << c.url;
    EXPECT_EQ(page->webView()->superview(), page->view());
    page->backButton()->simulateTap();
    // This has to hold right after the tap, because the next round presents a new page from the
    // same root.
    EXPECT_EQ(root_->presentedViewController(), nullptr) << c.url;
  }
}

}  // namespace
