/*
 * Signs the user in, either with an account and password or through Weibo, WeChat or QQ, on a card
 * laid out in code. Both ways end alike: the sports service confirms the user, keepSignIn writes
 * the shared user record, and the screen closes and reports the outcome through its login block. A
 * social sign-in has one stage more, as the platform must first deliver the user's id, token and
 * profile. Callbacks hold the screen weakly, while saving the record and sending the success or
 * failure event do not depend on the screen still being there. Work on the views is sent to the
 * main loop.
 */
#include "app/social/vx_login_view_controller.h"

#include <functional>
#include <memory>
#include <string>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/data/oauth_credentials.h"
#include "app/data/sports_resource.h"
#include "app/data/user_info.h"
#include "app/data/user_service.h"
#include "app/social/social_sign_in_settings.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "app/views/vx_web_view_controller.h"
#include "platform/app/social_service.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/text.h"
#include "platform/ui/toast.h"

using platform::Button;
using platform::Color;
using platform::Font;
using platform::Label;
using platform::Rect;

namespace {

// The analytics channel of the account form; the social platforms have theirs in the table below.
constexpr const char* kAccountChannel = "vexa";
constexpr const char* kSignInFailedToast = "登录失败";
constexpr double kFieldHeight = 40;
constexpr double kFieldSideMargin = 15;
constexpr double kPlatformButtonSide = 50;
constexpr double kPlatformButtonGap = 40;

// What a social platform's sign-in uses: the analytics channel, the sports
// service's provider number, and the profile keys of avatar and nickname.
struct SignInPlatform {
  // The social library's number for the platform. It also finds the app key, names the
  // authorization to cancel and is stored as the user's share type.
  int number;
  const char* channel;
  int64_t provider;
  const char* avatarKey;
  const char* nicknameKey;
};

// The provider number is not the row's index: WeChat stands last and has 0. A new platform needs a
// row here as well as a tag and a case in buttonTouched.
constexpr SignInPlatform kSignInPlatforms[] = {
    {platform::SocialPlatformSinaWeibo, "sina", 1, "profile_image_url", "screen_name"},
    {platform::SocialPlatformQQ, "qq", 2, "figureurl_qq_2", "nickname"},
    {platform::SocialPlatformWeChatSession, "weixin", 0, "headimgurl", "nickname"},
};

// Returns a pointer into the static table, so callbacks may keep it for as long as they like. An
// unknown number gives null, which the caller has to test.
const SignInPlatform* signInPlatform(int number) {
  for (const auto& p : kSignInPlatforms) {
    if (p.number == number) return &p;
  }
  return nullptr;
}

Color loginColor(const char* hex) { return VXUtitiesMethod::colorWithHexColorString(hex); }

std::shared_ptr<platform::Image> stretchedLoginImage(const char* name) {
  auto image = platform::Image::imageNamed(name);
  // The 4 points at each edge keep their shape while the middle stretches, so a small picture can
  // fill the wide button. A missing picture gives null.
  return image ? image->resizableImageWithCapInsets(platform::EdgeInsets{4, 4, 4, 4}) : nullptr;
}

std::string profileText(const platform::Value& profile, const char* key) {
  // A profile value that is not text becomes an empty string, so an incomplete profile does not
  // stop the sign-in.
  return profile[key].stringValue().value_or("");
}

// The user the sign-in brought, set by fill on a copy of the shared record
// and saved: the record takes it only once its archive is written, so the
// run shows signed in what the next start finds. False when it is not
// (saveSelf says why): the record stays as it was.
bool keepSignIn(const std::function<void(VXUserSingleton&)>& fill) {
  auto record = VXUserSingleton::userSingleton();
  // Starting from a copy means that whatever fill leaves alone keeps its old value. The account
  // sign-in, for instance, does not touch the third-party id, token or share type and only sets
  // thirdLogin to false.
  auto signedIn = record->copy();
  fill(*signedIn);
  // The assignment that follows writes into the existing shared object instead of replacing it, so
  // code that already holds that pointer sees the new user too.
  if (!signedIn->saveSelf()) return false;
  *record = *signedIn;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ building

void VXLoginViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  // Comes after the base class's viewDidLoad, so a left item set there does not stay; the card has
  // its own close button.
  navigationItem()->setLeftBarButtonItem(nullptr);
  reachabilityManager_ = platform::Reachability::reachabilityForInternetConnection();
  reachabilityManager_->startNotifier();
  buildCard();
  // Needs the buttons that buildCard has just made.
  updateButtonEnable();
}

std::shared_ptr<platform::TextField> VXLoginViewController::makeField(const std::string& placeholder, double y) {
  // card_ must already exist with its final frame, because the field's width is taken from it: a
  // card 300 wide gives a field of 300 - 2 x 15 = 270.
  auto field = std::make_shared<platform::TextField>(
      Rect(kFieldSideMargin, y, card_->frame().size.width - 2 * kFieldSideMargin, kFieldHeight));
  field->setPlaceholder(placeholder);
  field->setFont(Font::systemFontOfSize(15));
  field->setTextColor(loginColor("333333"));
  field->setBorderWidth(0.5);
  field->setBorderColor(loginColor("E6E6E6"));
  field->setCornerRadius(2);
  // An empty view 10 points wide, always shown, serves as padding so that the text does not touch
  // the border.
  field->setLeftView(std::make_shared<platform::View>(Rect(0, 0, 10, kFieldHeight)));
  field->setLeftViewMode(platform::TextFieldViewMode::Always);
  field->setClearButtonMode(platform::TextFieldViewMode::WhileEditing);
  // The delegate is what makes the Return key and the hiding of old errors work for both fields.
  field->setDelegate(std::dynamic_pointer_cast<platform::TextFieldDelegate>(shared_from_this()));
  card_->addSubview(field);
  return field;
}

std::shared_ptr<Button> VXLoginViewController::makePlatformButton(const std::string& image, int64_t tag, double x,
                                                                  double y) {
  auto button = Button::buttonWithType(platform::ButtonType::Custom);
  button->setFrame(Rect(x, y, kPlatformButtonSide, kPlatformButtonSide));
  button->setImage(platform::Image::imageNamed(image), platform::ControlStateNormal);
  // buttonTouched tells the three platform buttons apart by this tag alone.
  button->setTag(tag);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  button->addTarget(
      this,
      [weak](platform::Control& sender) {
        // The screen owns the button through its views, so the handler holds the screen weakly to
        // avoid a cycle.
        if (auto self = std::static_pointer_cast<VXLoginViewController>(weak.lock())) self->buttonTouched(sender);
      },
      platform::ControlEventTouchUpInside);
  card_->addSubview(button);
  return button;
}

std::shared_ptr<Label> VXLoginViewController::makeCaption(const std::string& text, const Button& under) {
  const Rect b = under.frame();
  // The caption is 20 points wider than the button on each side, 90 in all. That equals the
  // distance from one button to the next, so neighbouring captions meet without overlapping.
  auto label = std::make_shared<Label>(Rect(b.minX() - 20, b.maxY() + 6, b.size.width + 40, 18));
  label->setText(text);
  label->setFont(Font::systemFontOfSize(15));
  label->setTextColor(loginColor("595959"));
  label->setTextAlignment(platform::TextAlignment::Center);
  card_->addSubview(label);
  return label;
}

// Lays the card out from top to bottom in the card's own coordinates. The order matters in places:
// the fields need card_, the error label needs the width of the forgot-password link, and the
// captions need the frames of their buttons.
void VXLoginViewController::buildCard() {
  auto root = view();
  const platform::Size size = root->bounds().size;
  const double width = size.width - 2 * kCardSideMargin;
  card_ = std::make_shared<platform::View>(
      Rect(kCardSideMargin, (size.height - kCardHeight) / 2, width, kCardHeight));
  card_->setBackgroundColor(Color::whiteColor());
  root->addSubview(card_);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Turns a member function into a button handler that does nothing once the screen has gone.
  const auto action = [weak](void (VXLoginViewController::*method)()) {
    return [weak, method](platform::Control&) {
      if (auto self = std::static_pointer_cast<VXLoginViewController>(weak.lock())) ((*self).*method)();
    };
  };

  closeButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  closeButton_->setFrame(Rect(width - 10 - 32, 10, 32, 32));
  closeButton_->setImage(platform::Image::imageNamed("me_login_cancel"), platform::ControlStateNormal);
  closeButton_->setImage(platform::Image::imageNamed("me_login_cancel_press"), platform::ControlStateHighlighted);
  closeButton_->setTag(kCloseButtonTag);
  closeButton_->addTarget(this, action(&VXLoginViewController::dismissSelfView), platform::ControlEventTouchUpInside);
  card_->addSubview(closeButton_);

  auto title = std::make_shared<Label>(Rect(0, 20, width, 22));
  title->setText("Vexa帐号登录");
  title->setFont(Font::systemFontOfSize(18));
  title->setTextColor(loginColor("3E3E3E"));
  title->setTextAlignment(platform::TextAlignment::Center);
  card_->addSubview(title);

  // The two fields, 40 high at y 62 and 112, leave 10 points between them; the row with the error
  // text and the link starts at 157, the login button at 187.
  accountTextField_ = makeField("请输入邮箱/手机号", 62);
  passwordTextField_ = makeField("请输入密码", 112);
  passwordTextField_->setSecureTextEntry(true);

  const Font small = Font::systemFontOfSize(13);
  forgetPasswordButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  // Measured in the same font as the title, so the link is just wide enough and ends flush with
  // the right edge of the fields.
  const double forgetWidth = platform::boundingSizeForText("忘记密码", small).width;
  forgetPasswordButton_->setFrame(Rect(width - kFieldSideMargin - forgetWidth, 157, forgetWidth, 20));
  forgetPasswordButton_->setTitle(std::string("忘记密码"), platform::ControlStateNormal);
  forgetPasswordButton_->setTitleColor(loginColor("3370CA"), platform::ControlStateNormal);
  forgetPasswordButton_->setTitleColor(loginColor("2E65B5"), platform::ControlStateHighlighted);
  forgetPasswordButton_->titleLabel()->setFont(small);
  forgetPasswordButton_->addTarget(this, action(&VXLoginViewController::forgetPasswordButtonTouched),
                                   platform::ControlEventTouchUpInside);
  card_->addSubview(forgetPasswordButton_);

  // Shares its row with the link and stops 15 points before it. With a card 300 wide and a link of
  // 52, the label is 300 - 45 - 52 = 203 wide and ends at 218, and the link starts at 233.
  errorPromptLabel_ = std::make_shared<Label>(
      Rect(kFieldSideMargin, 157, width - 3 * kFieldSideMargin - forgetWidth, 20));
  errorPromptLabel_->setTextColor(loginColor("EF6666"));
  errorPromptLabel_->setFont(small);
  errorPromptLabel_->setTextAlignment(platform::TextAlignment::Left);
  card_->addSubview(errorPromptLabel_);

  loginButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  loginButton_->setFrame(Rect(kFieldSideMargin, 187, width - 2 * kFieldSideMargin, kFieldHeight));
  loginButton_->setTitle(std::string("登录"), platform::ControlStateNormal);
  loginButton_->titleLabel()->setFont(Font::systemFontOfSize(17));
  loginButton_->setBackgroundImage(stretchedLoginImage("me_login_btn_blue"), platform::ControlStateNormal);
  loginButton_->setBackgroundImage(stretchedLoginImage("me_login_btn_blue_press"), platform::ControlStateHighlighted);
  loginButton_->addTarget(this, action(&VXLoginViewController::loginButtonTouched),
                          platform::ControlEventTouchUpInside);
  card_->addSubview(loginButton_);

  auto partners = std::make_shared<Label>(Rect(0, 252, width, 16));
  partners->setText("合作方登录");
  partners->setFont(small);
  partners->setTextColor(loginColor("A9A9A9"));
  partners->setTextAlignment(platform::TextAlignment::Center);
  card_->addSubview(partners);
  auto divider = std::make_shared<platform::ImageView>(Rect(31, 276, width - 62, 3));
  divider->setImage(platform::Image::imageNamed("Share_bg_divider"));
  card_->addSubview(divider);

  // Sina Weibo in the centre, WeChat to its left, QQ to its right.
  const double centre = (width - kPlatformButtonSide) / 2;
  // On a card 300 wide the centre button starts at 125 and the step is 90, so the three start at
  // 35, 125 and 215, leaving 35 points free on either side.
  const double step = kPlatformButtonSide + kPlatformButtonGap;
  weixinButton_ = makePlatformButton("me_login_icon_weixin", kWeixinButtonTag, centre - step, 299);
  sinaWeiboButton_ = makePlatformButton("me_login_icon_weibo", kSinaWeiboButtonTag, centre, 299);
  qqButton_ = makePlatformButton("me_login_icon_qq", kQQButtonTag, centre + step, 299);
  weixinLabel_ = makeCaption("微  信", *weixinButton_);
  sinaWeiboLabel_ = makeCaption("新浪微博", *sinaWeiboButton_);
  qqLabel_ = makeCaption("QQ", *qqButton_);
}

void VXLoginViewController::updateButtonEnable() {
  auto& social = platform::SocialService::shared();
  // This runs once, at loading, and only ever disables, so a client installed while the screen is
  // open counts from the next time it is made. The Weibo button is not tested and stays enabled.
  if (!social.isClientInstalled(platform::SocialPlatformQQShare)) qqButton_->setEnabled(false);
  if (!social.isClientInstalled(platform::SocialPlatformWeChatSession)) weixinButton_->setEnabled(false);
}

// ------------------------------------------------------------------ helpers

bool VXLoginViewController::reachable() const { return reachabilityManager_ && reachabilityManager_->isReachable(); }

void VXLoginViewController::showError(const std::string& text) {
  errorPromptLabel_->setText(text);
  // Needed because typing hides the label; setting the text alone would leave it invisible.
  errorPromptLabel_->setHidden(false);
}

void VXLoginViewController::onMainQueue(std::function<void(VXLoginViewController&)> fn) {
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Always queues, even when called on the main thread, so fn runs after the caller has returned.
  // If the screen has gone by then, fn is dropped.
  platform::RunLoop::main().async([weak, fn = std::move(fn)] {
    if (auto self = std::static_pointer_cast<VXLoginViewController>(weak.lock())) fn(*self);
  });
}

// Takes down the overlay that loginButtonTouched or login put on the same view. Each outcome of a
// sign-in has to reach this, or the overlay would stay over the card.
void VXLoginViewController::hideOverlay() { platform::ProgressOverlay::hideForView(*view(), true); }

// ------------------------------------------------------------------- account

void VXLoginViewController::loginButtonTouched() {
  // The fields are checked from top to bottom, so with both empty the message is about the
  // account.
  if (accountTextField_->text().empty()) {
    showError("帐号不能为空");
    return;
  }
  if (passwordTextField_->text().empty()) {
    showError("密码不能为空");
    return;
  }
  // Offline, the attempt ends before the event and the overlay, so neither needs undoing.
  if (!reachable()) return;
  view()->endEditing(true);
  // Counts the attempt before its outcome is known; one of the two callbacks below adds a success
  // or a failure event to it.
  AppAnalyticsDispatcher::signinEventViaChannel(kAccountChannel);
  platform::ProgressOverlay::showOnView(*view(), true);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  SportsResource::sharedResource()->userService()->signinWithUsername(
      accountTextField_->text(), passwordTextField_->text(),
      [weak](const std::shared_ptr<UserInfo>& user) {
        // Runs before the screen is looked up, so a user who closes the screen during the request
        // is still signed in when the answer comes. A missing user or field is stored as an empty
        // string.
        const bool kept = keepSignIn([&user](VXUserSingleton& record) {
          record.setUserId(user ? user->uid().value_or("") : "");
          record.setAvatar(user ? user->avatar().value_or("") : "");
          record.setNickName(user ? user->nickname().value_or("") : "");
          record.setLoginState(true);
          record.setThirdLogin(false);
        });
        // A sign-in that is not kept is told as a failed one.
        if (kept) {
          AppAnalyticsDispatcher::signinEventSuccessViaChannel(kAccountChannel);
        } else {
          AppAnalyticsDispatcher::signinEventFailedViaChannel(kAccountChannel);
        }
        if (auto self = std::static_pointer_cast<VXLoginViewController>(weak.lock())) {
          self->onMainQueue([kept](VXLoginViewController& screen) {
            screen.hideOverlay();
            if (!kept) {
              platform::Toast::show(kSignInFailedToast);
              return;
            }
            // Has to be set before the dismissal, whose completion reads it to choose what the
            // login block receives.
            screen.bIsLogin_ = true;
            screen.dismissSelfView();
          });
        }
      },
      [weak](SportsServiceErrorCode) {
        AppAnalyticsDispatcher::signinEventFailedViaChannel(kAccountChannel);
        if (auto self = std::static_pointer_cast<VXLoginViewController>(weak.lock())) {
          self->onMainQueue([](VXLoginViewController& screen) {
            // The screen stays open with both fields as they were, so the user can correct them
            // and try again.
            screen.hideOverlay();
            screen.showError("帐号或者密码不正确");
          });
        }
      });
}

// ------------------------------------------------------------------- social

void VXLoginViewController::buttonTouched(platform::Control& sender) {
  switch (sender.tag()) {
    case kWeixinButtonTag:
      login(platform::SocialPlatformWeChatSession);
      break;
    case kSinaWeiboButtonTag:
      // A record marked this way has its Weibo authorization cancelled first, so that the sign-in
      // that follows does not build on the old one.
      if (VXUserSingleton::userSingleton()->sinaWeiboShared()) {
        platform::SocialService::shared().cancelAuthorization(platform::SocialPlatformSinaWeibo);
      }
      login(platform::SocialPlatformSinaWeibo);
      break;
    case kQQButtonTag:
      login(platform::SocialPlatformQQ);
      break;
    default:
      break;
  }
}

void VXLoginViewController::login(int platformNumber) {
  // Runs in three stages: the platform delivers the user, the sports service accepts the
  // credentials made from that, and the record is saved. A failure at any stage takes the overlay
  // down and shows the same toast.
  const SignInPlatform* target = signInPlatform(platformNumber);
  if (!target || !reachable()) return;
  platform::ProgressOverlay::showOnView(*view(), true);
  platform::SocialAuthOptions options;
  options.autoAuthorize = true;
  options.allowCallback = true;
  options.viewStyle = 2;
  // Set whichever platform is chosen; the entry is filed under Weibo's number.
  options.followAccounts[platform::SocialPlatformSinaWeibo] = SocialSignInSettings::current().followAccount;

  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The service reports on a thread of its own: everything it brings goes
  // to the main loop first.
  platform::SocialService::shared().getUserInfo(
      platformNumber, options,
      [weak, target](bool result, const platform::SocialUserInfo& user, const std::optional<platform::Error>&) {
        // The user is captured by value because the reference passed to the callback need not
        // outlive it, while this work runs later.
        platform::RunLoop::main().async([weak, target, result, user] {
          auto self = std::static_pointer_cast<VXLoginViewController>(weak.lock());
          if (!self) return;
          if (!result) {
            self->hideOverlay();
            platform::Toast::show(kSignInFailedToast);
            return;
          }
          // Sent only once the platform has delivered the user, so a sign-in cancelled or refused
          // there counts neither as an attempt nor as a failure. The account form, in contrast,
          // counts at the tap.
          AppAnalyticsDispatcher::signinEventViaChannel(target->channel);
          // Two numberings meet here: the sports service wants its provider number, while the app
          // key is looked up by the social library's platform number.
          auto credentials = OAuthCredentials::credentialsFromProvider(
              target->provider, SocialSignInSettings::current().appKeyForPlatform(target->number), user.uid,
              user.token);
          SportsResource::sharedResource()->userService()->signinWithOAuthCredentials(
              credentials,
              [weak, target, user](const std::shared_ptr<UserInfo>& reply) {
                // The user id comes from the sports service, but avatar and nickname come from the
                // platform's profile under that platform's own keys. Capturing by reference works
                // because keepSignIn calls the function before it returns.
                const bool kept = keepSignIn([&](VXUserSingleton& record) {
                  record.setUserId(reply ? reply->uid().value_or("") : "");
                  record.setAvatar(profileText(user.rawData, target->avatarKey));
                  record.setNickName(profileText(user.rawData, target->nicknameKey));
                  record.setThirdUid(user.uid);
                  record.setThirdToken(user.token);
                  record.setShareType(target->number);
                  record.setThirdLogin(true);
                  record.setLoginState(true);
                });
                if (kept) {
                  AppAnalyticsDispatcher::signinEventSuccessViaChannel(target->channel);
                } else {
                  AppAnalyticsDispatcher::signinEventFailedViaChannel(target->channel);
                }
                if (auto screen = std::static_pointer_cast<VXLoginViewController>(weak.lock())) {
                  // As with the account form, the record and the events are settled first, and
                  // only the work on the views needs the screen.
                  screen->onMainQueue([kept](VXLoginViewController& s) {
                    s.hideOverlay();
                    if (!kept) {
                      platform::Toast::show(kSignInFailedToast);
                      return;
                    }
                    s.bIsLogin_ = true;
                    s.dismissSelfView();
                  });
                }
              },
              [weak, target](SportsServiceErrorCode) {
                AppAnalyticsDispatcher::signinEventFailedViaChannel(target->channel);
                if (auto screen = std::static_pointer_cast<VXLoginViewController>(weak.lock())) {
                  screen->onMainQueue([target](VXLoginViewController& s) {
                    s.hideOverlay();
                    platform::Toast::show(kSignInFailedToast);
                    // The platform had agreed but the sports service did not, so the authorization
                    // is withdrawn and the next try has to ask the platform again.
                    platform::SocialService::shared().cancelAuthorization(target->number);
                  });
                }
              });
        });
      });
}

// ------------------------------------------------------------- other actions

void VXLoginViewController::forgetPasswordButtonTouched() {
  auto page = std::make_shared<VXWebViewController>();
  page->setUrlString(SocialSignInSettings::current().passwordResetURL());
  // The page is presented inside a navigation controller of its own, on top of this screen, so the
  // sign-in card is still there when the page is closed.
  auto navigation = VXNavigationController::create(page);
  page->setCurrentTitle("忘记密码");
  presentViewController(navigation, true);
}

void VXLoginViewController::dismissSelfView() {
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The way out for a finished sign-in, the close button and a touch beside the card alike. The
  // login block waits for the end of the animation, so its receiver can present something else at
  // once. It gets "1" after a sign-in that was kept and no value otherwise.
  dismissViewControllerAnimated(true, [weak] {
    auto self = std::static_pointer_cast<VXLoginViewController>(weak.lock());
    if (!self || !self->loginBlock_) return;
    // The block is run from a copy, so it may replace the screen's loginBlock_ while it is
    // running.
    auto block = self->loginBlock_;
    block(self->bIsLogin_ ? std::optional<std::string>("1") : std::nullopt);
  });
}

bool VXLoginViewController::textFieldShouldReturn(platform::TextField& textField) {
  // The fields are told apart by address. Return in a filled account field moves on to the
  // password, and Return in the password field does the same as the login button.
  if (&textField == accountTextField_.get()) {
    if (!textField.text().empty()) {
      passwordTextField_->becomeFirstResponder();
    } else {
      showError("帐号不能为空");
    }
  } else if (&textField == passwordTextField_.get()) {
    view()->endEditing(true);
    loginButtonTouched();
  }
  // False in every case: the moves above replace the field's own handling of Return.
  return false;
}

bool VXLoginViewController::textFieldShouldChangeCharactersInRange(platform::TextField&, const platform::Range&,
                                                                   const std::string& replacement) {
  // A deletion arrives as an empty replacement and leaves the error showing; typing or pasting
  // text hides it. The change itself is always allowed.
  if (!replacement.empty()) errorPromptLabel_->setHidden(true);
  return true;
}

void VXLoginViewController::touchesBegan(const platform::Touch& touch) {
  auto root = view();
  root->endEditing(true);
  // Only a touch on the root view itself, outside the card, closes the screen. One on the card's
  // empty parts has the card as its view and just lowers the keyboard.
  if (touch.view == root) dismissSelfView();
}
