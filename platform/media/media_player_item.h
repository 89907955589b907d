#pragma once
// A player item: one stream (an http or https URL, or bytes in memory) as the
// media player plays it. From creation a reader thread opens the stream with
// libavformat (the library's HTTP client and HLS demuxer) and reads ahead of
// the play position; a decoder thread decodes video and audio with
// libavcodec. Nothing is drawn or sounded: a decoded video frame is
// presented (counted by the player's layer views) when the play clock passes
// its time.
//
// Observable keys (values as valueForKey gives them):
//   "status"                 0 unknown, 1 ready to play (the streams are
//                            known), 2 failed (error() says why)
//   "playbackBufferEmpty"    nothing is loaded ahead of the position
//   "playbackLikelyToKeepUp" YES once 2 s are loaded ahead of the position
//                            or the end is loaded; NO again when playback
//                            runs into the end of what is loaded
//   "playbackBufferFull"     the read-ahead is at its bound
//   "loadedTimeRanges"       [{"start", "duration"}] in item time
//   "duration"               seconds, "indefinite", or null before ready
//   "tracks"                 [{"trackID", "mediaType", "codec", "width",
//                            "height", "enabled"}]
// Changes reach observers on the main run loop.
//
// Notifications on the default centre, object the item:
// kMediaPlayerItemDidPlayToEndTimeNotification when playback reaches the end,
// kMediaPlayerItemFailedToPlayToEndTimeNotification when it reaches the point
// where reading failed (user information "error": {"domain", "code",
// "userInfo"}), kMediaPlayerItemNewErrorLogEntryNotification for every
// warning or error line of the library about this item (user information
// "errorComment").
//
// Item time is the stream's time less its start time (ffmpeg's segments
// start at 1.4 s; item time 0 is their first frame). The play clock is the
// main run loop's clock: on simulated time, advance() moves playback while
// reading and decoding stay real.
//
// Only http and https are read, for the item and everything it refers to
// (playlists, segments, keys): no playlist makes the item read a file or use
// another protocol. Reading ahead stops at 60 s or 64 MiB ahead of the
// position, decoding at 1 s; the error log keeps the last 100 events.
// Destroying the item interrupts a blocking read and joins its threads.
// Main loop only, except where said.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/media_types.h"
#include "platform/runloop/run_loop.h"

namespace platform {

class MediaPlayer;
namespace media_detail {
class MediaReader;
struct ReaderUpdate;
}  // namespace media_detail

extern const char* const kMediaPlayerItemDidPlayToEndTimeNotification;
extern const char* const kMediaPlayerItemFailedToPlayToEndTimeNotification;
extern const char* const kMediaPlayerItemNewErrorLogEntryNotification;

enum class MediaPlayerItemStatus : int { Unknown = 0, ReadyToPlay = 1, Failed = 2 };

class MediaPlayerItem : public ObservableObject, public std::enable_shared_from_this<MediaPlayerItem> {
 public:
  static std::shared_ptr<MediaPlayerItem> createWithURL(const std::string& url);
  // A stream held in memory (a single file: MPEG-TS, MP4, AAC or MP3).
  static std::shared_ptr<MediaPlayerItem> createWithData(std::string data);
  ~MediaPlayerItem() override;

  const std::string& url() const { return url_; }
  MediaPlayerItemStatus status() const { return status_; }
  const std::optional<Error>& error() const { return error_; }
  bool isPlaybackBufferEmpty() const { return bufferEmpty_; }
  bool isPlaybackLikelyToKeepUp() const { return keepUp_; }
  bool isPlaybackBufferFull() const { return bufferFull_; }
  std::vector<MediaTimeRange> loadedTimeRanges() const;
  // Invalid before the item is ready, indefinite for a stream without an end.
  MediaTime duration() const { return duration_; }
  const std::vector<MediaTrack>& tracks() const { return tracks_; }
  // The video's display size (its sample aspect applied); zero without video.
  Size presentationSize() const { return presentationSize_; }
  // The play position in item time.
  MediaTime currentTime() const;
  const std::vector<MediaErrorLogEvent>& errorLog() const { return errorLog_; }
  // Reading has ended (end of stream or an error): the loaded range is final.
  bool isReadingFinished() const { return readerFinished_; }

  Value valueForKey(const std::string& key) const override;

 private:
  friend class MediaPlayer;
  static constexpr double kMaxRate = 100.0;
  struct Frame {
    double time;
    Size size;
  };
  struct PendingSeek {
    uint64_t serial = 0;
    double target = 0.0;
    double resume = 0.0;  // the position to go back to when the seek fails
    std::function<void(bool)> completion;
  };
  // What observers last heard.
  struct Published {
    bool opened = false;  // duration and tracks
    MediaPlayerItemStatus status = MediaPlayerItemStatus::Unknown;
    bool bufferEmpty = true;
    bool keepUp = false;
    bool bufferFull = false;
    std::vector<MediaTimeRange> ranges;
  };

  explicit MediaPlayerItem(std::string url);
  static std::shared_ptr<MediaPlayerItem> create(std::string url, std::optional<std::string> data);

  // The player's side.
  void attach(MediaPlayer* player);
  void detach(MediaPlayer* player);
  void setPlaybackRate(double rate);
  double playbackRate() const { return rate_; }
  void seek(double target, double toleranceBefore, double toleranceAfter, std::function<void(bool)> completion);
  // Stops reading for good (a replaced item); observers keep what they saw.
  void stopReading();
  // The clock as the player schedules by it: running, and where it stands.
  bool isClockRunning() const { return running_; }
  double clockPosition() const { return anchorPosition_; }
  double clockAnchor() const { return anchorLoopTime_; }
  double clockLimit() const;

  void sync();
  void apply(media_detail::ReaderUpdate& update);
  // Brings the clock to now, settles the buffer states, presents due frames,
  // schedules the next wake, then tells the player and observers.
  // timelineChanged: the clock was moved or its rate changed.
  void update(bool timelineChanged);
  void publishChanges();
  double positionAt(double loopTime) const;
  // Where playback ends: the duration (the clock runs over what could not be
  // had), or where the data ended for a stream without one or whose reading
  // failed (infinity until reading ends).
  double playEnd() const;
  bool isEndLoaded() const;
  // Reading failed before the end: playback stops where the data ends.
  bool failedBeforeEnd() const;
  void scheduleWake(double position);
  void postNotification(const char* name, Value userInfo);

  std::string url_;
  std::unique_ptr<media_detail::MediaReader> reader_;
  MediaPlayer* player_ = nullptr;

  MediaPlayerItemStatus status_ = MediaPlayerItemStatus::Unknown;
  std::optional<Error> error_;
  MediaTime duration_;
  std::vector<MediaTrack> tracks_;
  Size presentationSize_;
  std::vector<MediaErrorLogEvent> errorLog_;

  // What is loaded, for the data of activeSerial_ (each seek starts a new one).
  uint64_t activeSerial_ = 0;
  uint64_t nextSerial_ = 0;
  double rangeStart_ = 0.0;
  double bufferedEnd_ = 0.0;
  bool readerFinished_ = false;
  std::optional<Error> finishError_;
  bool bufferEmpty_ = true;
  bool keepUp_ = false;
  bool bufferFull_ = false;

  // The play clock: at anchorLoopTime_ the position was anchorPosition_; it
  // moves at rate_ while running_.
  double rate_ = 0.0;
  bool running_ = false;
  double anchorPosition_ = 0.0;
  double anchorLoopTime_ = 0.0;
  bool atEnd_ = false;
  std::optional<PendingSeek> pendingSeek_;

  std::deque<Frame> frames_;
  bool showFirstFrame_ = true;  // the first frame after opening or a seek shows at once
  std::shared_ptr<DelayedCall> wake_;
  bool stopped_ = false;
  Published published_;
  std::vector<std::string> newLogComments_;          // told at the next update
  std::vector<std::function<void()>> completions_;   // seek completions, run at the next update
};

}  // namespace platform
