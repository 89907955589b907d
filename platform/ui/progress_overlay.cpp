/*
 * Finds, adds and removes a busy overlay among a view's direct subviews. The subview list is the
 * only record of what is on show, with a flag on each overlay marking those on their way out.
 */
#include "platform/ui/progress_overlay.h"

namespace platform {

ProgressOverlay::ProgressOverlay(const Rect& frame) : View(frame) {
  setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
}

std::shared_ptr<ProgressOverlay> ProgressOverlay::overlayForView(const View& view) {
  for (const auto& subview : view.subviews()) {
    auto overlay = std::dynamic_pointer_cast<ProgressOverlay>(subview);
    if (overlay && !overlay->hiding_) return overlay;
  }
  return nullptr;
}

std::shared_ptr<ProgressOverlay> ProgressOverlay::showOnView(View& view, bool animated) {
  if (auto shown = overlayForView(view)) return shown;
  auto overlay = std::make_shared<ProgressOverlay>(view.bounds());
  view.addSubview(overlay);
  if (animated) {
    overlay->setAlpha(0);
    View::animateWithDuration(kAnimationSeconds, [overlay] { overlay->setAlpha(1); });
  }
  return overlay;
}

bool ProgressOverlay::hideForView(View& view, bool animated) {
  auto overlay = overlayForView(view);
  if (!overlay) return false;
  // Set before the fade starts, so showing again during the fade adds a fresh overlay.
  overlay->hiding_ = true;
  if (!animated) {
    overlay->removeFromSuperview();
    return true;
  }
  // Both callbacks hold the overlay, which keeps it alive until it is removed.
  View::animateWithDuration(
      kAnimationSeconds, [overlay] { overlay->setAlpha(0); }, [overlay](bool) { overlay->removeFromSuperview(); });
  return true;
}

}  // namespace platform
