/*
 * Keeps a scroll view's scrollable area equal to the size that constraints give its single
 * container view.
 */
#include "app/views/vx_autolayout_scroll_view.h"

#include "app/views/vx_ui_setting.h"

std::shared_ptr<VXAutolayoutScrollView> VXAutolayoutScrollView::create() {
  auto scrollView = std::make_shared<VXAutolayoutScrollView>();
  auto container = std::make_shared<platform::View>();
  // Without this, constraints derived from the container's zero frame would conflict with the
  // pinning below.
  container->setTranslatesAutoresizingMaskIntoConstraints(false);
  scrollView->containerView_ = container;
  scrollView->addSubview(container);
  const std::map<std::string, std::shared_ptr<platform::View>> views{{"containerView", container}};
  VXUISetting::constraintsWithVFL(*scrollView, "H:|[containerView]|", views);
  VXUISetting::constraintsWithVFL(*scrollView, "V:|[containerView]|", views);
  return scrollView;
}

void VXAutolayoutScrollView::layoutSubviews() {
  platform::ScrollView::layoutSubviews();
  // The container's frame is current only after the base layout pass.
  if (containerView_) setContentSize(containerView_->frame().size);
}
