#pragma once
// A small input strip that no screen shows: a wide "  我来说两句......"
// button that runs postCommentBlock, a comment button that runs
// commentListBlock, and a count label, laid out by constraints.
#include <functional>
#include <memory>

#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class VXCommentInteractionView : public platform::View {
 public:
  static inline const char* const kPlaceholder = "  我来说两句......";

  // init
  static std::shared_ptr<VXCommentInteractionView> create();

  using Block = std::function<void()>;
  void setPostCommentBlock(Block block) { postCommentBlock_ = std::move(block); }
  void setCommentListBlock(Block block) { commentListBlock_ = std::move(block); }

  void placeholderButtonTouched(platform::Control& sender);
  void commentButtonTouched(platform::Control& sender);

  const std::shared_ptr<platform::Button>& placeholderButton() const { return placeholderButton_; }
  const std::shared_ptr<platform::Button>& commentButton() const { return commentButton_; }
  const std::shared_ptr<platform::Label>& commentLabel() const { return commentLabel_; }

  VXCommentInteractionView() = default;

 private:
  void build();

  std::shared_ptr<platform::Button> placeholderButton_;
  std::shared_ptr<platform::Button> commentButton_;
  std::shared_ptr<platform::Label> commentLabel_;
  Block postCommentBlock_;
  Block commentListBlock_;
};
