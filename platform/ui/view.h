#pragma once
// The base of the headless UI kit: a view is a rectangle in its superview
// with a tag, visibility, alpha, colours and subviews. Nothing is drawn; tests
// read a view tree's frames, texts, colours and states and tap its controls.
//
// Views live in std::shared_ptr (create them with std::make_shared); a view
// holds its subviews, a subview holds its superview weakly. Everything runs
// on the main run loop's thread.
//
// Layout: setNeedsLayout() marks a view; layoutIfNeeded() lays out the
// subtree: each marked view resolves the constraints of its subviews
// (layout_constraint.h), then runs layoutSubviews(), then its subviews follow.
//
// Rotation: a view can be turned about its centre. The frame is where the
// turned view lies in its superview and the bounds are its own, unturned
// rectangle, in which its subviews are laid out: a view turned by a quarter
// turn and given a 375 x 667 frame has 667 x 375 bounds. Points convert
// through quarter turns; other angles are only recorded and change no
// geometry.
//
// Animations: animateWithDuration() runs its block at once, but frame,
// rotation, alpha and background colour changes made in the block are shown
// (read back) only when the duration has passed on the main run loop's
// clock; then the
// completion runs with true. Other changes in the block apply at once. With a
// duration and delay of 0 the changes apply at once and the completion runs
// on the next loop turn.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

namespace platform {

class GestureRecognizer;
class Image;
class LayoutConstraint;
class View;
class ViewController;

// A touch that began on a view (touchAtPoint, beginTouchAtPoint).
struct Touch {
  std::shared_ptr<View> view;  // the view it began on
  Point location;              // in the coordinates of the tree's outermost view

  Point locationInView(const View* view) const;
};

// A layer animation as views record it (the kit keeps it; nothing plays it).
struct KeyframeAnimation {
  std::string keyPath;           // "transform"
  std::vector<double> values;    // uniform x/y scales for "transform"
  std::vector<double> keyTimes;  // 0 to 1
  double duration = 0.0;
  double repeatCount = 0.0;
  bool fillModeForwards = false;
};

enum AutoresizingMask : unsigned {
  AutoresizingNone = 0,
  AutoresizingFlexibleLeftMargin = 1 << 0,
  AutoresizingFlexibleWidth = 1 << 1,
  AutoresizingFlexibleRightMargin = 1 << 2,
  AutoresizingFlexibleTopMargin = 1 << 3,
  AutoresizingFlexibleHeight = 1 << 4,
  AutoresizingFlexibleBottomMargin = 1 << 5,
};

class View : public std::enable_shared_from_this<View> {
 public:
  View() = default;
  explicit View(const Rect& frame) : frame_(frame) {}
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Geometry. bounds() is the frame's size (its sides swapped while the view
  // is turned by an odd number of quarter turns) at the bounds origin (0, 0
  // unless a scrolling view moves it).
  Rect frame() const { return frame_; }
  // A turned view keeps its rotation: the bounds take the new frame's size,
  // turned back.
  void setFrame(const Rect& frame);
  Rect bounds() const { return Rect(boundsOrigin_, boundsSize()); }
  Point center() const { return Point{frame_.midX(), frame_.midY()}; }
  void setCenter(const Point& center);
  // The rotation about the centre, in radians (0: none; positive turns
  // clockwise on screen). Setting it keeps the centre and the bounds and
  // moves the frame around them; a value that is not finite is taken as 0.
  double transformRotation() const { return rotation_; }
  void setTransformRotation(double radians);
  // A point in this view's bounds to its superview's bounds, and back.
  Point convertPointToSuperview(const Point& point) const;
  Point convertPointFromSuperview(const Point& point) const;

  int64_t tag() const { return tag_; }
  void setTag(int64_t tag) { tag_ = tag; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  std::optional<Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const std::optional<Color>& color);
  // A background tiled with a picture (a pattern colour). Setting a colour
  // removes the pattern; setting a pattern removes the colour.
  std::shared_ptr<Image> backgroundPatternImage() const { return backgroundPattern_; }
  void setBackgroundPatternImage(const std::shared_ptr<Image>& image);
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  bool clipsToBounds() const { return clipsToBounds_; }
  void setClipsToBounds(bool clips) { clipsToBounds_ = clips; }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius) { cornerRadius_ = radius; }
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double width) { borderWidth_ = width; }
  std::optional<Color> borderColor() const { return borderColor_; }
  void setBorderColor(const std::optional<Color>& color) { borderColor_ = color; }
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
  bool translatesAutoresizingMaskIntoConstraints() const { return translatesAutoresizing_; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool on) { translatesAutoresizing_ = on; }

  // The view tree.
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // Adds view on top (moving it from its old superview); adding a view to
  // itself or to one of its own subviews does nothing.
  void addSubview(const std::shared_ptr<View>& view);
  void insertSubviewAtIndex(const std::shared_ptr<View>& view, size_t index);
  virtual void removeFromSuperview();
  void bringSubviewToFront(const std::shared_ptr<View>& view);
  void sendSubviewToBack(const std::shared_ptr<View>& view);
  // This view when its tag matches, else the first match depth first.
  std::shared_ptr<View> viewWithTag(int64_t tag);
  bool isDescendantOfView(const View* view) const;
  // The outermost view of the tree this view is in.
  std::shared_ptr<View> rootView();

  // Coordinates: a point in this view's bounds to the other view's bounds
  // and back (other null: the root of this view's tree). A rectangle becomes
  // the one that holds it there, turned as the views between are.
  Point convertPointToView(const Point& point, const View* other) const;
  Point convertPointFromView(const Point& point, const View* other) const;
  Rect convertRectToView(const Rect& rect, const View* other) const;

  // Hit testing for taps: the deepest visible, interaction-enabled view
  // under the point (in this view's bounds), topmost subview first; nothing
  // when this view is hidden, nearly transparent (alpha < 0.01), not
  // interaction-enabled, or the point is outside it.
  virtual std::shared_ptr<View> hitTest(const Point& point);
  virtual bool pointInside(const Point& point) const;

  // Layout.
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  virtual void layoutSubviews() {}
  // The natural size of the content; -1 in a dimension that has none.
  virtual Size intrinsicContentSize() const { return Size{-1, -1}; }
  virtual Size sizeThatFits(const Size& size) const;
  void sizeToFit();
  // Constraints held by this view.
  void addConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
  void addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
  void removeConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
  const std::vector<std::shared_ptr<LayoutConstraint>>& constraints() const { return constraints_; }

  // Tree change hooks for subclasses.
  virtual void willMoveToSuperview(View* newSuperview) { (void)newSuperview; }
  virtual void didMoveToSuperview() {}

  // Gesture recognisers attached to this view (gesture_recognizer.h). A
  // recogniser belongs to one view at a time; adding it here takes it from
  // its old view.
  void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
  // A one-finger single tap that reached this view through tapAtPoint()
  // with no control in between: runs the first enabled recogniser that
  // takes a single tap. Subclasses add their own reaction (cells select
  // their row). True when the tap was taken.
  virtual bool handleTap();

  // Touches (touchAtPoint, beginTouchAtPoint): the view hit where a touch
  // began receives every phase of it. A view that does not take a phase
  // hands it on to its screen when it is a screen's root view, else to its
  // superview. Controls and scroll views take their touches; text inputs
  // take the touches that begin on them and begin editing.
  virtual void touchesBegan(const Touch& touch);
  virtual void touchesMoved(const Touch& touch);
  virtual void touchesEnded(const Touch& touch);
  virtual void touchesCancelled(const Touch& touch);
  // The screen whose root view this is.
  std::shared_ptr<ViewController> viewController() const { return controller_.lock(); }

  // The first responder: at most one view per window, the one that takes
  // the keyboard's input. A view must be in a window and able to take the
  // role; the one that has it may refuse to give it up. The keyboard
  // (keyboard.h) is up while the first responder shows it.
  bool becomeFirstResponder();
  bool resignFirstResponder();
  bool isFirstResponder() const;
  // Resigns the first responder among this view and its subviews; with
  // force it resigns whatever it answers. True when none is left.
  bool endEditing(bool force);
  // Hooks of the views that can take the role: asked before the change
  // (false keeps things as they are), told after it.
  virtual bool canBecomeFirstResponder() const { return false; }
  virtual bool shouldBecomeFirstResponder() { return true; }
  virtual bool shouldResignFirstResponder() { return true; }
  virtual void didBecomeFirstResponder() {}
  virtual void didResignFirstResponder() {}
  // Whether the keyboard is up while this view is first responder.
  virtual bool showsKeyboard() const { return false; }

  // Layer animations, recorded under a key.
  void addAnimation(const KeyframeAnimation& animation, const std::string& key) { animations_[key] = animation; }
  std::optional<KeyframeAnimation> animationForKey(const std::string& key) const;
  void removeAllAnimations() { animations_.clear(); }

  // Animations on the main run loop's clock (see the file comment).
  using AnimationBlock = std::function<void()>;
  using CompletionBlock = std::function<void(bool finished)>;
  static void animateWithDuration(double duration, const AnimationBlock& animations,
                                  CompletionBlock completion = nullptr);
  static void animateWithDuration(double duration, double delay, const AnimationBlock& animations,
                                  CompletionBlock completion);

 protected:
  // Frame changes of subclasses pass here; a size change marks the view for
  // layout.
  virtual void frameDidChange(const Rect& oldFrame) { (void)oldFrame; }
  void setBoundsOrigin(const Point& origin) { boundsOrigin_ = origin; }

 private:
  friend class AnimationCapture;
  struct AnimatableState {
    Rect frame;
    double rotation;
    double alpha;
    std::optional<Color> backgroundColor;
  };
  AnimatableState animatableState() const { return AnimatableState{frame_, rotation_, alpha_, backgroundColor_}; }
  void noteAnimatableChange();
  void applyGeometry(const Rect& frame, double rotation);
  // The quarter turns of the rotation (0 to 3), or nothing for another angle.
  std::optional<int> quarterTurns() const;
  Size boundsSize() const;
  void resolveConstraints();
  void detachFromSuperview();
  void releaseFirstResponderWithin();

  Rect frame_;
  double rotation_ = 0.0;
  Point boundsOrigin_;
  int64_t tag_ = 0;
  bool hidden_ = false;
  double alpha_ = 1.0;
  std::optional<Color> backgroundColor_;
  std::shared_ptr<Image> backgroundPattern_;
  bool userInteractionEnabled_ = true;
  bool clipsToBounds_ = false;
  double cornerRadius_ = 0.0;
  double borderWidth_ = 0.0;
  std::optional<Color> borderColor_;
  unsigned autoresizingMask_ = AutoresizingNone;
  bool translatesAutoresizing_ = true;
  bool needsLayout_ = true;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  std::map<std::string, KeyframeAnimation> animations_;
  friend class ViewController;
  std::weak_ptr<ViewController> controller_;
};

// Test entries for touches. beginTouchAtPoint puts a finger down at the
// point (in root's bounds): the view hit-tested there receives
// touchesBegan; nothing when no view takes touches there. The other entries
// move the finger to a point (in root's bounds), lift it there or cancel it;
// each phase goes to the view the touch began on.
std::optional<Touch> beginTouchAtPoint(View& root, const Point& point);
void moveTouch(View& root, Touch& touch, const Point& point);
void endTouch(View& root, Touch& touch, const Point& point);
void cancelTouch(Touch& touch);
// Begins a touch at the point; false when no view takes touches there.
bool touchAtPoint(View& root, const Point& point);

}  // namespace platform
