#pragma once
// View controllers: a screen's root view, loaded on first use, its
// navigation item, its place among containers (navigation and tab bar
// controllers) and modal presentation, and the life-cycle calls that tell a
// screen when it comes and goes.
//
// Life cycle. view() loads the root view once: loadView(), then
// viewDidLoad(). A screen appears and disappears only while its container
// chain is on screen (a window's root, made visible, or presented from a
// screen that is): viewWillAppear / viewDidAppear and viewWillDisappear /
// viewDidDisappear, each pair once per change. Containers pass appearance
// on to the child they show. Every change of screen runs its calls in this
// order, synchronously:
//   the new screen's viewDidLoad (first time), the old screen's
//   viewWillDisappear, the new screen's viewWillAppear, (a navigation
//   controller's delegate: willShow), the old screen's viewDidDisappear, the
//   new screen's viewDidAppear, (the delegate: didShow), then the completion.
// A push, a pop and a tab change run it with the old and new top screens;
// a presentation with the presenting screen as the old one, a dismissal with
// the presented screen as the old one and the presenting screen as the new
// one. Presentation styles that leave the presenting screen on show
// (over full screen, over current context) run no calls on it.
//
// Presentation. A screen presents from its outermost container (the way a
// child's request reaches the root); one that already presents refuses a
// second screen. The presented screen's view fills the presenting screen's
// window. Dismissing from the presented screen (or any child of it), or from
// its presenting screen, removes it together with whatever it presents.
//
// The default root view fills the main screen and reports its layout passes
// to viewWillLayoutSubviews / viewDidLayoutSubviews; containers lay their
// children's views out there (navigation_controller.h, tab_bar_controller.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace platform {

class NavigationBar;
class NavigationController;
class TabBarController;
class Window;

enum RectEdge : unsigned {
  RectEdgeNone = 0,
  RectEdgeTop = 1 << 0,
  RectEdgeLeft = 1 << 1,
  RectEdgeBottom = 1 << 2,
  RectEdgeRight = 1 << 3,
  RectEdgeAll = RectEdgeTop | RectEdgeLeft | RectEdgeBottom | RectEdgeRight,
};

enum class StatusBarStyle { Default = 0, LightContent = 1 };

// The platform's values.
enum class ModalPresentationStyle {
  FullScreen = 0,
  PageSheet = 1,
  FormSheet = 2,
  CurrentContext = 3,
  Custom = 4,
  OverFullScreen = 5,
  OverCurrentContext = 6,
};

enum class AppearanceState { Disappeared, Appearing, Appeared, Disappearing };

// An item of a navigation bar that shows a view of the screen's own.
class BarButtonItem {
 public:
  explicit BarButtonItem(std::shared_ptr<View> customView) : customView_(std::move(customView)) {}
  std::shared_ptr<View> customView() const { return customView_; }

 private:
  std::shared_ptr<View> customView_;
};

// What a screen shows in the navigation bar while it is on top: a title or a
// title view, and bar button items at the left and the right.
class NavigationItem {
 public:
  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  std::shared_ptr<View> titleView() const { return titleView_; }
  void setTitleView(const std::shared_ptr<View>& view);
  std::shared_ptr<BarButtonItem> leftBarButtonItem() const { return left_; }
  void setLeftBarButtonItem(const std::shared_ptr<BarButtonItem>& item);
  std::shared_ptr<BarButtonItem> rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(const std::shared_ptr<BarButtonItem>& item);

 private:
  friend class NavigationBar;
  friend class ViewController;
  void changed();

  std::string title_;
  std::shared_ptr<View> titleView_;
  std::shared_ptr<BarButtonItem> left_;
  std::shared_ptr<BarButtonItem> right_;
  std::weak_ptr<NavigationBar> bar_;
};

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The root view, loaded on first use.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void loadViewIfNeeded() { view(); }
  // For loadView() overrides.
  void setView(std::shared_ptr<View> view);

  const std::string& title() const { return title_; }
  // Also the navigation item's title.
  void setTitle(const std::string& title);
  std::shared_ptr<NavigationItem> navigationItem();

  // Life cycle; the base versions do nothing (loadView makes the default
  // root view).
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) { (void)animated; }
  virtual void viewDidAppear(bool animated) { (void)animated; }
  virtual void viewWillDisappear(bool animated) { (void)animated; }
  virtual void viewDidDisappear(bool animated) { (void)animated; }
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}

  AppearanceState appearanceState() const { return appearance_; }
  // True during the calls of the transition that adds the screen to, or
  // removes it from, its container (a push, a pop), or that presents or
  // dismisses it.
  bool isMovingToParentViewController() const { return movingTo_; }
  bool isMovingFromParentViewController() const { return movingFrom_; }
  bool isBeingPresented() const { return beingPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }

  // Runs the appearance calls of this screen and of the child it shows:
  // begin (will-calls) and end (did-calls). A screen already appearing or
  // appeared ignores a second begin to appear, and likewise for
  // disappearing. Containers call these on their children.
  void beginAppearanceTransition(bool appearing, bool animated);
  void endAppearanceTransition();
  // Loads the views of this screen and of the children that would appear
  // with it, so a change of screen runs every viewDidLoad first.
  void prepareToAppear();

  // Containers.
  std::shared_ptr<ViewController> parentViewController() const;
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  // The nearest container of the kind above this screen.
  std::shared_ptr<NavigationController> navigationController() const;
  std::shared_ptr<TabBarController> tabBarController() const;
  bool hidesBottomBarWhenPushed() const { return hidesBottomBar_; }
  void setHidesBottomBarWhenPushed(bool on) { hidesBottomBar_ = on; }
  unsigned edgesForExtendedLayout() const { return extendedEdges_; }
  void setEdgesForExtendedLayout(unsigned edges) { extendedEdges_ = edges; }

  // Modal presentation (see the file comment). The completion runs after
  // the appearance calls; a refused presentation runs nothing.
  void presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                             std::function<void()> completion = nullptr);
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion = nullptr);
  // The screen this one (or its outermost container) presents.
  std::shared_ptr<ViewController> presentedViewController() const;
  // The screen that presents this one (or its outermost container).
  std::shared_ptr<ViewController> presentingViewController() const;
  ModalPresentationStyle modalPresentationStyle() const { return modalStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle style) { modalStyle_ = style; }

  // A touch that no view of the screen took (view.h); by default each phase
  // goes on to the superview of the screen's root view.
  virtual void touchesBegan(const Touch& touch);
  virtual void touchesMoved(const Touch& touch);
  virtual void touchesEnded(const Touch& touch);
  virtual void touchesCancelled(const Touch& touch);

  virtual bool prefersStatusBarHidden() const { return false; }
  virtual bool shouldAutorotate() const { return true; }
  virtual StatusBarStyle preferredStatusBarStyle() const { return StatusBarStyle::Default; }
  // Asks the system to read the two answers above again. No status bar is
  // drawn: the kit counts the requests, for tests to read.
  void setNeedsStatusBarAppearanceUpdate() { ++statusBarAppearanceUpdates_; }
  int64_t statusBarAppearanceUpdates() const { return statusBarAppearanceUpdates_; }

  // The window the root view is in, if any.
  std::shared_ptr<Window> viewWindow() const;

 protected:
  // A plain root view that reports its layout passes here, the size of the
  // main screen unless given.
  std::shared_ptr<View> makeRootView();
  // Containers: the children whose appearance follows this screen's, hooks
  // around passing appearance on, and laying the children's views out.
  virtual std::vector<std::shared_ptr<ViewController>> appearanceChildren() const { return {}; }
  virtual void appearanceDidBegin(bool appearing, bool animated) { (void)appearing, (void)animated; }
  virtual void appearanceDidEnd(bool appearing, bool animated) { (void)appearing, (void)animated; }
  virtual void layoutChildViews() {}
  // Adds and removes children (no appearance calls).
  void adoptChild(const std::shared_ptr<ViewController>& child);
  void releaseChild(const std::shared_ptr<ViewController>& child);
  std::vector<std::shared_ptr<ViewController>> children_;

  static void clearParent(ViewController& controller) { controller.parent_ = nullptr; }
  // Flags for transitions run by containers.
  static void setMoving(ViewController& controller, bool to, bool from) {
    controller.movingTo_ = to;
    controller.movingFrom_ = from;
  }

 private:
  friend class RootView;
  friend class Window;
  std::shared_ptr<ViewController> outermost();
  void runLayoutPass();

  std::shared_ptr<View> view_;
  std::string title_;
  std::shared_ptr<NavigationItem> navigationItem_;
  AppearanceState appearance_ = AppearanceState::Disappeared;
  bool transitionAnimated_ = false;
  bool movingTo_ = false;
  bool movingFrom_ = false;
  bool beingPresented_ = false;
  bool beingDismissed_ = false;
  // Set while this screen is held by a container; the container clears it
  // when it lets go or goes away, so it never dangles.
  ViewController* parent_ = nullptr;
  bool hidesBottomBar_ = false;
  unsigned extendedEdges_ = RectEdgeAll;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  bool coveredPresenter_ = false;
  ModalPresentationStyle modalStyle_ = ModalPresentationStyle::FullScreen;
  int64_t statusBarAppearanceUpdates_ = 0;
};

}  // namespace platform
