/*
 * Answers menu and campaign requests by passing each one through the network gate to the shared
 * data manager, with the caller's failure handler wrapped by requestFailed. Only the menu call can
 * read the store first.
 */
#include "app/data/app_service.h"

#include "app/data/current_data_repository.h"

void AppService::appMenusWithType(int64_t type, SportsCachePolicy cachePolicy,
                                  SportsListHandler<MenuItem> cacheHandler, SportsListHandler<MenuItem> successHandler,
                                  SportsFailureHandler failureHandler) {
  // This read comes before the gate, so stored menus are delivered even when the gate then refuses
  // the request. A cache-only call ends here without using the other two handlers.
  if (sportsCachePolicyReadsCache(cachePolicy)) {
    auto repository = currentDataRepository();
    auto cached = MenuItem::fetchRootMenusWithType(type, repository ? repository->mainObjectContext() : nullptr,
                                                   nullptr);
    if (cacheHandler) cacheHandler(cached);
    if (cachePolicy == SportsCachePolicyCacheOnly) return;
  }
  // The gate needs failureHandler before the next statement moves it away.
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->appMenusWithEntryType(type, std::move(successHandler),
                                                                    requestFailed(std::move(failureHandler)));
}

void AppService::spreadingAdvertisementInfoWithSuccessHandler(SportsListHandler<ExtensionData> successHandler,
                                                              SportsFailureHandler failureHandler) {
  if (!passesNetworkGate(failureHandler)) return;
  SportsNetworkingDataManager::shareManager()->spreadingAdvertisementInfoWithSuccessHandler(
      std::move(successHandler), requestFailed(std::move(failureHandler)));
}
