#pragma once
// The three pages of the competition boards: standings (VXScoreboardView),
// top scorers (VXShooterboardView) and top assists (VXAssistboardView) of
// one competition. Each is a table of 44-point rows under a fixed 30-point
// header row, and loads its rows once, from the match service, as it is
// created; nothing loads them again. A standings load shows the progress
// overlay while it runs and the toast "积分榜数据请求失败" when it fails; the
// other two fail silently and keep their header only. Replies that come
// after the page has gone change nothing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/match/vx_board_cells.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view.h"

class AssistsBoard;
class ScoreBoard;
class ShooterBoard;

class VXBoardView : public platform::View, public platform::TableViewDataSource, public platform::TableViewDelegate {
 public:
  static constexpr double kHeaderHeight = 30;
  static constexpr double kRowHeight = 44;

  explicit VXBoardView(std::string menuId);

  // The competition id the rows are asked for.
  const std::string& menuId() const { return menuId_; }
  const std::shared_ptr<platform::TableView>& mTB() const { return mTB_; }
  const std::shared_ptr<platform::View>& headerView() const { return headerView_; }

  // The header row: 30 high, white, a hairline at its foot.
  virtual std::shared_ptr<platform::View> createHeaderView() = 0;

  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  void layoutSubviews() override;

 protected:
  // Builds a board of class Board with rows of class Cell and starts its
  // load.
  template <typename Board, typename Cell>
  static std::shared_ptr<Board> build(const std::string& menuId) {
    auto board = std::make_shared<Board>(menuId);
    board->attach(board);
    board->mTB()->template registerClass<Cell>(Board::kCellIdentifier);
    static_cast<VXBoardView&>(*board).startLoading();
    return board;
  }
  virtual void startLoading() = 0;
  struct HeaderTitle {
    std::string text;
    VXBoardColumn column;
    bool centred;
  };
  // A header row with the titles in their columns.
  static std::shared_ptr<platform::View> makeHeader(const std::vector<HeaderTitle>& titles);
  // Appends a reply's rows and reloads the table on the next turn of the
  // main loop.
  template <typename Record>
  void appendRows(std::vector<std::shared_ptr<Record>>& list, const std::optional<std::vector<std::shared_ptr<Record>>>& rows) {
    if (rows) list.insert(list.end(), rows->begin(), rows->end());
    reloadSoon();
  }

 private:
  void attach(const std::shared_ptr<VXBoardView>& self);
  void reloadSoon();

  std::string menuId_;
  std::shared_ptr<platform::View> headerView_;
  std::shared_ptr<platform::TableView> mTB_;
};

class VXScoreboardView : public VXBoardView {
 public:
  static constexpr const char* kCellIdentifier = "scoreCell";
  static inline const char* const kFailureToast = "积分榜数据请求失败";

  // initWithEventId
  static std::shared_ptr<VXScoreboardView> create(const std::string& eventId);
  using VXBoardView::VXBoardView;

  const std::vector<std::shared_ptr<ScoreBoard>>& scoreArray() const { return scoreArray_; }
  void getScoreboardData();

  std::shared_ptr<platform::View> createHeaderView() override;
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;

 protected:
  void startLoading() override { getScoreboardData(); }

 private:
  std::vector<std::shared_ptr<ScoreBoard>> scoreArray_;
};

class VXShooterboardView : public VXBoardView {
 public:
  static constexpr const char* kCellIdentifier = "shooterCell";

  static std::shared_ptr<VXShooterboardView> create(const std::string& eventId);
  using VXBoardView::VXBoardView;

  const std::vector<std::shared_ptr<ShooterBoard>>& shooterArray() const { return shooterArray_; }
  void getShooterboardData();

  std::shared_ptr<platform::View> createHeaderView() override;
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;

 protected:
  void startLoading() override { getShooterboardData(); }

 private:
  std::vector<std::shared_ptr<ShooterBoard>> shooterArray_;
};

class VXAssistboardView : public VXBoardView {
 public:
  static constexpr const char* kCellIdentifier = "assistCell";

  static std::shared_ptr<VXAssistboardView> create(const std::string& eventId);
  using VXBoardView::VXBoardView;

  const std::vector<std::shared_ptr<AssistsBoard>>& assistArray() const { return assistArray_; }
  // Loads the assists (the name is the standings' one).
  void getScoreboardData();

  std::shared_ptr<platform::View> createHeaderView() override;
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;

 protected:
  void startLoading() override { getScoreboardData(); }

 private:
  std::vector<std::shared_ptr<AssistsBoard>> assistArray_;
};
