#pragma once
// The application's own alert: a white card 220 x 200 with a title, a text,
// one or two buttons and a close button, over a dimmed backdrop, on the
// top-most screen (the key window's root, following what it presents). It
// slides in and fades in over 0.3 s; on any button it runs that button's
// callback, drops the backdrop at once and slides out over 0.3 s before it
// leaves. The card keeps itself on screen through its superview: callers
// need not hold it.
//
// showMessage is the upgrade prompt: its one button opens the application's
// App Store pages (AppStoreSettings) and closes the card; the close button
// only closes it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

class VXAlertView : public platform::View {
 public:
  static constexpr double kAlertWidth = 220;
  static constexpr double kAlertHeight = 200;

  // The card; with no left title only the right button, centred and wide.
  static std::shared_ptr<VXAlertView> create(const std::string& title, const std::string& contentText,
                                             const std::optional<std::string>& leftButtonTitle,
                                             const std::string& rightButtonTitle);
  // Builds and shows the upgrade prompt.
  static std::shared_ptr<VXAlertView> showMessage(const std::string& title, const std::string& subtitle,
                                                  const std::string& cancelButton);
  // No screen calls them.
  static double alertWidth() { return kAlertWidth; }
  static double alertHeight() { return kAlertHeight; }
  // Where the card goes: the top-most presented screen.
  static std::shared_ptr<platform::ViewController> appRootViewController();

  // Puts the card on the top-most screen, animated in.
  void show();
  // Animates the card out, then runs dismissBlock at once.
  void dismissAlert();
  // Run the button's callback, then dismissAlert.
  void leftbtnclicked();
  void rightbtnclicked();

  // Removal is animated: the backdrop goes at once, the card 0.3 s later.
  void removeFromSuperview() override;
  // Adding the card brings its backdrop and animates it in.
  void willMoveToSuperview(platform::View* newSuperview) override;

  using Block = std::function<void()>;
  const Block& leftBlock() const { return leftBlock_; }
  void setLeftBlock(Block block) { leftBlock_ = std::move(block); }
  const Block& rightBlock() const { return rightBlock_; }
  void setRightBlock(Block block) { rightBlock_ = std::move(block); }
  const Block& dismissBlock() const { return dismissBlock_; }
  void setDismissBlock(Block block) { dismissBlock_ = std::move(block); }

  const std::shared_ptr<platform::Label>& alertTitleLabel() const { return alertTitleLabel_; }
  const std::shared_ptr<platform::Label>& alertContentLabel() const { return alertContentLabel_; }
  // Null without a left title.
  const std::shared_ptr<platform::Button>& leftbtn() const { return leftbtn_; }
  const std::shared_ptr<platform::Button>& rightbtn() const { return rightbtn_; }
  const std::shared_ptr<platform::Button>& closeButton() const { return closeButton_; }
  // The backdrop while the card is on screen.
  const std::shared_ptr<platform::View>& backimageView() const { return backimageView_; }

  struct Token {
    explicit Token() = default;
  };
  explicit VXAlertView(Token);

 private:
  void build(const std::string& title, const std::string& contentText,
             const std::optional<std::string>& leftButtonTitle, const std::string& rightButtonTitle);
  void finishRemoval();

  std::shared_ptr<platform::Label> alertTitleLabel_;
  std::shared_ptr<platform::Label> alertContentLabel_;
  std::shared_ptr<platform::Button> leftbtn_;
  std::shared_ptr<platform::Button> rightbtn_;
  std::shared_ptr<platform::Button> closeButton_;
  std::shared_ptr<platform::View> backimageView_;
  Block leftBlock_;
  Block rightBlock_;
  Block dismissBlock_;
};
