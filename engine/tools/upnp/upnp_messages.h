#pragma once
// What the UPnP port mapping sends to and reads from the home router, as pure
// functions over texts: the SSDP search and its answer, the device
// description, the SOAP requests and their answers. The gateway mapping
// calls them; tests and fuzz targets drive them directly. Every XML text is
// checked for nesting before TinyXML reads it.
#include <map>
#include <string>

#include "engine/tools/upnp/map_info.h"

namespace tools::upnp {

inline constexpr const char* kGatewayDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr const char* kWanDeviceType = "urn:schemas-upnp-org:device:WANDevice:1";
inline constexpr const char* kWanConnectionDeviceType = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
inline constexpr const char* kWanIpConnectionType = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* kWanPppConnectionType = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// The search datagram: the M-SEARCH text and one zero byte, 137 bytes.
const std::string& ssdpSearchMessage();

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  std::string specVersion;
  std::string friendlyName;
  std::string modelDescription;
  std::string modelName;
  std::string modelNumber;
};

struct SearchAnswer {
  std::string version;  // the first line's three parts
  std::string status;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
};

// Splits a search answer into its first line's three parts and its header
// lines; false (logged) when there is no line or the first line does not
// have exactly three parts.
bool processSearchResult(const std::string& text, SearchAnswer& out);
// Whether an answer may name the gateway: status 200 and the searched type.
bool answersGatewaySearch(const SearchAnswer& answer);
// Whether the "location" of an answer from senderAddress (dotted) may be
// fetched: an http URL whose host is the sender's address itself, private
// (10/8, 172.16/12, 192.168/16) or link-local (169.254/16), or loopback when
// allowLoopback. Otherwise why tells what was refused.
bool gatewayLocationAllowed(const std::string& location, const std::string& senderAddress, bool allowLoopback,
                            std::string& why);

// Reads the gateway's description fetched from descriptionUrl: its device
// facts, the WAN connection service type and that service's absolute control
// URL, which must lie on the description's host. False (logged) when the
// description does not lead to such a service.
bool parseDeviceDescription(const std::string& body, const std::string& descriptionUrl, DeviceInfo& deviceInfo,
                            std::string& serviceType, std::string& controlUrl);
// "NewExternalIPAddress" of a "u:GetExternalIPAddressResponse".
bool parseExternalIpAddress(const std::string& body, std::string& externalIp);
// The New* fields of a "u:GetGenericPortMappingEntryResponse".
bool parsePortMappingInfo(const std::string& body, MapInfo& entry);

// The SOAP envelope of one action of the service type.
std::string soapRequestBody(const std::string& action, const std::string& serviceType, const std::string& arguments);

}  // namespace tools::upnp
