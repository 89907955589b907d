/*
 * Builds the tab bar's three screens and draws its own row of buttons over the standard bar.
 * loadView creates the controllers, then viewDidLoad lays one button per table row, tagged so that
 * a tag and a tab index convert into each other. Taps and selections made in code both end in
 * setSelectedIndex, which stores the index in the base class and then moves the highlight to
 * match. The highlighted button is remembered weakly, since the bar's view holds the buttons.
 */
#include "app/shell/vx_tabbar_controller.h"

#include "app/match/vx_match_view_controller.h"
#include "app/social/vx_account_view_controller.h"
#include "app/social/vx_news_view_controller.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_utities_method.h"
#include "platform/ui/font.h"
#include "platform/ui/image.h"

namespace {

struct TabItem {
  const char* title;
  const char* image;
  const char* selectedImage;
};

// Row order is tab order: row i becomes button i, so it has to match the order of the controllers
// given to setViewControllers in loadView.
constexpr TabItem kTabItems[] = {
    {"比赛", "Tabbar_icon_match", "Tabbar_icon_match_focus"},
    {"新闻", "Tabbar_icon_news", "Tabbar_icon_news_focus"},
    {"我的", "Tabbar_icon_me", "Tabbar_icon_me_focus"},
};

}  // namespace

void VXTabbarController::loadView() {
  platform::TabBarController::loadView();
  mvc_ = std::make_shared<VXMatchViewController>();
  setViewControllers({VXNavigationController::create(mvc_), VXNavigationController::create(std::make_shared<VXNewsViewController>()),
                      VXNavigationController::create(std::make_shared<VXAccountViewController>())});
  setSelectedIndex(0);
}

void VXTabbarController::viewDidLoad() {
  platform::TabBarController::viewDidLoad();
  view()->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString(kBackgroundColor));
  barCustomView_ = std::make_shared<platform::View>(tabBar()->bounds());
  barCustomView_->setBackgroundColor(platform::Color::whiteColor());
  tabBar()->addSubview(barCustomView_);

  titleArray_.clear();
  for (const TabItem& item : kTabItems) titleArray_.push_back(item.title);
  const size_t count = std::size(kTabItems);
  // Equal shares of the bar: at a width of 375 each of the three buttons is 125 wide, starting at
  // 0, 125 and 250.
  const double width = barCustomView_->frame().size.width / static_cast<double>(count);
  const double height = barCustomView_->frame().size.height;
  for (size_t i = 0; i < count; ++i) {
    auto button = platform::Button::buttonWithType(platform::ButtonType::Custom);
    button->setFrame(platform::Rect(width * static_cast<double>(i), 0, width, height));
    button->setTag(kFirstItemTag + static_cast<int64_t>(i));
    button->titleLabel()->setFont(platform::Font::systemFontOfSize(kTitleFontSize));
    button->setTitle(titleArray_[i], platform::ControlStateNormal);
    button->setTitleColor(VXUtitiesMethod::colorWithHexColorString(kTitleColor), platform::ControlStateNormal);
    button->setTitleColor(VXUtitiesMethod::colorWithHexColorString(kSelectedTitleColor),
                          platform::ControlStateSelected);
    button->setImage(platform::Image::imageNamed(kTabItems[i].image), platform::ControlStateNormal);
    button->setImage(platform::Image::imageNamed(kTabItems[i].selectedImage), platform::ControlStateSelected);
    button->setTitleEdgeInsets(kTitleEdgeInsets);
    button->setImageEdgeInsets(kImageEdgeInsets);
    button->setContentHorizontalAlignment(platform::ContentHorizontalAlignment::Center);
    // Held weakly because the controller owns the bar view, which owns the button and its action;
    // a strong capture would close a cycle.
    std::weak_ptr<VXTabbarController> weak = std::static_pointer_cast<VXTabbarController>(shared_from_this());
    button->addTarget(
        this,
        [weak](platform::Control& sender) {
          auto self = weak.lock();
          auto* pressed = dynamic_cast<platform::Button*>(&sender);
          if (self && pressed) self->itemBtnAction(*pressed);
        },
        platform::ControlEventTouchUpInside);
    barCustomView_->addSubview(button);
    // Gives moveSelectionTo a previous button to clear on the first change of tab.
    if (i == 0) {
      button->setSelected(true);
      selelctedBtn_ = button;
    }
  }
  // A tab chosen before the bar existed.
  if (selectedIndex() > 0) setSelectedIndex(selectedIndex());
}

void VXTabbarController::moveSelectionTo(const std::shared_ptr<platform::Button>& button) {
  auto previous = selelctedBtn_.lock();
  // Without the check for the same button, it would be selected and then deselected below, leaving
  // no tab lit. A null button keeps the old highlight.
  if (!button || button == previous) return;
  button->setSelected(true);
  if (previous) previous->setSelected(false);
  selelctedBtn_ = button;
}

void VXTabbarController::itemBtnAction(platform::Button& button) {
  if (button.isSelected()) return;
  moveSelectionTo(std::static_pointer_cast<platform::Button>(button.shared_from_this()));
  // Undoes the tagging: the third button carries kFirstItemTag + 2, giving index 2. The highlight
  // has already moved, so the repeated moveSelectionTo inside setSelectedIndex returns early.
  setSelectedIndex(button.tag() - kFirstItemTag);
}

void VXTabbarController::selectedItem(int64_t index) {
  auto button = barCustomView_ ? std::dynamic_pointer_cast<platform::Button>(
                                     barCustomView_->viewWithTag(index + kFirstItemTag))
                               : nullptr;
  // An index with no matching button skips the tap path and still reaches setSelectedIndex.
  if (button && button != selelctedBtn_.lock()) itemBtnAction(*button);
  setSelectedIndex(index);
}

void VXTabbarController::setSelectedIndex(int64_t index) {
  platform::TabBarController::setSelectedIndex(index);
  // loadView selects tab 0 before viewDidLoad has made the buttons, so there may be nothing to
  // highlight yet. The index is read back from the base class, so the highlight follows the
  // selection it actually holds.
  if (!barCustomView_ || selectedIndex() < 0) return;
  moveSelectionTo(
      std::dynamic_pointer_cast<platform::Button>(barCustomView_->viewWithTag(selectedIndex() + kFirstItemTag)));
}
