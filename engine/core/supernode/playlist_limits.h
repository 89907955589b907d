#pragma once
// Bounds on what the engine takes from a media playlist: its bytes, its
// longest line and its number of segment lines (the lines that name a
// segment: not blank, not a tag). Every place that reads a playlist applies
// them: the HTTP client refuses a playlist beyond them while it arrives
// (limitPlaylistDownload), and the M3U8 reader refuses one it is handed
// (MetaData::parseM3u8), both through PlaylistScan, so a playlist passes or
// fails alike wherever it comes from. The defaults are far above real
// playlists: a 24-hour on-demand playlist of 2 s segments has about 43,000
// segments in about 2 MB.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::supernode {

class HttpDownloader;

struct PlaylistLimits {
  static constexpr size_t kDefaultMaxBytes = 16 * 1024 * 1024;
  static constexpr size_t kDefaultMaxLineLength = 64 * 1024;
  static constexpr size_t kDefaultMaxSegments = 100000;

  // The settings that set them, and the ranges they are held to.
  // Decision 57.
  static constexpr const char* kMaxBytesKey = "core.supernode.playlist.maxBytes";
  static constexpr const char* kMaxLineLengthKey = "core.supernode.playlist.maxLineLength";
  static constexpr const char* kMaxSegmentsKey = "core.supernode.playlist.maxSegments";
  static constexpr size_t kLeastBytes = 4096;
  static constexpr size_t kMostBytes = 64 * 1024 * 1024;  // the HTTP client's own body bound
  static constexpr size_t kLeastLineLength = 1024;
  static constexpr size_t kMostSegments = 1000000;

  size_t maxBytes = kDefaultMaxBytes;            // the whole playlist
  size_t maxLineLength = kDefaultMaxLineLength;  // one line, without its LF
  size_t maxSegments = kDefaultMaxSegments;      // segment lines

  // A value of a setting held to its range: bytes kLeastBytes..kMostBytes,
  // line length kLeastLineLength..kMostBytes, segments 1..kMostSegments.
  static size_t clampBytes(int64_t value);
  static size_t clampLineLength(int64_t value);
  static size_t clampSegments(int64_t value);
};

// Follows a playlist's bytes in order, in pieces of any size, and tells when
// they pass a bound. Lines end at LF; a segment line is counted at its first
// byte that is not blank space.
class PlaylistScan {
 public:
  explicit PlaylistScan(const PlaylistLimits& limits) : limits_(limits) {}

  // Takes the next bytes. False once a bound is passed (and from then on);
  // cause() then says which.
  bool add(std::string_view bytes);
  bool passed() const { return !cause_.empty(); }
  // "more than 100000 segments", "a line longer than 65536 bytes", "more than
  // 16777216 bytes"; empty while within the bounds.
  const std::string& cause() const { return cause_; }
  size_t bytes() const { return bytes_; }
  size_t segments() const { return segments_; }

 private:
  bool refuse(std::string cause);

  PlaylistLimits limits_;
  size_t bytes_ = 0;
  size_t segments_ = 0;
  size_t lineLength_ = 0;   // bytes of the current line so far
  bool lineOpen_ = false;   // a byte other than blank space was seen on it
  std::string cause_;
};

// Sets a playlist request up to be refused while it arrives: its body bound
// is the byte bound, and its body check a PlaylistScan. A refused request
// fails with bodyRefused set and the bound in its failure text.
// Decision 57.
void limitPlaylistDownload(HttpDownloader& request, const PlaylistLimits& limits);

// "playlist too large: <what>": the cause a player hears for a playlist
// request refused for its size.
std::string playlistTooLargeCause(const std::string& what);

}  // namespace core::supernode
