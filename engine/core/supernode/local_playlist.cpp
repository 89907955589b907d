// The playlist the player receives: segments listed by their slice URLs on
// the engine's loopback server. Live channels get a window of at least a
// minute ending at the segment that plays at the given time.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/saturating.h"

namespace core::supernode {

namespace {

constexpr int64_t kDefaultTargetDuration = 5;  // s
constexpr int64_t kWindowMillis = 59999;
constexpr int64_t kJumpLookBackMillis = 60000;

// Header values copied from the source playlist go out as written unless
// they would break a line of ours.
const std::string& headerValue(const std::string& value, const std::string& fallback) {
  if (value.empty()) return fallback;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return fallback;
  }
  return value;
}

void appendNumber(std::string& text, int64_t value) {
  char digits[24];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, written.ptr);
}

}  // namespace

void MetaData::buildLocalPlaylist(int64_t startSeconds, bool endList, bool idNames) {
  const int64_t headerTarget = targetDuration < 1 ? kDefaultTargetDuration : targetDuration;
  size_t first = 0;
  size_t end = segments.size();  // one past the last listed segment
  int64_t sequence = mediaSequence;
  int64_t target = headerTarget;

  if (startSeconds >= 1 && !segments.empty()) {
    const int64_t wanted = mulSaturating<int64_t>(startSeconds, 1000);
    size_t last = segments.size() - 1;
    for (size_t i = 0; i < segments.size(); ++i) {
      const MetaSegment& segment = segments[i];
      if (segment.startTime < 1) continue;
      const bool afterJump = i > 0 && addSaturating<int64_t>(segments[i - 1].id, 1) != segment.id &&
                             addSaturating(segment.startTime, kJumpLookBackMillis) >= wanted;
      if (afterJump || segment.startTime >= wanted) {
        last = i;
        break;
      }
    }
    int64_t sum = 0;
    for (size_t k = last; k >= 1; --k) {
      sum = addSaturating(sum, segments[k].duration);
      if (sum > kWindowMillis) {
        first = k - 1;
        break;
      }
    }
    end = last + 1;
    sequence = segments[first].id;
    int64_t longest = 0;
    for (size_t i = first; i < end; ++i) longest = std::max(longest, segments[i].duration);
    target = longest < 1 ? headerTarget : longest / 1000 + (longest % 1000 != 0 ? 1 : 0);
  }

  static const std::string kDefaultVersion = "3";
  static const std::string kDefaultAllowCache = "YES";
  std::string text = core::common::format(
      "#EXTM3U\r\n#EXT-X-VERSION:%s\r\n#EXT-X-ALLOW-CACHE:%s\r\n#EXT-X-TARGETDURATION:%ld\r\n"
      "#EXT-X-MEDIA-SEQUENCE:%ld\r\n",
      headerValue(version, kDefaultVersion).c_str(), headerValue(allowCache, kDefaultAllowCache).c_str(), target,
      sequence);
  // A whole on-demand playlist can list tens of thousands of segments: the
  // text is sized once and written without formatting each line.
  static constexpr std::string_view kDiscontinuity = "#EXT-X-DISCONTINUITY\r\n";
  static constexpr size_t kLineRoom = 64;  // "#EXTINF:<seconds>.<ms>,\r\n" and the line ends
  size_t room = text.size() + 16;
  for (size_t i = first; i < end; ++i) {
    room += kLineRoom + (idNames ? 0 : segments[i].localUrl.size());
    if (segments[i].discontinuity) room += kDiscontinuity.size();
  }
  text.reserve(room);
  for (size_t i = first; i < end; ++i) {
    const MetaSegment& segment = segments[i];
    if (segment.discontinuity) text += kDiscontinuity;
    const int64_t duration = std::max<int64_t>(segment.duration, 0);
    const int millis = static_cast<int>(duration % 1000);
    text += "#EXTINF:";
    appendNumber(text, duration / 1000);
    text += '.';
    text += static_cast<char>('0' + millis / 100);
    text += static_cast<char>('0' + millis / 10 % 10);
    text += static_cast<char>('0' + millis % 10);
    text += ",\r\n";
    if (idNames) {
      appendNumber(text, segment.id);
      text += ".ts";
    } else {
      text += segment.localUrl;
    }
    text += "\r\n";
  }
  if (endList) text += "#EXT-X-ENDLIST\r\n";
  localPlaylist = std::move(text);
}

}  // namespace core::supernode
