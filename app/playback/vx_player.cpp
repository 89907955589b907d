/*
 * Builds a video player view around a JPPlayer core and decides when that core loads, seeks,
 * resumes or pauses. Host calls, buttons, alerts and notifications set a few flags and then reach
 * play(), which posts decide() to the main loop; decide() compares selectedVid_ with playingVid_
 * to tell a new load from a resume. The core answers through methods such as preparedToPlay() and
 * loadMovieFailed(), which bring the bars and flags up to date. isPlayPause_ means that playback
 * is wanted: a lasting pause clears it, a passing one leaves it set so that a return to the page
 * or the app can resume.
 */
#include "app/playback/vx_player.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "app/analytics/or_analytics.h"
#include "app/playback/ozm_service.h"
#include "app/playback/play_log.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/application.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/audio_session.h"
#include "platform/net/reachability.h"
#include "platform/ui/layout_constraint.h"
#include "platform/ui/window.h"

using platform::Button;
using platform::Color;
using platform::ControlStateHighlighted;
using platform::ControlStateNormal;
using platform::ControlStateSelected;
using platform::Font;
using platform::Image;
using platform::LayoutAttribute;
using platform::LayoutConstraint;
using platform::LayoutRelation;
using platform::Rect;
using platform::RunLoop;

namespace {

// In points, for the top and the bottom bar. The tap area is whatever lies between the two, so it
// follows a change here, but the buttons inside the bars use their own literal 40.
constexpr double kBarHeight = 40.0;

// The player's pictures among the application's resources.
void registerPlayerViewArtwork() {
  // The names are registered once per process, however many players are built. buildViews() calls
  // this before it looks up its first picture.
  static std::once_flag once;
  std::call_once(once, [] {
    const std::pair<const char*, platform::Size> artwork[] = {
        {"player_landscape_navigationbar_bg", {1, 40}},  {"player_landscape_controlbar_bg", {1, 40}},
        {"player_portrait_controlbar_bg", {1, 40}},      {"News_navigationbar_icon_back", {30, 30}},
        {"player_landscape_icon_back_press", {30, 30}},  {"News_navigationbar_icon_share", {30, 30}},
        {"player_landscape_btn", {55, 21}},              {"player_landscape_stream_bg", {70, 38}},
        {"player_landscape_icon_play", {22, 22}},        {"player_landscape_icon_pause", {22, 22}},
        {"player_landscape_icon_sound_2", {22, 22}},     {"player_portrait_point", {14, 14}},
        {"player_portrait_icon_fullscreen", {22, 22}},   {"player_landscape_icon_halfscreen", {22, 22}},
        {"player_landscape_icon_airplay_on", {100, 71}}, {"player_landscape_icon_mute", {22, 22}},
        {"player_landscape_icon_sound_1", {22, 22}},     {"player_landscape_icon_sound_3", {22, 22}},
        {"player_landscape_icon_mute_press", {22, 22}},  {"player_landscape_icon_sound_1_press", {22, 22}},
        {"player_landscape_icon_sound_2_press", {22, 22}}, {"player_landscape_icon_sound_3_press", {22, 22}},
        {"player_landscape_point", {14, 14}},            {"player_landscape_sound_bg", {30, 108}},
    };
    for (const auto& [name, size] : artwork) platform::Image::registerNamedImage(name, size);
  });
}

// The status is asked for anew at each call and not cached, so two calls in a row may give
// different answers.
platform::NetworkStatus playerNetworkStatus() {
  return platform::Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
}

void submitPlayerViewEvent(const char* identifier) {
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier(identifier, platform::Value()));
}

// selectedImage may be null; the button then gets no picture of its own for the selected state.
// Centring keeps a 22 x 22 icon at its own size inside a 40 x 40 button instead of stretching it.
std::shared_ptr<Button> playerBarButton(const char* image, const char* selectedImage) {
  auto button = Button::buttonWithType(platform::ButtonType::Custom);
  button->setImage(Image::imageNamed(image), ControlStateNormal);
  if (selectedImage) button->setImage(Image::imageNamed(selectedImage), ControlStateSelected);
  button->imageView()->setContentMode(platform::ContentMode::Center);
  return button;
}

// Pins the view width x height, inset points from its parent's right edge
// and centred vertically.
void pinRightCentred(const std::shared_ptr<platform::View>& view, const std::shared_ptr<platform::View>& parent,
                     double width, double height, double inset) {
  // Constraints derived from the autoresizing mask would conflict with the four added here.
  view->setTranslatesAutoresizingMaskIntoConstraints(false);
  const auto none = LayoutAttribute::NotAnAttribute;
  view->addConstraint(LayoutConstraint::constraintWithItem(view, LayoutAttribute::Width, LayoutRelation::Equal,
                                                           nullptr, none, 1, width));
  view->addConstraint(LayoutConstraint::constraintWithItem(view, LayoutAttribute::Height, LayoutRelation::Equal,
                                                           nullptr, none, 1, height));
  // The constant is negative because right edges are compared: an inset of 15 puts the view's
  // right edge at the parent's right edge minus 15. Constraints that involve both views belong to
  // the parent, while the two size constraints stay on the view itself.
  parent->addConstraint(LayoutConstraint::constraintWithItem(view, LayoutAttribute::Right, LayoutRelation::Equal,
                                                             parent, LayoutAttribute::Right, 1, -inset));
  parent->addConstraint(LayoutConstraint::constraintWithItem(view, LayoutAttribute::CenterY, LayoutRelation::Equal,
                                                             parent, LayoutAttribute::CenterY, 1, 0));
}

// The streams' display names, by live and replay key.
struct PlayerStreamName {
  // Null where a quality has no live key; getStreamName() tests for that before it compares.
  const char* liveKey;
  const char* replayKey;
  const char* name;
};
// A key counts only in its own column: "mp4_800" is 标清 for a replay but has no name when looked up
// as live.
constexpr PlayerStreamName kPlayerStreamNames[] = {
    {"flv_350", "mp4_350", "流畅"},        {"flv_1000", "mp4_800", "标清"},
    {"flv_1300", "mp4_1300", "高清"},      {"flv_720p", "mp4_720p", "超清"},
    {"flv_1080p3", "mp4_1080p3m", "1080P"}, {nullptr, "mp4_180", "极速"},
};

std::shared_ptr<platform::Label> playerTimeLabel(platform::TextAlignment alignment) {
  auto label = std::make_shared<platform::Label>();
  label->setFont(Font::systemFontOfSize(8));
  label->setTextColor(VXUtitiesMethod::colorWithHexColorString("ffffff"));
  label->setTextAlignment(alignment);
  label->setText("00:00:00");
  return label;
}

}  // namespace

// ------------------------------------------------------------------ creation

VXPlayer::VXPlayer(const Rect& frame, CreateKey) : VXPlayerView(frame), playframe_(frame) {}

// Construction takes two steps because the views' callbacks and the core's delegate need a
// reference from self(), which does not exist until make_shared has returned.
std::shared_ptr<VXPlayer> VXPlayer::create(const Rect& frame) {
  auto player = std::make_shared<VXPlayer>(frame, CreateKey());
  player->buildViews();
  player->JDPlayer_->setPlayerDelegate(player);
  player->JDPlayer_->setAirPlay(true);
  player->JDPlayer_->setIsFullScreen(false);
  // Without a logged-in user the core is given no uid at all.
  if (auto user = VXUserSingleton::userSingleton(); user && user->loginState()) {
    player->JDPlayer_->setUid(user->userId());
  }
  // Observers come last, so every view that their handlers touch already exists.
  player->addObservers();
  return player;
}

// The action holds the player weakly. The player owns its buttons and the buttons own their
// actions, so a strong reference would form a cycle and the destructor would never run.
platform::Control::Action VXPlayer::controlAction(void (VXPlayer::*method)()) {
  std::weak_ptr<VXPlayer> weak = self();
  return [weak, method](platform::Control&) {
    if (auto player = weak.lock()) ((*player).*method)();
  };
}

void VXPlayer::buildViews() {
  registerPlayerViewArtwork();
  const Rect bounds = this->bounds();
  const double W = bounds.size.width;
  const double H = bounds.size.height;
  const platform::ScreenInfo screen = platform::Screen::mainScreen();
  std::weak_ptr<VXPlayer> weak = self();

  JDPlayer_ = std::make_shared<JPPlayer>(bounds);
  JDPlayer_->setBackgroundColor(Color::blackColor());
  addSubview(JDPlayer_);

  // Holds the bars, menus and messages above the video. It stays hidden until setCanPlay(true)
  // shows it.
  controlView_ = std::make_shared<platform::View>(JDPlayer_->bounds());
  controlView_->setClipsToBounds(true);
  controlView_->setHidden(true);
  addSubview(controlView_);

  // Covers the strip between the bars, so taps on the bars' controls do not toggle them away. With
  // H = 210 it runs from 40 to 170.
  tapGestureRecognizerView_ = std::make_shared<platform::View>(Rect(0, kBarHeight, W, H - 2 * kBarHeight));
  tapGestureRecognizerView_->setClipsToBounds(true);
  auto tap = std::make_shared<platform::TapGestureRecognizer>();
  tap->addTarget(this, [weak](platform::GestureRecognizer&) {
    if (auto player = weak.lock()) player->showControlViewTap();
  });
  tapGestureRecognizerView_->addGestureRecognizer(tap);
  // This must stay the first subview: showVXPlayerErrorView() inserts its message at index 1,
  // counting on the tap area being at index 0.
  controlView_->addSubview(tapGestureRecognizerView_);

  topView_ = std::make_shared<platform::View>(Rect(0, 0, W, kBarHeight));
  topView_->setBackgroundPatternImage(Image::imageNamed("player_landscape_navigationbar_bg"));
  controlView_->addSubview(topView_);

  backBtn_ = playerBarButton("News_navigationbar_icon_back", nullptr);
  backBtn_->setImage(Image::imageNamed("player_landscape_icon_back_press"), ControlStateHighlighted);
  backBtn_->setFrame(Rect(5, 0, 40, 40));
  backBtn_->addTarget(this, controlAction(&VXPlayer::backBtnAction), platform::ControlEventTouchUpInside);
  topView_->addSubview(backBtn_);

  shareBtn_ = playerBarButton("News_navigationbar_icon_share", nullptr);
  shareBtn_->titleLabel()->setFont(Font::systemFontOfSize(14));
  shareBtn_->addTarget(this, controlAction(&VXPlayer::shareBtnAction), platform::ControlEventTouchUpInside);
  topView_->addSubview(shareBtn_);
  pinRightCentred(shareBtn_, topView_, 40, 40, 0);

  resourceBtn_ = Button::buttonWithType(platform::ButtonType::Custom);
  resourceBtn_->setBackgroundImage(Image::imageNamed("player_landscape_btn"), ControlStateNormal);
  resourceBtn_->setTitle("标清", ControlStateNormal);
  resourceBtn_->titleLabel()->setFont(Font::systemFontOfSize(15));
  // Hidden until the streams are known and the player is in full screen. The title set above is a
  // placeholder, which analysisStream() replaces once it finds the core's current stream among the
  // keys.
  resourceBtn_->setHidden(true);
  resourceBtn_->addTarget(this, controlAction(&VXPlayer::resourceBtnAction), platform::ControlEventTouchUpInside);
  topView_->addSubview(resourceBtn_);
  // This button and the share button overlap at the right edge, but they take turns: sharing is
  // offered only outside full screen, the stream choice only inside it.
  pinRightCentred(resourceBtn_, topView_, 55, 21, 15);

  // Placed for the turned, full screen layout, where the screen's height is the horizontal length.
  // On a 375 x 667 screen x is 667 - 78 = 589, so the 70 point wide menu ends 8 points before the
  // edge. analysisStream() later sets the height from the number of streams.
  resourceListView_ = std::make_shared<platform::ImageView>(Rect(screen.height - 78, kBarHeight, 70, 38));
  resourceListView_->setImage(Image::imageNamed("player_landscape_stream_bg"));
  resourceListView_->setUserInteractionEnabled(true);
  resourceListView_->setHidden(true);
  controlView_->addSubview(resourceListView_);

  airPlayView_ = platform::VolumeView::create();
  airPlayView_->setShowsVolumeSlider(false);
  topView_->addSubview(airPlayView_);
  // Leaves room for the stream button, which takes 15 to 70 points from the right edge; this view
  // takes 85 to 125.
  pinRightCentred(airPlayView_, topView_, 40, 30, 85);

  bottomView_ = std::make_shared<platform::View>(Rect(0, H - kBarHeight, W, kBarHeight));
  bottomView_->setBackgroundPatternImage(Image::imageNamed("player_landscape_controlbar_bg"));
  controlView_->addSubview(bottomView_);

  playBtn_ = playerBarButton("player_landscape_icon_play", "player_landscape_icon_pause");
  playBtn_->setFrame(Rect(5, 0, 40, 40));
  playBtn_->addTarget(this, controlAction(&VXPlayer::playBtnAction), platform::ControlEventTouchUpInside);
  bottomView_->addSubview(playBtn_);

  soundBtn_ = playerBarButton("player_landscape_icon_sound_2", nullptr);
  soundBtn_->setHidden(true);
  soundBtn_->addTarget(this, controlAction(&VXPlayer::soundClick), platform::ControlEventTouchUpInside);
  bottomView_->addSubview(soundBtn_);
  pinRightCentred(soundBtn_, bottomView_, 40, 40, 40);

  // Also in turned coordinates. On a 375 x 667 screen the panel starts at (592, 225) and ends at y
  // = 333, just above the bottom bar, which begins at 335.
  soundView_ = VXSoundView::create(Rect(screen.height - 75, screen.width - 150, 30, 108));
  soundView_->setHidden(true);
  // Mirrors the panel's hidden state and must change together with it, because
  // setSoundButtonImage() picks the icon from this flag.
  isSoundViewHide_ = true;
  soundView_->slider()->setValue(platform::MusicPlayerController::applicationMusicPlayer().volume());
  soundView_->slider()->addTarget(this, controlAction(&VXPlayer::soundSliderValueChanged),
                                  platform::ControlEventValueChanged);
  controlView_->addSubview(soundView_);
  // Runs after the slider has received the current volume, since the icon is derived from the
  // slider's value.
  setSoundButtonImage();

  // The slider holds a fraction of the duration from 0 to 1, not seconds; sliderValueChanged() and
  // sliderTouchUp() multiply it by the core's duration.
  duringS_ = std::make_shared<platform::Slider>(Rect(45, 0, W - 85, kBarHeight));
  duringS_->setMinimumValue(0);
  duringS_->setMaximumValue(1);
  duringS_->setValue(0);
  duringS_->setContinuous(true);
  // Dragging makes no sense before a duration is known. preparedToPlay() enables the slider, and
  // decide() disables it again for each new load.
  duringS_->setEnabled(false);
  duringS_->setMinimumTrackTintColor(VXUtitiesMethod::colorWithHexColorString("#1ea2ff"));
  duringS_->setMaximumTrackTintColor(Color::colorWithWhite(0.5f, 1.0f));
  duringS_->setThumbImage(Image::imageNamed("player_portrait_point"), ControlStateNormal);
  duringS_->addTarget(this, controlAction(&VXPlayer::sliderValueChanged), platform::ControlEventValueChanged);
  // All three ways a touch can end lead to the same handler, so a cancelled drag also seeks and
  // brings the progress reports back.
  duringS_->addTarget(this, controlAction(&VXPlayer::sliderTouchUp),
                      platform::ControlEventTouchUpInside | platform::ControlEventTouchUpOutside |
                          platform::ControlEventTouchCancel);
  bottomView_->addSubview(duringS_);

  startTimeL_ = playerTimeLabel(platform::TextAlignment::Left);
  bottomView_->addSubview(startTimeL_);
  totleTimeL_ = playerTimeLabel(platform::TextAlignment::Right);
  bottomView_->addSubview(totleTimeL_);

  // The selected state stands for full screen; convertScreenSizeToFull() sets it to match.
  fullScreenBtn_ = playerBarButton("player_portrait_icon_fullscreen", "player_landscape_icon_halfscreen");
  fullScreenBtn_->addTarget(this, controlAction(&VXPlayer::changeFullScreenAction),
                            platform::ControlEventTouchUpInside);
  bottomView_->addSubview(fullScreenBtn_);
  pinRightCentred(fullScreenBtn_, bottomView_, 40, 40, 5);

  const Rect control = controlView_->frame();
  airPlayImage_ = std::make_shared<platform::ImageView>(
      Rect(control.size.width / 2 - 50, control.size.height / 2 - 35, 100, 71));
  airPlayImage_->setImage(Image::imageNamed("player_landscape_icon_airplay_on"));
  airPlayImage_->setHidden(true);
  controlView_->addSubview(airPlayImage_);

  activityIndicatorView_ = std::make_shared<platform::ActivityIndicatorView>(
      platform::ActivityIndicatorViewStyle::WhiteLarge);
  activityIndicatorView_->setFrame(Rect(W / 2 - 12.5, H / 2 - 12.5, 25, 25));
  activityIndicatorView_->setHidesWhenStopped(true);
  // Added to the player itself and not to controlView_, so the spinner can be seen while the
  // controls are still hidden.
  addSubview(activityIndicatorView_);
}

void VXPlayer::addObservers() {
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<VXPlayer> weak = self();
  // Registers a handler that takes no arguments: the handlers read the network or player state
  // themselves and do not look at the notification. The weak capture turns a late notification
  // into a no-op.
  const auto on = [&](const std::string& name, void (VXPlayer::*method)()) {
    center.addObserver(this, name, nullptr, [weak, method](const platform::Notification&) {
      if (auto player = weak.lock()) ((*player).*method)();
    });
  };
  on(platform::Reachability::kReachabilityChangedNotification, &VXPlayer::playerReachabilityChanged);
  on(platform::Application::kWillEnterForegroundNotification, &VXPlayer::appForeground);
  on(platform::Application::kDidEnterBackgroundNotification, &VXPlayer::appEnterBackground);
  on(platform::Application::kDidBecomeActiveNotification, &VXPlayer::appDidBecomeActive);
  on(kAppWillResignInactiveNotification, &VXPlayer::appWillResignInactive);
  // Call events come from the call centre's queue: the player is touched on
  // the main loop only, and is not even held on the posting thread.
  center.addObserver(this, kUINotificationCallertoEnter, nullptr, [weak](const platform::Notification&) {
    RunLoop::main().async([weak] {
      if (auto player = weak.lock()) player->callPhone();
    });
  });
}

// Drops everything registered with this as the observer, which covers all the names in
// addObservers().
void VXPlayer::removeObservers() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// Nothing called from here may use self(), because the last shared reference is already gone. The
// timer stops first and the core is released last, since pause() and stop() still need it.
VXPlayer::~VXPlayer() {
  fireTime();
  submitPlayerViewEvent("orvantapalyer.release");
  if (JDPlayer_) JDPlayer_->setIsLeavePlay(true);
  removeObservers();
  // After playWillQuit() or the back button the core may already be gone; pause() and stop() check
  // for that, so only the flags and the idle timer are then affected.
  if (isPlaying_ || isPreparedToPlay_) {
    isPlayPause_ = false;
    pause();
    stop();
  }
  if (activityIndicatorView_) activityIndicatorView_->stopAnimating();
  releaseCore();
}

// Lets code that knows only VXPlayerView obtain this player through the installed maker.
void installPlayerMaker() {
  VXPlayerView::installMaker([](const Rect& frame) -> std::shared_ptr<VXPlayerView> { return VXPlayer::create(frame); });
}

// ------------------------------------------------------------ host operations

void VXPlayer::setPlayInfo(const VXPlayerInfo& info) {
  playInfo_ = info;
  changeControlView();
  // This only selects the id. Nothing loads until play() runs and decide() finds that it differs
  // from playingVid_.
  selectedVid_ = info.playId();
  setCanPlay(true);
}

void VXPlayer::setCanPlay(bool canPlay) {
  canPlay_ = canPlay;
  // Passing false does not hide the controls again; its effect is that playBtnAction() refuses to
  // act.
  if (canPlay) controlView_->setHidden(false);
}

// False only hides the message. True shows the text for a missing id and hides the replay button,
// since there is nothing to replay.
void VXPlayer::showPlayError(bool show) {
  if (!show) {
    hidePlayerErrorView();
    return;
  }
  play_log_file("［error］ 播放失败 播放id 为空");
  addThridTags();
  showVXPlayerErrorView(true, kNoVideoText);
}

// Starts the id at once on Wi-Fi. On a cellular network the alert asks first and its continue
// button starts playback; with no network the user is only told so.
void VXPlayer::loadPlayerWithVid(const std::string& playId) {
  const bool external = JDPlayer_ && JDPlayer_->airPlayVideoActive();
  if (JDPlayer_) JDPlayer_->setAirPlayOpen(external);
  airPlayImage_->setHidden(!external);
  isPreparedToPlay_ = false;
  selectedVid_ = playId;
  // playBtnAction() toggles the button and acts on the result, so it has to start unselected here
  // for the call below to mean play.
  playBtn_->setSelected(false);
  isPlayPause_ = false;
  if (playerNetworkStatus() == platform::ReachableViaWiFi) {
    playBtnAction();
  } else {
    showUIAlertView();
  }
}

// Shows nothing on Wi-Fi, where there is nothing to ask or report.
void VXPlayer::showUIAlertView() {
  if (playerNetworkStatus() == platform::ReachableViaWWAN) showCellularAlert();
  if (playerNetworkStatus() == platform::NotReachable) showNoNetworkAlert();
}

// The player is the alert's delegate, so the answer arrives in alertViewClickedButtonAtIndex().
// The delegate is passed weakly, and an open alert does not keep the player alive.
void VXPlayer::showCellularAlert() {
  auto alert = std::make_shared<platform::AlertView>("", kCellularAlertMessage,
                                                     std::weak_ptr<platform::AlertViewDelegate>(self()),
                                                     kCellularCancelTitle,
                                                     std::vector<std::string>{kCellularContinueTitle});
  alert->show();
}

// Has an empty delegate on purpose of its single button: there is no choice to report, and index 0
// would otherwise be handled as a refusal of cellular playback.
void VXPlayer::showNoNetworkAlert() {
  auto alert = std::make_shared<platform::AlertView>("", kNoNetworkAlertMessage,
                                                     std::weak_ptr<platform::AlertViewDelegate>(), kNoNetworkAlertButton);
  alert->show();
}

void VXPlayer::alertViewClickedButtonAtIndex(platform::AlertView&, int64_t buttonIndex) {
  // Index 0 is the cancel button and index 1 the continue button. The state is set outright
  // instead of through playBtnAction(), so the outcome does not depend on how the button stood
  // before.
  if (buttonIndex == 1) {
    playBtn_->setSelected(true);
    isPlayPause_ = true;
    play();
    return;
  }
  playBtn_->setSelected(false);
  isPlayPause_ = false;
  pause();
  activityIndicatorView_->stopAnimating();
}

// Leaves isPlayPause_ as it is. Callers that want the pause to last must clear it themselves, as
// playerReachabilityChanged() does.
void VXPlayer::playerPause() {
  playBtn_->setSelected(false);
  pause();
}

// Touches neither the button nor isPlayPause_, which is why most callers set one or both beside
// this call.
void VXPlayer::pause() {
  isPlaying_ = false;
  if (JDPlayer_) JDPlayer_->pause();
}

void VXPlayer::stop() {
  isPlaying_ = false;
  if (JDPlayer_) JDPlayer_->stop();
  // Gives the screen back its normal sleep, which play() switches off.
  platform::Application::sharedApplication().setIdleTimerDisabled(false);
}

// currentSeekTime_ remembers the target until preparedToPlay() resets it. In the meantime
// playbackTimeChanged() can show it if the core has no position to report.
void VXPlayer::seekToTime(int64_t seconds) {
  playBtn_->setSelected(true);
  isPlayPause_ = true;
  currentSeekTime_ = seconds;
  if (JDPlayer_) JDPlayer_->seekToTime(seconds);
}

void VXPlayer::setCurrentRes(const std::optional<std::string>& streamKey) {
  if (JDPlayer_) JDPlayer_->setCurrentRes(streamKey);
}

void VXPlayer::adjustTheSound(float volume) {
  if (JDPlayer_) JDPlayer_->adjustTheSound(volume);
}

// The first flag makes preparedToPlay() pause a video that becomes ready after the page was left;
// the second keeps appForeground() from resuming it. setWillappear() clears both.
void VXPlayer::setWillDisappear() {
  isLeavePlayView_ = true;
  isLeaveMatchOrNewsPage_ = true;
}

// Does nothing to playback on a first appearance, because isLeavePlayView_ is set only by
// setWillDisappear(). Either branch resumes only if the player is not playing and playback is
// still wanted, so a video the user paused stays paused.
void VXPlayer::setWillappear(bool reactivating) {
  if (isLeavePlayView_) {
    if (reactivating) {
      continuePlay();
    } else if (!isPlaying_ && isPlayPause_) {
      resumeForHost(false);
    }
  }
  isLeavePlayView_ = false;
  isLeaveMatchOrNewsPage_ = false;
}

void VXPlayer::continuePlay() {
  if (isPlaying_ || !isPlayPause_) return;
  resumeForHost(true);
}

// Restores the playing state as a whole before play(). The spinner is stopped here, and decide()
// starts it again if the id turns out to need a load.
void VXPlayer::resumeForHost(bool reactivate) {
  playBtn_->setSelected(true);
  isPlayPause_ = true;
  hidePlayerErrorView();
  activityIndicatorView_->stopAnimating();
  platform::Application::sharedApplication().setIdleTimerDisabled(true);
  isPlaying_ = true;
  // The engine may have served another video meanwhile.
  if (reactivate && JDPlayer_) JDPlayer_->ozmActivePlay();
  play();
}

void VXPlayer::setLeavePlayerView() {
  if (JDPlayer_) JDPlayer_->setIsLeavePlay(true);
}

// stop() comes before releaseCore() because it needs the core. Afterwards JDPlayer_ is null, which
// the methods that use it test for.
void VXPlayer::playWillQuit() {
  removeObservers();
  stop();
  releaseCore();
}

// Can be called repeatedly; later calls return at once. Removing the view from its parent comes
// first, so that the view tree gives up its reference as well. A decision already posted by play()
// holds the core only weakly and lapses once the core is gone.
void VXPlayer::releaseCore() {
  if (!JDPlayer_) return;
  JDPlayer_->removeFromSuperview();
  JDPlayer_.reset();
}

// The action below is a toggle, so it runs only when the requested state differs from the present
// one.
void VXPlayer::changeFullScreen(bool fullScreen) {
  if (fullScreen != fullScreen_) changeFullScreenAction();
}

void VXPlayer::changeFullScreenAction() {
  fullScreenBtn_->setSelected(!fullScreenBtn_->isSelected());
  convertScreenSizeToFull(!fullScreen_);
}

void VXPlayer::convertScreenSizeToFull(bool fullScreen) {
  submitPlayerViewEvent("orvantapalyer.video_size_changed");
  if (fullScreen) {
    enterFullScreen();
  } else {
    leaveFullScreen();
  }
  // Set from the argument and not toggled, because backBtnAction() comes here without touching the
  // button.
  fullScreenBtn_->setSelected(fullScreen);
  // A diagnostics panel on screen opens again, sized for the new geometry.
  if (showErrorView_ && showErrorView_->superview()) showVXPlayerShowErrorView();
  // Runs after fullScreen_ has changed, since the choice of buttons and bar picture depends on it.
  // It also hides the time labels again for a live stream.
  changeControlView();
}

void VXPlayer::enterFullScreen() {
  startTimeL_->setHidden(false);
  totleTimeL_->setHidden(false);
  fullScreen_ = true;
  topView_->setHidden(hasHiddenControlView_);
  if (auto host = delegate()) host->changeNewsScreen(true);
  const platform::DeviceOrientation orientation = platform::Device::orientation();
  // LandscapeLeft and Portrait turn the video by +90 degrees. Any other orientation, such as
  // LandscapeRight or a device lying flat, turns it by -90.
  const bool clockwise = orientation == platform::DeviceOrientation::LandscapeLeft ||
                         orientation == platform::DeviceOrientation::Portrait;
  const double angle = clockwise ? M_PI / 2 : -M_PI / 2;
  currentOrientation_ = static_cast<int64_t>(orientation);
  std::weak_ptr<VXPlayer> weak = self();
  platform::View::animateWithDuration(0.2, [weak, angle] {
    auto player = weak.lock();
    if (!player) return;
    const platform::ScreenInfo screen = platform::Screen::mainScreen();
    // The player itself stays upright and covers the screen; only the core and the controls inside
    // it are turned.
    player->setFrame(Rect(0, 0, screen.width, screen.height));
    for (const auto& turned : {std::shared_ptr<platform::View>(player->JDPlayer_), player->controlView_}) {
      if (!turned) continue;
      turned->setTransformRotation(angle);
      // The frame is set after the rotation and is measured in the upright parent. The turned view
      // thus fills the screen, while its own coordinates have width and height swapped.
      turned->setFrame(player->frame());
    }
    // The long and the short side of the turned video.
    const double L = player->controlView_->frame().size.height;
    const double S = player->controlView_->frame().size.width;
    player->topView_->setFrame(Rect(0, 0, L, kBarHeight));
    Rect play = player->playBtn_->frame();
    play.origin.x = 10;
    player->playBtn_->setFrame(play);
    player->bottomView_->setFrame(Rect(0, S - kBarHeight, L, kBarHeight));
    player->soundBtn_->setHidden(false);
    // With L = 667 the slider runs from 85 to 547. The elapsed time sits at 50 to 90, the total at
    // 542 to 582, and the sound and full screen buttons are pinned to the right of that.
    player->duringS_->setFrame(Rect(85, 0, L - 205, kBarHeight));
    player->startTimeL_->setFrame(Rect(50, 0, 40, 40));
    player->totleTimeL_->setFrame(Rect(L - 125, 0, 40, 40));
    // The message view is created at the first error, so it may not exist yet.
    if (player->playErrorView_) player->playErrorView_->setFrame(Rect(L / 2 - 100, S / 2 - 30, 200, 60));
    player->airPlayImage_->setFrame(Rect(L / 2 - 50, S / 2 - 35, 100, 71));
    player->tapGestureRecognizerView_->setFrame(Rect(0, kBarHeight, L, S - 2 * kBarHeight));
  });
}

void VXPlayer::leaveFullScreen() {
  // Changed before the calls below, because backBtnHiddenStatus() reads it.
  fullScreen_ = false;
  soundBtn_->setHidden(true);
  startTimeL_->setHidden(true);
  totleTimeL_->setHidden(true);
  // News videos have no top bar outside full screen, even while the other controls are showing.
  topView_->setHidden(hasHiddenControlView_ || playType() == VXPlayerInfo::kPlayTypeNews);
  backBtnHiddenStatus();
  if (auto host = delegate()) host->changeNewsScreen(false);
  std::weak_ptr<VXPlayer> weak = self();
  platform::View::animateWithDuration(0.2, [weak] {
    auto player = weak.lock();
    if (!player) return;
    // Unturned first, so the frames below are the views' own.
    if (player->JDPlayer_) player->JDPlayer_->setTransformRotation(0);
    player->controlView_->setTransformRotation(0);
    Rect video;
    // A news player returns to the frame it was created with, which may lie anywhere in its page.
    // The others take the full width at the top with a height of 0.56 times the width, for example
    // 375 x 210.
    if (player->playType() == VXPlayerInfo::kPlayTypeNews) {
      player->setFrame(player->playframe_);
      // The origin is dropped because the core and the controls are placed inside the player,
      // whose own frame already carries the offset.
      video = Rect(0, 0, player->playframe_.size.width, player->playframe_.size.height);
    } else {
      const double width = platform::Screen::mainScreen().width;
      player->setFrame(Rect(0, 0, width, width * 0.56));
      video = player->frame();
    }
    if (player->JDPlayer_) player->JDPlayer_->setFrame(video);
    player->controlView_->setFrame(video);
    const double W = video.size.width;
    const double H = video.size.height;
    player->topView_->setFrame(Rect(0, 0, W, kBarHeight));
    player->bottomView_->setFrame(Rect(0, H - kBarHeight, W, kBarHeight));
    Rect play = player->playBtn_->frame();
    play.origin.x = 10;
    player->playBtn_->setFrame(play);
    player->duringS_->setFrame(Rect(45, 0, W - 85, kBarHeight));
    if (player->playErrorView_) player->playErrorView_->setFrame(Rect(W / 2 - 100, 60, 200, 60));
    player->airPlayImage_->setFrame(Rect(W / 2 - 50, H / 2 - 35, 100, 71));
    player->tapGestureRecognizerView_->setFrame(Rect(0, kBarHeight, W, H - 2 * kBarHeight));
  });
}

// -------------------------------------------------------------- the decision

void VXPlayer::play() {
  // The flags change at once, but what the core has to do is chosen later on the main loop.
  // decide() therefore works with the ids and flags as they stand when it runs, not as they stood
  // at this call.
  platform::Application::sharedApplication().setIdleTimerDisabled(true);
  isPlaying_ = true;
  hidePlayerErrorView();
  // The posted block keeps the player alive but not the core, so releasing the core before the
  // block runs cancels the request.
  std::weak_ptr<JPPlayer> weakCore = JDPlayer_;
  RunLoop::main().async([self = self(), weakCore] {
    // A released view plays nothing more.
    if (auto core = weakCore.lock()) self->decide(core);
  });
}

// The tests go from what makes playback impossible to what is cheapest: no id, no network, a new
// id to load, a finished video to rewind, a paused one to resume. If the same id is already
// playing, nothing happens, so repeated play() calls do no harm to a running video.
void VXPlayer::decide(const std::shared_ptr<JPPlayer>& core) {
  if (selectedVid_.empty()) {
    // The replay button is hidden, since replaying an empty id could only fail again.
    failPlay(kNoVideoText, true, "［error］ 播放失败 播放id 为空");
    return;
  }
  if (playerNetworkStatus() == platform::NotReachable) {
    // The replay button stays available, so the user can try again once the network is back.
    failPlay(kNoNetworkText, false, "［error］ 播放失败 无网络");
    return;
  }
  // With selectedVid_ "A" and playingVid_ empty, "A" is loaded; the next call finds both equal and
  // goes on to the resume branches. Clearing playingVid_ is how the replay, AirPlay and load
  // failure paths force a fresh load of the same id.
  if (selectedVid_ != playingVid_) {
    playingVid_ = selectedVid_;
    hidePlayerErrorView();
    activityIndicatorView_->startAnimating();
    submitPlayerViewEvent("orvantapalyer.set_data_source");
    // The button is selected while a stream loads, whoever asked for it (a
    // replay or an AirPlay change does not go through the button): a failed
    // load acts as a tap on it, which must pause and not load the id again.
    playBtn_->setSelected(true);
    isPlayPause_ = true;
    duringS_->setEnabled(false);
    // The title comes from the host's play info, or is empty if setPlayInfo() was never called.
    core->loadMovieWithVid(selectedVid_, isLiveRequest(), playInfo_ ? playInfo_->title() : std::string());
    return;
  }
  // At the end of a video the core is sent back to second 0 instead of being resumed where it
  // stopped.
  if (playEnd_) {
    hidePlayerErrorView();
    core->seekToTime(0);
  } else if (!core->isPlaying()) {
    hidePlayerErrorView();
    activityIndicatorView_->stopAnimating();
    isPlayPause_ = true;
    core->play();
  }
}

// Takes back what the request had set: with isPlayPause_ cleared, returning to the app does not
// retry by itself, and with the button unselected the next tap means play.
void VXPlayer::failPlay(const char* text, bool hideReplay, const char* logLine) {
  showVXPlayerErrorView(hideReplay, text);
  addThridTags();
  play_log_file(logLine);
  activityIndicatorView_->stopAnimating();
  playBtn_->setSelected(false);
  isPlayPause_ = false;
}

// The view is created at the first error and then reused with new text. For a 375 point wide video
// its x is 375 / 2 - 100 = 87.5, which centres its 200 points.
void VXPlayer::showVXPlayerErrorView(bool hideReplay, const std::string& text) {
  if (!playErrorView_) {
    const double width = JDPlayer_ ? JDPlayer_->frame().size.width : frame().size.width;
    playErrorView_ = VXPlayerErrorView::create(Rect(width / 2 - 100, 60, 200, 60));
    playErrorView_->setDelegate(std::weak_ptr<VXPlayerErrorViewDelegate>(self()));
    // Below the bars, above the tap area, so the replay button takes its taps.
    controlView_->insertSubviewAtIndex(playErrorView_, 1);
  }
  playErrorView_->setErrorText(text);
  playErrorView_->hideReplayButton(hideReplay);
  playErrorView_->setHidden(false);
}

void VXPlayer::hidePlayerErrorView() {
  if (playErrorView_) playErrorView_->setHidden(true);
}

void VXPlayer::replayerClick() {
  if (selectedVid_.empty()) {
    showVXPlayerErrorView(true, kNoVideoText);
    return;
  }
  // Without this, decide() would take the id as already loaded and try to resume it.
  playingVid_.clear();
  isPlayPause_ = true;
  play();
}

// ------------------------------------------------------ the core's reports

void VXPlayer::preparedToPlay(JPPlayer& player) {
  // A report may still arrive after the player has given up its core.
  if (!JDPlayer_) return;
  // seekToTime() sets isPlayPause_, so finding it cleared while a target is pending means the user
  // paused after the seek. The pause is repeated here, before the playing state is read below.
  if (!isPlayPause_ && currentSeekTime_ != 0) playerPause();
  showPlayerControlView();
  // From now on a tap or the timer may hide the bars; until the video is ready they stay in view.
  isPreparedToPlay_ = true;
  currentSeekTime_ = 0;
  analysisStream();
  hidePlayerErrorView();
  if (player.isPlaying()) {
    isPlayPause_ = true;
    playBtn_->setSelected(true);
  }
  // A live stream has no position to follow, so only a replay gets its total time and the progress
  // observer.
  if (player.isPlaying() && !isLiveRequest()) {
    RunLoop::main().async([self = self()] {
      auto core = self->JDPlayer_;
      if (!core) return;
      // changeStream() saves the position before it switches quality. Using that value keeps the
      // bar from jumping back to the start when the new stream is ready.
      const double position = self->currentPlayTime_ > 0 ? self->currentPlayTime_ : core->currentPlaybackTime();
      self->updateProgress(position, core->duration());
      self->totleTimeL_->setText(VXUtitiesMethod::totalTimeText(core->duration()));
      core->addPlayerTimeObserver();
    });
  }
  playEnd_ = false;
  duringS_->setEnabled(true);
  // The page was left while the video was loading. isPlayPause_ is not cleared, so setWillappear()
  // can start it when the user returns.
  if (isLeavePlayView_) {
    playBtn_->setSelected(false);
    pause();
  }
  // showPlayerControlView() starts the timer only if the bars had been hidden; this call covers
  // the case where they were showing all along.
  initTimer();
}

void VXPlayer::updateProgress(double position, double duration) {
  // Guards the division: an unknown duration of 0 leaves the slider where it is while the label
  // still changes. Position 30 of 120 gives 0.25.
  if (duration > 0) duringS_->setValue(static_cast<float>(position / duration));
  startTimeL_->setText(VXUtitiesMethod::totalTimeText(position));
}

void VXPlayer::playbackTimeChanged(JPPlayer&) {
  RunLoop::main().async([self = self()] {
    auto core = self->JDPlayer_;
    if (!core) return;
    const double duration = core->duration();
    const double position = core->currentPlaybackTime();
    // If the core has no position or duration yet, a pending seek target of at least one second is
    // shown instead, so the label does not fall back to zero during the seek.
    if (duration > 0 && position > 0) {
      self->updateProgress(position, duration);
    } else if (self->currentSeekTime_ >= 1) {
      self->updateProgress(static_cast<double>(self->currentSeekTime_), duration);
    }
  });
}

void VXPlayer::playbackFinshed(JPPlayer&) {
  // A finished replay clears isPlayPause_, so coming back to the app does not start it over. A
  // live stream keeps its button and flags and is only marked as ended.
  if (!isLiveRequest()) {
    if (JDPlayer_) JDPlayer_->removePlayerTimeObserver();
    playBtn_->setSelected(false);
    isPlayPause_ = false;
    pause();
  }
  playEnd_ = true;
}

void VXPlayer::loadMovieFailed(JPPlayer&) {
  play_log_file("［error］ loadMovieFailed: playingVid:%@",
                playingVid_.empty() ? platform::Value() : platform::Value(playingVid_));
  submitPlayerViewEvent("orvantapalyer.on_error");
  RunLoop::main().async([self = self()] {
    // Forgets the failed id, so that the replay button or the next tap loads it again instead of
    // resuming something that never started.
    self->playingVid_.clear();
    self->playBtnAction();
    self->activityIndicatorView_->stopAnimating();
    // Shown after playBtnAction() and with the replay button visible, because this failure may
    // pass.
    self->showVXPlayerErrorView(false, kLoadFailedText);
    self->addThridTags();
  });
}

void VXPlayer::startActivity() { activityIndicatorView_->startAnimating(); }

void VXPlayer::stopActivity() { activityIndicatorView_->stopAnimating(); }

// Changes only how the button looks; neither the core nor isPlayPause_ is touched here.
void VXPlayer::syncHeadset(bool headphones) {
  if (!headphones) playBtn_->setSelected(false);
}

void VXPlayer::syncAirplayVideoActive(int64_t active) {
  if (active == 1) {
    // Only the step from 0 to 1 reloads the video for the external screen. A repeated report of 1
    // finds airplayctive_ already 1 and leaves playback alone.
    if (airplayctive_ == 0) {
      airPlayImage_->setHidden(false);
      if (JDPlayer_) JDPlayer_->setAirPlayOpen(true);
      stop();
      playingVid_.clear();
      isPlayPause_ = true;
      play();
    }
    airplayctive_ = 1;
    return;
  }
  pause();
  // Playback moves back to the device as a fresh load, which needs playingVid_ empty before play()
  // is called.
  playingVid_.clear();
  airPlayImage_->setHidden(true);
  airplayctive_ = active;
  if (JDPlayer_) JDPlayer_->setAirPlayOpen(false);
  isPlayPause_ = true;
  play();
}

// ---------------------------------------------------------------- observers

void VXPlayer::playerReachabilityChanged() {
  if (playerNetworkStatus() == platform::ReachableViaWWAN) {
    // Cleared so that a return to the foreground does not resume over a cellular network without
    // consent; the alert's continue button sets it again. A change to Wi-Fi triggers nothing here.
    isPlayPause_ = false;
    playerPause();
    // After the core has been released there is nothing to ask about, so no alert appears.
    if (JDPlayer_) showCellularAlert();
  }
  if (playerNetworkStatus() == platform::NotReachable) {
    isPlayPause_ = false;
    playerPause();
    if (JDPlayer_) showNoNetworkAlert();
  }
}

// isPlayPause_ is left set, so the video can resume when the app becomes active after the call.
void VXPlayer::callPhone() {
  playBtn_->setSelected(false);
  pause();
}

void VXPlayer::appEnterBackground() { enterBackGroundPause_ = true; }

void VXPlayer::appWillResignInactive() {
  enterBackGroundPause_ = true;
  // Video on an external screen goes on playing while the app is inactive. The flag above is set
  // even so, because appForeground() has to see it.
  if (JDPlayer_ && JDPlayer_->airPlayVideoActive()) return;
  playBtn_->setSelected(false);
  pause();
}

// Handles interruptions that never reached the background. After a real return from there,
// appForeground() has run first and cleared enterBackGroundPause_, so this returns early.
void VXPlayer::appDidBecomeActive() {
  if (!enterBackGroundPause_ || !isPlayPause_) return;
  playBtn_->setSelected(true);
  isPlayPause_ = true;
  play();
}

void VXPlayer::appForeground() {
  if (!enterBackGroundPause_) return;
  VXReplyDataManager& share = VXReplyDataManager::instance();
  // The app was left for sharing. The mark is used up here and playback is not resumed on this
  // return.
  if (share.isToShare()) {
    share.setIsToShare(false);
  } else if (!isLeaveMatchOrNewsPage_ && JDPlayer_ && !JDPlayer_->airPlayVideoActive() && isPlayPause_) {
    auto bridge = JPOzmService::sharedPlayerOzmService().ozmservice();
    // The shared engine has to be activated before the core takes it back, and only then is play()
    // of use. If activation fails, the player stays paused.
    if (bridge && bridge->activate()) {
      JDPlayer_->ozmActivePlay();
      if (isPlayPause_ && !playEnd_) {
        playBtn_->setSelected(true);
        isPlayPause_ = true;
        play();
      }
    }
  }
  enterBackGroundPause_ = false;
}

// -------------------------------------------------------------- the controls

void VXPlayer::playBtnAction() {
  // This is a toggle: the button is flipped first and its new state decides between play and
  // pause. Code that calls it directly must therefore know how the button stands.
  if (!canPlay_) return;
  playBtn_->setSelected(!playBtn_->isSelected());
  if (playBtn_->isSelected()) {
    isPlayPause_ = true;
    play();
  } else {
    activityIndicatorView_->stopAnimating();
    isPlayPause_ = false;
    pause();
  }
}

// In full screen the first press only returns to the small view. Otherwise playback is stopped and
// the core released before the host is told, so nothing is still running when it takes the page
// away.
void VXPlayer::backBtnAction() {
  if (fullScreen_) {
    convertScreenSizeToFull(false);
    return;
  }
  stop();
  releaseCore();
  if (auto host = delegate()) host->backAction();
}

// Showing is always possible, hiding only once a video is ready, so the user is not left with a
// blank view during a load.
void VXPlayer::showControlViewTap() {
  if (hasHiddenControlView_) {
    showPlayerControlView();
  } else if (isPreparedToPlay_) {
    hiddenPlayerControlView();
  }
}

void VXPlayer::showPlayerControlView() {
  // If the bars are already showing, the running timer is left alone and not started over.
  if (!hasHiddenControlView_) return;
  hasHiddenControlView_ = false;
  topView_->setHidden(playType() == VXPlayerInfo::kPlayTypeNews && !fullScreen_);
  backBtnHiddenStatus();
  std::weak_ptr<VXPlayer> weak = self();
  platform::View::animateWithDuration(
      0.1,
      [weak] {
        if (auto player = weak.lock()) {
          player->topView_->setAlpha(1);
          player->bottomView_->setAlpha(1);
        }
      },
      [weak](bool) {
        // The countdown begins after the fade has ended, so the bars get their full time on
        // screen.
        if (auto player = weak.lock()) player->initTimer();
      });
}

// The stream menu and the volume panel close along with the bars, and their buttons are reset to
// match. The bars only fade to alpha 0 here; which of them is hidden outright depends on the video
// type and on full screen.
void VXPlayer::hiddenPlayerControlView() {
  hasHiddenControlView_ = true;
  resourceListView_->setHidden(true);
  resourceBtn_->setSelected(false);
  hideSoundView();
  backBtnHiddenStatus();
  // A tap can get here before the timer does, and the timer must not act on bars that are already
  // hidden.
  fireTime();
  std::weak_ptr<VXPlayer> weak = self();
  platform::View::animateWithDuration(0.2, [weak] {
    if (auto player = weak.lock()) {
      player->topView_->setAlpha(0);
      player->bottomView_->setAlpha(0);
    }
  });
}

void VXPlayer::hideSoundView() {
  soundView_->setHidden(true);
  isSoundViewHide_ = true;
  setSoundButtonImage();
}

// In full screen the back button comes and goes with the bars. Outside it only match videos have
// one.
void VXPlayer::backBtnHiddenStatus() {
  if (fullScreen_) {
    backBtn_->setHidden(hasHiddenControlView_);
  } else {
    backBtn_->setHidden(playType() != VXPlayerInfo::kPlayTypeMatch);
  }
}

// Cancels the previous countdown first, so only the latest one can hide the bars.
void VXPlayer::initTimer() {
  fireTime();
  std::weak_ptr<VXPlayer> weak = self();
  kTimer_ = platform::Timer::scheduledTimer(kAutoHideSeconds, false, [weak](platform::Timer&) {
    if (auto player = weak.lock()) player->handleMaxShowTimer();
  });
}

// Despite the name, the timer is cancelled without firing.
void VXPlayer::fireTime() {
  if (!kTimer_) return;
  kTimer_->invalidate();
  kTimer_.reset();
}

// The timer fires once, so only the reference has to be dropped. If the video is not ready, the
// bars stay until preparedToPlay() starts a new countdown.
void VXPlayer::handleMaxShowTimer() {
  kTimer_.reset();
  if (isPreparedToPlay_) hiddenPlayerControlView();
}

void VXPlayer::changeControlView() {
  const bool live = isLiveRequest();
  duringS_->setHidden(live);
  startTimeL_->setHidden(live || !fullScreen_);
  totleTimeL_->setHidden(live || !fullScreen_);
  hideSoundView();
  shareBtn_->setHidden(fullScreen_ || playType() != VXPlayerInfo::kPlayTypeMatch);
  backBtnHiddenStatus();
  if (fullScreen_) {
    // Offered only when there are streams to choose from; otherwise the button keeps the state it
    // had.
    if (JDPlayer_ && !JDPlayer_->streamArray().empty()) resourceBtn_->setHidden(false);
    bottomView_->setBackgroundPatternImage(Image::imageNamed("player_landscape_controlbar_bg"));
  } else {
    resourceBtn_->setHidden(true);
    bottomView_->setBackgroundPatternImage(Image::imageNamed("player_portrait_controlbar_bg"));
  }
}

// Unlike a tap on the play button, this leaves isPlayPause_ set, so playback can resume when the
// user comes back from sharing.
void VXPlayer::shareBtnAction() {
  playBtn_->setSelected(false);
  pause();
  if (auto host = delegate()) host->shareViewAppear();
}

// ------------------------------------------------------------ the stream menu

std::optional<std::string> VXPlayer::getStreamName(const std::string& streamKey, bool isLive) {
  // Keys must match exactly. "flv_720p" gives 超清 when live and no name as a replay, because the
  // other column is searched.
  for (const PlayerStreamName& row : kPlayerStreamNames) {
    const char* key = isLive ? row.liveKey : row.replayKey;
    if (key && streamKey == key) return std::string(row.name);
  }
  return std::nullopt;
}

void VXPlayer::analysisStream() {
  // Cleared even when there are no keys, so changeStream() cannot pick an entry left from the
  // previous video.
  streamArray_.clear();
  const std::vector<std::string> keys = JDPlayer_ ? JDPlayer_->streamArray() : std::vector<std::string>();
  if (keys.empty()) return;
  // Iterates over a copy, because removing a subview changes the list being walked.
  for (const auto& sub : std::vector<std::shared_ptr<platform::View>>(resourceListView_->subviews())) {
    if (std::dynamic_pointer_cast<platform::Label>(sub) || std::dynamic_pointer_cast<Button>(sub)) {
      sub->removeFromSuperview();
    }
  }
  const bool live = isLiveRequest();
  const platform::Color selectedColor = VXUtitiesMethod::colorWithHexColorString("1ea2ff");
  for (size_t i = 0; i < keys.size(); ++i) {
    // Rows are 30 points apart. For i = 2, y is 60: the entry covers 68 to 97 and its separator
    // lies at 98.
    const double y = 30.0 * static_cast<double>(i);
    VXPlayStreamInfo info{getStreamName(keys[i], live), keys[i]};
    auto entry = Button::buttonWithType(platform::ButtonType::Custom);
    entry->setFrame(Rect(0, y + 8, 70, 29));
    entry->setTitle(info.steamShowName, ControlStateNormal);
    entry->setTitleColor(Color::whiteColor(), ControlStateNormal);
    entry->setTitleColor(selectedColor, ControlStateSelected);
    entry->titleLabel()->setFont(Font::systemFontOfSize(15));
    // The tag carries the entry's index in streamArray_; changeStream() subtracts the base to get
    // it back. Entries and infos must therefore be added in the same order.
    entry->setTag(kStreamEntryTagBase + static_cast<int64_t>(i));
    std::weak_ptr<VXPlayer> weak = self();
    entry->addTarget(
        this,
        [weak](platform::Control& sender) {
          auto player = weak.lock();
          if (player) player->changeStream(std::static_pointer_cast<Button>(sender.shared_from_this()));
        },
        platform::ControlEventTouchUpInside);
    resourceListView_->addSubview(entry);
    if (i + 1 < keys.size()) {
      auto separator = std::make_shared<platform::Label>();
      separator->setFrame(Rect(5, y + 38, 60, 1));
      separator->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("ffffff"));
      separator->setAlpha(0.3);
      resourceListView_->addSubview(separator);
    }
    if (JDPlayer_ && keys[i] == JDPlayer_->currentStream()) {
      entry->setSelected(true);
      selectedStreamBtn_ = entry;
      resourceBtn_->setTitle(info.steamShowName, ControlStateNormal);
    }
    // Moved last, since the title is still read from info above.
    streamArray_.push_back(std::move(info));
  }
  resourceBtn_->setHidden(!fullScreen_);
  Rect menu = resourceListView_->frame();
  // Only the size changes and the origin stays. Three streams give 31 * 3 + 8 = 101 points, enough
  // for the last entry, which ends at 97.
  menu.size = platform::Size{70, 31.0 * static_cast<double>(keys.size()) + 8};
  resourceListView_->setFrame(menu);
}

// The button's selected state and the menu's visibility always change together here, so a second
// call closes what the first one opened.
void VXPlayer::resourceBtnAction() {
  if (!JDPlayer_ || JDPlayer_->streamArray().empty()) return;
  resourceBtn_->setSelected(!resourceBtn_->isSelected());
  resourceListView_->setHidden(!resourceBtn_->isSelected());
}

void VXPlayer::changeStream(const std::shared_ptr<Button>& entry) {
  if (!entry) return;
  // Tags outside the menu's entries name no stream.
  const int64_t index = entry->tag() - kStreamEntryTagBase;
  if (index < 0 || static_cast<uint64_t>(index) >= streamArray_.size()) return;
  // A copy, so the values hold even if the stream list is rebuilt while the switch is under way.
  const VXPlayStreamInfo info = streamArray_[static_cast<size_t>(index)];
  resourceBtn_->setTitle(info.steamShowName, ControlStateNormal);
  if (selectedStreamBtn_) selectedStreamBtn_->setSelected(false);
  entry->setSelected(true);
  selectedStreamBtn_ = entry;
  // The menu was open for this tap, so the toggle closes it.
  resourceBtnAction();
  if (!JDPlayer_) return;
  // Read before the switch, while the core still reports the old stream's position;
  // preparedToPlay() uses it to place the progress bar.
  currentPlayTime_ = JDPlayer_->currentPlaybackTime();
  JDPlayer_->setCurrentRes(info.steamKey);
}

// ------------------------------------------------------------------- volume

void VXPlayer::soundClick() {
  // The volume may have changed elsewhere while the panel was closed, so the slider is read in
  // anew each time it opens.
  if (isSoundViewHide_) {
    soundView_->slider()->setValue(platform::MusicPlayerController::applicationMusicPlayer().volume());
    soundView_->setHidden(false);
    isSoundViewHide_ = false;
  } else {
    soundView_->setHidden(true);
    isSoundViewHide_ = true;
  }
  setSoundButtonImage();
}

void VXPlayer::soundSliderValueChanged() {
  const float value = soundView_->slider()->value();
  // std::clamp would hand a NaN straight through, as comparisons with it are false, so it becomes
  // 0 first. A value such as 1.2 is cut to 1.
  platform::MusicPlayerController::applicationMusicPlayer().setVolume(std::isnan(value) ? 0.0f
                                                                                         : std::clamp(value, 0.0f, 1.0f));
  setSoundButtonImage();
}

// Only shows a volume that was set elsewhere; it does not write it back.
void VXPlayer::volumeChanged(float volume) {
  soundView_->slider()->setValue(volume);
  setSoundButtonImage();
}

void VXPlayer::setSoundButtonImage() {
  const float value = soundView_->slider()->value();
  std::string name = "player_landscape_icon_mute";
  // Full volume gives icon 3, from 0.5 up to just below 1 icon 2, anything above 0 icon 1, and 0
  // the mute icon. A value of 0.99 is still icon 2.
  if (value >= 1.0f) {
    name = "player_landscape_icon_sound_3";
  } else if (value >= 0.5f) {
    name = "player_landscape_icon_sound_2";
  } else if (value > 0.0f) {
    name = "player_landscape_icon_sound_1";
  }
  // While the panel is open the highlighted picture is used; each of the four names has a
  // registered "_press" partner.
  if (!isSoundViewHide_) name += "_press";
  soundBtn_->setImage(Image::imageNamed(name), ControlStateNormal);
  soundBtn_->imageView()->setContentMode(platform::ContentMode::Center);
}

// ------------------------------------------------------------------ progress

void VXPlayer::sliderValueChanged() {
  // The label follows the thumb: 0.25 of a 120 second video shows 30 seconds. The core itself is
  // not asked to seek until the touch ends.
  const double duration = JDPlayer_ ? JDPlayer_->duration() : 0.0;
  startTimeL_->setText(VXUtitiesMethod::totalTimeText(duringS_->value() * duration));
  if (!isLiveRequest() && JDPlayer_) {
    // Progress reports during the drag would pull the thumb back to the playing position. The flag
    // lets sliderTouchUp() know that they must be restored.
    JDPlayer_->removePlayerTimeObserver();
    progressObserverRemoved_ = true;
  }
}

void VXPlayer::sliderTouchUp() {
  const double duration = JDPlayer_ ? JDPlayer_->duration() : 0.0;
  // Fractions of a second are cut off: 0.5 of 125 seconds is 62.5 and seeks to 62. Without a core
  // the target is 0.
  const float target = static_cast<float>(duringS_->value() * duration);
  seekToTime(static_cast<int64_t>(std::trunc(target)));
  // The drag took the progress reports away; they come back with the seek.
  if (progressObserverRemoved_ && JDPlayer_) {
    progressObserverRemoved_ = false;
    JDPlayer_->addPlayerTimeObserver();
  }
}

// ----------------------------------------------------------- diagnostics

void VXPlayer::addThridTags() {
  // Called from the failure paths, so the tap area learns this gesture once something has gone
  // wrong. It takes kDiagnosticsTaps taps to open the panel.
  auto gesture = std::make_shared<platform::TapGestureRecognizer>();
  gesture->setNumberOfTapsRequired(kDiagnosticsTaps);
  std::weak_ptr<VXPlayer> weak = self();
  gesture->addTarget(this, [weak](platform::GestureRecognizer&) {
    if (auto player = weak.lock()) player->showVXPlayerShowErrorView();
  });
  tapGestureRecognizerView_->addGestureRecognizer(gesture);
}

void VXPlayer::showVXPlayerShowErrorView() {
  // The old panel is always replaced and not resized, because full screen and the small view need
  // different parents as well as different sizes.
  if (showErrorView_ && showErrorView_->superview()) showErrorView_->removeFromSuperview();
  showErrorView_.reset();
  const platform::ScreenInfo screen = platform::Screen::mainScreen();
  if (fullScreen_) {
    // Width and height are swapped because the panel goes into the turned controlView_: a 375 x
    // 667 screen gives a panel of 667 x 375.
    showErrorView_ = VXPlayerShowErrorView::create(Rect(0, 0, screen.height, screen.width));
    controlView_->addSubview(showErrorView_);
    controlView_->bringSubviewToFront(showErrorView_);
  } else {
    showErrorView_ = VXPlayerShowErrorView::create(Rect(0, 0, screen.width, screen.height));
    // Outside full screen the panel is as large as the screen, more than the small player can
    // hold, so it goes into the key window. Without such a window it is created but not shown.
    if (auto window = platform::Application::sharedApplication().keyWindow()) {
      window->addSubview(showErrorView_);
      window->bringSubviewToFront(showErrorView_);
    }
  }
  showErrorView_->updateLogText();
}
