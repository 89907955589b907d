#pragma once
// A channel's report sender. Stage and traffic records and signed segment
// reports become request texts in a first-in first-out queue, sent one at a
// time as HTTP GET requests to the report service ("http://" + the report
// role's host). A request gets 10 s; none is ever repeated; the answer is
// only logged.
//
// Segment reports are signed with a 16-bit table checksum ("s"). The table
// (256 entries of 16 bits) is shared with the report service and is a
// setting:
//
//   "tools.collector.reportSigningTable"
//       text of 1024 hexadecimal digits, each entry as four digits, most
//       significant first. Empty by default: segment reports are then
//       refused with an error line. The checksum detects damage only; it
//       gives no authenticity.
//
// Report URLs carry the channel's uuid (a segment report its own, inside the
// "data" value); every log line, the downloader's included, shows it as
// "***".
//
// When its channel closes, the sender may go on delivering what is queued
// (drain) for a short while on its own; its owner keeps it until finished.
// Held by std::shared_ptr in its channel; event-loop thread only.
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_downloader.h"

namespace core::supernode {
class Context;
class Enviroment;
class MetaData;
class Url;
}  // namespace core::supernode

namespace tools::collector {

class ClientBase;
class ClientStage;
class ClientTraffic;

using ReportSigningTable = std::array<uint16_t, 256>;

inline constexpr const char* kReportSigningTableKey = "tools.collector.reportSigningTable";

// Reads the table from the configuration; false (with an error line when the
// text is malformed) when it is not set.
bool loadReportSigningTable(ReportSigningTable& table);

// The checksum over the query values of "rt", "oid", "im", "t" and "data",
// in this order. Reading a key that is absent adds it with an empty value.
uint16_t reportChecksum(core::supernode::Url& url, const ReportSigningTable& table);

// One signed segment report handed in by a channel.
struct SegmentReport {
  std::string cuid;
  std::string uuid;
  std::string url;
  void clear() {
    cuid.clear();
    uuid.clear();
    url.clear();
  }
};

class ReportClient : public std::enable_shared_from_this<ReportClient>,
                     public core::supernode::HttpDownloaderListener {
 public:
  static constexpr int64_t kRequestTimeoutMicros = 10000000;
  // How long a closed channel's sender may go on delivering.
  // Decision 44.
  static constexpr int64_t kDrainBoundMicros = 10'000'000;

  // Nothing is owned; the environment, context and meta must outlive the
  // client. Reads the signing table from the configuration.
  ReportClient(boost::asio::io_context& io, core::supernode::Enviroment& environment,
               core::supernode::Context& context, core::supernode::MetaData& meta);
  ~ReportClient() override;
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  bool start();
  // Abandons the request in flight and drops the queue.
  bool stop();
  // Delivers what is queued, for at most bound µs, then stops: what is
  // still unsent then is dropped with one log line. From here on the sender
  // takes no new report and reads nothing more of the context and meta,
  // which may go before it does.
  void drain(int64_t bound);
  bool draining() const { return draining_; }
  // Nothing queued and nothing in flight.
  bool finished() const { return queue_.empty() && !inFlight_; }
  // Stage and traffic records go to the report service; while its host is a
  // placeholder (not configured) they are dropped unsent.
  bool sendStage(ClientStage& record);
  bool sendTraffic(ClientTraffic& record);
  // False when the report cannot be signed (no signing table).
  bool sendSegmentReport(const SegmentReport& report);
  // A stage record with ip and port from the "host:port" text (numeric only;
  // any other host reads as 255.255.255.255).
  // Decision 45.
  bool reportStage(uint32_t act, int32_t err, const std::string& address, int64_t elapsedMicros);
  // The signed URL of a segment report; false when there is no table.
  bool buildSegmentReportUrl(const SegmentReport& report, core::supernode::Url& url);

  void onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) override;

  core::supernode::Enviroment& environment() { return environment_; }
  core::supernode::Context& context() { return context_; }
  core::supernode::MetaData& meta() { return meta_; }
  const std::string& baseUrl() const { return baseUrl_; }
  size_t pendingCount() const { return queue_.size(); }
  bool busy() const { return static_cast<bool>(inFlight_); }

 private:
  struct Item {
    std::string text;   // sent
    std::string shown;  // logged
    std::string secret;  // besides the channel's uuid, masked in the downloader's lines
  };

  bool queueRecord(ClientBase& record);
  // The channel's id and uuid: the meta's and the context's, or what they
  // were when the drain began.
  const std::string& channelId() const;
  const std::string& uuid() const;
  void queue(std::string text, std::string shown, std::string secret);
  void sendNext();
  void onReportTimeout(const boost::system::error_code& error);

  boost::asio::io_context& io_;
  core::common::EngineTimer timer_;
  core::supernode::Enviroment& environment_;
  core::supernode::Context& context_;
  core::supernode::MetaData& meta_;
  std::list<Item> queue_;
  std::shared_ptr<core::supernode::HttpDownloader> inFlight_;
  std::string inFlightShown_;
  std::string baseUrl_;
  bool serviceConfigured_ = false;  // the report service's host is set
  bool draining_ = false;
  std::string drainChannelId_;
  std::string drainUuid_;
  core::common::EngineTimer drainTimer_;
  ReportSigningTable table_{};
  bool tableLoaded_ = false;
};

}  // namespace tools::collector
