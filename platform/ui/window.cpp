/*
 * Holds the process's one key window and runs the fixed order of calls for changing the root
 * screen and the first responder. A root set while the window is hidden gets its view loaded and
 * inserted but no appearance calls; makeKeyAndVisible makes those later, if the root is still in
 * the Disappeared state.
 */
#include "platform/ui/window.h"

#include "platform/ui/keyboard.h"
#include "platform/ui/view_controller.h"

namespace platform {
namespace {
// The slot is allocated once and not deleted, so it stays usable while other statics are destroyed
// at exit.
std::weak_ptr<Window>& keySlot() {
  static auto* slot = new std::weak_ptr<Window>();
  return *slot;
}
}  // namespace

void Window::makeKeyAndVisible() {
  setHidden(false);
  // shared_from_this needs the window to be owned by a shared_ptr already.
  keySlot() = std::static_pointer_cast<Window>(shared_from_this());
  if (root_ && root_->appearanceState() == AppearanceState::Disappeared) {
    // The local copy keeps the controller alive if one of its callbacks replaces root_.
    auto root = root_;
    root->prepareToAppear();
    root->beginAppearanceTransition(true, false);
    root->endAppearanceTransition();
  }
}

bool Window::isKeyWindow() const { return keySlot().lock().get() == this; }

std::shared_ptr<Window> Window::keyWindow() { return keySlot().lock(); }

void Window::setRootViewController(const std::shared_ptr<ViewController>& controller) {
  if (root_ == controller) return;
  auto old = root_;
  root_ = controller;
  const bool visible = !isHidden();
  if (controller) {
    controller->loadViewIfNeeded();
    auto v = controller->view();
    v->setFrame(Rect(0, 0, bounds().size.width, bounds().size.height));
    insertSubviewAtIndex(v, 0);
  }
  if (visible) {
    if (controller) controller->prepareToAppear();
    if (old) old->beginAppearanceTransition(false, false);
    if (controller) controller->beginAppearanceTransition(true, false);
    if (old) old->endAppearanceTransition();
    if (controller) controller->endAppearanceTransition();
  }
  // The old view is removed only if it is still this window's child; a callback may have moved it.
  if (old && old->isViewLoaded() && old->view()->superview().get() == this) old->view()->removeFromSuperview();
}

bool Window::changeFirstResponder(const std::shared_ptr<View>& next, bool force) {
  auto current = firstResponder_.lock();
  if (current == next) return true;
  if (next && !next->shouldBecomeFirstResponder()) return false;
  if (current && !force && !current->shouldResignFirstResponder()) return false;
  // Stored before the keyboard and the callbacks run, so they already see the new responder.
  firstResponder_ = next;
  Keyboard& keyboard = Keyboard::shared();
  const bool wantsKeyboard = next && next->showsKeyboard();
  // Moving between two views that both want the keyboard leaves it up, with no hide and show.
  if (wantsKeyboard && !keyboard.isVisible()) keyboard.show();
  if (!wantsKeyboard && keyboard.isVisible()) keyboard.hide();
  if (current) current->didResignFirstResponder();
  if (next) next->didBecomeFirstResponder();
  return true;
}

void Window::layoutSubviews() {
  // The root screen and the screens presented over it fill the window.
  for (auto c = root_; c; c = c->presentedViewController()) {
    if (c->isViewLoaded() && c->view()->superview().get() == this) {
      c->view()->setFrame(Rect(0, 0, bounds().size.width, bounds().size.height));
    }
  }
}

}  // namespace platform
