/*
 * Turns a data source's item counts into frames, then keeps cells for just the frames that meet
 * the visible bounds. place() reads the counts, has the layout compute the frames, settles content
 * size and offset, and leads on to updateVisibleCells(), which recycles cells that left and asks
 * for those that came in. Reloads and size changes go through place(); a scroll goes straight to
 * updateVisibleCells() unless the layout wants to place again. Both set updating_ while they call
 * the data source or layout, so a callback that leads back into either returns at once. Nothing is
 * placed until reloadData() has set loaded_.
 */
#include "platform/ui/collection_view.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {
// NaN, infinite and negative lengths become 0, so one bad size from a delegate cannot spoil the
// running sums in placeItems().
double sane(double value) { return std::isfinite(value) && value > 0 ? value : 0.0; }

// The comparisons are strict, so touching edges do not count: a page at x 320 stays without a cell
// while the view shows 0 to 320. A rectangle without area meets nothing, so a zero-sized item gets
// a frame but no cell.
bool intersects(const Rect& a, const Rect& b) {
  return a.size.width > 0 && a.size.height > 0 && b.size.width > 0 && b.size.height > 0 && a.minX() < b.maxX() &&
         a.maxX() > b.minX() && a.minY() < b.maxY() && a.maxY() > b.minY();
}
}  // namespace

// ----------------------------------------------------------------------- cell

CollectionViewCell::CollectionViewCell(const Rect& frame)
    : View(frame), contentView_(std::make_shared<View>(Rect(Point{}, frame.size))) {}

std::shared_ptr<View> CollectionViewCell::contentView() {
  // Subclasses fill the content view in their constructors, before the cell
  // has an owner to hang it from; it joins the cell on first use after that.
  if (contentView_->superview().get() != this && !weak_from_this().expired()) insertSubviewAtIndex(contentView_, 0);
  return contentView_;
}

// The cell stores no index path; it finds its item by looking itself up among the visible cells,
// so the answer stays right after a reuse.
bool CollectionViewCell::handleTap() {
  if (View::handleTap()) return true;
  auto collection = collection_.lock();
  if (!collection) return false;
  auto path = collection->indexPathForCell(*this);
  return path && collection->simulateTapItemAtIndexPath(*path);
}

void CollectionViewCell::layoutSubviews() {
  auto content = contentView();
  content->setFrame(Rect(0, 0, bounds().size.width, bounds().size.height));
}

// --------------------------------------------------------------------- layout

Size CollectionViewDelegateFlowLayout::collectionViewLayoutSizeForItemAtIndexPath(CollectionView&,
                                                                                  CollectionViewLayout& layout,
                                                                                  const IndexPath&) {
  // Another kind of layout has no item size to read, so its items come out empty.
  if (auto* flow = dynamic_cast<CollectionViewFlowLayout*>(&layout)) return flow->itemSize();
  return Size{};
}

void CollectionViewLayout::invalidateLayout() {
  if (auto collection = collection_.lock()) collection->setNeedsLayout();
}

// "Along" is the scrolling axis, "cross" the one that wraps. Example: width 320, insets 5,
// spacings 10, items 100 x 50. The limit is 315; items start at 5 and 115, and a third at 225
// would end at 325, so it wraps to y 5 + 50 + 10 = 65.
CollectionViewLayout::Placement CollectionViewFlowLayout::placeItems(CollectionView& cv) {
  Placement out;
  auto sizer = std::dynamic_pointer_cast<CollectionViewDelegateFlowLayout>(cv.delegate());
  const bool horizontal = direction_ == CollectionViewScrollDirection::Horizontal;
  const Size view = cv.bounds().size;
  const EdgeInsets& in = sectionInset_;
  const double crossStart = horizontal ? in.top : in.left;
  const double crossLimit = horizontal ? view.height - in.bottom : view.width - in.right;
  double cursor = 0;  // along the scrolling axis
  for (int64_t s = 0; s < cv.numberOfSections(); ++s) {
    cursor += horizontal ? in.left : in.top;
    double cross = crossStart;
    double thickness = 0;
    bool lineHasItems = false;
    for (int64_t i = 0; i < cv.numberOfItemsInSection(s); ++i) {
      const IndexPath path{s, i};
      Size size = sizer ? sizer->collectionViewLayoutSizeForItemAtIndexPath(cv, *this, path) : itemSize_;
      size = Size{sane(size.width), sane(size.height)};
      const double itemCross = horizontal ? size.height : size.width;
      const double itemAlong = horizontal ? size.width : size.height;
      // The first item of a line is placed even when it is too long for it; without the
      // lineHasItems test it would wrap and leave an empty line before it.
      if (lineHasItems && cross + itemCross > crossLimit) {
        cursor += thickness + lineSpacing_;
        cross = crossStart;
        thickness = 0;
      }
      out.frames[path] = horizontal ? Rect(cursor, cross, size.width, size.height)
                                    : Rect(cross, cursor, size.width, size.height);
      cross += itemCross + interitemSpacing_;
      thickness = std::max(thickness, itemAlong);
      lineHasItems = true;
    }
    // The last line adds its thickness without line spacing. A section without items adds just its
    // insets.
    if (lineHasItems) cursor += thickness;
    cursor += horizontal ? in.right : in.bottom;
  }
  out.contentSize = horizontal ? Size{cursor, view.height} : Size{view.width, cursor};
  return out;
}

// ----------------------------------------------------------------- collection

CollectionView::CollectionView(const Rect& frame, std::shared_ptr<CollectionViewLayout> layout)
    : ScrollView(frame), layout_(std::move(layout)) {
  if (!layout_) layout_ = std::make_shared<CollectionViewFlowLayout>();
}

CollectionView::~CollectionView() = default;

// Null is ignored, so layout_ is never empty. Before the first load the layout is just stored;
// reloadData() places with it later.
void CollectionView::setCollectionViewLayout(std::shared_ptr<CollectionViewLayout> layout) {
  if (!layout) return;
  layout_ = std::move(layout);
  layout_->collection_ = std::static_pointer_cast<CollectionView>(weak_from_this().lock());
  if (loaded_) place();
}

void CollectionView::registerCellFactory(const std::string& reuseIdentifier, CellFactory factory) {
  if (factory) {
    factories_[reuseIdentifier] = std::move(factory);
  } else {
    // An empty factory withdraws the registration; cells already pooled for the identifier can
    // still be dequeued.
    factories_.erase(reuseIdentifier);
  }
}

std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCellWithReuseIdentifier(
    const std::string& reuseIdentifier, const IndexPath& indexPath) {
  auto pooled = pool_.find(reuseIdentifier);
  if (pooled != pool_.end() && !pooled->second.empty()) {
    auto cell = pooled->second.back();
    pooled->second.pop_back();
    // The flags are cleared before prepareForReuse(), so an override sees a cell that is neither
    // selected nor highlighted. The old frame stays until updateVisibleCells() sets the new one.
    cell->setSelected(false);
    cell->setHighlighted(false);
    cell->prepareForReuse();
    return cell;
  }
  auto factory = factories_.find(reuseIdentifier);
  if (factory == factories_.end()) return nullptr;
  auto frame = frames_.find(indexPath);
  auto cell = factory->second(frame == frames_.end() ? Rect() : frame->second);
  // recycle() pools by this identifier; a cell that was not dequeued here has none and is let go
  // when it leaves.
  if (cell) cell->reuseIdentifier_ = reuseIdentifier;
  return cell;
}

void CollectionView::recycle(const IndexPath& path) {
  auto it = visible_.find(path);
  if (it == visible_.end()) return;
  // The copy keeps the cell alive past the erase. reloadData() passes a reference to the map's own
  // key, so path must not be read after that erase.
  auto cell = it->second;
  visible_.erase(it);
  cell->removeFromSuperview();
  cell->collection_.reset();
  if (!cell->reuseIdentifier().empty()) pool_[cell->reuseIdentifier()].push_back(cell);
}

void CollectionView::reloadData() {
  auto keep = weak_from_this().lock();
  while (!visible_.empty()) recycle(visible_.begin()->first);
  // Must precede place(), whose last step, updateVisibleCells(), does nothing while this is false.
  loaded_ = true;
  place();
}

void CollectionView::place() {
  if (updating_) return;
  auto keep = weak_from_this().lock();
  updating_ = true;
  layout_->collection_ = std::static_pointer_cast<CollectionView>(keep);
  // The counts are filled before placeItems(), which reads them back through numberOfSections()
  // and numberOfItemsInSection(). With no data source they stay empty, and so do the frames.
  counts_.clear();
  if (auto source = dataSource_.lock()) {
    const int64_t sections = std::max<int64_t>(0, source->numberOfSectionsInCollectionView(*this));
    for (int64_t s = 0; s < sections; ++s) {
      counts_.push_back(std::max<int64_t>(0, source->collectionViewNumberOfItemsInSection(*this, s)));
    }
  }
  auto placement = layout_->placeItems(*this);
  frames_ = std::move(placement.frames);
  // Later frame changes and layout passes compare their size with this one to decide whether to
  // place again.
  placedBounds_ = bounds();
  if (selected_ && !itemExists(*selected_)) selected_.reset();
  // Cleared before the offset can change: contentOffsetDidChange() ignores changes while it is
  // set, and the early return below relies on that call to update the cells.
  updating_ = false;
  setContentSize(placement.contentSize);
  // A shorter content leaves the offset past its end.
  if (!isDragging()) {
    // Example: at offset 1280 with pages 320 wide, a reload that leaves two pages gives content
    // 640 wide, and the offset comes back to 320.
    const Point clamped = clampedOffset(contentOffset());
    if (!(clamped == contentOffset())) {
      setContentOffset(clamped);
      return;  // the offset change updated the cells
    }
  }
  updateVisibleCells();
}

void CollectionView::updateVisibleCells() {
  if (updating_ || !loaded_) return;
  auto keep = weak_from_this().lock();
  updating_ = true;
  const Rect visible = bounds();
  // Collected first, since recycle() erases from the map this loop walks. Recycling before the
  // second loop lets a departing cell serve an item that arrives in the same pass.
  std::vector<IndexPath> leaving;
  for (const auto& [path, cell] : visible_) {
    auto frame = frames_.find(path);
    if (frame == frames_.end() || !intersects(frame->second, visible)) leaving.push_back(path);
  }
  for (const auto& path : leaving) recycle(path);
  auto self = std::static_pointer_cast<CollectionView>(keep);
  auto source = dataSource_.lock();
  // The calls to the data source cannot replace frames_ under this loop, because place() returns
  // while updating_ is set.
  for (const auto& [path, frame] : frames_) {
    if (!intersects(frame, visible)) continue;
    auto shown = visible_.find(path);
    if (shown != visible_.end()) {
      shown->second->setFrame(frame);
      continue;
    }
    if (!source) break;
    auto cell = source->collectionViewCellForItemAtIndexPath(*this, path);
    if (!cell) cell = std::make_shared<CollectionViewCell>();  // the data source gave nothing: an empty item
    cell->setFrame(frame);
    cell->collection_ = self;
    addSubview(cell);
    // Called for its effect: it attaches a content view that was filled in a constructor.
    cell->contentView();
    // Dequeuing cleared the flag, so the selection is restored here when a selected item scrolls
    // back in.
    cell->setSelected(selected_ && *selected_ == path);
    visible_[path] = cell;
  }
  updating_ = false;
}

void CollectionView::frameDidChange(const Rect& oldFrame) {
  ScrollView::frameDidChange(oldFrame);
  if (!loaded_) return;
  if (layout_->shouldInvalidateLayoutForBoundsChange(bounds()) || !(placedBounds_.size == bounds().size)) {
    place();
  } else {
    updateVisibleCells();
  }
}

void CollectionView::contentOffsetDidChange() {
  if (!loaded_ || updating_) return;
  if (layout_->shouldInvalidateLayoutForBoundsChange(bounds())) {
    place();
  } else {
    updateVisibleCells();
  }
}

void CollectionView::layoutSubviews() {
  if (!loaded_) {
    reloadData();
  } else if (!(placedBounds_.size == bounds().size)) {
    place();
  } else {
    updateVisibleCells();
  }
}

int64_t CollectionView::numberOfItemsInSection(int64_t section) const {
  if (section < 0 || section >= numberOfSections()) return 0;
  return counts_[static_cast<size_t>(section)];
}

// Judged by the counts of the last placement, not by what the data source would say now; before
// the first load no item exists.
bool CollectionView::itemExists(const IndexPath& p) const {
  return p.section >= 0 && p.section < numberOfSections() && p.row >= 0 && p.row < numberOfItemsInSection(p.section);
}

std::shared_ptr<CollectionViewCell> CollectionView::cellForItemAtIndexPath(const IndexPath& p) const {
  auto it = visible_.find(p);
  return it == visible_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CollectionViewCell>> CollectionView::visibleCells() const {
  std::vector<std::shared_ptr<CollectionViewCell>> cells;
  for (const auto& [path, cell] : visible_) cells.push_back(cell);
  return cells;
}

std::vector<IndexPath> CollectionView::indexPathsForVisibleItems() const {
  std::vector<IndexPath> paths;
  for (const auto& [path, cell] : visible_) paths.push_back(path);
  return paths;
}

std::optional<IndexPath> CollectionView::indexPathForCell(const CollectionViewCell& cell) const {
  for (const auto& [path, shown] : visible_) {
    if (shown.get() == &cell) return path;
  }
  return std::nullopt;
}

// Covers items off screen too, which lets scrollToItemAtIndexPath() reach an item that has no
// cell.
std::optional<Rect> CollectionView::frameForItemAtIndexPath(const IndexPath& p) const {
  auto it = frames_.find(p);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

// An item without a cell changes only selected_; its cell is marked when it comes in. The
// selection is set before the scroll, so cells made by the scroll are marked correctly.
void CollectionView::selectItemAtIndexPath(const IndexPath& p, bool animated, unsigned scrollPosition) {
  if (!itemExists(p)) return;
  if (selected_ && *selected_ != p) {
    if (auto old = cellForItemAtIndexPath(*selected_)) old->setSelected(false);
  }
  selected_ = p;
  if (auto cell = cellForItemAtIndexPath(p)) cell->setSelected(true);
  if (scrollPosition != CollectionViewScrollPositionNone) scrollToItemAtIndexPath(p, scrollPosition, animated);
}

void CollectionView::deselectItemAtIndexPath(const IndexPath& p, bool animated) {
  (void)animated;
  if (!selected_ || *selected_ != p) return;
  selected_.reset();
  if (auto cell = cellForItemAtIndexPath(p)) cell->setSelected(false);
}

std::vector<IndexPath> CollectionView::indexPathsForSelectedItems() const {
  if (!selected_) return {};
  return {*selected_};
}

// On each axis the first matching bit wins, in the order tested, and an axis without a bit keeps
// its offset. Example: an item centred at x 230 in a view 200 wide asks for 130, but content 310
// wide allows at most 110.
void CollectionView::scrollToItemAtIndexPath(const IndexPath& p, unsigned position, bool animated) {
  auto frame = frameForItemAtIndexPath(p);
  if (!frame) return;
  const Size view = bounds().size;
  Point offset = contentOffset();
  bool moved = false;
  if (position & CollectionViewScrollPositionLeft) {
    offset.x = frame->minX();
    moved = true;
  } else if (position & CollectionViewScrollPositionCenteredHorizontally) {
    offset.x = frame->midX() - view.width / 2;
    moved = true;
  } else if (position & CollectionViewScrollPositionRight) {
    offset.x = frame->maxX() - view.width;
    moved = true;
  }
  if (position & CollectionViewScrollPositionTop) {
    offset.y = frame->minY();
    moved = true;
  } else if (position & CollectionViewScrollPositionCenteredVertically) {
    offset.y = frame->midY() - view.height / 2;
    moved = true;
  } else if (position & CollectionViewScrollPositionBottom) {
    offset.y = frame->maxY() - view.height;
    moved = true;
  }
  if (!moved) {
    scrollRectToVisible(*frame, animated);
    return;
  }
  setContentOffset(clampedOffset(offset), animated);
}

bool CollectionView::simulateTapItemAtIndexPath(const IndexPath& p) {
  if (!allowsSelection_ || !cellForItemAtIndexPath(p)) return false;
  // Holds the view while the delegate runs, as it may drop the last other reference. The selection
  // is already set by then, and tapping the selected item again tells the delegate again.
  auto keep = weak_from_this().lock();
  selectItemAtIndexPath(p, false, CollectionViewScrollPositionNone);
  if (auto d = delegate_.lock()) d->collectionViewDidSelectItemAtIndexPath(*this, p);
  return true;
}

}  // namespace platform
