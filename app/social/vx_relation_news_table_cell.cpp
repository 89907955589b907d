/*
 * A table cell that shows one news entry as picture, title, time and bottom line. The constructor
 * creates the views, setModel fills them for each entry, and updateConstraints ties them to the
 * content view once, whatever entry is shown.
 */
#include "app/social/vx_relation_news_table_cell.h"

#include <initializer_list>
#include <map>

#include "app/views/vx_date.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_utities_method.h"
#include "platform/ui/image_loader.h"

VXRelationNewsTableCell::VXRelationNewsTableCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : VXTableViewCell(style, std::move(reuseIdentifier)) {
  auto content = contentView();
  iconImage_ = std::make_shared<platform::ImageView>();
  iconImage_->setContentMode(platform::ContentMode::ScaleAspectFit);
  iconImage_->setBackgroundColor(platform::Color::colorWithWhite(0.5f, 1));

  titleL_ = std::make_shared<platform::Label>();
  titleL_->setFont(platform::Font::systemFontOfSize(16));
  titleL_->setTextColor(VXUtitiesMethod::colorWithHexColorString("#3c3c3c"));
  titleL_->setNumberOfLines(0);

  timeL_ = std::make_shared<platform::Label>();
  timeL_->setFont(platform::Font::systemFontOfSize(11));
  timeL_->setTextColor(VXUtitiesMethod::colorWithHexColorString("#adadad"));

  bottomView_ = std::make_shared<platform::View>();
  bottomView_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#dadada"));

  for (const auto& view :
       std::initializer_list<std::shared_ptr<platform::View>>{iconImage_, titleL_, timeL_, bottomView_}) {
    // Without this the constraints made from the views' autoresizing masks would conflict with
    // those updateConstraints installs.
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    content->addSubview(view);
  }
}

// A null entry is stored, but the views keep what they showed. Otherwise all three are set again,
// missing texts as empty ones, so a reused cell keeps no text of its former entry.
void VXRelationNewsTableCell::setModel(std::shared_ptr<NewsDescriptor> model) {
  model_ = std::move(model);
  if (!model_) return;
  platform::ImageLoader::shared().setImageWithURL(*iconImage_, model_->smallImageURL().value_or(""));
  titleL_->setText(model_->title().value_or(""));
  const auto created = model_->createTime();
  timeL_->setText(created ? VXDate::stringPresentation(*created) : std::string());
}

// A second pass would add the same constraints again, hence the flag.
void VXRelationNewsTableCell::updateConstraints() {
  if (didSetupConstraints()) return;
  // The keys must match the names in the format strings exactly, including the underscore of
  // "_bottomView".
  const std::map<std::string, std::shared_ptr<platform::View>> views = {
      {"iconImage", iconImage_}, {"titleL", titleL_}, {"timeL", timeL_}, {"_bottomView", bottomView_}};
  auto content = contentView();
  for (const char* format :
       {"H:|-15-[iconImage(100)]-12-[titleL]-15-|", "H:[timeL]-15-|", "H:|-15-[_bottomView]-15-|",
        "V:|-9-[iconImage(75)]", "V:|-10-[titleL]->=0-[timeL]-9-[_bottomView(1)]-0.5-|"}) {
    VXUISetting::constraintsWithVFL(*content, format, views);
  }
  setDidSetupConstraints(true);
}
