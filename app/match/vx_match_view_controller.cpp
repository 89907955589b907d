#include "app/match/vx_match_view_controller.h"

#include <algorithm>
#include <map>
#include <string>

#include "app/data/extension_data.h"
#include "app/data/match.h"
#include "app/data/menu_item.h"
#include "app/data/sports_resource.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/date.h"
#include "platform/ui/toast.h"

using platform::IndexPath;

namespace {

bool isLiveHall(const MenuItem& menu) { return menu.menuID() == kLiveHallMenuID; }

std::string todayForMatchQuery() { return VXUtitiesMethod::dateStringFromDate(platform::Date::now(), "yyyyMMdd"); }

bool isBannerRow(const VXRowModel& row) { return std::any_cast<std::shared_ptr<ExtensionData>>(&row) != nullptr; }

// Start time (ascending on the not-ended list, descending on the ended
// one), then state descending (live first), then position ascending.
bool matchRowComesFirst(const Match& a, const Match& b, bool ended) {
  const auto ta = a.matchTime(), tb = b.matchTime();
  if (ta != tb) return ended ? ta > tb : ta < tb;
  const auto sa = a.matchState(), sb = b.matchState();
  if (sa != sb) return sa > sb;
  return a.position() < b.position();
}

// Sorts the matches of a section; other rows (the banner) keep their index.
std::vector<VXRowModel> sortedSectionRows(const std::vector<VXRowModel>& rows, bool ended) {
  std::vector<std::shared_ptr<Match>> matches;
  std::vector<std::pair<size_t, VXRowModel>> pinned;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto match = matchOfRow(rows[i])) {
      matches.push_back(match);
    } else {
      pinned.emplace_back(i, rows[i]);
    }
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [ended](const auto& a, const auto& b) { return matchRowComesFirst(*a, *b, ended); });
  std::vector<VXRowModel> sorted(matches.begin(), matches.end());
  for (const auto& [index, row] : pinned) sorted.insert(sorted.begin() + static_cast<ptrdiff_t>(std::min(index, sorted.size())), row);
  return sorted;
}

}  // namespace

std::weak_ptr<VXMatchViewController> VXMatchViewController::weakSelf() {
  return std::static_pointer_cast<VXMatchViewController>(shared_from_this());
}

std::shared_ptr<VXCollectionCellStatus> VXMatchViewController::statusWithCachedMatchesForMenu(
    const std::shared_ptr<MenuItem>& menu) {
  auto status = std::make_shared<VXCollectionCellStatus>();
  status->setMenu(menu);
  if (!menu) return status;
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  std::weak_ptr<VXCollectionCellStatus> weakStatus = status;
  auto cached = [weak, weakStatus](const std::optional<SportsList<Match>>& rows) {
    auto self = weak.lock();
    auto state = weakStatus.lock();
    if (self && state && rows) self->insertDataArray(*rows, state, false, 0, IndexPath{0, 0});
  };
  auto service = SportsResource::sharedResource()->matchService();
  if (isLiveHall(*menu)) {
    status->setCellType(0);
    service->liveMatchesWithPageNumber(0, ContentPageSize, SportsCachePolicyCacheOnly, false, cached, nullptr, nullptr);
  } else {
    status->setCellType(1);
    auto query = std::make_shared<PageableMatchQuery>();
    query->setEventID(menu->menuID().value_or(""));
    query->setLimit(std::to_string(ContentPageSize));
    query->setPosition("0");
    query->setNowTime(todayForMatchQuery());
    service->matchesWithQuery(query, false, SportsCachePolicyCacheOnly, cached, nullptr, nullptr);
  }
  return status;
}

bool VXMatchViewController::addDataWithIndex(const IndexPath& indexPath, int64_t cachePolicy, int64_t page,
                                             int64_t size, bool chooseHasEndedMatch,
                                             VXContentFetchCompletion complete) {
  const auto& global = VXGlobleVariate::sharedInstance();
  const auto& menus = global.matchMenus();
  if (indexPath.row < 0 || indexPath.row >= static_cast<int64_t>(menus.size()) || !menus[indexPath.row]) return false;
  const auto menu = menus[static_cast<size_t>(indexPath.row)];
  std::weak_ptr<VXCollectionCellStatus> weakStatus;
  if (auto found = global.matchCollectionStatus().find(menu->name().value_or(""));
      found != global.matchCollectionStatus().end()) {
    weakStatus = found->second;
  }
  const int64_t position = chooseHasEndedMatch ? -page : page;
  std::weak_ptr<VXMatchViewController> weak = weakSelf();

  auto failed = [complete](SportsServiceErrorCode code) {
    if (complete) complete(false, nullptr, -1, code);
  };
  auto delivered = [weak, weakStatus, complete, position, indexPath, live = isLiveHall(*menu)](
                       const std::optional<SportsList<Match>>& rows) {
    auto self = weak.lock();
    auto state = weakStatus.lock();
    if (!self || !state) return;
    const SportsList<Match> matches = rows.value_or(SportsList<Match>{});
    self->insertDataArray(matches, state, state->chooseHasEndedMatch(), position, indexPath);
    if (live && position == 0 && !matches.empty()) self->getActivityWithStatus(state);
    if (complete) complete(false, state, static_cast<int64_t>(matches.size()), ContentFetchCodeSucceeded);
  };

  auto service = SportsResource::sharedResource()->matchService();
  if (isLiveHall(*menu)) {
    if (global.networkStatus() == VXGlobleVariate::kNetworkNone) {
      platform::Toast::show(kNoNetworkToast);
      failed(SportsServiceErrorNotReachable);
      return true;
    }
    service->liveMatchesWithPageNumber(position, size, cachePolicy, chooseHasEndedMatch, nullptr, delivered, failed);
    return true;
  }
  auto query = std::make_shared<PageableMatchQuery>();
  query->setEventID(menu->menuID().value_or(""));
  query->setLimit(std::to_string(size));
  query->setPosition(std::to_string(position));
  query->setNowTime(todayForMatchQuery());
  service->matchesWithQuery(query, chooseHasEndedMatch, cachePolicy, nullptr, delivered, failed);
  return true;
}

void VXMatchViewController::insertDataArray(const SportsList<Match>& array,
                                            const std::shared_ptr<VXCollectionCellStatus>& status, bool, int64_t withPage,
                                            const IndexPath&) {
  auto list = status ? status->flag() : nullptr;
  if (!list) return;
  const bool ended = status->chooseHasEndedMatch();

  std::vector<std::string> keys;
  std::map<std::string, std::vector<VXRowModel>> groups;
  for (const auto& match : array) {
    if (!match) continue;
    const std::string key = matchSectionKey(*match);
    auto& group = groups[key];
    if (group.empty()) keys.push_back(key);
    group.emplace_back(match);
  }

  auto base = std::make_shared<VXSectionDictionary>(withPage != 0 ? *list->data() : VXSectionDictionary{});
  for (const auto& key : keys) {
    auto rows = (*base)[key];
    rows.insert(rows.end(), groups[key].begin(), groups[key].end());
    (*base)[key] = sortedSectionRows(rows, ended);
  }
  std::vector<std::string> titles;
  for (const auto& [key, rows] : *base) titles.push_back(key);
  if (ended) std::reverse(titles.begin(), titles.end());
  list->setSectionTitles(std::move(titles));
  list->setData(std::move(base));
}

void VXMatchViewController::getActivityWithStatus(const std::shared_ptr<VXCollectionCellStatus>& status) {
  auto list = status ? status->flag() : nullptr;
  if (!list || list->sectionTitles().empty()) return;
  std::weak_ptr<VXMatchViewController> weak = weakSelf();
  std::weak_ptr<VXCollectionCellStatus> weakStatus = status;
  std::weak_ptr<VXCollectionCellFlagModel> weakList = list;
  SportsResource::sharedResource()->appService()->spreadingAdvertisementInfoWithSuccessHandler(
      [weak, weakStatus, weakList](const std::optional<SportsList<ExtensionData>>& records) {
        auto self = weak.lock();
        if (!self || !records || records->empty()) return;
        const auto banner = records->front();
        self->activityData_ = banner;
        auto list = weakList.lock();
        if (!banner || !banner->status() || !list || list->sectionTitles().empty()) return;
        // Into the list as it is now: rows fetched while the campaign was
        // asked for stay, and an earlier banner gives way.
        auto data = std::make_shared<VXSectionDictionary>(*list->data());
        for (auto& [key, rows] : *data) rows.erase(std::remove_if(rows.begin(), rows.end(), isBannerRow), rows.end());
        auto& first = (*data)[list->sectionTitles().front()];
        first.insert(first.begin() + (first.empty() ? 0 : 1), VXRowModel(banner));
        list->setData(data);
        auto state = weakStatus.lock();
        auto shown = state ? state->flag() : nullptr;
        if (self->ccv_ && shown) self->ccv_->liveHallRefreshActivity(shown->data());
      },
      nullptr);
}
