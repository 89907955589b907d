#pragma once
// The fields of a match that the shared helpers read (reminders and the
// match title), as texts; a field the match lacks is nothing. The match
// entity fills one with VXMatchInfo{match.matchId(), match.matchTime(), ...}.
#include <optional>
#include <string>

struct VXMatchInfo {
  std::optional<std::string> matchId;
  // "yyyy-MM-dd HH:mm:ss"
  std::optional<std::string> matchTime;
  std::optional<std::string> name;
  std::optional<std::string> gameSType;
  std::optional<std::string> groups;
  std::optional<std::string> stageName;
};
