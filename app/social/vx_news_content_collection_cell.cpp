/*
 * Builds the table rows of one news page: a row model is unwrapped to its news entry, and that
 * same entry sets both the cell's content and the row's height.
 */
#include "app/social/vx_news_content_collection_cell.h"

#include "app/social/vx_news_list_table_cell.h"
#include "app/views/vx_ui_setting.h"

std::shared_ptr<NewsDescriptor> newsOfRow(const VXRowModel& row) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a row that
  // holds something else comes back as null.
  const auto* entry = std::any_cast<std::shared_ptr<NewsDescriptor>>(&row);
  return entry ? *entry : nullptr;
}

VXNewsContentCollectionCell::VXNewsContentCollectionCell(const platform::Rect& frame)
    : VXContentCollectionCell(frame) {
  VXUISetting::constraintsWithVFL(*contentView(), "H:|[mTb]|", {{"mTb", mTb()}});
  VXUISetting::constraintsWithVFL(*contentView(), "V:|[mTb]|", {{"mTb", mTb()}});
  mTb()->registerClass<VXNewsListTableCell>(VXNewsListTableCell::kReuseIdentifier);
}

std::shared_ptr<platform::TableViewCell> VXNewsContentCollectionCell::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  // The constructor registered this class under the same identifier. If the cast still fails, a
  // plain empty cell goes out, since the table must be given a cell.
  auto cell = std::dynamic_pointer_cast<VXNewsListTableCell>(
      tableView.dequeueReusableCellWithIdentifier(VXNewsListTableCell::kReuseIdentifier));
  if (!cell) return std::make_shared<platform::TableViewCell>();
  cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  const VXRowModel* model = modelAtIndexPath(indexPath);
  cell->setModel(model ? newsOfRow(*model) : nullptr);
  return cell;
}

double VXNewsContentCollectionCell::tableViewHeightForRowAtIndexPath(platform::TableView&,
                                                                     const platform::IndexPath& indexPath) {
  const VXRowModel* model = modelAtIndexPath(indexPath);
  return VXNewsListTableCell::coculationCellHeightWithData(model ? newsOfRow(*model) : nullptr);
}
