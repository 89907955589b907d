#include "engine/logic/base/upload_schedule.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/service_hooks.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"
#include "engine/tools/collector/report_client.h"

namespace logic::base {
namespace {

using core::common::kMicrosPerSecond;

// a × b / c without overflow in the product, held within int64 (c > 0).
int64_t mulDiv(int64_t a, int64_t b, int64_t c) {
  const __int128 value = static_cast<__int128>(a) * b / c;
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

uint32_t clampSpeed(int64_t value) {
  if (value < 0) return 0;
  if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

void reportFailedCheck(const char* operation, int line) {
  ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", operation, line);
}

}  // namespace

void installUploadScheduling() {
  core::common::ServiceHooks::add({[](const json::Value&) { RequestScheduleGlobal::createInstance(); },
                                   [] { RequestScheduleGlobal::destroyInstance(); }});
  Channel::setUploadScheduleMaker([](Channel& channel) -> std::shared_ptr<UploadSchedule> {
    RequestScheduleGlobal* global = RequestScheduleGlobal::instance();
    if (global == nullptr) return nullptr;
    return BlockRequestSchedule::create(channel, *global);
  });
}

// ---------------------------------------------------------------------------
// RequestScheduleGlobal

RequestScheduleGlobal::RequestScheduleGlobal() {
  std::vector<core::common::NetworkInterface> found;
  core::common::NetworkHelper::listInterfaces(found);
  for (core::common::NetworkInterface& candidate : found) {
    const bool loopback = std::any_of(candidate.address.begin(), candidate.address.end(),
                                      [](const core::common::Ipv4Address& a) { return a.isLoopback(); });
    if (loopback) {
      ENGINE_LOG(info, "logic::base::RequestScheduleGlobal(%d)::Remove loopback interface named \"%s\"", __LINE__,
                 candidate.name.c_str());
      continue;
    }
    // The system lists an interface once per address; its counters count once.
    const bool known = std::any_of(interfaces.begin(), interfaces.end(),
                                   [&](const core::common::NetworkInterface& i) { return i.name == candidate.name; });
    if (!known) interfaces.push_back(std::move(candidate));
  }
  if (interfaces.empty()) {
    ENGINE_LOG(error, "logic::base::RequestScheduleGlobal(%d)::net interface is not avaiable!", __LINE__);
  }
}

RequestScheduleGlobal::~RequestScheduleGlobal() = default;

int64_t RequestScheduleGlobal::uplinkBytes() {
  uint64_t total = 0;
  for (core::common::NetworkInterface& item : interfaces) {
    core::common::InterfaceCounters counters;
    if (!core::common::networkFacts().interfaceCounters(item.name, counters)) {
      ENGINE_LOG(error, "logic::base::RequestScheduleGlobal(%d)::net interface %s fail in update status", __LINE__,
                 item.name.c_str());
      continue;
    }
    item.sentBytes = counters.sentBytes;
    total += counters.sentBytes;
  }
  return static_cast<int64_t>(std::min<uint64_t>(total, std::numeric_limits<int64_t>::max()));
}

bool RequestScheduleGlobal::requestDetect(int64_t now) {
  if (!detectionAllowed || interfaces.empty()) return false;
  if (now < lastDetectTime + detectInterval) return false;
  detectStartUplink = uplinkBytes();
  lastDetectTime = now;
  ENGINE_LOG(trace, "logic::base::RequestScheduleGlobal(%d)::A speed detection is requested at %ld", __LINE__, now);
  return true;
}

void RequestScheduleGlobal::finishDetect(int64_t now) {
  if (lastDetectTime >= now) return;
  const int64_t current = uplinkBytes();
  const int64_t previous = detectStartUplink;
  if (current > previous) {
    errorCount = 0;
    const int64_t speed = mulDiv(current - previous, kMicrosPerSecond, now - lastDetectTime);
    lastDetectTime = now;
    detectionAllowed = false;
    restartStatistics(now);
    const int64_t estimate = estimatedSpeed;
    const int64_t gap = estimate > speed ? estimate - speed : speed - estimate;
    if (gap <= estimate / 4) {  // 4 × gap <= estimate
      detectInterval = std::min<int64_t>(detectInterval + detectIntervalStep * kMicrosPerSecond,
                                         static_cast<int64_t>(maxDetectInterval) * kMicrosPerSecond);
    } else {
      detectInterval = detectIntervalStep * kMicrosPerSecond;
    }
    estimatedSpeed = clampSpeed(estimate / 2 + speed / 2 + (estimate % 2 + speed % 2) / 2);
    ENGINE_LOG(trace,
               "logic::base::RequestScheduleGlobal(%d)::Detect speed is %d byte/s, the estimated uplink speed is "
               "adjuested to %d byte/s, next detection should after %ld us",
               __LINE__, static_cast<int>(clampSpeed(speed)), static_cast<int>(estimatedSpeed), detectInterval);
  } else if (current + 2147483647 < previous) {
    ENGINE_LOG(info,
               "logic::base::RequestScheduleGlobal(%d)::We may detect a wrapping in net interface, previous uplink "
               "%ld and current %ld",
               __LINE__, previous, current);
  } else if (errorCount >= maxInterfaceErrors) {
    ENGINE_LOG(error, "logic::base::RequestScheduleGlobal(%d)::Net interface is not work, disable schedule system at %ld",
               __LINE__, now);
    interfaces.clear();
  } else {
    ENGINE_LOG(warning,
               "logic::base::RequestScheduleGlobal(%d)::We may detect a error in net interface status: previous "
               "uplink %ld and current %ld",
               __LINE__, previous, current);
    ++errorCount;
  }
}

void RequestScheduleGlobal::onTaskQueued(const Peer& peer, int64_t queuedAt, int64_t now) {
  if (peer.lastSendTime == 0 || peer.lastSendTime < statisticsStartTime) return;
  ++handledTasks;
  ++queuedTasks;
  queueTime += now - queuedAt;
  totalTime += now - peer.lastSendTime;
  totalBytes += peer.totalSendBytes - peer.previousSendTotal;
}

void RequestScheduleGlobal::onTaskDirect(const Peer& peer, int64_t now) {
  if (peer.lastSendTime == 0 || peer.lastSendTime < statisticsStartTime) return;
  ++handledTasks;
  totalTime += now - peer.lastSendTime;
  totalBytes += peer.totalSendBytes - peer.previousSendTotal;
}

void RequestScheduleGlobal::doStatisticsDetect(int64_t now, uint32_t allowedSpeed) {
  if (statisticsStartTime < now && queueTime < totalTime) {
    const long double total = static_cast<long double>(totalTime);
    const long double unqueued = total - static_cast<long double>(queueTime);
    const long double speed = allowedSpeed;
    const long double estimate = estimatedSpeed;
    const bool increase = speed * total > estimate * unqueued;
    ENGINE_LOG(trace,
               "logic::base::RequestScheduleGlobal(%d)::Task statics: %d/%d (queued/handled), Time statics: %ld/%ld "
               "(queue / total), Ratio compare: %f/%f (actual / ref), speed will be %s",
               __LINE__, queuedTasks, handledTasks, queueTime, totalTime, static_cast<double>(total / unqueued),
               allowedSpeed == 0 ? 0.0 : static_cast<double>(estimate / speed), increase ? "increased" : "decreased");
    if (increase) {
      if (speed * total > 1.25L * estimate * unqueued) detectionAllowed = true;
      estimatedSpeed = clampSpeed(static_cast<int64_t>(estimatedSpeed) + increaseStep);
    } else if (5 * static_cast<int64_t>(queuedTasks) < handledTasks) {
      estimatedSpeed /= 2;
    } else {
      estimatedSpeed = clampSpeed(static_cast<int64_t>(estimatedSpeed) * decreaseNumerator / decreaseDenominator);
    }
  } else {
    reportFailedCheck("doStatisticsDetect", __LINE__);
  }
  restartStatistics(now);
}

void RequestScheduleGlobal::restartStatistics(int64_t now) {
  statisticsStartTime = now;
  handledTasks = 0;
  queuedTasks = 0;
  queueTime = 0;
  totalTime = 0;
  totalBytes = 0;
}

// ---------------------------------------------------------------------------
// BlockRequestSchedule

std::shared_ptr<BlockRequestSchedule> BlockRequestSchedule::create(Channel& channel, RequestScheduleGlobal& global) {
  return std::shared_ptr<BlockRequestSchedule>(new BlockRequestSchedule(channel, global));
}

BlockRequestSchedule::BlockRequestSchedule(Channel& channel, RequestScheduleGlobal& global)
    : channel_(channel), global_(global), timer_(channel.io()) {
  channel_.setRestrictedSendSpeed(allowedSpeed());
  ENGINE_LOG(trace,
             "logic::base::BlockRequestSchedule(%d)::Schedule module has start: initial speed "
             "%d[%d:<pending>](min:max), reserved [%d/%d : <Pending>](low:high)",
             __LINE__, static_cast<int>(global_.estimatedSpeed), static_cast<int>(kMinimumSpeed),
             static_cast<int>(kReservedLow), static_cast<int>(kReservedHigh));
}

BlockRequestSchedule::~BlockRequestSchedule() = default;

uint32_t BlockRequestSchedule::allowedSpeed() const {
  // Signed 64-bit arithmetic: settings that would take the reserve past the
  // speed give 0 (no pacing) rather than a wrapped value.
  const int64_t minimum = kMinimumSpeed;
  const int64_t m = std::max<int64_t>(global_.estimatedSpeed, minimum);
  const int64_t d = minimum * kReservedHigh / kReservedLow;
  if (m <= d) return clampSpeed(m - m * kReservedLow / kReservedHigh);
  const int64_t average = channel_.context().p2pUploadThrottleAverage;
  const int64_t reserved = channel_.context().p2pUploadMaxReserved;
  if (m > average) return clampSpeed(m - reserved);
  const int64_t share = average == d ? 0 : mulDiv(reserved - minimum, m - d, average - d);
  return clampSpeed(m - (minimum + share));
}

int64_t BlockRequestSchedule::payTime(int64_t size, uint32_t speed) {
  return speed == 0 ? 0 : mulDiv(size, kMicrosPerSecond, speed);
}

int64_t BlockRequestSchedule::detectBudget() const { return 4 * static_cast<int64_t>(global_.estimatedSpeed); }

bool BlockRequestSchedule::schedule(int64_t now, const std::shared_ptr<Peer>& peer,
                                    const std::shared_ptr<protocol::base::Message>& message, int64_t size) {
  if (!open_ || peer == nullptr || message == nullptr) return false;
  if (size < 0) {
    size = 0;
    for (const protocol::base::PieceResponse& response : message->responses) {
      if (response.pieceId >= 0) size += static_cast<int64_t>(response.data.size());
    }
  }

  if (!dispatched_.empty() && nextTaskTime_ + channel_.peerReceiveTimeout() < now) {
    ENGINE_LOG(error,
               "logic::base::BlockRequestSchedule(%d)::Detect time out for scheduled task expected finish at %ld! "
               "Async calling may ruin, clear all %d dispatched task",
               __LINE__, nextTaskTime_, static_cast<int>(dispatched_.size()));
    dispatched_.clear();
    queued_.clear();
    nextTaskTime_ = 0;
    bytesInFlight_ = 0;
    bytesPending_ = 0;
    detectTime_ = 0;
    timer_.cancel();
    ++armSerial_;
  }

  const bool queue = detectTime_ != 0 ? bytesInFlight_ >= detectBudget() : bytesInFlight_ != 0;
  if (queue) {
    queued_.push_back({size, now, peer, message});
    bytesPending_ += size;
  } else {
    global_.onTaskDirect(*peer, now);
    sendTask(*peer, *message, size);
    dispatched_.push_back(size);
    bytesInFlight_ += size;
    if (nextTaskTime_ == 0) {
      nextTaskTime_ = payTime(size, allowedSpeed()) + std::max(global_.nextDispatchTime, now);
      global_.nextDispatchTime = nextTaskTime_;
      armTimer(now);
    }
  }

  if (global_.handledTasks >= global_.statisticsThreshold) {
    global_.doStatisticsDetect(now, allowedSpeed());
    channel_.setRestrictedSendSpeed(allowedSpeed());
  }
  return true;
}

void BlockRequestSchedule::close() {
  ENGINE_LOG(trace, "logic::base::BlockRequestSchedule(%d)::Schedule module is notified to close", __LINE__);
  open_ = false;
  timer_.cancel();
  dispatched_.clear();
  queued_.clear();
  bytesInFlight_ = 0;
  bytesPending_ = 0;
  nextTaskTime_ = 0;
  detectTime_ = 0;
}

void BlockRequestSchedule::sendTask(Peer& peer, protocol::base::Message& message, int64_t size) {
  channel_.sendPeerAnswer(peer, message, size);
}

void BlockRequestSchedule::armTimer(int64_t now) {
  timer_.cancel();
  const uint64_t serial = ++armSerial_;
  int64_t when = 0;
  bool detect = false;
  if (detectTime_ != 0 && (nextTaskTime_ == 0 || detectTime_ < nextTaskTime_)) {
    when = detectTime_;
    detect = true;
  } else if (nextTaskTime_ != 0) {
    when = nextTaskTime_;
  } else {
    return;
  }
  std::weak_ptr<BlockRequestSchedule> weak = weak_from_this();
  auto handler = [weak, serial, detect](const boost::system::error_code& error) {
    if (std::shared_ptr<BlockRequestSchedule> self = weak.lock()) self->onTimer(error, serial, detect);
  };
  if (when < now + kPostAhead) {
    boost::asio::post(channel_.io(), [handler] { handler(boost::system::error_code()); });
    return;
  }
  timer_.expires_at(core::common::EngineClock::time_point(std::chrono::microseconds(when)));
  timer_.async_wait(handler);
}

void BlockRequestSchedule::onTimer(const boost::system::error_code& error, uint64_t serial, bool detect) {
  if (!open_) {
    if (detect) {
      ENGINE_LOG(trace, "logic::base::BlockRequestSchedule(%d)::Exit for closed channel", __LINE__);
    } else {
      ENGINE_LOG(info, "logic::base::BlockRequestSchedule(%d)::Exit for closed channel", __LINE__);
    }
    return;
  }
  if (error || serial != armSerial_) return;
  if (detect) {
    onSpeedDetect();
  } else {
    onNextSchedule();
  }
}

void BlockRequestSchedule::onNextSchedule() {
  const int64_t now = core::common::getTimeMicros();
  if (dispatched_.empty()) {
    reportFailedCheck("onNextSchedule", __LINE__);
  } else {
    bytesInFlight_ -= dispatched_.front();
    dispatched_.pop_front();
  }

  for (auto it = queued_.begin(); it != queued_.end();) {
    if (it->queuedAt + channel_.peerReceiveTimeout() < now) {
      ENGINE_LOG(trace,
                 "logic::base::BlockRequestSchedule(%d)::A task scheduled at %ld has been cancel because of timeout",
                 __LINE__, it->queuedAt);
      bytesPending_ -= it->size;
      it = queued_.erase(it);
    } else {
      ++it;
    }
  }

  if (detectTime_ == 0 && bytesInFlight_ == 0 && bytesPending_ >= detectBudget() && global_.requestDetect(now)) {
    detectTime_ = now + kDetectDuration;
  }

  while (!queued_.empty()) {
    const bool room = detectTime_ != 0 ? bytesInFlight_ < detectBudget() : bytesInFlight_ == 0;
    if (!room) break;
    QueuedTask task = std::move(queued_.front());
    queued_.pop_front();
    global_.onTaskQueued(*task.peer, task.queuedAt, now);
    // An answer to a peer that went away is dropped, yet paid for like one
    // that was sent.
    if (task.peer->session != nullptr && task.peer->session->isConnected())
      sendTask(*task.peer, *task.message, task.size);
    dispatched_.push_back(task.size);
    bytesPending_ -= task.size;
    bytesInFlight_ += task.size;
  }

  if (queued_.empty() && bytesPending_ != 0) {
    reportFailedCheck("onNextSchedule", __LINE__);
    bytesPending_ = 0;
  }

  if (!dispatched_.empty()) {
    nextTaskTime_ = payTime(dispatched_.front(), allowedSpeed()) + std::max(global_.nextDispatchTime, now);
    global_.nextDispatchTime = nextTaskTime_;
  } else {
    nextTaskTime_ = 0;
    if (bytesInFlight_ != 0) {
      reportFailedCheck("onNextSchedule", __LINE__);
      bytesInFlight_ = 0;
    }
  }
  armTimer(now);
}

void BlockRequestSchedule::onSpeedDetect() {
  const int64_t now = core::common::getTimeMicros();
  if (now - detectTime_ > kDetectTolerance || detectTime_ - now > kDetectTolerance) {
    ENGINE_LOG(warning, "logic::base::BlockRequestSchedule(%d)::Unmatch time for speed detect: %ld (now) vs %ld",
               __LINE__, now, detectTime_);
    detectTime_ = 0;
    armTimer(now);
    return;
  }
  const uint32_t oldSpeed = allowedSpeed();
  global_.finishDetect(now);
  detectTime_ = 0;
  const uint32_t newSpeed = allowedSpeed();
  channel_.setRestrictedSendSpeed(newSpeed);
  if (!dispatched_.empty()) {
    const int64_t head = dispatched_.front();
    int64_t base = nextTaskTime_ - payTime(head, oldSpeed);
    if (base <= 0) {
      reportFailedCheck("onSpeedDetect", __LINE__);
      base = now;
    }
    nextTaskTime_ = base + payTime(head, newSpeed);
    ENGINE_LOG(trace, "logic::base::BlockRequestSchedule(%d)::Have ad-hoc adjustion for next task time to %ld ",
               __LINE__, nextTaskTime_);
  }
  armTimer(now);
}

}  // namespace logic::base
