#pragma once
// Which team of a versus match is shown on the left and which on the right,
// and the score line "<left> - <right>" in that order. The match rows put
// the away team on the left for "nba" matches (any case); the match detail
// header does so too when the match has no competition type at all.
#include <memory>
#include <string>

class Match;
class Team;

struct VXMatchSides {
  enum class UntypedMatches { HomeLeft, AwayLeft };

  // The first team of each side (null for a side without teams).
  std::shared_ptr<Team> left;
  std::shared_ptr<Team> right;

  static VXMatchSides ofMatch(const Match& match, UntypedMatches untyped = UntypedMatches::HomeLeft);
  // True when the match's teams are shown away team first.
  static bool awayTeamOnLeft(const Match& match, UntypedMatches untyped);
  // "<left score> - <right score>"; a side without a team or score reads 0.
  std::string scoreText() const;
};
