/*
 * Keeps a control's state flags and its target-action pairs, and turns a tap into two rounds of
 * actions. A tap at a point is hit-tested, climbs the superviews to a control and there passes the
 * reachability check before the touch-down and touch-up actions run. Changes that a touch-down
 * action makes to the pairs already count in the touch-up round.
 */
#include "platform/ui/control.h"

namespace platform {

void Control::setEnabled(bool enabled) { enabled_ = enabled; }
void Control::setSelected(bool selected) { selected_ = selected; }
void Control::setHighlighted(bool highlighted) { highlighted_ = highlighted; }

unsigned Control::state() const {
  unsigned s = ControlStateNormal;
  if (highlighted_) s |= ControlStateHighlighted;
  if (!enabled_) s |= ControlStateDisabled;
  if (selected_) s |= ControlStateSelected;
  return s;
}

void Control::addTarget(const void* target, Action action, unsigned events) {
  if (!action || events == 0) return;
  pairs_.push_back(Pair{target, std::move(action), events});
}

void Control::removeTarget(const void* target, unsigned events) {
  std::vector<Pair> kept;
  for (auto& p : pairs_) {
    // Pairs of other targets are kept untouched; a null target skips this test, so the mask below
    // applies to every pair.
    if (target && p.target != target) {
      kept.push_back(std::move(p));
      continue;
    }
    // Only the named events are cleared: a pair for 0x41 that loses 0x40 stays registered for
    // 0x01, and it goes once no bit is left.
    p.events &= ~events;
    if (p.events != 0) kept.push_back(std::move(p));
  }
  pairs_ = std::move(kept);
}

size_t Control::actionCount(unsigned events) const {
  size_t n = 0;
  for (const auto& p : pairs_) n += (p.events & events) ? 1 : 0;
  return n;
}

void Control::sendActionsForControlEvents(unsigned events) {
  // Holds the control through the loop, since an action may release its last other owner.
  auto keep = weak_from_this().lock();
  // A copy: an action may add or remove pairs.
  const std::vector<Pair> pairs = pairs_;
  for (const auto& p : pairs) {
    if (p.events & events) p.action(*this);
  }
}

bool Control::canTakeTouches() const {
  if (!enabled_) return false;
  // The walk starts at the control itself, so its own visibility counts like that of its
  // superviews.
  for (const View* v = this; v; v = v->superview().get()) {
    if (v->isHidden() || !v->isUserInteractionEnabled() || v->alpha() < 0.01) return false;
  }
  return true;
}

bool Control::simulateTap() {
  if (!canTakeTouches()) return false;
  auto keep = weak_from_this().lock();
  setHighlighted(true);
  sendActionsForControlEvents(ControlEventTouchDown);
  // Cleared before the second round, so touch-up actions see the control without its highlight.
  setHighlighted(false);
  sendActionsForControlEvents(ControlEventTouchUpInside);
  return true;
}

bool tapAtPoint(View& root, const Point& point) {
  for (auto hit = root.hitTest(point); hit; hit = hit->superview()) {
    // The first control settles the result: if it refuses the tap, the answer is false and no view
    // further up is tried.
    if (auto control = std::dynamic_pointer_cast<Control>(hit)) return control->simulateTap();
    if (hit->handleTap()) return true;
  }
  return false;
}

}  // namespace platform
