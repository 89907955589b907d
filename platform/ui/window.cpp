#include "platform/ui/window.h"

namespace platform {
namespace {
std::weak_ptr<Window>& keySlot() {
  static auto* slot = new std::weak_ptr<Window>();
  return *slot;
}
}  // namespace

void Window::makeKeyAndVisible() {
  setHidden(false);
  keySlot() = std::static_pointer_cast<Window>(shared_from_this());
}

bool Window::isKeyWindow() const { return keySlot().lock().get() == this; }

std::shared_ptr<Window> Window::keyWindow() { return keySlot().lock(); }

}  // namespace platform
