#pragma once
// The telephony call centre: tells its owner of every telephone call event
// (a call dialled, coming in, connected or ended). The event handler runs on
// a queue of the call centre's own, never on the main loop: owners that
// touch the user interface hop to the main loop themselves.
//
// No telephony exists on this machine: a test raises a call event with
// raiseCallEventForTesting(), which reaches every call centre alive.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runloop/dispatch_queue.h"

namespace platform {

enum class CallState { Dialing, Incoming, Connected, Disconnected };

struct Call {
  std::string callID;
  CallState callState = CallState::Incoming;
};

class CallCenter {
 public:
  static inline const char* const kQueueLabel = "platform.telephony.callcenter";

  CallCenter();
  ~CallCenter();
  CallCenter(const CallCenter&) = delete;
  CallCenter& operator=(const CallCenter&) = delete;

  using CallEventHandler = std::function<void(const Call&)>;
  void setCallEventHandler(CallEventHandler handler);

  // A call event with that state for every call centre alive; each handler
  // runs on its centre's queue. Thread-safe.
  static void raiseCallEventForTesting(CallState state, const std::string& callID = "call-1");

 private:
  void deliver(const Call& call);

  std::mutex mutex_;
  CallEventHandler handler_;
  // Last, so it finishes its queued events before the handler goes.
  DispatchQueue queue_{kQueueLabel};
};

}  // namespace platform
