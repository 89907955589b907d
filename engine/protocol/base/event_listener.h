#pragma once
// The callbacks through which a channel's transport pool, managers and
// sessions report to the channel. The channel implements it; every call comes
// on the engine's event-loop thread.
#include <cstdint>
#include <memory>

namespace protocol::base {

class Manager;
class Session;
class Message;

class EventListener {
 public:
  virtual ~EventListener() = default;

  // The peer selector answered; 0 = success.
  virtual void onSelectorOpen(int32_t code) = 0;
  // A manager finished opening (0) or failed (another code).
  virtual void onProtocolManagerOpen(const std::shared_ptr<Manager>& manager, int32_t code) = 0;
  // A manager closed; its sessions are gone.
  virtual void onProtocolManagerClose(const std::shared_ptr<Manager>& manager) = 0;
  // The session can take requests.
  virtual void onProtocolSessionOpen(const std::shared_ptr<Session>& session) = 0;
  // The session is gone.
  virtual void onProtocolSessionClose(const std::shared_ptr<Session>& session) = 0;
  // Ranges, requests and/or responses arrived. The message is not kept.
  virtual void onProtocolSessionMessage(const std::shared_ptr<Session>& session, Message& message) = 0;
  // Sub-stream status of a real-time stream source or peer.
  virtual void onProtocolSessionStreamStatus(const std::shared_ptr<Session>& session, int32_t status) = 0;
};

}  // namespace protocol::base
