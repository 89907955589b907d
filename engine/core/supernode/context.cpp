#include "engine/core/supernode/context.h"

#include <utility>
#include <vector>

#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"

namespace core::supernode {

void Context::loadPlayParams(const Url& url, const Enviroment& environment) {
  playUrl = url;
  moduleVersion = Enviroment::moduleVersionText();

  // These six always leave an entry in the query, empty when it was missing.
  std::map<std::string, std::string>& query = playUrl.query;
  deviceType = core::common::toUpperCopy(query["hwtype"]);
  osType = query["ostype"];
  termid = core::common::toInt(query["termid"], 1);
  platid = query["platid"];
  splatid = query["splatid"];
  vtype = query["vtype"];
  const auto optional = [&query](const char* key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  streamId = optional("stream_id");
  uuid = optional("uuid");
  ch = optional("ch");

  liveStorageMemoryOnly = environment.liveStorageMemoryOnly;
  vodStorageMemoryOnly = environment.vodStorageMemoryOnly;
  if (!environment.deviceType.empty()) deviceType = environment.deviceType;
  if (!environment.osType.empty()) osType = environment.osType;
  if (environment.specialPlayerTimeOffset != 0) specialPlayerTimeOffset = environment.specialPlayerTimeOffset;
  if (environment.specialPlayerTimeLimit != 0) specialPlayerTimeLimit = environment.specialPlayerTimeLimit;
  if (environment.downloadSpeedRatio > 0) downloadSpeedRatio = environment.downloadSpeedRatio;

  productParams.clear();
  p1 = optional("p1");
  p2 = optional("p2");
  p3 = optional("p3");
  if (!p1.empty() || !p2.empty() || !p3.empty()) {
    productParams = core::common::format("p1=%s&p2=%s&p3=%s", core::common::urlEscape(p1).c_str(),
                                         core::common::urlEscape(p2).c_str(), core::common::urlEscape(p3).c_str());
  }
}

void Context::loadCdnOptions(const json::Value& params, const json::Value& options,
                             const std::map<std::string, std::string>& headers) {
  if (options.isMember("cdnMultiRequest")) cdnMultiRequest = options.get("cdnMultiRequest").asBool();
  if (params.isMember("debug")) debug = params.get("debug").asBool();
  if (params.isMember("mcdn")) cdnMultiRequest = params.get("mcdn").asBool();
  if (params.isMember("ccdn")) cdnMultiMaxHost = params.get("ccdn").asBool() ? 1 : 0;
  if (params.isMember("dsratio")) downloadSpeedRatio = params.get("dsratio").asDouble();
  if (userAgent.empty()) {
    auto it = headers.find("user-agent");
    if (it != headers.end()) userAgent = it->second;
  }
}

void Context::loadGslbResponse(json::Value answer, bool keepNodeList) {
  json::Value keptNodes;
  if (keepNodeList && gslbData.isMember("nodelist")) keptNodes = std::move(gslbData["nodelist"]);
  gslbData = std::move(answer);
  if (!keptNodes.isNull()) gslbData["nodelist"] = std::move(keptNodes);

  geo = gslbData.get("geo").asString();
  geoName = gslbData.get("desc").asString();
  clientIp = gslbData.get("remote").asString();

  std::vector<std::string> parts;
  core::common::splitToVector(geo, parts, '.');
  if (!parts.empty()) {
    country = parts[0];
    core::common::trim(country);
    countryCode = 0;
    if (country.size() == 1) {
      countryCode = static_cast<unsigned char>(country[0]);
    } else if (country.size() >= 2) {
      countryCode = static_cast<unsigned char>(country[0]) * 256u + static_cast<unsigned char>(country[1]);
    }
  }
  if (parts.size() > 1) province = core::common::toInt(parts[1], 0);
  if (parts.size() > 2) city = core::common::toInt(parts[2], 0);
  if (parts.size() > 3) isp = core::common::toInt(parts[3], 0);
}

bool Context::checkPlayerType() const {
  if (specialPlayerTimeOffset > 0 && specialPlayerTimeLimit > 0) return true;
  for (const char* own : kOwnSetTopBoxTypes)
    if (core::common::compare(deviceType, own, true) == 0) return false;
  return true;
}

void Context::resetServerState() {
  p2pPeerId.clear();
  p2pRtmfpPeerId.clear();
  p2pWebsocketPeerId.clear();
  p2pWebrtcPeerId.clear();
  selectorServerHost.clear();
  gatherServerHost.clear();
  rtmfpServerHost.clear();
  trackerServerHost.clear();
  selectorConnectedTime = 0;
  rtmfpServerConnectedTime = 0;
  gatherServerConnectedTime = 0;
  trackerServerConnectedTime = 0;
}

void Context::toJson(json::Value& out) const {
  out["deviceType"] = deviceType;
  out["osType"] = osType;
  out["userAgent"] = userAgent;
  out["statReportInterval"] = statReportInterval;
  out["specialPlayerTimeOffset"] = specialPlayerTimeOffset;
  out["specialPlayerTimeLimit"] = specialPlayerTimeLimit;
  out["liveStorageMemoryOnly"] = liveStorageMemoryOnly;
  out["vodStorageMemoryOnly"] = vodStorageMemoryOnly;
  out["geo"] = geo;
  out["geoName"] = geoName;
  out["clientIp"] = clientIp;
  out["gslbServerIp"] = gslbServerIp;
  out["metaServerIp"] = metaServerIp;
  out["p2pFetchRate"] = p2pFetchRate;
  out["p2pMaxPeers"] = p2pMaxPeers;
  out["p2pUrgentSize"] = p2pUrgentSize;
  out["p2pUploadEnabled"] = p2pUploadEnabled;
  out["p2pUploadLimit"] = p2pUploadLimit;
  out["p2pUploadThrottleInit"] = p2pUploadThrottleInit;
  out["p2pUploadThrottleAverage"] = p2pUploadThrottleAverage;
  out["p2pUploadMaxReserved"] = p2pUploadMaxReserved;
  out["p2pUrgentUploadEnabled"] = p2pUrgentUploadEnabled;
  out["p2pPeerId"] = p2pPeerId;
  out["p2pRtmfpPeerId"] = p2pRtmfpPeerId;
  out["p2pWebsocketPeerId"] = p2pWebsocketPeerId;
  out["p2pWebrtcPeerId"] = p2pWebrtcPeerId;
  out["p2pShareRangeInterval"] = p2pShareRangeInterval;
  out["p2pMaxParallelRequestPieces"] = p2pMaxParallelRequestPieces;
  out["p2pMaxUrgentRequestPieces"] = p2pMaxUrgentRequestPieces;
  out["cdnSlowThresholdRate"] = cdnSlowThresholdRate;
  out["cdnDisabled"] = cdnDisabled;
  out["cdnMultiRequest"] = cdnMultiRequest;
  out["cdnMultiMaxHost"] = cdnMultiMaxHost;
  out["cdnStartTime"] = cdnStartTime;
  out["playingPosition"] = playingPosition;
  out["downloadSpeedRatio"] = downloadSpeedRatio;
  out["protocolCdnDisabled"] = protocolCdnDisabled;
  out["protocolRtmfpDisabled"] = protocolRtmfpDisabled;
  out["protocolWebsocketDisabled"] = protocolWebsocketDisabled;
  out["protocolWebrtcDisabled"] = protocolWebrtcDisabled;
  out["selectorServerHost"] = selectorServerHost;
  out["gatherServerHost"] = gatherServerHost;
  out["rtmfpServerHost"] = rtmfpServerHost;
  out["trackerServerHost"] = trackerServerHost;
  out["selectorConnectedTime"] = selectorConnectedTime;
  out["rtmfpServerConnectedTime"] = rtmfpServerConnectedTime;
  out["gatherServerConnectedTime"] = gatherServerConnectedTime;
  out["trackerServerConnectedTime"] = trackerServerConnectedTime;
  out["cdnTotalNodeCount"] = cdnTotalNodeCount;
  out["rtmfpTotalNodeCount"] = rtmfpTotalNodeCount;
  out["websocketTotalNodeCount"] = websocketTotalNodeCount;
  out["webrtcTotalNodeCount"] = webrtcTotalNodeCount;
  out["upnpMapCompleteTime"] = upnpMapCompleteTime;
  out["upnpMapSuccess"] = upnpMapSuccess;
  out["upnpMappedInPort"] = upnpMappedInPort;
  out["upnpMappedOutPort"] = upnpMappedOutPort;
  out["upnpMappedAddress"] = upnpMappedAddress;
}

}  // namespace core::supernode
