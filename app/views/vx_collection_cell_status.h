#pragma once
// The state of one list page of the match and news tabs, kept by the tab
// across the reuse of its page views: which of the page's two lists is shown
// (ended or not-ended matches), and per list the rows fetched so far by
// section, the section order, the number of the next page to fetch and
// whether the list has ended.
//
// A row is whatever the owning tab stores (a Match, the campaign banner, a
// news descriptor), carried as std::any; the page hands it back untouched.
// A list's section dictionary is shared: the page shows the very dictionary
// the tab fills, so rows the tab adds show on the next reload.
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/index_path.h"

class FocusItem;
class Match;
class MenuItem;

using VXRowModel = std::any;
// Section key -> the rows of that section.
using VXSectionDictionary = std::map<std::string, std::vector<VXRowModel>>;

// Rows of the match lists are std::shared_ptr<Match> and, in the live hall,
// the campaign banner as std::shared_ptr<ExtensionData>. The row's match,
// or null for any other row.
std::shared_ptr<Match> matchOfRow(const VXRowModel& row);
// A match's section: the first ten characters of its matchTime (the date
// of "yyyy-MM-dd HH:mm:ss"), or the whole text when it is shorter.
std::string matchSectionKey(const Match& match);

class VXCollectionCellFlagModel {
 public:
  VXCollectionCellFlagModel();

  // A head fetch of this list has completed.
  bool hasRefresh() const { return hasRefresh_; }
  void setHasRefresh(bool v) { hasRefresh_ = v; }
  // No further page is to be fetched.
  bool endRequest() const { return endRequest_; }
  void setEndRequest(bool v) { endRequest_ = v; }
  // Never null; a null argument installs an empty dictionary.
  const std::shared_ptr<VXSectionDictionary>& data() const { return data_; }
  void setData(std::shared_ptr<VXSectionDictionary> data);
  // The section keys in display order.
  const std::vector<std::string>& sectionTitles() const { return sectionTitles_; }
  void setSectionTitles(std::vector<std::string> titles) { sectionTitles_ = std::move(titles); }
  // The number of the next page to fetch.
  int64_t page() const { return page_; }
  void setPage(int64_t page) { page_ = page; }

 private:
  bool hasRefresh_ = false;
  bool endRequest_ = false;
  std::shared_ptr<VXSectionDictionary> data_;
  std::vector<std::string> sectionTitles_;
  int64_t page_ = 0;
};

class VXCollectionCellStatus {
 public:
  // cellType 0, both lists empty, the not-ended list shown.
  VXCollectionCellStatus();

  bool chooseHasEndedMatch() const { return chooseHasEndedMatch_; }
  // Shows the ended list (true) or the not-ended list (false).
  void setChooseHasEndedMatch(bool ended);

  // 0 live hall, 1 competition list, 5 news; nothing reads it.
  int64_t cellType() const { return cellType_; }
  void setCellType(int64_t type) { cellType_ = type; }

  // The list shown. Held weakly: it is one of the two lists below.
  std::shared_ptr<VXCollectionCellFlagModel> flag() const { return flag_.lock(); }
  void setFlag(const std::shared_ptr<VXCollectionCellFlagModel>& flag) { flag_ = flag; }
  // The ended list and the not-ended list.
  const std::shared_ptr<VXCollectionCellFlagModel>& leftFlag() const { return leftFlag_; }
  void setLeftFlag(std::shared_ptr<VXCollectionCellFlagModel> flag) { leftFlag_ = std::move(flag); }
  const std::shared_ptr<VXCollectionCellFlagModel>& rightFlag() const { return rightFlag_; }
  void setRightFlag(std::shared_ptr<VXCollectionCellFlagModel> flag) { rightFlag_ = std::move(flag); }

  // Focus pictures of the page's carousel; match pages leave it empty.
  const std::vector<std::shared_ptr<FocusItem>>& picArray() const { return picArray_; }
  void setPicArray(std::vector<std::shared_ptr<FocusItem>> items) { picArray_ = std::move(items); }
  const std::shared_ptr<MenuItem>& menu() const { return menu_; }
  void setMenu(std::shared_ptr<MenuItem> menu) { menu_ = std::move(menu); }
  // The first not-started match found by the match list's last search.
  const std::shared_ptr<Match>& locationNoBeginMatch() const { return locationNoBeginMatch_; }
  void setLocationNoBeginMatch(std::shared_ptr<Match> match) { locationNoBeginMatch_ = std::move(match); }

  // Match lists. The first not-started match of the shown not-ended list,
  // sections in order, rows in order (rows that are not matches are passed
  // over), kept in locationNoBeginMatch; nothing when there is none. With
  // the ended list shown, or no sections, nothing, and locationNoBeginMatch
  // stays.
  std::optional<platform::IndexPath> setNoBeginMatchAndCoculationNoBeginMatchIndex();
  // Where the match is in the shown list: the section is its key's place
  // among the list's keys sorted ignoring case (0 for a key the list lacks),
  // the row the first with its id (nothing when none). A null match gives
  // (0, 0). Nothing in the application calls it.
  std::optional<platform::IndexPath> getIndexPathWithMatch(const std::shared_ptr<Match>& match) const;

 private:
  bool chooseHasEndedMatch_ = false;
  int64_t cellType_ = 0;
  std::weak_ptr<VXCollectionCellFlagModel> flag_;
  std::shared_ptr<VXCollectionCellFlagModel> leftFlag_;
  std::shared_ptr<VXCollectionCellFlagModel> rightFlag_;
  std::vector<std::shared_ptr<FocusItem>> picArray_;
  std::shared_ptr<MenuItem> menu_;
  std::shared_ptr<Match> locationNoBeginMatch_;
};
