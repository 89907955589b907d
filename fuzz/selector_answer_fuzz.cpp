// A peer-selector answer of any shape is read into a channel's context and
// the environment without crashing, and the values it may set stay within
// their bounds; a redirect never leads to this device from a remote selector.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  core::supernode::Context context;
  core::supernode::MetaData meta;
  protocol::base::Pool pool(environment, context, meta, io, nullptr);

  const bool accepted = pool.parseSelector(input, "198.51.100.7:80");
  if (accepted && pool.selectorResult() == "redirect" && protocol::base::isRestrictedHost(pool.redirectHost()))
    std::abort();
  if (context.p2pMaxPeers < 1 || context.p2pMaxPeers > protocol::base::Pool::kMaxPeerCount) std::abort();
  if (context.p2pUrgentSize < 1 || context.p2pUrgentSize > protocol::base::Pool::kMaxPeerCount) std::abort();
  if (context.heartbeatInterval < 2 || context.heartbeatInterval > protocol::base::Pool::kMaxIntervalSeconds) std::abort();
  if (context.p2pShareRangeInterval < 2) std::abort();

  pool.parseGslb(input);
  json::Value state(json::objectValue);
  context.toJson(state);
  environment.toJson(state);
  return 0;
}
