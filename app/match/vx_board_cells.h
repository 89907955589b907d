#pragma once
// The rows of the competition boards, 44 points high, one record each:
// VXScoreTableViewCell shows a standings row (rank, team logo and name,
// played, won/drawn/lost, goal difference, points); VXShooterBoardCell and
// VXAssistBoardCell, on the common VXPersonAbilityCell, show a player's
// rank, name, team and goals (with penalties) or assists. The rank is drawn
// round for the first three.
//
// The column functions place the same columns in the boards' header rows.
#include <cstdint>
#include <memory>
#include <string>

#include "app/views/vx_table_view_cell.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

class AssistsBoard;
class ScoreBoard;
class ShooterBoard;

// Horizontal places in a row or header of the given width.
struct VXBoardColumn {
  double x;
  double width;
};
struct VXStandingsColumns {
  VXBoardColumn rank, logo, team, played, record, goalDifference, points;
  static VXStandingsColumns forWidth(double width);
};
struct VXPlayerColumns {
  VXBoardColumn rank, player, team, record;
  static VXPlayerColumns forWidth(double width);
};

class VXPersonAbilityCell : public VXTableViewCell {
 public:
  explicit VXPersonAbilityCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                               std::string reuseIdentifier = "");

  const std::shared_ptr<platform::Label>& rankingL() const { return rankingL_; }
  const std::shared_ptr<platform::Label>& playerL() const { return playerL_; }
  const std::shared_ptr<platform::Label>& teamNameL() const { return teamNameL_; }
  const std::shared_ptr<platform::Label>& recordL() const { return recordL_; }

 protected:
  void showPerson(int64_t rank, int64_t viewOrder, const std::string& player, const std::string& team,
                  const std::string& record);

 private:
  std::shared_ptr<platform::Label> rankingL_;
  std::shared_ptr<platform::Label> playerL_;
  std::shared_ptr<platform::Label> teamNameL_;
  std::shared_ptr<platform::Label> recordL_;
};

class VXShooterBoardCell : public VXPersonAbilityCell {
 public:
  using VXPersonAbilityCell::VXPersonAbilityCell;
  const std::shared_ptr<ShooterBoard>& item() const { return item_; }
  void setItem(const std::shared_ptr<ShooterBoard>& item);

 private:
  std::shared_ptr<ShooterBoard> item_;
};

class VXAssistBoardCell : public VXPersonAbilityCell {
 public:
  using VXPersonAbilityCell::VXPersonAbilityCell;
  const std::shared_ptr<AssistsBoard>& item() const { return item_; }
  void setItem(const std::shared_ptr<AssistsBoard>& item);

 private:
  std::shared_ptr<AssistsBoard> item_;
};

class VXScoreTableViewCell : public VXTableViewCell {
 public:
  explicit VXScoreTableViewCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                                std::string reuseIdentifier = "");

  const std::shared_ptr<ScoreBoard>& item() const { return item_; }
  void setItem(const std::shared_ptr<ScoreBoard>& item);

  const std::shared_ptr<platform::Label>& rankingL() const { return rankingL_; }
  const std::shared_ptr<platform::ImageView>& teamIcon() const { return teamIcon_; }
  const std::shared_ptr<platform::Label>& teamNameL() const { return teamNameL_; }
  const std::shared_ptr<platform::Label>& periodL() const { return periodL_; }
  const std::shared_ptr<platform::Label>& recordL() const { return recordL_; }
  const std::shared_ptr<platform::Label>& goldDifferentL() const { return goldDifferentL_; }
  const std::shared_ptr<platform::Label>& scoreL() const { return scoreL_; }

 private:
  std::shared_ptr<ScoreBoard> item_;
  std::shared_ptr<platform::Label> rankingL_;
  std::shared_ptr<platform::ImageView> teamIcon_;
  std::shared_ptr<platform::Label> teamNameL_;
  std::shared_ptr<platform::Label> periodL_;
  std::shared_ptr<platform::Label> recordL_;
  std::shared_ptr<platform::Label> goldDifferentL_;
  std::shared_ptr<platform::Label> scoreL_;
};
