/*
 * Drives small screens through navigation controllers, tab bars and windows, and checks which
 * life-cycle calls they receive and in what order. Page screens and the Delegate append to one log
 * owned by the fixture, so calls made on different objects can be compared as a single sequence. A
 * test typically builds a stack, makes the window visible, clears the log and then makes a change,
 * which leaves just the calls of that change. The calls arrive synchronously, so the log is read
 * straight away, with no run loop to turn. Later tests check frames worked out for a 320 x 568
 * screen.
 */
#include "platform/ui/view_controller.h"

#include <gtest/gtest.h>

#include "platform/foundation/environment.h"
#include "platform/ui/button.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/window.h"

namespace platform {
namespace {

using Log = std::vector<std::string>;

// A screen that writes its life-cycle calls into a shared log.
class Page : public ViewController {
 public:
  // The log is held by reference, so it must outlive the page; the name is the prefix of each
  // entry.
  Page(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  void viewDidLoad() override { log_.push_back(name_ + ".viewDidLoad"); }
  void viewWillAppear(bool) override {
    // The suffix is read during the call, because the moving flag holds only while the transition
    // runs. A screen shown as a root or uncovered by a pop logs the bare name.
    log_.push_back(name_ + ".viewWillAppear" + (isMovingToParentViewController() ? "(pushed)" : ""));
  }
  void viewDidAppear(bool) override { log_.push_back(name_ + ".viewDidAppear"); }
  void viewWillDisappear(bool) override {
    // The suffixes record what the screen can still find out while it leaves. "(no nav)" appears
    // when no navigation controller is above it at that moment, so a pop that detached the screen
    // before this call would change the log.
    log_.push_back(name_ + ".viewWillDisappear" + (isMovingFromParentViewController() ? "(popped)" : "") +
                   (isBeingDismissed() ? "(dismissed)" : "") + (navigationController() ? "" : "(no nav)"));
  }
  void viewDidDisappear(bool) override { log_.push_back(name_ + ".viewDidDisappear"); }

 private:
  std::string name_;
  Log& log_;
};

// One object plays both delegate roles, so the same instance can log navigation changes and answer
// the swipe gesture. It prints the title of the screen, since a ViewController has no access to a
// Page's name.
class Delegate : public NavigationControllerDelegate, public GestureRecognizerDelegate {
 public:
  explicit Delegate(Log& log) : log_(log) {}
  void navigationControllerWillShowViewController(NavigationController&, ViewController& vc, bool) override {
    log_.push_back("delegate.willShow " + vc.title());
  }
  void navigationControllerDidShowViewController(NavigationController&, ViewController& vc, bool) override {
    log_.push_back("delegate.didShow " + vc.title());
  }
  bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return allowPop; }
  // Read each time the gesture asks, so a test can change the answer between two swipes.
  bool allowPop = true;

 private:
  Log& log_;
};

class ViewControllerTest : public ::testing::Test {
 protected:
  // The main screen is global state that sizes default root views. TearDown puts a default
  // ScreenInfo back so that this size does not carry over into other tests.
  void SetUp() override { Screen::setMainScreen(ScreenInfo{320, 568, 2}); }
  void TearDown() override { Screen::setMainScreen(ScreenInfo{}); }

  std::shared_ptr<Page> screen(const std::string& name) {
    auto s = std::make_shared<Page>(name, log_);
    // The title equals the log name, which makes the delegate's entries line up with the page's
    // own.
    s->setTitle(name);
    return s;
  }
  // A navigation controller with its delegate, as the root of a shown window.
  std::shared_ptr<NavigationController> shownNavigation(const std::shared_ptr<ViewController>& root) {
    auto nav = std::make_shared<NavigationController>(root);
    // The delegate goes in before the window is shown; set afterwards, it would miss the willShow
    // and didShow of the root screen.
    nav->setDelegate(delegate_);
    window_->setRootViewController(nav);
    window_->makeKeyAndVisible();
    return nav;
  }

  // Declared first and so destroyed last: the delegate, and pages kept alive by the window, hold
  // references to this log.
  Log log_;
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>(log_);
  std::shared_ptr<Window> window_ = std::make_shared<Window>(Rect(0, 0, 320, 568));
};

TEST_F(ViewControllerTest, PushPopAndPopToRootRunTheLifeCycleInOrder) {
  auto a = screen("A");
  auto nav = shownNavigation(a);
  // The first appearance has no old screen, so only the calls of the new one and the delegate's
  // pair remain. There is no "(pushed)", as the root did not arrive by a push on screen.
  EXPECT_EQ(log_, (Log{"A.viewDidLoad", "A.viewWillAppear", "delegate.willShow A", "A.viewDidAppear",
                       "delegate.didShow A"}));

  log_.clear();
  auto b = screen("B");
  nav->pushViewController(b, true);
  EXPECT_EQ(log_, (Log{"B.viewDidLoad", "A.viewWillDisappear", "B.viewWillAppear(pushed)", "delegate.willShow B",
                       "A.viewDidDisappear", "B.viewDidAppear", "delegate.didShow B"}));
  EXPECT_EQ(b->navigationController(), nav);
  EXPECT_EQ(nav->topViewController(), b);

  log_.clear();
  auto c = screen("C");
  nav->pushViewController(c, false);
  EXPECT_EQ(nav->popViewControllerAnimated(true), c);
  // One log covers both changes: first the push without animation, which runs the same sequence as
  // an animated one, then the pop.
  EXPECT_EQ(log_, (Log{"C.viewDidLoad", "B.viewWillDisappear", "C.viewWillAppear(pushed)", "delegate.willShow C",
                       "B.viewDidDisappear", "C.viewDidAppear", "delegate.didShow C",
                       // the pop: C still knows its navigation controller while it leaves
                       "C.viewWillDisappear(popped)", "B.viewWillAppear", "delegate.willShow B", "C.viewDidDisappear",
                       "B.viewDidAppear", "delegate.didShow B"}));
  // The link to the container is gone once the pop has returned, though it was still there during
  // viewWillDisappear.
  EXPECT_EQ(c->navigationController(), nullptr);

  // Pop to root: only the screen on top leaves with calls.
  nav->pushViewController(c, false);
  log_.clear();
  // The popped screens are returned from the bottom of the stack upwards, so B comes before C. B
  // was already covered by C, had disappeared then, and logs nothing now.
  EXPECT_EQ(nav->popToRootViewControllerAnimated(true), (std::vector<std::shared_ptr<ViewController>>{b, c}));
  EXPECT_EQ(log_, (Log{"C.viewWillDisappear(popped)", "A.viewWillAppear", "delegate.willShow A", "C.viewDidDisappear",
                       "A.viewDidAppear", "delegate.didShow A"}));
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(b->parentViewController(), nullptr);

  // The root cannot be popped; a screen held elsewhere cannot be pushed.
  log_.clear();
  EXPECT_EQ(nav->popViewControllerAnimated(true), nullptr);
  EXPECT_TRUE(nav->popToRootViewControllerAnimated(true).empty());
  // A is already in this stack, so the push is refused; the empty log below covers this and both
  // refused pops.
  nav->pushViewController(a, true);
  EXPECT_TRUE(log_.empty());
}

TEST_F(ViewControllerTest, OffScreenStacksChangeSilentlyAndAnnounceTheirTopOnAppearing) {
  auto a = screen("A");
  auto nav = std::make_shared<NavigationController>(a);
  nav->setDelegate(delegate_);
  auto b = screen("B");
  nav->pushViewController(b, true);
  EXPECT_TRUE(log_.empty());
  window_->setRootViewController(nav);
  // Giving a hidden window its root is not enough to make a screen appear; that waits for
  // makeKeyAndVisible.
  EXPECT_EQ(log_, (Log{}));
  window_->makeKeyAndVisible();
  EXPECT_EQ(log_, (Log{"B.viewDidLoad", "B.viewWillAppear", "delegate.willShow B", "B.viewDidAppear",
                       "delegate.didShow B"}));
  // A lies under B and was never shown, so its view has not been loaded.
  EXPECT_FALSE(a->isViewLoaded());
  EXPECT_TRUE(window_->isKeyWindow());
  EXPECT_EQ(Window::keyWindow(), window_);
}

TEST_F(ViewControllerTest, PresentAndDismissRunTheLifeCycleWithThePresentingScreen) {
  auto a = screen("A");
  auto nav = shownNavigation(a);
  log_.clear();

  // Presented from a child, the presentation belongs to the outermost screen.
  auto modal = screen("M");
  auto modalNav = std::make_shared<NavigationController>(modal);
  bool presented = false;
  a->presentViewController(modalNav, true, [&] {
    presented = true;
    log_.push_back("completion");
  });
  EXPECT_TRUE(presented);
  // The calls reach A and M, the visible screens inside the two navigation controllers. The
  // delegate logs nothing, since nav's own top screen does not change and modalNav has no
  // delegate.
  EXPECT_EQ(log_, (Log{"M.viewDidLoad", "A.viewWillDisappear", "M.viewWillAppear", "A.viewDidDisappear",
                       "M.viewDidAppear", "completion"}));
  EXPECT_EQ(nav->presentedViewController(), modalNav);
  EXPECT_EQ(a->presentedViewController(), modalNav);
  // M is only a child of the presented container; the lookup goes through modalNav, its outermost
  // container, and finds nav.
  EXPECT_EQ(modal->presentingViewController(), nav);
  EXPECT_EQ(modalNav->view()->superview(), window_);
  EXPECT_EQ(modalNav->view()->frame(), Rect(0, 0, 320, 568));

  // A second presentation from the same screen is refused; from the
  // presented one it stacks.
  auto refused = screen("R");
  nav->presentViewController(refused, true, [&] { log_.push_back("refused completion"); });
  EXPECT_EQ(refused->presentingViewController(), nullptr);
  auto top = screen("T");
  modal->presentViewController(top, false);
  // M's request is carried out by its container modalNav, which is free to present although it is
  // itself presented.
  EXPECT_EQ(modalNav->presentedViewController(), top);

  // Dismissing from a child of the presented screen takes it and what it
  // presents away; only the screen on top had appeared.
  log_.clear();
  modal->dismissViewControllerAnimated(true);  // modal presents T: T goes
  // T was presented bare, hence "(no nav)". The dismissal stops at T because M's container
  // presents something; M's container itself stays.
  EXPECT_EQ(log_, (Log{"T.viewWillDisappear(dismissed)(no nav)", "M.viewWillAppear", "T.viewDidDisappear",
                       "M.viewDidAppear"}));
  log_.clear();
  modal->dismissViewControllerAnimated(true, [&] { log_.push_back("completion"); });
  // With T gone, the same call now removes modalNav. M carries no "(dismissed)" because the flag
  // is set on the presented screen, modalNav, and not on the child inside it.
  EXPECT_EQ(log_, (Log{"M.viewWillDisappear", "A.viewWillAppear", "M.viewDidDisappear", "A.viewDidAppear",
                       "completion"}));
  EXPECT_EQ(nav->presentedViewController(), nullptr);
  EXPECT_EQ(modalNav->view()->superview(), nullptr);

  // Over full screen the presenting screen stays on show: no calls for it.
  log_.clear();
  auto sheet = screen("S");
  sheet->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
  a->presentViewController(sheet, true);
  // Called on the presenting side this time: A's container presents the sheet, so the sheet is
  // what goes.
  a->dismissViewControllerAnimated(true);
  EXPECT_EQ(log_, (Log{"S.viewDidLoad", "S.viewWillAppear", "S.viewDidAppear", "S.viewWillDisappear(dismissed)(no nav)",
                       "S.viewDidDisappear"}));
}

TEST_F(ViewControllerTest, TabsSwitchScreensAndHideTheirBarForPushedScreensThatAskIt) {
  auto first = screen("A");
  auto second = screen("B");
  auto firstNav = std::make_shared<NavigationController>(first);
  auto tabs = std::make_shared<TabBarController>();
  tabs->setViewControllers({firstNav, std::make_shared<NavigationController>(second)});
  window_->setRootViewController(tabs);
  window_->makeKeyAndVisible();
  log_.clear();

  tabs->setSelectedIndex(1);
  // The second tab loads its screen only when it is first selected. A tab change is no push, so B
  // logs no "(pushed)".
  EXPECT_EQ(log_, (Log{"B.viewDidLoad", "A.viewWillDisappear", "B.viewWillAppear", "A.viewDidDisappear",
                       "B.viewDidAppear"}));
  EXPECT_EQ(tabs->selectedIndex(), 1);
  // An index past the last tab is ignored and the selection stays where it was.
  tabs->setSelectedIndex(5);
  EXPECT_EQ(tabs->selectedIndex(), 1);
  tabs->setSelectedIndex(0);
  EXPECT_EQ(first->tabBarController(), tabs);

  // Geometry: status bar and navigation bar above, tab bar below.
  EXPECT_EQ(tabs->tabBar()->frame(), Rect(0, 519, 320, 49));
  EXPECT_EQ(firstNav->view()->frame(), Rect(0, 0, 320, 519));
  first->setEdgesForExtendedLayout(RectEdgeNone);
  // Setting the edges only stores the value, so a layout pass has to be requested and run before
  // the new frame shows.
  firstNav->view()->setNeedsLayout();
  firstNav->view()->layoutIfNeeded();
  // With no extended edges the content starts below the status bar (20) and navigation bar (44):
  // 20 + 44 = 64, and 519 - 64 = 455 is left.
  EXPECT_EQ(first->view()->frame(), Rect(0, 64, 320, 455));

  auto detail = screen("D");
  detail->setHidesBottomBarWhenPushed(true);
  detail->setEdgesForExtendedLayout(RectEdgeNone);
  firstNav->pushViewController(detail, true);
  EXPECT_TRUE(tabs->tabBar()->isHidden());
  // The hidden tab bar gives its 49 points back, so the height is 568 - 64 = 504.
  EXPECT_EQ(detail->view()->frame(), Rect(0, 64, 320, 504));
  firstNav->setNavigationBarHidden(true, false);
  // Without the navigation bar nothing is taken off the top, not even the 20 points of the status
  // bar.
  EXPECT_EQ(detail->view()->frame(), Rect(0, 0, 320, 568));
  firstNav->popViewControllerAnimated(true);
  EXPECT_FALSE(tabs->tabBar()->isHidden());
}

TEST_F(ViewControllerTest, TheEdgeSwipeBackAsksItsDelegateAndNeverPopsTheRoot) {
  auto a = screen("A");
  auto nav = shownNavigation(a);
  nav->interactivePopGestureRecognizer()->setDelegate(delegate_);
  // With the root alone on the stack the swipe fails, although the delegate would allow it.
  EXPECT_FALSE(nav->simulateInteractivePop());
  nav->pushViewController(screen("B"), true);
  delegate_->allowPop = false;
  EXPECT_FALSE(nav->simulateInteractivePop());
  delegate_->allowPop = true;
  EXPECT_TRUE(nav->simulateInteractivePop());
  EXPECT_EQ(nav->topViewController(), a);
}

TEST_F(ViewControllerTest, TheBarShowsTheTopScreensItemsAndTheirChanges) {
  auto a = screen("A");
  auto back = std::make_shared<Button>(Rect(0, 0, 30, 30));
  auto title = std::make_shared<View>(Rect(0, 0, 100, 44));
  a->navigationItem()->setLeftBarButtonItem(std::make_shared<BarButtonItem>(back));
  a->navigationItem()->setTitleView(title);
  auto nav = shownNavigation(a);
  auto bar = nav->navigationBar();
  EXPECT_EQ(bar->frame(), Rect(0, 20, 320, 44));
  EXPECT_EQ(back->superview(), bar);
  // The item keeps its own size, 8 points in from the left and centred in the bar's height: (44 -
  // 30) / 2 = 7. The title view is centred across the bar: (320 - 100) / 2 = 110.
  EXPECT_EQ(back->frame(), Rect(8, 7, 30, 30));
  EXPECT_EQ(title->frame(), Rect(110, 0, 100, 44));

  auto share = std::make_shared<Button>(Rect(0, 0, 30, 30));
  a->navigationItem()->setRightBarButtonItem(std::make_shared<BarButtonItem>(share));
  // Changing an item while its screen is on top updates the bar at once. The right item mirrors
  // the left: 320 - 8 - 30 = 282.
  EXPECT_EQ(share->frame(), Rect(282, 7, 30, 30));
  a->navigationItem()->setLeftBarButtonItem(nullptr);
  EXPECT_EQ(back->superview(), nullptr);

  auto b = screen("B");
  nav->pushViewController(b, false);
  EXPECT_EQ(bar->topItem(), b->navigationItem());
  // The bar holds the views of the top screen's item only, so A's title view leaves the tree on
  // the push and comes back with the pop.
  EXPECT_EQ(title->superview(), nullptr);
  nav->popViewControllerAnimated(false);
  EXPECT_EQ(title->superview(), bar);
}

}  // namespace
}  // namespace platform
