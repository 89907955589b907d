#include "engine/logic/base/peer.h"

#include <atomic>
#include <limits>

#include "engine/core/common/clock.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace logic::base {
namespace {

std::atomic<int64_t> g_serialCounter{0};

using core::common::isKnownPieceKind;
using core::common::pieceKindIndex;

// Clears one bit: the bitmap can only set bits or clear all of them, so it is
// rebuilt from its other set bits.
void resetBit(core::supernode::Bitmap& bitmap, int64_t piece) {
  if (piece < 0) return;
  const int64_t target = piece % core::supernode::Bitmap::kBitCount;
  if (!bitmap.test(target)) return;
  const std::string bytes = bitmap.bytes();
  bitmap.clear(true);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte == 0) continue;
    for (int b = 0; b < 8; ++b) {
      const int64_t bit = static_cast<int64_t>(i) * 8 + b;
      if ((byte & (1u << b)) != 0 && bit != target) bitmap.set(bit);
    }
  }
}

void setBit(core::supernode::Bitmap& bitmap, int64_t piece, bool bit) {
  if (bit)
    bitmap.set(piece);
  else
    resetBit(bitmap, piece);
}

}  // namespace

int64_t Peer::serialAfter(int64_t serial) {
  return serial >= std::numeric_limits<int64_t>::max() || serial < 0 ? 1 : serial + 1;
}

int64_t Peer::nextSerialNumber() {
  int64_t current = g_serialCounter.load();
  for (;;) {
    const int64_t next = serialAfter(current);
    if (g_serialCounter.compare_exchange_weak(current, next)) return next;
  }
}

Peer::Peer(std::shared_ptr<protocol::base::Session> s) : session(std::move(s)), serialNumber(nextSerialNumber()) {}

Peer::~Peer() = default;

bool Peer::canServe(core::common::PieceKind pieceType, int64_t pieceId) const {
  if (!isKnownPieceKind(pieceType)) return false;
  const int kind = pieceKindIndex(pieceType);
  if (badBitmaps[kind].test(pieceId % core::supernode::Bitmap::kBitCount)) return false;
  return haveBitmaps[kind].test(pieceId % core::supernode::Bitmap::kBitCount);
}

void Peer::setHave(core::common::PieceKind pieceType, int64_t pieceId, bool bit) {
  if (isKnownPieceKind(pieceType)) setBit(haveBitmaps[pieceKindIndex(pieceType)], pieceId, bit);
}

void Peer::setBad(core::common::PieceKind pieceType, int64_t pieceId, bool bit) {
  if (isKnownPieceKind(pieceType)) setBit(badBitmaps[pieceKindIndex(pieceType)], pieceId, bit);
}

void Peer::measureSpeed(int64_t now) {
  if (!session) return;
  const int64_t speed = session->measureSpeed(now, pendingRequestCount > 0);
  if (speed >= 0) lastReceiveSpeed = speed;
}

void Peer::countSent(const protocol::base::Message& message) {
  if (!message.ranges.empty()) ++totalSendRanges;
  totalSendRequests += static_cast<int64_t>(message.requests.size());
  totalSendResponses += static_cast<int64_t>(message.responses.size());
}

void Peer::countReceived(const protocol::base::Message& message) {
  if (!message.ranges.empty()) ++totalReceiveRanges;
  totalReceiveRequests += static_cast<int64_t>(message.requests.size());
  totalReceiveResponses += static_cast<int64_t>(message.responses.size());
}

void Peer::addSent(int64_t pieces, int64_t bytes) {
  previousSendTotal = totalSendBytes;
  totalSendBytes += bytes;
  totalSendPieces += pieces;
  lastSendTime = core::common::getTimeMicros();
}

void Peer::addSentBytes(int64_t bytes) {
  totalSendBytes += bytes;
  lastSendTime = core::common::getTimeMicros();
}

void Peer::startSpeedMeasure() {
  speedBaseBytes = totalReceiveBytes;
  speedBaseTime = core::common::getTimeMicros();
}

void Peer::addReceived(int64_t pieces, int64_t bytes) {
  totalReceivePieces += pieces;
  addReceivedBytes(bytes);
}

void Peer::addReceivedBytes(int64_t bytes) {
  const int64_t now = core::common::getTimeMicros();
  totalReceiveBytes += bytes;
  lastReceiveTime = now;
  if (speedBaseTime > 0 && speedBaseTime < now)
    lastReceiveSpeed = (totalReceiveBytes - speedBaseBytes) * 1'000'000 / (now - speedBaseTime);
}

void Peer::stateJson(json::Value& out) const {
  out["name"] = json::Value(session ? session->description : std::string());
  out["type"] = json::Value(session ? session->protocolName() : "unknown");
  out["remoteId"] = json::Value(session ? session->id : std::string());
  out["remoteAddress"] = json::Value(session ? session->address : std::string());
  out["remoteType"] = json::Value(session ? session->peerInfo : std::string());
  out["lastReceiveSpeed"] = json::Value(lastReceiveSpeed);
  out["lastReceiveTime"] = json::Value(lastReceiveTime);
  out["lastSendTime"] = json::Value(lastSendTime);
  out["pendingRequestCount"] = json::Value(pendingRequestCount);
  out["totalReceiveBytes"] = json::Value(totalReceiveBytes);
  out["totalReceivePieces"] = json::Value(totalReceivePieces);
  out["totalSendBytes"] = json::Value(totalSendBytes);
  out["totalSendPieces"] = json::Value(totalSendPieces);
  out["totalChecksumErrors"] = json::Value(totalChecksumErrors);
  out["totalInvalidErrors"] = json::Value(totalInvalidErrors);
  out["totalSendRanges"] = json::Value(totalSendRanges);
  out["totalSendRequests"] = json::Value(totalSendRequests);
  out["totalSendResponses"] = json::Value(totalSendResponses);
  out["totalReceiveRanges"] = json::Value(totalReceiveRanges);
  out["totalReceiveRequests"] = json::Value(totalReceiveRequests);
  out["totalReceiveResponses"] = json::Value(totalReceiveResponses);
}

bool Peer::faster(const Peer& a, const Peer& b) {
  if (a.lastReceiveSpeed != b.lastReceiveSpeed) return a.lastReceiveSpeed > b.lastReceiveSpeed;
  return a.lastTimeoutTime < b.lastTimeoutTime;
}

}  // namespace logic::base
