#pragma once
// The progress overlay: a busy indicator that covers a view while work runs
// for it. A view has at most one: showing again hands back the one on show.
// Shown animated, it fades in over kAnimationSeconds; hidden animated, it
// fades out and leaves the view when the fade ends. An overlay that is
// fading out no longer counts as the view's own.
//
// Main thread only.
#include <memory>

#include "platform/ui/view.h"

namespace platform {

class ProgressOverlay : public View {
 public:
  static constexpr double kAnimationSeconds = 0.3;

  static std::shared_ptr<ProgressOverlay> showOnView(View& view, bool animated);
  // False when the view has no overlay on show.
  static bool hideForView(View& view, bool animated);
  // The view's overlay on show, if any.
  static std::shared_ptr<ProgressOverlay> overlayForView(const View& view);

  explicit ProgressOverlay(const Rect& frame);

  bool isHiding() const { return hiding_; }

 private:
  bool hiding_ = false;
};

}  // namespace platform
