#pragma once
// A one-line text input: text in a font and colour, a placeholder shown
// while it is empty, secure entry, a clear button and a left view each shown
// by a mode, and a delegate that may refuse edits and the return key.
//
// A touch on the field makes it first responder (the keyboard comes up).
// Tests type into the first responder with the entries below; each key
// press asks the delegate first, and an accepted edit posts
// kTextDidChangeNotification (object: the field). Setting the text by code
// asks and tells nobody. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/color.h"
#include "platform/ui/control.h"
#include "platform/ui/editable_text.h"
#include "platform/ui/font.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/label.h"

namespace platform {

class TextField;

// Every operation is optional; by default everything is allowed.
class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual bool textFieldShouldReturn(TextField& textField) {
    (void)textField;
    return true;
  }
  virtual bool textFieldShouldChangeCharactersInRange(TextField& textField, const Range& range,
                                                      const std::string& replacement) {
    (void)textField, (void)range, (void)replacement;
    return true;
  }
};

enum class TextFieldViewMode { Never, WhileEditing, UnlessEditing, Always };

class TextField : public Control {
 public:
  static inline const char* const kTextDidChangeNotification = "platform.textField.textDidChange";

  TextField() = default;
  explicit TextField(const Rect& frame) : Control(frame) {}

  const std::string& text() const { return editable_.text(); }
  void setText(const std::string& text) { editable_.setText(text); }
  Range selectedRange() const { return editable_.selectedRange(); }
  void setSelectedRange(const Range& range) { editable_.setSelectedRange(range); }
  const std::optional<std::string>& placeholder() const { return placeholder_; }
  void setPlaceholder(std::optional<std::string> placeholder) { placeholder_ = std::move(placeholder); }
  Font font() const { return font_; }
  void setFont(const Font& font) { font_ = font; }
  Color textColor() const { return textColor_; }
  void setTextColor(const Color& color) { textColor_ = color; }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment) { alignment_ = alignment; }
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool on) { secure_ = on; }
  ReturnKeyType returnKeyType() const { return returnKeyType_; }
  void setReturnKeyType(ReturnKeyType type) { returnKeyType_ = type; }

  TextFieldViewMode clearButtonMode() const { return clearButtonMode_; }
  void setClearButtonMode(TextFieldViewMode mode) { clearButtonMode_ = mode; }
  std::shared_ptr<View> leftView() const { return leftView_; }
  // The view sits at the field's left edge, as tall as the field.
  void setLeftView(const std::shared_ptr<View>& view);
  TextFieldViewMode leftViewMode() const { return leftViewMode_; }
  void setLeftViewMode(TextFieldViewMode mode) { leftViewMode_ = mode; }
  // Whether each shows now, by its mode and the editing state (the clear
  // button also needs text).
  bool isClearButtonShown() const;
  bool isLeftViewShown() const;
  // The placeholder shows while the text is empty.
  bool isPlaceholderShown() const { return text().empty() && placeholder_.has_value(); }

  std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TextFieldDelegate> delegate) { delegate_ = std::move(delegate); }
  bool isEditing() const { return isFirstResponder(); }

  // Test entries, on the first responder only (false otherwise). Typing
  // makes one key press per composed character and answers whether every
  // one was taken; a paste is one edit; delete-backward removes the
  // selection or the character before the cursor; return asks the delegate
  // and answers its reply.
  bool simulateType(const std::string& text);
  bool simulatePaste(const std::string& text);
  bool simulateDeleteBackward();
  bool simulateReturn();

  bool canBecomeFirstResponder() const override { return isEnabled(); }
  bool showsKeyboard() const override { return true; }
  // A touch begins editing.
  void touchesBegan(const Touch& touch) override;
  void layoutSubviews() override;

 private:
  bool edit(const Range& range, const std::string& replacement);
  bool shown(TextFieldViewMode mode) const;

  EditableText editable_;
  std::optional<std::string> placeholder_;
  Font font_ = Font::systemFontOfSize(17);
  Color textColor_ = Color::blackColor();
  TextAlignment alignment_ = TextAlignment::Natural;
  bool secure_ = false;
  ReturnKeyType returnKeyType_ = ReturnKeyType::Default;
  TextFieldViewMode clearButtonMode_ = TextFieldViewMode::Never;
  std::shared_ptr<View> leftView_;
  TextFieldViewMode leftViewMode_ = TextFieldViewMode::Never;
  std::weak_ptr<TextFieldDelegate> delegate_;
};

}  // namespace platform
