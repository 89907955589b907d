/*
 * Answers match queries from the local store, the network or both. The detail, board and live
 * status calls go straight to the network, while the two list calls first consult the cache
 * policy. A list call can therefore answer twice, first through the cache handler with stored
 * matches and later through the success handler. Each network request is preceded by the gate
 * check and gets the failure handler wrapped by requestFailed.
 */
#include "app/data/match_service.h"

namespace {

using platform::Value;

// Turns zero and negative limits into 0 before the unsigned cast: 20 stays 20, while -1 gives 0
// instead of the largest size_t.
size_t fetchLimit(int64_t limit) { return limit > 0 ? static_cast<size_t>(limit) : 0; }

}  // namespace

// The policy and the first handler are accepted but not used, so this call does not consult the
// store for a cached match itself.
void MatchService::matchDetailsWithID(const std::string& matchId, SportsCachePolicy /*ignored*/,
                                      SportsObjectHandler<Match> /*ignored*/, SportsObjectHandler<Match> successHandler,
                                      SportsFailureHandler failureHandler) {
  // The gate takes failureHandler, so it has to run before the handler is moved into requestFailed
  // below. When it does not pass, no request is made.
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->matchDetailsWithID(matchId, std::move(successHandler),
                                                                 requestFailed(std::move(failureHandler)));
}

void MatchService::scoreboardWithMatchID(const std::string& id, SportsListHandler<ScoreBoard> successHandler,
                                         SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->scoreboardWithMatchID(id, std::move(successHandler),
                                                                    requestFailed(std::move(failureHandler)));
}

void MatchService::shooterboardWithMatchID(const std::string& id, SportsListHandler<ShooterBoard> successHandler,
                                           SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->shooterboardWithMatchID(id, std::move(successHandler),
                                                                      requestFailed(std::move(failureHandler)));
}

void MatchService::assistsboardWithMatchID(const std::string& id, SportsListHandler<AssistsBoard> successHandler,
                                           SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->assistsboardWithMatchID(id, std::move(successHandler),
                                                                      requestFailed(std::move(failureHandler)));
}

// The ids are handed on as given, an empty list included.
void MatchService::liveMatchStatusWithIDArray(const std::vector<std::string>& ids,
                                              SportsListHandler<Match> successHandler,
                                              SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->liveMatchStatusWithIDArray(ids, std::move(successHandler),
                                                                         requestFailed(std::move(failureHandler)));
}

// A policy that reads the cache runs the store query first, and the network request follows unless
// the policy is cache only. Other policies skip the block and go directly to the gate.
void MatchService::matchesWithQuery(const std::shared_ptr<PageableMatchQuery>& query, bool chooseHasEndedMatch,
                                    SportsCachePolicy cachePolicy, SportsListHandler<Match> cacheHandler,
                                    SportsListHandler<Match> successHandler, SportsFailureHandler failureHandler) {
  if (sportsCachePolicyReadsCache(cachePolicy)) {
    // A null query is accepted here and searches with an empty event id and a limit of 0; the
    // network call below receives the query as it came.
    const std::string eventID = query ? query->eventID() : std::string();
    const int64_t limit = query ? platform::integerValueOfText(query->limit()) : 0;
    auto request = platform::FetchRequest::fetchRequestWithEntityName(Match::entityName());
    // The two predicates do not overlap: state 2 belongs to the ended list, states 0 and 1 to the
    // other, and a state of 3 would appear in neither.
    if (chooseHasEndedMatch) {
      request.setPredicate(platform::Predicate::predicateWithFormat("SELF.eventId == %@ AND SELF.matchState == %@",
                                                                    {Value(eventID), Value(2)}));
      // Ended matches are sorted by descending matchId, the others ascending. As the fetch limit
      // applies to the sorted result, the direction also decides which matches remain.
      request.setSortDescriptors({platform::SortDescriptor::sortDescriptorWithKey("matchId", false)});
    } else {
      request.setPredicate(platform::Predicate::predicateWithFormat("SELF.eventId == %@ AND SELF.matchState <= %@",
                                                                    {Value(eventID), Value(1)}));
      request.setSortDescriptors({platform::SortDescriptor::sortDescriptorWithKey("matchId", true)});
    }
    request.setFetchLimit(fetchLimit(limit));
    // A fetch without a result leaves cacheHandler uncalled and is not passed to failureHandler;
    // the flow simply goes on.
    if (auto cached = fetchMain<Match>(request); cached && cacheHandler) cacheHandler(cached);
    // Cache only ends before the gate, so neither successHandler nor failureHandler is called,
    // even when the store had nothing to give.
    if (cachePolicy == SportsCachePolicyCacheOnly) return;
  }
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->matchesWithQuery(query, chooseHasEndedMatch, std::move(successHandler),
                                                               requestFailed(std::move(failureHandler)));
}

// Follows the same cache-then-network path as matchesWithQuery, but picks stored matches by their
// live flag instead of an event id. pageNumber goes to the network request only.
void MatchService::liveMatchesWithPageNumber(int64_t pageNumber, int64_t pageSize, SportsCachePolicy cachePolicy,
                                             bool chooseHasEndedMatch, SportsListHandler<Match> cacheHandler,
                                             SportsListHandler<Match> successHandler,
                                             SportsFailureHandler failureHandler) {
  if (sportsCachePolicyReadsCache(cachePolicy)) {
    auto request = platform::FetchRequest::fetchRequestWithEntityName(Match::entityName());
    if (chooseHasEndedMatch) {
      request.setPredicate(platform::Predicate::predicateWithFormat(
          "SELF.isFromLiveRequest == %@ AND SELF.matchState == %@", {Value(true), Value(2)}));
      request.setSortDescriptors({platform::SortDescriptor::sortDescriptorWithKey("matchTime", false)});
    } else {
      // Both predicates require isFromLiveRequest, so a stored match without that flag stays out
      // even when its state fits.
      request.setPredicate(platform::Predicate::predicateWithFormat(
          "SELF.isFromLiveRequest == %@ AND SELF.matchState <= %@", {Value(true), Value(1)}));
      request.setSortDescriptors({platform::SortDescriptor::sortDescriptorWithKey("matchTime", true)});
    }
    request.setFetchLimit(fetchLimit(pageSize));
    if (auto cached = fetchMain<Match>(request); cached && cacheHandler) cacheHandler(cached);
    if (cachePolicy == SportsCachePolicyCacheOnly) return;
  }
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->liveMatchesWithPageNumber(
      pageNumber, pageSize, chooseHasEndedMatch, std::move(successHandler), requestFailed(std::move(failureHandler)));
}
