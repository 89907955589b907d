#pragma once
// A transport manager: one per transport kind in a channel's pool (content
// delivery, RTMFP peers, WebSocket peers). It owns its sessions and reports
// through the channel's EventListener. Managers are held by std::shared_ptr
// in the pool's list; their timers reach them through a weak reference and
// do nothing once the manager is gone. Event-loop thread only.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/core/common/kinds.h"
#include "engine/core/common/timer.h"

namespace protocol::base {

class EventListener;
class Pool;
class Session;

// Protocol types of managers (and of their sessions), and their names.
using core::common::kProtocolCdn;
using core::common::kProtocolLocalCache;
using core::common::kProtocolReserved;
using core::common::kProtocolRtmfp;
using core::common::kProtocolWebrtc;
using core::common::kProtocolWebsocket;
using core::common::ProtocolType;
using core::common::protocolTypeName;

// Client types: what kind of device a peer is.
enum ClientType : int32_t {
  kClientUnknown = 0,
  kClientComputer = 1,
  kClientTelevision = 2,
  kClientSetTopBox = 3,
  kClientMobile = 4,
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // The pool and the listener are not owned.
  Manager(boost::asio::io_context& io, Pool* pool, EventListener* listener, ProtocolType protocolType);
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A timer armed with startTimer fired (error 0) or was cancelled.
  virtual void onTimer(int32_t timerType, core::common::EngineTimer* timer, const boost::system::error_code& error);
  virtual void setMaxPeers(int32_t count);
  // True for content delivery: its sessions are stable sources.
  virtual bool isStable() const;
  // 1 on success.
  virtual int32_t open() = 0;
  virtual int32_t close() = 0;

  // Arms the timer to fire after milliseconds (0 or less: 1 ms) and call
  // onTimer through the weak self reference. Arming cancels the previous
  // wait, which reports a non-zero error code.
  void startTimer(int32_t timerType, core::common::EngineTimer& timer, int64_t milliseconds);

  // The device kind of a peer's platform text (the part before the first
  // "/"): "un" and "pc" 1, "tv" 2, "box" 3, "mp" 4 (ignoring case); an empty
  // part 0; otherwise by the first letter: C or T 3, S or X 2, anything else 4.
  static int32_t parseClientType(const std::string& text);

  ProtocolType protocolType() const { return protocolType_; }
  boost::asio::io_context& io() { return io_; }
  Pool* pool() const { return pool_; }
  EventListener* listener() const { return listener_; }
  std::list<std::shared_ptr<Session>>& sessions() { return sessions_; }
  const std::list<std::shared_ptr<Session>>& sessions() const { return sessions_; }

  int32_t state = 0;     // a transport keeps its open state here
  int32_t maxPeers = 20;
  std::string peerId;    // this engine's id on the transport
  std::string extraText1;  // kept for the transports
  std::string extraText2;

 protected:
  boost::asio::io_context& io_;
  Pool* pool_;
  EventListener* listener_;
  std::list<std::shared_ptr<Session>> sessions_;
  const ProtocolType protocolType_;
};

}  // namespace protocol::base
