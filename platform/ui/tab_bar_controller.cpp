/*
 * Keeps one child screen's view in the root view, beneath the tab bar, and swaps it when the
 * selection or the list of screens changes. Both setters work out the old and new screens, run
 * their appearance calls if the controller has appeared, detach the old view and end in
 * showSelected(). That method attaches the selected view and passes through
 * updateTabBarVisibility() to layoutChildViews(), so bar visibility is settled before heights are
 * computed. Before the root view is loaded, a change of selection just moves the index.
 */
#include "platform/ui/tab_bar_controller.h"

#include <algorithm>

#include "platform/ui/navigation_controller.h"

namespace platform {

TabBarController::TabBarController() : tabBar_(std::make_shared<View>(Rect(0, 0, 320, kTabBarHeight))) {}

void TabBarController::loadView() {
  setView(makeRootView());
  view()->addSubview(tabBar_);
}

std::shared_ptr<ViewController> TabBarController::selectedViewController() const {
  if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<int64_t>(children_.size())) return nullptr;
  return children_[static_cast<size_t>(selectedIndex_)];
}

std::vector<std::shared_ptr<ViewController>> TabBarController::appearanceChildren() const {
  if (auto selected = selectedViewController()) return {selected};
  return {};
}

void TabBarController::appearanceDidBegin(bool appearing, bool) {
  if (appearing) showSelected();
}

void TabBarController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers) {
  // Holds the controller alive until the method returns, since life-cycle calls below may drop its
  // last outside owner.
  auto keep = weak_from_this().lock();
  const bool onScreen = isViewLoaded() && appearanceState() == AppearanceState::Appeared;
  auto old = selectedViewController();
  std::vector<std::shared_ptr<ViewController>> accepted;
  for (const auto& c : controllers) {
    if (!c || c.get() == this) continue;
    if (std::find(accepted.begin(), accepted.end(), c) != accepted.end()) continue;
    auto parent = c->parentViewController();
    if (parent && parent.get() != this) continue;
    accepted.push_back(c);
  }
  // The loop walks a copy, so releaseChild() may change children_ without upsetting the iteration.
  const auto previous = children_;
  for (const auto& c : previous) {
    if (std::find(accepted.begin(), accepted.end(), c) == accepted.end()) releaseChild(c);
  }
  children_.clear();
  for (const auto& c : accepted) adoptChild(c);
  // The index is kept, not the screen: index 1 stays 1 even if another screen now sits there,
  // while index 2 with two new screens falls back to 0.
  if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<int64_t>(children_.size())) {
    selectedIndex_ = children_.empty() ? -1 : 0;
  }
  auto now = selectedViewController();
  if (onScreen && old != now) {
    if (now) now->prepareToAppear();
    if (old) old->beginAppearanceTransition(false, false);
    if (now) now->beginAppearanceTransition(true, false);
    if (old) old->endAppearanceTransition();
    if (now) now->endAppearanceTransition();
  }
  // Detached only while it still hangs from this view; a view that has moved elsewhere is left
  // alone.
  if (old && old != now && old->isViewLoaded() && old->view()->superview() == view()) old->view()->removeFromSuperview();
  showSelected();
}

void TabBarController::setSelectedIndex(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(children_.size()) || index == selectedIndex_) return;
  auto keep = weak_from_this().lock();
  auto old = selectedViewController();
  selectedIndex_ = index;
  auto now = selectedViewController();
  const bool onScreen = isViewLoaded() && appearanceState() == AppearanceState::Appeared;
  if (onScreen) {
    now->prepareToAppear();
    // The new view joins the tree before the transition calls start, and the old one stays
    // attached until they have ended.
    showSelected();
    if (old) old->beginAppearanceTransition(false, false);
    now->beginAppearanceTransition(true, false);
    if (old) old->endAppearanceTransition();
    now->endAppearanceTransition();
  }
  if (old && old->isViewLoaded() && old->view()->superview() == view()) old->view()->removeFromSuperview();
  showSelected();
}

void TabBarController::setSelectedViewController(const std::shared_ptr<ViewController>& controller) {
  auto it = std::find(children_.begin(), children_.end(), controller);
  // Null or unknown controllers fall through. The call is virtual, so a subclass's override of
  // setSelectedIndex() sees this route too.
  if (it != children_.end()) setSelectedIndex(it - children_.begin());
}

void TabBarController::showSelected() {
  if (!isViewLoaded()) return;
  auto root = view();
  auto selected = selectedViewController();
  if (selected) {
    auto v = selected->view();
    if (v->superview() != root) {
      const auto& subs = root->subviews();
      auto barAt = std::find(subs.begin(), subs.end(), tabBar_);
      // Inserting at the bar's own index puts the view just beneath it. If the bar is not found,
      // the index equals the count and the view goes on top.
      root->insertSubviewAtIndex(v, static_cast<size_t>(barAt - subs.begin()));
    }
  }
  updateTabBarVisibility();
}

void TabBarController::updateTabBarVisibility() {
  bool hide = false;
  if (auto nav = std::dynamic_pointer_cast<NavigationController>(selectedViewController())) {
    const auto& stack = nav->viewControllers();
    // Starts at 1 to skip the root. One hiding screen anywhere above it is enough, even with a
    // non-hiding screen pushed over it.
    for (size_t i = 1; i < stack.size(); ++i) hide = hide || stack[i]->hidesBottomBarWhenPushed();
  }
  tabBar_->setHidden(hide);
  layoutChildViews();
}

void TabBarController::layoutChildViews() {
  if (!isViewLoaded()) return;
  const Size size = view()->bounds().size;
  tabBar_->setFrame(Rect(0, size.height - kTabBarHeight, size.width, kTabBarHeight));
  auto selected = selectedViewController();
  if (!selected || !selected->isViewLoaded() || selected->view()->superview() != view()) return;
  // In a 320 x 480 view the bar starts at 431 and the screen gets 431 points, or 480 with the bar
  // hidden. Views shorter than the bar give 0, not a negative height.
  const double height = tabBar_->isHidden() ? size.height : std::max(0.0, size.height - kTabBarHeight);
  selected->view()->setFrame(Rect(0, 0, size.width, height));
}

}  // namespace platform
