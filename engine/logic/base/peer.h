#pragma once
// A channel's record of one remote source of pieces, seen through one
// transport session: a content-delivery session is a stable peer, a
// WebSocket or RTMFP peer another peer. It keeps what the peer announced and
// what it delivered wrongly, the traffic with it and its receive speed, its
// pending requests and time-outs, which the schedulers decide with and the
// channel's state reply reports. Event-loop thread only; "now" is the engine
// clock.
#include <cstdint>
#include <memory>

#include "engine/core/common/kinds.h"
#include "engine/core/supernode/bitmap.h"
#include "engine/core/supernode/meta.h"
#include "engine/json/value.h"

namespace protocol::base {
class Message;
class Session;
}  // namespace protocol::base

namespace logic::base {

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  static constexpr int kPieceTypeCount = core::common::kPieceKindCount;

  explicit Peer(std::shared_ptr<protocol::base::Session> session);
  virtual ~Peer();

  // False for a piece the peer delivered wrongly before; else whether it
  // announced the piece. Unknown piece types: false.
  bool canServe(core::common::PieceKind pieceType, int64_t pieceId) const;
  void setHave(core::common::PieceKind pieceType, int64_t pieceId, bool bit);
  void setBad(core::common::PieceKind pieceType, int64_t pieceId, bool bit);
  // Asks the session for its speed (busy while requests are pending); a
  // measurement (>= 0) becomes lastReceiveSpeed.
  void measureSpeed(int64_t now);
  // Counts the messages of each kind a message carries.
  void countSent(const protocol::base::Message& message);
  void countReceived(const protocol::base::Message& message);
  void addSent(int64_t pieces, int64_t bytes);
  void addSentBytes(int64_t bytes);
  // Starts measuring the receive speed from the bytes received so far.
  void startSpeedMeasure();
  void addReceived(int64_t pieces, int64_t bytes);
  void addReceivedBytes(int64_t bytes);
  void stateJson(json::Value& out) const;

  // Scheduler order: the faster peer first; on equal speeds the one whose
  // last time-out is older (a peer that never timed out first).
  static bool faster(const Peer& a, const Peer& b);
  // The next peer serial number of the process: 1, 2, ...
  static int64_t nextSerialNumber();
  // The serial number after another: back to 1 past the largest.
  static int64_t serialAfter(int64_t serial);

  std::shared_ptr<protocol::base::Session> session;
  core::supernode::Bitmap haveBitmaps[kPieceTypeCount];
  core::supernode::Bitmap badBitmaps[kPieceTypeCount];
  int64_t lastRequestTime = 0;
  int64_t lastTimeoutTime = 0;
  // When the channel last announced its own ranges to this peer.
  int64_t lastShareTime = 0;
  int64_t totalSendBytes = 0;
  int64_t totalSendPieces = 0;
  int64_t totalReceiveBytes = 0;
  int64_t totalReceivePieces = 0;
  int64_t totalChecksumErrors = 0;
  int64_t totalInvalidErrors = 0;
  int64_t lastSendTime = 0;
  int64_t lastReceiveTime = 0;
  int64_t lastReceiveSpeed = -1;  // bytes/s; -1 until measured
  int64_t totalSendRanges = 0;
  int64_t totalSendRequests = 0;
  int64_t totalSendResponses = 0;
  int64_t totalReceiveRanges = 0;
  int64_t totalReceiveRequests = 0;
  int64_t totalReceiveResponses = 0;
  int64_t previousSendTotal = 0;
  int64_t speedBaseBytes = 0;
  int64_t speedBaseTime = 0;
  const int64_t serialNumber;
  int64_t firstPendingSegment = -1;
  int32_t timeoutCount = 0;
  int32_t pendingRequestCount = 0;
  // The one piece another peer works on; nothing is outstanding while its
  // receiveStartTime is 0.
  core::supernode::MetaPiece outstandingPiece;
  // Real-time stream channels only: the sub-stream the peer shares (-1
  // until it says), whether it said it can serve it, whether it passed a
  // trial, whether this engine uploads its own sub-stream to it, when it
  // last heard whether it may ask for that, and its thumbs.
  int32_t subStream = -1;
  bool streamAvailable = false;
  bool streamPassed = false;
  bool uploadingTo = false;
  int64_t lastAvailabilityNotice = 0;
  int64_t thumbCount = 0;
};

}  // namespace logic::base
