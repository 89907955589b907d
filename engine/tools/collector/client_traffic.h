#pragma once
// One channel's transfer statistics: bytes received per transport and per
// kind of sending peer, bytes sent to peers, piece checksum results, and
// running averages of how many peers and nodes each peer-to-peer transport
// had. The channel feeds it as pieces arrive, are verified and are uploaded
// and as peer sessions open and close; every "statReportInterval" seconds
// (the context's) the values go out as a "/ClientTrafficInfo" report and
// the per-interval counters start again. Event-loop thread only.
#include <cstdint>
#include <string>

#include "engine/core/common/kinds.h"
#include "engine/tools/collector/client_base.h"

namespace json {
class Value;
}

namespace tools::collector {

class ClientTraffic : public ClientBase {
 public:
  ClientTraffic();
  ~ClientTraffic() override = default;

  // playing and nodesReset true; every byte and checksum counter 0.
  void reset() override;
  // The common keys, the path "/ClientTrafficInfo" and the traffic keys.
  void buildUrl(ReportClient& client, core::supernode::Url& url) override;
  // The four averages, sums and sample counts 0.
  virtual void resetCounters();

  // A peer session opened or closed, or a manager closed (count = the
  // transport's session count).
  void updatePeerCount(ReportClient& client, core::common::ProtocolType protocolType, int32_t count, bool flush);
  void updateSessionCount(core::common::ProtocolType protocolType, int32_t nodeCount);
  void addDownloadBytes(ReportClient& client, core::common::ProtocolType protocolType, int32_t clientType, int64_t bytes, bool flush);
  void addUploadBytes(ReportClient& client, core::common::ProtocolType protocolType, int32_t clientType, int64_t bytes, bool flush);
  void addChecksumResults(ReportClient& client, core::common::ProtocolType protocolType, int32_t successes, int64_t errors, bool flush);
  // Sends a report when something was recorded and the interval has passed
  // since the last one (at once with force), then starts a new interval.
  void flush(ReportClient& client, bool force);
  void toJson(json::Value& out) const;

  bool playing = false;
  int64_t downloadSizeFromCdn = 0;
  int64_t downloadSizeByRtmfp = 0;
  int64_t downloadSizeByRtmfpFromPc = 0;
  int64_t downloadSizeByRtmfpFromTv = 0;
  int64_t downloadSizeByRtmfpFromBox = 0;
  int64_t downloadSizeByRtmfpFromMobile = 0;
  int64_t downloadSizeByWebsocket = 0;
  int64_t downloadSizeByWebsocketFromPc = 0;
  int64_t downloadSizeByWebsocketFromTv = 0;
  int64_t downloadSizeByWebsocketFromBox = 0;
  int64_t downloadSizeByWebsocketFromMobile = 0;
  int64_t localCacheSize = 0;
  double avgRtmfpNodes = 0;
  double avgRtmfpSessions = 0;
  double avgWebSocketNodes = 0;
  double avgWebSocketSessions = 0;
  double totalRtmfpNodes = 0;
  double totalRtmfpSessions = 0;
  double totalWebSocketNodes = 0;
  double totalWebSocketSessions = 0;
  uint64_t rtmfpNodeTimes = 0;
  uint64_t rtmfpSessionTimes = 0;
  uint64_t webSocketNodeTimes = 0;
  uint64_t webSocketSessionTimes = 0;
  std::string gip;     // the tracker server
  uint32_t gport = 0;
  std::string rip;     // the RTMFP server
  uint32_t rport = 0;
  int64_t uploadSizeByRtmfp = 0;
  int64_t uploadSizeByWebsocket = 0;
  int64_t checksumSuccessCount = 0;
  int64_t checksumErrorsByCdn = 0;
  int64_t checksumErrorsByRtmfp = 0;
  int64_t checksumErrorsByWebsocket = 0;
  int64_t checksumErrorsByUnknown = 0;
  bool updated = false;  // never cleared once set
  bool nodesReset = false;
  int64_t updateTime = 0;
  int64_t lastFlushTime = 0;
};

}  // namespace tools::collector
