// The HLS playlist reader: standard EXT-X tags, this service's EXT-VEXA tags
// and its piece lines ("#EXT-VEXA-CKS:TN=12,KEY=3,SZ=65424,CKS=41213").
// Playlists come from outside: every number is bounded, every line costs
// work in proportion to its length, and URIs carrying control bytes are
// refused so they never reach a request line.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/saturating.h"

namespace core::supernode {

namespace {

// Media times read from a playlist stay within about 31,000 years, so that
// their sums and differences never leave 64 bits.
constexpr double kMaxMediaMillis = 1e15;

int64_t clampMillis(double millis) {
  if (!std::isfinite(millis)) return 0;
  millis = std::clamp(millis, -kMaxMediaMillis, kMaxMediaMillis);
  return static_cast<int64_t>(millis);
}

// "#EXTINF": seconds as a real number, to whole milliseconds.
int64_t secondsToMillis(const std::string& value) {
  return clampMillis(core::common::toDouble(value, 0.0) * 1000.0);
}

// "#EXT-VEXA-START-TIME": the fraction of a second is dropped first.
int64_t wholeSecondsToMillis(const std::string& value) {
  const double seconds = core::common::toDouble(value, 0.0);
  return std::isfinite(seconds) ? clampMillis(std::trunc(seconds) * 1000.0) : 0;
}

// Position of the first byte below 0x20 or 0x7F, or npos.
size_t findControlByte(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return i;
  }
  return std::string::npos;
}

// The number after `name` in a piece line: blanks skipped, then decimal
// digits up to the first other character; 0 when the name is absent. Stops
// growing at `limit`.
uint64_t pieceNumber(const std::string& line, const char* name, uint64_t limit) {
  size_t pos = line.find(name);
  if (pos == std::string::npos) return 0;
  pos += std::char_traits<char>::length(name);
  while (pos < line.size() && core::common::isSpace(static_cast<unsigned char>(line[pos]))) ++pos;
  uint64_t value = 0;
  for (; pos < line.size() && core::common::isDigit(static_cast<unsigned char>(line[pos])); ++pos) {
    const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
  }
  return value;
}

bool tagIs(const std::string& name, const char* tag) { return core::common::compare(name.c_str(), tag, true) == 0; }

class M3u8Reader {
 public:
  M3u8Reader(MetaData& meta, int64_t parseTag) : meta_(meta), parseTag_(parseTag) {
    withSlots_ = meta_.direct || meta_.type == core::common::ChannelKind::kLive;
    current_ = freshSegment();
  }

  void readLine(std::string& line) {
    core::common::trim(line);
    if (line.empty()) return;
    if (line[0] == '#') {
      readTag(line);
    } else {
      completeSegment(line);
    }
  }

  void finish() {
    if (meta_.direct) finishDirect();
  }

 private:
  MetaSegment freshSegment() const {
    MetaSegment segment;
    segment.parseTag = parseTag_;
    if (withSlots_) segment.backupUrls.assign(2, std::string());
    return segment;
  }

  const char* kindName() const { return core::common::channelTypeName(meta_.type); }

  // A URL taken from a tag value; empty (with a warning) when it carries a
  // control byte.
  std::string acceptUrl(const std::string& value, const char* what) const {
    const size_t bad = findControlByte(value);
    if (bad == std::string::npos) return value;
    ENGINE_LOG(warning, "core::supernode::MetaData(%d)::[%s]Refused %s with a control byte at offset %zu", __LINE__,
               kindName(), what, bad);
    return std::string();
  }

  void readTag(const std::string& line) {
    std::string name = line;
    std::string value;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      name = line.substr(0, colon);
      value = line.substr(colon + 1);
      core::common::trim(name);
      core::common::trim(value);
    }

    noteUnsupported(name, value);
    if (tagIs(name, "#EXT-X-VERSION")) {
      meta_.version = value;
    } else if (tagIs(name, "#EXT-X-ALLOW-CACHE")) {
      meta_.allowCache = value;
    } else if (tagIs(name, "#EXT-X-TARGETDURATION")) {
      meta_.targetDuration = core::common::toInt64(value, 0);
    } else if (tagIs(name, "#EXT-X-MEDIA-SEQUENCE")) {
      meta_.mediaSequence = core::common::toInt64(value, 0);
    } else if (tagIs(name, "#EXT-X-PROGRAM-DATE-TIME")) {
      meta_.programDateTime = value;
    } else if (tagIs(name, "#EXT-VEXA-M3U8-TYPE")) {
      meta_.m3u8Type = value;
    } else if (tagIs(name, "#EXT-VEXA-M3U8-VER")) {
      meta_.m3u8Version = value;
    } else if (tagIs(name, "#EXT-VEXA-PROGRAM-ID")) {
      meta_.programId = value;
      current_.programId = value;
      current_.beginOfMeta = true;
    } else if (tagIs(name, "#EXT-VEXA-PIC-WIDTH")) {
      meta_.picWidth = core::common::toDouble(value, 0.0);
    } else if (tagIs(name, "#EXT-VEXA-PIC-HEIGHT")) {
      meta_.picHeight = core::common::toDouble(value, 0.0);
    } else if (tagIs(name, "#EXT-VEXA-DIRECT")) {
      current_.direct = core::common::toInt(value, 0) != 0;
    } else if (tagIs(name, "#EXT-VEXA-PATH1")) {
      if (!current_.backupUrls.empty()) {
        current_.backupUrls[0] = acceptUrl(core::common::resolveUrl(value, meta_.baseUrl), "backup path");
      }
    } else if (tagIs(name, "#EXT-VEXA-PATH2")) {
      if (current_.backupUrls.size() >= 2) {
        current_.backupUrls[1] = acceptUrl(core::common::resolveUrl(value, meta_.baseUrl), "backup path");
      }
    } else if (tagIs(name, "#EXT-VEXA-AD-MONITOR-URL")) {
      current_.adMonitorUrl = acceptUrl(value, "report url");
    }

    if (tagIs(name, "#EXT-VEXA-START-TIME")) {
      current_.startTime = wholeSecondsToMillis(value);
    } else if (tagIs(name, "#EXT-VEXA-SEGMENT-ID")) {
      current_.id = core::common::toInt64(value, 0);
    } else if (tagIs(name, "#EXT-VEXA-CKS")) {
      addPiece(value);
    } else if (tagIs(name, "#EXT-X-DISCONTINUITY")) {
      current_.discontinuity = true;
      ENGINE_LOG(trace, "core::supernode::MetaData(%d)::Segment is #EXT-X-DISCONTINUITY id(%ld), start time(%ld)",
                 __LINE__, current_.id, current_.startTime);
    } else if (tagIs(name, "#EXTINF")) {
      current_.duration = secondsToMillis(value);
    }
  }

  // Tags whose meaning the local playlist would lose.
  void noteUnsupported(const std::string& name, const std::string& value) {
    if (!meta_.unsupportedTag.empty()) return;
    const bool encrypted =
        tagIs(name, "#EXT-X-KEY") && core::common::toUpperCopy(value).find("METHOD=NONE") == std::string::npos;
    const bool unsupported = encrypted || tagIs(name, "#EXT-X-STREAM-INF") ||
                             tagIs(name, "#EXT-X-I-FRAME-STREAM-INF") || tagIs(name, "#EXT-X-MAP") ||
                             tagIs(name, "#EXT-X-BYTERANGE");
    if (unsupported) meta_.unsupportedTag = core::common::toUpperCopy(name);
  }

  void addPiece(std::string value) {
    core::common::toUpper(value);
    MetaPiece piece;
    const uint64_t maxId = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (value.find("TN=") != std::string::npos) {
      piece.type = core::common::PieceKind::kTn;
      piece.id = static_cast<int64_t>(pieceNumber(value, "TN=", maxId));
      piece.key = static_cast<int32_t>(pieceNumber(value, "KEY=", INT32_MAX));
      ++current_.pieceTnCount;
    } else {
      piece.type = core::common::PieceKind::kPn;
      piece.id = static_cast<int64_t>(pieceNumber(value, "PN=", maxId));
      ++current_.piecePnCount;
    }
    piece.size = static_cast<int32_t>(pieceNumber(value, "SZ=", INT32_MAX));
    piece.checksum = static_cast<uint32_t>(pieceNumber(value, "CKS=", UINT32_MAX));
    piece.offset = current_.size;
    piece.index = static_cast<int64_t>(current_.pieces.size());
    current_.size = addSaturating(current_.size, piece.size);
    if (piece.id > largestPieceId_) largestPieceId_ = piece.id;
    current_.pieces.push_back(std::move(piece));
  }

  void completeSegment(const std::string& line) {
    const size_t bad = findControlByte(line);
    if (bad != std::string::npos) {
      ENGINE_LOG(warning,
                 "core::supernode::MetaData(%d)::[%s]Segment url refused, control byte at offset %zu, "
                 "segment id(%ld), start time(%ld)",
                 __LINE__, kindName(), bad, current_.id, current_.startTime);
      current_ = freshSegment();
      return;
    }

    MetaSegment& segment = current_;
    const auto held = static_cast<int64_t>(meta_.segments.size());
    if (segment.id < 0 || (meta_.direct && meta_.type != core::common::ChannelKind::kLive)) {
      segment.id = held;
    } else {
      segment.idGiven = true;
    }
    if (meta_.direct && segment.direct) segment.unindexed = true;
    segment.url = line;
    segment.cdnUrl = core::common::resolveUrl(line, meta_.baseUrl);
    segment.localUrl = segment.localSliceUrl(meta_.channelId);
    if (meta_.type == core::common::ChannelKind::kVod) {
      std::string scheme, host, directory, path;
      uint16_t port = 0;
      core::common::parseUrl(segment.cdnUrl, scheme, host, port, directory, path, false);
      segment.pathDigest = core::common::md5Hex(path, false);
    }
    if (segment.pieces.empty()) {
      // One piece for the whole segment, its size unknown.
      MetaPiece piece;
      piece.type = core::common::PieceKind::kPn;
      piece.id = segment.id > 0 ? segment.id : held;
      segment.pieces.push_back(std::move(piece));
      segment.piecePnCount = 1;
      segment.unindexed = true;
    }
    if (segment.startTime <= 0) segment.startTime = meta_.totalDuration;
    segment.startTimeActual = meta_.type == core::common::ChannelKind::kVod || meta_.type == core::common::ChannelKind::kDownload
                                  ? meta_.totalDuration
                                  : segment.startTime;
    if (withSlots_) {
      if (!segment.backupUrls.empty() && !segment.backupUrls[0].empty()) meta_.backupPathCount = 1;
      if (segment.backupUrls.size() >= 2 && !segment.backupUrls[1].empty()) meta_.backupPathCount = 2;
    }
    if (segment.duration >= 1) {
      meta_.pieceTotal = addSaturating(meta_.pieceTotal, addSaturating(segment.pieceTnCount, segment.piecePnCount));
      meta_.totalDuration = addSaturating(meta_.totalDuration, segment.duration);
      meta_.totalSize = addSaturating<int64_t>(meta_.totalSize, segment.size);
      if (segment.direct && !nonDirectAppended_) {
        ++meta_.directCount;
        meta_.directDuration = addSaturating(meta_.directDuration, segment.duration);
      } else if (!segment.direct) {
        nonDirectAppended_ = true;
      }
      meta_.segments.push_back(std::move(segment));
    }
    current_ = freshSegment();
  }

  void finishDirect() {
    meta_.programId.clear();
    const MetaSegment* first = nullptr;
    for (const MetaSegment& segment : meta_.segments) {
      if (!segment.unindexed && !segment.programId.empty()) {
        first = &segment;
        meta_.programId = segment.programId;
        break;
      }
    }
    if (first == nullptr && !meta_.segments.empty()) first = &meta_.segments.front();
    if (first != nullptr) {
      meta_.firstCdnUrl = first->cdnUrl;
      meta_.backupUrls = first->backupUrls;
    }

    int64_t next = largestPieceId_;
    for (MetaSegment& segment : meta_.segments) {
      if (!segment.unindexed) continue;
      for (MetaPiece& piece : segment.pieces) {
        next = addSaturating<int64_t>(next, 1);
        piece.id = next;
      }
    }

    if (!meta_.segments.empty()) {
      const MetaSegment& front = meta_.segments.front();
      ENGINE_LOG(trace, "core::supernode::MetaData(%d)::[%s]Meta cdn node(1), url(%s)", __LINE__, kindName(),
                 front.cdnUrl.c_str());
      int node = 2;
      for (const std::string& backup : front.backupUrls) {
        ENGINE_LOG(trace, "core::supernode::MetaData(%d)::[%s]Meta cdn node(%d), url(%s)", __LINE__, kindName(),
                   node++, backup.c_str());
      }
    }
  }

  MetaData& meta_;
  const int64_t parseTag_;
  bool withSlots_ = false;
  bool nonDirectAppended_ = false;
  int64_t largestPieceId_ = 0;
  MetaSegment current_;
};

}  // namespace

bool MetaData::parseM3u8(const std::string& text, int64_t tag, bool reindexAfter, const PlaylistLimits& limits,
                         std::string* refusal) {
  reset();
  isPlaylist = true;
  backupPathCount = 0;
  updateTime = core::common::getTimeMicros();

  // Bounds first: a playlist beyond them is not read at all, so it costs one
  // pass over its bytes and no memory.
  PlaylistScan scan(limits);
  if (!scan.add(text)) {
    ENGINE_LOG(error, "core::supernode::MetaData(%d)::[%s]Playlist refused, %s, size(%zu)", __LINE__,
               core::common::channelTypeName(type), scan.cause().c_str(), text.size());
    if (refusal != nullptr) *refusal = scan.cause();
    return false;
  }
  // Room for the segment lines counted within the bounds, so the list never
  // grows by copying itself.
  segments.reserve(scan.segments());

  M3u8Reader reader(*this, tag);
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    line.assign(text, pos, end - pos);
    reader.readLine(line);
    pos = end + 1;
  }
  reader.finish();

  if (reindexAfter) reindex();
  if (!programId.empty()) p2pGroupId = programId + m3u8Version + "1.3m3u8_12272000";
  return true;
}

}  // namespace core::supernode
