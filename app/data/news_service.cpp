/*
 * Answers news requests in up to two steps: a read of stored data for the cache handler, then a
 * network request through the shared data manager for the success or failure handler. The policy
 * decides whether the first step runs and whether the second follows. Both list reads depend on
 * fields that were recorded on the entries when earlier replies were stored. Headlines take the
 * same path but read an archive, and can fall back to it after a failed request.
 */
#include "app/data/news_service.h"

namespace {

using platform::Value;

// Splits the date into calendar parts, replaces the time and joins them again, so the day is the
// local one. With 23, 59, 59 a time of 14:20:31.5 becomes 23:59:59.0 on the same day. If the
// calendar cannot build the result, the date comes back unchanged.
platform::Date atTimeOfDay(const platform::Date& date, int hour, int minute, int second) {
  const platform::Calendar calendar = platform::Calendar::currentCalendar();
  platform::DateComponents c = calendar.components(date);
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  // Without this, 14:20:31.5 would give a day start of 00:00:00.5, and an entry created at exactly
  // 00:00:00 would miss the range.
  c.fraction = 0.0;
  return calendar.dateFromComponents(c).value_or(date);
}

}  // namespace

platform::Date NewsService::beginningOfDay(const platform::Date& date) { return atTimeOfDay(date, 0, 0, 0); }

// Serves as an inclusive upper bound. Creation times are read in whole seconds, so no entry falls
// between this and the next midnight.
platform::Date NewsService::endOfDay(const platform::Date& date) { return atTimeOfDay(date, 23, 59, 59); }

std::string NewsService::getSourceType(uint64_t type) {
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 6:
      return std::to_string(type);
    default:
      return "1";
  }
}

void NewsService::recommendNewsDescriptorsForDay(const std::optional<platform::Date>& day, int64_t pageNumber,
                                                 int64_t pageSize, SportsCachePolicy cachePolicy,
                                                 SportsListHandler<NewsDescriptor> cacheHandler,
                                                 SportsListHandler<NewsDescriptor> successHandler,
                                                 SportsFailureHandler failureHandler) {
  if (sportsCachePolicyReadsCache(cachePolicy)) {
    const platform::Date date = day.value_or(platform::Date::now());
    auto request = platform::FetchRequest::fetchRequestWithEntityName(NewsDescriptor::entityName());
    // Both bounds are inclusive and passed as seconds since 1970.
    request.setPredicate(platform::Predicate::predicateWithFormat(
        "SELF.createTime >= %@ AND SELF.createTime <= %@ AND SELF.isRecommend == %@",
        {Value(beginningOfDay(date).timeIntervalSince1970), Value(endOfDay(date).timeIntervalSince1970),
         Value(true)}));
    auto cached = fetchMain<NewsDescriptor>(request);
    // The handler runs whatever the read gave, so it must accept an empty or missing list.
    if (cacheHandler) cacheHandler(cached);
    // A cache-only call ends here, with neither the success nor the failure handler called.
    if (cachePolicy == SportsCachePolicyCacheOnly) return;
  }
  // The gate must come before the request below, which moves failureHandler away and leaves it
  // unusable here.
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->recommendNewsDescriptorsWithPageNumber(
      pageNumber, pageSize, std::move(successHandler), requestFailed(std::move(failureHandler)));
}

void NewsService::newsDescriptorsWithChannelType(uint64_t channelType, const std::string& channelID,
                                                 int64_t pageNumber, int64_t pageSize, SportsCachePolicy cachePolicy,
                                                 SportsListHandler<NewsDescriptor> cacheHandler,
                                                 SportsListHandler<NewsDescriptor> successHandler,
                                                 SportsFailureHandler failureHandler) {
  if (sportsCachePolicyReadsCache(cachePolicy)) {
    auto request = platform::FetchRequest::fetchRequestWithEntityName(NewsDescriptor::entityName());
    // All three values must match: page 2 of channel "7" under type 3 does not return entries
    // recorded for page 1 or for another type.
    request.setPredicate(platform::Predicate::predicateWithFormat(
        "SELF.page == %@ && SELF.sourceType == %@ && SELF.sourceID == %@",
        {Value(static_cast<long long>(pageNumber)), Value(static_cast<unsigned long long>(channelType)),
         Value(channelID)}));
    auto cached = fetchMain<NewsDescriptor>(request);
    if (cacheHandler) cacheHandler(cached);
    if (cachePolicy == SportsCachePolicyCacheOnly) return;
  }
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->newsDescriptorsWithChannelType(
      static_cast<int64_t>(channelType), channelID, pageNumber, pageSize, std::move(successHandler),
      requestFailed(std::move(failureHandler)));
}

void NewsService::newsDetailsWithID(const std::string& newsId, uint64_t type, SportsCachePolicy /*ignored*/,
                                    SportsObjectHandler<News> /*ignored*/, SportsObjectHandler<News> successHandler,
                                    SportsFailureHandler failureHandler) {
  // With no cache step, even a cache-only policy goes on to the network here.
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->newsDetailsWithID(newsId, static_cast<int64_t>(type),
                                                                std::move(successHandler),
                                                                requestFailed(std::move(failureHandler)));
}

void NewsService::relatedNewsDescriptorsWithID(const std::string& newsId, uint64_t type,
                                               SportsCachePolicy /*ignored*/,
                                               SportsListHandler<NewsDescriptor> /*ignored*/,
                                               SportsListHandler<NewsDescriptor> successHandler,
                                               SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->relatedNewsDescriptorsWithID(
      newsId, type == 1 ? "1" : "2", std::move(successHandler), requestFailed(std::move(failureHandler)));
}

void NewsService::headlinesWithCachePolicy(SportsCachePolicy cachePolicy, SportsListHandler<FocusItem> cacheHandler,
                                           SportsListHandler<FocusItem> successHandler,
                                           SportsFailureHandler failureHandler) {
  // The archive reaches the cache handler only when it holds items.
  auto handArchive = [](const SportsListHandler<FocusItem>& handler) {
    // Read afresh on each call, so the fallback after a failed request sees the archive as it is
    // at that moment.
    auto archived = FocusItem::unarchiveObjectWithData();
    if (archived && !archived->empty() && handler) handler(archived);
  };
  if (sportsCachePolicyReadsCache(cachePolicy)) {
    handArchive(cacheHandler);
    // With an empty archive, a cache-only call ends without any handler having run.
    if (cachePolicy == SportsCachePolicyCacheOnly) return;
  }
  // No network gate: without a connection the request fails by itself.
  SportsNetworkingDataManager::shareManager()->headlinesWithSuccessHandler(
      std::move(successHandler), [cachePolicy, cacheHandler, failureHandler, handArchive](const platform::Error&) {
        // The cache-first policies have handed the archive over before the request, so only this
        // policy does it now; otherwise the handler would get it twice. The lambda holds its own
        // copies of the handlers, as it may run after this method has returned.
        if (cachePolicy == SportsCachePolicyNetworkElseCache) handArchive(cacheHandler);
        if (failureHandler) failureHandler(SportsServiceErrorRequestFailed);
      });
}
