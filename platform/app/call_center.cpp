/*
 * Fans a raised call event out to the call centres alive at that moment: constructors and
 * destructors keep a process-wide set, and each centre's queue runs its handler.
 */
#include "platform/app/call_center.h"

#include <set>

namespace platform {
namespace {

std::mutex callCentersMutex;
std::set<CallCenter*>& liveCallCenters() {
  static auto* centers = new std::set<CallCenter*>();
  return *centers;
}

}  // namespace

CallCenter::CallCenter() {
  std::lock_guard<std::mutex> lock(callCentersMutex);
  liveCallCenters().insert(this);
}

CallCenter::~CallCenter() {
  std::lock_guard<std::mutex> lock(callCentersMutex);
  liveCallCenters().erase(this);
}

void CallCenter::setCallEventHandler(CallEventHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void CallCenter::deliver(const Call& call) {
  queue_.async([this, call] {
    // Copied under mutex_ but called after its release, so a handler may itself call
    // setCallEventHandler() without deadlock.
    CallEventHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(call);
  });
}

void CallCenter::raiseCallEventForTesting(CallState state, const std::string& callID) {
  // Held across the loop: a destructor waits for it, so no centre goes away before its deliver()
  // returns.
  std::lock_guard<std::mutex> lock(callCentersMutex);
  for (CallCenter* center : liveCallCenters()) center->deliver(Call{callID, state});
}

}  // namespace platform
