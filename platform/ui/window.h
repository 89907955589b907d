#pragma once
// A window: the root of a view tree on screen. The key window is the one
// most recently made key and visible; it is held weakly, so it stays key
// while its owner keeps it.
#include <memory>

#include "platform/ui/view.h"

namespace platform {

class Window : public View {
 public:
  Window() { setHidden(true); }
  explicit Window(const Rect& frame) : View(frame) { setHidden(true); }

  void makeKeyAndVisible();
  bool isKeyWindow() const;
  static std::shared_ptr<Window> keyWindow();
};

}  // namespace platform
