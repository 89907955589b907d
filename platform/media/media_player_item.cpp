/*
 * Keeps a play clock over a stream that a MediaReader reads and decodes. The reader's callback
 * leads to sync(), which takes an update, lets apply() store it, and then runs update(). That
 * method is the hub: attaching, rate changes, seeks and the clock's own wakes end there too. It
 * works out the position once, settles the buffer flags and the running state, collects due frames
 * and sets the next wake. Only then does it call the player, observers, seek completions and
 * notifications, because these may call back into the item. Serial numbers tie ranges and frames
 * to the seek they belong to, so data from before a seek is ignored.
 */
#include "platform/media/media_player_item.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/media/media_player.h"
#include "platform/media/media_reader.h"

namespace platform {

const char* const kMediaErrorDomain = "platform.media";
const char* const kMediaPlayerItemDidPlayToEndTimeNotification = "platform.media.itemDidPlayToEndTime";
const char* const kMediaPlayerItemFailedToPlayToEndTimeNotification = "platform.media.itemFailedToPlayToEndTime";
const char* const kMediaPlayerItemNewErrorLogEntryNotification = "platform.media.itemNewErrorLogEntry";

namespace {

// Loaded seconds ahead of the position that make playback likely to keep up.
constexpr double kKeepUpSeconds = 2.0;
// Times closer than this are the same (frame times, the clock's limits).
constexpr double kClockEpsilon = 1e-4;
// The first frame after opening or a seek shows at once when it is at most
// this far ahead of the position.
constexpr double kFirstFrameLead = 1.0;
// The clock's wakes are at least this far apart (loop seconds), so that each
// one finds the clock moved.
constexpr double kMinimumWake = 1e-4;

}  // namespace

std::shared_ptr<MediaPlayerItem> MediaPlayerItem::createWithURL(const std::string& url) {
  return create(url, std::nullopt);
}

std::shared_ptr<MediaPlayerItem> MediaPlayerItem::createWithData(std::string data) {
  return create(std::string(), std::move(data));
}

std::shared_ptr<MediaPlayerItem> MediaPlayerItem::create(std::string url, std::optional<std::string> data) {
  // The constructor is private, so std::make_shared cannot reach it. The item gets a copy of url,
  // as the string itself is moved into the reader below.
  std::shared_ptr<MediaPlayerItem> item(new MediaPlayerItem(url));
  std::weak_ptr<MediaPlayerItem> weak = item;
  MediaPlayerItem* raw = item.get();
  // The item owns the reader and the reader keeps this callback, so a strong pointer here would
  // keep both alive for ever.
  item->reader_ = std::make_unique<media_detail::MediaReader>(std::move(url), std::move(data), [weak, raw] {
    ObservableObject::changeOnMainLoop(weak, [raw] { raw->sync(); });
  });
  // Started only once reader_ is set, because sync() returns at once while it is null and a first
  // update would be missed.
  item->reader_->start();
  return item;
}

MediaPlayerItem::MediaPlayerItem(std::string url) : url_(std::move(url)) {}

MediaPlayerItem::~MediaPlayerItem() {
  // The wake's callback holds a bare this, so it must not outlive the item.
  if (wake_) wake_->cancel();
  if (reader_) reader_->stop();
}

// Empty during a seek, since rangeStart_ and bufferedEnd_ still describe the old data until
// apply() takes the seek's result.
std::vector<MediaTimeRange> MediaPlayerItem::loadedTimeRanges() const {
  if (status_ != MediaPlayerItemStatus::ReadyToPlay || pendingSeek_ || !(bufferedEnd_ > rangeStart_)) return {};
  return {MediaTimeRange{rangeStart_, bufferedEnd_ - rangeStart_}};
}

// During a seek this is the requested target. The landing replaces it later and may differ, as
// when a tolerant seek to 3.3 lands on a key frame at 2.023.
MediaTime MediaPlayerItem::currentTime() const {
  if (pendingSeek_) return MediaTime::withSeconds(pendingSeek_->target);
  return MediaTime::withSeconds(positionAt(RunLoop::main().uptime()));
}

Value MediaPlayerItem::valueForKey(const std::string& key) const {
  if (key == "status") return Value(static_cast<int>(status_));
  if (key == "playbackBufferEmpty") return Value(bufferEmpty_);
  if (key == "playbackLikelyToKeepUp") return Value(keepUp_);
  if (key == "playbackBufferFull") return Value(bufferFull_);
  if (key == "loadedTimeRanges") {
    Value ranges = Value::array();
    for (const MediaTimeRange& range : loadedTimeRanges()) {
      Value item = Value::object();
      item.set("start", range.start);
      item.set("duration", range.duration);
      ranges.append(item);
    }
    return ranges;
  }
  if (key == "duration") {
    if (duration_.isNumeric()) return Value(duration_.seconds());
    return duration_.isIndefinite() ? Value("indefinite") : Value::null();
  }
  if (key == "tracks") {
    Value list = Value::array();
    for (const MediaTrack& track : tracks_) {
      Value item = Value::object();
      item.set("trackID", track.trackID);
      item.set("mediaType", track.mediaType);
      item.set("codec", track.codec);
      item.set("width", track.naturalSize.width);
      item.set("height", track.naturalSize.height);
      item.set("enabled", track.enabled);
      list.append(item);
    }
    return list;
  }
  return ObservableObject::valueForKey(key);
}

// ---------------------------------------------------------- the player's side

void MediaPlayerItem::attach(MediaPlayer* player) {
  player_ = player;
  // Passing true makes update() call itemTimelineChanged() on the new player even if the clock
  // itself did not change.
  update(true);
}

// A player that is no longer the attached one is ignored, so it cannot cut off its successor.
// player_ is cleared before the rate is set, so the update() that follows does not call the
// leaving player.
void MediaPlayerItem::detach(MediaPlayer* player) {
  if (player_ != player) return;
  player_ = nullptr;
  setPlaybackRate(0.0);
}

// Moves the anchor to now under the old rate before taking the new one. With anchor 4.0 at loop
// time 10 and rate 1, a change to rate 2 at time 12 anchors at 6.0, so time 13 gives 8.0; the old
// anchor would give 10.0. Negative and NaN rates become 0.
void MediaPlayerItem::setPlaybackRate(double rate) {
  rate = rate > 0.0 ? std::min(rate, kMaxRate) : 0.0;
  const double now = RunLoop::main().uptime();
  anchorPosition_ = positionAt(now);
  anchorLoopTime_ = now;
  rate_ = rate;
  // Lets update() report the end again when playback is started while already standing there.
  if (rate_ > 0.0) atEnd_ = false;
  update(true);
}

// A refused seek calls its completion with false before returning. An accepted one is answered
// through apply() and update(), or with false when a later seek replaces it. A finite target is
// clamped, so 12 in a 10 s stream becomes 10.
void MediaPlayerItem::seek(double target, double toleranceBefore, double toleranceAfter,
                           std::function<void(bool)> completion) {
  auto self = shared_from_this();
  if (!reader_ || stopped_ || status_ == MediaPlayerItemStatus::Failed || !std::isfinite(target)) {
    if (completion) completion(false);
    return;
  }
  target = std::max(0.0, target);
  if (duration_.isNumeric()) target = std::min(target, duration_.seconds());
  const double now = RunLoop::main().uptime();
  // A replacing seek inherits the first one's resume point. Seeking from 4 to 7 and then to 9 goes
  // back to 4 if the last seek fails, not to 7, which was never reached.
  const double resume = pendingSeek_ ? pendingSeek_->resume : positionAt(now);
  if (pendingSeek_) {
    auto superseded = std::move(pendingSeek_->completion);
    pendingSeek_.reset();
    if (superseded) superseded(false);
  }
  // Serials of seeks start at 1, which leaves 0 for the data read since opening.
  pendingSeek_ = PendingSeek{++nextSerial_, target, resume, std::move(completion)};
  anchorPosition_ = target;
  anchorLoopTime_ = now;
  atEnd_ = false;
  frames_.clear();
  reader_->requestSeek(pendingSeek_->serial, target, std::max(0.0, toleranceBefore), std::max(0.0, toleranceAfter));
  update(true);
}

// Nothing clears stopped_ again: from here sync() ignores the reader, seek() refuses, and the next
// update() halts the clock.
void MediaPlayerItem::stopReading() {
  stopped_ = true;
  if (reader_) reader_->stop();
}

// While reading goes on the clock may not pass the loaded data; afterwards it may run on to
// playEnd(). With data to 6 and a duration of 10, the limit is 6 and then 10 after a clean finish.
// It never falls below the anchor, as std::clamp in positionAt() needs ordered bounds.
double MediaPlayerItem::clockLimit() const {
  const double limit = readerFinished_ ? playEnd() : std::min(bufferedEnd_, playEnd());
  return std::max(limit, anchorPosition_);
}

double MediaPlayerItem::positionAt(double loopTime) const {
  if (!running_) return anchorPosition_;
  const double position = anchorPosition_ + (loopTime - anchorLoopTime_) * rate_;
  return std::clamp(position, anchorPosition_, clockLimit());
}

// For a duration of 10, a clean finish gives 10 even if the data stopped at 9.8, while a read
// error at 6.4 gives 6.4. Without a numeric duration the end is infinite until reading finishes,
// then it is bufferedEnd_.
double MediaPlayerItem::playEnd() const {
  const double duration = duration_.isNumeric() ? duration_.seconds() : std::numeric_limits<double>::infinity();
  if (readerFinished_ && (finishError_ || !duration_.isNumeric())) return std::min(bufferedEnd_, duration);
  return duration;
}

// An error that comes after data up to the duration does not count. A true result means
// finishError_ holds a value, which update() relies on.
bool MediaPlayerItem::failedBeforeEnd() const {
  return readerFinished_ && finishError_ && !(duration_.isNumeric() && bufferedEnd_ >= duration_.seconds() - kClockEpsilon);
}

bool MediaPlayerItem::isEndLoaded() const { return readerFinished_ || bufferedEnd_ >= playEnd() - kClockEpsilon; }

// ------------------------------------------------------------ reader updates

void MediaPlayerItem::sync() {
  if (!reader_ || stopped_) return;
  auto self = shared_from_this();
  media_detail::ReaderUpdate taken = reader_->take();
  apply(taken);
  update(false);
}

// Changes state only. Log notifications and seek completions are queued for update(), so outside
// code never sees a half-applied update. Seek results must come before the range and the frames,
// since they set the activeSerial_ those are checked against.
void MediaPlayerItem::apply(media_detail::ReaderUpdate& taken) {
  for (std::string& line : taken.logLines) {
    // The oldest entry makes room. newLogComments_ is separate, so a line is still announced even
    // if it has already left the log.
    if (errorLog_.size() >= media_detail::kMaxErrorLogEvents) errorLog_.erase(errorLog_.begin());
    errorLog_.push_back(MediaErrorLogEvent{RunLoop::main().now(), kMediaErrorDomain, line});
    newLogComments_.push_back(std::move(line));
  }
  if (taken.failure && status_ == MediaPlayerItemStatus::Unknown) {
    status_ = MediaPlayerItemStatus::Failed;
    error_ = *taken.failure;
  }
  if (taken.opened && status_ == MediaPlayerItemStatus::Unknown) {
    duration_ = taken.opened->duration;
    tracks_ = taken.opened->tracks;
    presentationSize_ = taken.opened->presentationSize;
    status_ = MediaPlayerItemStatus::ReadyToPlay;
  }
  for (const media_detail::ReaderSeekResult& result : taken.seeks) {
    if (!pendingSeek_ || result.serial != pendingSeek_->serial) continue;  // superseded
    PendingSeek done = std::move(*pendingSeek_);
    pendingSeek_.reset();
    anchorLoopTime_ = RunLoop::main().uptime();
    if (result.ok) {
      // The loaded range restarts empty at the landing time, and data of this serial then extends
      // it.
      activeSerial_ = result.serial;
      anchorPosition_ = result.time;
      rangeStart_ = result.time;
      bufferedEnd_ = result.time;
      readerFinished_ = false;
      finishError_.reset();
      frames_.clear();
      showFirstFrame_ = true;
    } else {
      anchorPosition_ = done.resume;
    }
    if (done.completion) completions_.push_back([completion = std::move(done.completion), ok = result.ok] {
      completion(ok);
    });
  }
  // Without this check, seeking back to 6 from data loaded up to 60 would look like 54 s loaded
  // ahead.
  if (taken.serial == activeSerial_ && !pendingSeek_) {
    if (taken.hasData) bufferedEnd_ = std::max(rangeStart_, taken.bufferedEnd);
    readerFinished_ = taken.finished;
    finishError_ = taken.finishError;
  }
  bufferFull_ = taken.bufferFull;
  if (!pendingSeek_) {
    for (const media_detail::ReaderFrame& frame : taken.frames) {
      if (frame.serial != activeSerial_) continue;
      frames_.push_back(Frame{frame.time, Size{static_cast<double>(frame.width), static_cast<double>(frame.height)}});
    }
    while (frames_.size() > media_detail::kMaxQueuedFrames) frames_.pop_front();
  }
}

// ----------------------------------------------------------------- the clock

void MediaPlayerItem::update(bool timelineChanged) {
  auto self = shared_from_this();
  const double now = RunLoop::main().uptime();
  const double position = positionAt(now);
  const bool ready = status_ == MediaPlayerItemStatus::ReadyToPlay;
  // Playback ends at the duration, or where reading ended for a stream
  // without one.
  const bool reachedEnd = ready && !pendingSeek_ && position >= playEnd() - kClockEpsilon;
  const bool endLoaded = ready && isEndLoaded();

  // Empty means that playback has run out while more is still to come, so it is false at the end
  // or once the end is loaded.
  bufferEmpty_ = !reachedEnd && !endLoaded && (pendingSeek_ || position >= bufferedEnd_ - kClockEpsilon);
  if (!ready || pendingSeek_) {
    keepUp_ = false;
  } else if (!keepUp_) {
    // Turning on takes 2 s of data, turning off takes running dry, so the flag does not flicker.
    // At position 4.0, data to 5.9 is not enough and data to 6.0 is; it then stays on until the
    // position meets the loaded end. A full buffer also counts, as waiting would bring no more.
    keepUp_ = endLoaded || bufferFull_ || bufferedEnd_ - position >= kKeepUpSeconds - kClockEpsilon;
  } else {
    keepUp_ = !bufferEmpty_;
  }

  bool stoppedAtEnd = false;
  if (reachedEnd && rate_ > 0.0 && !atEnd_) {
    atEnd_ = true;
    rate_ = 0.0;
    stoppedAtEnd = true;
  }
  const bool running = ready && !stopped_ && rate_ > 0.0 && keepUp_ && !reachedEnd && !pendingSeek_;
  // Starting or stopping moves the anchor to now, so time spent stalled is not played: after 3 s
  // of waiting at 6.0 the clock goes on from 6.0, not 9.0.
  if (running != running_ || timelineChanged) {
    anchorPosition_ = position;
    anchorLoopTime_ = now;
    running_ = running;
    timelineChanged = true;
  }

  std::vector<std::pair<Size, double>> presented;
  if (!pendingSeek_) {
    // A late update presents each due frame in order, not just the newest: at position 0.1, frames
    // at 0.023 and 0.063 go out and 0.103 waits. They are collected first so that a call back into
    // the item cannot disturb this loop.
    while (!frames_.empty()) {
      const Frame& frame = frames_.front();
      const bool due = frame.time <= position + kClockEpsilon ||
                       (showFirstFrame_ && frame.time <= position + kFirstFrameLead);
      if (!due) break;
      presented.emplace_back(frame.size, frame.time);
      showFirstFrame_ = false;
      frames_.pop_front();
    }
  }

  if (reader_ && !stopped_) reader_->setPlayPosition(pendingSeek_ ? pendingSeek_->target : position);
  // Set before any callback, because a nested update() sets its own wake and this older position
  // must not replace it.
  scheduleWake(position);

  // What others hear, once the state above is settled. Observers may call
  // back into the item or its player; self keeps the item alive meanwhile.
  if (player_) {
    for (const auto& [size, time] : presented) player_->presentFrame(size, time);
  }
  // The rate's observers may let go of the player.
  if (stoppedAtEnd && player_) player_->itemStoppedAtEnd(this);
  if (timelineChanged && player_) player_->itemTimelineChanged(this);
  std::vector<std::string> comments;
  // Swapping empties the queue first, so a nested update() does not announce the same lines again.
  comments.swap(newLogComments_);
  for (const std::string& comment : comments) {
    Value info = Value::object();
    info.set("errorComment", comment);
    postNotification(kMediaPlayerItemNewErrorLogEntryNotification, info);
  }
  publishChanges();
  std::vector<std::function<void()>> completions;
  completions.swap(completions_);
  for (auto& completion : completions) completion();
  if (stoppedAtEnd) {
    if (failedBeforeEnd()) {
      Value info = Value::object();
      info.set("error", finishError_->toValue());
      postNotification(kMediaPlayerItemFailedToPlayToEndTimeNotification, info);
    } else {
      postNotification(kMediaPlayerItemDidPlayToEndTimeNotification, Value());
    }
  }
}

// Each published value is stored before its observers are told, so a nested call does not repeat
// it. Duration and tracks go out once, ahead of "status", so they are announced by the time
// observers hear that the item is ready.
void MediaPlayerItem::publishChanges() {
  const auto ranges = loadedTimeRanges();
  if (!published_.opened && status_ == MediaPlayerItemStatus::ReadyToPlay) {
    published_.opened = true;
    didChangeValueForKey("duration");
    didChangeValueForKey("tracks");
  }
  if (published_.status != status_) {
    published_.status = status_;
    didChangeValueForKey("status");
  }
  if (published_.keepUp != keepUp_) {
    published_.keepUp = keepUp_;
    didChangeValueForKey("playbackLikelyToKeepUp");
  }
  if (published_.bufferEmpty != bufferEmpty_) {
    published_.bufferEmpty = bufferEmpty_;
    didChangeValueForKey("playbackBufferEmpty");
  }
  if (published_.bufferFull != bufferFull_) {
    published_.bufferFull = bufferFull_;
    didChangeValueForKey("playbackBufferFull");
  }
  if (published_.ranges != ranges) {
    published_.ranges = ranges;
    didChangeValueForKey("loadedTimeRanges");
  }
}

// Keeps at most one wake, at the next queued frame or the clock's limit, whichever is sooner. At
// position 5.0 and rate 2, a frame at 5.023 gives a delay of 0.0115 s.
void MediaPlayerItem::scheduleWake(double position) {
  if (wake_) {
    wake_->cancel();
    wake_.reset();
  }
  if (!running_) return;
  double next = clockLimit();
  if (!frames_.empty() && frames_.front().time > position) next = std::min(next, frames_.front().time);
  const double delay = std::max(kMinimumWake, (next - position) / rate_);
  if (!std::isfinite(delay)) return;
  wake_ = RunLoop::main().after(delay, [this] {
    wake_.reset();
    update(false);
  });
}

void MediaPlayerItem::postNotification(const char* name, Value userInfo) {
  NotificationCenter::defaultCenter().postNotificationName(name, shared_from_this(), std::move(userInfo));
}

}  // namespace platform
