#pragma once
// A scroll view whose content goes into one container view pinned to its
// four edges with constraints; after each layout pass the container's size
// is the scrollable area. No screen of the application creates one.
#include <memory>

#include "platform/ui/scroll_view.h"

class VXAutolayoutScrollView : public platform::ScrollView {
 public:
  // Builds the scroll view with its container in place.
  static std::shared_ptr<VXAutolayoutScrollView> create();

  std::shared_ptr<platform::View> containerView() const { return containerView_; }

  void layoutSubviews() override;

 private:
  std::shared_ptr<platform::View> containerView_;
};
