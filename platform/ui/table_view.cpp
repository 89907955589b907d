/*
 * Turns a data source's answers into a column of cells and keeps them in sections_, which the row
 * lookups, selection, scrolling and test entries then read. reloadData() moves the old cells to
 * the pool, asks for all rows and heights again, and hands over to placeEverything(), which
 * assigns frames, attaches views and sets the content size. The selection is stored as an index
 * path apart from the cells, so it can outlive a reload. Data source and delegate are held weakly
 * and locked for the length of a call.
 */
#include "platform/ui/table_view.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {
// Turns NaN, infinite and negative heights into 0, so one bad answer cannot spoil the running y of
// everything below it.
double sane(double value) { return std::isfinite(value) && value > 0 ? value : 0.0; }
}  // namespace

// ----------------------------------------------------------------------- cell

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(Rect(0, 0, 320, 44)),
      style_(style),
      reuseIdentifier_(std::move(reuseIdentifier)),
      contentView_(std::make_shared<View>(Rect(0, 0, 320, 44))) {}

std::shared_ptr<View> TableViewCell::contentView() {
  // Subclasses fill the content view in their constructors, before the cell
  // has an owner to hang it from; it joins the cell on first use after that.
  if (contentView_->superview().get() != this && !weak_from_this().expired()) insertSubviewAtIndex(contentView_, 0);
  return contentView_;
}

void TableViewCell::setSelected(bool selected, bool animated) {
  (void)animated;
  selected_ = selected;
}

bool TableViewCell::handleTap() {
  // Views inside the cell get the tap first. Otherwise the row is looked up at tap time, because
  // the cell stores no index path that could go stale.
  if (View::handleTap()) return true;
  auto table = table_.lock();
  if (!table) return false;
  auto path = table->indexPathForCell(*this);
  return path && table->simulateTapRowAtIndexPath(*path);
}

void TableViewCell::layoutSubviews() {
  auto content = contentView();
  content->setFrame(Rect(0, 0, bounds().size.width, bounds().size.height));
}

// ------------------------------------------------------------------- delegate

double TableViewDelegate::tableViewHeightForRowAtIndexPath(TableView& tableView, const IndexPath&) {
  return tableView.rowHeight();
}

double TableViewDelegate::tableViewEstimatedHeightForRowAtIndexPath(TableView& tableView, const IndexPath&) {
  return tableView.estimatedRowHeight();
}

double TableViewDelegate::tableViewHeightForHeaderInSection(TableView& tableView, int64_t) {
  return tableView.sectionHeaderHeight();
}

// ---------------------------------------------------------------------- table

TableView::TableView(const Rect& frame, TableViewStyle style) : ScrollView(frame), style_(style) {}

TableView::~TableView() = default;

void TableView::registerCellFactory(const std::string& reuseIdentifier, CellFactory factory) {
  if (factory) {
    factories_[reuseIdentifier] = std::move(factory);
  } else {
    // An empty factory unregisters the identifier; cells already pooled under it can still be
    // dequeued.
    factories_.erase(reuseIdentifier);
  }
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier) {
  auto pooled = pool_.find(reuseIdentifier);
  if (pooled != pool_.end() && !pooled->second.empty()) {
    auto cell = pooled->second.back();
    pooled->second.pop_back();
    // The old selection is cleared before prepareForReuse(), so overrides start from an unselected
    // cell.
    cell->setSelected(false, false);
    cell->prepareForReuse();
    return cell;
  }
  auto factory = factories_.find(reuseIdentifier);
  if (factory == factories_.end()) return nullptr;
  auto cell = factory->second(reuseIdentifier);
  // recycleCells() pools a cell by its own identifier and drops those without one, so an unnamed
  // cell takes the name it was requested by.
  if (cell && cell->reuseIdentifier_.empty()) cell->reuseIdentifier_ = reuseIdentifier;
  return cell;
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier,
                                                                            const IndexPath& indexPath) {
  (void)indexPath;
  return dequeueReusableCellWithIdentifier(reuseIdentifier);
}

void TableView::recycleCells() {
  for (auto& section : sections_) {
    for (auto& cell : section.cells) {
      if (!cell) continue;
      cell->removeFromSuperview();
      // Without this link a pooled cell no longer answers taps for a row it has left.
      cell->table_.reset();
      if (!cell->reuseIdentifier().empty()) pool_[cell->reuseIdentifier()].push_back(cell);
    }
  }
  // Just the section headers are detached here; the table header, footer and background views stay
  // attached across reloads.
  for (auto& header : shownHeaders_) header->removeFromSuperview();
  shownHeaders_.clear();
  sections_.clear();
}

void TableView::reloadData() {
  if (reloading_) {
    // A data source that reloads while it is being asked: once more after.
    reloadAgain_ = true;
    return;
  }
  // Keeps the table alive while data source and delegate code runs, as that code may release it.
  auto keep = weak_from_this().lock();
  reloading_ = true;
  do {
    // Cleared before the questions start, so a reload requested during this pass causes one more.
    // The data source must stop requesting at some point for the loop to end.
    reloadAgain_ = false;
    // Comes before the data source is asked, so that it can dequeue the cells that were just on
    // show.
    recycleCells();
    // Set even without a data source, or every layout pass would start another reload.
    loaded_ = true;
    auto source = dataSource_.lock();
    auto d = delegate_.lock();
    // No data source means zero sections, which is why the loop can use source unchecked. Negative
    // counts are taken as zero.
    const int64_t sections = source ? std::max<int64_t>(0, source->numberOfSectionsInTableView(*this)) : 0;
    for (int64_t s = 0; s < sections; ++s) {
      Section section;
      const int64_t rows = std::max<int64_t>(0, source->tableViewNumberOfRowsInSection(*this, s));
      section.headerHeight = sane(d ? d->tableViewHeightForHeaderInSection(*this, s) : sectionHeaderHeight_);
      if (d) section.headerView = d->tableViewViewForHeaderInSection(*this, s);
      for (int64_t r = 0; r < rows; ++r) {
        const IndexPath path{s, r};
        auto cell = source->tableViewCellForRowAtIndexPath(*this, path);
        if (!cell) cell = std::make_shared<TableViewCell>();  // the data source gave nothing: an empty row
        // One height is pushed per cell; placeEverything() relies on both vectors having the same
        // length.
        section.rowHeights.push_back(sane(d ? d->tableViewHeightForRowAtIndexPath(*this, path) : rowHeight_));
        section.cells.push_back(cell);
      }
      // A section is added once its rows are complete, so lookups made from the callbacks see
      // finished sections only.
      sections_.push_back(std::move(section));
    }
    // Selection follows the path, not the content: with row 3 selected, a reload to three rows
    // drops it, while row 1 stays selected whatever it now shows.
    if (selected_ && !rowExists(*selected_)) selected_.reset();
    placeEverything();
  } while (reloadAgain_);
  reloading_ = false;
}

int64_t TableView::numberOfRowsInSection(int64_t section) const {
  if (section < 0 || section >= numberOfSections()) return 0;
  return static_cast<int64_t>(sections_[static_cast<size_t>(section)].cells.size());
}

bool TableView::rowExists(const IndexPath& p) const {
  return p.section >= 0 && p.section < numberOfSections() && p.row >= 0 && p.row < numberOfRowsInSection(p.section);
}

std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(const IndexPath& p) const {
  if (!rowExists(p)) return nullptr;
  return sections_[static_cast<size_t>(p.section)].cells[static_cast<size_t>(p.row)];
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
  for (size_t s = 0; s < sections_.size(); ++s) {
    const auto& cells = sections_[s].cells;
    for (size_t r = 0; r < cells.size(); ++r) {
      // Cells are matched by address, so a pooled cell or one from another table finds no row.
      if (cells[r].get() == &cell) return IndexPath{static_cast<int64_t>(s), static_cast<int64_t>(r)};
    }
  }
  return std::nullopt;
}

std::optional<Rect> TableView::rectForRowAtIndexPath(const IndexPath& p) const {
  auto cell = cellForRowAtIndexPath(p);
  if (!cell) return std::nullopt;
  // Frames are in content coordinates: under a 100-point table header, with no section header and
  // 44-point rows, row 1 starts at y 144.
  return cell->frame();
}

std::shared_ptr<View> TableView::headerViewForSection(int64_t section) const {
  if (section < 0 || section >= numberOfSections()) return nullptr;
  return sections_[static_cast<size_t>(section)].headerView;
}

void TableView::setTableHeaderView(const std::shared_ptr<View>& view) {
  if (tableHeaderView_ == view) return;
  if (tableHeaderView_) tableHeaderView_->removeFromSuperview();
  tableHeaderView_ = view;
  // Lays everything out again because the rows below must move to the new header's height, or up
  // to the top when it is null.
  placeEverything();
}

void TableView::setTableFooterView(const std::shared_ptr<View>& view) {
  if (tableFooterView_ == view) return;
  if (tableFooterView_) tableFooterView_->removeFromSuperview();
  tableFooterView_ = view;
  placeEverything();
}

void TableView::setBackgroundView(const std::shared_ptr<View>& view) {
  if (backgroundView_ == view) return;
  if (backgroundView_) backgroundView_->removeFromSuperview();
  backgroundView_ = view;
  placeEverything();
}

// Lays the table out from the top: table header view, then per section its
// header view and rows, then the table footer view. Views keep their
// heights; widths follow the table.
void TableView::placeEverything() {
  const double width = bounds().size.width;
  // Remembered so that layoutSubviews() repeats the full placement only when the width changes.
  laidOutWidth_ = width;
  // Example: a table header of 50, a section header of 20, two rows of 44 and a footer of 30 start
  // at 0, 50, 70, 114 and 158, giving a content height of 188.
  double y = 0;
  if (backgroundView_) {
    // Placed at the content offset, so the background stays put in the visible area while rows
    // scroll over it.
    backgroundView_->setFrame(Rect(contentOffset(), bounds().size));
    if (backgroundView_->superview().get() != this) insertSubviewAtIndex(backgroundView_, 0);
  }
  if (tableHeaderView_) {
    tableHeaderView_->setFrame(Rect(0, 0, width, tableHeaderView_->frame().size.height));
    if (tableHeaderView_->superview().get() != this) addSubview(tableHeaderView_);
    y += tableHeaderView_->frame().size.height;
  }
  // Null when no shared_ptr owns the table; cells then get no link back and their taps reach no
  // row.
  auto self = std::static_pointer_cast<TableView>(weak_from_this().lock());
  for (auto& section : sections_) {
    if (section.headerView) {
      section.headerView->setFrame(Rect(0, y, width, section.headerHeight));
      if (section.headerView->superview().get() != this) {
        addSubview(section.headerView);
        shownHeaders_.push_back(section.headerView);
      }
    }
    // The height counts even without a header view, which leaves a gap above the rows.
    y += section.headerHeight;
    for (size_t r = 0; r < section.cells.size(); ++r) {
      auto& cell = section.cells[r];
      cell->setFrame(Rect(0, y, width, section.rowHeights[r]));
      if (cell->superview().get() != this) {
        // Rows lie under the section headers.
        const auto& subs = subviews();
        // Defaults to the top. With subviews background, cell, section header, the new cell goes
        // in at index 2, pushing the header above it.
        size_t index = subs.size();
        for (size_t i = 0; i < subs.size(); ++i) {
          if (std::find(shownHeaders_.begin(), shownHeaders_.end(), subs[i]) != shownHeaders_.end() ||
              subs[i] == tableHeaderView_ || subs[i] == tableFooterView_) {
            index = i;
            break;
          }
        }
        insertSubviewAtIndex(cell, index);
      }
      // Called for its side effect: the cell has an owner by now, so its content view can be
      // attached.
      cell->contentView();
      if (self) cell->table_ = self;
      y += section.rowHeights[r];
    }
  }
  if (tableFooterView_) {
    tableFooterView_->setFrame(Rect(0, y, width, tableFooterView_->frame().size.height));
    if (tableFooterView_->superview().get() != this) addSubview(tableFooterView_);
    y += tableFooterView_->frame().size.height;
  }
  setContentSize(Size{width, y});
  // A reload brings in other or cleared cells, so the mark is put back on whichever cell now holds
  // the selected path.
  if (selected_) {
    if (auto cell = cellForRowAtIndexPath(*selected_)) cell->setSelected(true, false);
  }
}

void TableView::layoutSubviews() {
  if (!loaded_) {
    // The reload places everything itself, so nothing remains to be done in this pass.
    reloadData();
    return;
  }
  if (bounds().size.width != laidOutWidth_) placeEverything();
  // Runs on each later pass, since the offset can change while the width does not.
  if (backgroundView_) backgroundView_->setFrame(Rect(contentOffset(), bounds().size));
}

// ------------------------------------------------------------------ selection

void TableView::selectRowAtIndexPath(const IndexPath& p, bool animated, TableViewScrollPosition position) {
  if (!rowExists(p)) return;
  // One row is selected at a time, so the previous cell is unmarked first; selecting the same row
  // again skips this.
  if (selected_ && *selected_ != p) {
    if (auto old = cellForRowAtIndexPath(*selected_)) old->setSelected(false, animated);
  }
  selected_ = p;
  cellForRowAtIndexPath(p)->setSelected(true, animated);
  // None means no scrolling here, whereas scrollToRowAtIndexPath() given None still brings the row
  // into view.
  if (position != TableViewScrollPosition::None) scrollToRowAtIndexPath(p, position, animated);
}

void TableView::deselectRowAtIndexPath(const IndexPath& p, bool animated) {
  if (!selected_ || *selected_ != p) return;
  // Reset before the cell is told, so a setSelected() override already finds no selected row.
  selected_.reset();
  if (auto cell = cellForRowAtIndexPath(p)) cell->setSelected(false, animated);
}

void TableView::scrollToRowAtIndexPath(const IndexPath& p, TableViewScrollPosition position, bool animated) {
  auto rect = rectForRowAtIndexPath(p);
  if (!rect) return;
  const double height = bounds().size.height;
  Point offset = contentOffset();
  switch (position) {
    case TableViewScrollPosition::Top:
      offset.y = rect->minY();
      break;
    case TableViewScrollPosition::Middle:
      // For a row from 440 to 484 in a table 200 high, Top gives 440, Middle 362 and Bottom 284,
      // before clamping to the resting range.
      offset.y = rect->midY() - height / 2;
      break;
    case TableViewScrollPosition::Bottom:
      offset.y = rect->maxY() - height;
      break;
    case TableViewScrollPosition::None:
      scrollRectToVisible(*rect, animated);
      return;
  }
  setContentOffset(clampedOffset(offset), animated);
}

bool TableView::simulateTapRowAtIndexPath(const IndexPath& p) {
  if (!allowsSelection_ || !rowExists(p)) return false;
  auto keep = weak_from_this().lock();
  // Selects before telling the delegate, which can therefore read the new selection. Tapping a row
  // that is already selected tells it again.
  selectRowAtIndexPath(p, false, TableViewScrollPosition::None);
  if (auto d = delegate_.lock()) d->tableViewDidSelectRowAtIndexPath(*this, p);
  return true;
}

std::optional<std::string> TableView::simulateSwipeToDelete(const IndexPath& p) {
  auto source = dataSource_.lock();
  // The data source's permission is asked before the delegate's style and title; a refusal at
  // either step gives nothing, and the table itself is not changed.
  if (!source || !rowExists(p) || !source->tableViewCanEditRowAtIndexPath(*this, p)) return std::nullopt;
  auto d = delegate_.lock();
  const auto style = d ? d->tableViewEditingStyleForRowAtIndexPath(*this, p) : TableViewCellEditingStyle::Delete;
  if (style != TableViewCellEditingStyle::Delete) return std::nullopt;
  return d ? d->tableViewTitleForDeleteConfirmationButtonForRowAtIndexPath(*this, p) : std::string("Delete");
}

bool TableView::simulateConfirmDelete(const IndexPath& p) {
  if (!simulateSwipeToDelete(p)) return false;
  auto keep = weak_from_this().lock();
  // The table removes no row itself: the data source has to change its data and reload. The
  // swipe's questions are asked again first, so a row that cannot be swiped open is not committed.
  if (auto source = dataSource_.lock()) source->tableViewCommitEditingStyle(*this, TableViewCellEditingStyle::Delete, p);
  return true;
}

}  // namespace platform
