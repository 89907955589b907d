#pragma once
// A window: the root of a view tree on screen. The key window is the one
// most recently made key and visible; it is held weakly, so it stays key
// while its owner keeps it. A window has at most one first responder.
//
// A window can hold a root view controller, whose view fills the window.
// The root screen appears (view_controller.h) when the window is made key
// and visible, and a new root replaces the old one on screen.
#include <memory>

#include "platform/ui/view.h"

namespace platform {

class ViewController;

class Window : public View {
 public:
  Window() { setHidden(true); }
  explicit Window(const Rect& frame) : View(frame) { setHidden(true); }

  void makeKeyAndVisible();
  bool isKeyWindow() const;
  static std::shared_ptr<Window> keyWindow();

  std::shared_ptr<ViewController> rootViewController() const { return root_; }
  void setRootViewController(const std::shared_ptr<ViewController>& controller);

  // The view that is first responder in this window, if any (view.h).
  std::shared_ptr<View> firstResponder() const { return firstResponder_.lock(); }

  void layoutSubviews() override;

 private:
  friend class View;
  // Makes next (or none) the first responder and brings the keyboard up or
  // down to match; with force the old one is not asked.
  bool changeFirstResponder(const std::shared_ptr<View>& next, bool force);

  std::shared_ptr<ViewController> root_;
  std::weak_ptr<View> firstResponder_;
};

}  // namespace platform
