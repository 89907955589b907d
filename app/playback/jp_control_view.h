#pragma once
// The playback core's video surface and its built-in control bar.
//
// JPBackView is the surface the video shows on: a player layer view whose
// fill mode the core chooses.
//
// JPControlView is a control bar of the core's own: play/pause, seek back
// and seek forward buttons over a blurred dark background, and a scrubber
// (JPProgress) with a played bar, a buffered bar and two time labels. The
// application's player view draws its own controls, so the bar is never put
// on screen, but the core can add it and tells it when playback is ready.
// Inside the bar the scrubber never drags.
//
// JPProgress on its own drags while dragEnable is on: a touch that begins
// near the knob moves it and sets the played share, and each phase posts
// "ProgressBarChange" on the default centre with no object and the user
// information "state" (0 began, 1 moved, 2 ended or cancelled) and
// "posValue" (movedLastPointX).
//
// The pictures ("button_pause", "button_play", "button_foreward",
// "button_backward", and "progress_knob" and "progress_knob_pressed" for the
// knob) are named images of the application. Main loop only.
#include <cstdint>
#include <memory>

#include "platform/media/player_layer_view.h"
#include "platform/ui/button.h"
#include "platform/ui/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

extern const char* const kProgressBarChangeNotification;  // "ProgressBarChange"

class JPBackView : public platform::PlayerLayerView {
 public:
  using PlayerLayerView::PlayerLayerView;

  // Sets the video gravity, then lays the surface out again at once.
  void setVideoFillMode(platform::VideoGravity gravity);
};

// What the bar's buttons ask of the player.
class JPControlViewControlDelegate {
 public:
  virtual ~JPControlViewControlDelegate() = default;
  virtual void seekForward() = 0;
  virtual void seekBackward() = 0;
  // true asks to pause, false to play.
  virtual void playPause(bool pause) = 0;
  // The bar never sends it.
  virtual void sliderToTime(int64_t time) = 0;
};

class JPProgress : public platform::View {
 public:
  static std::shared_ptr<JPProgress> create(const platform::Rect& frame);

  float playProgress() const { return playProgress_; }
  void setPlayProgress(float share) { playProgress_ = share; }
  float chacheProgress() const { return chacheProgress_; }
  void setChacheProgress(float share) { chacheProgress_ = share; }
  bool dragEnable() const { return dragEnable_; }
  void setDragEnable(bool enable) { dragEnable_ = enable; }
  bool dragFlag() const { return dragFlag_; }
  float movedLastPointX() const { return movedLastPointX_; }

  const std::shared_ptr<platform::ImageView>& bkView() const { return bkView_; }
  const std::shared_ptr<platform::ImageView>& cacheView() const { return cacheView_; }
  const std::shared_ptr<platform::ImageView>& playView() const { return playView_; }
  const std::shared_ptr<platform::ImageView>& slider() const { return slider_; }
  // The played time.
  const std::shared_ptr<platform::Label>& totalTimeLabel2() const { return totalTimeLabel2_; }
  // The total time.
  const std::shared_ptr<platform::Label>& totalTimeLabel1() const { return totalTimeLabel1_; }

  void setTotalTime(const std::string& text);
  void setPlayTime(const std::string& text);
  // The frame's width less 70, cut to a whole number.
  double getProgressWidth() const;
  // Places the bars (at y 7) and the knob; the labels stay.
  void layout();
  void layoutSubviews() override;
  void calSlideFrame();
  // A point in the scrubber's coordinates to movedLastPointX and the played
  // share.
  void calculateProgressAndSlideWithPoint(const platform::Point& point);
  // Both shares to 0, then lays out again.
  void resetStatus();

  void touchesBegan(const platform::Touch& touch) override;
  void touchesMoved(const platform::Touch& touch) override;
  void touchesEnded(const platform::Touch& touch) override;
  void touchesCancelled(const platform::Touch& touch) override;


 private:
  explicit JPProgress(const platform::Rect& frame) : View(frame) {}
  void build();
  void relayout();
  void postChange(int state);

  float playProgress_ = 0.0f;
  float chacheProgress_ = 0.0f;
  bool dragEnable_ = false;
  bool dragFlag_ = false;
  float movedLastPointX_ = 0.0f;
  std::shared_ptr<platform::ImageView> bkView_;
  std::shared_ptr<platform::ImageView> cacheView_;
  std::shared_ptr<platform::ImageView> playView_;
  std::shared_ptr<platform::ImageView> slider_;
  std::shared_ptr<platform::Label> totalTimeLabel2_;
  std::shared_ptr<platform::Label> totalTimeLabel1_;
};

class JPControlView : public platform::View {
 public:
  static std::shared_ptr<JPControlView> create(const platform::Rect& frame);

  std::shared_ptr<JPControlViewControlDelegate> playDelegate() const { return playDelegate_.lock(); }
  // Held weakly.
  void setPlayDelegate(const std::shared_ptr<JPControlViewControlDelegate>& delegate) { playDelegate_ = delegate; }

  const std::shared_ptr<JPProgress>& playerProgress() const { return playerProgress_; }
  const std::shared_ptr<platform::Button>& playPauseButton() const { return playPauseButton_; }
  const std::shared_ptr<platform::Button>& seekForwardButton() const { return seekForwardButton_; }
  const std::shared_ptr<platform::Button>& seekBackwardButton() const { return seekBackwardButton_; }
  // Never created.
  const std::shared_ptr<platform::Button>& bitstreamBtn() const { return bitstreamBtn_; }
  const std::shared_ptr<platform::Button>& airPlayBtn() const { return airPlayBtn_; }
  const std::shared_ptr<platform::Label>& startTime() const { return startTime_; }
  const std::shared_ptr<platform::Label>& endTime() const { return endTime_; }
  // The blurred background.
  const std::shared_ptr<platform::ImageView>& backgroundView() const { return backgroundView_; }
  bool isPlay() const { return isPlay_; }

  // Creates the scrubber (which never drags) and the three buttons.
  void setup();
  void layoutSubviews() override;
  // Shows the playing state.
  void setPlayBtnState();
  void playPausePressed();
  void seekForwardPressed();
  void seekBackwardPressed();
  // Seconds; a duration of 0 shows both bars empty.
  void updatePlayProgressWithDuration(double duration, double currentPlaybackTime, double playableDuration);
  // A box blur of side level x 100 (odd, at least 1; a level outside 0 to 1
  // counts as 0.5), edges extended; a level that gives no box returns the
  // image unchanged.
  static std::shared_ptr<platform::Image> blurryImage(const std::shared_ptr<platform::Image>& image, double level);


 private:
  explicit JPControlView(const platform::Rect& frame) : View(frame) {}
  void build();
  void showPlayImages(const char* normal, const char* selected);

  std::weak_ptr<JPControlViewControlDelegate> playDelegate_;
  std::shared_ptr<JPProgress> playerProgress_;
  std::shared_ptr<platform::Button> playPauseButton_;
  std::shared_ptr<platform::Button> seekForwardButton_;
  std::shared_ptr<platform::Button> seekBackwardButton_;
  std::shared_ptr<platform::Button> bitstreamBtn_;
  std::shared_ptr<platform::Button> airPlayBtn_;
  std::shared_ptr<platform::Label> startTime_;
  std::shared_ptr<platform::Label> endTime_;
  std::shared_ptr<platform::ImageView> backgroundView_;
  bool isPlay_ = false;
};
