/*
 * Decides which team of a match stands left and which right, and writes the score in that same
 * order. ofMatch takes the first team of each side and swaps them when awayTeamOnLeft says so.
 */
#include "app/views/vx_match_sides.h"

#include <algorithm>
#include <cctype>

#include "app/data/match.h"

namespace {

std::shared_ptr<Team> firstTeamOfSide(const std::vector<std::shared_ptr<Team>>& teams) {
  return teams.empty() ? nullptr : teams.front();
}

// A side without a team counts as 0, so a match with no teams reads "0 - 0".
std::string scoreOfSide(const std::shared_ptr<Team>& team) { return std::to_string(team ? team->scoreValue() : 0); }

}  // namespace

bool VXMatchSides::awayTeamOnLeft(const Match& match, UntypedMatches untyped) {
  const std::optional<std::string> type = match.gameSType();
  if (!type) return untyped == UntypedMatches::AwayLeft;
  static const std::string nba = "nba";
  // The sizes are compared first, so std::equal cannot run past the end of nba. "NBA" and "Nba"
  // match, "NBA2" does not.
  return type->size() == nba.size() && std::equal(type->begin(), type->end(), nba.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

VXMatchSides VXMatchSides::ofMatch(const Match& match, UntypedMatches untyped) {
  const bool awayLeft = awayTeamOnLeft(match, untyped);
  const auto home = firstTeamOfSide(match.homeTeams());
  const auto away = firstTeamOfSide(match.awayTeams());
  return awayLeft ? VXMatchSides{away, home} : VXMatchSides{home, away};
}

std::string VXMatchSides::scoreText() const { return scoreOfSide(left) + " - " + scoreOfSide(right); }
