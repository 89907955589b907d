/*
 * Lays out a team's logo above its name and fits the badge to that name whenever a team is set.
 * The constructor only makes the two subviews; create also attaches them, so a badge has to come
 * from create to show anything.
 */
#include "app/views/vx_team_view.h"

#include <algorithm>

#include "app/data/match.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/text.h"

using platform::Rect;

std::shared_ptr<VXTeamView> VXTeamView::create(const Rect& frame) {
  auto view = std::make_shared<VXTeamView>(frame);
  view->addSubview(view->iconView_);
  view->addSubview(view->nameL_);
  return view;
}

VXTeamView::VXTeamView(const Rect& frame)
    : platform::View(frame),
      iconView_(std::make_shared<platform::ImageView>(Rect(0, 0, 50, 50))),
      nameL_(std::make_shared<platform::Label>(Rect(0, 0, 50, 30))) {
  nameL_->setTextAlignment(platform::TextAlignment::Center);
  nameL_->setFont(platform::Font::systemFontOfSize(14));
}

void VXTeamView::setRoundImage(bool round) {
  roundImage_ = round;
  // 25 is half the logo's side of 50, which makes the corners meet in a circle.
  iconView_->setCornerRadius(round ? 25 : 0);
}

void VXTeamView::setTeam(const std::shared_ptr<Team>& team) {
  team_ = team;
  const std::string name = team ? team->name().value_or("") : "";
  platform::ImageLoader::shared().setImageWithURL(*iconView_, team ? team->imageUrl().value_or("") : "",
                                                  platform::Image::imageNamed("News_icon_image_loading"));
  nameL_->setText(name);
  const double measured = platform::boundingSizeForText(name, nameL_->font(), platform::Size{1000, 20}).width;
  // A name 70 wide gives a width of 74, the logo at x 12 and a label 70 wide; one 30 wide is
  // raised to 50.
  width_ = std::max(measured + 4, kMinimumWidth);
  setFrame(Rect(frame().origin.x, frame().origin.y, width_, kHeight));
  iconView_->setFrame(Rect(width_ / 2 - 25, 0, 50, 50));
  nameL_->setFrame(Rect(2, 50, width_ - 4, 30));
}
