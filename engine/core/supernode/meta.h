#pragma once
// A stream's playlist model. A channel describes what it serves with one
// MetaData: the header values of the source playlist, the ordered segments
// (one per media segment) and their pieces (the units fetched from
// content-delivery nodes or peers, stored and verified), indexes from piece
// id to segment, and the local playlist the player receives. The model is
// filled from an HLS playlist (parseM3u8) or from a plain media file and its
// checksum document (buildFromFileResponse); live channels merge reloads into
// it. Media times are milliseconds; receive, completion and update stamps are
// engine-clock microseconds. Used on the engine's event-loop thread only.
//
// Pieces come in two kinds with separate id spaces: 0 "tn" (declared with
// "TN=") and 1 "pn" (everything else). A piece without a known size or
// without a checksum cannot be verified (cdnOnly()): it is taken from
// content-delivery nodes only, never from peers.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/common/kinds.h"
#include "engine/core/supernode/playlist_limits.h"

namespace json {
class Value;
}

namespace core::supernode {

class MetaPiece {
 public:
  MetaPiece();  // draws `random`
  virtual ~MetaPiece() = default;
  MetaPiece(const MetaPiece&) = default;
  MetaPiece(MetaPiece&&) noexcept = default;
  MetaPiece& operator=(const MetaPiece&) = default;
  MetaPiece& operator=(MetaPiece&&) noexcept = default;

  const char* typeName() const;  // "tn", "pn" or "unknown"
  // Both pass at once for a piece with no size or marked wild.
  // 16-bit fold over big-endian words at 4 + 47k; data under 188 bytes
  // folds to 1.
  bool verifyFold(const void* data, size_t length) const;
  // CRC-32 of the data equals `checksum`.
  bool verifyCrc(const void* data, size_t length) const;
  // True when the piece's data cannot be checked (unknown size or no
  // checksum): such a piece must come from a content-delivery node.
  bool cdnOnly() const { return wild || size < 1; }
  void toJson(json::Value& out) const;
  static bool lessByOffset(const MetaPiece& a, const MetaPiece& b) { return a.offset < b.offset; }

  int64_t id = 0;        // within its kind
  core::common::PieceKind type = core::common::PieceKind::kTn;
  int32_t key = 0;       // "KEY=" of a tn piece line
  int32_t offset = 0;    // byte offset inside the segment
  int32_t size = 0;      // 0 for a whole-segment piece of unknown size
  bool wild = false;     // no checksum to test
  uint32_t checksum = 0;
  int64_t index = 0;     // position in the segment
  int32_t random = 0;    // 0..99, drawn at construction
  int32_t transferDepth = 0;
  core::common::ProtocolType receiveProtocol = core::common::kProtocolReserved;
  int32_t shareInRanges = 0;
  bool receiveByStable = false;  // requested from a stable (content-delivery) peer
  bool receiveFlag = false;      // requested from another peer
  int64_t receiveMark = 0;       // sequence number of the peer it was requested from
  int64_t receiveStartTime = 0;  // > 0 without completedTime: pending
  int64_t playedTime = 0;
  int64_t completedTime = 0;     // > 0: complete
};

class MetaSegment {
 public:
  MetaSegment() = default;
  virtual ~MetaSegment() = default;
  MetaSegment(const MetaSegment&) = default;
  MetaSegment(MetaSegment&&) noexcept = default;
  MetaSegment& operator=(const MetaSegment&) = default;
  MetaSegment& operator=(MetaSegment&&) noexcept = default;

  // Position of the piece of that kind and id, or -1.
  int64_t findPiece(core::common::PieceKind type, int64_t id) const;
  // Recounts completed pieces and bytes, stamps completedTime when every
  // piece is complete and updates receiveSpeed. Returns the stamp it used.
  int64_t updateCompletion();
  void resetCompletion();
  // "/play/slices/<id>.ts?id=<channel>&segment=<id>"
  std::string localSliceUrl(const std::string& channelId) const;
  void toJson(json::Value& out) const;

  int64_t id = -1;  // "#EXT-VEXA-SEGMENT-ID", else its position
  // True when the playlist gave the id. A position says nothing across
  // reloads of a sliding live playlist, so such a segment is recognised by
  // its URL when a reload is merged.
  bool idGiven = false;
  int64_t startTime = 0;
  int64_t startTimeActual = 0;
  int64_t duration = 0;
  int64_t fileOffset = -1;  // plain files: offset of the segment in the file
  int64_t index = 0;        // position in the meta (rewritten by reindex)
  int32_t pieceTnCount = 0;
  int32_t piecePnCount = 0;
  int32_t size = 0;  // sum of declared piece sizes; 0 when unknown
  bool beginOfMeta = false;
  bool direct = false;
  bool discontinuity = false;
  bool unindexed = false;  // stale: pieces kept out of the indexes
  bool gapCounted = false;
  // The channel's mark that the segment's report URL was reported; kept when
  // a reload refreshes the segment.
  bool channelFlag = false;
  std::string url;     // the URI line as written
  std::string cdnUrl;  // url resolved against the meta's baseUrl
  std::string localUrl;
  // The segment's report URL ("#EXT-VEXA-AD-MONITOR-URL").
  std::string adMonitorUrl;
  std::string programId;
  std::string pathDigest;  // on-demand: MD5 hex of the path of cdnUrl
  std::vector<MetaPiece> pieces;
  // "#EXT-VEXA-PATH1"/"#EXT-VEXA-PATH2" (two slots in direct or live metas).
  std::vector<std::string> backupUrls;
  int64_t lastActiveTime = 0;
  int64_t completedPieceCount = 0;
  int64_t completedTime = 0;
  int64_t completedSize = 0;
  int64_t startReceiveTime = 0;
  int64_t lastReceiveTime = 0;
  int64_t completionMark = 0;
  int64_t receiveSpeed = 0;  // bytes per second since startReceiveTime
  // What the reader was given by its caller (the playlist's download time).
  int64_t parseTag = 0;
  // The channel's cache marks: segment data preloaded from the cache bucket
  // under cacheKey. No playlist tag fills them.
  bool cacheFlag = false;
  std::string cacheKey;
};

using MetaSegmentList = std::vector<MetaSegment>;

class MetaData {
 public:
  MetaData();
  virtual ~MetaData() = default;
  MetaData(const MetaData&) = default;
  MetaData(MetaData&&) noexcept = default;
  MetaData& operator=(const MetaData&) = default;
  MetaData& operator=(MetaData&&) noexcept = default;

  // Clears the parse results (segments, indexes, header values and sums);
  // the identity fields the channel set (kind, URLs, ids) stay.
  void reset();
  // Sorts the segments by id, rewrites their index and rebuilds the piece
  // indexes, pieceTotal and totalDuration.
  void reindex();
  // A copy of everything but the segments, the piece indexes and the local
  // playlist, at the cost of the header alone (they are lent out for the
  // copy and back): what a reader of a new playlist keeps of this meta.
  MetaData copyWithoutSegments();
  // Moves the segments, the piece indexes and the local playlist out into
  // the meta returned (its header is a new meta's), leaving this one as
  // reindex leaves an empty list: so a large list can be freed elsewhere.
  MetaData takeSegments();

  // The first segment of an id, found by a binary search: the list must be
  // in id order, as reindex leaves it (every change of the list ends with
  // one).
  int64_t findSegmentIndex(int64_t id) const;
  MetaSegment* findSegment(int64_t id);
  const MetaSegment* findSegment(int64_t id) const;
  static MetaSegment* findSegmentInList(MetaSegmentList& list, int64_t id);
  // Index of the segment holding the piece (tnIndex for a tn piece, pnIndex
  // for any other kind), or -1.
  int64_t findSegmentIndexByPiece(core::common::PieceKind type, int64_t pieceId) const;
  // "channel://<channelId>/<segmentId>": the storage name of a segment.
  std::string channelUrl(int64_t segmentId) const;
  static std::string channelUrl(const std::string& channelId, int64_t segmentId);
  // "channel://<channelId>/": what the storage names of a channel's segments
  // begin with.
  static std::string channelUrlPrefix(const std::string& channelId);
  // CRC-32 when verifyMethod is 1, the 16-bit fold otherwise.
  bool verifyPiece(const MetaPiece& piece, const void* data, size_t length) const;
  void markSegmentsStale();
  void resetPieceReceiveState();

  // Reads an HLS playlist, the standard tags and this service's own
  // ("#EXT-VEXA-..."): unknown tags are skipped, unreadable numbers read as
  // 0, segments without duration or usable URI are dropped. Fails only for a
  // playlist beyond the limits (more bytes, a longer line or more segment
  // lines): the meta is then left empty and *refusal, when given, says which
  // bound it passed ("more than 100000 segments").
  bool parseM3u8(const std::string& text, int64_t parseTag, bool reindex,
                 const PlaylistLimits& limits = PlaylistLimits(), std::string* refusal = nullptr);
  // Whether a body begins with "#EXTM3U" (after an optional byte-order mark
  // and blank space): anything else is not a playlist of ours.
  static bool looksLikePlaylist(const std::string& body);
  // Reads the checksum document: root attribute "chunkSize" and "clip"
  // children with "id" and "ck".
  bool parseChunkXml(int32_t& pieceSize, std::map<int32_t, uint32_t>& checksums, const std::string& xml);
  // Cuts a plain file of "content-length" bytes into pieces of the document's
  // chunk size (192,512 by default), ten to a 10 s segment.
  bool buildFromFileResponse(const std::string& url, const std::map<std::string, std::string>& headers,
                             const std::string& checksumXml);
  // Writes localPlaylist: every segment when startSeconds < 1, else a window
  // of about one minute ending at the segment playing at startSeconds.
  void buildLocalPlaylist(int64_t startSeconds, bool endList, bool idNames);

  // Folds a reloaded meta into this one; returns the number of segments
  // added.
  int64_t mergeSegments(const MetaData& other, bool refresh, bool copyHeader);
  // Merges back, with refresh, the segments kept from before this meta was
  // read anew; they keep their ids. Without a group id, the segments this
  // meta's playlist leaves unnumbered first take the kept numbers (by URL)
  // or count on after them, as in mergeSegments.
  int64_t mergeKeptSegments(const MetaData& kept);
  // Adds the segments of `other` before its last program start.
  int64_t appendNewSegments(const MetaData& other);
  void accumulateGaps();
  // The state object; options["incompleteOnly"] lists only incomplete
  // segments.
  void toJson(int64_t startId, int64_t maxDuration, const json::Value& options, json::Value& out) const;

  core::common::ChannelKind type = core::common::ChannelKind::kVod;
  bool isPlaylist = true;
  bool direct = false;
  bool rangeParamsSupported = true;  // false when the request carries "icp"
  std::string version;
  std::string allowCache;
  int64_t targetDuration = 0;  // seconds
  std::string programId;
  // "#EXT-VEXA-M3U8-TYPE": this service's playlist flavour (empty for a
  // plain HLS playlist).
  std::string m3u8Type;
  std::string m3u8Version;
  // The first tag of a form the local playlist cannot pass on: a master
  // playlist ("#EXT-X-STREAM-INF", "#EXT-X-I-FRAME-STREAM-INF"), an
  // initialisation section ("#EXT-X-MAP"), encrypted segments ("#EXT-X-KEY"
  // with a method other than NONE) or segments that are byte ranges of a
  // file ("#EXT-X-BYTERANGE"). Empty when the playlist has none.
  std::string unsupportedTag;
  std::string programDateTime;
  std::string p2pGroupId;
  std::string localPlaylist;
  int64_t mediaSequence = 0;
  int64_t responseMark = 0;  // measured meta download speed
  double picWidth = 0;
  double picHeight = 0;
  uint32_t directCount = 0;
  // Number of slave playlists (backupUrls) the meta lists: 0, 1 or 2.
  int32_t backupPathCount = 0;
  int32_t pieceTotal = 0;
  uint32_t verifyMethod = 0;  // 0 word fold, 1 CRC-32
  int64_t totalDuration = 0;
  int64_t directDuration = 0;
  int64_t resetTime = 0;
  int64_t updateTime = 0;
  int64_t lowestWantedSegment = -1;
  int64_t totalSize = 0;
  int64_t totalGapDuration = 0;
  std::string taskId;
  std::string channelId;
  std::string sourceUrl;
  std::string metaUrl;
  std::string baseUrl;  // effective URL of the meta response
  std::string firstCdnUrl;
  std::string nodeAddress;
  // Direct metas: the slave playlist URLs ("#EXT-VEXA-PATH1"/"#EXT-VEXA-PATH2"
  // of the first usable segment), backupPathCount of them in use.
  std::vector<std::string> backupUrls;
  MetaSegmentList segments;  // in id order (reindex)
  std::map<int64_t, uint64_t> tnIndex;
  std::map<int64_t, uint64_t> pnIndex;
};

}  // namespace core::supernode
