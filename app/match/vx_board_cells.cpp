/*
 * Lays out and fills the rows of the standings and player boards. Two column functions turn a
 * width into positions; the cell constructors build their views from these once, at screen width,
 * and setItem later changes only their content, so a cell can be reused for another record. Scorer
 * and assist rows share one layout through showPerson and differ in the record they read and the
 * text of the last column. A null record is kept as the item but draws nothing.
 */
#include "app/match/vx_board_cells.h"

#include "app/data/board.h"
#include "platform/foundation/environment.h"
#include "platform/ui/image_loader.h"

using platform::Rect;

namespace {

// Must stay equal to VXBoardView::kRowHeight: the table takes its row height from there, while
// labels and logo are placed by this one.
constexpr double kBoardRowHeight = 44;
constexpr double kBoardMargin = 6;
constexpr double kTopRankRadius = 10;

double boardScreenWidth() { return platform::Screen::mainScreen().width; }

// A 12-point label in the column, the row's full height.
std::shared_ptr<platform::Label> boardLabel(const VXBoardColumn& column, platform::TextAlignment alignment) {
  auto label = std::make_shared<platform::Label>(Rect(column.x, 0, column.width, kBoardRowHeight));
  label->setFont(platform::Font::systemFontOfSize(12));
  label->setTextAlignment(alignment);
  return label;
}

// rank is the number shown, order decides the shape, and they can differ: rank 3 with order 4
// prints "3" with square corners. The radius goes back to 0 past third place because a reused cell
// may last have shown a top row.
void setRank(platform::Label& label, int64_t rank, int64_t order) {
  label.setText(std::to_string(rank));
  label.setCornerRadius(order <= 3 ? kTopRankRadius : 0);
}

}  // namespace

// Rank and logo are placed from the left edge, points back to played from the right, and team
// takes what remains. At width 320, points starts at 284, goal difference at 234, record at 169,
// played at 139, and team runs from 64 for 75 points. Below 245 the team width would be negative.
VXStandingsColumns VXStandingsColumns::forWidth(double width) {
  VXStandingsColumns c{};
  c.rank = {kBoardMargin, 30};
  c.logo = {42, 18};
  c.points = {width - kBoardMargin - 30, 30};
  c.goalDifference = {c.points.x - 50, 50};
  c.record = {c.goalDifference.x - 65, 65};
  c.played = {c.record.x - 30, 30};
  const double teamX = c.logo.x + c.logo.width + 4;
  c.team = {teamX, c.played.x - teamX};
  return c;
}

// Only the player column grows with the width. At 320 it is 104 wide from 46, team starts at 164
// and record at 244.
VXPlayerColumns VXPlayerColumns::forWidth(double width) {
  return VXPlayerColumns{{kBoardMargin, 30}, {46, width - 216}, {width - 156, 80}, {width - 76, 60}};
}

// ------------------------------------------------------------ person rows

VXPersonAbilityCell::VXPersonAbilityCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : VXTableViewCell(style, std::move(reuseIdentifier)) {
  const auto columns = VXPlayerColumns::forWidth(boardScreenWidth());
  rankingL_ = boardLabel(columns.rank, platform::TextAlignment::Center);
  playerL_ = boardLabel(columns.player, platform::TextAlignment::Left);
  teamNameL_ = boardLabel(columns.team, platform::TextAlignment::Left);
  recordL_ = boardLabel(columns.record, platform::TextAlignment::Center);
  for (const auto& label : {rankingL_, playerL_, teamNameL_, recordL_}) contentView()->addSubview(label);
}

void VXPersonAbilityCell::showPerson(int64_t rank, int64_t viewOrder, const std::string& player,
                                     const std::string& team, const std::string& record) {
  setRank(*rankingL_, rank, viewOrder);
  playerL_->setText(player);
  teamNameL_->setText(team);
  recordL_->setText(record);
}

void VXShooterBoardCell::setItem(const std::shared_ptr<ShooterBoard>& item) {
  item_ = item;
  if (!item) return;
  // An absent name becomes empty text, which wipes the name a reused cell had before. 12 goals and
  // 3 penalties read "12(3)".
  showPerson(item->scoreOrder(), item->viewOrder(), item->playerName().value_or(""), item->teamName().value_or(""),
             std::to_string(item->goalNum()) + "(" + std::to_string(item->penaltyNum()) + ")");
}

void VXAssistBoardCell::setItem(const std::shared_ptr<AssistsBoard>& item) {
  item_ = item;
  if (!item) return;
  showPerson(item->playerOrder(), item->viewOrder(), item->playerName().value_or(""), item->teamName().value_or(""),
             std::to_string(item->assists()));
}

// ---------------------------------------------------------- standings rows

VXScoreTableViewCell::VXScoreTableViewCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : VXTableViewCell(style, std::move(reuseIdentifier)) {
  const auto columns = VXStandingsColumns::forWidth(boardScreenWidth());
  rankingL_ = boardLabel(columns.rank, platform::TextAlignment::Center);
  // The logo is square: the column's width is its height too, and (44 - 18) / 2 puts it 13 points
  // from the top.
  teamIcon_ = std::make_shared<platform::ImageView>(
      Rect(columns.logo.x, (kBoardRowHeight - columns.logo.width) / 2, columns.logo.width, columns.logo.width));
  teamIcon_->setBackgroundColor(platform::Color::colorWithWhite(0.5f, 1));
  teamNameL_ = boardLabel(columns.team, platform::TextAlignment::Left);
  periodL_ = boardLabel(columns.played, platform::TextAlignment::Center);
  recordL_ = boardLabel(columns.record, platform::TextAlignment::Center);
  goldDifferentL_ = boardLabel(columns.goalDifference, platform::TextAlignment::Center);
  scoreL_ = boardLabel(columns.points, platform::TextAlignment::Center);
  auto content = contentView();
  content->addSubview(rankingL_);
  content->addSubview(teamIcon_);
  for (const auto& label : {teamNameL_, periodL_, recordL_, goldDifferentL_, scoreL_}) content->addSubview(label);
}

void VXScoreTableViewCell::setItem(const std::shared_ptr<ScoreBoard>& item) {
  item_ = item;
  if (!item) return;
  setRank(*rankingL_, item->teamOrder(), item->teamOrder());
  platform::ImageLoader::shared().setImageWithURL(*teamIcon_, item->imageWebUrl().value_or(""),
                                                  platform::Image::imageNamed("News_icon_image_loading"));
  teamNameL_->setText(item->teamName().value_or(""));
  periodL_->setText(std::to_string(item->matchSum()));
  // The order follows the header title 胜/平/负, so 10 won, 4 drawn and 2 lost read "10/4/2".
  recordL_->setText(std::to_string(item->successMatch()) + "/" + std::to_string(item->flatMatch()) + "/" +
                    std::to_string(item->faildMatch()));
  goldDifferentL_->setText(std::to_string(item->goal() - item->fumble()));
  scoreL_->setText(std::to_string(item->teamScore()));
}
