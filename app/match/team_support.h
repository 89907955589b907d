/*
 * Holds a match's identifier with the identifiers and support counts of its home and away teams,
 * as independent values that are not checked against each other.
 */
#pragma once
// A match's two teams and how many users support each. Nothing in the
// application creates or reads one.
#include <cstdint>
#include <string>

class TeamSupport {
 public:
  // The identifier getters return references into this object, so copy the string if it must
  // outlive the object or the next set.
  const std::string& homeTeamID() const { return homeTeamID_; }
  void setHomeTeamID(std::string id) { homeTeamID_ = std::move(id); }
  const std::string& awayTeamID() const { return awayTeamID_; }
  void setAwayTeamID(std::string id) { awayTeamID_ = std::move(id); }
  int64_t homeTeamSupportCount() const { return homeTeamSupportCount_; }
  void setHomeTeamSupportCount(int64_t count) { homeTeamSupportCount_ = count; }
  int64_t awayTeamSupportCount() const { return awayTeamSupportCount_; }
  void setAwayTeamSupportCount(int64_t count) { awayTeamSupportCount_ = count; }
  const std::string& matchID() const { return matchID_; }
  void setMatchID(std::string id) { matchID_ = std::move(id); }

 private:
  std::string homeTeamID_;
  std::string awayTeamID_;
  // Counts start at zero and identifiers empty until set.
  int64_t homeTeamSupportCount_ = 0;
  int64_t awayTeamSupportCount_ = 0;
  std::string matchID_;
};
