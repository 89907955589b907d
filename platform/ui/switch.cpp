/*
 * Both constructors register one touch-up handler that inverts the stored state through setOn()
 * and then sends ValueChanged, so listeners already read the new state.
 */
#include "platform/ui/switch.h"

namespace platform {

Switch::Switch() { flipOnTouchUp(); }

Switch::Switch(const Rect& frame) : Control(frame) { flipOnTouchUp(); }

void Switch::setOn(bool on, bool animated) {
  (void)animated;
  on_ = on;
}

void Switch::flipOnTouchUp() {
  addTarget(
      this,
      [](Control& control) {
        auto& toggle = static_cast<Switch&>(control);
        toggle.setOn(!toggle.on_, true);
        toggle.sendActionsForControlEvents(ControlEventValueChanged);
      },
      ControlEventTouchUpInside);
}

}  // namespace platform
