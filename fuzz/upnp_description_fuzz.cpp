// What a UPnP gateway answers over HTTP: its device description and the
// SOAP answers to GetExternalIPAddress and GetGenericPortMappingEntry. The
// first byte picks the reader. Nothing crashes, and a description is taken
// only with an http control URL on the description's own host.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/common/encoding.h"
#include "engine/tools/upnp/upnp_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const std::string location = "http://192.168.1.1:5000/igd/rootDesc.xml";
      tools::upnp::DeviceInfo info;
      std::string serviceType;
      std::string controlUrl;
      if (tools::upnp::parseDeviceDescription(body, location, info, serviceType, controlUrl)) {
        std::string scheme, host, directory, path;
        uint16_t port = 0;
        core::common::parseUrl(controlUrl, scheme, host, port, directory, path, false);
        if (scheme != "http" || host != "192.168.1.1" || serviceType.empty()) std::abort();
      }
      break;
    }
    case 1: {
      std::string ip;
      tools::upnp::parseExternalIpAddress(body, ip);
      break;
    }
    default: {
      tools::upnp::MapInfo entry;
      tools::upnp::parsePortMappingInfo(body, entry);
      break;
    }
  }
  return 0;
}
