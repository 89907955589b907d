/*
 * Keeps the list of alerts on screen and carries a tap through to the delegate. An alert counts as
 * visible exactly while it is on that list, which also owns it.
 */
#include "platform/ui/alert_view.h"

#include <algorithm>

namespace platform {
namespace {
// Main thread only, like every view.
std::vector<std::shared_ptr<AlertView>>& shown() {
  // Never freed, so alerts are not destroyed during the program's exit.
  static auto* list = new std::vector<std::shared_ptr<AlertView>>();
  return *list;
}
}  // namespace

AlertView::AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
                     std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles)
    : title_(std::move(title)),
      message_(std::move(message)),
      delegate_(std::move(delegate)),
      hasCancel_(!cancelButtonTitle.empty()) {
  if (hasCancel_) buttons_.push_back(std::move(cancelButtonTitle));
  for (auto& t : otherButtonTitles) buttons_.push_back(std::move(t));
}

std::string AlertView::buttonTitleAtIndex(int64_t index) const {
  if (index < 0 || index >= numberOfButtons()) return "";
  return buttons_[static_cast<size_t>(index)];
}

bool AlertView::isVisible() const {
  const auto& list = shown();
  return std::any_of(list.begin(), list.end(), [this](const auto& a) { return a.get() == this; });
}

void AlertView::show() {
  // Gives null for an alert no shared pointer owns, where shared_from_this() would throw; such an
  // alert is not shown.
  auto self = weak_from_this().lock();  // alerts live in shared pointers
  if (!self || isVisible()) return;
  shown().push_back(self);
}

void AlertView::dismiss(int64_t buttonIndex) {
  if (!isVisible()) return;
  // The list may hold the last reference, so this one keeps the alert alive through the delegate's
  // call. The alert leaves the list first, so the delegate already finds it not visible.
  auto keep = shared_from_this();
  auto& list = shown();
  list.erase(std::remove(list.begin(), list.end(), keep), list.end());
  if (auto d = delegate_.lock()) d->alertViewDidDismissWithButtonIndex(*this, buttonIndex);
}

bool AlertView::tapButtonAtIndex(int64_t buttonIndex) {
  if (!isVisible() || buttonIndex < 0 || buttonIndex >= numberOfButtons()) return false;
  auto keep = shared_from_this();
  if (auto d = delegate_.lock()) d->alertViewClickedButtonAtIndex(*this, buttonIndex);
  // If the delegate's click handler already took the alert off the list, this returns without
  // telling it again.
  dismiss(buttonIndex);
  return true;
}

std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlerts() { return shown(); }

void AlertView::dismissAllForTesting() { shown().clear(); }

}  // namespace platform
