/*
 * Funnels simulated typing, pasting, deleting and return through one edit routine, which demands
 * first responder status, asks the delegate, changes the text and then reports it. Each simulated
 * key press takes its range from the selection the previous edit left.
 */
#include "platform/ui/text_view.h"

#include "platform/foundation/notification_center.h"

namespace platform {

bool TextView::shouldBecomeFirstResponder() {
  auto d = delegate();
  return !d || d->textViewShouldBeginEditing(*this);
}

bool TextView::shouldResignFirstResponder() {
  auto d = delegate();
  return !d || d->textViewShouldEndEditing(*this);
}

void TextView::touchesBegan(const Touch& touch) {
  (void)touch;
  becomeFirstResponder();
}

bool TextView::edit(const Range& range, const std::string& replacement) {
  if (!isFirstResponder()) return false;
  // Keeps the view alive if a delegate callback drops the last outside reference; the notification
  // needs it too.
  auto self = std::static_pointer_cast<TextView>(shared_from_this());
  if (auto d = delegate(); d && !d->textViewShouldChangeTextInRange(*this, range, replacement)) return false;
  editable_.replace(range, replacement);
  // The delegate is fetched anew for each callback, since the one before may have cleared it.
  if (auto d = delegate()) d->textViewDidChangeSelection(*this);
  if (auto d = delegate()) d->textViewDidChange(*this);
  NotificationCenter::defaultCenter().postNotificationName(kTextDidChangeNotification, self);
  return true;
}

bool TextView::simulateType(const std::string& text) {
  if (!isFirstResponder()) return false;
  bool all = true;
  // edit stands left of &&, so one refused press does not stop the later ones.
  for (const auto& press : keyPressesForText(text)) all = edit(editable_.selectedRange(), press) && all;
  return all;
}

bool TextView::simulatePaste(const std::string& text) { return edit(editable_.selectedRange(), text); }

bool TextView::simulateDeleteBackward() {
  const auto range = editable_.deletionRange();
  return range && edit(*range, "");
}

bool TextView::simulateReturn() { return isReturnKeyEnabled() && edit(editable_.selectedRange(), "\n"); }

}  // namespace platform
