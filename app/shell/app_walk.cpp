#include "app/shell/app_walk.h"

#include "app/shell/app_delegate.h"
#include "app/shell/vx_tabbar_controller.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/view_description.h"

namespace {

void walkFrom(std::weak_ptr<AppDelegate> weak, int64_t index, double dwellSeconds,
              std::function<void(const TabWalkPage&)> print, std::function<void()> done) {
  auto delegate = weak.lock();
  auto tabs = delegate ? delegate->tabbarC() : nullptr;
  if (!tabs || index >= static_cast<int64_t>(tabs->viewControllers().size())) {
    if (done) done();
    return;
  }
  delegate->selectedViewController(index);
  platform::RunLoop::main().after(dwellSeconds, [weak, index, dwellSeconds, print, done] {
    auto self = weak.lock();
    if (!self || !self->window()) {
      if (done) done();
      return;
    }
    TabWalkPage page;
    page.index = index;
    const auto& titles = self->tabbarC()->titleArray();
    if (index < static_cast<int64_t>(titles.size())) page.title = titles[static_cast<size_t>(index)];
    self->window()->layoutIfNeeded();
    page.text = platform::describeViewTree(*self->window());
    if (print) print(page);
    walkFrom(weak, index + 1, dwellSeconds, print, done);
  });
}

}  // namespace

void walkTabs(const std::shared_ptr<AppDelegate>& delegate, double dwellSeconds,
              std::function<void(const TabWalkPage&)> print, std::function<void()> done) {
  walkFrom(delegate, 0, dwellSeconds, std::move(print), std::move(done));
}

std::string formatTabWalkPage(const TabWalkPage& page) {
  std::string text = "=== tab " + std::to_string(page.index) + ": " + page.title + " ===\n" + page.text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}
