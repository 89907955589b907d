#pragma once
// A collection view: items in sections, placed by a flow layout in lines
// (rows when it scrolls vertically, columns when it scrolls horizontally),
// each item as large as the delegate says.
//
// Only the items that intersect the visible area have cells: they are asked
// of the data source when they come into view (on reloadData(), a size
// change or a scroll) and go back to the reuse pool of their identifier when
// they leave it, so a page of a paging view that is off screen has no cell.
// dequeueReusableCellWithReuseIdentifier() takes a pooled cell before it
// makes a new one of the class registered for the identifier. A collection
// view that was never reloaded loads itself on its first layout pass.
//
// Tests tap a visible item with simulateTapItemAtIndexPath() (or tap a
// cell's point with tapAtPoint()) and flick with ScrollView's entries.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/index_path.h"
#include "platform/ui/scroll_view.h"

namespace platform {

class CollectionView;
class CollectionViewLayout;

class CollectionViewCell : public View {
 public:
  explicit CollectionViewCell(const Rect& frame = Rect());

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  // The view that holds the cell's content; it fills the cell.
  std::shared_ptr<View> contentView();
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected) { selected_ = selected; }
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
  // Called when the cell is taken from the reuse pool again.
  virtual void prepareForReuse() {}

  // The collection view that shows the cell, while it does.
  std::shared_ptr<CollectionView> collectionView() const { return collection_.lock(); }

  // A tap on the cell taps its item.
  bool handleTap() override;
  void layoutSubviews() override;

 private:
  friend class CollectionView;
  std::string reuseIdentifier_;
  std::shared_ptr<View> contentView_;
  bool selected_ = false;
  bool highlighted_ = false;
  std::weak_ptr<CollectionView> collection_;
};

// The two required operations supply the items; the rest are optional.
class CollectionViewDataSource {
 public:
  virtual ~CollectionViewDataSource() = default;
  virtual int64_t numberOfSectionsInCollectionView(CollectionView& collectionView) {
    (void)collectionView;
    return 1;
  }
  virtual int64_t collectionViewNumberOfItemsInSection(CollectionView& collectionView, int64_t section) = 0;
  virtual std::shared_ptr<CollectionViewCell> collectionViewCellForItemAtIndexPath(CollectionView& collectionView,
                                                                                   const IndexPath& indexPath) = 0;
};

// Every operation is optional.
class CollectionViewDelegate : public ScrollViewDelegate {
 public:
  virtual void collectionViewDidSelectItemAtIndexPath(CollectionView& collectionView, const IndexPath& indexPath) {
    (void)collectionView, (void)indexPath;
  }
};

// What a flow layout asks of the collection view's delegate, when the
// delegate offers it; the defaults read the layout's own settings.
class CollectionViewDelegateFlowLayout : public CollectionViewDelegate {
 public:
  virtual Size collectionViewLayoutSizeForItemAtIndexPath(CollectionView& collectionView,
                                                          CollectionViewLayout& layout, const IndexPath& indexPath);
};

enum class CollectionViewScrollDirection { Vertical, Horizontal };

enum CollectionViewScrollPosition : unsigned {
  CollectionViewScrollPositionNone = 0,
  CollectionViewScrollPositionTop = 1 << 0,
  CollectionViewScrollPositionCenteredVertically = 1 << 1,
  CollectionViewScrollPositionBottom = 1 << 2,
  CollectionViewScrollPositionLeft = 1 << 3,
  CollectionViewScrollPositionCenteredHorizontally = 1 << 4,
  CollectionViewScrollPositionRight = 1 << 5,
};

// Places the items; the flow layout below is the one the kit offers.
class CollectionViewLayout {
 public:
  virtual ~CollectionViewLayout() = default;
  std::shared_ptr<CollectionView> collectionView() const { return collection_.lock(); }

  // The frames of every item, in content coordinates, and the content size.
  struct Placement {
    std::map<IndexPath, Rect> frames;
    Size contentSize;
  };
  virtual Placement placeItems(CollectionView& collectionView) = 0;
  // Whether a change of the collection view's bounds places the items
  // again. A size change always does; for a scroll (a new origin) the
  // answer is no by default.
  virtual bool shouldInvalidateLayoutForBoundsChange(const Rect& newBounds) {
    (void)newBounds;
    return false;
  }
  // Places the items again on the next layout pass.
  void invalidateLayout();

 private:
  friend class CollectionView;
  std::weak_ptr<CollectionView> collection_;
};

class CollectionViewFlowLayout : public CollectionViewLayout {
 public:
  CollectionViewScrollDirection scrollDirection() const { return direction_; }
  void setScrollDirection(CollectionViewScrollDirection direction) { direction_ = direction; }
  Size itemSize() const { return itemSize_; }
  void setItemSize(const Size& size) { itemSize_ = size; }
  // Between lines (rows or columns) and between items of one line.
  double minimumLineSpacing() const { return lineSpacing_; }
  void setMinimumLineSpacing(double spacing) { lineSpacing_ = spacing; }
  double minimumInteritemSpacing() const { return interitemSpacing_; }
  void setMinimumInteritemSpacing(double spacing) { interitemSpacing_ = spacing; }
  EdgeInsets sectionInset() const { return sectionInset_; }
  void setSectionInset(const EdgeInsets& insets) { sectionInset_ = insets; }

  // Items go along a line, minimumInteritemSpacing apart, until the next one
  // would cross the view's far edge (less the section insets); the next line
  // starts minimumLineSpacing beyond the longest item of the line. Sections
  // follow each other, each within its insets.
  Placement placeItems(CollectionView& collectionView) override;

 private:
  CollectionViewScrollDirection direction_ = CollectionViewScrollDirection::Vertical;
  Size itemSize_{50, 50};
  double lineSpacing_ = 10.0;
  double interitemSpacing_ = 10.0;
  EdgeInsets sectionInset_;
};

class CollectionView : public ScrollView {
 public:
  using CellFactory = std::function<std::shared_ptr<CollectionViewCell>(const Rect& frame)>;

  CollectionView(const Rect& frame, std::shared_ptr<CollectionViewLayout> layout);
  ~CollectionView() override;

  std::shared_ptr<CollectionViewLayout> collectionViewLayout() const { return layout_; }
  void setCollectionViewLayout(std::shared_ptr<CollectionViewLayout> layout);

  std::shared_ptr<CollectionViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<CollectionViewDataSource> dataSource) { dataSource_ = std::move(dataSource); }
  std::shared_ptr<CollectionViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<CollectionViewDelegate> delegate) { delegate_ = std::move(delegate); }

  // Cells made for an identifier when the pool has none: a factory, or a
  // class T built as T(frame).
  void registerCellFactory(const std::string& reuseIdentifier, CellFactory factory);
  template <typename T>
  void registerClass(const std::string& reuseIdentifier) {
    registerCellFactory(reuseIdentifier, [](const Rect& frame) { return std::make_shared<T>(frame); });
  }
  // A pooled cell of the identifier, else a new one of its registered class,
  // else nothing.
  std::shared_ptr<CollectionViewCell> dequeueReusableCellWithReuseIdentifier(const std::string& reuseIdentifier,
                                                                             const IndexPath& indexPath);

  void reloadData();
  bool hasLoadedData() const { return loaded_; }
  int64_t numberOfSections() const { return static_cast<int64_t>(counts_.size()); }
  int64_t numberOfItemsInSection(int64_t section) const;
  // The cell of a visible item, or nothing.
  std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(const IndexPath& indexPath) const;
  std::vector<std::shared_ptr<CollectionViewCell>> visibleCells() const;
  std::vector<IndexPath> indexPathsForVisibleItems() const;
  std::optional<IndexPath> indexPathForCell(const CollectionViewCell& cell) const;
  std::optional<Rect> frameForItemAtIndexPath(const IndexPath& indexPath) const;

  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool on) { allowsSelection_ = on; }
  // One item is selected at a time. Selection by code does not tell the
  // delegate; items that do not exist are ignored.
  void selectItemAtIndexPath(const IndexPath& indexPath, bool animated, unsigned scrollPosition);
  void deselectItemAtIndexPath(const IndexPath& indexPath, bool animated);
  std::vector<IndexPath> indexPathsForSelectedItems() const;
  // Scrolls so the item sits at the position, within the resting range.
  void scrollToItemAtIndexPath(const IndexPath& indexPath, unsigned scrollPosition, bool animated);

  // Test entry: a tap on a visible item selects it and tells the delegate.
  // False when selection is off or the item is not on screen.
  bool simulateTapItemAtIndexPath(const IndexPath& indexPath);

  void layoutSubviews() override;

 protected:
  std::shared_ptr<ScrollViewDelegate> scrollDelegate() const override { return delegate_.lock(); }
  void frameDidChange(const Rect& oldFrame) override;
  void contentOffsetDidChange() override;

 private:
  void place();
  void updateVisibleCells();
  void recycle(const IndexPath& path);
  bool itemExists(const IndexPath& indexPath) const;

  std::shared_ptr<CollectionViewLayout> layout_;
  std::weak_ptr<CollectionViewDataSource> dataSource_;
  std::weak_ptr<CollectionViewDelegate> delegate_;
  std::map<std::string, CellFactory> factories_;
  std::map<std::string, std::vector<std::shared_ptr<CollectionViewCell>>> pool_;
  std::vector<int64_t> counts_;
  std::map<IndexPath, Rect> frames_;
  std::map<IndexPath, std::shared_ptr<CollectionViewCell>> visible_;
  std::optional<IndexPath> selected_;
  bool allowsSelection_ = true;
  bool loaded_ = false;
  bool updating_ = false;
  Rect placedBounds_;
};

}  // namespace platform
