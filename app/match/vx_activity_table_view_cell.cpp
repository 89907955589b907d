/*
 * Lays out the banner picture once, when the cell is built, and starts a picture load each time a
 * campaign is set, so a reused cell keeps its views.
 */
#include "app/match/vx_activity_table_view_cell.h"

#include "app/data/extension_data.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/ui/image_loader.h"

VXActivityTableViewCell::VXActivityTableViewCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : platform::TableViewCell(style, std::move(reuseIdentifier)) {
  const double w = platform::Screen::mainScreen().width;
  contentView()->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#dfdfdf"));
  // On a screen 320 points wide the picture is 320 by 105.6, starting 7 points down, where the
  // grey background shows as a gap.
  activityImageView_ = std::make_shared<platform::ImageView>(platform::Rect(0, 7, w, w * 0.33));
  contentView()->addSubview(activityImageView_);
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
}

void VXActivityTableViewCell::setActivityModel(const std::shared_ptr<ExtensionData>& model) {
  activityModel_ = model;
  // A null model or a missing path still goes to the loader, with an empty URL, so the call is
  // made for each model set.
  platform::ImageLoader::shared().setImageWithURL(*activityImageView_, model ? model->picPathWeb().value_or("") : "",
                                                  platform::Image::imageNamed("match_event_blank"),
                                                  platform::ImageLoaderOptionLowPriority);
}
