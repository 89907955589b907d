/*
 * Builds the strip's two buttons and label and passes each button's touch to the block its owner
 * has set. create makes the object and then runs build, which wires the buttons through weak
 * references to the strip.
 */
#include "app/social/vx_comment_interaction_view.h"

#include "app/views/vx_ui_setting.h"

// build runs after make_shared because weak_from_this is still empty inside a constructor; the
// buttons would then never reach the strip.
std::shared_ptr<VXCommentInteractionView> VXCommentInteractionView::create() {
  auto view = std::make_shared<VXCommentInteractionView>();
  view->build();
  return view;
}

void VXCommentInteractionView::build() {
  std::weak_ptr<platform::View> weak = weak_from_this();
  // Turns a member function into a button handler. The strip owns its buttons, so the handler
  // holds it weakly; once the strip is gone, lock gives null and the touch is ignored.
  const auto action = [weak](void (VXCommentInteractionView::*method)(platform::Control&)) {
    return [weak, method](platform::Control& sender) {
      if (auto self = std::static_pointer_cast<VXCommentInteractionView>(weak.lock())) ((*self).*method)(sender);
    };
  };
  const platform::Color grey = platform::Color::colorWithWhite(0.5f, 1);

  placeholderButton_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
  placeholderButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
  placeholderButton_->setTitle(std::string(kPlaceholder), platform::ControlStateNormal);
  placeholderButton_->setTitleColor(grey, platform::ControlStateNormal);
  placeholderButton_->setContentHorizontalAlignment(platform::ContentHorizontalAlignment::Left);
  placeholderButton_->setBorderColor(grey);
  placeholderButton_->setBorderWidth(0.5);
  placeholderButton_->addTarget(this, action(&VXCommentInteractionView::placeholderButtonTouched),
                                platform::ControlEventTouchUpInside);
  addSubview(placeholderButton_);

  commentButton_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
  commentButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
  commentButton_->setImage(platform::Image::imageNamed("comment"), platform::ControlStateNormal);
  commentButton_->addTarget(this, action(&VXCommentInteractionView::commentButtonTouched),
                            platform::ControlEventTouchUpInside);
  addSubview(commentButton_);

  commentLabel_ = std::make_shared<platform::Label>();
  commentLabel_->setTranslatesAutoresizingMaskIntoConstraints(false);
  commentLabel_->setFont(platform::Font::systemFontOfSize(12));
  commentLabel_->setText("111");
  addSubview(commentLabel_);

  const std::map<std::string, std::shared_ptr<platform::View>> views = {
      {"_placeholderButton", placeholderButton_}, {"_commentButton", commentButton_}, {"_commentLabel", commentLabel_}};
  // The placeholder button has no width of its own here and takes what the others leave. In a
  // strip 320 wide with a label 20 wide, it gets at least 320 - 5 - 2 - 44 - 20 - 5 = 244 points.
  for (const char* format : {"V:|-5-[_placeholderButton]", "V:|[_commentButton(44)]", "V:|[_commentLabel]",
                             "H:|-5-[_placeholderButton]-2-[_commentButton(44)]-0-[_commentLabel]-<=5-|"}) {
    VXUISetting::constraintsWithVFL(*this, format, views);
  }
}

void VXCommentInteractionView::placeholderButtonTouched(platform::Control&) {
  // Blocks are optional: a touch before one is set does nothing.
  if (postCommentBlock_) postCommentBlock_();
}

void VXCommentInteractionView::commentButtonTouched(platform::Control&) {
  if (commentListBlock_) commentListBlock_();
}
