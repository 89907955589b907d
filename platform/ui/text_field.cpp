/*
 * Carries out a text field's edits and places its left view. Typing, pasting and deleting all end
 * in one edit step, which requires the first responder role, asks the delegate, changes the text
 * and then posts the notification, so observers read the new text. The return key only asks the
 * delegate and leaves the text alone.
 */
#include "platform/ui/text_field.h"

#include "platform/foundation/notification_center.h"

namespace platform {

void TextField::setLeftView(const std::shared_ptr<View>& view) {
  // A view that has since moved to another parent is left where it is.
  if (leftView_ && leftView_->superview().get() == this) leftView_->removeFromSuperview();
  leftView_ = view;
  if (leftView_) addSubview(leftView_);
  setNeedsLayout();
}

bool TextField::shown(TextFieldViewMode mode) const {
  switch (mode) {
    case TextFieldViewMode::Never: return false;
    case TextFieldViewMode::WhileEditing: return isEditing();
    case TextFieldViewMode::UnlessEditing: return !isEditing();
    case TextFieldViewMode::Always: return true;
  }
  return false;
}

bool TextField::isClearButtonShown() const { return !text().empty() && shown(clearButtonMode_); }

bool TextField::isLeftViewShown() const { return leftView_ && shown(leftViewMode_); }

void TextField::layoutSubviews() {
  if (!leftView_) return;
  const Rect f = leftView_->frame();
  // The view keeps its own width; only its position and height are imposed.
  leftView_->setFrame(Rect(0, 0, f.size.width, bounds().size.height));
  leftView_->setHidden(!isLeftViewShown());
}

void TextField::touchesBegan(const Touch& touch) {
  (void)touch;
  becomeFirstResponder();
}

bool TextField::edit(const Range& range, const std::string& replacement) {
  if (!isFirstResponder()) return false;
  // Holds the field alive until the call ends, even if the delegate drops the last other
  // reference.
  auto keep = shared_from_this();
  if (auto d = delegate(); d && !d->textFieldShouldChangeCharactersInRange(*this, range, replacement)) return false;
  editable_.replace(range, replacement);
  auto self = std::static_pointer_cast<TextField>(shared_from_this());
  NotificationCenter::defaultCenter().postNotificationName(kTextDidChangeNotification, self);
  return true;
}

bool TextField::simulateType(const std::string& text) {
  if (!isFirstResponder()) return false;
  bool all = true;
  // edit stands before "&& all" so that it runs for each key: with "x" refused, "axb" still leaves
  // "ab" and the answer is false.
  for (const auto& press : keyPressesForText(text)) all = edit(editable_.selectedRange(), press) && all;
  return all;
}

bool TextField::simulatePaste(const std::string& text) { return edit(editable_.selectedRange(), text); }

bool TextField::simulateDeleteBackward() {
  const auto range = editable_.deletionRange();
  return range && edit(*range, "");
}

bool TextField::simulateReturn() {
  if (!isFirstResponder()) return false;
  auto keep = shared_from_this();
  auto d = delegate();
  return !d || d->textFieldShouldReturn(*this);
}

}  // namespace platform
