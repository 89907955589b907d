// Text input: the first responder, the simulated keyboard, text fields and
// text views with their delegates, and touches.
#include <gtest/gtest.h>

#include "platform/foundation/environment.h"
#include "platform/foundation/notification_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/button.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace platform {
namespace {

// Records the keyboard's notifications as "<name> <end frame height>".
class KeyboardLog {
 public:
  // The callbacks capture this, so the registration must not outlive the object; the destructor
  // removes all three by the same observer key.
  KeyboardLog() {
    for (const char* name : {Keyboard::kWillShowNotification, Keyboard::kWillHideNotification,
                             Keyboard::kWillChangeFrameNotification}) {
      NotificationCenter::defaultCenter().addObserver(this, name, nullptr, [this](const Notification& n) {
        const Rect end = Keyboard::frameEndFromUserInfo(n.userInfo);
        // Writes the part of the name after its last dot, then top edge and height of the end
        // frame, such as "willShow 352+216".
        events.push_back(n.name.substr(n.name.rfind('.') + 1) + " " + std::to_string(static_cast<int>(end.minY())) +
                         "+" + std::to_string(static_cast<int>(end.size.height)));
      });
    }
  }
  ~KeyboardLog() { NotificationCenter::defaultCenter().removeObserver(this); }
  // Empties the log as it reads it, so each check sees only what happened since the previous one.
  std::vector<std::string> take() { return std::exchange(events, {}); }
  std::vector<std::string> events;
};

class RecordingTextViewDelegate : public TextViewDelegate {
 public:
  std::vector<std::string> calls;
  // Each flag is the reply to one question. The question is logged before the reply, so refused
  // attempts show in calls as well.
  bool allowBegin = true, allowEnd = true, allowChange = true;

  bool textViewShouldBeginEditing(TextView&) override {
    calls.push_back("begin?");
    return allowBegin;
  }
  bool textViewShouldEndEditing(TextView&) override {
    calls.push_back("end?");
    return allowEnd;
  }
  bool textViewShouldChangeTextInRange(TextView&, const Range& range, const std::string& text) override {
    // The range refers to the text before the edit. For a deletion the replacement is empty and
    // the entry ends in a space.
    calls.push_back("change? " + std::to_string(range.location) + "," + std::to_string(range.length) + " " + text);
    return allowChange;
  }
  void textViewDidChange(TextView& view) override { calls.push_back("changed " + view.text()); }
  void textViewDidChangeSelection(TextView& view) override {
    calls.push_back("selection " + std::to_string(view.selectedRange().location));
  }
};

class TouchedScreen : public ViewController {
 public:
  std::vector<std::shared_ptr<View>> touched;
  // Records the view that was hit, not the one that handled the touch, so a test can tell which
  // view passed it on.
  void touchesBegan(const Touch& touch) override { touched.push_back(touch.view); }
};

class TextInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Screen::setMainScreen(ScreenInfo{320, 568, 2});
    window_->setRootViewController(screen_);
    // The screen's view has to be in a window before a test starts, since a view outside one
    // cannot become first responder.
    window_->makeKeyAndVisible();
    for (const auto& input : std::vector<std::shared_ptr<View>>{first_, second_, notes_}) screen_->view()->addSubview(input);
  }
  // The main screen is global state; left at 320 x 568 it would carry over into later tests.
  void TearDown() override { Screen::setMainScreen(ScreenInfo{}); }

  // Members are destroyed in reverse order, so simulated time, declared first, outlasts the
  // keyboard log, the window and the inputs.
  ScopedSimulatedTime time_;
  KeyboardLog keyboard_;
  std::shared_ptr<Window> window_ = std::make_shared<Window>(Rect(0, 0, 320, 568));
  std::shared_ptr<TouchedScreen> screen_ = std::make_shared<TouchedScreen>();
  std::shared_ptr<TextField> first_ = std::make_shared<TextField>(Rect(10, 10, 300, 40));
  std::shared_ptr<TextField> second_ = std::make_shared<TextField>(Rect(10, 60, 300, 40));
  std::shared_ptr<TextView> notes_ = std::make_shared<TextView>(Rect(10, 110, 300, 100));
};

TEST_F(TextInputTest, OneFirstResponderPerWindowAndTheKeyboardFollowsIt) {
  EXPECT_FALSE(Keyboard::shared().isVisible());
  ASSERT_TRUE(first_->becomeFirstResponder());
  EXPECT_TRUE(first_->isFirstResponder());
  EXPECT_EQ(window_->firstResponder(), first_);
  // The keyboard sits at the bottom of the 568-high screen: 568 - 216 = 352.
  EXPECT_EQ(keyboard_.take(), (std::vector<std::string>{"willShow 352+216"}));

  ASSERT_TRUE(second_->becomeFirstResponder());  // the keyboard stays up
  EXPECT_FALSE(first_->isFirstResponder());
  // Moving the role from one field to another neither hides nor shows the keyboard, so nothing is
  // posted.
  EXPECT_TRUE(keyboard_.take().empty());

  Keyboard::shared().setHeight(260);
  // A new height while the keyboard is up moves its top edge to 568 - 260 = 308.
  EXPECT_EQ(keyboard_.take(), (std::vector<std::string>{"willChangeFrame 308+260"}));
  EXPECT_EQ(Keyboard::shared().frame(), Rect(0, 308, 320, 260));

  EXPECT_TRUE(screen_->view()->endEditing(false));
  EXPECT_FALSE(window_->firstResponder());
  // The end frame of a hide starts at 568, just below the screen, and keeps the height.
  EXPECT_EQ(keyboard_.take(), (std::vector<std::string>{"willHide 568+260"}));
  // Also puts the height back to 216, which the last check of this test counts on.
  Keyboard::shared().setHeight(216);  // down: no notification
  EXPECT_TRUE(keyboard_.take().empty());

  // Views outside a window, plain views and disabled fields cannot take the role.
  auto loose = std::make_shared<TextField>();
  EXPECT_FALSE(loose->becomeFirstResponder());
  auto plain = std::make_shared<View>();
  screen_->view()->addSubview(plain);
  EXPECT_FALSE(plain->becomeFirstResponder());
  second_->setEnabled(false);
  EXPECT_FALSE(second_->becomeFirstResponder());

  // A first responder that leaves the window gives the role up.
  ASSERT_TRUE(first_->becomeFirstResponder());
  first_->removeFromSuperview();
  EXPECT_FALSE(window_->firstResponder());
  EXPECT_FALSE(Keyboard::shared().isVisible());
  // Removing the field is enough to hide the keyboard; nobody resigned explicitly.
  EXPECT_EQ(keyboard_.take(), (std::vector<std::string>{"willShow 352+216", "willHide 568+216"}));
}

TEST_F(TextInputTest, TextViewsAskTheirDelegateAndReportEachEditInOrder) {
  auto delegate = std::make_shared<RecordingTextViewDelegate>();
  notes_->setDelegate(delegate);
  std::vector<std::string> posted;
  // Registered for notes_ alone. The callback writes to a local vector, so it has to be removed
  // before the test returns.
  NotificationCenter::defaultCenter().addObserver(this, TextView::kTextDidChangeNotification, notes_.get(),
                                                  [&](const Notification& n) {
                                                    posted.push_back(n.objectAs<TextView>()->text());
                                                  });
  delegate->allowBegin = false;
  EXPECT_FALSE(notes_->becomeFirstResponder());
  EXPECT_FALSE(notes_->simulateType("x"));  // not first responder
  delegate->allowBegin = true;
  ASSERT_TRUE(notes_->becomeFirstResponder());
  // Drops the "begin?" entries so that the next comparison holds only the typing.
  delegate->calls.clear();

  EXPECT_TRUE(notes_->simulateType("a😀"));
  // Each key runs through question, selection, change in that order. The emoji is two UTF-16
  // units, so the cursor goes from 1 to 3.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"change? 0,0 a", "selection 1", "changed a", "change? 1,0 😀",
                                                       "selection 3", "changed a😀"}));
  EXPECT_EQ(posted, (std::vector<std::string>{"a", "a😀"}));
  delegate->calls.clear();
  EXPECT_TRUE(notes_->simulateDeleteBackward());  // the emoji goes whole
  // The range is {1, 2}: both halves of the surrogate pair go in one deletion.
  EXPECT_EQ(delegate->calls.front(), "change? 1,2 ");
  EXPECT_EQ(notes_->text(), "a");
  EXPECT_TRUE(notes_->simulatePaste("bcd"));
  EXPECT_EQ(notes_->text(), "abcd");
  // Selects "bc" in "abcd"; the next key replaces the selection and leaves "aXd".
  notes_->setSelectedRange(Range{1, 2});
  EXPECT_TRUE(notes_->simulateType("X"));
  EXPECT_EQ(notes_->text(), "aXd");

  delegate->allowChange = false;
  // Return in a text view is an ordinary edit that inserts a newline, so the change question can
  // refuse it.
  EXPECT_FALSE(notes_->simulateReturn());
  EXPECT_EQ(notes_->text(), "aXd");
  delegate->allowChange = true;
  notes_->setText("");
  notes_->setEnablesReturnKeyAutomatically(true);
  EXPECT_FALSE(notes_->simulateReturn());  // the return key is off without text
  EXPECT_TRUE(notes_->simulateType("y"));
  EXPECT_TRUE(notes_->simulateReturn());
  EXPECT_EQ(notes_->text(), "y\n");

  delegate->allowEnd = false;
  // An ordinary resign respects the delegate's refusal, while the forced endEditing below goes
  // through although allowEnd is still false.
  EXPECT_FALSE(notes_->resignFirstResponder());
  EXPECT_TRUE(notes_->isFirstResponder());
  EXPECT_TRUE(notes_->endEditing(true));  // forced
  EXPECT_FALSE(notes_->isFirstResponder());
  NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(TextInputTest, TextFieldsRefuseEditsAndReturnThroughTheirDelegate) {
  class Refusing : public TextFieldDelegate {
   public:
    std::vector<std::string> replacements;
    int returns = 0;
    bool textFieldShouldChangeCharactersInRange(TextField&, const Range&, const std::string& text) override {
      replacements.push_back(text);
      // Refuses only this one replacement, so keys before and after it show whether typing goes on
      // past a refusal.
      return text != "x";
    }
    bool textFieldShouldReturn(TextField&) override {
      ++returns;
      return false;
    }
  };
  auto delegate = std::make_shared<Refusing>();
  first_->setDelegate(delegate);
  first_->setPlaceholder(std::string("请输入"));
  first_->setClearButtonMode(TextFieldViewMode::WhileEditing);
  first_->setLeftView(std::make_shared<View>(Rect(0, 0, 10, 1)));
  // Always makes the view show before editing has begun, which is checked before the field becomes
  // first responder.
  first_->setLeftViewMode(TextFieldViewMode::Always);
  EXPECT_TRUE(first_->isPlaceholderShown());
  EXPECT_TRUE(first_->isLeftViewShown());

  ASSERT_TRUE(first_->becomeFirstResponder());
  EXPECT_FALSE(first_->simulateType("axb"));  // one key refused
  EXPECT_EQ(first_->text(), "ab");
  // The delegate was asked about "b" as well, so a refused key does not end the typing.
  EXPECT_EQ(delegate->replacements, (std::vector<std::string>{"a", "x", "b"}));
  EXPECT_TRUE(first_->isClearButtonShown());
  EXPECT_FALSE(first_->isPlaceholderShown());
  EXPECT_TRUE(first_->simulateDeleteBackward());
  EXPECT_EQ(first_->text(), "a");
  // False is the delegate's own reply here, and the counter below shows that it was asked once.
  EXPECT_FALSE(first_->simulateReturn());
  EXPECT_EQ(delegate->returns, 1);
  EXPECT_EQ(first_->text(), "a");  // no newline in a field
  first_->resignFirstResponder();
  // The text is still "a", so the button disappears because editing ended and not because the
  // field is empty.
  EXPECT_FALSE(first_->isClearButtonShown());
  first_->setText("");
  // The field has resigned as well as being emptied, so no edit could be accepted.
  EXPECT_FALSE(first_->simulateDeleteBackward());
}

TEST_F(TextInputTest, TouchesReachTheViewHitThenItsScreen) {
  auto card = std::make_shared<View>(Rect(0, 300, 320, 200));
  auto button = Button::buttonWithType(ButtonType::Custom);
  // The button is placed in the card's coordinates; in the window it covers y 300 to 350, which is
  // where the touch at (10, 310) lands.
  button->setFrame(Rect(0, 0, 50, 50));
  card->addSubview(button);
  screen_->view()->addSubview(card);

  EXPECT_TRUE(touchAtPoint(*window_, Point{100, 400}));  // on the card
  // y 250 lies between the text view, which ends at 210, and the card, which starts at 300, so
  // only the root view is hit.
  EXPECT_TRUE(touchAtPoint(*window_, Point{100, 250}));  // on the screen's root view
  EXPECT_TRUE(touchAtPoint(*window_, Point{10, 310}));   // a button takes its touch
  // Three touches but two records: the button kept its own, while the card and the root view let
  // theirs go on to the screen.
  ASSERT_EQ(screen_->touched.size(), 2u);
  EXPECT_EQ(screen_->touched[0], card);
  EXPECT_EQ(screen_->touched[1], screen_->view());

  // The text view covers x 10 to 310 and y 110 to 210. It handles the touch itself, so the
  // screen's count stays at two.
  EXPECT_TRUE(touchAtPoint(*window_, Point{20, 130}));  // a text view begins editing
  EXPECT_TRUE(notes_->isFirstResponder());
  EXPECT_EQ(screen_->touched.size(), 2u);
  Touch touch{card, Point{100, 400}};
  // The card starts at (0, 300) in the window, so (100, 400) becomes (100, 100) inside it.
  EXPECT_EQ(touch.locationInView(card.get()), (Point{100, 100}));
}

}  // namespace
}  // namespace platform
