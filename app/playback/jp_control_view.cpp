/*
 * Builds a playback bar with a progress track, a draggable knob, two time labels, and play and
 * seek buttons. Playback times come in through JPControlView, become shares of the duration and
 * are handed to JPProgress, which derives its frames from them. User input goes the other way: a
 * knob drag changes the played share and posts a notification, while button presses go to the
 * delegate. Objects are made through create(), which calls build() once a shared pointer owns
 * them.
 */
#include "app/playback/jp_control_view.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/playback/play_log.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/notification_center.h"

const char* const kProgressBarChangeNotification = "ProgressBarChange";

using platform::Rect;

namespace {

constexpr const char* kKnobImage = "progress_knob";
constexpr const char* kKnobPressedImage = "progress_knob_pressed";
constexpr double kControlBarBlurLevel = 0.9;
constexpr float kControlBarShade = 0.61f;

// The bar's pictures among the application's resources.
void registerControlBarArtwork() {
  static std::once_flag once;
  // Both build functions call this, so the guard keeps the pictures from being registered again
  // for each new bar. It has to run before imageNamed() looks them up.
  std::call_once(once, [] {
    const std::pair<const char*, platform::Size> artwork[] = {
        {"button_pause", {20, 25}},    {"button_play", {20, 25}},      {"button_pause.png", {20, 25}},
        {"button_play.png", {20, 25}}, {"button_foreward", {36, 20}},  {"button_backward", {36, 20}},
        {kKnobImage, {15, 15}},        {kKnobPressedImage, {15, 15}},
    };
    for (const auto& [name, size] : artwork) platform::Image::registerNamedImage(name, size);
  });
}

// A share held to 0 at least and 1 at most (one that is not a number: 0).
float heldProgressShare(float share) { return std::isnan(share) ? 0.0f : std::clamp(share, 0.0f, 1.0f); }

// A share of the duration; 0 where the division gives no finite number.
float shareOfDuration(double part, double duration) {
  // 30 of 120 seconds gives 0.25. A duration of 0 gives infinity or NaN, and both become 0.
  const auto share = static_cast<float>(part / duration);
  return std::isfinite(share) ? share : 0.0f;
}

platform::Color progressLabelGrey() {
  const float grey = 171.0f / 255.0f;
  return platform::Color::colorWithRGBA(grey, grey, grey, 1.0f);
}

}  // namespace

// ------------------------------------------------------------------ JPBackView

void JPBackView::setVideoFillMode(platform::VideoGravity gravity) {
  setVideoGravity(gravity);
  // Marking the layout and then running it applies the new gravity now instead of at the next
  // layout pass.
  setNeedsLayout();
  layoutIfNeeded();
}

// ------------------------------------------------------------------ JPProgress

std::shared_ptr<JPProgress> JPProgress::create(const Rect& frame) {
  std::shared_ptr<JPProgress> progress(new JPProgress(frame));
  progress->build();
  return progress;
}

void JPProgress::build() {
  registerControlBarArtwork();
  const double w = getProgressWidth();
  // The frames set here are starting values; the layout functions place the strips, the knob and
  // the right-hand label from the current width.
  bkView_ = std::make_shared<platform::ImageView>(Rect(40, 0, w, 3));
  bkView_->setBackgroundColor(platform::Color::whiteColor());
  cacheView_ = std::make_shared<platform::ImageView>(Rect(0, 0, 1, 1));
  cacheView_->setBackgroundColor(platform::Color::colorWithRGBA(1.0f, 0.5f, 0.0f, 1.0f));
  playView_ = std::make_shared<platform::ImageView>(Rect(0, 0, 1, 1));
  playView_->setBackgroundColor(platform::Color::colorWithRGBA(0.0f, 1.0f, 0.0f, 1.0f));
  slider_ = std::make_shared<platform::ImageView>(platform::Image::imageNamed(kKnobImage));
  slider_->setFrame(Rect(43, 0, 15, 15));
  slider_->setBackgroundColor(platform::Color::colorWithRGBA(0.5f, 0.0f, 0.5f, 1.0f));
  slider_->setAlpha(0.91);
  slider_->setCornerRadius(9);
  slider_->setClipsToBounds(true);
  const auto makeLabel = [] {
    auto label = std::make_shared<platform::Label>(Rect(0, 2, 30, 10));
    label->setBackgroundColor(platform::Color::clearColor());
    label->setTextAlignment(platform::TextAlignment::Center);
    label->setTextColor(progressLabelGrey());
    label->setFont(platform::Font::systemFontOfSize(6));
    label->setText("00:00:00");
    return label;
  };
  // The left-hand label shows the played time and keeps this starting frame. totalTimeLabel1_
  // shows the total and is moved to the right of the track by layoutSubviews().
  totalTimeLabel2_ = makeLabel();
  totalTimeLabel1_ = makeLabel();
  for (const std::shared_ptr<platform::View>& view :
       {std::static_pointer_cast<platform::View>(bkView_), std::static_pointer_cast<platform::View>(cacheView_),
        std::static_pointer_cast<platform::View>(playView_), std::static_pointer_cast<platform::View>(slider_),
        std::static_pointer_cast<platform::View>(totalTimeLabel2_),
        std::static_pointer_cast<platform::View>(totalTimeLabel1_)}) {
    addSubview(view);
  }
}

void JPProgress::setTotalTime(const std::string& text) { totalTimeLabel1_->setText(text); }

void JPProgress::setPlayTime(const std::string& text) { totalTimeLabel2_->setText(text); }

// Leaves 35 points on each side of the track for the labels and cuts to whole points: a view 320
// wide has a track of 250.
double JPProgress::getProgressWidth() const { return std::trunc(frame().size.width - 70); }

void JPProgress::layoutSubviews() {
  const double w = getProgressWidth();
  totalTimeLabel1_->setFrame(Rect(w + 40, 2, 30, 10));
  bkView_->setFrame(Rect(35, 5, w, 3));
  cacheView_->setFrame(Rect(35, 5, w * chacheProgress_, 3));
  playView_->setFrame(Rect(35, 5, w * playProgress_, 3));
  calSlideFrame();
}

// Called directly on each playback update, without a layout pass. It leaves the labels alone and
// puts the strips at 7, where layoutSubviews() puts them at 5.
void JPProgress::layout() {
  const double w = getProgressWidth();
  bkView_->setFrame(Rect(35, 7, w, 3));
  cacheView_->setFrame(Rect(35, 7, w * chacheProgress_, 3));
  playView_->setFrame(Rect(35, 7, w * playProgress_, 3));
  calSlideFrame();
}

void JPProgress::calSlideFrame() {
  // The track starts at 35 and the knob is 15 wide, so 27 puts the knob's centre about at the end
  // of the played strip. With a track of 250 and a share of 0.5 the knob starts at 152, its centre
  // at 159.5 and the strip's end at 160.
  slider_->setFrame(Rect(std::trunc(getProgressWidth() * playProgress_) + 27, 0, 15, 15));
}

void JPProgress::calculateProgressAndSlideWithPoint(const platform::Point& point) {
  // Limited at the right edge only: a finger left of the view leaves a negative x here, which is
  // also what gets posted, while the share is held to 0. On a track of 250, x = 125 gives 0.5 and
  // x = 300 gives 1.
  movedLastPointX_ = static_cast<float>(std::min(point.x, bounds().size.width));
  // The track's left inset is not taken off.
  playProgress_ = heldProgressShare(static_cast<float>(movedLastPointX_ / getProgressWidth()));
  calSlideFrame();
}

void JPProgress::resetStatus() {
  playProgress_ = 0.0f;
  chacheProgress_ = 0.0f;
  relayout();
}

void JPProgress::relayout() {
  setNeedsLayout();
  layoutIfNeeded();
}

void JPProgress::postChange(int state) {
  platform::Value userInfo = platform::Value::object();
  // State 0 is the start of a drag, 1 a move and 2 its end or cancellation. The position is an x
  // in this view's points, not a share, so a receiver has to relate it to the width itself.
  userInfo.set("state", state);
  userInfo.set("posValue", static_cast<double>(movedLastPointX_));
  platform::NotificationCenter::defaultCenter().postNotificationName(kProgressBarChangeNotification, userInfo);
}

void JPProgress::touchesBegan(const platform::Touch& touch) {
  if (!dragEnable_) return;
  const platform::Point point = touch.locationInView(this);
  const Rect knob = slider_->frame();
  // The area that takes hold is much larger than the 15-point knob: for a knob at x = 152 it runs
  // from 127 to 227 and from 90 above to 90 below the view's top. Touches elsewhere start no drag.
  if (!Rect(knob.origin.x - 25, knob.origin.y - 90, 100, 180).contains(point)) return;
  if (!dragFlag_) slider_->setImage(platform::Image::imageNamed(kKnobPressedImage));
  dragFlag_ = true;
  // Stored before posting because postChange() sends this field. The start thus reports the raw x,
  // while moves and the end report it after the limit at the right edge.
  movedLastPointX_ = static_cast<float>(point.x);
  postChange(0);
  calculateProgressAndSlideWithPoint(point);
}

void JPProgress::touchesMoved(const platform::Touch& touch) {
  // dragFlag_ is set only by a touch that began near the knob, so a finger sliding in from
  // elsewhere moves nothing.
  if (!dragEnable_ || !dragFlag_) return;
  calculateProgressAndSlideWithPoint(touch.locationInView(this));
  relayout();
  postChange(1);
}

void JPProgress::touchesEnded(const platform::Touch& touch) {
  if (!dragEnable_ || !dragFlag_) return;
  dragFlag_ = false;
  slider_->setImage(platform::Image::imageNamed(kKnobImage));
  calculateProgressAndSlideWithPoint(touch.locationInView(this));
  relayout();
  postChange(2);
}

void JPProgress::touchesCancelled(const platform::Touch&) {
  // A cancelled drag keeps the share and position of its last step and still posts state 2, so
  // observers that saw the start also see an end.
  if (!dragEnable_ || !dragFlag_) return;
  dragFlag_ = false;
  slider_->setImage(platform::Image::imageNamed(kKnobImage));
  relayout();
  postChange(2);
}

// --------------------------------------------------------------- JPControlView

std::shared_ptr<JPControlView> JPControlView::create(const Rect& frame) {
  std::shared_ptr<JPControlView> bar(new JPControlView(frame));
  // Has to follow the construction: setup() calls shared_from_this(), which fails until a shared
  // pointer owns the bar.
  bar->build();
  return bar;
}

void JPControlView::build() {
  registerControlBarArtwork();
  setBackgroundColor(platform::Color::clearColor());
  const auto shade = platform::Image::imageWithColor(platform::Color::colorWithRGBA(0, 0, 0, kControlBarShade),
                                                     frame().size, platform::Screen::mainScreen().scale);
  backgroundView_ = std::make_shared<platform::ImageView>(blurryImage(shade, kControlBarBlurLevel));
  backgroundView_->setFrame(bounds());
  addSubview(backgroundView_);
  isPlay_ = false;
  setup();
}

std::shared_ptr<platform::Image> JPControlView::blurryImage(const std::shared_ptr<platform::Image>& image,
                                                            double level) {
  return VXUtitiesMethod::blurryImage(image, level);
}

void JPControlView::setup() {
  playerProgress_ = JPProgress::create(Rect());
  playerProgress_->setPlayProgress(0.0f);
  playerProgress_->setDragEnable(false);
  addSubview(playerProgress_);

  // The bar holds its buttons, so an action holding the bar strongly would form a cycle and
  // neither would be freed. With the weak pointer, a press after the bar is gone does nothing.
  const std::weak_ptr<JPControlView> weak = std::static_pointer_cast<JPControlView>(shared_from_this());
  const auto makeButton = [this, &weak](const char* image, void (JPControlView::*pressed)()) {
    auto button = platform::Button::buttonWithType(platform::ButtonType::Custom);
    button->setImage(platform::Image::imageNamed(image), platform::ControlStateNormal);
    button->addTarget(
        this,
        [weak, pressed](platform::Control&) {
          if (auto self = weak.lock()) ((*self).*pressed)();
        },
        platform::ControlEventTouchUpInside);
    addSubview(button);
    return button;
  };
  seekForwardButton_ = makeButton("button_foreward", &JPControlView::seekForwardPressed);
  seekBackwardButton_ = makeButton("button_backward", &JPControlView::seekBackwardPressed);
  playPauseButton_ = makeButton("button_pause", &JPControlView::playPausePressed);
  playPauseButton_->setImage(platform::Image::imageNamed("button_play"), platform::ControlStateSelected);
}

void JPControlView::layoutSubviews() {
  const double w = frame().size.width;
  playerProgress_->setFrame(Rect(0, 5, w, 10));
  // The buttons are placed from the middle: on a bar 320 wide they start at 150, 210 and 70. The
  // 27.5 puts the lower seek buttons on the same centre line as the play button, 37.5.
  playPauseButton_->setFrame(Rect(w / 2 - 10, 25, 20, 25));
  seekForwardButton_->setFrame(Rect(w / 2 + 50, 27.5, 36, 20));
  seekBackwardButton_->setFrame(Rect(w / 2 - 90, 27.5, 36, 20));
}

void JPControlView::showPlayImages(const char* normal, const char* selected) {
  playPauseButton_->setImage(platform::Image::imageNamed(normal), platform::ControlStateNormal);
  playPauseButton_->setImage(platform::Image::imageNamed(selected), platform::ControlStateSelected);
}

void JPControlView::setPlayBtnState() {
  // Switches the bar to playing without calling the delegate. The pause picture becomes the normal
  // one, since it shows what the next press will do.
  isPlay_ = true;
  showPlayImages("button_pause", "button_play");
}

void JPControlView::playPausePressed() {
  auto delegate = playDelegate();
  if (isPlay_) {
    // The delegate gets the state before the press: true asks it to pause, false to play. Pictures
    // and flag change even when there is no delegate.
    if (delegate) delegate->playPause(true);
    showPlayImages("button_play", "button_pause");
  } else {
    if (delegate) delegate->playPause(false);
    showPlayImages("button_pause.png", "button_play.png");
  }
  isPlay_ = !isPlay_;
}

void JPControlView::seekForwardPressed() {
  if (auto delegate = playDelegate()) delegate->seekForward();
}

void JPControlView::seekBackwardPressed() {
  if (auto delegate = playDelegate()) delegate->seekBackward();
}

void JPControlView::updatePlayProgressWithDuration(double duration, double currentPlaybackTime,
                                                   double playableDuration) {
  // With a duration of 120, a time of 30 and 60 playable, the strips fill to 0.25 and 0.5. Both
  // shares must be set before layout(), which reads them.
  playerProgress_->setPlayProgress(shareOfDuration(currentPlaybackTime, duration));
  playerProgress_->setChacheProgress(shareOfDuration(playableDuration, duration));
  playerProgress_->layout();
  playerProgress_->setTotalTime(hms_text(duration));
  playerProgress_->setPlayTime(hms_text(currentPlaybackTime));
}
