/*
 * Implements the view tree: geometry, parent links, touches, first responder changes, coordinate
 * conversion, layout and animation. setFrame, setCenter and setTransformRotation end in
 * applyGeometry, which marks layout when the bounds size changes and reports a changed frame.
 * Animatable setters first report to the innermost open animation capture, then write at once; the
 * capture undoes those writes and a run loop timer makes them again later. Touches climb from the
 * hit view to a controller or parent, while layout runs from parent to children.
 */
#include "platform/ui/view.h"

#include <algorithm>
#include <cmath>

#include "platform/runloop/run_loop.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/layout_constraint.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace platform {

// Collects the animatable changes made inside an animation block: the first
// change of a view snapshots its state; when the block ends the final state
// is taken, the snapshot restored, and the differences applied later.
class AnimationCapture {
 public:
  // Must be called before the change is written. Only the first call for a view counts: if alpha
  // goes from 1 to 0.5 to 0 in one block, the snapshot keeps 1.
  void note(View& view) {
    for (const auto& e : entries_) {
      if (e.raw == &view) return;
    }
    entries_.push_back(Entry{&view, view.weak_from_this(), view.animatableState()});
  }

  // The target holds the whole final state, but only the flagged parts are applied, so an
  // unflagged property changed in the meantime keeps its newer value.
  struct Change {
    std::weak_ptr<View> view;
    bool geometry = false, alpha = false, color = false;
    View::AnimatableState target;
  };

  // Ends the capture: views go back to their state before the block; the
  // returned changes bring them to the state the block left.
  std::vector<Change> finish() {
    std::vector<Change> changes;
    for (auto& e : entries_) {
      auto view = e.weak.lock();
      if (!view) continue;
      const View::AnimatableState after = view->animatableState();
      Change c{e.weak, !(after.frame == e.before.frame) || after.rotation != e.before.rotation,
               after.alpha != e.before.alpha, after.backgroundColor != e.before.backgroundColor, after};
      // Writing the fields directly restores the state without marking layout or calling
      // frameDidChange, as applyGeometry would.
      view->frame_ = e.before.frame;
      view->rotation_ = e.before.rotation;
      view->alpha_ = e.before.alpha;
      view->backgroundColor_ = e.before.backgroundColor;
      // A view that was changed and changed back within the block differs in nothing and is
      // dropped.
      if (c.geometry || c.alpha || c.color) changes.push_back(c);
    }
    return changes;
  }

  static void apply(const std::vector<Change>& changes) {
    for (const auto& c : changes) {
      auto view = c.view.lock();
      if (!view) continue;
      // Geometry takes the full path, so layout and frameDidChange follow when the change lands.
      // It bypasses setFrame, so no open capture notes it.
      if (c.geometry) view->applyGeometry(c.target.frame, c.target.rotation);
      if (c.alpha) view->alpha_ = c.target.alpha;
      if (c.color) view->backgroundColor_ = c.target.backgroundColor;
    }
  }

 private:
  struct Entry {
    View* raw;
    std::weak_ptr<View> weak;
    View::AnimatableState before;
  };
  std::vector<Entry> entries_;
};

namespace {
// Blocks can nest: changes go to the top capture, so an inner block keeps its own duration. Each
// thread has its own stack.
thread_local std::vector<AnimationCapture*> captureStack;
}  // namespace

View::~View() = default;

void View::noteAnimatableChange() {
  // A view not owned by a shared pointer, such as one still under construction, cannot be tracked
  // weakly, so its changes take effect immediately.
  if (captureStack.empty() || weak_from_this().expired()) return;
  captureStack.back()->note(*this);
}

void View::setFrame(const Rect& frame) {
  noteAnimatableChange();
  applyGeometry(frame, rotation_);
}

// Layout depends on the bounds size, not the frame size: going from an unturned 100 x 50 frame to
// a quarter-turned 50 x 100 one leaves the bounds at 100 x 50 and needs no layout, yet
// frameDidChange is still called with the old frame.
void View::applyGeometry(const Rect& frame, double rotation) {
  const Rect old = frame_;
  const Size oldBounds = boundsSize();
  frame_ = frame;
  rotation_ = rotation;
  if (!(oldBounds == boundsSize())) setNeedsLayout();
  if (!(old == frame)) frameDidChange(old);
}

namespace {
// The quarter turns of an angle (0 to 3), or nothing for another angle.
std::optional<int> quarterTurnsOfAngle(double radians) {
  if (radians == 0.0) return 0;
  const double turns = radians / (M_PI / 2);
  const double whole = std::round(turns);
  // Multiples of pi/2 are rarely exact in floating point, so a small error is accepted, growing
  // with the angle.
  if (std::fabs(turns - whole) > 1e-9 * std::max(1.0, std::fabs(turns))) return std::nullopt;
  // The remainder of a negative number is negative in C++: for -1 turn, -1 % 4 is -1, adding 4
  // gives 3, and the last % 4 keeps 3.
  return static_cast<int>(((static_cast<int64_t>(whole) % 4) + 4) % 4);
}
}  // namespace

std::optional<int> View::quarterTurns() const { return quarterTurnsOfAngle(rotation_); }

Size View::boundsSize() const {
  const std::optional<int> turns = quarterTurns();
  // An odd number of quarter turns swaps width and height. For angles that are not quarter turns
  // the frame size is used as it is.
  if (turns && *turns % 2 == 1) return Size{frame_.size.height, frame_.size.width};
  return frame_.size;
}

void View::setTransformRotation(double radians) {
  if (!std::isfinite(radians)) radians = 0.0;
  noteAnimatableChange();
  // The bounds and the centre stay; the frame is the bounds turned the new
  // way around the centre.
  const Size inner = boundsSize();
  // Size and centre are read before anything changes. Example: a frame of (0, 0, 100, 40) has its
  // centre at (50, 20); after one quarter turn the outer size is 40 x 100 and the frame becomes
  // (30, -30, 40, 100).
  const Point middle = center();
  const std::optional<int> turns = quarterTurnsOfAngle(radians);
  const Size outer = turns && *turns % 2 == 1 ? Size{inner.height, inner.width} : inner;
  applyGeometry(Rect(middle.x - outer.width / 2, middle.y - outer.height / 2, outer.width, outer.height), radians);
}

void View::setCenter(const Point& center) {
  Rect f = frame_;
  f.origin = Point{center.x - f.size.width / 2, center.y - f.size.height / 2};
  setFrame(f);
}

void View::setAlpha(double alpha) {
  noteAnimatableChange();
  // NaN is caught first because clamp's comparisons would let it through.
  alpha_ = std::isnan(alpha) ? 0.0 : std::clamp(alpha, 0.0, 1.0);
}

void View::setBackgroundColor(const std::optional<Color>& color) {
  noteAnimatableChange();
  backgroundColor_ = color;
  backgroundPattern_.reset();
}

void View::setBackgroundPatternImage(const std::shared_ptr<Image>& image) {
  // The colour must be cleared first: setBackgroundColor also resets the pattern, so the other
  // order would lose the new image.
  setBackgroundColor(std::nullopt);
  backgroundPattern_ = image;
}

// ------------------------------------------------------------------ the tree

void View::detachFromSuperview() {
  auto parent = superview_.lock();
  if (!parent) return;
  auto& list = parent->subviews_;
  auto self = shared_from_this();  // keeps this alive while it leaves
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  superview_.reset();
  parent->setNeedsLayout();
}

void View::addSubview(const std::shared_ptr<View>& view) { insertSubviewAtIndex(view, subviews_.size()); }

void View::insertSubviewAtIndex(const std::shared_ptr<View>& view, size_t index) {
  // Refuses an ancestor as well as the view itself, since either would close a loop in the tree
  // and the walks up the parents would not end.
  if (!view || view.get() == this || isDescendantOfView(view.get())) return;
  auto keep = view;
  // Already a child here: only its position changes, so it keeps first responder status and gets
  // no willMoveToSuperview.
  if (view->superview_.lock().get() == this) {
    subviews_.erase(std::remove(subviews_.begin(), subviews_.end(), view), subviews_.end());
  } else {
    view->willMoveToSuperview(this);
    // Must come before detaching, because the window is found by walking up the parents.
    view->releaseFirstResponderWithin();
    view->detachFromSuperview();
  }
  // The index counts positions after the removal. addSubview passes the size from before it, so
  // for a child already among three the index 3 is cut to 2, the end of the list.
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<ptrdiff_t>(index), view);
  view->superview_ = weak_from_this();
  setNeedsLayout();
  view->didMoveToSuperview();
}

void View::removeFromSuperview() {
  if (superview_.expired()) return;
  // The parent's list may hold the last reference, and didMoveToSuperview still has to run after
  // the view has left it.
  auto keep = shared_from_this();
  willMoveToSuperview(nullptr);
  releaseFirstResponderWithin();
  detachFromSuperview();
  didMoveToSuperview();
}

// The end of the list is the front, where hitTest starts looking. A view that is not a direct
// child is ignored.
void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  subviews_.erase(it);
  subviews_.push_back(view);
}

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  subviews_.erase(it);
  subviews_.insert(subviews_.begin(), view);
}

// Searches depth first, starting with this view, so a parent wins over its descendants and an
// earlier child's subtree over a later child.
std::shared_ptr<View> View::viewWithTag(int64_t tag) {
  if (tag_ == tag) return shared_from_this();
  for (const auto& sub : subviews_) {
    if (auto found = sub->viewWithTag(tag)) return found;
  }
  return nullptr;
}

// A view counts as its own descendant, which endEditing and insertSubviewAtIndex have to allow
// for.
bool View::isDescendantOfView(const View* view) const {
  for (const View* v = this; v; v = v->superview_.lock().get()) {
    if (v == view) return true;
  }
  return false;
}

std::shared_ptr<View> View::rootView() {
  std::shared_ptr<View> v = shared_from_this();
  while (auto parent = v->superview()) v = parent;
  return v;
}

// ------------------------------------------------------- responders, touches

namespace {
// The window a view is in, if any.
Window* windowOf(const View* view) {
  // The window can only be the outermost view of the tree; for a tree with any other root the cast
  // gives null.
  const View* v = view;
  while (auto parent = v->superview()) v = parent.get();
  return const_cast<Window*>(dynamic_cast<const Window*>(v));
}
}  // namespace

// The location is kept in the outermost view's coordinates, which a null view stands for in the
// conversions.
Point Touch::locationInView(const View* view) const { return view->convertPointFromView(location, nullptr); }

void View::touchesBegan(const Touch& touch) {
  // A view's controller takes precedence: the parent is tried only when there is none. An override
  // that does not call this version ends the climb.
  if (auto controller = viewController()) {
    controller->touchesBegan(touch);
  } else if (auto parent = superview()) {
    parent->touchesBegan(touch);
  }
}

void View::touchesMoved(const Touch& touch) {
  if (auto controller = viewController()) {
    controller->touchesMoved(touch);
  } else if (auto parent = superview()) {
    parent->touchesMoved(touch);
  }
}

void View::touchesEnded(const Touch& touch) {
  if (auto controller = viewController()) {
    controller->touchesEnded(touch);
  } else if (auto parent = superview()) {
    parent->touchesEnded(touch);
  }
}

void View::touchesCancelled(const Touch& touch) {
  if (auto controller = viewController()) {
    controller->touchesCancelled(touch);
  } else if (auto parent = superview()) {
    parent->touchesCancelled(touch);
  }
}

std::optional<Touch> beginTouchAtPoint(View& root, const Point& point) {
  auto hit = root.hitTest(point);
  if (!hit) return std::nullopt;
  // The point arrives in root's coordinates, and root may itself be a subview, so it is converted
  // to those of the outermost view.
  Touch touch{hit, root.convertPointToView(point, nullptr)};
  hit->touchesBegan(touch);
  return touch;
}

void moveTouch(View& root, Touch& touch, const Point& point) {
  // There is no new hit test: the view that received the beginning also gets the moves and the
  // end, even when the point has left it.
  touch.location = root.convertPointToView(point, nullptr);
  touch.view->touchesMoved(touch);
}

void endTouch(View& root, Touch& touch, const Point& point) {
  touch.location = root.convertPointToView(point, nullptr);
  touch.view->touchesEnded(touch);
}

void cancelTouch(Touch& touch) { touch.view->touchesCancelled(touch); }

bool touchAtPoint(View& root, const Point& point) { return beginTouchAtPoint(root, point).has_value(); }

bool View::becomeFirstResponder() {
  if (!canBecomeFirstResponder()) return false;
  Window* window = windowOf(this);
  // A view outside any window cannot take the role.
  return window && window->changeFirstResponder(shared_from_this(), false);
}

bool View::resignFirstResponder() {
  Window* window = windowOf(this);
  // Giving up a role the view does not hold counts as success.
  if (!window || window->firstResponder().get() != this) return true;
  return window->changeFirstResponder(nullptr, false);
}

bool View::isFirstResponder() const {
  Window* window = windowOf(this);
  return window && window->firstResponder().get() == this;
}

bool View::endEditing(bool force) {
  Window* window = windowOf(this);
  auto current = window ? window->firstResponder() : nullptr;
  // A first responder elsewhere in the window is left alone, and that also counts as success.
  if (!current || !(current.get() == this || current->isDescendantOfView(this))) return true;
  return window->changeFirstResponder(nullptr, force);
}

void View::releaseFirstResponderWithin() {
  // A first responder that leaves its window gives the role up, asked or not.
  endEditing(true);
}

// ---------------------------------------------------------------- coordinates

namespace {
// A vector turned by a number of quarter turns (clockwise on screen).
Point turnByQuarters(const Point& d, int turns) {
  // Brings negative turns into 0 to 3, as the conversion from a superview passes -turns: -1
  // becomes 3. With y pointing down, one turn takes (1, 0) to (0, 1), from right to down.
  switch (((turns % 4) + 4) % 4) {
    case 1:
      return Point{-d.y, d.x};
    case 2:
      return Point{-d.x, -d.y};
    case 3:
      return Point{d.y, -d.x};
    default:
      return d;
  }
}

// A point in a view's bounds to the bounds of the outermost view of its tree.
Point toRoot(const View* view, Point p) {
  // Stops at the outermost view without applying its own frame, so the result is in that view's
  // bounds.
  for (const View* v = view; v && v->superview(); v = v->superview().get()) p = v->convertPointToSuperview(p);
  return p;
}

Point fromRoot(const View* view, Point p) {
  std::vector<const View*> chain;
  for (const View* v = view; v && v->superview(); v = v->superview().get()) chain.push_back(v);
  // The chain was gathered from the inside out, but each step expects a point in its parent's
  // coordinates, so it is walked from the outside in.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->convertPointFromSuperview(p);
  return p;
}
}  // namespace

Point View::convertPointToSuperview(const Point& point) const {
  const int turns = quarterTurns().value_or(0);
  // The bounds origin acts as a scroll offset: with a frame y of 10 and a bounds origin y of 100,
  // a point at y 120 lands at 30.
  if (turns == 0) return Point{point.x + frame_.origin.x - boundsOrigin_.x, point.y + frame_.origin.y - boundsOrigin_.y};
  const Rect b = bounds();
  // Turns the offset from the centre, which stays in place. With bounds of 100 x 40 at origin zero
  // and a frame of (30, -30, 40, 100), the point (0, 0) has the offset (-50, -20), turned to (20,
  // -50), and lands at (70, -30), the frame's top right corner.
  const Point turned = turnByQuarters(Point{point.x - b.midX(), point.y - b.midY()}, turns);
  return Point{frame_.midX() + turned.x, frame_.midY() + turned.y};
}

Point View::convertPointFromSuperview(const Point& point) const {
  const int turns = quarterTurns().value_or(0);
  if (turns == 0) return Point{point.x - frame_.origin.x + boundsOrigin_.x, point.y - frame_.origin.y + boundsOrigin_.y};
  const Rect b = bounds();
  // The reverse of convertPointToSuperview: the offset from the frame's centre is turned back by
  // the same number of quarters.
  const Point turned = turnByQuarters(Point{point.x - frame_.midX(), point.y - frame_.midY()}, -turns);
  return Point{b.midX() + turned.x, b.midY() + turned.y};
}

Point View::convertPointToView(const Point& point, const View* other) const {
  const Point root = toRoot(this, point);
  return other ? fromRoot(other, root) : root;
}

Point View::convertPointFromView(const Point& point, const View* other) const {
  const Point root = other ? toRoot(other, point) : point;
  return fromRoot(this, root);
}

Rect View::convertRectToView(const Rect& rect, const View* other) const {
  const Point a = convertPointToView(rect.origin, other);
  const Point b = convertPointToView(Point{rect.maxX(), rect.maxY()}, other);
  // With the corners still in order the size is carried over unchanged, free of rounding from the
  // conversions.
  if (b.x >= a.x && b.y >= a.y) return Rect(a, rect.size);
  // Turned between the two views: the rectangle that holds the turned one.
  return Rect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y));
}

std::shared_ptr<View> View::hitTest(const Point& point) {
  // A refusal here covers the whole subtree, so a child reaching outside its parent's bounds gets
  // no touch there.
  if (hidden_ || alpha_ < 0.01 || !userInteractionEnabled_ || !pointInside(point)) return nullptr;
  // Later subviews lie in front, so they are asked first; this view is the answer only when none
  // of them is hit.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    const auto& sub = *it;
    if (auto hit = sub->hitTest(sub->convertPointFromSuperview(point))) return hit;
  }
  return shared_from_this();
}

bool View::pointInside(const Point& point) const { return bounds().contains(point); }

// --------------------------------------------------------------------- layout

void View::layoutIfNeeded() {
  auto keep = weak_from_this().lock();
  if (needsLayout_) {
    // Cleared before the work, so a request for layout made during it is kept for the next pass.
    needsLayout_ = false;
    resolveConstraints();
    layoutSubviews();
  }
  // A copy, because laying out a child may change the list. The children are visited even when
  // this view needs no layout, as they carry their own flags.
  const auto children = subviews_;
  for (const auto& sub : children) sub->layoutIfNeeded();
}

void View::resolveConstraints() { resolveSubviewConstraints(*this); }

Size View::sizeThatFits(const Size& size) const {
  (void)size;
  const Size natural = intrinsicContentSize();
  // A negative natural size means there is none in that direction, and the frame's present size is
  // kept.
  return Size{natural.width >= 0 ? natural.width : frame_.size.width,
              natural.height >= 0 ? natural.height : frame_.size.height};
}

void View::sizeToFit() {
  Rect f = frame_;
  // The present size is the limit passed on, and the origin does not move.
  f.size = sizeThatFits(f.size);
  setFrame(f);
}

void View::addConstraint(const std::shared_ptr<LayoutConstraint>& constraint) {
  if (!constraint) return;
  constraints_.push_back(constraint);
  setNeedsLayout();
  if (auto parent = superview()) parent->setNeedsLayout();
}

void View::addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
  for (const auto& c : constraints) addConstraint(c);
}

void View::removeConstraint(const std::shared_ptr<LayoutConstraint>& constraint) {
  constraints_.erase(std::remove(constraints_.begin(), constraints_.end(), constraint), constraints_.end());
  setNeedsLayout();
}

// --------------------------------------------------------- gesture recognisers

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  if (!recognizer) return;
  // A recogniser belongs to one view at a time: adding it elsewhere moves it, and adding it again
  // to the same view changes nothing.
  if (auto old = recognizer->view_.lock()) {
    if (old.get() == this) return;
    old->removeGestureRecognizer(recognizer);
  }
  recognizers_.push_back(recognizer);
  recognizer->view_ = weak_from_this();
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  auto it = std::find(recognizers_.begin(), recognizers_.end(), recognizer);
  if (it == recognizers_.end()) return;
  recognizers_.erase(it);
  recognizer->view_.reset();
}

bool View::handleTap() {
  const auto recognizers = recognizers_;  // an action may change the list
  for (const auto& r : recognizers) {
    auto tap = std::dynamic_pointer_cast<TapGestureRecognizer>(r);
    if (!tap || tap->numberOfTapsRequired() != 1 || tap->numberOfTouchesRequired() != 1 || !tap->isEnabled()) continue;
    // The first enabled single-tap, single-touch recogniser decides the answer; later ones are not
    // tried even if it reports no action.
    return tap->simulateTaps(1) > 0;
  }
  return false;
}

std::optional<KeyframeAnimation> View::animationForKey(const std::string& key) const {
  auto it = animations_.find(key);
  if (it == animations_.end()) return std::nullopt;
  return it->second;
}

// ----------------------------------------------------------------- animations

void View::animateWithDuration(double duration, const AnimationBlock& animations, CompletionBlock completion) {
  animateWithDuration(duration, 0.0, animations, std::move(completion));
}

void View::animateWithDuration(double duration, double delay, const AnimationBlock& animations,
                               CompletionBlock completion) {
  // Written as a negated comparison so that NaN becomes zero along with negative values.
  if (!(duration > 0)) duration = 0.0;
  if (!(delay > 0)) delay = 0.0;
  if (duration == 0.0 && delay == 0.0) {
    if (animations) animations();
    // The completion is queued rather than called here, so it does not run before this function
    // returns. The changes above were immediate unless an enclosing block is capturing them.
    if (completion) RunLoop::main().async([completion] { completion(true); });
    return;
  }
  AnimationCapture capture;
  captureStack.push_back(&capture);
  if (animations) animations();
  // The stack holds a pointer to a local object, so it must be popped before this function
  // returns.
  captureStack.pop_back();
  auto changes = capture.finish();
  // There are no steps in between: a delay of 0.1 and a duration of 0.2 bring the whole change at
  // 0.3. Changes hold views weakly, so one released by then is skipped, and the completion runs
  // last to see the final state.
  RunLoop::main().after(delay + duration, [changes = std::move(changes), completion = std::move(completion)] {
    AnimationCapture::apply(changes);
    if (completion) completion(true);
  });
}

}  // namespace platform
