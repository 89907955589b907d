#pragma once
// A match's id, start time and state. Nothing in the application creates
// one.
#include <cstdint>
#include <string>

class VXMatchLivingInfo {
 public:
  VXMatchLivingInfo(std::string matchId, std::string matchTime, int64_t status)
      : matchID_(std::move(matchId)), matchTime_(std::move(matchTime)), matchState_(status) {}

  const std::string& matchID() const { return matchID_; }
  const std::string& matchTime() const { return matchTime_; }
  int64_t matchState() const { return matchState_; }

 private:
  std::string matchID_;
  std::string matchTime_;
  int64_t matchState_;
};
