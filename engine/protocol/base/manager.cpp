#include "engine/protocol/base/manager.h"

#include <chrono>

#include "engine/core/common/text.h"
#include "engine/protocol/base/session.h"

namespace protocol::base {

Manager::Manager(boost::asio::io_context& io, Pool* pool, EventListener* listener, ProtocolType protocolType)
    : io_(io), pool_(pool), listener_(listener), protocolType_(protocolType) {}

Manager::~Manager() = default;

void Manager::onTimer(int32_t, core::common::EngineTimer*, const boost::system::error_code&) {}

void Manager::setMaxPeers(int32_t count) { maxPeers = count; }

bool Manager::isStable() const { return protocolType_ == kProtocolCdn; }

void Manager::startTimer(int32_t timerType, core::common::EngineTimer& timer, int64_t milliseconds) {
  if (milliseconds <= 0) milliseconds = 1;
  timer.expires_after(std::chrono::milliseconds(milliseconds));
  std::weak_ptr<Manager> weak = weak_from_this();
  core::common::EngineTimer* armed = &timer;
  timer.async_wait([weak, armed, timerType](const boost::system::error_code& error) {
    // The timer belongs to the manager: once the manager is gone it is too.
    if (std::shared_ptr<Manager> self = weak.lock()) self->onTimer(timerType, armed, error);
  });
}

int32_t Manager::parseClientType(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string part = slash == std::string::npos ? text : text.substr(0, slash);
  static const struct {
    const char* name;
    int32_t type;
  } kNames[] = {{"un", kClientComputer}, {"pc", kClientComputer}, {"tv", kClientTelevision},
                {"box", kClientSetTopBox}, {"mp", kClientMobile}};
  for (const auto& entry : kNames) {
    if (core::common::compare(part.c_str(), entry.name, true) == 0) return entry.type;
  }
  if (part.empty()) return kClientUnknown;
  switch (part[0]) {
    case 'C':
    case 'T':
    case 'c':
    case 't':
      return kClientSetTopBox;
    case 'S':
    case 'X':
    case 's':
    case 'x':
      return kClientTelevision;
    default:
      return kClientMobile;
  }
}

}  // namespace protocol::base
