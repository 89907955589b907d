#pragma once
// The one RTMFP stack of the process, driven from the engine's event loop.
//
// RtmfpStackCore owns the stack, is its log sink (the stack's lines become
// engine trace lines "protocol::rtmfp::rtmfpstack::..."; its fatal lines use
// the engine's fatal level, which never ends the process) and polls it: the
// stack's own run loop is never used. A poll step is posted again at once
// after a step that did work, and after idle waits of 0, 5, 10, 15, 20, 20 ...
// ms (engine clock) while there is none. Work the engine hands the stack (a
// message to a peer) waits in the stack's task queue for the next step, so
// the engine wakes the loop then: an idle wait is cut short and the step runs
// at once. Every pending step holds the core,
// so the core lives while its loop runs; the loop ends once a stop was
// requested and a poll reports it.
//
// RtmfpStackHolder is the handle the managers keep. The process has at most
// one live holder (acquireStackHolder, behind ManagerImpl::getStack); when the
// last manager drops it, its destruction asks the stack to stop, and the next
// acquire builds a new holder, core and stack.
//
// When the engine's configuration exists, "protocol.allowLoopbackPeers" also
// decides whether the stack follows redirects to loopback addresses.
// Event-loop thread only, except that the process-wide holder reference is
// guarded by a mutex.
#include <cstdint>
#include <memory>

#include "engine/core/common/timer.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"

namespace protocol::rtmfp {

class RtmfpStackCore : public std::enable_shared_from_this<RtmfpStackCore>, public rtmfplib::simple_sink {
 public:
  using StackDeleter = void (*)(rtmfplib::rtmfpstack*);
  static constexpr int kIdleSteps = 5;
  static constexpr int64_t kIdleWaitMillis[kIdleSteps] = {0, 5, 10, 15, 20};

  // Creates a stack (version 1, variant 1, kind 0); logs an error and stays
  // without one when that fails.
  explicit RtmfpStackCore(boost::asio::io_context& io);
  // Polls a stack made elsewhere (tests), given up through the deleter.
  RtmfpStackCore(boost::asio::io_context& io, rtmfplib::rtmfpstack* stack, StackDeleter deleter);
  ~RtmfpStackCore() override;
  RtmfpStackCore(const RtmfpStackCore&) = delete;
  RtmfpStackCore& operator=(const RtmfpStackCore&) = delete;

  // Levels 0 to 3 at trace, 4 at fatal, others dropped.
  void log(int level, const char* text, int length) override;
  // One poll step at the idle index (0 to 4).
  void poll(int idleIndex);
  // The engine queued work for the stack: when the loop sits in an idle
  // wait, the wait ends and a step runs at once; otherwise nothing changes.
  void wake();

  rtmfplib::rtmfpstack* stack() const { return stack_.get(); }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context& io_;
  core::common::EngineTimer timer_;
  // Counts idle waits; a wait whose number is no longer current was cut
  // short by wake and its expiry does nothing.
  uint64_t waitNumber_ = 0;
  bool idleWaiting_ = false;
  std::unique_ptr<rtmfplib::rtmfpstack, StackDeleter> stack_;
};

class RtmfpStackHolder {
 public:
  explicit RtmfpStackHolder(boost::asio::io_context& io);
  explicit RtmfpStackHolder(std::shared_ptr<RtmfpStackCore> core);
  // Asks the stack, when there is one, to stop.
  ~RtmfpStackHolder();
  RtmfpStackHolder(const RtmfpStackHolder&) = delete;
  RtmfpStackHolder& operator=(const RtmfpStackHolder&) = delete;

  RtmfpStackCore& core() { return *core_; }
  rtmfplib::rtmfpstack* stack() const { return core_->stack(); }

 private:
  std::shared_ptr<RtmfpStackCore> core_;
};

// A holder of a new stack whose loop runs at once (when the stack could be
// made), apart from the process's: a second engine in one process (tests).
std::shared_ptr<RtmfpStackHolder> makeStackHolder(boost::asio::io_context& io);
// The process's holder: the live one, or a new one from makeStackHolder.
std::shared_ptr<RtmfpStackHolder> acquireStackHolder(boost::asio::io_context& io);

}  // namespace protocol::rtmfp
