#include "app/shell/app_walk.h"

#include "app/data/news.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/playback/vx_player.h"
#include "app/shell/app_delegate.h"
#include "app/shell/vx_tabbar_controller.h"
#include "app/views/vx_collection_cell_status.h"
#include "app/views/vx_content_view.h"
#include "app/views/vx_utities_method.h"
#include "app/views/vx_view_controller.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/view_description.h"

namespace {

// How often the walk looks again at what it waits for.
constexpr double kPollSeconds = 0.5;
// Lets the back button's animation end before the next tab is selected.
constexpr double kBackSeconds = 0.5;

// The list shown on screen: the first content view in the window that is
// not hidden, depth first.
std::shared_ptr<VXContentView> shownContentView(const std::shared_ptr<platform::View>& view) {
  if (!view || view->isHidden()) return nullptr;
  if (auto content = std::dynamic_pointer_cast<VXContentView>(view)) return content;
  for (const auto& subview : view->subviews()) {
    if (auto found = shownContentView(subview)) return found;
  }
  return nullptr;
}

// The name of an item worth opening: a match that can be watched, or a
// news item; nothing for any other row.
std::optional<std::string> openableItemName(const VXRowModel& row) {
  if (auto match = matchOfRow(row)) {
    if (VXMatchDetailController::wantsPlayerAtAppearance(*match)) return match->name().value_or("");
    return std::nullopt;
  }
  if (const auto* news = std::any_cast<std::shared_ptr<NewsDescriptor>>(&row); news && *news) {
    return (*news)->title().value_or("");
  }
  return std::nullopt;
}

class Walk : public std::enable_shared_from_this<Walk> {
 public:
  Walk(std::weak_ptr<AppDelegate> delegate, double dwellSeconds, std::function<void(const TabWalkPage&)> print,
       std::function<void()> done)
      : delegate_(std::move(delegate)), dwell_(dwellSeconds), print_(std::move(print)), done_(std::move(done)) {}

  void tab(int64_t index) {
    auto delegate = delegate_.lock();
    auto tabs = delegate ? delegate->tabbarC() : nullptr;
    if (!tabs || index >= static_cast<int64_t>(tabs->viewControllers().size())) return finish();
    page_ = TabWalkPage();
    page_.index = index;
    const auto& titles = tabs->titleArray();
    if (index < static_cast<int64_t>(titles.size())) page_.title = titles[static_cast<size_t>(index)];
    delegate->selectedViewController(index);
    later(dwell_, [](Walk& walk) {
      walk.waitUntil(&Walk::listLoaded, kListWaitSeconds, [](Walk& walk) {
        if (!walk.printWindow(TabWalkPage::Kind::Tab)) return;
        walk.openItem();
      });
    });
  }

 private:
  // Runs next once ready holds, looking again every kPollSeconds, or once
  // bound seconds have passed without it.
  void waitUntil(bool (Walk::*ready)() const, double bound, std::function<void(Walk&)> next, double waited = 0) {
    if (waited < bound && !(this->*ready)()) {
      later(kPollSeconds, [ready, bound, next = std::move(next), waited](Walk& walk) {
        walk.waitUntil(ready, bound, next, waited + kPollSeconds);
      });
      return;
    }
    next(*this);
  }

  // The tab shows no list, or its shown list has had its first answer and
  // loads nothing now. A list whose page is not there yet (its menus have
  // not come) is still loading.
  bool listLoaded() const {
    auto delegate = delegate_.lock();
    auto window = delegate ? delegate->window() : nullptr;
    if (!window) return true;
    window->layoutIfNeeded();
    auto content = shownContentView(window);
    if (!content) return true;
    auto page = content->shownPage();
    if (!page) return false;
    auto list = page->status() ? page->status()->flag() : nullptr;
    return !page->isHeaderRefresh() && (!list || list->hasRefresh());
  }

  // Taps the first row of the shown list worth opening; else the next tab.
  void openItem() {
    auto delegate = delegate_.lock();
    auto content = delegate && delegate->window() ? shownContentView(delegate->window()) : nullptr;
    auto page = content ? content->shownPage() : nullptr;
    if (page && page->mTb()) {
      platform::TableView& table = *page->mTb();
      for (int64_t section = 0; section < page->numberOfSectionsInTableView(table); ++section) {
        for (int64_t row = 0; row < page->tableViewNumberOfRowsInSection(table, section); ++row) {
          const platform::IndexPath path{section, row};
          const VXRowModel* model = page->modelAtIndexPath(path);
          const std::optional<std::string> name = model ? openableItemName(*model) : std::nullopt;
          if (!name) continue;
          page_.detail = *name;
          page->didSelectedIndexPatch(path);
          later(dwell_, [](Walk& walk) {
            walk.waitUntil(&Walk::playsOrHasNoPlayer, kPlayerWaitSeconds, [](Walk& walk) { walk.showOpened(); });
          });
          return;
        }
      }
    }
    tab(page_.index + 1);
  }

  // The opened screen's player; nothing when it has none.
  std::shared_ptr<VXPlayer> openedPlayer() const {
    auto screen = std::dynamic_pointer_cast<VXMatchDetailController>(openedScreen());
    return screen ? std::dynamic_pointer_cast<VXPlayer>(screen->player()) : nullptr;
  }

  std::shared_ptr<platform::ViewController> openedScreen() const {
    auto delegate = delegate_.lock();
    auto tabs = delegate ? delegate->tabbarC() : nullptr;
    auto navigation =
        tabs ? std::dynamic_pointer_cast<platform::NavigationController>(tabs->selectedViewController()) : nullptr;
    return navigation ? navigation->topViewController() : nullptr;
  }

  bool playsOrHasNoPlayer() const {
    auto player = openedPlayer();
    const auto core = player ? player->JDPlayer() : nullptr;
    return !player || (core && core->isPlaying() && core->currentPlaybackTime() > 0);
  }

  // Prints the opened screen, then its player's position, or goes back.
  void showOpened() {
    if (!printWindow(TabWalkPage::Kind::Detail)) return;
    if (openedPlayer()) return sample(0);
    back();
  }

  void sample(int count) {
    TabWalkPage line = page_;
    line.kind = TabWalkPage::Kind::Player;
    auto player = openedPlayer();
    const auto core = player ? player->JDPlayer() : nullptr;
    if (core) {
      line.text = VXUtitiesMethod::totalTimeText(core->currentPlaybackTime()) + " / " +
                  VXUtitiesMethod::totalTimeText(core->duration()) + (core->isPlaying() ? ", playing" : ", paused");
    } else {
      line.text = "gone";
    }
    if (print_) print_(line);
    if (count + 1 < kPlayerSamples) {
      later(kPlayerSampleSeconds, [count](Walk& walk) { walk.sample(count + 1); });
    } else {
      back();
    }
  }

  void back() {
    if (auto screen = std::dynamic_pointer_cast<VXViewController>(openedScreen())) screen->backBtnAction();
    later(kBackSeconds, [](Walk& walk) { walk.tab(walk.page_.index + 1); });
  }

  // Prints the window; false (and the walk is over) when the application
  // has gone.
  bool printWindow(TabWalkPage::Kind kind) {
    auto delegate = delegate_.lock();
    if (!delegate || !delegate->window()) {
      finish();
      return false;
    }
    TabWalkPage page = page_;
    page.kind = kind;
    if (kind == TabWalkPage::Kind::Tab) page.detail.clear();
    delegate->window()->layoutIfNeeded();
    page.text = platform::describeViewTree(*delegate->window());
    if (print_) print_(page);
    return true;
  }

  void later(double seconds, std::function<void(Walk&)> step) {
    platform::RunLoop::main().after(seconds, [self = shared_from_this(), step = std::move(step)] { step(*self); });
  }

  void finish() {
    if (done_) done_();
  }

  std::weak_ptr<AppDelegate> delegate_;
  double dwell_;
  std::function<void(const TabWalkPage&)> print_;
  std::function<void()> done_;
  TabWalkPage page_;
};

}  // namespace

void walkTabs(const std::shared_ptr<AppDelegate>& delegate, double dwellSeconds,
              std::function<void(const TabWalkPage&)> print, std::function<void()> done) {
  std::make_shared<Walk>(delegate, dwellSeconds, std::move(print), std::move(done))->tab(0);
}

std::string formatTabWalkPage(const TabWalkPage& page) {
  if (page.kind == TabWalkPage::Kind::Player) return "player " + page.text + "\n";
  std::string text = "=== tab " + std::to_string(page.index) + ": " + page.title;
  if (page.kind == TabWalkPage::Kind::Detail) text += " > " + page.detail;
  text += " ===\n" + page.text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}
