#pragma once
// A channel's transfer counters and speeds, in total and per transport
// protocol (0 reserved, 1 cdn, 2 rtmfp, 3 websocket, 4 webrtc, 5 localcache).
// The schedulers decide with the speeds; the channel's state reply reports
// all of it. Event-loop thread only; "now" is the engine clock.
#include <array>
#include <cstdint>

#include "engine/core/common/kinds.h"
#include "engine/json/value.h"

namespace logic::base {

class StatData {
 public:
  static constexpr int kProtocolCount = core::common::kProtocolTypeCount;
  // A speed window that has run longer than this starts again.
  static constexpr int64_t kSpeedWindow = 5'000'000;  // µs

  struct ProtocolCounters {
    int64_t sendPieces = 0;
    int64_t sendBytes = 0;
    int64_t receivePieces = 0;
    int64_t receiveBytes = 0;
  };

  StatData() = default;
  virtual ~StatData() = default;

  // Counts an upload of a protocol (others are ignored) and updates the
  // share ratio and the average send speed, in pieces per second.
  void addSent(core::common::ProtocolType protocol, int64_t pieces, int64_t bytes);
  // Counts a delivery of a protocol (others are not counted) and updates the
  // ratios and the average and last-window speeds, and with urgent the
  // urgent-window speed. The schedulers pass zero pieces and bytes to
  // refresh the speeds.
  void addReceived(bool urgent, core::common::ProtocolType protocol, int64_t pieces, int64_t bytes);
  void stateJson(json::Value& out) const;

  int64_t totalSendPieces = 0;
  int64_t totalSendBytes = 0;
  int64_t totalReceivePieces = 0;
  int64_t totalReceiveBytes = 0;
  int64_t actualSendPieces = 0;
  int64_t actualSendBytes = 0;
  int64_t actualReceivePieces = 0;
  int64_t actualReceiveBytes = 0;
  int64_t urgentReceiveBytes = 0;
  int64_t lastReceiveBytes = 0;
  int64_t sendStartTime = 0;
  int64_t receiveStartTime = 0;
  int64_t urgentStartTime = 0;
  int64_t lastStartTime = 0;
  int64_t avgSendSpeed = 0;        // pieces/s
  int64_t avgReceiveSpeed = 0;     // bytes/s
  int64_t urgentReceiveSpeed = 0;  // bytes/s
  int64_t lastReceiveSpeed = 0;    // bytes/s
  int64_t restrictedSendSpeed = 0;
  std::array<ProtocolCounters, kProtocolCount> protocols{};
  double shareSendRatio = 0;
  double shareReceiveRatio = 0;
  int64_t totalReceiveDuration = 0;
  int64_t downloadedDuration = 0;  // ms of media stored from the urgent segment on
  double downloadedPercent = 0;    // of the meta's total duration
  int64_t totalPlayedBytes = 0;
  int64_t totalPlayedPieces = 0;
  int64_t totalPlayedDuration = 0;

 private:
  void updateShareRatios(bool withReceive);
};

}  // namespace logic::base
