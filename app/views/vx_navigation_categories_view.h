#pragma once
// The channel bar of the match and news tabs, in their navigation bar's
// title position: a horizontal strip of channel names with the selected one
// highlighted, and an arrow button at the right that opens a panel with all
// channels as buttons, four to a row, over the owner's view (the view the
// delegate names as host). The bar keeps the selected channel, tells its
// delegate when the user picks another one, and follows the owner when the
// content below is swiped to another page (selectItemWithIndex, which tells
// nobody).
//
// The panel's open height is 24 points above the first row, 45 per row and
// 20 below the last button; an empty channel list gives a hidden panel of
// height 0. Opening slides the title bar over the strip (0.1 s), then the
// panel and its dimmed backdrop in (0.2 s); closing runs the reverse.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/layout_constraint.h"
#include "platform/ui/view_controller.h"

class MenuItem;

class VXNavigationCategoriesViewDelegate {
 public:
  virtual ~VXNavigationCategoriesViewDelegate() = default;
  // The user picked another channel in the strip or in the panel.
  virtual void didSelectItemIndex(const platform::IndexPath& indexPath) = 0;
  // The view that hosts the panel; null builds no panel.
  virtual std::shared_ptr<platform::View> addSuperViewOfLauchView() = 0;
  // Declared for the owners; the bar never sends it.
  virtual void pushViewController(const std::shared_ptr<platform::ViewController>& viewController) = 0;
};

// One name in the strip.
class VXCategoryCollectionCell : public platform::CollectionViewCell {
 public:
  explicit VXCategoryCollectionCell(const platform::Rect& frame = platform::Rect());

  const std::shared_ptr<platform::Label>& label() const { return label_; }
  // White when selected, white at alpha 0.3 otherwise.
  void setSelected(bool selected) override;

  // Nothing sets the callback or sends doubleTap(); kept for the owners.
  const std::function<void()>& doubleTapBlock() const { return doubleTapBlock_; }
  void setDoubleTapBlock(std::function<void()> block) { doubleTapBlock_ = std::move(block); }
  void doubleTap();

 private:
  std::shared_ptr<platform::Label> label_;
  std::function<void()> doubleTapBlock_;
};

class VXNavigationCategoriesView : public platform::View,
                                   public platform::CollectionViewDataSource,
                                   public platform::CollectionViewDelegateFlowLayout {
 public:
  static constexpr int64_t ChannelBarArrowTag = 98001;
  static constexpr int64_t ChannelButtonTagBase = 200;

  // Menu type 1 titles the panel "比赛频道", any other "新闻频道".
  static std::shared_ptr<VXNavigationCategoriesView> create(const platform::Rect& frame, int64_t menuType);

  const std::vector<std::shared_ptr<MenuItem>>& categories() const { return categories_; }
  // Stores the channels, reloads the strip, rebuilds the panel and 0.2 s
  // later selects again the channel selected at this call.
  void setCategories(std::vector<std::shared_ptr<MenuItem>> categories);
  // Selects the channel in the strip and the panel without telling the
  // delegate; nothing while the strip is empty.
  void selectItemWithIndex(const platform::IndexPath& indexPath);
  // Closes the panel when it is open.
  void hiddenLauchBgView();
  // The same; no screen calls it.
  void packupLauchView();

  std::shared_ptr<VXNavigationCategoriesViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VXNavigationCategoriesViewDelegate> delegate) { delegate_ = std::move(delegate); }

  // The arrow's action (open or close) and the panel buttons' action.
  void chooseCategoriesAction(platform::Button& sender);
  void chooseLauchViewBtnAction(platform::Button& sender);

  // Parts of the bar.
  const platform::IndexPath& selelctedIndexPath() const { return selelctedIndexPath_; }
  const std::shared_ptr<platform::CollectionView>& collctionV() const { return collctionV_; }
  const std::shared_ptr<platform::Button>& accowBtn() const { return accowBtn_; }
  const std::shared_ptr<platform::View>& hideItemsView() const { return hideItemsView_; }
  const std::shared_ptr<platform::LayoutConstraint>& itemsViewHeight() const { return itemsViewHeight_; }
  const std::shared_ptr<platform::View>& lauchBgView() const { return lauchBgView_; }
  const std::shared_ptr<platform::ImageView>& lauchView() const { return lauchView_; }
  const std::shared_ptr<platform::LayoutConstraint>& heightConstraint() const { return heightConstraint_; }
  double lauchViewHeight() const { return lauchViewHeight_; }
  std::shared_ptr<platform::Button> selectedBtn() const { return selectedBtn_.lock(); }

  // The strip.
  int64_t collectionViewNumberOfItemsInSection(platform::CollectionView& collectionView, int64_t section) override;
  std::shared_ptr<platform::CollectionViewCell> collectionViewCellForItemAtIndexPath(
      platform::CollectionView& collectionView, const platform::IndexPath& indexPath) override;
  platform::Size collectionViewLayoutSizeForItemAtIndexPath(platform::CollectionView& collectionView,
                                                            platform::CollectionViewLayout& layout,
                                                            const platform::IndexPath& indexPath) override;
  // A pick in the strip (also used by the panel).
  void collectionViewDidSelectItemAtIndexPath(platform::CollectionView& collectionView,
                                              const platform::IndexPath& indexPath) override;

  struct Token {
    explicit Token() = default;
  };
  VXNavigationCategoriesView(Token, const platform::Rect& frame, int64_t menuType);

 private:
  void build();
  void pickChannel(const platform::IndexPath& indexPath);
  void moveButtonSelection(int64_t index);
  void createlauchView();

  int64_t menuType_;
  std::vector<std::shared_ptr<MenuItem>> categories_;
  platform::IndexPath selelctedIndexPath_{0, 0};
  std::shared_ptr<platform::CollectionView> collctionV_;
  std::shared_ptr<platform::Button> accowBtn_;
  std::shared_ptr<platform::View> hideItemsView_;
  std::shared_ptr<platform::LayoutConstraint> itemsViewHeight_;
  std::shared_ptr<platform::View> lauchBgView_;
  std::shared_ptr<platform::ImageView> lauchView_;
  std::shared_ptr<platform::LayoutConstraint> heightConstraint_;
  double lauchViewHeight_ = 0.0;
  std::weak_ptr<platform::Button> selectedBtn_;
  std::weak_ptr<VXNavigationCategoriesViewDelegate> delegate_;
};
