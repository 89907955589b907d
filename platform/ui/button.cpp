/*
 * Shows a title and an image side by side, chosen by the control's state. Setters store a value
 * per state and call refresh(), which copies the current title, colour and image into the label
 * and image view and asks for layout; layoutSubviews() then places the two. The subviews are
 * attached late, once a shared pointer owns the button, so several paths call ensureSubviews().
 */
#include "platform/ui/button.h"

#include <algorithm>

namespace platform {

std::shared_ptr<Button> Button::buttonWithType(ButtonType type) {
  auto button = std::make_shared<Button>();
  button->type_ = type;
  button->ensureSubviews();
  return button;
}

Button::Button() : titleLabel_(std::make_shared<Label>()), imageView_(std::make_shared<ImageView>()) {
  titleLabel_->setFont(Font::systemFontOfSize(15));
  titleLabel_->setTextColor(Color::whiteColor());
  titleLabel_->setTextAlignment(TextAlignment::Center);
}

Button::Button(const Rect& frame) : Button() { setFrame(frame); }

void Button::ensureSubviews() {
  // During construction no shared pointer owns the button yet, so nothing is attached;
  // buttonWithType(), refresh() and layoutSubviews() try again later. The superview checks keep
  // repeated calls from adding a view twice.
  if (weak_from_this().expired()) return;
  if (!imageView_->superview()) addSubview(imageView_);
  if (!titleLabel_->superview()) addSubview(titleLabel_);
}

void Button::refresh() {
  ensureSubviews();
  titleLabel_->setText(currentTitle().value_or(""));
  titleLabel_->setTextColor(currentTitleColor().value_or(Color::whiteColor()));
  // Only a missing title hides the label; an empty string still counts as a title.
  titleLabel_->setHidden(!currentTitle().has_value());
  imageView_->setImage(currentImage());
  imageView_->setHidden(currentImage() == nullptr);
  setNeedsLayout();
}

void Button::setTitle(const std::optional<std::string>& title, unsigned state) {
  // An absent title is stored for the state, not erased from the table.
  titles_[state] = title;
  refresh();
}

std::optional<std::string> Button::titleForState(unsigned state) const { return lookup(titles_, state); }

void Button::setTitleColor(const std::optional<Color>& color, unsigned state) {
  titleColors_[state] = color;
  refresh();
}

std::optional<Color> Button::titleColorForState(unsigned state) const { return lookup(titleColors_, state); }

void Button::setImage(const std::shared_ptr<Image>& image, unsigned state) {
  images_[state] = image;
  refresh();
}

std::shared_ptr<Image> Button::imageForState(unsigned state) const { return lookup(images_, state); }

void Button::setBackgroundImage(const std::shared_ptr<Image>& image, unsigned state) {
  backgroundImages_[state] = image;
  refresh();
}

std::shared_ptr<Image> Button::backgroundImageForState(unsigned state) const {
  return lookup(backgroundImages_, state);
}

void Button::setContentEdgeInsets(const EdgeInsets& insets) {
  contentEdgeInsets_ = insets;
  setNeedsLayout();
}

void Button::setTitleEdgeInsets(const EdgeInsets& insets) {
  titleEdgeInsets_ = insets;
  setNeedsLayout();
}

void Button::setImageEdgeInsets(const EdgeInsets& insets) {
  imageEdgeInsets_ = insets;
  setNeedsLayout();
}

void Button::setContentHorizontalAlignment(ContentHorizontalAlignment alignment) {
  alignment_ = alignment;
  setNeedsLayout();
}

void Button::setEnabled(bool enabled) {
  // The base class changes first, so that refresh() works with the new state; the selected and
  // highlighted setters keep the same order.
  Control::setEnabled(enabled);
  refresh();
}

void Button::setSelected(bool selected) {
  Control::setSelected(selected);
  refresh();
}

void Button::setHighlighted(bool highlighted) {
  Control::setHighlighted(highlighted);
  refresh();
}

// A 20 x 20 image, a 50 x 18 title and content insets of 10 at the sides and 5 above and below
// give 90 x 30. Title and image insets are not counted: they only shift the elements in
// layoutSubviews().
Size Button::intrinsicContentSize() const {
  const auto image = currentImage();
  const Size imageSize = image ? image->size() : Size{};
  const Size titleSize = currentTitle() ? titleLabel_->intrinsicContentSize() : Size{};
  return Size{imageSize.width + titleSize.width + contentEdgeInsets_.left + contentEdgeInsets_.right,
              std::max(imageSize.height, titleSize.height) + contentEdgeInsets_.top + contentEdgeInsets_.bottom};
}

void Button::layoutSubviews() {
  ensureSubviews();
  const Rect b = bounds();
  const Rect content(b.origin.x + contentEdgeInsets_.left, b.origin.y + contentEdgeInsets_.top,
                     b.size.width - contentEdgeInsets_.left - contentEdgeInsets_.right,
                     b.size.height - contentEdgeInsets_.top - contentEdgeInsets_.bottom);
  const auto image = currentImage();
  const Size imageSize = image ? image->size() : Size{};
  const Size titleSize = currentTitle() ? titleLabel_->intrinsicContentSize() : Size{};
  const double total = imageSize.width + titleSize.width;
  // In a content area 100 wide and 40 high at the origin, a 20 x 20 image and a 60 x 18 title make
  // 80: centred, the image goes to (10, 10) and the title to (30, 11); right-aligned, x starts at
  // 20. Nothing is shrunk to fit, so a total of 120 would start at -10.
  double x = content.midX() - total / 2;
  const bool centered = alignment_ == ContentHorizontalAlignment::Center;
  // Fill is placed like Left: the elements keep their own sizes and are not stretched.
  if (alignment_ == ContentHorizontalAlignment::Left || alignment_ == ContentHorizontalAlignment::Fill) {
    x = content.minX();
  } else if (alignment_ == ContentHorizontalAlignment::Right) {
    x = content.maxX() - total;
  }
  // An inset moves the element by half its difference when centred, and by
  // the leading inset when aligned to an edge.
  const auto shift = [&](const EdgeInsets& in) {
    // Vertically the shift is half the difference whatever the alignment: top 6 and bottom 2 move
    // the element down by 2. Its size stays the same.
    return Point{centered ? (in.left - in.right) / 2 : in.left - in.right, (in.top - in.bottom) / 2};
  };
  const Point imageShift = shift(imageEdgeInsets_);
  const Point titleShift = shift(titleEdgeInsets_);
  imageView_->setFrame(Rect(x + imageShift.x, content.midY() - imageSize.height / 2 + imageShift.y,
                            imageSize.width, imageSize.height));
  titleLabel_->setFrame(Rect(x + imageSize.width + titleShift.x,
                             content.midY() - titleSize.height / 2 + titleShift.y, titleSize.width,
                             titleSize.height));
}

// A button made without buttonWithType() can get its subviews attached here, along with the values
// set before.
void Button::didMoveToSuperview() { refresh(); }

}  // namespace platform
