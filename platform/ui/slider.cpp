/*
 * Keeps the value between a minimum and a maximum that never cross, and plays a drag as control
 * events. The setters send no events; only simulateDrag does, writing the value itself before each
 * value changed event.
 */
#include "platform/ui/slider.h"

#include <algorithm>

namespace platform {

float Slider::clamped(float value) const { return std::clamp(value, minimumValue_, maximumValue_); }

void Slider::setValue(float value) { value_ = clamped(value); }

void Slider::setMinimumValue(float value) {
  minimumValue_ = value;
  // Widened before clamping, since std::clamp needs min <= max: on 0 to 1, a minimum of 5 gives 5
  // to 5 and value 5.
  maximumValue_ = std::max(maximumValue_, value);
  value_ = clamped(value_);
}

void Slider::setMaximumValue(float value) {
  maximumValue_ = value;
  minimumValue_ = std::min(minimumValue_, value);
  value_ = clamped(value_);
}

void Slider::setThumbImage(const std::shared_ptr<Image>& image, unsigned state) { thumbImages_[state] = image; }

std::shared_ptr<Image> Slider::thumbImageForState(unsigned state) const {
  // A null picture stored for the state is returned as it is, without falling back to the normal
  // one.
  if (auto it = thumbImages_.find(state); it != thumbImages_.end()) return it->second;
  if (auto it = thumbImages_.find(ControlStateNormal); it != thumbImages_.end()) return it->second;
  return nullptr;
}

bool Slider::simulateDrag(const std::vector<float>& values, DragEnd end) {
  if (!canTakeTouches()) return false;
  auto keep = weak_from_this().lock();
  setHighlighted(true);
  sendActionsForControlEvents(ControlEventTouchDown);
  bool changedSinceLift = false;
  for (float v : values) {
    const float next = clamped(v);
    // Compared after clamping: from 0 on 0 to 1, the values 1.5 and 2 count as one change.
    if (next == value_) continue;
    value_ = next;
    changedSinceLift = true;
    if (continuous_) sendActionsForControlEvents(ControlEventValueChanged);
  }
  setHighlighted(false);
  if (!continuous_ && changedSinceLift) sendActionsForControlEvents(ControlEventValueChanged);
  switch (end) {
    case DragEnd::TouchUpInside:
      sendActionsForControlEvents(ControlEventTouchUpInside);
      break;
    case DragEnd::TouchUpOutside:
      sendActionsForControlEvents(ControlEventTouchUpOutside);
      break;
    case DragEnd::TouchCancel:
      sendActionsForControlEvents(ControlEventTouchCancel);
      break;
  }
  return true;
}

}  // namespace platform
