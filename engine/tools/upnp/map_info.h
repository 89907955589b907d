#pragma once
// A port-mapping request and its result, passed by value between the
// WebSocket peer manager and the mapping services, and the interface through
// which a service reports.
#include <cstdint>
#include <string>

namespace tools::upnp {

// Result codes of one mapping attempt.
enum MapResult : uint32_t {
  kMapOk = 0,               // the port is mapped (or an equal mapping already exists)
  kMapBadProtocol = 1,      // NAT-PMP: the protocol is neither "tcp" nor "udp"
  kMapNetworkError = 2,     // the search datagram failed; NAT-PMP: no default gateway, a receive error
  kMapNoGateway = 3,        // no gateway answered (UPnP: 10 searches; NAT-PMP: 11 sends, or not NAT-PMP)
  kMapBadAnswer = 4,        // UPnP: a bad search answer, description or entry, or an exchange timed out
  kMapEntriesExhausted = 5, // UPnP: entries 0 to 101 read without the wanted one
  kMapRefused = 6,          // UPnP: "AddPortMapping" refused six times
};

inline constexpr const char* kUpnpDescription = "OZM-UPNP";
inline constexpr const char* kNatPmpDescription = "OZM-NAT-PMP";
inline constexpr const char* kNatPmpDeviceModel = "NAP-PMP-DEVICE";

class MapInfo {
 public:
  virtual ~MapInfo() = default;

  std::string protocol = "TCP";  // "TCP" or "UDP"
  uint16_t internalPort = 0;     // port on this device
  uint16_t externalPort = 0;     // wanted (request) or obtained (result) on the router
  uint32_t leaseDuration = 0;    // seconds asked for
  uint32_t enabled = 0;          // "NewEnabled" of a router's mapping entry
  // Also tells which service produced a result: "OZM-UPNP" or "OZM-NAT-PMP".
  std::string description = kUpnpDescription;
  std::string internalClient;   // this device's LAN address as the router sees it
  std::string externalAddress;  // the router's public address
  uint32_t resultCode = 0;      // written before every report
  std::string deviceModel;      // the router's model name
  std::string specVersion;      // UPnP version of the router's description ("1.0")
};

class MapEventListener {
 public:
  virtual ~MapEventListener() = default;
  // The info is the service's own copy; do not keep a reference to it.
  virtual void onMapCompleted(const MapInfo& info, bool ok) = 0;
};

}  // namespace tools::upnp
