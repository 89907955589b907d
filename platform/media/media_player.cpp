/*
 * Connects one item to a rate, to layer views and to periodic time observers, announcing changes
 * by key. The player passes rate and seeks down to its item; the item reports frames, its end and
 * timeline changes back up. Each timeline change recomputes the observers' pending calls, and each
 * observer has at most one pending call, which schedules the next after it fires. Observers and
 * blocks may call back into the player, so methods that run them hold a shared reference to it and
 * look entries up again afterwards.
 */
#include "platform/media/media_player.h"

#include <algorithm>
#include <cmath>

#include "platform/media/player_layer_view.h"

namespace platform {
namespace {

constexpr double kMinimumObserverInterval = 0.001;

}  // namespace

std::shared_ptr<MediaPlayer> MediaPlayer::create() { return std::shared_ptr<MediaPlayer>(new MediaPlayer()); }

std::shared_ptr<MediaPlayer> MediaPlayer::createWithPlayerItem(std::shared_ptr<MediaPlayerItem> item) {
  auto player = create();
  player->replaceCurrentItemWithPlayerItem(std::move(item));
  return player;
}

// The tracks seen through the player change with the item, so the key is declared dependent on
// currentItem. Track changes within one item are forwarded by the observer added in
// replaceCurrentItemWithPlayerItem.
MediaPlayer::MediaPlayer() { setKeysAffectingValueForKey("currentItem.tracks", {"currentItem"}); }

MediaPlayer::~MediaPlayer() {
  // Pending calls hold a plain pointer to this player, so they are cancelled before it goes away.
  for (TimeObserverEntry& entry : timeObservers_) {
    if (entry.call) entry.call->cancel();
  }
  if (item_) {
    item_->removeObserver(this, "tracks");
    item_->detach(this);
  }
}

void MediaPlayer::replaceCurrentItemWithPlayerItem(std::shared_ptr<MediaPlayerItem> item) {
  if (item == item_) return;
  auto self = shared_from_this();
  // item_ is already empty while the old item is taken down, so any timeline or end report it
  // makes meanwhile fails the item check and is ignored.
  if (std::shared_ptr<MediaPlayerItem> old = std::move(item_)) {
    item_.reset();
    old->removeObserver(this, "tracks");
    old->detach(this);
    old->stopReading();
  }
  if (item && item->player_ && item->player_ != this) {
    // Taken from the player that had it.
    MediaPlayer* other = item->player_;
    item->removeObserver(other, "tracks");
    item->detach(other);
    // The local item still holds a reference, so the item survives this. Its reading is not
    // stopped, since it goes on in this player.
    other->item_.reset();
    other->didChangeValueForKey("currentItem");
  }
  item_ = std::move(item);
  if (item_) {
    item_->addObserver(this, "tracks", [this](const std::string&, const Value&) {
      didChangeValueForKey("currentItem.tracks");
    });
    item_->attach(this);
    item_->setPlaybackRate(rate_);
  } else {
    // With no item, scheduling just cancels each pending call; the entries stay for the next item.
    for (TimeObserverEntry& entry : timeObservers_) scheduleTimeObserver(entry);
  }
  didChangeValueForKey("currentItem");
}

void MediaPlayer::setRate(double rate) {
  // Rates of -1 and NaN both fail the comparison and become 0; 250 becomes 100.
  rate = rate > 0.0 ? std::min(rate, MediaPlayerItem::kMaxRate) : 0.0;  // also NaN
  if (rate == rate_) return;
  auto self = shared_from_this();
  rate_ = rate;
  didChangeValueForKey("rate");
  // Passes rate_ and not the argument, because an observer of "rate" may have set another rate or
  // replaced the item during the notification.
  if (item_) item_->setPlaybackRate(rate_);
}

MediaTime MediaPlayer::currentTime() const { return item_ ? item_->currentTime() : MediaTime::withSeconds(0.0); }

void MediaPlayer::seekToTime(double time, double toleranceBefore, double toleranceAfter,
                             std::function<void(bool finished)> completion) {
  if (!item_) {
    if (completion) completion(false);
    return;
  }
  item_->seek(time, toleranceBefore, toleranceAfter, std::move(completion));
}

uint64_t MediaPlayer::addPeriodicTimeObserverForInterval(double interval, TimeObserver block) {
  // Written as a negated comparison so that NaN is refused along with zero and negative intervals.
  if (!block || !(interval > 0.0) || !std::isfinite(interval)) return 0;
  interval = std::max(interval, kMinimumObserverInterval);
  // The counter is raised before use, so tokens start at 1 and 0 remains free to mean refusal.
  timeObservers_.push_back(TimeObserverEntry{++nextToken_, interval, std::move(block), nullptr});
  scheduleTimeObserver(timeObservers_.back());
  return timeObservers_.back().token;
}

void MediaPlayer::removeTimeObserver(uint64_t token) {
  auto it = std::find_if(timeObservers_.begin(), timeObservers_.end(),
                         [&](const TimeObserverEntry& entry) { return entry.token == token; });
  if (it == timeObservers_.end()) return;
  if (it->call) it->call->cancel();
  timeObservers_.erase(it);
}

void MediaPlayer::setExternalPlaybackActiveForTesting(bool active) {
  if (active == externalPlaybackActive_) return;
  externalPlaybackActive_ = active;
  didChangeValueForKey("externalPlaybackActive");
}

Value MediaPlayer::valueForKey(const std::string& key) const {
  if (key == "currentItem") return item_ ? Value(item_->url()) : Value::null();
  if (key == "currentItem.tracks") return item_ ? item_->valueForKey("tracks") : Value::null();
  if (key == "rate") return Value(rate_);
  if (key == "externalPlaybackActive") return Value(externalPlaybackActive_);
  if (key == "error") return error_ ? error_->toValue() : Value::null();
  return ObservableObject::valueForKey(key);
}

// --------------------------------------------------------------- the item's side

void MediaPlayer::presentFrame(Size size, double time) {
  // Iterates over a copy, so a layer attached or detached during the loop does not invalidate it.
  const std::vector<PlayerLayerView*> layers = layers_;
  for (PlayerLayerView* layer : layers) layer->framePresented(size, time);
}

void MediaPlayer::itemStoppedAtEnd(MediaPlayerItem* item) {
  if (item != item_.get() || rate_ == 0.0) return;
  auto self = shared_from_this();
  // Set directly, not through setRate, because the item is the one reporting the stop and need not
  // be told.
  rate_ = 0.0;
  didChangeValueForKey("rate");
}

void MediaPlayer::itemTimelineChanged(MediaPlayerItem* item) {
  if (item != item_.get()) return;
  for (TimeObserverEntry& entry : timeObservers_) scheduleTimeObserver(entry);
}

void MediaPlayer::attachLayer(PlayerLayerView* layer) {
  if (std::find(layers_.begin(), layers_.end(), layer) == layers_.end()) layers_.push_back(layer);
}

void MediaPlayer::detachLayer(PlayerLayerView* layer) { std::erase(layers_, layer); }

// ----------------------------------------------------------- time observers

// The next multiple of the interval on the item's timeline, at the loop time
// the running clock reaches it. When the clock stops first (a stall, a pause,
// a seek) the item tells us and the call is made again.
void MediaPlayer::scheduleTimeObserver(TimeObserverEntry& entry) {
  if (entry.call) {
    entry.call->cancel();
    entry.call.reset();
  }
  if (!item_ || !item_->isClockRunning()) return;
  const double now = RunLoop::main().uptime();
  const double position = item_->positionAt(now);
  // With interval 0.5 and position 1.2, floor(2.4) + 1 is 3, so the next multiple is 1.5; the
  // delay is 0.3 s at rate 1 and 0.15 s at rate 2. The small addition covers a call that comes a
  // hair early: at 1.4999999 the quotient counts as 3 and the next call is for 2.0, not 1.5 again.
  const double next = (std::floor(position / entry.interval + 1e-6) + 1.0) * entry.interval;
  const double delay = (next - position) / item_->playbackRate();
  if (!std::isfinite(delay)) return;
  // The call captures the token and not the entry, because adding or removing observers moves
  // entries within the vector.
  const uint64_t token = entry.token;
  entry.call = RunLoop::main().after(std::max(0.0, delay), [this, token] { fireTimeObserver(token); });
}

void MediaPlayer::fireTimeObserver(uint64_t token) {
  auto self = shared_from_this();
  auto find = [&]() {
    return std::find_if(timeObservers_.begin(), timeObservers_.end(),
                        [&](const TimeObserverEntry& entry) { return entry.token == token; });
  };
  auto it = find();
  if (it == timeObservers_.end()) return;
  // Cleared before the block runs, so that a call found afterwards must have been scheduled during
  // the block, for example by a rate change, and is left alone.
  it->call.reset();
  // A copy, because a block that removes its own observer destroys the stored one while it is
  // running.
  const TimeObserver block = it->block;
  block(currentTime());
  it = find();  // the block may have added or removed observers
  if (it != timeObservers_.end() && !it->call) scheduleTimeObserver(*it);
}

}  // namespace platform
