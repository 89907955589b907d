// The comment bar in a host screen inside a navigation controller, with the
// simulated keyboard, on simulated time and a 320 x 568 screen.
#include <gtest/gtest.h>

#include <functional>

#include "app/social/vx_sport_reviews.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_alert_view.h"
#include "app/views/vx_globle_variate.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"

namespace {

using platform::Rect;

// Keeps the calls in one list, so tests can check their order and the absence of others as well as
// their presence. The two flags stand for optional delegate methods and can be switched during a
// test to see which one the bar picks.
class RecordingBarHost : public VXSportReviewsDelegate {
 public:
  std::vector<std::string> calls;
  bool pauses = true;
  bool plays = true;

  // The text is copied at the moment of the call, so later changes to the text view do not alter
  // the record. It is not trimmed: three spaces and 好球 are recorded as "push " followed by those
  // same five characters.
  void pushBtnClick(platform::TextView& textView) override { calls.push_back("push " + textView.text()); }
  void hideView() override { calls.push_back("hideView"); }
  bool respondsToPauseNewsPlay() const override { return pauses; }
  void pauseNewsPlay() override { calls.push_back("pauseNewsPlay"); }
  bool respondsToPlayPause() const override { return plays; }
  void playPause() override { calls.push_back("playPause"); }
};

// The bar is added to the host's view, while the dimmed area of the open bar is added to the
// navigation controller's view. That is why the host sits inside a real navigation controller and
// a window, and why there are two height helpers.
class CommentBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
  }

  // A bar built into the host the way the hosts do, observing the keyboard.
  std::shared_ptr<VXSportReviews> build(bool reviewsPage, bool barHidden, bool player) {
    // The views are built before the keyboard is observed, so a keyboard notification finds a bar
    // that it can lay out. Without the observer the bar would not follow the keyboard.
    auto bar = VXSportReviews::create();
    bar->textViewShowView(host_, delegate_, reviewsPage, barHidden, player);
    bar->addKeyBoardNSNotification();
    return bar;
  }
  // Read from the view on each call and not written as a number, because the host's view need not
  // be as tall as the screen. Bar frames are measured against H(), the dimmed area against N().
  double H() const { return host_->view()->frame().size.height; }
  double N() const { return navigation_->view()->frame().size.height; }
  static void settle() { platform::RunLoop::main().advance(0.3); }
  static std::string counter(const VXSportReviews& bar) { return bar.sizeLabel()->text(); }

  views_test::PhoneScreen phone_;
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> host_ = std::make_shared<platform::ViewController>();
  std::shared_ptr<platform::NavigationController> navigation_ =
      std::make_shared<platform::NavigationController>(host_);
  std::shared_ptr<RecordingBarHost> delegate_ = std::make_shared<RecordingBarHost>();
};

TEST_F(CommentBarTest, CollapsedAndExpandedLayouts) {
  struct Row {
    const char* name;
    bool reviewsPage, barHidden, player;
    double fieldWidth;
    std::optional<Rect> talk;  // nothing: hidden
  };
  const double W = 320;
  // The widths follow from what stands to the right of the field, which starts at x = 5. With a
  // player it is 245 wide and ends at 250, the talk button runs from 257.5 to 296, and the arrow
  // from 302 to 313. Without a player it ends at 264 and the button runs from 271.5 to 310. On the
  // comment page it reaches 315 with no button beside it.
  const std::vector<Row> rows = {
      {"comment page", true, false, false, W - 10, std::nullopt},
      {"with a player", false, false, true, W - 75, Rect(W - 62.5, 7.5, 38.5, 35)},
      {"without a player", false, false, false, W - 61, Rect(W - 48.5, 7.5, 38.5, 35)},
      {"player, bar hidden", false, true, true, W - 75, Rect(W - 62.5, 7.5, 38.5, 35)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bar = build(row.reviewsPage, row.barHidden, row.player);
    // The bar is 50 high in both cases. With barHidden its top is at H() - 94, which leaves 44
    // points free below it.
    EXPECT_EQ(bar->mBackView()->frame(), Rect(0, H() - (row.barHidden ? 94 : 50), W, 50));
    EXPECT_EQ(bar->mBackView()->superview(), host_->view());
    EXPECT_EQ(bar->bgimageview()->frame(), Rect(0, 0, W, 50));
    EXPECT_EQ(bar->mSecondaryBackView()->frame(), Rect(5, 7.5, row.fieldWidth, 35));
    EXPECT_EQ(bar->mTextView()->frame(), Rect(7, 1, row.fieldWidth - 11, 34));
    // The button covers the whole field, so a tap on the collapsed bar reaches it and not the text
    // view. It has to be hidden once the bar is open, or it would block the typing.
    EXPECT_EQ(bar->unloginButton()->frame(), Rect(0, 0, row.fieldWidth, 35));
    EXPECT_EQ(bar->mTalkBtn()->isHidden(), !row.talk);
    if (row.talk) {
      EXPECT_EQ(bar->mTalkBtn()->frame(), *row.talk);
    }
    EXPECT_EQ(bar->upBtn() != nullptr, row.player);
    if (row.player) {
      EXPECT_EQ(bar->upBtn()->frame(), Rect(W - 18, 22, 11, 6));
    }
    EXPECT_TRUE(bar->isPlaceholderShown());
    EXPECT_EQ(bar->mTextView()->returnKeyType(), platform::ReturnKeyType::Send);

    bar->showkeyboard();
    ASSERT_TRUE(bar->isTop());
    EXPECT_TRUE(bar->mTextView()->isFirstResponder());
    EXPECT_TRUE(bar->unloginButton()->isHidden());
    settle();
    // The keyboard takes 216 points and the open bar sits right on top of it, 130 high. barHidden
    // no longer matters here: the 44-point gap applies to the collapsed bar.
    EXPECT_EQ(bar->mBackView()->frame(), Rect(0, H() - 216 - 130, W, 130));
    EXPECT_EQ(bar->bgimageview()->frame(), Rect(0, 0, W, 130));
    EXPECT_EQ(bar->mSecondaryBackView()->frame(), Rect(5, 10, W - 10, 70));
    EXPECT_EQ(bar->mTextView()->frame(), Rect(7, 1, W - 21, 68));
    EXPECT_EQ(bar->mTalkBtn()->frame(), Rect(W - 75, 90, 65, 30));
    EXPECT_FALSE(bar->mTalkBtn()->isHidden());
    EXPECT_EQ(bar->mTalkBtn()->titleForState(platform::ControlStateNormal), "发表");
    EXPECT_EQ(bar->sizeLabel()->frame(), Rect(10, 90, 105, 30));
    EXPECT_FALSE(bar->sizeLabel()->isHidden());
    if (row.player) {
      EXPECT_TRUE(bar->upBtn()->isHidden());
    }
    ASSERT_TRUE(bar->mHiddeView());
    EXPECT_FALSE(bar->mHiddeView()->isHidden());
    EXPECT_EQ(bar->mHiddeView()->superview(), navigation_->view());

    // Collapsing is driven by the loss of focus and not by a call on the bar, so this also covers
    // a keyboard that is dismissed from elsewhere. The run loop has to turn before the frames are
    // read.
    bar->mTextView()->resignFirstResponder();
    platform::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(bar->isTop());
    EXPECT_FALSE(bar->mHiddeView());
    EXPECT_EQ(bar->mBackView()->frame(), Rect(0, H() - (row.barHidden ? 94 : 50), W, 50));
    // This height does not return to the 34 of the freshly built bar: it becomes 28 on the comment
    // page and 33 elsewhere.
    EXPECT_EQ(bar->mTextView()->frame().size.height, row.reviewsPage ? 28 : 33);
    EXPECT_EQ(bar->mTalkBtn()->isHidden(), !row.talk);
    if (row.talk) {
      EXPECT_EQ(bar->mTalkBtn()->frame(), *row.talk);
      EXPECT_EQ(bar->mTalkBtn()->titleForState(platform::ControlStateNormal), "");
    }
    EXPECT_FALSE(bar->unloginButton()->isHidden());
    EXPECT_TRUE(bar->isPlaceholderShown());
    // The rows share one host and one navigation view, so a bar has to be taken out before the
    // next is built.
    bar->removeFromSuper();
  }
}

TEST_F(CommentBarTest, TheDimmedAreaFollowsTheKeyboardAndATapOnItKeepsTheText) {
  auto bar = build(false, false, false);
  bar->showkeyboard();
  settle();
  EXPECT_EQ(bar->mHiddeView()->frame(), Rect(0, 0, 320, N() - 382));  // 252 at the least
  // The area stops above the 130-point bar and the keyboard, for which at least 252 points are
  // reserved. The default 216 is below that, giving 252 + 130 = 382, while 260 is above it, giving
  // 260 + 130 = 390.
  platform::Keyboard::shared().setHeight(260);
  EXPECT_EQ(bar->mHiddeView()->frame(), Rect(0, 0, 320, N() - 390));

  ASSERT_TRUE(bar->mTextView()->simulateType("好球"));
  // 140 units are allowed and two are used.
  EXPECT_EQ(counter(*bar), "还可输入138字");
  EXPECT_TRUE(bar->mTalkBtn()->isEnabled());
  auto cover = std::dynamic_pointer_cast<platform::Button>(bar->mHiddeView()->subviews().at(0));
  ASSERT_TRUE(cover);
  cover->simulateTap();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"hideView"}));
  EXPECT_FALSE(bar->isTop());
  EXPECT_EQ(bar->mTextView()->text(), "好球");  // kept for next time
  EXPECT_FALSE(bar->isPlaceholderShown());
  EXPECT_FALSE(bar->isHideView());

  // Reopened, it still holds the text; emptied and dismissed, the
  // placeholder comes back.
  bar->showkeyboard();
  settle();
  EXPECT_EQ(bar->mTextView()->text(), "好球");
  EXPECT_TRUE(bar->mTalkBtn()->isEnabled());
  EXPECT_TRUE(bar->mTextView()->simulateDeleteBackward());
  EXPECT_TRUE(bar->mTextView()->simulateDeleteBackward());
  EXPECT_FALSE(bar->mTalkBtn()->isEnabled());
  // Closing through the bar's own method ends the same way as a tap on the dimmed area, but now
  // the text is empty, so the placeholder returns.
  bar->hideView();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(bar->isPlaceholderShown());
}

TEST_F(CommentBarTest, ReturnSendsRealTextOnlyAndKeepsItUntilItIsPosted) {
  auto bar = build(false, false, true);
  bar->showkeyboard();
  settle();
  ASSERT_TRUE(bar->mTextView()->simulateType("   "));
  EXPECT_FALSE(bar->mTextView()->simulateReturn());  // three spaces: nothing
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(bar->mTextView()->isFirstResponder());
  EXPECT_TRUE(delegate_->calls.empty());
  EXPECT_EQ(bar->mTextView()->text(), "   ");

  ASSERT_TRUE(bar->mTextView()->simulateType("好球"));
  EXPECT_FALSE(bar->mTextView()->simulateReturn());  // the newline itself is refused
  EXPECT_FALSE(bar->mTextView()->isFirstResponder());
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"push    好球"}));
  EXPECT_FALSE(bar->isSend());
  // Sent, not yet posted: the words stay.
  EXPECT_FALSE(bar->isPlaceholderShown());
  EXPECT_EQ(bar->mTextView()->text(), "   好球");

  // A success for another text, or while the bar is open for writing,
  // leaves what the bar holds; for its text, collapsed, the placeholder
  // comes back.
  bar->commentPosted("好球");
  EXPECT_EQ(bar->mTextView()->text(), "   好球");
  bar->showkeyboard();
  settle();
  bar->commentPosted("   好球");
  EXPECT_EQ(bar->mTextView()->text(), "   好球");
  bar->hideView();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(bar->mTextView()->text(), "   好球");
  bar->commentPosted("   好球");
  EXPECT_TRUE(bar->isPlaceholderShown());
  // The placeholder is ordinary text in the same text view. isPlaceholderShown() is what tells it
  // apart from a user's own words.
  EXPECT_EQ(bar->mTextView()->text(), "写评论");
  // Sending collapsed the bar without a hideView call. The single one recorded comes from closing
  // the reopened bar, and the success reports added nothing.
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"push    好球", "hideView"}));
}

TEST_F(CommentBarTest, TheTextKeepsTo140UnitsAndTakesNoEmoji) {
  auto bar = build(true, false, false);
  bar->showkeyboard();
  settle();
  auto text = bar->mTextView();
  std::string full;
  // Each 一 is one UTF-16 unit but three UTF-8 bytes, so the 420 bytes built here fill the limit
  // exactly. Counting bytes would cut the text far too early.
  for (int i = 0; i < 140; ++i) full += "一";
  ASSERT_TRUE(text->simulatePaste(full));
  EXPECT_EQ(counter(*bar), "还可输入0字");
  EXPECT_FALSE(text->simulateType("二"));  // only deletions now
  EXPECT_TRUE(text->simulateDeleteBackward());
  EXPECT_EQ(counter(*bar), "还可输入1字");
  EXPECT_TRUE(text->simulateType("二"));
  // Selecting one unit first makes the insertion a replacement: 140 - 1 + 1 = 140 stays within the
  // limit, whereas plain typing at 140 was refused above.
  text->setSelectedRange(platform::Range{0, 1});
  EXPECT_TRUE(text->simulateType("三"));  // one replaced unit is still taken
  EXPECT_EQ(platform::utf16Length(text->text()), 140u);

  // Too long in one go: cut at 140 on the selection change, never through a
  // surrogate pair.
  text->setText(std::string(139, 'a'));
  // 139 + 2 = 141, one too many, so the b stays and the c is dropped.
  ASSERT_TRUE(text->simulatePaste("bc"));
  EXPECT_EQ(text->text(), std::string(139, 'a') + "b");
  text->setText(std::string(139, 'a'));
  // This also comes to 141, but a cut at 140 would keep half of the character. The whole pair goes
  // and 139 units remain.
  ASSERT_TRUE(text->simulatePaste("\xF0\xA0\x80\x80"));  // U+20000, two units
  EXPECT_EQ(text->text(), std::string(139, 'a'));

  // A pasted emoji goes with everything after it; the emoji keyboard types
  // nothing, not even a deletion.
  text->setText("ab");
  // The c before the first emoji is kept, while the d and e after it are lost together with both
  // emoji, so "ab" becomes "abc".
  ASSERT_TRUE(text->simulatePaste("c😀d🎉e"));
  EXPECT_EQ(text->text(), "abc");
  EXPECT_EQ(text->textColor(), platform::Color::blackColor());
  platform::Keyboard::shared().setPrimaryLanguage("emoji");
  EXPECT_FALSE(text->simulateType("x"));
  EXPECT_FALSE(text->simulateDeleteBackward());
  EXPECT_EQ(text->text(), "abc");
}

TEST_F(CommentBarTest, TheBadgeShowsCountsAndTheControlsShowTheUpgradePrompt) {
  auto bar = build(false, false, true);
  // A zero count creates no badge at all, so the pointer is still null. Callers have to check it
  // before they use the badge.
  bar->showReviesNumber(true, "0");
  EXPECT_FALSE(bar->numberImageView());  // nothing to show
  bar->showReviesNumber(true, "12");
  ASSERT_TRUE(bar->numberImageView());
  EXPECT_EQ(bar->numberLabel()->text(), "12");
  const Rect badge = bar->numberImageView()->frame();
  // 296 is also the right edge of the talk button in the layout with a player, so the badge lines
  // up with it.
  EXPECT_EQ(badge.maxX(), 320 - 24);
  EXPECT_EQ(badge.minY(), 3);
  EXPECT_EQ(badge.size.height, 12);
  // 1500 is over three digits and is shown as "999+", whereas 12 was shown as it is.
  bar->showReviesNumber(true, "1500");
  EXPECT_EQ(bar->numberLabel()->text(), "999+");
  bar->showReviesNumber(true, "0");
  EXPECT_EQ(bar->numberLabel()->text(), "999+");  // unchanged
  // With false as the first argument both the badge and the arrow are hidden, and the count of 5
  // does not bring them back.
  bar->showReviesNumber(false, "5");
  EXPECT_TRUE(bar->numberImageView()->isHidden());
  EXPECT_TRUE(bar->upBtn()->isHidden());
  bar->refreshUpButton();
  EXPECT_TRUE(bar->upBtn()->isSelected());

  // The controls pause the host's video first, then prompt (offline: the
  // fixed texts at once).
  VXGlobleVariate::sharedInstance().setNetworkStatus(VXGlobleVariate::kNetworkNone);
  // Looks only at direct subviews of the navigation view, which is where the prompt is added.
  // Earlier prompts are left in place, so the second tap is expected to bring the count to 2.
  const auto alerts = [&] {
    size_t n = 0;
    for (const auto& v : navigation_->view()->subviews()) n += std::dynamic_pointer_cast<VXAlertView>(v) ? 1 : 0;
    return n;
  };
  bar->unloginButton()->simulateTap();
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"pauseNewsPlay"}));
  EXPECT_EQ(alerts(), 1u);
  // While the host offers both methods, pauseNewsPlay() is the one called. Withdrawing it makes
  // the bar fall back to playPause(). The two are not called together, as the list of two entries
  // after two taps shows.
  delegate_->pauses = false;
  bar->mTalkBtn()->simulateTap();
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{"pauseNewsPlay", "playPause"}));
  EXPECT_EQ(alerts(), 2u);
  EXPECT_FALSE(bar->isTop());  // the keyboard never came up
}

}  // namespace
