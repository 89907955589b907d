/*
 * Checks the error overlay and the diagnostics panel on their own, without a player around them.
 * Each test builds one view, drives it with simulated taps and reads back frames, texts and the
 * links the application was asked to open. The application and the main bundle's settings are
 * shared by the whole process, so the fixture puts them back around each test. A log line is
 * written with play_log_file, and the main loop runs before the log is read again.
 */
#include "app/playback/vx_player_error_view.h"

#include <gtest/gtest.h>

#include "app/playback/play_log.h"
#include "app/playback/playback_test_support.h"
#include "platform/app/application.h"
#include "platform/foundation/environment.h"
#include "platform/net/url.h"
#include "platform/ui/window.h"

namespace {

using platform::Rect;
using platform::Value;

// The overlay keeps a weak pointer to its delegate, so a test must hold the shared pointer to this
// target for as long as it expects clicks to arrive.
class RecordingReplayTarget : public VXPlayerErrorViewDelegate {
 public:
  int clicks = 0;
  void replayerClick() override { ++clicks; }
};

class PlayerPanelsTest : public playback_test::PlaybackTest {
 protected:
  PlayerPanelsTest() { platform::Application::sharedApplication().resetForTesting(); }
  // The mail test stores recipients in the main bundle. Without the empty dictionary set here they
  // would still be there for whichever test runs next.
  ~PlayerPanelsTest() override {
    platform::Application::sharedApplication().resetForTesting();
    platform::Bundle::mainBundle().setInfoDictionary(Value::object());
  }
};

TEST_F(PlayerPanelsTest, ErrorOverlayShowsItsTextAndSendsReplayOnlyToItsDelegate) {
  auto overlay = VXPlayerErrorView::create(Rect(87.5, 60, 200, 60));
  EXPECT_EQ(overlay->backgroundColor(), platform::Color::clearColor());
  const auto& label = overlay->errorLabel();
  EXPECT_EQ(label->text(), "视频加载失败，请稍候重试");
  // Frames inside the overlay are in its own coordinates, so its origin of (87.5, 60) does not
  // show here. The label takes the lowest 20 of the 60 points.
  EXPECT_EQ(label->frame(), Rect(0, 40, 200, 20));
  EXPECT_EQ(label->font().pointSize, 10);
  EXPECT_EQ(label->textColor(), platform::Color::whiteColor());
  EXPECT_EQ(label->textAlignment(), platform::TextAlignment::Center);
  overlay->setErrorText("暂时无法获取视频，请稍后再试");
  EXPECT_EQ(label->text(), "暂时无法获取视频，请稍后再试");

  // The replay button starts hidden; shown, a tap reaches the delegate, and
  // it is the only part of the overlay that takes touches.
  const auto& replay = overlay->replayButton();
  EXPECT_TRUE(replay->isHidden());
  EXPECT_FALSE(replay->simulateTap());
  overlay->hideReplayButton(false);
  EXPECT_TRUE(replay->simulateTap());  // no delegate: nothing happens
  auto target = std::make_shared<RecordingReplayTarget>();
  overlay->setDelegate(target);
  // This tap goes through the overlay's hitTest, while simulateTap acts on the button directly, so
  // both ways in are covered.
  EXPECT_TRUE(platform::tapAtPoint(*overlay, replay->center()));
  EXPECT_EQ(target->clicks, 1);
  // The point lies on the label, which covers y 40 to 60. A null result lets the touch go on to
  // the views below.
  EXPECT_EQ(overlay->hitTest(platform::Point{100, 50}), nullptr);
  target.reset();
  overlay->replay();  // a delegate that is gone hears nothing, and nothing breaks
}

TEST_F(PlayerPanelsTest, DiagnosticsPanelLaysOutItsBoxAndShowsTodaysLog) {
  auto window = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  window->makeKeyAndVisible();
  auto panel = VXPlayerShowErrorView::create(Rect(0, 0, 320, 568));
  window->addSubview(panel);
  ASSERT_EQ(panel->subviews().size(), 2u);
  const auto& dimming = panel->subviews().front();
  EXPECT_EQ(dimming->frame(), Rect(0, 0, 320, 568));
  EXPECT_EQ(dimming->backgroundColor(), platform::Color::blackColor().colorWithAlphaComponent(0.3f));
  // The box is centred in the panel: (320 - 250) / 2 = 35 and (568 - 200) / 2 = 184.
  EXPECT_EQ(panel->contentView()->frame(), Rect(35, 184, 250, 200));
  EXPECT_EQ(panel->cancelButton()->frame(), Rect(2, 2, 122, 20));
  EXPECT_EQ(panel->cancelButton()->currentTitle(), "取消");
  // Two buttons of 122 with gaps of 2 fill the box: 2 + 122 + 2 + 122 + 2 = 250. The text view
  // starts below them at 2 + 20 + 2 = 24.
  EXPECT_EQ(panel->mailButton()->frame(), Rect(126, 2, 122, 20));
  EXPECT_EQ(panel->mailButton()->currentTitle(), "发邮件");
  EXPECT_EQ(panel->showTextView()->frame(), Rect(2, 24, 246, 174));
  EXPECT_FALSE(panel->showTextView()->isEditable());
  EXPECT_EQ(panel->showTextView()->font().pointSize, 15);

  // No log today: the text stays empty.
  panel->updateLogText();
  EXPECT_EQ(panel->showTextView()->text(), "");
  play_log_file("［error］ 播放失败 无网络");
  platform::RunLoop::main().runUntilIdle();
  panel->updateLogText();
  EXPECT_EQ(panel->showTextView()->text(), *read_today_play_log());
  EXPECT_NE(panel->showTextView()->text().find("［error］ 播放失败 无网络"), std::string::npos);

  EXPECT_TRUE(panel->cancelButton()->simulateTap());
  EXPECT_EQ(panel->superview(), nullptr);
  EXPECT_TRUE(platform::Application::sharedApplication().openedURLs().empty());
}

TEST_F(PlayerPanelsTest, MailLinkCarriesTheSettingsRecipientsAndTheEscapedLog) {
  // No recipients by default, and "(null)" for a day without a log.
  EXPECT_EQ(VXPlayerShowErrorView::mailLink(std::nullopt),
            "mailto:?cc=&subject=%E6%92%AD%E6%94%BE%E5%99%A8%E6%8A%A5%E9%94%99&body=%3Cb%3E%28null%29%3C%2Fb%3E%20body%21");

  Value info = Value::object();
  Value copies = Value::array();
  copies.append("qa@example.invalid");
  copies.append("");  // empty and non-text entries are left out
  copies.append(7);
  copies.append("dev@example.invalid");
  // One setting is plain text and the other an array, so both accepted forms are read in one link.
  info.set("PlayerLogMailTo", "support@example.invalid");
  info.set("PlayerLogMailCc", copies);
  platform::Bundle::mainBundle().setInfoDictionary(info);
  play_log_file("a&b=c #1 ?x");
  platform::RunLoop::main().runUntilIdle();

  auto window = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  window->makeKeyAndVisible();
  auto panel = VXPlayerShowErrorView::create(Rect(0, 0, 320, 568));
  window->addSubview(panel);
  EXPECT_TRUE(panel->mailButton()->simulateTap());
  EXPECT_EQ(panel->superview(), nullptr);
  const auto opened = platform::Application::sharedApplication().openedURLs();
  ASSERT_EQ(opened.size(), 1u);
  const std::string& link = opened[0];
  const std::string head = "mailto:support@example.invalid?cc=qa@example.invalid,dev@example.invalid"
                           "&subject=%E6%92%AD%E6%94%BE%E5%99%A8%E6%8A%A5%E9%94%99&body=";
  // Searching backwards from position 0 can match just at the start, which makes this a test for a
  // prefix.
  ASSERT_EQ(link.rfind(head, 0), 0u) << link;
  // The body is one field: the log's own "&", "=", "#" and "?" are escaped.
  const std::string body = link.substr(head.size());
  EXPECT_EQ(body.find_first_of("&=#? "), std::string::npos) << body;
  EXPECT_EQ(platform::percentDecode(body), "<b>" + *read_today_play_log() + "</b> body!");
}

}  // namespace
