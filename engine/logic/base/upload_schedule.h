#pragma once
// Upload pacing. When a channel's "p2pUploadLimit" is on, its answers to the
// piece requests of other peers do not go out at once: the channel's
// BlockRequestSchedule queues them and lets them out at the channel's allowed
// upload speed, so that the device's uplink is not saturated. The one
// process-wide RequestScheduleGlobal estimates the uplink from the sent-byte
// counters of the network interfaces (a short detection while the queue is
// long), keeps the next dispatch time that every channel's pacing shares, and
// tunes the estimate from how long answers waited in the queues.
//
// installUploadScheduling plugs both into the engine: the estimator lives
// from the shared services' start to their exit, and every channel open makes
// a new BlockRequestSchedule. Event-loop thread only (the estimator is created
// and deleted while the loop is not running).
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine/core/common/network.h"
#include "engine/core/common/singleton.h"
#include "engine/core/common/timer.h"
#include "engine/logic/base/channel.h"

namespace protocol::base {
class Message;
}

namespace logic::base {

class Peer;

// Registers the estimator with the engine's shared services and the
// maker of every channel's upload schedule (a channel opened while no
// estimator exists gets none). Call once, before the engine starts.
void installUploadScheduling();

class RequestScheduleGlobal : public core::common::Singleton<RequestScheduleGlobal> {
 public:
  // Lists the network interfaces, leaving out loopback ones.
  RequestScheduleGlobal();
  ~RequestScheduleGlobal();
  RequestScheduleGlobal(const RequestScheduleGlobal&) = delete;
  RequestScheduleGlobal& operator=(const RequestScheduleGlobal&) = delete;

  // The sum of the sent-byte counters of the listed interfaces; an interface
  // whose counters cannot be read is skipped.
  int64_t uplinkBytes();
  // Starts a detection when one is allowed, the detection interval has
  // passed since the last one and interfaces are listed.
  bool requestDetect(int64_t now);
  // Ends a detection: the uplink speed since its start moves the estimate
  // half-way towards it. A detection that sees no counter progress counts as
  // an interface error; one more than maxInterfaceErrors in a row stops all
  // detections.
  void finishDetect(int64_t now);
  // Task statistics: an answer sent after waiting in a queue since queuedAt,
  // and one sent at once. Both are read before the answer is counted on the
  // peer.
  void onTaskQueued(const Peer& peer, int64_t queuedAt, int64_t now);
  void onTaskDirect(const Peer& peer, int64_t now);
  // Tunes the estimate from the statistics window against a channel's
  // allowed speed, and starts a new window.
  void doStatisticsDetect(int64_t now, uint32_t allowedSpeed);

  int32_t maxInterfaceErrors = 3;
  int32_t decreaseNumerator = 9;
  int32_t decreaseDenominator = 10;
  int32_t increaseStep = 10000;  // bytes/s
  int32_t errorCount = 0;
  int32_t detectIntervalStep = 30;  // s
  int32_t maxDetectInterval = 300;  // s
  int32_t statisticsThreshold = 10;
  int64_t nextDispatchTime = 0;     // µs, shared by every channel
  uint32_t estimatedSpeed = 50000;  // bytes/s
  int64_t statisticsStartTime = 0;  // µs
  int32_t handledTasks = 0;
  int32_t queuedTasks = 0;
  int64_t queueTime = 0;  // µs
  int64_t totalTime = 0;  // µs
  int64_t totalBytes = 0;
  // One record per interface name.
  std::vector<core::common::NetworkInterface> interfaces;
  bool detectionAllowed = true;
  int64_t lastDetectTime = 0;          // µs
  int64_t detectInterval = 30000000;  // µs
  int64_t detectStartUplink = 0;       // bytes

 private:
  void restartStatistics(int64_t now);
};

// Paces one channel's answers to other peers. Made by the channel's open,
// closed by its close; it reads the channel's peer receive time-out and
// upload settings and writes its allowed speed into the channel's
// restrictedSendSpeed. Held by std::shared_ptr; its timer reaches it through
// a weak reference.
class BlockRequestSchedule : public UploadSchedule, public std::enable_shared_from_this<BlockRequestSchedule> {
 public:
  static constexpr uint32_t kMinimumSpeed = 20000;  // bytes/s
  static constexpr uint32_t kReservedLow = 1;
  static constexpr uint32_t kReservedHigh = 2;
  static constexpr int64_t kDetectDuration = 4000000;  // µs
  // A wake-up closer than this is posted at once.
  static constexpr int64_t kPostAhead = 50000;  // µs
  // A detection's end that fires further than this from its time is
  // ignored.
  static constexpr int64_t kDetectTolerance = 200000;  // µs

  // The channel and the estimator must outlive the schedule's open life.
  static std::shared_ptr<BlockRequestSchedule> create(Channel& channel, RequestScheduleGlobal& global);
  ~BlockRequestSchedule() override;
  BlockRequestSchedule(const BlockRequestSchedule&) = delete;
  BlockRequestSchedule& operator=(const BlockRequestSchedule&) = delete;

  // Takes one answer to a peer: sends it now, or queues it until the
  // answers before it are paid for at the allowed speed. A negative size
  // counts the data of the message's responses that name a piece. False
  // (nothing taken) once closed.
  bool schedule(int64_t now, const std::shared_ptr<Peer>& peer,
                const std::shared_ptr<protocol::base::Message>& message, int64_t size) override;
  // Drops every queued answer and stops the timer.
  void close() override;
  // The upload speed allowed to the channel (bytes/s): the estimate (at
  // least the minimum) less a reserve that grows with it.
  uint32_t allowedSpeed() const;

  bool isOpen() const { return open_; }
  size_t dispatchedCount() const { return dispatched_.size(); }
  size_t queuedCount() const { return queued_.size(); }
  int64_t bytesInFlight() const { return bytesInFlight_; }
  int64_t bytesPending() const { return bytesPending_; }
  int64_t detectTime() const { return detectTime_; }
  int64_t nextTaskTime() const { return nextTaskTime_; }

 private:
  struct QueuedTask {
    int64_t size = 0;
    int64_t queuedAt = 0;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<protocol::base::Message> message;
  };

  BlockRequestSchedule(Channel& channel, RequestScheduleGlobal& global);

  void sendTask(Peer& peer, protocol::base::Message& message, int64_t size);
  // µs an answer of that size takes at the speed (0 at speed 0).
  static int64_t payTime(int64_t size, uint32_t speed);
  int64_t detectBudget() const;
  void armTimer(int64_t now);
  void onTimer(const boost::system::error_code& error, uint64_t serial, bool detect);
  void onNextSchedule();
  void onSpeedDetect();

  Channel& channel_;
  RequestScheduleGlobal& global_;
  std::deque<int64_t> dispatched_;
  std::deque<QueuedTask> queued_;
  int64_t detectTime_ = 0;
  int64_t nextTaskTime_ = 0;
  int64_t bytesInFlight_ = 0;
  int64_t bytesPending_ = 0;
  core::common::EngineTimer timer_;
  // Every arming gets a new number; a wake-up of an older arming is stale.
  uint64_t armSerial_ = 0;
  bool open_ = true;
};

}  // namespace logic::base
