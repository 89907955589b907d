/*
 * Tests the web view's address check, the image loader's handling of requests, and the alert
 * view's button numbers and callbacks. No network or user takes part: the tests call
 * finishRequests, failRequests or tapButtonAtIndex themselves and compare what was recorded. The
 * log sink, the shared loader and the list of visible alerts outlive a single test, so each test
 * that uses one puts it back in a known state.
 */
#include "platform/ui/web_view.h"

#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/image_loader.h"

namespace platform {
namespace {

TEST(WebViewTest, RecordsOnlyWellFormedHttpAndHttpsAddresses) {
  std::vector<std::string> lines;
  setLogSink([&](const std::string& line) { lines.push_back(line); });
  struct Case {
    const char* url;
    bool loads;
  } cases[] = {
      {"http://news.example.com/a/b.html?id=3&x=%E6%AF%94", true},
      {"HTTPS://example.com:8443/user/mbackpwd", true},
      {"javascript:alert(document.cookie)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/a", false},
      {"itms-apps://itunes.example.com/app/id1", false},
      {"http://", false},
      {"http://exa mple.com/", false},         // a space must be escaped
      {"http://example.com/\x01", false},      // a control byte
      {"http://example.com/%zz", false},       // a broken escape
      {"http://example.com/\xE6\xAF\x94", false},  // raw UTF-8 must be escaped
      {"", false},
      {"example.com/page", false},
  };
  auto web = std::make_shared<WebView>(Rect(0, 0, 320, 480));
  size_t taken = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(web->loadRequest(c.url), c.loads) << c.url;
    // The free function gives the same verdict without recording anything, so calling it here does
    // not disturb the count compared below.
    EXPECT_EQ(isLoadableWebURL(c.url), c.loads) << c.url;
    taken += c.loads ? 1 : 0;
  }
  // Two of the thirteen cases load, so the view must hold two addresses.
  EXPECT_EQ(web->loadedURLs().size(), taken);
  // The second case was the last one taken. The eleven refusals after it left it current, and its
  // upper-case scheme is kept as written.
  EXPECT_EQ(web->currentURL(), "HTTPS://example.com:8443/user/mbackpwd");
  ASSERT_FALSE(lines.empty());
  // Refusals name the scheme only, never the rest of the address.
  for (const auto& line : lines) EXPECT_EQ(line.find("cookie"), std::string::npos) << line;
  // The sink refers to the local vector, so it is detached before that vector goes out of scope.
  setLogSink(nullptr);
}

TEST(ImageLoaderTest, RecordsRequestsShowsPlaceholdersAndCompletesWhenTheTestSays) {
  auto& loader = ImageLoader::shared();
  loader.reset();
  auto placeholder = Image::imageWithSize(Size{50, 50});
  auto picture = Image::imageWithSize(Size{640, 320});
  auto view = std::make_shared<ImageView>();
  std::vector<std::string> done;
  const auto completion = [&](std::shared_ptr<Image> image, const std::optional<Error>& error, const std::string& url) {
    // An entry ends in " ?" when there is neither an error nor the expected picture, so a wrong
    // image shows up in the comparison of done below.
    done.push_back(url + (error ? " failed" : image == picture ? " ok" : " ?"));
  };

  loader.setImageWithURL(*view, "http://img.example.com/a.jpg", placeholder, ImageLoaderOptionLowPriority, completion);
  EXPECT_EQ(view->image(), placeholder);
  // A newer request for the same view replaces the pending one.
  loader.setImageWithURL(*view, "http://img.example.com/b.jpg", nullptr, 0, completion);
  // The second request has no placeholder, and that clears the one the first request had put in
  // the view.
  EXPECT_EQ(view->image(), nullptr);
  // The replaced request no longer counts as pending: finishing its address completes 0 requests
  // and leaves the view to b.jpg.
  EXPECT_EQ(loader.finishRequests("http://img.example.com/a.jpg", picture), 0u);
  EXPECT_EQ(loader.finishRequests("http://img.example.com/b.jpg", picture), 1u);
  EXPECT_EQ(view->image(), picture);

  auto button = std::make_shared<Button>();
  loader.setBackgroundImageWithURL(*button, "http://img.example.com/avatar.png", ControlStateNormal, placeholder, 0,
                                   completion);
  EXPECT_EQ(button->backgroundImageForState(ControlStateNormal), placeholder);
  loader.failRequests("http://img.example.com/avatar.png", Error("test", 404));
  // A failure leaves the placeholder in place instead of clearing the button's background.
  EXPECT_EQ(button->backgroundImageForState(ControlStateNormal), placeholder);

  // An address that is not http or https fails at once.
  loader.setImageWithURL(*view, "file:///etc/passwd", placeholder, 0, completion);
  EXPECT_EQ(view->image(), placeholder);

  // The replaced a.jpg has no entry, so its completion was not called, with or without an error.
  // The file address has one already, although nothing finished or failed it by hand.
  EXPECT_EQ(done, (std::vector<std::string>{"http://img.example.com/b.jpg ok", "http://img.example.com/avatar.png failed",
                                            "file:///etc/passwd failed"}));
  const auto requests = loader.requests();
  // The requests are kept in the order made, whatever became of them: a.jpg, b.jpg, the button's
  // avatar.png, then the refused file address. The indexes below rely on this.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].outcome, ImageLoader::Request::Outcome::Replaced);
  EXPECT_EQ(requests[0].options, ImageLoaderOptionLowPriority);
  EXPECT_EQ(requests[2].buttonState, ControlStateNormal);
  EXPECT_EQ(requests[3].outcome, ImageLoader::Request::Outcome::Failed);

  // A view that went away before the image came is left alone.
  auto gone = std::make_shared<ImageView>();
  loader.setImageWithURL(*gone, "http://img.example.com/c.jpg");
  gone.reset();
  // The result counts requests completed, not views changed, so it is 1 even though the view is
  // gone.
  EXPECT_EQ(loader.finishRequests("http://img.example.com/c.jpg", picture), 1u);
  loader.reset();
}

// Notes the alert's visibility at the moment of each callback, which lets the test tell a click
// reported while the alert is still up from a dismissal reported once it is down.
class AlertRecorder : public AlertViewDelegate {
 public:
  std::vector<std::string> calls;
  void alertViewClickedButtonAtIndex(AlertView& alert, int64_t index) override {
    calls.push_back("clicked " + alert.buttonTitleAtIndex(index) + " visible " + (alert.isVisible() ? "yes" : "no"));
  }
  void alertViewDidDismissWithButtonIndex(AlertView& alert, int64_t index) override {
    calls.push_back("dismissed " + std::to_string(index) + " visible " + (alert.isVisible() ? "yes" : "no"));
  }
};

TEST(AlertViewTest, ButtonsAreNumberedFromTheCancelButtonAndATapDismisses) {
  // The list of visible alerts is shared, and the counts below hold only when it starts empty.
  AlertView::dismissAllForTesting();
  auto delegate = std::make_shared<AlertRecorder>();
  auto alert = std::make_shared<AlertView>("", "使用3G/4G网络播放可能会产生额外费用", delegate, "取消播放",
                                           std::vector<std::string>{"继续播放"});
  // The cancel title takes index 0 and the other titles follow, so one of each makes two buttons
  // and 继续播放 is number 1.
  EXPECT_EQ(alert->numberOfButtons(), 2);
  EXPECT_EQ(alert->cancelButtonIndex(), 0);
  EXPECT_EQ(alert->buttonTitleAtIndex(1), "继续播放");
  EXPECT_FALSE(alert->tapButtonAtIndex(1));  // not shown yet
  alert->show();
  // Showing an alert that is already up must not list it twice.
  alert->show();
  ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
  // With two buttons, index 2 is one past the end. The tap is refused and the alert stays up, as
  // the next tap needs.
  EXPECT_FALSE(alert->tapButtonAtIndex(2));
  EXPECT_TRUE(alert->tapButtonAtIndex(1));
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"clicked 继续播放 visible yes", "dismissed 1 visible no"}));
  EXPECT_TRUE(AlertView::visibleAlerts().empty());

  auto plain = std::make_shared<AlertView>("", "评论不能为空", std::weak_ptr<AlertViewDelegate>(), "",
                                           std::vector<std::string>{"确定"});
  // Without a cancel button its index is -1 and the other titles are numbered from 0.
  EXPECT_EQ(plain->cancelButtonIndex(), -1);
  EXPECT_EQ(plain->buttonTitleAtIndex(0), "确定");
  plain->show();
  EXPECT_EQ(AlertView::visibleAlerts().front()->message(), "评论不能为空");
  // The alert has no delegate here, and a tap must still dismiss it.
  EXPECT_TRUE(plain->tapButtonAtIndex(0));
  EXPECT_TRUE(AlertView::visibleAlerts().empty());
}

}  // namespace
}  // namespace platform
