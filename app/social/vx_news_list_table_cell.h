#pragma once
// The row of one news entry in the news lists (and under a match's
// details): the title over the time, then, when the entry has a large
// picture, the picture at 16:9 across the row, and a hairline at the
// bottom. The height follows from the entry alone
// (coculationCellHeightWithData), measured the same way as the layout.
// The picture comes through the image loader; the loading picture behind
// it shows until it arrives.
#include <memory>
#include <string>

#include "app/data/news.h"
#include "app/views/vx_table_view_cell.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

class VXNewsListTableCell : public VXTableViewCell {
 public:
  static inline const char* const kReuseIdentifier = "news";
  static inline const char* const kLoadingImage = "News_icon_image_loading";

  // initWithStyle:reuseIdentifier:
  explicit VXNewsListTableCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                               std::string reuseIdentifier = kReuseIdentifier);

  // The row height of the entry: title + time + 26 points, and the picture
  // area ((screen width - 40) x 9 / 16 + 10) when the entry has a large
  // picture.
  static double coculationCellHeightWithData(const std::shared_ptr<NewsDescriptor>& model);

  const std::shared_ptr<NewsDescriptor>& model() const { return model_; }
  // Shows the entry and lays the row out.
  void setModel(std::shared_ptr<NewsDescriptor> model);

  const std::shared_ptr<platform::Label>& titleL() const { return titleL_; }
  const std::shared_ptr<platform::Label>& timeL() const { return timeL_; }
  const std::shared_ptr<platform::ImageView>& imgThumbnail() const { return imgThumbnail_; }
  // The loading picture behind the thumbnail.
  const std::shared_ptr<platform::ImageView>& placeholderView() const { return placeholderView_; }
  const std::shared_ptr<platform::View>& BottomLine() const { return BottomLine_; }

 private:
  std::shared_ptr<NewsDescriptor> model_;
  std::shared_ptr<platform::Label> titleL_;
  std::shared_ptr<platform::Label> timeL_;
  std::shared_ptr<platform::ImageView> placeholderView_;
  std::shared_ptr<platform::ImageView> imgThumbnail_;
  std::shared_ptr<platform::View> BottomLine_;
};
