/*
 * Turns the router's texts into plain values and builds the texts sent to it, keeping no state but
 * one constant search message. The results feed one another: processSearchResult splits a search
 * answer, answersGatewaySearch and gatewayLocationAllowed judge that answer and its location, and
 * parseDeviceDescription takes the description with its URL and yields the service type and
 * control URL. That service type is what soapRequestBody puts into a request, and the two SOAP
 * parsers read what comes back. The three XML readers share loadXml, so checkXmlMarkup runs before
 * TinyXML each time.
 */
#include "engine/tools/upnp/upnp_messages.h"

#include <arpa/inet.h>
#include <tinyxml.h>

#include <cstdint>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/http_parser.h"
#include "engine/core/supernode/xml_guard.h"
#include "engine/tools/xml/tinyxml_element.h"

namespace tools::upnp {
namespace {

namespace xml = tinyxml_element;
using core::supernode::percentEncodeControlBytes;

bool startsWithHttp(const std::string& text) { return core::common::compare(text.substr(0, 7).c_str(), "http://", true) == 0; }

// Checks the markup and parses it; false when either fails.
bool loadXml(const std::string& body, TiXmlDocument& document) {
  // This has to come before Parse: TinyXML descends recursively, so very deep nesting has to be
  // turned away before the parser sees it.
  if (!core::supernode::checkXmlMarkup(body)) return false;
  document.Parse(body.c_str());
  return !document.Error();
}

// The first "device" child of the element's "deviceList" with that type.
const TiXmlElement* deviceOfType(const TiXmlElement* parent, const char* type) {
  // A null parent is accepted and gives null, which lets parseDeviceDescription nest two calls and
  // test only the final result.
  const TiXmlElement* list = parent != nullptr ? parent->FirstChildElement("deviceList") : nullptr;
  if (list == nullptr) return nullptr;
  for (const TiXmlElement* device = list->FirstChildElement("device"); device != nullptr;
       device = device->NextSiblingElement("device")) {
    // The type must match exactly, case included, unlike the search answer's type in
    // answersGatewaySearch.
    if (xml::childText(device, "deviceType") == type) return device;
  }
  return nullptr;
}

// The host of a URL, lower-cased.
std::string urlHost(const std::string& url) {
  std::string scheme, host, directory, path;
  uint16_t port = 0;
  core::common::parseUrl(url, scheme, host, port, directory, path, false);
  return core::common::toLowerCopy(host);
}

// "a" + "/" + "b" with exactly one slash between them.
std::string joinPath(const std::string& base, const std::string& reference) {
  const bool baseSlash = !base.empty() && base.back() == '/';
  const bool referenceSlash = !reference.empty() && reference.front() == '/';
  if (baseSlash && referenceSlash) return base + reference.substr(1);
  if (baseSlash || referenceSlash) return base + reference;
  return base + "/" + reference;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The zero byte is appended as a string of its own because a literal converted to std::string
// stops at its terminator.
const std::string& ssdpSearchMessage() {
  static const std::string message =
      std::string("M-SEARCH * HTTP/1.1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMX: 3\r\n"
                  "Man:\"ssdp:discover\"\r\nHOST: 239.255.255.250:1900\r\n\r\n") +
      std::string(1, '\0');
  return message;
}

// Nothing is written to out until the first line has proved to have three parts, so a refused
// answer leaves the caller's earlier values in place.
bool processSearchResult(const std::string& text, SearchAnswer& out) {
  ENGINE_LOG(trace, "tools::upnp::UpnpServiceImpl::processSearchResult(%d)::IGD response %s", __LINE__,
             percentEncodeControlBytes(text).c_str());
  std::vector<std::string> lines;
  core::common::splitToVector(text, lines, '\n');
  if (lines.empty()) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processSearchResult(%d)::headerLines empty ", __LINE__);
    return false;
  }
  std::vector<std::string> parts;
  // The limit of three keeps a reason with spaces in one piece: "HTTP/1.1 404 Not Found" still
  // gives three parts, while "HTTP/1.1 200" gives two and is refused.
  core::common::splitToVector(lines[0], parts, ' ', 3);
  if (parts.size() != 3) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processSearchResult(%d)::split headerLines failed", __LINE__);
    return false;
  }
  // The lines were split at '\n' alone, so the last part of a CRLF line still ends in '\r' when it
  // gets here.
  for (std::string& part : parts) core::common::trim(part);
  out.version = parts[0];
  out.status = parts[1];
  out.reason = parts[2];
  // The caller may reuse one SearchAnswer. Without this, an "st" header from the answer before
  // could make one without it count as a gateway.
  out.headers.clear();
  std::string name;
  std::string value;
  for (const std::string& line : lines) {
    core::supernode::splitHeaderLine(line, name, value);
    // When a header name is repeated, the last value wins.
    out.headers[name] = value;
  }
  return true;
}

// The status is compared as text and the type without regard to case. The lookup of "st" relies on
// the header names having been lower-cased, and an answer without that header does not count.
bool answersGatewaySearch(const SearchAnswer& answer) {
  const auto st = answer.headers.find("st");
  return answer.status == "200" && st != answer.headers.end() &&
         core::common::compare(st->second.c_str(), kGatewayDeviceType, true) == 0;
}

// The checks run from the form of the URL to its address range, and the first that fails sets why.
// On success why is left as the caller passed it.
bool gatewayLocationAllowed(const std::string& location, const std::string& senderAddress, bool allowLoopback,
                            std::string& why) {
  std::string scheme, host, directory, path;
  uint16_t port = 0;
  core::common::parseUrl(location, scheme, host, port, directory, path, false);
  in_addr address{};
  if (scheme != "http" || !startsWithHttp(location)) {
    why = "not an http URL";
  } else if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    // inet_pton takes dotted IPv4 only, so a name such as "router.lan" is refused here and never
    // looked up.
    why = "its host is not an IPv4 address";
  } else if (host != senderAddress) {
    why = "its host is not the sender " + senderAddress;
  } else {
    const uint32_t value = ntohl(address.s_addr);
    const bool isPrivate = (value >> 24) == 10 || (value >> 20) == 0xAC1 || (value >> 16) == 0xC0A8;
    const bool isLinkLocal = (value >> 16) == 0xA9FE;
    const bool isLoopback = (value >> 24) == 127;
    if (isPrivate || isLinkLocal || (isLoopback && allowLoopback)) return true;
    why = "its host is not a private or link-local address";
  }
  return false;
}

// Works down from the root to the gateway, its WAN device, the connection device and a service,
// then composes that service's URL. serviceType and controlUrl are assigned only at the end, but
// deviceInfo is filled on the way and may have changed even when the result is false.
bool parseDeviceDescription(const std::string& body, const std::string& descriptionUrl, DeviceInfo& deviceInfo,
                            std::string& serviceType, std::string& controlUrl) {
  ENGINE_LOG(trace, "tools::upnp::UpnpServiceImpl::parseDeviceDescription(%d)::%s", __LINE__,
             percentEncodeControlBytes(body).c_str());
  TiXmlDocument document;
  if (!loadXml(body, document)) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::parseDeviceDescription(%d)::parse xml failed", __LINE__);
    return false;
  }
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) return false;

  std::string urlBase = xml::childText(root, "URLBase");
  if (!urlBase.empty() && urlBase.back() == '/') urlBase.pop_back();
  if (const TiXmlElement* spec = root->FirstChildElement("specVersion")) {
    deviceInfo.specVersion = xml::childText(spec, "major") + "." + xml::childText(spec, "minor");
  }

  // The gateway, its WAN device and that one's connection device; the first
  // match at each level decides.
  const TiXmlElement* connection = nullptr;
  for (const TiXmlElement* device = root->FirstChildElement("device"); device != nullptr;
       device = device->NextSiblingElement("device")) {
    // Read before the type is tested, so each top-level device overwrites the facts of the one
    // before. When a gateway is found the loop stops, and the facts are the gateway's.
    deviceInfo.friendlyName = xml::childText(device, "friendlyName");
    deviceInfo.modelDescription = xml::childText(device, "modelDescription");
    deviceInfo.modelName = xml::childText(device, "modelName");
    deviceInfo.modelNumber = xml::childText(device, "modelNumber");
    if (xml::childText(device, "deviceType") != kGatewayDeviceType) continue;
    connection = deviceOfType(deviceOfType(device, kWanDeviceType), kWanConnectionDeviceType);
    break;
  }
  if (connection == nullptr) return false;

  const TiXmlElement* services = connection->FirstChildElement("serviceList");
  if (services == nullptr) {
    ENGINE_LOG(info, "tools::upnp::MapServiceImpl::parseDeviceDescription(%d)::parse xml failed cannot find serviceList",
               __LINE__);
    return false;
  }
  const TiXmlElement* service = services->FirstChildElement("service");
  // The first service of either type in document order is taken; IP is not preferred to PPP. If
  // none matches, the loop ends with service null.
  for (; service != nullptr; service = service->NextSiblingElement("service")) {
    const std::string type = xml::childText(service, "serviceType");
    if (type == kWanIpConnectionType || type == kWanPppConnectionType) break;
  }
  if (service == nullptr) {
    ENGINE_LOG(info, "tools::upnp::MapServiceImpl::parseDeviceDescription(%d)::parse xml failed connot find serviceType",
               __LINE__);
    return false;
  }
  const std::string type = xml::childText(service, "serviceType");
  const std::string control = xml::childText(service, "controlURL");
  // Besides refusing a useless description, this guarantees that control.front() below has a
  // character to read.
  if (control.empty()) {
    ENGINE_LOG(info, "tools::upnp::MapServiceImpl::parseDeviceDescription(%d)::parse xml failed control_url empty",
               __LINE__);
    return false;
  }

  std::string composed;
  // An absolute control URL is used as it is, next comes an http URLBase, and the description's
  // own URL is the last resort.
  if (startsWithHttp(control)) {
    composed = control;
  } else if (!urlBase.empty() && startsWithHttp(urlBase)) {
    composed = joinPath(urlBase, control);
  } else {
    std::string scheme, host, directory, path;
    uint16_t port = 0;
    core::common::parseUrl(descriptionUrl, scheme, host, port, directory, path, false);
    if (host.empty()) return false;
    // A location without a port names the HTTP default.
    const std::string origin = core::common::format("http://%s:%d", host.c_str(), port == 0 ? 80 : static_cast<int>(port));
    composed = control.front() == '/' ? origin + control : origin + joinPath(directory, control);
  }
  // The control point must be on the gateway that answered the search.
  if (urlHost(composed) != urlHost(descriptionUrl)) {
    ENGINE_LOG(info, "tools::upnp::MapServiceImpl::parseDeviceDescription(%d)::control url(%s) is not on the host of %s",
               __LINE__, percentEncodeControlBytes(composed).c_str(), percentEncodeControlBytes(descriptionUrl).c_str());
    return false;
  }
  serviceType = type;
  controlUrl = composed;
  return true;
}

// True means that the response element was found; the address is handed over as the text that
// stood there. externalIp is untouched on false.
bool parseExternalIpAddress(const std::string& body, std::string& externalIp) {
  ENGINE_LOG(trace, "tools::upnp::UpnpServiceImpl::parseExternalIpAddress(%d)::%s", __LINE__,
             percentEncodeControlBytes(body).c_str());
  TiXmlDocument document;
  if (!loadXml(body, document)) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::parseExternalIpAddress(%d)::parse xml failed", __LINE__);
    return false;
  }
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::parseExternalIpAddress(%d)::get xml root failed", __LINE__);
    return false;
  }
  std::vector<const TiXmlElement*> found;
  // The response sits inside the SOAP envelope and body, so it is searched for below the root. The
  // "u:" prefix is part of the name looked for, and the first match is used.
  xml::findElements(root, "u:GetExternalIPAddressResponse", found);
  if (found.empty()) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::parseExternalIpAddress(%d)::get node u:GetExternalIPAddressResponse failed",
               __LINE__);
    return false;
  }
  externalIp = xml::childText(found.front(), "NewExternalIPAddress");
  return true;
}

// Overwrites only the fields read below, and only once the response element is found. Others in
// MapInfo, such as externalAddress and resultCode, keep the caller's values.
bool parsePortMappingInfo(const std::string& body, MapInfo& entry) {
  ENGINE_LOG(trace, "tools::upnp::UpnpServiceImpl::parsePortMappingInfo(%d)::%s", __LINE__,
             percentEncodeControlBytes(body).c_str());
  TiXmlDocument document;
  if (!loadXml(body, document)) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::parsePortMappingInfo(%d)::parse xml failed", __LINE__);
    return false;
  }
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::parsePortMappingInfo(%d)::get xml root failed", __LINE__);
    return false;
  }
  std::vector<const TiXmlElement*> found;
  xml::findElements(root, "u:GetGenericPortMappingEntryResponse", found);
  if (found.empty()) {
    ENGINE_LOG(info,
               "tools::upnp::UpnpServiceImpl::parsePortMappingInfo(%d)::get node u:GetGenericPortMappingEntryResponse "
               "failed",
               __LINE__);
    return false;
  }
  const TiXmlElement* answer = found.front();
  entry.description = xml::childText(answer, "NewPortMappingDescription");
  entry.externalPort = static_cast<uint16_t>(xml::get_numeric(answer, "NewExternalPort", 0));
  entry.internalPort = static_cast<uint16_t>(xml::get_numeric(answer, "NewInternalPort", 0));
  entry.protocol = xml::childText(answer, "NewProtocol");
  entry.internalClient = xml::childText(answer, "NewInternalClient");
  entry.enabled = static_cast<uint32_t>(xml::get_numeric(answer, "NewEnabled", 0));
  entry.leaseDuration = static_cast<uint32_t>(xml::get_numeric(answer, "NewLeaseDuration", 0));
  return true;
}

// The action names both the opening and the closing element, with the service type as its
// namespace. arguments goes in unchanged, so it must already be well-formed XML elements, and a
// line break after them is up to the caller.
std::string soapRequestBody(const std::string& action, const std::string& serviceType, const std::string& arguments) {
  return core::common::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
      "<s:Body>\r\n<u:%s xmlns:u=\"%s\">\r\n%s</u:%s>\r\n</s:Body>\r\n</s:Envelope>\r\n",
      action.c_str(), serviceType.c_str(), arguments.c_str(), action.c_str());
}

}  // namespace tools::upnp
