#pragma once
// A label: text in a font and colour with an alignment, a line count and a
// line spacing. Its natural size is the text's size under the kit's text
// metric (text.h).
#include <string>

#include "platform/ui/color.h"
#include "platform/ui/font.h"
#include "platform/ui/view.h"

namespace platform {

enum class TextAlignment { Left, Center, Right, Justified, Natural };

class Label : public View {
 public:
  Label() { setUserInteractionEnabled(false); }
  explicit Label(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }

  const std::string& text() const { return text_; }
  void setText(const std::string& text);
  Font font() const { return font_; }
  void setFont(const Font& font);
  Color textColor() const { return textColor_; }
  void setTextColor(const Color& color) { textColor_ = color; }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment) { alignment_ = alignment; }
  // 0: as many lines as the text needs.
  int numberOfLines() const { return numberOfLines_; }
  void setNumberOfLines(int lines);
  // Points between two lines of the text, as a paragraph style over the
  // whole text gives them (0 by default).
  double lineSpacing() const { return lineSpacing_; }
  void setLineSpacing(double spacing);

  Size intrinsicContentSize() const override;
  // The text's size within the width of size (one line when numberOfLines is 1).
  Size sizeThatFits(const Size& size) const override;

 private:
  std::string text_;
  Font font_ = Font::systemFontOfSize(17);
  Color textColor_ = Color::blackColor();
  TextAlignment alignment_ = TextAlignment::Natural;
  int numberOfLines_ = 1;
  double lineSpacing_ = 0.0;
};

}  // namespace platform
