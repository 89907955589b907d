#pragma once
// The badge of one side of a match: the team's logo (50 x 50, round when
// asked) over its name. setTeam sizes the badge to the name: 80 high and
// the name's width plus 4, at least 50, at the badge's current origin; a
// null team shows the placeholder logo and no name.
#include <memory>

#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class Team;

class VXTeamView : public platform::View {
 public:
  static constexpr double kMinimumWidth = 50;
  static constexpr double kHeight = 80;

  static std::shared_ptr<VXTeamView> create(const platform::Rect& frame);
  explicit VXTeamView(const platform::Rect& frame);

  const std::shared_ptr<Team>& team() const { return team_; }
  void setTeam(const std::shared_ptr<Team>& team);
  bool roundImage() const { return roundImage_; }
  void setRoundImage(bool round);
  // The badge's width since the last setTeam.
  double width() const { return width_; }

  const std::shared_ptr<platform::ImageView>& iconView() const { return iconView_; }
  const std::shared_ptr<platform::Label>& nameL() const { return nameL_; }

 private:
  std::shared_ptr<Team> team_;
  bool roundImage_ = false;
  double width_ = 0;
  std::shared_ptr<platform::ImageView> iconView_;
  std::shared_ptr<platform::Label> nameL_;
};
