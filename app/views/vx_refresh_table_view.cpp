/*
 * Assembles a table with optional refresh components and routes their refreshing events to the
 * table's delegate. Everything is wired in create: delegate first, then header and footer, then
 * the optional first refresh. From there a gesture runs the component's block, which calls the
 * owner, and the component stays refreshing until the owner calls the matching end method. The
 * remaining methods look the component up on each call and do nothing when it is absent.
 */
#include "app/views/vx_refresh_table_view.h"

#include <cstdio>
#include <vector>

#include "platform/ui/refresh_control.h"

namespace {

// Loads the animation frames in numeric order. A name such as "Loading016" takes 10 characters
// plus the terminator, which fits the 16-byte buffer. An image that can't be found is skipped, so
// the result may hold fewer than 16 frames or none.
std::vector<std::shared_ptr<platform::Image>> loadingFrames() {
  std::vector<std::shared_ptr<platform::Image>> frames;
  for (int i = 1; i <= 16; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Loading%03d", i);
    if (auto image = platform::Image::imageNamed(name)) frames.push_back(image);
  }
  return frames;
}

}  // namespace

VXRefreshTableView::VXRefreshTableView(Token, const platform::Rect& frame, platform::TableViewStyle style)
    : platform::TableView(frame, style) {}

std::shared_ptr<VXRefreshTableView> VXRefreshTableView::create(const platform::Rect& frame,
                                                               platform::TableViewStyle style, bool refreshNow,
                                                               int64_t refreshViewType,
                                                               std::weak_ptr<platform::TableViewDelegate> delegate) {
  auto table = std::make_shared<VXRefreshTableView>(Token{}, frame, style);
  table->setTableFooterView(std::make_shared<platform::View>());
  table->setSeparatorInset(platform::EdgeInsets{});
  if (!delegate.expired()) table->setDelegate(delegate);

  // The table owns its header and footer, and they own their blocks; a strong capture there would
  // be a cycle that never frees the table.
  std::weak_ptr<VXRefreshTableView> weak = table;
  const auto frames = loadingFrames();
  // The outer lambda may capture by reference because it runs only inside create. The refreshing
  // block outlives create, so it takes its own copy of the weak pointer.
  const auto attachHeader = [&] {
    auto header = platform::RefreshHeader::headerWithRefreshingBlock([weak] {
      auto self = weak.lock();
      if (!self) return;
      // The delegate is looked up at each refresh, so one set after creation is used too. The cast
      // gives null both for no delegate and for one without the refresh protocol, and then the
      // header is ended here, since nobody else would end it.
      if (auto owner = std::dynamic_pointer_cast<VXRefreshTableViewDelegate>(self->delegate())) {
        owner->startHeadRefreshToDo(*self);
      } else if (auto h = self->refreshHeader()) {
        h->endRefreshing();
      }
    });
    header->setImages(frames, platform::RefreshHeaderState::Refreshing);
    header->setImages(frames, platform::RefreshHeaderState::Pulling);
    header->stateLabel()->setHidden(true);
    header->lastUpdatedTimeLabel()->setHidden(true);
    table->setRefreshHeader(header);
  };
  const auto attachFooter = [&] {
    // Works as the header's block does, with the footer's callback and its own end call.
    auto footer = platform::RefreshFooter::footerWithRefreshingBlock([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto owner = std::dynamic_pointer_cast<VXRefreshTableViewDelegate>(self->delegate())) {
        owner->startFootRefreshToDo(*self);
      } else if (auto f = self->refreshFooter()) {
        f->endRefreshing();
      }
    });
    footer->setImages(frames, platform::RefreshFooterState::Refreshing);
    footer->stateLabel()->setHidden(true);
    // Automatic loading triggers once 20% of the footer is visible; for a footer 50 points high
    // that would be 10 points.
    footer->setTriggerAutomaticallyRefreshPercent(0.2);
    footer->setTitle("", platform::RefreshFooterState::Idle);
    table->setRefreshFooter(footer);
    footer->setHidden(true);
  };

  switch (refreshViewType) {
    case RefreshViewTypeBoth:
      attachHeader();
      attachFooter();
      break;
    case RefreshViewTypeFooter:
      attachFooter();
      break;
    case RefreshViewTypeHeader:
      attachHeader();
      break;
    default:
      break;
  }
  // Must come after the switch, because startHeadRefresh needs the attached header. With a
  // footer-only or unknown type, refreshNow has no effect.
  if (refreshNow && (refreshViewType == RefreshViewTypeHeader || refreshViewType == RefreshViewTypeBoth)) {
    table->startHeadRefresh();
  }
  return table;
}

bool VXRefreshTableView::automaticallyRefresh() const {
  auto footer = refreshFooter();
  return footer && footer->isAutomaticallyRefresh();
}

// Without a footer the setting is dropped, not remembered, and automaticallyRefresh keeps
// answering false.
void VXRefreshTableView::setAutomaticallyRefresh(bool on) {
  if (auto footer = refreshFooter()) footer->setAutomaticallyRefresh(on);
}

void VXRefreshTableView::hiddenHeader() {
  if (auto header = refreshHeader()) header->setHidden(true);
}

void VXRefreshTableView::showHeader() {
  if (auto header = refreshHeader()) header->setHidden(false);
}

void VXRefreshTableView::hiddenFooter() {
  if (auto footer = refreshFooter()) footer->setHidden(true);
}

void VXRefreshTableView::showFooter() {
  if (auto footer = refreshFooter()) footer->setHidden(false);
}

void VXRefreshTableView::startHeadRefresh() {
  if (auto header = refreshHeader()) header->beginRefreshing();
}

void VXRefreshTableView::endHeadRefresh() {
  if (auto header = refreshHeader()) header->endRefreshing();
}

void VXRefreshTableView::startFootRefresh() {
  if (auto footer = refreshFooter()) footer->beginRefreshing();
}

void VXRefreshTableView::endFootFefresh() {
  if (auto footer = refreshFooter()) footer->endRefreshing();
}

// Translates the table's own kind and status numbers into the component's state. The two switches
// differ: only the header takes pulling and only the footer takes no-more-data. For example, (2,
// "x", 4) sets the footer's no-more-data title, while (1, "x", 4) falls to default and is ignored.
void VXRefreshTableView::setView(int64_t viewKind, const std::string& text, int64_t status) {
  using platform::RefreshFooterState;
  using platform::RefreshHeaderState;
  if (viewKind == RefreshViewKindHeader) {
    auto header = refreshHeader();
    if (!header) return;
    switch (status) {
      case RefreshStatusIdle:
        header->setTitle(text, RefreshHeaderState::Idle);
        break;
      case RefreshStatusPulling:
        header->setTitle(text, RefreshHeaderState::Pulling);
        break;
      case RefreshStatusRefreshing:
        header->setTitle(text, RefreshHeaderState::Refreshing);
        break;
      default:
        break;
    }
  } else if (viewKind == RefreshViewKindFooter) {
    auto footer = refreshFooter();
    if (!footer) return;
    switch (status) {
      case RefreshStatusIdle:
        footer->setTitle(text, RefreshFooterState::Idle);
        break;
      case RefreshStatusRefreshing:
        footer->setTitle(text, RefreshFooterState::Refreshing);
        break;
      case RefreshStatusNoMoreData:
        footer->setTitle(text, RefreshFooterState::NoMoreData);
        break;
      default:
        break;
    }
  }
}
