#pragma once
// A button with a title, title colour, image and background image per
// control state. A state without its own value shows the normal state's
// (for a combined state such as selected + highlighted, the exact
// combination first, then the normal state). The title label and image view
// are subviews that follow the current state.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/control.h"
#include "platform/ui/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

namespace platform {

enum class ButtonType { Custom, System };
enum class ContentHorizontalAlignment { Center, Left, Right, Fill };

class Button : public Control {
 public:
  static std::shared_ptr<Button> buttonWithType(ButtonType type = ButtonType::Custom);
  Button();
  explicit Button(const Rect& frame);

  ButtonType buttonType() const { return type_; }

  void setTitle(const std::optional<std::string>& title, unsigned state);
  std::optional<std::string> titleForState(unsigned state) const;
  void setTitleColor(const std::optional<Color>& color, unsigned state);
  std::optional<Color> titleColorForState(unsigned state) const;
  void setImage(const std::shared_ptr<Image>& image, unsigned state);
  std::shared_ptr<Image> imageForState(unsigned state) const;
  void setBackgroundImage(const std::shared_ptr<Image>& image, unsigned state);
  std::shared_ptr<Image> backgroundImageForState(unsigned state) const;

  // Values for the current state.
  std::optional<std::string> currentTitle() const { return titleForState(state()); }
  std::optional<Color> currentTitleColor() const { return titleColorForState(state()); }
  std::shared_ptr<Image> currentImage() const { return imageForState(state()); }
  std::shared_ptr<Image> currentBackgroundImage() const { return backgroundImageForState(state()); }

  std::shared_ptr<Label> titleLabel() const { return titleLabel_; }
  std::shared_ptr<ImageView> imageView() const { return imageView_; }

  EdgeInsets contentEdgeInsets() const { return contentEdgeInsets_; }
  void setContentEdgeInsets(const EdgeInsets& insets);
  EdgeInsets titleEdgeInsets() const { return titleEdgeInsets_; }
  void setTitleEdgeInsets(const EdgeInsets& insets);
  EdgeInsets imageEdgeInsets() const { return imageEdgeInsets_; }
  void setImageEdgeInsets(const EdgeInsets& insets);
  ContentHorizontalAlignment contentHorizontalAlignment() const { return alignment_; }
  void setContentHorizontalAlignment(ContentHorizontalAlignment alignment);
  bool adjustsImageWhenHighlighted() const { return adjustsImageWhenHighlighted_; }
  void setAdjustsImageWhenHighlighted(bool on) { adjustsImageWhenHighlighted_ = on; }

  void setEnabled(bool enabled) override;
  void setSelected(bool selected) override;
  void setHighlighted(bool highlighted) override;

  // Image and title side by side, with the content insets.
  Size intrinsicContentSize() const override;
  void layoutSubviews() override;
  void didMoveToSuperview() override;

 private:
  template <typename T>
  static T lookup(const std::map<unsigned, T>& table, unsigned state) {
    if (auto it = table.find(state); it != table.end()) return it->second;
    if (auto it = table.find(ControlStateNormal); it != table.end()) return it->second;
    return T();
  }
  void ensureSubviews();
  void refresh();

  ButtonType type_ = ButtonType::Custom;
  std::map<unsigned, std::optional<std::string>> titles_;
  std::map<unsigned, std::optional<Color>> titleColors_;
  std::map<unsigned, std::shared_ptr<Image>> images_;
  std::map<unsigned, std::shared_ptr<Image>> backgroundImages_;
  std::shared_ptr<Label> titleLabel_;
  std::shared_ptr<ImageView> imageView_;
  EdgeInsets contentEdgeInsets_;
  EdgeInsets titleEdgeInsets_;
  EdgeInsets imageEdgeInsets_;
  ContentHorizontalAlignment alignment_ = ContentHorizontalAlignment::Center;
  bool adjustsImageWhenHighlighted_ = true;
};

}  // namespace platform
