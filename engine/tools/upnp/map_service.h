#pragma once
// The port-mapping front the WebSocket peer manager holds: it asks the home
// router to forward a port, trying UPnP first and NAT-PMP when no UPnP
// gateway answered, and reports one result per map to its listener.
//
// Opening ports on the user's router is the application's choice: the engine
// makes a map service only through makeMapService, which gives none unless
// the setting "tools.upnp.enabled" is true (false by default).
//
// MapService and its adapter are held by std::shared_ptr; the listener is not
// owned and hears nothing after stop() or after the service is gone.
// Everything runs on the engine's event-loop thread.
#include <cstdint>
#include <memory>

#include "engine/core/common/asio.h"
#include "engine/tools/upnp/map_info.h"
#include "engine/tools/upnp/natpmp_service.h"
#include "engine/tools/upnp/upnp_service.h"

namespace tools::upnp {

inline constexpr const char* kMappingEnabledKey = "tools.upnp.enabled";

// Tries UPnP, then NAT-PMP after a UPnP search that no gateway answered.
class MapServiceAdpter : public MapEventListener, public std::enable_shared_from_this<MapServiceAdpter> {
 public:
  MapServiceAdpter(boost::asio::io_context& io, MapEventListener* listener,
                   const boost::asio::ip::udp::endpoint& ssdpEndpoint, uint16_t natPmpPort);
  // Stops both services.
  ~MapServiceAdpter() override;
  MapServiceAdpter(const MapServiceAdpter&) = delete;
  MapServiceAdpter& operator=(const MapServiceAdpter&) = delete;

  void map(const MapInfo& info);
  // Final: no report reaches the listener afterwards.
  void stop();
  void onMapCompleted(const MapInfo& info, bool ok) override;

 private:
  MapEventListener* listener_;
  std::shared_ptr<UpnpServiceImpl> upnp_;
  std::shared_ptr<NatPmpServiceImpl> natPmp_;
  bool stopped_ = false;
};

class MapService : public std::enable_shared_from_this<MapService> {
 public:
  // Searches for a UPnP gateway at ssdpEndpoint and asks a NAT-PMP gateway on
  // natPmpPort (the protocols' own values unless a test names its fixtures).
  MapService(boost::asio::io_context& io, MapEventListener* listener,
             const boost::asio::ip::udp::endpoint& ssdpEndpoint = UpnpServiceImpl::defaultSsdpEndpoint(),
             uint16_t natPmpPort = NatPmpServiceImpl::kDefaultPort);
  virtual ~MapService();
  MapService(const MapService&) = delete;
  MapService& operator=(const MapService&) = delete;

  // One attempt at a time: call again only after the report. Virtual so
  // that tests of the service's users can record the calls.
  virtual void map(const MapInfo& info);
  virtual void stop();

  // The setting "tools.upnp.enabled" (false without a configuration).
  static bool enabled();

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<MapServiceAdpter> adapter_;
};

// A map service for the listener when mapping is enabled, else null.
std::shared_ptr<MapService> makeMapService(boost::asio::io_context& io, MapEventListener* listener);

}  // namespace tools::upnp
