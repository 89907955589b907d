/*
 * Tracks which of two match lists a page shows and finds matches in it by section and row. Both
 * searches work on the list that flag() returns, but they number sections differently: one follows
 * sectionTitles, the other the sorted dictionary keys.
 */
#include "app/views/vx_collection_cell_status.h"

#include <algorithm>
#include <cctype>

#include "app/data/focus_item.h"
#include "app/data/match.h"
#include "app/data/menu_item.h"
#include "platform/ui/text.h"

std::shared_ptr<Match> matchOfRow(const VXRowModel& row) {
  // The pointer form of any_cast gives null for another row type instead of throwing.
  const auto* match = std::any_cast<std::shared_ptr<Match>>(&row);
  return match ? *match : nullptr;
}

std::string matchSectionKey(const Match& match) {
  // For example, "2016-05-01 19:30:00" gives "2016-05-01"; a match without a time gets the empty
  // key.
  return platform::utf16Substring(match.matchTime().value_or(""), 0, 10);
}

VXCollectionCellFlagModel::VXCollectionCellFlagModel() : data_(std::make_shared<VXSectionDictionary>()) {}

void VXCollectionCellFlagModel::setData(std::shared_ptr<VXSectionDictionary> data) {
  data_ = data ? std::move(data) : std::make_shared<VXSectionDictionary>();
}

VXCollectionCellStatus::VXCollectionCellStatus()
    : leftFlag_(std::make_shared<VXCollectionCellFlagModel>()),
      rightFlag_(std::make_shared<VXCollectionCellFlagModel>()) {
  // flag_ is weak, so the list it points to lives only as long as another owner, here rightFlag_,
  // holds it.
  flag_ = rightFlag_;
}

void VXCollectionCellStatus::setChooseHasEndedMatch(bool ended) {
  chooseHasEndedMatch_ = ended;
  flag_ = ended ? leftFlag_ : rightFlag_;
}

std::optional<platform::IndexPath> VXCollectionCellStatus::setNoBeginMatchAndCoculationNoBeginMatchIndex() {
  if (chooseHasEndedMatch_) return std::nullopt;
  auto list = flag();
  if (!list || list->sectionTitles().empty()) return std::nullopt;
  // Cleared before the search, so a search that finds nothing leaves no earlier match behind.
  locationNoBeginMatch_ = nullptr;
  const auto& titles = list->sectionTitles();
  for (size_t section = 0; section < titles.size(); ++section) {
    auto rows = list->data()->find(titles[section]);
    // A title may have no entry in the dictionary; it still counts as a section, so later section
    // numbers stay in step with sectionTitles.
    if (rows == list->data()->end()) continue;
    for (size_t row = 0; row < rows->second.size(); ++row) {
      auto match = matchOfRow(rows->second[row]);
      if (match && match->matchStateValue() == 0) {
        locationNoBeginMatch_ = match;
        return platform::IndexPath{static_cast<int64_t>(section), static_cast<int64_t>(row)};
      }
    }
  }
  return std::nullopt;
}

std::optional<platform::IndexPath> VXCollectionCellStatus::getIndexPathWithMatch(
    const std::shared_ptr<Match>& match) const {
  if (!match) return platform::IndexPath{0, 0};
  auto list = flag();
  if (!list) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [key, rows] : *list->data()) keys.push_back(key);
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  // The map orders keys by byte, with "B" before "a"; sorting on lower case puts "a" first, and
  // the stable sort keeps keys that differ only in case in map order.
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  const std::string key = matchSectionKey(*match);
  const auto found = std::find(keys.begin(), keys.end(), key);
  // Section 0 stands in for an absent key, but the lookup below then ends the search with no
  // result.
  const int64_t section = found == keys.end() ? 0 : found - keys.begin();
  auto rows = list->data()->find(key);
  if (rows == list->data()->end()) return std::nullopt;
  for (size_t row = 0; row < rows->second.size(); ++row) {
    auto other = matchOfRow(rows->second[row]);
    // Compares ids rather than pointers, so another object for the same match is found too.
    if (other && other->matchId() == match->matchId()) return platform::IndexPath{section, static_cast<int64_t>(row)};
  }
  return std::nullopt;
}
