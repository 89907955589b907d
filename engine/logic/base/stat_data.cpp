#include "engine/logic/base/stat_data.h"

#include "engine/core/common/clock.h"

namespace logic::base {
namespace {

bool knownProtocol(core::common::ProtocolType protocol) { return protocol >= 0 && protocol < StatData::kProtocolCount; }

// bytes (or pieces) per second over a window that began at start.
int64_t perSecond(int64_t amount, int64_t start, int64_t now) { return amount * 1'000'000 / (now - start); }

// One speed window: the speed so far, restarted after kSpeedWindow; a start
// of 0 or in the future begins the window now.
void updateWindow(int64_t& start, int64_t& bytes, int64_t& speed, int64_t now) {
  if (start >= 1 && start < now) {
    speed = perSecond(bytes, start, now);
    if (now - start > StatData::kSpeedWindow) {
      start = now;
      bytes = 0;
    }
  } else if (start < 1 || start > now) {
    start = now;
  }
}

}  // namespace

void StatData::updateShareRatios(bool withReceive) {
  if (totalReceiveBytes < 1) return;
  shareSendRatio = static_cast<double>(totalSendBytes) / static_cast<double>(totalReceiveBytes);
  if (withReceive)
    shareReceiveRatio = static_cast<double>(totalReceiveBytes - protocols[core::common::kProtocolCdn].receiveBytes) /
                        static_cast<double>(totalReceiveBytes);
}

void StatData::addSent(core::common::ProtocolType protocol, int64_t pieces, int64_t bytes) {
  if (!knownProtocol(protocol)) return;
  totalSendPieces += pieces;
  actualSendPieces += pieces;
  totalSendBytes += bytes;
  actualSendBytes += bytes;
  protocols[protocol].sendPieces += pieces;
  protocols[protocol].sendBytes += bytes;

  const int64_t now = core::common::getTimeMicros();
  updateShareRatios(false);
  if (sendStartTime >= 1 && sendStartTime < now)
    avgSendSpeed = perSecond(actualSendPieces, sendStartTime, now);
  else
    sendStartTime = now;
}

void StatData::addReceived(bool urgent, core::common::ProtocolType protocol, int64_t pieces, int64_t bytes) {
  if (knownProtocol(protocol)) {
    totalReceivePieces += pieces;
    actualReceivePieces += pieces;
    totalReceiveBytes += bytes;
    actualReceiveBytes += bytes;
    lastReceiveBytes += bytes;
    protocols[protocol].receivePieces += pieces;
    protocols[protocol].receiveBytes += bytes;
    if (urgent) urgentReceiveBytes += bytes;
  }

  const int64_t now = core::common::getTimeMicros();
  updateShareRatios(true);
  if (receiveStartTime >= 1 && receiveStartTime < now)
    avgReceiveSpeed = perSecond(actualReceiveBytes, receiveStartTime, now);
  else
    receiveStartTime = now;
  updateWindow(lastStartTime, lastReceiveBytes, lastReceiveSpeed, now);
  if (urgent) updateWindow(urgentStartTime, urgentReceiveBytes, urgentReceiveSpeed, now);
}

void StatData::stateJson(json::Value& out) const {
  out["totalSendPieces"] = json::Value(totalSendPieces);
  out["totalSendBytes"] = json::Value(totalSendBytes);
  out["actualSendPieces"] = json::Value(actualSendPieces);
  out["actualSendBytes"] = json::Value(actualSendBytes);
  out["totalReceivePieces"] = json::Value(totalReceivePieces);
  out["totalReceiveBytes"] = json::Value(totalReceiveBytes);
  out["actualReceivePieces"] = json::Value(actualReceivePieces);
  out["actualReceiveBytes"] = json::Value(actualReceiveBytes);
  out["urgentReceiveBytes"] = json::Value(urgentReceiveBytes);
  out["lastReceiveBytes"] = json::Value(lastReceiveBytes);
  out["shareSendRatio"] = json::Value(shareSendRatio);
  out["shareReceiveRatio"] = json::Value(shareReceiveRatio);
  out["avgSendSpeed"] = json::Value(avgSendSpeed);
  out["avgReceiveSpeed"] = json::Value(avgReceiveSpeed);
  out["urgentReceiveSpeed"] = json::Value(urgentReceiveSpeed);
  out["lastReceiveSpeed"] = json::Value(lastReceiveSpeed);
  out["restrictedSendSpeed"] = json::Value(restrictedSendSpeed);
  out["totalReceiveDuration"] = json::Value(totalReceiveDuration);
  out["downloadedDuration"] = json::Value(downloadedDuration);
  out["totalPlayedBytes"] = json::Value(totalPlayedBytes);
  out["totalPlayedPieces"] = json::Value(totalPlayedPieces);
  out["totalPlayedDuration"] = json::Value(totalPlayedDuration);

  json::Value list(json::arrayValue);
  for (int protocol = 1; protocol < kProtocolCount; ++protocol) {
    const ProtocolCounters& counters = protocols[protocol];
    json::Value& entry = list[protocol];
    entry["totalSendPieces"] = json::Value(counters.sendPieces);
    entry["totalSendBytes"] = json::Value(counters.sendBytes);
    entry["totalReceivePieces"] = json::Value(counters.receivePieces);
    entry["totalReceiveBytes"] = json::Value(counters.receiveBytes);
    entry["shareSendRatio"] = json::Value(
        counters.receiveBytes > 0 ? static_cast<double>(counters.sendBytes) / static_cast<double>(counters.receiveBytes)
                                  : 0.0);
    entry["shareReceiveRatio"] = json::Value(
        totalReceiveBytes > 0 ? static_cast<double>(counters.receiveBytes) / static_cast<double>(totalReceiveBytes)
                              : 0.0);
  }
  out["protocols"] = list;
}

}  // namespace logic::base
