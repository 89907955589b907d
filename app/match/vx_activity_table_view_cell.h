#pragma once
// The campaign banner row of the live hall: the campaign's picture across
// the row (the screen's width, a third of it high), with the placeholder
// "match_event_blank" until the picture arrives.
#include <memory>
#include <string>

#include "platform/ui/image_view.h"
#include "platform/ui/table_view.h"

class ExtensionData;

class VXActivityTableViewCell : public platform::TableViewCell {
 public:
  explicit VXActivityTableViewCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                                   std::string reuseIdentifier = "");

  const std::shared_ptr<ExtensionData>& activityModel() const { return activityModel_; }
  void setActivityModel(const std::shared_ptr<ExtensionData>& model);

  const std::shared_ptr<platform::ImageView>& activityImageView() const { return activityImageView_; }

 private:
  std::shared_ptr<platform::ImageView> activityImageView_;
  std::shared_ptr<ExtensionData> activityModel_;
};
