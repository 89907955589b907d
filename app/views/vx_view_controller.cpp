/*
 * Sets up the navigation bar, back button and title that derived screens share, and presents
 * screens over a host. viewDidLoad builds the button, whose closures lead a tap to the virtual
 * backBtnAction and a long press to buttonTouchedLongTime; without a navigation controller both do
 * nothing. The system version, read again on each call, chooses the backdrop of a presented screen
 * and whether layout runs a second time.
 */
#include "app/views/vx_view_controller.h"

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/environment.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text.h"

double systemVersionNumber() {
  const std::string version = platform::Device::currentDevice().systemVersion;
  // strtod stops at the second dot, so "10.3.1" gives 10.3; as a number it ranks above 8.0, which
  // a text comparison would get wrong.
  return std::strtod(version.c_str(), nullptr);
}

void presentOverFullScreen(platform::ViewController& host, const std::shared_ptr<platform::ViewController>& screen,
                           std::function<void()> completion) {
  if (systemVersionNumber() >= 8.0) {
    screen->setModalPresentationStyle(platform::ModalPresentationStyle::OverFullScreen);
    screen->view()->setBackgroundColor(platform::Color::blackColor().colorWithAlphaComponent(0.5f));
  } else {
    screen->view()->setBackgroundColor(platform::Color::colorWithWhite(2.0f / 3.0f, 1));
  }
  host.presentViewController(screen, true, std::move(completion));
}

void VXViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  setEdgesForExtendedLayout(platform::RectEdgeNone);
  view()->setBackgroundColor(platform::Color::whiteColor());
  if (auto navigation = navigationController()) {
    navigation->navigationBar()->setTitleTextColor(platform::Color::whiteColor());
  }

  // The button is a member and keeps these closures, so a strong pointer in them would keep the
  // controller alive through its own button.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  backButton_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
  backButton_->setFrame(platform::Rect(0, 0, 30, 30));
  backButton_->setImage(platform::Image::imageNamed("News_navigationbar_icon_back"), platform::ControlStateNormal);
  backButton_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto self = std::dynamic_pointer_cast<VXViewController>(weak.lock())) self->backBtnAction();
      },
      platform::ControlEventTouchUpInside);
  auto longPress = std::make_shared<platform::LongPressGestureRecognizer>([weak](platform::GestureRecognizer& r) {
    if (auto self = std::dynamic_pointer_cast<VXViewController>(weak.lock())) self->buttonTouchedLongTime(r);
  });
  longPress->setMinimumPressDuration(kBackButtonLongPressSeconds);
  backButton_->addGestureRecognizer(longPress);
  navigationItem()->setLeftBarButtonItem(std::make_shared<platform::BarButtonItem>(backButton_));
}

void VXViewController::viewDidLayoutSubviews() {
  platform::ViewController::viewDidLayoutSubviews();
  // Old systems need a second pass right away; the pass reports here again.
  if (relayingOut_ || !(systemVersionNumber() < 8.0)) return;
  // Set before layoutIfNeeded, which can call this method again from inside; the nested call then
  // returns early, so one layout brings at most one extra pass.
  relayingOut_ = true;
  view()->setNeedsLayout();
  view()->layoutIfNeeded();
  relayingOut_ = false;
}

void VXViewController::setCurrentTitle(const std::string& title) {
  currentTitle_ = title;
  // The text is stored even when no label is built; an empty title leaves the present title view
  // in place.
  if (title.empty() || !navigationController()) return;
  const double maxWidth = platform::Screen::mainScreen().width - 20;
  const double measured =
      platform::boundingSizeForText(title, platform::Font::systemFontOfSize(20), platform::Size{maxWidth, 44}).width;
  // On a screen 320 wide the limit is 300: text measuring 340 gets a label of 300, text measuring
  // 120 one of 120.
  auto label = std::make_shared<platform::Label>(platform::Rect(0, 0, std::min(measured, maxWidth), 44));
  label->setText(title);
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setFont(platform::Font::boldSystemFontOfSize(18));
  label->setTextColor(platform::Color::whiteColor());
  navigationItem()->setTitleView(label);
}

void VXViewController::backBtnAction() {
  if (auto navigation = navigationController()) navigation->popViewControllerAnimated(true);
}

void VXViewController::buttonTouchedLongTime(platform::GestureRecognizer& recognizer) {
  (void)recognizer;
  if (auto navigation = navigationController()) navigation->popToRootViewControllerAnimated(true);
}
