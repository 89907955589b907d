#pragma once
// Report records. Every report of a channel is an HTTP GET to the report
// service whose query carries the channel's identity (the common keys that
// ClientBase writes) and one kind of statistics (the derived record's own
// path and keys). A record only fills a core::supernode::Url; the
// ReportClient turns it into a request and sends it.
//
// ClientStage ("/ClientStageInfo") marks one milestone ("act") of a channel:
// 0 opened, 1 meta arrived, 2 selector answered, 3 RTMFP manager opened, 4
// first RTMFP peer session, 5 first piece from a peer, 8 WebSocket peer
// manager opened, 11 first load-balancing answer, 12 first piece, 13 cached
// segments loaded at open (size1 found, size2 loaded).
#include <cstdint>
#include <string>

namespace core::supernode {
class Url;
}

namespace tools::collector {

class ReportClient;

class ClientBase {
 public:
  ClientBase() = default;
  virtual ~ClientBase() = default;

  virtual void reset() {}
  // Adds the common keys to the URL's query (existing keys are overwritten).
  virtual void buildUrl(ReportClient& client, core::supernode::Url& url);
};

class ClientStage : public ClientBase {
 public:
  ClientStage() = default;
  ~ClientStage() override = default;

  // Zeroes the numbers; ip stays.
  void reset() override;
  // The common keys, the path "/ClientStageInfo", then "act", "err", "utime"
  // (milliseconds), "size1", "size2", "ip", "port".
  void buildUrl(ReportClient& client, core::supernode::Url& url) override;

  uint32_t act = 0;
  int32_t err = 0;
  int64_t utime = 0;  // microseconds
  int64_t size1 = 0;
  int64_t size2 = 0;
  std::string ip;     // dotted IPv4 text
  uint32_t port = 0;
};

}  // namespace tools::collector
