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
struct SubStreamStatus;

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
  // What a real-time stream peer said of its sub-streams and of ours.
  virtual void onProtocolSessionStreamStatus(const std::shared_ptr<Session>& session,
                                             const SubStreamStatus& status) = 0;
};

}  // namespace protocol::base
