#pragma once
// The news screens' service: recommended news, a channel's news pages, news
// details, related news and the headline focus items. See SportsService for
// the call pattern.
//
// Cache reads (policies 2, 4, 8, 32 only; a failed read hands over nothing):
//   recommendNewsDescriptorsForDay: the recommended entries created on the
//     day (today when none is given), from 00:00:00 to 23:59:59 local time;
//     page number and size play no part;
//   newsDescriptorsWithChannelType: the entries stored for that page,
//     channel type and channel id; the page size plays no part.
// newsDetailsWithID and relatedNewsDescriptorsWithID accept a policy and a
// cache handler and ignore both.
//
// Headlines have no network gate (without a connection the request itself
// fails) and read the headline archive instead of the store: a cache-first
// policy hands a non-empty archive to the cache handler first; with policy
// 16 a failed request hands it over before the failure code.
#include <cstdint>
#include <optional>
#include <string>

#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service.h"
#include "platform/foundation/date.h"

class NewsService : public SportsService {
 public:
  NewsService() = default;

  // A stored default (4); no operation reads it.
  SportsCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(SportsCachePolicy policy) { cachePolicy_ = policy; }

  void recommendNewsDescriptorsForDay(const std::optional<platform::Date>& day, int64_t pageNumber, int64_t pageSize,
                                      SportsCachePolicy cachePolicy, SportsListHandler<NewsDescriptor> cacheHandler,
                                      SportsListHandler<NewsDescriptor> successHandler,
                                      SportsFailureHandler failureHandler);
  void newsDescriptorsWithChannelType(uint64_t channelType, const std::string& channelID, int64_t pageNumber,
                                      int64_t pageSize, SportsCachePolicy cachePolicy,
                                      SportsListHandler<NewsDescriptor> cacheHandler,
                                      SportsListHandler<NewsDescriptor> successHandler,
                                      SportsFailureHandler failureHandler);
  void newsDetailsWithID(const std::string& newsId, uint64_t type, SportsCachePolicy cachePolicy,
                         SportsObjectHandler<News> cacheHandler, SportsObjectHandler<News> successHandler,
                         SportsFailureHandler failureHandler);
  // Sends the type as "1" for 1 and "2" for every other type.
  void relatedNewsDescriptorsWithID(const std::string& newsId, uint64_t type, SportsCachePolicy cachePolicy,
                                    SportsListHandler<NewsDescriptor> cacheHandler,
                                    SportsListHandler<NewsDescriptor> successHandler,
                                    SportsFailureHandler failureHandler);
  void headlinesWithCachePolicy(SportsCachePolicy cachePolicy, SportsListHandler<FocusItem> cacheHandler,
                                SportsListHandler<FocusItem> successHandler, SportsFailureHandler failureHandler);

  // The same calendar day at 00:00:00 and at 23:59:59, in the current
  // calendar and time zone.
  static platform::Date beginningOfDay(const platform::Date& date);
  static platform::Date endOfDay(const platform::Date& date);
  // "2", "3", "4" and "6" for those values, "1" for every other. Nothing in
  // the application calls it.
  static std::string getSourceType(uint64_t type);

 private:
  SportsCachePolicy cachePolicy_ = SportsCachePolicyCacheThenNetwork;
};
