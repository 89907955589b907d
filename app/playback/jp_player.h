#pragma once
// The playback core: a view that plays one video at a time through the
// in-process streaming engine.
//
// Given a video id (or a live id) JPPlayer asks the play-URL client for the
// streams, chooses one (the user's last choice for the kind, else "flv_1000"
// live and "mp4_800" on demand, else the first offered), has the engine
// bridge protect the stream's address and wrap it into a loopback "/play"
// URL, and plays that URL with the platform's media player on its video
// surface. It watches the player item and the player by key-value
// observation and notifications and tells its delegate about load state,
// progress, readiness, end, failure, rate, volume, headset and AirPlay
// changes. Stopping also stops the engine's channel ("/play/stop", a
// synchronous request of at most two seconds). After the application comes
// back to the foreground the host can rebuild the item from the stored
// loopback URL and seek back (ozmActivePlay).
//
// Every step also reports: analytics events ("orvantapalyer.*", two of them
// "orvantaplayer.*"), the four stopwatch timings with their "record_*" user
// defaults and play-log lines, the play and stall counters, a console trace,
// and once per player the engine's content-delivery nodes of the stream,
// kept in the user default "current_cdn_info".
//
// Main loop only: the play-URL answers, the media player's reports and the
// periodic progress all arrive there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/playback/jp_control_view.h"
#include "app/playback/jp_net_work.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/media_player.h"
#include "platform/media/media_player_item.h"
#include "platform/ui/view.h"

class JPPlayer;
class ORAnalyticsEvent;

enum JPPlayState : uint64_t {
  JPPlayStateIdle = 0,       // before the first load-state change
  JPPlayStatePlaying = 1,
  JPPlayStateBuffering = 2,
};

// The host's side. Every operation is optional. closePlayerByAvPlayer and
// playerNetworkChanged are never sent.
class JPPlayerControlDelegate {
 public:
  virtual ~JPPlayerControlDelegate() = default;
  virtual void playLoadStateChanged(JPPlayer& player) { (void)player; }
  virtual void playbackTimeChanged(JPPlayer& player) { (void)player; }
  virtual void playbackStreamArray(JPPlayer& player) { (void)player; }
  virtual void preparedToPlay(JPPlayer& player) { (void)player; }
  virtual void playbackFinshed(JPPlayer& player) { (void)player; }
  virtual void loadMovieFailed(JPPlayer& player) { (void)player; }
  virtual void closePlayerByAvPlayer(JPPlayer& player) { (void)player; }
  virtual void playerNetworkChanged(JPPlayer& player) { (void)player; }
  virtual void enableScrubber(JPPlayer& player) { (void)player; }
  virtual void disableScrubber(JPPlayer& player) { (void)player; }
  virtual void startActivity() {}
  virtual void stopActivity() {}
  virtual void syncPlayPause(float rate) { (void)rate; }
  virtual void volumeChanged(float volume) { (void)volume; }
  // false: the speaker; true: headphones.
  virtual void syncHeadset(bool headphones) { (void)headphones; }
  virtual void syncAirplayVideoActive(int64_t active) { (void)active; }
};

class JPPlayer : public platform::View, public JPControlViewControlDelegate {
 public:
  // Stopwatch marks.
  static constexpr const char* kPlaybackTimeMark = "playbacktime";
  static constexpr const char* kRequestMark = "requestPlayUrlWithVid";
  static constexpr const char* kOzmPlayMark = "ozm_play";
  static constexpr const char* kOzmEndPlayMark = "ozm_end_play";
  static constexpr const char* kPreparePlayMark = "returnTessaroUrl————preparePlay";
  // The user default that keeps the last content-delivery report.
  static constexpr const char* kCDNInfoKey = "current_cdn_info";
  static constexpr double kCDNInfoTimeout = 2.0;
  // Replies larger than this are not read.
  static constexpr size_t kCDNInfoMaximumBytes = 1u << 20;
  static constexpr double kProgressInterval = 0.5;

  // initWithFrame: a black, clipping view with the video surface filling it.
  explicit JPPlayer(const platform::Rect& frame);
  // Release: cancels the play-URL requests, ends playback (reporting the
  // played time) and stops the engine's channel.
  ~JPPlayer() override;

  // Loading and playing.
  void loadMovieWithVid(const std::string& vid, bool isLivePlay, const std::string& movieName);
  void play();
  void pause();
  void stop();
  // Exact seek; -1, or a time at or past a known duration, ends the item.
  void seekToTime(int64_t seconds);
  bool isPlaying() const;
  // Seconds; 0 when unknown.
  double currentPlaybackTime() const;
  double duration() const;
  double playableDuration() const;
  // Switches to the stream of that key, keeping the position.
  void setCurrentRes(const std::optional<std::string>& streamKey);
  // Rebuilds the item from the stored loopback URL after a return to the
  // foreground and seeks back.
  void ozmActivePlay();
  void addPlayerTimeObserver();
  void removePlayerTimeObserver();
  // Allows or forbids AirPlay video on the player; answers the value.
  bool setAirPlay(bool allow);
  void setAirPlayOpen(bool open) { isAirPlay_ = open; }
  bool airPlayVideoActive() const;
  void adjustTheSound(float volume);

  // For the optional control bar and other callers.
  void addPlayControlView();
  void seekForward() override;
  void seekBackward() override;
  void playPause(bool pause) override;
  void sliderToTime(int64_t time) override;
  void setInitTime(int64_t seconds) { needToSeekTime_ = seconds; }
  void setCurrentPlayTime();
  // Plays a URL text as it is.
  void loadMovie(const std::string& url);
  void setFullScreen(bool fullScreen);
  // Asks the engine which content-delivery nodes serve the stream and keeps
  // the report (sent once per player, at its first first frame).
  void getCDNInfo();

  // The report of an engine "/state/play" reply: nothing unless the reply is
  // a 200 with an object whose "data" is an object whose "gslbData" is an
  // object whose "nodelist" is an array.
  static std::optional<std::string> cdnInfoReport(int statusCode, const std::string& body,
                                                  const std::string& playUrl, const std::string& playId,
                                                  const std::string& playTitle);

  // Properties.
  const std::shared_ptr<platform::MediaPlayer>& avplayer() const { return avplayer_; }
  const std::shared_ptr<platform::MediaPlayerItem>& playerItem() const { return playerItem_; }
  const std::shared_ptr<JPBackView>& playbackView() const { return playbackView_; }
  std::shared_ptr<JPPlayerControlDelegate> playerDelegate() const { return playerDelegate_.lock(); }
  // Held weakly.
  void setPlayerDelegate(std::weak_ptr<JPPlayerControlDelegate> delegate) { playerDelegate_ = std::move(delegate); }
  bool isFullScreen() const { return isFullScreen_; }
  void setIsFullScreen(bool fullScreen) { isFullScreen_ = fullScreen; }
  bool isLivePlay() const { return isLivePlay_; }
  bool isLeavePlay() const { return isLeavePlay_; }
  void setIsLeavePlay(bool leave) { isLeavePlay_ = leave; }
  const std::string& uid() const { return uid_; }
  void setUid(std::string uid) { uid_ = std::move(uid); }
  const std::string& currentPlayId() const { return currentPlayId_; }
  const std::string& currentPlayTitle() const { return currentPlayTitle_; }
  // The chosen stream's address; "" before a usable answer.
  const std::string& currentPlayUrl() const { return currentPlayUrl_; }
  // The engine's loopback URL built from it; "" when there is none.
  const std::string& currentPlayOzmUrl() const { return currentPlayOzmUrl_; }
  const JPPlayItems& playItemArray() const { return playItemArray_; }
  const std::vector<std::string>& streamArray() const { return streamArray_; }
  const std::string& currentStream() const { return currentStream_; }
  JPPlayState playState() const { return playState_; }
  bool readyPlay() const { return readyPlay_; }
  bool isLoading() const { return isLoading_; }
  const std::shared_ptr<JPControlView>& playControlView() const { return playControlView_; }
  // The URL the next prepare opens; "" for none.
  const std::string& URL() const { return url_; }
  void setURL(std::string url) { url_ = std::move(url); }

  void layoutSubviews() override;

 private:
  void loadMovieWithLiveId(const std::string& liveId);
  void requestSucceeded(const JPPlayItems& items, const std::shared_ptr<const ORAnalyticsEvent>& timedEvent);
  void requestFailed(const std::optional<std::string>& message);
  void setStreamArr(const JPPlayItems& items);
  std::shared_ptr<JPPlayItem> getDefaultRes() const;
  std::optional<std::string> streamUrlOfItem(const JPPlayItem& item) const;
  // The loopback URL of a stream URL; nothing without one or without a
  // bridge.
  std::optional<std::string> returnTessaroUrl(const std::optional<std::string>& streamUrl);
  void writeEmptyOzmUrlLine(const std::optional<std::string>& streamUrl);
  void loadMovieFailed();
  void loadMovie();
  void preparePlay();
  void addPlayerItemObservers();
  void removePlayerItemObservers();
  void removePlayItemObserver();
  void addPlayerObservers();
  void removePlayerObservers();

  // Reports.
  void itemStatusChanged(int status);
  void itemKeepUpChanged(bool likelyToKeepUp);
  void readyToPlay();
  void itemFailed();
  void playLoadState();
  void playerItemDidReachEnd();
  void routeDidChanged(const platform::Notification& notification);
  void volumeDidChanged();
  void stopPlayUrl();
  void reportPlayedTime();
  void tearDownPlayer();
  void setFillMode();
  void seekPlayerExactly(double seconds);
  void showPlaybackTime();
  platform::Value eventParameters(bool withUser, bool withKind, bool withTitle) const;
  void writeTiming(const char* mark, const char* userDefault, const char* line);

  std::shared_ptr<platform::MediaPlayer> avplayer_;
  std::shared_ptr<platform::MediaPlayerItem> playerItem_;
  std::shared_ptr<JPBackView> playbackView_;
  std::weak_ptr<JPPlayerControlDelegate> playerDelegate_;
  bool isFullScreen_ = false;
  bool isLivePlay_ = false;
  bool isLeavePlay_ = false;
  std::string uid_;
  std::string currentPlayId_;
  std::string currentPlayTitle_;
  std::string currentPlayUrl_;
  std::string currentPlayOzmUrl_;
  JPPlayItems playItemArray_;
  std::vector<std::string> streamArray_;
  std::string currentStream_;
  JPPlayState playState_ = JPPlayStateIdle;
  bool readyPlay_ = false;
  bool isLoading_ = false;
  uint64_t timeObserver_ = 0;
  std::weak_ptr<platform::MediaPlayer> timeObserverPlayer_;
  std::shared_ptr<JPControlView> playControlView_;
  std::string url_;

  int64_t needToSeekTime_ = 0;
  int64_t currentTime_ = 0;
  bool isSeek_ = false;
  bool playFirstFrame_ = false;
  bool isStopPlay_ = false;
  bool isAddPlayerItemKVO_ = false;
  bool isAddPlayerKVO_ = false;
  bool isAirPlay_ = false;
  bool writeCDNInfo_ = false;
  std::string tessaroUrl_;
  std::string stopUrl_;
  // The item whose observations and notifications are registered.
  std::shared_ptr<platform::MediaPlayerItem> observedItem_;
  std::shared_ptr<platform::MediaPlayer> observedPlayer_;
};
