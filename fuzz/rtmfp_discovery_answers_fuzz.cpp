// Any bytes as the selector's "/query" answer and as the gather's
// "/heartBeat" answer of RTMFP discovery. Nothing may crash; what an answer
// sets stays within its bounds, and a remote selector never leads the
// engine to this device.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/rtmfp/manager.h"
#include "engine/protocol/rtmfp/manager_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  core::supernode::Context context;
  core::supernode::MetaData meta;
  meta.p2pGroupId = "group";
  // A remote selector: its answers may not name restricted hosts.
  context.selectorServerHost = "198.51.100.7:80";
  protocol::base::Pool pool(environment, context, meta, io, nullptr);
  protocol::rtmfp::Manager manager(io, &pool, nullptr);
  manager.setMaxPeers(3);
  // Not opened: the answers are read without a request or a stack.
  protocol::rtmfp::ManagerImplv1 impl(manager);

  const int32_t selector = impl.parse_selector(input);
  if (selector < -3 || selector > 0) std::abort();
  if (selector == 0) {
    for (const std::string& host : {impl.rtmfpServer(), impl.gatherHost()}) {
      if (!protocol::base::isHostAndPort(host) || protocol::base::isRestrictedHost(host)) std::abort();
    }
  }
  if (selector == -1 && protocol::base::isRestrictedHost(impl.selectorHost())) std::abort();
  if (manager.maxPeers < 1 || manager.maxPeers > protocol::base::Pool::kMaxPeerCount) std::abort();
  if (context.p2pUrgentSize < 1 || context.p2pUrgentSize > protocol::base::Pool::kMaxPeerCount) std::abort();
  if (!(context.p2pFetchRate >= 0.0 && context.p2pFetchRate <= 1.0)) std::abort();

  const int32_t gather = impl.parse_gather(input);
  if (gather < -3 || gather > 0) std::abort();
  const size_t limit = static_cast<size_t>(protocol::rtmfp::Settings::pendingIdsPerPeer()) *
                       static_cast<size_t>(manager.maxPeers);
  if (impl.pendingCount() > limit) std::abort();
  return 0;
}
