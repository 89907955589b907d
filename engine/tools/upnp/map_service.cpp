/*
 * Chains two mapping services behind one listener. The adapter is the listener of both, so their
 * reports meet in its onMapCompleted, which either starts NAT-PMP with the reported info or passes
 * the result on. The outer service only forwards to the adapter, and the factory at the end
 * decides whether a service exists at all. Stopping is one-way: the flag is never cleared, so
 * later maps and reports are dropped.
 */
#include "engine/tools/upnp/map_service.h"

#include <cstring>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"

namespace tools::upnp {

MapServiceAdpter::MapServiceAdpter(boost::asio::io_context& io, MapEventListener* listener,
                                   const boost::asio::ip::udp::endpoint& ssdpEndpoint, uint16_t natPmpPort)
    : listener_(listener),
      upnp_(std::make_shared<UpnpServiceImpl>(io, this, ssdpEndpoint)),
      natPmp_(std::make_shared<NatPmpServiceImpl>(io, this, natPmpPort)) {}

MapServiceAdpter::~MapServiceAdpter() {
  // The services may outlive the adapter while their operations finish: they
  // must never reach it again.
  upnp_->stop();
  natPmp_->stop();
  ENGINE_LOG(trace, "MapServiceAdpter::~MapServiceAdpter(%d)::Memory cleaned", __LINE__);
}

void MapServiceAdpter::map(const MapInfo& info) {
  if (!stopped_) upnp_->map(info);
}

void MapServiceAdpter::stop() {
  // Set before the services are stopped, so that a report made from within their stop would be
  // dropped too.
  stopped_ = true;
  upnp_->stop();
  natPmp_->stop();
}

void MapServiceAdpter::onMapCompleted(const MapInfo& info, bool ok) {
  if (stopped_) return;
  // The description tells the two services apart. Without that test a NAT-PMP report of
  // kMapNoGateway would start NAT-PMP again instead of reaching the listener.
  if (!ok && info.description == kUpnpDescription && info.resultCode == kMapNoGateway) {
    natPmp_->map(info);
    return;
  }
  if (listener_ != nullptr) listener_->onMapCompleted(info, ok);
}

MapService::MapService(boost::asio::io_context& io, MapEventListener* listener,
                       const boost::asio::ip::udp::endpoint& ssdpEndpoint, uint16_t natPmpPort)
    : io_(io), adapter_(std::make_shared<MapServiceAdpter>(io, listener, ssdpEndpoint, natPmpPort)) {}

MapService::~MapService() = default;

void MapService::map(const MapInfo& info) { adapter_->map(info); }

void MapService::stop() { adapter_->stop(); }

bool MapService::enabled() {
  const auto* configure = core::common::GlobalConfigure::instance();
  return configure != nullptr && configure->configuration.get(kMappingEnabledKey).asBool();
}

std::shared_ptr<MapService> makeMapService(boost::asio::io_context& io, MapEventListener* listener) {
  // Callers must expect null here and go on without a mapping.
  if (!MapService::enabled()) return nullptr;
  return std::make_shared<MapService>(io, listener);
}

}  // namespace tools::upnp
