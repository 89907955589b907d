/*
 * Copies a match's texts into the struct by position, in the order of its declaration.
 */
#include "app/views/vx_match_info.h"

#include "app/data/match.h"

VXMatchInfo VXMatchInfo::fromMatch(const Match& match) {
  return VXMatchInfo{match.matchId(), match.matchTime(), match.name(),
                     match.gameSType(), match.groups(), match.stageName()};
}
