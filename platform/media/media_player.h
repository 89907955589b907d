#pragma once
// The media player: plays its current item at its rate on the main run
// loop's clock (simulated time in tests), presents the item's decoded video
// frames to the layer views that show it, and calls periodic time observers
// as the item's time passes multiples of their interval.
//
// Observable keys: "currentItem" (the item's URL, null without an item),
// "currentItem.tracks", "rate", "externalPlaybackActive" and "error" (null,
// or {"domain", "code", "userInfo"}). The player's own error stays null:
// nothing here makes the player fail; an item's failure is the item's.
//
// When the item plays to its end the rate drops to 0. Replacing the current
// item stops the old one's reading for good (its threads are joined); an
// item plays in one player at a time. Main loop only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/media_player_item.h"
#include "platform/media/media_types.h"
#include "platform/runloop/run_loop.h"

namespace platform {

class PlayerLayerView;

class MediaPlayer : public ObservableObject, public std::enable_shared_from_this<MediaPlayer> {
 public:
  using TimeObserver = std::function<void(MediaTime time)>;

  static std::shared_ptr<MediaPlayer> create();
  static std::shared_ptr<MediaPlayer> createWithPlayerItem(std::shared_ptr<MediaPlayerItem> item);
  ~MediaPlayer() override;

  const std::shared_ptr<MediaPlayerItem>& currentItem() const { return item_; }
  void replaceCurrentItemWithPlayerItem(std::shared_ptr<MediaPlayerItem> item);

  double rate() const { return rate_; }
  // Negative and NaN rates count as 0, rates above 100 as 100.
  void setRate(double rate);
  void play() { setRate(1.0); }
  void pause() { setRate(0.0); }

  // The current item's time; 0 without an item.
  MediaTime currentTime() const;
  // Seeks the current item: playback lands on the key frame at or before
  // time when it lies within toleranceBefore, on the key frame after it when
  // that lies within toleranceAfter, otherwise exactly on time (the frames
  // before it are decoded and dropped). time is held to [0, duration]. The
  // completion runs on the main loop with true when the seek landed, false
  // when another seek came first, the item could not seek or there is no
  // item.
  void seekToTime(double time, double toleranceBefore, double toleranceAfter,
                  std::function<void(bool finished)> completion = nullptr);
  // Any distance: the nearest key frame at or before time.
  void seekToTime(double time, std::function<void(bool finished)> completion = nullptr) {
    seekToTime(time, kMediaTimePositiveInfinity, kMediaTimePositiveInfinity, std::move(completion));
  }

  // block runs on the main loop each time the item's time passes a multiple
  // of interval (1 ms at least) while it plays. Returns the token for
  // removeTimeObserver; 0 for no interval or no block.
  uint64_t addPeriodicTimeObserverForInterval(double interval, TimeObserver block);
  void removeTimeObserver(uint64_t token);

  float volume() const { return volume_; }
  void setVolume(float volume) { volume_ = volume; }
  bool allowsExternalPlayback() const { return allowsExternalPlayback_; }
  void setAllowsExternalPlayback(bool allows) { allowsExternalPlayback_ = allows; }
  bool isExternalPlaybackActive() const { return externalPlaybackActive_; }
  // Test entry: as if playback moved to (or away from) an external screen.
  void setExternalPlaybackActiveForTesting(bool active);
  const std::optional<Error>& error() const { return error_; }

  Value valueForKey(const std::string& key) const override;

 private:
  friend class MediaPlayerItem;
  friend class PlayerLayerView;
  struct TimeObserverEntry {
    uint64_t token = 0;
    double interval = 0.0;
    TimeObserver block;
    std::shared_ptr<DelayedCall> call;
  };

  MediaPlayer();
  // The item's side.
  void presentFrame(Size size, double time);
  void itemStoppedAtEnd(MediaPlayerItem* item);
  void itemTimelineChanged(MediaPlayerItem* item);
  // The layer views' side.
  void attachLayer(PlayerLayerView* layer);
  void detachLayer(PlayerLayerView* layer);

  void scheduleTimeObserver(TimeObserverEntry& entry);
  void fireTimeObserver(uint64_t token);

  std::shared_ptr<MediaPlayerItem> item_;
  double rate_ = 0.0;
  float volume_ = 1.0f;
  bool allowsExternalPlayback_ = true;
  bool externalPlaybackActive_ = false;
  std::optional<Error> error_;
  std::vector<TimeObserverEntry> timeObservers_;
  uint64_t nextToken_ = 0;
  std::vector<PlayerLayerView*> layers_;
};

}  // namespace platform
