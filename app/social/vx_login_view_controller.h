#pragma once
// The modal sign-in card. The user signs in with an account of the service
// (account name and password to the sports service's user API) or through
// WeChat, Sina Weibo or QQ: the social-sharing service authorises the user
// on the platform, and the platform's open id and access token are exchanged
// for a user of the sports service. A success fills and saves the signed-in
// user record and closes the screen; the opener hears the outcome through
// the login block once the screen has gone: "1" after a sign-in, nothing
// otherwise.
//
// Openers present it over the full screen on a half-transparent black
// background. The card is white, 450 points high, 22 points in from the
// sides and centred vertically; a touch outside it closes the screen, a
// touch anywhere puts the keyboard down.
//
// The password is sent as typed and never logged; social results reach the
// record and the views only through the main loop. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/views/vx_view_controller.h"
#include "platform/net/reachability.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/text_field.h"

class VXLoginViewController : public VXViewController, public platform::TextFieldDelegate {
 public:
  static constexpr int64_t kWeixinButtonTag = 100;
  static constexpr int64_t kSinaWeiboButtonTag = 101;
  static constexpr int64_t kQQButtonTag = 102;
  static constexpr int64_t kCloseButtonTag = 103;
  static constexpr double kCardHeight = 450;
  static constexpr double kCardSideMargin = 22;

  using LoginBlock = std::function<void(const std::optional<std::string>& result)>;
  const LoginBlock& loginBlock() const { return loginBlock_; }
  void setLoginBlock(LoginBlock block) { loginBlock_ = std::move(block); }

  void viewDidLoad() override;

  // Actions.
  void loginButtonTouched();
  void buttonTouched(platform::Control& sender);
  void forgetPasswordButtonTouched();
  void dismissSelfView();
  // Social sign-in on the platform (1 Sina Weibo, 6 QQ, 22 WeChat).
  void login(int platform);
  void updateButtonEnable();

  // Keyboard and touches.
  bool textFieldShouldReturn(platform::TextField& textField) override;
  bool textFieldShouldChangeCharactersInRange(platform::TextField& textField, const platform::Range& range,
                                              const std::string& replacement) override;
  void touchesBegan(const platform::Touch& touch) override;

  // The card and its parts, once the view has loaded.
  const std::shared_ptr<platform::View>& card() const { return card_; }
  const std::shared_ptr<platform::TextField>& accountTextField() const { return accountTextField_; }
  const std::shared_ptr<platform::TextField>& passwordTextField() const { return passwordTextField_; }
  const std::shared_ptr<platform::Label>& errorPromptLabel() const { return errorPromptLabel_; }
  const std::shared_ptr<platform::Button>& loginButton() const { return loginButton_; }
  const std::shared_ptr<platform::Button>& forgetPasswordButton() const { return forgetPasswordButton_; }
  const std::shared_ptr<platform::Button>& closeButton() const { return closeButton_; }
  const std::shared_ptr<platform::Button>& weixinButton() const { return weixinButton_; }
  const std::shared_ptr<platform::Button>& sinaWeiboButton() const { return sinaWeiboButton_; }
  const std::shared_ptr<platform::Button>& qqButton() const { return qqButton_; }
  const std::shared_ptr<platform::Label>& weixinLabel() const { return weixinLabel_; }
  const std::shared_ptr<platform::Label>& sinaWeiboLabel() const { return sinaWeiboLabel_; }
  const std::shared_ptr<platform::Label>& qqLabel() const { return qqLabel_; }
  bool isLogin() const { return bIsLogin_; }

 private:
  void buildCard();
  std::shared_ptr<platform::TextField> makeField(const std::string& placeholder, double y);
  std::shared_ptr<platform::Button> makePlatformButton(const std::string& image, int64_t tag, double x, double y);
  std::shared_ptr<platform::Label> makeCaption(const std::string& text, const platform::Button& under);
  void showError(const std::string& text);
  bool reachable() const;
  // Runs fn with this screen on a later turn of the main loop, if it still
  // exists.
  void onMainQueue(std::function<void(VXLoginViewController&)> fn);
  void hideOverlay();

  std::shared_ptr<platform::View> card_;
  std::shared_ptr<platform::TextField> accountTextField_;
  std::shared_ptr<platform::TextField> passwordTextField_;
  std::shared_ptr<platform::Button> weixinButton_;
  std::shared_ptr<platform::Button> sinaWeiboButton_;
  std::shared_ptr<platform::Button> qqButton_;
  std::shared_ptr<platform::Label> weixinLabel_;
  std::shared_ptr<platform::Label> sinaWeiboLabel_;
  std::shared_ptr<platform::Label> qqLabel_;
  std::shared_ptr<platform::Label> errorPromptLabel_;
  std::shared_ptr<platform::Button> loginButton_;
  std::shared_ptr<platform::Button> forgetPasswordButton_;
  std::shared_ptr<platform::Button> closeButton_;
  std::shared_ptr<platform::Reachability> reachabilityManager_;
  LoginBlock loginBlock_;
  bool bIsLogin_ = false;
};
