#include "engine/core/supernode/meta.h"

#include <algorithm>
#include <map>
#include <string>

#include "engine/core/common/clock.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/saturating.h"

namespace core::supernode {

namespace {

// The fold reads words only from pieces at least this long.
constexpr size_t kFoldMinimumLength = 188;

uint32_t readBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

uint32_t foldChecksum(const uint8_t* data, size_t length) {
  if (length < kFoldMinimumLength) return 1;
  uint32_t value = 0xFFFFFFFFu;
  // Word k sits at 4 + 47k and is taken while 47k + 51 < length (always
  // for k = 0 at this length).
  for (size_t k = 0; 47 * k + 51 < length; ++k) value ^= readBigEndian32(data + 4 + 47 * k);
  value += value >> 16;
  return ~value & 0xFFFFu;
}

}  // namespace

// ---------------------------------------------------------------------------
// MetaPiece

MetaPiece::MetaPiece() : random(static_cast<int32_t>(core::common::randomU32() % 100)) {}

const char* MetaPiece::typeName() const { return core::common::pieceTypeName(type); }

bool MetaPiece::verifyFold(const void* data, size_t length) const {
  if (size < 1 || wild) return true;
  return checksum == foldChecksum(static_cast<const uint8_t*>(data), length);
}

bool MetaPiece::verifyCrc(const void* data, size_t length) const {
  if (size < 1 || wild) return true;
  return checksum == core::common::crc32(data, static_cast<int64_t>(length));
}

// ---------------------------------------------------------------------------
// MetaSegment

int64_t MetaSegment::findPiece(core::common::PieceKind pieceType, int64_t pieceId) const {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].type == pieceType && pieces[i].id == pieceId) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t MetaSegment::updateCompletion() {
  const int64_t now = core::common::getTimeMicros();
  lastReceiveTime = now;
  completedPieceCount = 0;
  completedSize = 0;
  for (const MetaPiece& piece : pieces) {
    if (piece.completedTime <= 0) continue;
    ++completedPieceCount;
    if (piece.size > 0) completedSize += piece.size;
  }
  if (completedPieceCount == static_cast<int64_t>(pieces.size())) {
    completedTime = now;
    if (completedSize == 0) completedSize = size;
  }
  if (startReceiveTime > 0 && startReceiveTime < now) {
    const __int128 speed = static_cast<__int128>(completedSize) * 1'000'000 / (now - startReceiveTime);
    receiveSpeed = speed > INT64_MAX ? INT64_MAX : static_cast<int64_t>(speed);
  }
  return now;
}

void MetaSegment::resetCompletion() {
  completionMark = 0;
  completedTime = 0;
  completedSize = 0;
  completedPieceCount = 0;
  for (MetaPiece& piece : pieces) {
    piece.playedTime = 0;
    piece.completedTime = 0;
  }
}

std::string MetaSegment::localSliceUrl(const std::string& channelId) const {
  return core::common::format("/play/slices/%ld.ts?id=%s&segment=%ld", id, channelId.c_str(), id);
}

// ---------------------------------------------------------------------------
// MetaData

MetaData::MetaData() { reset(); }

void MetaData::reset() {
  targetDuration = 0;
  updateTime = 0;
  pieceTotal = 0;
  responseMark = 0;
  picWidth = 0;
  picHeight = 0;
  directCount = 0;
  backupPathCount = 0;
  mediaSequence = 0;
  totalDuration = 0;
  directDuration = 0;
  totalSize = 0;
  totalGapDuration = 0;
  resetTime = core::common::getTimeMicros();
  lowestWantedSegment = -1;
  version.clear();
  programId.clear();
  m3u8Version.clear();
  unsupportedTag.clear();
  p2pGroupId.clear();
  localPlaylist.clear();
  segments.clear();
  tnIndex.clear();
  pnIndex.clear();
}

void MetaData::reindex() {
  tnIndex.clear();
  pnIndex.clear();
  const auto byId = [](const MetaSegment& a, const MetaSegment& b) { return a.id < b.id; };
  // Playlists list their segments in order: sorting them again would move
  // every segment through a buffer as large as the list.
  if (!std::is_sorted(segments.begin(), segments.end(), byId)) std::stable_sort(segments.begin(), segments.end(), byId);
  pieceTotal = 0;
  totalDuration = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    MetaSegment& segment = segments[i];
    segment.index = static_cast<int64_t>(i);
    totalDuration = addSaturating(totalDuration, segment.duration);
    if (segment.unindexed) continue;
    pieceTotal = addSaturating(pieceTotal, static_cast<int32_t>(std::min<size_t>(segment.pieces.size(), INT32_MAX)));
    for (const MetaPiece& piece : segment.pieces) (piece.type == core::common::PieceKind::kTn ? tnIndex : pnIndex)[piece.id] = i;
  }
}

MetaData MetaData::copyWithoutSegments() {
  MetaSegmentList heldSegments;
  std::map<int64_t, uint64_t> heldTn;
  std::map<int64_t, uint64_t> heldPn;
  std::string heldPlaylist;
  heldSegments.swap(segments);
  heldTn.swap(tnIndex);
  heldPn.swap(pnIndex);
  heldPlaylist.swap(localPlaylist);
  MetaData copy(*this);
  segments.swap(heldSegments);
  tnIndex.swap(heldTn);
  pnIndex.swap(heldPn);
  localPlaylist.swap(heldPlaylist);
  return copy;
}

MetaData MetaData::takeSegments() {
  MetaData taken;
  taken.segments.swap(segments);
  taken.tnIndex.swap(tnIndex);
  taken.pnIndex.swap(pnIndex);
  taken.localPlaylist.swap(localPlaylist);
  pieceTotal = 0;
  totalDuration = 0;
  return taken;
}

namespace {

// The first segment of the id in a list in id order, or -1. Lists are looked
// up for every piece and every player request: a walk of a list of 100,000
// segments costs a millisecond.
int64_t searchSegment(const MetaSegmentList& list, int64_t id) {
  const auto found = std::lower_bound(list.begin(), list.end(), id,
                                      [](const MetaSegment& segment, int64_t wanted) { return segment.id < wanted; });
  return found != list.end() && found->id == id ? static_cast<int64_t>(found - list.begin()) : -1;
}

}  // namespace

int64_t MetaData::findSegmentIndex(int64_t id) const { return searchSegment(segments, id); }

MetaSegment* MetaData::findSegment(int64_t id) { return findSegmentInList(segments, id); }

const MetaSegment* MetaData::findSegment(int64_t id) const {
  const int64_t position = findSegmentIndex(id);
  return position < 0 ? nullptr : &segments[static_cast<size_t>(position)];
}

MetaSegment* MetaData::findSegmentInList(MetaSegmentList& list, int64_t id) {
  const int64_t position = searchSegment(list, id);
  return position < 0 ? nullptr : &list[static_cast<size_t>(position)];
}

int64_t MetaData::findSegmentIndexByPiece(core::common::PieceKind pieceType, int64_t pieceId) const {
  const auto& index = pieceType == core::common::PieceKind::kTn ? tnIndex : pnIndex;
  const auto found = index.find(pieceId);
  return found == index.end() ? -1 : static_cast<int64_t>(found->second);
}

std::string MetaData::channelUrl(int64_t segmentId) const { return channelUrl(channelId, segmentId); }

std::string MetaData::channelUrl(const std::string& channel, int64_t segmentId) {
  return channelUrlPrefix(channel) + std::to_string(segmentId);
}

std::string MetaData::channelUrlPrefix(const std::string& channel) { return "channel://" + channel + "/"; }

bool MetaData::looksLikePlaylist(const std::string& body) {
  size_t at = core::common::startsWith(body, "\xEF\xBB\xBF") ? 3 : 0;
  while (at < body.size() && core::common::isSpace(static_cast<unsigned char>(body[at]))) ++at;
  return body.compare(at, 7, "#EXTM3U") == 0;
}

bool MetaData::verifyPiece(const MetaPiece& piece, const void* data, size_t length) const {
  return verifyMethod == 1 ? piece.verifyCrc(data, length) : piece.verifyFold(data, length);
}

void MetaData::markSegmentsStale() {
  for (MetaSegment& segment : segments) segment.unindexed = true;
}

void MetaData::resetPieceReceiveState() {
  for (MetaSegment& segment : segments) {
    for (MetaPiece& piece : segment.pieces) {
      piece.receiveByStable = false;
      piece.receiveFlag = false;
      piece.receiveMark = 0;
      piece.receiveStartTime = 0;
    }
  }
}

}  // namespace core::supernode
