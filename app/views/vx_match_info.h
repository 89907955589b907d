#pragma once
// The fields of a match that the shared helpers read (reminders and the
// match title), as texts; a field the match lacks is nothing. Screens that
// hold a Match hand it over with fromMatch.
#include <optional>
#include <string>

class Match;

struct VXMatchInfo {
  std::optional<std::string> matchId;
  // "yyyy-MM-dd HH:mm:ss"
  std::optional<std::string> matchTime;
  std::optional<std::string> name;
  std::optional<std::string> gameSType;
  std::optional<std::string> groups;
  std::optional<std::string> stageName;

  static VXMatchInfo fromMatch(const Match& match);
};
