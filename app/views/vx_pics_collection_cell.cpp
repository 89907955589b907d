/*
 * Builds a mid-grey cell whose image view is pinned by constraints to both horizontal and both
 * vertical edges of the content view, so it follows the cell's size.
 */
#include "app/views/vx_pics_collection_cell.h"

#include "app/views/vx_ui_setting.h"

VXPicsCollectionCell::VXPicsCollectionCell(const platform::Rect& frame)
    : platform::CollectionViewCell(frame), picIV_(std::make_shared<platform::ImageView>()) {
  setBackgroundColor(platform::Color::colorWithWhite(0.5f, 1));
  // Otherwise the autoresizing mask would add constraints that compete with the ones below.
  picIV_->setTranslatesAutoresizingMaskIntoConstraints(false);
  auto content = contentView();
  content->addSubview(picIV_);
  VXUISetting::constraintsWithVFL(*content, "H:|[picIV]|", {{"picIV", picIV_}});
  VXUISetting::constraintsWithVFL(*content, "V:|[picIV]|", {{"picIV", picIV_}});
}
