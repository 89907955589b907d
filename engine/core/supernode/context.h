#pragma once
// Everything one channel knows about its request and its network situation:
// the play URL and its parameters, the device and application identity sent
// to the services, the geography and client address the load-balancing
// service reported, the peer-to-peer and content-delivery tuning values (the
// engine's defaults, which the peer-selector answer overrides), the protocol
// switches, the service servers in use with their connect times, node counts
// and the home-router port-mapping result.
//
// A plain record: the channel, its transport pool, managers and sessions read
// and write the fields directly; the operations below fill it. Used only on
// the engine's event-loop thread.
#include <cstdint>
#include <map>
#include <string>

#include "engine/core/supernode/url.h"
#include "engine/json/value.h"

namespace core::supernode {

class Enviroment;

class Context {
 public:
  Context() = default;
  virtual ~Context() = default;

  // Takes the play URL and its query (see the .cpp for the order). Missing
  // "hwtype", "ostype", "termid", "platid", "splatid" and "vtype" entries are
  // added to playUrl.query with empty values.
  void loadPlayParams(const Url& url, const Enviroment& environment);
  // Reads "cdnMultiRequest" from the options and "debug", "mcdn", "ccdn",
  // "dsratio" from the play parameters, and the "user-agent" request header
  // (lower-case key) while userAgent is empty.
  void loadCdnOptions(const json::Value& params, const json::Value& options,
                      const std::map<std::string, std::string>& headers);
  // Stores a load-balancing answer (taken over, never copied: callers move
  // it in) and reads its geography ("geo" such as "CN.1.1.1", "desc",
  // "remote"). With keepNodeList, the "nodelist" of the answer stored before
  // replaces the new answer's.
  void loadGslbResponse(json::Value answer, bool keepNodeList);
  // True when both special player times are above 0; otherwise false only
  // for the device types of the maker's own set-top boxes.
  bool checkPlayerType() const;
  // Clears the four peer ids, the four server hosts and their connected times.
  void resetServerState();
  // Adds one member per dump name below.
  void toJson(json::Value& out) const;

  // The device types checkPlayerType answers false for (compared ignoring
  // case).
  static constexpr const char* kOwnSetTopBoxTypes[2] = {"OZMBOX", "OZMTV"};

  Url playUrl;
  json::Value gslbData;       // the stored load-balancing answer
  json::Value selectorValue;  // "value" of the last peer-selector answer
  bool debug = false;
  std::string streamId;
  std::string moduleVersion;  // "OZM-0.9.76"; the selector query's version
  std::string deviceType;     // "deviceType"
  std::string osType;         // "osType"
  std::string selectorType;   // "liv", "vod" or "stream"
  std::string platid;
  std::string splatid;
  std::string vtype;
  std::string metaType = "vm3u8";
  std::string uuid;
  std::string ch;
  std::string userAgent;  // "userAgent"
  std::string p1;
  std::string p2;
  std::string p3;
  std::string productParams;  // "p1=..&p2=..&p3=.." or empty
  int32_t termid = 1;
  int32_t statReportInterval = 60;      // "statReportInterval"
  int32_t specialPlayerTimeOffset = 0;  // "specialPlayerTimeOffset"
  int32_t specialPlayerTimeLimit = 0;   // "specialPlayerTimeLimit"
  bool liveStorageMemoryOnly = false;   // "liveStorageMemoryOnly"
  bool vodStorageMemoryOnly = false;    // "vodStorageMemoryOnly"
  int32_t isp = 0;
  uint32_t countryCode = 0;  // first character * 256 + second
  int32_t province = 0;
  int32_t city = 0;
  int32_t area = 0;  // never filled; sent as area in selector queries
  std::string country;
  std::string geo;           // "geo"
  std::string geoName;       // "geoName"
  std::string clientIp;      // "clientIp"
  std::string gslbServerIp;  // "gslbServerIp"
  std::string metaServerIp;  // "metaServerIp"
  // The RTMFP transport uses its second manager implementation above 1.
  int32_t rtmfpManagerVersion = 1;
  double p2pFetchRate = 0.1;  // "p2pFetchRate"
  int32_t p2pMaxPeers = 10;   // "p2pMaxPeers"
  int32_t p2pUrgentSize = 10; // "p2pUrgentSize"
  // Tuning values nothing reads yet.
  int32_t tuningValueB = 10;
  bool tuningSwitchC = true;
  bool p2pUploadEnabled = true;                // "p2pUploadEnabled"
  bool p2pUploadLimit = false;                 // "p2pUploadLimit"
  int32_t p2pUploadThrottleInit = 50000;       // "p2pUploadThrottleInit"
  int32_t p2pUploadThrottleAverage = 120000;   // "p2pUploadThrottleAverage"
  int32_t p2pUploadMaxReserved = 30000;        // "p2pUploadMaxReserved"
  bool p2pUrgentUploadEnabled = false;         // "p2pUrgentUploadEnabled"
  std::string p2pPeerId;                       // "p2pPeerId"
  std::string p2pRtmfpPeerId;                  // "p2pRtmfpPeerId"
  std::string p2pWebsocketPeerId;              // "p2pWebsocketPeerId"
  std::string p2pWebrtcPeerId;                 // "p2pWebrtcPeerId"
  int32_t tuningValueD = 5;
  int32_t heartbeatInterval = 30;              // seconds; the selector's "hbInterval"
  int32_t p2pShareRangeInterval = 5;           // "p2pShareRangeInterval"
  int32_t p2pMaxParallelRequestPieces = 20;    // "p2pMaxParallelRequestPieces"
  int32_t p2pMaxUrgentRequestPieces = 1;       // "p2pMaxUrgentRequestPieces"
  double cdnSlowThresholdRate = 1.0;           // "cdnSlowThresholdRate"
  bool cdnDisabled = false;                    // "cdnDisabled"
  bool cdnMultiRequest = true;                 // "cdnMultiRequest"
  int32_t cdnMultiMaxHost = 3;                 // "cdnMultiMaxHost"
  int32_t cdnStartTime = 0;                    // "cdnStartTime"
  int32_t playingPosition = 0;                 // "playingPosition"
  double downloadSpeedRatio = -1.0;            // "downloadSpeedRatio"
  bool protocolCdnDisabled = false;            // "protocolCdnDisabled"
  bool protocolRtmfpDisabled = false;          // "protocolRtmfpDisabled"
  bool protocolWebsocketDisabled = false;      // "protocolWebsocketDisabled"
  bool protocolWebrtcDisabled = false;         // "protocolWebrtcDisabled"
  std::string selectorServerHost;              // "selectorServerHost"
  std::string gatherServerHost;                // "gatherServerHost"
  std::string rtmfpServerHost;                 // "rtmfpServerHost"
  std::string trackerServerHost;               // "trackerServerHost"
  int64_t selectorConnectedTime = 0;           // "selectorConnectedTime"
  int64_t rtmfpServerConnectedTime = 0;        // "rtmfpServerConnectedTime"
  int64_t gatherServerConnectedTime = 0;       // "gatherServerConnectedTime"
  int64_t trackerServerConnectedTime = 0;      // "trackerServerConnectedTime"
  int32_t cdnTotalNodeCount = 0;               // "cdnTotalNodeCount"
  int32_t rtmfpTotalNodeCount = 0;             // "rtmfpTotalNodeCount"
  int32_t websocketTotalNodeCount = 0;         // "websocketTotalNodeCount"
  int32_t webrtcTotalNodeCount = 0;            // "webrtcTotalNodeCount"
  int64_t upnpMapCompleteTime = 0;             // "upnpMapCompleteTime"
  bool upnpMapSuccess = false;                 // "upnpMapSuccess"
  int32_t upnpMappedInPort = 0;                // "upnpMappedInPort"
  int32_t upnpMappedOutPort = 0;               // "upnpMappedOutPort"
  std::string upnpMappedAddress;               // "upnpMappedAddress"
};

}  // namespace core::supernode
