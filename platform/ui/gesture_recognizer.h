#pragma once
// Gesture recognisers: a tap (with a number of taps) and a long press (with
// a minimum duration), attached to a view. No touches are tracked: tests
// drive a recogniser through its test entries, or tap a point of a view
// tree with tapAtPoint() (control.h), which reaches a view's one-tap
// recogniser. A recogniser runs its actions only while it is enabled, its
// view is on a visible, interaction-enabled chain of views, and its delegate
// (when it has one) lets it begin.
#include <functional>
#include <memory>
#include <vector>

#include "platform/runloop/run_loop.h"

namespace platform {

class GestureRecognizer;
class View;

enum class GestureRecognizerState { Possible, Began, Changed, Ended, Cancelled, Failed };

// Every operation is optional.
class GestureRecognizerDelegate {
 public:
  virtual ~GestureRecognizerDelegate() = default;
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
    (void)recognizer;
    return true;
  }
};

class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
 public:
  using Action = std::function<void(GestureRecognizer& recognizer)>;

  GestureRecognizer() = default;
  explicit GestureRecognizer(Action action);
  virtual ~GestureRecognizer() = default;
  GestureRecognizer(const GestureRecognizer&) = delete;
  GestureRecognizer& operator=(const GestureRecognizer&) = delete;

  // target identifies the pair for removal (never called through; an action
  // that needs its owner holds it weakly).
  void addTarget(const void* target, Action action);
  void removeTarget(const void* target);

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  GestureRecognizerState state() const { return state_; }
  std::shared_ptr<View> view() const { return view_.lock(); }
  std::shared_ptr<GestureRecognizerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<GestureRecognizerDelegate> delegate) { delegate_ = std::move(delegate); }

  // Whether the recogniser could begin now: enabled, attached to a view
  // whose chain of superviews is visible and takes touches, and allowed by
  // its delegate.
  bool canBegin();

 protected:
  // Moves to the state and runs the actions (for Began, Changed, Ended).
  void moveTo(GestureRecognizerState state);

 private:
  friend class View;
  struct Pair {
    const void* target;
    Action action;
  };
  std::vector<Pair> pairs_;
  bool enabled_ = true;
  GestureRecognizerState state_ = GestureRecognizerState::Possible;
  std::weak_ptr<View> view_;
  std::weak_ptr<GestureRecognizerDelegate> delegate_;
};

class TapGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;

  int numberOfTapsRequired() const { return tapsRequired_; }
  void setNumberOfTapsRequired(int taps) { tapsRequired_ = taps > 0 ? taps : 1; }
  int numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(int touches) { touchesRequired_ = touches > 0 ? touches : 1; }

  // Test entry: `taps` quick one-finger taps in a row. The recogniser ends
  // (its actions run) once for every full group of numberOfTapsRequired
  // taps, when it can begin; returns how many times it did. A recogniser
  // that needs more than one finger takes none of them.
  int simulateTaps(int taps = 1);

 private:
  int tapsRequired_ = 1;
  int touchesRequired_ = 1;
};

class LongPressGestureRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  ~LongPressGestureRecognizer() override;

  // Seconds a finger must stay down before the press begins (0.5 by default).
  double minimumPressDuration() const { return minimumPressDuration_; }
  void setMinimumPressDuration(double seconds) { minimumPressDuration_ = seconds > 0 ? seconds : 0.0; }

  // Test entries on the main run loop's clock: touchDown() starts the press;
  // once minimumPressDuration has passed the press begins (actions run with
  // state Began); touchUp() ends a press that began (actions run with state
  // Ended) or fails one that did not.
  void touchDown();
  void touchUp();
  // The whole press at once: a finger held for `seconds` begins and ends the
  // press when that is at least minimumPressDuration. True when it began.
  bool simulateLongPress(double seconds);

 private:
  double minimumPressDuration_ = 0.5;
  std::shared_ptr<DelayedCall> pending_;
  bool pressing_ = false;
};

}  // namespace platform
