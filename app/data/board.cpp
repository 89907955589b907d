/*
 * Turns one row of a board reply into a typed record and prints such records for logs. Each
 * factory makes a default record, gives it back untouched when the row is not a dictionary, and
 * otherwise fills the shared keys through readBaseKeys before its own. The descriptions are built
 * in the same two layers, with describeBase supplying the shared part.
 */
#include "app/data/board.h"

#include "app/data/resizable_image_url_generator.h"

using F = ResponseFields;

void BoardBase::readBaseKeys(const platform::Value& d) {
  teamId_ = F::integer(d, "teamId");
  eventId_ = F::integer(d, "eventId");
  viewOrder_ = F::integer(d, "viewOrder");
  eventName_ = F::text(d, "eventName");
  teamName_ = F::text(d, "teamName");
  // The only base field that is not kept as read: the generator's result is stored and the address
  // from the reply is dropped.
  imageWebUrl_ = ResizableImageURLGenerator::getMatchImage(platform::Value(F::text(d, "imageWebUrl")));
}

// Returns bare pairs without a type name or braces, so that each description can wrap them and
// append its own fields.
std::string BoardBase::describeBase() const {
  return "teamId=" + std::to_string(teamId_) + ", eventId=" + std::to_string(eventId_) +
         ", viewOrder=" + std::to_string(viewOrder_) + ", eventName=" + describeText(eventName_) +
         ", teamName=" + describeText(teamName_) + ", imageWebUrl=" + describeText(imageWebUrl_);
}

std::string BoardBase::description() const { return "BoardBase{" + describeBase() + "}"; }

std::shared_ptr<ScoreBoard> ScoreBoard::createBoardWithJsonDic(const platform::Value& d) {
  auto row = std::make_shared<ScoreBoard>();
  // Callers get a record even for a bad row, with numbers at 0 and texts absent, so the result is
  // never null.
  if (!d.isObject()) return row;
  row->readBaseKeys(d);
  row->matchSum_ = F::integer(d, "matchSum");
  row->teamScore_ = F::integer(d, "teamScore");
  row->successMatch_ = F::integer(d, "successMatch");
  row->flatMatch_ = F::integer(d, "flatMatch");
  // Key strings must match the reply letter for letter, faildMatch included; renaming the accessor
  // must not change the string.
  row->faildMatch_ = F::integer(d, "faildMatch");
  row->fumble_ = F::integer(d, "fumble");
  row->goal_ = F::integer(d, "goal");
  row->teamOrder_ = F::integer(d, "teamOrder");
  return row;
}

std::string ScoreBoard::description() const {
  return "ScoreBoard{" + describeBase() + ", matchSum=" + std::to_string(matchSum_) +
         ", teamScore=" + std::to_string(teamScore_) + ", successMatch=" + std::to_string(successMatch_) +
         ", flatMatch=" + std::to_string(flatMatch_) + ", faildMatch=" + std::to_string(faildMatch_) +
         ", fumble=" + std::to_string(fumble_) + ", goal=" + std::to_string(goal_) +
         ", teamOrder=" + std::to_string(teamOrder_) + "}";
}

std::shared_ptr<ShooterBoard> ShooterBoard::createBoardWithJsonDic(const platform::Value& d) {
  auto row = std::make_shared<ShooterBoard>();
  if (!d.isObject()) return row;
  row->readBaseKeys(d);
  // The player's name and id are not among the base keys, so both player boards read them on their
  // own.
  row->playerName_ = F::text(d, "playerName");
  row->playerId_ = F::integer(d, "playerId");
  row->goalNum_ = F::integer(d, "goalNum");
  row->penaltyNum_ = F::integer(d, "penaltyNum");
  row->scoreOrder_ = F::integer(d, "scoreOrder");
  return row;
}

std::string ShooterBoard::description() const {
  return "ShooterBoard{" + describeBase() + ", playerName=" + describeText(playerName_) +
         ", playerId=" + std::to_string(playerId_) + ", goalNum=" + std::to_string(goalNum_) +
         ", penaltyNum=" + std::to_string(penaltyNum_) + ", scoreOrder=" + std::to_string(scoreOrder_) + "}";
}

std::shared_ptr<AssistsBoard> AssistsBoard::createBoardWithJsonDic(const platform::Value& d) {
  auto row = std::make_shared<AssistsBoard>();
  if (!d.isObject()) return row;
  row->readBaseKeys(d);
  row->playerName_ = F::text(d, "playerName");
  row->playerId_ = F::integer(d, "playerId");
  row->assists_ = F::integer(d, "assists");
  row->playerOrder_ = F::integer(d, "playerOrder");
  return row;
}

std::string AssistsBoard::description() const {
  return "AssistsBoard{" + describeBase() + ", playerName=" + describeText(playerName_) +
         ", playerId=" + std::to_string(playerId_) + ", assists=" + std::to_string(assists_) +
         ", playerOrder=" + std::to_string(playerOrder_) + "}";
}
