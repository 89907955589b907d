/*
 * Keeps a label's text attributes and measures the text through boundingSizeForText(). Changing
 * the text, font or line spacing marks the superview for layout, since the label's natural size
 * may differ.
 */
#include "platform/ui/label.h"

#include "platform/ui/text.h"

namespace platform {

void Label::setText(const std::string& text) {
  text_ = text;
  if (auto parent = superview()) parent->setNeedsLayout();
}

void Label::setFont(const Font& font) {
  font_ = font;
  if (auto parent = superview()) parent->setNeedsLayout();
}

void Label::setNumberOfLines(int lines) { numberOfLines_ = lines < 0 ? 0 : lines; }

void Label::setLineSpacing(double spacing) {
  lineSpacing_ = spacing < 0 ? 0.0 : spacing;
  if (auto parent = superview()) parent->setNeedsLayout();
}

Size Label::intrinsicContentSize() const {
  if (text_.empty()) return Size{0, 0};
  return sizeThatFits(Size{});
}

Size Label::sizeThatFits(const Size& size) const {
  Size limit{numberOfLines_ == 1 ? 0.0 : size.width, 0.0};
  // Spacing lies only between lines, so the last one is taken off: 3 lines at 17 points with
  // spacing 4 give 3 * (20.4 + 4) - 4 = 69.2.
  if (numberOfLines_ > 0) limit.height = numberOfLines_ * (1.2 * font_.pointSize + lineSpacing_) - lineSpacing_;
  return boundingSizeForText(text_, font_, limit, lineSpacing_);
}

}  // namespace platform
