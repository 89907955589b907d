#pragma once
// The list view of every paged list: a table with a pull-down header that
// reloads the list from its first page and a pull-up footer that loads the
// next page. The table fetches nothing itself: when the header or the footer
// starts refreshing it hands the gesture to its table-view delegate, when
// that delegate also adopts VXRefreshTableViewDelegate, and the owner ends
// the refreshing once its fetch is done. Without such a delegate the
// refreshing ends at once.
//
// The footer starts hidden whatever the view type; the owner shows it once
// it knows that more pages exist. Both animate the "Loading001" to
// "Loading016" frames and show no state text of their own.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/table_view.h"

class VXRefreshTableView;

// Both operations receive the table. An owner sets itself as the table's
// delegate and adopts this protocol too.
class VXRefreshTableViewDelegate {
 public:
  virtual ~VXRefreshTableViewDelegate() = default;
  // The header entered its refreshing state: reload from the first page,
  // then send endHeadRefresh.
  virtual void startHeadRefreshToDo(VXRefreshTableView& tableView) = 0;
  // The footer entered its refreshing state: load the next page, then send
  // endFootFefresh.
  virtual void startFootRefreshToDo(VXRefreshTableView& tableView) = 0;
};

class VXRefreshTableView : public platform::TableView {
 public:
  // View types (any other value attaches neither header nor footer).
  static constexpr int64_t RefreshViewTypeHeader = 1;
  static constexpr int64_t RefreshViewTypeFooter = 2;
  static constexpr int64_t RefreshViewTypeBoth = 3;
  // The view kinds and statuses of setView().
  static constexpr int64_t RefreshViewKindHeader = 1;
  static constexpr int64_t RefreshViewKindFooter = 2;
  static constexpr int64_t RefreshStatusIdle = 1;
  static constexpr int64_t RefreshStatusPulling = 2;
  static constexpr int64_t RefreshStatusRefreshing = 3;
  static constexpr int64_t RefreshStatusNoMoreData = 4;

  // Builds the table. The delegate, when given, is set before the header
  // and footer are attached, so a table made with refreshNow (view type 1
  // or 3) hands its first head refresh to it during creation.
  static std::shared_ptr<VXRefreshTableView> create(const platform::Rect& frame, platform::TableViewStyle style,
                                                    bool refreshNow, int64_t refreshViewType,
                                                    std::weak_ptr<platform::TableViewDelegate> delegate = {});

  // The footer's automatic refresh once a fifth of it has scrolled into
  // view (false without a footer).
  bool automaticallyRefresh() const;
  void setAutomaticallyRefresh(bool on);

  // Each does nothing when the table lacks that component.
  void hiddenHeader();
  void showHeader();
  void hiddenFooter();
  void showFooter();
  void startHeadRefresh();
  void endHeadRefresh();
  // No screen calls it.
  void startFootRefresh();
  void endFootFefresh();

  // The text the header (kind 1) or the footer (kind 2) shows in a status:
  // header idle, pulling, refreshing; footer idle (its tap-to-load title),
  // refreshing, no more data. Other pairs change nothing.
  void setView(int64_t viewKind, const std::string& text, int64_t status);

  struct Token {
    explicit Token() = default;
  };
  VXRefreshTableView(Token, const platform::Rect& frame, platform::TableViewStyle style);
};
