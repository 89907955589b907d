#pragma once
// A table: sections of rows in one column, asked of a data source and laid
// out with heights from the delegate, under an optional table header view
// and over an optional table footer view.
//
// reloadData() asks the data source for every row's cell at once (the
// headless kit has no screen to limit it to) and places them one under the
// other, each section under its header view. Cells come from a reuse pool
// by identifier: a reload first returns every cell it shows to the pool,
// and dequeueReusableCellWithIdentifier() takes from there before it makes
// a new cell of the class registered for the identifier. A table that was
// never reloaded loads itself on its first layout pass.
//
// Tests tap a row with simulateTapRowAtIndexPath() (or tap a cell's point
// with tapAtPoint()) and swipe a row open with simulateSwipeToDelete().
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/index_path.h"
#include "platform/ui/scroll_view.h"

namespace platform {

class TableView;

enum class TableViewStyle { Plain, Grouped };
enum class TableViewCellStyle { Default, Value1, Value2, Subtitle };
enum class TableViewCellSelectionStyle { None, Blue, Gray, Default };
enum class TableViewCellEditingStyle { None, Delete, Insert };
enum class TableViewCellSeparatorStyle { None, SingleLine };
enum class TableViewScrollPosition { None, Top, Middle, Bottom };

class TableViewCell : public View {
 public:
  explicit TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default, std::string reuseIdentifier = "");

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  TableViewCellStyle style() const { return style_; }
  // The view that holds the cell's content; it fills the cell.
  std::shared_ptr<View> contentView();

  TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(TableViewCellSelectionStyle style) { selectionStyle_ = style; }
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected, bool animated);
  void setSelected(bool selected) { setSelected(selected, false); }

  // Called when the cell is taken from the reuse pool again.
  virtual void prepareForReuse() {}

  // The table that shows the cell, while it does.
  std::shared_ptr<TableView> tableView() const { return table_.lock(); }

  // A tap on the cell taps its row.
  bool handleTap() override;
  void layoutSubviews() override;

 private:
  friend class TableView;
  TableViewCellStyle style_;
  std::string reuseIdentifier_;
  std::shared_ptr<View> contentView_;
  TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Default;
  bool selected_ = false;
  std::weak_ptr<TableView> table_;
};

// The two required operations supply the rows; the rest are optional.
class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int64_t numberOfSectionsInTableView(TableView& tableView) {
    (void)tableView;
    return 1;
  }
  virtual int64_t tableViewNumberOfRowsInSection(TableView& tableView, int64_t section) = 0;
  virtual std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& tableView,
                                                                        const IndexPath& indexPath) = 0;
  // Rows cannot be edited unless the data source says so.
  virtual bool tableViewCanEditRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
    return false;
  }
  virtual void tableViewCommitEditingStyle(TableView& tableView, TableViewCellEditingStyle style,
                                           const IndexPath& indexPath) {
    (void)tableView, (void)style, (void)indexPath;
  }
};

// Every operation is optional; the defaults read the table's own settings.
class TableViewDelegate : public ScrollViewDelegate {
 public:
  virtual double tableViewHeightForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath);
  virtual double tableViewEstimatedHeightForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath);
  virtual std::shared_ptr<View> tableViewViewForHeaderInSection(TableView& tableView, int64_t section) {
    (void)tableView, (void)section;
    return nullptr;
  }
  virtual double tableViewHeightForHeaderInSection(TableView& tableView, int64_t section);
  virtual void tableViewDidSelectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
  }
  virtual TableViewCellEditingStyle tableViewEditingStyleForRowAtIndexPath(TableView& tableView,
                                                                           const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
    return TableViewCellEditingStyle::Delete;
  }
  virtual std::string tableViewTitleForDeleteConfirmationButtonForRowAtIndexPath(TableView& tableView,
                                                                                 const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
    return "Delete";
  }
};

class TableView : public ScrollView {
 public:
  using CellFactory = std::function<std::shared_ptr<TableViewCell>(const std::string& reuseIdentifier)>;

  explicit TableView(const Rect& frame = Rect(), TableViewStyle style = TableViewStyle::Plain);
  ~TableView() override;

  TableViewStyle style() const { return style_; }

  std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<TableViewDataSource> dataSource) { dataSource_ = std::move(dataSource); }
  std::shared_ptr<TableViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TableViewDelegate> delegate) { delegate_ = std::move(delegate); }

  // Cells made for an identifier when the pool has none: a factory, or a
  // class T built as T(TableViewCellStyle::Default, identifier).
  void registerCellFactory(const std::string& reuseIdentifier, CellFactory factory);
  template <typename T>
  void registerClass(const std::string& reuseIdentifier) {
    registerCellFactory(reuseIdentifier, [](const std::string& id) {
      return std::make_shared<T>(TableViewCellStyle::Default, id);
    });
  }
  // A pooled cell of the identifier, else a new one of its registered class,
  // else nothing.
  std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier);
  std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier,
                                                                   const IndexPath& indexPath);

  void reloadData();
  bool hasLoadedData() const { return loaded_; }
  int64_t numberOfSections() const { return static_cast<int64_t>(sections_.size()); }
  int64_t numberOfRowsInSection(int64_t section) const;
  // The cell shown for the row, or nothing.
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(const IndexPath& indexPath) const;
  std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
  std::optional<Rect> rectForRowAtIndexPath(const IndexPath& indexPath) const;
  std::shared_ptr<View> headerViewForSection(int64_t section) const;

  std::shared_ptr<View> tableHeaderView() const { return tableHeaderView_; }
  void setTableHeaderView(const std::shared_ptr<View>& view);
  std::shared_ptr<View> tableFooterView() const { return tableFooterView_; }
  void setTableFooterView(const std::shared_ptr<View>& view);
  // Shown behind the rows, filling the table.
  std::shared_ptr<View> backgroundView() const { return backgroundView_; }
  void setBackgroundView(const std::shared_ptr<View>& view);

  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double height) { rowHeight_ = height; }
  double estimatedRowHeight() const { return estimatedRowHeight_; }
  void setEstimatedRowHeight(double height) { estimatedRowHeight_ = height; }
  double sectionHeaderHeight() const { return sectionHeaderHeight_; }
  void setSectionHeaderHeight(double height) { sectionHeaderHeight_ = height; }
  TableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
  void setSeparatorStyle(TableViewCellSeparatorStyle style) { separatorStyle_ = style; }
  EdgeInsets separatorInset() const { return separatorInset_; }
  void setSeparatorInset(const EdgeInsets& insets) { separatorInset_ = insets; }
  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool on) { allowsSelection_ = on; }

  // Selection by code (the delegate is not told). Rows that do not exist are
  // ignored.
  void selectRowAtIndexPath(const IndexPath& indexPath, bool animated, TableViewScrollPosition position);
  void deselectRowAtIndexPath(const IndexPath& indexPath, bool animated);
  std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
  // Scrolls so the row sits at the position, within the resting range; rows
  // that do not exist are ignored.
  void scrollToRowAtIndexPath(const IndexPath& indexPath, TableViewScrollPosition position, bool animated);

  // Test entries. A tap selects the row and tells the delegate (false when
  // selection is off or the row does not exist). A swipe asks whether the
  // row can be edited and its editing style, and answers the delete
  // button's title when it is Delete; confirming commits the deletion.
  bool simulateTapRowAtIndexPath(const IndexPath& indexPath);
  std::optional<std::string> simulateSwipeToDelete(const IndexPath& indexPath);
  bool simulateConfirmDelete(const IndexPath& indexPath);

  void layoutSubviews() override;

 protected:
  std::shared_ptr<ScrollViewDelegate> scrollDelegate() const override { return delegate_.lock(); }

 private:
  struct Section {
    double headerHeight = 0;
    std::shared_ptr<View> headerView;
    std::vector<double> rowHeights;
    std::vector<std::shared_ptr<TableViewCell>> cells;
  };
  bool rowExists(const IndexPath& indexPath) const;
  void placeEverything();
  void recycleCells();

  TableViewStyle style_;
  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> delegate_;
  std::map<std::string, CellFactory> factories_;
  std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
  std::vector<Section> sections_;
  std::vector<std::shared_ptr<View>> shownHeaders_;
  std::shared_ptr<View> tableHeaderView_;
  std::shared_ptr<View> tableFooterView_;
  std::shared_ptr<View> backgroundView_;
  double rowHeight_ = 44.0;
  double estimatedRowHeight_ = 0.0;
  double sectionHeaderHeight_ = 0.0;
  TableViewCellSeparatorStyle separatorStyle_ = TableViewCellSeparatorStyle::SingleLine;
  EdgeInsets separatorInset_{0, 15, 0, 0};
  bool allowsSelection_ = true;
  std::optional<IndexPath> selected_;
  bool loaded_ = false;
  bool reloading_ = false;
  bool reloadAgain_ = false;
  double laidOutWidth_ = -1;
};

}  // namespace platform
