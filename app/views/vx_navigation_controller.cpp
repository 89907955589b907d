/*
 * Styles the navigation bar and, as its own delegate, tracks the screen shown last. The did-show
 * callback records that screen or, back at the root, releases its player; the swipe-back gesture
 * consults the same record before it begins.
 */
#include "app/views/vx_navigation_controller.h"

#include "app/views/vx_utities_method.h"
#include "app/views/vx_view_controller.h"

VXNavigationController::VXNavigationController(Token) {}

VXNavigationController::VXNavigationController(Token, const std::shared_ptr<platform::ViewController>& root)
    : platform::NavigationController(root) {}

std::shared_ptr<VXNavigationController> VXNavigationController::create() {
  auto controller = std::make_shared<VXNavigationController>(Token{});
  // Must follow make_shared: shared_from_this() needs an owning shared_ptr, which does not exist
  // yet inside the constructor.
  controller->becomeOwnDelegate();
  return controller;
}

std::shared_ptr<VXNavigationController> VXNavigationController::create(
    const std::shared_ptr<platform::ViewController>& root) {
  auto controller = std::make_shared<VXNavigationController>(Token{}, root);
  controller->becomeOwnDelegate();
  return controller;
}

void VXNavigationController::becomeOwnDelegate() {
  auto self = std::static_pointer_cast<VXNavigationController>(shared_from_this());
  // Both delegates are weak pointers to this object, so it does not keep itself alive.
  interactivePopGestureRecognizer()->setDelegate(std::weak_ptr<platform::GestureRecognizerDelegate>(self));
  setDelegate(std::weak_ptr<platform::NavigationControllerDelegate>(self));
}

void VXNavigationController::viewDidLoad() {
  platform::NavigationController::viewDidLoad();
  const auto blue = VXUtitiesMethod::colorWithHexColorString("#3370ca");
  auto bar = navigationBar();
  bar->setTranslucent(false);
  bar->setBarTintColor(blue);
  bar->setBackgroundColor(blue);
  bar->setBarStyle(platform::BarStyle::Black);
}

void VXNavigationController::viewDidLayoutSubviews() {
  // layoutIfNeeded() can enter this method again before it returns; the flag sends that inner call
  // straight to the base class instead of into endless recursion.
  if (!relayingOut_ && systemVersionNumber() < 8.0) {
    relayingOut_ = true;
    view()->setNeedsLayout();
    view()->layoutIfNeeded();
    relayingOut_ = false;
  }
  platform::NavigationController::viewDidLayoutSubviews();
}

void VXNavigationController::navigationControllerWillShowViewController(platform::NavigationController&,
                                                                        platform::ViewController&, bool) {}

void VXNavigationController::navigationControllerDidShowViewController(platform::NavigationController&,
                                                                       platform::ViewController& viewController,
                                                                       bool) {
  // One controller left means the root is showing. Clearing the record afterwards keeps a later
  // root callback from releasing the same player twice.
  if (viewControllers().size() == 1) {
    if (auto last = currentShowVC_.lock()) {
      if (auto holder = std::dynamic_pointer_cast<VXPlayerReleasing>(last)) holder->releasePlayer();
    }
    currentShowVC_.reset();
    return;
  }
  currentShowVC_ = viewController.weak_from_this();
}

bool VXNavigationController::gestureRecognizerShouldBegin(platform::GestureRecognizer& recognizer) {
  if (&recognizer != interactivePopGestureRecognizer().get()) return true;
  auto shown = currentShowVC_.lock();
  // The null check matters: an empty record and an empty stack would otherwise compare equal.
  return shown && shown == topViewController();
}
