#pragma once
// A related entry under a news page: the entry's small picture at the left,
// its title beside it and its time under the title at the right, over a
// hairline. Rows are 100 points high; the cell lays itself out by
// constraints, installed once (updateConstraints).
#include <memory>
#include <string>

#include "app/data/news.h"
#include "app/views/vx_table_view_cell.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

class VXRelationNewsTableCell : public VXTableViewCell {
 public:
  static inline const char* const kReuseIdentifier = "cellID";
  static constexpr double kRowHeight = 100;

  // initWithStyle:reuseIdentifier:
  explicit VXRelationNewsTableCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                                   std::string reuseIdentifier = kReuseIdentifier);

  const std::shared_ptr<NewsDescriptor>& model() const { return model_; }
  // Shows the entry; the picture comes through the image loader.
  void setModel(std::shared_ptr<NewsDescriptor> model);
  // Installs the constraints the first time.
  void updateConstraints();

  const std::shared_ptr<platform::ImageView>& iconImage() const { return iconImage_; }
  const std::shared_ptr<platform::Label>& titleL() const { return titleL_; }
  const std::shared_ptr<platform::Label>& timeL() const { return timeL_; }
  const std::shared_ptr<platform::View>& bottomView() const { return bottomView_; }

 private:
  std::shared_ptr<NewsDescriptor> model_;
  std::shared_ptr<platform::ImageView> iconImage_;
  std::shared_ptr<platform::Label> titleL_;
  std::shared_ptr<platform::Label> timeL_;
  std::shared_ptr<platform::View> bottomView_;
};
