/*
 * Declares the records that carry board rows from a reply to their users. A static factory on each
 * concrete type fills the private fields, the shared ones through a protected reader in the base
 * class. After that the records are plain mutable data: setters store what they are given, and
 * nothing here sorts rows or checks one field against another.
 */
#pragma once
// Rows of the three competition boards: standings (ScoreBoard), top scorers
// (ShooterBoard) and assists (AssistsBoard), built from one row dictionary of
// a board reply. Each kind reads the six base keys, then its own keys, by the
// field reading rule; a row that is not a dictionary gives an empty record.
// imageWebUrl holds the 100 by 100 variant of the team logo, or nothing.
#include <cstdint>
#include <memory>
#include <string>

#include "app/data/response_fields.h"

// Can be created by itself but has no factory, so a bare BoardBase starts with default values and
// is filled only through its setters. The virtual destructor lets a board be deleted through a
// pointer to this class.
class BoardBase {
 public:
  BoardBase() = default;
  virtual ~BoardBase() = default;

  int64_t teamId() const { return teamId_; }
  void setTeamId(int64_t v) { teamId_ = v; }
  int64_t eventId() const { return eventId_; }
  void setEventId(int64_t v) { eventId_ = v; }
  int64_t viewOrder() const { return viewOrder_; }
  void setViewOrder(int64_t v) { viewOrder_ = v; }
  const OptionalText& eventName() const { return eventName_; }
  void setEventName(OptionalText v) { eventName_ = std::move(v); }
  const OptionalText& teamName() const { return teamName_; }
  void setTeamName(OptionalText v) { teamName_ = std::move(v); }
  const OptionalText& imageWebUrl() const { return imageWebUrl_; }
  // Stores the address as given. Only readBaseKeys goes through the image generator, so a caller
  // who sets a logo must pass the variant it wants shown.
  void setImageWebUrl(OptionalText v) { imageWebUrl_ = std::move(v); }

  // The fields, for logs.
  virtual std::string description() const;

 protected:
  // Overwrites all six base fields. The factories call it only after checking that the row is a
  // dictionary.
  void readBaseKeys(const platform::Value& jsonDic);
  std::string describeBase() const;

 private:
  // Numbers have no absent state: a record made from a bad row shows 0, just like a row that
  // really says 0. The optional texts can tell the two apart.
  int64_t teamId_ = 0;
  int64_t eventId_ = 0;
  int64_t viewOrder_ = 0;
  OptionalText eventName_;
  OptionalText teamName_;
  OptionalText imageWebUrl_;
};

class ScoreBoard : public BoardBase {
 public:
  // Never returns null; the same holds for the factories of the other two boards.
  static std::shared_ptr<ScoreBoard> createBoardWithJsonDic(const platform::Value& jsonDic);

  int64_t matchSum() const { return matchSum_; }
  void setMatchSum(int64_t v) { matchSum_ = v; }
  int64_t teamScore() const { return teamScore_; }
  void setTeamScore(int64_t v) { teamScore_ = v; }
  int64_t successMatch() const { return successMatch_; }
  void setSuccessMatch(int64_t v) { successMatch_ = v; }
  int64_t flatMatch() const { return flatMatch_; }
  void setFlatMatch(int64_t v) { flatMatch_ = v; }
  int64_t faildMatch() const { return faildMatch_; }
  void setFaildMatch(int64_t v) { faildMatch_ = v; }
  int64_t fumble() const { return fumble_; }
  void setFumble(int64_t v) { fumble_ = v; }
  int64_t goal() const { return goal_; }
  void setGoal(int64_t v) { goal_ = v; }
  int64_t teamOrder() const { return teamOrder_; }
  void setTeamOrder(int64_t v) { teamOrder_ = v; }

  std::string description() const override;

 private:
  int64_t matchSum_ = 0;
  int64_t teamScore_ = 0;
  int64_t successMatch_ = 0;
  int64_t flatMatch_ = 0;
  int64_t faildMatch_ = 0;
  int64_t fumble_ = 0;
  int64_t goal_ = 0;
  // Read from its own key and kept apart from viewOrder in the base; neither is derived from the
  // other.
  int64_t teamOrder_ = 0;
};

class ShooterBoard : public BoardBase {
 public:
  static std::shared_ptr<ShooterBoard> createBoardWithJsonDic(const platform::Value& jsonDic);

  const OptionalText& playerName() const { return playerName_; }
  void setPlayerName(OptionalText v) { playerName_ = std::move(v); }
  int64_t playerId() const { return playerId_; }
  void setPlayerId(int64_t v) { playerId_ = v; }
  int64_t goalNum() const { return goalNum_; }
  void setGoalNum(int64_t v) { goalNum_ = v; }
  int64_t penaltyNum() const { return penaltyNum_; }
  void setPenaltyNum(int64_t v) { penaltyNum_ = v; }
  int64_t scoreOrder() const { return scoreOrder_; }
  void setScoreOrder(int64_t v) { scoreOrder_ = v; }

  std::string description() const override;

 private:
  OptionalText playerName_;
  int64_t playerId_ = 0;
  int64_t goalNum_ = 0;
  int64_t penaltyNum_ = 0;
  int64_t scoreOrder_ = 0;
};

// Repeats the player fields of ShooterBoard without a common player class, so code that handles
// both boards must treat each type separately.
class AssistsBoard : public BoardBase {
 public:
  static std::shared_ptr<AssistsBoard> createBoardWithJsonDic(const platform::Value& jsonDic);

  const OptionalText& playerName() const { return playerName_; }
  void setPlayerName(OptionalText v) { playerName_ = std::move(v); }
  int64_t playerId() const { return playerId_; }
  void setPlayerId(int64_t v) { playerId_ = v; }
  int64_t assists() const { return assists_; }
  void setAssists(int64_t v) { assists_ = v; }
  int64_t playerOrder() const { return playerOrder_; }
  void setPlayerOrder(int64_t v) { playerOrder_ = v; }

  std::string description() const override;

 private:
  OptionalText playerName_;
  int64_t playerId_ = 0;
  int64_t assists_ = 0;
  int64_t playerOrder_ = 0;
};
