#pragma once
// A tab bar controller: screens side by side, one shown at a time, over a
// 49-point tab bar at the bottom of its view. Changing the selected screen
// while the controller is on screen runs the life-cycle calls of
// view_controller.h with the old and new screens.
//
// The tab bar hides while the selected screen is a navigation controller
// with a pushed screen (above its root) that hides the bottom bar when
// pushed; the selected screen's view then fills the whole view, else the
// part above the tab bar.
#include <memory>
#include <vector>

#include "platform/ui/view_controller.h"

namespace platform {

class TabBarController : public ViewController {
 public:
  static constexpr double kTabBarHeight = 49.0;

  TabBarController();

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return children_; }
  // Screens already held by another container are left out. The selection
  // stays where it was when it still names a screen, else goes to the
  // first.
  void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers);
  // -1 without screens.
  int64_t selectedIndex() const { return selectedIndex_; }
  // Indexes outside the screens are ignored.
  virtual void setSelectedIndex(int64_t index);
  std::shared_ptr<ViewController> selectedViewController() const;
  void setSelectedViewController(const std::shared_ptr<ViewController>& controller);

  std::shared_ptr<View> tabBar() const { return tabBar_; }
  // Shows or hides the tab bar for the screen now selected.
  void updateTabBarVisibility();

  void loadView() override;

 protected:
  std::vector<std::shared_ptr<ViewController>> appearanceChildren() const override;
  void appearanceDidBegin(bool appearing, bool animated) override;
  void layoutChildViews() override;

 private:
  void showSelected();

  std::shared_ptr<View> tabBar_;
  int64_t selectedIndex_ = -1;
};

}  // namespace platform
