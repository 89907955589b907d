#pragma once
// The on-screen keyboard, simulated: it is up while a window's first
// responder shows it (view.h), at the bottom of the main screen, 216 points
// high unless a test picks another height. Coming up it posts
// kWillShowNotification, going down kWillHideNotification (ending below the
// screen), and a change of height while it is up
// kWillChangeFrameNotification, each with the frame it ends at ("frameEnd": {"x", "y", "width", "height"}) and the animation's
// duration in seconds ("animationDuration") as user information.
//
// The input mode's primary language ("zh-Hans" by default) is what tests set
// to "emoji" to stand for the emoji keyboard.
//
// Resetting the main loop (a new simulated clock) puts the keyboard down
// without a notification and restores the defaults, so each test starts
// fresh. Main thread only.
#include <string>

#include "platform/foundation/value.h"
#include "platform/ui/geometry.h"

namespace platform {

enum class ReturnKeyType {
  Default = 0,
  Go = 1,
  Google = 2,
  Join = 3,
  Next = 4,
  Route = 5,
  Search = 6,
  Send = 7,
  Yahoo = 8,
  Done = 9,
  EmergencyCall = 10,
};

class Keyboard {
 public:
  static inline const char* const kWillShowNotification = "platform.keyboard.willShow";
  static inline const char* const kWillHideNotification = "platform.keyboard.willHide";
  static inline const char* const kWillChangeFrameNotification = "platform.keyboard.willChangeFrame";
  static inline const char* const kFrameEndKey = "frameEnd";
  static inline const char* const kAnimationDurationKey = "animationDuration";
  static constexpr double kDefaultHeight = 216;
  static constexpr double kAnimationDuration = 0.25;
  static inline const char* const kDefaultPrimaryLanguage = "zh-Hans";

  static Keyboard& shared();

  bool isVisible() const;
  double height() const;
  // The frame it takes (or would take) on the main screen.
  Rect frame() const;
  // Another keyboard of another height: while up, posts the change.
  void setHeight(double height);

  std::string primaryLanguage() const;
  void setPrimaryLanguage(const std::string& language);

  // The end frame of a keyboard notification's user information.
  static Rect frameEndFromUserInfo(const Value& userInfo);

 private:
  friend class Window;
  Keyboard() = default;
  void show();
  void hide();
  void post(const char* name) const;
  void post(const char* name, const Rect& endFrame) const;
};

}  // namespace platform
