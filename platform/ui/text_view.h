#pragma once
// A multi-line text input that scrolls: text in a font and colour, editable
// or not, with a return key type and a delegate that is asked before
// editing begins, before each edit and before editing ends, and told of
// every change of the text and of the selection.
//
// An editable text view becomes first responder on a touch (or by code,
// when its delegate agrees); the keyboard comes up. Tests type into the
// first responder with the entries below. An accepted edit replaces the
// text, then tells the delegate of the selection change, then of the text
// change, then posts kTextDidChangeNotification (object: the text view).
// Setting the text or the selection by code asks and tells nobody.
// Main thread only.
#include <memory>
#include <string>

#include "platform/ui/color.h"
#include "platform/ui/editable_text.h"
#include "platform/ui/font.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/label.h"
#include "platform/ui/scroll_view.h"

namespace platform {

class TextView;

// Every operation is optional; by default everything is allowed.
class TextViewDelegate {
 public:
  virtual ~TextViewDelegate() = default;
  virtual bool textViewShouldBeginEditing(TextView& textView) {
    (void)textView;
    return true;
  }
  virtual bool textViewShouldEndEditing(TextView& textView) {
    (void)textView;
    return true;
  }
  virtual bool textViewShouldChangeTextInRange(TextView& textView, const Range& range,
                                               const std::string& replacement) {
    (void)textView, (void)range, (void)replacement;
    return true;
  }
  virtual void textViewDidChange(TextView& textView) { (void)textView; }
  virtual void textViewDidChangeSelection(TextView& textView) { (void)textView; }
};

class TextView : public ScrollView {
 public:
  static inline const char* const kTextDidChangeNotification = "platform.textView.textDidChange";

  TextView() = default;
  explicit TextView(const Rect& frame) : ScrollView(frame) {}

  const std::string& text() const { return editable_.text(); }
  void setText(const std::string& text) { editable_.setText(text); }
  Range selectedRange() const { return editable_.selectedRange(); }
  void setSelectedRange(const Range& range) { editable_.setSelectedRange(range); }
  Font font() const { return font_; }
  void setFont(const Font& font) { font_ = font; }
  Color textColor() const { return textColor_; }
  void setTextColor(const Color& color) { textColor_ = color; }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment) { alignment_ = alignment; }
  bool isEditable() const { return editingAllowed_; }
  void setEditable(bool on) { editingAllowed_ = on; }
  ReturnKeyType returnKeyType() const { return returnKeyType_; }
  void setReturnKeyType(ReturnKeyType type) { returnKeyType_ = type; }
  // The return key can be pressed only while there is text.
  bool enablesReturnKeyAutomatically() const { return returnKeyAutomatic_; }
  void setEnablesReturnKeyAutomatically(bool on) { returnKeyAutomatic_ = on; }
  bool isReturnKeyEnabled() const { return !returnKeyAutomatic_ || !text().empty(); }

  std::shared_ptr<TextViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TextViewDelegate> delegate) { delegate_ = std::move(delegate); }

  // Test entries, on the first responder only (false otherwise). Typing
  // makes one key press per composed character and answers whether every
  // one was taken; a paste is one edit; delete-backward removes the
  // selection or the character before the cursor; return types "\n" (false
  // while the return key is disabled).
  bool simulateType(const std::string& text);
  bool simulatePaste(const std::string& text);
  bool simulateDeleteBackward();
  bool simulateReturn();

  bool canBecomeFirstResponder() const override { return editingAllowed_; }
  bool shouldBecomeFirstResponder() override;
  bool shouldResignFirstResponder() override;
  bool showsKeyboard() const override { return true; }
  // A touch on an editable text view begins editing.
  void touchesBegan(const Touch& touch) override;

 private:
  bool edit(const Range& range, const std::string& replacement);

  EditableText editable_;
  Font font_ = Font::systemFontOfSize(12);
  Color textColor_ = Color::blackColor();
  TextAlignment alignment_ = TextAlignment::Natural;
  bool editingAllowed_ = true;
  ReturnKeyType returnKeyType_ = ReturnKeyType::Default;
  bool returnKeyAutomatic_ = false;
  std::weak_ptr<TextViewDelegate> delegate_;
};

}  // namespace platform
