/*
 * Forwards account requests to the shared networking manager once a network gate has let them
 * through. Each method follows the same path: gate first, then the manager call with the caller's
 * success handler passed on unchanged and the failure handler wrapped by requestFailed. No state
 * is kept here between calls, so results reach the caller through the handlers alone.
 */
#include "app/data/user_service.h"

void UserService::signinWithUsername(const std::string& username, const std::string& password,
                                     SportsObjectHandler<UserInfo> successHandler,
                                     SportsFailureHandler failureHandler) {
  // The gate must come before the call below, because it needs failureHandler while it is still
  // intact; std::move may leave it empty. When the gate refuses, the manager is not contacted and
  // successHandler is dropped uncalled.
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->signinWithUsername(username, password, std::move(successHandler),
                                                                 requestFailed(std::move(failureHandler)));
}

void UserService::signinWithOAuthCredentials(const std::shared_ptr<OAuthCredentials>& credentials,
                                             SportsObjectHandler<UserInfo> successHandler,
                                             SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->signinWithOAuthCredentials(credentials, std::move(successHandler),
                                                                         requestFailed(std::move(failureHandler)));
}

// Unlike the other calls, this one takes a SportsReplyHandler, so its success path is not typed to
// a UserInfo.
void UserService::assignPremierLeagueSeasonTicketsForUser(const std::string& userId, SportsReplyHandler successHandler,
                                                          SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->assignPremierLeagueSeasonTicketsForUser(
      userId, std::move(successHandler), requestFailed(std::move(failureHandler)));
}

void UserService::userProfileWithID(const std::string& userId, SportsObjectHandler<UserInfo> successHandler,
                                    SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->userProfileWithID(userId, std::move(successHandler),
                                                                requestFailed(std::move(failureHandler)));
}

// Differs from userProfileWithID in what selects the user: an access token instead of an id. The
// token is only handed to the manager, neither stored nor logged here.
void UserService::userProfileWithAccessToken(const std::string& accessToken,
                                             SportsObjectHandler<UserInfo> successHandler,
                                             SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->userProfileWithAccessToken(accessToken, std::move(successHandler),
                                                                         requestFailed(std::move(failureHandler)));
}
