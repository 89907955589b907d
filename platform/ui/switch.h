#pragma once
// A switch: a control that is on or off. A finger's tap (simulateTap, or
// tapAtPoint on the tree) flips it and then sends ValueChanged; setting the
// state by code sends nothing. Its natural size is the platform's 51 x 31.
#include "platform/ui/control.h"

namespace platform {

class Switch : public Control {
 public:
  static constexpr double kWidth = 51;
  static constexpr double kHeight = 31;

  Switch();
  explicit Switch(const Rect& frame);

  bool isOn() const { return on_; }
  // Without a screen to animate on, animated changes apply at once too.
  void setOn(bool on, bool animated = false);

  Size intrinsicContentSize() const override { return Size{kWidth, kHeight}; }

 private:
  void flipOnTouchUp();

  bool on_ = false;
};

}  // namespace platform
