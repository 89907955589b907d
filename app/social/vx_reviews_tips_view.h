#pragma once
// The short-lived tip a comment host shows after a post ("评论发送成功",
// "评论发送失败"): white text on a black box, 200 x 50 points, centred
// across the host's view a quarter of the way down. It fades in over 0.4 s
// and, started at the same moment, out over 1.5 s, then leaves the view.
// Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/view.h"

class VXReviewsTipsView : public platform::View {
 public:
  static constexpr double kFadeInSeconds = 0.4;
  static constexpr double kFadeOutSeconds = 1.5;

  // Shows the text over the view; nothing without a text, with an empty one
  // or without a view.
  static void showVXReviewsTips(const std::optional<std::string>& text, const std::shared_ptr<platform::View>& view);

  // The tip's text.
  const std::string& text() const { return text_; }

  explicit VXReviewsTipsView(const platform::Rect& frame, std::string text)
      : platform::View(frame), text_(std::move(text)) {}

 private:
  std::string text_;
};
