#include "engine/tools/collector/client_traffic.h"

#include <limits>

#include "engine/core/common/clock.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/url.h"
#include "engine/json/value.h"
#include "engine/tools/collector/report_client.h"

namespace tools::collector {
namespace {

using core::common::kProtocolCdn;
using core::common::kProtocolLocalCache;
using core::common::kProtocolRtmfp;
using core::common::kProtocolWebsocket;

// Client types of peers.
constexpr int32_t kTv = 2;
constexpr int32_t kBox = 3;
constexpr int32_t kMobile = 4;

std::string averageText(double value) { return value < 0 ? std::string("-1") : core::common::toString(value); }

std::string longText(int64_t value) { return core::common::format("%ld", static_cast<long>(value)); }

}  // namespace

ClientTraffic::ClientTraffic() {
  lastFlushTime = core::common::getTimeMicros();
  reset();
  resetCounters();
}

void ClientTraffic::reset() {
  playing = true;
  nodesReset = true;
  downloadSizeFromCdn = 0;
  downloadSizeByRtmfp = downloadSizeByRtmfpFromPc = downloadSizeByRtmfpFromTv = 0;
  downloadSizeByRtmfpFromBox = downloadSizeByRtmfpFromMobile = 0;
  downloadSizeByWebsocket = downloadSizeByWebsocketFromPc = downloadSizeByWebsocketFromTv = 0;
  downloadSizeByWebsocketFromBox = downloadSizeByWebsocketFromMobile = 0;
  localCacheSize = 0;
  uploadSizeByRtmfp = uploadSizeByWebsocket = 0;
  checksumSuccessCount = 0;
  checksumErrorsByCdn = checksumErrorsByRtmfp = checksumErrorsByWebsocket = checksumErrorsByUnknown = 0;
}

void ClientTraffic::resetCounters() {
  avgRtmfpNodes = avgRtmfpSessions = avgWebSocketNodes = avgWebSocketSessions = 0;
  totalRtmfpNodes = totalRtmfpSessions = totalWebSocketNodes = totalWebSocketSessions = 0;
  rtmfpNodeTimes = rtmfpSessionTimes = webSocketNodeTimes = webSocketSessionTimes = 0;
}

void ClientTraffic::updatePeerCount(ReportClient& client, core::common::ProtocolType protocolType, int32_t count, bool flushAfter) {
  if (nodesReset) {
    resetCounters();
    nodesReset = false;
  }
  updated = true;
  updateTime = core::common::getTimeMicros();
  const core::supernode::Context& context = client.context();
  int32_t nodes = 0;
  if (protocolType == kProtocolWebsocket) {
    ++webSocketSessionTimes;
    totalWebSocketSessions += count;
    avgWebSocketSessions = context.trackerServerConnectedTime >= 1
                               ? totalWebSocketSessions / static_cast<double>(webSocketSessionTimes)
                               : -1;
    nodes = context.websocketTotalNodeCount;
  } else if (protocolType == kProtocolRtmfp) {
    ++rtmfpSessionTimes;
    totalRtmfpSessions += count;
    avgRtmfpSessions =
        !context.p2pRtmfpPeerId.empty() ? totalRtmfpSessions / static_cast<double>(rtmfpSessionTimes) : -1;
    nodes = context.rtmfpTotalNodeCount;
  }
  updateSessionCount(protocolType, nodes);
  if (flushAfter) flush(client, false);
}

void ClientTraffic::updateSessionCount(core::common::ProtocolType protocolType, int32_t nodeCount) {
  updated = true;
  updateTime = core::common::getTimeMicros();
  if (protocolType == kProtocolWebsocket) {
    ++webSocketNodeTimes;
    totalWebSocketNodes += nodeCount;
    avgWebSocketNodes = totalWebSocketNodes / static_cast<double>(webSocketNodeTimes);
  } else if (protocolType == kProtocolRtmfp) {
    ++rtmfpNodeTimes;
    totalRtmfpNodes += nodeCount;
    avgRtmfpNodes = totalRtmfpNodes / static_cast<double>(rtmfpNodeTimes);
  }
}

void ClientTraffic::addDownloadBytes(ReportClient& client, core::common::ProtocolType protocolType, int32_t clientType, int64_t bytes,
                                     bool flushAfter) {
  if (bytes <= 0) return;
  updated = true;
  updateTime = core::common::getTimeMicros();
  const auto byPeer = [clientType, bytes](int64_t& pc, int64_t& tv, int64_t& box, int64_t& mobile) {
    switch (clientType) {
      case kTv: tv += bytes; break;
      case kBox: box += bytes; break;
      case kMobile: mobile += bytes; break;
      default: pc += bytes; break;
    }
  };
  switch (protocolType) {
    case kProtocolCdn:
      downloadSizeFromCdn += bytes;
      break;
    case kProtocolRtmfp:
      downloadSizeByRtmfp += bytes;
      byPeer(downloadSizeByRtmfpFromPc, downloadSizeByRtmfpFromTv, downloadSizeByRtmfpFromBox,
             downloadSizeByRtmfpFromMobile);
      break;
    case kProtocolWebsocket:
      downloadSizeByWebsocket += bytes;
      byPeer(downloadSizeByWebsocketFromPc, downloadSizeByWebsocketFromTv, downloadSizeByWebsocketFromBox,
             downloadSizeByWebsocketFromMobile);
      break;
    case kProtocolLocalCache:
      localCacheSize += bytes;
      break;
    default:
      break;
  }
  if (flushAfter) flush(client, false);
}

void ClientTraffic::addUploadBytes(ReportClient& client, core::common::ProtocolType protocolType, int32_t, int64_t bytes,
                                   bool flushAfter) {
  if (bytes <= 0) return;
  updated = true;
  updateTime = core::common::getTimeMicros();
  if (protocolType == kProtocolWebsocket) {
    uploadSizeByWebsocket += bytes;
  } else if (protocolType == kProtocolRtmfp) {
    uploadSizeByRtmfp += bytes;
  }
  if (flushAfter) flush(client, false);
}

void ClientTraffic::addChecksumResults(ReportClient& client, core::common::ProtocolType protocolType, int32_t successes, int64_t errors,
                                       bool flushAfter) {
  checksumSuccessCount += successes;
  updateTime = core::common::getTimeMicros();
  switch (protocolType) {
    case kProtocolWebsocket: checksumErrorsByWebsocket += errors; break;
    case kProtocolRtmfp: checksumErrorsByRtmfp += errors; break;
    case kProtocolCdn: checksumErrorsByCdn += errors; break;
    default: checksumErrorsByUnknown += errors; break;
  }
  if (flushAfter) flush(client, false);
}

void ClientTraffic::flush(ReportClient& client, bool force) {
  if (!updated) return;
  const int64_t now = core::common::getTimeMicros();
  const int64_t interval = client.context().statReportInterval;
  bool due = force;
  if (!due) {
    // lastFlushTime + interval seconds, without overflow.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t span = interval > kMax / 1000000 ? kMax : interval * 1000000;
    due = lastFlushTime > kMax - span ? false : now >= lastFlushTime + span;
  }
  if (!due) return;
  client.sendTraffic(*this);
  lastFlushTime = now;
  reset();
}

void ClientTraffic::buildUrl(ReportClient& client, core::supernode::Url& url) {
  ClientBase::buildUrl(client, url);
  url.path = "/ClientTrafficInfo";
  const core::supernode::Context& context = client.context();
  auto& query = url.query;
  query["play"] = playing ? "1" : "0";
  query["csize"] = longText(downloadSizeFromCdn);
  query["dsize"] = longText(downloadSizeByRtmfpFromPc);
  query["tsize"] = longText(downloadSizeByRtmfpFromTv);
  query["bsize"] = longText(downloadSizeByRtmfpFromBox);
  query["msize"] = longText(downloadSizeByRtmfpFromMobile);
  query["dnode"] = averageText(avgRtmfpSessions);
  query["lnode"] = averageText(avgRtmfpNodes);
  query["dnode-ozm"] = averageText(avgWebSocketSessions);
  query["lnode-ozm"] = averageText(avgWebSocketNodes);
  query["gip"] = gip;
  query["gport"] = core::common::format("%d", static_cast<int>(gport));
  query["rip"] = rip;
  query["rport"] = core::common::format("%d", static_cast<int>(rport));
  query["upnp"] = core::common::format("%d", context.protocolWebsocketDisabled ? 0 : context.upnpMapSuccess ? 1 : 2);
  query["up-rtmfp"] = longText(uploadSizeByRtmfp);
  query["up-ozm"] = longText(uploadSizeByWebsocket);
  query["dsize-ozm"] = longText(downloadSizeByWebsocketFromPc);
  query["tsize-ozm"] = longText(downloadSizeByWebsocketFromTv);
  query["bsize-ozm"] = longText(downloadSizeByWebsocketFromBox);
  query["msize-ozm"] = longText(downloadSizeByWebsocketFromMobile);
  query["lsize-ozm"] = longText(localCacheSize);
  query["chk0"] = longText(checksumSuccessCount);
  query["chk1"] = longText(checksumErrorsByUnknown);
  query["chk2"] = longText(checksumErrorsByCdn);
  query["chk3"] = longText(checksumErrorsByRtmfp);
  query["chk4"] = "0";
  query["chk5"] = longText(checksumErrorsByWebsocket);
}

void ClientTraffic::toJson(json::Value& out) const {
  out["playing"] = playing;
  out["downloadSizeFromCdn"] = downloadSizeFromCdn;
  out["downloadSizeByRtmfp"] = downloadSizeByRtmfp;
  out["downloadSizeByRtmfpFromPc"] = downloadSizeByRtmfpFromPc;
  out["downloadSizeByRtmfpFromTv"] = downloadSizeByRtmfpFromTv;
  out["downloadSizeByRtmfpFromBox"] = downloadSizeByRtmfpFromBox;
  out["downloadSizeByRtmfpFromMobile"] = downloadSizeByRtmfpFromMobile;
  out["downloadSizeByWebsocket"] = downloadSizeByWebsocket;
  out["downloadSizeByWebsocketFromPc"] = downloadSizeByWebsocketFromPc;
  out["downloadSizeByWebsocketFromTv"] = downloadSizeByWebsocketFromTv;
  out["downloadSizeByWebsocketFromBox"] = downloadSizeByWebsocketFromBox;
  out["downloadSizeByWebsocketFromMobile"] = downloadSizeByWebsocketFromMobile;
  out["avgRtmfpNodes"] = avgRtmfpNodes;
  out["avgRtmfpSessions"] = avgRtmfpSessions;
  out["avgWebSocketNodes"] = avgWebSocketNodes;
  out["avgWebSocketSessions"] = avgWebSocketSessions;
  out["totalRtmfpNodes"] = totalRtmfpNodes;
  out["totalRtmfpSessions"] = totalRtmfpSessions;
  out["totalWebSocketNodes"] = totalWebSocketNodes;
  out["totalWebSocketSessions"] = totalWebSocketSessions;
  out["rtmfpNodeTimes"] = rtmfpNodeTimes;
  out["rtmfpSessionTimes"] = rtmfpSessionTimes;
  out["webSocketNodeTimes"] = webSocketNodeTimes;
  out["webSocketSessionTimes"] = webSocketSessionTimes;
  out["uploadSizeByRtmfp"] = uploadSizeByRtmfp;
  out["uploadSizeByWebsocket"] = uploadSizeByWebsocket;
  out["checksumSuccessCount"] = checksumSuccessCount;
  out["checksumErrorsByCdn"] = checksumErrorsByCdn;
  out["checksumErrorsByRtmfp"] = checksumErrorsByRtmfp;
  out["checksumErrorsByWebsocket"] = checksumErrorsByWebsocket;
  out["checksumErrorsByUnknown"] = checksumErrorsByUnknown;
  out["updated"] = updated;
  out["nodesReset"] = nodesReset;
  out["updateTime"] = updateTime;
  out["lastFlushTime"] = lastFlushTime;
}

}  // namespace tools::collector
