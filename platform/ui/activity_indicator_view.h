#pragma once
// A spinner that shows that work is going on. It turns between
// startAnimating() and stopAnimating(); while it hides when stopped (the
// default) it is hidden exactly while it does not turn.
#include "platform/ui/view.h"

namespace platform {

enum class ActivityIndicatorViewStyle { WhiteLarge, White, Gray };

class ActivityIndicatorView : public View {
 public:
  // A stopped spinner of the style's size (37 x 37 large, 20 x 20 otherwise).
  explicit ActivityIndicatorView(ActivityIndicatorViewStyle style = ActivityIndicatorViewStyle::White);

  ActivityIndicatorViewStyle activityIndicatorViewStyle() const { return style_; }
  void setActivityIndicatorViewStyle(ActivityIndicatorViewStyle style) { style_ = style; }
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool on);

  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }

  Size intrinsicContentSize() const override;

 private:
  ActivityIndicatorViewStyle style_;
  bool hidesWhenStopped_ = true;
  bool animating_ = false;
};

}  // namespace platform
