#pragma once
// A control: a view with enabled, selected and highlighted states that runs
// target-action pairs for control events. Tests tap a control with
// simulateTap(), or tap a point of a view tree with tapAtPoint().
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/view.h"

namespace platform {

enum ControlState : unsigned {
  ControlStateNormal = 0,
  ControlStateHighlighted = 1 << 0,
  ControlStateDisabled = 1 << 1,
  ControlStateSelected = 1 << 2,
};

enum ControlEvents : unsigned {
  ControlEventTouchDown = 1 << 0,
  ControlEventTouchDownRepeat = 1 << 1,
  ControlEventTouchDragInside = 1 << 2,
  ControlEventTouchDragOutside = 1 << 3,
  ControlEventTouchDragEnter = 1 << 4,
  ControlEventTouchDragExit = 1 << 5,
  ControlEventTouchUpInside = 1 << 6,
  ControlEventTouchUpOutside = 1 << 7,
  ControlEventTouchCancel = 1 << 8,
  ControlEventValueChanged = 1 << 12,
};

class Control : public View {
 public:
  using Action = std::function<void(Control& sender)>;

  Control() = default;
  explicit Control(const Rect& frame) : View(frame) {}

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted);
  unsigned state() const;

  // Runs action for the events; target identifies the pair for removal (it
  // is never called through; an action that needs its owner holds it weakly).
  void addTarget(const void* target, Action action, unsigned events);
  // Removes the target's pairs for the events (target null: every target).
  void removeTarget(const void* target, unsigned events);
  size_t actionCount(unsigned events) const;
  // Runs the actions registered for any of the events, in the order added.
  void sendActionsForControlEvents(unsigned events);

  // A finger's tap: touch down, then touch up inside. Nothing happens (false)
  // when the control is disabled, not interaction-enabled, hidden or inside a
  // hidden or non-interactive view.
  bool simulateTap();
  // Whether a finger can reach the control: enabled, interaction-enabled and
  // visible, inside visible, interaction-enabled views.
  bool canTakeTouches() const;

  // A control takes the touches that begin on it.
  void touchesBegan(const Touch& touch) override { (void)touch; }
  void touchesMoved(const Touch& touch) override { (void)touch; }
  void touchesEnded(const Touch& touch) override { (void)touch; }
  void touchesCancelled(const Touch& touch) override { (void)touch; }

 private:
  struct Pair {
    const void* target;
    Action action;
    unsigned events;
  };
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  std::vector<Pair> pairs_;
};

// Taps the point (in root's bounds): hit-tests the tree, then walks from the
// view that was hit towards the root: the first control is tapped; before
// it, a view that takes the tap itself (View::handleTap: a tap recogniser, a
// table or collection cell) ends the walk. False when nothing took the tap.
bool tapAtPoint(View& root, const Point& point);

}  // namespace platform
