#pragma once
// The account service: sign-in by user name and password or through an
// outside platform, profiles, and the season-ticket grant. Every call passes
// the network gate, then asks the data manager; see SportsService.
#include <memory>
#include <string>

#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service.h"

class UserService : public SportsService {
 public:
  UserService() = default;

  void signinWithUsername(const std::string& username, const std::string& password,
                          SportsObjectHandler<UserInfo> successHandler, SportsFailureHandler failureHandler);
  void signinWithOAuthCredentials(const std::shared_ptr<OAuthCredentials>& credentials,
                                  SportsObjectHandler<UserInfo> successHandler, SportsFailureHandler failureHandler);
  // Success: the whole reply envelope (the campaign page reads its "msgs").
  void assignPremierLeagueSeasonTicketsForUser(const std::string& userId, SportsReplyHandler successHandler,
                                               SportsFailureHandler failureHandler);
  // Nothing in the application calls these two.
  void userProfileWithID(const std::string& userId, SportsObjectHandler<UserInfo> successHandler,
                         SportsFailureHandler failureHandler);
  void userProfileWithAccessToken(const std::string& accessToken, SportsObjectHandler<UserInfo> successHandler,
                                  SportsFailureHandler failureHandler);
};
