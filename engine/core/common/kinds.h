#pragma once
// The kinds that cross the engine's layers: what a channel serves, the two
// id spaces of pieces, and the transport a session or a piece came by. Each
// is a type of its own, so that a channel kind, a piece kind and a protocol
// type cannot be passed for one another or for a plain number. Their numbers
// are those of the playlist tags, the wire and the reports.
#include <cstdint>

namespace core::common {

// A channel's kind.
enum class ChannelKind : int32_t { kVod = 0, kLive = 1, kDownload = 2, kStream = 3 };

// A piece's kind; each kind has its own id space. Values that come from a
// peer may be any number: isKnownPieceKind tells whether it is one of ours.
enum class PieceKind : int32_t { kTn = 0, kPn = 1 };
inline constexpr int kPieceKindCount = 2;
inline constexpr bool isKnownPieceKind(PieceKind kind) {
  return static_cast<int32_t>(kind) >= 0 && static_cast<int32_t>(kind) < kPieceKindCount;
}
// The index of a known kind in a per-kind table.
inline constexpr int pieceKindIndex(PieceKind kind) { return static_cast<int>(kind); }

// The transport protocol of a manager, its sessions and the pieces they
// deliver. The names are those the session layer has always used.
enum ProtocolType : int32_t {
  kProtocolReserved = 0,
  kProtocolCdn = 1,
  kProtocolRtmfp = 2,
  kProtocolWebsocket = 3,
  kProtocolWebrtc = 4,
  kProtocolLocalCache = 5,
};
inline constexpr int kProtocolTypeCount = 6;

// "vod", "live", "download", "stream"; any other value "unknown".
const char* channelTypeName(ChannelKind kind);
// "tn", "pn"; any other value "unknown".
const char* pieceTypeName(PieceKind kind);
// "reserved", "cdn", "rtmfp", "websocket", "webrtc", "localcache"; any other
// value "unknown".
const char* protocolTypeName(ProtocolType type);

}  // namespace core::common
