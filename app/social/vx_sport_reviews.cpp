/*
 * Lays a comment bar at the bottom of a host controller's view, enlarges it above the keyboard and
 * shrinks it again when the keyboard hides. textViewShowView has to come first, since it records
 * the sizes and flags that the frames are computed from, and addKeyBoardNSNotification has to run
 * for the bar to follow the keyboard. Sending is deferred: Return sets isSend_ and gives up the
 * focus, the hiding keyboard triggers collapse, and finishCollapse hands the text view to the
 * delegate. The talk button, the arrow and the transparent button over the field lead to the
 * upgrade prompt instead.
 */
#include "app/social/vx_sport_reviews.h"

#include <algorithm>

#include "app/views/emoji.h"
#include "app/views/vx_upgrade_prompt.h"
#include "app/views/vx_utities_method.h"
#include "app/views/vx_view_controller.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text.h"

using platform::Button;
using platform::Color;
using platform::Rect;

namespace {

Color barColor(const char* hex) { return VXUtitiesMethod::colorWithHexColorString(hex); }

// A named image stretched about its centre.
std::shared_ptr<platform::Image> stretchedBarImage(const char* name) {
  // The insets leave one point in the middle to stretch: a 20 x 10 image gets left 10 and right 9,
  // top 5 and bottom 4. A missing picture gives null.
  auto image = platform::Image::imageNamed(name);
  if (!image) return nullptr;
  const platform::Size s = image->size();
  return image->resizableImageWithCapInsets(
      platform::EdgeInsets{s.height / 2, s.width / 2, s.height / 2 - 1, s.width / 2 - 1});
}

}  // namespace

// The bar has to be owned by a shared_ptr before any view is built, because buildViews calls
// weak_from_this and shared_from_this.
std::shared_ptr<VXSportReviews> VXSportReviews::create() {
  auto bar = std::shared_ptr<VXSportReviews>(new VXSportReviews());
  bar->isHideView_ = false;
  bar->isSend_ = false;
  return bar;
}

// The observers are registered under the raw this pointer, so they have to go before the object
// does.
VXSportReviews::~VXSportReviews() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// ------------------------------------------------------------------ building

double VXSportReviews::fieldWidthCollapsed() const {
  // Among the reviews the field takes the full width less 5 on either side; elsewhere it leaves
  // room for the talk button, and for the arrow when there is a player. At width 320 that is 310,
  // 259, or 245 with a player.
  if (isInReviewsViewController_) return width_ - 10;
  return bIsHavePlayer_ ? width_ - 75 : width_ - 61;
}

Rect VXSportReviews::collapsedBackFrame() const {
  // Normally the bar rests on the host's bottom edge. With naviationBarHidden_ its top lies 94
  // above that edge; moveToBottom can lower it from there.
  return Rect(0, height_ - (naviationBarHidden_ ? 94 : kCollapsedHeight), width_, kCollapsedHeight);
}

Rect VXSportReviews::collapsedTalkFrame() const {
  // At width 320 the button spans 271.5 to 310, or 257.5 to 296 with a player, which leaves the
  // arrow its place on the right. Either way it starts 7.5 after the field.
  return Rect(width_ - (bIsHavePlayer_ ? 62.5 : 48.5), 7.5, 38.5, 35);
}

void VXSportReviews::textViewShowView(const std::shared_ptr<platform::ViewController>& host,
                                      std::weak_ptr<VXSportReviewsDelegate> delegate, bool withIsInReviewsController,
                                      bool naviationBarHidden, bool andIsHavePlayer) {
  // Without a host nothing changes, not even the stored flags. The flags and sizes are set ahead
  // of buildViews because the frame helpers read them.
  if (!host) return;
  isInReviewsViewController_ = withIsInReviewsController;
  naviationBarHidden_ = naviationBarHidden;
  bIsHavePlayer_ = andIsHavePlayer;
  mViewController_ = host;
  delegate_ = std::move(delegate);
  isTop_ = false;
  isSend_ = false;
  auto hostView = host->view();
  height_ = static_cast<float>(hostView->frame().size.height);
  width_ = static_cast<float>(hostView->bounds().size.width);
  // The views are built once; a later call takes the same bar off its old parent and puts it on
  // the new host, with any text still in it.
  if (!mBackView_) buildViews();
  if (mBackView_->superview()) mBackView_->removeFromSuperview();
  mBackView_->setFrame(collapsedBackFrame());
  hostView->addSubview(mBackView_);
}

void VXSportReviews::buildViews() {
  std::weak_ptr<VXSportReviews> weak = weak_from_this();
  // Turns a member function into a button handler. The bar owns its buttons, so a handler holding
  // the bar strongly would form a cycle and keep it from being destroyed.
  const auto action = [weak](void (VXSportReviews::*method)()) {
    return [weak, method](platform::Control&) {
      if (auto self = weak.lock()) ((*self).*method)();
    };
  };

  mBackView_ = std::make_shared<platform::View>(collapsedBackFrame());
  mBackView_->setBackgroundColor(Color::whiteColor());

  bgimageview_ = std::make_shared<platform::ImageView>(Rect(0, 0, width_, kCollapsedHeight));
  bgimageview_->setImage(stretchedBarImage("comments_bg_frame"));
  mBackView_->addSubview(bgimageview_);

  const double fieldWidth = fieldWidthCollapsed();
  mSecondaryBackView_ = std::make_shared<platform::ImageView>(Rect(5, 7.5, fieldWidth, 35));
  mSecondaryBackView_->setImage(stretchedBarImage("comments_btn_input"));
  mSecondaryBackView_->setUserInteractionEnabled(true);
  mBackView_->addSubview(mSecondaryBackView_);

  mTextView_ = std::make_shared<platform::TextView>(Rect(7, 1, fieldWidth - 11, 34));
  mTextView_->setFont(platform::Font::systemFontOfSize(15));
  mTextView_->setBackgroundColor(Color::clearColor());
  mTextView_->setShowsVerticalScrollIndicator(false);
  mTextView_->setReturnKeyType(platform::ReturnKeyType::Send);
  mTextView_->setEnablesReturnKeyAutomatically(true);
  mTextView_->setAutoresizingMask(platform::AutoresizingFlexibleWidth | platform::AutoresizingFlexibleHeight);
  mTextView_->setDelegate(std::weak_ptr<platform::TextViewDelegate>(shared_from_this()));
  // This runs before sizeLabel_ exists, which is why restorePlaceholder checks the label for null.
  restorePlaceholder();
  mSecondaryBackView_->addSubview(mTextView_);

  // This clear button is added after the text view and covers the whole field, so a tap there
  // raises the upgrade prompt instead of starting to edit. keyboardWillShow hides it and
  // keyboardWillHide brings it back.
  unloginBtn_ = Button::buttonWithType(platform::ButtonType::Custom);
  unloginBtn_->setFrame(Rect(0, 0, fieldWidth, 35));
  unloginBtn_->setBackgroundColor(Color::clearColor());
  unloginBtn_->addTarget(this, action(&VXSportReviews::unloginBtn), platform::ControlEventTouchUpInside);
  mSecondaryBackView_->addSubview(unloginBtn_);

  mTalkBtn_ = Button::buttonWithType(platform::ButtonType::System);
  mTalkBtn_->setFrame(collapsedTalkFrame());
  mTalkBtn_->setTitleColor(barColor("3370ca"), platform::ControlStateNormal);
  mTalkBtn_->titleLabel()->setFont(platform::Font::systemFontOfSize(18));
  mTalkBtn_->setBackgroundImage(platform::Image::imageNamed("match_comment"), platform::ControlStateNormal);
  mTalkBtn_->setBackgroundImage(platform::Image::imageNamed("match_comment_press"), platform::ControlStateHighlighted);
  mTalkBtn_->setHidden(isInReviewsViewController_);
  mTalkBtn_->addTarget(this, action(&VXSportReviews::forTalk), platform::ControlEventTouchUpInside);
  mBackView_->addSubview(mTalkBtn_);

  if (bIsHavePlayer_) {
    upBtn_ = Button::buttonWithType(platform::ButtonType::Custom);
    upBtn_->setFrame(Rect(width_ - 18, 22, 11, 6));
    upBtn_->setImage(platform::Image::imageNamed("match_comment_arrowup"), platform::ControlStateNormal);
    upBtn_->setImage(platform::Image::imageNamed("match_comment_arrowdown"), platform::ControlStateSelected);
    upBtn_->addTarget(this, action(&VXSportReviews::forTalk), platform::ControlEventTouchUpInside);
    mBackView_->addSubview(upBtn_);
  }
  mBackView_->addSubview(mTalkBtn_);  // to the front

  sizeLabel_ = std::make_shared<platform::Label>();
  sizeLabel_->setTextColor(barColor("b6b6b6"));
  sizeLabel_->setFont(platform::Font::systemFontOfSize(12));
  sizeLabel_->setTextAlignment(platform::TextAlignment::Left);
  sizeLabel_->setBackgroundColor(Color::clearColor());
  // Hidden also means "do not count": textDidChanged writes the remaining length only while this
  // label is visible.
  sizeLabel_->setHidden(true);
  mBackView_->addSubview(sizeLabel_);
}

// ------------------------------------------------------------------ observing

void VXSportReviews::addKeyBoardNSNotification() {
  // Guards against registering twice, which would run the handlers more than once for one
  // notification.
  if (bIsNotification_) return;
  bIsNotification_ = true;
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<VXSportReviews> weak = weak_from_this();
  const auto route = [weak](void (VXSportReviews::*method)(const platform::Notification&)) {
    return [weak, method](const platform::Notification& n) {
      if (auto self = weak.lock()) ((*self).*method)(n);
    };
  };
  center.addObserver(this, platform::Keyboard::kWillShowNotification, nullptr, route(&VXSportReviews::keyboardWillShow));
  center.addObserver(this, platform::Keyboard::kWillHideNotification, nullptr, route(&VXSportReviews::keyboardWillHide));
  center.addObserver(this, platform::Keyboard::kWillChangeFrameNotification, nullptr,
                     route(&VXSportReviews::keyboardWillChangeFrame));
  center.addObserver(this, platform::TextView::kTextDidChangeNotification, nullptr,
                     route(&VXSportReviews::textDidChanged));
}

void VXSportReviews::removeKeyBoardNSNotification() {
  // Clearing the flag lets addKeyBoardNSNotification register again later.
  bIsNotification_ = false;
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// --------------------------------------------------------------- the states

std::shared_ptr<platform::View> VXSportReviews::dimmingHost() const {
  auto host = mViewController_.lock();
  if (!host) return nullptr;
  // The navigation controller's view is preferred so that the dimming reaches over the navigation
  // bar as well. The result is null once the host controller has gone.
  if (auto navigation = host->navigationController()) return navigation->view();
  return host->view();
}

bool VXSportReviews::isPlaceholderShown() const {
  // The placeholder is ordinary text in the text view, so the colour is compared too: the same
  // words typed in black count as the user's own.
  return mTextView_ && mTextView_->text() == kPlaceholder &&
         mTextView_->textColor() == barColor(kPlaceholderColor);
}

void VXSportReviews::restorePlaceholder() {
  mTextView_->setText(kPlaceholder);
  mTextView_->setTextColor(barColor(kPlaceholderColor));
  if (sizeLabel_) sizeLabel_->setText("");
}

void VXSportReviews::setTalkImages(bool publish) {
  const char* normal = publish ? "comments_btn_publish" : "comments_btn_input";
  const char* pressed = publish ? "comments_btn_publish_press" : "comments_btn_input";
  // Both states are set together, so the pressed picture matches the normal one; without publish
  // they share the plain input picture.
  mTalkBtn_->setBackgroundImage(stretchedBarImage(pressed), platform::ControlStateHighlighted);
  mTalkBtn_->setBackgroundImage(stretchedBarImage(normal), platform::ControlStateNormal);
}

void VXSportReviews::keyboardWillShow(const platform::Notification& notification) {
  if (!mBackView_) return;
  auto keep = shared_from_this();
  if (numberImageView_) numberImageView_->setHidden(true);
  if (upBtn_) upBtn_->setHidden(true);
  // Marks the bar as raised: showkeyboard then does nothing, commentPosted leaves the text alone
  // and showReviesNumber keeps its badge hidden.
  isTop_ = true;
  if (mTextView_->text().empty()) sizeLabel_->setText("");
  unloginBtn_->setHidden(true);

  const double k = platform::Keyboard::frameEndFromUserInfo(notification.userInfo).size.height;
  if (!mHiddeView_) {
    if (auto host = dimmingHost()) {
      const double n = host->frame().size.height;
      // The dimming ends where the enlarged bar begins. A keyboard reported lower than
      // kMinimumKeyboardHeight is counted as that height, and systems before 8.0 get 44 more.
      double dimmed = n - std::max(k, kMinimumKeyboardHeight) - kExpandedHeight;
      if (systemVersionNumber() < 8.0) dimmed += 44;
      mHiddeView_ = std::make_shared<platform::View>(Rect(0, 0, width_, dimmed));
      mHiddeView_->setBackgroundColor(Color::blackColor().colorWithAlphaComponent(0.3f));
      // Stays hidden until the bar has finished moving; the completion below reveals it.
      mHiddeView_->setHidden(true);
      auto cover = Button::buttonWithType(platform::ButtonType::System);
      cover->setFrame(Rect(0, 0, width_, dimmed));
      cover->setBackgroundColor(Color::clearColor());
      std::weak_ptr<VXSportReviews> weak = weak_from_this();
      cover->addTarget(
          this,
          [weak](platform::Control&) {
            // A tap on the dimmed area closes the keyboard through hideView, which keeps the text
            // without sending it.
            if (auto self = weak.lock()) self->hideView();
          },
          platform::ControlEventTouchUpInside);
      mHiddeView_->addSubview(cover);
      host->addSubview(mHiddeView_);
    }
  }

  const double field = 70;
  const bool placeholder = isPlaceholderShown();
  std::weak_ptr<VXSportReviews> weak = weak_from_this();
  platform::View::animateWithDuration(
      0.3,
      [&] {
        // Puts the bar's lower edge on the keyboard's upper edge, measured from the host height
        // stored by textViewShowView.
        mBackView_->setFrame(Rect(0, height_ - k - kExpandedHeight, width_, kExpandedHeight));
        bgimageview_->setFrame(Rect(0, 0, width_, kExpandedHeight));
        mSecondaryBackView_->setFrame(Rect(5, 10, width_ - 10, field));
        mTextView_->setFrame(Rect(7, 1, width_ - 10 - 11, field - 2));
        // The field starts at 10 and is 70 high, so this row at 90 begins 10 below it. At width
        // 320 the button spans 245 to 310, level with the field's right edge.
        mTalkBtn_->setFrame(Rect(width_ - 75, field + 20, 65, 30));
        mTalkBtn_->setTitle(std::string("发表"), platform::ControlStateNormal);
        mTalkBtn_->setHidden(false);
        sizeLabel_->setFrame(Rect(10, field + 20, 105, 30));
        sizeLabel_->setHidden(false);
      },
      [weak](bool) {
        auto self = weak.lock();
        // The keyboard may have hidden again before this runs, in which case finishCollapse has
        // already dropped the dimming view.
        if (self && self->mHiddeView_) self->mHiddeView_->setHidden(false);
      });
  if (placeholder) {
    mTextView_->setText("");
    mTalkBtn_->setEnabled(false);
    setTalkImages(false);
  } else {
    mTalkBtn_->setEnabled(true);
    setTalkImages(true);
  }
  if (auto host = mViewController_.lock()) host->view()->bringSubviewToFront(mBackView_);
}

void VXSportReviews::keyboardWillChangeFrame(const platform::Notification& notification) {
  // Without a dimming view there is nothing to fit. If the host has gone, the stored height_
  // stands in for its height.
  if (!mHiddeView_) return;
  auto host = dimmingHost();
  const double n = host ? host->frame().size.height : height_;
  const double k = platform::Keyboard::frameEndFromUserInfo(notification.userInfo).size.height;
  mHiddeView_->setFrame(Rect(0, 0, width_, n - k - kExpandedHeight));
}

void VXSportReviews::keyboardWillHide(const platform::Notification&) {
  if (!mBackView_) return;
  // Cleared before the collapse, so that code reached from it, such as the delegate's, sees the
  // bar as lowered.
  isTop_ = false;
  mTalkBtn_->setEnabled(true);
  unloginBtn_->setHidden(false);
  collapse();
}

void VXSportReviews::collapse() {
  std::weak_ptr<VXSportReviews> weak = weak_from_this();
  // The duration is zero, yet the call still matters: its completion runs finishCollapse, which
  // removes the dimming and does the sending.
  platform::View::animateWithDuration(
      0,
      [&] {
        mBackView_->setFrame(collapsedBackFrame());
        bgimageview_->setFrame(Rect(0, 0, width_, kCollapsedHeight));
        if (mHiddeView_) mHiddeView_->setHidden(true);
        const double fieldWidth = fieldWidthCollapsed();
        mSecondaryBackView_->setFrame(Rect(5, 7.5, fieldWidth, 35));
        if (isInReviewsViewController_) {
          mTextView_->setFrame(Rect(7, 1, fieldWidth - 11, 28));
          // Among the reviews the talk button exists only while the bar is raised, which is why
          // keyboardWillShow unhides it.
          mTalkBtn_->setHidden(true);
        } else {
          if (numberImageView_) numberImageView_->setHidden(false);
          if (upBtn_) upBtn_->setHidden(false);
          // The text view follows its field.
          mTextView_->setFrame(Rect(7, 1, fieldWidth - 11, 35 - 2));
          mTalkBtn_->setHidden(false);
          // Undoes the "发表" title and the publish pictures given while the bar was raised.
          mTalkBtn_->setTitle(std::string(""), platform::ControlStateNormal);
          mTalkBtn_->setBackgroundImage(platform::Image::imageNamed("match_comment"), platform::ControlStateNormal);
          mTalkBtn_->setBackgroundImage(platform::Image::imageNamed("match_comment_press"),
                                        platform::ControlStateHighlighted);
          mTalkBtn_->setFrame(collapsedTalkFrame());
        }
      },
      [weak](bool) {
        if (auto self = weak.lock()) self->finishCollapse();
      });
}

void VXSportReviews::finishCollapse() {
  // The delegate called below may release the last reference to the bar; this copy keeps it alive
  // to the end of the method.
  auto keep = shared_from_this();
  if (mHiddeView_) {
    mHiddeView_->removeFromSuperview();
    mHiddeView_.reset();
  }
  // A close through hideView skips this block, so unsent words stay in the field as they were.
  // Text of nothing but blanks is emptied here and becomes the placeholder again below.
  if (!isHideView_ && !isPlaceholderShown() && !mTextView_->text().empty()) {
    if (VXUtitiesMethod::checkAllIsBlankSpace(mTextView_->text())) {
      mTextView_->setText("");
      mTextView_->setTextColor(Color::blackColor());
    }
    // The text stays until the host says its post succeeded
    // (commentPosted): a post that fails leaves it to send again.
    if (isSend_) {
      // The delegate receives the text view itself and reads the words from it, so this has to
      // come before any reset of the text.
      if (auto d = delegate_.lock()) d->pushBtnClick(*mTextView_);
    }
  }
  // Both flags serve a single collapse: a hide or a send asked for once does not carry over to the
  // next one.
  isHideView_ = false;
  if (mTextView_->text().empty()) restorePlaceholder();
  isSend_ = false;
}

// The host passes back the words it posted. If "good" was sent and the field now reads "good!",
// the texts differ and the field is kept.
void VXSportReviews::commentPosted(const std::string& text) {
  // Words typed since, or a bar being written in, stay as they are.
  if (!mTextView_ || isTop_ || isPlaceholderShown() || mTextView_->text() != text) return;
  restorePlaceholder();
}

void VXSportReviews::hideView() {
  auto keep = shared_from_this();
  // Set before the focus is given up, because the keyboard hiding leads to finishCollapse, which
  // reads the flag. The text view has to exist, so textViewShowView comes first.
  isHideView_ = true;
  mTextView_->resignFirstResponder();
  if (auto d = delegate_.lock()) d->hideView();
}

void VXSportReviews::showkeyboard() {
  // Only asks for the focus; the raising itself happens in keyboardWillShow, and so needs the
  // observers registered.
  if (!isTop_ && mTextView_) mTextView_->becomeFirstResponder();
}

void VXSportReviews::removeFromSuper() {
  // Takes the bar off the screen but keeps its views, text and observers; textViewShowView can
  // attach it again.
  if (mBackView_) mBackView_->removeFromSuperview();
}

void VXSportReviews::moveToBottom() {
  if (!mBackView_) return;
  Rect f = mBackView_->frame();
  // The shift is not stored: the next raise or collapse computes the frame afresh without it. Two
  // calls in a row lower the bar by 88.
  f.origin.y += 44;
  mBackView_->setFrame(f);
}

void VXSportReviews::refreshUpButton() {
  // Flips between the up and down arrows without knowing the real state, so callers call it once
  // for each change.
  if (upBtn_) upBtn_->setSelected(!upBtn_->isSelected());
}

// ------------------------------------------------------------------- editing

bool VXSportReviews::textViewShouldBeginEditing(platform::TextView& textView) {
  // The placeholder has to be emptied before typing starts, or the new words would join it in its
  // colour.
  if (isPlaceholderShown()) {
    textView.setText("");
    textView.setTextColor(Color::blackColor());
  }
  return true;
}

bool VXSportReviews::textViewShouldChangeTextInRange(platform::TextView& textView, const platform::Range& range,
                                                     const std::string& replacement) {
  // With the emoji keyboard active every change is refused, deletions and Return included, since
  // this test comes first.
  if (platform::Keyboard::shared().primaryLanguage() == "emoji") return false;
  // Replacing or deleting a single unit passes before the length test, so a full field can still
  // be corrected.
  if (range.length == 1) return true;
  if (replacement == "\n") {
    if (!VXUtitiesMethod::checkAllIsBlankSpace(textView.text())) {
      // Return only notes the wish to send; finishCollapse acts on it once the bar is down. Blank
      // text neither sends nor closes the keyboard.
      isSend_ = true;
      textView.resignFirstResponder();
    }
    return false;
  }
  // With 140 units in the field only deletions pass. At 139 a paste of 5 still passes and makes
  // 144, which textViewDidChangeSelection then cuts back.
  if (platform::utf16Length(textView.text()) > kMaximumLength - 1) return replacement.empty();
  return true;
}

void VXSportReviews::textViewDidChange(platform::TextView& textView) {
  // The emoji check reports the last emoji it finds: cut until none is
  // left, which ends before the first.
  bool cut = false;
  for (;;) {
    const platform::Range emoji = Emoji::rangeForEmojiInString(textView.text());
    // A location inside the text makes each cut shorten it, so the loop ends. For "ab😀c😀" the cuts
    // are at 5 and then 2, leaving "ab": words after the first emoji go too.
    if (emoji.location == platform::NotFound || emoji.location >= platform::utf16Length(textView.text())) break;
    textView.setText(platform::utf16Substring(textView.text(), 0, emoji.location));
    cut = true;
  }
  if (cut) textView.setTextColor(Color::blackColor());
}

void VXSportReviews::textViewDidChangeSelection(platform::TextView& textView) {
  // Catches what the check before the change lets through, such as a long paste. The shortened
  // text fits, so a further call caused by setting it returns here.
  if (platform::utf16Length(textView.text()) <= kMaximumLength) return;
  // The first 140 units, ending where a character ends.
  textView.setText(platform::composedPrefix(textView.text(), kMaximumLength));
}

void VXSportReviews::textDidChanged(const platform::Notification&) {
  if (!mTextView_ || !mTalkBtn_) return;
  // The text is read from the bar's own view and not from the notification, so a change reported
  // by another text view does no harm to the count.
  const std::string& text = mTextView_->text();
  if (!text.empty()) {
    // The pictures are swapped only when the button goes from disabled to enabled, not at every
    // keystroke.
    if (!mTalkBtn_->isEnabled()) {
      mTalkBtn_->setEnabled(true);
      setTalkImages(true);
    }
    if (!sizeLabel_->isHidden()) {
      const size_t length = platform::utf16Length(text);
      // The lengths are unsigned, so an overlong text has to be caught before subtracting: 12
      // units leave 128, while 143 give 0 and not a huge number.
      const size_t left = length > kMaximumLength ? 0 : kMaximumLength - length;
      sizeLabel_->setText("还可输入" + std::to_string(left) + "字");
      sizeLabel_->setTextColor(barColor("b6b6b6"));
    }
  } else {
    if (!sizeLabel_->isHidden()) sizeLabel_->setText("");
    mTalkBtn_->setEnabled(false);
    setTalkImages(false);
  }
}

// --------------------------------------------------------------------- badge

void VXSportReviews::showReviesNumber(bool show, const std::string& number) {
  const int64_t count = platform::integerValueOfText(number);
  // "999" is shown as it is, "1000" becomes "999+".
  const std::string text = count >= 1000 ? "999+" : number;
  if (!mBackView_) return;
  if (show) {
    // A count of zero or less, or text that parses to it, leaves the badge as it stands; only show
    // == false hides it.
    if (count <= 0) return;
    const platform::Font font = platform::Font::systemFontOfSize(12);
    const double textWidth = platform::boundingSizeForText(text, font).width;
    // The badge is made at the first positive count, so other methods check it for null.
    if (!numberImageView_) {
      numberImageView_ = std::make_shared<platform::ImageView>();
      numberLabel_ = std::make_shared<platform::Label>();
      numberLabel_->setTextColor(barColor("cccccc"));
      numberLabel_->setFont(font);
      numberLabel_->setTextAlignment(platform::TextAlignment::Center);
      numberImageView_->addSubview(numberLabel_);
      mBackView_->addSubview(numberImageView_);
    }
    numberImageView_->setImage(VXUtitiesMethod::imageFromColor(Color::whiteColor(), static_cast<int64_t>(textWidth), 12));
    const double right = bIsHavePlayer_ ? 24 : 10;
    // Lines the badge up with the talk button's right edge: at width 320 it ends at 310, or at 296
    // with a player. A text 20 wide then starts at 290 or 276.
    numberImageView_->setFrame(Rect(mBackView_->frame().size.width - right - textWidth, 3, textWidth, 12));
    numberLabel_->setFrame(Rect(0, 0, textWidth, 12));
    numberLabel_->setText(text);
    // While the bar is raised the badge and arrow are updated but stay hidden; collapse shows them
    // again outside the reviews.
    numberImageView_->setHidden(isTop_);
    if (upBtn_) upBtn_->setHidden(isTop_);
  } else {
    if (numberImageView_) numberImageView_->setHidden(true);
    if (upBtn_) upBtn_->setHidden(true);
  }
}

// ------------------------------------------------------------ upgrade prompt

void VXSportReviews::unloginBtn() { showUpgradeAlert(); }

void VXSportReviews::forTalk() { showUpgradeAlert(); }

void VXSportReviews::showUpgradeAlert() {
  if (auto d = delegate_.lock()) {
    // At most one of the two pauses is called, with pauseNewsPlay preferred; a delegate may answer
    // to neither. The prompt appears even when the delegate has gone.
    if (d->respondsToPauseNewsPlay()) {
      d->pauseNewsPlay();
    } else if (d->respondsToPlayPause()) {
      d->playPause();
    }
  }
  VXUpgradePrompt::show();
}
