/*
 * Maps a match's state and the selected flag to a caption, image and colour, and applies them to a
 * round button on the main loop. Setters update their members at once and hand queueLook a
 * complete Look, so matchType() and selected() can be ahead of what is on screen until the loop
 * runs. Taps travel the other way, from the inner control through orderAction to the owner's
 * callback.
 */
#include "app/views/vx_order_btn.h"

#include <optional>
#include <string>

#include "app/data/match.h"
#include "app/views/vx_utities_method.h"
#include "platform/runloop/run_loop.h"

// One complete appearance. An absent title goes with an image-only look and an empty imageName
// means no image; queueLook writes every field, so nothing of the previous look survives.
struct VXOrderBtn::Look {
  std::optional<std::string> title;
  std::string imageName;
  std::string color;
};

namespace {

constexpr const char* kNotStartedColor = "#36cd33";
constexpr const char* kLiveColor = "#ea5f5f";
constexpr const char* kEndedColor = "#32bdf7";

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::shared_ptr<VXOrderBtn> VXOrderBtn::create(const platform::Rect& frame) {
  auto button = std::make_shared<VXOrderBtn>(frame);
  button->addSubview(button->orderL_);
  // Weak, because the button owns statusBtn_ and a strong capture in its tap handler would keep
  // the button alive forever.
  std::weak_ptr<VXOrderBtn> weak = button;
  button->statusBtn_->addTarget(
      button.get(),
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->orderAction();
      },
      platform::ControlEventTouchUpInside);
  return button;
}

VXOrderBtn::VXOrderBtn(const platform::Rect& frame)
    : platform::View(platform::Rect(frame.origin.x, frame.origin.y, kSide, kSide)),
      orderL_(std::make_shared<platform::View>(platform::Rect(0, 0, kSide, kSide))),
      statusBtn_(platform::Button::buttonWithType(platform::ButtonType::Custom)) {
  orderL_->setBackgroundColor(platform::Color::whiteColor());
  orderL_->setCornerRadius(25);
  orderL_->setClipsToBounds(true);
  orderL_->setUserInteractionEnabled(true);

  // Centred in the 48-point side: 3.5 + 41 + 3.5 = 48. The 20.5 radius is half of 41, which makes
  // a circle.
  statusBtn_->setFrame(platform::Rect(3.5, 3.5, 41, 41));
  statusBtn_->setCornerRadius(20.5);
  statusBtn_->setBorderWidth(1.5);
  statusBtn_->titleLabel()->setFont(platform::Font::systemFontOfSize(12));
  statusBtn_->setContentHorizontalAlignment(platform::ContentHorizontalAlignment::Center);
  orderL_->addSubview(statusBtn_);
}

void VXOrderBtn::setTitleByMatch(const Match& match) {
  matchType_ = match.matchStateValue();
  switch (matchType_) {
    case 0:
      queueLook(Look{"预约", "", kNotStartedColor});
      break;
    case 1:
      queueLook(Look{"直播", "", kLiveColor});
      break;
    case 2:
      // An absent and an empty id count the same, and vid wins over recordedId: vid "" with
      // recordedId "r1" gives "回放", while both filled gives "集锦".
      if (hasText(match.vid())) {
        queueLook(Look{"集锦", "", kEndedColor});
      } else if (hasText(match.recordedId())) {
        queueLook(Look{"回放", "", kEndedColor});
      } else {
        queueLook(Look{"结束", "", kEndedColor});
      }
      break;
    // An unknown state, say 5, borrows the not-started look, but matchType_ keeps the 5, so a
    // later setSelected changes no look.
    default:
      queueLook(Look{"预约", "", kNotStartedColor});
      break;
  }
}

void VXOrderBtn::setSelected(bool selected) {
  selected_ = selected;
  if (matchType_ != 0) return;
  queueLook(selected ? Look{std::nullopt, "match_live_status_selected", kNotStartedColor}
                     : Look{"预约", "", kNotStartedColor});
}

void VXOrderBtn::queueLook(const Look& look) {
  std::weak_ptr<platform::View> weak = weak_from_this();
  // The look is captured by value because callers pass temporaries that are gone when the task
  // runs; the weak pointer lets a button destroyed meanwhile be skipped.
  platform::RunLoop::main().async([weak, look] {
    auto self = std::static_pointer_cast<VXOrderBtn>(weak.lock());
    if (!self) return;
    const platform::Color color = VXUtitiesMethod::colorWithHexColorString(look.color);
    auto& button = *self->statusBtn_;
    button.setTitle(look.title, platform::ControlStateNormal);
    button.setImage(look.imageName.empty() ? nullptr : platform::Image::imageNamed(look.imageName),
                    platform::ControlStateNormal);
    button.setTitleColor(color, platform::ControlStateNormal);
    button.setBorderColor(color);
  });
}

void VXOrderBtn::orderAction() {
  if (!orderActionBlock_) return;
  // The strong reference and the copied block keep both alive through the call, even if the
  // callback drops the button or installs another block.
  auto keep = std::static_pointer_cast<VXOrderBtn>(shared_from_this());
  auto block = orderActionBlock_;
  block(keep);
}
