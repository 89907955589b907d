#pragma once
// The one object that talks to the sports service. Each endpoint operation
// builds its parameters on a fresh copy of the default parameters, sends one
// request and turns the reply's data into what its caller needs: entities of
// the object store (found or created in the private context, updated, then
// saved through the save chain) or plain records. Its callers are the
// services (MatchService, NewsService, AppService, UserService).
//
// Every call ends in exactly one handler, once: the success handler with the
// endpoint's result (possibly nothing, as each operation says), or the
// failure handler with the error of the HTTP client (transport error or the
// sports-service API error, unchanged) or an error of
// kSportsDataManagerErrorDomain (a user reply without a user, no object
// store). Handlers run on the main loop, after the save chain has run for
// stored entities. What the service answered is handed over whether or not
// it could be saved (the repository says a failed save in its log).
// Entities handed over belong to the private context unless an operation
// says otherwise.
//
// Replies are parsed and handled on the serial reply queue
// "com.arenix.components.sportsservicer.replies", as a phone's URL session
// hands them over off the main thread: entities are built and saved on the
// private context's queue (the store executor) while the main loop goes on.
// A reply list counts at most SportsServiceSettings' maximumRowsPerReply
// rows; the rest is dropped with one log line. Menu replies are built on
// the serial menu queue "com.arenix.components.sportsservicer", one reply
// at a time in arrival order. All store work goes through the private
// context's queue. At the application's end answers are dropped
// (setDropsAnswers).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/data/board.h"
#include "app/data/extension_data.h"
#include "app/data/focus_item.h"
#include "app/data/match.h"
#include "app/data/menu_item.h"
#include "app/data/news.h"
#include "app/data/oauth_credentials.h"
#include "app/data/sports_http_client.h"
#include "app/data/sports_service_types.h"
#include "app/data/user_info.h"
#include "platform/net/serialization.h"
#include "platform/runloop/dispatch_queue.h"

// Failures the data manager finds itself.
extern const char* const kSportsDataManagerErrorDomain;  // "com.arenix.component.sportsservicer.networking.data.error"
inline constexpr int64_t kSportsDataManagerErrorNoStore = 1;         // the object store is not set up
inline constexpr int64_t kSportsDataManagerErrorUnexpectedData = 2;  // the reply's data lacks what the call returns

// One page of a competition's match list. A new query has limit "20" and the
// other fields empty.
class PageableMatchQuery {
 public:
  PageableMatchQuery() = default;

  const std::string& eventID() const { return eventID_; }
  void setEventID(std::string v) { eventID_ = std::move(v); }
  // Page size, decimal text.
  const std::string& limit() const { return limit_; }
  void setLimit(std::string v) { limit_ = std::move(v); }
  // Paging position, decimal text.
  const std::string& position() const { return position_; }
  void setPosition(std::string v) { position_ = std::move(v); }
  // Reference day as "yyyyMMdd".
  const std::string& nowTime() const { return nowTime_; }
  void setNowTime(std::string v) { nowTime_ = std::move(v); }

 private:
  std::string eventID_;
  std::string limit_ = "20";
  std::string position_;
  std::string nowTime_;
};

class SportsNetworkingDataManager : public std::enable_shared_from_this<SportsNetworkingDataManager> {
 public:
  using Task = std::shared_ptr<platform::HttpTask>;

  static constexpr const char* kMenuQueueLabel = "com.arenix.components.sportsservicer";
  static constexpr const char* kReplyQueueLabel = "com.arenix.components.sportsservicer.replies";

  // The process's data manager, made on the first call (thread-safe) with
  // the clients of the normal hosts and the default parameters.
  static std::shared_ptr<SportsNetworkingDataManager> shareManager();
  // At the application's end answers are no longer built, so the end does
  // not wait for them: a build of a reply list under way or begun later
  // stops at its next row and says so in one log line
  // ("SportsNetworkingDataManager: <path> answer dropped at the
  // application's end after <i> of <n> rows"), what any build made is not
  // saved, and its handlers are not called. Any thread; false builds
  // answers again (tests).
  // Decision 106.
  static void setDropsAnswers(bool drops);
  ~SportsNetworkingDataManager();
  SportsNetworkingDataManager(const SportsNetworkingDataManager&) = delete;
  SportsNetworkingDataManager& operator=(const SportsNetworkingDataManager&) = delete;

  // Replaces both clients with new ones: the staging resource host and the
  // debug user client when set, the normal ones when clear. Requests already
  // running finish on the client that sent them.
  void setUseDebugNetworkingInterface(bool useDebug);
  std::shared_ptr<SportsHTTPClient> resourceClient() const;
  std::shared_ptr<SportsHTTPClient> userClient() const;
  // Declared for the watch extension; nothing sets or reads it (always null).
  std::shared_ptr<SportsHTTPClient> watchkitClient() const { return nullptr; }

  // "from" = "8", "version" = "1.0", the device's "device_model",
  // "system_name", "system_version", "devcice_id" (spelled so) and
  // "localized_model", and the bundle's "app_name", "app_version" and
  // "app_build_version"; a value the platform lacks leaves its key out. Made
  // once, when the data manager is made.
  const platform::Parameters& defaultParameters() const { return defaultParameters_; }
  void setupDefaultParameters();

  // The error, unchanged.
  static platform::Error transportErrorWithNetworkingError(const platform::Error& error);

  // ----- Matches and boards.

  // "/sis-web/app/match/get": the match as an object of the main context
  // (of the private context when it could not be saved), or nothing when
  // data is not a dictionary.
  Task matchDetailsWithID(const std::string& matchId, SportsObjectHandler<Match> successHandler,
                          SportsErrorHandler failureHandler);
  // "/sis-web/app/match/getAll": the matches of data's "matchInfos" in reply
  // order, each with total and position from data's "limit" and "position";
  // nothing (and no save) when data or "matchInfos" is missing or of another
  // type. A null query counts as one with every field empty.
  Task matchesWithQuery(const std::shared_ptr<PageableMatchQuery>& query, bool chooseHasEndedMatch,
                        SportsListHandler<Match> successHandler, SportsErrorHandler failureHandler);
  // "/sis-web/app/match/getLiveMatch": as the match list, each match also
  // marked as coming from the live hall.
  Task liveMatchesWithPageNumber(int64_t pageNumber, int64_t pageSize, bool chooseHasEndedMatch,
                                 SportsListHandler<Match> successHandler, SportsErrorHandler failureHandler);
  // "/sis-web/app/match/getMatchStatusByMatchIds": the matches of data (a
  // list), or nothing when data is not a list.
  Task liveMatchStatusWithIDArray(const std::vector<std::string>& ids, SportsListHandler<Match> successHandler,
                                  SportsErrorHandler failureHandler);
  // Board rows of data (a list, or one row), in reply order; an empty list
  // for any other data, except that a shooter-board reply without data gives
  // nothing.
  Task scoreboardWithMatchID(const std::string& id, SportsListHandler<ScoreBoard> successHandler,
                             SportsErrorHandler failureHandler);
  Task shooterboardWithMatchID(const std::string& id, SportsListHandler<ShooterBoard> successHandler,
                               SportsErrorHandler failureHandler);
  Task assistsboardWithMatchID(const std::string& id, SportsListHandler<AssistsBoard> successHandler,
                               SportsErrorHandler failureHandler);

  // ----- News, menus, campaign and account.

  // "/sis-web/app/news/getRecommendNews": the descriptors of data (a list),
  // marked as recommended; an empty list when data is not a list.
  Task recommendNewsDescriptorsWithPageNumber(int64_t pageNumber, int64_t pageSize,
                                              SportsListHandler<NewsDescriptor> successHandler,
                                              SportsErrorHandler failureHandler);
  // "/sis-web/app/news/getAll": the descriptors of data's "newsInfos", each
  // recording page, channel type and channel id; an empty list when there is
  // no such list.
  Task newsDescriptorsWithChannelType(int64_t channelType, const std::string& channelID, int64_t pageNumber,
                                      int64_t pageSize, SportsListHandler<NewsDescriptor> successHandler,
                                      SportsErrorHandler failureHandler);
  // "/sis-web/app/news/getNewsById": the article (private context), or
  // nothing when data is not a dictionary.
  Task newsDetailsWithID(const std::string& newsId, int64_t type, SportsObjectHandler<News> successHandler,
                         SportsErrorHandler failureHandler);
  // "/sis-web/app/news/getByNewsId": the descriptors of data (a list); an
  // empty list when data is not a list.
  Task relatedNewsDescriptorsWithID(const std::string& newsId, const std::string& type,
                                    SportsListHandler<NewsDescriptor> successHandler,
                                    SportsErrorHandler failureHandler);
  // "/sis-web/app/news/getFocusPic": the focus items of data's
  // "blockContent" (a list or one item), archived when there is at least
  // one; nothing when data has no "blockContent", an empty list when it is
  // of another type.
  Task headlinesWithSuccessHandler(SportsListHandler<FocusItem> successHandler, SportsErrorHandler failureHandler);
  // "/sis-web/app/setting/getMenu": the tab's menu items, the synthetic
  // first item ("直播大厅", id -98, for type 1; "推荐新闻", id -99, for any
  // other type) first, numbered 0, 1, 2 … by orderIndex.
  Task appMenusWithEntryType(int64_t entryType, SportsListHandler<MenuItem> successHandler,
                             SportsErrorHandler failureHandler);
  // "/sis-web/app/extension/getExtension": the campaign records of data (a
  // list); an empty list for other data.
  Task spreadingAdvertisementInfoWithSuccessHandler(SportsListHandler<ExtensionData> successHandler,
                                                    SportsErrorHandler failureHandler);
  // "/sis-web/app/operation/giveSeasonBag": the whole reply envelope.
  Task assignPremierLeagueSeasonTicketsForUser(const std::string& userId, SportsReplyHandler successHandler,
                                               SportsErrorHandler failureHandler);
  // Account calls on the user host: the user of data (a dictionary), or the
  // failure kSportsDataManagerErrorUnexpectedData when data is not one or
  // its user has no uid (a non-empty text or a number).
  // Sign-in sends the password in a form body, never in the URL.
  Task signinWithUsername(const std::string& username, const std::string& password,
                          SportsObjectHandler<UserInfo> successHandler, SportsErrorHandler failureHandler);
  Task signinWithOAuthCredentials(const std::shared_ptr<OAuthCredentials>& credentials,
                                  SportsObjectHandler<UserInfo> successHandler, SportsErrorHandler failureHandler);
  // Nothing in the application calls these two. The token travels in an
  // "Authorization" header of a GET to "/sis-web/user/token"; the user id
  // as a percent-encoded path segment after "/sis-web/user/uid/".
  Task userProfileWithAccessToken(const std::string& accessToken, SportsObjectHandler<UserInfo> successHandler,
                                  SportsErrorHandler failureHandler);
  Task userProfileWithID(const std::string& userId, SportsObjectHandler<UserInfo> successHandler,
                         SportsErrorHandler failureHandler);

 private:
  SportsNetworkingDataManager();

  platform::Parameters parametersWith(const platform::Parameters& own) const;
  // Sends the request; onReply gets the checked envelope on the reply queue,
  // failureHandler the error on the main loop.
  Task send(const std::shared_ptr<SportsHTTPClient>& client, const std::string& method, const std::string& path,
            const platform::Parameters& own, std::function<void(const platform::Value& reply)> onReply,
            SportsErrorHandler failureHandler);
  Task userRequest(const std::shared_ptr<SportsHTTPClient>& client, const std::string& method, const std::string& path,
                   const platform::Parameters& own, bool uidKeys, SportsObjectHandler<UserInfo> successHandler,
                   SportsErrorHandler failureHandler);

  mutable std::mutex mutex_;
  std::shared_ptr<SportsHTTPClient> resourceClient_;
  std::shared_ptr<SportsHTTPClient> userClient_;
  platform::Parameters defaultParameters_;
  std::unique_ptr<platform::DispatchQueue> menuQueue_;
  std::shared_ptr<platform::DispatchQueue> replyQueue_;
};
