#pragma once
// Values the media player hands out: times on an item's timeline, loaded
// ranges, tracks and error-log events.
#include <limits>
#include <string>

#include "platform/ui/geometry.h"

namespace platform {

// The error domain of media failures: the code is the media library's error
// code, the user information's "description" its text.
extern const char* const kMediaErrorDomain;  // "platform.media"

// A time in seconds on an item's timeline, or no time: invalid (not known
// yet) or indefinite (a stream without an end).
class MediaTime {
 public:
  MediaTime() = default;  // invalid
  static MediaTime withSeconds(double seconds) { return MediaTime(Kind::Numeric, seconds); }
  static MediaTime invalid() { return MediaTime(); }
  static MediaTime indefinite() { return MediaTime(Kind::Indefinite, 0.0); }

  bool isValid() const { return kind_ != Kind::Invalid; }
  bool isIndefinite() const { return kind_ == Kind::Indefinite; }
  bool isNumeric() const { return kind_ == Kind::Numeric; }
  // The seconds of a numeric time; 0 otherwise.
  double seconds() const { return kind_ == Kind::Numeric ? seconds_ : 0.0; }

  friend bool operator==(const MediaTime&, const MediaTime&) = default;

 private:
  enum class Kind { Invalid, Numeric, Indefinite };
  MediaTime(Kind kind, double seconds) : kind_(kind), seconds_(seconds) {}
  Kind kind_ = Kind::Invalid;
  double seconds_ = 0.0;
};

// A tolerance that accepts any distance.
inline constexpr double kMediaTimePositiveInfinity = std::numeric_limits<double>::infinity();

struct MediaTimeRange {
  double start = 0.0;
  double duration = 0.0;
  double end() const { return start + duration; }
  friend bool operator==(const MediaTimeRange&, const MediaTimeRange&) = default;
};

struct MediaTrack {
  int trackID = 0;        // 1, 2, ... in the stream's order
  std::string mediaType;  // "video" or "audio"
  std::string codec;      // "H.264", "HEVC", "AAC", "MP3", "AC-3", "E-AC-3", else the library's codec name
  Size naturalSize;       // video only
  bool enabled = false;   // decoded and presented (one video and one audio track at most)
  friend bool operator==(const MediaTrack&, const MediaTrack&) = default;
};

// One warning or error of the media library while it read an item.
struct MediaErrorLogEvent {
  double date = 0.0;        // the main run loop's clock, seconds since 1970
  std::string errorDomain;  // kMediaErrorDomain
  std::string errorComment; // the library's line, "[hls] Failed to open segment 2 of playlist 0"
};

}  // namespace platform
