#pragma once
// The video player view that the match detail screen and the news page
// embed. It owns one playback core (JPPlayer) filling its bounds, lays its
// own control bar over it and decides when to load, resume, pause and stop:
//
// - Network gate: loading an id plays at once on Wi-Fi, asks first on a
//   cellular network ("使用3G/4G网络播放可能会产生额外费用") and only alerts
//   without a network.
// - Play decision: play() always decides on a later turn of the main loop:
//   no id and no network are errors shown in the overlay; a new id loads;
//   the loaded id resumes, or starts again after its end.
// - Life cycle: the application's resign, background, foreground and
//   become-active notifications, telephone calls (posted from any thread;
//   the reaction runs on the main loop), reachability changes and the
//   external route pause, re-activate the engine and resume as the user's
//   intention (isPlayPause) says.
// - Controls: a top and a bottom bar over a tap area; a tap shows or hides
//   them, and they hide themselves 5.0 s after being shown once an item is
//   ready. The top bar holds the back, share, stream and route buttons; the
//   bottom bar the play button, the progress slider with its time labels,
//   the sound button (with its upright volume slider) and the full-screen
//   button. The stream menu lists the core's streams by display name.
// - Full screen: the screen's bounds stay portrait; the player takes the
//   whole screen and turns its video and controls a quarter turn to the
//   device's landscape side, and turns them back when it leaves.
// - Errors: the overlay's texts, the play-log lines and, after each failure,
//   one more five-tap gesture on the tap area that opens the diagnostics
//   panel with today's play log.
//
// Create it with create(); hosts reach it through VXPlayerView::make once
// installPlayerMaker() has run. Main thread only, except where noted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/playback/jp_player.h"
#include "app/playback/vx_player_error_view.h"
#include "app/playback/vx_sound_view.h"
#include "app/views/vx_player_view.h"
#include "platform/media/volume_view.h"
#include "platform/runloop/timer.h"
#include "platform/ui/activity_indicator_view.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/slider.h"

// Posted by the application delegate (no object): the application is about
// to resign active, and any telephone call event (from the call centre's
// own queue).
inline const char* const kAppWillResignInactiveNotification = "appWillResignInactive";
inline const char* const kUINotificationCallertoEnter = "kUINotificationCallertoEnter";

class VXPlayer : public VXPlayerView,
                 public JPPlayerControlDelegate,
                 public VXPlayerErrorViewDelegate,
                 public platform::AlertViewDelegate {
 public:
  static inline const char* const kCellularAlertMessage = "使用3G/4G网络播放可能会产生额外费用";
  static inline const char* const kCellularCancelTitle = "取消播放";
  static inline const char* const kCellularContinueTitle = "继续播放";
  static inline const char* const kNoNetworkAlertMessage = "无网络,请您检查网络连接";
  static inline const char* const kNoNetworkAlertButton = "确定";
  static inline const char* const kNoVideoText = "暂无视频，请稍后再试";
  static inline const char* const kNoNetworkText = "无任何网络，请检查网络重试";
  static inline const char* const kLoadFailedText = "暂时无法获取视频，请稍后再试";
  static constexpr double kAutoHideSeconds = 5.0;
  static constexpr int kDiagnosticsTaps = 5;
  // The stream menu's entries carry tags from this one on, in menu order.
  static constexpr int64_t kStreamEntryTagBase = 500;

  // initWithFrame: the core over the bounds, the hidden control bar, the
  // spinner and the observers.
  static std::shared_ptr<VXPlayer> create(const platform::Rect& frame);
  // Release: stops the timer, reports "orvantapalyer.release", and pauses
  // and stops a player that played or was prepared (which stops the
  // engine's channel).
  ~VXPlayer() override;

  // The host's operations (VXPlayerView).
  void setPlayInfo(const VXPlayerInfo& info) override;
  std::optional<VXPlayerInfo> playInfo() const override { return playInfo_; }
  void loadPlayerWithVid(const std::string& playId) override;
  void showPlayError(bool show) override;
  void playerPause() override;
  bool isPlaying() const override { return isPlaying_; }
  void setWillDisappear() override;
  void setWillappear(bool reactivating) override;
  void setLeavePlayerView() override;
  void playWillQuit() override;
  bool isFullScreen() const override { return fullScreen_; }
  void changeFullScreen(bool fullScreen) override;
  // To full screen: the player takes the screen's bounds and its video and
  // control view turn a quarter turn towards the device's orientation
  // (clockwise for portrait and landscape left, else the other way), laid
  // out landscape. Back: a news player returns to its creation frame, a
  // match player to the screen's width at 0.56 of it in height. Both ways
  // over 0.2 s, telling the host (changeNewsScreen) first.
  void convertScreenSizeToFull(bool fullScreen) override;
  int64_t currentOrientation() const override { return currentOrientation_; }

  void pause();
  // Also stops the engine's channel and lets the screen lock again.
  void stop();
  // The play decision, queued on the main loop.
  void play();
  // Resumes after the engine may have served another video meanwhile.
  void continuePlay();
  void seekToTime(int64_t seconds);
  void setCurrentRes(const std::optional<std::string>& streamKey);
  void adjustTheSound(float volume);
  bool canPlay() const { return canPlay_; }
  // YES also shows the control view.
  void setCanPlay(bool canPlay);

  // Control actions (a tap on the control does the same).
  void playBtnAction();
  void backBtnAction();
  // Pauses and hands the host the share prompt; the user's intention stays.
  void shareBtnAction();
  void changeFullScreenAction();
  // Opens or closes the stream menu, when the core offers streams.
  void resourceBtnAction();
  // A menu entry: switches the core to its stream (again, when it is the
  // one playing), keeping the position. An entry the menu does not list
  // does nothing.
  void changeStream(const std::shared_ptr<platform::Button>& entry);
  // Shows the volume slider at the music player's volume, or hides it.
  void soundClick();
  // Sets the music player's volume from the slider.
  void soundSliderValueChanged();
  void showControlViewTap();
  void sliderValueChanged();
  void sliderTouchUp();
  // The control bar.
  void showPlayerControlView();
  void hiddenPlayerControlView();
  void initTimer();
  void fireTime();
  void handleMaxShowTimer();
  // Shows the controls that fit the request and the mode.
  void changeControlView();
  // The stream menu from the core's stream keys; the current one selected.
  void analysisStream();
  // The display name of a stream key; nothing for a key it does not know.
  static std::optional<std::string> getStreamName(const std::string& streamKey, bool isLive);
  // The sound button's picture for the slider's value ("_press" while the
  // slider shows).
  void setSoundButtonImage();
  // One more five-tap gesture that opens the diagnostics panel.
  void addThridTags();
  void showVXPlayerShowErrorView();

  // From the playback core (JPPlayerControlDelegate).
  void playbackTimeChanged(JPPlayer& player) override;
  void preparedToPlay(JPPlayer& player) override;
  void playbackFinshed(JPPlayer& player) override;
  // May come from any thread: the play-log line and the analytics event are
  // written at once, the view work runs on the main loop.
  void loadMovieFailed(JPPlayer& player) override;
  void startActivity() override;
  void stopActivity() override;
  void syncHeadset(bool headphones) override;
  void syncAirplayVideoActive(int64_t active) override;
  void volumeChanged(float volume) override;

  // The overlay's replay control.
  void replayerClick() override;
  // The cellular alert's answer: index 1 ("继续播放") plays.
  void alertViewClickedButtonAtIndex(platform::AlertView& alertView, int64_t buttonIndex) override;

  // State.
  const std::shared_ptr<JPPlayer>& JDPlayer() const { return JDPlayer_; }
  const std::string& selectedVid() const { return selectedVid_; }
  const std::string& playingVid() const { return playingVid_; }
  bool isPlayPause() const { return isPlayPause_; }
  bool isPreparedToPlay() const { return isPreparedToPlay_; }
  bool playEnd() const { return playEnd_; }
  int64_t currentSeekTime() const { return currentSeekTime_; }
  double currentPlayTime() const { return currentPlayTime_; }
  void setCurrentPlayTime(double seconds) { currentPlayTime_ = seconds; }
  bool isLeavePlayView() const { return isLeavePlayView_; }
  bool hasHiddenControlView() const { return hasHiddenControlView_; }
  bool isSoundViewHide() const { return isSoundViewHide_; }
  const platform::Rect& playframe() const { return playframe_; }
  // The stream menu's entries, in the core's order.
  const std::vector<VXPlayStreamInfo>& streamArray() const { return streamArray_; }
  bool isAutoHideTimerRunning() const { return kTimer_ != nullptr; }

  // Views.
  const std::shared_ptr<platform::View>& controlView() const { return controlView_; }
  const std::shared_ptr<platform::View>& tapGestureRecognizerView() const { return tapGestureRecognizerView_; }
  const std::shared_ptr<platform::View>& topView() const { return topView_; }
  const std::shared_ptr<platform::Button>& backBtn() const { return backBtn_; }
  const std::shared_ptr<platform::Button>& shareBtn() const { return shareBtn_; }
  const std::shared_ptr<platform::Button>& resourceBtn() const { return resourceBtn_; }
  const std::shared_ptr<platform::ImageView>& resourceListView() const { return resourceListView_; }
  // The entry shown as selected; nothing before a menu was built.
  const std::shared_ptr<platform::Button>& selectedStreamBtn() const { return selectedStreamBtn_; }
  // The route button (a volume view without its slider).
  const std::shared_ptr<platform::VolumeView>& airPlayView() const { return airPlayView_; }
  const std::shared_ptr<platform::View>& bottomView() const { return bottomView_; }
  const std::shared_ptr<platform::Button>& playBtn() const { return playBtn_; }
  const std::shared_ptr<platform::Slider>& duringS() const { return duringS_; }
  const std::shared_ptr<platform::Label>& startTimeL() const { return startTimeL_; }
  const std::shared_ptr<platform::Label>& totleTimeL() const { return totleTimeL_; }
  const std::shared_ptr<platform::Button>& soundBtn() const { return soundBtn_; }
  const std::shared_ptr<VXSoundView>& soundView() const { return soundView_; }
  const std::shared_ptr<platform::Button>& fullScreenBtn() const { return fullScreenBtn_; }
  const std::shared_ptr<platform::ImageView>& airPlayImage() const { return airPlayImage_; }
  const std::shared_ptr<platform::ActivityIndicatorView>& activityIndicatorView() const { return activityIndicatorView_; }
  // Nothing before the first error.
  const std::shared_ptr<VXPlayerErrorView>& playErrorView() const { return playErrorView_; }
  // The diagnostics panel opened last; nothing before.
  const std::shared_ptr<VXPlayerShowErrorView>& showErrorView() const { return showErrorView_; }

  // Only create() makes one.
  class CreateKey {
    friend class VXPlayer;
    CreateKey() = default;
  };
  VXPlayer(const platform::Rect& frame, CreateKey key);

 private:
  std::shared_ptr<VXPlayer> self() { return std::static_pointer_cast<VXPlayer>(shared_from_this()); }
  platform::Control::Action controlAction(void (VXPlayer::*method)());
  void buildViews();
  void addObservers();
  void removeObservers();

  bool isLiveRequest() const { return playInfo_ && playInfo_->isLive(); }
  int64_t playType() const { return playInfo_ ? playInfo_->playType() : VXPlayerInfo::kPlayTypeMatch; }
  void decide(const std::shared_ptr<JPPlayer>& core);
  // The host's return: the button, the intention and the screen lock, then
  // play (after re-activating the engine's channel when told).
  void resumeForHost(bool reactivate);
  void showUIAlertView();
  void showCellularAlert();
  static void showNoNetworkAlert();
  void showVXPlayerErrorView(bool hideReplay, const std::string& text);
  void hidePlayerErrorView();
  // E1 and E2: the overlay, the gesture, the play-log line, and the button,
  // the spinner and the intention reset.
  void failPlay(const char* text, bool hideReplay, const char* logLine);
  void backBtnHiddenStatus();
  // Hides the volume slider and refreshes the sound button's picture.
  void hideSoundView();
  // The two halves of the conversion.
  void enterFullScreen();
  void leaveFullScreen();
  void updateProgress(double position, double duration);
  void releaseCore();

  // Observers.
  void playerReachabilityChanged();
  void callPhone();
  void appForeground();
  void appEnterBackground();
  void appDidBecomeActive();
  void appWillResignInactive();

  std::optional<VXPlayerInfo> playInfo_;
  std::shared_ptr<JPPlayer> JDPlayer_;
  std::string selectedVid_;
  std::string playingVid_;
  bool isPlayPause_ = false;
  bool isPlaying_ = false;
  bool isPreparedToPlay_ = false;
  bool playEnd_ = false;
  bool canPlay_ = false;
  int64_t currentSeekTime_ = 0;
  double currentPlayTime_ = 0.0;
  bool enterBackGroundPause_ = false;
  bool isLeavePlayView_ = false;
  bool isLeaveMatchOrNewsPage_ = false;
  int64_t airplayctive_ = 0;
  // A slider drag removed the core's progress observer; the seek at the
  // drag's end adds it again.
  bool progressObserverRemoved_ = false;

  bool fullScreen_ = false;
  int64_t currentOrientation_ = 0;
  platform::Rect playframe_;
  bool hasHiddenControlView_ = false;
  bool isSoundViewHide_ = true;
  std::shared_ptr<platform::Timer> kTimer_;

  std::shared_ptr<platform::View> controlView_;
  std::shared_ptr<platform::View> tapGestureRecognizerView_;
  std::shared_ptr<platform::View> topView_;
  std::shared_ptr<platform::Button> backBtn_;
  std::shared_ptr<platform::Button> shareBtn_;
  std::shared_ptr<platform::Button> resourceBtn_;
  std::shared_ptr<platform::ImageView> resourceListView_;
  std::shared_ptr<platform::Button> selectedStreamBtn_;
  std::vector<VXPlayStreamInfo> streamArray_;
  std::shared_ptr<platform::VolumeView> airPlayView_;
  std::shared_ptr<platform::View> bottomView_;
  std::shared_ptr<platform::Button> playBtn_;
  std::shared_ptr<platform::Slider> duringS_;
  std::shared_ptr<platform::Label> startTimeL_;
  std::shared_ptr<platform::Label> totleTimeL_;
  std::shared_ptr<platform::Button> soundBtn_;
  std::shared_ptr<VXSoundView> soundView_;
  std::shared_ptr<platform::Button> fullScreenBtn_;
  std::shared_ptr<platform::ImageView> airPlayImage_;
  std::shared_ptr<platform::ActivityIndicatorView> activityIndicatorView_;
  std::shared_ptr<VXPlayerErrorView> playErrorView_;
  std::shared_ptr<VXPlayerShowErrorView> showErrorView_;
};

// Makes VXPlayerView::make build VXPlayer, so the screens that host a
// player get this one.
void installPlayerMaker();
