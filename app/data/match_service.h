#pragma once
// The match screens' service: match details, the competition and live-hall
// match lists with their cache reads, the live status of listed matches and
// the three competition boards. See SportsService for the call pattern.
//
// Cache reads (policies 2, 4, 8, 32 only):
//   matchesWithQuery: the competition's matches (eventId equal to the
//     query's eventID) that have ended (state 2, newest id first) or have
//     not (state 0 or 1, oldest id first), at most the query's limit (no
//     limit when it is empty);
//   liveMatchesWithPageNumber: the matches that came through the live hall,
//     ended (latest start first) or not (earliest start first), at most the
//     page size; the page number plays no part.
// A read that fails calls no cache handler. The other operations read no
// cache; matchDetailsWithID accepts a policy and a cache handler and
// ignores both.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service.h"

class MatchService : public SportsService {
 public:
  MatchService() = default;

  // A stored default (16); no operation reads it.
  SportsCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(SportsCachePolicy policy) { cachePolicy_ = policy; }

  // Success: the match as an object of the main context, or null.
  void matchDetailsWithID(const std::string& matchId, SportsCachePolicy cachePolicy,
                          SportsObjectHandler<Match> cacheHandler, SportsObjectHandler<Match> successHandler,
                          SportsFailureHandler failureHandler);
  void scoreboardWithMatchID(const std::string& id, SportsListHandler<ScoreBoard> successHandler,
                             SportsFailureHandler failureHandler);
  void shooterboardWithMatchID(const std::string& id, SportsListHandler<ShooterBoard> successHandler,
                               SportsFailureHandler failureHandler);
  void assistsboardWithMatchID(const std::string& id, SportsListHandler<AssistsBoard> successHandler,
                               SportsFailureHandler failureHandler);
  void liveMatchStatusWithIDArray(const std::vector<std::string>& ids, SportsListHandler<Match> successHandler,
                                  SportsFailureHandler failureHandler);
  void matchesWithQuery(const std::shared_ptr<PageableMatchQuery>& query, bool chooseHasEndedMatch,
                        SportsCachePolicy cachePolicy, SportsListHandler<Match> cacheHandler,
                        SportsListHandler<Match> successHandler, SportsFailureHandler failureHandler);
  void liveMatchesWithPageNumber(int64_t pageNumber, int64_t pageSize, SportsCachePolicy cachePolicy,
                                 bool chooseHasEndedMatch, SportsListHandler<Match> cacheHandler,
                                 SportsListHandler<Match> successHandler, SportsFailureHandler failureHandler);

 private:
  SportsCachePolicy cachePolicy_ = SportsCachePolicyNetworkElseCache;
};
