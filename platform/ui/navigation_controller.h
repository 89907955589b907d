#pragma once
// A navigation controller: a stack of screens with a navigation bar over
// the top one. Pushing and popping run the life-cycle calls of
// view_controller.h and tell the delegate (willShow / didShow) while the
// controller is on screen; off screen the stack only changes, and the top
// screen is shown (and announced to the delegate) when the controller
// appears.
//
// Geometry: a 20-point status bar, then the 44-point bar. The top screen's
// view fills the controller's view below the bar while the bar shows and
// the screen does not extend its top edge under it, else the whole view.
//
// The interactive pop recogniser stands for the edge-swipe back gesture:
// simulateInteractivePop() pops when the stack holds more than the root,
// the recogniser is enabled and its delegate lets it begin.
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image.h"
#include "platform/ui/view_controller.h"

namespace platform {

class NavigationController;

enum class BarStyle { Default = 0, Black = 1 };
enum class BarMetrics { Default = 0 };

class NavigationBar : public View {
 public:
  static constexpr double kStatusBarHeight = 20.0;
  static constexpr double kHeight = 44.0;

  NavigationBar();

  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool on) { translucent_ = on; }
  std::optional<Color> barTintColor() const { return barTintColor_; }
  void setBarTintColor(const std::optional<Color>& color) { barTintColor_ = color; }
  BarStyle barStyle() const { return barStyle_; }
  void setBarStyle(BarStyle style) { barStyle_ = style; }
  // The colour of the title text (the title text attributes' foreground).
  std::optional<Color> titleTextColor() const { return titleTextColor_; }
  void setTitleTextColor(const std::optional<Color>& color) { titleTextColor_ = color; }
  // Null is none; an image without pixels is an empty image.
  std::shared_ptr<Image> backgroundImageForBarMetrics(BarMetrics metrics) const;
  void setBackgroundImage(const std::shared_ptr<Image>& image, BarMetrics metrics);
  std::shared_ptr<Image> shadowImage() const { return shadowImage_; }
  void setShadowImage(const std::shared_ptr<Image>& image) { shadowImage_ = image; }

  // The item shown: its title view in the middle and its bar button items'
  // views at the sides, as subviews of the bar.
  std::shared_ptr<NavigationItem> topItem() const { return item_; }
  void showItem(const std::shared_ptr<NavigationItem>& item);
  void itemDidChange(NavigationItem& item);

  void layoutSubviews() override;

 private:
  void syncSubviews();

  bool translucent_ = true;
  std::optional<Color> barTintColor_;
  BarStyle barStyle_ = BarStyle::Default;
  std::optional<Color> titleTextColor_;
  std::shared_ptr<Image> backgroundImage_;
  std::shared_ptr<Image> shadowImage_;
  std::shared_ptr<NavigationItem> item_;
  std::vector<std::shared_ptr<View>> itemViews_;
};

// Every operation is optional.
class NavigationControllerDelegate {
 public:
  virtual ~NavigationControllerDelegate() = default;
  virtual void navigationControllerWillShowViewController(NavigationController& navigationController,
                                                          ViewController& viewController, bool animated) {
    (void)navigationController, (void)viewController, (void)animated;
  }
  virtual void navigationControllerDidShowViewController(NavigationController& navigationController,
                                                         ViewController& viewController, bool animated) {
    (void)navigationController, (void)viewController, (void)animated;
  }
};

class NavigationController : public ViewController {
 public:
  NavigationController();
  explicit NavigationController(const std::shared_ptr<ViewController>& rootViewController);

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return children_; }
  std::shared_ptr<ViewController> topViewController() const;
  // The screen presented over the top one, else the top one.
  std::shared_ptr<ViewController> visibleViewController() const;

  // A screen already held by a container, or null, is ignored.
  void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
  // Nothing (and null) when the root is on top.
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
  // The screens taken off, bottom first; empty when the root is on top.
  std::vector<std::shared_ptr<ViewController>> popToRootViewControllerAnimated(bool animated);

  std::shared_ptr<NavigationControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<NavigationControllerDelegate> delegate) { delegate_ = std::move(delegate); }

  std::shared_ptr<NavigationBar> navigationBar() const { return bar_; }
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden, bool animated);

  std::shared_ptr<GestureRecognizer> interactivePopGestureRecognizer() const { return interactivePop_; }
  // Test entry: the edge-swipe back gesture. True when it popped.
  bool simulateInteractivePop();

  void loadView() override;

 protected:
  std::vector<std::shared_ptr<ViewController>> appearanceChildren() const override;
  void appearanceDidBegin(bool appearing, bool animated) override;
  void appearanceDidEnd(bool appearing, bool animated) override;
  void layoutChildViews() override;

 private:
  // Replaces the shown screen old with the new top screen.
  void transition(const std::shared_ptr<ViewController>& old, const std::vector<std::shared_ptr<ViewController>>& removed,
                  bool animated);
  // Puts the top screen's view under the bar and its item on the bar.
  void showTop(bool removeOthers = true);
  void stackDidChange();

  std::shared_ptr<NavigationBar> bar_;
  bool barHidden_ = false;
  std::shared_ptr<GestureRecognizer> interactivePop_;
  std::weak_ptr<NavigationControllerDelegate> delegate_;
  std::weak_ptr<ViewController> lastShown_;
};

}  // namespace platform
