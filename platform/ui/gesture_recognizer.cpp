/*
 * Decides whether a recogniser may fire and runs its actions on state changes. Both kinds go
 * through canBegin, which checks the view chain and then the delegate, and moveTo, which stores
 * the state before it calls the actions, so they read the new one. Taps are counted within a
 * single call, while a long press waits for a delayed call on the main run loop that touchUp can
 * cancel.
 */
#include "platform/ui/gesture_recognizer.h"

#include <algorithm>

#include "platform/ui/view.h"

namespace platform {

GestureRecognizer::GestureRecognizer(Action action) { addTarget(nullptr, std::move(action)); }

void GestureRecognizer::addTarget(const void* target, Action action) {
  if (action) pairs_.push_back(Pair{target, std::move(action)});
}

void GestureRecognizer::removeTarget(const void* target) {
  // A null target matches every pair, so it empties the list, including the action given to the
  // constructor, which is stored under null.
  pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(),
                              [target](const Pair& p) { return target == nullptr || p.target == target; }),
               pairs_.end());
}

bool GestureRecognizer::canBegin() {
  if (!enabled_) return false;
  // The view is held weakly: a recogniser that was never attached, or whose view is gone, cannot
  // begin.
  auto view = view_.lock();
  if (!view) return false;
  for (const View* v = view.get(); v; v = v->superview().get()) {
    if (v->isHidden() || !v->isUserInteractionEnabled() || v->alpha() < 0.01) return false;
  }
  // The delegate is asked last, so it gets no call for a recogniser that is disabled or out of
  // reach. Without a delegate the answer is yes.
  if (auto delegate = delegate_.lock()) return delegate->gestureRecognizerShouldBegin(*this);
  return true;
}

void GestureRecognizer::moveTo(GestureRecognizerState state) {
  state_ = state;
  // Possible, Cancelled and Failed only change the state; no action hears of them.
  if (state != GestureRecognizerState::Began && state != GestureRecognizerState::Changed &&
      state != GestureRecognizerState::Ended) {
    return;
  }
  auto keep = weak_from_this().lock();
  const std::vector<Pair> pairs = pairs_;  // an action may change the targets
  for (const auto& p : pairs) p.action(*this);
}

// ------------------------------------------------------------------------ tap

int TapGestureRecognizer::simulateTaps(int taps) {
  if (taps <= 0 || touchesRequired_ != 1) return 0;
  // An action may let go of the recogniser (by rebuilding its view).
  auto keep = weak_from_this().lock();
  int recognised = 0;
  // Integer division drops an incomplete group: 11 taps with 5 required give 2 rounds. The setter
  // keeps the divisor at 1 or more.
  for (int group = 0; group < taps / tapsRequired_; ++group) {
    // Asked again for each group, because the action of the group before may have disabled the
    // recogniser or hidden its view.
    if (!canBegin()) {
      moveTo(GestureRecognizerState::Failed);
      break;
    }
    moveTo(GestureRecognizerState::Ended);
    ++recognised;
  }
  // Covers the case of too few taps for one group, where the loop never ran.
  if (recognised == 0 && state() != GestureRecognizerState::Failed) moveTo(GestureRecognizerState::Failed);
  return recognised;
}

// ----------------------------------------------------------------- long press

LongPressGestureRecognizer::~LongPressGestureRecognizer() {
  // Drops the timer that may still be waiting on the run loop.
  if (pending_) pending_->cancel();
}

void LongPressGestureRecognizer::touchDown() {
  // A second touchDown restarts the wait, so at most one timer is pending.
  if (pending_) pending_->cancel();
  pressing_ = true;
  moveTo(GestureRecognizerState::Possible);
  // The timer holds the recogniser weakly; a strong capture would form a cycle with pending_ and
  // keep the recogniser alive.
  std::weak_ptr<GestureRecognizer> weak = weak_from_this();
  pending_ = RunLoop::main().after(minimumPressDuration_, [weak] {
    auto self = std::static_pointer_cast<LongPressGestureRecognizer>(weak.lock());
    if (!self || !self->pressing_) return;
    self->pending_.reset();
    if (self->canBegin()) {
      self->moveTo(GestureRecognizerState::Began);
    } else {
      self->moveTo(GestureRecognizerState::Failed);
    }
  });
}

void LongPressGestureRecognizer::touchUp() {
  if (!pressing_) return;
  pressing_ = false;
  if (pending_) {
    pending_->cancel();
    pending_.reset();
  }
  // Only a press that began can end. If the timer has not fired, or canBegin refused, the press
  // fails without running actions.
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed) {
    moveTo(GestureRecognizerState::Ended);
  } else {
    moveTo(GestureRecognizerState::Failed);
  }
}

bool LongPressGestureRecognizer::simulateLongPress(double seconds) {
  // Written as a negated comparison so that a NaN duration fails too.
  if (!(seconds >= minimumPressDuration_) || !canBegin()) {
    moveTo(GestureRecognizerState::Failed);
    return false;
  }
  moveTo(GestureRecognizerState::Began);
  moveTo(GestureRecognizerState::Ended);
  return true;
}

}  // namespace platform
