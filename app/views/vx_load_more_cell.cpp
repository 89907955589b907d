/*
 * Lays out a table row whose two buttons share one tap action. The constructor registers that
 * action on both buttons with the row as target, and the destructor removes it under the same
 * target and event. A tap ends in loadMoreButtonTouched, which hands the row to the callback its
 * owner has set.
 */
#include "app/views/vx_load_more_cell.h"

#include "app/views/vx_ui_setting.h"
#include "app/views/vx_utities_method.h"

VXLoadMoreCell::VXLoadMoreCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : platform::TableViewCell(style, std::move(reuseIdentifier)),
      loadMoreButton_(platform::Button::buttonWithType(platform::ButtonType::Custom)),
      loadMoreSignButton_(platform::Button::buttonWithType(platform::ButtonType::Custom)) {
  // The buttons live inside this row, and the destructor takes the actions
  // back, so they never outlive it.
  const auto touched = [this](platform::Control&) { loadMoreButtonTouched(); };

  loadMoreButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
  loadMoreButton_->addTarget(this, touched, platform::ControlEventTouchUpInside);
  loadMoreButton_->setTitleColor(VXUtitiesMethod::colorWithHexColorString("3370ca"), platform::ControlStateNormal);
  loadMoreButton_->titleLabel()->setFont(platform::Font::systemFontOfSize(13));
  loadMoreButton_->setTitle("更多", platform::ControlStateNormal);
  loadMoreButton_->setTitle("收起", platform::ControlStateSelected);
  contentView()->addSubview(loadMoreButton_);

  loadMoreSignButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
  loadMoreSignButton_->addTarget(this, touched, platform::ControlEventTouchUpInside);
  loadMoreSignButton_->setImage(platform::Image::imageNamed("me_icon_more"), platform::ControlStateNormal);
  contentView()->addSubview(loadMoreSignButton_);

  // The keys are the names used inside the layout strings below, so a key and the strings must
  // change together.
  const std::map<std::string, std::shared_ptr<platform::View>> views{
      {"_loadMoreButton", loadMoreButton_}, {"_loadMoreSignButton", loadMoreSignButton_}};
  auto content = contentView();
  // Nothing pins the left edge, so the pair keeps to the right edge and the text button grows
  // leftwards.
  VXUISetting::constraintsWithVFL(*content, "H:[_loadMoreButton]-8-[_loadMoreSignButton]-8-|", views);
  VXUISetting::constraintsWithVFL(*content, "V:|[_loadMoreButton]|", views);
  VXUISetting::constraintsWithVFL(*content, "V:|[_loadMoreSignButton]|", views);

  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
}

VXLoadMoreCell::~VXLoadMoreCell() {
  loadMoreButton_->removeTarget(this, platform::ControlEventTouchUpInside);
  loadMoreSignButton_->removeTarget(this, platform::ControlEventTouchUpInside);
}

void VXLoadMoreCell::loadMoreButtonTouched() {
  if (!loadMoreBlock_) return;
  auto block = loadMoreBlock_;  // the callback may replace itself
  // lock() gives null instead of throwing when no shared_ptr owns the row, so the callback can
  // receive a null cell.
  block(std::static_pointer_cast<VXLoadMoreCell>(weak_from_this().lock()));
}

// Does not forward to the base class, so the call leaves the row as it is.
void VXLoadMoreCell::setSelected(bool selected, bool animated) { (void)selected, (void)animated; }
