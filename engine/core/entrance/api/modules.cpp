#include "engine/core/entrance/api/modules.h"

#include <mutex>

#include "engine/logic/base/channel_front.h"
#include "engine/protocol/cdn/manager.h"

namespace core::entrance {

void installModules() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    protocol::cdn::Manager::registerTransport();
    logic::base::ChannelFront::install();
  });
}

}  // namespace core::entrance
