/*
 * Lets the user edit a prepared post and sends it through the sharing service's web interface. The
 * content has to be set before the view loads, since viewDidLoad copies it into the text view and
 * the counter. From then on edits pass the delegate check, and the change notification updates the
 * counter. Sending goes from doneButtonTouched to shareWebTypeContent, whose report comes back
 * through the main loop and on success ends in dismissSelfView. Callbacks hold the screen weakly,
 * so a late report finds it gone and leaves it alone.
 */
#include "app/social/vx_share_input_view_controller.h"

#include "app/social/share_link_settings.h"
#include "app/social/social_sign_in_settings.h"
#include "app/social/vx_share_view_controller.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/social_service.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/format.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/text.h"
#include "platform/ui/toast.h"

using platform::Rect;

VXShareInputViewController::~VXShareInputViewController() {
  // The observer was registered under this raw pointer, so it has to go before the object does.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

std::string VXShareInputViewController::counterText(size_t length) {
  // Signed, because the result may fall below zero: 10 units give 124, 140 give -6.
  const int64_t left = kCounterBudget - static_cast<int64_t>(length);
  return platform::formatText(kCounterFormat, std::to_string(left));
}

std::shared_ptr<platform::Button> VXShareInputViewController::makeBarButton(
    const char* title, void (VXShareInputViewController::*action)()) {
  auto button = platform::Button::buttonWithType(platform::ButtonType::Custom);
  button->setFrame(Rect(0, 0, 40, 30));
  button->setTitle(std::string(title), platform::ControlStateNormal);
  // The screen owns the button; a strong reference inside the button's action would keep both
  // alive for good.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  button->addTarget(
      this,
      [weak, action](platform::Control&) {
        if (auto self = std::static_pointer_cast<VXShareInputViewController>(weak.lock())) ((*self).*action)();
      },
      platform::ControlEventTouchUpInside);
  return button;
}

void VXShareInputViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  navigationItem()->setLeftBarButtonItem(nullptr);
  setTitle(kTitle);
  setCurrentTitle(kTitle);
  cancelButton_ = makeBarButton(kCancelTitle, &VXShareInputViewController::cancelButtonTouched);
  sendButton_ = makeBarButton(kSendTitle, &VXShareInputViewController::doneButtonTouched);
  navigationItem()->setLeftBarButtonItem(std::make_shared<platform::BarButtonItem>(cancelButton_));
  navigationItem()->setRightBarButtonItem(std::make_shared<platform::BarButtonItem>(sendButton_));

  const double width = platform::Screen::mainScreen().width;
  textView_ = std::make_shared<platform::TextView>(Rect(5, 15, width - 10, 120));
  textView_->setBorderWidth(0.5);
  textView_->setBorderColor(VXUtitiesMethod::colorWithHexColorString("#E6E6E6"));
  textView_->setCornerRadius(2);
  textView_->setFont(platform::Font::systemFontOfSize(15));
  textView_->setTextColor(platform::Color::blackColor());
  // Needs a shared_ptr owner already in place. shared_from_this yields the controller side of the
  // object, and the step across to the delegate interface takes a dynamic cast.
  textView_->setDelegate(std::dynamic_pointer_cast<platform::TextViewDelegate>(shared_from_this()));
  textView_->setText(shareContent_);
  // Puts the cursor before the prepared text, so typing goes in front of it.
  textView_->setSelectedRange(platform::Range{0, 0});
  view()->addSubview(textView_);

  const Rect below = textView_->frame();
  promptLabel_ = std::make_shared<platform::Label>(Rect(20, below.maxY() + 10, 200, 20));
  promptLabel_->setTextColor(VXUtitiesMethod::colorWithHexColorString("#B6B6B6"));
  promptLabel_->setFont(platform::Font::systemFontOfSize(12));
  promptLabel_->setText(counterText(platform::utf16Length(shareContent_)));
  view()->addSubview(promptLabel_);

  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Filtered by this text view, so changes in other text views do not reach the counter.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::TextView::kTextDidChangeNotification, textView_.get(),
      [weak](const platform::Notification& notification) {
        if (auto self = std::static_pointer_cast<VXShareInputViewController>(weak.lock())) {
          self->textDidChanged(notification);
        }
      });
}

void VXShareInputViewController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  // The keyboard comes up with the screen, once.
  if (!keyboardShown_) keyboardShown_ = textView_->becomeFirstResponder();
}

// ------------------------------------------------------------------ editing

void VXShareInputViewController::textDidChanged(const platform::Notification&) {
  const size_t length = platform::utf16Length(textView_->text());
  if (length == 0 || length > kMaximumLength) return;
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The length is taken now and the label set on a later turn of the main loop; the screen may
  // have closed by then, hence the weak reference.
  platform::RunLoop::main().async([weak, length] {
    if (auto self = std::static_pointer_cast<VXShareInputViewController>(weak.lock())) {
      self->promptLabel_->setText(counterText(length));
    }
  });
}

bool VXShareInputViewController::textViewShouldChangeTextInRange(platform::TextView& textView,
                                                                 const platform::Range& range,
                                                                 const std::string& replacement) {
  // Deleting never makes the text longer: one character (a surrogate pair
  // or a composed sequence included) or a selection may always go.
  if (range.length == 1 || (replacement.empty() && range.length > 0)) return true;
  // Only a replacement that is exactly a line break counts as Return and is swallowed.
  if (replacement == "\n") {
    textView.resignFirstResponder();
    return false;
  }
  // Compares the length before the change: at 137 units one more is let in, at 138 typing is
  // refused.
  return platform::utf16Length(textView.text()) < kMaximumLength;
}

bool VXShareInputViewController::textViewShouldEndEditing(platform::TextView&) { return true; }

void VXShareInputViewController::touchesBegan(const platform::Touch&) {
  if (textView_ && textView_->isFirstResponder()) textView_->resignFirstResponder();
}

// ------------------------------------------------------------------ sending

void VXShareInputViewController::cancelButtonTouched() { dismissViewControllerAnimated(true); }

void VXShareInputViewController::doneButtonTouched() {
  if (textView_->text().empty()) return;
  textView_->resignFirstResponder();
  shareWebTypeContent();
}

void VXShareInputViewController::shareWebTypeContent() {
  platform::ProgressOverlay::showOnView(*view(), true);
  platform::SocialShareContent content;
  // For Sina Weibo the edited text goes out; another platform number would send the text as it was
  // set.
  content.text = shareType_ == platform::SocialPlatformSinaWeibo ? textView_->text() : shareContent_;
  content.title = shareTitle_;
  // A post with no link of its own points to the app's download page.
  content.url = shareUrl_.empty() ? ShareLinkSettings::current().appDownloadPageURL() : shareUrl_;
  content.mediaType = mediaType_;

  platform::SocialAuthOptions options;
  options.autoAuthorize = true;
  options.allowCallback = true;
  options.viewStyle = 2;
  options.followAccounts[platform::SocialPlatformSinaWeibo] = SocialSignInSettings::current().followAccount;

  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The service reports on a thread of its own: the record and the screen
  // are touched on the main loop only.
  platform::SocialService::shared().shareContentViaWeb(
      shareType_, content, options, true,
      [weak](int, platform::SocialShareState state, const platform::Value&, const std::optional<platform::Error>&,
             bool end) {
        platform::RunLoop::main().async([weak, state, end] {
          auto self = std::static_pointer_cast<VXShareInputViewController>(weak.lock());
          // The overlay goes with the report marked as the last one; earlier reports leave it up.
          if (self && end) platform::ProgressOverlay::hideForView(*self->view(), true);
          auto record = VXUserSingleton::userSingleton();
          // Not tied to self: the record is marked and saved even after the screen has been
          // closed.
          record->setSinaWeiboShared(true);
          record->saveSelf();
          if (state == platform::SocialShareStateFail) {
            platform::Toast::show(VXShareViewController::kFailedToast);
          } else if (state == platform::SocialShareStateSuccess && self) {
            self->dismissSelfView();
          }
        });
      });
}

// Runs the block from the dismissal's completion, because the share sheet closes itself in answer
// and this screen has to be off it by then. The toast follows even when no block is set or the
// screen has been freed.
void VXShareInputViewController::dismissSelfView() {
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  dismissViewControllerAnimated(true, [weak] {
    if (auto self = std::static_pointer_cast<VXShareInputViewController>(weak.lock()); self && self->dismissBlock_) {
      // Called through a copy, so the function stays alive if the block replaces dismissBlock_
      // while it runs.
      auto block = self->dismissBlock_;
      block(0);
    }
    platform::Toast::show(VXShareViewController::kSharedToast);
  });
}
