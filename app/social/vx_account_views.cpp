/*
 * Builds three views in code: the account header for the navigation bar, the sign-out strip and
 * the placeholder for an empty match list. Each is made through its create function, which
 * constructs the view under a shared_ptr and then builds its buttons, since the touch handlers
 * need a weak pointer to the view. A touch ends in a block set by the owner, and does nothing
 * while no block is set. The account header alone depends on outside state: it reads the user
 * singleton when refreshed and again when the avatar or name is tapped.
 */
#include "app/social/vx_account_views.h"

#include <algorithm>

#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/text.h"

using platform::Button;
using platform::Rect;

namespace {

constexpr double kAccountMargin = 15;
constexpr double kAccountGap = 8;
constexpr double kAccountBarButtonsGap = 20;

// A button whose touch runs fn on the view, while the view exists.
template <typename V>
void onAccountTouch(Button& button, const std::shared_ptr<V>& view, std::function<void(V&)> fn) {
  // The view owns the button and the button owns the handler, so a strong pointer here would form
  // a cycle and the view would not be freed.
  std::weak_ptr<V> weak = view;
  button.addTarget(
      view.get(),
      [weak, fn = std::move(fn)](platform::Control&) {
        if (auto self = weak.lock()) fn(*self);
      },
      platform::ControlEventTouchUpInside);
}

std::shared_ptr<Button> accountTitleButton(const std::string& title, double fontSize, const platform::Color& color) {
  auto button = Button::buttonWithType(platform::ButtonType::Custom);
  button->setTitle(title, platform::ControlStateNormal);
  button->setTitleColor(color, platform::ControlStateNormal);
  button->titleLabel()->setFont(platform::Font::systemFontOfSize(fontSize));
  return button;
}

// Measures the bare title without padding. Pass the same font size as to accountTitleButton, or
// the frame will not fit the text.
double accountTitleWidth(const std::string& title, double fontSize) {
  return platform::boundingSizeForText(title, platform::Font::systemFontOfSize(fontSize)).width;
}

}  // namespace

// ------------------------------------------------------------ VXAccountNavView

std::shared_ptr<VXAccountNavView> VXAccountNavView::create(const Rect& frame) {
  auto view = std::make_shared<VXAccountNavView>(frame);
  // Building cannot move into the constructor, because shared_from_this needs the owning
  // shared_ptr to exist. refreshUserState comes after it, as it uses the avatar and name buttons
  // made there.
  view->build();
  view->refreshUserState();
  return view;
}

void VXAccountNavView::build() {
  auto self = std::static_pointer_cast<VXAccountNavView>(shared_from_this());
  const double W = frame().size.width;
  const double H = frame().size.height;

  avatarButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  avatarButton_->setFrame(Rect(kAccountMargin, (H - kAvatarSide) / 2, kAvatarSide, kAvatarSide));
  // A radius of half the side, with clipping on, makes the square picture a circle.
  avatarButton_->setCornerRadius(kAvatarSide / 2);
  avatarButton_->setClipsToBounds(true);
  onAccountTouch<VXAccountNavView>(*avatarButton_, self, [](VXAccountNavView& v) { v.nameButtonTouched(); });
  addSubview(avatarButton_);

  nameButton_ = accountTitleButton(kSignInTitle, 17, platform::Color::whiteColor());
  nameButton_->setContentHorizontalAlignment(platform::ContentHorizontalAlignment::Left);
  // The width stays 0 until refreshUserState measures the title, so the name is not visible before
  // that call.
  nameButton_->setFrame(Rect(avatarButton_->frame().maxX() + kAccountGap, 0, 0, H));
  onAccountTouch<VXAccountNavView>(*nameButton_, self, [](VXAccountNavView& v) { v.nameButtonTouched(); });
  addSubview(nameButton_);

  const double aboutWidth = accountTitleWidth(kAboutTitle, 17);
  aboutButton_ = accountTitleButton(kAboutTitle, 17, platform::Color::whiteColor());
  // The two right-hand buttons are laid out from the right edge inwards. With a view 320 wide and
  // both titles 34 wide, about starts at 320 - 15 - 34 = 271 and feedback at 271 - 20 - 34 = 217.
  // The about button must therefore be placed first.
  aboutButton_->setFrame(Rect(W - kAccountMargin - aboutWidth, 0, aboutWidth, H));
  onAccountTouch<VXAccountNavView>(*aboutButton_, self, [](VXAccountNavView& v) { v.aboutButtonTouched(); });
  addSubview(aboutButton_);

  const double feedbackWidth = accountTitleWidth(kFeedbackTitle, 17);
  feedbackButton_ = accountTitleButton(kFeedbackTitle, 17, platform::Color::whiteColor());
  feedbackButton_->setFrame(Rect(aboutButton_->frame().minX() - kAccountBarButtonsGap - feedbackWidth, 0,
                                 feedbackWidth, H));
  onAccountTouch<VXAccountNavView>(*feedbackButton_, self, [](VXAccountNavView& v) { v.feedbackButtonTouched(); });
  addSubview(feedbackButton_);
}

// Brings the picture and title in line with the user singleton. It does not watch for changes, so
// it has to be called after each sign-in or sign-out.
void VXAccountNavView::refreshUserState() {
  auto user = VXUserSingleton::userSingleton();
  // Serves as the signed-out picture and, for a signed-in user, as the placeholder passed to the
  // loader.
  auto head = platform::Image::imageNamed(kDefaultHead);
  std::string title = kSignInTitle;
  if (user->loginState()) {
    // The loader takes http and https addresses only; any other keeps the
    // default head.
    platform::ImageLoader::shared().setBackgroundImageWithURL(*avatarButton_, user->avatar(),
                                                              platform::ControlStateNormal, head);
    title = user->nickName();
  } else {
    avatarButton_->setBackgroundImage(head, platform::ControlStateNormal);
  }
  nameButton_->setTitle(title, platform::ControlStateNormal);
  Rect nameFrame = nameButton_->frame();
  // Measured at 17, the size the button was built with. The cap stops a long nickname from growing
  // towards the buttons on the right; a shorter one gets just its own width, which is also its
  // touch area.
  nameFrame.size.width = std::min(kNameMaxWidth, accountTitleWidth(title, 17));
  nameButton_->setFrame(nameFrame);
}

// The state is read at the moment of the tap, so the code sent is right even if the title has not
// been refreshed yet.
void VXAccountNavView::nameButtonTouched() { send(VXUserSingleton::userSingleton()->loginState() ? 1 : 0); }

void VXAccountNavView::feedbackButtonTouched() { send(2); }

void VXAccountNavView::aboutButtonTouched() { send(3); }

void VXAccountNavView::send(int64_t code) {
  if (!callBackBlock_) return;
  // Calls a copy, so the running block stays alive even if it sets a new callback on this view.
  auto block = callBackBlock_;
  block(code);
}

// ---------------------------------------------------------------- VXLogoutView

std::shared_ptr<VXLogoutView> VXLogoutView::create(const Rect& frame) {
  auto view = std::make_shared<VXLogoutView>(frame);
  view->build();
  return view;
}

void VXLogoutView::build() {
  auto self = std::static_pointer_cast<VXLogoutView>(shared_from_this());
  const double W = frame().size.width;
  const double H = frame().size.height;
  // Shared by the icon and the title, so a tap on either one signs out. The 0 carries no meaning
  // to the account page, whose block ignores its argument.
  const auto logout = [](VXLogoutView& v) {
    if (!v.logoutBlock_) return;
    auto block = v.logoutBlock_;
    block(0);
  };

  backgroundImageView_ = std::make_shared<platform::ImageView>(platform::Image::imageNamed("me_logout_bgImage"));
  backgroundImageView_->setFrame(Rect(0, 0, W, H));
  addSubview(backgroundImageView_);

  iconButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  iconButton_->setImage(platform::Image::imageNamed("me_logout_icon_exit"), platform::ControlStateNormal);
  iconButton_->setFrame(Rect(kAccountMargin, 0, 32, H));
  onAccountTouch<VXLogoutView>(*iconButton_, self, logout);
  addSubview(iconButton_);

  titleButton_ = accountTitleButton(kTitle, 16, VXUtitiesMethod::colorWithHexColorString("#3E3E3E"));
  titleButton_->setContentHorizontalAlignment(platform::ContentHorizontalAlignment::Left);
  const double titleX = iconButton_->frame().maxX() + kAccountGap;
  // The title takes the rest of the strip, which makes that whole stretch tappable. titleX is 15 +
  // 32 + 8 = 55, so a strip 320 wide leaves 250; below a width of 70 the result would be negative
  // and is held at 0.
  titleButton_->setFrame(Rect(titleX, 0, std::max(0.0, W - titleX - kAccountMargin), H));
  onAccountTouch<VXLogoutView>(*titleButton_, self, logout);
  addSubview(titleButton_);
}

// --------------------------------------------------------- VXAccountHeaderView

std::shared_ptr<VXAccountHeaderView> VXAccountHeaderView::create(const Rect& frame) {
  auto view = std::make_shared<VXAccountHeaderView>(frame);
  view->build();
  return view;
}

void VXAccountHeaderView::build() {
  auto self = std::static_pointer_cast<VXAccountHeaderView>(shared_from_this());
  const double W = frame().size.width;
  setBackgroundColor(platform::Color::whiteColor());

  messageLabel_ = std::make_shared<platform::Label>(Rect(0, 40, W, 20));
  messageLabel_->setText(kMessage);
  messageLabel_->setFont(platform::Font::systemFontOfSize(14));
  messageLabel_->setTextColor(VXUtitiesMethod::colorWithHexColorString("#5E5E5E"));
  messageLabel_->setTextAlignment(platform::TextAlignment::Center);
  addSubview(messageLabel_);

  const auto stretched = [](const char* name) {
    auto image = platform::Image::imageNamed(name);
    // The 4-point caps keep the corners unscaled while the middle stretches to the button's size.
    // A missing image gives null rather than a call through a null pointer.
    return image ? image->resizableImageWithCapInsets(platform::EdgeInsets{4, 4, 4, 4}) : nullptr;
  };
  beginButton_ = accountTitleButton(kButtonTitle, 17, platform::Color::whiteColor());
  // Centred below the message: the label ends at 60, so the button runs from 74 to 110, and in a
  // view 320 wide it starts at x = 60.
  beginButton_->setFrame(Rect((W - 200) / 2, messageLabel_->frame().maxY() + 14, 200, 36));
  beginButton_->setBackgroundImage(stretched("me_btn_green_2"), platform::ControlStateNormal);
  beginButton_->setBackgroundImage(stretched("me_btn_green"), platform::ControlStateHighlighted);
  onAccountTouch<VXAccountHeaderView>(*beginButton_, self, [](VXAccountHeaderView& v) {
    if (!v.beginOrderMatchBlock_) return;
    // Copied for the same reason as in VXAccountNavView::send: the block may be replaced while it
    // runs.
    auto block = v.beginOrderMatchBlock_;
    block(0);
  });
  addSubview(beginButton_);
}
