#pragma once
// One page of the news tab: the news entries of one menu, in one section
// (kNewsSectionKey) in the order received, as VXNewsListTableCell rows whose
// height follows from each entry; the recommended menu's page also shows
// the headline carousel above them. The table fills the page.
#include <memory>

#include "app/data/news.h"
#include "app/views/vx_content_collection_cell.h"

// The one section key of a news page's list.
inline constexpr const char* kNewsSectionKey = "NewsKey";

// A news row's entry, or null for any other row.
std::shared_ptr<NewsDescriptor> newsOfRow(const VXRowModel& row);

class VXNewsContentCollectionCell : public VXContentCollectionCell {
 public:
  explicit VXNewsContentCollectionCell(const platform::Rect& frame = platform::Rect());

  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
};
