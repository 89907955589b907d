/*
 * Runs the life of a screen: loads its root view on first use, relays layout, touches and
 * appearance changes, and puts one screen over another. Screens are linked in two ways. A
 * container owns its children, which point back by a raw parent_; the outermost screen of such a
 * tree owns the one presented over it, which points back weakly. Appearance changes come in pairs,
 * a begin and then an end, guarded by appearance_ and passed on to the appearance children;
 * presenting and dismissing interleave the pairs of the screens involved.
 */
#include "platform/ui/view_controller.h"

#include <algorithm>

#include "platform/foundation/environment.h"
#include "platform/foundation/log.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/window.h"

namespace platform {

// The default root view of a screen: it reports its layout passes to its
// screen, which lays out its children's views there.
class RootView : public View {
 public:
  // The owner must already be held by a shared_ptr, or the link stays empty and no layout reaches
  // the screen. It is weak because the screen owns this view.
  RootView(const Rect& frame, ViewController* owner) : View(frame), owner_(owner->weak_from_this()) {}
  void layoutSubviews() override {
    if (auto owner = owner_.lock()) owner->runLayoutPass();
  }

 protected:
  // A container's children follow a new size at once.
  void frameDidChange(const Rect& oldFrame) override {
    // A move alone leaves the children's frames valid, as they lie in this view's bounds: (0, 0,
    // 320, 480) to (0, 20, 320, 480) does nothing, a height of 460 lays them out without waiting
    // for layoutIfNeeded().
    if (oldFrame.size == frame().size) return;
    if (auto owner = owner_.lock()) owner->layoutChildViews();
  }

 private:
  std::weak_ptr<ViewController> owner_;
};

// ------------------------------------------------------------- navigation item

void NavigationItem::changed() {
  if (auto bar = bar_.lock()) bar->itemDidChange(*this);
}

void NavigationItem::setTitle(const std::string& title) {
  title_ = title;
  changed();
}

void NavigationItem::setTitleView(const std::shared_ptr<View>& view) {
  // The old view is taken out only while it still sits in this item's bar; one that has since
  // moved to another superview stays there.
  if (titleView_ && titleView_ != view && bar_.lock() && titleView_->superview() == bar_.lock()) {
    titleView_->removeFromSuperview();
  }
  titleView_ = view;
  changed();
}

void NavigationItem::setLeftBarButtonItem(const std::shared_ptr<BarButtonItem>& item) {
  if (left_ && left_ != item && left_->customView() && bar_.lock() && left_->customView()->superview() == bar_.lock()) {
    left_->customView()->removeFromSuperview();
  }
  left_ = item;
  changed();
}

void NavigationItem::setRightBarButtonItem(const std::shared_ptr<BarButtonItem>& item) {
  if (right_ && right_ != item && right_->customView() && bar_.lock() &&
      right_->customView()->superview() == bar_.lock()) {
    right_->customView()->removeFromSuperview();
  }
  right_ = item;
  changed();
}

// -------------------------------------------------------------------- screen

ViewController::~ViewController() {
  // Children may outlive their container, and parent_ is a raw pointer that would then dangle. A
  // child since adopted by another container keeps that parent.
  for (auto& child : children_) {
    if (child->parent_ == this) child->parent_ = nullptr;
  }
}

// An override of loadView() must not call view() before it has set one, since view_ is still null
// and loading would start again. If it sets none, the default root view steps in.
std::shared_ptr<View> ViewController::view() {
  if (!view_) {
    loadView();
    if (!view_) view_ = makeRootView();
    // The view and its link are in place before viewDidLoad(), so that hook can call view()
    // without loading twice.
    view_->controller_ = weak_from_this();
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  // The old view is unlinked only if it still names this screen, not one that has taken it over.
  if (view_ && view_ != view && view_->controller_.lock().get() == this) view_->controller_.reset();
  view_ = std::move(view);
  if (view_) view_->controller_ = weak_from_this();
}

// Reached when the root view did not take the phase. It goes on to that view's superview, because
// handing it back to the root view would loop.
void ViewController::touchesBegan(const Touch& touch) {
  if (!view_) return;
  if (auto parent = view_->superview()) parent->touchesBegan(touch);
}

void ViewController::touchesMoved(const Touch& touch) {
  if (!view_) return;
  if (auto parent = view_->superview()) parent->touchesMoved(touch);
}

void ViewController::touchesEnded(const Touch& touch) {
  if (!view_) return;
  if (auto parent = view_->superview()) parent->touchesEnded(touch);
}

void ViewController::touchesCancelled(const Touch& touch) {
  if (!view_) return;
  if (auto parent = view_->superview()) parent->touchesCancelled(touch);
}

std::shared_ptr<View> ViewController::makeRootView() {
  const ScreenInfo screen = Screen::mainScreen();
  auto root = std::make_shared<RootView>(Rect(0, 0, screen.width, screen.height), this);
  root->setBackgroundColor(Color::whiteColor());
  return root;
}

void ViewController::loadView() { view_ = makeRootView(); }

void ViewController::runLayoutPass() {
  viewWillLayoutSubviews();
  layoutChildViews();
  viewDidLayoutSubviews();
}

void ViewController::setTitle(const std::string& title) {
  title_ = title;
  navigationItem()->setTitle(title);
}

std::shared_ptr<NavigationItem> ViewController::navigationItem() {
  if (!navigationItem_) {
    navigationItem_ = std::make_shared<NavigationItem>();
    // Written directly rather than through setTitle(), as a new item has no bar to notify.
    navigationItem_->title_ = title_;
  }
  return navigationItem_;
}

// ---------------------------------------------------------------- appearance

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  // Keeps this screen alive if a hook drops the last other reference to it.
  auto keep = weak_from_this().lock();
  if (appearing) {
    if (appearance_ == AppearanceState::Appearing || appearance_ == AppearanceState::Appeared) return;
    loadViewIfNeeded();
    // The state changes before the hook runs, so a repeated begin from inside the hook returns at
    // the guard.
    appearance_ = AppearanceState::Appearing;
    transitionAnimated_ = animated;
    viewWillAppear(animated);
  } else {
    if (appearance_ == AppearanceState::Disappearing || appearance_ == AppearanceState::Disappeared) return;
    appearance_ = AppearanceState::Disappearing;
    transitionAnimated_ = animated;
    viewWillDisappear(animated);
  }
  for (const auto& child : appearanceChildren()) child->beginAppearanceTransition(appearing, animated);
  appearanceDidBegin(appearing, animated);
}

// Loads the views of the whole appearing tree before any appearance hook runs, which lets
// presentViewController() set the frame ahead of viewWillAppear().
void ViewController::prepareToAppear() {
  loadViewIfNeeded();
  for (const auto& child : appearanceChildren()) child->prepareToAppear();
}

void ViewController::endAppearanceTransition() {
  auto keep = weak_from_this().lock();
  // Copied first, because a hook may begin another transition and overwrite the field.
  const bool animated = transitionAnimated_;
  bool appearing;
  if (appearance_ == AppearanceState::Appearing) {
    appearance_ = AppearanceState::Appeared;
    appearing = true;
    viewDidAppear(animated);
  } else if (appearance_ == AppearanceState::Disappearing) {
    appearance_ = AppearanceState::Disappeared;
    appearing = false;
    viewDidDisappear(animated);
  } else {
    // An end without a matching begin does nothing.
    return;
  }
  for (const auto& child : appearanceChildren()) child->endAppearanceTransition();
  appearanceDidEnd(appearing, animated);
}

// ---------------------------------------------------------------- containers

std::shared_ptr<ViewController> ViewController::parentViewController() const {
  return parent_ ? parent_->weak_from_this().lock() : nullptr;
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
  // The search starts at the parent, so a navigation controller does not find itself, and the
  // nearest one wins.
  for (ViewController* p = parent_; p; p = p->parent_) {
    if (dynamic_cast<NavigationController*>(p)) return std::static_pointer_cast<NavigationController>(p->weak_from_this().lock());
  }
  return nullptr;
}

std::shared_ptr<TabBarController> ViewController::tabBarController() const {
  for (ViewController* p = parent_; p; p = p->parent_) {
    if (dynamic_cast<TabBarController*>(p)) return std::static_pointer_cast<TabBarController>(p->weak_from_this().lock());
  }
  return nullptr;
}

// The caller releases the child from an earlier parent first; that parent's list is not touched
// here.
void ViewController::adoptChild(const std::shared_ptr<ViewController>& child) {
  if (!child || child.get() == this) return;
  child->parent_ = this;
  children_.push_back(child);
}

void ViewController::releaseChild(const std::shared_ptr<ViewController>& child) {
  if (!child) return;
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return;
  children_.erase(it);
  if (child->parent_ == this) child->parent_ = nullptr;
}

std::shared_ptr<ViewController> ViewController::outermost() {
  ViewController* top = this;
  while (top->parent_) top = top->parent_;
  return top->weak_from_this().lock();
}

std::shared_ptr<Window> ViewController::viewWindow() const {
  // Reads view_ rather than view(), so asking for the window never loads a view.
  if (!view_) return nullptr;
  return std::dynamic_pointer_cast<Window>(view_->rootView());
}

// -------------------------------------------------------------- presentation

namespace {
// The two Over styles leave the presenter visible, so it gets no disappearance calls.
bool coversPresenter(ModalPresentationStyle style) {
  return style != ModalPresentationStyle::OverFullScreen && style != ModalPresentationStyle::OverCurrentContext;
}
}  // namespace

void ViewController::presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                                           std::function<void()> completion) {
  // The link is kept on the outermost screen: a call from a screen inside a navigation controller
  // inside a tab bar controller presents from the tab bar controller.
  auto presenter = outermost();
  if (!presenter || !controller || controller->parent_ || controller->presenting_.lock() ||
      controller == presenter) {
    return;
  }
  if (presenter->presented_) {
    logLine("ViewController: refused to present a screen over one that already presents another");
    return;
  }
  auto keep = controller;
  presenter->presented_ = controller;
  controller->presenting_ = presenter;
  controller->prepareToAppear();
  const auto window = presenter->viewWindow();
  const Rect area = window ? window->bounds() : presenter->view()->bounds();
  controller->view()->setFrame(Rect(0, 0, area.size.width, area.size.height));
  if (window) window->addSubview(controller->view());
  // With a presenter that is not on screen, the view is placed but no appearance hooks run, and
  // dismissal will have no presenter to reveal.
  const bool onScreen = presenter->appearance_ == AppearanceState::Appeared;
  const bool covers = onScreen && coversPresenter(controller->modalStyle_);
  controller->coveredPresenter_ = covers;
  if (onScreen) {
    controller->beingPresented_ = true;
    // For a covering style the hooks run as presenter will disappear, new screen will appear,
    // presenter did disappear, new screen did appear.
    if (covers) presenter->beginAppearanceTransition(false, animated);
    controller->beginAppearanceTransition(true, animated);
    if (covers) presenter->endAppearanceTransition();
    controller->endAppearanceTransition();
    controller->beingPresented_ = false;
  }
  if (completion) completion();
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  auto root = outermost();
  if (!root) return;
  std::shared_ptr<ViewController> presenter;
  std::shared_ptr<ViewController> target;
  // A screen presented over this one goes first, else this one goes itself. If A presents B and B
  // presents C, dismissing on A removes B and C, while on B or on C it removes only C.
  if (root->presented_) {
    presenter = root;
    target = root->presented_;
  } else if (auto p = root->presenting_.lock()) {
    presenter = p;
    target = root;
  } else {
    return;
  }
  // The chain from the target up to the screen on top of it all.
  std::vector<std::shared_ptr<ViewController>> chain{target};
  while (chain.back()->presented_) chain.push_back(chain.back()->presented_);
  std::vector<std::shared_ptr<ViewController>> leaving;
  // Topmost first. A screen covered by the one above it has already disappeared and is skipped, so
  // it gets no second round of hooks.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->appearance_ == AppearanceState::Appeared) leaving.push_back(*it);
  }
  const bool reveal = target->coveredPresenter_ && presenter->appearance_ == AppearanceState::Disappeared;
  target->beingDismissed_ = true;
  for (auto& c : leaving) c->beginAppearanceTransition(false, animated);
  if (reveal) presenter->beginAppearanceTransition(true, animated);
  for (auto& c : leaving) c->endAppearanceTransition();
  if (reveal) presenter->endAppearanceTransition();
  target->beingDismissed_ = false;
  // Links are cut only after the hooks, which can therefore still query them. The chain holds
  // every screen, so clearing presented_ destroys none during the loop.
  for (auto& c : chain) {
    if (c->view_) c->view_->removeFromSuperview();
    c->presenting_.reset();
    c->presented_.reset();
    c->coveredPresenter_ = false;
  }
  presenter->presented_.reset();
  if (completion) completion();
}

std::shared_ptr<ViewController> ViewController::presentedViewController() const {
  // Climbs the parents because the link sits on the outermost screen, not on the child that asked.
  for (const ViewController* c = this; c; c = c->parent_) {
    if (c->presented_) return c->presented_;
  }
  return nullptr;
}

std::shared_ptr<ViewController> ViewController::presentingViewController() const {
  for (const ViewController* c = this; c; c = c->parent_) {
    if (auto p = c->presenting_.lock()) return p;
  }
  return nullptr;
}

}  // namespace platform
