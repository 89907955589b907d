/*
 * Shows the channels as a scrolling strip and, behind an arrow, as a drop-down panel with one
 * button per channel. Both ways of choosing meet in pickChannel, which records the index path,
 * moves the button highlight and tells the delegate; strip and panel are thus kept on the same
 * row. The panel lives in a view the delegate supplies, so the delegate has to be set before
 * setCategories, which fills the strip and rebuilds the panel. The arrow's selected state is the
 * record of whether the panel is open, and the other ways to close it go through the arrow's
 * action.
 */
#include "app/views/vx_navigation_categories_view.h"

#include <algorithm>
#include <map>
#include <string>

#include "app/data/menu_item.h"
#include "app/views/vx_collection_view_flow_layout.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/text.h"

using platform::Button;
using platform::Color;
using platform::ControlStateNormal;
using platform::ControlStateSelected;
using platform::IndexPath;
using platform::LayoutAttribute;
using platform::LayoutConstraint;
using platform::LayoutRelation;
using platform::Rect;
using platform::Size;
using platform::View;

namespace {

constexpr const char* kCellIdentifier = "MY_CELL";
// Colour of a channel that is not selected; the selected one is full white.
const Color kDimmedWhite = Color::colorWithWhite(1, 0.3f);

// A missing item and an item without a name both read as an empty string.
std::string nameOf(const std::shared_ptr<MenuItem>& menu) { return menu ? menu->name().value_or("") : ""; }

void pin(View& receiver, const std::string& format, const std::map<std::string, std::shared_ptr<View>>& views) {
  VXUISetting::constraintsWithVFL(receiver, format, views);
}

}  // namespace

// ------------------------------------------------------------------ the cell

VXCategoryCollectionCell::VXCategoryCollectionCell(const Rect& frame)
    : platform::CollectionViewCell(frame), label_(std::make_shared<platform::Label>()) {
  // Switched off for each view that is pinned by constraints, as constraints derived from its
  // frame would conflict with the pins.
  label_->setTranslatesAutoresizingMaskIntoConstraints(false);
  label_->setTextAlignment(platform::TextAlignment::Center);
  label_->setFont(platform::Font::boldSystemFontOfSize(16));
  label_->setTextColor(kDimmedWhite);
  label_->setUserInteractionEnabled(true);
  auto content = contentView();
  content->addSubview(label_);
  pin(*content, "H:|[label]|", {{"label", label_}});
  pin(*content, "V:|[label]|", {{"label", label_}});
}

// The base class records the state first; the colour then follows it, also when the strip
// deselects the cell.
void VXCategoryCollectionCell::setSelected(bool selected) {
  platform::CollectionViewCell::setSelected(selected);
  label_->setTextColor(selected ? Color::whiteColor() : kDimmedWhite);
}

void VXCategoryCollectionCell::doubleTap() {
  if (doubleTapBlock_) doubleTapBlock_();
}

// ------------------------------------------------------------------- the bar

VXNavigationCategoriesView::VXNavigationCategoriesView(Token, const Rect& frame, int64_t menuType)
    : View(frame), menuType_(menuType) {}

// Building is a separate step because shared_from_this() works only once make_shared has handed
// the object to its owner, which is not yet so inside the constructor.
std::shared_ptr<VXNavigationCategoriesView> VXNavigationCategoriesView::create(const Rect& frame, int64_t menuType) {
  auto bar = std::make_shared<VXNavigationCategoriesView>(Token{}, frame, menuType);
  bar->build();
  return bar;
}

// Each callback made here holds the bar weakly: the bar owns these views, and a strong reference
// back would keep both alive for good.
void VXNavigationCategoriesView::build() {
  auto self = std::static_pointer_cast<VXNavigationCategoriesView>(shared_from_this());
  std::weak_ptr<VXNavigationCategoriesView> weak = self;
  selelctedIndexPath_ = IndexPath{0, 0};

  // The strip.
  collctionV_ = std::make_shared<platform::CollectionView>(Rect(), std::make_shared<VXCollectionViewFlowLayout>());
  collctionV_->setTranslatesAutoresizingMaskIntoConstraints(false);
  collctionV_->setDataSource(std::weak_ptr<platform::CollectionViewDataSource>(self));
  collctionV_->setDelegate(std::weak_ptr<platform::CollectionViewDelegate>(self));
  collctionV_->setBackgroundColor(Color::clearColor());
  collctionV_->setShowsHorizontalScrollIndicator(false);
  collctionV_->setScrollsToTop(false);
  // The class has to be registered under the identifier before the strip asks for its first cell.
  collctionV_->registerClass<VXCategoryCollectionCell>(kCellIdentifier);
  addSubview(collctionV_);

  // The arrow.
  accowBtn_ = Button::buttonWithType(platform::ButtonType::Custom);
  accowBtn_->setTranslatesAutoresizingMaskIntoConstraints(false);
  // hiddenLauchBgView finds the arrow again by this tag.
  accowBtn_->setTag(ChannelBarArrowTag);
  accowBtn_->setImage(platform::Image::imageNamed("Navigation_icon_arrow"), ControlStateNormal);
  // Selected means the panel is open, so the arrow points up then.
  accowBtn_->setImage(platform::Image::imageNamed("navigation_icon_arrow_up"), ControlStateSelected);
  accowBtn_->titleLabel()->setFont(platform::Font::systemFontOfSize(12));
  accowBtn_->addTarget(
      this,
      [weak](platform::Control& sender) {
        if (auto bar = weak.lock()) bar->chooseCategoriesAction(static_cast<Button&>(sender));
      },
      platform::ControlEventTouchUpInside);
  addSubview(accowBtn_);

  // The title bar that covers the strip while the panel is open.
  hideItemsView_ = std::make_shared<View>();
  hideItemsView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  // At height 0 the title would otherwise still be drawn outside the view.
  hideItemsView_->setClipsToBounds(true);
  hideItemsView_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#3370ca"));
  auto backBtn = Button::buttonWithType(platform::ButtonType::Custom);
  backBtn->setTranslatesAutoresizingMaskIntoConstraints(false);
  // Menu type 1 is titled as match channels, any other type as news channels.
  backBtn->setTitle(menuType_ == 1 ? "比赛频道" : "新闻频道", ControlStateNormal);
  backBtn->setTitleColor(Color::whiteColor(), ControlStateNormal);
  backBtn->titleLabel()->setFont(platform::Font::systemFontOfSize(16));
  backBtn->setContentHorizontalAlignment(platform::ContentHorizontalAlignment::Left);
  backBtn->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto bar = weak.lock()) bar->hiddenLauchBgView();
      },
      platform::ControlEventTouchUpInside);
  hideItemsView_->addSubview(backBtn);
  // The title button sits at the left edge and has no pin on the right, so it is as wide as its
  // title needs.
  pin(*hideItemsView_, "H:|[backBtn]", {{"backBtn", backBtn}});
  pin(*hideItemsView_, "V:|[backBtn]|", {{"backBtn", backBtn}});
  addSubview(hideItemsView_);

  const std::map<std::string, std::shared_ptr<View>> views{
      {"collctionV", collctionV_}, {"accowBtn", accowBtn_}, {"hideItemsView", hideItemsView_}};
  // Strip and title bar get the same place left of the arrow. The title bar was added after the
  // strip, so it covers it as soon as it has a height.
  pin(*this, "H:|-5-[collctionV]-3-[accowBtn]-5-|", views);
  pin(*this, "H:|-5-[hideItemsView]-3-[accowBtn]-5-|", views);
  pin(*this, "V:|[hideItemsView]", views);
  pin(*this, "V:|-5-[accowBtn]-5-|", views);
  // Keeps the arrow square: in a bar 44 high the 5 point margins leave 34, and the width follows.
  addConstraint(LayoutConstraint::constraintWithItem(accowBtn_, LayoutAttribute::Width, LayoutRelation::Equal,
                                                     accowBtn_, LayoutAttribute::Height, 1, 0));
  // The title bar is pinned at the top only and takes its height from this constraint. It starts
  // closed at 0; chooseCategoriesAction moves the constant between 0 and 44.
  itemsViewHeight_ = LayoutConstraint::constraintWithItem(hideItemsView_, LayoutAttribute::Height,
                                                          LayoutRelation::Equal, nullptr,
                                                          LayoutAttribute::NotAnAttribute, 1, 0);
  addConstraint(itemsViewHeight_);
  pin(*this, "V:|[collctionV]|", views);

  // There are no channels yet at this point; setCategories selects again once the strip has its
  // items.
  collctionV_->selectItemAtIndexPath(IndexPath{0, 0}, false, platform::CollectionViewScrollPositionNone);
}

// ----------------------------------------------------------------- the strip

int64_t VXNavigationCategoriesView::collectionViewNumberOfItemsInSection(platform::CollectionView&, int64_t) {
  return static_cast<int64_t>(categories_.size());
}

std::shared_ptr<platform::CollectionViewCell> VXNavigationCategoriesView::collectionViewCellForItemAtIndexPath(
    platform::CollectionView& collectionView, const IndexPath& indexPath) {
  auto cell = std::dynamic_pointer_cast<VXCategoryCollectionCell>(
      collectionView.dequeueReusableCellWithReuseIdentifier(kCellIdentifier, indexPath));
  // A cell of another class cannot show a channel, so none is returned.
  if (!cell) return nullptr;
  const auto row = static_cast<size_t>(indexPath.row);
  // A row past the end of the list gets an empty label instead of a read outside the vector.
  cell->label()->setText(row < categories_.size() ? nameOf(categories_[row]) : "");
  return cell;
}

Size VXNavigationCategoriesView::collectionViewLayoutSizeForItemAtIndexPath(platform::CollectionView&,
                                                                           platform::CollectionViewLayout&,
                                                                           const IndexPath& indexPath) {
  std::string name;
  // A row outside the list is measured as the nearest channel, and an empty list as an empty name,
  // so a size comes back in either case.
  if (!categories_.empty()) {
    const auto last = static_cast<int64_t>(categories_.size()) - 1;
    name = nameOf(categories_[static_cast<size_t>(std::clamp<int64_t>(indexPath.row, 0, last))]);
  }
  // The name is measured in the font the cell draws it with; the two have to be changed together.
  // 6 points are added and 30 is the least width: a name 40 wide gives 46, one 20 wide gives 30.
  const double width =
      platform::boundingSizeForText(name, platform::Font::boldSystemFontOfSize(16), Size{1000, 44}).width + 6;
  return Size{std::max(width, 30.0), 44};
}

void VXNavigationCategoriesView::collectionViewDidSelectItemAtIndexPath(platform::CollectionView&,
                                                                       const IndexPath& indexPath) {
  pickChannel(indexPath);
}

// Picking the current row again is ignored, so the delegate is not told twice. Only rows are
// compared, as the strip is used with a single section.
void VXNavigationCategoriesView::pickChannel(const IndexPath& indexPath) {
  if (indexPath.row == selelctedIndexPath_.row) return;
  // The delegate's answer may drop the last reference to the bar, and the strip is still used
  // after that call.
  auto keep = shared_from_this();
  // Recorded before the delegate is told, so that a delegate which calls back into the bar meets
  // the new selection.
  selelctedIndexPath_ = indexPath;
  moveButtonSelection(indexPath.row);
  if (auto d = delegate()) d->didSelectItemIndex(indexPath);
  collctionV_->scrollToItemAtIndexPath(indexPath, platform::CollectionViewScrollPositionCenteredHorizontally, true);
}

// Clears the old button before looking up the new one by tag. Without a panel, or with no button
// for the index, no button counts as selected.
void VXNavigationCategoriesView::moveButtonSelection(int64_t index) {
  if (auto old = selectedBtn()) old->setSelected(false);
  std::shared_ptr<Button> button;
  if (lauchView_) button = std::dynamic_pointer_cast<Button>(lauchView_->viewWithTag(ChannelButtonTagBase + index));
  selectedBtn_ = button;
  if (button) button->setSelected(true);
}

// Moves the selection from code: strip, record and panel button change, and this method does not
// itself call didSelectItemIndex. On an empty strip nothing changes, so the recorded row stays for
// the next list.
void VXNavigationCategoriesView::selectItemWithIndex(const IndexPath& indexPath) {
  if (collctionV_->numberOfItemsInSection(0) < 1) return;
  collctionV_->selectItemAtIndexPath(indexPath, true, platform::CollectionViewScrollPositionCenteredHorizontally);
  selelctedIndexPath_ = indexPath;
  moveButtonSelection(indexPath.row);
}

// The selection is kept by position, not by channel: with row 2 selected, row 2 of the new list is
// selected afterwards, whatever channel it holds.
void VXNavigationCategoriesView::setCategories(std::vector<std::shared_ptr<MenuItem>> categories) {
  categories_ = std::move(categories);
  collctionV_->reloadData();
  const IndexPath selected = selelctedIndexPath_;
  std::weak_ptr<VXNavigationCategoriesView> weak =
      std::static_pointer_cast<VXNavigationCategoriesView>(shared_from_this());
  // The strip gets 0.2 seconds to take in the reload before the row is selected again. The bar may
  // be gone by then, hence the weak reference.
  platform::RunLoop::main().after(0.2, [weak, selected] {
    if (auto bar = weak.lock()) bar->selectItemWithIndex(selected);
  });
  createlauchView();
}

// ----------------------------------------------------------------- the panel

void VXNavigationCategoriesView::createlauchView() {
  // Without a delegate, or without a view from it to put the panel in, the method stops here and
  // an earlier panel stays as it is.
  auto d = delegate();
  if (!d) return;
  auto host = d->addSuperViewOfLauchView();
  if (!host) return;
  std::weak_ptr<VXNavigationCategoriesView> weak =
      std::static_pointer_cast<VXNavigationCategoriesView>(shared_from_this());

  // The panel is rebuilt whole for each list; removing the old backdrop takes the old panel and
  // its buttons with it.
  if (lauchBgView_) lauchBgView_->removeFromSuperview();
  lauchBgView_ = std::make_shared<View>();
  lauchBgView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  lauchBgView_->setBackgroundColor(Color::blackColor().colorWithAlphaComponent(0.5f));
  // Starts invisible; chooseCategoriesAction fades it in.
  lauchBgView_->setAlpha(0);
  lauchBgView_->addGestureRecognizer(std::make_shared<platform::TapGestureRecognizer>([weak](auto&) {
    if (auto bar = weak.lock()) bar->hiddenLauchBgView();
  }));
  // The backdrop has to be in the host before it is pinned, since a constraint can only join views
  // of one hierarchy.
  host->addSubview(lauchBgView_);
  pin(*host, "H:|[lauchBgView]|", {{"lauchBgView", lauchBgView_}});
  pin(*host, "V:|[lauchBgView]|", {{"lauchBgView", lauchBgView_}});

  // A small 100 by 100 image is enough, as it has no detail and is stretched over the panel.
  const auto frosted = VXUtitiesMethod::blurryImage(
      VXUtitiesMethod::imageFromColor(Color::colorWithWhite(1, 0.9f), 100, 100), 0.9);
  lauchView_ = std::make_shared<platform::ImageView>(frosted);
  lauchView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  lauchView_->setContentMode(platform::ContentMode::ScaleToFill);
  lauchView_->setClipsToBounds(true);
  // The channel buttons are subviews of this image view and get their taps through it.
  lauchView_->setUserInteractionEnabled(true);
  lauchBgView_->addSubview(lauchView_);
  pin(*lauchBgView_, "H:|[lauchView]|", {{"lauchView", lauchView_}});
  lauchBgView_->addConstraint(LayoutConstraint::constraintWithItem(
      lauchView_, LayoutAttribute::Top, LayoutRelation::Equal, lauchBgView_, LayoutAttribute::Top, 1, 0));
  // Closed is height 0. Opening sets the constant to lauchViewHeight_, which is worked out below
  // from the number of rows.
  heightConstraint_ = LayoutConstraint::constraintWithItem(lauchView_, LayoutAttribute::Height, LayoutRelation::Equal,
                                                           nullptr, LayoutAttribute::NotAnAttribute, 1, 0);
  lauchView_->addConstraint(heightConstraint_);

  const double screenWidth = platform::Screen::mainScreen().width;
  // Four buttons of 60 take 240, and the rest is shared by the five gaps beside and between them:
  // on a 320 wide screen each gap is 16 and the columns start at 16, 92, 168 and 244.
  const double gap = (screenWidth - 240) / 5;
  selectedBtn_.reset();
  for (size_t i = 0; i < categories_.size(); ++i) {
    const auto index = static_cast<int64_t>(i);
    auto button = Button::buttonWithType(platform::ButtonType::Custom);
    std::string title = nameOf(categories_[i]);
    // The first channel's button shows just the first two UTF-16 units of the name; the strip
    // shows it in full.
    if (i == 0) title = platform::utf16Substring(title, 0, 2);
    button->setTitle(title, ControlStateNormal);
    // Four to a row, filled from the left: with a gap of 16, index 5 falls in column 1 of row 1,
    // at x 92 and y 69.
    button->setFrame(Rect(gap + (gap + 60) * static_cast<double>(index % 4), 24 + 45 * static_cast<double>(index / 4),
                          60, 25));
    button->titleLabel()->setFont(platform::Font::systemFontOfSize(14));
    button->setTitleColor(Color::colorWithWhite(0.6f, 1), ControlStateNormal);
    button->setTitleColor(VXUtitiesMethod::colorWithHexColorString("#3370ca"), ControlStateSelected);
    button->setTitleEdgeInsets(platform::EdgeInsets{2, 0, 0, 0});
    // The tag carries the channel's index: moveButtonSelection finds the button by it, and
    // chooseLauchViewBtnAction turns it back into a row.
    button->setTag(ChannelButtonTagBase + index);
    button->setBackgroundImage(platform::Image::imageNamed("News_channel_bg"), ControlStateNormal);
    button->setBackgroundImage(platform::Image::imageNamed("News_channel_bg_focus"), ControlStateSelected);
    // The new button for the recorded row takes over the highlight the removed panel had.
    if (index == selelctedIndexPath_.row) {
      selectedBtn_ = button;
      button->setSelected(true);
    }
    button->addTarget(
        this,
        [weak](platform::Control& sender) {
          if (auto bar = weak.lock()) bar->chooseLauchViewBtnAction(static_cast<Button&>(sender));
        },
        platform::ControlEventTouchUpInside);
    lauchView_->addSubview(button);
  }
  // 24 above the first row, 45 per row, 20 below the last button. Without
  // channels there is nothing to show: the panel stays hidden at height 0.
  lauchViewHeight_ =
      categories_.empty() ? 0.0 : 45 * static_cast<double>((categories_.size() - 1) / 4) + 69;
  // In the height above, 5 to 8 channels make two rows and 45 + 69 = 114. The test for an empty
  // list comes first there because size() - 1 is unsigned and would wrap at zero.
  lauchView_->setHidden(categories_.empty());
}

// Toggles the panel in two chained steps. Opening lets the title bar down in 0.1 seconds and then
// the panel in 0.2; closing runs the same steps backwards.
void VXNavigationCategoriesView::chooseCategoriesAction(Button& sender) {
  // Holds the bar for the length of this call; the completions run later and take it weakly.
  auto keep = shared_from_this();
  std::weak_ptr<VXNavigationCategoriesView> weak = std::static_pointer_cast<VXNavigationCategoriesView>(keep);
  sender.setSelected(!sender.isSelected());
  if (sender.isSelected()) {
    if (lauchBgView_) {
      // The host may have added views since the panel was built, and they would cover it.
      if (auto parent = lauchBgView_->superview()) parent->bringSubviewToFront(lauchBgView_);
      lauchBgView_->setHidden(false);
      // The fade has to start from 0, whatever value the last animation left.
      lauchBgView_->setAlpha(0);
    }
    View::animateWithDuration(
        0.1, [this] {
          itemsViewHeight_->setConstant(44);
          layoutIfNeeded();
        },
        [weak](bool) {
          auto bar = weak.lock();
          // Goes on only if the title bar is still meant to be open; a height set back to 0
          // meanwhile ends the opening here.
          if (!bar || bar->itemsViewHeight_->constant() != 44) return;
          View::animateWithDuration(0.2, [bar] {
            // The delegate may have supplied no place for a panel; then the title bar alone opens.
            if (bar->heightConstraint_) bar->heightConstraint_->setConstant(bar->lauchViewHeight_);
            if (bar->lauchBgView_) {
              bar->lauchBgView_->setAlpha(1);
              bar->lauchBgView_->layoutIfNeeded();
            }
          });
        });
  } else {
    // The panel goes up first and the title bar stays until it is gone, so the strip does not show
    // above an open panel.
    View::animateWithDuration(
        0.2,
        [this] {
          if (heightConstraint_) heightConstraint_->setConstant(0);
          if (lauchBgView_) {
            lauchBgView_->setAlpha(0);
            lauchBgView_->layoutIfNeeded();
          }
        },
        [weak](bool) {
          auto bar = weak.lock();
          if (!bar) return;
          // Without a panel there is no backdrop: it counts as faded out.
          if (bar->lauchBgView_ && bar->lauchBgView_->alpha() != 0) return;
          // Reached once the backdrop has faded out. If it was faded in again meanwhile, its alpha
          // is not 0 and the return above leaves backdrop and title bar as they are.
          if (bar->lauchBgView_) bar->lauchBgView_->setHidden(true);
          View::animateWithDuration(0.1, [bar] {
            bar->itemsViewHeight_->setConstant(0);
            bar->layoutIfNeeded();
          });
        });
  }
}

// The arrow's action toggles, so it may be called only while the arrow is selected; on a closed
// panel it would open it.
void VXNavigationCategoriesView::hiddenLauchBgView() {
  auto arrow = std::dynamic_pointer_cast<Button>(viewWithTag(ChannelBarArrowTag));
  if (arrow && arrow->isSelected()) chooseCategoriesAction(*arrow);
}

void VXNavigationCategoriesView::packupLauchView() { hiddenLauchBgView(); }

// A tap on a panel button. The current channel's button does nothing and leaves the panel open;
// another one moves the highlight, picks its channel and closes the panel.
void VXNavigationCategoriesView::chooseLauchViewBtnAction(Button& sender) {
  if (&sender == selectedBtn().get()) return;
  auto keep = shared_from_this();
  if (auto old = selectedBtn()) old->setSelected(false);
  selectedBtn_ = std::static_pointer_cast<Button>(sender.shared_from_this());
  sender.setSelected(true);
  // The row comes back out of the tag: the button tagged ChannelButtonTagBase + 3 picks row 3.
  const IndexPath picked{0, sender.tag() - ChannelButtonTagBase};
  pickChannel(picked);
  // pickChannel only scrolls the strip. The tap did not go through the strip, so its selected cell
  // has to be set here.
  collctionV_->selectItemAtIndexPath(picked, true, platform::CollectionViewScrollPositionCenteredHorizontally);
  hiddenLauchBgView();
}
