#pragma once
// The video player as the screens that host one see it: the play request a
// screen hands it (VXPlayerInfo), the record of one selectable video of a
// match (VXVideoInfo), the host's side (VXPlayerControllerDelegate) and the
// player view's operations (VXPlayerView).
//
// Screens never name the player class itself: they ask VXPlayerView::make
// for a player at a frame, and the playback folder installs the maker that
// builds its player. With no maker installed (a build without a player, or
// a test that installs none) make answers nothing and hosts go on without
// video. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/environment.h"
#include "platform/ui/view.h"

// A play request: the id to play (a live id, a replay's video id or a news
// video's id), the name shown with it, whether it is live, and the kind of
// player (0 match, 1 news).
class VXPlayerInfo {
 public:
  static constexpr int64_t kPlayTypeMatch = 0;
  static constexpr int64_t kPlayTypeNews = 1;

  VXPlayerInfo() = default;
  // initWithPlayId:title:isLive:playerType:
  VXPlayerInfo(std::string playId, std::string title, bool isLive, int64_t playerType)
      : playId_(std::move(playId)), title_(std::move(title)), isLive_(isLive), playType_(playerType) {}

  const std::string& playId() const { return playId_; }
  void setPlayId(std::string id) { playId_ = std::move(id); }
  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool isLive() const { return isLive_; }
  void setIsLive(bool live) { isLive_ = live; }
  int64_t playType() const { return playType_; }
  void setPlayType(int64_t type) { playType_ = type; }

 private:
  std::string playId_;
  std::string title_;
  bool isLive_ = false;
  int64_t playType_ = kPlayTypeMatch;
};

// One selectable video of a match: its play id (none for a video without
// one), the caption of its button and its kind.
class VXVideoInfo {
 public:
  static constexpr int64_t kTypeLive = 0;
  static constexpr int64_t kTypeFullReplay = 1;
  static constexpr int64_t kTypeHighlights = 2;

  VXVideoInfo() = default;
  // initWithVid:description:type:
  VXVideoInfo(std::optional<std::string> videoId, std::string videoDesc, int64_t type)
      : videoId_(std::move(videoId)), videoDesc_(std::move(videoDesc)), type_(type) {}

  const std::optional<std::string>& videoId() const { return videoId_; }
  const std::string& videoDesc() const { return videoDesc_; }
  int64_t type() const { return type_; }

 private:
  std::optional<std::string> videoId_;
  std::string videoDesc_;
  int64_t type_ = kTypeLive;
};

// The host screen's side. Every operation is optional; the player sends
// only backAction (its back button), shareViewAppear (its share button) and
// changeNewsScreen (after every change to or from full screen, with the new
// state).
class VXPlayerControllerDelegate {
 public:
  virtual ~VXPlayerControllerDelegate() = default;
  virtual void shareViewAppear() {}
  virtual void showBackButton() {}
  virtual void backAction() {}
  virtual void showControlView() {}
  virtual void changeNewsScreen(bool fullScreen) { (void)fullScreen; }
  virtual void changeSmallScreen() {}
  virtual void playEnd() {}
};

// The player view. A host makes it, sets its delegate, adds it to its view,
// hands it the play request and loads the id; it pauses the player and
// calls setWillDisappear when its screen goes, setWillappear when the
// screen comes back, and setLeavePlayerView then playWillQuit when it
// leaves for good.
class VXPlayerView : public platform::View {
 public:
  using Maker = std::function<std::shared_ptr<VXPlayerView>(const platform::Rect& frame)>;

  // A new player at the frame from the installed maker; nothing without one.
  static std::shared_ptr<VXPlayerView> make(const platform::Rect& frame);
  // Installs the maker; an empty one removes it.
  static void installMaker(Maker maker);
  static bool hasMaker();

  explicit VXPlayerView(const platform::Rect& frame) : platform::View(frame) {}

  // The host; not retained.
  std::shared_ptr<VXPlayerControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VXPlayerControllerDelegate> delegate) { delegate_ = std::move(delegate); }

  // Stores the request without starting playback.
  virtual void setPlayInfo(const VXPlayerInfo& info) = 0;
  // The current request; nothing before setPlayInfo.
  virtual std::optional<VXPlayerInfo> playInfo() const = 0;
  // Plays the id: at once on Wi-Fi, after asking on a cellular network,
  // not at all without a network (the player tells the user itself).
  virtual void loadPlayerWithVid(const std::string& playId) = 0;
  // YES shows the player's "no video" overlay; NO hides it.
  virtual void showPlayError(bool show) = 0;
  virtual void playerPause() = 0;
  virtual bool isPlaying() const = 0;
  // The host screen is going away.
  virtual void setWillDisappear() = 0;
  // The host screen is back: the player resumes when the user had been
  // playing (reactivating: the screen may have played another video).
  virtual void setWillappear(bool reactivating) = 0;
  // The host has gone: later answers and media events are ignored.
  virtual void setLeavePlayerView() = 0;
  // Ends playback for good and stops the engine's stream.
  virtual void playWillQuit() = 0;
  virtual bool isFullScreen() const = 0;
  // Switches full screen only when the wanted state differs.
  virtual void changeFullScreen(bool fullScreen) = 0;
  // Lays the player out for full-screen landscape in the device's present
  // orientation (or back to portrait), then tells the delegate.
  virtual void convertScreenSizeToFull(bool fullScreen) = 0;
  // The orientation the player last applied (platform::DeviceOrientation
  // values).
  virtual int64_t currentOrientation() const = 0;

  // How the host screens follow the device: portrait leaves full screen;
  // landscape (left or right) enters it, or turns it when the player shows
  // another orientation; the other orientations change nothing.
  void followDeviceOrientation(platform::DeviceOrientation orientation);

 private:
  std::weak_ptr<VXPlayerControllerDelegate> delegate_;
};
