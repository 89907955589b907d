/*
 * Builds a small modal card, puts it on the top-most screen and takes it off again with animation.
 * create makes the card and hands it to build, which lays out the labels and buttons; show places
 * it at a start position, and joining the superview adds the backdrop and starts the slide to the
 * centre. A tap on a text button runs that button's block and then dismissAlert, while the close
 * button goes straight to dismissAlert. Removal runs in two stages: removeFromSuperview starts the
 * way out, and finishRemoval detaches the card when the animation completes.
 */
#include "app/views/vx_alert_view.h"

#include "app/views/app_store_settings.h"
#include "platform/app/application.h"
#include "platform/ui/window.h"

using platform::Button;
using platform::Color;
using platform::Rect;
using platform::View;

VXAlertView::VXAlertView(Token) : View(Rect(0, 0, kAlertWidth, kAlertHeight)) {}

std::shared_ptr<VXAlertView> VXAlertView::create(const std::string& title, const std::string& contentText,
                                                 const std::optional<std::string>& leftButtonTitle,
                                                 const std::string& rightButtonTitle) {
  // Construction and build are separate steps because build calls shared_from_this, which works
  // only once a shared_ptr owns the card.
  auto alert = std::make_shared<VXAlertView>(Token{});
  alert->build(title, contentText, leftButtonTitle, rightButtonTitle);
  return alert;
}

void VXAlertView::build(const std::string& title, const std::string& contentText,
                        const std::optional<std::string>& leftButtonTitle, const std::string& rightButtonTitle) {
  // The card owns its buttons and the buttons keep these handlers, so a strong capture would form
  // a cycle and the card would never be freed.
  std::weak_ptr<VXAlertView> weak = std::static_pointer_cast<VXAlertView>(shared_from_this());
  setBackgroundColor(Color::whiteColor());
  setCornerRadius(5);

  alertTitleLabel_ = std::make_shared<platform::Label>(Rect(0, 15, kAlertWidth, 25));
  alertTitleLabel_->setFont(platform::Font::boldSystemFontOfSize(15));
  alertTitleLabel_->setTextColor(Color::blackColor());
  alertTitleLabel_->setTextAlignment(platform::TextAlignment::Center);
  alertTitleLabel_->setText(title);
  addSubview(alertTitleLabel_);

  alertContentLabel_ = std::make_shared<platform::Label>(Rect(18, 40, 184, 110));
  // Zero lines means no limit, so the text wraps within the label's 184 x 110 frame.
  alertContentLabel_->setNumberOfLines(0);
  alertContentLabel_->setTextColor(Color::blackColor());
  alertContentLabel_->setFont(platform::Font::systemFontOfSize(12));
  alertContentLabel_->setText(contentText);
  addSubview(alertContentLabel_);

  const auto makeButton = [](const std::string& text, const Rect& frame) {
    auto button = Button::buttonWithType(platform::ButtonType::Custom);
    button->setFrame(frame);
    button->setBackgroundImage(platform::Image::imageNamed("XW"), platform::ControlStateNormal);
    button->titleLabel()->setFont(platform::Font::boldSystemFontOfSize(14));
    button->setTitleColor(Color::colorWithRGBA(82 / 255.0f, 203 / 255.0f, 255 / 255.0f, 1),
                          platform::ControlStateNormal);
    button->setCornerRadius(3);
    button->setClipsToBounds(true);
    button->setTitle(text, platform::ControlStateNormal);
    return button;
  };
  if (leftButtonTitle) {
    // Two 80-wide buttons span 25 to 105 and 115 to 195, which leaves 25 at each edge of the
    // 220-wide card and 10 between them.
    leftbtn_ = makeButton(*leftButtonTitle, Rect(25, 150, 80, 40));
    rightbtn_ = makeButton(rightButtonTitle, Rect(115, 150, 80, 40));
  } else {
    // A single button spans 30 to 190, so it is centred; leftbtn_ stays null, which the check
    // below relies on.
    rightbtn_ = makeButton(rightButtonTitle, Rect(30, 150, 160, 40));
  }
  if (leftbtn_) {
    leftbtn_->addTarget(
        this,
        [weak](platform::Control&) {
          if (auto self = weak.lock()) self->leftbtnclicked();
        },
        platform::ControlEventTouchUpInside);
    addSubview(leftbtn_);
  }
  rightbtn_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->rightbtnclicked();
      },
      platform::ControlEventTouchUpInside);
  addSubview(rightbtn_);

  closeButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  closeButton_->setImage(platform::Image::imageNamed("me_login_cancel"), platform::ControlStateNormal);
  closeButton_->setFrame(Rect(195, 0, 25, 25));
  closeButton_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->dismissAlert();
      },
      platform::ControlEventTouchUpInside);
  addSubview(closeButton_);

  // With all four margins flexible and the size fixed, the card stays centred when its superview
  // is resized.
  setAutoresizingMask(platform::AutoresizingFlexibleLeftMargin | platform::AutoresizingFlexibleRightMargin |
                      platform::AutoresizingFlexibleTopMargin | platform::AutoresizingFlexibleBottomMargin);
}

std::shared_ptr<platform::ViewController> VXAlertView::appRootViewController() {
  auto window = platform::Window::keyWindow();
  auto top = window ? window->rootViewController() : nullptr;
  // Follows the chain of presented controllers to its end; the result is null only when there is
  // no key window or it has no root controller.
  while (top) {
    auto presented = top->presentedViewController();
    if (!presented) break;
    top = presented;
  }
  return top;
}

void VXAlertView::show() {
  auto screen = appRootViewController();
  if (!screen) return;
  auto host = screen->view();
  const platform::Size size = host->bounds().size;
  // The start position is 30 left of and 20 above the centre. On a 320 x 568 host the centred
  // origin is (50, 184), so the card starts at (20, 164).
  setFrame(Rect((size.width - kAlertWidth) / 2 - 30, (size.height - kAlertHeight) / 2 - 20, kAlertWidth,
                kAlertHeight));
  // Frame and alpha must be set before addSubview, because willMoveToSuperview animates from
  // whatever values the card has then.
  setAlpha(0);
  auto self = shared_from_this();
  host->addSubview(self);
  // The backdrop joined the view while the card was on its way in; the card
  // goes above it.
  host->bringSubviewToFront(self);
}

void VXAlertView::willMoveToSuperview(View* newSuperview) {
  View::willMoveToSuperview(newSuperview);
  // A null superview means the card is being detached, so there is nothing to dim or animate.
  if (!newSuperview) return;
  const platform::Size size = newSuperview->bounds().size;
  // At most one backdrop exists at a time; removeFromSuperview resets the pointer, so a card shown
  // again gets a new one.
  if (!backimageView_) {
    backimageView_ = std::make_shared<View>(newSuperview->bounds());
    backimageView_->setBackgroundColor(Color::blackColor());
    backimageView_->setAlpha(0.6);
    backimageView_->setAutoresizingMask(platform::AutoresizingFlexibleWidth | platform::AutoresizingFlexibleHeight);
    newSuperview->addSubview(backimageView_);
  }
  View::animateWithDuration(0.3, [this, size] {
    setFrame(Rect((size.width - kAlertWidth) / 2, (size.height - kAlertHeight) / 2, kAlertWidth, kAlertHeight));
    setAlpha(0.9);
  });
}

void VXAlertView::removeFromSuperview() {
  if (backimageView_) {
    backimageView_->removeFromSuperview();
    backimageView_.reset();
  }
  // The superview is read while the card is still attached, since the exit position depends on its
  // size; without one, a zero size is used.
  auto parent = superview();
  const platform::Size size = parent ? parent->bounds().size : platform::Size{};
  auto self = std::static_pointer_cast<VXAlertView>(shared_from_this());
  View::animateWithDuration(
      0.3,
      [this, size] {
        // The card leaves towards the upper right: on a 320 x 568 host from (50, 184) to (80,
        // 154).
        setFrame(Rect((size.width - kAlertWidth) / 2 + 30, (size.height - kAlertHeight) / 2 - 30, kAlertWidth,
                      kAlertHeight));
        setAlpha(0);
      },
      [self](bool) { self->finishRemoval(); });
}

// Calls the base version explicitly; the override would start the exit animation again instead of
// detaching the card.
void VXAlertView::finishRemoval() { View::removeFromSuperview(); }

void VXAlertView::dismissAlert() {
  // Holds the card for the whole call, as the block may drop the last outside reference to it.
  auto keep = shared_from_this();
  removeFromSuperview();
  if (dismissBlock_) {
    // Runs a copy, so a block that replaces dismissBlock_ does not destroy the function being
    // executed.
    auto block = dismissBlock_;
    block();
  }
}

// The button's block runs before the dismissal, so it still finds the card and backdrop in place,
// and dismissBlock comes last.
void VXAlertView::leftbtnclicked() {
  auto keep = shared_from_this();
  if (leftBlock_) {
    auto block = leftBlock_;
    block();
  }
  dismissAlert();
}

void VXAlertView::rightbtnclicked() {
  auto keep = shared_from_this();
  if (rightBlock_) {
    auto block = rightBlock_;
    block();
  }
  dismissAlert();
}

std::shared_ptr<VXAlertView> VXAlertView::showMessage(const std::string& title, const std::string& subtitle,
                                                      const std::string& cancelButton) {
  auto alert = create(title, subtitle, std::nullopt, cancelButton);
  alert->show();
  // Setting the blocks after show is enough, because they are read only when a button is tapped.
  alert->setRightBlock([] {
    const AppStoreSettings store = AppStoreSettings::current();
    auto& application = platform::Application::sharedApplication();
    application.openURL(store.regionalPageURL());
    application.openURL(store.shortPageURL());
  });
  alert->setDismissBlock([] {});
  return alert;
}
