/*
 * Maps channel, piece and protocol kinds to fixed lower-case names, each with a switch that leaves
 * a number outside its enumerators to the final "unknown".
 */
#include "engine/core/common/kinds.h"

namespace core::common {

const char* channelTypeName(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::kVod: return "vod";
    case ChannelKind::kLive: return "live";
    case ChannelKind::kDownload: return "download";
    case ChannelKind::kStream: return "stream";
  }
  // With this after the switch and no default in it, a compiler can warn of an enumerator without
  // a name.
  return "unknown";
}

const char* pieceTypeName(PieceKind kind) {
  switch (kind) {
    case PieceKind::kTn: return "tn";
    case PieceKind::kPn: return "pn";
  }
  return "unknown";
}

const char* protocolTypeName(ProtocolType type) {
  switch (type) {
    case kProtocolReserved: return "reserved";
    case kProtocolCdn: return "cdn";
    case kProtocolRtmfp: return "rtmfp";
    case kProtocolWebsocket: return "websocket";
    case kProtocolWebrtc: return "webrtc";
    case kProtocolLocalCache: return "localcache";
  }
  return "unknown";
}

}  // namespace core::common
