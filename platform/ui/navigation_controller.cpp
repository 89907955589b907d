/*
 * Runs a stack of screens under a navigation bar and keeps the view tree, the bar's item and the
 * delegate in step with it. Push and pop change the stack first and then hand over to one
 * transition routine, which swaps the views, sends the appearance calls and lets go of removed
 * screens last. Showing the top screen and laying it out call each other: showing inserts a
 * missing view and asks for layout, and layout asks for showing when the view is not in place. The
 * last announced screen is remembered, so that the same screen is not announced twice in a row
 * when the controller appears again.
 */
#include "platform/ui/navigation_controller.h"

#include <algorithm>

#include "platform/ui/tab_bar_controller.h"

namespace platform {

// --------------------------------------------------------------------- bar

NavigationBar::NavigationBar() : View(Rect(0, kStatusBarHeight, 320, kHeight)) {}

std::shared_ptr<Image> NavigationBar::backgroundImageForBarMetrics(BarMetrics) const { return backgroundImage_; }

void NavigationBar::setBackgroundImage(const std::shared_ptr<Image>& image, BarMetrics) { backgroundImage_ = image; }

// Showing the same item again still rebuilds the subviews, which picks up views changed on the
// item since.
void NavigationBar::showItem(const std::shared_ptr<NavigationItem>& item) {
  if (item_ == item) {
    syncSubviews();
    return;
  }
  // The item may have moved to another bar in the meantime; its link is cleared only if it still
  // points here.
  if (item_ && item_->bar_.lock().get() == this) item_->bar_.reset();
  item_ = item;
  if (item_) item_->bar_ = std::static_pointer_cast<NavigationBar>(weak_from_this().lock());
  syncSubviews();
}

// Changes to an item that is not on show are ignored; its current views are read when it is shown.
void NavigationBar::itemDidChange(NavigationItem& item) {
  if (item_.get() == &item) syncSubviews();
}

void NavigationBar::syncSubviews() {
  for (auto& v : itemViews_) {
    // A view that has since been given to another parent is left there.
    if (v->superview().get() == this) v->removeFromSuperview();
  }
  itemViews_.clear();
  if (item_) {
    if (item_->left_ && item_->left_->customView()) itemViews_.push_back(item_->left_->customView());
    if (item_->titleView_) itemViews_.push_back(item_->titleView_);
    if (item_->right_ && item_->right_->customView()) itemViews_.push_back(item_->right_->customView());
  }
  for (auto& v : itemViews_) addSubview(v);
  layoutSubviews();
}

// The left item 8 points from the left edge, the right item 8 points from
// the right edge, the title view in the middle; all centred vertically.
void NavigationBar::layoutSubviews() {
  if (!item_) return;
  const Size bar = bounds().size;
  const auto place = [&](const std::shared_ptr<View>& v, double x) {
    const Size s = v->frame().size;
    // A view 30 high in the 44-point bar gets y = (44 - 30) / 2 = 7. The size is kept as the view
    // has it.
    v->setFrame(Rect(x, (bar.height - s.height) / 2, s.width, s.height));
  };
  if (item_->left_ && item_->left_->customView()) place(item_->left_->customView(), 8);
  if (item_->right_ && item_->right_->customView()) {
    // In a bar 320 wide, a view 30 wide lands at 320 - 8 - 30 = 282.
    place(item_->right_->customView(), bar.width - 8 - item_->right_->customView()->frame().size.width);
  }
  if (item_->titleView_) place(item_->titleView_, (bar.width - item_->titleView_->frame().size.width) / 2);
}

// -------------------------------------------------------------- controller

NavigationController::NavigationController()
    : bar_(std::make_shared<NavigationBar>()), interactivePop_(std::make_shared<GestureRecognizer>()) {}

// A root that already has a parent is not taken over, and the stack then starts empty.
NavigationController::NavigationController(const std::shared_ptr<ViewController>& rootViewController)
    : NavigationController() {
  if (rootViewController && !rootViewController->parentViewController()) adoptChild(rootViewController);
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  return children_.empty() ? nullptr : children_.back();
}

std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
  if (auto presented = presentedViewController()) return presented;
  return topViewController();
}

void NavigationController::loadView() {
  setView(makeRootView());
  view()->addSubview(bar_);
  view()->addGestureRecognizer(interactivePop_);
}

// Only the top screen is handed out; covered screens stay in the stack but are not listed here.
std::vector<std::shared_ptr<ViewController>> NavigationController::appearanceChildren() const {
  if (auto top = topViewController()) return {top};
  return {};
}

// Does nothing before the view is loaded. With removeOthers false, views of the other screens stay
// where they are, which a running transition needs.
void NavigationController::showTop(bool removeOthers) {
  if (!isViewLoaded()) return;
  auto root = view();
  auto top = topViewController();
  for (const auto& child : children_) {
    if (!removeOthers) break;
    if (child != top && child->isViewLoaded() && child->view()->superview() == root) child->view()->removeFromSuperview();
  }
  if (!top) {
    bar_->showItem(nullptr);
    return;
  }
  auto v = top->view();
  if (v->superview() != root) {
    const auto& subs = root->subviews();
    auto barAt = std::find(subs.begin(), subs.end(), bar_);
    // Inserting at the bar's own index puts the screen directly beneath it, so the bar stays in
    // front.
    root->insertSubviewAtIndex(v, static_cast<size_t>(barAt - subs.begin()));
  }
  bar_->showItem(top->navigationItem());
  layoutChildViews();
}

void NavigationController::layoutChildViews() {
  if (!isViewLoaded()) return;
  const Size size = view()->bounds().size;
  bar_->setFrame(Rect(0, NavigationBar::kStatusBarHeight, size.width, NavigationBar::kHeight));
  auto top = topViewController();
  if (!top) return;
  if (!top->isViewLoaded() || top->view()->superview() != view()) {
    // This does not loop: showTop puts the view in place before it calls back here, so the second
    // pass goes on to set the frame.
    showTop();
    return;
  }
  const bool underBar = !barHidden_ && !(top->edgesForExtendedLayout() & RectEdgeTop);
  // With the bar shown and the top edge not extended, y is 20 + 44 = 64, and a view 568 high
  // leaves 504 for the screen. The height never goes below 0.
  const double y = underBar ? NavigationBar::kStatusBarHeight + NavigationBar::kHeight : 0.0;
  top->view()->setFrame(Rect(0, y, size.width, std::max(0.0, size.height - y)));
}

void NavigationController::appearanceDidBegin(bool appearing, bool animated) {
  if (!appearing) return;
  showTop();
  auto top = topViewController();
  // lastShown_ is left unchanged here, so that appearanceDidEnd makes the same comparison and
  // sends the matching didShow.
  if (!top || lastShown_.lock() == top) return;
  if (auto d = delegate_.lock()) d->navigationControllerWillShowViewController(*this, *top, animated);
}

void NavigationController::appearanceDidEnd(bool appearing, bool animated) {
  if (!appearing) return;
  auto top = topViewController();
  if (!top || lastShown_.lock() == top) return;
  lastShown_ = top;
  if (auto d = delegate_.lock()) d->navigationControllerDidShowViewController(*this, *top, animated);
}

// Expects the stack to be changed already: old is the screen that was on top, removed the ones
// taken off. An empty removed list means a push. On screen, the order is old will leave, top will
// appear, delegate willShow, old has left, top has appeared, then didShow after the clean-up.
void NavigationController::transition(const std::shared_ptr<ViewController>& old,
                                      const std::vector<std::shared_ptr<ViewController>>& removed, bool animated) {
  // Holds the controller, since a callback below could drop the last outside reference to it.
  auto keep = weak_from_this().lock();
  auto top = topViewController();
  const bool pushing = removed.empty();
  const bool onScreen = isViewLoaded() && appearanceState() == AppearanceState::Appeared;
  if (onScreen && top) {
    top->prepareToAppear();
    showTop(false);  // the leaving screen stays in place until its calls have run
    // The moving flags are set before the appearance calls and cleared after them, so a screen can
    // tell during those calls whether it is entering or leaving the stack.
    if (pushing) {
      setMoving(*top, true, false);
    } else if (old) {
      setMoving(*old, false, true);
    }
    if (old) old->beginAppearanceTransition(false, animated);
    top->beginAppearanceTransition(true, animated);
    if (auto d = delegate_.lock()) d->navigationControllerWillShowViewController(*this, *top, animated);
    if (old) old->endAppearanceTransition();
    top->endAppearanceTransition();
    setMoving(*top, false, false);
    if (old) setMoving(*old, false, false);
  }
  if (old && old->isViewLoaded() && old->view()->superview() == view()) old->view()->removeFromSuperview();
  for (const auto& r : removed) {
    // Taken off the stack before the calls; let go of them only now.
    if (r->parentViewController().get() == this) clearParent(*r);
  }
  stackDidChange();
  if (onScreen && top) {
    // Recorded before the delegate runs, so a call it sets off already sees this screen as
    // announced.
    lastShown_ = top;
    if (auto d = delegate_.lock()) d->navigationControllerDidShowViewController(*this, *top, animated);
  } else {
    showTop();
  }
}

void NavigationController::stackDidChange() {
  if (auto tab = tabBarController()) tab->updateTabBarVisibility();
}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
  // A screen being presented is refused as well, since it would otherwise be held in two places.
  if (!controller || controller.get() == this || controller->parentViewController() ||
      controller->presentingViewController()) {
    return;
  }
  auto old = topViewController();
  adoptChild(controller);
  transition(old, {}, animated);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
  if (children_.size() <= 1) return nullptr;
  auto old = children_.back();
  children_.pop_back();  // the screen keeps its parent until its calls have run
  transition(old, {old}, animated);
  return old;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewControllerAnimated(bool animated) {
  if (children_.size() <= 1) return {};
  // With A, B and C on the stack, removed holds B and C, old is C and A stays. Only C gets
  // disappearance calls, as B was not showing.
  std::vector<std::shared_ptr<ViewController>> removed(children_.begin() + 1, children_.end());
  auto old = children_.back();
  children_.resize(1);
  transition(old, removed, animated);
  return removed;
}

void NavigationController::setNavigationBarHidden(bool hidden, bool animated) {
  (void)animated;
  barHidden_ = hidden;
  bar_->setHidden(hidden);
  // The bar's visibility decides the top screen's y, so the frame has to be worked out again.
  layoutChildViews();
}

bool NavigationController::simulateInteractivePop() {
  if (children_.size() <= 1 || !interactivePop_->isEnabled()) return false;
  // Without a delegate the gesture may begin.
  if (auto d = interactivePop_->delegate(); d && !d->gestureRecognizerShouldBegin(*interactivePop_)) return false;
  return popViewControllerAnimated(true) != nullptr;
}

}  // namespace platform
