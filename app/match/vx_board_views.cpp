/*
 * Builds the three board pages and carries the loaded records into their tables. Each create goes
 * through build, which constructs the board, attaches header and table, registers the cell class
 * and only then starts the load. A reply is appended to the board's own array and a table reload
 * is queued; the table then asks the board for the row count and for cells, which are filled from
 * that same array. The boards differ in record type, cell class, header titles and service call,
 * and share the rest through VXBoardView.
 */
#include "app/match/vx_board_views.h"

#include "app/data/board.h"
#include "app/data/sports_resource.h"
#include "platform/foundation/environment.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/toast.h"

using platform::IndexPath;
using platform::Rect;

namespace {

// Headers are laid out from the same screen width as the cells, which is what keeps titles above
// their columns.
double boardViewScreenWidth() { return platform::Screen::mainScreen().width; }

// Gives null when the table has no cell for the identifier or the cell is of another class, so
// Cell must be the class that create passed to build. Callers check for null before filling the
// cell.
template <typename Cell>
std::shared_ptr<Cell> dequeueBoardCell(platform::TableView& table, const char* identifier) {
  auto cell = std::dynamic_pointer_cast<Cell>(table.dequeueReusableCellWithIdentifier(identifier));
  if (cell) cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  return cell;
}

template <typename Record>
std::shared_ptr<Record> boardRecordAt(const std::vector<std::shared_ptr<Record>>& rows, const IndexPath& indexPath) {
  const auto row = static_cast<size_t>(indexPath.row);
  // The sign is tested on the original value, since a negative row cast to size_t becomes a huge
  // number. Rows outside the array give null, which setItem accepts.
  return indexPath.row >= 0 && row < rows.size() ? rows[row] : nullptr;
}

}  // namespace

// The height starts at 0; layoutSubviews fits the header and table once the view gets its real
// size.
VXBoardView::VXBoardView(std::string menuId)
    : platform::View(Rect(0, 0, boardViewScreenWidth(), 0)), menuId_(std::move(menuId)) {}

// Kept out of the constructor because createHeaderView is virtual and the table needs weak
// pointers to an already shared board. It must run once, before any layout: headerView_ and mTB_
// are null until then, and a second run would add another header and table. The board owns the
// table, so strong pointers back to it would keep both alive for good.
void VXBoardView::attach(const std::shared_ptr<VXBoardView>& self) {
  headerView_ = createHeaderView();
  addSubview(headerView_);
  mTB_ = std::make_shared<platform::TableView>(Rect(0, kHeaderHeight, frame().size.width, 0));
  mTB_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(self));
  mTB_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(self));
  // An empty footer: no lines below the last row.
  mTB_->setTableFooterView(std::make_shared<platform::View>());
  addSubview(mTB_);
}

void VXBoardView::layoutSubviews() {
  const platform::Size size = bounds().size;
  headerView_->setFrame(Rect(0, 0, size.width, kHeaderHeight));
  // A height of 400 leaves 370 for the table; one under 30, such as the initial 0, gives 0 instead
  // of a negative height.
  mTB_->setFrame(Rect(0, kHeaderHeight, size.width, std::max(0.0, size.height - kHeaderHeight)));
}

double VXBoardView::tableViewHeightForRowAtIndexPath(platform::TableView&, const IndexPath&) { return kRowHeight; }

std::shared_ptr<platform::View> VXBoardView::makeHeader(const std::vector<HeaderTitle>& titles) {
  const double width = boardViewScreenWidth();
  auto header = std::make_shared<platform::View>(Rect(0, 0, width, kHeaderHeight));
  header->setBackgroundColor(platform::Color::whiteColor());
  for (const auto& title : titles) {
    // Titles are one point shorter than the header, leaving its last point, from y 29 to 30, to
    // the line added below.
    auto label = std::make_shared<platform::Label>(Rect(title.column.x, 0, title.column.width, kHeaderHeight - 1));
    label->setText(title.text);
    label->setFont(platform::Font::systemFontOfSize(12));
    label->setTextAlignment(title.centred ? platform::TextAlignment::Center : platform::TextAlignment::Left);
    header->addSubview(label);
  }
  auto line = std::make_shared<platform::View>(Rect(0, kHeaderHeight - 1, width, 1));
  line->setBackgroundColor(platform::Color::colorWithWhite(0.83f, 1));
  header->addSubview(line);
  return header;
}

// The queued block holds the board weakly, so a waiting reload neither keeps a closed page alive
// nor touches it. The downcast is sound because the pointer was taken from this VXBoardView.
void VXBoardView::reloadSoon() {
  std::weak_ptr<platform::View> weak = weak_from_this();
  platform::RunLoop::main().async([weak] {
    if (auto self = std::static_pointer_cast<VXBoardView>(weak.lock())) self->mTB_->reloadData();
  });
}

// ----------------------------------------------------------------- standings

std::shared_ptr<VXScoreboardView> VXScoreboardView::create(const std::string& eventId) {
  // The cell class named here is registered under kCellIdentifier and must match the one
  // tableViewCellForRowAtIndexPath dequeues.
  return build<VXScoreboardView, VXScoreTableViewCell>(eventId);
}

std::shared_ptr<platform::View> VXScoreboardView::createHeaderView() {
  const auto c = VXStandingsColumns::forWidth(boardViewScreenWidth());
  // The team title starts where the logos do.
  const VXBoardColumn team{c.logo.x, c.played.x - c.logo.x};
  return makeHeader({{"排行", c.rank, true},
                     {"球队", team, false},
                     {"场次", c.played, true},
                     {"胜/平/负", c.record, true},
                     {"净胜球", c.goalDifference, true},
                     {"积分", c.points, true}});
}

// Needs a board owned by a shared_ptr, as create makes it, because of shared_from_this. Rows are
// appended and never cleared, so a second call with the same reply would list each team twice.
void VXScoreboardView::getScoreboardData() {
  platform::ProgressOverlay::showOnView(*this, true);
  std::weak_ptr<VXScoreboardView> weak = std::static_pointer_cast<VXScoreboardView>(shared_from_this());
  SportsResource::sharedResource()->matchService()->scoreboardWithMatchID(
      menuId(),
      [weak](const std::optional<SportsList<ScoreBoard>>& rows) {
        auto self = weak.lock();
        if (!self) return;
        // The reload waits for the next turn, after the overlay is gone.
        self->appendRows(self->scoreArray_, rows);
        platform::ProgressOverlay::hideForView(*self, true);
      },
      [weak](SportsServiceErrorCode) {
        // On failure scoreArray_ stays as it was and no reload is queued. If the page is gone, the
        // toast is skipped too.
        auto self = weak.lock();
        if (!self) return;
        platform::ProgressOverlay::hideForView(*self, true);
        platform::Toast::show(kFailureToast);
      });
}

int64_t VXScoreboardView::tableViewNumberOfRowsInSection(platform::TableView&, int64_t) {
  return static_cast<int64_t>(scoreArray_.size());
}

std::shared_ptr<platform::TableViewCell> VXScoreboardView::tableViewCellForRowAtIndexPath(platform::TableView& table,
                                                                                         const IndexPath& indexPath) {
  auto cell = dequeueBoardCell<VXScoreTableViewCell>(table, kCellIdentifier);
  if (cell) cell->setItem(boardRecordAt(scoreArray_, indexPath));
  return cell;
}

// ------------------------------------------------------------------- scorers

std::shared_ptr<VXShooterboardView> VXShooterboardView::create(const std::string& eventId) {
  return build<VXShooterboardView, VXShooterBoardCell>(eventId);
}

std::shared_ptr<platform::View> VXShooterboardView::createHeaderView() {
  const auto c = VXPlayerColumns::forWidth(boardViewScreenWidth());
  // The last title gets 70 points, ten more than its column, and still ends 6 short of the right
  // edge: at width 320 it runs from 244 to 314.
  return makeHeader({{"排行", c.rank, true},
                     {"球员", {c.player.x, 30}, false},
                     {"球队", c.team, false},
                     {"进球(点球)", {c.record.x, 70}, true}});
}

// No overlay is shown here, so a failure has nothing to undo and the error handler can be null.
void VXShooterboardView::getShooterboardData() {
  std::weak_ptr<VXShooterboardView> weak = std::static_pointer_cast<VXShooterboardView>(shared_from_this());
  SportsResource::sharedResource()->matchService()->shooterboardWithMatchID(
      menuId(),
      [weak](const std::optional<SportsList<ShooterBoard>>& rows) {
        if (auto self = weak.lock()) self->appendRows(self->shooterArray_, rows);
      },
      nullptr);
}

int64_t VXShooterboardView::tableViewNumberOfRowsInSection(platform::TableView&, int64_t) {
  return static_cast<int64_t>(shooterArray_.size());
}

std::shared_ptr<platform::TableViewCell> VXShooterboardView::tableViewCellForRowAtIndexPath(platform::TableView& table,
                                                                                           const IndexPath& indexPath) {
  auto cell = dequeueBoardCell<VXShooterBoardCell>(table, kCellIdentifier);
  // The record is looked up afresh for each request, so a reused cell takes on the row now asked
  // for.
  if (cell) cell->setItem(boardRecordAt(shooterArray_, indexPath));
  return cell;
}

// ------------------------------------------------------------------- assists

std::shared_ptr<VXAssistboardView> VXAssistboardView::create(const std::string& eventId) {
  return build<VXAssistboardView, VXAssistBoardCell>(eventId);
}

std::shared_ptr<platform::View> VXAssistboardView::createHeaderView() {
  const auto c = VXPlayerColumns::forWidth(boardViewScreenWidth());
  return makeHeader({{"排行", c.rank, true},
                     {"球员", {c.player.x, 30}, false},
                     {"球队", c.team, false},
                     {"助攻", {c.record.x, 70}, true}});
}

// Same path as the scorers: the reply is dropped if the board has gone, otherwise appended to
// assistArray_ and followed by a queued reload.
void VXAssistboardView::getScoreboardData() {
  std::weak_ptr<VXAssistboardView> weak = std::static_pointer_cast<VXAssistboardView>(shared_from_this());
  SportsResource::sharedResource()->matchService()->assistsboardWithMatchID(
      menuId(),
      [weak](const std::optional<SportsList<AssistsBoard>>& rows) {
        if (auto self = weak.lock()) self->appendRows(self->assistArray_, rows);
      },
      nullptr);
}

int64_t VXAssistboardView::tableViewNumberOfRowsInSection(platform::TableView&, int64_t) {
  // Rows count as soon as they are appended, one main loop turn before the reload that shows them.
  return static_cast<int64_t>(assistArray_.size());
}

std::shared_ptr<platform::TableViewCell> VXAssistboardView::tableViewCellForRowAtIndexPath(platform::TableView& table,
                                                                                          const IndexPath& indexPath) {
  auto cell = dequeueBoardCell<VXAssistBoardCell>(table, kCellIdentifier);
  if (cell) cell->setItem(boardRecordAt(assistArray_, indexPath));
  return cell;
}
