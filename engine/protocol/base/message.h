#pragma once
// What a transport session carries between a channel and one remote source
// or peer: announcements of held piece runs, requests for pieces and pieces
// with their bytes. A sender builds a Message as a local value and passes it
// by reference; the receiver reads the three lists and does not keep it.
//
// A piece is named by its kind (0 "tn", 1 "pn", each with its own id space),
// its segment id and its piece id. A response whose piece id is -1 releases
// a request without data; a request with piece id -1 sent to a
// content-delivery session cancels everything it has pending.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/kinds.h"

namespace logic::base {
class Media;
}

namespace protocol::base {

// The sender holds `count` pieces from `start` on.
struct PieceRange {
  core::common::PieceKind kind = core::common::PieceKind::kTn;
  uint32_t count = 0;
  int64_t start = 0;
};

struct PieceRequest {
  int32_t requestKind = 0;  // the requester's own class of request, carried unchanged
  int64_t segmentId = -1;   // -1: only the piece id is known
  int64_t pieceId = 0;      // -1 to a content-delivery session: cancel everything
  core::common::PieceKind pieceKind = core::common::PieceKind::kTn;
  uint32_t checksum = 0;    // expected checksum when known
};

struct PieceResponse {
  int64_t segmentId = -1;
  int64_t pieceId = -1;  // -1: no piece, a released request
  core::common::PieceKind pieceKind = core::common::PieceKind::kTn;
  int32_t key = 0;       // copied with the kind from the piece record
  std::string data;      // empty when the transfer failed
};

class Message : public std::enable_shared_from_this<Message> {
 public:
  Message() = default;
  virtual ~Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

  std::vector<PieceRange> ranges;
  std::vector<PieceRequest> requests;
  std::vector<PieceResponse> responses;
};

// A stream-control order of the real-time stream channel to a stream source
// or peer session. To a peer, operation 0 is a hello naming the sub-stream
// this engine shares (oneSubStream: whether it can serve it), 1 a request
// from the play time in value, 2 a new sink, 3 and 4 a stop, 5 a thumb.
struct StreamControl {
  int32_t operation = 0;  // 0 hello, 1 request, 2 set sink, 3 pause or stop, 4 clear sink or stop, 5 thumb
  int32_t value = 0;
  int64_t subStreamIndex = 0;
  logic::base::Media* media = nullptr;  // the media sink; may be null
  bool oneSubStream = false;            // the order concerns subStreamIndex only
};

// What a peer said of a real-time stream: it can serve a sub-stream (kind
// 0), it cannot (1), it asks for this engine's sub-stream from a play time
// (2), it stopped receiving it (3), or a thumb (4). Fields a kind does not
// use are 0. Peers are not trusted: any field may hold any value.
struct SubStreamStatus {
  static constexpr int32_t kAvailable = 0;
  static constexpr int32_t kPending = 1;
  static constexpr int32_t kRequest = 2;
  static constexpr int32_t kStop = 3;
  static constexpr int32_t kThumb = 4;

  int32_t kind = 0;
  int32_t subStream = 0;
  int32_t timestamp = 0;
};

}  // namespace protocol::base
