#pragma once
// The tabs' service: the channel menus of the match tab (AppMenuTypeMatch)
// and the news tab (AppMenuTypeNews), and the campaign records. See
// SportsService for the call pattern. The menu call's cache read (policies
// 2, 4, 8, 32) hands the tab's stored root menus, by orderIndex, to the
// cache handler: an empty list when there are none, nothing when the read
// fails.
#include <cstdint>

#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_service.h"

inline constexpr int64_t AppMenuTypeMatch = 1;
inline constexpr int64_t AppMenuTypeNews = 2;

class AppService : public SportsService {
 public:
  AppService() = default;

  // A stored default (0); no operation reads it.
  SportsCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(SportsCachePolicy policy) { cachePolicy_ = policy; }

  // Success: the tab's menu items, the synthetic first item first.
  void appMenusWithType(int64_t type, SportsCachePolicy cachePolicy, SportsListHandler<MenuItem> cacheHandler,
                        SportsListHandler<MenuItem> successHandler, SportsFailureHandler failureHandler);
  void spreadingAdvertisementInfoWithSuccessHandler(SportsListHandler<ExtensionData> successHandler,
                                                    SportsFailureHandler failureHandler);

 private:
  SportsCachePolicy cachePolicy_ = 0;
};
