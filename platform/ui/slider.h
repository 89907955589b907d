#pragma once
// A slider: a thumb on a track between a minimum and a maximum value, with
// the colours of the track on each side of the thumb and a thumb picture per
// control state.
//
// A finger that drags the thumb sends touch down, then value changed at each
// move that changes the value (only once, when the finger lifts, when the
// slider is not continuous), then touch up inside, touch up outside or touch
// cancel. Setting the value by code sends nothing. Tests drag with
// simulateDrag().
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/control.h"
#include "platform/ui/image.h"

namespace platform {

class Slider : public Control {
 public:
  // How a drag ends.
  enum class DragEnd { TouchUpInside, TouchUpOutside, TouchCancel };

  Slider() = default;
  explicit Slider(const Rect& frame) : Control(frame) {}

  float value() const { return value_; }
  // Clamped to the range.
  void setValue(float value);
  float minimumValue() const { return minimumValue_; }
  // The maximum follows when it would fall below; the value is clamped.
  void setMinimumValue(float value);
  float maximumValue() const { return maximumValue_; }
  // The minimum follows when it would rise above; the value is clamped.
  void setMaximumValue(float value);
  bool isContinuous() const { return continuous_; }
  void setContinuous(bool on) { continuous_ = on; }

  std::optional<Color> minimumTrackTintColor() const { return minimumTrack_; }
  void setMinimumTrackTintColor(const std::optional<Color>& color) { minimumTrack_ = color; }
  std::optional<Color> maximumTrackTintColor() const { return maximumTrack_; }
  void setMaximumTrackTintColor(const std::optional<Color>& color) { maximumTrack_ = color; }
  // A state without its own picture shows the normal state's.
  void setThumbImage(const std::shared_ptr<Image>& image, unsigned state);
  std::shared_ptr<Image> thumbImageForState(unsigned state) const;
  std::shared_ptr<Image> currentThumbImage() const { return thumbImageForState(state()); }

  // Test entry: a finger drags the thumb through the values (each clamped
  // to the range) and then ends as told. Nothing happens (false) when the
  // control cannot take touches (see Control::simulateTap).
  bool simulateDrag(const std::vector<float>& values, DragEnd end = DragEnd::TouchUpInside);

 private:
  float clamped(float value) const;

  float value_ = 0.0f;
  float minimumValue_ = 0.0f;
  float maximumValue_ = 1.0f;
  bool continuous_ = true;
  std::optional<Color> minimumTrack_;
  std::optional<Color> maximumTrack_;
  std::map<unsigned, std::shared_ptr<Image>> thumbImages_;
};

}  // namespace platform
