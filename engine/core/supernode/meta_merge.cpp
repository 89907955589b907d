// Folding reloaded live playlists into a channel's model, the gap sum, and
// the state JSON of the model.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/saturating.h"
#include "engine/json/value.h"

namespace core::supernode {

namespace {

constexpr int64_t kMostNegativeGap = -100000;  // ms

// Without a group id the channel numbers the segments its playlist leaves
// unnumbered: the reader gave them their position in one reload, which moves
// as the live playlist slides. Segments the playlist numbers keep the
// playlist's id, with or without a group.
bool numbersItself(const MetaData& meta, const MetaSegment& reloaded) {
  return meta.p2pGroupId.empty() && !reloaded.idGiven;
}

// A held segment without start time matches by URL, one with a start time by
// id; a segment the channel numbers itself matches by URL only.
bool matches(const MetaSegment& held, const MetaSegment& reloaded, bool ownNumber) {
  if (ownNumber || held.startTime <= 0) return held.url == reloaded.url;
  return held.id == reloaded.id;
}

// The held segments by URL and by id, so that a reload is merged in time
// proportional to its length and the held list's, not their product: a live
// playlist of tens of thousands of segments is merged every few seconds. The
// held list is indexed once in two sorted arrays (URLs by their hash);
// segments appended during the merge, and held segments whose id a refresh
// changed, join small side tables. A candidate is always checked with
// matches(), so a shared hash or an id a segment no longer has is harmless.
class HeldIndex {
 public:
  explicit HeldIndex(const MetaSegmentList& held) {
    byUrl_.reserve(held.size());
    byId_.reserve(held.size());
    for (size_t i = 0; i < held.size(); ++i) {
      byUrl_.emplace_back(hashOf(held[i].url), i);
      byId_.emplace_back(held[i].id, i);
    }
    std::sort(byUrl_.begin(), byUrl_.end());
    std::sort(byId_.begin(), byId_.end());
  }

  void add(const MetaSegmentList& held, size_t position) {
    addedUrls_.emplace(hashOf(held[position].url), position);
    addedIds_.emplace(held[position].id, position);
  }
  void noteId(const MetaSegmentList& held, size_t position) { addedIds_.emplace(held[position].id, position); }

  // The first held segment, in list order, that matches.
  MetaSegment* find(MetaSegmentList& held, const MetaSegment& reloaded, bool ownNumber) const {
    size_t first = held.size();
    const auto consider = [&](size_t position) {
      if (position < first && matches(held[position], reloaded, ownNumber)) first = position;
    };
    const size_t url = hashOf(reloaded.url);
    for (auto it = std::lower_bound(byUrl_.begin(), byUrl_.end(), std::make_pair(url, size_t{0}));
         it != byUrl_.end() && it->first == url; ++it)
      consider(it->second);
    for (auto it = std::lower_bound(byId_.begin(), byId_.end(), std::make_pair(reloaded.id, size_t{0}));
         it != byId_.end() && it->first == reloaded.id; ++it)
      consider(it->second);
    for (auto [it, end] = addedUrls_.equal_range(url); it != end; ++it) consider(it->second);
    for (auto [it, end] = addedIds_.equal_range(reloaded.id); it != end; ++it) consider(it->second);
    return first < held.size() ? &held[first] : nullptr;
  }

 private:
  static size_t hashOf(const std::string& url) { return std::hash<std::string_view>()(url); }

  std::vector<std::pair<size_t, size_t>> byUrl_;   // (hash of the URL, position)
  std::vector<std::pair<int64_t, size_t>> byId_;   // (id, position)
  std::unordered_multimap<size_t, size_t> addedUrls_;
  std::unordered_multimap<int64_t, size_t> addedIds_;
};

// Gives a segment the channel numbers itself its number.
void setOwnNumber(MetaSegment& segment, int64_t id, const std::string& channelId) {
  segment.id = id;
  // A single whole-segment piece carries its segment's id.
  if (segment.pieces.size() == 1) segment.pieces[0].id = id;
  // The player asks for the segment by the id in this URL.
  segment.localUrl = segment.localSliceUrl(channelId);
}

// The held segment takes the reloaded values, except its addresses and the
// channel's own marks; a segment the channel numbers keeps its number.
void refreshSegment(MetaSegment& held, const MetaSegment& reloaded, bool ownNumber, const std::string& channelId) {
  const int64_t heldId = held.id;
  MetaSegment updated = reloaded;
  updated.url = std::move(held.url);
  updated.cdnUrl = std::move(held.cdnUrl);
  updated.localUrl = std::move(held.localUrl);
  updated.adMonitorUrl = std::move(held.adMonitorUrl);
  updated.pathDigest = std::move(held.pathDigest);
  updated.backupUrls = std::move(held.backupUrls);
  updated.channelFlag = held.channelFlag;
  updated.cacheFlag = held.cacheFlag;
  updated.cacheKey = std::move(held.cacheKey);
  held = std::move(updated);
  if (ownNumber) {
    setOwnNumber(held, heldId, channelId);
  } else if (held.id != heldId) {
    // Matched by URL under another id: the local URL follows the id.
    held.localUrl = held.localSliceUrl(channelId);
  }
}

int64_t highestId(const MetaSegmentList& segments) {
  int64_t highest = 0;
  for (const MetaSegment& segment : segments) highest = std::max(highest, segment.id);
  return highest;
}

// keptIds: the incoming segments carry this channel's numbers already.
int64_t mergeList(MetaData& meta, const MetaSegmentList& incoming, size_t count, bool refresh, bool keptIds) {
  int64_t counter = highestId(meta.segments);

  int64_t added = 0;
  bool changed = false;
  HeldIndex index(meta.segments);
  for (size_t i = 0; i < count && i < incoming.size(); ++i) {
    const MetaSegment& reloaded = incoming[i];
    const bool ownNumber = !keptIds && numbersItself(meta, reloaded);
    MetaSegment* held = index.find(meta.segments, reloaded, ownNumber);
    if (held == nullptr) {
      MetaSegment copy = reloaded;
      if (ownNumber) {
        // Counting on from the highest held id keeps the numbers
        // consecutive, as the player's media sequence needs.
        counter = addSaturating<int64_t>(counter, 1);
        setOwnNumber(copy, counter, meta.channelId);
      }
      meta.pieceTotal = addSaturating(meta.pieceTotal, static_cast<int32_t>(std::min<size_t>(copy.pieces.size(), INT32_MAX)));
      meta.segments.push_back(std::move(copy));
      index.add(meta.segments, meta.segments.size() - 1);
      ++added;
      changed = true;
    } else if (refresh) {
      const int64_t heldId = held->id;
      refreshSegment(*held, reloaded, ownNumber, meta.channelId);
      if (held->id != heldId) index.noteId(meta.segments, static_cast<size_t>(held - meta.segments.data()));
      changed = true;
    }
  }
  if (changed) meta.reindex();
  return added;
}

}  // namespace

int64_t MetaData::mergeSegments(const MetaData& other, bool refresh, bool copyHeader) {
  if (copyHeader) {
    version = other.version;
    mediaSequence = other.mediaSequence;
    picWidth = other.picWidth;
    picHeight = other.picHeight;
  }
  return mergeList(*this, other.segments, other.segments.size(), refresh, false);
}

int64_t MetaData::mergeKeptSegments(const MetaData& kept) {
  bool renumbered = false;
  if (p2pGroupId.empty()) {
    // Read anew, this meta numbers the segments its playlist leaves
    // unnumbered by position: they take the numbers the kept segments of the
    // same URL have, and the others count on after them.
    int64_t counter = highestId(kept.segments);
    // The first kept segment of each URL.
    std::unordered_map<std::string_view, int64_t> keptByUrl;
    keptByUrl.reserve(kept.segments.size());
    for (const MetaSegment& k : kept.segments) keptByUrl.emplace(k.url, k.id);
    for (MetaSegment& segment : segments) {
      if (segment.idGiven) continue;
      const auto same = keptByUrl.find(segment.url);
      if (same == keptByUrl.end()) counter = addSaturating<int64_t>(counter, 1);
      setOwnNumber(segment, same != keptByUrl.end() ? same->second : counter, channelId);
      renumbered = true;
    }
  }
  if (renumbered) reindex();
  return mergeList(*this, kept.segments, kept.segments.size(), true, true);
}

int64_t MetaData::appendNewSegments(const MetaData& other) {
  size_t mark = other.segments.size();
  for (size_t i = other.segments.size(); i-- > 0;) {
    if (other.segments[i].beginOfMeta) {
      mark = i;
      break;
    }
  }
  if (mark == other.segments.size() || mark == 0) return 0;
  return mergeList(*this, other.segments, mark, false, false);
}

void MetaData::accumulateGaps() {
  for (size_t i = 1; i < segments.size(); ++i) {
    MetaSegment& segment = segments[i];
    if (segment.gapCounted) continue;
    segment.gapCounted = true;
    const MetaSegment& previous = segments[i - 1];
    if (previous.startTime < 1) continue;
    const int64_t gap = subSaturating(subSaturating(segment.startTime, previous.startTime), previous.duration);
    totalGapDuration = addSaturating(totalGapDuration, std::max(gap, kMostNegativeGap));
  }
}

// ---------------------------------------------------------------------------
// State JSON

void MetaPiece::toJson(json::Value& out) const {
  out["id"] = json::Value(id);
  out["index"] = json::Value(index);
  out["type"] = json::Value(static_cast<int32_t>(type));
  out["offset"] = json::Value(offset);
  out["size"] = json::Value(size);
  out["wild"] = json::Value(wild);
  out["checksum"] = json::Value(checksum);
  out["transferDepth"] = json::Value(transferDepth);
  out["shareInRanges"] = json::Value(shareInRanges);
  out["receiveProtocol"] = json::Value(static_cast<int32_t>(receiveProtocol));
  out["receiveByStable"] = json::Value(receiveByStable);
  out["receiveStartTime"] = json::Value(receiveStartTime);
  out["playedTime"] = json::Value(playedTime);
  out["completedTime"] = json::Value(completedTime);
}

void MetaSegment::toJson(json::Value& out) const {
  out["id"] = json::Value(id);
  out["index"] = json::Value(index);
  out["duration"] = json::Value(duration);
  out["url"] = json::Value(url);
  out["pieceCount"] = json::Value(static_cast<int64_t>(pieces.size()));
  out["pieceTnCount"] = json::Value(pieceTnCount);
  out["piecePnCount"] = json::Value(piecePnCount);
  out["size"] = json::Value(size);
  out["startTime"] = json::Value(startTime);
  out["startTimeActual"] = json::Value(startTimeActual);
  out["lastActiveTime"] = json::Value(lastActiveTime);
  out["completedTime"] = json::Value(completedTime);
  out["completedPieceCount"] = json::Value(completedPieceCount);
  out["completedSize"] = json::Value(completedSize);
  out["startReceiveTime"] = json::Value(startReceiveTime);
  out["lastReceiveTime"] = json::Value(lastReceiveTime);
  out["receiveSpeed"] = json::Value(receiveSpeed);
  out["beginOfMeta"] = json::Value(beginOfMeta);
  out["discontinuity"] = json::Value(discontinuity);
  json::Value& list = out["pieces"];
  list = json::Value(json::arrayValue);
  int64_t pending = 0;
  for (const MetaPiece& piece : pieces) {
    piece.toJson(list.append(json::Value(json::objectValue)));
    if (piece.completedTime <= 0 && piece.receiveStartTime > 0) ++pending;
  }
  out["pendingPieceCount"] = json::Value(pending);
}

void MetaData::toJson(int64_t startId, int64_t maxDuration, const json::Value& options, json::Value& out) const {
  const bool incompleteOnly = options.get("incompleteOnly").asBool();
  out["updateTime"] = json::Value(updateTime);
  out["segmentCount"] = json::Value(static_cast<int64_t>(segments.size()));
  out["directCount"] = json::Value(directCount);
  out["pieceCount"] = json::Value(static_cast<int64_t>(tnIndex.size() + pnIndex.size()));
  out["tnPieceCount"] = json::Value(static_cast<int64_t>(tnIndex.size()));
  out["pnPieceCount"] = json::Value(static_cast<int64_t>(pnIndex.size()));
  out["p2pGroupId"] = json::Value(p2pGroupId);
  out["directDuration"] = json::Value(directDuration);
  out["targetDuration"] = json::Value(targetDuration);
  out["totalGapDuration"] = json::Value(totalGapDuration);
  out["segmentFirstId"] = json::Value(segments.empty() ? int64_t{0} : segments.front().id);
  out["segmentLastId"] = json::Value(segments.empty() ? int64_t{0} : segments.back().id);
  out["rangeParamsSupported"] = json::Value(rangeParamsSupported);
  out["verifyMethod"] = json::Value(verifyMethod);

  json::Value& list = out["segments"];
  list = json::Value(json::arrayValue);
  int64_t displayCount = 0;
  int64_t displayDuration = 0;
  int64_t completedCount = 0;
  int64_t completingCount = 0;
  for (const MetaSegment& segment : segments) {
    if (incompleteOnly && segment.completedTime > 0) continue;
    if (startId >= 0 && segment.id < startId) continue;
    if (maxDuration > 0 && displayDuration >= maxDuration) break;
    segment.toJson(list.append(json::Value(json::objectValue)));
    ++displayCount;
    displayDuration = addSaturating(displayDuration, segment.duration);
    if (segment.completedTime > 0) {
      ++completedCount;
    } else if (segment.completedPieceCount > 0) {
      ++completingCount;
    }
  }
  out["segmentDisplayCount"] = json::Value(displayCount);
  out["segmentDisplayDuration"] = json::Value(displayDuration);
  out["segmentCompletedCount"] = json::Value(completedCount);
  out["segmentCompletingCount"] = json::Value(completingCount);
}

}  // namespace core::supernode
