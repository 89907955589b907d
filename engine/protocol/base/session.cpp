#include "engine/protocol/base/session.h"

#include <chrono>

#include "engine/protocol/base/manager.h"

namespace protocol::base {

Session::Session(Manager& manager, const std::string& sessionId)
    : id(sessionId),
      manager_(manager.weak_from_this()),
      protocolType_(manager.protocolType()),
      stable_(manager.isStable()) {}

Session::~Session() = default;

void Session::onTimer(int32_t, core::common::EngineTimer*, const boost::system::error_code&) {}

int32_t Session::open() {
  opened = true;
  return 1;
}

int32_t Session::close() {
  opened = false;
  return 1;
}

int32_t Session::send(Message&) { return 0; }

int32_t Session::sendMedia(const MediaBatch&) { return 0; }

int32_t Session::sendStreamControl(const StreamControl&) { return 0; }

int64_t Session::speed() const { return -1; }

int64_t Session::measureSpeed(int64_t, bool) { return -1; }

bool Session::isConnected() const { return connected; }

bool Session::isStable() const {
  if (std::shared_ptr<Manager> owner = manager_.lock()) return owner->isStable();
  return stable_;
}

std::string Session::problem() const { return std::string(); }

void Session::startTimer(int32_t timerType, core::common::EngineTimer& timer, int64_t milliseconds) {
  if (milliseconds <= 0) milliseconds = 1;
  timer.expires_after(std::chrono::milliseconds(milliseconds));
  std::weak_ptr<Session> weak = weak_from_this();
  core::common::EngineTimer* armed = &timer;
  timer.async_wait([weak, armed, timerType](const boost::system::error_code& error) {
    if (std::shared_ptr<Session> self = weak.lock()) self->onTimer(timerType, armed, error);
  });
}

const char* Session::protocolName() const { return protocolTypeName(protocolType_); }

void Session::updateClientType() {
  if (isStable() || clientType != 0) return;
  clientType = Manager::parseClientType(peerInfo.empty() ? description : peerInfo);
}

}  // namespace protocol::base
