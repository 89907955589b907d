#pragma once
// The state the screens share for the life of the process: the menus of the
// match and news tabs with the page states of their lists (keyed by menu
// name), the launch date, the refresh stamp of the foreground rule and the
// network status. Values start empty (0 for numbers), keep the last value
// written and are never reset. Main thread only; the one instance is made
// on first use.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/views/vx_collection_cell_status.h"

class MenuItem;

class VXGlobleVariate {
 public:
  using CollectionStatus = std::map<std::string, std::shared_ptr<VXCollectionCellStatus>>;

  // Network status values.
  static constexpr int64_t kNetworkNone = 0;
  static constexpr int64_t kNetworkCellular = 1;
  static constexpr int64_t kNetworkWiFi = 2;
  // What a screen says when it finds no network.
  static inline const char* const kNoNetworkToast = "网络似乎不给力，请稍后重试";

  static VXGlobleVariate& sharedInstance();

  const CollectionStatus& matchCollectionStatus() const { return matchCollectionStatus_; }
  void setMatchCollectionStatus(CollectionStatus status) { matchCollectionStatus_ = std::move(status); }
  const CollectionStatus& newsCollectionStatus() const { return newsCollectionStatus_; }
  void setNewsCollectionStatus(CollectionStatus status) { newsCollectionStatus_ = std::move(status); }
  const std::vector<std::shared_ptr<MenuItem>>& matchMenus() const { return matchMenus_; }
  void setMatchMenus(std::vector<std::shared_ptr<MenuItem>> menus) { matchMenus_ = std::move(menus); }
  const std::vector<std::shared_ptr<MenuItem>>& newsMenus() const { return newsMenus_; }
  void setNewsMenus(std::vector<std::shared_ptr<MenuItem>> menus) { newsMenus_ = std::move(menus); }
  // Today's date at launch, "yyyy-MM-dd".
  const std::string& locationRefreshDate() const { return locationRefreshDate_; }
  void setLocationRefreshDate(std::string date) { locationRefreshDate_ = std::move(date); }
  // Seconds since 1970.
  double locationRefreshTime() const { return locationRefreshTime_; }
  void setLocationRefreshTime(double time);
  // Seconds since the stamp was last set, on the main loop's clock that no
  // one sets: a wall clock set back or forward meanwhile does not count.
  double secondsSinceLocationRefresh() const;
  // 0 no network, 1 cellular, 2 Wi-Fi.
  int64_t networkStatus() const { return networkStatus_; }
  void setNetworkStatus(int64_t status) { networkStatus_ = status; }

 private:
  VXGlobleVariate() = default;

  CollectionStatus matchCollectionStatus_;
  CollectionStatus newsCollectionStatus_;
  std::vector<std::shared_ptr<MenuItem>> matchMenus_;
  std::vector<std::shared_ptr<MenuItem>> newsMenus_;
  std::string locationRefreshDate_;
  double locationRefreshTime_ = 0.0;
  double locationRefreshUptime_ = 0.0;
  int64_t networkStatus_ = 0;
};
