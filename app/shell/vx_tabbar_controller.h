#pragma once
// The window's root screen: three tabs (match, news, me), each a
// VXNavigationController around its root screen, under a white bar of
// custom item buttons laid over the platform's tab bar. The button of tab i
// carries the tag 391 + i; exactly one button, the selected tab's, is shown
// selected, whichever way the tab was chosen (a tap, selectedItem, or the
// tab index set directly). Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/tab_bar_controller.h"

class VXMatchViewController;

class VXTabbarController : public platform::TabBarController {
 public:
  static constexpr int64_t kFirstItemTag = 391;
  static constexpr double kTitleFontSize = 12;
  static inline const char* const kBackgroundColor = "#3370ca";
  static inline const char* const kTitleColor = "#bbbbbb";
  static inline const char* const kSelectedTitleColor = "#3370ca";
  static inline const platform::EdgeInsets kTitleEdgeInsets{30, 0, 0, 24};
  static inline const platform::EdgeInsets kImageEdgeInsets{3, 24, 19, 0};

  // The default view, then the three tabs with tab 0 selected.
  void loadView() override;
  // Builds the item bar.
  void viewDidLoad() override;
  // Keeps the item bar in step with the selected tab.
  void setSelectedIndex(int64_t index) override;

  // The touch-up-inside action of every item button.
  void itemBtnAction(platform::Button& button);
  // Highlights the button of the index and selects its tab.
  void selectedItem(int64_t index);

  const std::shared_ptr<platform::View>& barCustomView() const { return barCustomView_; }
  std::shared_ptr<platform::Button> selelctedBtn() const { return selelctedBtn_.lock(); }
  const std::shared_ptr<VXMatchViewController>& mvc() const { return mvc_; }
  const std::vector<std::string>& titleArray() const { return titleArray_; }
  void setTitleArray(std::vector<std::string> titles) { titleArray_ = std::move(titles); }
  // Not set by this application.
  const std::vector<std::string>& imageArray() const { return imageArray_; }
  void setImageArray(std::vector<std::string> images) { imageArray_ = std::move(images); }

 private:
  void moveSelectionTo(const std::shared_ptr<platform::Button>& button);

  std::shared_ptr<platform::View> barCustomView_;
  std::weak_ptr<platform::Button> selelctedBtn_;
  std::shared_ptr<VXMatchViewController> mvc_;
  std::vector<std::string> titleArray_;
  std::vector<std::string> imageArray_;
};
