#pragma once
// The match tab's screen. This part holds the list operations of its pages:
// the page state of a menu filled from the cache, the fetch of one page of
// a list, the grouping of rows into date sections with their sort order,
// and the campaign banner row of the live hall. The screen's views, menus
// and timers build on these.
//
// Lists. A row is a Match (or, in the live hall, the campaign banner). Rows
// are grouped by the date of their start time; a fetch at position 0 (a
// first load or a pull-down) replaces the list, a later page merges into
// it. The not-ended list runs from the earliest date and time, the ended
// list from the latest; at one time live matches come before not-started
// ones, then the lower position. Rows delivered twice are shown twice. The
// banner keeps its place in the first section through merges.
//
// Callbacks hold the screen and the page state weakly: a reply that comes
// after either has gone changes nothing.
#include <cstdint>
#include <memory>
#include <vector>

#include "app/data/sports_service_types.h"
#include "app/match/vx_match_content_view.h"
#include "app/views/vx_view_controller.h"

class ExtensionData;
class Match;
class MenuItem;

// The id of the live hall, the first match menu.
inline constexpr const char* kLiveHallMenuID = "-98";

class VXMatchViewController : public VXViewController, public VXContentViewDelegate {
 public:
  static inline const char* const kNoNetworkToast = "网络似乎不给力，请稍后重试";

  // The first record of the latest campaign reply, or none.
  const std::shared_ptr<ExtensionData>& activityData() const { return activityData_; }
  void setActivityData(std::shared_ptr<ExtensionData> data) { activityData_ = std::move(data); }
  // The paged lists.
  const std::shared_ptr<VXMatchContentView>& ccv() const { return ccv_; }
  void setCcv(std::shared_ptr<VXMatchContentView> view) { ccv_ = std::move(view); }

  // A new page state for the menu (cell type 0 for the live hall, else 1)
  // whose not-ended list holds the menu's cached matches, read at once.
  std::shared_ptr<VXCollectionCellStatus> statusWithCachedMatchesForMenu(const std::shared_ptr<MenuItem>& menu);

  // Fetches one page of the list of the menu at the index path's row
  // (position page, or -page for the ended list) and completes with
  // (false, state, rows, 1000) or (false, none, -1, failure code). The live
  // hall checks the network itself: without one it shows the toast
  // "网络似乎不给力，请稍后重试" and completes with 1001 at once.
  using VXContentViewDelegate::addDataWithIndex;
  bool addDataWithIndex(const platform::IndexPath& indexPath, int64_t cachePolicy, int64_t page, int64_t size,
                        bool chooseHasEndedMatch, VXContentFetchCompletion complete) override;
  // Groups the matches into the state's shown list (see the file comment);
  // the ended flag and the index path are not read.
  void insertDataArray(const SportsList<Match>& array, const std::shared_ptr<VXCollectionCellStatus>& status,
                       bool chooseHasEndedMatch, int64_t withPage, const platform::IndexPath& indexPath);
  // Asks for the campaign; when its first record is on (status), puts it
  // as the banner row into the first section of the list shown now: after
  // the first row, or at the top of an empty section. A list holds one
  // banner at most.
  void getActivityWithStatus(const std::shared_ptr<VXCollectionCellStatus>& status);

 private:
  std::weak_ptr<VXMatchViewController> weakSelf();

  std::shared_ptr<ExtensionData> activityData_;
  std::shared_ptr<VXMatchContentView> ccv_;
};
